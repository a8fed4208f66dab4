// The web-service queries for C hosts: argument checks, the clients of
// data/web_clients.h, and the answers copied into library-owned records.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "capi/observation_records.h"
#include "capi/orbit_conversion.h"
#include "data/web_clients.h"
#include "korvanis.h"
#include "math/constants.h"
#include "observations/radar_json.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::capi {

namespace {

using WebJson = nlohmann::json;
constexpr double kRadToDeg = 57.29577951308232;

// The cache of an optional directory, or the status of the refusal already stored.
// An empty path would put the entries into the working directory, and a path
// that is not a directory (and cannot be made one) would drop every answer
// unsaid: both are refused before anything is asked.
std::expected<std::optional<data::QueryCache>, int32_t> checked_cache(const char* cache_dir) {
  if (cache_dir == nullptr) return std::optional<data::QueryCache>{};
  const std::string_view dir(cache_dir);
  if (auto valid = text::validate_utf8(dir); !valid) {
    return std::unexpected(refuse("invalid UTF-8 in cache_dir: " + valid.error().to_string()));
  }
  if (dir.empty()) return std::unexpected(refuse("cache_dir is empty: name a directory, or pass NULL for no cache"));
  const std::filesystem::path path{std::string(dir)};
  std::error_code created;
  std::filesystem::create_directories(path, created);
  std::error_code ignored;
  if (!std::filesystem::is_directory(path, ignored)) {
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) {
      return std::unexpected(refuse(text::fill("cache_dir {} exists and is not a directory", text::quoted(dir))));
    }
    return std::unexpected(refuse(text::fill("cache_dir {} cannot be created: {}", text::quoted(dir),
                                             created ? created.message() : std::string("not a directory"))));
  }
  return std::optional<data::QueryCache>(data::query_cache_open(path));
}

data::QueryCache* cache_of(std::optional<data::QueryCache>& cache) { return cache ? &*cache : nullptr; }

// A list export's checked entries (`what` is "object_id" or "designation").
struct CheckedList {
  std::vector<std::string> names;
  std::optional<data::QueryCache> cache;
};

// The list checks after the NULL checks, in order: the count (`field` names the
// argument), `clear_outputs`
// (so that every later refusal leaves them empty), each entry, then `before_cache`
// (the Horizons code) and the cache directory; or the status already stored.
template <class Clear, class BeforeCache>
std::expected<CheckedList, int32_t> checked_list(std::string_view field, const char* const* list, std::size_t n,
                                                 std::string_view what, const char* cache_dir, Clear&& clear_outputs,
                                                 BeforeCache&& before_cache) {
  if (n == 0) return std::unexpected(refuse(text::fill("at least one {} is required", what)));
  if (auto refused = array_refusal(field, list, n)) return std::unexpected(refuse(*refused));
  clear_outputs();
  CheckedList out;
  out.names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (list[i] == nullptr) return std::unexpected(refuse(text::fill("null {} at index {}", what, text::integer(i))));
    const std::string_view name(list[i]);
    if (auto valid = text::validate_utf8(name); !valid) {
      return std::unexpected(refuse(
          text::fill("invalid UTF-8 in {}[{}]: {}", what, text::integer(i), valid.error().to_string())));
    }
    if (auto refusal = data::name_refusal(name)) {
      return std::unexpected(refuse(text::fill("invalid {}[{}]: {}", what, text::integer(i), *refusal)));
    }
    out.names.emplace_back(name);
  }
  if (int32_t status = before_cache(); status != KORVANIS_OK) return std::unexpected(status);
  auto cache = checked_cache(cache_dir);
  if (!cache) return std::unexpected(cache.error());
  out.cache = std::move(*cache);
  return out;
}

constexpr auto kNothingToClear = [] {};
constexpr auto kNothingElse = [] { return int32_t{KORVANIS_OK}; };

// "text" fields: a non-empty text member as a C string ("" when it holds a NUL), else NULL.
const char* row_text(const WebJson& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  const std::string& t = it->get_ref<const std::string&>();
  return c_string(t.find('\0') == std::string::npos ? std::string_view(t) : std::string_view());
}

double row_number(const WebJson& row, const char* name) {
  auto it = row.find(name);
  return it != row.end() && it->is_number() ? it->get<double>() : math::kNaN;
}

