// The wrapper's side of the web-service queries that need no context: the
// engine's whole exchange (network, cache, parsing) is one call, and its
// records are copied into owned values and released exactly once. Nothing
// here touches Python.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "orbits.h"
#include "wrapper.h"

namespace korvanis {

// The queries; an empty name list makes no engine call.
// The orbits, and what the engine says it left out or moved (one text a warning).
struct SbdbAnswer {
  OrbitBatch batch;
  std::vector<std::string> warnings;
};
Result<SbdbAnswer> query_sbdb(const std::vector<std::string>& names, const std::optional<std::string>& cache_dir);
struct HorizonsRow {
  std::string orbit_id, obs_code;
  double epoch = 0.0;
  std::array<double, 12> values{};  // ra_deg .. mag_sigma
};
Result<std::vector<HorizonsRow>> query_horizons(const std::vector<std::string>& names, const std::string& obs_code,
                                                const std::vector<double>& times,
                                                const std::optional<std::string>& cache_dir);
Result<std::array<double, 6>> query_horizons_vectors(const std::string& command, double epoch_mjd_tdb,
                                                     const std::optional<std::string>& cache_dir);

}  // namespace korvanis
