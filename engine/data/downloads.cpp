/*
 * Brings a data directory up to date: it downloads missing files, asks the server whether present
 * ones have changed, and returns the resolved kernel paths. ensure_data_files drives the work
 * under a process-wide mutex and a lock on the directory. For each file, install_file streams the
 * response into a temporary, unpacks it if asked, renames it onto the target and writes a sidecar
 * of metadata. A later refresh compares that sidecar with the server's headers through
 * check_stale. A shared cancel flag is polled while waiting for the lock and while copying.
 */
#include "data/downloads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "data/http.h"
#include "data/io.h"
#include "text/fault.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::data {

namespace fs = std::filesystem;

namespace {

using detail::exists_following_links;
using detail::last_error;

// An I/O failure on a file or directory of the refresh, naming it.
DataError io_at(const fs::path& path, std::error_code ec) { return DataError::io(path.string() + ": " + ec.message()); }

// An unset flag means that the work cannot be cancelled.
bool is_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

// Each diagnostic line goes out whole.
void log_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void remove_quietly(const fs::path& p) {
  // The error-code overload does not throw on a file system error, so a failed clean-up cannot
  // displace the error the caller is about to return.
  std::error_code ec;
  fs::remove(p, ec);
}

// Gzip stream decoder writing its output in 32 KiB blocks.
class GunzipSink {
 public:
  GunzipSink() {
    // Window bits of 15 allow the largest window, and adding 16 makes zlib accept a gzip wrapper
    // only, so a raw or zlib stream fails as corrupt.
    if (inflateInit2(&z_, 15 + 16) != Z_OK) fault("zlib initialisation failed");
  }
  ~GunzipSink() { inflateEnd(&z_); }
  // zlib's internal state belongs to one z_stream, and a copy would end the same state twice. The
  // sink therefore stays where it was constructed.
  GunzipSink(const GunzipSink&) = delete;
  GunzipSink& operator=(const GunzipSink&) = delete;

  std::expected<void, std::string> feed(std::span<const std::byte> in, detail::FileWriter& out) {
    if (ended_) return {};  // bytes after the end of the stream are not part of the file
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    unsigned char block[32 * 1024];
    // One input chunk can expand to many blocks, so the loop runs until the input is used up. A
    // chunk that yields 100000 bytes, for example, takes three full blocks of 32768 and one of
    // 1696.
    while (z_.avail_in > 0 && !ended_) {
      z_.next_out = block;
      z_.avail_out = sizeof block;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::unexpected(std::string("corrupt gzip stream: ") + (z_.msg != nullptr ? z_.msg : zError(rc)));
      }
      std::size_t produced = sizeof block - z_.avail_out;
      if (produced > 0) {
        if (auto ok = out.write(std::span(reinterpret_cast<const std::byte*>(block), produced)); !ok) {
          return std::unexpected(ok.error().message());
        }
      }
      // Z_BUF_ERROR only says that no progress was possible. With nothing produced either, the
      // decoder needs more input, so the loop leaves and the next feed carries on.
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
    return {};
  }

  std::expected<void, std::string> finish() const {
    // feed cannot tell a cut-off stream from one whose next chunk is still to come, so this must
    // be called once the transfer is over.
    if (!ended_) return std::unexpected(std::string("truncated gzip stream"));
    return {};
  }