void fill_optical(COpticalObservation& o, const WebJson& row) {
  o.n_stars = -1;
  for (double* d : {&o.ctr, &o.pos1, &o.pos2, &o.pos3, &o.ra, &o.dec, &o.rms_ra, &o.rms_dec, &o.rms_corr, &o.mag,
                    &o.rms_mag, &o.phot_ap, &o.log_snr, &o.seeing, &o.exp, &o.rms_fit}) {
    *d = math::kNaN;
  }
  if (!row.is_object()) {
    o.obs_time = c_string("");
    return;
  }
  auto time = row.find("obstime");
  const bool usable_time = time != row.end() && time->is_string() &&
                           time->get_ref<const std::string&>().find('\0') == std::string::npos;
  o.obs_time = c_string(usable_time ? std::string_view(time->get_ref<const std::string&>()) : std::string_view());
  o.perm_id = row_text(row, "permid");
  o.prov_id = row_text(row, "provid");
  o.trk_sub = row_text(row, "trksub");
  o.obs_id = row_text(row, "obsid");
  o.obs_sub_id = row_text(row, "obssubid");
  o.trk_id = row_text(row, "trkid");
  if (auto stn = row.find("stn"); stn != row.end() && stn->is_string()) {
    const std::string& code = stn->get_ref<const std::string&>();
    std::memcpy(o.stn, code.data(), std::min<std::size_t>(3, code.size()));
  }
  o.mode = row_text(row, "mode");
  o.prog = row_text(row, "prog");
  o.sys = row_text(row, "sys");
  o.ctr = row_number(row, "ctr");
  o.pos1 = row_number(row, "pos1");
  o.pos2 = row_number(row, "pos2");
  o.pos3 = row_number(row, "pos3");
  o.ra = row_number(row, "ra");
  o.dec = row_number(row, "dec");
  o.rms_ra = row_number(row, "rmsra");
  o.rms_dec = row_number(row, "rmsdec");
  o.rms_corr = row_number(row, "rmscorr");
  o.ast_cat = row_text(row, "astcat");
  o.mag = row_number(row, "mag");
  o.rms_mag = row_number(row, "rmsmag");
  o.band = row_text(row, "band");
  o.phot_cat = row_text(row, "photcat");
  o.phot_ap = row_number(row, "photap");
  o.log_snr = row_number(row, "logsnr");
  o.seeing = row_number(row, "seeing");
  o.exp = row_number(row, "exp");
  o.rms_fit = row_number(row, "rmsfit");
  if (auto n = row.find("nstars"); n != row.end()) {
    if (n->is_number_unsigned() && n->get<std::uint64_t>() < (std::uint64_t{1} << 63)) {
      o.n_stars = static_cast<int32_t>(static_cast<std::uint32_t>(n->get<std::uint64_t>()));
    } else if (n->is_number_integer() && !n->is_number_unsigned()) {
      o.n_stars = static_cast<int32_t>(static_cast<std::uint32_t>(n->get<std::int64_t>()));
    }
  }
  o.notes = row_text(row, "notes");
  o.remarks = row_text(row, "remarks");
}

void fill_ephemeris_entry(CEphemerisEntry& e, const data::HorizonsEphemerisRow& row) {
  const auto nan_or = [](const std::optional<double>& v, double scale) { return v ? *v * scale : math::kNaN; };
  e.orbit_id = c_string(row.id.find('\0') == std::string::npos ? std::string_view(row.id) : std::string_view());
  std::memcpy(e.obs_code, row.observatory_code.data(), std::min<std::size_t>(3, row.observatory_code.size()));
  e.epoch_mjd_tdb = row.epoch.mjd_tdb();
  e.ra_deg = row.ra * kRadToDeg;
  e.dec_deg = row.dec * kRadToDeg;
  e.vra_deg_day = row.ra_rate * kRadToDeg;
  e.vdec_deg_day = row.dec_rate * kRadToDeg;
  e.rho_au = row.range;
  e.vrho_au_day = row.range_rate;
  e.light_time_days = nan_or(row.light_time, 1.0);
  e.heliocentric_distance_au = nan_or(row.heliocentric_distance, 1.0);
  e.mag = nan_or(row.magnitude, 1.0);
  e.phase_angle_deg = nan_or(row.phase_angle, kRadToDeg);
  e.elongation_deg = nan_or(row.elongation, kRadToDeg);
  for (double* d : {&e.mag_sigma, &e.zenith_angle_deg, &e.azimuth_deg, &e.hour_angle_deg, &e.lunar_elongation_deg,
                    &e.position_angle_deg, &e.sky_rate_deg_day}) {
    *d = math::kNaN;
  }
  e.has_covariance = 0;
  e.has_aberrated_covariance = 0;
  for (double& d : e.covariance) d = math::kNaN;
  for (double& d : e.aberrated_state) d = math::kNaN;
  for (double& d : e.aberrated_covariance) d = math::kNaN;
}

}  // namespace

}  // namespace korvanis::capi

