/*
 * Decides where the data directory is, whether it can be used, and which files belong in it. A
 * constant table is turned into download specs against the configured servers, and the same names
 * and patterns are matched against the directory to find what is present, what a tier lacks and
 * which path to load. Where an entry has a name pattern, the most recently modified match stands
 * in for the default name. Results are computed from the directory at the time of the call and
 * nothing is cached, so they must be asked for again after files change.
 */
#include "data/catalogue.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "data/io.h"
#include "text/fault.h"
#include "text/utf8.h"

namespace korvanis::data {

namespace fs = std::filesystem;

namespace {

using detail::exists_following_links;
using detail::last_error;

// Selects which configured base URL a row's path is appended to; base_of must have a case for each
// enumerator.
enum class Server { PlanetaryKernels, EarthGravity, SmallBodies, ObservatoryCodes, PlanetaryGravity, MercuryGravity };

struct CatalogueRow {
  const char* name;
  const char* pattern;  // nullptr: none
  Server server;
  const char* path;
  Tier min_tier;
  bool gunzip;
  bool pinned;
};

// Row order is the order in which files are listed and reported. The array size must equal the
// number of rows: more rows fail to compile, while fewer leave trailing rows with a null name,
// which must not be assigned to a std::string. Names and patterns are repeated in
// KernelPaths::resolve, and the two must agree or a file could be counted as present yet looked
// for under another name.
constexpr std::array<CatalogueRow, 13> kCatalogue{{
    {"de440.bsp", nullptr, Server::PlanetaryKernels, "/pub/naif/generic_kernels/spk/planets/de440.bsp", kEveryTier,
     false, true},
    {"gm_de440.tpc", nullptr, Server::PlanetaryKernels, "/pub/naif/generic_kernels/pck/gm_de440.tpc", kEveryTier,
     false, true},
    {"earth_latest_high_prec.bpc", nullptr, Server::PlanetaryKernels,
     "/pub/naif/generic_kernels/pck/earth_latest_high_prec.bpc", kEveryTier, false, false},
    {"earth_620120_260806.bpc", "earth_620120_*.bpc", Server::PlanetaryKernels,
     "/pub/naif/generic_kernels/pck/earth_620120_260806.bpc", kEveryTier, false, true},
    {"earth_2026_260806_2126_predict.bpc", "earth_*_*_*_predict.bpc", Server::PlanetaryKernels,
     "/pub/naif/generic_kernels/pck/earth_2026_260806_2126_predict.bpc", kEveryTier, false, true},
    {"moon_pa_de440_200625.bpc", "moon_pa_de440_*.bpc", Server::PlanetaryKernels,
     "/pub/naif/generic_kernels/pck/moon_pa_de440_200625.bpc", kEveryTier, false, true},
    {"EGM2008.gfc", nullptr, Server::EarthGravity,
     "/getmodel/gfc/c50128797a9cb62e936337c890e4425f03f0461d7329b09a8cc8561504465340/EGM2008.gfc", 3, false, true},
    {"sb441-n16.bsp", nullptr, Server::SmallBodies, "/ftp/eph/small_bodies/asteroids_de441/sb441-n16.bsp",
     kEveryTier, false, true},
    {"obscodes_extended.json", nullptr, Server::ObservatoryCodes, "/Extended_Files/obscodes_extended.json.gz",
     kEveryTier, true, false},
    {"jgmro_120f_sha.tab", nullptr, Server::PlanetaryGravity,
     "/mro/mro-m-rss-5-sdp-v1/mrors_1xxx/data/shadr/jgmro_120f_sha.tab", 3, false, true},
    {"shgj180u.a01", nullptr, Server::PlanetaryGravity, "/mgn/mgn-v-rss-5-gravity-l2-v1/mg_5201/gravity/shgj180u.a01",
     3, false, true},
    {"jggrx_0900d_sha.tab", nullptr, Server::PlanetaryGravity,
     "/grail/grail-l-lgrs-5-rdr-v1/grail_1001/shadr/jggrx_0900d_sha.tab", 3, false, true},
    {"ggmes_100v08_sha.tab", nullptr, Server::MercuryGravity, "/data/PGDA_HgM008/ggmes_100v08_sha.tab", 3, false,
     true},
}};

// The table's paths begin with a slash, so trailing slashes are stripped from the base: "base//"
// and "/pub/x" give "base/pub/x".
std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

// Returns a reference into the caller's ServerBases, valid only as long as that object lives.
const std::string& base_of(const ServerBases& s, Server server) {
  switch (server) {
    case Server::PlanetaryKernels: return s.planetary_kernels;
    case Server::EarthGravity: return s.earth_gravity;
    case Server::SmallBodies: return s.small_bodies;
    case Server::ObservatoryCodes: return s.observatory_codes;
    case Server::PlanetaryGravity: return s.planetary_gravity;
    case Server::MercuryGravity: return s.mercury_gravity;
  }
  fault("unknown data server");
}

// Modification time of the entry itself (a link is not followed); the epoch when unreadable.
std::pair<std::int64_t, std::int64_t> own_mtime(const fs::path& p) {
  struct stat st {};
  // The pair is seconds, then nanoseconds, so comparing pairs orders times correctly. An
  // unreadable entry ranks below any file dated after the epoch.
  if (::lstat(p.c_str(), &st) != 0) return {0, 0};
#ifdef __APPLE__
  return {st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec};
#else
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
#endif
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test must come first; without it the unsigned subtraction would wrap for a name
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Null means unset, and an empty string means set but empty; default_data_dir depends on that
// difference. The pointer refers to the environment itself, so copy the text before anything
// modifies the environment.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v;
}

// An XDG base directory variable: used only when set to an absolute path.
std::optional<fs::path> xdg_dir(const char* name) {
  const char* v = env_value(name);
  // An empty value fails the slash test as well, since its first character is the terminator.
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

}  // namespace

std::vector<DataFileSpec> builtin_catalogue(const ServerBases& servers) {
  std::vector<DataFileSpec> out;
  out.reserve(kCatalogue.size());
  for (const CatalogueRow& row : kCatalogue) {
    DataFileSpec spec;
    spec.name = row.name;
    spec.url = join_url(base_of(servers, row.server), row.path);
    // A null pattern must not reach the std::string conversion; the optional stays empty and the
    // file is then looked up by its exact name.
    if (row.pattern != nullptr) spec.name_pattern = row.pattern;
    spec.gunzip = row.gunzip;
    spec.pinned = row.pinned;
    spec.min_tier = row.min_tier;
    out.push_back(std::move(spec));
  }
  return out;
}

// The URL is built from the manager's servers at once, so set those before calling. Each call
// appends another entry; after two calls missing_data_files could name bias.dat twice.
void debias_archive_location(DataManager& manager) {
  DataFileSpec spec;
  spec.name = "bias.dat";
  spec.url = join_url(manager.settings.servers.small_bodies, "/ftp/ssd/debias/debias_2018.tgz");
  spec.archive_member = "bias.dat";
  // The gzip layer belongs to the archive and is covered by archive_member; gunzip describes a
  // download that is a single compressed file.
  spec.gunzip = false;
  spec.pinned = true;
  spec.min_tier = kEveryTier;
  manager.extra_files.push_back(std::move(spec));
}

std::optional<fs::path> home_directory() {
  if (const char* home = env_value("HOME"); home != nullptr && home[0] != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, and 16384 bytes then serve as the first
  // guess.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result);
    // ERANGE means the buffer was too small for the entry. It doubles until it holds at least 1
    // MiB: from 16384 bytes that is six doublings, after which a further ERANGE ends the loop with
    // a null result.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') return std::nullopt;
  // pw_dir points into the local buffer, so the path must be copied out before returning.
  return fs::path(result->pw_dir);
}

// The directory is only chosen here, neither created nor inspected; validate_data_dir does the
// inspection. A bad variable is returned as an error the caller can report, while a missing home
// directory faults.
std::expected<DataManager, DataError> default_data_dir(DataSettings settings) {
  if (const char* dir = env_value("KORVANIS_DATA_DIR"); dir != nullptr) {
    if (dir[0] == '\0') {
      return std::unexpected(DataError::invalid_environment(
          "KORVANIS_DATA_DIR", "is set but empty; name a directory, or unset it for the platform's data directory"));
    }
    if (auto valid = text::validate_utf8(dir); !valid) {
      return std::unexpected(
          DataError::invalid_environment("KORVANIS_DATA_DIR", "is not valid UTF-8: " + valid.error().to_string()));
    }
    return DataManager(fs::path(dir), std::move(settings));
  }
#ifdef __APPLE__
  auto home = home_directory();
  if (!home) fault("platform data directory unavailable; set KORVANIS_DATA_DIR");
  return DataManager(*home / "Library/Application Support" / "korvanis" / "data", std::move(settings));
#else
  // An XDG_DATA_HOME of /srv/share gives /srv/share/korvanis/data; unset, empty or relative, it is
  // passed over for .local/share under the home directory.
  if (auto xdg = xdg_dir("XDG_DATA_HOME")) return DataManager(*xdg / "korvanis" / "data", std::move(settings));
  auto home = home_directory();
  if (!home) fault("platform data directory unavailable; set KORVANIS_DATA_DIR");
  return DataManager(*home / ".local/share" / "korvanis" / "data", std::move(settings));
#endif
}

std::expected<void, DataError> validate_data_dir(const fs::path& dir) {
  // An empty path would put every download into the working directory.
  if (dir.empty()) return std::unexpected(DataError::invalid_dir(dir, "is an empty path"));
  struct stat st {};
  // lstat looks at the entry itself, so ENOENT here means nothing has that name. A dangling link
  // passes this test and fails at the stat below; with stat alone it would be taken for an absent
  // directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(DataError::invalid_dir(dir, "could not be inspected: " + last_error().message()));
  }
  std::optional<fs::path> link_target;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(dir, ec);
    // If the link cannot be read, the target stays empty and the later errors are reported without
    // it.
    if (!ec) link_target = std::move(target);
  }
  // Overwrites st with what the link leads to, so the directory test below accepts a real
  // directory and a link to one alike.
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(DataError::invalid_dir(
        dir, "does not resolve to a usable directory: " + last_error().message(), std::move(link_target)));
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (link_target) {
    return std::unexpected(
        DataError::invalid_dir(dir, "points at something that is not a directory", std::move(link_target)));
  }
  return std::unexpected(DataError::invalid_dir(dir, "exists but is not a directory"));
}

// Splits the pattern at its stars, anchors the first piece at the start and the last at the end,
// then finds the middle pieces from left to right. For "earth_*_*_*_predict.bpc" the middle pieces
// are two underscores: "earth_2026_260806_2126_predict.bpc" has them at 10 and 17, before the tail
// at 22, and matches. "earth_2026_predict.bpc" has its next underscore at 10, where the tail
// begins, and does not.
bool matches_pattern(std::string_view name, std::string_view pattern) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t star = pattern.find('*', start);
    pieces.push_back(pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  if (pieces.size() == 1) return name == pattern;
  std::string_view first = pieces.front();
  std::string_view last = pieces.back();
  // Keeps head and tail from sharing characters: "aba" does not match "ab*ba". It also keeps the
  // subtraction for end from wrapping.
  if (name.size() < first.size() + last.size()) return false;
  if (name.substr(0, first.size()) != first || !ends_with(name, last)) return false;
  std::size_t pos = first.size();
  const std::size_t end = name.size() - last.size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (piece.empty()) continue;
    // Taking the leftmost occurrence leaves the most room for the pieces that follow, so no
    // backtracking is needed.
    std::size_t found = name.find(piece, pos);
    if (found == std::string_view::npos || found + piece.size() > end) return false;
    pos = found + piece.size();
  }
  return true;
}

