#include "observations/mpc80.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "observations/lines.h"
#include "text/parse.h"
#include "time/iso.h"

namespace korvanis::observations {

using detail::trim;

std::string Mpc80Error::to_string() const {
  if (kind == Kind::Io) return "MPC 80-col I/O error: " + detail;
  return "MPC 80-col line " + std::to_string(line) + ": " + detail;
}

std::string mpc80_field_error(std::string_view raw, std::string_view field) {
  std::string out = "bad ";
  out.append(field).append(": '").append(raw).append("'");
  return out;
}

std::string mpc80_range_error(std::string_view raw, std::string_view field) {
  std::string out(field);
  out.append(" out of range: '").append(raw).append("'");
  return out;
}

std::optional<std::string_view> mpc_catalogue_name(char code) {
  static constexpr std::array<const char*, 26> kUpper = {
      "AC",     "SAO1984", "SAO",    "AGK3",  "FK4",   "ACRS",  "LickGas", "Ida93",  "Perth70",
      "COSMOS", "Yale",    "2MASS",  "GSC2.3", "SDSS7", "SSTRC1", "MPOSC3", "CMC15",  "SSTRC4",
      "URAT1",  "URAT2",   "Gaia1",  "Gaia2", "Gaia3", "Gaia3E", "UCAC5",   "ATLAS2"};
  static constexpr std::array<const char*, 26> kLower = {
      "USNOA1", "USNOSA1", "USNOA2", "USNOSA2", "UCAC1", "Tyc1",  "Tyc2",  "GSC1.0", "GSC1.1",
      "GSC1.2", "GSC2.2",  "ACT",    "GSCACT",  "SDSS8", "USNOB1", "PPM",  "UCAC4",  "UCAC2",
      "USNOB2", "PPMXL",   "UCAC3",  "NOMAD",   "CMC14", "Hip2",  "Hip1",  "GSC"};
  if (code >= 'A' && code <= 'Z') return kUpper[static_cast<std::size_t>(code - 'A')];
  if (code >= 'a' && code <= 'z') return kLower[static_cast<std::size_t>(code - 'a')];
  return std::nullopt;
}

namespace {

// Value of a base-62 digit, or -1.
int base62(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

std::optional<std::uint64_t> packed_number(std::string_view cols1_5) {
  if (trim(cols1_5).empty()) return std::nullopt;
  const char c = cols1_5[0];
  if (c == '~') {
    std::uint64_t n = 0;
    for (std::size_t i = 1; i < 5; ++i) {
      const int d = base62(cols1_5[i]);
      if (d < 0) return std::nullopt;
      n = n * 62 + static_cast<std::uint64_t>(d);
    }
    return 620000 + n;
  }
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
    auto rest = text::parse_u64(cols1_5.substr(1));
    if (!rest) return std::nullopt;
    return static_cast<std::uint64_t>(base62(c)) * 10000 + *rest;
  }
  auto n = text::parse_u64(trim(cols1_5));
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::string> packed_provisional(std::string_view cols6_12) {
  if (trim(cols6_12).empty()) return std::nullopt;
  int century = 0;
  switch (cols6_12[0]) {
    case 'I': century = 1800; break;
    case 'J': century = 1900; break;
    case 'K': century = 2000; break;
    default: return std::nullopt;
  }
  auto yy = text::parse_u32(cols6_12.substr(1, 2));
  if (!yy || cols6_12[6] == ' ') return std::nullopt;
  const char half = cols6_12[3];
  const char order = cols6_12[6];
  const auto c10 = static_cast<unsigned char>(cols6_12[4]);
  const auto c11 = static_cast<unsigned char>(cols6_12[5]);
  const int v10 = base62(static_cast<char>(c10)) >= 10 ? base62(static_cast<char>(c10))
                                                        : static_cast<unsigned char>(c10 - 48);
  const int cycle = 10 * v10 + static_cast<unsigned char>(c11 - 48);
  std::string out = std::to_string(static_cast<std::uint64_t>(century) + *yy);
  out.push_back(' ');
  out.push_back(half);
  out.push_back(order);
  if (cycle != 0) out += std::to_string(cycle);
  return out;
}

std::optional<std::string> mode_of_note(char note) {
  switch (note) {
    case 'A': return "PHO";
    case 'C': case 'E': case 'H': case 'O': case 'c': return "CCD";
    case 'M': return "MIC";
    case 'T': return "MER";
    case 'N': case 'V': case 'n': return "VID";
    default: return std::nullopt;
  }
}

// Plain decimals of at most 15 digits ("12", "15.123"): the digits as an
// integer divided by a power of ten, both exact, so one correctly rounded
// division gives the same double as the general parser. None otherwise.
std::optional<double> short_decimal(std::string_view s) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::uint64_t m = 0;
  int digits = 0;
  int frac = -1;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      m = m * 10 + static_cast<std::uint64_t>(c - '0');
      if (++digits > 15) return std::nullopt;
      if (frac >= 0) ++frac;
    } else if (c == '.' && frac < 0) {
      frac = 0;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  return static_cast<double>(m) / kPow10[frac < 0 ? 0 : frac];
}

// A finite number from a trimmed column, or none.
std::optional<double> finite_field(std::string_view raw) {
  const std::string_view t = trim(raw);
  if (auto fast = short_decimal(t)) return fast;
  auto v = text::parse_double(t);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// A number whose sign may stand apart from its digits ("- 1234.5").
std::optional<double> signed_field(std::string_view raw) {
  std::string_view s = trim(raw);
  double sign = 1.0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1.0 : 1.0;
    s = trim(s.substr(1));
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  auto v = finite_field(s);
  if (!v) return std::nullopt;
  return sign * *v;
}

std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) {
  static constexpr std::uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The ISO text of a date whose day carries a fraction, for a year in 0-9999,
// a month in 1-12 and a day within that month (the caller checks them). The
// fraction is rounded to whole milliseconds before it is split, so that a time
// a hair below a whole minute reads as that minute (never as second 60, which
// the ISO parser refuses); a carry out of the last millisecond of the day
// moves the date on, across a month or a year end. None when that carry leaves
// year 9999.
std::optional<std::string> iso_time(std::int32_t year, std::uint32_t month, double day) {
  const double whole = std::trunc(day);
  auto d = static_cast<std::int64_t>(whole);
  auto ms = static_cast<std::int64_t>(std::nearbyint((day - whole) * 86400000.0));
  std::int64_t y = year;
  std::int64_t m = month;
  if (ms >= 86400000) {
    ms -= 86400000;
    const time::CivilDate next = time::civil_from_day(time::day_number(year, month, d) + 1);
    y = next.year;
    m = next.month;
    d = next.day;
    if (y > 9999) return std::nullopt;
  }
  const std::int64_t hours = ms / 3600000;
  const std::int64_t minutes = ms / 60000 % 60;
  const std::int64_t seconds = ms / 1000 % 60;
  const std::int64_t millis = ms % 1000;
  char buf[24];
  auto two = [&](int at, std::int64_t v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, y / 100);
  two(2, y % 100);
  buf[4] = '-';
  two(5, m);
  buf[7] = '-';
  two(8, d);
  buf[10] = 'T';
  two(11, hours);
  buf[13] = ':';
  two(14, minutes);
  buf[16] = ':';
  two(17, seconds);
  buf[19] = '.';
  buf[20] = static_cast<char>('0' + millis / 100);
  two(21, millis % 100);
  buf[23] = 'Z';
  return std::string(buf, 24);
}

struct LineFailure {
  std::string detail;
};

// Columns a..b (1-based, inclusive) of a line padded to 80 bytes.
struct Columns {
  std::string_view line;
  std::string_view operator()(std::size_t a, std::size_t b) const { return line.substr(a - 1, b - a + 1); }
  char at(std::size_t c) const { return line[c - 1]; }
};

// Satellite ('s') second line: geocentric ICRF position in km or AU.
std::expected<void, LineFailure> fold_satellite(const Columns& col, OpticalObservation& o) {
  const char units = col.at(33);
  if (units != '1' && units != '2') return std::unexpected(LineFailure{mpc80_field_error(col(33, 33), "position units")});
  static constexpr std::array<std::array<std::size_t, 2>, 3> kRanges = {{{35, 45}, {47, 57}, {59, 69}}};
  static constexpr std::array<const char*, 3> kNames = {"satellite X", "satellite Y", "satellite Z"};
  std::array<double, 3> p{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = signed_field(col(kRanges[i][0], kRanges[i][1]));
    if (!v) return std::unexpected(LineFailure{mpc80_field_error(col(kRanges[i][0], kRanges[i][1]), kNames[i])});
    p[i] = *v;
  }
  o.sys = units == '1' ? "ICRF_KM" : "ICRF_AU";
  o.ctr = 399.0;
  o.pos1 = p[0];
  o.pos2 = p[1];
  o.pos3 = p[2];
  return {};
}

// Roving-observer ('v') second line: east longitude and latitude in degrees,
// altitude in metres.
std::expected<void, LineFailure> fold_roving(const Columns& col, OpticalObservation& o) {
  auto lon = signed_field(col(35, 44));
  if (!lon) return std::unexpected(LineFailure{mpc80_field_error(col(35, 44), "longitude")});
  auto lat = signed_field(col(46, 55));
  if (!lat) return std::unexpected(LineFailure{mpc80_field_error(col(46, 55), "latitude")});
  if (!(*lat >= -90.0 && *lat <= 90.0)) {
    return std::unexpected(LineFailure{mpc80_range_error(col(46, 55), "latitude")});
  }
  auto alt = signed_field(col(57, 61));
  if (!alt) return std::unexpected(LineFailure{mpc80_field_error(col(57, 61), "altitude")});
  o.sys = "WGS84";
  o.ctr = 399.0;
  o.pos1 = *lon;
  o.pos2 = *lat;
  o.pos3 = *alt;
  return {};
}

// Fills `o`, a fresh record already in place in the output list.
std::expected<void, LineFailure> read_line(const Columns& col, OpticalObservation& o) {
  if (auto n = packed_number(col(1, 5))) o.perm_id = std::to_string(*n);
  o.prov_id = packed_provisional(col(6, 12));
  if (!o.perm_id && !o.prov_id) {
    std::string_view t = trim(col(6, 12));
    if (t.empty()) return std::unexpected(LineFailure{"no designation in columns 1-12"});
    o.trk_sub = std::string(t);
  }
  o.mode = mode_of_note(col.at(15));

  auto year = text::parse_i32(trim(col(16, 19)));
  if (!year) return std::unexpected(LineFailure{mpc80_field_error(col(16, 19), "year")});
  auto month = text::parse_u32(trim(col(21, 22)));
  if (!month) return std::unexpected(LineFailure{mpc80_field_error(col(21, 22), "month")});
  auto day = finite_field(col(24, 32));
  if (!day) return std::unexpected(LineFailure{mpc80_field_error(col(24, 32), "day")});
  // Four columns hold no year the ISO form cannot write but a negative one.
  if (*year < 0) return std::unexpected(LineFailure{mpc80_range_error(col(16, 19), "year")});
  if (*month < 1 || *month > 12) return std::unexpected(LineFailure{mpc80_range_error(col(21, 22), "month")});
  if (!(*day >= 1.0 && *day < static_cast<double>(days_in_month(*year, *month)) + 1.0)) {
    return std::unexpected(LineFailure{mpc80_range_error(col(24, 32), "day")});
  }
  auto when = iso_time(*year, *month, *day);
  if (!when) return std::unexpected(LineFailure{mpc80_range_error(col(24, 32), "day")});
  o.obs_time = std::move(*when);

  struct AngleField {
    std::size_t a, b;
    const char* name;
  };
  static constexpr AngleField kAngles[6] = {{33, 34, "RA hours"},    {36, 37, "RA minutes"},
                                     {39, 44, "RA seconds"},  {46, 47, "Dec degrees"},
                                     {49, 50, "Dec minutes"}, {51, 56, "Dec seconds"}};
  // Hours below 24, degrees up to 90, minutes and seconds below 60.
  static constexpr double kBelow[6] = {24.0, 60.0, 60.0, 90.0, 60.0, 60.0};
  double v[6];
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string_view raw = col(kAngles[i].a, kAngles[i].b);
    auto x = finite_field(raw);
    if (!x) return std::unexpected(LineFailure{mpc80_field_error(raw, kAngles[i].name)});
    const bool inside = *x >= 0.0 && (i == 3 ? *x <= kBelow[i] : *x < kBelow[i]);
    if (!inside) return std::unexpected(LineFailure{mpc80_range_error(raw, kAngles[i].name)});
    v[i] = *x;
  }
  o.ra = ((v[0] + v[1] / 60.0) + v[2] / 3600.0) * 15.0;
  const double dec = (v[3] + v[4] / 60.0) + v[5] / 3600.0;
  if (dec > 90.0) return std::unexpected(LineFailure{mpc80_range_error(col(45, 56), "Dec")});
  o.dec = col.at(45) == '-' ? -dec : dec;

  o.mag = finite_field(col(66, 70));
  if (col.at(71) != ' ') o.band = std::string(1, col.at(71));
  if (col.at(72) != ' ') {
    if (auto name = mpc_catalogue_name(col.at(72))) o.ast_cat = std::string(*name);
  }
  std::string_view stn = trim(col(78, 80));
  if (stn.empty()) return std::unexpected(LineFailure{"missing observatory code in columns 78-80"});
  o.stn = std::string(stn);
  return {};
}

}  // namespace

namespace {

// Whether a line is skipped before its columns are read.
bool passed_over(std::string_view raw) { return trim(raw).empty() || raw[0] == '!' || raw[0] == '#'; }

// Lines that can become a record: not skipped, long enough to reach the
// station code in columns 78-80, and neither a second line nor radar. Blank
// and short lines, which make no record, take no room.
std::size_t record_lines(std::string_view text) {
  detail::LineCursor lines(text);
  std::string_view raw;
  std::size_t n = 0;
  while (lines.next(raw)) {
    if (raw.size() < 78 || passed_over(raw)) continue;
    const char note = raw[14];
    n += note != 'R' && note != 'r' && note != 's' && note != 'v';
  }
  return n;
}

}  // namespace

std::expected<std::vector<OpticalObservation>, Mpc80Error> read_mpc80_text(std::string_view text,
                                                                           std::vector<std::string>* warnings) {
  std::vector<OpticalObservation> out;
  // Records are large, and growing the list would move them all: room for
  // every line that can hold one, and no more.
  out.reserve(record_lines(text));
  detail::LineCursor lines(text);
  std::string_view raw;
  char padded[80];
  // The observation a satellite or roving second line belongs to, and which.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t open_first_line = kNone;
  char open_note = 0;
  std::uint64_t open_line_number = 0;
  std::uint64_t radar_lines = 0;
  std::uint64_t first_radar_line = 0;
  auto fail = [&](std::string detail) {
    return std::unexpected(Mpc80Error{Mpc80Error::Kind::Line, std::move(detail), lines.number()});
  };
  // A satellite or roving first line without its position line would read as
  // a ground observation from the station's own site: refused, at its line.
  auto unpaired = [&] {
    return std::unexpected(Mpc80Error{Mpc80Error::Kind::Line,
                                      open_note == 'S' ? "satellite observation line without its 's' line"
                                                       : "roving observation line without its 'v' line",
                                      open_line_number});
  };
  while (lines.next(raw)) {
    if (passed_over(raw)) continue;
    std::string_view line = raw;
    // Valid records are ASCII: a multi-byte character would shift every
    // column. Checked first, so that text past column 80 is quoted from a
    // character's start, never from inside one that straddles it.
    for (std::size_t i = 0; i < std::min<std::size_t>(line.size(), 80); ++i) {
      if (static_cast<unsigned char>(line[i]) >= 0x80) return fail("non-ASCII character in columns 1-80");
    }
    if (line.size() < 80) {
      std::memcpy(padded, line.data(), line.size());
      std::memset(padded + line.size(), ' ', 80 - line.size());
      line = std::string_view(padded, 80);
    } else if (const std::string_view past = line.substr(80); !trim(past).empty()) {
      // Text beyond the record is no column of it: cutting it off would
      // change the station code ("F51EXTRA") without a word.
      return fail("text past column 80: '" + std::string(past) + "'");
    }
    const Columns col{line};
    const char note = col.at(15);
    const char second = open_note == 'S' ? 's' : 'v';
    if (open_first_line != kNone && note != second) return unpaired();
    if (note == 'R' || note == 'r') {
      if (radar_lines++ == 0) first_radar_line = lines.number();
      continue;
    }
    if (note == 's' || note == 'v') {
      if (open_first_line == kNone) {
        return fail(note == 's' ? "satellite position line without its 'S' line"
                                : "roving position line without its 'V' line");
      }
      OpticalObservation& o = out[open_first_line];
      auto folded = note == 's' ? fold_satellite(col, o) : fold_roving(col, o);
      if (!folded) return fail(std::move(folded.error().detail));
      open_first_line = kNone;
      continue;
    }
    auto read = read_line(col, out.emplace_back());
    if (!read) return fail(std::move(read.error().detail));
    if (note == 'S' || note == 'V') {
      open_first_line = out.size() - 1;
      open_note = note;
      open_line_number = lines.number();
    }
  }
  if (open_first_line != kNone) return unpaired();
  if (radar_lines == 0) return out;
  if (out.empty()) {
    return std::unexpected(Mpc80Error{Mpc80Error::Kind::Line,
                                      "no observation read: every record is a radar record ('R' or 'r' in column "
                                      "15), which this reader passes over",
                                      first_radar_line});
  }
  if (warnings != nullptr) {
    warnings->push_back(std::to_string(radar_lines) + (radar_lines == 1 ? " radar line" : " radar lines") +
                        " ('R' or 'r' in column 15) passed over, the first at line " +
                        std::to_string(first_radar_line) + ": this reader takes optical positions only");
  }
  return out;
}

}  // namespace korvanis::observations
