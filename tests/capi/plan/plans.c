/* Plan evaluation through the C interface: public header and shared library
 * only. The prior summary is that of the diagonal covariance passed in (closed
 * forms), the planned optical position is the ephemeris of the same orbit from
 * the same station, the radar range is its distance from Goldstone, the last
 * cumulative summary is the posterior, and a released result reads zero. */
#include "korvanis.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "../check.h"
#include "../orbit_record.h"

#define AU_KM 149597870.7

static int near(double got, double want, double relative) { return fabs(got - want) <= relative * fabs(want); }

int main(void) {
  const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* ctx = korvanis_context_from_data_dir_with(KORVANIS_SAMPLE_DATA_DIR "/datadir", &options);
  if (ctx == NULL) {
    fprintf(stderr, "context: %s\n", korvanis_last_error());
    return 1;
  }
  const double x[6] = {0.82, -0.61, 0.05, 0.0105, 0.0128, 0.0021};
  COrbit orbit = plain_orbit("near-earth", 60000.0, x, 0, 0);
  const double variances[6] = {1e-10, 2e-10, 4e-10, 1e-14, 1e-14, 3e-14};
  for (int i = 0; i < 6; ++i) orbit.state.covariance[7 * i] = variances[i];
  orbit.state.has_covariance = 1;

  CPlannedObservation planned[2];
  memset(planned, 0, sizeof planned);
  planned[0].epoch_mjd_tdb = 60004.25;
  planned[0].kind = 0;
  planned[0].obs_code = "568";
  planned[0].sigma_ra_arcsec = 0.3;
  planned[0].sigma_dec_arcsec = 0.3;
  planned[0].snr = NAN;
  planned[1].epoch_mjd_tdb = 60003.0;
  planned[1].kind = 1;
  planned[1].transmit = 0;
  planned[1].receive = 0;
  planned[1].mode = 0;
  planned[1].bandwidth_hz = 1e6;
  planned[1].snr = 20.0;
  planned[1].target_h_mag = planned[1].target_visual_albedo = planned[1].target_radar_albedo = NAN;
  planned[1].target_diameter_km = planned[1].target_spin_period_hours = NAN;
  CPlanConfig config;
  memset(&config, 0, sizeof config);
  config.force_model = 1;
  config.epsilon = 1e-9;
  config.num_threads = -1;

  CPlanResult out;
  memset(&out, 0, sizeof out);
  CHECK(korvanis_evaluate_plan(ctx, &orbit, "neo", planned, 2, &config, &out) == 0, "%s", korvanis_last_error());
  CHECK(same_text(out.orbit_id, "neo"), "orbit id %s", KORVANIS_TEXT_OR_NULL(out.orbit_id));

  /* A barycentric ICRF Cartesian covariance is the planner's own: its summary
   * follows from the diagonal. */
  const double position = sqrt(variances[0] + variances[1] + variances[2]) * AU_KM;
  const double velocity = sqrt(variances[3] + variances[4] + variances[5]) * AU_KM * 1000.0 / 86400.0;
  double log_det = 0.0;
  for (int i = 0; i < 6; ++i) log_det += log(variances[i]);
  CHECK(near(out.prior_position_sigma_km, position, 1e-14), "prior position %.17g", out.prior_position_sigma_km);
  CHECK(near(out.prior_velocity_sigma_m_s, velocity, 1e-14), "prior velocity %.17g", out.prior_velocity_sigma_m_s);
  CHECK(near(out.prior_semi_major_km, sqrt(variances[2]) * AU_KM, 1e-12), "semi-major %.17g", out.prior_semi_major_km);
  CHECK(near(out.prior_semi_minor_km, sqrt(variances[0]) * AU_KM, 1e-12), "semi-minor %.17g", out.prior_semi_minor_km);
  CHECK(near(out.prior_log_det, log_det, 1e-12), "log det %.17g, want %.17g", out.prior_log_det, log_det);
  CHECK(out.posterior_position_sigma_km < out.prior_position_sigma_km && out.posterior_log_det < out.prior_log_det,
        "the plan shrinks the covariance");

  CHECK(out.n_candidates == 2, "%zu candidates", out.n_candidates);
  if (out.n_candidates == 2) {
    /* Epoch order: the echo first. */
    const CPlanCandidate* echo = &out.candidates[0];
    const CPlanCandidate* image = &out.candidates[1];
    CHECK(echo->kind == 1 && echo->epoch_mjd_tdb == 60003.0 && same_text(echo->obs_code, "253"), "radar row");
    CHECK(echo->radar_snr == 20.0 && echo->radar_mode == 0 && echo->n_radar_provenance == 0, "given SNR");
    CHECK(image->kind == 0 && image->epoch_mjd_tdb == 60004.25 && same_text(image->obs_code, "568"), "optical row");
    CHECK(isnan(image->radar_snr) && isnan(image->radar_range_km) && image->radar_mode == -1 &&
              image->radar_provenance == NULL && image->n_radar_provenance == 0,
          "an optical row has no radar values");
    CHECK(image->cumulative_position_sigma_km == out.posterior_position_sigma_km &&
              image->cumulative_velocity_sigma_m_s == out.posterior_velocity_sigma_m_s &&
              image->cumulative_semi_major_km == out.posterior_semi_major_km &&
              image->cumulative_semi_minor_km == out.posterior_semi_minor_km &&
              image->cumulative_log_det == out.posterior_log_det,
          "the last cumulative summary is the posterior");

    /* The same orbit's ephemeris from the same stations at the same epochs. */
    const char* codes[] = {"568", "253"};
    const double epochs[] = {60004.25, 60003.0};
    CObserverResult observers = {0};
    CHECK(korvanis_get_observers(ctx, codes, 2, epochs, 2, 0, 0, &observers) == 0, "%s", korvanis_last_error());
    CEphemerisConfig ephemeris_config;
    memset(&ephemeris_config, 0, sizeof ephemeris_config);
    ephemeris_config.propagation.force_model = 1;
    CEphemerisResult ephemeris = {0};
    /* observers: 568 and 253 at both epochs; entries 0 (568 at 60004.25) and 3 (253 at 60003.0). */
    CHECK(korvanis_generate_ephemeris(ctx, &orbit, 1, observers.observers, observers.count, &ephemeris_config,
                                      &ephemeris) == 0,
          "%s", korvanis_last_error());
    CHECK(out.n_ephemeris == 1 && ephemeris.n_entries == 4, "%zu plan rows, %zu entries", out.n_ephemeris,
          ephemeris.n_entries);
    if (out.n_ephemeris == 1 && ephemeris.n_entries == 4) {
      const CEphemerisEntry* seen = &ephemeris.entries[0];
      CHECK(out.ephemeris[0].epoch_mjd_tdb == 60004.25, "ephemeris epoch %.17g", out.ephemeris[0].epoch_mjd_tdb);
      /* Two integrations of one orbit (in different frames) agree far below a milliarcsecond. */
      CHECK(fabs(out.ephemeris[0].ra_deg - seen->ra_deg) < 1e-7 && fabs(out.ephemeris[0].dec_deg - seen->dec_deg) < 1e-7,
            "plan %.12f %.12f, ephemeris %.12f %.12f", out.ephemeris[0].ra_deg, out.ephemeris[0].dec_deg,
            seen->ra_deg, seen->dec_deg);
      /* Half the round trip against the one-way distance: they differ by the
       * motion during the light time (about 1000 s at 2 AU, tens of km/s). */
      const double rho_km = ephemeris.entries[3].rho_au * AU_KM;
      CHECK(near(echo->radar_range_km, rho_km, 2e-4), "range %.17g km, distance %.17g km", echo->radar_range_km,
            rho_km);
    }
    korvanis_ephemeris_result_free(&ephemeris);
    korvanis_observer_result_free(&observers);
  }

  korvanis_plan_result_free(&out);
  korvanis_plan_result_free(&out);
  CHECK(out.orbit_id == NULL && out.candidates == NULL && out.n_candidates == 0 && out.ephemeris == NULL &&
            out.n_ephemeris == 0,
        "a released result reads zero");
  korvanis_plan_result_free(NULL);

  config.force_model = 3;
  CHECK(korvanis_evaluate_plan(ctx, &orbit, NULL, planned, 2, &config, &out) == -1, "reserved tier");
  CHECK_LAST_ERROR_PREFIX("ForceModelTier::Full is reserved");
  config.force_model = 1;
  CHECK(korvanis_evaluate_plan(ctx, &orbit, NULL, planned, 0, &config, &out) == -3, "empty plan");
  CHECK_LAST_ERROR("planning failed: no observations provided");
  CHECK(out.orbit_id == NULL && out.candidates == NULL, "a refused call leaves out untouched");

  korvanis_context_free(ctx);
  if (failures == 0) printf("plans: all checks passed\n");
  return failures;
}
