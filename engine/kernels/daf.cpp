/*
 * Turns the bytes of a DAF container into decoded records, segment summaries and arrays of
 * doubles. The openers store a byte source and its size in a DafFile and pass it through check,
 * which must settle the byte order first because later decoding depends on it. From there
 * summary_records walks the chain of summary records, decode_summaries splits one record into its
 * entries, and all_summaries joins the two. Arrays are fetched separately by read_words from
 * 1-based word addresses. Both kinds of read compare their range with the stored size before
 * calling read_at.
 */
#include "kernels/daf.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::kernels {
namespace {

constexpr bool kHostLittle = std::endian::native == std::endian::little;

// Copies through memcpy because p may have any alignment, then reverses the bytes when file and
// host order differ. The bytes 00 00 00 02 of a big-endian file load as 0x02000000 on a
// little-endian host and become 2 after the swap. T must be 4 or 8 bytes wide, since whatever is
// not 8 takes the 32-bit branch.
template <class T>
T load(const std::uint8_t* p, bool file_little) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if (file_little != kHostLittle) {
    if constexpr (sizeof(T) == 8) {
      v = std::bit_cast<T>(__builtin_bswap64(std::bit_cast<std::uint64_t>(v)));
    } else {
      v = std::bit_cast<T>(__builtin_bswap32(std::bit_cast<std::uint32_t>(v)));
    }
  }
  return v;
}

// The explicit length keeps embedded NULs and padding, so the result has exactly `length` bytes.
std::string field(const std::uint8_t* data, std::size_t offset, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data) + offset, length);
}

// A field that must be valid UTF-8 and hold nothing but NUL characters.
std::expected<void, DafError> check_nul_field(const std::uint8_t* data, std::size_t offset,
                                              std::size_t length, const char* reason) {
  std::string_view bytes(reinterpret_cast<const char*>(data) + offset, length);
  // UTF-8 is checked before the NUL test, so a malformed byte is reported as Utf8 and a
  // well-formed non-NUL character as InvalidFormat with the caller's reason.
  if (auto valid = text::validate_utf8(bytes); !valid) {
    return std::unexpected(DafError::utf8_error(valid.error()));
  }
  for (char c : bytes) {
    if (c != '\0') return std::unexpected(DafError::invalid_format(reason));
  }
  return {};
}

}  // namespace

// This factory and its three siblings set the kind and the one payload member that belongs to it.
// The others keep their defaults, so the defaulted comparison sees equal errors as equal.
DafError DafError::decode(std::string report) {
  DafError e;
  e.kind = Kind::Decode;
  e.message = std::move(report);
  return e;
}

DafError DafError::invalid_format(std::string reason) {
  DafError e;
  e.kind = Kind::InvalidFormat;
  e.message = std::move(reason);
  return e;
}

DafError DafError::io_error(std::error_code ec) {
  DafError e;
  e.kind = Kind::Io;
  e.io = ec;
  return e;
}

DafError DafError::utf8_error(text::Utf8Error u) {
  DafError e;
  e.kind = Kind::Utf8;
  e.utf8 = u;
  return e;
}

std::string DafError::to_string() const {
  switch (kind) {
    case Kind::Decode: return "Decode Error: " + message;
    case Kind::InvalidFormat: return "Invalid Format: " + message;
    case Kind::Io: return "IO Error: " + io.message();
    case Kind::Utf8: return "UTF-8 Error: " + utf8.to_string();
  }
  return {};
}

// These three accessors load with the host's own order, hence without a swap: summary_records has
// already rewritten the words. A record filled another way must have its first 24 bytes converted
// first.
double SummaryRecord::next() const { return load<double>(bytes.data(), kHostLittle); }
double SummaryRecord::prev() const { return load<double>(bytes.data() + 8, kHostLittle); }
double SummaryRecord::nsum() const { return load<double>(bytes.data() + 16, kHostLittle); }

