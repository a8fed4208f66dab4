// Small fixtures of the data-module tests: files, modification times, environment
// variables, and gzip / tar.gz bodies written independently of the engine's readers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvanis::testing {

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets a file's modification time (seconds since the epoch) without following links.
inline void set_mtime(const std::filesystem::path& p, long seconds, long nanoseconds = 0) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}

// Sets (or with nullopt unsets) environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv& set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
    return *this;
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A private HOME with no data or cache directories of the user's and no proxy,
// so that downloads go only to the loopback server.
inline ScopedEnv& isolate_user_environment(ScopedEnv& env, const std::filesystem::path& home) {
  env.set("HOME", home.string())
      .set("KORVANIS_DATA_DIR", std::nullopt)
      .set("XDG_CACHE_HOME", std::nullopt)
      .set("XDG_DATA_HOME", std::nullopt)
      .set("https_proxy", std::nullopt)
      .set("HTTPS_PROXY", std::nullopt)
      .set("all_proxy", std::nullopt)
      .set("ALL_PROXY", std::nullopt);
  std::filesystem::create_directories(home);
  return env;
}

// Data settings that send every server's requests to one loopback base URL.
template <class Settings>
Settings loopback_settings(const std::string& base, const std::string& ca_bundle) {
  Settings settings;
  for (std::string* s : {&settings.servers.planetary_kernels, &settings.servers.earth_gravity,
                         &settings.servers.small_bodies, &settings.servers.observatory_codes,
                         &settings.servers.planetary_gravity, &settings.servers.mercury_gravity}) {
    *s = base;
  }
  settings.http.ca_bundle = ca_bundle;
  return settings;
}

inline std::string gzip(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A ustar archive of regular files (path, contents), in order.
inline std::string tar(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [path, contents] : files) {
    char header[512] = {};
    std::strncpy(header, path.c_str(), 100);
    std::snprintf(header + 100, 8, "%07o", 0644);
    std::snprintf(header + 108, 8, "%07o", 0);
    std::snprintf(header + 116, 8, "%07o", 0);
    std::snprintf(header + 124, 12, "%011lo", static_cast<unsigned long>(contents.size()));
    std::snprintf(header + 136, 12, "%011lo", 1700000000UL);
    std::memset(header + 148, ' ', 8);
    header[156] = '0';
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    out.append(header, 512);
    out += contents;
    out.append((512 - contents.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace korvanis::testing
