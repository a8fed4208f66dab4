// File helpers of the data module: whole-file reads and writes, a buffered
// writer, unique temporaries and MD5 digests. Errors are error codes: the
// system's, or the refusals of kernels/regular_file.h (only regular files are
// read, and never with a blocking open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvanis::data::detail {

// Bound of `read_file` when the caller names none; far above the JSON files
// the data module reads back.
inline constexpr std::uint64_t kReadFileBound = std::uint64_t{256} << 20;

// The whole of a regular file; one larger than `bound_bytes` is refused.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t bound_bytes = kReadFileBound);

// Creates or truncates `path` (permission bits 0666 before the mask) and writes `bytes`.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes);

// Sequential writer behind a fixed-size buffer; the file is closed on destruction.
class FileWriter {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;

  FileWriter() = default;
  explicit FileWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  bool is_open() const { return fd_ >= 0; }
  std::expected<void, std::error_code> write(std::span<const std::byte> bytes);
  std::expected<void, std::error_code> flush();
  // Flushes and closes, reporting a failure of either.
  std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
  std::vector<std::byte> buffer_;
};

// A new file beside `target` named "<stem>.dl<unique>.<suffix>", where <stem> is the
// target's name without its extension; created exclusively with bits 0666 before the mask.
struct Temporary {
  std::filesystem::path path;
  FileWriter writer;
};
std::expected<Temporary, std::error_code> create_temporary(const std::filesystem::path& target,
                                                           std::string_view suffix);

// The file a write to `target` replaces: `target`, or for a symbolic link the
// path it finally names (at most 40 links, as the system follows them), which
// may not exist yet. Anything there but a regular file is refused (a
// kernels::FileErrc): a FIFO, a device or a directory is never replaced.
std::expected<std::filesystem::path, std::error_code> write_destination(const std::filesystem::path& target);

// Writes `bytes` to a temporary beside the write destination of `target` and
// renames it over that file, so that a failure at any point leaves an existing
// file as it was and a symbolic link keeps pointing at the new contents. The
// step that failed: finding the destination, making or renaming the temporary
// (Create), or writing it (Write).
struct ReplaceFailure {
  enum class Step { Create, Write };
  Step step = Step::Create;
  std::error_code error;
};
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view bytes);

// Whether `name` is a temporary that `create_temporary` made for a target of `stem`.
bool is_temporary_of(std::string_view name, std::string_view stem);

// The target's file name without its extension (the part after the last dot, unless
// that dot is the first character).
std::string file_stem(const std::filesystem::path& target);

// Lowercase hexadecimal form of a digest.
std::string lowercase_hex(std::span<const unsigned char> bytes);

// A file's digest as lowercase hexadecimal, with its length in bytes.
enum class DigestKind { Md5, Sha256 };
struct FileDigest {
  std::string hex;
  std::uint64_t size = 0;
};
// Which step failed: the digest could not be set up, or the file opened or read.
struct DigestFailure {
  enum class Step { Init, Open, Read };
  Step step = Step::Open;
  std::error_code error;
};
// Reads the file (a regular file only) in blocks of `block_size` bytes (a read
// interrupted by a signal is repeated); ending short of the size the file had
// when opened is a `Read` failure (`FileErrc::Shrank`).
std::expected<FileDigest, DigestFailure> digest_file(const std::filesystem::path& path, DigestKind kind,
                                                     std::size_t block_size);

// Lowercase hexadecimal MD5 of a file's bytes, read in 64 KiB blocks.
std::expected<std::string, std::error_code> md5_file(const std::filesystem::path& path);

// The calling thread's errno as a system error code.
std::error_code last_error();

// Whether stat(2) succeeds on `path`: links are followed, so a dangling link
// counts as absent.
bool exists_following_links(const std::filesystem::path& path);

}  // namespace korvanis::data::detail
