/*
 * Defines the names and the two orders of the wide orbit columns. Element columns take their names
 * from the representation, while the others come from a table built once, on first use. That table
 * is filled by running an index through the layout, so its name lists have to follow the column
 * constants in the header exactly. The Parquet order is a permutation of the same indices.
 */
#include "orbit_files/columns.h"

#include <string>

namespace korvanis::orbit_files {

namespace {

using orbits::ParameterIdentity;

// The row is picked by the numeric value of the representation, so the rows must keep the order of
// that enumeration.
constexpr std::array<std::array<std::string_view, 6>, 4> kElementNames = {{
    {"x", "y", "z", "vx", "vy", "vz"},
    {"a", "e", "i", "raan", "ap", "ma"},
    {"q", "e", "i", "raan", "ap", "tp"},
    {"r", "lon", "lat", "vr", "vlon", "vlat"},
}};

// Every name but the six element columns (empty there), in CSV order.
const std::array<std::string, col::kCount>& fixed_names() {
  static const auto names = [] {
    std::array<std::string, col::kCount> n;
    n[col::kOrbitId] = "orbit_id";
    n[col::kObjectId] = "object_id";
    n[col::kT] = "t";
    n[col::kTimeScale] = "time_scale";
    n[col::kFrame] = "frame";
    n[col::kOrigin] = "origin";
    n[col::kCovDim] = "cov_dim";
    std::size_t k = col::kCov;
    for (int i = 0; i < 9; ++i) {
      // Lower triangle of a 9x9 matrix, row by row: entry (i, j) lands at kCov + i * (i + 1) / 2 +
      // j, so cov_21 is column 13 + 3 + 1 = 17. The 45 entries end just before column 58, where
      // the tail begins.
      for (int j = 0; j <= i; ++j) n[k++] = "cov_" + std::to_string(i) + std::to_string(j);
    }
    const char* tail[] = {"covariance_representation", "a1", "a2", "a3", "non_grav_dt", "non_grav_dt_variance",
                          "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k", "srp_amrat", "srp_cr", "srp_amrat_variance",
                          "phot_system", "h_mag", "slope1", "slope2", "phot_cov_00", "phot_cov_10", "phot_cov_11",
                          "phot_cov_20", "phot_cov_21", "phot_cov_22"};
    // The 24 tail names fill columns 58 to 81 and the 19 cross terms 82 to 100. Adding or dropping
    // a name shifts all that follow it.
    for (const char* name : tail) n[k++] = name;
    for (const auto& w : kWideCrossColumns) n[k++] = std::string(w.name);
    return n;
  }();
  return names;
}

}  // namespace

// Position in this array fixes the column index, kWide plus the entry number: wcs_amrat_0 is entry
// 6 and so column 88. Parameter pairs leave the component at 0.
const std::array<WideCrossColumn, 19> kWideCrossColumns = {{
    {"wcs_dt_0", true, ParameterIdentity::dt(), ParameterIdentity::dt(), 0},
    {"wcs_dt_1", true, ParameterIdentity::dt(), ParameterIdentity::dt(), 1},
    {"wcs_dt_2", true, ParameterIdentity::dt(), ParameterIdentity::dt(), 2},
    {"wcs_dt_3", true, ParameterIdentity::dt(), ParameterIdentity::dt(), 3},
    {"wcs_dt_4", true, ParameterIdentity::dt(), ParameterIdentity::dt(), 4},
    {"wcs_dt_5", true, ParameterIdentity::dt(), ParameterIdentity::dt(), 5},
    {"wcs_amrat_0", true, ParameterIdentity::amrat(), ParameterIdentity::amrat(), 0},
    {"wcs_amrat_1", true, ParameterIdentity::amrat(), ParameterIdentity::amrat(), 1},
    {"wcs_amrat_2", true, ParameterIdentity::amrat(), ParameterIdentity::amrat(), 2},
    {"wcs_amrat_3", true, ParameterIdentity::amrat(), ParameterIdentity::amrat(), 3},
    {"wcs_amrat_4", true, ParameterIdentity::amrat(), ParameterIdentity::amrat(), 4},
    {"wcs_amrat_5", true, ParameterIdentity::amrat(), ParameterIdentity::amrat(), 5},
    {"wcp_a1_dt", false, ParameterIdentity::marsden(0), ParameterIdentity::dt()},
    {"wcp_a2_dt", false, ParameterIdentity::marsden(1), ParameterIdentity::dt()},
    {"wcp_a3_dt", false, ParameterIdentity::marsden(2), ParameterIdentity::dt()},
    {"wcp_a1_amrat", false, ParameterIdentity::marsden(0), ParameterIdentity::amrat()},
    {"wcp_a2_amrat", false, ParameterIdentity::marsden(1), ParameterIdentity::amrat()},
    {"wcp_a3_amrat", false, ParameterIdentity::marsden(2), ParameterIdentity::amrat()},
    {"wcp_dt_amrat", false, ParameterIdentity::dt(), ParameterIdentity::amrat()},
}};

std::span<const std::string_view, 6> element_names(coords::Representation representation) {
  // The mask keeps the index within the four rows.
  return kElementNames[static_cast<std::size_t>(representation) & 3];
}

std::string_view column_name(coords::Representation representation, std::size_t c) {
  if (c >= col::kElements && c < col::kElements + 6) return element_names(representation)[c - col::kElements];
  // The index is not checked here, so c must be below kCount.
  return fixed_names()[c];
}

const std::array<std::size_t, col::kCount>& parquet_order() {
  static const auto order = [] {
    std::array<std::size_t, col::kCount> o{};
    std::size_t k = 0;
    // Columns 0 to 68 keep their place. The ten photometry columns, 72 to 81, then move up to 69
    // to 78, the three radiation pressure columns follow at 79 to 81, and the cross terms stay at
    // 82 onwards.
    for (std::size_t c = 0; c < col::kSrpAmrat; ++c) o[k++] = c;
    for (std::size_t c = col::kPhotSystem; c < col::kWide; ++c) o[k++] = c;
    for (std::size_t c = col::kSrpAmrat; c < col::kPhotSystem; ++c) o[k++] = c;
    for (std::size_t c = col::kWide; c < col::kCount; ++c) o[k++] = c;
    return o;
  }();
  return order;
}

}  // namespace korvanis::orbit_files
