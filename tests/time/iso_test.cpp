/*
 * Pins down how ISO 8601 timestamps become UTC Modified Julian Dates (MJD, days as a double) and
 * how MJDs become text again. One half feeds strings to Epoch::from_iso_utc and compares either
 * the exact double or the error. The other half gives format_iso_utc an MJD with its time scale,
 * UTC or TDB, and expects UTC text or an error. Between them, the day arithmetic and the
 * leap-second calendar are checked directly. The last test joins the two directions by reading
 * formatted text back. The tests share no mutable state, so they can run in any order.
 */
#include "time/iso.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "text/format.h"
#include "support/unicode_space.h"
#include "time/epoch.h"

namespace korvanis::time {
namespace {

// The alternative held by expected decides how a row is checked: a double means the input must
// parse, a TimeError means it must be refused.
struct ParseCase {
  std::string input;
  std::variant<double, TimeError> expected;  // the UTC MJD, or the error
};

// Quotes the input as it was passed in, surrounding blanks included, so '  +00:0' keeps its two
// leading spaces. The BeforeUtcDefined rows differ: they expect the trimmed text without quotes.
TimeError parse_error(const std::string& message, const std::string& input) {
  return {TimeErrorKind::Parse, message + " in '" + input + "'"};
}

// Same layout as parse_error but another kind: the text had the right shape and a field value was
// impossible, such as month 13.
TimeError range_error(const std::string& message, const std::string& input) {
  return {TimeErrorKind::InvalidCalendarField, message + " in '" + input + "'"};
}

// Kept apart from range_error because a second of 60 has two outcomes. At 2016-12-31T23:59:60Z it
// names a real instant and gives this error; one day earlier it is merely out of range.
TimeError leap_error(const std::string& input) {
  return {TimeErrorKind::LeapSecondNotRepresentable,
          "'" + input + "' names a real leap second, which has no distinct f64 MJD (UTC) representation"};
}

// Also expected for a non-zero offset such as '+01:00', which is refused rather than converted to
// UTC.
const std::string kMissingZ = "missing UTC designator (timestamps must end in 'Z', 'z', or '+00:00')";

TEST(FromIsoUtc, AcceptedAndRefusedForms) {
  // The rows fix which complaint wins when several apply. The designator is looked at first, then
  // the 'T', then the shapes of the fields, then their ranges. So '2024-03-01T13:00:00+01:00Z'
  // passes on its final 'Z' and fails on the time format, because '+01:00' is still attached to
  // the time. '2024-13-01T25:00:00Z' reports the month, not the hour. Reordering checks in the
  // parser changes these messages. For the year 9999 rows, doubles near 2973484 lie about 40
  // microseconds apart: 100 microseconds before midnight stays below it, while 10 microseconds
  // before rounds up to it.
  const ParseCase cases[] = {
      // Designators and separators.
      {"2024-03-01T12:00:00Z", 60370.5},
      {"2024-03-01t12:00:00z", 60370.5},
      {" 2024-03-01T12:00:00+00:00 ", 60370.5},
      {"\u00A0\t2024-03-01T12:00:00Z\u3000\n", 60370.5},
      {"2024-03-01T12:00:00", parse_error(kMissingZ, "2024-03-01T12:00:00")},
      {"", parse_error(kMissingZ, "")},
      {"  +00:0", parse_error(kMissingZ, "  +00:0")},
      {"2024-03-01T12:00:00-00:00",
       parse_error("offset '-00:00' means unknown offset (RFC 3339); use 'Z'", "2024-03-01T12:00:00-00:00")},
      {"2024-03-01T12:00:00+01:00", parse_error(kMissingZ, "2024-03-01T12:00:00+01:00")},
      {"2024-03-01T13:00:00+01:00Z", parse_error("invalid time format (want hh:mm:ss[.frac])",
                                                 "2024-03-01T13:00:00+01:00Z")},
      {"2024-03-01 12:00:00Z", parse_error("missing 'T' separator", "2024-03-01 12:00:00Z")},
      {"Z", parse_error("missing 'T' separator", "Z")},
      // Field shapes, checked in order.
      {"2024-03T12:00:00Z", parse_error("invalid date format (want YYYY-MM-DD)", "2024-03T12:00:00Z")},
      {"2024-03-01-02T12:00:00Z", parse_error("invalid date format (want YYYY-MM-DD)", "2024-03-01-02T12:00:00Z")},
      {"+024-03-01T12:00:00Z", parse_error("invalid year", "+024-03-01T12:00:00Z")},
      {"02024-03-01T12:00:00Z", parse_error("invalid year", "02024-03-01T12:00:00Z")},
      {"2024-3-01T12:00:00Z", parse_error("invalid month", "2024-3-01T12:00:00Z")},
      {"2024-03-1T12:00:00Z", parse_error("invalid day", "2024-03-1T12:00:00Z")},
      {"2024-03-01T12:00Z", parse_error("invalid time format (want hh:mm:ss[.frac])", "2024-03-01T12:00Z")},
      {"2024-03-01T1:00:00Z", parse_error("invalid hour", "2024-03-01T1:00:00Z")},
      {"2024-03-01T12:0a:00Z", parse_error("invalid minute", "2024-03-01T12:0a:00Z")},
      {"2024-03-01T12:00:0Z", parse_error("invalid second", "2024-03-01T12:00:0Z")},
      {"2024-03-01T12:00:.5Z", parse_error("invalid second", "2024-03-01T12:00:.5Z")},
      {"2024-03-01T12:00:00.Z", parse_error("invalid fractional seconds", "2024-03-01T12:00:00.Z")},
      {"2024-03-01T12:00:00.5xZ", parse_error("invalid fractional seconds", "2024-03-01T12:00:00.5xZ")},
      {"2024-03-01T12:00:00.5.5Z", parse_error("invalid fractional seconds", "2024-03-01T12:00:00.5.5Z")},
      // Shapes are checked before ranges.
      {"2024-13-01T12:00:00.xZ", parse_error("invalid fractional seconds", "2024-13-01T12:00:00.xZ")},
      // Ranges.
      {"2024-13-01T25:00:00Z", range_error("month 13 out of range 1-12", "2024-13-01T25:00:00Z")},
      {"2024-00-01T12:00:00Z", range_error("month 0 out of range 1-12", "2024-00-01T12:00:00Z")},
      {"2023-02-29T00:00:00Z", range_error("day 29 out of range 1-28 for 2023-02", "2023-02-29T00:00:00Z")},
      {"2024-04-31T00:00:00Z", range_error("day 31 out of range 1-30 for 2024-04", "2024-04-31T00:00:00Z")},
      {"2024-01-00T00:00:00Z", range_error("day 0 out of range 1-31 for 2024-01", "2024-01-00T00:00:00Z")},
      {"1900-02-29T00:00:00Z", range_error("day 29 out of range 1-28 for 1900-02", "1900-02-29T00:00:00Z")},
      {"2024-03-01T24:00:00Z", range_error("hour 24 out of range 0-23", "2024-03-01T24:00:00Z")},
      {"2024-03-01T12:60:00Z", range_error("minute 60 out of range 0-59", "2024-03-01T12:60:00Z")},
      {"2000-02-29T00:00:00Z", 51603.0},
      {"2024-02-29T00:00:00Z", 60369.0},
      {"2024-12-31T00:00:00Z", 60675.0},
      // Leap seconds.
      {"2016-12-31T23:59:60Z", leap_error("2016-12-31T23:59:60Z")},
      {" 2016-12-31T23:59:60.5Z", leap_error(" 2016-12-31T23:59:60.5Z")},
      {"1972-06-30T23:59:60Z", leap_error("1972-06-30T23:59:60Z")},
      {"2016-12-30T23:59:60Z",
       range_error("second 60 out of range 0-59 (no leap second at this time)", "2016-12-30T23:59:60Z")},
      {"2016-12-31T23:58:60Z",
       range_error("second 60 out of range 0-59 (no leap second at this time)", "2016-12-31T23:58:60Z")},
      {"2016-12-31T23:59:61Z",
       range_error("second 61 out of range 0-59 (no leap second at this time)", "2016-12-31T23:59:61Z")},
      {"1971-12-31T23:59:60Z",
       range_error("second 60 out of range 0-59 (no leap second at this time)", "1971-12-31T23:59:60Z")},
      {"2016-12-31T23:59:59.999999999Z", 57753.0 + 86399.999999999 / 86400.0},
      // Where UTC begins.
      {"1960-01-01T00:00:00Z", 36934.0},
      {"1959-12-31T23:59:59.999Z", TimeError{TimeErrorKind::BeforeUtcDefined, "1959-12-31T23:59:59.999Z"}},
      {" 1959-12-31T00:00:00Z ", TimeError{TimeErrorKind::BeforeUtcDefined, "1959-12-31T00:00:00Z"}},
      {"0000-01-01T00:00:00Z", TimeError{TimeErrorKind::BeforeUtcDefined, "0000-01-01T00:00:00Z"}},
      // Fractions: up to nine digits and beyond; digits after the 18th are dropped.
      {"2024-03-01T12:00:00.5Z", 60370.5 + 0.5 / 86400.0},
      {"2024-03-01T12:00:00.000000001Z", (1e-9 + 43200.0) / 86400.0 + 60370.0},
      {"2024-03-01T12:00:00.123456789Z", (0.123456789 + 43200.0) / 86400.0 + 60370.0},
      {"2024-03-01T12:00:00.123456789012345678Z", (0.123456789012345678 + 43200.0) / 86400.0 + 60370.0},
      {"2024-03-01T12:00:00.123456789012345678999Z", (0.123456789012345678 + 43200.0) / 86400.0 + 60370.0},
      {"2024-03-01T23:59:59.999999999999999999Z", (0.999999999999999999 + 86399.0) / 86400.0 + 60370.0},
      // The end of the year 9999: its last fraction rounds to the next year, which no text can hold.
      {"9999-12-31T23:59:59.9999Z", (0.9999 + 86399.0) / 86400.0 + 2973483.0},
      {"9999-12-31T23:59:59.99999Z",
       range_error("the instant rounds to 10000-01-01T00:00:00Z as an MJD, after the last writable timestamp",
                   "9999-12-31T23:59:59.99999Z")},
  };
  // The ASSERT checks leave the whole test at the first row that parses when it should not, or the
  // reverse, so later rows are then not reported. A wrong value only fails its own row.
  for (const ParseCase& c : cases) {
    const auto result = Epoch::from_iso_utc(c.input);
    if (const double* mjd = std::get_if<double>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << c.input << ": " << fmt_time_error(result.error());
      // Exact comparison, with no tolerance. The expected expressions therefore depend on how
      // their additions are grouped: regrouping one may change its last bit and fail the row.
      EXPECT_EQ(result->mjd, *mjd) << c.input;
      EXPECT_EQ(result->scale, TimeScale::UTC) << c.input;
    } else {
      ASSERT_FALSE(result.has_value()) << c.input << " gave MJD " << result->mjd;
      EXPECT_EQ(result.error(), std::get<TimeError>(c.expected)) << c.input;
    }
  }
}

// The character classes of a timestamp, member by member: every code point
// around it (only Unicode white space is trimmed), and every byte at each
// place of "2024-03-11T12:00:07.25Z" (the digits where any digit keeps the
// instant valid, each separator, the designator).
TEST(FromIsoUtc, EveryCharacterOfEachClass) {
  // Each place tested below is an index into this string, so changing its length or layout means
  // updating the places table too.
  const std::string stamp = "2024-03-11T12:00:07.25Z";
  // Caps the output at ten reports, since a wrong white-space rule could otherwise fail for a huge
  // number of code points.
  int mismatches = 0;
  korvanis::testing::for_each_code_point([&](char32_t cp) {
    // Leaves the callback for this code point; it does not itself end the iteration.
    if (mismatches >= 10) return;
    const std::string c = korvanis::testing::utf8(cp);
    const bool space = korvanis::testing::unicode_white_space(cp);
    // The same character stands on both sides, so the text parses only if trimming works at the
    // start and at the end alike.
    if (Epoch::from_iso_utc(c + stamp + c).has_value() != space) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << (space ? " (white space)" : "");
      ++mismatches;
    }
  });
  struct Place {
    std::size_t at;
    std::string_view members;
  };
  // Digit places are usable only where all ten digits give a valid date: index 9 runs over days 10
  // to 19. Index 8 would not do, as a 9 there makes day 91.
  const Place places[] = {
      {3, "0123456789"}, {4, "-"}, {7, "-"}, {9, "0123456789"}, {10, "Tt"}, {13, ":"}, {16, ":"},
      {18, "0123456789"}, {19, "."}, {20, "0123456789"}, {21, "0123456789"}, {22, "Zz"},
  };
  for (const Place& p : places) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never reach 256.
    for (int b = 0; b < 256; ++b) {
      std::string s = stamp;
      s[p.at] = static_cast<char>(b);
      // Both the text and the lookup cast the byte to char in the same way, so values from 128 up
      // compare consistently even where char is signed.
      const bool member = b != 0 && p.members.find(static_cast<char>(b)) != std::string_view::npos;
      EXPECT_EQ(Epoch::from_iso_utc(s).has_value(), member) << "byte " << b << " at " << p.at;
    }
  }
}