 private:
  // Zeroed before the constructor runs, because zlib reads the allocator fields at initialisation
  // and takes null as its default allocator.
  z_stream z_{};
  bool ended_ = false;
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Copies the first tar entry whose last path component is `member` into a new
// extraction temporary; none when the archive has no such entry.
std::expected<std::optional<fs::path>, DataError> extract_member(const fs::path& archive_path,
                                                                 const std::string& member, const fs::path& target,
                                                                 const CancelFlag& cancel) {
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
  if (!a) fault("libarchive initialisation failed");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 32 * 1024) != ARCHIVE_OK) {
    return std::unexpected(DataError::io(archive_error_string(a.get())));
  }
  struct archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return std::optional<fs::path>();
    // Codes below ARCHIVE_WARN are failures. A mere warning lets the entry be used.
    if (rc < ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return std::unexpected(DataError::io(why != nullptr ? why : "unreadable tar archive"));
    }
    // libarchive also reads an uncompressed tar, so the outermost filter is checked to insist on
    // gzip.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return std::unexpected(DataError::io("archive is not a gzip stream"));
    }
    const char* raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    if (raw == nullptr) continue;
    std::string_view path(raw);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Matches at any depth: for "pack/lib/a.txt" the compared part is "a.txt". The directory part
    // is never used to build an output path.
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!text::is_utf8(last) || last != member) continue;

    // Created beside the target under its own suffix, since the downloaded archive is still open
    // for reading here.
    auto temp = detail::create_temporary(target, "extract.tmp");
    if (!temp) return std::unexpected(io_at(target.parent_path(), temp.error()));
    auto reader = [&](std::span<std::byte> buffer) -> std::expected<std::size_t, std::string> {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n < 0) {
        const char* why = archive_error_string(a.get());
        return std::unexpected(std::string(why != nullptr ? why : "unreadable tar entry"));
      }
      return static_cast<std::size_t>(n);
    };
    auto writer = [&](std::span<const std::byte> bytes) -> std::expected<void, std::string> {
      if (auto ok = temp->writer.write(bytes); !ok) return std::unexpected(ok.error().message());
      return {};
    };
    // Going through copy_chunks gives the extraction the same cancellation check before each chunk
    // as any other copy.
    auto copied = copy_chunks(reader, writer, cancel);
    if (copied) {
      // Buffered data may fail only on closing, so the copy does not count as done until the close
      // succeeds.
      if (auto closed = temp->writer.close(); !closed) copied = std::unexpected(DataError::io(closed.error()));
    }
    if (!copied) {
      remove_quietly(temp->path);
      return std::unexpected(copied.error());
    }
    return std::optional<fs::path>(temp->path);
  }
}

std::optional<fs::path> cache_base() {
#ifdef __APPLE__
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / "Library/Caches";
#else
  // A relative XDG_CACHE_HOME is ignored, and the home directory is used instead.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".cache";
#endif
}

// Keeps the per-user cache location linked to the data directory; every failure is ignored.
void link_cache_location(const fs::path& data_dir) {
  auto link = cache_link_location();
  if (!link) return;
  std::error_code ec;
  fs::create_directories(link->parent_path(), ec);
  if (ec) return;
  if (*link == data_dir) return;
  // A relative target would be read relative to the link's own directory.
  fs::path target = fs::absolute(data_dir, ec);
  if (ec) return;
  struct stat st {};
  // lstat looks at the link itself, so a dangling link counts as present and goes on to the checks
  // below.
  if (::lstat(link->c_str(), &st) != 0) {
    fs::create_directory_symlink(target, *link, ec);
    return;
  }
  // A real file or directory at the cache location is left alone; only a symbolic link is ever
  // replaced.
  if (!S_ISLNK(st.st_mode)) return;
  fs::path current = fs::read_symlink(*link, ec);
  if (!ec && (current == data_dir || current == target)) return;
  std::error_code e1, e2;
  // The link may spell the same directory differently, for instance through another link, so
  // resolved paths are compared before it is replaced.
  fs::path a = fs::canonical(*link, e1);
  fs::path b = fs::canonical(data_dir, e2);
  if (!e1 && !e2 && a == b) return;
  // An existing link is given up only for a data directory that is really there.
  if (!fs::is_directory(data_dir, ec)) return;
  fs::remove(*link, ec);
  if (ec) return;
  fs::create_directory_symlink(target, *link, ec);
}

// Exclusive advisory lock on the data directory for the length of a refresh.
class DirectoryLock {
 public:
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  static std::expected<DirectoryLock, DataError> acquire(const fs::path& dir, const CancelFlag& cancel) {
    DirectoryLock lock;
    lock.fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock.fd_ < 0) {
      return std::unexpected(DataError::io("cannot lock data directory " + dir.string() + ": " + last_error().message()));
    }
    // Polled rather than blocking, so that a cancellation is seen while another process refreshes.
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
      // A signal interrupted the call, which says nothing about the lock, so it is tried again at
      // once.
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        return std::unexpected(
            DataError::io("cannot lock data directory " + dir.string() + ": " + last_error().message()));
      }
      if (is_cancelled(cancel)) return std::unexpected(DataError::cancelled());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lock;
  }
  // The source must give up its descriptor: its destructor would otherwise close it and release
  // the lock that the new owner relies on.
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  DirectoryLock& operator=(DirectoryLock&&) = delete;

 private:
  DirectoryLock() = default;
  int fd_ = -1;
};

