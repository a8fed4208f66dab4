/* The C interface frame as a host sees it: public header, shared library only. */
#include "korvanis.h"

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "check.h"

/* Each test calls the exported functions with good and bad arguments and compares status, outputs
   and last error. The tests run one after another on one thread and share its message, so the
   check for an untouched state has to run first. Outputs are preset to marker values, which shows
   whether a refused call wrote to them. Some refusals store no message; for these a call with a
   bad time scale first leaves a known text, which must still be there afterwards. Comparisons go
   through this absolute tolerance, which a NaN always fails. */
static int near(double got, double want, double tol) { return fabs(got - want) <= tol; }

/* ---- versions ---------------------------------------------------------- */

static void test_versions(void) {
  /* The function gives the number built into the loaded library and the macro the one this program
     was compiled with; checking both catches a header and a library that do not belong together. */
  CHECK(korvanis_abi_version() == 1000, "abi %d", (int)korvanis_abi_version());
  CHECK(KORVANIS_ABI_VERSION == 1000, "header abi %d", KORVANIS_ABI_VERSION);

  char* report = korvanis_version_string();
  CHECK(same_text(report,
                  "korvanis-core 0.10.2\n"
                  "pelmondrie    1.24.0-dev\n"
                  "tarsk         1.18.0-dev\n"
                  "fesko         1.13.0"),
        "report \"%s\"", report ? report : "(null)");
  /* The caller owns the report and hands it back through the library's own release function, which
     also accepts NULL. */
  korvanis_string_free(report);
  korvanis_string_free(NULL);

  CVersions v;
  memset(&v, 0, sizeof v);
  CHECK(korvanis_versions(&v) == 0, "versions failed");
  CHECK(same_text(v.korvanis_core, "0.10.2"), "core");
  CHECK(same_text(v.pelmondrie, "1.24.0-dev"), "pelmondrie");
  CHECK(same_text(v.tarsk, "1.18.0-dev"), "tarsk");
  CHECK(same_text(v.fesko, "1.13.0"), "fesko");
  korvanis_versions_free(&v);
  CHECK(!v.korvanis_core && !v.pelmondrie && !v.tarsk && !v.fesko, "fields not reset");
  korvanis_versions_free(&v); /* released twice: nothing left to release */
  korvanis_versions_free(NULL);

  CHECK(korvanis_versions(NULL) == -1, "NULL out accepted");
  CHECK_LAST_ERROR("korvanis_versions: `out` is null");
}

/* ---- last error and missing files per thread ----------------------------- */

struct ThreadReport {
  int fresh_empty;   /* last error was "" before any failure */
  int missing_ok;    /* empty missing-files record before any failure */
  /* The text is copied into the report because the message belongs to the worker thread and cannot
     be used once that thread has ended. */
  char after[128];   /* its own failure message */
};

static void* other_thread(void* arg) {
  struct ThreadReport* r = (struct ThreadReport*)arg;
  const char* fresh = korvanis_last_error();
  r->fresh_empty = fresh != NULL && fresh[0] == '\0';
  /* The bogus pointer and count must both be overwritten. A call that returned 0 without touching
     the record would fail the check, and the pointer is never followed. */
  CMissingDataFiles m = {(char**)1, 7};
  r->missing_ok = korvanis_missing_data_files(&m) == 0 && m.names == NULL && m.count == 0;
  /* The timestamp takes 20 characters and a NUL, so 4 bytes are too few and the thread gets a
     failure message of its own. */
  char buf[4];
  korvanis_mjd_to_iso(60310.0, 0, buf, sizeof buf);
  snprintf(r->after, sizeof r->after, "%s", korvanis_last_error());
  return NULL;
}

