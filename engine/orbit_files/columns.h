// The 101 columns of a wide orbit row, shared by the CSV file (in this order)
// and the Parquet file (photometry before radiation pressure).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "coords/element_sets.h"
#include "orbits/params.h"

namespace korvanis::orbit_files {

// Column indices in CSV order.
namespace col {
inline constexpr std::size_t kOrbitId = 0, kObjectId = 1, kT = 2, kTimeScale = 3, kElements = 4, kFrame = 10,
                             kOrigin = 11, kCovDim = 12, kCov = 13, kCovarianceRepresentation = 58, kA1 = 59,
                             kA2 = 60, kA3 = 61, kNonGravDt = 62, kNonGravDtVariance = 63, kNg = 64,
                             kSrpAmrat = 69, kSrpCr = 70, kSrpAmratVariance = 71, kPhotSystem = 72, kHMag = 73,
                             kSlope1 = 74, kSlope2 = 75, kPhotCov = 76, kWide = 82, kCount = 101;
// Columns the CSV writer emits: all but the 19 wide cross-term columns.
inline constexpr std::size_t kCsvWritten = kWide;
}  // namespace col

// The six element column names of a representation.
std::span<const std::string_view, 6> element_names(coords::Representation representation);
// Name of column `c` (CSV order) for a representation.
std::string_view column_name(coords::Representation representation, std::size_t c);
// The Parquet file's column order: entry k is the CSV index of Parquet column k.
const std::array<std::size_t, col::kCount>& parquet_order();

// One term of the wide cross-covariance carrier per column, in column order:
// six state terms with DT, six with AMRAT, then seven parameter pairs.
struct WideCrossColumn {
  std::string_view name;
  bool state;                       // a state x parameter term (component `component`)
  orbits::ParameterIdentity a, b;   // a pair, a the smaller key; a state term has its parameter in both
  std::size_t component = 0;
};
extern const std::array<WideCrossColumn, 19> kWideCrossColumns;

inline constexpr std::array<std::string_view, 5> kGFunctionNames = {"ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};
inline constexpr std::array<std::string_view, 6> kPhotCovNames = {"phot_cov_00", "phot_cov_10", "phot_cov_11",
                                                                  "phot_cov_20", "phot_cov_21", "phot_cov_22"};

}  // namespace korvanis::orbit_files