// Temporaries a crashed or killed refresh left beside `target`. Only called under the
// directory lock, when no other refresh can be writing them.
void remove_leftover_temporaries(const fs::path& target) {
  const std::string stem = detail::file_stem(target);
  std::error_code ec;
  fs::directory_iterator it(target.parent_path(), ec);
  if (ec) return;
  // Paths are gathered first and removed afterwards, so the directory does not change under the
  // iterator.
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (detail::is_temporary_of(it->path().filename().string(), stem)) leftovers.push_back(it->path());
  }
  for (const auto& p : leftovers) remove_quietly(p);
}

}  // namespace

std::optional<fs::path> cache_link_location() {
  auto base = cache_base();
  if (!base) return std::nullopt;
  return *base / "korvanis" / "data";
}

// Allows the expected length at the minimum rate, but never less than the floor. With a rate of
// 1000000, a length of 500000000 gives 500 seconds, and a floor of 600 seconds would win. A rate
// of zero is caught first because it would divide by zero. Division drops the fraction, so 1999999
// gives 1 second.
std::chrono::milliseconds body_timeout(std::optional<std::uint64_t> expected_length, const HttpSettings& settings) {
  if (!expected_length) return settings.body_unknown_length;
  if (settings.body_min_rate == 0) return settings.body_floor;
  std::chrono::milliseconds scaled =
      std::chrono::seconds(static_cast<std::int64_t>(*expected_length / settings.body_min_rate));
  return std::max(settings.body_floor, scaled);
}

std::string size_line(const std::string& name, std::uint64_t content_length) {
  // Divides by 1048576, so a length of 5242880 is shown as 5 MB.
  return "  " + name + " (" + text::fixed(static_cast<double>(content_length) / 1048576.0, 1) + " MB)\n";
}

// A reader returning zero bytes marks the end of the data. The flag is tested before each read of
// up to 1 MiB, so a cancellation waits for at most the chunk in progress.
std::expected<void, DataError> copy_chunks(const ChunkReader& reader, const ChunkWriter& writer,
                                           const CancelFlag& cancel) {
  std::vector<std::byte> buffer(1024 * 1024);
  while (true) {
    if (is_cancelled(cancel)) return std::unexpected(DataError::cancelled());
    auto n = reader(buffer);
    if (!n) return std::unexpected(DataError::io(n.error()));
    if (*n == 0) return {};
    if (auto ok = writer(std::span<const std::byte>(buffer.data(), *n)); !ok) {
      return std::unexpected(DataError::io(ok.error()));
    }
  }
}

std::expected<bool, DataError> check_stale(const std::string& url, const FileMeta& meta,
                                           const HttpSettings& settings) {
  auto remote = detail::head(url, settings);
  if (!remote) return std::unexpected(DataError::http("HEAD " + url + ": " + remote.error()));
  // A header counts only when both sides have it, so a server that sends neither makes the file
  // look current. The test is for difference, not for newer: a stored 1000 against a remote 900 is
  // stale.
  if (meta.content_length && remote->content_length && *meta.content_length != *remote->content_length) return true;
  if (meta.last_modified && remote->last_modified && *meta.last_modified != *remote->last_modified) return true;
  return false;
}

