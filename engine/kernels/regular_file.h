// Opening and reading the engine's input files (kernels, text tables, data-directory
// files). Only regular files are read: the open never blocks (a FIFO without a
// writer would otherwise hang its caller) and a directory, FIFO, device or socket
// in place of a file is refused at once. Sizes are taken when the file is opened,
// so a file that shrinks under the reader is an error, never a signal, and text
// readers refuse files beyond a bound set per kind of file.
//
// Errors are `std::error_code`s: the system's for open and read failures, the
// "korvanis file" category for the refusals below.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>

namespace korvanis::kernels {

enum class FileErrc {
  Directory = 1,    // "is a directory, not a regular file"
  Fifo,             // "is a FIFO, not a regular file"
  CharacterDevice,  // "is a character device, not a regular file"
  BlockDevice,      // "is a block device, not a regular file"
  Socket,           // "is a socket, not a regular file"
  NotRegular,       // "is not a regular file"
  Shrank,           // "file shrank while being read"
};

const std::error_category& file_category();
std::error_code make_error_code(FileErrc e);

// A file holding more than `bound_bytes` for its kind; the bound is a whole
// number of MiB, which the code carries: "exceeds the size bound of {} MiB for
// this kind of file".
std::error_code size_bound_exceeded(std::uint64_t bound_bytes);

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// What a file of type bits `mode` (a `st_mode`) is, when it is not a regular file.
FileErrc refusal(mode_t mode);

// The size of the open file `fd`, or the refusal naming what it is when it is
// not a regular file.
std::expected<std::uint64_t, std::error_code> regular_file_size(int fd);

// One open regular file, read-only; closed with the object.
class RegularFile {
 public:
  // Opens `path` without blocking and refuses anything but a regular file.
  static std::expected<RegularFile, std::error_code> open(const std::filesystem::path& path);

  RegularFile() = default;
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  bool is_open() const { return fd_ >= 0; }
  // Size in bytes when opened.
  std::uint64_t size() const { return size_; }

  // Exactly `length` bytes at `offset`; the end of the file before them is `Shrank`.
  std::expected<void, std::error_code> read_at(std::uint64_t offset, void* out, std::size_t length) const;
  // Up to `length` bytes from the current position; 0 at the end of the file.
  std::expected<std::size_t, std::error_code> read_some(void* out, std::size_t length);

 private:
  explicit RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The whole of a regular file; a file larger than `bound_bytes` (when opened
// or while read) is refused with `size_bound_exceeded`.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::uint64_t bound_bytes);

}  // namespace korvanis::kernels

template <>
struct std::is_error_code_enum<korvanis::kernels::FileErrc> : std::true_type {};
