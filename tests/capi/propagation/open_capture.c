/* Dense output of an orbit bound to the Earth, propagated through the public
 * interface: its capture by the Earth opens on the forward leg and is still
 * open when the run ends, while its close approaches survive. Sampling that
 * open interval must end; the call returns with its rows and its capture
 * record. Public header and shared library only. */
#include "korvanis.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "../check.h"

static const char kDataDir[] = KORVANIS_SAMPLE_DATA_DIR "/datadir";

/* GM of the Earth (IERS Conventions 2010, 398600.4418 km^3/s^2) in AU^3/day^2. */
static double earth_gm_au3_day2(void) {
  const double km_per_au = 149597870.7;
  return 398600.4418 / (km_per_au * km_per_au * km_per_au) * 86400.0 * 86400.0;
}

/* 0.006 AU from the Earth at MJD 60000, moving at 1.05 times the circular
 * speed about it at right angles to the radius: bound to the Earth. */
static COrbit earth_bound(const KorvanisContext* ctx) {
  const double t0 = 60000.0;
  COrbit o;
  memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = t0;
  o.state.frame = 1;
  o.state.origin = 0;
  o.orbit_id = "bound";
  o.non_grav_dt = NAN;
  o.non_grav_dt_variance = NAN;
  o.phot_system = -1;
  o.srp_amrat_variance = NAN;
  CStateResult earth;
  memset(&earth, 0, sizeof earth);
  CHECK(korvanis_get_states(ctx, 399, 0, &t0, 1, 1, &earth) == 0 && earth.count == 1, "Earth state: %s",
        KORVANIS_TEXT_OR_NULL(korvanis_last_error()));
  if (earth.count != 1) return o;
  const double r = 0.006;
  const double speed = 1.05 * sqrt(earth_gm_au3_day2() / r);
  for (int i = 0; i < 6; ++i) o.state.elements[i] = earth.states[0].state[i];
  o.state.elements[0] += r;
  o.state.elements[4] += speed;
  korvanis_state_result_free(&earth);
  return o;
}

int main(void) {
  const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* ctx = korvanis_context_from_data_dir_with(kDataDir, &data);
  CHECK(ctx != NULL, "context: %s", KORVANIS_TEXT_OR_NULL(korvanis_last_error()));
  if (ctx == NULL) return 1;
  const COrbit orbit = earth_bound(ctx);
  const double epochs[] = {59800.0, 60002.0};
  CPropagationOptions options;
  memset(&options, 0, sizeof options);
  options.force_model = 2;
  options.frame = 1;
  options.events.close_approaches = 1;
  options.events.dense_output = 1;
  CPropagationResult out;
  memset(&out, 0, sizeof out);
  const int32_t status = korvanis_propagate(ctx, &orbit, 1, epochs, 2, &options, &out);
  CHECK(status == 0, "status %d: %s", (int)status, KORVANIS_TEXT_OR_NULL(korvanis_last_error()));
  if (status == 0) {
    CHECK(out.n_rows == 2, "%zu rows", out.n_rows);
    size_t starts = 0, ends = 0;
    double last_start = -INFINITY, last_end = -INFINITY;
    for (size_t i = 0; i < out.n_events; ++i) {
      if (same_text(out.events[i].event_type, "capture_start")) {
        ++starts;
        last_start = out.events[i].epoch_mjd_tdb;
      } else if (same_text(out.events[i].event_type, "capture_end")) {
        ++ends;
        last_end = out.events[i].epoch_mjd_tdb;
      }
    }
    /* The case under test: the last capture opened and never closed. */
    CHECK(starts >= 1 && last_start > last_end, "%zu capture starts (last %f), %zu ends (last %f)", starts,
          last_start, ends, last_end);
    korvanis_propagation_result_free(&out);
  }
  korvanis_context_free(ctx);
  return failures;
}
