// The one set of loaded data every computation reads: planetary and small-body
// ephemerides, GM table, gravity fields, Earth/Moon orientation and the
// observatory registry. Parts are shared by reference count and never modified
// once a second holder exists: an SPK load builds a new set beside the old one,
// so copies and force models keep the kernels they were made with. Every
// successful load bumps a generation counter shared by all copies, so force
// models built earlier can tell they are stale.
#pragma once

#include "text/special_members.h"
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kernels/bpc.h"
#include "kernels/daf.h"
#include "kernels/gm_table.h"
#include "kernels/gravity.h"
#include "kernels/observatory.h"
#include "kernels/spk.h"
#include "kernels/tpc.h"

namespace korvanis::kernels {

// The three Earth binary-PCK files and the windows (MJD TDB) they must cover.
enum class EarthRole : std::uint8_t { Historical = 0, HighPrecision = 1, Predict = 2 };

inline constexpr double kEarthMandateStart = 37696.0;  // 1962-02-01
inline constexpr double kEarthMandateEnd = 97200.0;    // 2125-01-01
inline constexpr double kEarthMeasuredStart = 55000.0;  // 2009-06-18
inline constexpr double kEarthMeasuredEnd = 60310.0;    // 2024-01-01

// "Historical", "HighPrecision", "Predict".
std::string_view earth_role_name(EarthRole role);
// "earth_620120_*.bpc (historical)" and its two siblings.
std::string_view earth_role_file_label(EarthRole role);
// "must cover the deep past down to ..." and its two siblings.
std::string earth_role_requirement(EarthRole role);

// [earliest start, latest end] in MJD TDB.
struct MjdWindow {
  double start = 0.0;
  double end = 0.0;
  bool operator==(const MjdWindow&) const = default;
};

// Window of the Earth list (3000, 17) of a set: none without a set, without
// the list or with an empty list. NaN coverage bounds are passed over.
std::optional<MjdWindow> earth_orientation_window(const BpcSet* set);

// "loaded MJD TDB [a, b], required MJD TDB [c, d]" or
// "no Earth-orientation segments loaded, required MJD TDB [c, d]".
std::string fmt_earth_orientation_coverage(const std::optional<MjdWindow>& window, double required_start,
                                           double required_end);
// "likely missing: ..." or "none are loaded" or "the loaded span has an interior gap".
std::string fmt_missing_earth_kernel_roles(const std::optional<MjdWindow>& window, double required_start,
                                           double required_end);

struct EphemerisDataError {
  struct Spk {
    DafError error;
  };
  struct Bpc {
    DafError error;
  };
  struct Gm {
    TpcError error;
  };
  struct ObservatoryCodes {
    ObservatoryRegistryError error;
  };
  struct IcgemGravityField {
    IcgemError error;
  };
  struct PdsShaGravityField {
    PdsShaError error;
  };
  // The merged Earth list misses part of the required window; no window when
  // no Earth-orientation segment was found.
  struct EarthCoverageIncomplete {
    double required_start = kEarthMandateStart;
    double required_end = kEarthMandateEnd;
    std::optional<MjdWindow> loaded;
  };
  // One Earth file does not cover its role's window.
  struct EarthKernelRole {
    EarthRole role = EarthRole::Historical;
    std::optional<MjdWindow> loaded;
  };
  using Kind = std::variant<Spk, Bpc, Gm, ObservatoryCodes, IcgemGravityField, PdsShaGravityField,
                            EarthCoverageIncomplete, EarthKernelRole>;

  template <class T>
    requires std::is_constructible_v<Kind, T&&>
  EphemerisDataError(T&& value, std::filesystem::path file = {})  // NOLINT: errors convert from their variants
      : kind(std::forward<T>(value)), file(std::move(file)) {}

  Kind kind;

  KORVANIS_OUT_OF_LINE_SPECIAL_MEMBERS(EphemerisDataError);
  // The file the failure concerns, named in the text after its prefix; empty
  // for the check of the merged Earth list, which concerns no one file.
  std::filesystem::path file;

