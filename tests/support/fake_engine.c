/* A stand-in for libkorvanis that the Python module's tests load through
 * KORVANIS_LIB. Every export exists (the generated weak definitions); the few
 * defined here return canned records with a distinct value in every field,
 * count what they allocate and what is freed, and obey controls that the
 * tests reach through ctypes: a scripted failure, a reported ABI
 * (KORVANIS_FAKE_ABI), and calls that block until another thread releases
 * them, which shows whether the caller let go of the interpreter lock. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "korvanis.h"

#define FAKE_API __attribute__((visibility("default")))

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static long g_allocs, g_frees, g_calls;
static int g_fail_status;
static char* g_fail_message;
static int g_blocking, g_released, g_waiting;
static int g_versions_null[4];
static char* g_missing;
static char* g_default_dir;
static char g_last_paths[2][512];
static int g_last_refresh = -1, g_last_tier = -1;
static int g_describe_mode;
static int g_propagation_mode; /* see the propagation below */
static int g_impact_mode; /* see the ephemeris, impact and B-plane calls below */
static size_t g_last_n[3]; /* their last request: orbits, observers or methods, filter ids */
static int g_query_mode; /* see the kernel queries below */ /* 0 full record, 1 file entry without sha256, 2 status -5, 3 tier 3, 4 NULL arrays */

static char* dup_counted(const char* s) {
  char* p = strdup(s);
  if (p != NULL) __atomic_add_fetch(&g_allocs, 1, __ATOMIC_SEQ_CST);
  return p;
}
static void free_counted(void* p) {
  if (p == NULL) return;
  free(p);
  __atomic_add_fetch(&g_frees, 1, __ATOMIC_SEQ_CST);
}
static void replace(char** slot, const char* s) {
  free(*slot);
  *slot = s != NULL ? strdup(s) : NULL;
}

/* ---- controls ---- */
FAKE_API void fake_reset(void) {
  pthread_mutex_lock(&g_lock);
  g_allocs = g_frees = g_calls = 0;
  g_fail_status = 0;
  replace(&g_fail_message, NULL);
  g_blocking = g_released = 0;
  replace(&g_missing, NULL);
  replace(&g_default_dir, "/fake/default/data");
  for (int i = 0; i < 4; ++i) g_versions_null[i] = 0;
  g_last_paths[0][0] = g_last_paths[1][0] = 0;
  g_last_refresh = g_last_tier = -1;
  g_describe_mode = 0;
  g_query_mode = 0;
  g_propagation_mode = 0;
  g_impact_mode = 0;
  memset(g_last_n, 0, sizeof g_last_n);
  pthread_mutex_unlock(&g_lock);
}
FAKE_API void fake_counts(long* allocs, long* frees, long* calls) {
  *allocs = __atomic_load_n(&g_allocs, __ATOMIC_SEQ_CST);
  *frees = __atomic_load_n(&g_frees, __ATOMIC_SEQ_CST);
  *calls = __atomic_load_n(&g_calls, __ATOMIC_SEQ_CST);
}
/* Every faked call fails with `status` (pointer results: NULL) and leaves `message` (NULL: none) as the last error. */
FAKE_API void fake_fail(int status, const char* message) {
  g_fail_status = status;
  replace(&g_fail_message, message);
}
FAKE_API void fake_version_null(int field) { g_versions_null[field] = 1; }
/* Names separated by '\n'; NULL or "" for none. */
FAKE_API void fake_set_missing(const char* names) { replace(&g_missing, names); }
FAKE_API void fake_set_default_dir(const char* dir) { replace(&g_default_dir, dir); }
FAKE_API void fake_block(int on) {
  pthread_mutex_lock(&g_lock);
  g_blocking = on;
  g_released = 0;
  pthread_mutex_unlock(&g_lock);
}
FAKE_API int fake_waiting(void) {
  pthread_mutex_lock(&g_lock);
  int w = g_waiting;
  pthread_mutex_unlock(&g_lock);
  return w;
}
FAKE_API void fake_release(void) {
  pthread_mutex_lock(&g_lock);
  g_released = 1;
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_lock);
}
FAKE_API const char* fake_last_path(int i) { return g_last_paths[i]; }
FAKE_API int fake_last_refresh(void) { return g_last_refresh; }
FAKE_API int fake_last_tier(void) { return g_last_tier; }