// Checks the sentence shown to a user: fmt_time_error puts a prefix chosen by the error's kind
// before the message, or, for a date before UTC, builds the sentence around the bare timestamp.
TEST(FromIsoUtc, DisplayOfTypicalFailures) {
  EXPECT_EQ(fmt_time_error(Epoch::from_iso_utc("2024-3-01T12:00:00Z").error()),
            "cannot parse time: invalid month in '2024-3-01T12:00:00Z'");
  EXPECT_EQ(fmt_time_error(Epoch::from_iso_utc("2024-04-31T00:00:00Z").error()),
            "invalid calendar field: day 31 out of range 1-30 for 2024-04 in '2024-04-31T00:00:00Z'");
  EXPECT_EQ(fmt_time_error(Epoch::from_iso_utc("1959-12-31T00:00:00Z").error()),
            "date 1959-12-31T00:00:00Z is before 1960-01-01, where UTC is undefined");
  EXPECT_EQ(fmt_time_error(Epoch::from_iso_utc("2016-12-31T23:59:60Z").error()),
            "leap second not representable: '2016-12-31T23:59:60Z' names a real leap second, which has no distinct "
            "f64 MJD (UTC) representation");
}

// The day meant is the one that ends with the leap second, not the one after it: 57753 is
// 2016-12-31 and true, 57754 is 2017-01-01 and false. Day 41316, 1971-12-31, is false because
// whole leap seconds began in 1972.
TEST(IsLeapSecondDay, Days) {
  const std::pair<std::int64_t, bool> cases[] = {
      {41498, true},  {41497, false}, {41499, false}, {41316, false}, {39886, false}, {36933, false},
      {-5, false},    {57753, true},  {57754, false}, {57203, true},  {42047, true},  {70000, false},
  };
  for (const auto& [day, expected] : cases) EXPECT_EQ(is_leap_second_day(day), expected) << day;
  // Every step from 1972-07-01 on is preceded by a leap-second day.
  int count = 0;
  // Adds each bool as 0 or 1. The range starts at 1960-01-01 and runs far beyond the last leap
  // second in 2016, so a spurious day on either side would also upset the total of 27.
  for (std::int64_t d = 36934; d < 80000; ++d) count += is_leap_second_day(d);
  EXPECT_EQ(count, 27);
}