// Casting a double outside the target's range is undefined behaviour, so the limits are tested
// first. The bound is 2^63 because the largest int64, 2^63 - 1, has no exact double; 2^63 itself
// already saturates.
std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::uint64_t saturating_u64(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Here the maximum, 2^32 - 1, is exact as a double and can be the bound itself: 4294967294.9 still
// truncates to 4294967294.
std::uint32_t saturating_u32(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

std::expected<DafFile, DafError> DafFile::open(RegularFile file) {
  DafFile daf;
  daf.size_ = static_cast<std::size_t>(file.size());
  daf.file_ = std::move(file);
  return check(std::move(daf));
}

std::expected<DafFile, DafError> DafFile::open_path(const std::filesystem::path& path) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(DafError::io_error(file.error()));
  return open(std::move(*file));
}

// file_ stays unopened, which is how read_at knows to copy from owned_. The size is taken after
// the move, from the vector that now holds the bytes.
std::expected<DafFile, DafError> DafFile::from_bytes(std::vector<std::uint8_t> bytes) {
  DafFile file;
  file.owned_ = std::move(bytes);
  file.size_ = file.owned_.size();
  return check(std::move(file));
}

std::expected<void, DafError> DafFile::read_at(std::uint64_t offset, void* out, std::size_t length) const {
  if (!file_.is_open()) {
    // An empty vector may have a null data pointer, and memcpy requires valid pointers even for
    // zero bytes, so an empty read skips the call.
    if (length != 0) std::memcpy(out, owned_.data() + offset, length);
    return {};
  }
  if (auto read = file_.read_at(offset, out, length); !read) return std::unexpected(DafError::io_error(read.error()));
  return {};
}

std::expected<DafFile, DafError> DafFile::check(DafFile file) {
  if (file.size_ < kRecordBytes) {
    return std::unexpected(
        DafError::invalid_format("File is smaller than one DAF record (1024 bytes)."));
  }
  std::array<std::uint8_t, kRecordBytes> first;
  if (auto read = file.read_at(0, first.data(), kRecordBytes); !read) return std::unexpected(read.error());
  const std::uint8_t* d = first.data();
  DafFileRecord& r = file.record_;

  // LOCFMT is read ahead of the fields stored before it because the integers below cannot be
  // decoded until the byte order is known.
  r.locfmt = field(d, 88, 8);
  if (auto valid = text::validate_utf8(r.locfmt); !valid) {
    return std::unexpected(DafError::utf8_error(valid.error()));
  }
  if (r.locfmt == "LTL-IEEE") {
    file.little_endian_ = true;
  } else if (r.locfmt == "BIG-IEEE") {
    file.little_endian_ = false;
  } else {
    return std::unexpected(
        DafError::invalid_format("LOCFMT is not one of 'LTL-IEEE' or 'BIG-IEEE'."));
  }
  const bool le = file.little_endian_;
  r.nd = load<std::int32_t>(d + 8, le);
  r.ni = load<std::int32_t>(d + 12, le);
  r.fward = load<std::int32_t>(d + 76, le);
  r.bward = load<std::int32_t>(d + 80, le);
  r.free = load<std::int32_t>(d + 84, le);

  r.locidw = field(d, 0, 8);
  if (auto valid = text::validate_utf8(r.locidw); !valid) {
    return std::unexpected(DafError::utf8_error(valid.error()));
  }
  // Just the four-byte prefix is tested; the rest of the word, such as "SPK ", stays readable
  // through file_record().
  if (r.locidw.size() <= 3 || !r.locidw.starts_with("DAF/")) {
    return std::unexpected(DafError::invalid_format("LOCIDW does not start with 'DAF/'."));
  }
  // The two NUL blocks span bytes 96 to 698 and 727 to 1023. The 28 bytes between them hold the
  // format's FTP test string and are not examined.
  if (auto ok = check_nul_field(d, 96, 603, "PRENUL is not all zeros."); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_nul_field(d, 727, 297, "PSTNUL is not all zeros."); !ok) {
    return std::unexpected(ok.error());
  }
  // Two 32-bit integers share one 8-byte word, so NI is halved and rounded up. With ND = 2 and NI
  // = 6 this gives 2 + 0 + 3 = 5 words, or 40 bytes; NI = 5 gives 2 + 1 + 2, also 5.
  const auto ni = static_cast<std::uint32_t>(r.ni);
  file.summary_words_ = static_cast<std::uint32_t>(r.nd) + (ni & 1u) + ni / 2;
  file.summary_bytes_ = 8u * file.summary_words_;
  return file;
}

std::expected<std::vector<SummaryRecord>, DafError> DafFile::summary_records() const {
  std::vector<SummaryRecord> out;
  std::unordered_set<std::uint32_t> visited;
  // FWARD of 0 means an empty chain. A negative value turns into a huge record number, -1 into
  // 4294967295, which the size test below refuses unless the file is about 4 TiB long.
  auto r = static_cast<std::uint32_t>(record_.fward);
  while (r != 0) {
    // Widened before multiplying, since a 32-bit product would wrap from record 4194305 on. Record
    // 3 occupies bytes 2048 up to 3072.
    const std::uint64_t first = (static_cast<std::uint64_t>(r) - 1) * kRecordBytes;
    const std::uint64_t last = static_cast<std::uint64_t>(r) * kRecordBytes;
    if (last > size_) {
      return std::unexpected(DafError::invalid_format(
          "Record " + text::integer(r) + " at offset " + text::integer(first) + ".." + text::integer(last) +
          " exceeds file size " + text::integer(size_)));
    }
    // A NEXT pointing back into the chain would make the walk endless.
    if (!visited.insert(r).second) {
      return std::unexpected(DafError::invalid_format(
          "Summary record chain returns to record " + text::integer(r) + " and never ends"));
    }
    SummaryRecord rec;
    if (auto read = read_at(first, rec.bytes.data(), kRecordBytes); !read) return std::unexpected(read.error());
    // Just the three control words are converted here. The summaries mix 8-byte and 4-byte values,
    // so their swap width is known only to decode_summaries, which takes the file's byte order for
    // that.
    for (std::size_t w = 0; w < 3; ++w) {
      const double v = load<double>(rec.bytes.data() + 8 * w, little_endian_);
      std::memcpy(rec.bytes.data() + 8 * w, &v, 8);
    }
    // NEXT is stored as a double; 0, NaN, a negative value or a fraction below 1 all become 0 and
    // end the walk.
    r = saturating_u32(rec.next());
    out.push_back(rec);
  }
  return out;
}

std::expected<std::vector<double>, DafError> DafFile::read_words(std::uint64_t start,
                                                                 std::uint64_t end) const {
  // start == end + 1 is allowed as the empty range: 5..4 yields a count of 4 + 1 - 5 = 0 words.
  if (start == 0 || start > end + 1) {
    fault("DAF word range " + text::integer(start) + ".." + text::integer(end) + " is not a range");
  }
  const std::uint64_t first = (start - 1) * 8;
  const std::uint64_t last = end * 8;
  // The test on `end` catches a wrapped product: end = 2^61 would make `last` 0 and pass the size
  // comparison. For words 129..130, first is 1024, last is 1040 and the count is 2.
  if (end > std::numeric_limits<std::uint64_t>::max() / 8 || last > size_) {
    return std::unexpected(DafError::invalid_format(
        "Array range " + text::integer(start) + ".." + text::integer(end) + " (bytes " + text::integer(first) + ".." +
        text::integer(last) + ") exceeds file size " + text::integer(size_)));
  }
  const std::uint64_t count = end + 1 - start;
  std::vector<double> words(count);
  if (auto read = read_at(first, words.data(), count * 8); !read) return std::unexpected(read.error());
  if (little_endian_ != kHostLittle) {
    for (double& w : words) {
      w = std::bit_cast<double>(__builtin_bswap64(std::bit_cast<std::uint64_t>(w)));
    }
  }
  return words;
}

std::expected<std::vector<DafSummary>, DafError> decode_summaries(const SummaryRecord& record,
                                                                  bool little_endian) {
  std::vector<DafSummary> out;
  const std::uint32_t n = saturating_u32(record.nsum());
  for (std::uint64_t i = 0; i < n; ++i) {
    // Entry 0 starts at 24 and entry 24 at 984, ending exactly at 1024. Because 25 entries fill
    // the record without remainder, checking the first 8 bytes of an entry is enough for all 40.
    // It also stops the loop at i = 25 however large NSUM is.
    const std::size_t at = 24 + 40 * i;
    // Item 25 and later would start past the record: a short read.
    if (at + 8 > SummaryRecord::kBytes) {
      return std::unexpected(DafError::decode(
          "short read: summary " + text::integer(i) + " needs 8 bytes at offset " + text::integer(at) +
          " of a " + text::integer(SummaryRecord::kBytes) + "-byte summary record"));
    }
    const std::uint8_t* p = record.bytes.data() + at;
    DafSummary s;
    s.start = load<double>(p, little_endian);
    s.end = load<double>(p + 8, little_endian);
    for (std::size_t k = 0; k < 6; ++k) s.ints[k] = load<std::int32_t>(p + 16 + 4 * k, little_endian);
    out.push_back(s);
  }
  return out;
}

}  // namespace korvanis::kernels

namespace korvanis::kernels {

// The whole chain is read before any entry is decoded, so a broken link is reported ahead of a bad
// NSUM in an earlier record. Any failure discards the summaries gathered so far.
std::expected<std::vector<DafSummary>, DafError> DafFile::all_summaries() const {
  auto records = summary_records();
  if (!records) return std::unexpected(records.error());
  std::vector<DafSummary> out;
  for (const SummaryRecord& rec : *records) {
    auto summaries = decode_summaries(rec, little_endian_);
    if (!summaries) return std::unexpected(summaries.error());
    out.insert(out.end(), summaries->begin(), summaries->end());
  }
  return out;
}

}  // namespace korvanis::kernels
