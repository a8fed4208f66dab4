/* The warnings of a propagation through the C interface: a minimum step that
 * keeps the integrator from the steps its error estimate asks for is counted
 * and reported with the result, not lost in a status 0. Public header and
 * shared library only. */
#include "korvanis.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "orbit_record.h"

static const char kDataDir[] = KORVANIS_SAMPLE_DATA_DIR "/datadir";
static const double kT0 = 60000.0;

/* An orbit 0.02 AU from the Earth that passes it at about 12,000 km ten days
 * later: the approach needs steps of minutes. */
static COrbit flyby(const KorvanisContext* ctx) {
  double x[6] = {0};
  CStateResult earth = {NULL, 0};
  CHECK(korvanis_get_states(ctx, 399, 0, &kT0, 1, 1, &earth) == 0, "%s", korvanis_last_error());
  if (earth.count == 1) memcpy(x, earth.states[0].state, sizeof x);
  korvanis_state_result_free(&earth);
  x[0] += 0.02;
  x[1] += 0.0005;
  x[3] -= 0.002;
  return plain_orbit("flyby", kT0, x, 1, 0);
}

static const struct {
  double dt_min;
  const char* head; /* the warning text starts so; NULL: no warning at all */
  const char* tail;
} kCases[] = {
    {NAN, NULL, NULL},
    {0.5, "StepsAboveTolerance { orbit_id: \"flyby\", steps: ", ", dt_min_days: 0.5, epsilon: 1e-9 }"},
    {99.0, "StepsAboveTolerance { orbit_id: \"flyby\", steps: ", ", dt_min_days: 99.0, epsilon: 1e-9 }"},
};

static void minimum_step_above_tolerance(const KorvanisContext* ctx) {
  const COrbit orbit = flyby(ctx);
  const double epoch = kT0 + 20.0;
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    CPropagationOptions options;
    memset(&options, 0, sizeof options);
    options.frame = 1;
    options.advanced.dt_min = kCases[i].dt_min;
    CPropagationResult out;
    memset(&out, 0, sizeof out);
    const int32_t status = korvanis_propagate(ctx, &orbit, 1, &epoch, 1, &options, &out);
    CHECK(status == 0, "case %zu: %s", i, korvanis_last_error());
    char* text = korvanis_propagation_warnings(&out);
    CHECK(text != NULL, "case %zu: %s", i, korvanis_last_error());
    if (text != NULL && kCases[i].head == NULL) {
      CHECK(text[0] == '\0', "case %zu: warnings \"%s\"", i, text);
    } else if (text != NULL) {
      const size_t n = strlen(text), tail = strlen(kCases[i].tail);
      CHECK(starts_with(text, kCases[i].head) && n >= tail && strcmp(text + n - tail, kCases[i].tail) == 0 &&
                strchr(text, '\n') == NULL,
            "case %zu: warnings \"%s\"", i, text);
      /* At least one step counted. */
      CHECK(n > strlen(kCases[i].head) && text[strlen(kCases[i].head)] != '0', "case %zu: \"%s\"", i, text);
    }
    korvanis_string_free(text);
    korvanis_propagation_result_free(&out);
  }
}

static void refusals(void) {
  CHECK(korvanis_propagation_warnings(NULL) == NULL, "NULL result");
  CHECK_LAST_ERROR("null pointer argument");
  CPropagationResult zero;
  memset(&zero, 0, sizeof zero);
  CHECK(korvanis_propagation_warnings(&zero) == NULL, "zeroed result");
  CHECK_LAST_ERROR("propagation result carries no retained handle");
}

int main(void) {
  const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* ctx = korvanis_context_from_data_dir_with(kDataDir, &data);
  CHECK(ctx != NULL, "sample context: %s", korvanis_last_error());
  if (ctx == NULL) return failures;
  minimum_step_above_tolerance(ctx);
  refusals();
  korvanis_context_free(ctx);
  return failures;
}
