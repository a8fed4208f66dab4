// The Horizons client: observer tables and state vectors from the `result`
// text of the JSON API (ssd-api.jpl.nasa.gov/doc/horizons.html), whose table
// lies between the "$$SOE" and "$$EOE" markers.
#include <erfa.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "data/http.h"
#include "data/web_clients.h"
#include "math/constants.h"
#include "text/format.h"
#include "text/parse.h"

namespace korvanis::data {

namespace {

using WebJson = nlohmann::json;
// Difference between a Julian date and an MJD: MJD 60000 is JD 2460000.5. The request builders add
// it to the caller's times, and `tt_jd_to_tdb` takes it off again.
constexpr double kHorizonsJdToMjd = 2400000.5;
// Arcseconds per hour to radians per day.
constexpr double kArcsecPerHourToRadPerDay = 0.00011635528346628864;
// km/s to AU/day (IAU 2012 astronomical unit, 149597870.7 km).
constexpr double kKmPerSecToAuPerDay = 0.0005775483273639938;
// One minute is 1/1440 day, so a one-way light time of 14.4 minutes is handed on as 0.01 day.
constexpr double kMinutesToDays = 0.0006944444444444445;
// Julian dates beyond this bound are refused (Horizons covers about -1.93e6 to 5.37e6).
constexpr double kHorizonsMaxAbsJd = 1e7;

// Also used for a value that is present but unusable: the label then carries the accepted range,
// and the caller reads "horizons: missing field 'RA (0 to 360)'".
QueryError horizons_missing(std::string field) {
  return QueryError{QueryError::MissingField{"horizons", std::move(field)}};
}

// Returns a view into the same characters, so it lives only as long as the text it was cut from.
// The casts matter because `std::isspace` is undefined for negative `char` values, which bytes
// above 127 become where `char` is signed.
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Lines ending at '\n', a '\r' before it dropped; calls `f` until it returns false.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Empty lines are passed on, and a last line without '\n' still counts, but a closing '\n' adds
  // no extra line: "a\r\n\nb" gives "a", "" and "b".
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// None stands for blank, "n.a.", text that is no number, and a number that is not finite. Each
// caller decides what that means: a failed answer for a required column, an empty optional, or a
// rate of zero.
std::optional<double> field_number(std::string_view field) {
  field = trim_view(field);
  if (field.empty() || field == "n.a" || field == "n.a.") return std::nullopt;
  auto v = text::parse_double(field);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// Horizons writes epochs as Julian dates on the scale asked for (TT here);
// TDB - TT from ERFA's eraDtdb (Fairhead and Bretagnon 1990) at the geocentre.
time::Epoch tt_jd_to_tdb(double jd_tt) {
  // The working day number is an MJD in TT, so JD 2460000.5 becomes 60000.0 before the small TDB
  // correction is added.
  const double mjd_tt = jd_tt - kHorizonsJdToMjd;
  // The date goes in as two parts whose sum is the JD. The zeros for universal time, longitude and
  // the two distances leave out the observer's place on the Earth. The function expects a TDB
  // date, but the scales differ by milliseconds only, so TT serves as well. The result is in
  // seconds, hence the division by 86400 below.
  const double tdb_minus_tt = eraDtdb(kHorizonsJdToMjd, mjd_tt, 0.0, 0.0, 0.0, 0.0);
  return time::Epoch::tdb(mjd_tt + tdb_minus_tt / 86400.0);
}

// The target's id: "name#solution" from the header, or the name as asked.
std::pair<std::string, std::optional<std::string>> horizons_id(std::string_view result, std::string_view name) {
  // Target and solution are searched for independently, and the first hit of each is kept. A
  // header line "JPL/HORIZONS   433 Eros (A898 PA)   2024-Jan-01" and a later "JPL#659" give the
  // id "433 Eros (A898 PA)#659".
  std::optional<std::string> target;
  std::optional<std::string> solution;
  for_each_line(result, [&](std::string_view line) {
    if (!target) {
      if (auto at = line.find("JPL/HORIZONS"); at != std::string_view::npos) {
        // 12 is the length of "JPL/HORIZONS". The name ends at the first run of two spaces, since
        // single spaces occur inside names. Without such a run the line sets no target, and a
        // later "Target body name:" line can still supply it.
        std::string_view rest = trim_view(line.substr(at + 12));
        if (auto gap = rest.find("  "); gap != std::string_view::npos) {
          std::string_view t = trim_view(rest.substr(0, gap));
          if (!t.empty()) target = std::string(t);
        }
      } else if (auto at = line.find("Target body name:"); at != std::string_view::npos) {
        std::string_view rest = line.substr(at + 17);
        // The name stops at a brace, else at two spaces, else at the end of the line. In "Target
        // body name: 433 Eros (A898 PA) {source: JPL#659}" the name ends before the brace, and the
        // solution test below then finds 659 in the same line.
        std::size_t cut = rest.find('{');
        if (cut == std::string_view::npos) cut = rest.find("  ");
        std::string_view t = trim_view(rest.substr(0, cut));
        if (!t.empty()) target = std::string(t);
      }
    }
    if (!solution) {
      if (auto at = line.find("JPL#"); at != std::string_view::npos) {
        // Only digits directly after "JPL#" make a solution. A reference such as "JPL#K242/3" has
        // none there, so it leaves the solution unset for a later line to fill.
        std::size_t k = at + 4;
        while (k < line.size() && line[k] >= '0' && line[k] <= '9') ++k;
        if (k > at + 4) solution = std::string(line.substr(at + 4, k - at - 4));
      }
    }
    return !(target && solution);
  });
  // Without both parts the id falls back to the name as asked, so rows can always be matched to a
  // request. A target found without a solution is still returned as the target name.
  if (target && solution) return {*target + "#" + *solution, target};
  return {std::string(name), target};
}

// The table text between the markers; an answer without a usable table fails.
std::expected<std::string_view, QueryError> horizons_table(std::string_view result, std::string_view id) {
  // No start marker means that Horizons answered in prose. The first line holding one of the known
  // phrases becomes the error text, so the caller sees the service's own reason, for example that
  // a name matches several bodies.
  const std::size_t soe = result.find("$$SOE");
  if (soe == std::string_view::npos) {
    std::optional<std::string> message;
    for_each_line(result, [&](std::string_view line) {
      for (std::string_view m : {"No ephemeris", "Cannot interpret", "Multiple matching"}) {
        if (line.find(m) != std::string_view::npos) {
          message = std::string(line);
          return false;
        }
      }
      return true;
    });
    return std::unexpected(
        QueryError{QueryError::Api{std::string(id) + ": " + message.value_or("No ephemeris data in response")}});
  }
  // The end marker must follow the start marker: one before it bounds no table.
  const std::size_t eoe = result.find("$$EOE", soe + 5);
  if (eoe == std::string_view::npos) return std::unexpected(horizons_missing("$$EOE marker"));
  // 5 is the length of each marker. The view starts with the rest of the "$$SOE" line, normally
  // empty, which the row reader skips.
  return result.substr(soe + 5, eoe - soe - 5);
}

// Why the table's column header (the line above "$$SOE", when the answer has
// one) names other columns than the requested layout's, or none. Horizons
// names its columns "Date_________JDTT", "R.A._(ICRF)", "DEC_(ICRF)", ...,
// "delta", "deldot", "1-way_down_LT", "S-O-T", "/r", "S-T-O"; quantities other
// than those asked for, or calendar dates, move every column after them.
std::optional<std::string> horizons_layout_refusal(std::string_view result) {
  const std::size_t soe = result.find("$$SOE");
  std::string_view before = result.substr(0, soe);
  std::string_view header;
  while (!before.empty()) {
    // Walks backwards from the marker one line at a time. With "header\n****\n" before the marker,
    // the first step yields an empty line, the second the asterisks and the third the header; the
    // test below skips the first two.
    std::size_t start = before.find_last_of('\n', before.size() - 1);
    std::string_view line = trim_view(before.substr(start == std::string_view::npos ? 0 : start + 1));
    before = start == std::string_view::npos ? std::string_view() : before.substr(0, start);
    if (line.find_first_not_of('*') == std::string_view::npos) continue;
    header = line;
    break;
  }
  // A line without commas is no CSV header, so there is nothing to compare. The row reader's own
  // column count and range checks still apply.
  if (header.find(',') == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> names;
  // Empty names are kept, so positions here equal the field positions in a data line: "Date, ,
  // ,R.A." puts "R.A." at 3, not at 1.
  for (std::size_t start = 0;;) {
    std::size_t comma = header.find(',', start);
    names.push_back(trim_view(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  struct Column {
    std::size_t at;
    std::string_view name;
    bool prefix;
  };
  // These positions must agree with the indices read in `horizons_ephemeris_rows` and with the
  // QUANTITIES requested. One extra column ahead of "delta" puts another name at 11 and the answer
  // is refused. Prefix entries allow for endings such as "(ICRF)"; the others must match exactly.
  static constexpr std::array<Column, 6> kColumns = {{{0, "Date_________JD", true},
                                                      {3, "R.A.", true},
                                                      {4, "DEC", true},
                                                      {11, "delta", false},
                                                      {14, "S-O-T", false},
                                                      {16, "S-T-O", false}}};
  for (const Column& c : kColumns) {
    // A header that is too short yields an empty name here, which matches no entry and is refused
    // like a wrong one.
    const std::string_view got = c.at < names.size() ? names[c.at] : std::string_view();
    if (c.prefix ? !got.starts_with(c.name) : got != c.name) {
      return "unknown table layout: column " + std::to_string(c.at) + " is '" + std::string(got) + "', not '" +
             std::string(c.name) + (c.prefix ? "...'" : "'");
    }
  }
  return std::nullopt;
}

// The service's address with the query parameters, in their order.
std::string horizons_url(std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  // Values are percent-encoded, while the keys are fixed words that go in as they are. The first
  // pair follows '?' and the later ones '&', as in "?format=json&OBJ_DATA=NO".
  std::string url = web_service_settings().horizons + "/api/horizons.api";
  char separator = '?';
  for (const auto& [k, v] : params) {
    url += separator + std::string(k) + "=" + detail::percent_encode(v);
    separator = '&';
  }
  return url;
}

}  // namespace

// The id comes first because the later error texts start with it, then the table is bounded and
// its header compared, and only then are lines read by position. One unusable line fails the whole
// answer: the callback notes the reason in `failure` and returns false to end the loop.
std::expected<std::vector<HorizonsEphemerisRow>, QueryError> horizons_ephemeris_rows(std::string_view result,
                                                                                    std::string_view name,
                                                                                    std::string_view observatory_code) {
  auto [id, target] = horizons_id(result, name);
  auto table = horizons_table(result, id);
  if (!table) return std::unexpected(table.error());
  if (auto refused = horizons_layout_refusal(result)) return std::unexpected(QueryError{QueryError::Api{id + ": " + *refused}});
  std::vector<HorizonsEphemerisRow> rows;
  std::optional<QueryError> failure;
  // Counts every non-empty line, notes included, so that a table with no lines at all can be told
  // from one whose lines all had the wrong shape.
  std::size_t lines = 0;
  for_each_line(*table, [&](std::string_view raw) {
    std::string_view line = trim_view(raw);
    if (line.empty()) return true;
    ++lines;
    std::vector<std::string_view> f;
    for (std::size_t start = 0;;) {
      std::size_t comma = line.find(',', start);
      f.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // Field 16 is the highest index read below, so a line needs at least 17 fields before any of
    // them is touched.
    if (f.size() <= 16) return true;
    // Keeps the first failure only, so the caller learns which column went wrong first.
    auto required = [&](std::size_t i, const char* label) -> std::optional<double> {
      auto v = field_number(f[i]);
      if (!v && !failure) failure = horizons_missing(label);
      return v;
    };
    auto jd = required(0, "JDTT");
    if (!jd) return false;
    // Horizons' tables span 9999 BC to 9999 AD; a date far outside is no epoch
    // (the TT-TDB series turns such dates into NaN).
    if (!(std::abs(*jd) < kHorizonsMaxAbsJd)) {
      failure = horizons_missing("JDTT");
      return false;
    }
    // Each number handed on lies within its quantity's range: a value outside
    // it is a changed layout or a broken answer, not a measurement.
    const auto within = [&](std::optional<double> v, double lo, double hi, bool open_lo, const char* label) {
      // An absent value passes, so optional columns may stay empty while a present one must lie in
      // range. `open_lo` also shuts out the lower bound itself: a distance of 0 is refused, a
      // light time of 0 is accepted.
      if (v && (*v < lo || *v > hi || (open_lo && *v == lo))) {
        if (!failure) failure = horizons_missing(label);
        return false;
      }
      return true;
    };
    auto ra = required(3, "RA");
    if (!ra || !within(ra, 0.0, 360.0, false, "RA (0 to 360)")) return false;
    auto dec = required(4, "DEC");
    if (!dec || !within(dec, -90.0, 90.0, false, "DEC (-90 to 90)")) return false;
    HorizonsEphemerisRow row;
    row.id = id;
    row.observatory_code = std::string(observatory_code);
    row.target_name = target;
    row.epoch = tt_jd_to_tdb(*jd);
    row.ra = *ra * math::kDegree;
    row.dec = *dec * math::kDegree;
    // This column is the RA rate already multiplied by cos(dec), in arcseconds per hour: 3600 is
    // one degree per hour, or about 0.4189 rad/day. Either rate becomes 0 when the answer gives
    // none, instead of failing the row.
    const double ra_rate_cos_dec = field_number(f[5]).value_or(0.0) * kArcsecPerHourToRadPerDay;
    row.dec_rate = field_number(f[6]).value_or(0.0) * kArcsecPerHourToRadPerDay;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // No range check here, because bright objects have negative magnitudes.
    row.magnitude = field_number(f[7]);
    row.heliocentric_distance = field_number(f[9]);
    if (!within(row.heliocentric_distance, 0.0, kInf, true, "r (> 0)")) return false;
    auto delta = required(11, "delta");
    if (!delta || !within(delta, 0.0, kInf, true, "delta (> 0)")) return false;
    row.range = *delta;
    // Kilometres per second in the answer: 10 km/s becomes about 0.005775 AU/day. An absent value
    // counts as 0.
    row.range_rate = field_number(f[12]).value_or(0.0) * kKmPerSecToAuPerDay;
    const auto lt = field_number(f[13]), elongation = field_number(f[14]), phase = field_number(f[16]);
    if (!within(lt, 0.0, kInf, false, "1-way_LT (>= 0)") || !within(elongation, 0.0, 180.0, false, "S-O-T (0 to 180)") ||
        !within(phase, 0.0, 180.0, false, "S-T-O (0 to 180)")) {
      return false;
    }
    if (lt) row.light_time = *lt * kMinutesToDays;
    if (elongation) row.elongation = *elongation * math::kDegree;
    if (phase) row.phase_angle = *phase * math::kDegree;
    const double c = std::cos(row.dec);
    // Takes the cos(dec) factor out again: at declination 60 degrees, 0.1 rad/day on the sky is
    // 0.2 rad/day in RA. At a pole the cosine is practically zero and RA has no meaningful rate,
    // so 0 is stored.
    row.ra_rate = std::abs(c) > 1e-12 ? ra_rate_cos_dec / c : 0.0;
    // Every number handed on is finite: a huge rate over a tiny cos(dec) is not.
    if (!std::isfinite(row.ra_rate)) {
      failure = horizons_missing("RA rate");
      return false;
    }
    rows.push_back(std::move(row));
    return true;
  });
  // Must come before the layout test below: a first line that fails leaves `rows` empty with
  // `lines` at 1, and its real reason would be replaced by "unknown table layout".
  if (failure) return std::unexpected(*failure);
  // Lines shorter than the requested layout are notes inside the table; a table
  // of nothing else has another layout than the one asked for.
  if (rows.empty() && lines > 0) {
    return std::unexpected(QueryError{QueryError::Api{
        id + ": unknown table layout: none of its " + std::to_string(lines) + " lines has the 17 requested columns"}});
  }
  // A table without any lines is no error and gives an empty vector.
  return rows;
}

// Rows are appended name by name, each name's in table order. If a later name fails, no rows are
// returned, but the answers of the names before it have already gone to `store_answer`.
std::expected<std::vector<HorizonsEphemerisRow>, QueryError> query_horizons_ephemeris(
    std::span<const std::string> names, std::string_view observatory_code, std::span<const double> times,
    QueryCache* cache, PendingStores* pending) {
  std::vector<HorizonsEphemerisRow> rows;
  // Without names nothing is sent, and neither the observatory code nor the times are checked.
  if (names.empty()) return rows;
  if (auto refusal = name_refusal(observatory_code)) {
    return std::unexpected(QueryError{QueryError::Api{"observatory code " + *refusal}});
  }
  // One comma-separated list of Julian dates serves all names. MJD 60000 is written
  // "2460000.5000000000"; ten decimals are finer than a double can resolve at that size, so the
  // text loses nothing.
  std::string tlist;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double t = times[i];
    if (!std::isfinite(t)) {
      return std::unexpected(QueryError{QueryError::Api{"time " + std::to_string(i) + " is not finite: " + text::plain(t)}});
    }
    if (!tlist.empty()) tlist += ',';
    tlist += text::fixed(t + kHorizonsJdToMjd, 10);
  }
  const std::string center = "'" + std::string(observatory_code) + "'";
  for (const std::string& name : names) {
    if (auto refusal = name_refusal(name)) {
      return std::unexpected(QueryError{QueryError::Api{name + ": name " + *refusal}});
    }
    const std::string command = "'" + name + "'";
    // The same list builds the cache key and the address, so the two cannot disagree. Its string
    // views point into `command`, `center` and `tlist`, which must outlive it. Changing
    // QUANTITIES, CSV_FORMAT or CAL_FORMAT moves or reshapes columns, so the indices in the row
    // reader and `kColumns` must change with it.
    const std::initializer_list<std::pair<std::string_view, std::string_view>> params = {
        {"format", "json"},       {"COMMAND", command},   {"OBJ_DATA", "NO"},       {"MAKE_EPHEM", "YES"},
        {"EPHEM_TYPE", "OBSERVER"}, {"CENTER", center},   {"TLIST", tlist},         {"TLIST_TYPE", "JD"},
        {"CAL_FORMAT", "JD"},     {"TIME_TYPE", "TT"},    {"ANG_FORMAT", "DEG"},    {"EXTRA_PREC", "YES"},
        {"CSV_FORMAT", "YES"},    {"QUANTITIES", "'1,3,9,19,20,21,23,24'"}};
    const std::string key = query_cache_key("horizons", params);
    auto answer = detail::web_answer(cache, key, horizons_url(params));
    if (!answer) {
      return std::unexpected(detail::query_error(answer.error()));
    }
    // `contains` is asked first because `[]` on a mutable JSON object would insert a null member
    // under a missing key, altering the document that may be stored later.
    const WebJson* result = answer->document.is_object() && answer->document.contains("result")
                             ? &answer->document["result"]
                             : nullptr;
    if (result == nullptr || !result->is_string()) return std::unexpected(horizons_missing("result"));
    auto these = horizons_ephemeris_rows(result->get_ref<const std::string&>(), name, observatory_code);
    if (!these) return std::unexpected(these.error());
    detail::store_answer(cache, key, *answer, pending);
    for (auto& row : *these) rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<HorizonsVectors, QueryError> parse_horizons_vectors(std::string_view result) {
  // Values are collected by label, and a later line overwrites an earlier one, which is how the
  // last state of the table wins.
  std::map<std::string, double, std::less<>> bound;
  bool started = false;
  for_each_line(result, [&](std::string_view raw) {
    if (!started) {
      // Everything up to and including the marker line is ignored, so an '=' in the header text
      // cannot bind a value.
      started = raw.find("$$SOE") != std::string_view::npos;
      return true;
    }
    if (raw.find("$$EOE") != std::string_view::npos) return false;
    std::string_view line = trim_view(raw);
    // Splitting at '=' leaves each middle piece holding one value and the next label. "X = 1.5 Y
    // =-2.0" gives "X ", " 1.5 Y " and "-2.0": the first pair binds X to 1.5, the second Y to
    // -2.0.
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
      std::size_t eq = line.find('=', start);
      pieces.push_back(line.substr(start, eq == std::string_view::npos ? std::string_view::npos : eq - start));
      if (eq == std::string_view::npos) break;
      start = eq + 1;
    }
    for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
      std::string_view left = trim_view(pieces[k]);
      std::size_t ws = left.find_last_of(" \t");
      std::string_view label = ws == std::string_view::npos ? left : left.substr(ws + 1);
      std::string_view right = trim_view(pieces[k + 1]);
      std::string_view value = right.substr(0, right.find_first_of(" \t"));
      // Text that is no number binds nothing. The date line "2460000.5 = A.D. ..." is passed over
      // this way, since "A.D." does not parse.
      auto v = text::parse_double(value);
      if (v) bound[std::string(label)] = *v;
    }
    return true;
  });
  HorizonsVectors out;
  static constexpr std::array<std::string_view, 6> kLabels = {"X", "Y", "Z", "VX", "VY", "VZ"};
  // All six components must be present. The label order decides where each goes: the first three
  // fill the position, the rest the velocity.
  for (std::size_t k = 0; k < 6; ++k) {
    auto it = bound.find(kLabels[k]);
    if (!started || it == bound.end()) return std::unexpected(horizons_missing("vector component"));
    // A "nan" or an overflowing exponent reads as a number but is no state.
    if (!std::isfinite(it->second)) return std::unexpected(horizons_missing("vector component"));
    (k < 3 ? out.position[k] : out.velocity[k - 3]) = it->second;
  }
  return out;
}

std::expected<HorizonsVectors, QueryError> query_horizons_vectors(std::string_view command, double epoch_mjd_tdb,
                                                                  QueryCache* cache) {
  if (auto refusal = name_refusal(command)) {
    return std::unexpected(QueryError{QueryError::Api{std::string(command) + ": command " + *refusal}});
  }
  if (!std::isfinite(epoch_mjd_tdb)) {
    return std::unexpected(QueryError{QueryError::Api{"epoch is not finite: " + text::plain(epoch_mjd_tdb)}});
  }
  const std::string quoted = "'" + std::string(command) + "'";
  // Eight decimals are steps of about 0.9 ms. Epochs that round to the same text send the same
  // request and share one cache entry.
  const std::string tlist = text::fixed(epoch_mjd_tdb + kHorizonsJdToMjd, 8);
  // The parser depends on these choices: VEC_LABELS on and CSV off give the "X = value" pairs it
  // splits, and AU-D gives AU and AU/day, so no conversion follows. CENTER "@0" is the solar
  // system barycentre.
  const std::initializer_list<std::pair<std::string_view, std::string_view>> params = {
      {"format", "json"},     {"COMMAND", quoted},     {"OBJ_DATA", "NO"},   {"MAKE_EPHEM", "YES"},
      {"EPHEM_TYPE", "VECTORS"}, {"CENTER", "@0"},     {"REF_PLANE", "FRAME"}, {"VEC_TABLE", "2"},
      {"TLIST", tlist},       {"TIME_TYPE", "TDB"},    {"VEC_LABELS", "YES"}, {"CSV_FORMAT", "NO"},
      {"OUT_UNITS", "AU-D"}};
  const std::string key = query_cache_key("horizons-vectors", params);
  // One state is a short answer: the exchange is given 30 s, not the settings' total.
  auto answer = detail::web_answer(cache, key, horizons_url(params), std::nullopt, std::chrono::seconds(30));
  if (!answer) {
    return std::unexpected(detail::query_error(answer.error()));
  }
  const WebJson& doc = answer->document;
  // The order of the tests matters: `[]` on a const JSON object is undefined for a missing key, so
  // `contains` has to come before it.
  if (!doc.is_object() || !doc.contains("result") || !doc["result"].is_string()) {
    return std::unexpected(horizons_missing(answer->fresh ? "result" : "result (cached)"));
  }
  auto vectors = parse_horizons_vectors(doc["result"].get_ref<const std::string&>());
  if (!vectors) return std::unexpected(vectors.error());
  // Stored as soon as the state has been read: this call takes no `PendingStores`, so no later
  // refusal by the caller can hold it back.
  detail::store_answer(cache, key, *answer, nullptr);
  return *vectors;
}

}  // namespace korvanis::data
