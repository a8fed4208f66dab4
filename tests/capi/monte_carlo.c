/* Monte Carlo uncertainty through the C interface: public header and shared
 * library only. The rows of a Monte Carlo propagation carry the covariance of
 * the propagated samples (kind MONTE_CARLO, with the seed of the draws), and
 * so do the entries of a Monte Carlo ephemeris, mapped to the sky. On a short
 * arc of a main-belt orbit, where the linear map holds, each estimates the
 * first-order covariance within the sampling error of its draws. Fewer than
 * two samples, or more than memory can hold, are refused. */
#include "korvanis.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "orbit_record.h"

static const double kT0 = 60000.0;
static const uint64_t kSamples = 300;

/* Heliocentric ICRF, with a spread of 1e-7 to 3e-7 AU and 3e-10 to 2e-9
 * AU/day, unequal on every axis so that a turn of the frame shows, and a
 * correlation of 0.3 between x and vy. */
static COrbit main_belt(void) {
  const double x[6] = {-2.1, 1.6, 0.2, -0.0068, -0.0079, 0.0009};
  const double sigma[6] = {1e-7, 3e-7, 0.5e-7, 1e-9, 2e-9, 0.3e-9};
  COrbit o = plain_orbit("belt", kT0, x, 0, 10);
  for (int i = 0; i < 6; ++i) o.state.covariance[7 * i] = sigma[i] * sigma[i];
  o.state.covariance[4] = o.state.covariance[24] = 0.3 * sigma[0] * sigma[4];
  o.state.has_covariance = 1;
  return o;
}

static CPropagationOptions options(uint8_t method, uint64_t n_samples, int seeded, uint64_t seed) {
  CPropagationOptions o;
  memset(&o, 0, sizeof o);
  o.force_model = 1;
  o.uncertainty_method.tag = method;
  o.uncertainty_method.n_samples = n_samples;
  o.uncertainty_method.has_seed = (uint8_t)seeded;
  o.uncertainty_method.seed = seed;
  return o;
}

/* The largest deviation of a sample covariance s of n Gaussian draws from the
 * covariance sigma it estimates, in units of its sampling error
 * sqrt((sigma_ii sigma_jj + sigma_ij^2) / (n - 1)). */
static double worst_z(const double s[36], const double sigma[36], uint64_t n) {
  double worst = 0.0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      const double se = sqrt((sigma[7 * i] * sigma[7 * j] + sigma[6 * i + j] * sigma[6 * i + j]) / (double)(n - 1));
      const double z = fabs(s[6 * i + j] - sigma[6 * i + j]) / se;
      if (!(z <= worst)) worst = z;  /* a NaN wins */
    }
  return worst;
}

