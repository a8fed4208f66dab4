// The wide orbit CSV file: one header line of column names, then one line per
// orbit with every scalar in a column of its own (columns.h). Numbers are the
// orbit table's own values (radians, AU, days), in the shortest text that reads
// back exactly; absent values are empty cells.
//
// The writer emits the 82 columns before the wide cross-terms and refuses what
// the format cannot hold (thrust arcs, wide cross-covariance terms, an origin
// without a wire name). The reader takes columns by header name in any order,
// ignores unknown names and stops at the first bad line.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orbit_files/errors.h"
#include "orbit_files/row_params.h"
#include "orbits/orbits.h"

namespace korvanis::orbit_files {

// The file's bytes; an empty table gives an empty file (no header).
std::expected<std::string, OrbitIoError> orbit_csv_bytes(const orbits::Orbits& table);
// Written whole to a temporary beside `path` and renamed over it.
std::expected<void, OrbitIoError> write_orbit_table_csv(const std::filesystem::path& path,
                                                        const orbits::Orbits& table);

// The table (parameter blocks not yet attached) and each line's blocks.
struct CsvOrbits {
  orbits::Orbits table;
  std::vector<WideRowParams> params;
};
std::expected<CsvOrbits, OrbitIoError> read_orbits_csv_text(std::string_view bytes);
std::expected<CsvOrbits, OrbitIoError> read_orbits_csv(const std::filesystem::path& path);

}  // namespace korvanis::orbit_files
