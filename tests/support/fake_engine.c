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
static int g_determine_status; /* returned by the batch determination with its entries */
static void forget_determine_inputs(void);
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
  g_determine_status = 0;
  forget_determine_inputs();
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

/* ---- observations ----
 * korvanis_read_ades keeps the text it was given (fake_last_text) and returns
 * canned records: optical 0 has a distinct value in every field, optical 1
 * leaves every optional field absent (n_stars -5) and carries an invalid UTF-8
 * byte in its obs_time; radar 0 is a delay with numbers in the Doppler pair
 * too, radar 1 a Doppler with a 4-byte receiver, radar 2 kind 2 with com 7.
 * Copies of caller arrays are deep and counted, like every canned record. */
static char* g_last_text;
FAKE_API const char* fake_last_text(void) { return g_last_text; }

static const char* dup_or_null(const char* s) { return s != NULL ? dup_counted(s) : NULL; }

static void free_optical_texts(COpticalObservation* o) {
  const char* texts[] = {o->perm_id, o->prov_id, o->trk_sub, o->obs_id, o->obs_sub_id, o->trk_id, o->mode, o->prog,
                         o->sys, o->obs_time, o->ast_cat, o->band, o->phot_cat, o->notes, o->remarks};
  for (size_t k = 0; k < sizeof texts / sizeof texts[0]; ++k) free_counted((void*)texts[k]);
}

int32_t korvanis_read_ades(const char* text, COpticalObservation** out_obs, size_t* out_num_obs,
                           CRadarObservation** out_radar, size_t* out_num_radar) {
  int status = scripted();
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

int32_t korvanis_observations_from_array(const COpticalObservation* obs, size_t num, COpticalObservation** out,
                                         size_t* out_num) {
  int status = scripted();
  if (out == NULL || out_num == NULL) return -1;
  *out = NULL;
  *out_num = 0;
  if (status != 0) return status;
  if (num == 0) return 0;
  if (obs == NULL) return -1;
  COpticalObservation* c = counted_calloc(num, sizeof *c);
  for (size_t i = 0; i < num; ++i) {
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

void korvanis_observations_free(COpticalObservation* obs, size_t num) {
  if (obs == NULL) return;
  for (size_t i = 0; i < num; ++i) free_optical_texts(&obs[i]);
  free_counted(obs);
}

void korvanis_radar_observations_free(CRadarObservation* obs, size_t num) {
  if (obs == NULL) return;
  for (size_t i = 0; i < num; ++i) {
    free_counted((void*)obs[i].perm_id);
    free_counted((void*)obs[i].prov_id);
    free_counted((void*)obs[i].trk_sub);
    free_counted((void*)obs[i].obs_time);
    free_counted((void*)obs[i].remarks);
  }
  free_counted(obs);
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
static size_t g_last_n[3];
static const KorvanisBuiltSystem* g_last_system;
FAKE_API void fake_determine_status(int status) { g_determine_status = status; }
FAKE_API const COdConfig* fake_last_config(void) { return &g_last_config; }
FAKE_API const COdWeightingLayer* fake_last_layer(int i) { return &g_last_layers[i]; }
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

static void keep_text(const char** slot) { *slot = *slot != NULL ? strdup(*slot) : NULL; }
static void drop_text(const char* p) { free((void*)p); }

static void keep_inputs(const COpticalObservation* obs, size_t n_obs, const CRadarObservation* radar, size_t n_radar,
                        size_t n_orbits, const COdConfig* config) {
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
  if (wait_release() != 0) return -98;
  if (status != 0) return status;
  if (ctx == NULL || config == NULL || out == NULL) return -1;
  (void)initial_orbits;
  g_last_system = NULL;
  keep_inputs(observations, num_observations, radar, num_radar, num_initial_orbits, config);
  if (g_determine_status != 0 && g_determine_status != -4) return g_determine_status;
  CDetermineEntry* e = counted_calloc(3, sizeof *e);
  e[0].object_id = dup_counted("2024 AA");
  e[0].delivered = 1;
  COdResult* r = &e[0].result;
  r->orbit.epoch_mjd_tdb = 60000.5;
  const double state[6] = {1.5, -0.25, 0.125, 0.01, -0.02, 0.005};
  memcpy(r->orbit.state, state, sizeof state);
  r->orbit.origin_naif_id = 10;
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
  out->n_warnings = 2;
  return g_determine_status;
}

int32_t korvanis_builtsystem_determine(const KorvanisBuiltSystem* system, const KorvanisContext* ctx,
                                       const COpticalObservation* observations, size_t num_observations,
                                       const CRadarObservation* radar, size_t num_radar, const COrbit* initial_orbits,
                                       size_t num_initial_orbits, const COdConfig* config, CDetermineResults* out) {
  int32_t status = korvanis_determine(ctx, observations, num_observations, radar, num_radar, initial_orbits,
                                      num_initial_orbits, config, out);
  g_last_system = system;
  return status;
}

void korvanis_determine_results_free(CDetermineResults* results) {
  if (results == NULL) return;
  for (size_t i = 0; i < results->n_entries && results->entries != NULL; ++i) {
    free_counted(results->entries[i].object_id);
    free_counted(results->entries[i].error);
  }
  free_counted(results->entries);
  for (size_t i = 0; i < results->n_warnings && results->warnings != NULL; ++i) free_counted(results->warnings[i]);
  free_counted(results->warnings);
  memset(results, 0, sizeof *results);
}
