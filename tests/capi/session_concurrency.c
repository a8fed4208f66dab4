/* One session used from four threads at once, as a careless host would: each
 * thread masks and unmasks its own observation, reads the counts and flags,
 * compares fits and now and then refits. Every call must either answer as it
 * would alone or be refused as "in use" (-1, SIZE_MAX or 255 with the text);
 * nothing may corrupt memory or race (the sanitizer builds watch), and once
 * the threads are done the session holds exactly what their successful calls
 * left. Public header and shared library only. */
#define _POSIX_C_SOURCE 200809L

#include "korvanis.h"

#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"

enum { kThreads = 4, kRounds = 300 };
static const char kInUse[] = "session is in use by another call: a session serves one thread at a time";

static KorvanisContext* g_ctx;
static KorvanisSession* g_session;
static atomic_int g_wrong = 0;     /* answers that are neither right nor "in use" */
static atomic_int g_refused = 0;   /* "in use" answers seen */
static char g_wrong_text[512];

static void wrong(const char* call, long long got) {
  if (atomic_fetch_add(&g_wrong, 1) == 0) {
    snprintf(g_wrong_text, sizeof g_wrong_text, "%s answered %lld: %s", call, got,
             KORVANIS_TEXT_OR_NULL(korvanis_last_error()));
  }
}

/* Whether `got` is the "in use" answer `busy`, with its text. */
static int in_use(long long got, long long busy) {
  if (got != busy || !same_text(korvanis_last_error(), kInUse)) return 0;
  atomic_fetch_add(&g_refused, 1);
  return 1;
}

/* Repeats a status call until it is not refused as in use; its final status. */
#define UNTIL_FREE(status, call)            \
  do {                                      \
    (status) = (call);                      \
  } while (in_use((status), -1))

static void* use(void* arg) {
  const size_t mine = (size_t)(intptr_t)arg;
  for (int round = 0; round < kRounds; ++round) {
    int32_t status;
    UNTIL_FREE(status, korvanis_session_mask(g_session, mine));
    if (status != 0) wrong("mask", status);
    const uint8_t flag = korvanis_session_is_masked(g_session, mine);
    if (flag != 1 && !in_use(flag, 255)) wrong("is_masked", flag);
    const size_t masked = korvanis_session_n_masked(g_session);
    if ((masked < 1 || masked > kThreads) && !in_use((long long)masked, (long long)SIZE_MAX)) {
      wrong("n_masked", (long long)masked);
    }
    const size_t n = korvanis_session_n_observations(g_session);
    if (n != kThreads && !in_use((long long)n, (long long)SIZE_MAX)) wrong("n_observations", (long long)n);
    const size_t fits = korvanis_session_history_len(g_session);
    if (fits != 0 && !in_use((long long)fits, (long long)SIZE_MAX)) wrong("history_len", (long long)fits);
    CSessionDiff d;
    status = korvanis_session_diff(g_session, 0, &d);
    if (status != -1) wrong("diff", status);
    if (round % 50 == 0) {
      /* Four observations from a site the context does not know: the refit
       * fails at once, holding the session meanwhile. */
      COdResult out;
      memset(&out, 0, sizeof out);
      status = korvanis_session_refine(g_session, g_ctx, &out);
      if (status != -2 && !in_use(status, -1)) wrong("refine", status);
      if (status == 0) korvanis_od_result_free(&out);
    }
    UNTIL_FREE(status, korvanis_session_unmask(g_session, mine));
    if (status != 0) wrong("unmask", status);
  }
  return NULL;
}

int main(void) {
  g_ctx = korvanis_context_new_minimal(KORVANIS_SAMPLE_DATA_DIR "/de405.bsp",
                                       KORVANIS_SAMPLE_DATA_DIR "/gm_de405.tpc");
  CHECK(g_ctx != NULL, "sample context: %s", korvanis_last_error());
  if (g_ctx == NULL) return failures;
  COpticalObservation obs[kThreads];
  for (int i = 0; i < kThreads; ++i) obs[i] = f51_observation(i);
  COdConfig config;
  memset(&config, 0, sizeof config);
  g_session = korvanis_session_new(obs, kThreads, &config);
  CHECK(g_session != NULL, "session: %s", korvanis_last_error());
  if (g_session == NULL) return failures;

  pthread_t threads[kThreads];
  for (int t = 0; t < kThreads; ++t) pthread_create(&threads[t], NULL, use, (void*)(intptr_t)t);
  for (int t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);

  CHECK(atomic_load(&g_wrong) == 0, "%d wrong answers, the first: %s", atomic_load(&g_wrong), g_wrong_text);
  /* Every thread unmasked its observation last; no refit was kept. */
  CHECK(korvanis_session_n_masked(g_session) == 0, "masked at the end: %zu", korvanis_session_n_masked(g_session));
  CHECK(korvanis_session_history_len(g_session) == 0, "fits kept");
  printf("%d calls refused as in use\n", atomic_load(&g_refused));
  korvanis_session_free(g_session);
  korvanis_context_free(g_ctx);
  return failures;
}
