/*
 * Extracts GM values, keyed by body id, from the text of a PCK. Both entry points wrap their input
 * in a LineSource and pass it to read_lines, which requires the header, follows the data and text
 * markers, and collects at most one assignment per line. The first error ends the read and
 * discards the entries gathered so far.
 */
#include "kernels/tpc.h"

#include <cmath>

#include "kernels/tpc_lines.h"
#include "text/format.h"
#include "text/parse.h"

namespace korvanis::kernels {
namespace {

std::unexpected<TpcError> parse_error(std::size_t number, std::string message, const std::string& line) {
  return std::unexpected(TpcError{TpcError::Parse{number, std::move(message), line}});
}

std::expected<GmEntries, TpcError> read_lines(LineSource& source) {
  GmEntries entries;
  bool header_seen = false;
  bool data_mode = false;
  std::string raw;
  std::size_t number = 0;
  for (;;) {
    auto more = source.next(raw);
    if (!more) return std::unexpected(TpcError{TpcError::Io{more.error()}});
    if (!*more) break;
    ++number;
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (!header_seen) {
      if (!line.starts_with("KPL/PCK")) return std::unexpected(TpcError{TpcError::InvalidHeader{std::string(line)}});
      header_seen = true;
      continue;
    }
    // Both markers are ten characters long, so this is a prefix test: whatever follows a marker on
    // its line is ignored.
    if (line.size() > 9) {
      std::string_view marker = line.substr(0, 10);
      if (marker == "\\begindata") {
        data_mode = true;
        continue;
      }
      if (marker == "\\begintext") {
        data_mode = false;
        continue;
      }
    }
    if (!data_mode) continue;

    // BODY<digits>_GM, not followed (after blanks) by L or _ (other keywords).
    std::size_t body = line.find("BODY");
    if (body == std::string_view::npos) continue;
    std::size_t digits_begin = body + 4;
    std::size_t i = digits_begin;
    while (i < line.size() && ascii_digit(line[i])) ++i;
    // With BODY399_GM at the start of the line, i stops at 7, the digits are 399 and after becomes
    // 10. BODY_GM has no digits and a minus sign stops the scan at once, so neither form is taken.
    if (i == digits_begin || line.substr(i, 3) != "_GM") continue;
    std::string_view digits = line.substr(digits_begin, i - digits_begin);
    std::size_t after = i + 3;
    std::size_t w;
    while (after < line.size() && (w = whitespace_at(line, after)) != 0) after += w;
    if (after < line.size() && (line[after] == 'L' || line[after] == '_')) continue;

    auto id = text::parse_i32(digits);
    if (!id) return parse_error(number, "cannot parse NAIF ID: " + std::string(digits), raw);

    std::size_t open = line.find('(');
    std::size_t close = line.rfind(')');
    // A close before the open would make the unsigned length below wrap round. A line lacking the
    // pair is skipped, not reported.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    std::string_view value_text = trim(line.substr(open + 1, close - open - 1));
    // 3.986D+05 is parsed as 3.986E+05, while the error message quotes the text as written.
    auto value = text::parse_double(fortran_exponent_to_e(value_text));
    if (!value) return parse_error(number, "cannot parse GM value: " + std::string(value_text), raw);
    // Every consumer divides by GM or takes its root. Real GM kernels list
    // bodies with mass only, so a zero is no massless body but a broken file;
    // a subnormal one would vanish in the unit scale.
    if (!(std::isnormal(*value) && *value > 0.0)) {
      return parse_error(
          number, text::fill("BODY{}_GM = {} is not a finite positive GM", text::integer(*id), text::debug(*value)),
          raw);
    }
    entries.insert_or_assign(*id, *value);
  }
  // Input holding nothing but blank lines never reaches the header test, so it ends here and not
  // as InvalidHeader.
  if (entries.empty()) return std::unexpected(TpcError{TpcError::NoGm{}});
  return entries;
}

}  // namespace

std::string TpcError::to_string() const {
  // One overload per alternative of kind: std::visit will not compile if an alternative is added
  // without one.
  struct Visit {
    std::string operator()(const Io& e) const { return "TPC I/O error: " + e.error.message(); }
    std::string operator()(const InvalidHeader& e) const {
      return "TPC invalid header: expected KPL/PCK, got " + e.line;
    }
    std::string operator()(const Parse& e) const {
      return "TPC parse error at line " + text::integer(e.line_number) + ": " + e.message + "\n  line: " + e.line;
    }
    std::string operator()(const NoGm&) const {
      return "TPC holds no GM: no BODYnnn_GM assignment in a \\begindata block";
    }
  };
  return std::visit(Visit{}, kind);
}

std::expected<GmEntries, TpcError> read_text_pck(const std::filesystem::path& path) {
  auto file = FileLines::open(path, kTextPckSizeBound);
  if (!file) return std::unexpected(TpcError{TpcError::Io{file.error()}});
  // The bound given to open is applied to bytes as they are read, so it still catches a file that
  // grows after this test.
  if (file->size() > kTextPckSizeBound) {
    return std::unexpected(TpcError{TpcError::Io{size_bound_exceeded(kTextPckSizeBound)}});
  }
  return read_lines(*file);
}

std::expected<GmEntries, TpcError> parse_text_pck(std::string_view contents) {
  TextLines lines(contents);
  return read_lines(lines);
}

}  // namespace korvanis::kernels
