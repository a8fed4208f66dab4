/* A stand-in for libkorvanis that the Python module's tests load through
 * KORVANIS_LIB. Every export exists (the generated weak definitions); the few
 * defined here return canned records with a distinct value in every field,
 * count what they allocate and what is freed, and obey controls that the
 * tests reach through ctypes: a scripted failure, a reported ABI
 * (KORVANIS_FAKE_ABI), and calls that block until another thread releases
 * them, which shows whether the caller let go of the interpreter lock. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "korvanis.h"

/* Default visibility keeps the control functions in the library's dynamic symbol table even when
   the build hides symbols, so that a lookup by name through ctypes finds them. */
#define FAKE_API __attribute__((visibility("default")))

/* Guards the blocking flags below and pairs with g_cond. The counters are updated with atomics
   instead, because they also change in calls that do not hold this lock. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
/* Allocations handed to the caller, frees of them, and calls that went through scripted(). Once
   every result has been released, the first two are equal; a surplus of allocations is a leak in
   the caller. */
static long g_allocs, g_frees, g_calls;
static int g_fail_status;
static char* g_fail_message;
/* g_blocking arms the gate, g_released opens it, and g_waiting is 1 while a call sits inside
   wait_release. g_waiting is a flag and not a count of the waiting threads. */
static int g_blocking, g_released, g_waiting;
/* Indexed in the order of the fields in korvanis_versions: korvanis_core, pelmondrie, tarsk,
   fesko. A 1 makes that field NULL. */
static int g_versions_null[4];
static char* g_missing;
static char* g_default_dir;
/* Slot 0 is shared: it holds the last data directory, kernel path, orbit file path or first name
   of a web query, whichever call came last. Slot 1 is written by korvanis_context_new_minimal
   alone. Texts longer than 511 bytes are cut. */
static char g_last_paths[2][512];
/* -1 means that no context has been opened from a data directory since the last reset. */
static int g_last_refresh = -1, g_last_tier = -1;
/* Read by korvanis_builtsystem_describe. Its values are the ones listed at the end of the
   g_query_mode line, from "full record" to "NULL arrays". */
static int g_describe_mode;
static uint32_t g_describe_kinds[3]; /* the kind tags of the three kernel entries a description lists */
static int g_propagation_mode; /* see the propagation below */
static int g_impact_mode; /* see the ephemeris, impact and B-plane calls below */
/* The ephemeris, impact and B-plane calls share this array, so it describes whichever of them ran
   last. The middle number counts observers after an ephemeris call and methods after the other
   two. */
static size_t g_last_request_n[3]; /* their last request: orbits, observers or methods, filter ids */
static int g_orbits_mode;
static int g_full_od_results; /* 1: determine returns the full canned records of determine_full */
static int g_od_mode;    /* see orbit determination below */
static double g_od_marsden[3]; /* the canned fit's A1..A3 (fake_od_marsden) */
static int g_plan_mode;  /* see plan evaluation below */
/* Looked at only after the scripted status, so a failure set by fake_fail wins over it. The handle
   forms of the two calls obey it too, because they forward to the plain ones; the session and
   batch calls do not. */
static int g_single_status; /* returned by korvanis_refine and korvanis_evaluate alone */
static int g_cross_component = 2; /* the canned fit's thrust cross column axis */
static int g_builtsystem_answer; /* 1: success without a handle; 2: a failure that hands one out */
static long g_handle_calls;
static int g_determine_status; /* returned by the batch determination with its entries */
/* Declared ahead because fake_reset calls it, while the variables it clears are defined much
   further down, next to the batch determination. */
static void forget_determine_inputs(void);
static int g_query_mode; /* see the kernel queries below */ /* 0 full record, 1 file entry without sha256, 2 status -5, 3 tier 3, 4 NULL arrays */

/* Texts given to the caller come from here so that free_counted can balance them. The argument
   must not be NULL, since strdup reads it; dup_or_null is the form for optional texts. */
static char* dup_counted(const char* s) {
  char* p = strdup(s);
  if (p != NULL) __atomic_add_fetch(&g_allocs, 1, __ATOMIC_SEQ_CST);
  return p;
}
/* A NULL pointer is neither freed nor counted. That lets the release functions pass optional
   fields straight in without upsetting the balance against g_allocs. */
static void free_counted(void* p) {
  if (p == NULL) return;
  free(p);
  __atomic_add_fetch(&g_frees, 1, __ATOMIC_SEQ_CST);
}
/* Gives the slot its own copy of the text, outside the counters, so that setting a control does
   not look like an engine allocation. The old text is freed first, so `s` must not point into it:
   handing back the pointer from korvanis_last_error, for example, would read freed memory. */
static void replace(char** slot, const char* s) {
  free(*slot);
  *slot = s != NULL ? strdup(s) : NULL;
}

/* ---- controls ---- */
FAKE_API void fake_reset(void) {
  /* The lock is held because the blocking flags change here and another thread may be reading them
     in wait_release. */
  pthread_mutex_lock(&g_lock);
  /* A result that is still alive now will later add a free with no matching allocation, so release
     everything before resetting. The counts of ABI calls and live sessions and the last ADES text
     are not reset here. */
  g_allocs = g_frees = g_calls = 0;
  g_fail_status = 0;
  replace(&g_fail_message, NULL);
  /* Nothing is signalled, and g_waiting is left to the waiting call itself. A call already blocked
     goes on waiting for g_released or its deadline, even though blocking is now off. */
  g_blocking = g_released = 0;
  replace(&g_missing, NULL);
  /* A non-NULL default lets korvanis_default_data_dir succeed after a reset; a test gets the NULL
     answer by calling fake_set_default_dir(NULL). */
  replace(&g_default_dir, "/fake/default/data");
  for (int i = 0; i < 4; ++i) g_versions_null[i] = 0;
  g_last_paths[0][0] = g_last_paths[1][0] = 0;
  g_last_refresh = g_last_tier = -1;
  g_describe_mode = 0;
  g_describe_kinds[0] = 0, g_describe_kinds[1] = 4, g_describe_kinds[2] = 2;
  g_query_mode = 0;
  g_propagation_mode = 0;
  g_impact_mode = 0;
  memset(g_last_request_n, 0, sizeof g_last_request_n);
  g_orbits_mode = 0;
  g_full_od_results = 0;
  g_od_mode = 0;
  g_od_marsden[0] = 1e-8, g_od_marsden[1] = 0.0, g_od_marsden[2] = 3e-10;
  g_plan_mode = 0;
  g_single_status = 0;
  g_builtsystem_answer = 0;
  g_cross_component = 2;
  g_handle_calls = 0;
  g_determine_status = 0;
  /* Clears the counts and the handle mark of the last batch determination. The copied records stay
     in place until keep_inputs replaces them. */
  forget_determine_inputs();
  pthread_mutex_unlock(&g_lock);
}
/* The three numbers are loaded one after another, so they belong together only while no other
   thread is inside a faked call. */
FAKE_API void fake_counts(long* allocs, long* frees, long* calls) {
  *allocs = __atomic_load_n(&g_allocs, __ATOMIC_SEQ_CST);
  *frees = __atomic_load_n(&g_frees, __ATOMIC_SEQ_CST);
  *calls = __atomic_load_n(&g_calls, __ATOMIC_SEQ_CST);
}
/* Every faked call fails with `status` (pointer results: NULL) and leaves `message` (NULL: none) as the last error. */
FAKE_API void fake_fail(int status, const char* message) {
  /* The status stays in force for later calls until it is set again or reset. With status 0 only
     the message changes, which is how some exports below leave an error text while returning a
     code of their own. */
  g_fail_status = status;
  replace(&g_fail_message, message);
}
/* `field` must be 0 to 3, in the order of g_versions_null. The mark holds until fake_reset. */
FAKE_API void fake_version_null(int field) { g_versions_null[field] = 1; }
/* Names separated by '\n'; NULL or "" for none. */
FAKE_API void fake_set_missing(const char* names) { replace(&g_missing, names); }
FAKE_API void fake_set_default_dir(const char* dir) { replace(&g_default_dir, dir); }
/* To be called before the call that should block is started, since wait_release reads the flag on
   entry. */
FAKE_API void fake_block(int on) {
  pthread_mutex_lock(&g_lock);
  g_blocking = on;
  /* Closes the gate again. Without this, a release left over from an earlier round would let the
     next call straight through. */
  g_released = 0;
  pthread_mutex_unlock(&g_lock);
}
/* A test can poll this until the call on the other thread has reached its wait. The lock can be
   taken meanwhile because pthread_cond_timedwait gives it up while it sleeps. */
FAKE_API int fake_waiting(void) {
  pthread_mutex_lock(&g_lock);
  int w = g_waiting;
  pthread_mutex_unlock(&g_lock);
  return w;
}
FAKE_API void fake_release(void) {
  pthread_mutex_lock(&g_lock);
  /* Set under the lock and before the broadcast, so that a call between its check and its sleep
     cannot miss the wake-up. The flag stays set: later calls pass at once until fake_block or
     fake_reset clears it. */
  g_released = 1;
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_lock);
}
/* Points into static storage: the text changes with the next call that records a path, and it must
   not be freed. */
FAKE_API const char* fake_last_path(int i) { return g_last_paths[i]; }
FAKE_API int fake_last_refresh(void) { return g_last_refresh; }
FAKE_API int fake_last_tier(void) { return g_last_tier; }

/* Waits (at most 10 s) for fake_release when blocking is on; 0 when released in time. */
static int wait_release(void) {
  pthread_mutex_lock(&g_lock);
  int rc = 0;
  /* With blocking off this falls through and returns 0, so exports can call wait_release
     unconditionally. */
  if (g_blocking) {
    g_waiting = 1;
    struct timespec until;
    /* The deadline is an absolute time on CLOCK_REALTIME, the clock a condition variable with
       default attributes measures against. It is computed once, before the loop, so that spurious
       wake-ups do not extend the ten seconds. */
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    while (!g_released && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&g_cond, &g_lock, &until);
    g_waiting = 0;
  }
  pthread_mutex_unlock(&g_lock);
  /* A caller that keeps the interpreter lock stops the Python thread that should call
     fake_release. The wait then ends at the deadline, and the export returns its own timeout
     status (-77 in many of them) instead of hanging the test run. */
  return rc == 0 ? 0 : -1;
}

/* Counts the call before its outcome is known, so failed calls are included. An export that waits
   first and times out returns before reaching this and is not counted. */
static int scripted(void) {
  __atomic_add_fetch(&g_calls, 1, __ATOMIC_SEQ_CST);
  return g_fail_status;
}

/* ---- exports ---- */
static long g_abi_calls;
FAKE_API long fake_abi_calls(void) { return __atomic_load_n(&g_abi_calls, __ATOMIC_SEQ_CST); }
int32_t korvanis_abi_version(void) {
  /* Counted apart from g_calls and not subject to fake_fail, so version checks do not disturb the
     call counts and keep working under a scripted failure. */
  __atomic_add_fetch(&g_abi_calls, 1, __ATOMIC_SEQ_CST);
  /* Read again at each call. A value that is not a number becomes 0 through atoi. */
  const char* abi = getenv("KORVANIS_FAKE_ABI");
  return abi != NULL ? (int32_t)atoi(abi) : KORVANIS_ABI_VERSION;
}
/* The text stays the property of the fake and is valid until the next change of g_fail_message. It
   must not be passed to korvanis_string_free. */
const char* korvanis_last_error(void) { return g_fail_message; }
void korvanis_string_free(char* s) { free_counted(s); }

char* korvanis_version_string(void) {
  if (scripted() != 0) return NULL;
  /* Two lines and a trailing newline, in a counted copy that the caller releases with
     korvanis_string_free. */
  return dup_counted("korvanis fake 0.0.0\n  engine: stand-in\n");
}
int32_t korvanis_versions(CVersions* out) {
  int status = scripted();
  if (status != 0) return status;
  static const char* const kValues[4] = {"core-1.2.3", "pelmondrie-4.5.6", "tarsk-7.8.9", "fesko-10.11.12"};
  /* The position in this list ties a field to its canned text and to its g_versions_null mark, so
     the three must keep the same order. A field marked NULL allocates nothing. */
  char** fields[4] = {&out->korvanis_core, &out->pelmondrie, &out->tarsk, &out->fesko};
  for (int i = 0; i < 4; ++i) *fields[i] = g_versions_null[i] ? NULL : dup_counted(kValues[i]);
  return 0;
}
void korvanis_versions_free(CVersions* v) {
  if (v == NULL) return;
  free_counted(v->korvanis_core);
  free_counted(v->pelmondrie);
  free_counted(v->tarsk);
  free_counted(v->fesko);
  /* Clears the pointers, so that a second release of the same record frees and counts nothing. */
  memset(v, 0, sizeof *v);
}

char* korvanis_default_data_dir(void) {
  /* NULL has two causes here: a scripted failure, or a default directory set to NULL. Both calls
     are counted. */
  if (scripted() != 0 || g_default_dir == NULL) return NULL;
  return dup_counted(g_default_dir);
}

int32_t korvanis_missing_data_files(CMissingDataFiles* out) {
  /* With nothing missing the call succeeds without touching `out`, so the caller has to pass a
     zeroed record. This export does not go through scripted(): it is not counted and fake_fail
     does not affect it. */
  if (g_missing == NULL || g_missing[0] == 0) return 0;
  size_t n = 1;
  /* One name more than there are newlines: "a\nb" gives 2. A trailing newline yields a last, empty
     name. */
  for (const char* p = g_missing; *p; ++p) n += *p == '\n';
  out->names = calloc(n, sizeof(char*));
  __atomic_add_fetch(&g_allocs, 1, __ATOMIC_SEQ_CST);
  const char* start = g_missing;
  for (size_t i = 0; i < n; ++i) {
    const char* end = strchr(start, '\n');
    /* Cuts out the text up to the next newline or the end. For "ab\ncde" the first round copies 2
       bytes and moves on by 3, and the second finds no newline and takes the remaining 3 bytes. */
    size_t len = end != NULL ? (size_t)(end - start) : strlen(start);
    char* name = malloc(len + 1);
    memcpy(name, start, len);
    name[len] = 0;
    out->names[i] = name;
    /* Names and the array are counted separately: two names make three allocations, which the
       release function below matches with three frees. */
    __atomic_add_fetch(&g_allocs, 1, __ATOMIC_SEQ_CST);
    start = end != NULL ? end + 1 : start + len;
  }
  out->count = n;
  return 0;
}
void korvanis_missing_data_files_free(CMissingDataFiles* files) {
  for (size_t i = 0; i < files->count; ++i) free_counted(files->names[i]);
  free_counted(files->names);
  /* With the pointer and count cleared, a repeated release does nothing. */
  files->names = NULL;
  files->count = 0;
}

int32_t korvanis_download_data(const char* data_dir) {
  /* The wait comes before the path is recorded and the call is counted, so a timeout leaves both
     as they were. */
  if (wait_release() != 0) return -77;
  /* The marker lets a test tell a NULL directory from an empty one. */
  snprintf(g_last_paths[0], sizeof g_last_paths[0], "%s", data_dir != NULL ? data_dir : "<null>");
  return scripted();
}

static KorvanisContext* new_context(void) {
  __atomic_add_fetch(&g_allocs, 1, __ATOMIC_SEQ_CST);
  /* The block is never read: the exports compare the context with NULL at most. It exists to give
     a unique, counted, non-NULL handle. */
  return (KorvanisContext*)malloc(16);
}
KorvanisContext* korvanis_context_new_minimal(const char* de440_path, const char* gm_path) {
  /* Both paths are recorded before the scripted status is looked at, so they can be inspected even
     when opening fails. */
  snprintf(g_last_paths[0], sizeof g_last_paths[0], "%s", de440_path);
  snprintf(g_last_paths[1], sizeof g_last_paths[1], "%s", gm_path);
  return scripted() != 0 ? NULL : new_context();
}
KorvanisContext* korvanis_context_from_data_dir_with(const char* data_dir, const CDataDirOptions* options) {
  if (wait_release() != 0) return NULL;
  snprintf(g_last_paths[0], sizeof g_last_paths[0], "%s", data_dir != NULL ? data_dir : "<null>");
  /* `options` is read without a check and must not be NULL. Its values are kept even if the call
     then fails. */
  g_last_refresh = options->refresh;
  g_last_tier = options->tier;
  return scripted() != 0 ? NULL : new_context();
}
void korvanis_context_free(KorvanisContext* context) { free_counted(context); }

