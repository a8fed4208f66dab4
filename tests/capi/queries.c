/* State and observer queries through the C interface: public header and shared
 * library only. The Earth's barycentric state is checked against jplephem's
 * segment states of the sample kernel (de405_reference.txt). */
#include "korvanis.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

/* The macro has to expand to a string literal, because the path is joined to it at compile time. */
static const char kDataDir[] = KORVANIS_SAMPLE_DATA_DIR "/datadir";
static const char kReference[] = KORVANIS_SAMPLE_DATA_DIR "/de405_reference.txt";
static const char kSpk[] = KORVANIS_SAMPLE_DATA_DIR "/de405.bsp";
static const char kGm[] = KORVANIS_SAMPLE_DATA_DIR "/gm_de405.tpc";

/* Library states are in AU and AU/day, while the reference is in km and km/s. This constant and
   kDay convert between the two. */
static const double kAuKm = 149597870.7;
static const double kDay = 86400.0;

/* jplephem's state (km, km/s) of one kernel segment at an epoch; 0 when absent. */
static int reference_segment(int target, int center, double mjd, double out[6]) {
  FILE* f = fopen(kReference, "r");
  if (f == NULL) return 0;
  /* Room for the three characters that %3s may store and the terminator. */
  char kind[4];
  int t, c;
  double m, s[6];
  int found = 0;
  /* Reads the tag that opens a line. %3s skips leading white space, so after a complete J record
     the next read starts on the following line without consuming the newline first. */
  while (fscanf(f, "%3s", kind) == 1) {
    if (strcmp(kind, "J") == 0) {
      /* All nine fields must convert. A malformed or truncated record ends the search with found
         still 0, so the caller reports a missing reference. */
      if (fscanf(f, "%d %d %lf %lf %lf %lf %lf %lf %lf", &t, &c, &m, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5]) != 9)
        break;
      /* The epoch is compared exactly. That works because 51544.5, 40400.0 and 52912.0 have exact
         binary forms, so the same decimal text parses to the same double. */
      if (t == target && c == center && m == mjd) {
        memcpy(out, s, sizeof s);
        found = 1;
        break;
      }
    } else {
      /* An int, so that EOF stays distinct from every character value. The loop drops the rest of
         a line with another tag, whatever its length. */
      int ch;
      while ((ch = fgetc(f)) != '\n' && ch != EOF) {
      }
    }
  }
  fclose(f);
  return found;
}

/* Returns NULL after recording the failed check, so main tests the pointer before use. The caller
   releases the context with korvanis_context_free. */
static KorvanisContext* sample_context(void) {
  const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* ctx = korvanis_context_from_data_dir_with(kDataDir, &options);
  CHECK(ctx != NULL, "sample context: %s", korvanis_last_error());
  return ctx;
}

/* Compares positions and velocities as vector distances rather than component by component, then
   checks the frame, center and epoch echoed in each record. */
