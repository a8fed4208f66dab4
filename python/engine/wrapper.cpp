/*
 * Turns texts, epochs and status codes crossing the engine's C interface into owned C++ values or
 * an Error. Outgoing texts are checked for NUL bytes, which would end a C string early, and
 * incoming ones are copied before their engine memory is released. UTC epochs pass through
 * mjd_to_iso and then iso_to_mjd, while check_data_dir combines default_data_dir with file-system
 * probes to extend an Error it is given. The engine's last error is the shared state to watch,
 * since it has to be read before the next engine call.
 */
#include "wrapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_api.h"
#include "text.h"

namespace korvanis {

std::string Error::display() const {
  if (message.empty()) return "korvanis error (code " + std::to_string(code) + ")";
  return message + " (code " + std::to_string(code) + ")";
}

Error Error::from_last_error(int32_t code) {
  const char* text = engine_api().korvanis_last_error();
  // A null last error becomes an empty message, for which display() shows the code alone.
  return Error{engine_text(text), {}, code, 0, {}};
}

Error Error::os(int err, const std::string& path) {
  Error e = own("failed to read " + path + ": " + std::strerror(err));
  e.os_errno = err;
  e.filename = path;
  return e;
}

Result<int> open_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(Error::own("failed to read " + path + ": file name contains a NUL byte"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(Error::os(errno, path));
  struct stat st {};
  // Opening a directory read-only succeeds, so EISDIR is supplied by hand. A FIFO or device leaves
  // err at 0 and gets the "not a regular file" message. Keeping the errno in err matters because
  // close() may overwrite it.
  const int err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) && S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err == 0 && S_ISREG(st.st_mode)) return fd;
  ::close(fd);
  if (err != 0) return std::unexpected(Error::os(err, path));
  return std::unexpected(Error::own("failed to read " + path + ": not a regular file"));
}

Result<std::string> path_to_cstring(std::string_view path) {
  if (!valid_utf8(path)) return std::unexpected(Error::own("path is not valid UTF-8"));
  // A NUL byte is valid UTF-8, so the check above does not catch it.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(Error::own("path contains a NUL byte"));
  return std::string(path);
}

Result<std::string> version_field_from_cstr(const char* field) {
  // Unlike engine_text, which maps null to an empty text and replaces bad bytes, this reports both
  // as errors.
  if (field == nullptr) return std::unexpected(Error::own("version field is null"));
  std::string_view s(field);
  if (!valid_utf8(s)) return std::unexpected(Error::own("version field is not valid UTF-8"));
  return std::string(s);
}

Result<std::string> mjd_to_iso(int32_t scale, double mjd) {
  std::array<char, 64> buffer{};
  const int32_t status = engine_api().korvanis_mjd_to_iso(mjd, scale, buffer.data(), buffer.size());
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  // strnlen keeps the read within the 64 bytes even if the engine left no terminating NUL.
  return utf8_lossy(std::string_view(buffer.data(), strnlen(buffer.data(), buffer.size())));
}

Result<double> iso_to_mjd(std::string_view iso, int32_t scale) {
  if (iso.find('\0') != std::string_view::npos)
    return std::unexpected(Error::own("ISO string contains an interior NUL byte"));
  // A string_view need not end in a NUL, so the C call gets a terminated copy.
  const std::string c(iso);
  double out = 0.0;
  const int32_t status = engine_api().korvanis_iso_to_mjd(c.c_str(), scale, &out);
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  return out;
}

Result<std::optional<std::string>> cache_dir_to_cstring(const std::optional<std::string>& dir) {
  if (!dir) return std::optional<std::string>();
  if (!valid_utf8(*dir)) return std::unexpected(Error::own("cache_dir is not valid UTF-8"));
  if (dir->find('\0') != std::string::npos) return std::unexpected(Error::own("cache_dir contains a NUL byte"));
  return dir;
}