/* Formats the MJD and scale so that a test can see both crossed the boundary. */
int32_t korvanis_mjd_to_iso(double mjd, int32_t scale, char* out, size_t out_len) {
  int status = scripted();
  if (status != 0) return status;
  /* Seventeen significant digits are enough to read the same double back exactly, so the test can
     compare the MJD without a tolerance. The text is cut to out_len. */
  snprintf(out, out_len, "fake:%d:%.17g", scale, mjd);
  return 0;
}
/* Not a conversion: the result is the length of the text plus 1000 times the scale. "2024-01-01"
   with scale 2 gives 10 + 2000 = 2010, which shows that both arguments arrived. */
int32_t korvanis_iso_to_mjd(const char* iso, int32_t scale, double* out) {
  int status = scripted();
  if (status != 0) return status;
  *out = (double)strlen(iso) + 1000.0 * scale;
  return 0;
}
/* No decomposition is done. The eigenvalue is the first matrix element and the vector is the first
   unit vector, so the answer holds only for a matrix in which that is so, such as a diagonal one
   whose first entry is the largest. */
int32_t korvanis_eigenvector_max_6x6(const double* matrix, double* eigenvalue_out, double* eigenvector_out) {
  int status = scripted();
  if (status != 0) return status;
  *eigenvalue_out = matrix[0];
  for (int i = 0; i < 6; ++i) eigenvector_out[i] = i == 0 ? 1.0 : 0.0;
  return 0;
}

/* Runs when the library is loaded, so the defaults that only fake_reset sets, such as the data
   directory and the kernel kinds, are in place before a test's first call. */
__attribute__((constructor)) static void fake_init(void) { fake_reset(); }

/* Counted handles that remember their key, so that a description can echo it. */
struct FakeSystem {
  /* The record behind the opaque KorvanisBuiltSystem pointer. It is written once by
     korvanis_builtsystem_new and read back by korvanis_builtsystem_describe through a cast. */
  int32_t tier, frame;
  double divisor;
};
FAKE_API void fake_describe_mode(int mode) { g_describe_mode = mode; }

int32_t korvanis_builtsystem_new(const KorvanisContext* context, int32_t tier, int32_t frame, KorvanisBuiltSystem** out,
                                 double encounter_timescale_divisor) {
  int status = scripted();
  if (status != 0) return status;
  /* Reports success but leaves *out as the caller set it and allocates nothing, so a caller must
     look at the handle as well as the status. */
  if (g_builtsystem_answer == 1) return 0;
  __atomic_add_fetch(&g_allocs, 1, __ATOMIC_SEQ_CST);
  struct FakeSystem* h = malloc(sizeof *h);
  h->tier = tier;
  h->frame = frame;
  /* A divisor of zero or less, or NaN, for which the comparison is false, becomes 1000. So -5 is
     echoed as 1000 and 250 as 250. */
  h->divisor = encounter_timescale_divisor > 0 ? encounter_timescale_divisor : 1000.0;
  *out = (KorvanisBuiltSystem*)h;
  /* Answer 2 fails after *out has been written. The handle is already counted, so the balance
     holds only if the caller releases it despite the error. */
  return g_builtsystem_answer == 2 ? -3 : 0;
}
FAKE_API void fake_builtsystem_answer(int answer) { g_builtsystem_answer = answer; }
FAKE_API void fake_cross_component(int component) { g_cross_component = component; }
int32_t korvanis_builtsystem_new_for_od(const KorvanisContext* context, int32_t tier, KorvanisBuiltSystem** out) {
  /* Fixes the frame at 1 and the divisor at 1000 and forwards, so it obeys the same answers and
     counts as one call. */
  return korvanis_builtsystem_new(context, tier, 1, out, 1000.0);
}
void korvanis_builtsystem_free(KorvanisBuiltSystem* handle) { free_counted(handle); }

/* Zeroed memory makes unset pointers NULL and unset flags 0, which the release functions rely on.
   Callers that must return a non-NULL array ask for at least one element: calloc may return NULL
   for size zero, and its release would then not be counted. */
static void* counted_calloc(size_t n, size_t size) {
  __atomic_add_fetch(&g_allocs, 1, __ATOMIC_SEQ_CST);
  return calloc(n, size);
}

FAKE_API void fake_describe_kinds(uint32_t a, uint32_t b, uint32_t c) {
  g_describe_kinds[0] = a, g_describe_kinds[1] = b, g_describe_kinds[2] = c;
}

int32_t korvanis_builtsystem_describe(const KorvanisBuiltSystem* handle, CBuiltSystemDescription* out) {
  const struct FakeSystem* h = (const struct FakeSystem*)handle;
  /* Returns before `out` is written. This export does not call scripted(), so the modes are the
     way to make it fail. */
  if (g_describe_mode == 2) return -5;
  out->force_model = g_describe_mode == 3 ? 3u : (uint32_t)h->tier;
  out->frame = (uint32_t)h->frame;
  out->encounter_timescale_divisor = h->divisor;
  out->relativistic = 1;
  out->asteroids = 0;
  out->has_bpc = 1;
  /* The counts are written before the arrays exist; mode 4 returns between the two and so delivers
     3 and 3 with NULL pointers. */
  out->perturber_origin_count = 3;
  out->kernel_count = 3;
  if (g_describe_mode == 4) return 0; /* counts without arrays */
  /* In mode 0 the description makes seven allocations: the two arrays here and five texts. Mode 1
     makes six, because the first entry has no digest. */
  out->perturber_origins = counted_calloc(3, sizeof(int32_t));
  out->perturber_origins[0] = 10;
  out->perturber_origins[1] = 399;
  out->perturber_origins[2] = 5;
  out->kernels = counted_calloc(3, sizeof(CKernelManifestEntry));
  out->kernels[0] = (CKernelManifestEntry){g_describe_kinds[0], 0, dup_counted("/k/de440.bsp"),
                                           g_describe_mode == 1 ? NULL : dup_counted("ab12"), 123456789, NULL};
  /* Only the name is set here, the reverse of the first entry, which has a path but no name. */
  out->kernels[1] = (CKernelManifestEntry){g_describe_kinds[1], 2, NULL, NULL, 0, dup_counted("observatories")};
  /* In memory: the path and name pointers are set but must not be read. */
  out->kernels[2] = (CKernelManifestEntry){g_describe_kinds[2], 1, dup_counted("/ignored"), NULL, 7,
                                           dup_counted("ignored")};
  return 0;
}
void korvanis_builtsystem_description_free(CBuiltSystemDescription* d) {
  if (d == NULL) return;
  /* Without this check the loop would index a NULL array for the record of mode 4, whose count is
     3. */
  if (d->kernels != NULL) {
    for (size_t i = 0; i < d->kernel_count; ++i) {
      free_counted(d->kernels[i].path);
      free_counted(d->kernels[i].sha256);
      free_counted(d->kernels[i].name);
    }
  }
  free_counted(d->kernels);
  free_counted(d->perturber_origins);
  d->kernels = NULL;
  d->perturber_origins = NULL;
  d->kernel_count = d->perturber_origin_count = 0;
}

/* ---- kernel queries and the batch transform ----
 * Each output field is a distinct function of its inputs, so that a test can
 * tell every field crossed. fake_query_mode: 0 normal; 1 the last record
 * carries frame 3; 2 the last record carries origin 1 (no body). */
FAKE_API void fake_query_mode(int mode) { g_query_mode = mode; }
static int32_t g_last_target[3];
static size_t g_last_count;
FAKE_API void fake_last_transform(int32_t* target, size_t* count) {
  /* `target` needs room for three integers: representation, frame, origin, in that order. They are
     those of the last transform that was not refused. */
  memcpy(target, g_last_target, sizeof g_last_target);
  *count = g_last_count;
}

int32_t korvanis_get_states(const KorvanisContext* ctx, int32_t target, int32_t center, const double* epochs,
                            size_t n, uint32_t frame, CStateResult* out) {
  int status = scripted();
  if (status != 0) return status;
  if (ctx == NULL || epochs == NULL || out == NULL) return -1;
  /* An empty request succeeds with a NULL array and adds nothing to the counters. */
  out->states = n > 0 ? counted_calloc(n, sizeof(CState)) : NULL;
  out->count = n;
  for (size_t i = 0; i < n; ++i) {
    CState* s = &out->states[i];
    /* The epoch comes back half a day later than requested, so a test can tell the engine's value
       from a copy of the caller's input. */
    s->epoch_mjd_tdb = epochs[i] + 0.5;
    /* For target 399, centre 10, second epoch (i = 1) and k = 2 the value is 399000 + 10 + 0.25 +
       0.0625 = 399010.3125. The steps are powers of two, so comparisons can be exact. */
    for (int k = 0; k < 6; ++k) s->state[k] = target * 1000.0 + center + 0.125 * k + 0.0625 * i;
    s->frame = frame;
    s->center_naif_id = center;
  }
  /* The damage is done after filling and to the last record alone, so the records before it stay
     well formed. */
  if (n > 0 && g_query_mode == 1) out->states[n - 1].frame = 3;
  if (n > 0 && g_query_mode == 2) out->states[n - 1].center_naif_id = 1;
  return 0;
}
void korvanis_state_result_free(CStateResult* r) {
  if (r == NULL) return;
  free_counted(r->states);
  r->states = NULL;
  r->count = 0;
}

int32_t korvanis_get_observers(const KorvanisContext* ctx, const char* const* codes, size_t n_codes,
                               const double* epochs, size_t n_epochs, uint32_t frame, int32_t origin,
                               CObserverResult* out) {
  int status = scripted();
  if (status != 0) return status;
  if (ctx == NULL || codes == NULL || epochs == NULL || out == NULL) return -1;
  /* One record per pair, codes outermost: code c at epoch j sits at c * n_epochs + j, so with 3
     epochs the second code starts at index 3. */
  size_t n = n_codes * n_epochs;
  out->observers = n > 0 ? counted_calloc(n, sizeof(CObserverState)) : NULL;
  out->count = n;
  for (size_t c = 0; c < n_codes; ++c)
    for (size_t j = 0; j < n_epochs; ++j) {
      CObserverState* o = &out->observers[c * n_epochs + j];
      /* At most three bytes are copied into a zeroed record, so the fourth byte stays NUL and the
         code can be read as a string. */
      strncpy(o->obs_code, codes[c], 3);
      o->epoch_mjd_tdb = epochs[j] + 0.25;
      /* Code 1, epoch 2, component 3 gives 100 + 20 + 1.5 + 0.03125 = 121.53125. */
      for (int k = 0; k < 6; ++k) o->state[k] = 100.0 * c + 10.0 * j + 0.5 * k + 0.03125;
      /* The geocentre has no site: no observing night. */
      o->observing_night = strcmp(codes[c], "500") == 0 ? -1 : (int32_t)(20260101 + 100 * c + j);
      o->frame = frame;
      o->origin_naif_id = origin;
    }
  if (n > 0 && g_query_mode == 1) out->observers[n - 1].frame = 3;
  if (n > 0 && g_query_mode == 2) out->observers[n - 1].origin_naif_id = 1;
  return 0;
}
void korvanis_observer_result_free(CObserverResult* r) {
  if (r == NULL) return;
  free_counted(r->observers);
  r->observers = NULL;
  r->count = 0;
}

/* Echoes each state with its elements and covariance shifted, its epoch
 * a quarter day later and the target codes; mode 1 writes representation 7
 * into the last record. */
int32_t korvanis_transform_coordinates(const KorvanisContext* ctx, const CoordinateState* in, size_t n,
                                       int32_t rep, int32_t frame, int32_t origin, CoordinateState* out) {
  int status = scripted();
  if (status != 0) return status;
  /* Recorded after the status check, so a refused call leaves the previous target and count in
     place. */
  g_last_target[0] = rep;
  g_last_target[1] = frame;
  g_last_target[2] = origin;
  g_last_count = n;
  for (size_t i = 0; i < n; ++i) {
    /* The whole record is copied first and selected fields are then overwritten. Everything not
       named below, such as has_covariance, comes through unchanged. */
    out[i] = in[i];
    out[i].epoch_mjd_tdb = in[i].epoch_mjd_tdb + 0.25;
    for (int k = 0; k < 6; ++k) out[i].elements[k] = in[i].elements[k] + 1000.0;
    /* Without a covariance the matrix is left as copied; with one it is doubled, so that it
       differs from the input. */
    if (in[i].has_covariance)
      for (int k = 0; k < 36; ++k) out[i].covariance[k] = in[i].covariance[k] * 2.0;
    out[i].representation = rep;
    out[i].frame = frame;
    out[i].origin = origin;
  }
  if (n > 0 && g_query_mode == 1) out[n - 1].representation = 7;
  return 0;
}

/* ---- propagation ----
 * Canned results with a distinct value in every field, a function of the
 * orbit k, the epoch j and the row r = k * n_epochs + j. Everything is counted,
 * so a test sees each result freed exactly once. fake_propagation_mode:
 * 0 normal; 1 the last row carries covariance kind 6; 2 one mixture chain too
 * few; 3 orbit 0's series is refused for want of an initial covariance (-3);
 * 4 orbit 0's series fails otherwise (-2); 5 orbit 0's last entry carries
 * kind 9; 6 every joint query fails (-8); 7 every series holds two entries
 * more than its orbit has rows, except orbit 1's, which is empty; 8 and 9
 * orbit 0's series is refused with -7 and -9. */
static CPropagationOptions g_last_options;
/* Row 0 holds the excluded perturbers and row 1 the body filter of the events, up to eight ids
   each, padded with zeros. */
static int32_t g_last_naif[2][8];
/* The ephemeris, impact and B-plane calls write here as well, so the contents belong to whichever
   of these calls ran last. */
static COrbit g_last_orbits[4];
static size_t g_last_orbit_count;
static double g_last_epochs[8];
static size_t g_last_epoch_count;
static int g_last_used_handle;
FAKE_API void fake_propagation_mode(int mode) { g_propagation_mode = mode; }
FAKE_API void fake_last_propagation(CPropagationOptions* options, int32_t* naif, COrbit* orbits, size_t* n_orbits,
                                    double* epochs, size_t* n_epochs, int* used_handle) {
  *options = g_last_options;
  /* The buffers are filled to their full fixed size whatever the request was: 16 ids, 4 orbits and
     8 epochs. The counts returned beside them tell how much the request really held and may be
     larger than what was kept. */
  memcpy(naif, g_last_naif, sizeof g_last_naif);
  memcpy(orbits, g_last_orbits, sizeof g_last_orbits);
  *n_orbits = g_last_orbit_count;
  memcpy(epochs, g_last_epochs, sizeof g_last_epochs);
  *n_epochs = g_last_epoch_count;
  *used_handle = g_last_used_handle;
}

/* `fmt` must contain exactly one %zu, as the formats used in this file do. The result is cut to 63
   bytes. */
static char* counted_text(const char* fmt, size_t a) {
  char buf[64];
  snprintf(buf, sizeof buf, fmt, a);
  return dup_counted(buf);
}

