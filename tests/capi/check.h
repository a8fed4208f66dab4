/* Checks for the C tests of the public interface: a failed check is counted
 * and reported with its place, and the test's main returns the count. */
#ifndef KORVANIS_TESTS_CAPI_CHECK_H
#define KORVANIS_TESTS_CAPI_CHECK_H

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "korvanis.h"

static int failures = 0;

#define CHECK(cond, ...)                                         \
  do {                                                           \
    if (!(cond)) {                                               \
      ++failures;                                                \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                              \
      fputc('\n', stderr);                                       \
    }                                                            \
  } while (0)

static inline int same_text(const char* got, const char* want) {
  return got != NULL && strcmp(got, want) == 0;
}

static inline int starts_with(const char* got, const char* prefix) {
  return got != NULL && strncmp(got, prefix, strlen(prefix)) == 0;
}

/* A context over the sample data directory `dir` with an Approximate force
 * model in the ICRF and one for orbit determination; 0 when all three were
 * made (a failure is counted and reported). */
static inline int open_sample_system(const char* dir, KorvanisContext** ctx, KorvanisBuiltSystem** handle,
                                     KorvanisBuiltSystem** od_handle) {
  const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  *ctx = korvanis_context_from_data_dir_with(dir, &data);
  CHECK(*ctx != NULL, "sample context: %s", korvanis_last_error());
  if (*ctx == NULL) return -1;
  CHECK(korvanis_builtsystem_new(*ctx, 0, 0, handle, 0.0) == 0, "handle: %s", korvanis_last_error());
  CHECK(korvanis_builtsystem_new_for_od(*ctx, 0, od_handle) == 0, "handle: %s", korvanis_last_error());
  return *handle != NULL && *od_handle != NULL ? 0 : -1;
}

/* A plain optical observation from F51 on 2024-01-(i+1) at midnight, ra
 * 10 + 0.1 i and dec -5 degrees, every optional value absent (0 <= i < 9). */
static inline COpticalObservation f51_observation(int i) {
  static const char* times[9] = {"2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", "2024-01-03T00:00:00Z",
                                 "2024-01-04T00:00:00Z", "2024-01-05T00:00:00Z", "2024-01-06T00:00:00Z",
                                 "2024-01-07T00:00:00Z", "2024-01-08T00:00:00Z", "2024-01-09T00:00:00Z"};
  COpticalObservation o;
  memset(&o, 0, sizeof o);
  memcpy(o.stn, "F51", 4);
  o.obs_time = times[i];
  o.ra = 10.0 + 0.1 * i;
  o.dec = -5.0;
  o.ctr = o.pos1 = o.pos2 = o.pos3 = NAN;
  o.rms_ra = o.rms_dec = o.rms_corr = o.mag = o.rms_mag = NAN;
  o.phot_ap = o.log_snr = o.seeing = o.exp = o.rms_fit = NAN;
  o.n_stars = -1;
  return o;
}

/* A Doppler measurement, Goldstone (253) to the Green Bank receiver (251) at
 * 8560 MHz on 2011-09-14, -1234.5 Hz with a 0.1 Hz sigma, no delay. */
static inline CRadarObservation goldstone_doppler(void) {
  CRadarObservation r;
  memset(&r, 0, sizeof r);
  memcpy(r.trx, "253", 4);
  memcpy(r.rcv, "251", 4);
  r.obs_time = "2011-09-14T07:00:00Z";
  r.kind = KORVANIS_RADAR_KIND_DOPPLER;
  r.delay = r.rms_delay = NAN;
  r.doppler = -1234.5;
  r.rms_doppler = 0.1;
  r.frq = 8560.0;
  r.log_snr = NAN;
  return r;
}

#define KORVANIS_TEXT_OR_NULL(s) ((s) != NULL ? (s) : "(null)")
#define CHECK_LAST_ERROR(want)                                                          \
  CHECK(same_text(korvanis_last_error(), want), "last error \"%s\", want \"%s\"", \
        KORVANIS_TEXT_OR_NULL(korvanis_last_error()), want)
#define CHECK_LAST_ERROR_PREFIX(want)                                                       \
  CHECK(starts_with(korvanis_last_error(), want), "last error \"%s\", want \"%s...\"", \
        KORVANIS_TEXT_OR_NULL(korvanis_last_error()), want)

#endif
