// Line reading shared by the text-kernel readers (text PCK, ICGEM, SHADR).
//
// Lines end at a line feed; a carriage return before it is dropped. Each line
// must be valid UTF-8, or reading fails as an I/O error, so that the readers only
// ever handle well-formed text. Files are read through a small buffer so that a
// reader may stop early without touching the rest of a large file; a reader that
// goes on past its kind's bound fails, so that a file of endless text (or NULs)
// ends in an error rather than in exhausted memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kernels/regular_file.h"

namespace korvanis::kernels {

class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line without its end of line; false at the end of the input.
  virtual std::expected<bool, std::error_code> next(std::string& line) = 0;
};

// Lines of text already in memory.
class TextLines final : public LineSource {
 public:
  explicit TextLines(std::string_view text) : rest_(text) {}
  std::expected<bool, std::error_code> next(std::string& line) override;

 private:
  std::string_view rest_;
};

// Lines of a regular file read through an 8 KiB buffer. Reading more than
// `read_bound` bytes fails (`size_bound_exceeded`), and so does reaching the end
// short of the size the file had when opened (`FileErrc::Shrank`).
class FileLines final : public LineSource {
 public:
  // Opening failure is the operating system's error, or the refusal of
  // anything but a regular file.
  static std::expected<FileLines, std::error_code> open(const std::filesystem::path& path,
                                                        std::uint64_t read_bound);
  FileLines(FileLines&& other) noexcept;
  FileLines& operator=(FileLines&&) = delete;
  ~FileLines() override = default;
  std::expected<bool, std::error_code> next(std::string& line) override;

  // The file's size when opened.
  std::uint64_t size() const { return file_.size(); }

 private:
  FileLines(RegularFile file, std::uint64_t read_bound) : file_(std::move(file)), read_bound_(read_bound) {}
  RegularFile file_;
  std::uint64_t read_bound_ = 0;
  std::uint64_t consumed_ = 0;
  char buffer_[8192];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// White space as Unicode defines it (ASCII blanks and controls \t..\r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Returns the byte length of the white-space character at `pos`, or 0.
std::size_t whitespace_at(std::string_view s, std::size_t pos);

std::string_view trim(std::string_view s);

// Position of the first white-space character, or npos.
std::size_t find_whitespace(std::string_view s);

// '0' to '9' only, whatever the locale.
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Fields separated by runs of white space, none empty.
template <class Out>
void split_whitespace(std::string_view s, Out&& push) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t w;
    while (i < s.size() && (w = whitespace_at(s, i)) != 0) i += w;
    if (i >= s.size()) break;
    std::size_t start = i;
    while (i < s.size() && whitespace_at(s, i) == 0) ++i;
    push(s.substr(start, i - start));
  }
}

// Fortran exponents: every 'D' made 'E' and every 'd' made 'e'.
std::string fortran_exponent_to_e(std::string_view s);

}  // namespace korvanis::kernels
