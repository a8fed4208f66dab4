/* Compiled as C11 against the public header only: the orbit records have the
 * documented layout from a C compiler's point of view too. The header asserts
 * the offsets itself; this table is kept apart from it so that a change to a
 * record and its assertion together still fails here. */
#include "korvanis.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* offsetof takes nested members too, so events.body_filter_naif below is measured from the start
   of the outer record. The stringized type and field become the message, and a mismatch stops
   compilation before main can run. */
#define FIELD(type, field, offset) \
  _Static_assert(offsetof(type, field) == (offset), #type "." #field)
/* Offsets alone miss a field added at the end or a change in tail padding. The size catches both,
   and it is also the step between array elements. */
#define SIZE(type, size) _Static_assert(sizeof(type) == (size), #type)

SIZE(CoordinateState, 512);
FIELD(CoordinateState, epoch_mjd_tdb, 0);
FIELD(CoordinateState, elements, 8);
FIELD(CoordinateState, covariance, 56);
/* The covariance before it starts at 56 and takes 36 doubles: 56 + 288 = 344. */
FIELD(CoordinateState, has_covariance, 344);
FIELD(CoordinateState, representation, 348);
FIELD(CoordinateState, frame, 352);
FIELD(CoordinateState, origin, 356);
FIELD(CoordinateState, has_non_grav_cross, 360);
/* The cross block closes the record: 368 + 18 doubles of 8 bytes = 512, with no tail padding. */
FIELD(CoordinateState, non_grav_cross, 368);

SIZE(COrbit, 912);
FIELD(COrbit, state, 0);
FIELD(COrbit, orbit_id, 512);
/* Two neighbouring string pointers lie 8 bytes apart, so the table holds only for targets with
   8-byte pointers. */
FIELD(COrbit, object_id, 520);
FIELD(COrbit, a1, 528);
FIELD(COrbit, a2, 536);
FIELD(COrbit, a3, 544);
FIELD(COrbit, ng_alpha, 552);
FIELD(COrbit, ng_r0, 560);
FIELD(COrbit, ng_m, 568);
FIELD(COrbit, ng_n, 576);
FIELD(COrbit, ng_k, 584);
FIELD(COrbit, non_grav_dt, 592);
FIELD(COrbit, non_grav_dt_variance, 600);
FIELD(COrbit, has_non_grav_cov, 608);
FIELD(COrbit, non_grav_cov, 616);
/* The 3x3 covariance ends exactly here: 616 + 72 = 688. */
FIELD(COrbit, phot_system, 688);
FIELD(COrbit, h_mag, 696);
FIELD(COrbit, slope1, 704);
FIELD(COrbit, slope2, 712);
FIELD(COrbit, thrust_arcs, 720);
FIELD(COrbit, thrust_arcs_len, 728);
FIELD(COrbit, dv_corrections, 736);
FIELD(COrbit, dv_corrections_len, 744);
FIELD(COrbit, correction_covariances, 752);
FIELD(COrbit, correction_covariances_len, 760);
FIELD(COrbit, has_srp, 768);
FIELD(COrbit, srp_amrat, 776);
FIELD(COrbit, srp_cr, 784);
FIELD(COrbit, srp_amrat_variance, 792);
FIELD(COrbit, state_param_cross, 800);
FIELD(COrbit, state_param_cross_len, 808);
FIELD(COrbit, param_pair_cross, 816);
FIELD(COrbit, param_pair_cross_len, 824);
FIELD(COrbit, has_phot_covariance, 832);
/* The last 72 bytes of the record, since 840 + 72 = 912. */
FIELD(COrbit, phot_covariance, 840);

SIZE(CThrustArc, 104);
FIELD(CThrustArc, start_mjd_tdb, 0);
FIELD(CThrustArc, end_mjd_tdb, 8);
FIELD(CThrustArc, thrust_n, 16);
FIELD(CThrustArc, mass_kg, 24);
FIELD(CThrustArc, isp_s, 32);
FIELD(CThrustArc, steering_law, 40);
FIELD(CThrustArc, alpha_rad, 48);
FIELD(CThrustArc, beta_rad, 56);
FIELD(CThrustArc, direction, 64);
FIELD(CThrustArc, sharpness, 88);
FIELD(CThrustArc, central_body, 96);

SIZE(CParamColumn, 16);
FIELD(CParamColumn, kind, 0);
FIELD(CParamColumn, index, 4);
FIELD(CParamColumn, segment, 8);
FIELD(CParamColumn, component, 12);

SIZE(CStateParamCross, 64);
FIELD(CStateParamCross, column, 0);
/* A parameter column of 16 bytes comes first, and the remaining 48 bytes hold six doubles. */
FIELD(CStateParamCross, values, 16);

SIZE(CParamPairCross, 40);
FIELD(CParamPairCross, a, 0);
FIELD(CParamPairCross, b, 16);
/* Two embedded columns of 16 bytes put the value at 32, so a change in the size of CParamColumn
   also breaks this record. */
FIELD(CParamPairCross, value, 32);

SIZE(COrbitsBatch, 32);
FIELD(COrbitsBatch, orbits, 0);
FIELD(COrbitsBatch, orbit_ids, 8);
FIELD(COrbitsBatch, object_ids, 16);
FIELD(COrbitsBatch, count, 24);

/* Field widths a C host relies on when it fills records by hand. */
_Static_assert(sizeof(((CoordinateState *)0)->covariance) == 288, "covariance is 36 doubles");
/* The operand of sizeof is not evaluated, so the null pointer here only names the member and is
   never dereferenced. */
_Static_assert(sizeof(((CoordinateState *)0)->non_grav_cross) == 144, "cross block is 18 doubles");
_Static_assert(sizeof(((COrbit *)0)->non_grav_cov) == 72, "A1-A3 covariance is 9 doubles");
_Static_assert(sizeof(((COrbit *)0)->phot_covariance) == 72, "photometric covariance is 9 doubles");
/* The field points to whole rows. With a plain pointer to double the dereferenced size would be 8,
   not 24. */
_Static_assert(sizeof(*((COrbit *)0)->dv_corrections) == 24, "a correction is 3 doubles");
_Static_assert(sizeof(*((COrbit *)0)->correction_covariances) == 72, "a correction covariance is 9 doubles");
_Static_assert(sizeof(((CThrustArc *)0)->direction) == 24, "direction is 3 doubles");

/* The propagation records. */
SIZE(CUncertaintyMethod, 88);
FIELD(CUncertaintyMethod, n_sigma, 8);
FIELD(CUncertaintyMethod, seed, 40);
FIELD(CUncertaintyMethod, gmm_components_per_split, 80);
SIZE(CPropagationOptions, 296);
FIELD(CPropagationOptions, uncertainty_method, 24);
/* The embedded uncertainty method starts at 24 and is 88 bytes long, which gives 112. Growing that
   record moves every option after it. */
FIELD(CPropagationOptions, compute_stm, 112);
FIELD(CPropagationOptions, frame, 116);
FIELD(CPropagationOptions, events.body_filter_naif, 136);
FIELD(CPropagationOptions, events.dense_output_cadence_days, 152);
FIELD(CPropagationOptions, diagnostics.nonlinearity_threshold, 192);
FIELD(CPropagationOptions, num_threads, 200);
FIELD(CPropagationOptions, advanced.dt_min, 232);
FIELD(CPropagationOptions, advanced.origin_switching.hysteresis, 280);
FIELD(CPropagationOptions, ephemeris_overlap_policy, 288);
SIZE(CPropagationRow, 2576);
FIELD(CPropagationRow, stm, 360);
FIELD(CPropagationRow, stt, 656);
/* An odd offset is possible only for a type with one-byte alignment, so widening this field would
   move it. */
FIELD(CPropagationRow, resolved_kind, 2385);
FIELD(CPropagationRow, non_grav_cross, 2400);
FIELD(CPropagationRow, n_param_pair_cross, 2568);
SIZE(CEventRecord, 304);
FIELD(CEventRecord, body_naif_id, 32);
FIELD(CEventRecord, regime_resolved_kind, 73);
FIELD(CEventRecord, n_periapses, 144);
FIELD(CEventRecord, ip_mc, 296);
SIZE(CMixtureComponent, 352);
SIZE(CMixtureRecord, 56);
SIZE(CPropagationResult, 64);
FIELD(CPropagationResult, retained, 56);
SIZE(CTaggedCovariance, 528);
FIELD(CTaggedCovariance, kind, 344);
FIELD(CTaggedCovariance, mean_shift_input, 368);
FIELD(CTaggedCovariance, mean_shift_prop, 424);
FIELD(CTaggedCovariance, quality, 473);
FIELD(CTaggedCovariance, solved_width, 508);
FIELD(CTaggedCovariance, quality_kappa_state, 520);
SIZE(CTaggedCovarianceSeries, 16);
SIZE(COrbitCovariance, 184);
FIELD(COrbitCovariance, state_param_cross, 152);

int main(void) {
  /* Arrays of records step by their documented sizes, and the pointer fields
   * accept the caller's const arrays without casts. */
  static CThrustArc arcs[2];
  /* Distinct values make a wrong row or column visible later. The const matters in C11, where a
     pointer to non-const rows does not convert implicitly to a pointer to const rows. */
  static const double dv[2][3] = {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
  static const double cov[2][9];
  static CStateParamCross state_cross[1];
  static CParamPairCross pair_cross[1];
  COrbit orbits[2];
  /* Clears the flags, counts and pointers, so the lengths not assigned below stay 0. */
  memset(orbits, 0, sizeof orbits);
  orbits[1].thrust_arcs = arcs;
  orbits[1].thrust_arcs_len = 2;
  orbits[1].dv_corrections = dv;
  orbits[1].dv_corrections_len = 2;
  orbits[1].correction_covariances = cov;
  orbits[1].correction_covariances_len = 2;
  orbits[1].state_param_cross = state_cross;
  orbits[1].param_pair_cross = pair_cross;
  orbits[1].orbit_id = "2024 YR4";
  /* Positional initializers also tie the declaration order: records, two optional id arrays, then
     the count. */
  COrbitsBatch batch = {orbits, NULL, NULL, 2};

  int failures = 0;
  /* Subtracting char pointers gives the distance in bytes; subtracting COrbit pointers would give
     1 whatever the size. */
  if ((const char *)&orbits[1] - (const char *)&orbits[0] != 912) {
    fprintf(stderr, "COrbit stride is not 912 bytes\n");
    ++failures;
  }
  if ((const char *)&arcs[1] - (const char *)&arcs[0] != 104) {
    fprintf(stderr, "CThrustArc stride is not 104 bytes\n");
    ++failures;
  }
  /* Row 1, column 2 is the sixth double, 24 + 16 = 40 bytes in, and holds 6.0. Reading it through
     the batch also exercises the orbits pointer. */
  if (batch.orbits[1].dv_corrections[1][2] != 6.0) {
    fprintf(stderr, "dv_corrections does not index as double[3] rows\n");
    ++failures;
  }
  /* Failures are counted rather than returned at once, so one run reports all three checks before
     the exit status is set. */
  return failures == 0 ? 0 : 1;
}
