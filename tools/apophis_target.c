/* Computes the initial state of the main example (examples/main.c), once and
 * offline: starts from Apophis's rounded published elements and corrects the
 * barycentric state at their epoch, by least-norm Newton steps through the
 * transition matrix the C interface returns, until the Standard-tier
 * propagation (the example's options) passes the Earth's centre at
 * kMissKm at 2029-04-13 21:46 UTC, closest at that instant. The miss direction
 * in the encounter plane is that of the uncorrected orbit, so the geocentric
 * approach direction is the rounded orbit's.
 *
 * Usage: korvanis_apophis_target [data-directory]
 * Prints the corrected state with full digits, ready to paste. */
#include "korvanis.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

static const double kKmPerAu = 149597870.7;
static const double kMissKm = 38000.0;
static const char* kCloseUtc = "2029-04-13T21:46:00Z";

/* The same rounded elements as the example: heliocentric ecliptic J2000,
 * a (AU), e, i, node, argument of perihelion, mean anomaly (deg), MJD TDB. */
static const double kEpoch = 60200.0;
static const double kElements[6] = {0.9224, 0.1912, 3.337, 203.96, 126.67, 142.93};

static int fail(const char* what) {
  fprintf(stderr, "%s: %s\n", what, korvanis_last_error());
  return 1;
}

static double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* Propagates the barycentric ecliptic state x0 from kEpoch to t with the
 * example's options; returns the geocentric state at t and the 3x6 position
 * rows of the transition matrix (the Earth's motion does not depend on x0). */
static int propagate(const KorvanisContext* ctx, const double* x0, double t, double* geo, double* phi_r) {
  COrbit orbit;
  memset(&orbit, 0, sizeof orbit);
  orbit.state.epoch_mjd_tdb = kEpoch;
  memcpy(orbit.state.elements, x0, 6 * sizeof(double));
  orbit.state.representation = 0;
  orbit.state.frame = 1;
  orbit.state.origin = 0;
  orbit.orbit_id = "99942";
  orbit.object_id = "(99942) Apophis";
  orbit.non_grav_dt = NAN;
  orbit.non_grav_dt_variance = NAN;
  orbit.phot_system = -1;
  orbit.srp_amrat_variance = NAN;

  CPropagationOptions options;
  memset(&options, 0, sizeof options);
  options.force_model = 2;
  options.frame = 1;
  options.compute_stm = 1;
  options.events.close_approaches = 1;
  options.events.possible_impacts = 1;
  const double epochs[2] = {kEpoch, t};
  CPropagationResult result;
  if (korvanis_propagate(ctx, &orbit, 1, epochs, 2, &options, &result) != KORVANIS_OK) return fail("propagation");
  const CPropagationRow* row = &result.rows[result.n_rows - 1];
  if (!row->has_stm) {
    korvanis_propagation_result_free(&result);
    fprintf(stderr, "no transition matrix in the result\n");
    return 1;
  }
  memcpy(phi_r, row->stm, 18 * sizeof(double));
  CoordinateState bary;
  memset(&bary, 0, sizeof bary);
  bary.epoch_mjd_tdb = row->epoch_mjd_tdb;
  memcpy(bary.elements, row->state, 6 * sizeof(double));
  bary.representation = 0;
  bary.frame = 1;
  bary.origin = 0;
  korvanis_propagation_result_free(&result);
  CoordinateState out;
  if (korvanis_transform_coordinates_single(ctx, &bary, 0, 1, 399, &out) != KORVANIS_OK) return fail("geocentric state");
  memcpy(geo, out.elements, 6 * sizeof(double));
  return 0;
}

/* Solves the symmetric positive definite 3x3 system a x = b (Cholesky). */
static void solve3(const double a[9], const double b[3], double x[3]) {
  double l[9] = {0};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = a[3 * i + j];
      for (int k = 0; k < j; ++k) s -= l[3 * i + k] * l[3 * j + k];
      l[3 * i + j] = i == j ? sqrt(s) : s / l[3 * j + j];
    }
  }
  double y[3];
  for (int i = 0; i < 3; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= l[3 * i + k] * y[k];
    y[i] = s / l[3 * i + i];
  }
  for (int i = 2; i >= 0; --i) {
    double s = y[i];
    for (int k = i + 1; k < 3; ++k) s -= l[3 * k + i] * x[k];
    x[i] = s / l[3 * i + i];
  }
}