/* Waits (at most 10 s) for fake_release when blocking is on; 0 when released in time. */
static int wait_release(void) {
  pthread_mutex_lock(&g_lock);
  int rc = 0;
  if (g_blocking) {
    g_waiting = 1;
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    while (!g_released && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&g_cond, &g_lock, &until);
    g_waiting = 0;
  }
  pthread_mutex_unlock(&g_lock);
  return rc == 0 ? 0 : -1;
}

static int scripted(void) {
  __atomic_add_fetch(&g_calls, 1, __ATOMIC_SEQ_CST);
  return g_fail_status;
}

/* ---- exports ---- */
static long g_abi_calls;
FAKE_API long fake_abi_calls(void) { return __atomic_load_n(&g_abi_calls, __ATOMIC_SEQ_CST); }
int32_t korvanis_abi_version(void) {
  __atomic_add_fetch(&g_abi_calls, 1, __ATOMIC_SEQ_CST);
  const char* abi = getenv("KORVANIS_FAKE_ABI");
  return abi != NULL ? (int32_t)atoi(abi) : KORVANIS_ABI_VERSION;
}
const char* korvanis_last_error(void) { return g_fail_message; }
void korvanis_string_free(char* s) { free_counted(s); }

char* korvanis_version_string(void) {
  if (scripted() != 0) return NULL;
  return dup_counted("korvanis fake 0.0.0\n  engine: stand-in\n");
}
int32_t korvanis_versions(CVersions* out) {
  int status = scripted();
  if (status != 0) return status;
  static const char* const kValues[4] = {"core-1.2.3", "pelmondrie-4.5.6", "tarsk-7.8.9", "fesko-10.11.12"};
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
  memset(v, 0, sizeof *v);
}

char* korvanis_default_data_dir(void) {
  if (scripted() != 0 || g_default_dir == NULL) return NULL;
  return dup_counted(g_default_dir);
}

int32_t korvanis_missing_data_files(CMissingDataFiles* out) {
  if (g_missing == NULL || g_missing[0] == 0) return 0;
  size_t n = 1;
  for (const char* p = g_missing; *p; ++p) n += *p == '\n';
  out->names = calloc(n, sizeof(char*));
  __atomic_add_fetch(&g_allocs, 1, __ATOMIC_SEQ_CST);
  const char* start = g_missing;
  for (size_t i = 0; i < n; ++i) {
    const char* end = strchr(start, '\n');
    size_t len = end != NULL ? (size_t)(end - start) : strlen(start);
    char* name = malloc(len + 1);
    memcpy(name, start, len);
    name[len] = 0;
    out->names[i] = name;
    __atomic_add_fetch(&g_allocs, 1, __ATOMIC_SEQ_CST);
    start = end != NULL ? end + 1 : start + len;
  }
  out->count = n;
  return 0;
}
void korvanis_missing_data_files_free(CMissingDataFiles* files) {
  for (size_t i = 0; i < files->count; ++i) free_counted(files->names[i]);
  free_counted(files->names);
  files->names = NULL;
  files->count = 0;
}

int32_t korvanis_download_data(const char* data_dir) {
  if (wait_release() != 0) return -77;
  snprintf(g_last_paths[0], sizeof g_last_paths[0], "%s", data_dir != NULL ? data_dir : "<null>");
  return scripted();
}

