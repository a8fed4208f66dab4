// Line walking and trimming shared by the observation-text readers.
//
// Lines end at a line feed, a carriage return and line feed pair, or a lone
// carriage return (old Mac texts: read as one line, such a text would give its
// first record alone); a last line without an end still counts. Lines are numbered from 1,
// counting every line. Trimming removes Unicode white space (the ASCII blanks
// and controls 9-13 and 32, and the Unicode space characters), since the texts
// arrive as UTF-8 from outside and the trimmed forms are what the error texts
// quote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace korvanis::observations::detail {

class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  // The next line without its terminator; false once the text is used up.
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const char* start = text_.data() + pos_;
    const std::size_t rest = text_.size() - pos_;
    std::size_t len = 0;
    while (len < rest && start[len] != '\n' && start[len] != '\r') ++len;
    std::size_t end = len;
    if (end < rest) end += start[end] == '\r' && end + 1 < rest && start[end + 1] == '\n' ? 2 : 1;
    pos_ += end;
    line = std::string_view(start, len);
    ++number_;
    return true;
  }

  std::uint64_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t number_ = 0;
};

// Byte length of a Unicode white-space character at the start of `s`, or 0.
inline std::size_t leading_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 9 && b0 <= 13)) return 1;
  if (b0 < 0x80 || s.size() < 2) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;  // U+2000-200A, U+2028, U+2029, U+202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of a Unicode white-space character at the end of `s`, or 0.
inline std::size_t trailing_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last == ' ' || (last >= 9 && last <= 13)) return 1;
  if (last < 0x80) return 0;
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    if (leading_space_length(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

inline std::string_view trim_start(std::string_view s) {
  while (std::size_t n = leading_space_length(s)) s.remove_prefix(n);
  return s;
}

inline std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (std::size_t n = trailing_space_length(s)) s.remove_suffix(n);
  return s;
}

// The white-space separated fields of `s`, into `out` (cleared first, so a
// reader can keep one buffer across lines).
inline void split_whitespace(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  s = trim(s);
  while (!s.empty()) {
    std::size_t end = 0;
    while (end < s.size() && leading_space_length(s.substr(end)) == 0) ++end;
    out.push_back(s.substr(0, end));
    s = trim_start(s.substr(end));
  }
}

}  // namespace korvanis::observations::detail