int main(int argc, char** argv) {
  const char* data_dir = argc > 1 ? argv[1] : KORVANIS_SAMPLE_DATA_DIR;
  const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* ctx = korvanis_context_from_data_dir_with(data_dir, &data);
  if (ctx == NULL) return fail("context");

  CoordinateState kep;
  memset(&kep, 0, sizeof kep);
  kep.epoch_mjd_tdb = kEpoch;
  memcpy(kep.elements, kElements, sizeof kElements);
  kep.representation = 1;
  kep.frame = 1;
  kep.origin = 10;
  CoordinateState bary;
  if (korvanis_transform_coordinates_single(ctx, &kep, 0, 1, 0, &bary) != KORVANIS_OK) return fail("elements");
  double x0[6], start[6];
  memcpy(x0, bary.elements, sizeof x0);
  memcpy(start, x0, sizeof start);

  double t;
  if (korvanis_iso_to_mjd(kCloseUtc, KORVANIS_SCALE_TDB, &t) != KORVANIS_OK) return fail(kCloseUtc);

  /* Least norm in (dr, tau dv): tau, the inverse mean motion, makes a velocity
   * change weigh as the position change it causes over a radian of orbit. */
  const double tau = 1.0 / (0.01720209895 / pow(kElements[0], 1.5));
  double miss_dir[3] = {0};
  int have_dir = 0;
  for (int iter = 0; iter < 30; ++iter) {
    double geo[6], phi[18];
    if (propagate(ctx, x0, t, geo, phi) != 0) return 1;
    const double* r = geo;
    const double* v = geo + 3;
    const double vv = dot3(v, v);
    /* The miss direction: the first orbit's position at t across its
     * approach velocity; afterwards the current one, kept in the plane
     * across the current velocity. */
    double across[3];
    const double* ref = have_dir ? miss_dir : r;
    const double rv = dot3(ref, v) / vv;
    for (int i = 0; i < 3; ++i) across[i] = ref[i] - rv * v[i];
    const double n = sqrt(dot3(across, across));
    for (int i = 0; i < 3; ++i) miss_dir[i] = across[i] / n;
    have_dir = 1;
    double delta[3];
    for (int i = 0; i < 3; ++i) delta[i] = kMissKm / kKmPerAu * miss_dir[i] - r[i];
    const double dist_km = sqrt(dot3(r, r)) * kKmPerAu;
    const double off_km = sqrt(dot3(delta, delta)) * kKmPerAu;
    fprintf(stderr, "step %d: distance %.3f km, radial speed %.6f km/s, off target %.6f km\n", iter, dist_km,
            dot3(r, v) / sqrt(dot3(r, r)) * kKmPerAu / 86400.0, off_km);
    if (off_km < 1e-5) break;
    /* J = phi_r diag(1, 1, 1, 1/tau, ...); dy = J^T (J J^T)^-1 delta. */
    double j[18];
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 6; ++k) j[6 * i + k] = phi[6 * i + k] / (k < 3 ? 1.0 : tau);
    double jjt[9];
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) {
        double s = 0;
        for (int k = 0; k < 6; ++k) s += j[6 * a + k] * j[6 * b + k];
        jjt[3 * a + b] = s;
      }
    double w[3];
    solve3(jjt, delta, w);
    for (int k = 0; k < 6; ++k) {
      double dy = j[k] * w[0] + j[6 + k] * w[1] + j[12 + k] * w[2];
      x0[k] += k < 3 ? dy : dy / tau;
    }
  }

  double dr[3], dv[3];
  for (int i = 0; i < 3; ++i) {
    dr[i] = x0[i] - start[i];
    dv[i] = x0[i + 3] - start[i + 3];
  }
  fprintf(stderr, "correction: %.3f km in position, %.6f m/s in velocity\n", sqrt(dot3(dr, dr)) * kKmPerAu,
          sqrt(dot3(dv, dv)) * kKmPerAu * 1000.0 / 86400.0);
  /* The approach direction: the geocentric velocity ten days before, where
   * the Earth has hardly bent the path yet. */
  double before[6], after[6], phi[18];
  if (propagate(ctx, start, t - 10.0, before, phi) != 0 || propagate(ctx, x0, t - 10.0, after, phi) != 0) return 1;
  const double c = dot3(before + 3, after + 3) / sqrt(dot3(before + 3, before + 3) * dot3(after + 3, after + 3));
  fprintf(stderr, "approach direction ten days before: %.3f deg from the rounded orbit's\n",
          acos(fmin(1.0, c)) * 45.0 / atan(1.0));
  printf("static const double kState[6] = {%.17g, %.17g, %.17g,\n                                 %.17g, %.17g, %.17g};\n",
         x0[0], x0[1], x0[2], x0[3], x0[4], x0[5]);
  korvanis_context_free(ctx);
  return 0;
}
