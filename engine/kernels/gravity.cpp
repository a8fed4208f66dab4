/*
 * Reads spherical-harmonic gravity coefficients from two text formats, or from a list of zonal
 * terms, and derives the tables that evaluation needs. The file and text entry points differ in
 * their line source and then share one reader per format. A reader goes through the header first,
 * because the declared degree fixes the array sizes, and then stores coefficient lines through
 * Coefficients. Bad input and I/O failures come back as the format's error variant, whereas wrong
 * array lengths or a zonal degree below 2 go to fault. Fields from all these sources pass through
 * the GravityField constructor, which does the derivation.
 */
#include "kernels/gravity.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "kernels/tpc_lines.h"
#include "text/fault.h"
#include "text/format.h"
#include "text/parse.h"
#include "text/utf8.h"

namespace korvanis::kernels {
namespace {

// These overloads serve the visitors of both error types, so the three alternatives they share
// read the same for ICGEM and SHADR.
std::string common_text(const GravityIoError& e) { return "I/O error: " + e.error.message(); }
std::string common_text(const GravityInvalidHeader& e) { return "Invalid header: " + e.message; }
std::string common_text(const GravityParse& e) {
  return "Parse error at line " + text::integer(e.line_number) + ": " + e.message + "\n  " + e.line;
}

// Coefficient storage shared by both readers: a line is kept when its slot lies
// inside the arrays and its order does not exceed its degree (a line with m > n
// would otherwise land in another degree's slot).
struct Coefficients {
  // C00 starts at 1, so a file that does not list degree 0 keeps the central term; a line for (0,
  // 0) overwrites it. Other slots not listed stay 0.
  explicit Coefficients(std::size_t degree)
      : degree(degree), cnm(GravityField::triangle(degree), 0.0), snm(GravityField::triangle(degree), 0.0) {
    cnm[0] = 1.0;
  }
  void store(std::uint64_t n, std::uint64_t m, double c, double s) {
    // For example, (2, 3) would give slot 2*3/2 + 3 = 6, which is the slot of (3, 0).
    if (n > degree || m > n) return;
    std::size_t slot = GravityField::index(n, m);
    cnm[slot] = c;
    snm[slot] = s;
    // A stored line counts even when both its coefficients are zero. The readers use this value to
    // limit the field's max_order.
    largest_order = std::max<std::size_t>(largest_order, m);
  }
  std::size_t degree;
  std::vector<double> cnm, snm;
  std::size_t largest_order = 0;
};

std::optional<double> parse_fortran_real(std::string_view s) {
  auto v = text::parse_double(fortran_exponent_to_e(s));
  if (!v) return std::nullopt;
  return *v;
}

// The line is copied into the error because the view points into the reader's local buffer, which
// is gone once the reader returns.
template <class Error>
std::unexpected<Error> parse_failure(std::size_t number, std::string message, std::string_view line) {
  return std::unexpected(Error{GravityParse{number, std::move(message), std::string(line)}});
}

// ---- ICGEM ----

std::expected<GravityField, IcgemError> read_icgem(LineSource& source) {
  using Result = std::expected<GravityField, IcgemError>;
  std::string raw;
  std::size_t number = 0;
  // Gives an error, false at the end of input, or true with a trimmed, non-empty line. Blank lines
  // are skipped but still counted, so number stays the position in the file. The view points into
  // raw and holds until the next call.
  auto next_line = [&](std::string_view& line) -> std::expected<bool, IcgemError> {
    for (;;) {
      auto more = source.next(raw);
      if (!more) return std::unexpected(IcgemError{GravityIoError{more.error()}});
      if (!*more) return false;
      ++number;
      line = trim(raw);
      if (!line.empty()) return true;
    }
  };

  // Left empty until the key is seen, so that the checks after the loop can tell a missing field
  // from one given as 0. A repeated key overwrites the earlier value.
  std::optional<std::string> name;
  std::optional<double> radius, gm;
  std::optional<std::uint64_t> max_degree;
  std::optional<std::string> norm;
  std::string_view line;
  for (;;) {
    auto more = next_line(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) return Result(std::unexpect, IcgemError{GravityInvalidHeader{"end_of_head marker not found"}});
    // Matched as a prefix, so a marker with trailing text on the same line still ends the header.
    if (line.starts_with("end_of_head")) break;
    if (line == "begin_of_head") continue;
    std::size_t ws = find_whitespace(line);
    // A single word has no value to read. Lines with an unknown key fall through the chain below,
    // so free text in the header is tolerated.
    if (ws == std::string_view::npos) continue;
    std::string_view key = line.substr(0, ws);
    std::string_view value = trim(line.substr(ws));
    if (key == "modelname") {
      name = std::string(value);
    } else if (key == "radius") {
      auto v = text::parse_double(value);
      if (!v) return parse_failure<IcgemError>(number, "cannot parse radius", line);
      radius = *v;
    } else if (key == "gravity_constant" || key == "earth_gravity_constant") {
      auto v = text::parse_double(value);
      if (!v) return parse_failure<IcgemError>(number, "cannot parse gravity constant", line);
      gm = *v;
    } else if (key == "max_degree") {
      auto v = text::parse_u64(value);
      if (!v) return parse_failure<IcgemError>(number, "cannot parse max_degree", line);
      max_degree = *v;
    } else if (key == "norm") {
      norm = std::string(value);
    }
  }
  if (!radius) return Result(std::unexpect, IcgemError{IcgemError::MissingHeaderField{"radius"}});
  if (!gm) return Result(std::unexpect, IcgemError{IcgemError::MissingHeaderField{"gravity_constant"}});
  if (!max_degree) return Result(std::unexpect, IcgemError{IcgemError::MissingHeaderField{"max_degree"}});
  // A header without a norm key is accepted as fully normalised. Another value is refused because
  // the constructor's conversion factors assume that normalisation.
  if (norm && *norm != "fully_normalized") {
    return Result(std::unexpect, IcgemError{IcgemError::UnsupportedNormalization{*norm}});
  }

  // The cap keeps a large declared degree from sizing the arrays: 360 becomes 10, which takes
  // 11*12/2 = 66 slots each. A smaller degree such as 4 is kept and takes 15.
  Coefficients coefficients(std::min<std::uint64_t>(*max_degree, kGravityMaxDegree));
  std::vector<std::string_view> tokens;
  for (;;) {
    auto more = next_line(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    tokens.clear();
    split_whitespace(line, [&](std::string_view t) { tokens.push_back(t); });
    if (tokens.empty() || tokens[0] != "gfc") continue;
    // The five are the key, degree, order, C and S; further fields on the line are ignored.
    if (tokens.size() < 5) return parse_failure<IcgemError>(number, "gfc line requires at least 5 fields", line);
    auto n = text::parse_u64(tokens[1]);
    if (!n) return parse_failure<IcgemError>(number, "cannot parse degree", line);
    auto m = text::parse_u64(tokens[2]);
    if (!m) return parse_failure<IcgemError>(number, "cannot parse order", line);
    // Coefficients come ordered by degree: nothing further is needed.
    if (*n > coefficients.degree) break;
    auto c = parse_fortran_real(tokens[3]);
    if (!c) return parse_failure<IcgemError>(number, "cannot parse C coefficient: " + std::string(tokens[3]), line);
    auto s = parse_fortran_real(tokens[4]);
    if (!s) return parse_failure<IcgemError>(number, "cannot parse S coefficient: " + std::string(tokens[4]), line);
    coefficients.store(*n, *m, *c, *s);
  }
  std::size_t degree = coefficients.degree;
  // ICGEM states metres and m^3/s^2, the field holds km and km^3/s^2: 6378136.3 becomes 6378.1363,
  // and 3.986004415e14 becomes 398600.4415.
  return GravityField(name ? *name : std::string("unknown"), degree,
                      std::min(degree, coefficients.largest_order), std::move(coefficients.cnm),
                      std::move(coefficients.snm), *radius / 1000.0, *gm / 1e9);
}

// ---- SHADR ----

// Fields of `s` separated by commas, each trimmed.
std::vector<std::string_view> split_commas(std::string_view s) {
  // The fields are views into the caller's text. Empty fields are kept so that positions do not
  // shift: "a,,b," gives four fields, the second and last empty, and an empty input gives one.
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t comma = s.find(',');
    fields.push_back(trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return fields;
}

// Whether line[i, comma) is a real containing a point, such as "3.396E+03" or
// "4.2D+04", followed only by white space. Checked by its grammar rather than by
// parsing, so that the scan below stays linear in the line's length.
bool real_with_point_before(std::string_view line, std::size_t i, std::size_t comma) {
  std::size_t j = i;
  while (j < comma && ascii_digit(line[j])) ++j;
  // Digits must come before the point, and the point before the comma, so a plain integer or a
  // number inside a label such as "80 km," fails here.
  if (j == i || j >= comma || line[j] != '.') return false;
  ++j;
  while (j < comma && ascii_digit(line[j])) ++j;
  if (j < comma && (line[j] == 'e' || line[j] == 'E' || line[j] == 'd' || line[j] == 'D')) {
    ++j;
    if (j < comma && (line[j] == '+' || line[j] == '-')) ++j;
    std::size_t digits = j;
    while (j < comma && ascii_digit(line[j])) ++j;
    // An exponent letter without digits after it, as in "3.4E,", is not a real.
    if (j == digits) return false;
  }
  std::size_t w;
  while (j < comma && (w = whitespace_at(line, j)) != 0) j += w;
  return j == comma;
}

// Where the numbers of a possible header line begin: a point (alone or after a
// sign) directly before a digit, or a digit starting a real with a point that
// runs up to the next comma. Labels before the numbers are passed over this way.
std::size_t numeric_start(std::string_view line) {
  std::size_t comma = line.find(',');
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Keeps comma at the first one not before i. It is searched for again only after being passed,
    // so all these searches together cover the line once.
    if (comma != std::string_view::npos && comma < i) comma = line.find(',', i);
    char c = line[i];
    if (c == '.' && i + 1 < line.size() && ascii_digit(line[i + 1])) return i;
    if ((c == '+' || c == '-') && i + 2 < line.size() && line[i + 1] == '.' && ascii_digit(line[i + 2])) return i;
    // Within a run of digits every start gives the same verdict, so only the
    // first digit of a run is tried.
    if (ascii_digit(c) && (i == 0 || !ascii_digit(line[i - 1])) && comma != std::string_view::npos &&
        real_with_point_before(line, i, comma)) {
      return i;
    }
  }
  // With no such start the whole line is split, and the caller's test of the first field decides
  // whether it is the header.
  return 0;
}

std::expected<GravityField, PdsShaError> read_pds_sha(LineSource& source, std::string name) {
  using Result = std::expected<GravityField, PdsShaError>;
  std::string raw;
  std::size_t number = 0;
  auto next_line = [&](std::string_view& line) -> std::expected<bool, PdsShaError> {
    for (;;) {
      auto more = source.next(raw);
      if (!more) return std::unexpected(PdsShaError{GravityIoError{more.error()}});
      if (!*more) return false;
      ++number;
      line = trim(raw);
      if (!line.empty()) return true;
    }
  };
  auto bad_header = [](std::string message, std::string_view field) {
    return Result(std::unexpect, PdsShaError{GravityInvalidHeader{std::move(message) + std::string(field)}});
  };

  std::string_view line;
  std::vector<std::string_view> header;
  for (;;) {
    auto more = next_line(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) return Result(std::unexpect, PdsShaError{GravityInvalidHeader{"SHADR header not found"}});
    std::vector<std::string_view> fields = split_commas(line.substr(numeric_start(line)));
    // Title or label lines are passed over until one has at least eight fields and a number in the
    // first. End of input before that is an error.
    if (fields.size() >= 8 && parse_fortran_real(fields[0])) {
      header = std::move(fields);
      break;
    }
  }
  // `header` views into `raw`, which the next read overwrites: take everything now.
  auto radius = parse_fortran_real(header[0]);
  if (!radius) return bad_header("cannot parse reference radius: ", header[0]);
  auto gm = parse_fortran_real(header[1]);
  if (!gm) return bad_header("cannot parse GM: ", header[1]);
  // Fields are taken by position: 0 radius, 1 GM, 3 degree, 4 order, 5 normalisation. Field 2 and
  // those after 5 are not read.
  auto degree = text::parse_u64(header[3]);
  if (!degree) return bad_header("cannot parse degree: ", header[3]);
  auto order = text::parse_u64(header[4]);
  if (!order) return bad_header("cannot parse order: ", header[4]);
  auto state = text::parse_i32(header[5]);
  if (!state) return bad_header("cannot parse normalization: ", header[5]);
  if (*state != 1) return Result(std::unexpect, PdsShaError{PdsShaError::UnsupportedNormalizationState{*state}});

  Coefficients coefficients(std::min<std::uint64_t>(*degree, kGravityMaxDegree));
  // A header with degree 80 and order 4 gives degree 10 and order 4; with order 80 it gives 10 for
  // both.
  std::uint64_t order_cap = std::min<std::uint64_t>(*order, coefficients.degree);
  for (;;) {
    auto more = next_line(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::vector<std::string_view> fields = split_commas(line);
    if (fields.size() < 4) {
      return parse_failure<PdsShaError>(
          number, "coefficient line requires at least 4 comma-separated fields, got " + text::integer(fields.size()),
          line);
    }
    auto n = text::parse_u64(fields[0]);
    if (!n) return parse_failure<PdsShaError>(number, "cannot parse degree", line);
    // Relies on lines being ordered by degree. The test comes before the other fields are parsed,
    // so a malformed order or coefficient on this line raises no error.
    if (*n > coefficients.degree) break;
    auto m = text::parse_u64(fields[1]);
    if (!m) return parse_failure<PdsShaError>(number, "cannot parse order", line);
    // Skips the line instead of ending the loop, because the next degree starts again from low
    // orders. Its C and S texts are not checked.
    if (*m > order_cap) continue;
    std::string c_text = fortran_exponent_to_e(fields[2]);
    auto c = text::parse_double(c_text);
    if (!c) return parse_failure<PdsShaError>(number, "cannot parse C coefficient: " + c_text, line);
    std::string s_text = fortran_exponent_to_e(fields[3]);
    auto s = text::parse_double(s_text);
    if (!s) return parse_failure<PdsShaError>(number, "cannot parse S coefficient: " + s_text, line);
    coefficients.store(*n, *m, *c, *s);
  }
  std::size_t degree_cap = coefficients.degree;
  // Radius and GM go in unscaled, unlike in the ICGEM reader, since SHADR headers already state km
  // and km^3/s^2.
  return GravityField(std::move(name), degree_cap, std::min<std::size_t>(order_cap, coefficients.largest_order),
                      std::move(coefficients.cnm), std::move(coefficients.snm), *radius, *gm);
}

// "data/mars.tab" gives "mars". File names may hold arbitrary bytes, so a stem that is not UTF-8
// is replaced, as is a path without a usable file name.
std::string stem_name(const std::filesystem::path& path) {
  std::filesystem::path file = path.filename();
  const std::string& native = file.native();
  if (native.empty() || native == "." || native == "..") return "unknown";
  std::string stem = file.stem().native();
  if (stem.empty() || !text::is_utf8(stem)) return "unknown";
  return stem;
}

}  // namespace

// std::visit needs an overload for each alternative, so adding one to the variant does not compile
// until it has a message here.
std::string IcgemError::to_string() const {
  struct Visit {
    std::string operator()(const GravityIoError& e) const { return common_text(e); }
    std::string operator()(const GravityInvalidHeader& e) const { return common_text(e); }
    std::string operator()(const GravityParse& e) const { return common_text(e); }
    std::string operator()(const MissingHeaderField& e) const { return "Missing required header field: " + e.key; }
    std::string operator()(const UnsupportedNormalization& e) const {
      return "Unsupported normalization: " + e.norm + " (only \"fully_normalized\" is supported)";
    }
  };
  return std::visit(Visit{}, kind);
}

std::string PdsShaError::to_string() const {
  struct Visit {
    std::string operator()(const GravityIoError& e) const { return common_text(e); }
    std::string operator()(const GravityInvalidHeader& e) const { return common_text(e); }
    std::string operator()(const GravityParse& e) const { return common_text(e); }
    std::string operator()(const UnsupportedNormalizationState& e) const {
      return "Unsupported normalization state: " + text::integer(e.state) + " (only 1 = fully normalized is supported)";
    }
  };
  return std::visit(Visit{}, kind);
}

GravityField::GravityField(std::string name_, std::size_t max_degree_, std::size_t max_order_,
                           std::vector<double> cnm_, std::vector<double> snm_, double radius_, double gm_)
    : name(std::move(name_)),
      cnm(std::move(cnm_)),
      snm(std::move(snm_)),
      radius(radius_),
      gm(gm_),
      max_degree(max_degree_),
      max_order(max_order_) {
  // The parameters have been moved from by now, so the checks and derivations below must read the
  // members.
  const std::size_t N = max_degree;
  const std::size_t expected = triangle(N);
  if (cnm.size() != expected) {
    fault("cnm length " + text::integer(cnm.size()) + " does not match expected " + text::integer(expected) +
          " for degree " + text::integer(N));
  }
  if (snm.size() != expected) {
    fault("snm length " + text::integer(snm.size()) + " does not match expected " + text::integer(expected) +
          " for degree " + text::integer(N));
  }

  // One degree more than the coefficients. Degrees 0 and 1 and the diagonal m = n stay 0: the
  // formula would divide by n - m = 0 there, and sectoral holds the diagonal factors instead.
  legendre_a.assign(triangle(N + 1), 0.0);
  legendre_b.assign(triangle(N + 1), 0.0);
  for (std::size_t n = 2; n <= N + 1; ++n) {
    const double dn = static_cast<double>(n);
    for (std::size_t m = 0; m < n; ++m) {
      const double dm = static_cast<double>(m);
      // For (2, 0) this is sqrt(3*5 / (2*2)) = 1.9365, and the second factor below is sqrt(1*1*5 /
      // (2*2*1)) = 1.1180.
      legendre_a[index(n, m)] = std::sqrt((2 * dn - 1) * (2 * dn + 1) / ((dn - dm) * (dn + dm)));
      // The second factor belongs to the term two degrees down, which does not exist for m = n -
      // 1, so that entry stays 0.
      if (m + 2 <= n) {
        legendre_b[index(n, m)] = std::sqrt((dn - dm - 1) * (dn + dm - 1) * (2 * dn + 1) /
                                            ((dn - dm) * (dn + dm) * (2 * dn - 3)));
      }
    }
  }

  sectoral.assign(N + 2, 0.0);
  // Equals sqrt(3/2), what the loop's formula gives for i = 1. The array has at least two entries
  // even for N = 0, so this slot exists.
  sectoral[1] = 1.224744871391589;
  for (std::size_t i = 2; i <= N + 1; ++i) {
    const double di = static_cast<double>(i);
    sectoral[i] = std::sqrt((2 * di + 1) / (2 * di));
  }

  // Slots with an order above max_order are left at 0, whatever cnm and snm hold there.
  cnm_unnormalized.assign(expected, 0.0);
  snm_unnormalized.assign(expected, 0.0);
  for (std::size_t n = 0; n <= N; ++n) {
    for (std::size_t m = 0; m <= std::min(n, max_order); ++m) {
      // (n-m)!/(n+m)! as the reciprocal of the product of the factors in between.
      double product = 1.0;
      // For m = 0 the range is empty and the product stays 1. For (2, 1) it is 2*3 = 6, so f =
      // sqrt(2*5/6) = 1.2910.
      for (std::size_t k = n - m + 1; k <= n + m; ++k) product *= static_cast<double>(k);
      const double delta = m == 0 ? 1.0 : 2.0;
      const double f = std::sqrt(delta * static_cast<double>(2 * n + 1) * (1.0 / product));
      cnm_unnormalized[index(n, m)] = cnm[index(n, m)] * f;
      snm_unnormalized[index(n, m)] = snm[index(n, m)] * f;
    }
  }
}

std::expected<GravityField, IcgemError> GravityField::from_icgem_file(const std::filesystem::path& path) {
  // A failed open is reported under the same alternative as a read that fails midway, so callers
  // handle one kind of I/O error.
  auto file = FileLines::open(path, kGravityReadBound);
  if (!file) return std::unexpected(IcgemError{GravityIoError{file.error()}});
  return read_icgem(*file);
}

std::expected<GravityField, IcgemError> GravityField::from_icgem_text(std::string_view contents) {
  TextLines lines(contents);
  return read_icgem(lines);
}

std::expected<GravityField, PdsShaError> GravityField::from_pds_sha_file(const std::filesystem::path& path) {
  auto file = FileLines::open(path, kGravityReadBound);
  if (!file) return std::unexpected(PdsShaError{GravityIoError{file.error()}});
  // read_pds_sha takes no model name from the header, so it has to be supplied: the file stem
  // here, the caller's choice for text.
  return read_pds_sha(*file, stem_name(path));
}

std::expected<GravityField, PdsShaError> GravityField::from_pds_sha_text(std::string_view contents,
                                                                        std::string name) {
  TextLines lines(contents);
  return read_pds_sha(lines, std::move(name));
}

// The terms are walked twice because the largest n must be known before the arrays can be sized.
// They may come in any order, gaps stay 0, and of two terms with the same n the last wins. An
// empty list gives degree 0 with C00 alone.
GravityField GravityField::from_terms(std::string name, const std::vector<ZonalTerm>& terms, double radius,
                                      double gm) {
  std::size_t degree = 0;
  for (const auto& [n, j] : terms) {
    if (n < 2) fault("J_n requires n >= 2, got n = " + text::integer(n));
    degree = std::max<std::size_t>(degree, n);
  }
  std::vector<double> cnm(triangle(degree), 0.0), snm(triangle(degree), 0.0);
  cnm[0] = 1.0;
  // Dividing by sqrt(2n + 1) normalises the term, and the constructor multiplies it back: J2 =
  // 0.0010826358 is stored as about -4.8417e-4, and its unnormalised C20 is -J2 again.
  for (const auto& [n, j] : terms) cnm[index(n, 0)] = -j / std::sqrt(2.0 * n + 1.0);
  return GravityField(std::move(name), degree, 0, std::move(cnm), std::move(snm), radius, gm);
}

GravityField GravityField::builtin_earth() {
  return from_terms("Earth zonals (J2-J4, JGM-3 / built-in)",
                    {{2, 0.0010826358}, {3, -2.532e-06}, {4, -1.6199e-06}}, 6378.137, 398600.4415);
}

}  // namespace korvanis::kernels
