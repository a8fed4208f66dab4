/*
 * Reads, writes, replaces and hashes whole files over POSIX descriptors and hands failures back as
 * error codes. An atomic replacement runs through most of the parts: write_destination resolves
 * links, create_temporary opens a uniquely named neighbour, its FileWriter takes the bytes, and a
 * rename puts the result in place. FileWriter must be closed explicitly for its last bytes and
 * errors to count. Calls share no state except the name counter of create_temporary, which is
 * atomic.
 */
#include "data/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

#include <openssl/evp.h>

#include "kernels/regular_file.h"

namespace korvanis::data::detail {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor on every early return of write_file, which sets fd to -1 once it takes
// over the closing itself.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write(2) may accept fewer bytes than asked, so the loop advances by what was taken: if 4096 of
// 10000 bytes go out, the next call offers the remaining 5904. EINTR comes with nothing written,
// so the same range is offered again.
std::expected<void, std::error_code> write_all(int fd, const std::byte* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Reads errno at the moment of the call, so it has to run before any other call that could change
// it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Any stat failure gives false, including a directory on the path that may not be searched.
bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::uint64_t bound_bytes) {
  return kernels::read_regular_file(path, bound_bytes);
}

// Writes in place: O_TRUNC empties an existing file at the open, so a later failure leaves it
// empty or partly written. Use replace_file where the old contents must survive.
std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view bytes) {
  // Non-blocking, so that a FIFO in the file's place is refused rather than
  // waited on; only a regular file is written.
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666)};
  if (file.fd < 0) {
    // A FIFO without a reader fails the non-blocking open with ENXIO.
    const std::error_code error = last_error();
    struct stat st {};
    // ENXIO has other causes, such as a socket at the path, so the file type is checked before the
    // FIFO refusal is chosen. The open's error was saved first because stat may overwrite errno.
    if (error.value() == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      return std::unexpected(make_error_code(kernels::FileErrc::Fifo));
    }
    return std::unexpected(error);
  }
  // A FIFO that has a reader opens without error, so the type is checked again here, on the
  // descriptor itself rather than on the path.
  if (auto regular = kernels::regular_file_size(file.fd); !regular) return std::unexpected(regular.error());
  // Non-blocking mode was wanted for the open alone; write_all treats EAGAIN as a failure, so the
  // flag is cleared before writing.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  if (auto ok = write_all(file.fd, reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()); !ok) return ok;
  // The guard is disarmed before the explicit close: the close error can then be reported, and the
  // number is not closed a second time after another thread may have received it.
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

FileWriter::FileWriter(FileWriter&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

// The descriptor held so far is closed first and bytes still in its buffer are dropped, so close
// the writer before assigning to it.
FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}

// Does not flush: bytes still buffered are lost unless flush() or close() ran before.
FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// With 8000 bytes buffered, 300 more would exceed 8192, so the 8000 are flushed and the 300 start
// a new buffer. A piece of 8192 bytes or more that does not fit skips the buffer after the flush.
std::expected<void, std::error_code> FileWriter::write(std::span<const std::byte> bytes) {
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  // Older bytes must go out first, or a large direct write would overtake them.
  if (auto ok = flush(); !ok) return ok;
  if (bytes.size() >= kBufferSize) return write_all(fd_, bytes.data(), bytes.size());
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, std::error_code> FileWriter::flush() {
  if (buffer_.empty()) return {};
  auto ok = write_all(fd_, buffer_.data(), buffer_.size());
  // Cleared even after a failure: part of the bytes may already be in the file, and a second flush
  // would repeat them.
  buffer_.clear();
  return ok;
}

// The descriptor is given up whatever happens, and a flush error takes precedence over a close
// error. A repeated call finds nothing to do and succeeds.
std::expected<void, std::error_code> FileWriter::close() {
  auto flushed = flush();
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && flushed) return std::unexpected(last_error());
  return flushed;
}

std::string file_stem(const fs::path& target) {
  std::string name = target.filename().string();
  std::size_t dot = name.rfind('.');
  // "a.tar.gz" gives "a.tar", while ".hidden" stays whole.
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::expected<Temporary, std::error_code> create_temporary(const fs::path& target, std::string_view suffix) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string stem = file_stem(target);
  std::error_code error;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char token[64];
    // Process id, call counter and random part keep names apart between processes, between
    // threads, and from leftovers of an earlier process with the same id. Process 4242 with
    // counter 7 and random 0x1a2b makes "de.dl4242-7-00001a2b.tmp" for target "de.json" and suffix
    // "tmp". is_temporary_of relies on the leading "dl".
    std::snprintf(token, sizeof token, "dl%ld-%u-%08llx", static_cast<long>(::getpid()), counter.fetch_add(1),
                  static_cast<unsigned long long>(rng() & 0xffffffffULL));
    fs::path path = target;
    path.replace_filename(stem + "." + token + "." + std::string(suffix));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return Temporary{std::move(path), FileWriter(fd)};
    error = last_error();
    // Only a name already taken is worth another try; other errors are returned at once.
    if (errno != EEXIST) break;
  }
  return std::unexpected(error);
}

