/* The main example: propagates an asteroid with its covariance through the C
 * interface, then prints its states, the same re-centred on the Earth, its
 * close approaches to the Earth and the Moon with their linear impact
 * probabilities, and its final covariance.
 *
 * Usage: korvanis_example [data-directory]
 * Without an argument it uses the sample data directory the build writes. */
#include "korvanis.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

static const double kKmPerAu = 149597870.7;

/* (99942) Apophis at MJD 60200.0 TDB (2023-09-13). The starting guess was its
 * published heliocentric ecliptic J2000 Keplerian elements rounded to the
 * digits of kElements (a in AU, e, then i, node, argument of perihelion and
 * mean anomaly in degrees). Rounded, they pass the Earth at millions of km in
 * 2029, so tools/apophis_target.c corrected their barycentric state by a
 * least-norm differential correction (Newton steps through the transition
 * matrix of this very propagation: Standard tier, ecliptic frame, the same
 * events) until the approach has the published geometry on these kernels:
 * closest at 2029-04-13 21:46 UTC, 38000 km from the Earth's centre, with the
 * rounded orbit's approach direction and encounter-plane orientation. The
 * correction, 37700 km and 7.5 m/s, is of the size the rounding causes.
 * kState is that corrected state, barycentric ecliptic J2000 Cartesian (AU,
 * AU/day). On it the Moon stays 209000 km away, beyond its encounter zone, so
 * no lunar approach is listed. */
static const double kEpoch = 60200.0;
static const double kElements[6] = {0.9224, 0.1912, 3.337, 203.96, 126.67, 142.93};
static const double kState[6] = {-0.61656717264891747, 0.88000171497224011, -0.061187299477762636,
                                 -0.013310129851686021, -0.007325328791831464, 7.4327490151871736e-05};
/* An illustrative diagonal covariance of the size a well-observed object has:
 * a few km in each position coordinate and the velocity that moves a few km
 * over a radian of orbit. */
static const double kSigmaKm = 3.0;
static const double kSigmaMmPerS = 0.7;

static void utc_text(double mjd_tdb, char* out, size_t len) {
  if (korvanis_mjd_to_iso(mjd_tdb, KORVANIS_SCALE_TDB, out, len) != KORVANIS_OK) snprintf(out, len, "MJD %.6f TDB", mjd_tdb);
  char* dot = strchr(out, '.');
  if (dot != NULL) strcpy(dot, "Z"); /* whole seconds are enough here */
}

/* A propagation row re-centred on a body (NAIF id): rows are always about the
 * solar-system barycentre, in the requested frame. The transform reads the
 * body's state from the context's kernels. */
static int32_t recentre(const KorvanisContext* context, const CPropagationRow* row, int32_t body,
                        CoordinateState* out) {
  CoordinateState barycentric;
  memset(&barycentric, 0, sizeof barycentric);
  barycentric.epoch_mjd_tdb = row->epoch_mjd_tdb;
  memcpy(barycentric.elements, row->state, sizeof row->state);
  barycentric.representation = 0; /* Cartesian */
  barycentric.frame = (int32_t)row->frame;
  barycentric.origin = row->origin_naif_id;
  return korvanis_transform_coordinates_single(context, &barycentric, 0, (int32_t)row->frame, body, out);
}

static int fail(const char* what, KorvanisContext* context) {
  fprintf(stderr, "%s: %s\n", what, korvanis_last_error());
  korvanis_context_free(context);
  return 1;
}

