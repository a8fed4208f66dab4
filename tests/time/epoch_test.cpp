/*
 * Checks the conversion between UTC and TDB as Modified Julian Dates, along with its failures and
 * texts. The forward path takes a UTC date through the TAI-UTC table to a TDB offset in days,
 * which Epoch adds when asked for its TDB value; mjd_utc_from_tdb goes the other way. A table of
 * reference instants serves the accuracy, round-trip and threading tests. Offsets are memoised per
 * thread, so some tests start new threads to get values computed afresh. The rest cover dates
 * before UTC begins, non-finite input, leap seconds and message wording.
 */
#include "time/epoch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::time {
namespace {

// A UTC date and the TDB-UTC offset expected there, in days rather than seconds.
struct Reference {
  double mjd_utc;
  double tdb_minus_utc_days;
};

// ~1,000 instants from 1960 to 2100, computed with python3-erfa (utctai, taitt, dtdb).
constexpr Reference kReference[] = {
#include "tdb_utc_reference.inc"
};

TEST(TdbMinusUtc, AgreesWithErfaFrom1960To2100) {
  // Guards against a cut-down include, with which the loop would pass after checking little.
  ASSERT_GT(std::size(kReference), 900u);
  for (const Reference& r : kReference) {
    const auto d = tdb_minus_utc_days(r.mjd_utc);
    ASSERT_TRUE(d.has_value()) << r.mjd_utc;
    // 1e-15 days is about 0.09 nanoseconds.
    EXPECT_NEAR(*d, r.tdb_minus_utc_days, 1e-15) << "UTC MJD " << r.mjd_utc;
  }
}

// Needs a finite MJD from 36934 on, because the result is dereferenced without a check.
double to_tdb(double mjd_utc) { return Epoch::try_from_mjd_utc(mjd_utc)->mjd_tdb(); }

TEST(TdbMinusUtc, UtcToTdbToUtcRoundTripsWithinOneNanosecond) {
  // Two drift-table steps set UTC back (by 0.05 s at MJD 37512, 0.1 s at 39887):
  // instants just after them have a second, earlier UTC label, which the inverse
  // finds. Both name the same TDB instant.
  const std::pair<double, double> repeated[] = {{37512.0, 0.05}, {39887.0, 0.1}};
  for (const Reference& r : kReference) {
    const double tdb = to_tdb(r.mjd_utc);
    const auto back = mjd_utc_from_tdb(tdb);
    ASSERT_TRUE(back.has_value()) << r.mjd_utc << ": " << fmt_time_error(back.error());
    double expected = r.mjd_utc;
    // One nanosecond is about 1.2e-14 days, yet neighbouring doubles near MJD 60000 lie 7.3e-12
    // apart. In effect this tolerance demands the very same double.
    double tolerance = 1e-9 / 86400.0;
    for (const auto& [step, seconds] : repeated) {
      // The repeated stretch lasts as long as the step itself: 0.05 s after MJD 37512 is about
      // 5.8e-7 days. Within it the inverse returns the label that is earlier by the step.
      if (r.mjd_utc >= step && r.mjd_utc < step + seconds / 86400.0) {
        expected -= seconds / 86400.0;
        tolerance = 2e-11;  // the rounding of `expected` itself
      }
    }
    EXPECT_NEAR(*back, expected, tolerance) << "UTC MJD " << r.mjd_utc;
    // Holds for the repeated labels too: the label may differ, but it must lead back to the same
    // TDB value.
    EXPECT_NEAR(to_tdb(*back), tdb, 1e-9 / 86400.0) << "UTC MJD " << r.mjd_utc;
  }
}

TEST(TaiMinusUtc, TableRowsAndBoundaries) {
  struct Case {
    double mjd;
    double seconds;
  };
  // Pairs of rows straddle the steps and show that a new value holds from the start of its day:
  // 41498.999 still gives 10 s and 41499.0 gives 11 s. Before 41317 the offset drifts within a row
  // instead of standing still.
  const Case cases[] = {
      {36934.0, 0.943482},        // 1.417818 + (36934 - 37300) * 0.001296
      {41316.9999, 9.8922417408}, // last drift row
      {41317.0, 10.0},
      {41498.999, 10.0},
      {41499.0, 11.0},
      {57753.999, 36.0},
      {57754.0, 37.0},
      {70000.0, 37.0},
      {1e9, 37.0},  // the table has no end
  };
  for (const Case& c : cases) {
    const auto v = tai_minus_utc_seconds(c.mjd);
    ASSERT_TRUE(v.has_value()) << c.mjd;
    EXPECT_NEAR(*v, c.seconds, 1e-12) << c.mjd;
  }
  // From 1972 on the offsets are whole seconds and must come out exactly, not just within the
  // tolerance above.
  EXPECT_EQ(*tai_minus_utc_seconds(57754.0), 37.0);
  EXPECT_FALSE(tai_minus_utc_seconds(36933.9999));
  EXPECT_FALSE(tai_minus_utc_seconds(std::numeric_limits<double>::quiet_NaN()));
}

TEST(TdbMinusUtc, AbsentOutsideUtc) {
  for (double x : {36933.9999, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(tdb_minus_utc_days(x).has_value()) << x;
  }
  // The first day of UTC is itself included.
  EXPECT_TRUE(tdb_minus_utc_days(36934.0).has_value());
}

TEST(TdbMinusUtc, J2000IsTtMinusUtcPlusSmallPeriodicTerm) {
  // At J2000 TAI-UTC is 32 s and TT-TAI is 32.184 s, together 64.184 s. The periodic term is about
  // -0.0001 s there, so the result must fall just below that sum.
  const double seconds = *tdb_minus_utc_days(51544.5) * 86400.0;
  EXPECT_NEAR(seconds, 64.1839, 5e-5);
  EXPECT_LT(seconds, 64.184);
}

TEST(TdbMinusUtc, MemoHitsAndCollisionsReturnTheComputedValue) {
  // Two keys that share a slot: the top 12 bits of key * golden ratio agree.
  auto slot = [](double x) { return (std::bit_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull) >> 52; };
  const double a = 60000.123;
  // Shifting right by 52 leaves 12 bits, so there are 4096 slots. Starting at 60000.5, b moves up
  // one double at a time until it lands in the slot of a. The pair collides in the memo only as
  // long as this formula matches the memo's own.
  double b = 60000.5;
  while (slot(b) != slot(a)) b = std::nextafter(b, 1e6);
  ASSERT_NE(a, b);

  // Computed on a fresh thread (empty memo) as the uncached reference.
  double fresh_a = 0, fresh_b = 0;
  // Each value gets a thread of its own, so neither computation finds an entry left by the other.
  // Joining at once makes the result ready to read.
  std::thread([&] { fresh_a = *tdb_minus_utc_days(a); }).join();
  std::thread([&] { fresh_b = *tdb_minus_utc_days(b); }).join();

  const double first_a = *tdb_minus_utc_days(a);
  // The second request for the same date takes the memo path and must return identical bits.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*tdb_minus_utc_days(a)), std::bit_cast<std::uint64_t>(first_a));
  EXPECT_EQ(*tdb_minus_utc_days(b), fresh_b);  // replaces a in the slot
  EXPECT_EQ(*tdb_minus_utc_days(a), fresh_a);  // and a is recomputed correctly
  EXPECT_EQ(first_a, fresh_a);
}

TEST(TdbMinusUtc, ThreadsAgree) {
  std::vector<double> mine;
  for (const Reference& r : kReference) mine.push_back(*tdb_minus_utc_days(r.mjd_utc));
  std::vector<std::vector<double>> theirs(4);
  std::vector<std::thread> threads;
  // The outer vector already has its four elements, so the captured references stay valid, and
  // each thread appends only to its own vector.
  for (auto& out : theirs)
    threads.emplace_back([&out] {
      for (const Reference& r : kReference) out.push_back(*tdb_minus_utc_days(r.mjd_utc));
    });
  for (auto& t : threads) t.join();
  // Exact equality: a value must not depend on which thread computed it.
  for (const auto& out : theirs) EXPECT_EQ(out, mine);
}

TEST(Epoch, MjdTdb) {
  EXPECT_EQ(Epoch::tdb(30000.0).mjd_tdb(), 30000.0);
  // A TDB epoch returns its date untouched, so it has none of the range limits of UTC.
  EXPECT_EQ(Epoch::tdb(-1e300).mjd_tdb(), -1e300);
  const Epoch utc = *Epoch::try_from_mjd_utc(60000.25);
  // Exact comparison works because both sides perform the same single addition.
  EXPECT_EQ(utc.mjd_tdb(), 60000.25 + *tdb_minus_utc_days(60000.25));
  EXPECT_EQ(*utc.to_tdb(), Epoch::tdb(utc.mjd_tdb()));
  EXPECT_EQ(*Epoch::tdb(12.5).to_tdb(), Epoch::tdb(12.5));
}

TEST(Epoch, InvalidUtcFaultsInMjdTdbAndIsReportedElsewhere) {
  struct Case {
    double mjd;
    TimeError error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {36000.0, {TimeErrorKind::BeforeUtcDefined, "MJD 36000 (UTC)"}},
      {36933.9999, {TimeErrorKind::BeforeUtcDefined, "MJD 36933.9999 (UTC)"}},
      {30000.0, {TimeErrorKind::BeforeUtcDefined, "MJD 30000 (UTC)"}},
      {nan, {TimeErrorKind::NonFinite, "MJD NaN (UTC)"}},
      {inf, {TimeErrorKind::NonFinite, "MJD inf (UTC)"}},
      {-inf, {TimeErrorKind::NonFinite, "MJD -inf (UTC)"}},
      // From 1e16 on the number takes the exponent form rather than all its digits.
      {-1e300, {TimeErrorKind::BeforeUtcDefined, "MJD -1e300 (UTC)"}},
      {-1e16, {TimeErrorKind::BeforeUtcDefined, "MJD -1e16 (UTC)"}},
      {-1.5e16, {TimeErrorKind::BeforeUtcDefined, "MJD -1.5e16 (UTC)"}},
      {-9999999999999998.0, {TimeErrorKind::BeforeUtcDefined, "MJD -9999999999999998 (UTC)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Epoch::try_from_mjd_utc(c.mjd).error(), c.error);
    EXPECT_EQ(Epoch::try_new(c.mjd, TimeScale::UTC).error(), c.error);
    // Direct initialisation skips the checks of try_new and try_from_mjd_utc, which is how an
    // invalid UTC epoch can come to exist.
    const Epoch invalid{c.mjd, TimeScale::UTC};
    EXPECT_EQ(invalid.to_tdb().error(), c.error);
    try {
      (void)invalid.mjd_tdb();
      // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test.
      ADD_FAILURE() << "no fault for " << c.mjd;
    } catch (const InternalFault& fault) {
      EXPECT_EQ(std::string(fault.what()), "mjd_tdb() on an invalid UTC epoch (" + fmt_time_error(c.error) +
                                               "); construct UTC epochs with try_from_mjd_utc()/from_iso_utc(), "
                                               "or use to_tdb()");
    }
  }
  // The same date 30000 that UTC refuses is valid in TDB.
  EXPECT_EQ(*Epoch::try_new(30000.0, TimeScale::TDB), Epoch::tdb(30000.0));
  EXPECT_EQ(*Epoch::try_from_mjd_utc(36934.0), (Epoch{36934.0, TimeScale::UTC}));
}

TEST(Epoch, FaultTextOfMjd36000) {
  try {
    (void)Epoch{36000.0, TimeScale::UTC}.mjd_tdb();
    FAIL();
  } catch (const InternalFault& fault) {
    // Spelled out in full, since the table test above builds its expected text with fmt_time_error
    // and would not notice a mistake in that function.
    EXPECT_EQ(std::string(fault.what()),
              "mjd_tdb() on an invalid UTC epoch (date MJD 36000 (UTC) is before 1960-01-01, where UTC is undefined); "
              "construct UTC epochs with try_from_mjd_utc()/from_iso_utc(), or use to_tdb()");
  }
}

TEST(MjdUtcFromTdb, Failures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(mjd_utc_from_tdb(nan).error(), (TimeError{TimeErrorKind::NonFinite, "MJD NaN (TDB)"}));
  EXPECT_EQ(mjd_utc_from_tdb(-std::numeric_limits<double>::infinity()).error(),
            (TimeError{TimeErrorKind::NonFinite, "MJD -inf (TDB)"}));
  // The first estimate is T itself, named as UTC.
  EXPECT_EQ(mjd_utc_from_tdb(30000.0).error(), (TimeError{TimeErrorKind::BeforeUtcDefined, "MJD 30000 (UTC)"}));
  // Just after 1960 in TDB the estimate T - (TDB-UTC) falls before UTC begins.
  const double t = 36934.0 + 1e-6;
  // TDB-UTC is about 33.1 s here, while t lies only 0.09 s after the start of UTC, so u1 falls
  // some 33 s before it. The error must name u1, not t.
  const double u1 = t - *tdb_minus_utc_days(t);
  EXPECT_EQ(mjd_utc_from_tdb(t).error(),
            (TimeError{TimeErrorKind::BeforeUtcDefined, "MJD " + text::plain(u1) + " (UTC)"}));
}

TEST(MjdUtcFromTdb, LeapSecondAtEndOf2016) {
  // Half a second before midnight. The UTC day has an extra second here, so the next two TDB
  // seconds move the UTC clock on by only one.
  const double before = 57753.0 + 86399.5 / 86400.0;  // 2016-12-31T23:59:59.5 UTC
  const double tdb_before = Epoch::try_from_mjd_utc(before)->mjd_tdb();
  EXPECT_NEAR(*mjd_utc_from_tdb(tdb_before), before, 1e-9 / 86400.0);

  // One second on is within 23:59:60, for which an MJD in UTC has no number of its own. The
  // inverse must report that rather than return a neighbouring time.
  const double inside = tdb_before + 1.0 / 86400.0;  // 23:59:60.5 UTC
  const auto error = mjd_utc_from_tdb(inside);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(fmt_time_error(error.error()),
            "leap second not representable: MJD " + text::plain(inside) +
                " (TDB) falls within a positive leap second; no f64 MJD (UTC) representation exists");
  EXPECT_EQ(error.error().kind, TimeErrorKind::LeapSecondNotRepresentable);

  // Two elapsed seconds after 23:59:59.5 the clock shows 00:00:00.5, because the leap second took
  // up one of them.
  const double after = tdb_before + 2.0 / 86400.0;  // 2017-01-01T00:00:00.5 UTC
  const auto back = mjd_utc_from_tdb(after);
  ASSERT_TRUE(back.has_value());
  EXPECT_NEAR(*back, 57754.0 + 0.5 / 86400.0, 1e-9 / 86400.0);
}

// The detail text is placed inside the message, not always at its end: BeforeUtcDefined continues
// after it.
TEST(TimeError, DisplayTexts) {
  const std::pair<TimeErrorKind, std::string> cases[] = {
      {TimeErrorKind::Parse, "cannot parse time: x"},
      {TimeErrorKind::BeforeUtcDefined, "date x is before 1960-01-01, where UTC is undefined"},
      {TimeErrorKind::InvalidCalendarField, "invalid calendar field: x"},
      {TimeErrorKind::LeapSecondNotRepresentable, "leap second not representable: x"},
      {TimeErrorKind::NonFinite, "non-finite time value: x"},
      {TimeErrorKind::LeapTableExpired, "leap-second table expired: x"},
  };
  for (const auto& [kind, display] : cases) EXPECT_EQ(fmt_time_error(TimeError{kind, "x"}), display);
}

TEST(TimeScale, CodesAndTexts) {
  EXPECT_EQ(time_scale_from_code(0), TimeScale::UTC);
  EXPECT_EQ(time_scale_from_code(1), TimeScale::TDB);
  // Unknown codes, negative ones included, give no scale instead of falling back to a default.
  EXPECT_FALSE(time_scale_from_code(2));
  EXPECT_FALSE(time_scale_from_code(-1));
  EXPECT_EQ(fmt_time_scale(TimeScale::UTC), "UTC");
  EXPECT_EQ(fmt_time_scale(TimeScale::TDB), "TDB");
  // The debug form keeps ".0" on whole dates, unlike the error texts above, which write MJD 36000.
  EXPECT_EQ(debug(Epoch::tdb(60000.5)), "Epoch { mjd: 60000.5, scale: TDB }");
  EXPECT_EQ(debug(Epoch{60000.0, TimeScale::UTC}), "Epoch { mjd: 60000.0, scale: UTC }");
}

}  // namespace
}  // namespace korvanis::time