static void earth_agrees_with_jplephem(const KorvanisContext* ctx) {
  const double epochs[] = {51544.5, 40400.0, 52912.0};
  enum { n = sizeof epochs / sizeof epochs[0] };
  CStateResult out = {NULL, 0};
  const int32_t status = korvanis_get_states(ctx, 399, 0, epochs, n, 0, &out);
  CHECK(status == 0, "status %d: %s", status, korvanis_last_error());
  if (status != 0) return;
  CHECK(out.count == n, "count %zu", out.count);
  /* Bounded by n as well, since a wrong count has only been recorded and must not index past
     epochs. */
  for (size_t i = 0; i < out.count && i < n; ++i) {
    double emb[6], earth[6];
    /* The kernel has no direct segment from the solar system barycentre (0) to the Earth (399).
       The reference is the sum of two: 3 about 0, then 399 about 3. */
    CHECK(reference_segment(3, 0, epochs[i], emb) && reference_segment(399, 3, epochs[i], earth),
          "no reference at %.1f", epochs[i]);
    double dp = 0, dv = 0;
    for (int k = 0; k < 3; ++k) {
      /* The sum is formed in km before scaling. Velocity also needs seconds per day: 29.78 km/s /
         149597870.7 * 86400 is about 0.0172 AU/day. */
      const double p = (emb[k] + earth[k]) / kAuKm, v = (emb[k + 3] + earth[k + 3]) / kAuKm * kDay;
      dp += (out.states[i].state[k] - p) * (out.states[i].state[k] - p);
      dv += (out.states[i].state[k + 3] - v) * (out.states[i].state[k + 3] - v);
    }
    /* dp is a squared distance in AU, so the root is scaled back to km. The limit of 1e-6 km is
       one millimetre, roughly 7e-15 of the Earth's distance from the Sun and so close to double
       rounding. */
    CHECK(sqrt(dp) * kAuKm < 1e-6, "Earth at %.1f off by %g km", epochs[i], sqrt(dp) * kAuKm);
    CHECK(sqrt(dv) / kDay * kAuKm < 1e-9, "Earth velocity at %.1f off by %g km/s", epochs[i],
          sqrt(dv) / kDay * kAuKm);
    CHECK(out.states[i].epoch_mjd_tdb == epochs[i], "epoch %.17g", out.states[i].epoch_mjd_tdb);
    CHECK(out.states[i].frame == 0 && out.states[i].center_naif_id == 0, "frame %u center %d",
          out.states[i].frame, out.states[i].center_naif_id);
  }
  korvanis_state_result_free(&out);
  /* The release call takes the record's address and clears both fields, leaving no dangling
     pointer behind. */
  CHECK(out.states == NULL && out.count == 0, "after free");

  /* The Earth about the Sun in the ecliptic: frame and center as requested. */
  CStateResult helio = {NULL, 0};
  CHECK(korvanis_get_states(ctx, 399, 10, epochs, n, 1, &helio) == 0, "%s", korvanis_last_error());
  CHECK(helio.count == n && helio.states[0].frame == 1 && helio.states[0].center_naif_id == 10, "heliocentric");
  /* Near the ecliptic plane, about 1 AU out. */
  CHECK(fabs(helio.states[0].state[2]) < 1e-3, "ecliptic z %g", helio.states[0].state[2]);
  korvanis_state_result_free(&helio);

  /* Zero epochs is a valid request: it succeeds with a null array and count 0, so there is nothing
     to release. */
  CStateResult none = {NULL, 0};
  CHECK(korvanis_get_states(ctx, 301, 399, epochs, 0, 0, &none) == 0, "%s", korvanis_last_error());
  CHECK(none.states == NULL && none.count == 0, "empty result");
}

/* Asks for two codes at three epochs, checks the layout of the flat result, and then tests the
   geocentre and a ground site against independent expectations. */
static void observers(const KorvanisContext* ctx) {
  const char* codes[] = {"568", "500"};
  const double epochs[] = {60000.1, 60000.73, 60400.0};
  CObserverResult out = {NULL, 0};
  int32_t status = korvanis_get_observers(ctx, codes, 2, epochs, 3, 0, 0, &out);
  CHECK(status == 0, "status %d: %s", status, korvanis_last_error());
  if (status != 0) return;
  CHECK(out.count == 6, "count %zu", out.count);
  /* Code by code, epoch by epoch. */
  for (size_t i = 0; i < out.count; ++i) {
    const CObserverState* s = &out.observers[i];
    /* With three epochs per code, record i belongs to code i / 3 and epoch i % 3. Record 4, for
       example, is "500" at 60000.73. */
    CHECK(strcmp(s->obs_code, codes[i / 3]) == 0, "record %zu code %s", i, s->obs_code);
    CHECK(s->epoch_mjd_tdb == epochs[i % 3], "record %zu epoch %.17g", i, s->epoch_mjd_tdb);
    CHECK(s->frame == 0 && s->origin_naif_id == 0, "record %zu frame %u origin %d", i, s->frame, s->origin_naif_id);
  }
  /* Mauna Kea's nights begin at local noon; the geocentre has none. */
  CHECK(out.observers[0].observing_night == 20230224, "night %d", out.observers[0].observing_night);
  /* MJD 60000 is 25 February 2023. Hawaii runs about ten hours behind, so 60000.1 falls in the
     afternoon of the 24th and 60000.73 in the morning of the 25th, before noon. Both belong to the
     night of the 24th. */
  CHECK(out.observers[1].observing_night == 20230224, "night %d", out.observers[1].observing_night);
  /* Record 3 is the first one of code "500"; -1 marks a place without an observing night. */
  CHECK(out.observers[3].observing_night == -1, "geocentre night %d", out.observers[3].observing_night);

  /* The geocentre is the Earth's barycentric state. */
  CStateResult earth = {NULL, 0};
  CHECK(korvanis_get_states(ctx, 399, 0, epochs, 3, 0, &earth) == 0, "%s", korvanis_last_error());
  for (size_t i = 0; i < 3 && earth.count == 3; ++i) {
    for (int k = 0; k < 6; ++k) {
      /* A relative bound of 1e-15 allows only a few units in the last place. The comparison is <=
         so that a component that is exactly zero on both sides passes. */
      CHECK(fabs(out.observers[3 + i].state[k] - earth.states[i].state[k]) <= 1e-15 * fabs(earth.states[i].state[k]),
            "geocentre %zu element %d", i, k);
    }
  }
  korvanis_state_result_free(&earth);
  /* Released only now, because the comparison above still reads records 3 to 5. */
  korvanis_observer_result_free(&out);
  CHECK(out.observers == NULL && out.count == 0, "after free");

  /* About the Earth in the ecliptic, a site sits on the Earth's surface. */
  CObserverResult topo = {NULL, 0};
  /* A count of 1 passes only "568", this time in frame 1 about origin 399, which makes the state
     geocentric. */
  status = korvanis_get_observers(ctx, codes, 1, epochs, 3, 1, 399, &topo);
  CHECK(status == 0 && topo.count == 3, "status %d: %s", status, korvanis_last_error());
  for (size_t i = 0; i < topo.count; ++i) {
    const double* p = topo.observers[i].state;
    const double km = sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) * kAuKm;
    /* The Earth's radius runs from about 6357 km at the poles to 6378 km at the equator; the upper
       limit leaves room for the altitude of a mountain site. */
    CHECK(km > 6356.0 && km < 6384.0, "site %g km from the geocentre", km);
    const double* v = p + 3;
    const double kms = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) * kAuKm / kDay;
    /* Rotation carries a point on the equator at about 0.465 km/s, and less by the cosine of the
       latitude elsewhere. A result near zero would mean the rotation was left out, one near 30
       km/s that the Earth's orbital motion was left in. */
    CHECK(kms > 0.3 && kms < 0.47, "site speed %g km/s", kms);
    CHECK(topo.observers[i].frame == 1 && topo.observers[i].origin_naif_id == 399, "frame/origin");
  }
  korvanis_observer_result_free(&topo);
}