TEST(DayNumber, GregorianDates) {
  EXPECT_EQ(day_number(1858, 11, 17), 0);
  EXPECT_EQ(day_number(1960, 1, 1), 36934);
  EXPECT_EQ(day_number(2000, 1, 1), 51544);
  EXPECT_EQ(day_number(2024, 3, 1), 60370);
  EXPECT_EQ(day_number(2024, 2, 29) + 1, day_number(2024, 3, 1));
  // 2100 is divisible by 100 but not by 400, so it has no 29 February and the two dates are
  // adjacent.
  EXPECT_EQ(day_number(2100, 3, 1) - day_number(2100, 2, 28), 1);
}

TEST(FormatIsoUtc, UtcTexts) {
  // The offsets 0x1p-10 and 0x1p-20 are powers of two, so adding them to 60370.5 is exact and the
  // expected digits follow by hand: 86400 / 1024 = 84.375 s, which is 1 min 24.375 s past noon.
  const std::pair<double, std::string> cases[] = {
      {60370.5, "2024-03-01T12:00:00Z"},
      {60370.75, "2024-03-01T18:00:00Z"},
      {36934.0, "1960-01-01T00:00:00Z"},
      {51544.5, "2000-01-01T12:00:00Z"},
      {60369.0, "2024-02-29T00:00:00Z"},
      {88069.0, "2100-01-01T00:00:00Z"},
      {60370.5 + 0x1p-10, "2024-03-01T12:01:24.375Z"},              // trailing zeros removed
      {60370.5 + 0x1p-20, "2024-03-01T12:00:00.082397461Z"},        // 82397460.9375 ns rounds up
      {std::nextafter(60371.0, 0.0), "2024-03-01T23:59:59.999999371Z"},  // 628.64 ns before midnight
      {2973483.0, "9999-12-31T00:00:00Z"},
      {std::nextafter(2973484.0, 0.0), "9999-12-31T23:59:59.999959767Z"},  // the last writable MJD
  };
  for (const auto& [mjd, text] : cases) {
    const auto out = format_iso_utc(mjd, TimeScale::UTC);
    ASSERT_TRUE(out.has_value()) << mjd << ": " << fmt_time_error(out.error());
    EXPECT_EQ(*out, text) << text::plain(mjd);
  }
}

