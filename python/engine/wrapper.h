// The safe side of the engine's C interface: one error value for every engine
// failure, owned copies of engine texts, C strings for paths, epoch
// conversions through the engine's ISO code, and the data-directory checks
// that turn a failed context construction or download into a useful message.
// Nothing here touches Python, so these run with the interpreter lock released.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanis {

struct Error {
  std::string message;
  std::vector<std::string> missing_data_files;
  int32_t code = -1;
  // A failure of the operating system on a file the wrapper opened itself:
  // its errno and the file's name, so that Python hears it as open() would.
  int os_errno = 0;
  std::string filename;

  // "{message} (code {code})", or "korvanis error (code {code})" when the message is empty.
  std::string display() const;
  // Reads the engine's per-thread last error: call on the failing thread, before any other engine call.
  static Error from_last_error(int32_t code);
  static Error own(std::string message) { return Error{std::move(message), {}, -1, 0, {}}; }
  // "failed to read {path}: {strerror}" with the errno kept.
  static Error os(int err, const std::string& path);
};

template <class T>
using Result = std::expected<T, Error>;

// Calls `free` on an engine record when it goes out of scope, whatever the reading did.
template <class Record, class Free>
struct FreeOnExit {
  Record& record;
  Free free;
  ~FreeOnExit() { free(&record); }
};
template <class Record, class Free>
FreeOnExit(Record&, Free) -> FreeOnExit<Record, Free>;

// The lines of an engine's warning text (none for null), which is released
// here whatever happens.
std::vector<std::string> take_warning_lines(char* text);

// The file at `path` opened for reading (a descriptor the caller closes), when
// it is a regular file: opening a FIFO would wait for a writer (hence
// O_NONBLOCK, which regular files ignore) and a device such as /dev/zero never
// ends. A failure of the system is Error::os; anything but a regular file or
// a directory is "failed to read {path}: not a regular file".
Result<int> open_regular_file(const std::string& path);

// A NUL-terminated copy of a path for the engine (refuses invalid UTF-8 and inner NULs).
Result<std::string> path_to_cstring(std::string_view path);
Result<std::string> version_field_from_cstr(const char* field);
Result<std::string> mjd_to_iso(int32_t scale, double mjd);
Result<double> iso_to_mjd(std::string_view iso, int32_t scale);

// An optional query-cache directory for the engine: absent stays absent (the
// engine's own cache directory); present must be UTF-8 without NUL bytes.
Result<std::optional<std::string>> cache_dir_to_cstring(const std::optional<std::string>& dir);
// Object ids and designations for the engine, in list order; the first entry
// holding a NUL byte fails the whole list (texts are refused, never cut).
Result<std::vector<std::string>> names_to_cstrings(const std::vector<std::string>& ids);
Result<std::vector<std::string>> designations_to_cstrings(const std::vector<std::string>& designations);

// A text in double quotes with \", \\, \n, \r, \t, \0 and \u{hex} escapes,
// invalid UTF-8 replaced first.
std::string debug_quoted(std::string_view text);

// A station code into a record's 4-byte field, zero padded. A code is refused,
// never cut: a cut code would name another station. Over 3 bytes: "{what}
// \"{code}\" is longer than 3 bytes; {why_whole}"; a NUL byte: "{what}
// \"{code}\" contains a NUL byte".
Result<void> station_code_to_c(const std::string& code, char (&out)[4], std::string_view what,
                               std::string_view why_whole);
// The observatory form of the above (optical stations, observers, table rows).
Result<void> observatory_code_to_c(const std::string& code, char (&out)[4]);
// A record's code up to its first NUL (all 4 bytes when none), invalid UTF-8 replaced.
std::string station_code_from_c(const char (&code)[4]);

// Texts with the array of their C pointers, as the engine's list arguments take
// them. Not copyable: the pointers point into this object's own texts.
struct CStringList {
  std::vector<std::string> texts;
  std::vector<const char*> pointers;
  explicit CStringList(std::vector<std::string> t) : texts(std::move(t)) {
    for (const std::string& s : texts) pointers.push_back(s.c_str());
  }
  CStringList(const CStringList&) = delete;
  CStringList& operator=(const CStringList&) = delete;
  CStringList(CStringList&&) = default;
  CStringList& operator=(CStringList&&) = default;
};

// An instant as the engine's time code has it: an MJD and its scale (0 UTC, 1 TDB).
struct Epoch {
  double mjd = 0.0;
  int32_t scale = 1;
  static Epoch tdb(double mjd) { return Epoch{mjd, 1}; }
};
// TDB passes unchanged; any other scale is taken as UTC and goes through the
// engine's ISO round trip, so leap seconds and TDB-TT come from its time code alone.
Result<double> epoch_to_mjd_tdb(int32_t scale, double mjd);
Result<std::vector<double>> epochs_to_mjd_tdb(const std::vector<Epoch>& epochs);

std::string collapse_download_error_prefixes(std::string_view message);
std::vector<std::string> missing_data_files();
Result<std::string> default_data_dir();
// Annotates a failed construction or download with what the data directory holds.
Error check_data_dir(Error error, const std::optional<std::string>& data_dir);
// KORVANIS_OFFLINE when set and valid UTF-8.
std::optional<std::string> offline_env_value();

}  // namespace korvanis