// Works on a temporary until the final rename, so a failed transfer, decompression or extraction
// leaves an existing target untouched. The handlers below capture local variables by reference, so
// those must stay alive until the transfer returns.
std::expected<void, DataError> install_file(const InstallRequest& request, const HttpSettings& settings) {
  const CancelFlag& cancel = request.cancel;
  if (is_cancelled(cancel)) return std::unexpected(DataError::cancelled());

  std::optional<detail::Temporary> temp;
  // A handler can only answer true or false, so it leaves the reason for stopping here for the
  // code after the transfer.
  std::optional<DataError> failure;
  detail::ResponseHead head;
  std::optional<GunzipSink> gunzip;
  // An archive is kept compressed, since extract_member lets libarchive undo the gzip layer
  // itself.
  if (request.gunzip && !request.archive_member) gunzip.emplace();

  auto open_temporary = [&]() -> bool {
    // Called on the head, on each body chunk and after the transfer; only the first successful
    // call creates a file.
    if (temp) return true;
    auto created = detail::create_temporary(request.target, "tmp");
    if (!created) {
      failure = io_at(request.target.parent_path(), created.error());
      return false;
    }
    temp = std::move(*created);
    return true;
  };

  detail::GetHandlers handlers;
  handlers.on_head = [&](const detail::ResponseHead& h) {
    head = h;
    if (head.content_length) log_line(size_line(request.name, *head.content_length));
    return open_temporary();
  };
  handlers.on_body = [&](std::span<const std::byte> bytes) {
    if (is_cancelled(cancel)) {
      failure = DataError::cancelled();
      return false;
    }
    if (!open_temporary()) return false;
    if (gunzip) {
      if (auto ok = gunzip->feed(bytes, temp->writer); !ok) {
        failure = DataError::io(ok.error());
        return false;
      }
    } else if (auto ok = temp->writer.write(bytes); !ok) {
      failure = DataError::io(ok.error());
      return false;
    }
    return true;
  };
  handlers.cancelled = [&] { return is_cancelled(cancel); };

  auto discard = [&](DataError error) -> std::expected<void, DataError> {
    // The writer is replaced before the file is removed. With no temporary yet, only the error is
    // passed on.
    if (temp) {
      temp->writer = detail::FileWriter();
      remove_quietly(temp->path);
    }
    return std::unexpected(std::move(error));
  };

  auto fetched = detail::get(request.url, settings, body_timeout(request.expected_length, settings), handlers);
  if (!fetched) {
    // The handler's own reason comes first, as it is more exact than the transfer's report. A stop
    // without one can only come from a cancellation.
    if (failure) return discard(*failure);
    if (fetched.error().stopped_by_handler) return discard(DataError::cancelled());
    // The transfer itself failed (a time-out, a reset, a TLS error), before
    // or during the body: the request's failure, not the file system's.
    return discard(DataError::http("GET " + request.url + ": " + fetched.error().description));
  }
  // Makes sure that a temporary exists even if no handler opened one, as the steps below use it
  // unconditionally.
  if (!open_temporary()) return discard(*failure);
  if (gunzip) {
    if (auto ok = gunzip->finish(); !ok) return discard(DataError::io(ok.error()));
  }
  if (auto closed = temp->writer.close(); !closed) return discard(DataError::io(closed.error()));
  // Last look at the flag for a plain file: hashing and renaming then run to the end.
  if (is_cancelled(cancel)) return discard(DataError::cancelled());

  fs::path installed = temp->path;
  if (request.archive_member) {
    auto extracted = extract_member(temp->path, *request.archive_member, request.target, cancel);
    // The archive is no longer needed whatever the outcome, so it goes before the result is
    // examined.
    remove_quietly(temp->path);
    if (!extracted) return std::unexpected(extracted.error());
    if (!*extracted) {
      return std::unexpected(DataError::http("tarball at " + request.url + " did not contain member '" +
                                             *request.archive_member + "'"));
    }
    // Moves the member onto the archive's old temporary name, so that the path in installed, and
    // discard with it, serve both kinds of download from here on.
    if (::rename((*extracted)->c_str(), temp->path.c_str()) != 0) {
      auto error = io_at(temp->path, last_error());
      remove_quietly(**extracted);
      return std::unexpected(error);
    }
  }

  // Hashes the file as it will be installed, after decompression or extraction, so the sum can be
  // checked against the file on disk. Doing it before the rename keeps the old target if the
  // reading fails.
  auto md5 = detail::md5_file(installed);
  if (!md5) return discard(io_at(installed, md5.error()));
  // The temporary lies in the target's directory, so the rename replaces the target in one step
  // and a reader finds either the old file or the new one.
  if (::rename(installed.c_str(), request.target.c_str()) != 0) {
    return std::unexpected(io_at(request.target, last_error()));
  }

  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) fault("system clock is before 1970; cannot stamp a downloaded file");
  FileMeta meta;
  meta.url = request.url;
  meta.downloaded_at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // This is the length of the transfer, not of the unpacked file, because check_stale compares it
  // with what the server reports for the same URL.
  meta.content_length = head.content_length;
  meta.last_modified = head.last_modified;
  meta.md5 = *std::move(md5);
  return meta.write_json(request.sidecar);
}