static void test_last_error_per_thread(void) {
  const char* fresh = korvanis_last_error();
  CHECK(fresh != NULL && fresh[0] == '\0', "fresh thread: \"%s\"", fresh ? fresh : "(null)");
  double mjd = 0.0;
  /* This message serves as the marker for the rest of the function: it is compared again after
     successful calls, after another thread's failure and after a refusal that stores nothing. */
  CHECK(korvanis_iso_to_mjd("2024-01-01T00:00:00Z", 7, &mjd) == -1, "scale 7 accepted");
  const char* first = "unknown time scale: 7 (expected 0=UTC, 1=TDB)";
  CHECK_LAST_ERROR(first);

  /* Successful calls leave the message alone. */
  CHECK(korvanis_iso_to_mjd("2024-01-01T00:00:00Z", 0, &mjd) == 0, "valid timestamp refused");
  CVersions v;
  CHECK(korvanis_versions(&v) == 0, "versions failed");
  korvanis_versions_free(&v);
  CHECK_LAST_ERROR(first);

  struct ThreadReport r;
  /* Zeroed flags read as failures, so a thread that never ran cannot pass the checks. */
  memset(&r, 0, sizeof r);
  pthread_t t;
  CHECK(pthread_create(&t, NULL, other_thread, &r) == 0, "pthread_create");
  /* The report lives on this stack and the worker writes to it, so it may be read only after the
     join. */
  pthread_join(t, NULL);
  CHECK(r.fresh_empty, "new thread saw another thread's message");
  CHECK(r.missing_ok, "new thread's missing-files record not empty");
  CHECK(same_text(r.after, "buffer too small: need 21 bytes (incl. NUL), got 4"), "thread text \"%s\"", r.after);
  CHECK_LAST_ERROR(first);

  /* Failures without a message leave the previous one in place. */
  CHECK(korvanis_missing_data_files(NULL) == -1, "NULL record accepted");
  CHECK_LAST_ERROR(first);

  CMissingDataFiles m = {NULL, 3};
  CHECK(korvanis_missing_data_files(&m) == 0 && m.names == NULL && m.count == 0, "missing files not empty");
  /* A count of 3 beside NULL names checks that the release does not walk the array on the strength
     of the count alone. */
  m.count = 3;
  korvanis_missing_data_files_free(&m);
  CHECK(m.names == NULL && m.count == 0, "free did not reset the record");
  korvanis_missing_data_files_free(NULL);
}

/* ---- time conversion ------------------------------------------------------ */

/* TDB - UTC at 2024-01-01T00:00:00 UTC: 69.184 s (TAI-UTC 37 s + 32.184 s) plus
 * TDB - TT = -0.000119213 s (python3-erfa, erfa.dtdb at the geocentre). */
static const double kTdb20240101 = 60310.0 + (69.184 - 0.000119213255) / 86400.0;

struct IsoCase {
  const char* iso;
  int32_t scale;
  int32_t status;
  double mjd;        /* when status is 0 */
  const char* text;  /* last error when status is not 0 */
};