static int32_t fake_propagate_common(const COrbit* orbits, size_t n_orbits, const double* epochs, size_t n_epochs,
                                     const CPropagationOptions* options, CPropagationResult* out) {
  int status = scripted();
  if (status != 0) return status;
  /* A plain copy, so its two list pointers still point at the caller's memory. The ids are
     therefore copied out next, and the pointers are cleared afterwards so that nobody follows them
     once the call has returned. */
  g_last_options = *options;
  memset(g_last_naif, 0, sizeof g_last_naif);
  for (size_t i = 0; i < options->n_excluded_perturbers && i < 8; ++i)
    g_last_naif[0][i] = options->excluded_perturbers_naif[i];
  for (size_t i = 0; i < options->events.n_body_filter && i < 8; ++i)
    g_last_naif[1][i] = options->events.body_filter_naif[i];
  g_last_options.excluded_perturbers_naif = NULL;
  g_last_options.events.body_filter_naif = NULL;
  g_last_orbit_count = n_orbits;
  /* Copies the records but not what they point to: a pointer inside a kept orbit is usable only as
     long as the caller keeps the memory. */
  for (size_t i = 0; i < n_orbits && i < 4; ++i) g_last_orbits[i] = orbits[i];
  g_last_epoch_count = n_epochs;
  for (size_t i = 0; i < n_epochs && i < 8; ++i) g_last_epochs[i] = epochs[i];
  static const int32_t kOrigins[3] = {10, 399, 2000433};
  const size_t n = n_orbits * n_epochs;
  /* Overwrites the record without releasing anything, so `out` must be fresh or already freed, or
     the old result leaks. */
  memset(out, 0, sizeof *out);
  /* At least one element is requested, so that an empty grid still yields a non-NULL, counted
     array beside a row count of 0. */
  out->rows = counted_calloc(n > 0 ? n : 1, sizeof(CPropagationRow));
  out->n_rows = n;
  out->object_ids = counted_calloc(n > 0 ? n : 1, sizeof(char*));
  for (size_t r = 0; r < n; ++r) {
    /* Orbits are outermost. With 3 epochs, row 5 belongs to orbit 1 and epoch 2. */
    const size_t k = r / n_epochs, j = r % n_epochs;
    CPropagationRow* row = &out->rows[r];
    row->epoch_mjd_tdb = epochs[j] + 0.001 * (double)k;
    /* Orbit 1, epoch 2, component 3 gives 1000 + 20 + 3 + 0.5 = 1023.5. */
    for (int m = 0; m < 6; ++m) row->state[m] = 1000.0 * (double)k + 10.0 * (double)j + m + 0.5;
    row->origin_naif_id = kOrigins[r % 3];
    row->frame = (uint32_t)((k + j) % 3);
    /* The optional blocks are spread so that different mixes occur: row 0 has covariance,
       transition matrix and second-order tensor, row 1 the transition matrix without covariance,
       and row 2 the covariance alone. */
    if (r % 2 == 0) {
      row->has_covariance = 1;
      for (int m = 0; m < 36; ++m) row->covariance[m] = 1000.0 * (double)r + m + 0.25;
    }
    if (r % 2 == 1 || r == 0) {
      row->has_stm = 1;
      for (int m = 0; m < 36; ++m) row->stm[m] = -1000.0 * (double)r - m - 0.75;
    }
    if (r == 0) {
      row->has_stt = 1;
      for (int m = 0; m < 216; ++m) row->stt[m] = 0.5 * m + 7.0;
    }
    /* Cycles through kinds 0 to 5 along the rows. Mode 1 later puts 6, the first value past that
       range, into the last row. */
    row->resolved_kind = (uint8_t)(r % 6);
    if (r == 1) {
      row->has_non_grav_cross = 1;
      for (int m = 0; m < 18; ++m) row->non_grav_cross[m] = 300.0 + m;
    }
    if (r == 0) {
      /* Row 0 alone owns these two small arrays, so the release function has to free them before
         the row array that points to them. */
      row->state_param_cross = counted_calloc(1, sizeof(CStateParamCross));
      row->state_param_cross[0].column.kind = 3;
      row->state_param_cross[0].column.segment = 1;
      row->state_param_cross[0].column.component = 2;
      for (int m = 0; m < 6; ++m) row->state_param_cross[0].values[m] = 40.0 + m;
      row->n_state_param_cross = 1;
      row->param_pair_cross = counted_calloc(1, sizeof(CParamPairCross));
      row->param_pair_cross[0].a.kind = 1;
      row->param_pair_cross[0].b.kind = 2;
      row->param_pair_cross[0].value = 0.125;
      row->n_param_pair_cross = 1;
    }
    out->object_ids[r] = counted_text("engine-object-%zu", k);
  }
  if (n > 0 && g_propagation_mode == 1) out->rows[n - 1].resolved_kind = 6;
  /* Two events are returned whatever the request, even with no orbits. */
  out->n_events = 2;
  out->events = counted_calloc(2, sizeof(CEventRecord));
  for (size_t e = 0; e < 2; ++e) {
    CEventRecord* ev = &out->events[e];
    /* The loop walks the record as an array of doubles and so depends on the field order from
       epoch_mjd_tdb to ip_mc. The slots that start at previous_kind and n_periapses are not
       doubles and are stepped over, though they still count in the position. The double at
       position p of event e gets 100 e + p + 0.5, so position 4 of the second event holds 104.5. */
    double* first = &ev->epoch_mjd_tdb;
    /* Every double of the record in turn gets its own value. */
    for (double* d = first; d <= &ev->ip_mc; ++d)
      if ((char*)d != (char*)&ev->previous_kind && (char*)d != (char*)&ev->n_periapses) *d = 100.0 * (double)e + (double)(d - first) + 0.5;
    ev->event_type = dup_counted(e == 0 ? "periapsis" : "covariance_regime_change");
    /* The index has a plus sign here, unlike the "orbit_%zu" of the mixtures, and "mystery"
       contains no index at all. The reader of events has to cope with both. */
    ev->orbit_id = e == 0 ? counted_text("orbit_+%zu", n_orbits > 1 ? 1 : 0) : dup_counted("mystery");
    ev->object_id = dup_counted("engine-object");
    ev->body = dup_counted(e == 0 ? "Earth" : "");
    ev->body_naif_id = e == 0 ? 2000433 : -1;
    ev->n_periapses = e == 0 ? 3 : -3;
    ev->previous_kind = e == 0 ? 2 : 255;
    ev->regime_resolved_kind = e == 0 ? 5 : 7;
  }
  /* The test for zero orbits keeps the unsigned subtraction from wrapping round in mode 2. */
  size_t chains = g_propagation_mode == 2 && n_orbits > 0 ? n_orbits - 1 : n_orbits;
  out->mixtures = counted_calloc(chains > 0 ? chains : 1, sizeof(CMixtureRecord));
  out->n_mixtures = chains;
  for (size_t c = 0; c < chains; ++c) {
    CMixtureRecord* m = &out->mixtures[c];
    m->orbit_id = counted_text("orbit_%zu", c);
    if (c != chains - 1) continue; /* the last chain carries two groups of 2 and 1 components */
    m->n_chains = 2;
    m->ca_epochs_mjd_tdb = counted_calloc(2, sizeof(double));
    m->ca_epochs_mjd_tdb[0] = 60010.25;
    m->ca_epochs_mjd_tdb[1] = 60020.75;
    m->component_counts = counted_calloc(2, sizeof(size_t));
    m->component_offsets = counted_calloc(2, sizeof(size_t));
    /* Group 0 takes two components from offset 1 and group 1 takes one from offset 0. Components 1
       and 2 thus belong to the first epoch and component 0 to the second. */
    m->component_counts[0] = 2, m->component_counts[1] = 1;
    m->component_offsets[0] = 1, m->component_offsets[1] = 0; /* groups need not be in order */
    m->n_components = 3;
    m->components = counted_calloc(3, sizeof(CMixtureComponent));
    for (int i = 0; i < 3; ++i) {
      CMixtureComponent* x = &m->components[i];
      x->weight = 0.1 * (i + 1);
      for (int q = 0; q < 6; ++q) x->mean[q] = 10.0 * i + q;
      for (int q = 0; q < 36; ++q) x->covariance[q] = 100.0 * i + q;
      x->frame = (uint32_t)i;
      x->origin_naif_id = kOrigins[i];
    }
  }
  /* Eight bytes for two 32-bit numbers. The covariance series query reads the grid from here, so
     it works only on a result that has not been released. */
  out->retained = counted_calloc(1, 8);
  /* The sizes of the grid, for the series and joint queries. */
  ((uint32_t*)out->retained)[0] = (uint32_t)n_orbits;
  ((uint32_t*)out->retained)[1] = (uint32_t)n_epochs;
  return 0;
}

int32_t korvanis_propagate(const KorvanisContext* ctx, const COrbit* orbits, size_t n_orbits, const double* epochs,
                           size_t n_epochs, const CPropagationOptions* options, CPropagationResult* out) {
  /* Waits before anything is recorded, so a timeout leaves the last request untouched and
     uncounted. */
  if (wait_release() != 0) return -77;
  g_last_used_handle = 0;
  return fake_propagate_common(orbits, n_orbits, epochs, n_epochs, options, out);
}
int32_t korvanis_builtsystem_propagate(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx,
                                       const COrbit* orbits, size_t n_orbits, const double* epochs, size_t n_epochs,
                                       const CPropagationOptions* options, CPropagationResult* out) {
  /* This form does not wait for fake_release; blocking affects only the plain call above. */
  g_last_used_handle = 1;
  return fake_propagate_common(orbits, n_orbits, epochs, n_epochs, options, out);
}
void korvanis_propagation_result_free(CPropagationResult* r) {
  if (r == NULL) return;
  /* The arrays owned by a row go before the rows themselves, since their pointers are stored
     there. The NULL test covers a record whose count is set but whose array is not. */
  for (size_t i = 0; r->rows != NULL && i < r->n_rows; ++i) {
    free_counted(r->rows[i].state_param_cross);
    free_counted(r->rows[i].param_pair_cross);
  }
  free_counted(r->rows);
  /* object_ids runs parallel to the rows and shares n_rows as its length. */
  for (size_t i = 0; r->object_ids != NULL && i < r->n_rows; ++i) free_counted(r->object_ids[i]);
  free_counted(r->object_ids);
  for (size_t i = 0; r->events != NULL && i < r->n_events; ++i) {
    free_counted(r->events[i].event_type);
    free_counted(r->events[i].orbit_id);
    free_counted(r->events[i].object_id);
    free_counted(r->events[i].body);
  }
  free_counted(r->events);
  for (size_t i = 0; r->mixtures != NULL && i < r->n_mixtures; ++i) {
    CMixtureRecord* m = &r->mixtures[i];
    free_counted(m->orbit_id);
    free_counted(m->ca_epochs_mjd_tdb);
    free_counted(m->component_counts);
    free_counted(m->component_offsets);
    free_counted(m->components);
  }
  free_counted(r->mixtures);
  free_counted(r->retained);
  /* Clearing the whole record makes a second release harmless and makes later series queries
     answer -1, because `retained` is NULL. */
  memset(r, 0, sizeof *r);
}

int32_t korvanis_propagation_covariance_series_cartesian(const CPropagationResult* result, size_t k,
                                                         CTaggedCovarianceSeries** out) {
  *out = NULL;
  /* Tells a missing or released result (-1) from an orbit index outside the grid (-2, below). */
  if (result == NULL || result->retained == NULL) return -1;
  const uint32_t n_orbits = ((const uint32_t*)result->retained)[0], n_epochs = ((const uint32_t*)result->retained)[1];
  if (k >= n_orbits) return -2;
  if (k == 0 && (g_propagation_mode == 3 || g_propagation_mode == 4 || g_propagation_mode >= 8)) {
    /* Indexed by mode minus 3: mode 3 gives -3, mode 4 gives -2, mode 8 gives -7 and mode 9 gives
       -9. The zeros stand for modes 5 to 7, which the condition above keeps out. The mode must not
       exceed 9, where the table ends. */
    static const int32_t refusals[] = {-3, -2, 0, 0, 0, -7, -9};
    /* Status 0 sets the error text without arming a failure, so the calls that follow still
       succeed. */
    fake_fail(0, g_propagation_mode == 3 ? "no initial covariance" : "sensitivity data do not match");
    return refusals[g_propagation_mode - 3];
  }
  /* Orbit 1 gets one entry fewer than its rows. */
  size_t count = k == 1 && n_epochs > 0 ? n_epochs - 1 : n_epochs;
  /* Replaces the count chosen above: orbit 1 gets an empty series, and the others get two entries
     that match no row. */
  if (g_propagation_mode == 7) count = k == 1 ? 0 : n_epochs + 2;
  CTaggedCovarianceSeries* s = counted_calloc(1, sizeof *s);
  /* An empty series still gets an array of one element, so releasing a series always takes two
     frees: entries and header. */
  s->entries = counted_calloc(count > 0 ? count : 1, sizeof(CTaggedCovariance));
  s->count = count;
  for (size_t i = 0; i < count; ++i) {
    CTaggedCovariance* t = &s->entries[i];
    /* The base separates orbits by 10000 and entries by 100. Orbit 1, entry 2 has base 10200, so
       state[3] is 10203.5 and matrix[3] is 10203.25. */
    const double base = 10000.0 * (double)k + 100.0 * (double)i;
    t->epoch_mjd_tdb = base;
    for (int m = 0; m < 6; ++m) t->state[m] = base + m + 0.5;
    for (int m = 0; m < 36; ++m) t->matrix[m] = base + m + 0.25;
    t->kind = (uint8_t)((k + i) % 6);
    t->has_mc_seed = i == 0;
    /* For orbit 0 the seed is odd and larger than 2^53, so it would change if it passed through a
       double. Later entries hold 99 with their flag at 0, which shows up if the flag is ignored. */
    t->mc_seed = i == 0 ? 12345678901234567ull + k : 99;
    t->has_mean_shift_prop = i == 1;
    t->has_mean_shift_input = i == 0;
    /* Both shifts are filled in for all entries, although only entry 1 and entry 0 respectively
       flag them as present. */
    for (int m = 0; m < 6; ++m) t->mean_shift_prop[m] = base + 50.0 + m, t->mean_shift_input[m] = base + 60.0 + m;
    t->quality = (uint8_t)(i % 4);
    t->quality_min_eig = base + 0.125;
    t->quality_kappa_state = base + 0.375;
    t->frame = (uint32_t)(i % 3);
    static const int32_t kTaggedOrigins[3] = {399, 0, 2000007};
    t->origin_naif_id = kTaggedOrigins[i % 3];
    t->has_a1 = 1, t->has_a2 = 0, t->has_a3 = (uint8_t)(i % 2);
    t->thrust_segments = (int32_t)(k + 1);
    t->solved_width = (int32_t)(8 + i);
    t->target_functional = (uint8_t)(i % 2);
  }
  if (k == 0 && count > 0 && g_propagation_mode == 5) s->entries[count - 1].kind = 9;
  *out = s;
  return 0;
}
void korvanis_tagged_covariance_series_free(CTaggedCovarianceSeries* s) {
  if (s == NULL) return;
  free_counted(s->entries);
  free_counted(s);
}
int32_t korvanis_propagation_joint_at(const CPropagationResult* result, size_t k, size_t i, COrbitCovariance* out) {
  /* The index error is simulated and does not depend on k or i. This call bypasses scripted(), and
     its fake_fail(0, ...) also switches off a failure that a test had armed. */
  if (g_propagation_mode == 6) {
    fake_fail(0, "orbit or epoch index out of range");
    return -8;
  }
  /* For other epochs the flag is not written at all, nor is the pair array. The caller has to pass
     a zeroed record for the absent parts to read as absent. */
  if (i == 0) {
    out->has_non_grav_cross = 1;
    for (int m = 0; m < 18; ++m) out->non_grav_cross[m] = 500.0 + 100.0 * (double)k + m;
  }
  out->state_param_cross = counted_calloc(1, sizeof(CStateParamCross));
  out->state_param_cross[0].column.kind = 1; /* DT */
  /* Orbit 1, epoch 2, component 3 gives 70 + 10 + 2 + 0.03 = 82.03. */
  for (int m = 0; m < 6; ++m) out->state_param_cross[0].values[m] = 70.0 + 10.0 * (double)k + (double)i + 0.01 * m;
  out->n_state_param_cross = 1;
  return 0;
}
void korvanis_orbit_covariance_free(COrbitCovariance* c) {
  if (c == NULL) return;
  free_counted(c->state_param_cross);
  free_counted(c->param_pair_cross);
  c->state_param_cross = NULL;
  c->param_pair_cross = NULL;
  c->n_state_param_cross = c->n_param_pair_cross = 0;
}
/* ---- orbit files and the web queries ----
 * One canned batch of two orbits with a distinct value in every field the
 * orbit dict carries (row k adds 1000 k). fake_orbits_mode: 0 normal; 1 the
 * second record's representation is 9, which no reader accepts; 2 the first
 * record carries a thrust arc. Every allocation is counted and so is every free. */
FAKE_API void fake_orbits_mode(int mode) { g_orbits_mode = mode; }
/* Static and outside the counters. An orbit of mode 2 points to it, and korvanis_orbits_batch_free
   leaves it alone. */
static CThrustArc g_fake_arc;

static void fill_orbit(COrbit* o, int k) {
  /* Each field below has its own offset from this base, so a value names both its field and its
     orbit: a2 is 102 in the first orbit and 1102 in the second. */
  const double b = 1000.0 * k;
  CoordinateState* s = &o->state;
  s->epoch_mjd_tdb = 60000.5 + b;
  for (int i = 0; i < 6; ++i) s->elements[i] = b + 1.0 + i;
  for (int i = 0; i < 36; ++i) s->covariance[i] = b + 10.0 + i;
  s->has_covariance = 1;
  /* Representation, frame and origin differ between the two orbits, so a reader that applies the
     first orbit's codes to the whole batch is found out. */
  s->representation = k == 0 ? 2 : 3;
  s->frame = k == 0 ? 1 : 2;
  s->origin = k == 0 ? 10 : 2000433;
  s->has_non_grav_cross = 1;
  for (int i = 0; i < 18; ++i) s->non_grav_cross[i] = b + 50.0 + i;
  o->a1 = b + 101, o->a2 = b + 102, o->a3 = b + 103;
  o->ng_alpha = b + 104, o->ng_r0 = b + 105, o->ng_m = b + 106, o->ng_n = b + 107, o->ng_k = b + 108;
  o->non_grav_dt = b + 109, o->non_grav_dt_variance = b + 110;
  o->has_non_grav_cov = 1;
  for (int i = 0; i < 9; ++i) o->non_grav_cov[i] = b + 120.0 + i;
  o->phot_system = k;
  o->h_mag = b + 131, o->slope1 = b + 132, o->slope2 = b + 133;
  o->has_srp = 1;
  o->srp_amrat = b + 141, o->srp_cr = b + 142, o->srp_amrat_variance = b + 143;
  o->has_phot_covariance = 1;
  for (int i = 0; i < 9; ++i) o->phot_covariance[i] = b + 150.0 + i;
}

