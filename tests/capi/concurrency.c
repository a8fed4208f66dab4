/* One context read by sixteen threads while another adds SPK kernels to it:
 * public header and shared library only. The additions are the sample's own
 * small-body and planetary kernels again, whose segments answer exactly as the
 * ones already loaded, so every state, observer, transform and propagation
 * must come back bit for bit as it did before the first addition. Two more
 * threads build a handle and propagate through it at once: a load between the
 * two makes the handle stale (-24), never another context's (-20). */
#define _POSIX_C_SOURCE 200809L

#include "korvanis.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "orbit_record.h"

static const char kDataDir[] = KORVANIS_SAMPLE_DATA_DIR "/datadir";
static const char* const kAdded[] = {KORVANIS_SAMPLE_DATA_DIR "/datadir/sb441-n16.bsp",
                                     KORVANIS_SAMPLE_DATA_DIR "/datadir/de440.bsp"};

/* ThreadSanitizer reports a kernel set changing under a reader at the first
 * overlap; the other builds need a few more additions to meet one by chance. */
#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREAD_SANITIZER 1
#endif
#endif
#ifdef THREAD_SANITIZER
enum { kAdditions = 2 };
#else
enum { kAdditions = 8 };
#endif
enum { kReaders = 16, kHandleUsers = 2, kEpochs = 3, kCodes = 2, kBatch = 2 };
static const double kEpochsMjd[kEpochs] = {45000.0, 51544.5, 60000.25};
static const char* const kCodesText[kCodes] = {"568", "F51"};

/* Everything one reader asks, in the order it asks. */
typedef struct Answers {
  int32_t status[6];
  CState earth[kEpochs];  /* the Earth about the barycentre, ICRF */
  CState ceres[kEpochs];  /* Ceres about the Earth, ecliptic */
  CObserverState sites[kCodes * kEpochs];
  double single[6];       /* a heliocentric state as barycentric Keplerian elements */
  double batch[kBatch][6];
  double propagated[6];   /* the heliocentric orbit two days on */
} Answers;

static KorvanisContext* g_ctx;
static Answers g_want;
static atomic_int g_adding = 1;
static atomic_int g_mismatches = 0;
static atomic_int g_rounds = 0;
static atomic_int g_foreign = 0;  /* handle statuses other than 0 and -24 */
static char g_foreign_text[512];  /* the first of them, with its message */

static void foreign(const char* call, int32_t status) {
  if (atomic_fetch_add(&g_foreign, 1) == 0) {
    const char* message = korvanis_last_error();
    snprintf(g_foreign_text, sizeof g_foreign_text, "%s gave %d: %s", call, (int)status, message ? message : "");
  }
}

static CoordinateState heliocentric(double mjd, double x) {
  CoordinateState s;
  memset(&s, 0, sizeof s);
  s.epoch_mjd_tdb = mjd;
  const double elements[6] = {x, 0.3, 0.05, -0.002, 0.015, 0.0005};
  memcpy(s.elements, elements, sizeof elements);
  s.representation = 0;
  s.frame = 1;
  s.origin = 10;
  return s;
}

/* The orbit every propagation here carries two days on. */
static COrbit sample_orbit(void) {
  const CoordinateState s = heliocentric(60000.25, 1.2);
  return plain_orbit("sample", s.epoch_mjd_tdb, s.elements, s.frame, s.origin);
}
static const double kPropagatedTo = 60002.25;

static void copy_states(CState* to, const CStateResult* from) {
  if (from->count == kEpochs) memcpy(to, from->states, sizeof(CState) * kEpochs);
}

static void ask(Answers* a) {
  memset(a, 0, sizeof *a);
  CStateResult states = {NULL, 0};
  a->status[0] = korvanis_get_states(g_ctx, 399, 0, kEpochsMjd, kEpochs, 0, &states);
  copy_states(a->earth, &states);
  korvanis_state_result_free(&states);
  a->status[1] = korvanis_get_states(g_ctx, 2000001, 399, kEpochsMjd, kEpochs, 1, &states);
  copy_states(a->ceres, &states);
  korvanis_state_result_free(&states);

  CObserverResult sites = {NULL, 0};
  a->status[2] = korvanis_get_observers(g_ctx, kCodesText, kCodes, kEpochsMjd + 1, kEpochs - 1, 1, 10, &sites);
  if (sites.count == kCodes * (kEpochs - 1)) {
    memcpy(a->sites, sites.observers, sizeof(CObserverState) * sites.count);
  }
  korvanis_observer_result_free(&sites);

  const CoordinateState one = heliocentric(60000.25, 1.2);
  CoordinateState out;
  a->status[3] = korvanis_transform_coordinates_single(g_ctx, &one, 1, 1, 0, &out);
  memcpy(a->single, out.elements, sizeof a->single);
  const CoordinateState many[kBatch] = {heliocentric(45000.0, 2.5), heliocentric(51544.5, 0.9)};
  CoordinateState outs[kBatch];
  a->status[4] = korvanis_transform_coordinates(g_ctx, many, kBatch, 0, 0, 399, outs);
  for (int i = 0; i < kBatch; ++i) memcpy(a->batch[i], outs[i].elements, sizeof a->batch[i]);

  const COrbit orbit = sample_orbit();
  CPropagationOptions options;
  memset(&options, 0, sizeof options);
  options.frame = 1;
  options.num_threads = 1;
  CPropagationResult result;
  memset(&result, 0, sizeof result);
  a->status[5] = korvanis_propagate(g_ctx, &orbit, 1, &kPropagatedTo, 1, &options, &result);
  if (a->status[5] == 0 && result.n_rows == 1) memcpy(a->propagated, result.rows[0].state, sizeof a->propagated);
  korvanis_propagation_result_free(&result);
}

