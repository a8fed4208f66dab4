// NAIF DAF (Double precision Array File) container: the file record, the chain
// of summary records, the 40-byte segment summaries and word-range copies, with
// byte-order conversion for big-endian files. The SPK and binary-PCK loaders
// give the words their meaning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "kernels/regular_file.h"
#include "text/utf8.h"

namespace korvanis::kernels {

// The error of opening a DAF file and of the kernel loaders built on it.
struct DafError {
  enum class Kind { Decode, InvalidFormat, Io, Utf8 };

  Kind kind = Kind::InvalidFormat;
  std::string message;       // Decode: the decoder's report; InvalidFormat: the reason
  std::error_code io;        // Io
  text::Utf8Error utf8;      // Utf8

  static DafError decode(std::string report);
  static DafError invalid_format(std::string reason);
  static DafError io_error(std::error_code ec);
  static DafError utf8_error(text::Utf8Error e);

  // "Decode Error: {}", "Invalid Format: {}", "IO Error: {}", "UTF-8 Error: {}".
  std::string to_string() const;
  bool operator==(const DafError&) const = default;
};

// The first 1024-byte record, decoded (integers already in host byte order).
struct DafFileRecord {
  std::string locidw;   // 8 bytes, e.g. "DAF/SPK "
  std::int32_t nd = 0;  // doubles per summary
  std::int32_t ni = 0;  // integers per summary
  std::int32_t fward = 0;
  std::int32_t bward = 0;
  std::int32_t free = 0;
  std::string locfmt;   // "LTL-IEEE" or "BIG-IEEE"
};

// One summary record of the chain: the whole 1024 bytes, with NEXT, PREV and
// NSUM (words 1 to 3) rewritten in host byte order and the rest as stored.
struct SummaryRecord {
  static constexpr std::size_t kBytes = 1024;
  std::array<std::uint8_t, kBytes> bytes{};

  double next() const;
  double prev() const;
  double nsum() const;
};

// One 40-byte segment summary: coverage in TDB seconds past J2000 and six
// 32-bit integers (SPK: target, center, frame, type, start address, end
// address; binary PCK: body frame, reference frame, type, start address, end
// address and an unused slot).
struct DafSummary {
  double start = 0.0;
  double end = 0.0;
  std::array<std::int32_t, 6> ints{};

  bool operator==(const DafSummary&) const = default;
};

// One DAF file, read with positioned reads as the loaders ask for records and
// word ranges (the loaders copy out what they keep). The size is taken when the
// file is opened; a file that shrinks under the reader fails its read with
// `Io` (`FileErrc::Shrank`), never with a signal, which a memory mapping would
// raise.
class DafFile {
 public:
  static constexpr std::size_t kRecordBytes = 1024;

  // Takes the open file and checks its file record; the file is closed with
  // the `DafFile`, or on refusal.
  static std::expected<DafFile, DafError> open(RegularFile file);
  // Opens `path` (a regular file only); an open failure is `Io`.
  static std::expected<DafFile, DafError> open_path(const std::filesystem::path& path);
  // A DAF over bytes held in memory (the same checks as an opened file).
  static std::expected<DafFile, DafError> from_bytes(std::vector<std::uint8_t> bytes);

  DafFile(DafFile&&) noexcept = default;
  DafFile& operator=(DafFile&&) noexcept = default;
  DafFile(const DafFile&) = delete;
  DafFile& operator=(const DafFile&) = delete;

  const DafFileRecord& file_record() const { return record_; }
  // True for "LTL-IEEE" files, false for "BIG-IEEE" ones.
  bool little_endian() const { return little_endian_; }
  std::uint32_t summary_size_words() const { return summary_words_; }
  std::uint32_t summary_size_bytes() const { return summary_bytes_; }
  std::size_t size() const { return size_; }

  // The summary records in chain order, starting at FWARD.
  std::expected<std::vector<SummaryRecord>, DafError> summary_records() const;

  // Every segment summary of the file, in chain order.
  std::expected<std::vector<DafSummary>, DafError> all_summaries() const;

  // Words start..end inclusive (1-based) in host byte order. start == 0 or
  // start > end + 1 is a caller error (internal fault).
  std::expected<std::vector<double>, DafError> read_words(std::uint64_t start,
                                                          std::uint64_t end) const;

 private:
  DafFile() = default;
  static std::expected<DafFile, DafError> check(DafFile file);
  // `length` bytes at `offset`, which the callers have checked against `size_`.
  std::expected<void, DafError> read_at(std::uint64_t offset, void* out, std::size_t length) const;

  RegularFile file_;                // when opened from a file
  std::vector<std::uint8_t> owned_;  // when made from bytes
  std::size_t size_ = 0;
  DafFileRecord record_;
  bool little_endian_ = true;
  std::uint32_t summary_words_ = 0;
  std::uint32_t summary_bytes_ = 0;
};

// The NSUM summaries of one record (NSUM clamped to [0, 2^32 - 1], NaN as 0).
// More than 25 runs past the record's end and fails with `Decode`.
std::expected<std::vector<DafSummary>, DafError> decode_summaries(const SummaryRecord& record,
                                                                  bool little_endian);

// Saturating conversions of a file's double to an integer: truncation toward
// zero, NaN gives 0, negative values give 0 for the unsigned form.
std::int64_t saturating_i64(double x);
std::uint64_t saturating_u64(double x);
std::uint32_t saturating_u32(double x);

}  // namespace korvanis::kernels
