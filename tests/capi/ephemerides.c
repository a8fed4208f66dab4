/* Ephemerides through the C interface: public header and shared library only.
 * Each entry's range follows from its own aberrated state and the observer's
 * position, its direction is in degrees and it carries the orbit's id; one
 * refusal reads -1 through the context and -2 through a handle; a result
 * released twice reads zero. */
#include "korvanis.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "orbit_record.h"

int main(void) {
  const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* ctx = korvanis_context_from_data_dir_with(KORVANIS_SAMPLE_DATA_DIR "/datadir", &options);
  if (ctx == NULL) {
    fprintf(stderr, "context: %s\n", korvanis_last_error());
    return 1;
  }
  /* Two codes and two epochs go into one request, and all the observers it returns are used in a
     single ephemeris call below. */
  const char* codes[] = {"568", "500"};
  const double epochs[] = {60004.25, 60011.5};
  CObserverResult observers = {0};
  CHECK(korvanis_get_observers(ctx, codes, 2, epochs, 2, 0, 0, &observers) == 0, "%s", korvanis_last_error());

  const double x[6] = {0.82, -0.61, 0.05, 0.0105, 0.0128, 0.0021};
  const COrbit orbit = plain_orbit("near-earth", 60000.0, x, 0, 0);
  /* Every option not set below stays zero, so the result depends on no indeterminate bytes. */
  CEphemerisConfig config;
  memset(&config, 0, sizeof config);
  config.propagation.force_model = 1;
  CEphemerisResult out = {0};
  CHECK(korvanis_generate_ephemeris(ctx, &orbit, 1, observers.observers, observers.count, &config, &out) == 0, "%s",
        korvanis_last_error());
  /* With one orbit there is one entry per observer, in the same order, which lets the loop pair
     them by index. */
  CHECK(out.n_entries == observers.count, "%zu entries", out.n_entries);
  /* Bounded by both counts: if the check above failed, the loop still stays inside the shorter
     array. */
  for (size_t i = 0; i < out.n_entries && i < observers.count; ++i) {
    const CEphemerisEntry* e = &out.entries[i];
    const CObserverState* o = &observers.observers[i];
    /* The range is that of the aberrated state seen from the observer (no
     * libm here: squares only). */
    double rho2 = 0.0;
    for (int k = 0; k < 3; ++k) {
      /* Elements 0 to 2 of both states are positions, so the sum is the squared distance.
         Differences of 0.6, 0 and 0.8 would give 0.36 + 0 + 0.64 = 1. */
      const double d = e->aberrated_state[k] - o->state[k];
      rho2 += d * d;
    }
    /* The tolerance is relative to the squared range: for a range of 2 au the squares may differ
       by less than 4e-12. */
    CHECK(fabs(e->rho_au * e->rho_au - rho2) < 1e-12 * rho2, "entry %zu: rho %.17g, squared %.17g", i, e->rho_au,
          rho2);
    CHECK(e->ra_deg >= 0.0 && e->ra_deg < 360.0 && e->dec_deg >= -90.0 && e->dec_deg <= 90.0,
          "entry %zu: direction %.17g %.17g in degrees", i, e->ra_deg, e->dec_deg);
    /* Compared exactly, since the epoch should be carried over from the observer and not
       recomputed. */
    CHECK(e->epoch_mjd_tdb == o->epoch_mjd_tdb, "entry %zu: epoch %.17g", i, e->epoch_mjd_tdb);
    CHECK(same_text(e->orbit_id, "near-earth"), "entry %zu: orbit id %s", i, KORVANIS_TEXT_OR_NULL(e->orbit_id));
    CHECK(memcmp(e->obs_code, o->obs_code, 4) == 0, "entry %zu: code %.4s", i, e->obs_code);
    /* Only a NaN differs from itself, so the second half requires the first covariance element to
       be NaN without calling libm. */
    CHECK(e->has_covariance == 0 && e->covariance[0] != e->covariance[0], "entry %zu: covariance without an input one", i);
  }
  korvanis_ephemeris_result_free(&out);
  korvanis_ephemeris_result_free(&out);
  CHECK(out.entries == NULL && out.n_entries == 0 && out.warnings == NULL && out.n_warnings == 0 &&
            out.sensitivity_rows == NULL && out.n_sensitivity_rows == 0,
        "a released result reads zero");

  /* A copy by value in which only the origin changes, so the two refusals below can be due to
     nothing else and the observer list stays as it was. */
  CObserverState geocentric = observers.observers[0];
  geocentric.origin_naif_id = 399;
  KorvanisBuiltSystem* handle = NULL;
  CHECK(korvanis_builtsystem_new(ctx, 1, 0, &handle, 0.0) == 0, "%s", korvanis_last_error());
  CHECK(korvanis_generate_ephemeris(ctx, &orbit, 1, &geocentric, 1, &config, &out) == -1, "context status");
  CHECK_LAST_ERROR_PREFIX("observer 0: ephemeris generation requires observers in the construction basis");
  CHECK(korvanis_builtsystem_generate_ephemeris(handle, ctx, &orbit, 1, &geocentric, 1, &config, &out) == -2,
        "handle status");
  CHECK_LAST_ERROR_PREFIX("observer 0: ephemeris generation requires observers in the construction basis");
  /* The observers are the valid ones again, which leaves the NULL config as the only reason to
     refuse. */
  CHECK(korvanis_generate_ephemeris(ctx, &orbit, 1, observers.observers, 1, NULL, &out) == -1, "NULL config");
  CHECK_LAST_ERROR("null pointer argument");
  /* Relies on the double release above having zeroed out; three refused calls have received it
     since. */
  CHECK(out.entries == NULL && out.n_entries == 0, "a refused call leaves out untouched");
  /* Releasing NULL must simply return. */
  korvanis_ephemeris_result_free(NULL);

  korvanis_builtsystem_free(handle);
  korvanis_observer_result_free(&observers);
  korvanis_context_free(ctx);
  if (failures == 0) printf("ephemerides: all checks passed\n");
  return failures;
}
