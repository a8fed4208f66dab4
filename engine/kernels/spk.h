// NAIF SPK kernels: type 2 (Chebyshev position) and type 13 (Hermite, unequal
// steps) segments, and the set that answers the state of one body relative to
// another, directly, through the reversed pair or through the barycentre.
//
// Epochs are MJD TDB; segments work in TDB seconds past J2000. States are
// km and km/s in ICRF: segments written in ECLIPJ2000 (frame 17) are rotated
// to ICRF when they load, and segments in any other frame are refused.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernels/daf.h"

namespace korvanis::kernels {

// Position (km) and velocity (km/s).
using State = std::array<double, 6>;

// TDB seconds past J2000 of an MJD TDB.
inline double et_from_mjd(double mjd_tdb) { return (mjd_tdb - 51544.5) * 86400.0; }
inline double mjd_from_et(double et) { return et / 86400.0 + 51544.5; }

struct SpkError {
  enum class Kind { NoCoverage, NoPath, NotLoaded, ChebyshevNormalization };

  Kind kind = Kind::NoPath;
  double mjd = 0.0;             // NoCoverage, ChebyshevNormalization
  std::int32_t target = 0;      // NoCoverage, NoPath, NotLoaded
  std::int32_t center = 0;      // NoCoverage, NoPath, NotLoaded
  std::string body;             // NotLoaded
  double normalized_time = 0.0; // ChebyshevNormalization

  static SpkError no_coverage(double mjd, std::int32_t target, std::int32_t center);
  static SpkError no_path(std::int32_t target, std::int32_t center);
  static SpkError not_loaded(std::string body, std::int32_t target, std::int32_t center);
  static SpkError chebyshev_normalization(double mjd, double normalized_time);

  std::string to_string() const;
  bool operator==(const SpkError&) const = default;
};

std::string fmt_spk_error(const SpkError& e);

// One type 2 record: per-axis position coefficients (km), midpoint and
// half-length (TDB seconds). A view into the segment that owns it.
struct ChebyshevRecord {
  std::span<const double> x, y, z;
  double mid = 0.0;
  double radius = 0.0;
};

// The record laid out as MID, RADIUS and then `ncoef` coefficients per axis from `words`.
inline ChebyshevRecord chebyshev_record_at(const double* words, std::size_t ncoef) {
  return {{words + 2, ncoef}, {words + 2 + ncoef, ncoef}, {words + 2 + 2 * ncoef, ncoef}, words[0], words[1]};
}

// Position and velocity of one Chebyshev record at `et` (Clenshaw sums; no
// range test). The y and z arrays must be at least as long as x.
State spk_segment_state(std::span<const double> x, std::span<const double> y,
                        std::span<const double> z, double mid, double radius, double et);
inline State spk_segment_state(const ChebyshevRecord& r, double et) {
  return spk_segment_state(r.x, r.y, r.z, r.mid, r.radius, et);
}

class SpkSegment {
 public:
  virtual ~SpkSegment() = default;
  virtual std::expected<State, SpkError> state_at(double mjd_tdb) const = 0;
  // The covering Chebyshev record (type 2 only; type 13 is an internal fault).
  virtual std::expected<ChebyshevRecord, SpkError> resolve_record(double mjd_tdb) const = 0;
};

class ChebyshevSegment final : public SpkSegment {
 public:
  // Builds a segment from its words, or says why they cannot be one.
  static std::expected<ChebyshevSegment, std::string> from_words(std::span<const double> words);

  std::expected<State, SpkError> state_at(double mjd_tdb) const override;
  std::expected<ChebyshevRecord, SpkError> resolve_record(double mjd_tdb) const override;

  // Index of the record for `et`: floor((et - INIT) / INTLEN) clamped to [0, N - 1].
  std::int64_t record_index(double et) const;
  ChebyshevRecord record(std::int64_t j) const;
  // The index of the record resolve_record gives, with the same check (et is
  // the epoch's TDB seconds, et_from_mjd(mjd_tdb)).
  std::expected<std::int64_t, SpkError> resolve_index(double mjd_tdb, double et) const;

  double init() const { return init_; }
  std::int64_t intlen() const { return intlen_; }
  std::int64_t rsize() const { return rsize_; }
  std::int64_t record_count() const { return n_; }
  std::size_t coefficient_count() const { return ncoef_; }

  // Rotates every record from ECLIPJ2000 to ICRF axes.
  void rotate_ecliptic_to_icrf();

 private:
  struct Located {
    ChebyshevRecord record;
    double s;  // normalized time, within the boundary tolerance of [-1, 1]
    std::int64_t index;
  };
  std::expected<Located, SpkError> locate(double mjd_tdb, double et) const;

