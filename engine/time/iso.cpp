/*
 * Converts between ISO timestamps and MJD values. Reading trims the text, removes the UTC
 * designator, splits date and clock into fixed-width fields, checks their ranges and adds the
 * fraction of the day to an integer day number. Writing brings a TDB value to UTC first, rounds
 * the day fraction to nanoseconds and turns the day back into a calendar date. The two day
 * conversions are inverses in integer arithmetic, so they must change together. Both directions
 * refuse instants from the year 10000 on, and failures come back as TimeError values.
 */
#include "time/iso.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/format.h"

namespace korvanis::time {

namespace {

// UTF-8 forms of the Unicode White_Space characters outside ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character that `s` starts (front) or ends (back) with, or 0.
std::size_t space_at(std::string_view s, bool front) {
  if (s.empty()) return 0;
  if (ascii_space(front ? s.front() : s.back())) return 1;
  auto matches = [&](std::string_view w) { return front ? s.starts_with(w) : s.ends_with(w); };
  for (std::string_view w : kWideSpaces)
    if (matches(w)) return w.size();
  return 0;
}

// Each pass removes one whole character, so a multi-byte space is never cut in half; a length of
// 0, also given for an empty text, ends the loops.
std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at(s, true)) s.remove_prefix(n);
  while (std::size_t n = space_at(s, false)) s.remove_suffix(n);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a field of exactly `width` ASCII digits, else none.
std::optional<std::int64_t> fixed_digits(std::string_view field, std::size_t width) {
  // The exact width refuses short fields such as "5" and, at the widths of 2 and 4 used here,
  // keeps the value far from overflow.
  if (field.size() != width) return std::nullopt;
  std::int64_t value = 0;
  for (char c : field) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The three fields of `s` separated by `separator`, or none when there are not exactly three.
std::optional<std::array<std::string_view, 3>> split3(std::string_view s, char separator) {
  std::array<std::string_view, 3> fields;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t at = s.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    fields[i] = s.substr(0, at);
    s.remove_prefix(at + 1);
  }
  // A third separator means a fourth field, so "2024-01-02-03" is refused; empty fields pass here
  // and fail later in fixed_digits.
  if (s.find(separator) != std::string_view::npos) return std::nullopt;
  fields[2] = s;
  return fields;
}

bool is_leap_year(std::int64_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

// The month must already be known to lie in 1-12, because other numbers fall into the default and
// give 31.
std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return is_leap_year(year) ? 29 : 28;
    default: return 31;
  }
}

