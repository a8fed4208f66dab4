// NAIF binary PCK kernels: type 2 segments holding Chebyshev expansions of the
// three orientation angles of a body-fixed frame relative to a reference
// frame, keyed by (frame, reference frame). The Earth's list is (3000, 17):
// ITRF93 relative to ECLIPJ2000.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernels/daf.h"
#include "kernels/spk.h"

namespace korvanis::kernels {

class BpcSegment {
 public:
  static constexpr std::size_t kMaxCoefficients = 32;

  static std::expected<BpcSegment, std::string> from_words(std::span<const double> words);

  // Record index floor((et - INIT) / INTLEN) as unsigned (negative and NaN
  // give 0), at most N - 1.
  std::uint64_t record_index(double et) const;
  ChebyshevRecord record(std::uint64_t j) const;

  double init() const { return init_; }
  double intlen() const { return intlen_; }
  std::uint64_t rsize() const { return rsize_; }
  std::uint64_t record_count() const { return n_; }
  std::size_t coefficient_count() const { return ncoef_; }

 private:
  std::vector<double> data_;  // MID, RADIUS, three angle arrays per record
  std::size_t stride_ = 0;
  std::size_t ncoef_ = 0;
  double init_ = 0.0;
  double intlen_ = 0.0;
  std::uint64_t rsize_ = 0;
  std::uint64_t n_ = 0;
};

struct BpcSegmentList {
  std::int32_t frame = 0;
  std::int32_t reference = 0;
  std::vector<double> starts;  // coverage, TDB seconds
  std::vector<double> ends;
  std::vector<BpcSegment> segments;
};

using BpcPairMap = std::unordered_map<std::uint64_t, BpcSegmentList>;

struct LoadedBpcFile {
  std::vector<DafSummary> summaries;
  DafFile daf;
  BpcPairMap lists;
};

class BpcSet {
 public:
  static std::expected<LoadedBpcFile, DafError> load_file(const std::filesystem::path& path);
  static std::expected<LoadedBpcFile, DafError> load_daf(DafFile daf);

  const BpcSegmentList* find(std::int32_t frame, std::int32_t reference) const;
  std::size_t pair_count() const { return lists_.size(); }
  const BpcPairMap& lists() const { return lists_; }

  friend BpcSet bpc_set_absorb_file(LoadedBpcFile&& file);
  friend void bpc_set_append_file(BpcSet& set, LoadedBpcFile&& file);

 private:
  BpcPairMap lists_;
};

// A new set holding the file's lists; closes the file.
BpcSet bpc_set_absorb_file(LoadedBpcFile&& file);
// Appends the file's segments after those of the same pair (new pairs are
// inserted), so that the file loaded last answers where coverages overlap.
void bpc_set_append_file(BpcSet& set, LoadedBpcFile&& file);

// An epoch no segment of the list covers.
struct BpcOutOfCoverage {
  std::int32_t frame = 0;
  std::int32_t reference = 0;
  double mjd = 0.0;
  bool operator==(const BpcOutOfCoverage&) const = default;
};

// The three angles (rad) and their rates (rad/s) at an MJD TDB, from the
// last-loaded segment whose coverage holds the epoch.
std::expected<std::array<double, 6>, BpcOutOfCoverage> bpc_chebyshev_angles(
    const BpcSegmentList& list, double mjd_tdb);

// The three angles alone, equal bit for bit to those above, for callers that
// need no rates: half the sums.
std::expected<std::array<double, 3>, BpcOutOfCoverage> bpc_chebyshev_angles_only(
    const BpcSegmentList& list, double mjd_tdb);

}  // namespace korvanis::kernels