using namespace korvanis;
using korvanis::capi::refuse;

extern "C" int32_t korvanis_query_horizons(const char* const* names, size_t n_names, const char* obs_code,
                                           const double* times_mjd, size_t n_times, const char* cache_dir,
                                           CEphemerisResult* out) {
  return capi::guard("korvanis_query_horizons", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    if ((names == nullptr && n_names != 0) || obs_code == nullptr || (times_mjd == nullptr && n_times != 0) ||
        out == nullptr) {
      return refuse("null pointer argument");
    }
    if (auto refused = capi::array_refusal("times_mjd", times_mjd, n_times)) return refuse(*refused);
    const std::string_view code(obs_code);
    auto list = capi::checked_list("names", names, n_names, "object_id", cache_dir, capi::kNothingToClear, [&] {
      if (auto valid = text::validate_utf8(code); !valid) {
        return refuse("invalid UTF-8 in obs_code: " + valid.error().to_string());
      }
      if (auto refusal = data::name_refusal(code)) return refuse("invalid obs_code: " + *refusal);
      return int32_t{KORVANIS_OK};
    });
    if (!list) return list.error();
    const std::vector<double> times(times_mjd, times_mjd + n_times);
    auto rows = data::query_horizons_ephemeris(list->names, code, times, capi::cache_of(list->cache));
    if (!rows) return refuse("Horizons query failed: " + rows.error().to_string(), KORVANIS_OPERATION_FAILED);
    return capi::on_allocation_failure(KORVANIS_ALLOCATION_FAILED, "allocation failed for ephemeris array", [&] {
      CEphemerisResult result{};
      if (!rows->empty()) {
        auto* entries = static_cast<CEphemerisEntry*>(std::calloc(rows->size(), sizeof(CEphemerisEntry)));
        if (entries == nullptr) throw std::bad_alloc();
        result.entries = entries;
        result.n_entries = rows->size();
        try {
          for (std::size_t i = 0; i < rows->size(); ++i) capi::fill_ephemeris_entry(entries[i], (*rows)[i]);
        } catch (...) {
          korvanis_ephemeris_result_free(&result);
          throw;
        }
      }
      *out = result;
      return int32_t{KORVANIS_OK};
    });
  });
}

extern "C" int32_t korvanis_query_horizons_vectors(const char* command, const char* cache_dir, double* out_position,
                                                   double* out_velocity, double epoch_mjd_tdb) {
  return capi::guard("korvanis_query_horizons_vectors", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    if (command == nullptr || out_position == nullptr || out_velocity == nullptr) {
      return refuse("null pointer argument");
    }
    const std::string_view cmd(command);
    if (auto valid = text::validate_utf8(cmd); !valid) return refuse("invalid UTF-8 in command: " + valid.error().to_string());
    if (auto refusal = data::name_refusal(cmd)) return refuse("invalid command: " + *refusal);
    if (!std::isfinite(epoch_mjd_tdb)) return refuse("epoch_mjd_tdb is not finite: " + text::plain(epoch_mjd_tdb));
    auto cache = capi::checked_cache(cache_dir);
    if (!cache) return cache.error();
    auto state = data::query_horizons_vectors(cmd, epoch_mjd_tdb, capi::cache_of(*cache));
    if (!state) return refuse("Horizons vectors query failed: " + state.error().to_string(), KORVANIS_OPERATION_FAILED);
    std::memcpy(out_position, state->position.data(), sizeof(double) * 3);
    std::memcpy(out_velocity, state->velocity.data(), sizeof(double) * 3);
    return int32_t{KORVANIS_OK};
  });
}