int main(int argc, char** argv) {
  int32_t abi = korvanis_abi_version();
  printf("libkorvanis ABI version %d\n", (int)abi);
  if (abi != KORVANIS_ABI_VERSION) {
    fprintf(stderr, "incompatible engine: ABI %d, expected %d\n", (int)abi, KORVANIS_ABI_VERSION);
    return 1;
  }

  /* Strict offline: the directory must already hold every file of the tier. */
  const char* data_dir = argc > 1 ? argv[1] : KORVANIS_SAMPLE_DATA_DIR;
  const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* context = korvanis_context_from_data_dir_with(data_dir, &data);
  if (context == NULL) {
    fprintf(stderr, "cannot build an engine context on %s: %s\n", data_dir, korvanis_last_error());
    return 1;
  }
  printf("engine context built on %s\n", data_dir);
  if (argc <= 1) {
    printf("kernels: the sample data set, JPL DE405 written as an SPK kernel with sample orientation and\n"
           "small-body files made from it. This is a demonstration, not an operational prediction.\n");
  }

  COrbit orbit;
  memset(&orbit, 0, sizeof orbit);
  orbit.state.epoch_mjd_tdb = kEpoch;
  memcpy(orbit.state.elements, kState, sizeof kState);
  const double sigma_r = kSigmaKm / kKmPerAu;
  const double sigma_v = kSigmaMmPerS * 1e-6 / kKmPerAu * 86400.0;
  for (int i = 0; i < 6; ++i) orbit.state.covariance[7 * i] = i < 3 ? sigma_r * sigma_r : sigma_v * sigma_v;
  orbit.state.has_covariance = 1;
  orbit.state.representation = 0; /* Cartesian */
  orbit.state.frame = 1;          /* EclipticJ2000 */
  orbit.state.origin = 0;         /* the barycentre, the centre the propagation integrates about */
  orbit.orbit_id = "99942";
  orbit.object_id = "(99942) Apophis";
  orbit.non_grav_dt = NAN;
  orbit.non_grav_dt_variance = NAN;
  orbit.phot_system = -1;
  orbit.srp_amrat_variance = NAN;
  printf("\n(99942) Apophis at MJD %.1f TDB, from a %.4f AU, e %.4f, i %.3f, node %.2f, peri %.2f, M %.2f deg\n", kEpoch,
         kElements[0], kElements[1], kElements[2], kElements[3], kElements[4], kElements[5]);
  printf("(published elements rounded, then corrected so that the 2029 approach has the published geometry on\n"
         " these kernels: 38000 km from the Earth's centre at 2029-04-13 21:46 UTC; covariance %.0f km, %.1f mm/s)\n",
         kSigmaKm, kSigmaMmPerS);

  /* Output epochs: the start, then 2027, the 2029 encounter, 2031 and 2033. */
  const char* utc[] = {"2027-01-01T00:00:00Z", "2029-04-13T00:00:00Z", "2029-04-14T00:00:00Z",
                       "2031-01-01T00:00:00Z", "2033-01-01T00:00:00Z"};
  enum { n_epochs = 1 + sizeof utc / sizeof utc[0] };
  double epochs[n_epochs] = {kEpoch};
  for (size_t i = 1; i < n_epochs; ++i) {
    if (korvanis_iso_to_mjd(utc[i - 1], KORVANIS_SCALE_TDB, &epochs[i]) != KORVANIS_OK) return fail(utc[i - 1], context);
  }

  /* Standard force model in the ecliptic, first-order covariance through the
   * transition matrix, close approaches and possible impacts. */
  CPropagationOptions options;
  memset(&options, 0, sizeof options);
  options.force_model = 2;
  options.frame = 1;
  options.compute_stm = 1;
  options.uncertainty_method.tag = KORVANIS_UNCERTAINTY_FIRST_ORDER;
  options.events.close_approaches = 1;
  options.events.possible_impacts = 1;
  CPropagationResult result;
  if (korvanis_propagate(context, &orbit, 1, epochs, n_epochs, &options, &result) != KORVANIS_OK) {
    return fail("propagation failed", context);
  }

  printf("\nStates about the barycentre, ecliptic J2000 (AU, AU/day):\n");
  for (size_t r = 0; r < result.n_rows; ++r) {
    const CPropagationRow* row = &result.rows[r];
    char when[40];
    utc_text(row->epoch_mjd_tdb, when, sizeof when);
    const double* s = row->state;
    printf("  %s  %+.9f %+.9f %+.9f  %+.9f %+.9f %+.9f\n", when, s[0], s[1], s[2], s[3], s[4], s[5]);
  }

  printf("\nDistances from the Earth's centre (the rows re-centred on the Earth, NAIF 399):\n");
  for (size_t r = 0; r < result.n_rows; ++r) {
    CoordinateState geocentric;
    if (recentre(context, &result.rows[r], 399, &geocentric) != KORVANIS_OK) {
      korvanis_propagation_result_free(&result);
      return fail("re-centring failed", context);
    }
    const double* g = geocentric.elements;
    char when[40];
    utc_text(geocentric.epoch_mjd_tdb, when, sizeof when);
    printf("  %s  %14.0f km\n", when, sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) * kKmPerAu);
  }

  /* Each encounter zone is reported as it is entered and left, with the
   * closest approach between them; a possible impact carries the impact
   * probabilities of its encounter. ip_linear is the linear one under the
   * first-order method run here; a Monte Carlo run puts its sample fraction
   * in that field. */
  printf("\nClose approaches to the Earth and the Moon (first-order method: ip_linear is the linear\n"
         "impact probability; under Monte Carlo the same field holds the sample fraction):\n");
  int found = 0;
  for (size_t i = 0; i < result.n_events; ++i) {
    const CEventRecord* e = &result.events[i];
    if (e->body_naif_id != 399 && e->body_naif_id != 301) continue;
    const char* what = strcmp(e->event_type, "close_approach_start") == 0 ? "enters zone"
                       : strcmp(e->event_type, "close_approach_end") == 0 ? "leaves zone"
                       : strcmp(e->event_type, "periapsis") == 0         ? "closest"
                       : strcmp(e->event_type, "possible_impact") == 0   ? "impact check"
                                                                         : NULL;
    if (what == NULL) continue;
    char when[40];
    utc_text(e->epoch_mjd_tdb, when, sizeof when);
    printf("  %-5s %-12s %s  %12.0f km", e->body, what, when, e->distance_km);
    if (!isnan(e->relative_velocity_au_day)) printf("  %6.3f km/s", e->relative_velocity_au_day * kKmPerAu / 86400.0);
    if (!isnan(e->ip_linear)) printf("  linear impact probability %.3e", e->ip_linear);
    printf("\n");
    ++found;
  }
  if (found == 0) printf("  none within the encounter zones\n");

  const size_t last = result.n_rows - 1;
  CTaggedCovariance cov;
  if (korvanis_propagation_covariance_at_cartesian(&result, 0, last, &cov) != KORVANIS_OK) {
    korvanis_propagation_result_free(&result);
    return fail("covariance read-back failed", context);
  }
  char when[40];
  utc_text(cov.epoch_mjd_tdb, when, sizeof when);
  printf("\nCartesian covariance at %s (AU^2, AU^2/day, AU^2/day^2), first order:\n", when);
  for (int i = 0; i < 6; ++i) {
    printf("  ");
    for (int j = 0; j < 6; ++j) printf(" %+.3e", cov.matrix[6 * i + j]);
    printf("\n");
  }
  printf("position sigmas: %.0f, %.0f, %.0f km\n", sqrt(cov.matrix[0]) * kKmPerAu, sqrt(cov.matrix[7]) * kKmPerAu,
         sqrt(cov.matrix[14]) * kKmPerAu);

  korvanis_propagation_result_free(&result);
  korvanis_context_free(context);
  return 0;
}
