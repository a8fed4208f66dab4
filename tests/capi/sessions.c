/* Sessions through the public header: creation and its refusals, masks, and
 * the comparison of fits on a session without any. */
#include <math.h>
#include <string.h>

#include "check.h"

/* The steps share one `obs` array and one `config`: a refusal step spoils a single field, checks
   the text, then puts the field back, so the next refusal has one cause only and the creation
   further down succeeds. */
int main(void) {
  COpticalObservation obs[5];
  for (int i = 0; i < 5; ++i) obs[i] = f51_observation(i);
  COdConfig config;
  memset(&config, 0, sizeof config);

  /* Refusals: nothing is created, the text says why. */
  CHECK(korvanis_session_new(NULL, 5, &config) == NULL, "NULL observations");
  CHECK_LAST_ERROR("null pointer argument");
  /* A zero count gets the null-pointer text even though `obs` itself is valid. */
  CHECK(korvanis_session_new(obs, 0, &config) == NULL, "no observations");
  CHECK_LAST_ERROR("null pointer argument");
  obs[3].dec = INFINITY;
  CHECK(korvanis_session_new(obs, 5, &config) == NULL, "infinite dec");
  CHECK_LAST_ERROR("observation 3: dec must be finite, got inf");
  /* Restored because the cases below copy obs[0] to obs[3] and must fail on observation 4 alone. */
  obs[3].dec = -5.0;
  /* Values every fit refuses are refused here, not by the first refit. */
  {
    const struct {
      /* Selects what the loop spoils: 0 is dec, 1 is ra, 2 is both rms_ra and rms_dec. */
      int field;
      double value;
      const char* error;
    } cases[] = {
        {0, 95.0, "observation 4: dec must lie in [-90, 90] degrees, got 95"},
        {1, 400.0, "observation 4: ra must lie in [0, 360) degrees, got 400"},
        {1, -10.0, "observation 4: ra must lie in [0, 360) degrees, got -10"},
        {2, 0.0, "observation 4: rms_ra must be finite and > 0 (NaN for none), got 0"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      COpticalObservation bad = obs[4];
      if (cases[i].field == 0) bad.dec = cases[i].value;
      if (cases[i].field == 1) bad.ra = cases[i].value;
      /* Both uncertainties become 0, and the expected text names rms_ra, so that one is reported
         first. */
      if (cases[i].field == 2) bad.rms_ra = bad.rms_dec = cases[i].value;
      /* The spoiled record sits in the last slot of a fresh copy, hence "observation 4" in the
         texts, while `obs` stays intact for later steps. */
      COpticalObservation copy[5] = {obs[0], obs[1], obs[2], obs[3], bad};
      CHECK(korvanis_session_new(copy, 5, &config) == NULL, "case %zu", i);
      CHECK_LAST_ERROR(cases[i].error);
    }
    COpticalObservation copy[5] = {obs[0], obs[1], obs[2], obs[3], obs[4]};
    copy[4].obs_time = "2026-13-45T99:00:00Z";
    CHECK(korvanis_session_new(copy, 5, &config) == NULL, "month 13");
    /* Only the prefix is compared; the reason after the colon is left open. */
    CHECK_LAST_ERROR_PREFIX("observation 4: obs_time \"2026-13-45T99:00:00Z\" is not a usable UTC instant: ");
  }
  obs[2].obs_time = NULL;
  CHECK(korvanis_session_new(obs, 5, &config) == NULL, "NULL obs_time");
  CHECK_LAST_ERROR("null obs_time pointer in observation");
  obs[2].obs_time = "2024-01-03T00:00:00Z";
  /* The observations are valid again here, so the refusal comes from the configuration alone. */
  config.force_model = 3;
  CHECK(korvanis_session_new(obs, 5, &config) == NULL, "Full tier");
  CHECK_LAST_ERROR_PREFIX("ForceModelTier::Full is reserved");
  config.force_model = 0;

  KorvanisSession* s = korvanis_session_new(obs, 5, &config);
  CHECK(s != NULL, "%s", korvanis_last_error());
  CHECK(korvanis_session_n_observations(s) == 5, "observations");
  /* Masking is idempotent: the second call also answers 0, and the index counts once, leaving 5 -
     1 = 4 active. */
  CHECK(korvanis_session_mask(s, 2) == 0 && korvanis_session_mask(s, 2) == 0, "masking twice");
  CHECK(korvanis_session_n_masked(s) == 1 && korvanis_session_n_active(s) == 4, "one masked");
  CHECK(korvanis_session_is_masked(s, 2) == 1 && korvanis_session_is_masked(s, 1) == 0, "mask bytes");
  /* The answer is an unsigned byte where 0 and 1 are taken, so 255 marks a refusal instead of -1. */
  CHECK(korvanis_session_is_masked(s, 5) == 255, "index beyond the observations");
  CHECK(korvanis_session_mask(s, 5) == -1, "mask beyond");
  CHECK_LAST_ERROR("mask index 5 out of bounds (session has 5 observations)");
  CHECK(korvanis_session_unmask(s, 7) == -1, "unmask beyond");
  CHECK_LAST_ERROR("unmask index 7 out of bounds (session has 5 observations)");
  CHECK(korvanis_session_mask(s, 4) == 0 && korvanis_session_unmask(s, 2) == 0, "mask and unmask");
  /* The count stays 1 after one mask and one unmask, so the flag of index 4 is what shows which
     observation is left masked. */
  CHECK(korvanis_session_n_masked(s) == 1 && korvanis_session_is_masked(s, 4) == 1, "index 4 masked");
  CHECK(korvanis_session_unmask_all(s) == 0 && korvanis_session_n_masked(s) == 0, "unmask all");
  /* Every indexed call takes the last observation and refuses one past it. */
  for (int call = 0; call < 3; ++call) {
    static const char* const names[] = {"mask", "unmask", "is_masked"};
    /* NULL for is_masked skips the text comparison; only its 255 is checked. */
    static const char* const errors[] = {"mask index 5 out of bounds (session has 5 observations)",
                                         "unmask index 5 out of bounds (session has 5 observations)", NULL};
    for (size_t index = 4; index <= 5; ++index) {
      const int last = index == 4;
      int status = 0;
      if (call == 0) status = korvanis_session_mask(s, index);
      if (call == 1) status = korvanis_session_unmask(s, index);
      if (call == 2) status = korvanis_session_is_masked(s, index);
      /* The order of the calls matters: call 0 masks index 4, call 1 unmasks it, so call 2 reads
         0. */
      const int want = last ? 0 : call == 2 ? 255 : -1; /* is_masked(4) reads 0: unmasked again */
      CHECK(status == want, "%s(%zu) gave %d", names[call], index, status);
      if (!last && errors[call] != NULL) CHECK_LAST_ERROR(errors[call]);
    }
  }
  CHECK(korvanis_session_n_masked(s) == 0, "the last observation unmasked again");

  CSessionDiff d;
  CHECK(korvanis_session_history_len(s) == 0, "no fits yet");
  CHECK(korvanis_session_diff(s, 0, &d) == -1, "diff without history");
  CHECK_LAST_ERROR("prior_idx 0 out of bounds (history has 0)");
  /* Index 0 is still out of bounds here, yet the text is about the pointer: `out` is judged before
     the index. */
  CHECK(korvanis_session_diff(s, 0, NULL) == -1, "NULL out");
  CHECK_LAST_ERROR("null pointer argument");

  /* The session copied what it needs: the caller's records may go. */
  obs[0].obs_time = NULL;
  CHECK(korvanis_session_n_observations(s) == 5, "copies kept");
  korvanis_session_free(s);

  /* NULL sessions. */
  CHECK(korvanis_session_mask(NULL, 0) == -1, "NULL session");
  CHECK_LAST_ERROR("null session");
  CHECK(korvanis_session_unmask_all(NULL) == -1, "NULL session");
  /* A NULL session counts as empty, 0, unlike a session in use, whose counts answer SIZE_MAX. */
  CHECK(korvanis_session_n_observations(NULL) == 0 && korvanis_session_n_active(NULL) == 0, "NULL counts");
  CHECK(korvanis_session_is_masked(NULL, 0) == 255 && korvanis_session_history_len(NULL) == 0, "NULL reads");
  korvanis_session_free(NULL);
  /* Reduced to 0 or 1 because a POSIX exit status keeps only the low eight bits: a count of 256
     would read as success. */
  return failures == 0 ? 0 : 1;
}