extern "C" int32_t korvanis_query_observations(const char* const* designations, size_t n, const char* cache_dir,
                                               COpticalObservation** out_observations, size_t* out_count) {
  return capi::guard("korvanis_query_observations", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    if ((designations == nullptr && n != 0) || out_observations == nullptr || out_count == nullptr) {
      return refuse("null pointer argument");
    }
    auto list = capi::checked_list("designations", designations, n, "designation", cache_dir, [&] {
      *out_observations = nullptr;
      *out_count = 0;
    }, capi::kNothingElse);
    if (!list) return list.error();
    auto rows = data::query_mpc_observations(list->names, capi::cache_of(list->cache));
    if (!rows) return refuse("MPC query failed: " + rows.error().to_string(), KORVANIS_OPERATION_FAILED);
    if (rows->empty()) return int32_t{KORVANIS_OK};
    return capi::on_allocation_failure(KORVANIS_ALLOCATION_FAILED, "allocation failed for observations array", [&] {
      auto* records = static_cast<COpticalObservation*>(std::calloc(rows->size(), sizeof(COpticalObservation)));
      if (records == nullptr) throw std::bad_alloc();
      try {
        for (std::size_t i = 0; i < rows->size(); ++i) capi::fill_optical(records[i], (*rows)[i]);
      } catch (...) {
        capi::free_optical_records(records, rows->size());
        throw;
      }
      *out_observations = records;
      *out_count = rows->size();
      return int32_t{KORVANIS_OK};
    });
  });
}

extern "C" int32_t korvanis_query_radar(const char* const* designations, size_t n, const char* cache_dir,
                                        CRadarObservation** out_observations, size_t* out_count) {
  return capi::guard("korvanis_query_radar", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    if ((designations == nullptr && n != 0) || out_observations == nullptr || out_count == nullptr) {
      return refuse("null pointer argument");
    }
    auto list = capi::checked_list("designations", designations, n, "designation", cache_dir, [&] {
      *out_observations = nullptr;
      *out_count = 0;
    }, capi::kNothingElse);
    if (!list) return list.error();
    auto rows = data::query_sb_radar(list->names, capi::cache_of(list->cache));
    if (!rows) return refuse("JPL sb_radar query failed: " + rows.error().to_string(), KORVANIS_OPERATION_FAILED);
    std::vector<observations::RadarObservation> values;
    values.reserve(rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      auto value = observations::radar_observations_from_json((*rows)[i]);
      if (!value) {
        return refuse(text::fill("failed to parse JPL sb_radar record {} (missing required field or unrecognised "
                                 "station code)",
                                 text::integer(i)),
                      KORVANIS_OPERATION_FAILED);
      }
      values.push_back(std::move(*value));
    }
    return capi::on_allocation_failure(KORVANIS_ALLOCATION_FAILED, "allocation failed for radar observations array",
                                       [&] {
                                         auto records = capi::radar_to_c(values);
                                         if (!records) return refuse(records.error(), KORVANIS_OPERATION_FAILED);
                                         *out_observations = *records;
                                         *out_count = values.size();
                                         return int32_t{KORVANIS_OK};
                                       });
  });
}

extern "C" int32_t korvanis_query_sbdb(const char* const* names, size_t n, const char* cache_dir, COrbitsBatch* out) {
  return capi::guard("korvanis_query_sbdb", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    if ((names == nullptr && n != 0) || out == nullptr) return refuse("null pointer argument");
    auto list = capi::checked_list("names", names, n, "object_id", cache_dir, capi::kNothingToClear, capi::kNothingElse);
    if (!list) return list.error();
    auto orbits = data::query_sbdb_orbit(list->names, capi::cache_of(list->cache));
    if (!orbits) return refuse("SBDB query failed: " + orbits.error().to_string(), KORVANIS_OPERATION_FAILED);
    auto batch = capi::orbits_to_c_batch(orbits->table);
    if (!batch) return refuse(batch.error(), KORVANIS_COMPUTATION_FAILED);
    *out = *batch;
    return int32_t{KORVANIS_OK};
  });
}