static void test_iso_to_mjd(void) {
  /* Bad arguments, including broken UTF-8, give -1 and text that does not parse gives -2. The "not
     a time" row has both faults and expects the scale's message, so the scale is checked before
     parsing. Near MJD 2973484 doubles lie about 4.7e-10 day apart: 0.0001 s before midnight is
     1.2e-9 day and survives, while 0.00001 s is 1.2e-10 day, under half a step, and rounds up into
     the year 10000. */
  const struct IsoCase cases[] = {
      {"2024-01-01T00:00:00Z", 0, 0, 60310.0, NULL},
      {"2024-01-01T00:00:00Z", 1, 0, kTdb20240101, NULL},
      {"  2024-01-01t00:00:00+00:00 ", 0, 0, 60310.0, NULL},
      {"2024-01-01T12:00:00z", 0, 0, 60310.5, NULL},
      {"2024-01-01T00:00:00-00:00", 0, -2, 0,
       "ISO parse failed: cannot parse time: offset '-00:00' means unknown offset (RFC 3339); use 'Z' in "
       "'2024-01-01T00:00:00-00:00'"},
      {"2024-01-01T00:00:00+01:00", 0, -2, 0,
       "ISO parse failed: cannot parse time: missing UTC designator (timestamps must end in 'Z', 'z', or '+00:00') "
       "in '2024-01-01T00:00:00+01:00'"},
      {"1959-12-31T23:59:59Z", 0, -2, 0,
       "ISO parse failed: date 1959-12-31T23:59:59Z is before 1960-01-01, where UTC is undefined"},
      {"2024-13-01T00:00:00Z", 1, -2, 0,
       "ISO parse failed: invalid calendar field: month 13 out of range 1-12 in '2024-13-01T00:00:00Z'"},
      /* The last instants of the year 9999 that a timestamp can hold. */
      {"9999-12-31T23:59:59.9999Z", 0, 0, (0.9999 + 86399.0) / 86400.0 + 2973483.0, NULL},
      {"9999-12-31T23:59:59.99999Z", 0, -2, 0,
       "ISO parse failed: invalid calendar field: the instant rounds to 10000-01-01T00:00:00Z as an MJD, after the "
       "last writable timestamp in '9999-12-31T23:59:59.99999Z'"},
      {"2024-01-01T00:00:00Z", 2, -1, 0, "unknown time scale: 2 (expected 0=UTC, 1=TDB)"},
      {"not a time", -3, -1, 0, "unknown time scale: -3 (expected 0=UTC, 1=TDB)"},
      {"2024-01-01T00:00:00\xff", 0, -1, 0, "invalid UTF-8 in iso: invalid utf-8 sequence of 1 bytes from index 19"},
      {"2024-01-01T00:00:00\xe2\x82", 0, -1, 0, "invalid UTF-8 in iso: incomplete utf-8 byte sequence from index 19"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct IsoCase* c = &cases[i];
    double out = -1.0;
    const int32_t status = korvanis_iso_to_mjd(c->iso, c->scale, &out);
    CHECK(status == c->status, "case %zu: status %d", i, (int)status);
    if (c->status == 0) {
      /* The tolerance is about 9 microseconds. For the year 9999 row it is smaller than the gap
         between neighbouring doubles, so there the value must match exactly. */
      CHECK(near(out, c->mjd, 1e-10), "case %zu: mjd %.12f, want %.12f", i, out, c->mjd);
    } else {
      CHECK(out == -1.0, "case %zu: output written on failure", i);
      CHECK_LAST_ERROR(c->text);
    }
  }
  double out = -1.0;
  /* Scale 2 is invalid as well, yet the null pointer text is expected: pointers are checked before
     the scale. */
  CHECK(korvanis_iso_to_mjd(NULL, 2, &out) == -1 && out == -1.0, "NULL iso accepted");
  CHECK_LAST_ERROR("null pointer argument");
  CHECK(korvanis_iso_to_mjd("2024-01-01T00:00:00Z", 0, NULL) == -1, "NULL out accepted");
  CHECK_LAST_ERROR("null pointer argument");
}

struct MjdCase {
  double mjd;
  int32_t scale;
  /* The length told to the function, which may be less than the 64 bytes the test really provides,
     so short and zero lengths can be tried without a smaller array. */
  size_t out_len;
  int32_t status;
  const char* text; /* the timestamp, or the last error */
};

static void test_mjd_to_iso(void) {
  /* The 21 and 20 byte rows sit on either side of the exact fit of 20 characters plus NUL. Rows
     with several faults fix the order of the checks: a zero length is reported before a bad scale,
     even with a NaN time. MJD 2973484 is the first midnight past the year 9999. Only the short
     buffer gives -2; the other refusals here give -1. */
  const struct MjdCase cases[] = {
      {60310.0, 0, 64, 0, "2024-01-01T00:00:00Z"},
      {60310.0, 0, 21, 0, "2024-01-01T00:00:00Z"},
      {60310.0, 0, 20, -2, "buffer too small: need 21 bytes (incl. NUL), got 20"},
      {60310.5, 0, 64, 0, "2024-01-01T12:00:00Z"},
      /* 2^-10 day = 84.375 s; 2^-17 day = 659179687.5 ns, a half rounded away from zero */
      {60310.0 + 0.0009765625, 0, 64, 0, "2024-01-01T00:01:24.375Z"},
      {60310.0 + 0.00000762939453125, 0, 64, 0, "2024-01-01T00:00:00.659179688Z"},
      {51544.5, 0, 64, 0, "2000-01-01T12:00:00Z"},
      {36934.0, 0, 64, 0, "1960-01-01T00:00:00Z"},
      {NAN, 0, 64, -1, "non-finite time value: MJD NaN (UTC)"},
      {30000.0, 0, 64, -1, "date MJD 30000 (UTC) is before 1960-01-01, where UTC is undefined"},
      {INFINITY, 1, 64, -1, "non-finite time value: MJD inf (TDB)"},
      {30000.0, 1, 64, -1, "date MJD 30000 (UTC) is before 1960-01-01, where UTC is undefined"},
      {60310.0, 2, 64, -1, "unknown time scale: 2 (expected 0=UTC, 1=TDB)"},
      {60310.0, 2, 0, -1, "null or zero-length output buffer"},
      {NAN, 7, 0, -1, "null or zero-length output buffer"},
      /* A timestamp holds four-digit years; huge numbers are written with an exponent. */
      {2973483.5, 0, 64, 0, "9999-12-31T12:00:00Z"},
      {2973484.0, 0, 64, -1,
       "invalid calendar field: MJD 2973484 (UTC) is after 9999-12-31T23:59:59.999999999Z, the last instant an ISO "
       "timestamp can hold (four-digit years)"},
      {1e300, 1, 64, -1,
       "invalid calendar field: MJD 1e300 (TDB) is after 9999-12-31T23:59:59.999999999Z, the last instant an ISO "
       "timestamp can hold (four-digit years)"},
      {-1e300, 1, 64, -1, "date MJD -1e300 (UTC) is before 1960-01-01, where UTC is undefined"},
      {-1e300, 0, 64, -1, "date MJD -1e300 (UTC) is before 1960-01-01, where UTC is undefined"},
      {-INFINITY, 1, 64, -1, "non-finite time value: MJD -inf (TDB)"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct MjdCase* c = &cases[i];
    char buf[64];
    /* The fill shows whether a refused call wrote a first character. It also leaves no terminator
       behind, which is why the message below prints at most 63 characters. */
    memset(buf, 'x', sizeof buf);
    const int32_t status = korvanis_mjd_to_iso(c->mjd, c->scale, buf, c->out_len);
    CHECK(status == c->status, "case %zu: status %d", i, (int)status);
    if (c->status == 0) {
      CHECK(strcmp(buf, c->text) == 0, "case %zu: \"%.63s\", want \"%s\"", i, buf, c->text);
    } else {
      CHECK(buf[0] == 'x', "case %zu: buffer written on failure", i);
      CHECK_LAST_ERROR(c->text);
    }
  }
  CHECK(korvanis_mjd_to_iso(60310.0, 0, NULL, 64) == -1, "NULL buffer accepted");
  CHECK_LAST_ERROR("null or zero-length output buffer");

  /* TDB: the timestamp of a TDB MJD reads back to that MJD. */
  char buf[64];
  CHECK(korvanis_mjd_to_iso(kTdb20240101 + 0.25, 1, buf, sizeof buf) == 0, "TDB refused");
  /* The quarter day is added to the offset for midnight, but TDB - UTC drifts slightly by 06:00
     and a double near this date resolves only about 0.6 microseconds. The text may therefore fall
     just short of the hour, and both prefixes are accepted. */
  CHECK(strncmp(buf, "2024-01-01T06:00:00", 19) == 0 || strncmp(buf, "2024-01-01T05:59:59.99999", 25) == 0,
        "TDB text \"%s\"", buf);
  double back = 0.0;
  CHECK(korvanis_iso_to_mjd(buf, 1, &back) == 0 && near(back, kTdb20240101 + 0.25, 1e-10), "TDB round trip %.12f",
        back);
}

/* ---- Gaussian split and 6x6 helpers -------------------------------------- */

static void diag(double* m, const double* d) {
  /* The size is written out as 36 elements because m is a pointer here and sizeof m would not give
     the size of the matrix. */
  memset(m, 0, 36 * sizeof *m);
  /* In row-major order element (i, i) is at 6 * i + i, so i = 2 lands on index 14. */
  for (int i = 0; i < 6; ++i) m[7 * i] = d[i];
}

/* Mixture moments against the input: weights sum to 1, weighted mean = mean,
 * sum of w_k (C_k + (m_k - m)(m_k - m)^T) = C. */
static void check_moments(const char* what, size_t n, const double* mean, const double* cov, const double* w,
                          const double* means, const double* covs, double tol) {
  double wsum = 0.0;
  for (size_t k = 0; k < n; ++k) wsum += w[k];
  /* The weights have their own tight bound; `tol` is absolute and applies to the means and
     covariances only. */
  CHECK(near(wsum, 1.0, 1e-15), "%s: weights sum %.17g", what, wsum);
  for (int i = 0; i < 6; ++i) {
    double mi = 0.0;
    for (size_t k = 0; k < n; ++k) mi += w[k] * means[6 * k + i];
    CHECK(near(mi, mean[i], tol), "%s: mean[%d] %.17g", what, i, mi);
    for (int j = 0; j < 6; ++j) {
      double cij = 0.0;
      for (size_t k = 0; k < n; ++k) {
        /* Each component adds its own covariance and the spread of its mean about the overall
           mean. For a variance of 4 split in three with means -2, 0 and 2, that is 4/3 + (4 + 0 +
           4)/3 = 4. Leaving out the second term would give 4/3. */
        cij += w[k] * (covs[36 * k + 6 * i + j] + (means[6 * k + i] - mean[i]) * (means[6 * k + j] - mean[j]));
      }
      CHECK(near(cij, cov[6 * i + j], tol), "%s: cov[%d][%d] %.17g, want %.17g", what, i, j, cij, cov[6 * i + j]);
    }
  }
}

/* Symmetric and row-major. The off-diagonal entries tilt the dominant direction away from the
   axes, so every component of its vector matters. test_split uses the same matrix as its general
   case. */
static const double kSpd[36] = {
    5.25, 1.0, 0.0, 1.3, 0.2, 0.0, 1.0, 1.1300000000000001, 0.44999999999999996, 0.0, 0.2, 0.15,
    0.0, 0.44999999999999996, 2.26, 0.0, 0.08000000000000002, 0.15000000000000002, 1.3, 0.0, 0.0, 1.1600000000000001,
    0.0, 0.0, 0.2, 0.2, 0.08000000000000002, 0.0, 0.6800000000000002, 0.0, 0.0, 0.15, 0.15000000000000002, 0.0, 0.0,
    0.37};

static void test_eigen(void) {
  double m[36], value = -1.0, vec[6];
  const double ones[6] = {1, 1, 1, 1, 1, 1}, zeros[6] = {0};

  diag(m, ones);
  /* Every unit vector is an eigenvector of the identity, so only the value and the length can be
     checked, not the direction. */
  CHECK(korvanis_eigenvector_max_6x6(m, &value, vec) == 0, "identity refused");
  double norm = 0.0;
  for (int i = 0; i < 6; ++i) norm += vec[i] * vec[i];
  CHECK(near(value, 1.0, 1e-15) && near(norm, 1.0, 1e-15), "identity: %.17g, |v|^2 %.17g", value, norm);

  diag(m, zeros);
  CHECK(korvanis_eigenvector_max_6x6(m, &value, vec) == 0, "zero refused");
  CHECK(value == 0.0, "zero: %g", value);
  /* A zero matrix singles out no direction, and the start vector comes back unchanged: six equal
     entries of 1/sqrt(6), compared exactly. */
  for (int i = 0; i < 6; ++i) CHECK(vec[i] == 0.4082482904638631, "zero: start vector [%d] %.17g", i, vec[i]);

  /* NumPy eigh of the same matrix. */
  const double want_vec[6] = {0.941715988848668,   0.2047083805297668,  0.02701439383502503,
                              0.26169063183586205, 0.044869876371100084, 0.006356509826290633};
  CHECK(korvanis_eigenvector_max_6x6(kSpd, &value, vec) == 0, "spd refused");
  CHECK(near(value, 5.838160532208628, 1e-9), "spd value %.17g", value);
  /* The components are compared with their signs, so this matrix also fixes the orientation of the
     result, unlike the table below, which accepts either sign. */
  for (int i = 0; i < 6; ++i) CHECK(near(vec[i], want_vec[i], 1e-9), "spd vector[%d] %.17g", i, vec[i]);

  /* The eigenvalue largest in magnitude at any scale, the positive one of +-l
   * (NumPy eigh); diag(2, -2, 0, ...) and a start vector that is an eigenvector
   * of a small eigenvalue defeat a plain power iteration. */
  static const struct {
    const char* name;
    /* Multiplied by `scale` before use. The off-diagonal value below is put in as it stands,
       unscaled. */
    double diag[6];
    double scale;
    double off01; /* elements (0, 1) and (1, 0) */
    double value;
    double vector[6];
  } eigen_cases[] = {
      {"diag(1..6) 1e160", {1, 2, 3, 4, 5, 6}, 1e160, 0, 6e160, {0, 0, 0, 0, 0, 1}},
      {"diag(1..6) 1e-31", {1, 2, 3, 4, 5, 6}, 1e-31, 0, 6.0000000000000005e-31, {0, 0, 0, 0, 0, 1}},
      {"diag(2, -2, 0, ...)", {2, -2, 0, 0, 0, 0}, 1, 0, 2.0, {1, 0, 0, 0, 0, 0}},
      {"diag(-2, 2, 0, ...)", {-2, 2, 0, 0, 0, 0}, 1, 0, 2.0, {0, 1, 0, 0, 0, 0}},
      {"diag(-3, 1, ...)", {-3, 1, 1, 1, 1, 1}, 1, 0, -3.0, {1, 0, 0, 0, 0, 0}},
      {"start vector in a small eigenspace", {1.1, 1.1, 0.1, 0.1, 0.1, 0.1}, 1, -1, 2.1,
       {0.7071067811865475, -0.7071067811865475, 0, 0, 0, 0}},
  };
  for (size_t c = 0; c < sizeof eigen_cases / sizeof eigen_cases[0]; ++c) {
    double scaled[6];
    for (int i = 0; i < 6; ++i) scaled[i] = eigen_cases[c].diag[i] * eigen_cases[c].scale;
    diag(m, scaled);
    /* In the last row this makes the leading block [[1.1, -1], [-1, 1.1]]. The equal-entry start
       vector gives 1.1 - 1 = 0.1 in the first two places and 0.1 in the rest, so it is already an
       eigenvector for 0.1, while the wanted value 2.1 belongs to (1, -1)/sqrt(2). */
    m[1] = m[6] = eigen_cases[c].off01;
    CHECK(korvanis_eigenvector_max_6x6(m, &value, vec) == 0, "%s refused: %s", eigen_cases[c].name,
          korvanis_last_error());
    const double want = eigen_cases[c].value;
    /* The tolerance is relative because the values run from 6e-31 to 6e160. A fixed 1e-12 would
       accept any tiny result for the smallest. */
    CHECK(near(value, want, 1e-12 * fabs(want)), "%s: value %.17g, want %.17g", eigen_cases[c].name, value, want);
    double dot = 0.0;
    for (int i = 0; i < 6; ++i) dot += vec[i] * eigen_cases[c].vector[i];
    /* An eigenvector's sign is arbitrary, so the magnitude of the dot product is compared; between
       two unit vectors it is 1 only when they are parallel. */
    CHECK(near(fabs(dot), 1.0, 1e-12), "%s: vector off by %.3g", eigen_cases[c].name, 1.0 - fabs(dot));
  }

  /* Non-finite entries and an eigenvalue beyond the double range are refused; the outputs stay. */
  static const struct {
    /* Flat row-major index of the single bad entry: 15 = 2 * 6 + 3 is reported as [2][3]. With -1
       all 36 entries take the value instead. */
    int index;
    double entry;
    const char* text;
  } refused[] = {
      {15, NAN, "matrix entry [2][3] is NaN; the eigenpair needs finite entries"},
      {0, INFINITY, "matrix entry [0][0] is inf; the eigenpair needs finite entries"},
      {35, -INFINITY, "matrix entry [5][5] is -inf; the eigenpair needs finite entries"},
      {-1, 1e308, "the dominant eigenvalue lies beyond the double range (largest entry 1e308)"},
  };
  for (size_t c = 0; c < sizeof refused / sizeof refused[0]; ++c) {
    if (refused[c].index < 0) {
      /* Each entry is finite, but a 6x6 matrix filled with 1e308 has the eigenvalue 6e308, above
         the largest double of about 1.8e308. */
      for (int i = 0; i < 36; ++i) m[i] = refused[c].entry;
    } else {
      diag(m, ones);
      m[refused[c].index] = refused[c].entry;
    }
    /* The markers are set again for every row, so an output written by one row cannot be hidden by
       the next. */
    value = -7.0;
    vec[0] = -7.0;
    CHECK(korvanis_eigenvector_max_6x6(m, &value, vec) == -1, "refusal %zu accepted", c);
    CHECK(value == -7.0 && vec[0] == -7.0, "refusal %zu: outputs written", c);
    CHECK_LAST_ERROR(refused[c].text);
  }

  /* Scale 9 is refused, so `value` is only a valid pointer here. The NULL refusals that follow
     store no text, and this message must outlast them. */
  korvanis_iso_to_mjd("x", 9, &value); /* leaves a known message */
  CHECK(korvanis_eigenvector_max_6x6(NULL, &value, vec) == -1, "NULL matrix");
  CHECK(korvanis_eigenvector_max_6x6(kSpd, NULL, vec) == -1, "NULL value");
  CHECK(korvanis_eigenvector_max_6x6(kSpd, &value, NULL) == -1, "NULL vector");
  CHECK_LAST_ERROR("unknown time scale: 9 (expected 0=UTC, 1=TDB)");
}

struct SplitCase {
  const char* name;
  double diag[6];  /* covariance diagonal, unless `full` */
  /* When set, it replaces the diagonal altogether. */
  const double* full;
  double mean0;    /* first mean entry; the rest are 1 */
  /* Zero means the element is left alone, so a row cannot ask for an explicit 0 here. */
  double cov_set;  /* when not 0: value of covariance element (1, 2) and (2, 1) */
  size_t n;
  int32_t status;
  const char* text;
};

static void test_split(void) {
  /* Room for 8 components, the largest count that is expected to succeed. The rows with huge
     counts rely on being refused before anything is written. */
  static double weights[8], means[8 * 6], covs[8 * 36];
  double mean[6], cov[36];
  double huge[36]; /* its dominant eigenvalue overflows: no usable direction */
  for (int j = 0; j < 36; ++j) huge[j] = 1e308;
  /* With n = 1 no direction is needed, so a negative variance passes, but the finite check still
     applies, as the infinite mean row shows. The 2^58 row needs 2^58 * 36 * 8 bytes, more than
     2^66, which overflows a 64-bit size; without a check before the multiplication the wrapped
     result could look small. */
  const struct SplitCase cases[] = {
      {"n=1 negative variance", {-4, 1, 1, 1, 1, 1}, NULL, 0, 0, 1, 0, NULL},
      {"n=2 negative variance", {-4, 1, 1, 1, 1, 1}, NULL, 0, 0, 2, -1,
       "split_gaussian failed: NegativeVarianceAlongDirection"},
      {"NaN covariance", {4, 1, 1, 1, 1, 1}, NULL, 0, NAN, 3, -1, "split_gaussian failed: NonFiniteInput"},
      {"infinite mean", {4, 1, 1, 1, 1, 1}, NULL, INFINITY, 0, 3, -1, "split_gaussian failed: NonFiniteInput"},
      {"infinite mean, n=1", {4, 1, 1, 1, 1, 1}, NULL, INFINITY, 0, 1, -1, "split_gaussian failed: NonFiniteInput"},
      {"overflowing direction", {0}, huge, 0, 0, 2, -1,
       "split_gaussian failed: InvalidDirection"},
      {"zero covariance", {0, 0, 0, 0, 0, 0}, NULL, 0, 0, 2, 0, NULL},
      {"general n=5", {0}, kSpd, 0.25, 0, 5, 0, NULL},
      {"general n=8", {0}, kSpd, -3, 0, 8, 0, NULL},
      /* Counts whose covariance array cannot exist are refused before anything is allocated. */
      {"n=2^58", {4, 1, 1, 1, 1, 1}, NULL, 0, 0, (size_t)1 << 58, -1,
       "split_gaussian failed: n = 288230376151711744 components cannot be held in memory"},
      {"n=SIZE_MAX", {4, 1, 1, 1, 1, 1}, NULL, 0, 0, SIZE_MAX, -1,
       "split_gaussian failed: n = 18446744073709551615 components cannot be held in memory"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct SplitCase* c = &cases[i];
    if (c->full) {
      memcpy(cov, c->full, sizeof cov);
    } else {
      diag(cov, c->diag);
    }
    /* Indices 8 = 1 * 6 + 2 and 13 = 2 * 6 + 1 are mirror elements, so the matrix stays symmetric.
       NaN compares unequal to 0, so the NaN row gets through this test as well. */
    if (c->cov_set != 0) cov[8] = cov[13] = c->cov_set;
    for (int j = 0; j < 6; ++j) mean[j] = 1.0;
    mean[0] = c->mean0;
    /* Only the first weight carries a marker, so the failure check below says nothing about the
       means and covariances. */
    weights[0] = -7.0;
    const int32_t status = korvanis_split_gaussian(mean, cov, c->n, weights, means, covs);
    CHECK(status == c->status, "%s: status %d", c->name, (int)status);
    if (c->status != 0) {
      CHECK(weights[0] == -7.0, "%s: output written on failure", c->name);
      CHECK_LAST_ERROR(c->text);
      continue;
    }
    if (c->n == 1) {
      /* A single component must be the input bit for bit. Rebuilding it from an eigenvector would
         bring in rounding that memcmp would show. */
      CHECK(weights[0] == 1.0 && memcmp(means, mean, sizeof mean) == 0 && memcmp(covs, cov, sizeof cov) == 0,
            "%s: not the input", c->name);
      continue;
    }
    /* Weights are equal and compared exactly, so they must be the correctly rounded 1/n and not a
       running remainder. */
    for (size_t k = 0; k < c->n; ++k) CHECK(weights[k] == 1.0 / (double)c->n, "%s: weight %zu", c->name, k);
    check_moments(c->name, c->n, mean, cov, weights, means, covs, 1e-12);
  }

  /* diag(4, 1, 1, 1, 1, 1), n = 3: means at x = -2, 0, 2, component variance 4/3 along x. */
  const double d[6] = {4, 1, 1, 1, 1, 1};
  diag(cov, d);
  memset(mean, 0, sizeof mean);
  CHECK(korvanis_split_gaussian(mean, cov, 3, weights, means, covs) == 0, "diag split refused");
  const double xs[3] = {-2.0, 0.0, 2.0};
  for (int k = 0; k < 3; ++k) {
    CHECK(weights[k] == 1.0 / 3.0, "weight %d %.17g", k, weights[k]);
    for (int j = 0; j < 6; ++j) {
      CHECK(near(means[6 * k + j], j == 0 ? xs[k] : 0.0, 1e-10), "mean %d[%d] %.17g", k, j, means[6 * k + j]);
    }
    for (int j = 0; j < 36; ++j) {
      /* Index 0 is the x variance, the only one reduced by the split. Multiples of 7 are the
         remaining diagonal entries, which stay 1, and everything else stays 0. */
      const double want = j == 0 ? 4.0 / 3.0 : (j % 7 == 0 ? 1.0 : 0.0);
      CHECK(near(covs[36 * k + j], want, 1e-10), "cov %d[%d] %.17g", k, j, covs[36 * k + j]);
    }
  }

  /* Zero covariance, n = 2: both components at the mean with zero covariance. */
  const double z[6] = {0};
  diag(cov, z);
  /* The entries differ from one another (0.5 to 5.5), so a mean copied in the wrong order would
     show. */
  for (int j = 0; j < 6; ++j) mean[j] = j + 0.5;
  CHECK(korvanis_split_gaussian(mean, cov, 2, weights, means, covs) == 0, "zero split refused");
  CHECK(weights[0] == 0.5 && weights[1] == 0.5, "zero weights");
  /* With no spread the offset is exactly zero, so both means must equal the input byte for byte.
     The second one starts at element 6. */
  CHECK(memcmp(means, mean, sizeof mean) == 0 && memcmp(means + 6, mean, sizeof mean) == 0, "zero means moved");
  for (int j = 0; j < 72; ++j) CHECK(covs[j] == 0.0, "zero cov [%d] %g", j, covs[j]);

  /* Refusals without a message keep the previous one. */
  korvanis_iso_to_mjd("x", 9, weights);
  CHECK(korvanis_split_gaussian(mean, cov, 0, weights, means, covs) == -1, "n = 0 accepted");
  CHECK(korvanis_split_gaussian(NULL, cov, 2, weights, means, covs) == -1, "NULL mean accepted");
  CHECK(korvanis_split_gaussian(mean, cov, 2, weights, means, NULL) == -1, "NULL covariances accepted");
  CHECK_LAST_ERROR("unknown time scale: 9 (expected 0=UTC, 1=TDB)");
}

int main(void) {
  test_last_error_per_thread(); /* first: the main thread has not failed yet */
  test_versions();
  test_iso_to_mjd();
  test_mjd_to_iso();
  test_eigen();
  test_split();
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  /* The count is reduced to 0 or 1 because an exit status keeps only its low 8 bits: 256 failures
     returned directly would read as success. */
  return failures ? 1 : 0;
}