/* Shared by the file readers and the small-body queries. A successful batch makes six allocations:
   three arrays, two orbit ids and one object id, the second object id being NULL. */
static int32_t fake_batch(COrbitsBatch* out) {
  int status = scripted();
  if (status != 0) return status;
  const size_t n = 2;
  out->orbits = counted_calloc(n, sizeof(COrbit));
  out->orbit_ids = counted_calloc(n, sizeof(char*));
  out->object_ids = counted_calloc(n, sizeof(char*));
  out->count = n;
  for (size_t k = 0; k < n; ++k) {
    fill_orbit(&out->orbits[k], (int)k);
    out->orbit_ids[k] = dup_counted(k == 0 ? "orbit-a" : "orbit-b");
    out->object_ids[k] = k == 0 ? dup_counted("2001 AB") : NULL;
  }
  if (g_orbits_mode == 1) out->orbits[1].state.representation = 9;
  if (g_orbits_mode == 2) {
    g_fake_arc.steering_law = 1;
    g_fake_arc.central_body = 10;
    out->orbits[0].thrust_arcs = &g_fake_arc;
    out->orbits[0].thrust_arcs_len = 1;
  }
  return 0;
}

int32_t korvanis_orbits_read_csv(const char* path, COrbitsBatch* out) {
  /* The path is recorded before the status is known, so it can be checked after a refused read.
     The file itself is not opened. */
  snprintf(g_last_paths[0], sizeof g_last_paths[0], "%s", path);
  return fake_batch(out);
}
/* The JSON and Parquet readers forward to the CSV one, so the format makes no difference to the
   canned batch. */
int32_t korvanis_orbits_read_json(const char* path, COrbitsBatch* out) { return korvanis_orbits_read_csv(path, out); }
int32_t korvanis_orbits_read_parquet(const char* path, COrbitsBatch* out) {
  return korvanis_orbits_read_csv(path, out);
}
void korvanis_orbits_batch_free(COrbitsBatch* batch) {
  if (batch == NULL) return;
  /* The id arrays are tested separately inside the loop, since each may be NULL while the count is
     set. The orbits' own pointers are not followed. */
  for (size_t k = 0; k < batch->count; ++k) {
    if (batch->orbit_ids != NULL) free_counted(batch->orbit_ids[k]);
    if (batch->object_ids != NULL) free_counted(batch->object_ids[k]);
  }
  free_counted(batch->orbits);
  free_counted(batch->orbit_ids);
  free_counted(batch->object_ids);
  memset(batch, 0, sizeof *batch);
}

static size_t g_last_names;
static char g_last_cache[512];
static int g_last_cache_null;
FAKE_API size_t fake_last_names(void) { return g_last_names; }
FAKE_API int fake_last_cache_null(void) { return g_last_cache_null; }
FAKE_API const char* fake_last_cache(void) { return g_last_cache; }
/* The first name goes to path slot 0 and the number of names to g_last_names. A NULL cache
   directory needs its own flag because the text is empty both for NULL and for "". */
static void note_query(const char* const* names, size_t n, const char* cache_dir) {
  g_last_names = n;
  snprintf(g_last_paths[0], sizeof g_last_paths[0], "%s", n > 0 && names[0] != NULL ? names[0] : "");
  g_last_cache_null = cache_dir == NULL;
  snprintf(g_last_cache, sizeof g_last_cache, "%s", cache_dir != NULL ? cache_dir : "");
}

int32_t korvanis_query_sbdb(const char* const* names, size_t n, const char* cache_dir, COrbitsBatch* out) {
  /* Noted before the wait, so a test can read the names and cache directory while the query is
     still blocked. In the other queries, too, a scripted failure comes after the note. */
  note_query(names, n, cache_dir);
  if (wait_release() != 0) return -1;
  return fake_batch(out);
}

/* The plain query; a name "warn" adds a warning of two lines. */
int32_t korvanis_query_sbdb_with_warnings(const char* const* names, size_t n, const char* cache_dir, COrbitsBatch* out,
                                          char** out_warnings) {
  const int32_t status = korvanis_query_sbdb(names, n, cache_dir, out);
  /* Written only on success. The warning is a counted text that the caller must release; without a
     warning the pointer is set to NULL. */
  if (status == 0) *out_warnings = n > 0 && strcmp(names[0], "warn") == 0 ? dup_counted("first\nsecond") : NULL;
  return status;
}

/* One entry per (name, time); the observables count up from the time. */
int32_t korvanis_query_horizons(const char* const* names, size_t n_names, const char* obs_code,
                                const double* times_mjd, size_t n_times, const char* cache_dir,
                                CEphemerisResult* out) {
  note_query(names, n_names, cache_dir);
  int status = scripted();
  if (status != 0) return status;
  const size_t n = n_names * n_times;
  out->entries = n > 0 ? counted_calloc(n, sizeof(CEphemerisEntry)) : NULL;
  out->n_entries = n;
  for (size_t i = 0; i < n; ++i) {
    CEphemerisEntry* e = &out->entries[i];
    /* Names are outermost: with 3 times, entry 4 belongs to name 1 and time 1. */
    e->orbit_id = dup_counted(names[i / n_times]);
    snprintf(e->obs_code, sizeof e->obs_code, "%.3s", obs_code);
    /* The small offset from the requested time lets a test see that the epoch in the answer is
       used and not the one it asked for. */
    e->epoch_mjd_tdb = times_mjd[i % n_times] + 0.0008;
    /* Treats 18 consecutive doubles of the record as an array starting at ra_deg, so it depends on
       their order and on there being no gap. The first gets the time plus 0.25 and the last the
       time plus 4.5. */
    double* v = &e->ra_deg;
    for (int k = 0; k < 18; ++k) v[k] = times_mjd[i % n_times] + 0.25 * (k + 1);
  }
  return 0;
}
int32_t korvanis_query_horizons_vectors(const char* command, const char* cache_dir, double* out_position,
                                        double* out_velocity, double epoch_mjd_tdb) {
  /* The single command is passed as an array of one name, so it is recorded like the names of the
     other queries. */
  note_query(&command, 1, cache_dir);
  int status = scripted();
  if (status != 0) return status;
  for (int k = 0; k < 3; ++k) {
    out_position[k] = epoch_mjd_tdb + k;
    out_velocity[k] = -epoch_mjd_tdb - k;
  }
  return 0;
}

/* Optical rows: record i of the answer carries i in every number and in its
 * texts; row 1 has every optional field absent (NULL, NaN, n_stars -3). Radar
 * rows: delay, Doppler, and a delay with an unknown com byte. fake_query_mode
 * 4 answers with no rows and a NULL array. */
static char* fake_text(const char* what, size_t i) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s%zu", what, i);
  return dup_counted(buf);
}

int32_t korvanis_query_observations(const char* const* designations, size_t n, const char* cache_dir,
                                    COpticalObservation** out_observations, size_t* out_count) {
  note_query(designations, n, cache_dir);
  int status = scripted();
  if (status != 0) return status;
  /* An empty answer is a success with a NULL array, which the release function accepts. */
  if (g_query_mode == 4) {
    *out_observations = NULL;
    *out_count = 0;
    return 0;
  }
  const size_t count = 2;
  COpticalObservation* obs = counted_calloc(count, sizeof *obs);
  for (size_t i = 0; i < count; ++i) {
    COpticalObservation* o = &obs[i];
    const double v = (double)i + 0.5;
    snprintf(o->stn, sizeof o->stn, i == 0 ? "F51" : "W84");
    /* The row number becomes the last digit: "2024-01-01" for row 0 and "2024-01-02" for row 1. */
    o->obs_time = fake_text("2024-01-0", i + 1);
    o->ra = 10 + v, o->dec = 20 + v, o->rms_ra = 30 + v, o->rms_dec = 40 + v;
    if (i == 1) {
      /* Absent numbers have to be set to NaN explicitly, since the zero left by calloc would be a
         real value. Absent texts are already NULL. */
      o->ctr = o->pos1 = o->pos2 = o->pos3 = o->rms_corr = o->mag = o->rms_mag = NAN;
      o->phot_ap = o->log_snr = o->seeing = o->exp = o->rms_fit = NAN;
      o->n_stars = -3;
      continue;
    }
    o->perm_id = fake_text("perm", i), o->prov_id = fake_text("prov", i), o->trk_sub = fake_text("sub", i);
    o->obs_id = fake_text("obs", i), o->obs_sub_id = fake_text("obssub", i), o->trk_id = fake_text("trk", i);
    o->mode = fake_text("CCD", i), o->prog = fake_text("prog", i), o->sys = fake_text("ICRF_KM", i);
    o->ast_cat = fake_text("Gaia", i), o->band = fake_text("G", i), o->phot_cat = fake_text("phot", i);
    /* The remark of row 0 is the byte 0xFF followed by "0". That byte cannot occur in UTF-8, so a
       strict decoder would fail on it. */
    o->notes = fake_text("K", i), o->remarks = fake_text("\xff", i);
    o->ctr = 50 + v, o->pos1 = 51 + v, o->pos2 = 52 + v, o->pos3 = 53 + v, o->rms_corr = 0.5 + v;
    o->mag = 60 + v, o->rms_mag = 61 + v, o->phot_ap = 62 + v, o->log_snr = 63 + v, o->seeing = 64 + v;
    o->exp = 65 + v, o->rms_fit = 66 + v, o->n_stars = 67;
  }
  *out_observations = obs;
  *out_count = count;
  return 0;
}
void korvanis_observations_free(COpticalObservation* obs, size_t num) {
  if (obs == NULL) return;
  for (size_t i = 0; i < num; ++i) {
    /* All fifteen text fields of an optical record have to be listed here. A text field added to
       the record must also go into korvanis_observations_from_array and keep_inputs, which copy
       the same set. */
    const char* texts[] = {obs[i].perm_id, obs[i].prov_id, obs[i].trk_sub, obs[i].obs_id, obs[i].obs_sub_id,
                           obs[i].trk_id, obs[i].mode, obs[i].prog, obs[i].sys, obs[i].obs_time, obs[i].ast_cat,
                           obs[i].band, obs[i].phot_cat, obs[i].notes, obs[i].remarks};
    for (size_t k = 0; k < sizeof texts / sizeof texts[0]; ++k) free_counted((void*)texts[k]);
  }
  free_counted(obs);
}

int32_t korvanis_query_radar(const char* const* designations, size_t n, const char* cache_dir,
                             CRadarObservation** out_observations, size_t* out_count) {
  note_query(designations, n, cache_dir);
  int status = scripted();
  if (status != 0) return status;
  if (g_query_mode == 4) {
    *out_observations = NULL;
    *out_count = 0;
    return 0;
  }
  const size_t count = 3;
  CRadarObservation* obs = counted_calloc(count, sizeof *obs);
  for (size_t i = 0; i < count; ++i) {
    CRadarObservation* r = &obs[i];
    r->perm_id = i == 0 ? fake_text("433-", i) : NULL;
    r->prov_id = fake_text("prov", i);
    r->trk_sub = NULL;
    snprintf(r->trx, sizeof r->trx, "-14");
    memcpy(r->rcv, "-25X", 4); /* no NUL: all four bytes */
    r->obs_time = fake_text("2020-02-0", i + 1);
    r->kind = i == 1 ? KORVANIS_RADAR_KIND_DOPPLER : 0;
    /* All rows carry numbers in both the delay and the Doppler fields, so the reader must go by
       `kind` to know which pair counts. */
    r->delay = 100.0 + i, r->rms_delay = 1.0 + i, r->doppler = 200.0 + i, r->rms_doppler = 2.0 + i;
    r->frq = 8560.0 + i;
    r->com = i == 0 ? 1 : i == 1 ? 0 : 255;
    r->log_snr = i == 2 ? NAN : 3.0 + i;
    r->remarks = i == 0 ? fake_text("r", i) : NULL;
  }
  *out_observations = obs;
  *out_count = count;
  return 0;
}
void korvanis_radar_observations_free(CRadarObservation* obs, size_t num) {
  if (obs == NULL) return;
  for (size_t i = 0; i < num; ++i) {
    /* The five text fields of a radar record. trx and rcv are arrays inside the record and need no
       release. */
    const char* texts[] = {obs[i].perm_id, obs[i].prov_id, obs[i].trk_sub, obs[i].obs_time, obs[i].remarks};
    for (size_t k = 0; k < sizeof texts / sizeof texts[0]; ++k) free_counted((void*)texts[k]);
  }
  free_counted(obs);
}
/* ---- orbit determination ----
 * Canned results with a distinct value in every field: field j of residual
 * row i is fake_residual_value(i, j) (j counts the row's doubles in record
 * order from ra_residual_arcsec), every text is counted. fake_od_mode: 0
 * normal; 1 the thrust[1] disposition byte is 3; 2 determine delivers no
 * orbit (status -4); 3 the fit covariance is Keplerian; 4 no residual rows
 * and no optional block (see fill_sparse_od_result); 5 the representation
 * code is 7. */
FAKE_API void fake_od_mode(int mode) { g_od_mode = mode; }
FAKE_API void fake_od_marsden(double a1, double a2, double a3) {
  g_od_marsden[0] = a1, g_od_marsden[1] = a2, g_od_marsden[2] = a3;
}
FAKE_API void fake_single_status(int status) { g_single_status = status; }
/* Exported so that a test can compute the expected value instead of repeating it: row 1, field 3
   gives 200 + 3 + 0.5 = 203.5. */
FAKE_API double fake_residual_value(int row, int j) { return 100.0 * (row + 1) + j + 0.5; }

static void fill_residuals(CResidual** out, size_t* n_out) {
  CResidual* r = counted_calloc(2, sizeof(CResidual));
  for (int i = 0; i < 2; ++i) {
    /* The position in this list is the j of fake_residual_value, so reordering it changes what
       tests expect. For example chi2 is j = 2 and holds 102.5 in row 0. */
    double* d[] = {&r[i].ra_residual_arcsec, &r[i].dec_residual_arcsec, &r[i].chi2, &r[i].probability,
                   &r[i].residual_cov_ra, &r[i].residual_cov_dec, &r[i].residual_cov_corr,
                   &r[i].rejection_criterion, &r[i].rejection_threshold, &r[i].rejection_effective_threshold,
                   &r[i].rejection_information_loss, &r[i].cooks_distance, &r[i].leverage,
                   &r[i].fractional_information, &r[i].along_track_arcsec, &r[i].cross_track_arcsec,
                   &r[i].along_track_error_arcsec, &r[i].cross_track_error_arcsec, &r[i].track_position_angle_deg,
                   &r[i].influence_information_loss, &r[i].along_cross_covariance_arcsec2, &r[i].radar_residual,
                   &r[i].radar_chi2, &r[i].radar_probability, &r[i].radar_variance};
    for (int j = 0; j < (int)(sizeof d / sizeof d[0]); ++j) *d[j] = fake_residual_value(i, j);
    r[i].epoch_mjd_tdb = 60100.25 + i;
    r[i].dof = 2 + i;
    r[i].radar_dof = 7 + i;
  }
  /* An optical row whose reason (never absorbed) lies past the first twelve codes. */
  r[0].obs_id = dup_counted("obs-a");
  r[0].object_id = dup_counted("2024 AB");
  memcpy(r[0].obs_code, "I41", 3);
  r[0].ast_cat = dup_counted("Gaia2");
  r[0].selected = 1;
  r[0].rejection_reason = KORVANIS_REJECTION_NEVER_ABSORBED;
  /* A Doppler row with a null id, an empty designation, a full 4-byte code, no decision and no variance. */
  r[1].object_id = dup_counted("");
  /* Uses all four bytes, leaving no NUL, so the code must be read by length and not as a C string. */
  memcpy(r[1].obs_code, "2530", 4);
  r[1].rejection_reason = -1;
  r[1].has_radar = 1;
  r[1].radar_kind = KORVANIS_RADAR_KIND_DOPPLER;
  /* Infinity replaces the 224.5 that the loop stored for this field (row 1, j = 24). */
  r[1].radar_variance = 1.0 / 0.0;
  *out = r;
  *n_out = 2;
}

