/* The orbit-determination example: reads astrometry in ADES PSV text,
 * determines the orbit through the C interface, then prints the orbit with
 * its 1-sigma uncertainties beside the orbit the observations were made from,
 * the fit statistics, the observations the fit rejected and why, and an
 * ephemeris with its sky-plane uncertainty for the next nights at the same
 * station.
 *
 * The observations are synthetic: determine_observations.py (beside this
 * file) wrote them from a known main-belt orbit with its own independent
 * integration, 0.3" noise and three gross errors.
 *
 * Usage: korvanis_determine_example [data-directory [observations.psv]]
 * Without arguments it uses the sample data directory the build writes and
 * the observation file beside this source. Exits non-zero when no orbit is
 * determined. */
#include "korvanis.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const double kPi = 3.14159265358979323846;
/* The osculating elements the observations were made from: heliocentric
 * ecliptic J2000 at kEpoch (a in AU, e, then i, node, argument of perihelion
 * and mean anomaly in degrees); determine_observations.py holds the same. */
static const double kEpoch = 61079.0;
static const double kTruth[6] = {2.4512, 0.1386, 7.214, 112.37, 63.95, 310.62};
static const char* const kStation = "568";
/* Nights of the ephemeris: 10:00 UTC, near local midnight at Mauna Kea. */
static const char* const kNights[] = {"2026-03-16T10:00:00Z", "2026-03-23T10:00:00Z", "2026-03-30T10:00:00Z",
                                      "2026-04-06T10:00:00Z", "2026-04-13T10:00:00Z"};
enum { kNumNights = sizeof kNights / sizeof kNights[0] };

static int fail(const char* what, KorvanisContext* context) {
  fprintf(stderr, "%s: %s\n", what, korvanis_last_error());
  korvanis_context_free(context);
  return 1;
}

/* The whole file as a NUL-terminated text, or NULL. */
static char* read_text(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  char* text = NULL;
  size_t len = 0;
  size_t cap = 0;
  for (;;) {
    if (len + 4096 + 1 > cap) {
      cap = 2 * cap + 4096 + 1;
      char* grown = realloc(text, cap);
      if (grown == NULL) break;
      text = grown;
    }
    const size_t got = fread(text + len, 1, cap - len - 1, f);
    len += got;
    if (got == 0) {
      text[len] = '\0';
      fclose(f);
      return text;
    }
  }
  free(text);
  fclose(f);
  return NULL;
}

/* UTC to the nearest second. */
static void utc_text(double mjd_tdb, char* out, size_t len) {
  if (korvanis_mjd_to_iso(mjd_tdb + 0.5 / 86400.0, KORVANIS_SCALE_TDB, out, len) != KORVANIS_OK) snprintf(out, len, "MJD %.5f TDB", mjd_tdb);
  char* dot = strchr(out, '.');
  if (dot != NULL) strcpy(dot, "Z");
}

static const char* rejection_name(int32_t reason) {
  switch (reason) {
    case KORVANIS_REJECTION_CHI_SQUARED: return "chi-squared above the threshold";
    case KORVANIS_REJECTION_SIGMA_CLIP: return "sigma clipping";
    case KORVANIS_REJECTION_COOKS_DISTANCE: return "Cook's distance";
    case KORVANIS_REJECTION_ADAPTIVE: return "chi-squared above the adaptive threshold";
    case KORVANIS_REJECTION_CMC2003: return "chi-squared above the CMC2003 threshold";
    case KORVANIS_REJECTION_OUTSIDE_ARC: return "outside the fitted arc";
    default: return "other";
  }
}

static void sexagesimal(double deg, int hours, char* out, size_t len) {
  double v = hours ? deg / 15.0 : fabs(deg);
  const int d = (int)v;
  const int m = (int)((v - d) * 60.0);
  const double s = ((v - d) * 60.0 - m) * 60.0;
  if (hours) {
    snprintf(out, len, "%02dh%02dm%06.3fs", d, m, s);
  } else {
    snprintf(out, len, "%c%02dd%02d'%05.2f\"", deg < 0 ? '-' : '+', d, m, s);
  }
}

