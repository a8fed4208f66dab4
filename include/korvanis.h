/* libkorvanis: C interface of the orbit engine.
 *
 * Every fallible export returns an int32 status (0 on success) or a pointer
 * (NULL on failure); the calling thread's last error text explains a failure.
 * Records are plain C structs owned by the caller; arrays and strings the
 * library hands out are released by the matching free function. */
#ifndef KORVANIS_H
#define KORVANIS_H

#include <stddef.h>
#include <stdint.h>

#if defined(KORVANIS_BUILDING_ENGINE)
#define KORVANIS_API __attribute__((visibility("default")))
#else
#define KORVANIS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A host must refuse a library whose ABI version is not the one it was built for. */
#define KORVANIS_ABI_VERSION 1000

KORVANIS_API int32_t korvanis_abi_version(void);

/* ---- Orbit and coordinate records -------------------------------------------
 *
 * Layout: 64-bit little-endian, natural alignment; the offsets are part of the
 * interface and asserted below. Flag bytes count as set when non-zero (the
 * library writes 1 and 0). Matrices are row-major. Angles of the elements are
 * in degrees and angular rates in degrees/day; covariances use the units of
 * their elements. Texts are UTF-8, NUL-terminated. An array is a pointer with a
 * count: count 0 means no entries (the pointer is not read), a non-zero count
 * with a NULL pointer is refused. An absent optional double is NaN. */

#ifdef __cplusplus
#define KORVANIS_RECORD_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KORVANIS_RECORD_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* One state with its covariance (512 bytes).
 * representation: 0 Cartesian (x, y, z, vx, vy, vz), 1 Keplerian (a, e, i,
 *   raan, ap, ma), 2 Cometary (q, e, i, raan, ap, tp), 3 Spherical (r, lon,
 *   lat, vr, vlon, vlat); AU, AU/day, degrees, degrees/day, tp as MJD TDB.
 * frame: 0 ICRF, 1 EclipticJ2000, 2 ITRF93, 3 Galactic.
 * origin: NAIF id 0 (solar-system barycentre), 10 Sun, 199 Mercury, 299 Venus,
 *   399 Earth, 301 Moon, 4-9 barycentres of Mars to Pluto, 2000001-2999999
 *   numbered asteroids; nothing else is accepted. */
typedef struct CoordinateState {
  double epoch_mjd_tdb;          /* always TDB */
  double elements[6];
  double covariance[36];         /* 6x6 of elements */
  uint8_t has_covariance;
  int32_t representation;
  int32_t frame;
  int32_t origin;
  uint8_t has_non_grav_cross;
  double non_grav_cross[18];     /* 6x3: elements (rows) by A1, A2, A3 */
} CoordinateState;

/* One continuous-thrust arc (104 bytes). Only the steering fields of the arc's
 * own law are read. */
typedef struct CThrustArc {
  double start_mjd_tdb;
  double end_mjd_tdb;
  double thrust_n;               /* newtons */
  double mass_kg;                /* at the start of the arc */
  double isp_s;                  /* seconds; non-finite: no mass depletion */
  int32_t steering_law;          /* 0 ConstantRTN, 1 VelocityTangent, 2 InertialFixed */
  double alpha_rad;              /* ConstantRTN, in the orbital plane */
  double beta_rad;               /* ConstantRTN, out of the orbital plane */
  double direction[3];           /* InertialFixed */
  double sharpness;              /* 1/day, of the smooth switch at both ends */
  int32_t central_body;          /* NAIF id of the steering's reference body */
} CThrustArc;

/* Names one solved parameter (16 bytes). kind: 0 Marsden (index 0-2 for
 * A1-A3), 1 DT, 2 AMRAT, 3 thrust (segment into correction_covariances,
 * component 0 x, 1 y, 2 z). Fields the kind does not use must be 0. */
typedef struct CParamColumn {
  int32_t kind;
  uint32_t index;
  uint32_t segment;
  uint32_t component;
} CParamColumn;

/* Covariance of the six state elements with one parameter (64 bytes). */
typedef struct CStateParamCross {
  CParamColumn column;
  double values[6];
} CStateParamCross;

/* Covariance of two parameters (40 bytes); (a, b) and (b, a) are one term. */
typedef struct CParamPairCross {
  CParamColumn a;
  CParamColumn b;
  double value;
} CParamPairCross;

/* One orbit (912 bytes): a state, identifiers and the optional parameter blocks.
 * Absent blocks: non-gravitational when non_grav_dt is non-finite, a1 = a2 =
 * a3 = 0, has_non_grav_cov clear and non_grav_dt_variance not finite and > 0
 * (a zeroed record therefore carries DT = 0: set non_grav_dt to NaN for none);
 * photometry when h_mag is 0 or non-finite or phot_system is not 0-2; radiation
 * pressure when has_srp is clear and srp_amrat = srp_cr = 0 with
 * srp_amrat_variance 0, NaN or infinite; thrust when all three counts are 0. */