static void fill_statistics(CFitStatistics* s) {
  /* Fits an unsigned 64-bit integer but not a signed one, so a signed conversion would turn it
     negative. */
  s->num_obs = 9223372036854775813ull; /* 2^63 + 5 */
  s->num_selected = 11;
  s->num_rejected = 12;
  s->chi2 = 13.5;
  s->dof = -14;
  double* d[] = {&s->reduced_chi2, &s->rms_ra, &s->rms_dec, &s->rms_combined, &s->weighted_rms_ra,
                 &s->weighted_rms_dec, &s->weighted_rms_combined, &s->mean_ra, &s->mean_dec, &s->std_ra,
                 &s->std_dec, &s->rms_along_track, &s->rms_cross_track};
  for (int j = 0; j < 13; ++j) *d[j] = 20.25 + j;
  /* Overwrites the 20.25 written by the loop with NaN, to carry an undefined ratio across. The
     remaining twelve fields keep 21.25 to 32.25. */
  s->reduced_chi2 = 0.0 / 0.0;
}

/* Mode 4: a fit with every optional block absent and every list empty. */
static void fill_sparse_od_result(COdResult* r) {
  /* Sets only what must differ from zero, so the record has to arrive zeroed. The same holds for
     the fields that fill_od_result leaves alone. */
  r->orbit.epoch_mjd_tdb = 60400.5;
  r->orbit.origin_naif_id = 0;
  r->orbit.has_covariance = 1;
  r->has_orbit_non_grav = 1; /* A1 = A2 = A3 = 0 with a DT and a covariance: no block */
  r->has_orbit_non_grav_dt = 1, r->orbit_non_grav_dt = 3.5;
  r->has_orbit_non_grav_cov = 1;
  r->force_model_used = 7;
  r->solve_for_used = 2;
  r->covariance_representation = 0;
  r->acceptability.radar_fit_ok = 255;
  /* -1 stands for "no slot", because 0 would be a valid index. */
  r->marsden_slot = r->dt_slot = r->amrat_slot = -1;
  r->dv_frame = -1;
  r->covariance_trust_verdict = 1;
  r->termination = KORVANIS_STOP_UNRECOGNIZED;
  r->final_solve_iterations = -1;
  r->gn_step_qnorm = 0.5;
  r->mu_final = 0.0 / 0.0;
  r->has_photometry = 1; /* a fit without covariance, bands or gates */
}

/* `k` shifts the epoch and the state only. The callers in this file all pass 0, so the fits of
   refine, sessions and full batch results are alike for the same controls. */
static void fill_od_result(COdResult* r, int k) {
  if (g_od_mode == 4) {
    fill_sparse_od_result(r);
    return;
  }
  CPropagationRow* o = &r->orbit;
  o->epoch_mjd_tdb = 60200.5 + k;
  for (int i = 0; i < 6; ++i) o->state[i] = 0.125 * (i + 1) + k;
  o->origin_naif_id = 2000433;
  o->frame = 1;
  for (int i = 0; i < 36; ++i) o->covariance[i] = 1000 + i;
  o->has_covariance = 1;
  o->has_non_grav_cross = 1;
  for (int i = 0; i < 18; ++i) o->non_grav_cross[i] = 1100 + i;
  o->state_param_cross = counted_calloc(1, sizeof(CStateParamCross));
  o->n_state_param_cross = 1;
  o->state_param_cross[0].column.kind = 3; /* thrust segment 1, z */
  o->state_param_cross[0].column.segment = 1;
  /* Taken from fake_cross_component, so a test can also send an axis the reader does not know. */
  o->state_param_cross[0].column.component = (uint32_t)g_cross_component;
  for (int i = 0; i < 6; ++i) o->state_param_cross[0].values[i] = 1200 + i;
  o->param_pair_cross = counted_calloc(1, sizeof(CParamPairCross));
  o->n_param_pair_cross = 1;
  o->param_pair_cross[0].a.kind = 1;
  o->param_pair_cross[0].b.kind = 2;
  o->param_pair_cross[0].value = 0.375;
  fill_residuals(&r->residuals, &r->n_residuals);
  fill_statistics(&r->statistics);
  r->iterations = 31;
  r->update_norm = 3.25e-9;
  r->converged = 1;
  for (int i = 0; i < 36; ++i) r->covariance[i] = 1300 + i;
  r->covariance_representation = g_od_mode == 3 ? 1 : g_od_mode == 5 ? 7 : 0;
  r->has_covariance_9x9 = 1;
  for (int i = 0; i < 81; ++i) r->covariance_9x9[i] = 1400 + i;
  r->has_non_grav_delta = 1;
  for (int i = 0; i < 3; ++i) r->non_grav_delta[i] = 1500 + i;
  r->has_orbit_non_grav = 1;
  /* Read from the control at the moment of filling, so a result delivered earlier keeps its old
     values. */
  r->orbit_a1 = g_od_marsden[0], r->orbit_a2 = g_od_marsden[1], r->orbit_a3 = g_od_marsden[2];
  r->orbit_ng_alpha = 0.1113, r->orbit_ng_r0 = 2.808, r->orbit_ng_m = 2.15, r->orbit_ng_n = 5.093, r->orbit_ng_k = 4.6142;
  r->has_orbit_non_grav_dt = 1;
  r->orbit_non_grav_dt = 12.5;
  r->has_orbit_non_grav_cov = 1;
  for (int i = 0; i < 9; ++i) r->orbit_non_grav_cov[i] = 1600 + i;
  r->has_orbit_non_grav_dt_variance = 1;
  r->orbit_non_grav_dt_variance = 0.0625;
  r->rejection_passes = 32;
  r->num_oppositions_fit = 33;
  r->force_model_used = 1;
  r->solve_for_used = 3;
  CAcceptability* a = &r->acceptability;
  uint8_t* flags[] = {&a->fit_acceptable, &a->extrapolation_acceptable, &a->converged_ok, &a->reduced_chi2_ok,
                      &a->rms_ok, &a->residual_isotropy_ok, &a->covariance_ok, &a->arc_coverage_ok,
                      &a->fractional_sigma_a_ok, &a->selection_fraction_ok, &a->selected_arc_coverage_ok,
                      &a->trailing_gap_ok};
  /* Gives 0, 2, 3, 0, 5, 6 and so on. The true flags are nonzero but not 1, so a reader that
     compares with 1 instead of testing for nonzero gets them wrong. */
  for (int i = 0; i < 12; ++i) *flags[i] = (uint8_t)(i % 3 == 0 ? 0 : 1 + i);
  double* values[] = {&a->reduced_chi2_value, &a->reduced_chi2_threshold, &a->rms_value_arcsec,
                      &a->rms_threshold_arcsec, &a->at_ct_ratio_value, &a->at_ct_ratio_threshold,
                      &a->arc_days_value, &a->arc_days_threshold, &a->fractional_sigma_a_value,
                      &a->fractional_sigma_a_threshold, &a->selection_fraction_value,
                      &a->selection_fraction_threshold, &a->selected_arc_days_value,
                      &a->selected_arc_fraction_value, &a->selected_arc_fraction_threshold,
                      &a->trailing_gap_days_value, &a->trailing_gap_threshold};
  /* The list pairs values with thresholds in order, so entry 11, selection_fraction_threshold,
     holds 1711.5. */
  for (int i = 0; i < 17; ++i) *values[i] = 1700.5 + i;
  a->radar_fit_ok = 0; /* failed, not "no verdict" */
  r->station_biases = counted_calloc(2, sizeof(CStationBias));
  r->n_station_biases = 2;
  for (int i = 0; i < 2; ++i) {
    CStationBias* b = &r->station_biases[i];
    b->n_obs = 40 + i;
    b->ra_arcsec = 41.5 + i, b->sigma_ra_arcsec = 42.5 + i, b->dec_arcsec = 43.5 + i, b->sigma_dec_arcsec = 44.5 + i;
    b->timing_sec = 45.5 + i, b->sigma_timing_sec = 46.5 + i, b->significance = 47.5 + i;
  }
  /* Only the first station has a code and a timing flag. The second has a NULL code and timing
     numbers that its flag declares absent. */
  r->station_biases[0].obs_code = dup_counted("F51");
  r->station_biases[0].has_timing = 1;
  r->has_solved_covariance = 1;
  r->solved_width = 13;
  /* The whole array of 400 is filled although solved_width is 13, so the reader must size the
     matrix by the width and not by the array. */
  for (int i = 0; i < 400; ++i) r->solved_covariance[i] = 2000 + i;
  /* The slots add up to the width of 13: the state takes 0 to 5, the Marsden block 6 to 8, the
     area-to-mass term 9 and the one thrust segment in use 10 to 12. */
  r->marsden_slot = 6, r->dt_slot = -1, r->amrat_slot = 9;
  for (int s = 0; s < 3; ++s)
    for (int c = 0; c < 3; ++c) r->thrust_slots[s][c] = 10 + 3 * s + c;
  r->n_thrust_slots = 1;
  r->has_dt_delta = 1, r->dt_delta = 0.75;
  r->has_amrat_delta = 1, r->amrat_delta = 0.875;
  r->n_thrust_delta = 2;
  /* Three rows are written but n_thrust_delta is 2, so the values 56 to 58 of the last row must
     not reach the reader's result. */
  for (int s = 0; s < 3; ++s)
    for (int c = 0; c < 3; ++c) r->thrust_delta_m_per_s[s][c] = 50 + 3 * s + c;
  r->thrust_delta_m_per_s[1][2] = 0.0 / 0.0;
  r->dv_frame = 2;
  r->has_photometry = 1;
  CPhotometryFit* p = &r->photometry;
  p->h = 17.25, p->slope1 = 0.15, p->slope2 = 0.35;
  p->has_covariance = 1;
  for (int i = 0; i < 9; ++i) p->covariance[i] = 60 + i;
  p->model_used = 4;
  p->reduced_chi2 = 1.125;
  p->constraint_active = 1;
  p->n_mags_used = 70, p->n_mags_rejected_photometric = 71, p->n_obs_without_mags = 72;
  p->n_mags_from_astrometric_selected = 73, p->n_mags_from_astrometric_rejected = 74;
  p->alpha_min_deg = 2.5, p->alpha_max_deg = 25.5, p->alpha_span_deg = 23.0;
  p->n_mags_dropped_unconvertible = 75;
  p->bands = counted_calloc(2, sizeof(CPhotometryBand));
  p->n_bands = 2;
  p->bands[0].band = dup_counted("G");
  for (int i = 0; i < 2; ++i) {
    /* The second band has numbers but no name: its `band` pointer stays NULL. */
    p->bands[i].band_n = 80 + i;
    p->bands[i].band_offset_applied = 0.25 + i, p->bands[i].band_mean_residual = -0.125 - i, p->bands[i].band_rms = 0.5 + i;
  }
  p->gates = counted_calloc(2, sizeof(CPhotometryGate));
  p->n_gates = 2;
  p->gates[0].gate_model = 3, p->gates[0].gate_passed = 1, p->gates[0].gate_reason = dup_counted("ok");
  /* The rest of this gate stays zero: not passed, and with no reason text. */
  p->gates[1].gate_model = 9;
  p->dropped_bands = counted_calloc(2, sizeof(char*));
  p->n_dropped_bands = 2;
  /* Entry 0 is left NULL, so the list has a hole at its start. */
  p->dropped_bands[1] = dup_counted("u");
  r->has_orbit_srp = 1;
  r->orbit_srp_amrat = 0.0125, r->orbit_srp_cr = 1.25;
  r->has_orbit_srp_amrat_variance = 1, r->orbit_srp_amrat_variance = 4e-6;
  r->covariance_trust_verdict = 2;
  r->covariance_trust_event_kind = 1;
  r->covariance_trust_epoch_mjd_tdb = 60300.75;
  r->covariance_trust_distance_au = 0.0025;
  r->covariance_trust_nonlinearity = 0.5, r->covariance_trust_threshold = 0.25;
  r->covariance_trust_body = dup_counted("Earth");
  r->covariance_trust_solved_width = 13;
  r->covariance_trust_second_order_recoverable = 1;
  /* Byte 4 is the one that mode 1 turns into 3; the other bytes use 0, 1 and 2. */
  const uint8_t dispositions[6] = {1, 0, 2, 1, g_od_mode == 1 ? 3 : 2, 0};
  memcpy(r->dispositions, dispositions, 6);
  r->n_thrust_correction_covariances = 2;
  /* Again three blocks are written while the count says two. The infinity set below replaces the
     middle diagonal element of the first block. */
  for (int s = 0; s < 3; ++s)
    for (int c = 0; c < 9; ++c) r->thrust_correction_covariances[s][c] = 90 + 9 * s + c;
  r->thrust_correction_covariances[0][4] = 1.0 / 0.0;
  r->warnings = counted_calloc(3, sizeof(char*));
  r->n_warnings = 3;
  /* Entry 1 stays NULL between two texts, so a reader has to handle a gap without losing the third
     warning. */
  r->warnings[0] = dup_counted("first warning");
  r->warnings[2] = dup_counted("third warning");
  r->termination = 0; /* none, while a stall record is present */
  r->accepted_steps = 34;
  r->final_solve_iterations = 0;
  r->has_stall_delivery = 1;
  r->stall_underlying_stop = 8;
  r->gn_step_qnorm = 0.0 / 0.0;
  r->mu_final = 1e-3;
  r->stall_gn_qnorm = 0.03125, r->stall_convergence_tol = 1e-10, r->stall_optical_reduced_chi2 = 1.75;
}

/* Tolerates NULL rows and NULL texts inside them, such as the missing obs_id of the second canned
   row. */
static void free_residuals(CResidual* rows, size_t n) {
  for (size_t i = 0; rows != NULL && i < n; ++i) {
    free_counted(rows[i].obs_id);
    free_counted(rows[i].object_id);
    free_counted(rows[i].ast_cat);
  }
  free_counted(rows);
}

/* For lists in which both the array and single entries may be NULL; only real texts are counted as
   freed. */
static void free_texts(char** texts, size_t n) {
  for (size_t i = 0; texts != NULL && i < n; ++i) free_counted(texts[i]);
  free_counted(texts);
}

/* Frees by pointer and count and does not look at flags like has_photometry, so a sparse result
   goes through the same path. Texts held by an array element go before the array. */
void korvanis_od_result_free(COdResult* r) {
  if (r == NULL) return;
  free_counted(r->orbit.state_param_cross);
  free_counted(r->orbit.param_pair_cross);
  free_residuals(r->residuals, r->n_residuals);
  for (size_t i = 0; r->station_biases != NULL && i < r->n_station_biases; ++i) free_counted(r->station_biases[i].obs_code);
  free_counted(r->station_biases);
  for (size_t i = 0; r->photometry.bands != NULL && i < r->photometry.n_bands; ++i) free_counted(r->photometry.bands[i].band);
  free_counted(r->photometry.bands);
  for (size_t i = 0; r->photometry.gates != NULL && i < r->photometry.n_gates; ++i)
    free_counted(r->photometry.gates[i].gate_reason);
  free_counted(r->photometry.gates);
  free_texts(r->photometry.dropped_bands, r->photometry.n_dropped_bands);
  free_counted(r->covariance_trust_body);
  free_texts(r->warnings, r->n_warnings);
  /* Only pointers and counts are cleared; the plain numbers stay in the record. This is enough to
     make a second release do nothing. */
  r->orbit.state_param_cross = NULL, r->orbit.param_pair_cross = NULL, r->residuals = NULL, r->station_biases = NULL;
  r->photometry.bands = NULL, r->photometry.gates = NULL, r->photometry.dropped_bands = NULL;
  r->covariance_trust_body = NULL, r->warnings = NULL;
  r->orbit.n_state_param_cross = r->orbit.n_param_pair_cross = r->n_residuals = r->n_station_biases = 0;
  r->photometry.n_bands = r->photometry.n_gates = r->photometry.n_dropped_bands = r->n_warnings = 0;
}

int32_t korvanis_refine(const KorvanisContext* ctx, const COrbit* orbit, const COpticalObservation* obs, size_t n_obs,
                        const COdConfig* config, COdResult* out) {
  int status = scripted();
  /* The scripted failure has priority, and the status for single fits applies only when none is
     armed. */
  if (status == 0) status = g_single_status;
  if (status != 0) return status;
  (void)obs, (void)n_obs;
  if (ctx == NULL || orbit == NULL || config == NULL || out == NULL) return -1;
  /* The wait comes after the argument checks, so a bad call returns at once. The call is already
     counted while it blocks. */
  if (wait_release() != 0) return -77;
  fill_od_result(out, 0);
  return 0;
}

int32_t korvanis_evaluate(const KorvanisContext* ctx, const COrbit* orbit, const COpticalObservation* obs,
                          size_t n_obs, const COdConfig* config, CEvaluateResult* out) {
  int status = scripted();
  if (status == 0) status = g_single_status;
  if (status != 0) return status;
  (void)obs, (void)n_obs;
  if (ctx == NULL || orbit == NULL || config == NULL || out == NULL) return -1;
  if (wait_release() != 0) return -77;
  /* Mode 4 leaves the residual fields as the caller passed them, so a zeroed record reads as no
     rows; the statistics are filled in either way. */
  if (g_od_mode != 4) fill_residuals(&out->residuals, &out->n_residuals);
  fill_statistics(&out->statistics);
  return 0;
}

