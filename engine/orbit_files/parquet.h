// The orbit Parquet file: the wide orbit row as 101 columns (columns.h, with
// photometry before radiation pressure), one row per orbit, written by our
// Parquet layer without compression and with the Arrow schema in the footer.
//
// `cov_dim` is UInt8: 6 or 9 for the covariance in the `cov_` cells, plus 10
// when the orbit carries a wide cross-covariance carrier in the 19 `wcs_`/
// `wcp_` columns. The reader takes every column by name, accepts any layout
// and codec our Parquet reader knows, and stops at the first broken row rule.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orbit_files/errors.h"
#include "orbits/orbits.h"
#include "parquet/table.h"

namespace korvanis::orbit_files {

std::vector<parquet::Field> orbit_parquet_schema(coords::Representation representation);

std::expected<std::string, OrbitParquetError> orbit_parquet_bytes(const orbits::Orbits& table);
// Written whole to a temporary beside `path` and renamed over it.
std::expected<void, OrbitParquetError> write_orbits_parquet(const std::filesystem::path& path,
                                                            const orbits::Orbits& table);

std::expected<orbits::Orbits, OrbitParquetError> read_orbits_parquet_bytes(std::string_view bytes);
std::expected<orbits::Orbits, OrbitParquetError> read_orbits_parquet(const std::filesystem::path& path);

}  // namespace korvanis::orbit_files
