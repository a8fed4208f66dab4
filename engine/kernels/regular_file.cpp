/*
 * Opens, checks and reads regular files through POSIX descriptors, and reports failures as
 * std::error_code values. RegularFile::open checks the type and takes the size from the descriptor
 * it has just opened, so the check and the later reads concern the same file even if the path is
 * replaced meanwhile. read_regular_file builds on it: it opens, compares the size with the bound,
 * then calls read_some until the end of the file. read_at takes an explicit offset and leaves the
 * file position alone, while read_some advances it.
 */
#include "kernels/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace korvanis::kernels {
namespace {

// Must run before any other call can change errno; in the early returns below the error is built
// before the destructor closes the descriptor.
std::error_code last_error() { return {errno, std::system_category()}; }

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvanis file"; }
  std::string message(int value) const override {
    switch (static_cast<FileErrc>(value)) {
      case FileErrc::Directory: return "is a directory, not a regular file";
      case FileErrc::Fifo: return "is a FIFO, not a regular file";
      case FileErrc::CharacterDevice: return "is a character device, not a regular file";
      case FileErrc::BlockDevice: return "is a block device, not a regular file";
      case FileErrc::Socket: return "is a socket, not a regular file";
      case FileErrc::NotRegular: return "is not a regular file";
      case FileErrc::Shrank: return "file shrank while being read";
    }
    return "unknown file error " + std::to_string(value);
  }
};

// The code's value is the bound in MiB.
class SizeBoundCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvanis file size bound"; }
  std::string message(int mib) const override {
    return "exceeds the size bound of " + std::to_string(mib) + " MiB for this kind of file";
  }
};

}  // namespace

FileErrc refusal(mode_t mode) {
  if (S_ISDIR(mode)) return FileErrc::Directory;
  if (S_ISFIFO(mode)) return FileErrc::Fifo;
  if (S_ISCHR(mode)) return FileErrc::CharacterDevice;
  if (S_ISBLK(mode)) return FileErrc::BlockDevice;
  if (S_ISSOCK(mode)) return FileErrc::Socket;
  return FileErrc::NotRegular;
}

const std::error_category& file_category() {
  // Error categories are compared by address, so every code has to refer to this one instance.
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) { return {static_cast<int>(e), file_category()}; }

std::error_code size_bound_exceeded(std::uint64_t bound_bytes) {
  static const SizeBoundCategory category;
  // Rounds up to whole MiB, since the code carries an int: 256 MiB gives 256, while one byte more
  // would give 257.
  return {static_cast<int>((bound_bytes + kMiB - 1) / kMiB), category};
}

std::expected<std::uint64_t, std::error_code> regular_file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(refusal(st.st_mode)));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<RegularFile, std::error_code> RegularFile::open(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; O_NOCTTY,
  // so that a terminal named by mistake is not taken as the controlling one.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  // The object owns the descriptor from here on, so each early return below closes it.
  RegularFile file(fd, 0);
  auto size = regular_file_size(fd);
  if (!size) return std::unexpected(size.error());
  // Non-blocking mode served only the open; it is cleared once the file is known to be regular,
  // and the other status flags are kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  file.size_ = *size;
  return file;
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Without this test a self-move would close the descriptor that the object goes on holding.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::error_code> RegularFile::read_at(std::uint64_t offset, void* out,
                                                          std::size_t length) const {
  auto* at = static_cast<unsigned char*>(out);
  while (length > 0) {
    // pread may deliver less than asked, so the loop moves on by what came: 60 of 100 bytes leave
    // 40 to read at offset + 60.
    const ssize_t got = ::pread(fd_, at, length, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return std::unexpected(make_error_code(FileErrc::Shrank));
    at += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<std::size_t, std::error_code> RegularFile::read_some(void* out, std::size_t length) {
  for (;;) {
    const ssize_t got = ::read(fd_, out, length);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::uint64_t bound_bytes) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(file.error());
  if (file->size() > bound_bytes) return std::unexpected(size_bound_exceeded(bound_bytes));
  // Room for one byte past the size, to see the end of the file (or growth) in one read.
  std::string out(static_cast<std::size_t>(file->size()) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    // For a 10-byte file the buffer holds 11, so the first read leaves room and the next one
    // returns 0. A full buffer means that more than the opening size has arrived.
    if (have == out.size()) {
      // The file grew since it was opened: read on, up to one byte past the bound.
      const std::uint64_t room = std::min<std::uint64_t>(2 * out.size(), bound_bytes + 1);
      // Growth by at least one byte matters: a read of length 0 returns 0, which would pass for
      // the end of the file.
      out.resize(static_cast<std::size_t>(std::max<std::uint64_t>(room, out.size() + 1)));
    }
    auto got = file->read_some(out.data() + have, out.size() - have);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    have += *got;
    if (have > bound_bytes) return std::unexpected(size_bound_exceeded(bound_bytes));
  }
  if (have < file->size()) return std::unexpected(make_error_code(FileErrc::Shrank));
  out.resize(have);
  return out;
}

}  // namespace korvanis::kernels