void korvanis_evaluate_result_free(CEvaluateResult* r) {
  if (r == NULL) return;
  free_residuals(r->residuals, r->n_residuals);
  r->residuals = NULL;
  r->n_residuals = 0;
}

/* Three objects: "obj-0" delivered (mode 2: failed with status 6), "obj-1"
 * failed with status 5, and one with no id failed with status 10 and no text;
 * the warnings are one id and a null entry. The number of initial orbits
 * passed is the delivered result's iteration count. */
FAKE_API void fake_full_od_results(int on) { g_full_od_results = on; }
static int32_t determine_full(const KorvanisContext* ctx, const COpticalObservation* observations,
                              size_t num_observations, const CRadarObservation* radar, size_t num_radar,
                              const COrbit* initial_orbits, size_t num_initial_orbits, const COdConfig* config,
                              CDetermineResults* out) {
  (void)observations, (void)num_observations, (void)radar, (void)num_radar, (void)initial_orbits;
  if (ctx == NULL || config == NULL || out == NULL) return -1;
  CDetermineEntry* e = counted_calloc(3, sizeof(CDetermineEntry));
  out->entries = e;
  out->n_entries = 3;
  e[0].object_id = dup_counted("obj-0");
  if (g_od_mode == 2) {
    e[0].status = 6;
    e[0].error = dup_counted("differential correction failed");
  } else {
    e[0].delivered = 1;
    fill_od_result(&e[0].result, 0);
    /* Overwrites the canned 31 with the number of initial orbits, which lets a test see that the
       orbits were passed on. */
    e[0].result.iterations = (int32_t)num_initial_orbits;
  }
  e[1].object_id = dup_counted("obj-1");
  e[1].status = 5;
  e[1].error = dup_counted("iod: too few observations");
  e[2].status = 10;
  out->warnings = counted_calloc(2, sizeof(char*));
  out->n_warnings = 2;
  out->warnings[0] = dup_counted("orbit-x");
  /* -4 is returned together with complete entries and warnings, so the caller must read and
     release `out` in spite of the nonzero status. */
  return g_od_mode == 2 ? -4 : 0;
}

void korvanis_determine_results_free(CDetermineResults* r) {
  if (r == NULL) return;
  for (size_t i = 0; r->entries != NULL && i < r->n_entries; ++i) {
    /* Also run for entries that failed. Their result is all zero from calloc, so nothing is freed
       or counted there. */
    korvanis_od_result_free(&r->entries[i].result);
    free_counted(r->entries[i].object_id);
    free_counted(r->entries[i].error);
  }
  free_counted(r->entries);
  free_texts(r->warnings, r->n_warnings);
  r->entries = NULL, r->warnings = NULL;
  r->n_entries = r->n_warnings = 0;
}

/* The handle forms: the plain call behind a non-null handle, counted. */
FAKE_API long fake_handle_calls(void) { return __atomic_load_n(&g_handle_calls, __ATOMIC_SEQ_CST); }
int32_t korvanis_builtsystem_refine(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx, const COrbit* orbit,
                                    const COpticalObservation* obs, size_t n_obs, const COdConfig* config,
                                    COdResult* out) {
  /* A NULL handle is refused before anything is counted, so neither g_handle_calls nor g_calls
     moves. */
  if (handle == NULL) return -1;
  __atomic_add_fetch(&g_handle_calls, 1, __ATOMIC_SEQ_CST);
  /* Forwards to the plain call, so blocking, scripted failures and the result modes apply here as
     well. */
  return korvanis_refine(ctx, orbit, obs, n_obs, config, out);
}
int32_t korvanis_builtsystem_evaluate(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx,
                                      const COrbit* orbit, const COpticalObservation* obs, size_t n_obs,
                                      const COdConfig* config, CEvaluateResult* out) {
  if (handle == NULL) return -1;
  __atomic_add_fetch(&g_handle_calls, 1, __ATOMIC_SEQ_CST);
  return korvanis_evaluate(ctx, orbit, obs, n_obs, config, out);
}
/* ---- observations ----
 * korvanis_read_ades keeps the text it was given (fake_last_text) and returns
 * canned records: optical 0 has a distinct value in every field, optical 1
 * leaves every optional field absent (n_stars -5) and carries an invalid UTF-8
 * byte in its obs_time; radar 0 is a delay with numbers in the Doppler pair
 * too, radar 1 a Doppler with a 4-byte receiver, radar 2 kind 2 with com 7.
 * Copies of caller arrays are deep and counted, like every canned record. */
static char* g_last_text;
FAKE_API const char* fake_last_text(void) { return g_last_text; }

/* For optional texts: NULL stays NULL and is not counted, which matches free_counted. */
static const char* dup_or_null(const char* s) { return s != NULL ? dup_counted(s) : NULL; }

int32_t korvanis_read_ades(const char* text, COpticalObservation** out_obs, size_t* out_num_obs,
                           CRadarObservation** out_radar, size_t* out_num_radar) {
  if (wait_release() != 0) return -77;
  int status = scripted();
  /* Kept before the status is looked at, so the text can be checked after a refused read too. This
     copy is outside the counters. */
  replace(&g_last_text, text);
  if (status != 0) return status;
  if (text == NULL || out_obs == NULL || out_num_obs == NULL || out_radar == NULL || out_num_radar == NULL) return -1;
  COpticalObservation* o = counted_calloc(2, sizeof *o);
  o[0] = (COpticalObservation){
      .perm_id = dup_counted("433"), .prov_id = dup_counted("1898 DQ"), .trk_sub = dup_counted("trk1"),
      .obs_id = dup_counted("obs-1"), .obs_sub_id = dup_counted("sub-1"), .trk_id = dup_counted("tid-1"),
      .stn = "F51", .mode = dup_counted("CCD"), .prog = dup_counted("07"), .sys = dup_counted("ICRF_KM"),
      .ctr = 399.0, .pos1 = 1.5, .pos2 = 2.5, .pos3 = 3.5, .obs_time = dup_counted("2024-01-02T03:04:05.678Z"),
      .ra = 10.25, .dec = -5.125, .rms_ra = 0.15, .rms_dec = 0.175, .rms_corr = 0.03125, .ast_cat = dup_counted("Gaia2"),
      .mag = 17.5, .rms_mag = 0.09, .band = dup_counted("G"), .phot_cat = dup_counted("Gaia3"), .phot_ap = 4.5,
      .log_snr = 1.75, .seeing = 1.25, .exp = 30.5, .rms_fit = 0.0625, .n_stars = 42, .notes = dup_counted("K"),
      .remarks = dup_counted("r\xc3\xa9mark")};
  /* Fields not named in the initialiser become zero, which is right for absent texts but would
     read as a real number elsewhere, hence the explicit NaN entries. */
  o[1] = (COpticalObservation){.stn = "500", .obs_time = dup_counted("2024-01-03T00:00:00\xff"), .ra = 11.0,
                               .dec = NAN, .rms_ra = 0.5, .rms_dec = 0.75, .ctr = NAN, .pos1 = NAN, .pos2 = NAN,
                               .pos3 = NAN, .rms_corr = NAN, .mag = NAN, .rms_mag = NAN, .phot_ap = NAN,
                               .log_snr = NAN, .seeing = NAN, .exp = NAN, .rms_fit = NAN, .n_stars = -5};
  CRadarObservation* r = counted_calloc(3, sizeof *r);
  r[0] = (CRadarObservation){.perm_id = dup_counted("1566"), .prov_id = dup_counted("1949 MA"),
                             .trk_sub = dup_counted("rt"), .trx = "253", .rcv = "251",
                             .obs_time = dup_counted("2024-01-04T05:06:07Z"), .kind = KORVANIS_RADAR_KIND_DELAY,
                             .delay = 123.5, .rms_delay = 0.25, .doppler = 9.0, .rms_doppler = 9.5, .frq = 8560.0,
                             .com = 255, .log_snr = 2.5, .remarks = dup_counted("rem")};
  /* The receiver is given as single characters because it fills all four bytes without a NUL.
     obs_time is not named and is therefore NULL. */
  r[1] = (CRadarObservation){.trx = "253", .rcv = {'2', '5', '7', '9'}, .kind = KORVANIS_RADAR_KIND_DOPPLER,
                             .delay = 7.0, .rms_delay = 7.5, .doppler = -4.25, .rms_doppler = 0.5, .frq = 2380.0,
                             .com = 1, .log_snr = NAN};
  r[2] = (CRadarObservation){.trx = "", .rcv = "251", .obs_time = dup_counted("t2"), .kind = 2, .delay = 5.5,
                             .rms_delay = 0.125, .doppler = NAN, .rms_doppler = NAN, .frq = NAN, .com = 7,
                             .log_snr = NAN};
  *out_obs = o;
  *out_num_obs = 2;
  *out_radar = r;
  *out_num_radar = 3;
  return 0;
}

/* The plain reader; a text holding "passed over" adds a warning of two lines. */
int32_t korvanis_read_ades_with_warnings(const char* text, COpticalObservation** out_obs, size_t* out_num_obs,
                                         CRadarObservation** out_radar, size_t* out_num_radar, char** out_warnings) {
  /* Checked before the reader runs, so a refused call has allocated nothing that would need
     releasing. */
  if (out_warnings == NULL) return -1;
  const int32_t status = korvanis_read_ades(text, out_obs, out_num_obs, out_radar, out_num_radar);
  /* Status 0 implies that `text` is not NULL, since korvanis_read_ades refuses NULL; strstr
     depends on that. On failure *out_warnings is not written. */
  if (status == 0)
    *out_warnings = strstr(text, "passed over") != NULL ? dup_counted("line 3: passed over\nline 7: passed over")
                                                        : NULL;
  return status;
}

int32_t korvanis_observations_from_array(const COpticalObservation* obs, size_t num, COpticalObservation** out,
                                         size_t* out_num) {
  int status = scripted();
  /* The outputs are cleared before a scripted failure is returned, so a caller that ignores the
     status finds NULL and 0. */
  if (out == NULL || out_num == NULL) return -1;
  *out = NULL;
  *out_num = 0;
  if (status != 0) return status;
  /* An empty input is a success even with a NULL array, so this test has to come before the one
     for NULL. */
  if (num == 0) return 0;
  if (obs == NULL) return -1;
  COpticalObservation* c = counted_calloc(num, sizeof *c);
  for (size_t i = 0; i < num; ++i) {
    /* The record copy brings the caller's text pointers with it, so each of them is replaced by a
       counted copy below. A pointer left out would make korvanis_observations_free release memory
       that belongs to the caller. */
    c[i] = obs[i];
    c[i].perm_id = dup_or_null(obs[i].perm_id);
    c[i].prov_id = dup_or_null(obs[i].prov_id);
    c[i].trk_sub = dup_or_null(obs[i].trk_sub);
    c[i].obs_id = dup_or_null(obs[i].obs_id);
    c[i].obs_sub_id = dup_or_null(obs[i].obs_sub_id);
    c[i].trk_id = dup_or_null(obs[i].trk_id);
    c[i].mode = dup_or_null(obs[i].mode);
    c[i].prog = dup_or_null(obs[i].prog);
    c[i].sys = dup_or_null(obs[i].sys);
    c[i].obs_time = dup_or_null(obs[i].obs_time);
    c[i].ast_cat = dup_or_null(obs[i].ast_cat);
    c[i].band = dup_or_null(obs[i].band);
    c[i].phot_cat = dup_or_null(obs[i].phot_cat);
    c[i].notes = dup_or_null(obs[i].notes);
    c[i].remarks = dup_or_null(obs[i].remarks);
  }
  *out = c;
  *out_num = num;
  return 0;
}

int32_t korvanis_radar_observations_from_array(const CRadarObservation* obs, size_t num, CRadarObservation** out,
                                               size_t* out_num) {
  int status = scripted();
  if (out == NULL || out_num == NULL) return -1;
  *out = NULL;
  *out_num = 0;
  if (status != 0) return status;
  if (num == 0) return 0;
  if (obs == NULL) return -1;
  CRadarObservation* c = counted_calloc(num, sizeof *c);
  for (size_t i = 0; i < num; ++i) {
    /* As for optical records: copy the whole record, then replace its five text pointers with
       copies of their own. */
    c[i] = obs[i];
    c[i].perm_id = dup_or_null(obs[i].perm_id);
    c[i].prov_id = dup_or_null(obs[i].prov_id);
    c[i].trk_sub = dup_or_null(obs[i].trk_sub);
    c[i].obs_time = dup_or_null(obs[i].obs_time);
    c[i].remarks = dup_or_null(obs[i].remarks);
  }
  *out = c;
  *out_num = num;
  return 0;
}

/* ---- batch determination ----
 * Keeps what it was handed (the configuration record with the layers, bias
 * path and excluded bodies it points to, the first optical and radar records
 * with their texts, the counts) for the fake_last_* readers, then returns
 * three canned objects: "2024 AA" delivered, "2024 BB" failed with status 5,
 * "2024 CC" failed with status 12 and no text; warnings "orbit-7" and a NULL
 * entry. fake_determine_status sets the status returned with them (0 or -4);
 * any other status is returned alone, after the inputs were kept. */
static COdConfig g_last_config;
static COdWeightingLayer g_last_layers[8];
static char g_last_bias[512];
static int g_last_bias_null;
static int32_t g_last_perturbers[16];
static COpticalObservation g_last_optical[4];
static CRadarObservation g_last_radar[4];
/* Optical records, radar records and initial orbits, in that order. These are the full counts of
   the request, even where fewer records are kept. */
static size_t g_last_n[3];
static const KorvanisBuiltSystem* g_last_system;
FAKE_API void fake_determine_status(int status) { g_determine_status = status; }
FAKE_API const COdConfig* fake_last_config(void) { return &g_last_config; }
FAKE_API const COdWeightingLayer* fake_last_layer(int i) { return &g_last_layers[i]; }
/* Uses the separate flag to return NULL for "no path", which the copied text alone could not tell
   from an empty path. */
FAKE_API const char* fake_last_bias_path(void) { return g_last_bias_null ? NULL : g_last_bias; }
FAKE_API int32_t fake_last_perturber(int i) { return g_last_perturbers[i]; }
FAKE_API const COpticalObservation* fake_last_optical(int i) { return &g_last_optical[i]; }
FAKE_API const CRadarObservation* fake_last_radar(int i) { return &g_last_radar[i]; }
FAKE_API size_t fake_last_count(int which) { return g_last_n[which]; }
FAKE_API int fake_last_had_system(void) { return g_last_system != NULL; }
static void forget_determine_inputs(void) {
  g_last_n[0] = g_last_n[1] = g_last_n[2] = 0;
  g_last_system = NULL;
}

/* Turns a text pointer borrowed from the caller into an uncounted copy owned by the fake. Applying
   it to a slot that already owns its text would lose that text. */
static void keep_text(const char** slot) { *slot = *slot != NULL ? strdup(*slot) : NULL; }
static void drop_text(const char* p) { free((void*)p); }

static void keep_inputs(const COpticalObservation* obs, size_t n_obs, const CRadarObservation* radar, size_t n_radar,
                        size_t n_orbits, const COdConfig* config) {
  /* Releases the copies of the previous call first. Zeroing the records afterwards turns unused
     slots into NULL pointers, which free accepts on the next round. */
  for (int i = 0; i < 4; ++i) {
    COpticalObservation* o = &g_last_optical[i];
    const char* t[] = {o->perm_id, o->prov_id, o->trk_sub, o->obs_id, o->obs_sub_id, o->trk_id, o->mode, o->prog,
                       o->sys, o->obs_time, o->ast_cat, o->band, o->phot_cat, o->notes, o->remarks};
    for (size_t k = 0; k < sizeof t / sizeof t[0]; ++k) drop_text(t[k]);
    memset(o, 0, sizeof *o);
    CRadarObservation* r = &g_last_radar[i];
    drop_text(r->perm_id), drop_text(r->prov_id), drop_text(r->trk_sub), drop_text(r->obs_time), drop_text(r->remarks);
    memset(r, 0, sizeof *r);
  }
  for (size_t i = 0; i < n_obs && i < 4 && obs != NULL; ++i) {
    COpticalObservation* o = &g_last_optical[i];
    *o = obs[i];
    keep_text(&o->perm_id), keep_text(&o->prov_id), keep_text(&o->trk_sub), keep_text(&o->obs_id);
    keep_text(&o->obs_sub_id), keep_text(&o->trk_id), keep_text(&o->mode), keep_text(&o->prog), keep_text(&o->sys);
    keep_text(&o->obs_time), keep_text(&o->ast_cat), keep_text(&o->band), keep_text(&o->phot_cat);
    keep_text(&o->notes), keep_text(&o->remarks);
  }
  for (size_t i = 0; i < n_radar && i < 4 && radar != NULL; ++i) {
    CRadarObservation* r = &g_last_radar[i];
    *r = radar[i];
    keep_text(&r->perm_id), keep_text(&r->prov_id), keep_text(&r->trk_sub), keep_text(&r->obs_time);
    keep_text(&r->remarks);
  }
  g_last_n[0] = n_obs, g_last_n[1] = n_radar, g_last_n[2] = n_orbits;
  /* The pointers inside this copy still lead to the caller's memory. What they point to is copied
     below, so use fake_last_layer, fake_last_bias_path and fake_last_perturber once the call has
     returned. */
  g_last_config = *config;
  memset(g_last_layers, 0, sizeof g_last_layers);
  for (size_t i = 0; i < config->weighting.n_additional_layers && i < 8; ++i)
    g_last_layers[i] = config->weighting.additional_layers[i];
  g_last_bias_null = config->debiasing.bias_dat_path == NULL;
  snprintf(g_last_bias, sizeof g_last_bias, "%s", g_last_bias_null ? "" : config->debiasing.bias_dat_path);
  memset(g_last_perturbers, 0, sizeof g_last_perturbers);
  for (size_t i = 0; i < config->n_excluded_perturbers && i < 16; ++i)
    g_last_perturbers[i] = config->excluded_perturbers[i];
}

