// UTF-8 checks and lossy decoding for texts that come back from the engine or
// the operating system: every invalid sequence becomes U+FFFD, the maximal
// invalid prefix counting as one sequence (as Python's "replace" handler does).
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace korvanis {

// A copy with A-Z lowered; every other byte as it is, whatever the locale.
inline std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Length of the valid sequence at s[i], or 0 when none starts there; `bad` is
// then the number of bytes the replacement character stands for.
inline std::size_t utf8_step(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) { bad = k; return 0; }
    const unsigned char d = b(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) { bad = k; return 0; }
  }
  return n;
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0, bad = 0; i < s.size();) {
    std::size_t n = utf8_step(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

inline std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, bad = 0; i < s.size();) {
    std::size_t n = utf8_step(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// An engine text with invalid UTF-8 replaced; empty for a null pointer.
inline std::string engine_text(const char* p) { return p != nullptr ? utf8_lossy(p) : std::string(); }

// The lines of an engine's warning text (one warning a line); none for a null pointer.
inline std::vector<std::string> engine_lines(const char* p) {
  std::vector<std::string> lines;
  if (p == nullptr) return lines;
  const std::string text = utf8_lossy(p);
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Shortest digits that read back to the same double, never in exponent form,
// no ".0" on integral values; "NaN", "inf", "-inf".
inline std::string plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// `decimals` fixed decimals, correctly rounded ("14959.787").
inline std::string fixed_decimals(double v, int decimals) {
  if (!std::isfinite(v)) return plain_number(v);
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

}  // namespace korvanis