// Links are followed by hand because rename would replace the link itself, not the file it names.
std::expected<fs::path, std::error_code> write_destination(const fs::path& target) {
  // As many links as the system follows in one path lookup (Linux's MAXSYMLINKS).
  constexpr int kMaxLinks = 40;
  fs::path path = target;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // Nothing there yet is a valid answer, for a new file as well as for a dangling link.
      if (errno == ENOENT) return path;
      return std::unexpected(last_error());
    }
    if (S_ISREG(st.st_mode)) return path;
    if (!S_ISLNK(st.st_mode)) return std::unexpected(make_error_code(kernels::refusal(st.st_mode)));
    // Forty links are followed; finding a forty-first, as in a cycle, ends with ELOOP.
    if (links == kMaxLinks) return std::unexpected(std::error_code(ELOOP, std::system_category()));
    std::error_code ec;
    fs::path link = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(ec);
    // A relative link counts from the directory that holds it: "/data/cur" pointing to "v2/x"
    // leads to "/data/v2/x".
    path = link.is_absolute() ? std::move(link) : path.parent_path() / link;
  }
}

std::expected<void, ReplaceFailure> replace_file(const fs::path& target_path, std::string_view bytes) {
  using Step = ReplaceFailure::Step;
  auto destination = write_destination(target_path);
  if (!destination) return std::unexpected(ReplaceFailure{Step::Create, destination.error()});
  const fs::path& target = *destination;
  // Made beside the resolved target because rename cannot cross file systems.
  auto temporary = create_temporary(target, "tmp");
  if (!temporary) return std::unexpected(ReplaceFailure{Step::Create, temporary.error()});
  auto written = temporary->writer.write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  auto closed = written ? temporary->writer.close() : std::expected<void, std::error_code>{};
  std::error_code ec;
  // The close has to succeed before the rename, since the last buffered bytes are written only
  // there.
  if (!written || !closed) {
    fs::remove(temporary->path, ec);
    return std::unexpected(ReplaceFailure{Step::Write, !written ? written.error() : closed.error()});
  }
  fs::rename(temporary->path, target, ec);
  if (ec) {
    // A separate code, so that the removal does not overwrite the rename's error.
    std::error_code ignored;
    fs::remove(temporary->path, ignored);
    return std::unexpected(ReplaceFailure{Step::Create, ec});
  }
  return {};
}

// At least one character must stand between ".dl" and ".tmp": for stem "de" the name must exceed 5
// + 4 = 9 characters, so "de.dl.tmp" does not match. Temporaries made with another suffix are not
// recognised.
bool is_temporary_of(std::string_view name, std::string_view stem) {
  const std::string prefix = std::string(stem) + ".dl";
  return name.size() > prefix.size() + 4 && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - 4) == ".tmp";
}

std::expected<FileDigest, DigestFailure> digest_file(const fs::path& path, DigestKind kind, std::size_t block_size) {
  using Step = DigestFailure::Step;
  auto file = kernels::RegularFile::open(path);
  if (!file) return std::unexpected(DigestFailure{Step::Open, file.error()});
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const EVP_MD* md = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha256();
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return std::unexpected(DigestFailure{Step::Init, std::make_error_code(std::errc::not_enough_memory)});
  }
  std::vector<unsigned char> buffer(block_size);
  std::uint64_t size = 0;
  while (true) {
    auto n = file->read_some(buffer.data(), buffer.size());
    if (!n) return std::unexpected(DigestFailure{Step::Read, n.error()});
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
    // Counts the bytes hashed, so the returned length belongs to the digest.
    size += *n;
  }
  // A digest of part of the file would pass for the file's own.
  if (size < file->size()) {
    return std::unexpected(DigestFailure{Step::Read, make_error_code(kernels::FileErrc::Shrank)});
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return FileDigest{lowercase_hex({digest, length}), size};
}

std::expected<std::string, std::error_code> md5_file(const fs::path& path) {
  auto digest = digest_file(path, DigestKind::Md5, 64 * 1024);
  if (!digest) return std::unexpected(digest.error().error);
  return std::move(digest->hex);
}

std::string lowercase_hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    // High half first: 0xaf becomes "af".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace korvanis::data::detail