std::string two_digits(std::int64_t v) {
  std::string s = text::integer(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string padded(std::int64_t v, std::size_t width) {
  std::string s = text::integer(v);
  return s.size() < width ? std::string(width - s.size(), '0') + s : s;
}

}  // namespace

// Maps a Gregorian date to its MJD. January and February count as months 13 and 14 of the year
// before, which puts the leap day at the end of the counted year, and adding 4800 keeps the year
// positive for truncating division. For 1960-01-01, y is 6759 and m is 13: 1 + 306 + 2467035 +
// 1689 - 67 + 16 - 2432046 = 36934.
std::int64_t day_number(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t a = month <= 2 ? 1 : 0;
  const std::int64_t y = year - a + 4800;
  const std::int64_t m = month + 12 * a;
  return day + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 2432046;
}

bool is_leap_second_day(std::int64_t day_mjd) {
  // The first leap second ended 1972-06-30; earlier changes (the drift rows and
  // the fractional step at 1972-01-01) are not leap seconds.
  if (day_mjd < 41498) return false;
  const double d = static_cast<double>(day_mjd);
  // Noon and the following midnight lie on either side of a step: for day 41498 they give 10 and
  // 11 seconds, so that day has a leap second.
  const std::optional<double> noon = tai_minus_utc_seconds(d + 0.5);
  const std::optional<double> next = tai_minus_utc_seconds(d + 1.0);
  return noon && next && *next > *noon;
}

std::expected<Epoch, TimeError> Epoch::from_iso_utc(std::string_view input) {
  auto fail = [&](TimeErrorKind kind, const std::string& message) {
    return std::unexpected(TimeError{kind, message + " in '" + std::string(input) + "'"});
  };
  auto parse_fail = [&](const std::string& message) { return fail(TimeErrorKind::Parse, message); };
  auto range_fail = [&](const std::string& message) { return fail(TimeErrorKind::InvalidCalendarField, message); };

  const std::string_view trimmed = trim(input);
  std::string_view s = trimmed;
  constexpr const char* kMissingDesignator = "missing UTC designator (timestamps must end in 'Z', 'z', or '+00:00')";
  // The one-letter designator is tested before the length, so a short text ending in Z goes on to
  // the field checks and gets a more exact message.
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
    s.remove_suffix(1);
  } else if (s.size() < 6) {
    return parse_fail(kMissingDesignator);
  } else if (s.ends_with("+00:00")) {
    s.remove_suffix(6);
  } else if (s.ends_with("-00:00")) {
    return parse_fail("offset '-00:00' means unknown offset (RFC 3339); use 'Z'");
  } else {
    return parse_fail(kMissingDesignator);
  }

  const std::size_t t_at = s.find_first_of("Tt");
  if (t_at == std::string_view::npos) return parse_fail("missing 'T' separator");
  const std::string_view date = s.substr(0, t_at);
  const std::string_view clock = s.substr(t_at + 1);

  const auto date_fields = split3(date, '-');
  if (!date_fields) return parse_fail("invalid date format (want YYYY-MM-DD)");
  const auto year = fixed_digits((*date_fields)[0], 4);
  if (!year) return parse_fail("invalid year");
  const auto month = fixed_digits((*date_fields)[1], 2);
  if (!month) return parse_fail("invalid month");
  const auto day = fixed_digits((*date_fields)[2], 2);
  if (!day) return parse_fail("invalid day");

  const auto time_fields = split3(clock, ':');
  if (!time_fields) return parse_fail("invalid time format (want hh:mm:ss[.frac])");
  const auto hour = fixed_digits((*time_fields)[0], 2);
  if (!hour) return parse_fail("invalid hour");
  const auto minute = fixed_digits((*time_fields)[1], 2);
  if (!minute) return parse_fail("invalid minute");
  const std::string_view seconds_field = (*time_fields)[2];
  const std::size_t dot = seconds_field.find('.');
  // Without a point, dot is npos and substr takes the whole field, so "07" and "07.5" both read
  // their seconds here.
  const auto second = fixed_digits(seconds_field.substr(0, dot), 2);
  if (!second) return parse_fail("invalid second");

  double fraction = 0.0;
  if (dot != std::string_view::npos) {
    const std::string_view digits = seconds_field.substr(dot + 1);
    if (digits.empty()) return parse_fail("invalid fractional seconds");
    for (char c : digits)
      if (!is_digit(c)) return parse_fail("invalid fractional seconds");
    // Beyond 18 digits the value no longer fits 64 bits; later digits are dropped, not rounded.
    const std::string_view used = digits.substr(0, 18);
    std::uint64_t q = 0;
    for (char c : used) q = q * 10 + static_cast<std::uint64_t>(c - '0');
    double scale = 1.0;  // 10^n by repeated squaring: exact for n <= 18
    double base = 10.0;
    // For ".125", q is 125 and n is 3: scale becomes 10, then 10 * 100 = 1000, which gives 0.125.
    for (std::size_t n = used.size(); n != 0; n >>= 1) {
      if (n & 1) scale *= base;
      base *= base;
    }
    fraction = static_cast<double>(q) / scale;
  }

  // Ranges are checked after every field has parsed, so a malformed clock is reported before a
  // month of 13. The month comes first because days_in_month depends on it.
  if (*month < 1 || *month > 12) return range_fail("month " + text::integer(*month) + " out of range 1-12");
  const std::int64_t month_days = days_in_month(*year, *month);
  if (*day < 1 || *day > month_days) {
    return range_fail("day " + text::integer(*day) + " out of range 1-" + text::integer(month_days) + " for " +
                      text::integer(*year) + "-" + two_digits(*month));
  }
  if (*hour > 23) return range_fail("hour " + text::integer(*hour) + " out of range 0-23");
  if (*minute > 59) return range_fail("minute " + text::integer(*minute) + " out of range 0-59");

  const std::int64_t day_mjd = day_number(*year, *month, *day);
  // A second of 60 is told apart from a plain range error when it is 23:59:60 on a day that really
  // ends in a leap second; both cases are refused.
  if (*second >= 60) {
    if (*second == 60 && *hour == 23 && *minute == 59 && is_leap_second_day(day_mjd)) {
      return std::unexpected(TimeError{
          TimeErrorKind::LeapSecondNotRepresentable,
          "'" + std::string(input) + "' names a real leap second, which has no distinct f64 MJD (UTC) representation"});
    }
    return range_fail("second " + text::integer(*second) + " out of range 0-59 (no leap second at this time)");
  }

  const std::int64_t whole_seconds = 3600 * *hour + 60 * *minute + *second;
  // The fraction joins the seconds before the large day number is added, so the small parts are
  // not rounded away early. 1972-06-30T12:00:00Z gives 43200 / 86400 + 41498 = 41498.5.
  const double mjd = (fraction + static_cast<double>(whole_seconds)) / 86400.0 + static_cast<double>(day_mjd);
  if (!std::isfinite(mjd) || mjd < kFirstUtcMjd) {
    return std::unexpected(TimeError{TimeErrorKind::BeforeUtcDefined, std::string(trimmed)});
  }
  // The last fraction of 9999-12-31 can round up to the next year, which no
  // timestamp can hold: the epoch could not be written back.
  if (mjd >= static_cast<double>(day_number(10000, 1, 1))) {
    return range_fail("the instant rounds to 10000-01-01T00:00:00Z as an MJD, after the last writable timestamp");
  }
  return Epoch{mjd, TimeScale::UTC};
}