  // "failed to load SPK: {file}: {}" and its siblings; the role text names the
  // file after "Earth-orientation kernel".
  std::string to_string() const;
};

// Body codes of the gravity-field map: the tags of `Origin`.
inline constexpr std::uint8_t kGravityBodyMercury = 2;
inline constexpr std::uint8_t kGravityBodyVenus = 3;
inline constexpr std::uint8_t kGravityBodyEarth = 4;
inline constexpr std::uint8_t kGravityBodyMoon = 5;
inline constexpr std::uint8_t kGravityBodyMarsBarycenter = 6;

class EphemerisData {
 public:
  using GravityMap = std::map<std::uint8_t, std::shared_ptr<const GravityField>>;

  // Generation 0, no gravity fields.
  EphemerisData(SPKSet spk, GmTable gm, std::optional<BpcSet> bpc = std::nullopt,
                std::optional<ObservatoryRegistry> registry = std::nullopt);

  // Copies share every part and the generation counter.
  EphemerisData(const EphemerisData&) = default;
  EphemerisData& operator=(const EphemerisData&) = default;
  EphemerisData(EphemerisData&&) noexcept = default;
  EphemerisData& operator=(EphemerisData&&) noexcept = default;

  const SPKSet& spk() const { return *spk_; }
  const GmTable& gm() const { return *gm_; }
  const BpcSet* bpc() const { return bpc_.get(); }
  const ObservatoryRegistry* observatory_registry() const { return registry_.get(); }
  const GravityMap& gravity_fields() const { return gravity_; }
  const GravityField* gravity_field(std::uint8_t body) const;

  // Shared handles, for holders that outlive this value (force models).
  std::shared_ptr<const SPKSet> spk_shared() const { return spk_; }
  std::shared_ptr<const GmTable> gm_shared() const { return gm_; }
  std::shared_ptr<const BpcSet> bpc_shared() const { return bpc_; }
  std::shared_ptr<const ObservatoryRegistry> observatory_registry_shared() const { return registry_; }
  std::shared_ptr<const std::atomic<std::uint64_t>> generation_counter() const { return generation_; }

  std::uint64_t generation() const { return generation_->load(std::memory_order_seq_cst); }
  // The generation these very parts belong to: the counter's value when this
  // value last loaded. A copy that a later load of another copy left behind
  // keeps its own, older value while the shared counter moves on.
  std::uint64_t snapshot_generation() const { return snapshot_generation_; }

  // Adds one SPK file into a new set that shares the held segments: the file's
  // segments answer where they cover, the earlier ones elsewhere. Holders of
  // the previous set (copies, force models) keep it unchanged.
  std::expected<void, EphemerisDataError> load_spk(const std::filesystem::path& path);
  // As `load_spk`, for a file already read.
  void add_spk(LoadedSpkFile file);
  // Adds one binary-PCK file after the segments already held, so the file
  // loaded last answers where coverages overlap. Faults when an existing
  // orientation set is shared with another holder.
  std::expected<void, EphemerisDataError> load_bpc(const std::filesystem::path& path);
  // As `load_bpc`, for a file already read.
  void add_bpc(LoadedBpcFile file);
  // Insert a field under a body code, replacing an earlier one.
  std::expected<void, EphemerisDataError> load_gravity_field_icgem(std::uint8_t body,
                                                                   const std::filesystem::path& path);
  std::expected<void, EphemerisDataError> load_gravity_field_sha(std::uint8_t body,
                                                                 const std::filesystem::path& path);
  void insert_gravity_field(std::uint8_t body, GravityField field);
  // The built-in Earth zonal field under the Earth.
  void load_builtin_earth_gravity();

 private:
  void bump_generation() { snapshot_generation_ = generation_->fetch_add(1, std::memory_order_seq_cst) + 1; }

  std::shared_ptr<const SPKSet> spk_;
  std::shared_ptr<GmTable> gm_;
  GravityMap gravity_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::uint64_t snapshot_generation_ = 0;
  std::shared_ptr<BpcSet> bpc_;
  std::shared_ptr<const ObservatoryRegistry> registry_;
};

// The assembled Earth list against the whole mandate window.
std::expected<void, EphemerisDataError> earth_orientation_coverage(const BpcSet* set);

// One Earth-orientation file against its role's window; the checked file is
// returned for `EphemerisData::add_bpc`, so it is read once.
std::expected<LoadedBpcFile, EphemerisDataError> load_earth_bpc_role(const std::filesystem::path& path,
                                                                     EarthRole role);

}  // namespace korvanis::kernels