/* The fields that carry answers, compared bit for bit. */
static int same(const Answers* a, const Answers* b) {
  if (memcmp(a->status, b->status, sizeof a->status) != 0) return 0;
  for (int i = 0; i < kEpochs; ++i) {
    if (memcmp(a->earth[i].state, b->earth[i].state, sizeof a->earth[i].state) != 0) return 0;
    if (memcmp(a->ceres[i].state, b->ceres[i].state, sizeof a->ceres[i].state) != 0) return 0;
  }
  for (int i = 0; i < kCodes * (kEpochs - 1); ++i) {
    if (memcmp(a->sites[i].state, b->sites[i].state, sizeof a->sites[i].state) != 0) return 0;
  }
  return memcmp(a->single, b->single, sizeof a->single) == 0 && memcmp(a->batch, b->batch, sizeof a->batch) == 0 &&
         memcmp(a->propagated, b->propagated, sizeof a->propagated) == 0;
}

static void* reader(void* arg) {
  (void)arg;
  /* At least one round after the last addition, so each reader also sees the final kernels. */
  int last = 0;
  while (!last) {
    last = !atomic_load(&g_adding);
    Answers got;
    ask(&got);
    if (!same(&got, &g_want)) atomic_fetch_add(&g_mismatches, 1);
    atomic_fetch_add(&g_rounds, 1);
  }
  return NULL;
}

/* A fresh handle, used at once: current (0, the same rows) or, when a load
 * came between, stale (-24). */
static void* handle_user(void* arg) {
  (void)arg;
  const COrbit orbit = sample_orbit();
  CPropagationOptions options;
  memset(&options, 0, sizeof options);
  options.frame = 1;
  options.num_threads = 1;
  int last = 0;
  while (!last) {
    last = !atomic_load(&g_adding);
    KorvanisBuiltSystem* handle = NULL;
    const int32_t built = korvanis_builtsystem_new(g_ctx, 0, 1, &handle, 0.0);
    if (built != 0) {
      foreign("builtsystem_new", built);
      continue;
    }
    CPropagationResult result;
    memset(&result, 0, sizeof result);
    const int32_t status = korvanis_builtsystem_propagate(handle, g_ctx, &orbit, 1, &kPropagatedTo, 1, &options, &result);
    if (status == 0) {
      if (result.n_rows != 1 || memcmp(result.rows[0].state, g_want.propagated, sizeof g_want.propagated) != 0) {
        atomic_fetch_add(&g_mismatches, 1);
      }
    } else if (status != -24) {
      foreign("builtsystem_propagate", status);
    }
    korvanis_propagation_result_free(&result);
    korvanis_builtsystem_free(handle);
  }
  return NULL;
}

static void* adder(void* arg) {
  int32_t* failed = arg;
  for (int i = 0; i < kAdditions; ++i) {
    if (korvanis_context_with_spk(g_ctx, kAdded[i % 2]) != 0) ++*failed;
  }
  atomic_store(&g_adding, 0);
  return NULL;
}

int main(void) {
  const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  g_ctx = korvanis_context_from_data_dir_with(kDataDir, &options);
  CHECK(g_ctx != NULL, "sample context: %s", korvanis_last_error());
  if (g_ctx == NULL) return failures;

  ask(&g_want);
  for (int i = 0; i < 6; ++i) CHECK(g_want.status[i] == 0, "query %d: %s", i, korvanis_last_error());

  pthread_t readers[kReaders], users[kHandleUsers], writer;
  int32_t failed_additions = 0;
  for (int i = 0; i < kReaders; ++i) CHECK(pthread_create(&readers[i], NULL, reader, NULL) == 0, "reader %d", i);
  for (int i = 0; i < kHandleUsers; ++i) CHECK(pthread_create(&users[i], NULL, handle_user, NULL) == 0, "user %d", i);
  CHECK(pthread_create(&writer, NULL, adder, &failed_additions) == 0, "adder");
  pthread_join(writer, NULL);
  for (int i = 0; i < kReaders; ++i) pthread_join(readers[i], NULL);
  for (int i = 0; i < kHandleUsers; ++i) pthread_join(users[i], NULL);

  CHECK(failed_additions == 0, "%d additions failed", (int)failed_additions);
  CHECK(atomic_load(&g_foreign) == 0, "%d handle calls failed other than as stale, the first: %s",
        atomic_load(&g_foreign), g_foreign_text);
  CHECK(atomic_load(&g_mismatches) == 0, "%d of %d rounds differ from the single-threaded answers",
        atomic_load(&g_mismatches), atomic_load(&g_rounds));

  /* After the additions, one thread alone still gets the same answers. */
  Answers after;
  ask(&after);
  CHECK(same(&after, &g_want), "answers changed after the additions");
  korvanis_context_free(g_ctx);
  return failures;
}