std::expected<std::string, TimeError> format_iso_utc(double mjd, TimeScale scale) {
  // The parser reads four-digit years, so the text ends with 9999-12-31: a
  // later instant would be written in a form that cannot be read back.
  const std::int64_t first_unwritable_day = day_number(10000, 1, 1);
  auto unwritable = [&] {
    return std::unexpected(TimeError{
        TimeErrorKind::InvalidCalendarField,
        fmt_mjd(mjd, scale) +
            " is after 9999-12-31T23:59:59.999999999Z, the last instant an ISO timestamp can hold (four-digit "
            "years)"});
  };
  double x = mjd;
  if (scale == TimeScale::TDB) {
    // TDB - UTC is about a minute: a TDB MJD a day past the end is past it in
    // UTC too, and the inverse conversion is never asked about instants where
    // the TDB - TT series has long lost its meaning.
    if (mjd >= static_cast<double>(first_unwritable_day) + 1.0 && std::isfinite(mjd)) return unwritable();
    // NaN and infinities skip the limit test above and reach this call, which reports them as
    // NonFinite; its errors for early dates and leap seconds are passed on unchanged.
    const auto utc = mjd_utc_from_tdb(mjd);
    if (!utc) return std::unexpected(utc.error());
    x = *utc;
  } else {
    const auto checked = Epoch::try_from_mjd_utc(mjd);
    if (!checked) return std::unexpected(checked.error());
    if (x >= static_cast<double>(first_unwritable_day)) return unwritable();
  }

  // Both branches leave x finite and no earlier than 36934, so the floor fits the integer day and
  // the remainder is not negative.
  const double floor_day = std::floor(x);
  auto day = static_cast<std::int64_t>(floor_day);
  const double scaled = (x - floor_day) * 8.64e13;
  // Rounds to the nearest nanosecond by adding the largest double below 0.5 and truncating. Adding
  // 0.5 itself would turn 0.49999999999999994 into 1.
  auto nanos = static_cast<std::int64_t>(scaled + (scaled < 0 ? -0.49999999999999994 : 0.49999999999999994));
  constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
  if (nanos >= kNanosPerDay) {  // rounds up to midnight: the next day begins
    day += 1;
    nanos = 0;
  }
  // A TDB value less than a day past the limit passes the first test and is judged here by its UTC
  // day.
  if (day >= first_unwritable_day) return unwritable();

  const CivilDate civil = civil_from_day(day);
  // A nanos value of 45296500000000 splits into 12 hours, 34 minutes, 56 seconds and a fraction of
  // 500000000.
  const std::int64_t hour = nanos / 3'600'000'000'000;
  const std::int64_t minute = (nanos / 60'000'000'000) % 60;
  const std::int64_t second = (nanos / 1'000'000'000) % 60;
  const std::int64_t fraction = nanos % 1'000'000'000;

  std::string out = padded(civil.year, 4) + "-" + two_digits(civil.month) + "-" + two_digits(civil.day) + "T" +
                    two_digits(hour) + ":" + two_digits(minute) + ":" + two_digits(second);
  if (fraction != 0) {
    // Padding comes before stripping because leading zeros carry value: 1200000 becomes
    // "001200000" and then ".0012". A non-zero fraction guarantees that a digit remains.
    std::string digits = padded(fraction, 9);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  out += "Z";
  return out;
}

// Undoes day_number by taking off centuries, then years, then months of a year that begins in
// March, and finally moves January and February into the next year. Truncating division needs
// non-negative sums, which days from 36934 on satisfy. For 36934, b is 67, dd is 59, e is 306 and
// m is 10, so the year is 6700 + 59 - 4800 + 1 = 1960, the month 10 + 3 - 12 = 1 and the day 306 -
// 306 + 1 = 1.
CivilDate civil_from_day(std::int64_t d) {
  const std::int64_t a = d + 2432045;
  const std::int64_t b = (4 * d + 9728183) / 146097;
  const std::int64_t c = a - 146097 * b / 4;
  const std::int64_t dd = (4 * c + 3) / 1461;
  const std::int64_t e = c - 1461 * dd / 4;
  const std::int64_t m = (5 * e + 2) / 153;
  return CivilDate{100 * b + dd - 4800 + m / 10, m + 3 - 12 * (m / 10), e - (153 * m + 2) / 5 + 1};
}

}  // namespace korvanis::time