static KorvanisContext* new_context(void) {
  __atomic_add_fetch(&g_allocs, 1, __ATOMIC_SEQ_CST);
  return (KorvanisContext*)malloc(16);
}
KorvanisContext* korvanis_context_new_minimal(const char* de440_path, const char* gm_path) {
  snprintf(g_last_paths[0], sizeof g_last_paths[0], "%s", de440_path);
  snprintf(g_last_paths[1], sizeof g_last_paths[1], "%s", gm_path);
  return scripted() != 0 ? NULL : new_context();
}
KorvanisContext* korvanis_context_from_data_dir_with(const char* data_dir, const CDataDirOptions* options) {
  if (wait_release() != 0) return NULL;
  snprintf(g_last_paths[0], sizeof g_last_paths[0], "%s", data_dir != NULL ? data_dir : "<null>");
  g_last_refresh = options->refresh;
  g_last_tier = options->tier;
  return scripted() != 0 ? NULL : new_context();
}
void korvanis_context_free(KorvanisContext* context) { free_counted(context); }

/* Formats the MJD and scale so that a test can see both crossed the boundary. */
int32_t korvanis_mjd_to_iso(double mjd, int32_t scale, char* out, size_t out_len) {
  int status = scripted();
  if (status != 0) return status;
  snprintf(out, out_len, "fake:%d:%.17g", scale, mjd);
  return 0;
}
int32_t korvanis_iso_to_mjd(const char* iso, int32_t scale, double* out) {
  int status = scripted();
  if (status != 0) return status;
  *out = (double)strlen(iso) + 1000.0 * scale;
  return 0;
}
int32_t korvanis_eigenvector_max_6x6(const double* matrix, double* eigenvalue_out, double* eigenvector_out) {
  int status = scripted();
  if (status != 0) return status;
  *eigenvalue_out = matrix[0];
  for (int i = 0; i < 6; ++i) eigenvector_out[i] = i == 0 ? 1.0 : 0.0;
  return 0;
}

__attribute__((constructor)) static void fake_init(void) { fake_reset(); }

/* Counted handles that remember their key, so that a description can echo it. */
struct FakeSystem {
  int32_t tier, frame;
  double divisor;
};
FAKE_API void fake_describe_mode(int mode) { g_describe_mode = mode; }

int32_t korvanis_builtsystem_new(const KorvanisContext* context, int32_t tier, int32_t frame, KorvanisBuiltSystem** out,
                                 double encounter_timescale_divisor) {
  int status = scripted();
  if (status != 0) return status;
  __atomic_add_fetch(&g_allocs, 1, __ATOMIC_SEQ_CST);
  struct FakeSystem* h = malloc(sizeof *h);
  h->tier = tier;
  h->frame = frame;
  h->divisor = encounter_timescale_divisor > 0 ? encounter_timescale_divisor : 1000.0;
  *out = (KorvanisBuiltSystem*)h;
  return 0;
}
int32_t korvanis_builtsystem_new_for_od(const KorvanisContext* context, int32_t tier, KorvanisBuiltSystem** out) {
  return korvanis_builtsystem_new(context, tier, 1, out, 1000.0);
}
void korvanis_builtsystem_free(KorvanisBuiltSystem* handle) { free_counted(handle); }

static void* counted_calloc(size_t n, size_t size) {
  __atomic_add_fetch(&g_allocs, 1, __ATOMIC_SEQ_CST);
  return calloc(n, size);
}

