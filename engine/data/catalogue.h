// The data directory: which one, whether it is usable, the catalogue of files it
// should hold, and the paths of every file the engine may load from it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/error.h"
#include "data/settings.h"

namespace korvanis::data {

// Force-model tier numbers: 0 Approximate, 1 Basic, 2 Standard, 3 Full.
using Tier = std::uint8_t;
// A catalogue entry with this `min_tier` belongs to every tier.
inline constexpr Tier kEveryTier = 255;

// Shared flag that stops downloads with `Cancelled` once set.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One downloadable data file.
struct DataFileSpec {
  // File name inside the data directory; for a patterned entry the default name.
  std::string name;
  std::string url;
  // When present the download is a gzip-compressed tar archive holding this member.
  std::optional<std::string> archive_member;
  // `*` wildcards: the file present may carry any matching name (a newer release).
  std::optional<std::string> name_pattern;
  // The download is a gzip stream whose decompressed bytes are the file.
  bool gunzip = false;
  // Once present, never re-checked against the server.
  bool pinned = false;
  Tier min_tier = kEveryTier;

  bool operator==(const DataFileSpec&) const = default;
};

// True when an entry of `min_tier` takes part in `tier`.
constexpr bool in_tier(Tier min_tier, Tier tier) { return min_tier == kEveryTier || tier >= min_tier; }

// One refresh or resolution of a data directory; owned by its caller.
struct DataManager {
  explicit DataManager(std::filesystem::path dir, DataSettings settings = {})
      : data_dir(std::move(dir)), settings(std::move(settings)) {}

  std::filesystem::path data_dir;
  // Entries other subsystems add before a refresh or an offline resolution.
  std::vector<DataFileSpec> extra_files;
  CancelFlag cancel;
  DataSettings settings;
};

// The built-in catalogue (thirteen entries, in walking order) with URLs on `servers`.
std::vector<DataFileSpec> builtin_catalogue(const ServerBases& servers);

// Appends the star-catalogue debiasing archive entry ("bias.dat" from debias_2018.tgz).
void debias_archive_location(DataManager& manager);

// The user's home directory: $HOME when set and non-empty, else the password database.
std::optional<std::filesystem::path> home_directory();

// The default data directory: KORVANIS_DATA_DIR when set (as it stands), else
// the platform's per-user data location. A variable that is set but empty or
// not valid UTF-8 is an `InvalidEnvironment` error naming it: passing over it
// would silently put the data somewhere the user did not ask for. Faults when
// there is no home directory either.
std::expected<DataManager, DataError> default_data_dir(DataSettings settings = {});

// Nothing when `dir` is a usable directory or absent; `InvalidDataDir` otherwise.
std::expected<void, DataError> validate_data_dir(const std::filesystem::path& dir);

// Whether `name` matches `pattern`, where `*` stands for any run of characters.
bool matches_pattern(std::string_view name, std::string_view pattern);

// The newest (by modification time, links not followed) entry of `dir` matching `pattern`.
std::optional<std::filesystem::path> newest_match(const std::filesystem::path& dir,
                                                  std::string_view pattern);

// The file that already stands for a catalogue entry, if any.
std::optional<std::filesystem::path> find_existing_file(const std::filesystem::path& dir,
                                                        std::string_view name,
                                                        const std::optional<std::string>& pattern);

// Paths of every file the engine may load; present or not.
struct KernelPaths {
  std::filesystem::path de440;
  std::filesystem::path gm_de440;
  std::filesystem::path earth_high_prec;
  std::filesystem::path earth_historical;
  std::filesystem::path earth_predict;
  std::filesystem::path moon_pa;
  std::filesystem::path egm2008;
  std::filesystem::path sb441_n16;
  std::filesystem::path jwst;
  std::filesystem::path gaia;
  std::filesystem::path hst;
  std::filesystem::path obscodes;
  std::filesystem::path mars_gravity;
  std::filesystem::path venus_gravity;
  std::filesystem::path moon_gravity;
  std::filesystem::path mercury_gravity;

  static KernelPaths resolve(const std::filesystem::path& dir);
  bool operator==(const KernelPaths&) const = default;
};

// Names of the catalogue and extra files that `tier` needs and the directory lacks,
// catalogue first in table order, then the extra entries in list order.
std::vector<std::string> missing_data_files(const DataManager& manager, Tier tier);

}  // namespace korvanis::data