int32_t korvanis_determine(const KorvanisContext* ctx, const COpticalObservation* observations, size_t num_observations,
                           const CRadarObservation* radar, size_t num_radar, const COrbit* initial_orbits,
                           size_t num_initial_orbits, const COdConfig* config, CDetermineResults* out) {
  int status = scripted();
  /* Waits before the scripted status is applied, so even a call set to fail blocks first. The
     timeout status is -98 here. */
  if (wait_release() != 0) return -98;
  if (status != 0) return status;
  if (ctx == NULL || config == NULL || out == NULL) return -1;
  (void)initial_orbits;
  /* Clears the mark of an earlier handle call; the handle form sets it again after this function
     returns. */
  g_last_system = NULL;
  keep_inputs(observations, num_observations, radar, num_radar, num_initial_orbits, config);
  /* Full results are chosen before g_determine_status is read, so that control has no effect while
     they are switched on. */
  if (g_full_od_results) return determine_full(ctx, observations, num_observations, radar, num_radar, initial_orbits,
                                              num_initial_orbits, config, out);
  if (g_determine_status != 0 && g_determine_status != -4) return g_determine_status;
  CDetermineEntry* e = counted_calloc(3, sizeof *e);
  e[0].object_id = dup_counted("2024 AA");
  e[0].delivered = 1;
  COdResult* r = &e[0].result;
  r->orbit.epoch_mjd_tdb = 60000.5;
  const double state[6] = {1.5, -0.25, 0.125, 0.01, -0.02, 0.005};
  memcpy(r->orbit.state, state, sizeof state);
  r->orbit.origin_naif_id = 10;
  /* The same numbers go into the fit covariance and the orbit's own, from 1e-9 for the first
     element to 3.6e-8 for the last. */
  for (int k = 0; k < 36; ++k) r->covariance[k] = r->orbit.covariance[k] = (k + 1) * 1e-9;
  r->orbit.has_covariance = 1;
  r->iterations = 7;
  e[1].object_id = dup_counted("2024 BB");
  e[1].error = dup_counted("initial orbit determination failed: no triplet");
  e[1].status = 5;
  e[2].object_id = dup_counted("2024 CC");
  e[2].status = 12;
  out->entries = e;
  out->n_entries = 3;
  out->warnings = counted_calloc(2, sizeof(char*));
  out->warnings[0] = dup_counted("orbit-7");
  /* Two entries are announced but only the first is set; the second is the NULL from calloc. */
  out->n_warnings = 2;
  return g_determine_status;
}

int32_t korvanis_builtsystem_determine(const KorvanisBuiltSystem* system, const KorvanisContext* ctx,
                                       const COpticalObservation* observations, size_t num_observations,
                                       const CRadarObservation* radar, size_t num_radar, const COrbit* initial_orbits,
                                       size_t num_initial_orbits, const COdConfig* config, CDetermineResults* out) {
  if (system == NULL) return -1;
  __atomic_add_fetch(&g_handle_calls, 1, __ATOMIC_SEQ_CST);
  int32_t status = korvanis_determine(ctx, observations, num_observations, radar, num_radar, initial_orbits,
                                      num_initial_orbits, config, out);
  /* Must follow the call, because korvanis_determine sets it to NULL. It is set whatever the
     status, and is compared with NULL but not followed. */
  g_last_system = system;
  return status;
}

/* ---- ephemerides, impact probabilities and B-planes ----
 * Canned records with a distinct value in every field: entry r of orbit k at
 * observer j (r = k * n_observers + j), and one impact or B-plane record per
 * (method m, orbit k), methods outermost. The last request is kept for the
 * tests. fake_impact_mode: 0 normal; 1 the last record's method tag is 6;
 * 2 the last impact record's body id is 3, the last B-plane record's body name
 * is "Vulcan"; 3 the last B-plane record's orbit_index equals the orbit count. */
FAKE_API void fake_impact_mode(int mode) { g_impact_mode = mode; }
static CEphemerisConfig g_last_eph_config;
static CObserverState g_last_observers[4];
static CUncertaintyMethod g_last_methods[4];
static int32_t g_last_filter[8];
static double g_last_end;
FAKE_API void fake_last_ephemeris(CEphemerisConfig* config, CObserverState* observers, COrbit* orbits, size_t* n,
                                  int* used_handle) {
  *config = g_last_eph_config;
  /* The buffers must hold four observers, four orbits and three counts, whatever the size of the
     request. */
  memcpy(observers, g_last_observers, sizeof g_last_observers);
  memcpy(orbits, g_last_orbits, sizeof g_last_orbits);
  memcpy(n, g_last_request_n, sizeof g_last_request_n);
  *used_handle = g_last_used_handle;
}
FAKE_API void fake_last_impact(CUncertaintyMethod* methods, int32_t* filter, size_t* n, double* end, COrbit* orbits) {
  memcpy(methods, g_last_methods, sizeof g_last_methods);
  memcpy(filter, g_last_filter, sizeof g_last_filter);
  memcpy(n, g_last_request_n, sizeof g_last_request_n);
  *end = g_last_end;
  memcpy(orbits, g_last_orbits, sizeof g_last_orbits);
}

static int32_t fake_ephemeris_common(const COrbit* orbits, size_t n_orbits, const CObserverState* observers,
                                     size_t n_observers, const CEphemerisConfig* config, CEphemerisResult* out) {
  int status = scripted();
  if (status != 0) return status;
  g_last_eph_config = *config;
  /* The third count is set to 0 because an ephemeris request has no body filter; otherwise the
     number from an earlier impact call would remain. */
  g_last_request_n[0] = n_orbits, g_last_request_n[1] = n_observers, g_last_request_n[2] = 0;
  for (size_t i = 0; i < n_orbits && i < 4; ++i) g_last_orbits[i] = orbits[i];
  for (size_t i = 0; i < n_observers && i < 4; ++i) g_last_observers[i] = observers[i];
  const size_t n = n_orbits * n_observers;
  memset(out, 0, sizeof *out);
  out->entries = counted_calloc(n > 0 ? n : 1, sizeof(CEphemerisEntry));
  out->n_entries = n;
  for (size_t r = 0; r < n; ++r) {
    const size_t k = r / n_observers, j = r % n_observers;
    CEphemerisEntry* e = &out->entries[r];
    e->orbit_id = counted_text("orbit_%zu", k);
    e->epoch_mjd_tdb = observers[j].epoch_mjd_tdb + 0.001 * (double)k;
    /* Walks the doubles from ra_deg to sky_rate_deg_day, so these fields must lie next to each
       other. Entry 1 starts at 1000.5 and rises by 1 per field. */
    for (double* d = &e->ra_deg; d <= &e->sky_rate_deg_day; ++d) *d = 1000.0 * (double)r + (double)(d - &e->ra_deg) + 0.5;
    memcpy(e->obs_code, observers[j].obs_code, 4);
    /* Even entries have the plain covariance and odd ones the aberrated covariance, so no entry
       has both. */
    e->has_covariance = r % 2 == 0;
    e->has_aberrated_covariance = r % 2 == 1;
    for (int m = 0; m < 36; ++m) {
      /* An absent matrix is filled with -1 or -2 rather than zeros, so a reader that ignores the
         flag delivers visibly wrong numbers. */
      e->covariance[m] = e->has_covariance ? 100.0 * (double)r + m + 0.25 : -1.0;
      e->aberrated_covariance[m] = e->has_aberrated_covariance ? -100.0 * (double)r - m - 0.75 : -2.0;
    }
    for (int m = 0; m < 6; ++m) e->aberrated_state[m] = 50.0 * (double)r + m + 0.125;
  }
  out->sensitivity_rows = counted_calloc(2, sizeof(CSensitivityRow));
  out->n_sensitivity_rows = 2;
  for (size_t i = 0; i < 2; ++i) {
    CSensitivityRow* s = &out->sensitivity_rows[i];
    /* The ids are "orbit_+0" and "orbit_9": the first has an explicit sign, and the second names
       an index that is out of range for a request of fewer than ten orbits. */
    s->orbit_id = counted_text(i == 0 ? "orbit_+%zu" : "orbit_%zu", i == 0 ? 0 : 9);
    s->object_id = i == 0 ? NULL : dup_counted("engine-object");
    memcpy(s->obs_code, i == 0 ? "I41" : "500", 4);
    s->epoch_mjd_tdb = 60100.5 + (double)i;
    s->width = (uint8_t)(7 + i);
    /* One row carries only a jacobian and the other only a hessian, so both absent forms (NULL
       with length 0) occur. */
    if (i == 0) {
      s->jacobian = counted_calloc(3, sizeof(double));
      s->n_jacobian = 3;
      for (int m = 0; m < 3; ++m) s->jacobian[m] = 0.5 + m;
    } else {
      s->hessian = counted_calloc(2, sizeof(double));
      s->n_hessian = 2;
      for (int m = 0; m < 2; ++m) s->hessian[m] = -0.5 - m;
    }
    s->frame = 11, s->origin_naif_id = 12;
  }
  out->warnings = counted_calloc(2, sizeof(char*));
  out->n_warnings = 2;
  out->warnings[0] = dup_counted("light time did not converge");
  out->warnings[1] = NULL;
  return 0;
}

int32_t korvanis_generate_ephemeris(const KorvanisContext* ctx, const COrbit* orbits, size_t n_orbits,
                                    const CObserverState* observers, size_t n_observers,
                                    const CEphemerisConfig* config, CEphemerisResult* out) {
  if (wait_release() != 0) return -77;
  g_last_used_handle = 0;
  return fake_ephemeris_common(orbits, n_orbits, observers, n_observers, config, out);
}
int32_t korvanis_builtsystem_generate_ephemeris(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx,
                                                const COrbit* orbits, size_t n_orbits,
                                                const CObserverState* observers, size_t n_observers,
                                                const CEphemerisConfig* config, CEphemerisResult* out) {
  /* Like the handle form of propagation, this one does not wait for fake_release. */
  g_last_used_handle = 1;
  return fake_ephemeris_common(orbits, n_orbits, observers, n_observers, config, out);
}
void korvanis_ephemeris_result_free(CEphemerisResult* r) {
  if (r == NULL) return;
  for (size_t i = 0; r->entries != NULL && i < r->n_entries; ++i) free_counted(r->entries[i].orbit_id);
  free_counted(r->entries);
  for (size_t i = 0; r->sensitivity_rows != NULL && i < r->n_sensitivity_rows; ++i) {
    CSensitivityRow* s = &r->sensitivity_rows[i];
    free_counted(s->orbit_id);
    free_counted(s->object_id);
    free_counted(s->jacobian);
    free_counted(s->hessian);
  }
  free_counted(r->sensitivity_rows);
  for (size_t i = 0; r->warnings != NULL && i < r->n_warnings; ++i) free_counted(r->warnings[i]);
  free_counted(r->warnings);
  memset(r, 0, sizeof *r);
}

static int keep_impact_request(const COrbit* orbits, size_t n_orbits, const CUncertaintyMethod* methods,
                               size_t n_methods, const int32_t* filter, double end, size_t n_filter) {
  int status = scripted();
  if (status != 0) return status;
  /* Kept only when no failure is scripted, but before the check for empty methods, so a refusal
     for that reason still leaves the request readable. */
  g_last_request_n[0] = n_orbits, g_last_request_n[1] = n_methods, g_last_request_n[2] = n_filter;
  for (size_t i = 0; i < n_orbits && i < 4; ++i) g_last_orbits[i] = orbits[i];
  memset(g_last_methods, 0, sizeof g_last_methods);
  for (size_t i = 0; i < n_methods && i < 4; ++i) g_last_methods[i] = methods[i];
  memset(g_last_filter, 0, sizeof g_last_filter);
  for (size_t i = 0; filter != NULL && i < n_filter && i < 8; ++i) g_last_filter[i] = filter[i];
  g_last_end = end;
  if (n_methods == 0) {
    /* Only the message is set; the refusal itself is the -1 returned below, so the next call is
       not affected. */
    fake_fail(0, "methods array must be non-empty");
    return -1;
  }
  return 0;
}

int32_t korvanis_compute_impact_probabilities(const KorvanisContext* ctx, const COrbit* orbits, size_t n_orbits,
                                              const CUncertaintyMethod* methods, size_t n_methods,
                                              const int32_t* filter, double end, size_t n_filter, CImpactResult* out) {
  if (wait_release() != 0) return -77;
  int status = keep_impact_request(orbits, n_orbits, methods, n_methods, filter, end, n_filter);
  if (status != 0) return status;
  static const int32_t kBodies[3] = {399, 2000433, 10};
  static const char* kNames[3] = {"Earth", "asteroid_433", "Sun"};
  const size_t n = n_methods * n_orbits;
  out->records = n > 0 ? counted_calloc(n, sizeof(CImpactRecord)) : NULL;
  out->count = n;
  for (size_t r = 0; r < n; ++r) {
    /* Methods are outermost: with 3 orbits, record 5 belongs to method 1 and orbit 2. */
    const size_t m = r / n_orbits, k = r % n_orbits;
    CImpactRecord* c = &out->records[r];
    c->method_tag = methods[m].tag;
    c->orbit_id = counted_text("orbit_%zu", k);
    c->object_id = k == 0 ? NULL : dup_counted("engine-object");
    c->body = dup_counted(kNames[r % 3]);
    c->body_naif_id = kBodies[r % 3];
    c->epoch_mjd_tdb = 60000.5 + (double)r;
    /* Fills the doubles from miss_distance_au to skewness. The step is counted from epoch_mjd_tdb,
       so the values depend on the distance of each field from the epoch in the record. */
    for (double* d = &c->miss_distance_au; d <= &c->skewness; ++d) *d = 1000.0 * (double)r + (double)(d - &c->epoch_mjd_tdb) + 0.25;
    c->mc_n_samples = 1000 + r;
    c->mc_n_impacts = 7 + r;
    for (int q = 0; q < 6; ++q) c->gradient[q] = -10.0 * (double)r - q - 0.5;
    for (int q = 0; q < 36; ++q) c->distance_hessian[q] = 0.001 * (double)q + (double)r;
    c->agm_components = 40 + r;
  }
  /* The damaged value goes into the last record after all of them are filled, so it is met only
     after the valid ones. */
  if (n > 0 && g_impact_mode == 1) out->records[n - 1].method_tag = 6;
  if (n > 0 && g_impact_mode == 2) out->records[n - 1].body_naif_id = 3;
  return 0;
}
void korvanis_compute_impact_probabilities_result_free(CImpactResult* r) {
  if (r == NULL) return;
  for (size_t i = 0; r->records != NULL && i < r->count; ++i) {
    free_counted(r->records[i].orbit_id);
    free_counted(r->records[i].object_id);
    free_counted(r->records[i].body);
  }
  free_counted(r->records);
  r->records = NULL;
  r->count = 0;
}