std::optional<fs::path> newest_match(const fs::path& dir, std::string_view pattern) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  std::pair<std::int64_t, std::int64_t> best_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A read error partway ends the scan, and the best match so far is returned.
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!text::is_utf8(name)) continue;
    // Download sidecars and temporaries are never data files.
    if (ends_with(name, ".meta.json") || ends_with(name, ".tmp")) continue;
    if (!matches_pattern(name, pattern)) continue;
    auto time = own_mtime(it->path());
    // The first match is taken whatever its time, even {0, 0}. On equal times the entry met first
    // stays, and directory order is unspecified, so such a tie has no fixed winner.
    if (!best || time > best_time) {
      best = std::move(name);
      best_time = time;
    }
  }
  if (!best) return std::nullopt;
  return dir / *best;
}

std::optional<fs::path> find_existing_file(const fs::path& dir, std::string_view name,
                                           const std::optional<std::string>& pattern) {
  if (pattern) {
    // The pattern is tried first so that a newer release wins over a file with the default name.
    if (auto found = newest_match(dir, *pattern)) return found;
  }
  fs::path candidate = dir / name;
  if (exists_following_links(candidate)) return candidate;
  return std::nullopt;
}

KernelPaths KernelPaths::resolve(const fs::path& dir) {
  // Falls back to the default name even when nothing matches, so the field still holds a path that
  // an error can name. The choice is made once: a release that arrives later is seen only by
  // resolving again.
  auto newest = [&](std::string_view pattern, std::string_view fallback) {
    if (auto found = newest_match(dir, pattern)) return *found;
    return dir / fallback;
  };
  KernelPaths p;
  p.de440 = dir / "de440.bsp";
  p.gm_de440 = dir / "gm_de440.tpc";
  p.earth_high_prec = dir / "earth_latest_high_prec.bpc";
  p.earth_historical = newest("earth_620120_*.bpc", "earth_620120_260806.bpc");
  p.earth_predict = newest("earth_*_*_*_predict.bpc", "earth_2026_260806_2126_predict.bpc");
  p.moon_pa = newest("moon_pa_de440_*.bpc", "moon_pa_de440_200625.bpc");
  p.egm2008 = dir / "EGM2008.gfc";
  p.sb441_n16 = dir / "sb441-n16.bsp";
  // The jwst, gaia and hst files have no row in kCatalogue, so missing_data_files does not report
  // them unless they are added as extra files.
  p.jwst = dir / "jwst_rec.bsp";
  p.gaia = newest("gaia_flp_*.bsp", "gaia_flp_20131219_21250328_v01.bsp");
  p.hst = dir / "hst_edited.bsp";
  p.obscodes = dir / "obscodes_extended.json";
  p.mars_gravity = dir / "jgmro_120f_sha.tab";
  p.venus_gravity = dir / "shgj180u.a01";
  p.moon_gravity = dir / "jggrx_0900d_sha.tab";
  p.mercury_gravity = dir / "ggmes_100v08_sha.tab";
  return p;
}

std::vector<std::string> missing_data_files(const DataManager& manager, Tier tier) {
  std::vector<std::string> missing;
  for (const DataFileSpec& spec : builtin_catalogue(manager.settings.servers)) {
    // Tier 2 checks eight of the thirteen rows, because five have a min_tier of 3; tier 3 checks
    // them all.
    if (!in_tier(spec.min_tier, tier)) continue;
    // Any file matching the pattern satisfies the entry, but a missing one is reported by its
    // default name. Only presence is tested, not content.
    if (!find_existing_file(manager.data_dir, spec.name, spec.name_pattern)) missing.push_back(spec.name);
  }
  for (const DataFileSpec& spec : manager.extra_files) {
    if (!in_tier(spec.min_tier, tier)) continue;
    // Extra entries are looked up by exact name; a name_pattern set on one has no effect here.
    if (!exists_following_links(manager.data_dir / spec.name)) missing.push_back(spec.name);
  }
  return missing;
}

}  // namespace korvanis::data