  // Records packed as MID, RADIUS, x[n], y[n], z[n].
  std::vector<double> data_;
  std::size_t stride_ = 0;
  std::size_t ncoef_ = 0;
  double init_ = 0.0;
  std::int64_t intlen_ = 0;
  std::int64_t rsize_ = 0;
  std::int64_t n_ = 0;
};

class HermiteSegment final : public SpkSegment {
 public:
  static constexpr std::size_t kMaxNodes = 64;

  static std::expected<HermiteSegment, std::string> from_words(std::span<const double> words);

  std::expected<State, SpkError> state_at(double mjd_tdb) const override;
  std::expected<ChebyshevRecord, SpkError> resolve_record(double mjd_tdb) const override;

  std::uint64_t degree() const { return degree_; }
  std::size_t state_count() const { return epochs_.size(); }
  // First state of the interpolation window for `et`.
  std::size_t window_start(double et) const;

  void rotate_ecliptic_to_icrf();

 private:
  std::vector<State> states_;
  std::vector<double> epochs_;
  std::uint64_t degree_ = 1;
  std::size_t window_ = 1;  // states per window, (degree + 1) / 2
};

// The segments of one (target, center) pair in load order: file by file, and
// within a file in file order. The last segment that covers an epoch answers
// (NAIF precedence), so a later file overrides earlier ones only where it
// covers. Segments never change once loaded and are shared between the sets
// that a load derives from one another.
struct SpkSegmentList {
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::vector<double> starts;  // coverage, TDB seconds
  std::vector<double> ends;
  std::vector<std::shared_ptr<const SpkSegment>> segments;

  // The last segment whose coverage holds `et`, or null.
  const SpkSegment* covering(double et) const;
  // The covering segment's state, or `NoCoverage` quoting this list's pair.
  std::expected<State, SpkError> state(double mjd_tdb) const;
};

using PairMap = std::unordered_map<std::uint64_t, SpkSegmentList>;

inline std::uint64_t pair_key(std::int32_t a, std::int32_t b) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
         static_cast<std::uint32_t>(b);
}

// Open-addressing lookup from a 64-bit key to a segment list: one multiply and
// usually one probe, where the standard map pays an integer division.
class SpkListIndex {
 public:
  // The first entry of a key wins.
  void build(const std::vector<std::pair<std::uint64_t, const SpkSegmentList*>>& entries);

  const SpkSegmentList* find(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.list == nullptr) return nullptr;
      if (s.key == key) return s.list;
    }
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    const SpkSegmentList* list = nullptr;
  };
  std::size_t slot_of(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// One SPK file, decoded and ready to be merged into a set.
struct LoadedSpkFile {
  std::vector<DafSummary> summaries;
  DafFile daf;
  PairMap lists;
};

// A set is filled by its one holder and read-only once shared, by any number
// of threads without locks. A later load fills a copy (which shares the
// segments) and publishes that in place of the original.
class SPKSet {
 public:
  SPKSet() = default;
  SPKSet(SPKSet&&) noexcept = default;
  SPKSet& operator=(SPKSet&&) noexcept = default;
  // The copy shares the segments and indexes its own lists.
  SPKSet(const SPKSet& other);
  SPKSet& operator=(const SPKSet& other);

  // Opens and decodes an SPK file; any problem abandons the whole file.
  static std::expected<LoadedSpkFile, DafError> load_file(const std::filesystem::path& path);
  // The same for an already opened DAF (an opened file or bytes in memory).
  static std::expected<LoadedSpkFile, DafError> load_daf(DafFile daf);

  // State of `target` relative to `center` at an MJD TDB.
  std::expected<State, SpkError> state(std::int32_t target, std::int32_t center,
                                       double mjd_tdb) const;
  // State of `body` relative to the Solar-System barycentre (NAIF 0).
  std::expected<State, SpkError> state_relative_to_ssb(std::int32_t body, double mjd_tdb) const;

  const SpkSegmentList* find(std::int32_t target, std::int32_t center) const;
  bool contains(std::int32_t target, std::int32_t center) const {
    return find(target, center) != nullptr;
  }
  std::size_t pair_count() const { return lists_.size(); }
  const PairMap& lists() const { return lists_; }

  friend SPKSet spk_set_absorb_file(LoadedSpkFile&& file);
  friend void ephemeris_data_add_spk(SPKSet& set, LoadedSpkFile&& file);

 private:
  void reindex();

  PairMap lists_;
  SpkListIndex by_pair_;
  // One list per target and per center, for the walk to the barycentre.
  SpkListIndex by_target_;
  SpkListIndex by_center_;
};

// A new set holding the file's lists; closes the file.
SPKSet spk_set_absorb_file(LoadedSpkFile&& file);
// Moves the file's segments into `set` after those it holds for the same pair,
// so that they answer wherever they cover and the earlier ones elsewhere;
// closes the file.
void ephemeris_data_add_spk(SPKSet& set, LoadedSpkFile&& file);

}  // namespace korvanis::kernels
