/*
 * Splits memory or a file into checked lines and supplies the white-space and number-text helpers
 * used on them. Both next methods strip the line feed themselves and leave the carriage return and
 * the encoding check to finish. FileLines keeps its unread bytes between begin_ and end_ and
 * refills the buffer only when the two meet, so one line may be assembled from several reads.
 */
#include "kernels/tpc_lines.h"

#include <cstring>
#include <utility>

#include "text/utf8.h"

namespace korvanis::kernels {
namespace {

std::error_code invalid_text() { return std::make_error_code(std::errc::illegal_byte_sequence); }

// Drops the line feed and a carriage return before it, then checks the encoding.
std::expected<bool, std::error_code> finish(std::string& line, bool had_newline) {
  // Only one carriage return goes, and only before a line feed: a last line ending in a bare one
  // keeps it.
  if (had_newline && !line.empty() && line.back() == '\r') line.pop_back();
  // Checked on the assembled line, because a multi-byte character may be split between two buffer
  // fills.
  if (!text::is_utf8(line)) return std::unexpected(invalid_text());
  return true;
}

}  // namespace

std::expected<bool, std::error_code> TextLines::next(std::string& line) {
  if (rest_.empty()) return false;
  std::size_t nl = rest_.find('\n');
  bool had_newline = nl != std::string_view::npos;
  std::size_t len = had_newline ? nl : rest_.size();
  line.assign(rest_.data(), len);
  // Text ending in a line feed leaves rest_ empty here, so "a\n" gives one line and no empty one
  // after it.
  rest_.remove_prefix(had_newline ? len + 1 : len);
  return finish(line, had_newline);
}

std::expected<FileLines, std::error_code> FileLines::open(const std::filesystem::path& path,
                                                         std::uint64_t read_bound) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(file.error());
  return FileLines(std::move(*file), read_bound);
}

FileLines::FileLines(FileLines&& other) noexcept
    : file_(std::move(other.file_)),
      read_bound_(other.read_bound_),
      consumed_(other.consumed_),
      begin_(other.begin_),
      end_(other.end_),
      eof_(other.eof_) {
  // The offsets stay valid in the new buffer, and bytes past end_ hold nothing that will be read.
  std::memcpy(buffer_, other.buffer_, end_);
}

std::expected<bool, std::error_code> FileLines::next(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (begin_ == end_) {
      if (eof_) break;
      auto got = file_.read_some(buffer_, sizeof buffer_);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        if (consumed_ < file_.size()) return std::unexpected(make_error_code(FileErrc::Shrank));
        eof_ = true;
        break;
      }
      consumed_ += *got;
      // Tested after each read, so input of exactly the bound passes and an excess is noticed
      // within one buffer.
      if (consumed_ > read_bound_) return std::unexpected(size_bound_exceeded(read_bound_));
      begin_ = 0;
      end_ = *got;
    }
    any = true;
    const char* start = buffer_ + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr) {
      std::size_t len = static_cast<const char*>(nl) - start;
      line.append(start, len);
      begin_ += len + 1;
      return finish(line, true);
    }
    // No line feed in the buffer: keep this part and refill. A 10000-byte line starting a full
    // buffer is appended as 8192 bytes, then 1808.
    line.append(start, end_ - begin_);
    begin_ = end_;
  }
  if (!any) return false;
  return finish(line, false);
}

std::size_t whitespace_at(std::string_view s, std::size_t pos) {
  // Past the end this gives 0x100, which no byte equals, so a truncated sequence is never taken
  // for white space.
  auto b = [&](std::size_t k) -> unsigned { return pos + k < s.size() ? static_cast<unsigned char>(s[pos + k]) : 0x100u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    unsigned c1 = b(1), c2 = b(2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;
    return 0;
  }
  if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t w;
  while (!s.empty() && (w = whitespace_at(s, 0)) != 0) s.remove_prefix(w);
  // Trailing: step back over one character at a time.
  for (;;) {
    if (s.empty()) break;
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    w = whitespace_at(s, start);
    // The character must end exactly at the end of s. For "5" followed by C2 A0, start steps back
    // from 2 to 1, w is 2, and both bytes are removed together.
    if (w == 0 || start + w != s.size()) break;
    s.remove_suffix(w);
  }
  return s;
}

std::size_t find_whitespace(std::string_view s) {
  // Stepping by bytes is enough: a UTF-8 continuation byte never matches a first byte that
  // whitespace_at accepts.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (whitespace_at(s, i) != 0) return i;
  }
  return std::string_view::npos;
}

std::string fortran_exponent_to_e(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == 'D') c = 'E';
    else if (c == 'd') c = 'e';
  }
  return out;
}

}  // namespace korvanis::kernels