int32_t korvanis_builtsystem_describe(const KorvanisBuiltSystem* handle, CBuiltSystemDescription* out) {
  const struct FakeSystem* h = (const struct FakeSystem*)handle;
  if (g_describe_mode == 2) return -5;
  out->force_model = g_describe_mode == 3 ? 3u : (uint32_t)h->tier;
  out->frame = (uint32_t)h->frame;
  out->encounter_timescale_divisor = h->divisor;
  out->relativistic = 1;
  out->asteroids = 0;
  out->has_bpc = 1;
  out->perturber_origin_count = 3;
  out->kernel_count = 3;
  if (g_describe_mode == 4) return 0; /* counts without arrays */
  out->perturber_origins = counted_calloc(3, sizeof(int32_t));
  out->perturber_origins[0] = 10;
  out->perturber_origins[1] = 399;
  out->perturber_origins[2] = 5;
  out->kernels = counted_calloc(3, sizeof(CKernelManifestEntry));
  out->kernels[0] = (CKernelManifestEntry){0, 0, dup_counted("/k/de440.bsp"),
                                           g_describe_mode == 1 ? NULL : dup_counted("ab12"), 123456789, NULL};
  out->kernels[1] = (CKernelManifestEntry){4, 2, NULL, NULL, 0, dup_counted("observatories")};
  /* In memory: the path and name pointers are set but must not be read. */
  out->kernels[2] = (CKernelManifestEntry){2, 1, dup_counted("/ignored"), NULL, 7, dup_counted("ignored")};
  return 0;
}
void korvanis_builtsystem_description_free(CBuiltSystemDescription* d) {
  if (d == NULL) return;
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
  memcpy(target, g_last_target, sizeof g_last_target);
  *count = g_last_count;
}