int main(int argc, char** argv) {
  int32_t abi = korvanis_abi_version();
  if (abi != KORVANIS_ABI_VERSION) {
    fprintf(stderr, "incompatible engine: ABI %d, expected %d\n", (int)abi, KORVANIS_ABI_VERSION);
    return 1;
  }
  const char* data_dir = argc > 1 ? argv[1] : KORVANIS_SAMPLE_DATA_DIR;
  const char* obs_path = argc > 2 ? argv[2] : KORVANIS_DETERMINE_OBSERVATIONS;
  const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* context = korvanis_context_from_data_dir_with(data_dir, &data);
  if (context == NULL) {
    fprintf(stderr, "cannot build an engine context on %s: %s\n", data_dir, korvanis_last_error());
    return 1;
  }
  printf("libkorvanis ABI version %d, engine context built on %s\n", (int)abi, data_dir);
  if (argc <= 1) {
    printf("kernels: the sample data set (JPL DE405 written as an SPK kernel, sample Earth orientation).\n");
  }
  if (argc <= 2) {
    printf("observations: SYNTHETIC, made by examples/determine_observations.py from a known main-belt orbit\n"
           "(independent integration, 0.3\" noise, three gross errors). This is a demonstration, not real data.\n");
  }

  char* text = read_text(obs_path);
  if (text == NULL) {
    fprintf(stderr, "cannot read %s\n", obs_path);
    korvanis_context_free(context);
    return 1;
  }
  COpticalObservation* obs = NULL;
  size_t n_obs = 0;
  CRadarObservation* radar = NULL;
  size_t n_radar = 0;
  const int32_t read = korvanis_read_ades(text, &obs, &n_obs, &radar, &n_radar);
  free(text);
  if (read != 0) return fail("cannot read the observations", context);
  if (n_obs == 0) {
    fprintf(stderr, "no optical observations in %s\n", obs_path);
    korvanis_radar_observations_free(radar, n_radar);
    korvanis_context_free(context);
    return 1;
  }
  printf("\n%zu optical observations from %s, %s to %s\n", n_obs, obs[0].stn, obs[0].obs_time,
         obs[n_obs - 1].obs_time);

  /* Standard force model, heliocentric, delivered at the truth's epoch;
   * weights from the records' own rmsRA/rmsDec; adaptive outlier rejection. */
  COdConfig config;
  memset(&config, 0, sizeof config);
  config.force_model = 2;
  config.origin.policy = 1;
  config.origin.explicit_naif = 10;
  config.output_epoch.mode = 2;
  config.output_epoch.mjd_tdb = kEpoch;
  config.allow_arc_truncation = -1;
  config.coorbital_enabled = -1;
  config.rejection.enabled = 1;
  config.rejection.kind = KORVANIS_REJECTION_KIND_ADAPTIVE;
  config.rejection.lambda = 1.0; /* the gate rises with what leaving an observation out would cost */
  CDetermineResults results;
  memset(&results, 0, sizeof results);
  const int32_t status = korvanis_determine(context, obs, n_obs, radar, n_radar, NULL, 0, &config, &results);
  korvanis_observations_free(obs, n_obs);
  korvanis_radar_observations_free(radar, n_radar);
  if (status != 0 || results.n_entries != 1 || !results.entries[0].delivered) {
    fprintf(stderr, "orbit determination failed (status %d): %s\n", (int)status, korvanis_last_error());
    korvanis_determine_results_free(&results);
    korvanis_context_free(context);
    return 1;
  }
  const COdResult* fit = &results.entries[0].result;
  const CPropagationRow* row = &fit->orbit;
  printf("object %s: %s after %d iterations, %u rejection passes\n", results.entries[0].object_id,
         fit->converged ? "converged" : "NOT converged", (int)fit->iterations, (unsigned)fit->rejection_passes);

  /* The fitted state is heliocentric Cartesian; its Keplerian elements in the
   * ecliptic, with the covariance carried along, compare with the truth. */
  CoordinateState cartesian;
  memset(&cartesian, 0, sizeof cartesian);
  cartesian.epoch_mjd_tdb = row->epoch_mjd_tdb;
  memcpy(cartesian.elements, row->state, sizeof row->state);
  memcpy(cartesian.covariance, row->covariance, sizeof row->covariance);
  cartesian.has_covariance = row->has_covariance;
  cartesian.representation = 0;
  cartesian.frame = (int32_t)row->frame;
  cartesian.origin = row->origin_naif_id;
  CoordinateState kepler;
  if (korvanis_transform_coordinates_single(context, &cartesian, 1, 1, 10, &kepler) != KORVANIS_OK) {
    korvanis_determine_results_free(&results);
    return fail("element conversion failed", context);
  }
  char when[40];
  utc_text(kepler.epoch_mjd_tdb, when, sizeof when);
  printf("\nOsculating elements at %s (MJD %.1f TDB), heliocentric ecliptic J2000, 1-sigma:\n", when,
         kepler.epoch_mjd_tdb);
  printf("  %-5s %16s %12s %12s %8s\n", "", "fitted", "1-sigma", "truth", "off/sigma");
  static const char* names[6] = {"a AU", "e", "i", "node", "peri", "M"};
  for (int k = 0; k < 6; ++k) {
    const double sigma = sqrt(kepler.covariance[7 * k]);
    printf("  %-5s %16.9f %12.3e %12.4f %+8.2f\n", names[k], kepler.elements[k], sigma, kTruth[k],
           (kepler.elements[k] - kTruth[k]) / sigma);
  }
  printf("  (the truth is exact as shown: the observations were made from these elements)\n");
  const double* s = row->state;
  printf("state, heliocentric ICRF (AU, AU/day), 1-sigma in km and mm/s:\n");
  for (int k = 0; k < 6; ++k) {
    const double sigma = sqrt(row->covariance[7 * k]) * 149597870.7 * (k < 3 ? 1.0 : 1e6 / 86400.0);
    printf("  %+.12f  %10.3f %s\n", s[k], sigma, k < 3 ? "km" : "mm/s");
  }

  const CFitStatistics* st = &fit->statistics;
  printf("\nFit: %llu observations, %llu used, %llu rejected\n", (unsigned long long)st->num_obs,
         (unsigned long long)st->num_selected, (unsigned long long)st->num_rejected);
  printf("  RMS RA %.3f\", Dec %.3f\", combined %.3f\"; chi-squared %.2f on %lld degrees of freedom, "
         "reduced %.3f\n",
         st->rms_ra, st->rms_dec, st->rms_combined, st->chi2, (long long)st->dof, st->reduced_chi2);
  printf("Rejected observations (residuals observed minus computed, RA*cos(Dec) and Dec):\n");
  size_t rejected = 0;
  double last = -INFINITY;
  for (size_t i = 0; i < fit->n_residuals; ++i) {
    const CResidual* r = &fit->residuals[i];
    if (r->epoch_mjd_tdb > last) last = r->epoch_mjd_tdb;
    if (r->selected) continue;
    utc_text(r->epoch_mjd_tdb, when, sizeof when);
    printf("  %-4s %s  %+8.2f\" %+8.2f\"  chi2 %8.1f  %s", r->obs_id ? r->obs_id : "?", when, r->ra_residual_arcsec,
           r->dec_residual_arcsec, r->chi2, rejection_name(r->rejection_reason));
    /* The threshold the observation was judged by: the adaptive gate raises
     * the base threshold for observations the fit leans on. */
    const double applied =
        isnan(r->rejection_effective_threshold) ? r->rejection_threshold : r->rejection_effective_threshold;
    if (!isnan(applied)) printf(" (threshold %.1f)", applied);
    printf("\n");
    ++rejected;
  }
  if (rejected == 0) printf("  none\n");

  /* An ephemeris of the fitted orbit with its covariance from the same
   * station on the next nights. */
  COrbit orbit;
  memset(&orbit, 0, sizeof orbit);
  orbit.state = cartesian;
  orbit.orbit_id = results.entries[0].object_id;
  orbit.non_grav_dt = NAN;
  orbit.non_grav_dt_variance = NAN;
  orbit.phot_system = -1;
  orbit.srp_amrat_variance = NAN;
  double epochs[kNumNights];
  for (int k = 0; k < kNumNights; ++k) {
    if (korvanis_iso_to_mjd(kNights[k], KORVANIS_SCALE_TDB, &epochs[k]) != KORVANIS_OK) {
      korvanis_determine_results_free(&results);
      return fail(kNights[k], context);
    }
  }
  const char* codes[1] = {kStation};
  CObserverResult observers;
  memset(&observers, 0, sizeof observers);
  if (korvanis_get_observers(context, codes, 1, epochs, kNumNights, 0, 0, &observers) != KORVANIS_OK) {
    korvanis_determine_results_free(&results);
    return fail("observer positions failed", context);
  }
  CEphemerisConfig eph;
  memset(&eph, 0, sizeof eph);
  eph.propagation.force_model = 2;
  CEphemerisResult sky;
  memset(&sky, 0, sizeof sky);
  const int32_t eph_status =
      korvanis_generate_ephemeris(context, &orbit, 1, observers.observers, observers.count, &eph, &sky);
  korvanis_observer_result_free(&observers);
  if (eph_status != KORVANIS_OK) {
    korvanis_determine_results_free(&results);
    return fail("ephemeris failed", context);
  }
  utc_text(last, when, sizeof when);
  printf("\nEphemeris from %s after the last observation (%s), astrometric ICRF,\n"
         "1-sigma sky-plane uncertainty from the fit's covariance:\n",
         kStation, when);
  printf("  %-20s %-14s %-14s %9s %9s %6s %8s\n", "UTC", "RA", "Dec", "sRA*cosD", "sDec", "corr", "dist AU");
  for (size_t k = 0; k < sky.n_entries; ++k) {
    const CEphemerisEntry* e = &sky.entries[k];
    char ra[24], dec[24];
    sexagesimal(e->ra_deg, 1, ra, sizeof ra);
    sexagesimal(e->dec_deg, 0, dec, sizeof dec);
    utc_text(e->epoch_mjd_tdb, when, sizeof when);
    printf("  %-20s %-14s %-14s", when, ra, dec);
    if (e->has_covariance) {
      const double c = cos(e->dec_deg * kPi / 180.0);
      const double s_ra = sqrt(e->covariance[7]) * c * 3600.0;
      const double s_dec = sqrt(e->covariance[14]) * 3600.0;
      printf(" %8.2f\" %8.2f\" %+6.2f", s_ra, s_dec, e->covariance[8] * c * 3600.0 * 3600.0 / (s_ra * s_dec));
    } else {
      printf(" %9s %9s %6s", "-", "-", "-");
    }
    printf(" %8.4f\n", e->rho_au);
  }
  korvanis_ephemeris_result_free(&sky);
  korvanis_determine_results_free(&results);
  korvanis_context_free(context);
  return 0;
}