int32_t korvanis_compute_b_planes(const KorvanisContext* ctx, const COrbit* orbits, size_t n_orbits,
                                  const CUncertaintyMethod* methods, size_t n_methods, const int32_t* filter,
                                  double end, size_t n_filter, CBPlaneResult* out) {
  /* Unlike the impact probabilities, this call does not wait when blocking is on. */
  int status = keep_impact_request(orbits, n_orbits, methods, n_methods, filter, end, n_filter);
  if (status != 0) return status;
  static const char* kNames[3] = {"Earth", "Moon", "asteroid_433"};
  const size_t n = n_methods * n_orbits;
  out->records = n > 0 ? counted_calloc(n, sizeof(CBPlaneRecord)) : NULL;
  out->count = n;
  for (size_t r = 0; r < n; ++r) {
    const size_t m = r / n_orbits, k = r % n_orbits;
    CBPlaneRecord* c = &out->records[r];
    c->method_tag = methods[m].tag;
    /* These records name their orbit by index and carry no id, which is why mode 3 can point one
       past the last orbit. */
    c->orbit_index = (int32_t)k;
    c->body = dup_counted(kNames[r % 3]);
    c->epoch_mjd_tdb = 60000.75 + (double)r;
    /* Relies on the doubles from b_dot_t_km to ip_linear being adjacent. The third of them in
       record 2 gets 200 + 2 + 0.125 = 202.125. */
    for (double* d = &c->b_dot_t_km; d <= &c->ip_linear; ++d) *d = 100.0 * (double)r + (double)(d - &c->b_dot_t_km) + 0.125;
  }
  if (n > 0 && g_impact_mode == 1) out->records[n - 1].method_tag = 6;
  if (n > 0 && g_impact_mode == 2) {
    /* The first text is released through the counter before it is replaced, so allocations and
       frees still balance. */
    free_counted(out->records[n - 1].body);
    out->records[n - 1].body = dup_counted("Vulcan");
  }
  if (n > 0 && g_impact_mode == 3) out->records[n - 1].orbit_index = (int32_t)n_orbits;
  return 0;
}
void korvanis_compute_b_planes_result_free(CBPlaneResult* r) {
  if (r == NULL) return;
  for (size_t i = 0; r->records != NULL && i < r->count; ++i) free_counted(r->records[i].body);
  free_counted(r->records);
  r->records = NULL;
  r->count = 0;
}

/* ---- sessions ----
 * A counted handle with a mask byte per observation and a history count;
 * refine waits for fake_release when blocking is on and answers the canned
 * fit of korvanis_refine; the history hands the same record back; diff gives
 * 0.5, 2, -3, 0.25, 0.125. fake_sessions_live counts handles not yet freed. */
struct FakeSession {
  /* The fixed mask array sets the limit of 64 observations that korvanis_session_new enforces. */
  size_t n_obs, n_history;
  uint8_t masks[64];
};
static long g_sessions_live;
FAKE_API long fake_sessions_live(void) { return __atomic_load_n(&g_sessions_live, __ATOMIC_SEQ_CST); }

KorvanisSession* korvanis_session_new(const COpticalObservation* obs, size_t n_obs, const COdConfig* config) {
  if (scripted() != 0) return NULL;
  /* An empty list is refused just like a NULL one. Only the number of observations is kept, not
     the records, so the caller's array is not needed afterwards. */
  if (obs == NULL || config == NULL || n_obs == 0 || n_obs > 64) return NULL;
  struct FakeSession* s = counted_calloc(1, sizeof *s);
  s->n_obs = n_obs;
  __atomic_add_fetch(&g_sessions_live, 1, __ATOMIC_SEQ_CST);
  return (KorvanisSession*)s;
}
void korvanis_session_free(KorvanisSession* session) {
  if (session == NULL) return;
  /* Subtracted once per non-NULL handle. g_sessions_live is not touched by fake_reset, so compare
     it with an earlier reading unless all sessions are closed. */
  __atomic_sub_fetch(&g_sessions_live, 1, __ATOMIC_SEQ_CST);
  free_counted(session);
}
size_t korvanis_session_n_observations(const KorvanisSession* s) {
  return s != NULL ? ((const struct FakeSession*)s)->n_obs : 0;
}
size_t korvanis_session_n_masked(const KorvanisSession* s) {
  size_t n = 0;
  /* Masks are 0 or 1, as set_mask writes them, so their sum is the number of masked observations. */
  for (size_t i = 0; s != NULL && i < ((const struct FakeSession*)s)->n_obs; ++i)
    n += ((const struct FakeSession*)s)->masks[i];
  return n;
}
size_t korvanis_session_n_active(const KorvanisSession* s) {
  return korvanis_session_n_observations(s) - korvanis_session_n_masked(s);
}
static char g_session_text[128];
/* Masking does not go through scripted(). An index outside the session changes no mask and returns
   -1 with a text naming the verb; for 3 observations the highest valid index is 2. */
static int32_t set_mask(KorvanisSession* session, size_t index, uint8_t value, const char* verb) {
  struct FakeSession* s = (struct FakeSession*)session;
  if (index >= s->n_obs) {
    snprintf(g_session_text, sizeof g_session_text, "%s index %zu out of bounds (session has %zu observations)",
             verb, index, s->n_obs);
    /* Stores a copy of the text as the last error without setting g_fail_status, so calls after
       this one are not made to fail. */
    replace(&g_fail_message, g_session_text);
    return -1;
  }
  s->masks[index] = value;
  return 0;
}
int32_t korvanis_session_mask(KorvanisSession* s, size_t index) { return set_mask(s, index, 1, "mask"); }
int32_t korvanis_session_unmask(KorvanisSession* s, size_t index) { return set_mask(s, index, 0, "unmask"); }
int32_t korvanis_session_unmask_all(KorvanisSession* session) {
  /* Clears all 64 bytes, the full size of the array, whatever the number of observations. */
  memset(((struct FakeSession*)session)->masks, 0, 64);
  return 0;
}
uint8_t korvanis_session_is_masked(const KorvanisSession* session, size_t index) {
  const struct FakeSession* s = (const struct FakeSession*)session;
  /* 255 cannot be mistaken for a mask value and covers both a NULL session and an index out of
     range. */
  return s == NULL || index >= s->n_obs ? 255 : s->masks[index];
}
size_t korvanis_session_history_len(const KorvanisSession* s) {
  return s != NULL ? ((const struct FakeSession*)s)->n_history : 0;
}
int32_t korvanis_session_refine(KorvanisSession* session, const KorvanisContext* ctx, COdResult* out) {
  int status = scripted();
  if (status != 0) return status;
  if (session == NULL || ctx == NULL || out == NULL) return -1;
  /* The history grows only after the wait has succeeded, so a timed-out or refused refinement
     leaves its length unchanged. */
  if (wait_release() != 0) return -77;
  ((struct FakeSession*)session)->n_history += 1;
  fill_od_result(out, 0);
  return 0;
}
int32_t korvanis_session_get_history(const KorvanisSession* session, size_t index, COdResult* out) {
  const struct FakeSession* s = (const struct FakeSession*)session;
  if (index >= s->n_history) {
    snprintf(g_session_text, sizeof g_session_text, "history index %zu out of bounds (history has %zu)", index,
             s->n_history);
    replace(&g_fail_message, g_session_text);
    return -1;
  }
  /* Any valid index gives the same fit, filled afresh, so each result fetched has to be released
     separately. */
  fill_od_result(out, 0);
  return 0;
}
int32_t korvanis_session_diff(const KorvanisSession* session, size_t prior_idx, CSessionDiff* out) {
  const struct FakeSession* s = (const struct FakeSession*)session;
  /* Needs at least one finished refinement: with an empty history even index 0 is refused. */
  if (prior_idx >= s->n_history) {
    snprintf(g_session_text, sizeof g_session_text, "prior_idx %zu out of bounds (history has %zu)", prior_idx,
             s->n_history);
    replace(&g_fail_message, g_session_text);
    return -1;
  }
  *out = (CSessionDiff){0.5, 2, -3, 0.25, 0.125};
  return 0;
}

/* ---- table writers ----
 * They write nothing and answer the scripted status, so that a refused write
 * can be asked for like any other engine failure. */
#define FAKE_WRITER(name, record)                                          \
  int32_t name(const char* path, const record* records, size_t n) {        \
    (void)path, (void)records, (void)n;                                    \
    return scripted();                                                     \
  }
/* The macro makes nine writers, three record types in three formats. They differ only in name and
   record type, and each counts as one call. */
FAKE_WRITER(korvanis_ephemeris_write_parquet, CEphemerisEntry)
FAKE_WRITER(korvanis_ephemeris_write_json, CEphemerisEntry)
FAKE_WRITER(korvanis_ephemeris_write_csv, CEphemerisEntry)
FAKE_WRITER(korvanis_events_write_parquet, CEventRecord)
FAKE_WRITER(korvanis_events_write_json, CEventRecord)
FAKE_WRITER(korvanis_events_write_csv, CEventRecord)
FAKE_WRITER(korvanis_residuals_write_parquet, CResidual)
FAKE_WRITER(korvanis_residuals_write_json, CResidual)
FAKE_WRITER(korvanis_residuals_write_csv, CResidual)
#undef FAKE_WRITER
int32_t korvanis_orbits_write_parquet(const char* path, const COrbitsBatch* batch) {
  (void)path, (void)batch;
  /* The batch is not read, so the writer answers the same for an empty or a damaged batch. */
  return scripted();
}
int32_t korvanis_orbits_write_json(const char* path, const COrbitsBatch* batch) {
  (void)path, (void)batch;
  return scripted();
}
int32_t korvanis_orbits_write_csv(const char* path, const COrbitsBatch* batch) {
  (void)path, (void)batch;
  return scripted();
}

/* ---- plan evaluation ----
 * The canned result answers the last planned list it was given, in reverse
 * order (so positions must be matched back), one candidate per record: field
 * values 1000 * (candidate + 1) + j for the j-th double of the record, radar
 * provenance "p{i}a", "p{i}b", mode 2; ephemeris rows 60000.25 + i, 10 + i,
 * -20 - i; orbit id "plan-orbit" (or the id given). fake_plan_mode 1: the
 * first candidate's kind byte is 2; 2: a radar candidate's mode is 5. The
 * station codes are kept as texts ("(null)" for none): the caller's go with the call. */
static CPlannedObservation g_last_planned[8];
/* Codes longer than 15 bytes are cut. */
static char g_last_planned_codes[8][16];
static size_t g_last_n_planned;
static CPlanConfig g_last_plan_config;
static int g_last_plan_id_null;
FAKE_API void fake_plan_mode(int mode) { g_plan_mode = mode; }
FAKE_API const CPlannedObservation* fake_last_planned(int i) { return &g_last_planned[i]; }
FAKE_API const char* fake_last_planned_code(int i) { return g_last_planned_codes[i]; }
FAKE_API size_t fake_last_n_planned(void) { return g_last_n_planned; }
FAKE_API const CPlanConfig* fake_last_plan_config(void) { return &g_last_plan_config; }
FAKE_API int fake_last_plan_id_null(void) { return g_last_plan_id_null; }

int32_t korvanis_evaluate_plan(const KorvanisContext* ctx, const COrbit* orbit, const char* orbit_id,
                               const CPlannedObservation* planned, size_t n_planned, const CPlanConfig* config,
                               CPlanResult* out) {
  int status = scripted();
  if (status != 0) return status;
  /* More than eight observations are refused because the arrays that keep the request have eight
     places. */
  if (ctx == NULL || orbit == NULL || planned == NULL || config == NULL || out == NULL || n_planned > 8) return -1;
  if (wait_release() != 0) return -77;
  /* The copied records still hold the caller's obs_code pointers; the texts copied next are what
     remains readable after the call. */
  memcpy(g_last_planned, planned, n_planned * sizeof *planned);
  for (size_t i = 0; i < n_planned; ++i)
    snprintf(g_last_planned_codes[i], sizeof g_last_planned_codes[i], "%s",
             planned[i].obs_code != NULL ? planned[i].obs_code : "(null)");
  g_last_n_planned = n_planned;
  g_last_plan_config = *config;
  g_last_plan_id_null = orbit_id == NULL;
  memset(out, 0, sizeof *out);
  out->orbit_id = dup_counted(orbit_id != NULL ? orbit_id : "plan-orbit");
  /* Writes ten consecutive doubles starting at prior_position_sigma_km, from 0.5 to 9.5, and so
     depends on the layout of the record. */
  double* summaries = &out->prior_position_sigma_km;
  for (int j = 0; j < 10; ++j) summaries[j] = 0.5 + j;
  out->active_width = 6;
  if (n_planned > 0) {
    out->candidates = counted_calloc(n_planned, sizeof(CPlanCandidate));
    out->n_candidates = n_planned;
  }
  for (size_t i = 0; i < n_planned; ++i) {
    /* With three planned observations, candidate 0 answers planned[2] and candidate 2 answers
       planned[0]. */
    const CPlannedObservation* p = &planned[n_planned - 1 - i];
    CPlanCandidate* c = &out->candidates[i];
    /* The position in the list is the j of the canned value, so radar_snr (j = 14) of the second
       candidate is 2014. */
    double* d[] = {&c->along_track_sigma_arcsec, &c->cross_track_sigma_arcsec, &c->ra_sigma_arcsec,
                   &c->dec_sigma_arcsec, &c->position_angle_deg, &c->marginal_volume_reduction,
                   &c->marginal_position_improvement, &c->post_along_track_sigma_arcsec,
                   &c->post_cross_track_sigma_arcsec, &c->cumulative_position_sigma_km,
                   &c->cumulative_velocity_sigma_m_s, &c->cumulative_semi_major_km, &c->cumulative_semi_minor_km,
                   &c->cumulative_log_det, &c->radar_snr, &c->radar_range_km};
    for (int j = 0; j < 16; ++j) *d[j] = 1000.0 * (double)(i + 1) + j;
    /* Copied unchanged from the planned record, so a caller can match a candidate back to its
       request by epoch and kind. */
    c->epoch_mjd_tdb = p->epoch_mjd_tdb;
    c->kind = (g_plan_mode == 1 && i == 0) ? 2 : p->kind;
    /* Alternates 7 and 0: the true value is nonzero but not 1. */
    c->observable = (uint8_t)(i % 2 == 0 ? 7 : 0);
    c->active_width = 40 + i;
    char code[16];
    snprintf(code, sizeof code, "S%zu", i);
    /* The code is made from the candidate's position ("S0", "S1") and is not the one requested, so
       a match by station code would fail. */
    c->obs_code = dup_counted(code);
    if (p->kind == 1) {
      c->radar_mode = g_plan_mode == 2 ? 5 : 2;
      c->radar_provenance = counted_calloc(2, sizeof(char*));
      c->n_radar_provenance = 2;
      snprintf(code, sizeof code, "p%zua", i);
      c->radar_provenance[0] = dup_counted(code);
      snprintf(code, sizeof code, "p%zub", i);
      c->radar_provenance[1] = dup_counted(code);
    } else {
      /* -1 stands for "no radar mode"; the provenance list stays NULL with length 0. */
      c->radar_mode = -1;
    }
  }
  out->ephemeris = counted_calloc(2, sizeof(CPlanEphemerisRow));
  out->n_ephemeris = 2;
  for (int i = 0; i < 2; ++i) out->ephemeris[i] = (CPlanEphemerisRow){60000.25 + i, 10.0 + i, -20.0 - i};
  /* One B-plane more than candidates: the prior's, then one after each. */
  out->bplanes = counted_calloc(n_planned + 1, sizeof(CBPlaneRecord));
  /* With two planned observations there are three B-planes: the first is named "Earth" and the
     others "Moon". */
  out->n_bplanes = n_planned + 1;
  for (size_t i = 0; i <= n_planned; ++i) {
    CBPlaneRecord* b = &out->bplanes[i];
    b->body = dup_counted(i == 0 ? "Earth" : "Moon");
    /* Fourteen consecutive doubles from epoch_mjd_tdb on are filled, so record 0 holds 100 to 113,
       its epoch included. */
    double* d = &b->epoch_mjd_tdb;
    for (int j = 0; j < 14; ++j) d[j] = 100.0 * (double)(i + 1) + j;
  }
  return 0;
}

void korvanis_plan_result_free(CPlanResult* r) {
  if (r == NULL) return;
  free_counted(r->orbit_id);
  for (size_t i = 0; r->candidates != NULL && i < r->n_candidates; ++i) {
    free_counted(r->candidates[i].obs_code);
    /* For a candidate without radar the length is 0, so the NULL list is not indexed. */
    for (size_t k = 0; k < r->candidates[i].n_radar_provenance; ++k) free_counted(r->candidates[i].radar_provenance[k]);
    free_counted(r->candidates[i].radar_provenance);
  }
  free_counted(r->candidates);
  free_counted(r->ephemeris);
  for (size_t i = 0; r->bplanes != NULL && i < r->n_bplanes; ++i) free_counted(r->bplanes[i].body);
  free_counted(r->bplanes);
  /* Pointers and counts are cleared so that a second release does nothing; the summary numbers
     stay in the record. */
  r->orbit_id = NULL;
  r->candidates = NULL;
  r->ephemeris = NULL;
  r->bplanes = NULL;
  r->n_candidates = r->n_ephemeris = r->n_bplanes = 0;
}