static void propagation_rows(const KorvanisContext* ctx) {
  const COrbit orbit = main_belt();
  const double epochs[2] = {kT0 + 8.0, kT0 - 3.0};
  CPropagationOptions o = options(KORVANIS_UNCERTAINTY_FIRST_ORDER, 0, 0, 0);
  CPropagationResult linear, mc;
  memset(&linear, 0, sizeof linear);
  memset(&mc, 0, sizeof mc);
  CHECK(korvanis_propagate(ctx, &orbit, 1, epochs, 2, &o, &linear) == 0, "%s", korvanis_last_error());
  o = options(KORVANIS_UNCERTAINTY_MONTE_CARLO, kSamples, 1, 17);
  CHECK(korvanis_propagate(ctx, &orbit, 1, epochs, 2, &o, &mc) == 0, "%s", korvanis_last_error());
  CHECK(mc.n_rows == 2 && linear.n_rows == 2, "%zu and %zu rows", mc.n_rows, linear.n_rows);
  for (size_t k = 0; k < mc.n_rows && k < linear.n_rows; ++k) {
    const CPropagationRow* r = &mc.rows[k];
    CHECK(r->has_covariance && r->resolved_kind == KORVANIS_COVARIANCE_MONTE_CARLO && !r->has_stm,
          "row %zu: covariance %d, kind %d, transition matrix %d", k, r->has_covariance, r->resolved_kind, r->has_stm);
    const double z = worst_z(r->covariance, linear.rows[k].covariance, kSamples);
    CHECK(z < 4.5, "row %zu: %.3g sampling errors from the linear covariance", k, z);
  }

  CTaggedCovarianceSeries* series = NULL;
  CHECK(korvanis_propagation_covariance_series_cartesian(&mc, 0, &series) == 0, "%s", korvanis_last_error());
  CHECK(series != NULL && series->count == 2, "series of %zu", series != NULL ? series->count : 0);
  for (size_t k = 0; series != NULL && k < series->count && k < mc.n_rows; ++k) {
    const CTaggedCovariance* t = &series->entries[k];
    CHECK(t->kind == KORVANIS_COVARIANCE_MONTE_CARLO && t->has_mc_seed == 1 && t->mc_seed == 17 &&
              t->epoch_mjd_tdb == mc.rows[k].epoch_mjd_tdb && t->quality == 0,
          "entry %zu: kind %d, seed %d/%llu, quality %d", k, t->kind, t->has_mc_seed, (unsigned long long)t->mc_seed,
          t->quality);
    CHECK(memcmp(t->matrix, mc.rows[k].covariance, sizeof t->matrix) == 0, "entry %zu is not the row's", k);
  }
  korvanis_tagged_covariance_series_free(series);

  CTaggedCovariance single;
  CHECK(korvanis_propagation_covariance_at_cartesian(&mc, 0, 0, &single) == -7, "single read-back");
  CHECK_LAST_ERROR("epoch resolved to Monte Carlo; its sample covariance comes from the MC propagation path, not the "
                   "chain-based Uncertainty handle");
  korvanis_propagation_result_free(&linear);
  korvanis_propagation_result_free(&mc);
}

/* An unseeded run reports the seed it drew, and that seed repeats it; so does
 * any thread count. */
static void seeds_and_threads(const KorvanisContext* ctx) {
  const COrbit orbit = main_belt();
  const double epoch = kT0 + 2.0;
  CPropagationOptions o = options(KORVANIS_UNCERTAINTY_MONTE_CARLO, 16, 0, 0);
  CPropagationResult drawn, again, threads;
  memset(&drawn, 0, sizeof drawn);
  memset(&again, 0, sizeof again);
  memset(&threads, 0, sizeof threads);
  CHECK(korvanis_propagate(ctx, &orbit, 1, &epoch, 1, &o, &drawn) == 0, "%s", korvanis_last_error());
  CTaggedCovarianceSeries* series = NULL;
  CHECK(korvanis_propagation_covariance_series_cartesian(&drawn, 0, &series) == 0, "%s", korvanis_last_error());
  if (series == NULL || series->count != 1 || !series->entries[0].has_mc_seed) {
    CHECK(0, "no seed reported");
    korvanis_tagged_covariance_series_free(series);
    korvanis_propagation_result_free(&drawn);
    return;
  }
  o = options(KORVANIS_UNCERTAINTY_MONTE_CARLO, 16, 1, series->entries[0].mc_seed);
  korvanis_tagged_covariance_series_free(series);
  o.num_threads = 1;
  CHECK(korvanis_propagate(ctx, &orbit, 1, &epoch, 1, &o, &again) == 0, "%s", korvanis_last_error());
  o.num_threads = 3;
  CHECK(korvanis_propagate(ctx, &orbit, 1, &epoch, 1, &o, &threads) == 0, "%s", korvanis_last_error());
  if (drawn.n_rows == 1 && again.n_rows == 1 && threads.n_rows == 1) {
    CHECK(drawn.rows[0].has_covariance &&
              memcmp(drawn.rows[0].covariance, again.rows[0].covariance, sizeof drawn.rows[0].covariance) == 0,
          "the reported seed does not repeat the run");
    CHECK(memcmp(again.rows[0].covariance, threads.rows[0].covariance, sizeof again.rows[0].covariance) == 0,
          "one and three threads differ");
  }
  korvanis_propagation_result_free(&drawn);
  korvanis_propagation_result_free(&again);
  korvanis_propagation_result_free(&threads);
}