typedef struct COrbit {
  CoordinateState state;
  const char *orbit_id;          /* may be NULL */
  const char *object_id;         /* may be NULL */
  double a1;                     /* AU/day^2, radial */
  double a2;                     /* AU/day^2, transverse */
  double a3;                     /* AU/day^2, normal */
  double ng_alpha;               /* g(r) normalisation; all five 0: the defaults */
  double ng_r0;                  /* AU */
  double ng_m;
  double ng_n;
  double ng_k;
  double non_grav_dt;            /* days; non-finite: no DT */
  double non_grav_dt_variance;   /* days^2; only a finite value > 0 counts */
  uint8_t has_non_grav_cov;
  double non_grav_cov[9];        /* 3x3 of A1, A2, A3 */
  int32_t phot_system;           /* -1 none, 0 HG, 1 HG1G2, 2 HG12 */
  double h_mag;
  double slope1;                 /* G, G1 or G12 */
  double slope2;                 /* G2, read only for HG1G2 */
  const CThrustArc *thrust_arcs;
  size_t thrust_arcs_len;
  const double (*dv_corrections)[3];          /* AU/day, entry k for arc k */
  size_t dv_corrections_len;
  const double (*correction_covariances)[9];  /* 3x3 per correction */
  size_t correction_covariances_len;
  uint8_t has_srp;
  double srp_amrat;              /* m^2/kg */
  double srp_cr;
  double srp_amrat_variance;     /* (m^2/kg)^2; NaN or 0 for none */
  const CStateParamCross *state_param_cross;
  size_t state_param_cross_len;
  const CParamPairCross *param_pair_cross;
  size_t param_pair_cross_len;
  uint8_t has_phot_covariance;
  double phot_covariance[9];     /* 3x3 over (h_mag, slope1, slope2) */
} COrbit;

/* A list of orbits; the identifiers live here, not in the records. An empty
 * batch is all zero (32 bytes). */
typedef struct COrbitsBatch {
  COrbit *orbits;
  char **orbit_ids;
  char **object_ids;             /* entries may be NULL; on input the array may be NULL */
  size_t count;
} COrbitsBatch;

