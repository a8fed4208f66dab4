/*
 * Renders reals, texts and message templates into the strings that messages are made of. Each real
 * formatter settles NaN and infinities first, then takes its digits from to_chars, and the
 * exponent forms also pass through a step that strips the C-style padding. Quoting repairs the
 * text before decoding it, because the scalar decoder does no checks of its own. Filling a
 * template throws an internal fault when placeholders and values do not match in number.
 */
#include "text/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "text/fault.h"
#include "text/utf8.h"

namespace korvanis::text {
namespace {

// Large enough for any double in fixed form with up to 1100 decimals.
constexpr int kBufferSize = 1500;

// An empty result means x is finite and the caller has to format it.
std::string_view special(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return {};
}

std::string chars(double x, std::chars_format format) {
  char buf[kBufferSize];
  // Without a precision, to_chars gives the fewest digits that read back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, x, format);
  return std::string(buf, r.ptr);
}

std::string chars(double x, std::chars_format format, int precision) {
  // With 1100 decimals the longest fixed text is a sign, 309 integer digits, a point and the
  // decimals, 1411 characters in all.
  char buf[kBufferSize];
  auto r = std::to_chars(buf, buf + sizeof buf, x, format, precision);
  return std::string(buf, r.ptr);
}

// Rewrites the C exponent ("e+07", "e-05") as a bare one ("e7", "e-5").
std::string bare_exponent(std::string s) {
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  // A view into s, which is this function's own copy and outlives it.
  std::string_view exp(s.data() + e + 1, s.size() - e - 1);
  bool negative = !exp.empty() && exp.front() == '-';
  if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  // "1.5e-07" is reassembled as "1.5e-7". The zero stripping stops at the last digit, so "0e+00"
  // becomes "0e0".
  return mantissa + (negative ? "e-" : "e") + std::string(exp);
}

void append_escape(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

// Characters shown escaped in the debug form of a text besides the C0 controls:
// DEL and the C1 controls, format characters, separators other than the plain
// space, private-use characters and noncharacters.
bool non_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case 0xad: case 0x61c: case 0x6dd: case 0x70f: case 0x890: case 0x891: case 0x8e2: case 0x180e:
    case 0xa0: case 0x1680: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
    case 0x110bd: case 0x110cd: case 0xe0001:
      return true;
    default:
      break;
  }
  if (c >= 0x600 && c <= 0x605) return true;
  if (c >= 0x2000 && c <= 0x200f) return true;
  if (c >= 0x2028 && c <= 0x202e) return true;
  if (c >= 0x2060 && c <= 0x206f) return true;
  if (c >= 0xfdd0 && c <= 0xfdef) return true;
  if (c >= 0xfff9 && c <= 0xfffb) return true;
  // The mask ignores the lowest bit and the plane, so this matches the last two code points of
  // every plane, such as U+FFFE and U+1FFFF.
  if ((c & 0xfffe) == 0xfffe) return true;
  if (c >= 0xe000 && c <= 0xf8ff) return true;
  if (c >= 0x13430 && c <= 0x1343f) return true;
  if (c >= 0x1bca0 && c <= 0x1bca3) return true;
  if (c >= 0x1d173 && c <= 0x1d17a) return true;
  if (c >= 0xe0020 && c <= 0xe007f) return true;
  // Planes 15 and 16 are private use as a whole, so no upper bound is needed.
  if (c >= 0xf0000) return true;
  return false;
}

// Decodes one scalar of valid UTF-8 starting at s[i] and advances i.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  // Requires i to be at the start of a complete sequence, since the bytes after the lead are read
  // unchecked.
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
  // The shift leaves the lead byte's payload: mask 0x1f for two bytes, 0x0f for three, 0x07 for
  // four. E2 82 AC thus gives 2, then 0x82, then 0x20AC.
  char32_t c = b0 & (0x7f >> len);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return c;
}

}  // namespace

std::string plain(double x) {
  if (auto s = special(x); !s.empty()) return std::string(s);
  return chars(x, std::chars_format::fixed);
}

std::string debug(double x) {
  if (auto s = special(x); !s.empty()) return std::string(s);
  double a = std::fabs(x);
  // Zero lies below 1e-4 and needs its own test to stay positional. The lower bound is inclusive
  // and the upper is not: 1e-4 prints as "0.0001", 1e16 as "1e16".
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    std::string out = chars(x, std::chars_format::fixed);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  return bare_exponent(chars(x, std::chars_format::scientific));
}

std::string sci(double x) {
  if (auto s = special(x); !s.empty()) return std::string(s);
  return bare_exponent(chars(x, std::chars_format::scientific));
}

std::string sci(double x, int decimals) {
  if (auto s = special(x); !s.empty()) return std::string(s);
  return bare_exponent(chars(x, std::chars_format::scientific, decimals));
}

std::string fixed(double x, int decimals) {
  if (auto s = special(x); !s.empty()) return std::string(s);
  // 0.125 is exact in binary, so with two decimals it is a true tie and gives "0.12".
  return chars(x, std::chars_format::fixed, decimals);
}

std::string quoted(std::string_view s) {
  // Must come before the loop: next_scalar would misread malformed bytes or run past the end of a
  // truncated sequence.
  std::string valid = decode_lossy(s);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < valid.size()) {
    // Remembers where the scalar began, so a printable one is copied as its original bytes instead
    // of being encoded again.
    std::size_t start = i;
    char32_t c = next_scalar(valid, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (non_printable(c)) {
          append_escape(out, c);
        } else {
          out.append(valid, start, i - start);
        }
    }
  }
  out += '"';
  return out;
}


std::string fill_list(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(templ.size() + 16 * values.size());
  auto next = values.begin();
  std::size_t pos = 0;
  for (;;) {
    // Only the template is searched, never the output, so a "{}" inside a value is kept as text.
    const std::size_t at = templ.find("{}", pos);
    if (at == std::string_view::npos) break;
    // Checked before next is dereferenced below, which would otherwise read past the last value.
    if (next == values.end()) korvanis::fault("message template has more placeholders than values");
    out.append(templ.substr(pos, at - pos));
    out.append(*next++);
    pos = at + 2;
  }
  // Surplus values are a fault too, so a value cannot silently go missing from a message.
  if (next != values.end()) korvanis::fault("message template has fewer placeholders than values");
  // Copies what follows the last placeholder, or the whole template when it has none.
  out.append(templ.substr(pos));
  return out;
}

}  // namespace korvanis::text