namespace {

// Checks for NUL bytes alone: invalid UTF-8 passes through unchanged and is replaced just in the
// error message. `what` names the kind of text there, as in "object_id contains a NUL byte: ...".
Result<std::vector<std::string>> texts_to_cstrings(const std::vector<std::string>& texts, const char* what) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    if (t.find('\0') != std::string::npos)
      return std::unexpected(Error::own(std::string(what) + " contains a NUL byte: " + utf8_lossy(t)));
    out.push_back(t);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> names_to_cstrings(const std::vector<std::string>& ids) {
  return texts_to_cstrings(ids, "object_id");
}

Result<std::vector<std::string>> designations_to_cstrings(const std::vector<std::string>& designations) {
  return texts_to_cstrings(designations, "designation");
}

std::vector<std::string> take_warning_lines(char* text) {
  // The destructor runs after the returned lines are built, or when building them throws, so the
  // caller must not use or free `text` afterwards.
  struct Release {
    char* text;
    ~Release() {
      if (text != nullptr) engine_api().korvanis_string_free(text);
    }
  } release{text};
  return engine_lines(text);
}

std::string debug_quoted(std::string_view text) {
  const std::string s = utf8_lossy(text);
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

Result<void> station_code_to_c(const std::string& code, char (&out)[4], std::string_view what,
                               std::string_view why_whole) {
  const auto refused = [&](std::string_view reason) {
    return std::unexpected(Error::own(std::string(what) + " \"" + code + "\" " + std::string(reason)));
  };
  if (code.size() > 3) return refused("is longer than 3 bytes; " + std::string(why_whole));
  // The engine reads the field up to its first NUL, so an inner one would cut the code too.
  if (code.find('\0') != std::string::npos) return refused("contains a NUL byte");
  // At most 3 bytes are copied over 4 zeroed ones, so a terminating NUL always remains: "500" is
  // stored as '5', '0', '0', 0. An empty code is accepted and leaves the field all zero.
  std::memset(out, 0, sizeof out);
  std::memcpy(out, code.data(), code.size());
  return {};
}

Result<void> observatory_code_to_c(const std::string& code, char (&out)[4]) {
  return station_code_to_c(code, out, "observatory code",
                           "4-character MPC codes are not yet supported by the engine's observatory registry");
}

std::string station_code_from_c(const char (&code)[4]) {
  return utf8_lossy(std::string_view(code, strnlen(code, sizeof code)));
}

Result<double> epoch_to_mjd_tdb(int32_t scale, double mjd) {
  if (scale == 1) return mjd;
  // The instant is written as ISO text from scale 0 (UTC) and read back into scale 1 (TDB); a
  // failure in either step is returned as it is.
  auto iso = mjd_to_iso(0, mjd);
  if (!iso) return std::unexpected(std::move(iso.error()));
  return iso_to_mjd(*iso, 1);
}

Result<std::vector<double>> epochs_to_mjd_tdb(const std::vector<Epoch>& epochs) {
  std::vector<double> out;
  out.reserve(epochs.size());
  for (const Epoch& e : epochs) {
    auto v = epoch_to_mjd_tdb(e.scale, e.mjd);
    // One failing epoch fails the whole list, so a successful result always matches the input in
    // length and order.
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

// Strips known prefixes off the front and appends one to `out` unless `out` already ends with it,
// so direct repeats collapse while alternating prefixes stay. "I/O error: I/O error: x" becomes
// "I/O error: x"; "Data download failed: I/O error: x" is unchanged. The loop ends at the first
// text that is neither prefix.
std::string collapse_download_error_prefixes(std::string_view rest) {
  static constexpr std::string_view kDownload = "Data download failed: ";
  static constexpr std::string_view kIo = "I/O error: ";
  std::string out;
  for (;;) {
    std::string_view taken;
    if (rest.starts_with(kDownload)) taken = kDownload;
    else if (rest.starts_with(kIo)) taken = kIo;
    else break;
    rest.remove_prefix(taken.size());
    if (!std::string_view(out).ends_with(taken)) out += taken;
  }
  out += rest;
  return out;
}

std::vector<std::string> missing_data_files() {
  const EngineApi& api = engine_api();
  CMissingDataFiles files{};
  std::vector<std::string> names;
  // A failed query returns the same empty list as one that finds nothing missing, so callers
  // cannot tell the two apart.
  if (api.korvanis_missing_data_files(&files) != 0 || files.count == 0 || files.names == nullptr) return names;
  try {
    names.reserve(files.count);
    for (std::size_t i = 0; i < files.count; ++i)
      names.push_back(engine_text(files.names[i]));
  } catch (...) {
    // Copying names may throw on allocation, so the engine's list is released here before the
    // exception travels on.
    api.korvanis_missing_data_files_free(&files);
    throw;
  }
  api.korvanis_missing_data_files_free(&files);
  return names;
}

Result<std::string> default_data_dir() {
  const EngineApi& api = engine_api();
  char* text = api.korvanis_default_data_dir();
  if (text == nullptr) return std::unexpected(Error::from_last_error(-1));
  std::string_view s(text);
  // `s` views the engine's text, so the copy has to be made before korvanis_string_free.
  Result<std::string> out = valid_utf8(s) ? Result<std::string>(std::string(s))
                                          : std::unexpected(Error::own("default data dir is not valid UTF-8"));
  api.korvanis_string_free(text);
  return out;
}

namespace {

// Errno 2, for instance, ends in "(os error 2)".
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The kernels and tables a STANDARD context needs, in the order they are reported.
constexpr const char* kRequiredFiles[] = {"de440.bsp",        "gm_de440.tpc",
                                          "sb441-n16.bsp",    "obscodes_extended.json",
                                          "earth_latest_high_prec.bpc", "bias.dat"};

}  // namespace

// Works in two stages. A path that cannot be inspected or is not a directory is described and
// returned at once; otherwise the required files are probed. The incoming message is kept and only
// added to, while the code becomes -2 for a download failure or an absent file.
Error check_data_dir(Error error, const std::optional<std::string>& data_dir) {
  static constexpr std::string_view kDownload = "Data download failed: ";
  if (std::string_view(error.message).starts_with(kDownload)) error.code = -2;
  std::string dir;
  if (data_dir) {
    dir = *data_dir;
  } else {
    auto d = default_data_dir();
    // Without a directory to describe, the caller's error goes back without an annotation, and the
    // lookup's own error is dropped.
    if (!d) return error;
    dir = std::move(*d);
  }
  const std::string shown = utf8_lossy(dir);
  std::string problem;
  std::optional<std::string> target;
  bool exists = true;
  // Tested before any system call, since c_str() would be cut at the NUL and a different path
  // inspected.
  if (dir.find('\0') != std::string::npos) {
    problem = "could not be inspected: file name contained an unexpected NUL byte";
  } else {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link still counts as existing. ENOENT
    // here means nothing has that name, which is not a `problem` but makes the required files
    // count as absent.
    if (lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) exists = false;
      else problem = "could not be inspected: " + os_error_text(errno);
    } else {
      if (S_ISLNK(st.st_mode)) {
        std::string buf(4096, '\0');
        ssize_t n = readlink(dir.c_str(), buf.data(), buf.size());
        // readlink adds no terminating NUL, so the length comes from its return value. If it
        // fails, the message leaves out the link target.
        if (n >= 0) target = utf8_lossy(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      }
      // This call follows the link, so a dangling one fails here and the message can name its
      // target.
      if (stat(dir.c_str(), &st) != 0) problem = "does not resolve to a directory: " + os_error_text(errno);
      else if (!S_ISDIR(st.st_mode)) problem = "exists but is not a directory";
    }
  }
  if (!problem.empty()) {
    std::string description = target ? "the korvanis data directory '" + shown + "' is a symbolic link to '" + *target +
                                           "' that " + problem
                                     : "the korvanis data directory '" + shown + "' " + problem;
    error.message += " \u2014 " + description +
                     ". Repoint or remove that path, or set KORVANIS_DATA_DIR to a directory that already contains the "
                     "kernels.";
    return error;
  }
  const char* absent = nullptr;
  // Stops at the first file that stat cannot reach, so one name is reported even if several are
  // absent. With no directory at all, that is "de440.bsp".
  for (const char* name : kRequiredFiles) {
    struct stat st {};
    if (!exists || stat((dir + "/" + name).c_str(), &st) != 0) {
      absent = name;
      error.code = -2;
      break;
    }
  }
  // A download failure already says what went wrong, so it gets just the directory, even when a
  // file is absent. The provisioning advice is for other errors with an absent file.
  if (std::string_view(error.message).starts_with(kDownload) || absent == nullptr) {
    error.message += " (data directory: '" + shown + "')";
  } else {
    error.message += " \u2014 korvanis data directory '" + shown +
                     "' may be incompletely provisioned (required kernel '" + absent +
                     "' is absent). Run korvanis_download_data (from Python: "
                     "korvanis._korvanis_rs._download_data(data_dir)) to provision it, or set KORVANIS_DATA_DIR to a "
                     "directory that already contains the kernels.";
  }
  return error;
}

// A variable set to nothing gives an empty string, distinct from nullopt; invalid UTF-8 is treated
// like an unset variable.
std::optional<std::string> offline_env_value() {
  const char* v = std::getenv("KORVANIS_OFFLINE");
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace korvanis