#define KORVANIS_ASSERT_FIELD(type, field, offset) \
  KORVANIS_RECORD_ASSERT(offsetof(type, field) == (offset), #type "." #field " at offset " #offset)
#define KORVANIS_ASSERT_SIZE(type, size) KORVANIS_RECORD_ASSERT(sizeof(type) == (size), #type " is " #size " bytes")

KORVANIS_ASSERT_SIZE(CoordinateState, 512);
KORVANIS_ASSERT_FIELD(CoordinateState, epoch_mjd_tdb, 0);
KORVANIS_ASSERT_FIELD(CoordinateState, elements, 8);
KORVANIS_ASSERT_FIELD(CoordinateState, covariance, 56);
KORVANIS_ASSERT_FIELD(CoordinateState, has_covariance, 344);
KORVANIS_ASSERT_FIELD(CoordinateState, representation, 348);
KORVANIS_ASSERT_FIELD(CoordinateState, frame, 352);
KORVANIS_ASSERT_FIELD(CoordinateState, origin, 356);
KORVANIS_ASSERT_FIELD(CoordinateState, has_non_grav_cross, 360);
KORVANIS_ASSERT_FIELD(CoordinateState, non_grav_cross, 368);

KORVANIS_ASSERT_SIZE(CThrustArc, 104);
KORVANIS_ASSERT_FIELD(CThrustArc, start_mjd_tdb, 0);
KORVANIS_ASSERT_FIELD(CThrustArc, end_mjd_tdb, 8);
KORVANIS_ASSERT_FIELD(CThrustArc, thrust_n, 16);
KORVANIS_ASSERT_FIELD(CThrustArc, mass_kg, 24);
KORVANIS_ASSERT_FIELD(CThrustArc, isp_s, 32);
KORVANIS_ASSERT_FIELD(CThrustArc, steering_law, 40);
KORVANIS_ASSERT_FIELD(CThrustArc, alpha_rad, 48);
KORVANIS_ASSERT_FIELD(CThrustArc, beta_rad, 56);
KORVANIS_ASSERT_FIELD(CThrustArc, direction, 64);
KORVANIS_ASSERT_FIELD(CThrustArc, sharpness, 88);
KORVANIS_ASSERT_FIELD(CThrustArc, central_body, 96);

KORVANIS_ASSERT_SIZE(CParamColumn, 16);
KORVANIS_ASSERT_FIELD(CParamColumn, kind, 0);
KORVANIS_ASSERT_FIELD(CParamColumn, index, 4);
KORVANIS_ASSERT_FIELD(CParamColumn, segment, 8);
KORVANIS_ASSERT_FIELD(CParamColumn, component, 12);

KORVANIS_ASSERT_SIZE(CStateParamCross, 64);
KORVANIS_ASSERT_FIELD(CStateParamCross, column, 0);
KORVANIS_ASSERT_FIELD(CStateParamCross, values, 16);

KORVANIS_ASSERT_SIZE(CParamPairCross, 40);
KORVANIS_ASSERT_FIELD(CParamPairCross, a, 0);
KORVANIS_ASSERT_FIELD(CParamPairCross, b, 16);
KORVANIS_ASSERT_FIELD(CParamPairCross, value, 32);

KORVANIS_ASSERT_SIZE(COrbit, 912);
KORVANIS_ASSERT_FIELD(COrbit, state, 0);
KORVANIS_ASSERT_FIELD(COrbit, orbit_id, 512);
KORVANIS_ASSERT_FIELD(COrbit, object_id, 520);
KORVANIS_ASSERT_FIELD(COrbit, a1, 528);
KORVANIS_ASSERT_FIELD(COrbit, a2, 536);
KORVANIS_ASSERT_FIELD(COrbit, a3, 544);
KORVANIS_ASSERT_FIELD(COrbit, ng_alpha, 552);
KORVANIS_ASSERT_FIELD(COrbit, ng_r0, 560);
KORVANIS_ASSERT_FIELD(COrbit, ng_m, 568);
KORVANIS_ASSERT_FIELD(COrbit, ng_n, 576);
KORVANIS_ASSERT_FIELD(COrbit, ng_k, 584);
KORVANIS_ASSERT_FIELD(COrbit, non_grav_dt, 592);
KORVANIS_ASSERT_FIELD(COrbit, non_grav_dt_variance, 600);
KORVANIS_ASSERT_FIELD(COrbit, has_non_grav_cov, 608);
KORVANIS_ASSERT_FIELD(COrbit, non_grav_cov, 616);
KORVANIS_ASSERT_FIELD(COrbit, phot_system, 688);
KORVANIS_ASSERT_FIELD(COrbit, h_mag, 696);
KORVANIS_ASSERT_FIELD(COrbit, slope1, 704);
KORVANIS_ASSERT_FIELD(COrbit, slope2, 712);
KORVANIS_ASSERT_FIELD(COrbit, thrust_arcs, 720);
KORVANIS_ASSERT_FIELD(COrbit, thrust_arcs_len, 728);
KORVANIS_ASSERT_FIELD(COrbit, dv_corrections, 736);
KORVANIS_ASSERT_FIELD(COrbit, dv_corrections_len, 744);
KORVANIS_ASSERT_FIELD(COrbit, correction_covariances, 752);
KORVANIS_ASSERT_FIELD(COrbit, correction_covariances_len, 760);
KORVANIS_ASSERT_FIELD(COrbit, has_srp, 768);
KORVANIS_ASSERT_FIELD(COrbit, srp_amrat, 776);
KORVANIS_ASSERT_FIELD(COrbit, srp_cr, 784);
KORVANIS_ASSERT_FIELD(COrbit, srp_amrat_variance, 792);
KORVANIS_ASSERT_FIELD(COrbit, state_param_cross, 800);
KORVANIS_ASSERT_FIELD(COrbit, state_param_cross_len, 808);
KORVANIS_ASSERT_FIELD(COrbit, param_pair_cross, 816);
KORVANIS_ASSERT_FIELD(COrbit, param_pair_cross_len, 824);
KORVANIS_ASSERT_FIELD(COrbit, has_phot_covariance, 832);
KORVANIS_ASSERT_FIELD(COrbit, phot_covariance, 840);

KORVANIS_ASSERT_SIZE(COrbitsBatch, 32);
KORVANIS_ASSERT_FIELD(COrbitsBatch, orbits, 0);
KORVANIS_ASSERT_FIELD(COrbitsBatch, orbit_ids, 8);
KORVANIS_ASSERT_FIELD(COrbitsBatch, object_ids, 16);
KORVANIS_ASSERT_FIELD(COrbitsBatch, count, 24);

#undef KORVANIS_ASSERT_FIELD
#undef KORVANIS_ASSERT_SIZE
#undef KORVANIS_RECORD_ASSERT
/* ---- end of orbit and coordinate records ---------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* KORVANIS_H */