// Walks the files in order and stops at the first failed install. Files installed before that stay
// in place, and the next call finds them and goes on from there.
std::expected<KernelPaths, DataError> ensure_data_files(const DataManager& manager, Tier tier) {
  // Refreshes of one process run one after the other, whatever their directory;
  // the directory lock below makes processes take turns.
  static std::mutex* refresh_mutex = new std::mutex();
  // The mutex is never deleted, so it remains usable even while static objects are being destroyed
  // at exit.
  std::lock_guard refreshing(*refresh_mutex);
  const fs::path& dir = manager.data_dir;
  // An empty path would put every download into the working directory.
  if (dir.empty()) return std::unexpected(DataError::invalid_dir(dir, "is an empty path"));
  struct stat st {};
  // Only a path with nothing at it is created. A dangling link exists for lstat, so it goes to
  // validation along with everything else.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(DataError::invalid_dir(dir, "could not be created: " + ec.message()));
  } else if (auto valid = validate_data_dir(dir); !valid) {
    return std::unexpected(valid.error());
  }

  link_cache_location(dir);

  // Taken after the directory exists, because the lock is on the directory itself, and before the
  // files are looked up, so files installed by another process during the wait are seen. It is
  // held until return.
  auto lock = DirectoryLock::acquire(dir, manager.cancel);
  if (!lock) return std::unexpected(lock.error());

  struct Walk {
    const DataFileSpec* spec;
    bool builtin;
  };
  const std::vector<DataFileSpec> catalogue = builtin_catalogue(manager.settings.servers);
  std::vector<Walk> walk;
  for (const auto& spec : catalogue) walk.push_back({&spec, true});
  // The walk stores pointers into both lists, so neither may change while it is in use.
  for (const auto& spec : manager.extra_files) walk.push_back({&spec, false});

  for (const Walk& item : walk) {
    const DataFileSpec& spec = *item.spec;
    if (!in_tier(spec.min_tier, tier)) continue;
    std::optional<fs::path> existing;
    if (item.builtin) {
      // A built-in file may be present under another name that fits its pattern, while an extra
      // file is looked up by its exact name. An update goes to the name that was found.
      existing = find_existing_file(dir, spec.name, spec.name_pattern);
    } else if (exists_following_links(dir / spec.name)) {
      existing = dir / spec.name;
    }
    const fs::path target = existing ? *existing : dir / spec.name;
    InstallRequest request{spec.url,         spec.name,           spec.gunzip,    spec.archive_member,
                           target,           sidecar_path(target), manager.cancel, std::nullopt};

    if (!existing) {
      log_line("Downloading " + spec.name + "...\n");
      remove_leftover_temporaries(target);
      if (auto ok = install_file(request, manager.settings.http); !ok) return std::unexpected(ok.error());
      continue;
    }
    // A pinned file is fetched when missing and never compared with the server afterwards.
    if (spec.pinned) continue;
    // Without a readable sidecar there is nothing to compare, so the file is kept as it is. This
    // covers files put there by hand.
    if (!exists_following_links(request.sidecar)) continue;
    auto meta = FileMeta::read_json(request.sidecar);
    if (!meta) continue;
    auto stale = check_stale(spec.url, *meta, manager.settings.http);
    if (!stale) {
      // A failed check is only a warning, as a usable copy is present; an unreachable server does
      // not stop the refresh here.
      log_line("Warning: staleness check failed for " + spec.name + ": " + stale.error().to_string() + "\n");
      continue;
    }
    if (!*stale) continue;
    log_line("Updating " + spec.name + " (remote changed)...\n");
    remove_leftover_temporaries(target);
    // The previous length stands in for the new one, giving body_timeout a size to scale by. A
    // first download has none and gets the limit for unknown lengths.
    request.expected_length = meta->content_length;
    if (auto ok = install_file(request, manager.settings.http); !ok) return std::unexpected(ok.error());
  }
  return KernelPaths::resolve(dir);
}

}  // namespace korvanis::data