TEST(FormatIsoUtc, Failures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(format_iso_utc(nan, TimeScale::UTC).error(), (TimeError{TimeErrorKind::NonFinite, "MJD NaN (UTC)"}));
  // 36933.5 is noon on 1959-12-31, half a day before the first MJD that can be written.
  EXPECT_EQ(format_iso_utc(36933.5, TimeScale::UTC).error(),
            (TimeError{TimeErrorKind::BeforeUtcDefined, "MJD 36933.5 (UTC)"}));
  EXPECT_EQ(format_iso_utc(nan, TimeScale::TDB).error(), (TimeError{TimeErrorKind::NonFinite, "MJD NaN (TDB)"}));
  // Builds an instant inside a leap second. It takes 2016-12-31T23:59:59.5 UTC, converts it to TDB
  // and adds one second there, landing on 23:59:60.5 UTC. The detour is needed because TDB runs on
  // through the leap second, while a UTC MJD has no value of its own for it.
  const double leap_tdb = Epoch::try_from_mjd_utc(57753.0 + 86399.5 / 86400.0)->mjd_tdb() + 1.0 / 86400.0;
  EXPECT_EQ(format_iso_utc(leap_tdb, TimeScale::TDB).error().kind, TimeErrorKind::LeapSecondNotRepresentable);
}

