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

  // "{message} (code {code})", or "korvanis error (code {code})" when the message is empty.
  std::string display() const;
  // Reads the engine's per-thread last error: call on the failing thread, before any other engine call.
  static Error from_last_error(int32_t code);
  static Error own(std::string message) { return Error{std::move(message), {}, -1}; }
};

template <class T>
using Result = std::expected<T, Error>;

// A NUL-terminated copy of a path for the engine (refuses invalid UTF-8 and inner NULs).
Result<std::string> path_to_cstring(std::string_view path);
Result<std::string> version_field_from_cstr(const char* field);
Result<std::string> mjd_to_iso(int32_t scale, double mjd);
Result<double> iso_to_mjd(std::string_view iso, int32_t scale);

std::string collapse_download_error_prefixes(std::string_view message);
std::vector<std::string> missing_data_files();
Result<std::string> default_data_dir();
// Annotates a failed construction or download with what the data directory holds.
Error check_data_dir(Error error, const std::optional<std::string>& data_dir);
// KORVANIS_OFFLINE when set and valid UTF-8.
std::optional<std::string> offline_env_value();

}  // namespace korvanis