static void refusals(const KorvanisContext* ctx, const CObserverState* observer) {
  static const struct {
    uint64_t n_samples;
    const char* error;
  } kCases[] = {
      {0, "MONTE_CARLO n_samples is 0: a sample covariance needs at least 2 samples"},
      {1, "MONTE_CARLO n_samples is 1: a sample covariance needs at least 2 samples"},
      {UINT64_MAX / 64, "MONTE_CARLO n_samples 288230376151711743 does not fit in memory"},
  };
  const COrbit orbit = main_belt();
  const double epoch = kT0 + 1.0;
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const CPropagationOptions o = options(KORVANIS_UNCERTAINTY_MONTE_CARLO, kCases[i].n_samples, 1, 1);
    CPropagationResult out;
    memset(&out, 0, sizeof out);
    CHECK(korvanis_propagate(ctx, &orbit, 1, &epoch, 1, &o, &out) == -1, "case %zu: propagation", i);
    CHECK_LAST_ERROR(kCases[i].error);
    CHECK(out.rows == NULL && out.retained == NULL, "case %zu: out was written", i);
    CEphemerisConfig config;
    memset(&config, 0, sizeof config);
    config.propagation = o;
    CEphemerisResult eph;
    memset(&eph, 0, sizeof eph);
    CHECK(korvanis_generate_ephemeris(ctx, &orbit, 1, observer, 1, &config, &eph) == -1, "case %zu: ephemeris", i);
    CHECK_LAST_ERROR(kCases[i].error);
  }
}

/* The sky covariance of each entry from the samples, against the first-order
 * one (which carries the light time's partials too; over the minutes of light
 * time they change nothing that 300 draws resolve). */
static void ephemeris(const KorvanisContext* ctx, const CObserverState* observers, size_t n_observers) {
  const COrbit orbit = main_belt();
  CEphemerisConfig config;
  memset(&config, 0, sizeof config);
  config.propagation = options(KORVANIS_UNCERTAINTY_FIRST_ORDER, 0, 0, 0);
  config.propagation.frame = 1;  /* integrated in the ecliptic, reported in ICRF */
  CEphemerisResult linear, mc;
  memset(&linear, 0, sizeof linear);
  memset(&mc, 0, sizeof mc);
  CHECK(korvanis_generate_ephemeris(ctx, &orbit, 1, observers, n_observers, &config, &linear) == 0, "%s",
        korvanis_last_error());
  config.propagation = options(KORVANIS_UNCERTAINTY_MONTE_CARLO, kSamples, 1, 4);
  config.propagation.frame = 1;
  CHECK(korvanis_generate_ephemeris(ctx, &orbit, 1, observers, n_observers, &config, &mc) == 0, "%s",
        korvanis_last_error());
  CHECK(mc.n_entries == n_observers && linear.n_entries == n_observers, "%zu and %zu entries", mc.n_entries,
        linear.n_entries);
  for (size_t k = 0; k < mc.n_entries && k < linear.n_entries; ++k) {
    const CEphemerisEntry* e = &mc.entries[k];
    const CEphemerisEntry* l = &linear.entries[k];
    CHECK(e->has_covariance && e->has_aberrated_covariance && l->has_covariance, "entry %zu: no covariance", k);
    const double sky = worst_z(e->covariance, l->covariance, kSamples);
    const double state = worst_z(e->aberrated_covariance, l->aberrated_covariance, kSamples);
    CHECK(sky < 4.5 && state < 4.5, "entry %zu: %.3g and %.3g sampling errors from the linear covariances", k, sky,
          state);
  }
  korvanis_ephemeris_result_free(&linear);
  korvanis_ephemeris_result_free(&mc);
}

int main(void) {
  const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* ctx = korvanis_context_from_data_dir_with(KORVANIS_SAMPLE_DATA_DIR "/datadir", &data);
  CHECK(ctx != NULL, "sample context: %s", korvanis_last_error());
  if (ctx == NULL) return failures;
  const char* codes[] = {"500"};
  const double epochs[] = {kT0 + 5.0, kT0 - 2.5};
  CObserverResult observers = {0};
  CHECK(korvanis_get_observers(ctx, codes, 1, epochs, 2, 0, 0, &observers) == 0, "%s", korvanis_last_error());
  propagation_rows(ctx);
  seeds_and_threads(ctx);
  if (observers.count == 2) {
    refusals(ctx, observers.observers);
    ephemeris(ctx, observers.observers, observers.count);
  }
  korvanis_observer_result_free(&observers);
  korvanis_context_free(ctx);
  return failures;
}
