/*
 * Checks arguments and copies them into NUL-terminated texts first, so a refused argument stops a
 * query before the engine is called. A nonzero status becomes an Error read from the engine's last
 * error before another engine call can replace it. Where the engine fills a record, a guard set up
 * after success frees it once its contents are copied into owned values, also when the copying
 * fails.
 */
#include "web.h"

#include <cstring>

#include "engine_api.h"
#include "text.h"

namespace korvanis {

Result<SbdbAnswer> query_sbdb(const std::vector<std::string>& names, const std::optional<std::string>& cache_dir) {
  if (names.empty()) return SbdbAnswer{};
  auto texts = names_to_cstrings(names);
  if (!texts) return std::unexpected(std::move(texts.error()));
  // The engine receives pointers into this object's texts, so the list has to stay alive until the
  // call returns.
  CStringList list(std::move(*texts));
  auto dir = cache_dir_to_cstring(cache_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const EngineApi& api = engine_api();
  COrbitsBatch batch{};
  char* warnings = nullptr;
  const int32_t status = api.korvanis_query_sbdb_with_warnings(
      list.pointers.data(), list.pointers.size(), *dir ? (*dir)->c_str() : nullptr, &batch, &warnings);
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  // Reached on success alone. The guard must outlive orbits_from_c, which still reads the engine's
  // batch.
  FreeOnExit guard{batch, api.korvanis_orbits_batch_free};
  SbdbAnswer out;
  // Taking the warnings before converting the orbits releases their text even when the conversion
  // fails.
  out.warnings = take_warning_lines(warnings);
  auto orbits = orbits_from_c(batch);
  if (!orbits) return std::unexpected(std::move(orbits.error()));
  out.batch = std::move(*orbits);
  return out;
}

Result<std::vector<HorizonsRow>> query_horizons(const std::vector<std::string>& names, const std::string& obs_code,
                                                const std::vector<double>& times,
                                                const std::optional<std::string>& cache_dir) {
  std::vector<HorizonsRow> out;
  if (names.empty()) return out;
  auto texts = names_to_cstrings(names);
  if (!texts) return std::unexpected(std::move(texts.error()));
  CStringList list(std::move(*texts));
  if (obs_code.find('\0') != std::string::npos) return std::unexpected(Error::own("obs_code contains a NUL byte"));
  auto dir = cache_dir_to_cstring(cache_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // data() of an empty vector may be null, so an empty time list passes this variable's address
  // with a count of 0.
  const double none = 0.0;
  const EngineApi& api = engine_api();
  CEphemerisResult result{};
  const int32_t status =
      api.korvanis_query_horizons(list.pointers.data(), list.pointers.size(), obs_code.c_str(),
                                  times.empty() ? &none : times.data(), times.size(),
                                  *dir ? (*dir)->c_str() : nullptr, &result);
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  FreeOnExit guard{result, api.korvanis_ephemeris_result_free};
  if (result.entries == nullptr) return out;
  out.reserve(result.n_entries);
  for (std::size_t i = 0; i < result.n_entries; ++i) {
    const CEphemerisEntry& e = result.entries[i];
    HorizonsRow row;
    row.orbit_id = engine_text(e.orbit_id);
    row.obs_code = station_code_from_c(e.obs_code);
    row.epoch = e.epoch_mjd_tdb;
    // Copies 12 doubles (96 bytes) starting at ra_deg, so those fields must stay adjacent in
    // CEphemerisEntry and in the order HorizonsRow::values expects.
    std::memcpy(row.values.data(), &e.ra_deg, sizeof row.values);
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::array<double, 6>> query_horizons_vectors(const std::string& command, double epoch_mjd_tdb,
                                                     const std::optional<std::string>& cache_dir) {
  if (command.find('\0') != std::string::npos)
    return std::unexpected(Error::own("command contains a NUL byte: " + utf8_lossy(command)));
  auto dir = cache_dir_to_cstring(cache_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The engine writes into these local arrays, so there is no record to release; the result holds
  // pos first, then vel.
  double pos[3] = {0, 0, 0}, vel[3] = {0, 0, 0};
  const int32_t status = engine_api().korvanis_query_horizons_vectors(
      command.c_str(), *dir ? (*dir)->c_str() : nullptr, pos, vel, epoch_mjd_tdb);
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  return std::array<double, 6>{pos[0], pos[1], pos[2], vel[0], vel[1], vel[2]};
}

}  // namespace korvanis
