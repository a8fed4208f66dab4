// Stand-in for the text module's implementation until it lands on main. Delete before merging.
#include <charconv>
#include <cmath>
#include <string>

#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::text {

std::string plain(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Fixed form can be long: the largest double has 309 integer digits, and the smallest ones need
  // over 320 decimals.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string debug(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  const double a = std::fabs(x);
  char buf[400];
  // Zero is kept out of the exponent branch, so it ends up as "0.0".
  if (a != 0 && (a < 1e-4 || a >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    // to_chars pads the exponent to two digits and writes a plus sign. Both are removed here, so
    // "1e-05" becomes "1e-5" and "1e+16" becomes "1e16".
    std::string exp = s.substr(e + 1);
    bool neg = exp[0] == '-';
    exp = exp.substr(1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return s.substr(0, e) + "e" + (neg ? "-" : "") + exp;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::expected<std::string_view, Utf8Error> validate_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  while (i < bytes.size()) {
    unsigned c = p[i];
    // Sequence length by lead byte. 0 marks bytes that cannot start one: continuation bytes, 0xC0,
    // 0xC1 and 0xF5 upwards.
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xF0 && c < 0xF5) ? 4 : 0;
    // The length test must come before the continuation loop, which would otherwise read past the
    // end of a cut-off sequence. The error holds the offset of the sequence's first byte.
    if (n == 0 || i + n > bytes.size()) return std::unexpected(Utf8Error{i, 1});
    for (std::size_t k = 1; k < n; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return std::unexpected(Utf8Error{i, 1});
    i += n;
  }
  return bytes;
}

}  // namespace korvanis::text