// A timestamp holds four-digit years: instants from 10000-01-01 on, in UTC,
// are refused in either scale, and huge TDB values are named as such.
TEST(FormatIsoUtc, RefusesInstantsAfterTheYear9999) {
  const std::string after = " is after 9999-12-31T23:59:59.999999999Z, the last instant an ISO timestamp can hold "
                            "(four-digit years)";
  struct Case {
    double mjd;
    TimeScale scale;
    std::string text;  // the timestamp, or the error's display
  };
  // The same number can be refused in one scale and accepted in the other: 2973484.0 is already
  // the year 10000 in UTC, but as TDB it is an instant still inside 9999 in UTC.
  const Case cases[] = {
      {2973484.0, TimeScale::UTC, "invalid calendar field: MJD 2973484 (UTC)" + after},
      {0x1p60, TimeScale::UTC, "invalid calendar field: MJD 1.152921504606847e18 (UTC)" + after},
      {1e300, TimeScale::UTC, "invalid calendar field: MJD 1e300 (UTC)" + after},
      {std::numeric_limits<double>::max(), TimeScale::UTC,
       "invalid calendar field: MJD 1.7976931348623157e308 (UTC)" + after},
      // TDB runs about 69 s ahead of UTC here.
      {2973484.0, TimeScale::TDB, "9999-12-31T23:58:50.81"},
      {2973484.5, TimeScale::TDB, "invalid calendar field: MJD 2973484.5 (TDB)" + after},
      {2973486.0, TimeScale::TDB, "invalid calendar field: MJD 2973486 (TDB)" + after},
      {1e300, TimeScale::TDB, "invalid calendar field: MJD 1e300 (TDB)" + after},
      {-1e300, TimeScale::TDB, "date MJD -1e300 (UTC) is before 1960-01-01, where UTC is undefined"},
      {-std::numeric_limits<double>::infinity(), TimeScale::TDB, "non-finite time value: MJD -inf (TDB)"},
  };
  for (const Case& c : cases) {
    const auto out = format_iso_utc(c.mjd, c.scale);
    const std::string got = out ? *out : fmt_time_error(out.error());
    // A successful text is compared only over the length of the expected one, so
    // '9999-12-31T23:58:50.81' leaves the later digits open. An error is compared in full.
    EXPECT_EQ(got.substr(0, out ? c.text.size() : got.size()), c.text) << text::debug(c.mjd);
  }
}

