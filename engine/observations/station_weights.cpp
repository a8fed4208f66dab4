/*
 * Builds weighting configurations from two sources, a compiled-in table and a station weight file.
 * The file path goes through search, bounded read, UTF-8 check, line parsing and a test for at
 * least one rule, and stops at the first failure with an error whose kind says which fields are
 * filled. Both sources end in the same shape: one layer per rule in source order, a 1 arcsec
 * default and the `Floor` policy. Order matters, since the first matching layer supplies the
 * sigmas.
 */
#include "observations/station_weights.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "kernels/regular_file.h"
#include "observations/lines.h"
#include "text/format.h"
#include "text/parse.h"
#include "text/utf8.h"

namespace korvanis::observations {

std::string WeightFileError::to_string() const {
  switch (kind) {
    case Kind::Io: return "I/O error reading " + path + ": " + cause;
    case Kind::Parse:
      return "parse error at line " + std::to_string(line) + " (" + text::quoted(line_text) + "): " + detail;
    case Kind::NoRules: return "weight file contains no station rules";
    case Kind::NotFound: {
      std::string out = "no NEODyS weight file found; tried: ";
      for (std::size_t i = 0; i < tried.size(); ++i) {
        if (i > 0) out += ", ";
        out += tried[i];
      }
      return out;
    }
  }
  // Reached only when `kind` holds no enumerator; the switch has no default, so a compiler can
  // warn when a new kind is left out.
  return {};
}

WeightingConfig default_station_weights() {
  struct Row {
    const char* code;
    double sigma;
  };
  // Veres, Farnocchia, Chesley & Chamberlin (2017), Icarus 296, 139: station
  // astrometric uncertainties in arcseconds, used for both coordinates.
  static constexpr std::array<Row, 31> kVfcc2017 = {{
      {"F51", 0.2}, {"F52", 0.2}, {"703", 1.0}, {"G96", 0.5}, {"V06", 0.4},  {"I52", 0.3}, {"291", 0.6},
      {"691", 0.6}, {"T05", 0.5}, {"T08", 0.5}, {"W68", 0.5}, {"M22", 0.5},  {"W85", 0.5}, {"W86", 0.5},
      {"W87", 0.5}, {"I41", 0.4}, {"568", 0.3}, {"H01", 0.3}, {"G37", 0.8},  {"Z84", 0.3}, {"J04", 0.3},
      {"W84", 0.25}, {"I11", 0.3}, {"704", 0.7}, {"G45", 0.5}, {"C51", 1.0}, {"W74", 1.0}, {"F65", 1.0},
      {"T12", 0.8}, {"Z23", 1.0}, {"095", 1.0},
  }};
  WeightingConfig config;
  config.layers.reserve(kVfcc2017.size());
  for (const Row& r : kVfcc2017) {
    ObservatoryRule rule;
    rule.obs_code = r.code;
    // One table value fills both axes: "W84" gets 0.25 arcsec in RA and in Dec. The window bounds
    // stay absent, so the rule holds at any epoch.
    rule.sigma_ra_arcsec = r.sigma;
    rule.sigma_dec_arcsec = r.sigma;
    config.layers.emplace_back(std::move(rule));
  }
  config.rule_source.kind = RuleSource::Kind::BuiltIn;
  config.default_sigma_arcsec = 1.0;
  config.sigma_policy = SigmaPolicy::Floor;
  return config;
}

// Stops at the first bad line and returns no partial list. A text of blank and comment lines gives
// an empty list, not an error; the loader turns that into its own error kind.
std::expected<std::vector<ObservatoryRule>, WeightFileError> parse_station_weights(std::string_view text,
                                                                                   std::string_view path) {
  std::vector<ObservatoryRule> rules;
  std::vector<std::string_view> fields;
  detail::LineCursor lines(text);
  std::string_view raw;
  while (lines.next(raw)) {
    const std::string_view line = detail::trim(raw);
    // The marker is looked for after trimming, so an indented comment is skipped too. The empty
    // test must come first, because `line[0]` needs a character.
    if (line.empty() || line[0] == '!' || line[0] == '#' || line[0] == '%') continue;
    // Made anew for each line and capturing by reference, it reports the current line number and
    // quotes the untrimmed line.
    auto fail = [&](std::string what) {
      WeightFileError e;
      e.kind = WeightFileError::Kind::Parse;
      e.line = lines.number();
      e.line_text = std::string(raw);
      e.detail = std::string(path) + ": " + what;
      return std::unexpected(std::move(e));
    };
    detail::split_whitespace(line, fields);
    if (fields.size() < 3) return fail("expected ≥3 fields, got " + std::to_string(fields.size()));
    auto number = [&](std::size_t i) { return text::parse_double(fields[i]); };
    auto sigma_ra = number(1);
    if (!sigma_ra) return fail("σ_RA: " + text::to_string(sigma_ra.error()));
    auto sigma_dec = number(2);
    if (!sigma_dec) return fail("σ_Dec: " + text::to_string(sigma_dec.error()));
    // A sigma of zero, below zero or not finite has no inverse square, and
    // one far outside any astrometry underflows or overflows in it.
    auto usable = [](double sigma) { return std::isfinite(sigma) && sigma >= 1e-9 && sigma <= 1e9; };
    if (!usable(*sigma_ra)) {
      return fail("σ_RA: must be a finite number of arcseconds from 1e-9 to 1e9, got " + text::plain(*sigma_ra));
    }
    if (!usable(*sigma_dec)) {
      return fail("σ_Dec: must be a finite number of arcseconds from 1e-9 to 1e9, got " + text::plain(*sigma_dec));
    }
    ObservatoryRule rule;
    rule.obs_code = std::string(fields[0]);
    rule.sigma_ra_arcsec = *sigma_ra;
    rule.sigma_dec_arcsec = *sigma_dec;
    // A window needs both bounds. "F51 0.2 0.3 57000 58000" gives a rule limited to MJD 57000 to
    // 58000, while a line of three or four fields gives one without bounds, its fourth field
    // unread. Fields past the fifth are ignored.
    if (fields.size() >= 5) {
      auto start = number(3);
      if (!start) return fail("start_mjd: " + text::to_string(start.error()));
      auto end = number(4);
      if (!end) return fail("end_mjd: " + text::to_string(end.error()));
      rule.start_epoch_mjd_tdb = time::Epoch::tdb(*start);
      rule.end_epoch_mjd_tdb = time::Epoch::tdb(*end);
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Only the first existing candidate is tried: if it cannot be read or parsed, the error is
// returned and later candidates are not consulted.
std::expected<WeightingConfig, WeightFileError> load_neodys_weights() {
  std::vector<std::string> candidates;
  for (const char* name : {"TARSK_NEODYS_WEIGHTS", "NEODYS_WEIGHTS"}) {
    const char* v = std::getenv(name);
    // An unset variable or one that is not UTF-8 is skipped silently and does not appear in the
    // `tried` list either.
    if (v != nullptr && text::is_utf8(v)) candidates.emplace_back(v);
  }
  for (const char* p : {"../data/station_weight.tab", "data/station_weight.tab", "../../data/station_weight.tab"}) {
    candidates.emplace_back(p);
  }
  // Points into `candidates`, so that vector must not grow or be moved from once a path is chosen.
  // The move into the error below happens only while this is still null.
  const std::string* chosen = nullptr;
  for (const std::string& c : candidates) {
    std::error_code ec;
    const auto st = std::filesystem::status(c, ec);
    // Existence is the sole test, so a directory is chosen as well and left to the read step to
    // deal with.
    if (!ec && st.type() != std::filesystem::file_type::not_found) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr) {
    WeightFileError e;
    e.kind = WeightFileError::Kind::NotFound;
    e.tried = std::move(candidates);
    return std::unexpected(std::move(e));
  }
  auto io_error = [&](std::string cause) {
    WeightFileError e;
    e.kind = WeightFileError::Kind::Io;
    e.path = *chosen;
    e.cause = std::move(cause);
    return std::unexpected(std::move(e));
  };
  // Weight files are a few kilobytes; the bound only keeps a wrong path from
  // filling memory.
  auto bytes = kernels::read_regular_file(*chosen, 64 * kernels::kMiB);
  if (!bytes) return io_error(bytes.error().message());
  // Must precede parsing, because parse errors quote lines of the file; a bad encoding is reported
  // as an I/O error with the path.
  if (auto valid = text::validate_utf8(*bytes); !valid) return io_error(valid.error().to_string());
  auto rules = parse_station_weights(*bytes, *chosen);
  // Passed on unchanged: the parser has already put the path into `detail`.
  if (!rules) return std::unexpected(std::move(rules.error()));
  if (rules->empty()) {
    WeightFileError e;
    e.kind = WeightFileError::Kind::NoRules;
    return std::unexpected(std::move(e));
  }
  WeightingConfig config;
  config.layers.reserve(rules->size());
  // Keeps file order, so of two lines that match the same station and epoch the earlier one
  // supplies the sigmas.
  for (ObservatoryRule& r : *rules) config.layers.emplace_back(std::move(r));
  // Copies the chosen path, so the configuration does not depend on the local candidate list.
  config.rule_source = RuleSource{RuleSource::Kind::File, *chosen};
  config.default_sigma_arcsec = 1.0;
  config.sigma_policy = SigmaPolicy::Floor;
  return config;
}

}  // namespace korvanis::observations