int32_t korvanis_get_states(const KorvanisContext* ctx, int32_t target, int32_t center, const double* epochs,
                            size_t n, uint32_t frame, CStateResult* out) {
  int status = scripted();
  if (status != 0) return status;
  if (ctx == NULL || epochs == NULL || out == NULL) return -1;
  out->states = n > 0 ? counted_calloc(n, sizeof(CState)) : NULL;
  out->count = n;
  for (size_t i = 0; i < n; ++i) {
    CState* s = &out->states[i];
    s->epoch_mjd_tdb = epochs[i] + 0.5;
    for (int k = 0; k < 6; ++k) s->state[k] = target * 1000.0 + center + 0.125 * k + 0.0625 * i;
    s->frame = frame;
    s->center_naif_id = center;
  }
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
  size_t n = n_codes * n_epochs;
  out->observers = n > 0 ? counted_calloc(n, sizeof(CObserverState)) : NULL;
  out->count = n;
  for (size_t c = 0; c < n_codes; ++c)
    for (size_t j = 0; j < n_epochs; ++j) {
      CObserverState* o = &out->observers[c * n_epochs + j];
      strncpy(o->obs_code, codes[c], 3);
      o->epoch_mjd_tdb = epochs[j] + 0.25;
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
  g_last_target[0] = rep;
  g_last_target[1] = frame;
  g_last_target[2] = origin;
  g_last_count = n;
  for (size_t i = 0; i < n; ++i) {
    out[i] = in[i];
    out[i].epoch_mjd_tdb = in[i].epoch_mjd_tdb + 0.25;
    for (int k = 0; k < 6; ++k) out[i].elements[k] = in[i].elements[k] + 1000.0;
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
 * kind 9; 6 every joint query fails (-8). */
static CPropagationOptions g_last_options;
static int32_t g_last_naif[2][8];
static COrbit g_last_orbits[4];
static size_t g_last_orbit_count;
static double g_last_epochs[8];
static size_t g_last_epoch_count;
static int g_last_used_handle;
FAKE_API void fake_propagation_mode(int mode) { g_propagation_mode = mode; }
FAKE_API void fake_last_propagation(CPropagationOptions* options, int32_t* naif, COrbit* orbits, size_t* n_orbits,
                                    double* epochs, size_t* n_epochs, int* used_handle) {
  *options = g_last_options;
  memcpy(naif, g_last_naif, sizeof g_last_naif);
  memcpy(orbits, g_last_orbits, sizeof g_last_orbits);
  *n_orbits = g_last_orbit_count;
  memcpy(epochs, g_last_epochs, sizeof g_last_epochs);
  *n_epochs = g_last_epoch_count;
  *used_handle = g_last_used_handle;
}

static char* counted_text(const char* fmt, size_t a) {
  char buf[64];
  snprintf(buf, sizeof buf, fmt, a);
  return dup_counted(buf);
}

static int32_t fake_propagate_common(const COrbit* orbits, size_t n_orbits, const double* epochs, size_t n_epochs,
                                     const CPropagationOptions* options, CPropagationResult* out) {
  int status = scripted();
  if (status != 0) return status;
  g_last_options = *options;
  memset(g_last_naif, 0, sizeof g_last_naif);
  for (size_t i = 0; i < options->n_excluded_perturbers && i < 8; ++i)
    g_last_naif[0][i] = options->excluded_perturbers_naif[i];
  for (size_t i = 0; i < options->events.n_body_filter && i < 8; ++i)
    g_last_naif[1][i] = options->events.body_filter_naif[i];
  g_last_options.excluded_perturbers_naif = NULL;
  g_last_options.events.body_filter_naif = NULL;
  g_last_orbit_count = n_orbits;
  for (size_t i = 0; i < n_orbits && i < 4; ++i) g_last_orbits[i] = orbits[i];
  g_last_epoch_count = n_epochs;
  for (size_t i = 0; i < n_epochs && i < 8; ++i) g_last_epochs[i] = epochs[i];
  static const int32_t kOrigins[3] = {10, 399, 2000433};
  const size_t n = n_orbits * n_epochs;
  memset(out, 0, sizeof *out);
  out->rows = counted_calloc(n > 0 ? n : 1, sizeof(CPropagationRow));
  out->n_rows = n;
  out->object_ids = counted_calloc(n > 0 ? n : 1, sizeof(char*));
  for (size_t r = 0; r < n; ++r) {
    const size_t k = r / n_epochs, j = r % n_epochs;
    CPropagationRow* row = &out->rows[r];
    row->epoch_mjd_tdb = epochs[j] + 0.001 * (double)k;
    for (int m = 0; m < 6; ++m) row->state[m] = 1000.0 * (double)k + 10.0 * (double)j + m + 0.5;
    row->origin_naif_id = kOrigins[r % 3];
    row->frame = (uint32_t)((k + j) % 3);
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
    row->resolved_kind = (uint8_t)(r % 6);
    if (r == 1) {
      row->has_non_grav_cross = 1;
      for (int m = 0; m < 18; ++m) row->non_grav_cross[m] = 300.0 + m;
    }
    if (r == 0) {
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
  out->n_events = 2;
  out->events = counted_calloc(2, sizeof(CEventRecord));
  for (size_t e = 0; e < 2; ++e) {
    CEventRecord* ev = &out->events[e];
    double* first = &ev->epoch_mjd_tdb;
    /* Every double of the record in turn gets its own value. */
    for (double* d = first; d <= &ev->ip_mc; ++d)
      if ((char*)d != (char*)&ev->previous_kind && (char*)d != (char*)&ev->n_periapses) *d = 100.0 * (double)e + (double)(d - first) + 0.5;
    ev->event_type = dup_counted(e == 0 ? "periapsis" : "covariance_regime_change");
    ev->orbit_id = e == 0 ? counted_text("orbit_+%zu", n_orbits > 1 ? 1 : 0) : dup_counted("mystery");
    ev->object_id = dup_counted("engine-object");
    ev->body = dup_counted(e == 0 ? "Earth" : "");
    ev->body_naif_id = e == 0 ? 2000433 : -1;
    ev->n_periapses = e == 0 ? 3 : -3;
    ev->previous_kind = e == 0 ? 2 : 255;
    ev->regime_resolved_kind = e == 0 ? 5 : 7;
  }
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
  out->retained = counted_calloc(1, 8);
  /* The sizes of the grid, for the series and joint queries. */
  ((uint32_t*)out->retained)[0] = (uint32_t)n_orbits;
  ((uint32_t*)out->retained)[1] = (uint32_t)n_epochs;
  return 0;
}

int32_t korvanis_propagate(const KorvanisContext* ctx, const COrbit* orbits, size_t n_orbits, const double* epochs,
                           size_t n_epochs, const CPropagationOptions* options, CPropagationResult* out) {
  if (wait_release() != 0) return -77;
  g_last_used_handle = 0;
  return fake_propagate_common(orbits, n_orbits, epochs, n_epochs, options, out);
}
int32_t korvanis_builtsystem_propagate(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx,
                                       const COrbit* orbits, size_t n_orbits, const double* epochs, size_t n_epochs,
                                       const CPropagationOptions* options, CPropagationResult* out) {
  g_last_used_handle = 1;
  return fake_propagate_common(orbits, n_orbits, epochs, n_epochs, options, out);
}
void korvanis_propagation_result_free(CPropagationResult* r) {
  if (r == NULL) return;
  for (size_t i = 0; r->rows != NULL && i < r->n_rows; ++i) {
    free_counted(r->rows[i].state_param_cross);
    free_counted(r->rows[i].param_pair_cross);
  }
  free_counted(r->rows);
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
  memset(r, 0, sizeof *r);
}

int32_t korvanis_propagation_covariance_series_cartesian(const CPropagationResult* result, size_t k,
                                                         CTaggedCovarianceSeries** out) {
  *out = NULL;
  if (result == NULL || result->retained == NULL) return -1;
  const uint32_t n_orbits = ((const uint32_t*)result->retained)[0], n_epochs = ((const uint32_t*)result->retained)[1];
  if (k >= n_orbits) return -2;
  if (k == 0 && (g_propagation_mode == 3 || g_propagation_mode == 4)) {
    fake_fail(0, g_propagation_mode == 3 ? "no initial covariance" : "sensitivity data do not match");
    return g_propagation_mode == 3 ? -3 : -2;
  }
  /* Orbit 1 gets one entry fewer than its rows. */
  const size_t count = k == 1 && n_epochs > 0 ? n_epochs - 1 : n_epochs;
  CTaggedCovarianceSeries* s = counted_calloc(1, sizeof *s);
  s->entries = counted_calloc(count > 0 ? count : 1, sizeof(CTaggedCovariance));
  s->count = count;
  for (size_t i = 0; i < count; ++i) {
    CTaggedCovariance* t = &s->entries[i];
    const double base = 10000.0 * (double)k + 100.0 * (double)i;
    t->epoch_mjd_tdb = base;
    for (int m = 0; m < 6; ++m) t->state[m] = base + m + 0.5;
    for (int m = 0; m < 36; ++m) t->matrix[m] = base + m + 0.25;
    t->kind = (uint8_t)((k + i) % 6);
    t->has_mc_seed = i == 0;
    t->mc_seed = i == 0 ? 12345678901234567ull + k : 99;
    t->has_mean_shift_prop = i == 1;
    t->has_mean_shift_input = i == 0;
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
  if (g_propagation_mode == 6) {
    fake_fail(0, "orbit or epoch index out of range");
    return -8;
  }
  if (i == 0) {
    out->has_non_grav_cross = 1;
    for (int m = 0; m < 18; ++m) out->non_grav_cross[m] = 500.0 + 100.0 * (double)k + m;
  }
  out->state_param_cross = counted_calloc(1, sizeof(CStateParamCross));
  out->state_param_cross[0].column.kind = 1; /* DT */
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
  memcpy(observers, g_last_observers, sizeof g_last_observers);
  memcpy(orbits, g_last_orbits, sizeof g_last_orbits);
  memcpy(n, g_last_n, sizeof g_last_n);
  *used_handle = g_last_used_handle;
}
FAKE_API void fake_last_impact(CUncertaintyMethod* methods, int32_t* filter, size_t* n, double* end, COrbit* orbits) {
  memcpy(methods, g_last_methods, sizeof g_last_methods);
  memcpy(filter, g_last_filter, sizeof g_last_filter);
  memcpy(n, g_last_n, sizeof g_last_n);
  *end = g_last_end;
  memcpy(orbits, g_last_orbits, sizeof g_last_orbits);
}

static int32_t fake_ephemeris_common(const COrbit* orbits, size_t n_orbits, const CObserverState* observers,
                                     size_t n_observers, const CEphemerisConfig* config, CEphemerisResult* out) {
  int status = scripted();
  if (status != 0) return status;
  g_last_eph_config = *config;
  g_last_n[0] = n_orbits, g_last_n[1] = n_observers, g_last_n[2] = 0;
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
    for (double* d = &e->ra_deg; d <= &e->sky_rate_deg_day; ++d) *d = 1000.0 * (double)r + (double)(d - &e->ra_deg) + 0.5;
    memcpy(e->obs_code, observers[j].obs_code, 4);
    e->has_covariance = r % 2 == 0;
    e->has_aberrated_covariance = r % 2 == 1;
    for (int m = 0; m < 36; ++m) {
      e->covariance[m] = e->has_covariance ? 100.0 * (double)r + m + 0.25 : -1.0;
      e->aberrated_covariance[m] = e->has_aberrated_covariance ? -100.0 * (double)r - m - 0.75 : -2.0;
    }
    for (int m = 0; m < 6; ++m) e->aberrated_state[m] = 50.0 * (double)r + m + 0.125;
  }
  out->sensitivity_rows = counted_calloc(2, sizeof(CSensitivityRow));
  out->n_sensitivity_rows = 2;
  for (size_t i = 0; i < 2; ++i) {
    CSensitivityRow* s = &out->sensitivity_rows[i];
    s->orbit_id = counted_text(i == 0 ? "orbit_+%zu" : "orbit_%zu", i == 0 ? 0 : 9);
    s->object_id = i == 0 ? NULL : dup_counted("engine-object");
    memcpy(s->obs_code, i == 0 ? "I41" : "500", 4);
    s->epoch_mjd_tdb = 60100.5 + (double)i;
    s->width = (uint8_t)(7 + i);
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
  g_last_n[0] = n_orbits, g_last_n[1] = n_methods, g_last_n[2] = n_filter;
  for (size_t i = 0; i < n_orbits && i < 4; ++i) g_last_orbits[i] = orbits[i];
  memset(g_last_methods, 0, sizeof g_last_methods);
  for (size_t i = 0; i < n_methods && i < 4; ++i) g_last_methods[i] = methods[i];
  memset(g_last_filter, 0, sizeof g_last_filter);
  for (size_t i = 0; filter != NULL && i < n_filter && i < 8; ++i) g_last_filter[i] = filter[i];
  g_last_end = end;
  if (n_methods == 0) {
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
    const size_t m = r / n_orbits, k = r % n_orbits;
    CImpactRecord* c = &out->records[r];
    c->method_tag = methods[m].tag;
    c->orbit_id = counted_text("orbit_%zu", k);
    c->object_id = k == 0 ? NULL : dup_counted("engine-object");
    c->body = dup_counted(kNames[r % 3]);
    c->body_naif_id = kBodies[r % 3];
    c->epoch_mjd_tdb = 60000.5 + (double)r;
    for (double* d = &c->miss_distance_au; d <= &c->skewness; ++d) *d = 1000.0 * (double)r + (double)(d - &c->epoch_mjd_tdb) + 0.25;
    c->mc_n_samples = 1000 + r;
    c->mc_n_impacts = 7 + r;
    for (int q = 0; q < 6; ++q) c->gradient[q] = -10.0 * (double)r - q - 0.5;
    for (int q = 0; q < 36; ++q) c->distance_hessian[q] = 0.001 * (double)q + (double)r;
    c->agm_components = 40 + r;
  }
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
    c->orbit_index = (int32_t)k;
    c->body = dup_counted(kNames[r % 3]);
    c->epoch_mjd_tdb = 60000.75 + (double)r;
    for (double* d = &c->b_dot_t_km; d <= &c->ip_linear; ++d) *d = 100.0 * (double)r + (double)(d - &c->b_dot_t_km) + 0.125;
  }
  if (n > 0 && g_impact_mode == 1) out->records[n - 1].method_tag = 6;
  if (n > 0 && g_impact_mode == 2) {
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