TEST(FormatIsoUtc, TdbInstantsAndRoundTripsThroughText) {
  const char* texts[] = {
      "1960-01-01T00:00:01Z",       "1971-12-31T23:59:59.5Z",     "1972-01-01T00:00:00Z",
      "2016-12-31T23:59:59.5Z",     "2017-01-01T00:00:00Z",       "2024-03-01T12:34:56.789Z",
      "2000-01-01T11:58:55.816Z",   "2099-12-31T23:59:59.25Z",
  };
  // An MJD resolves about 0.6 microseconds, so the text shows the nanoseconds of
  // the stored double rather than the digits that were read; read it back to compare.
  for (const char* text : texts) {
    const Epoch utc = *Epoch::from_iso_utc(text);
    // Formats one instant twice, from its UTC and its TDB value; both must lead to the same UTC
    // text.
    for (const auto& [mjd, scale] : {std::pair{utc.mjd, TimeScale::UTC}, std::pair{utc.mjd_tdb(), TimeScale::TDB}}) {
      const auto out = format_iso_utc(mjd, scale);
      ASSERT_TRUE(out.has_value()) << text << ": " << fmt_time_error(out.error());
      // The first 19 characters reach down to the whole second. For a text at exactly midnight, a
      // result even a nanosecond early would show the previous day and fail.
      EXPECT_EQ(out->substr(0, 19), std::string(text).substr(0, 19)) << *out;
      // The tolerance is one microsecond in days, about 1.16e-11. Doubles between 32768 and 65536
      // are about 0.73e-11 apart, so one step of error passes and two do not.
      EXPECT_NEAR(Epoch::from_iso_utc(*out)->mjd, utc.mjd, 1e-6 / 86400.0) << text << " -> " << *out;
    }
  }
  // Shows the stored value at work: the nearest double to .789 s lies about 306 ns below it, and
  // the formatter prints that instead of restoring the digits that were read.
  EXPECT_EQ(*format_iso_utc(Epoch::from_iso_utc("2024-03-01T12:34:56.789Z")->mjd, TimeScale::UTC),
            "2024-03-01T12:34:56.788999694Z");
}

}  // namespace
}  // namespace korvanis::time