/* Goes through the failing calls of both queries and compares each status and message. Both
   results start with marker values, so that a write by a failing call shows up in the checks after
   each group. */
static void refusals(const KorvanisContext* ctx, const KorvanisContext* minimal) {
  const double epochs[] = {60000.0};
  const char* codes[] = {"568"};
  CObserverState sentinel_record;
  /* Only the address of this record matters; its contents are never read. The markers must not
     reach a release function, since the library did not allocate them. */
  CObserverResult out = {&sentinel_record, 77};
  CStateResult states = {NULL, 55};

  CHECK(korvanis_get_observers(NULL, codes, 1, epochs, 1, 0, 0, &out) == -1, "null ctx");
  CHECK_LAST_ERROR("null context pointer");
  CHECK(korvanis_get_observers(ctx, NULL, 1, epochs, 1, 0, 0, &out) == -1, "null codes");
  CHECK_LAST_ERROR("null obs_codes pointer");
  CHECK(korvanis_get_observers(ctx, codes, 1, NULL, 1, 0, 0, &out) == -1, "null epochs");
  CHECK_LAST_ERROR("null epochs pointer");
  CHECK(korvanis_get_observers(ctx, codes, 1, epochs, 1, 0, 0, NULL) == -1, "null out");
  CHECK_LAST_ERROR("null result_out pointer");
  /* The null comes second, so the test also covers entries after a good first one. */
  const char* with_null[] = {"568", NULL};
  CHECK(korvanis_get_observers(ctx, with_null, 2, epochs, 1, 0, 0, &out) == -1, "null code");
  CHECK_LAST_ERROR("null observatory code string");
  /* The bytes '5' and '6' take indices 0 and 1, which puts the invalid byte at index 2, as the
     message says. */
  const char* bad_utf8[] = {"56\xff"};
  CHECK(korvanis_get_observers(ctx, bad_utf8, 1, epochs, 1, 0, 0, &out) == -1, "bad UTF-8");
  CHECK_LAST_ERROR("invalid UTF-8 in observatory code: invalid utf-8 sequence of 1 bytes from index 2");
  CHECK(korvanis_get_observers(ctx, codes, 1, epochs, 1, 4, 0, &out) == -1, "frame 4");
  CHECK_LAST_ERROR("Invalid argument: unknown frame code: 4");
  /* Id 3 is the Earth-Moon barycentre. The kernel uses it as a segment center, yet it is not
     accepted as an observer origin. */
  CHECK(korvanis_get_observers(ctx, codes, 1, epochs, 1, 0, 3, &out) == -1, "origin 3");
  CHECK_LAST_ERROR("unknown NAIF id for observer origin: 3");
  CHECK(korvanis_get_observers(ctx, codes, 1, epochs, 1, 0, 499, &out) == -1, "origin 499");
  CHECK_LAST_ERROR("unknown NAIF id for observer origin: 499");
  /* Context failures keep their own status. */
  const char* unknown[] = {"568", "XYZ"};
  CHECK(korvanis_get_observers(ctx, unknown, 2, epochs, 1, 0, 0, &out) == -1, "unknown code");
  CHECK_LAST_ERROR("Invalid argument: unknown observatory code: XYZ");
  /* Code 3 is a known frame, unlike 4 above, but observers cannot be rotated into it. It still
     gives -1, whereas korvanis_get_states reports an unsupported rotation as -2. */
  CHECK(korvanis_get_observers(ctx, codes, 1, epochs, 1, 3, 0, &out) == -1, "galactic");
  CHECK_LAST_ERROR("Invalid argument: unsupported observer frame transition: ICRF -> Galactic (only ICRF <-> "
                   "EclipticJ2000 is implemented)");
  CHECK(korvanis_get_observers(minimal, codes, 1, epochs, 1, 0, 0, &out) == -2, "no registry");
  CHECK_LAST_ERROR("Data unavailable: observatory code registry not loaded in EphemerisData");
  /* A non-finite epoch is the caller's error, which no kernel could serve. */
  const double nan_epoch[] = {NAN};
  CHECK(korvanis_get_observers(ctx, codes, 1, nan_epoch, 1, 1, 10, &out) == -1, "NaN epoch");
  CHECK_LAST_ERROR("epoch 0 is not finite: NaN");
  /* A finite epoch goes first, so the index in the message has to be that of the offending entry. */
  const double infinite_epoch[] = {60000.0, INFINITY};
  CHECK(korvanis_get_observers(ctx, codes, 1, infinite_epoch, 2, 1, 10, &out) == -1, "infinite epoch");
  CHECK_LAST_ERROR("epoch 1 is not finite: inf");
  /* One check covers all the observer calls above, as they share the same result record. */
  CHECK(out.observers == &sentinel_record && out.count == 77, "observer result touched by a failure");

  CHECK(korvanis_get_states(NULL, 399, 0, epochs, 1, 0, &states) == -1, "null ctx");
  CHECK_LAST_ERROR("null context pointer");
  CHECK(korvanis_get_states(ctx, 399, 0, NULL, 1, 0, &states) == -1, "null epochs");
  CHECK_LAST_ERROR("null epochs pointer");
  CHECK(korvanis_get_states(ctx, 399, 0, epochs, 1, 0, NULL) == -1, "null out");
  CHECK_LAST_ERROR("null result_out pointer");
  CHECK(korvanis_get_states(ctx, 3, 0, epochs, 1, 0, &states) == -1, "target 3");
  CHECK_LAST_ERROR("unknown target NAIF id: 3");
  CHECK(korvanis_get_states(ctx, 399, 2000000, epochs, 1, 0, &states) == -1, "center 2000000");
  CHECK_LAST_ERROR("unknown center NAIF id: 2000000");
  CHECK(korvanis_get_states(ctx, 399, 0, epochs, 1, 9, &states) == -1, "frame 9");
  CHECK_LAST_ERROR("Invalid argument: unknown frame code: 9");
  /* Every context failure is -2, whatever its kind. */
  CHECK(korvanis_get_states(ctx, 301, 399, epochs, 1, 2, &states) == -2, "ITRF93");
  CHECK_LAST_ERROR_PREFIX("Invalid argument: Unsupported frame rotation: ICRF");
  /* The first epoch is covered and the second is not, so one bad epoch fails the whole request.
     The message names center 3 although 399 was asked for, because the Moon's segment is stored
     relative to 3. */
  const double far[] = {60000.0, 120000.0};
  CHECK(korvanis_get_states(ctx, 301, 399, far, 2, 0, &states) == -2, "uncovered");
  CHECK_LAST_ERROR("Data unavailable: No SPK segment covers epoch MJD TDB 120000 for target=301, center=3");
  /* The minimal context was given only one planetary kernel and a GM file, so it has no data for
     this asteroid. */
  CHECK(korvanis_get_states(minimal, 2000433, 10, epochs, 1, 0, &states) == -2, "no asteroid kernel");
  CHECK_LAST_ERROR_PREFIX("Data unavailable: ");
  CHECK(korvanis_get_states(ctx, 399, 0, nan_epoch, 1, 0, &states) == -1, "NaN epoch");
  CHECK_LAST_ERROR("epoch 0 is not finite: NaN");
  const double minus_infinite_epoch[] = {60000.0, -INFINITY};
  CHECK(korvanis_get_states(ctx, 399, 0, minus_infinite_epoch, 2, 0, &states) == -1, "-inf epoch");
  CHECK_LAST_ERROR("epoch 1 is not finite: -inf");
  CHECK(states.states == NULL && states.count == 55, "state result touched by a failure");

  /* Counts whose arrays cannot exist, refused before anything is allocated or
   * read: an input array no memory could hold (-1), or input arrays that could
   * exist with more states than memory holds (-5). */
  static const struct {
    /* The expected texts spell out SIZE_MAX as a 64-bit value. 2^58 doubles take 2^61 bytes, which
       still fits in size_t, so an overflow test alone would not refuse them. 2^32 codes times 2^32
       epochs is 2^64, which wraps to 0 if multiplied unchecked. */
    size_t n_codes, n_epochs; /* n_codes 0: korvanis_get_states */
    int32_t status;
    const char* text;
  } counts[] = {
      {0, SIZE_MAX, -1, "epochs_mjd_tdb: length 18446744073709551615 cannot be held in memory"},
      {0, (size_t)1 << 58, -1, "epochs_mjd_tdb: length 288230376151711744 cannot be held in memory"},
      {SIZE_MAX, 1, -1, "obs_codes: length 18446744073709551615 cannot be held in memory"},
      {SIZE_MAX, 0, -1, "obs_codes: length 18446744073709551615 cannot be held in memory"},
      {1, (size_t)1 << 58, -1, "epochs_mjd_tdb: length 288230376151711744 cannot be held in memory"},
      {(size_t)1 << 32, (size_t)1 << 32, -5,
       "n_codes × n_epochs = 4294967296 × 4294967296 is too large: the observer states cannot be "
       "allocated"},
  };
  for (size_t i = 0; i < sizeof counts / sizeof counts[0]; ++i) {
    /* The arrays passed hold a single element whatever the count claims, so the library must
       refuse before it reads beyond the first. */
    const int32_t status = counts[i].n_codes == 0
                               ? korvanis_get_states(ctx, 399, 0, epochs, counts[i].n_epochs, 0, &states)
                               : korvanis_get_observers(ctx, codes, counts[i].n_codes, epochs, counts[i].n_epochs, 0,
                                                        0, &out);
    CHECK(status == counts[i].status, "count case %zu: status %d", i, (int)status);
    CHECK_LAST_ERROR(counts[i].text);
  }
  CHECK(out.observers == &sentinel_record && out.count == 77 && states.states == NULL && states.count == 55,
        "results touched by a refused count");

  /* The release functions accept NULL and zeroed records. */
  korvanis_observer_result_free(NULL);
  korvanis_state_result_free(NULL);
  CObserverResult zero_obs = {NULL, 0};
  CStateResult zero_states = {NULL, 0};
  korvanis_observer_result_free(&zero_obs);
  korvanis_state_result_free(&zero_states);
  /* Released a second time on purpose: a cleared record may be passed again. */
  korvanis_state_result_free(&zero_states);
  CHECK(zero_obs.observers == NULL && zero_obs.count == 0 && zero_states.states == NULL && zero_states.count == 0,
        "zeroed records");
}

int main(void) {
  KorvanisContext* ctx = sample_context();
  /* Built from two kernel files alone, without an observatory registry; refusals needs such a
     context for its missing-data cases. */
  KorvanisContext* minimal = korvanis_context_new_minimal(kSpk, kGm);
  CHECK(minimal != NULL, "minimal context: %s", korvanis_last_error());
  if (ctx == NULL || minimal == NULL) return 1;
  earth_agrees_with_jplephem(ctx);
  observers(ctx);
  refusals(ctx, minimal);
  /* The contexts go last, after every test that borrows them. */
  korvanis_context_free(minimal);
  korvanis_context_free(ctx);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    /* A fixed 1 rather than the count, since an exit status usually keeps only the low eight bits
       and 256 failures would read as success. */
    return 1;
  }
  return 0;
}
