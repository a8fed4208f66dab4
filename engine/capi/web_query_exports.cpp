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

#include "capi/c_text.h"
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
  // The result has two layers: an error means a refusal, while a success holding an empty optional
  // means the caller wants no cache.
  if (cache_dir == nullptr) return std::optional<data::QueryCache>{};
  const std::string_view dir(cache_dir);
  if (auto valid = text::validate_utf8(dir); !valid) {
    return std::unexpected(refuse("invalid UTF-8 in cache_dir: " + valid.error().to_string()));
  }
  if (dir.empty()) return std::unexpected(refuse("cache_dir is empty: name a directory, or pass NULL for no cache"));
  const std::filesystem::path path{std::string(dir)};
  std::error_code created;
  // The error code is kept for the message only. Whether the path is usable is decided by the
  // directory check that follows, not by what this call reports.
  std::filesystem::create_directories(path, created);
  std::error_code ignored;
  if (!std::filesystem::is_directory(path, ignored)) {
    // `symlink_status` looks at the link itself. A link whose target is gone therefore counts as
    // existing and gets this message, although `is_directory`, which follows links, found nothing.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) {
      return std::unexpected(refuse(text::fill("cache_dir {} exists and is not a directory", text::quoted(dir))));
    }
    // `created` may hold no error even though no directory is there, hence the fallback text.
    return std::unexpected(refuse(text::fill("cache_dir {} cannot be created: {}", text::quoted(dir),
                                             created ? created.message() : std::string("not a directory"))));
  }
  return std::optional<data::QueryCache>(data::query_cache_open(path));
}

// The pointer refers into the optional passed in, so that object must outlive the query using it.
// Null means no cache.
data::QueryCache* cache_of(std::optional<data::QueryCache>& cache) { return cache ? &*cache : nullptr; }

// A list export's checked entries (`what` is "object_id" or "designation").
struct CheckedList {
  // Owned copies, in the caller's order and with duplicates kept.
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
  // Zero entries are refused before `clear_outputs` runs, so in this case, as with a refused
  // count, the caller's outputs keep their old values.
  if (n == 0) return std::unexpected(refuse(text::fill("at least one {} is required", what)));
  // Has to come before `reserve(n)` and the loop, which both rely on the count.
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
    // A returned value is the reason for refusing the name, and an empty one lets it pass. The
    // first bad entry ends the check, and the message gives its zero-based index.
    if (auto refusal = data::name_refusal(name)) {
      return std::unexpected(refuse(text::fill("invalid {}[{}]: {}", what, text::integer(i), *refusal)));
    }
    out.names.emplace_back(name);
  }
  // The hook stores its own message, so only its status is passed on.
  if (int32_t status = before_cache(); status != KORVANIS_OK) return std::unexpected(status);
  // Comes last because `checked_cache` may create the directory: a call refused for its names or
  // code leaves none behind.
  auto cache = checked_cache(cache_dir);
  if (!cache) return std::unexpected(cache.error());
  out.cache = std::move(*cache);
  return out;
}

constexpr auto kNothingToClear = [] {};
constexpr auto kNothingElse = [] { return int32_t{KORVANIS_OK}; };

// One MPC ADES row as an engine observation, member by member: a non-empty
// text member is kept whole (the record packer refuses what no record holds:
// a station code past three bytes, a text holding a NUL); a number member is
// kept; anything else is absent. Right ascension and declination are NaN when
// absent, and a row that is not an object gives an observation without fields.
observations::OpticalObservation optical_from_row(const WebJson& row) {
  observations::OpticalObservation o;
  // Set before the early return, so that a row that is not an object also has NaN coordinates
  // instead of zeros, which would pass for a real position.
  o.ra = o.dec = math::kNaN;
  if (!row.is_object()) return o;
  // A missing member, one of another type and an empty string all give the same result: no value.
  const auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = row.find(name);
    if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  // Accepts integers as well as floating-point numbers, but not digits in quotes: 19.5 is kept,
  // "19.5" counts as absent.
  const auto number = [&](const char* name) -> std::optional<double> {
    auto it = row.find(name);
    if (it == row.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  o.perm_id = text("permid");
  o.prov_id = text("provid");
  o.trk_sub = text("trksub");
  o.obs_id = text("obsid");
  o.obs_sub_id = text("obssubid");
  o.trk_id = text("trkid");
  // The station and the observation time are plain strings in the engine type, so their absence
  // shows as empty text and not as an empty optional.
  o.stn = text("stn").value_or("");
  o.mode = text("mode");
  o.prog = text("prog");
  o.sys = text("sys");
  o.ctr = number("ctr");
  o.pos1 = number("pos1");
  o.pos2 = number("pos2");
  o.pos3 = number("pos3");
  o.obs_time = text("obstime").value_or("");
  o.ra = number("ra").value_or(math::kNaN);
  o.dec = number("dec").value_or(math::kNaN);
  o.rms_ra = number("rmsra");
  o.rms_dec = number("rmsdec");
  o.rms_corr = number("rmscorr");
  o.ast_cat = text("astcat");
  o.mag = number("mag");
  o.rms_mag = number("rmsmag");
  o.band = text("band");
  o.phot_cat = text("photcat");
  o.phot_ap = number("photap");
  o.log_snr = number("logsnr");
  o.seeing = number("seeing");
  o.exp = number("exp");
  o.rms_fit = number("rmsfit");
  // The client has refused integers outside 0..INT32_MAX; other numbers give none.
  if (auto n = row.find("nstars"); n != row.end() && n->is_number_integer()) {
    // The narrowing keeps the value only because of the range the client enforces; if that check
    // is loosened, this line needs one of its own.
    o.n_stars = static_cast<std::uint32_t>(n->get<std::int64_t>());
  }
  o.notes = text("notes");
  o.remarks = text("remarks");
  return o;
}

// Expects a zeroed entry, as `calloc` in `korvanis_query_horizons` provides. Angles and angular
// rates are turned from radians into degrees, while distances and times pass unchanged. Fields the
// row has no value for are set to NaN, so a host can tell them from a measured zero.
void fill_ephemeris_entry(CEphemerisEntry& e, const data::HorizonsEphemerisRow& row) {
  // The scale applies only to a present value: a phase angle of 0.5 rad becomes about 28.65
  // degrees, a missing one NaN. A scale of 1.0 passes the value through.
  const auto nan_or = [](const std::optional<double>& v, double scale) { return v ? *v * scale : math::kNaN; };
  // An id containing a NUL becomes an empty string instead of one silently cut at that byte.
  e.orbit_id = c_string(row.id.find('\0') == std::string::npos ? std::string_view(row.id) : std::string_view());
  // Copies at most three bytes and writes no terminator, so the bytes after a code are the zeros
  // the entry started with. A longer code is cut to three.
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
  // The row supplies none of these, and leaving them at the zero of the fresh entry would look
  // like data.
  for (double* d : {&e.mag_sigma, &e.zenith_angle_deg, &e.azimuth_deg, &e.hour_angle_deg, &e.lunar_elongation_deg,
                    &e.position_angle_deg, &e.sky_rate_deg_day}) {
    *d = math::kNaN;
  }
  // The flags say there is no covariance; the NaN fill below covers a host that reads the arrays
  // without looking at them.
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

// Checks all arguments, queries, then builds the C array, in that order. `*out` is written only at
// the very end, so after a failure it must not be passed to the free function unless the caller
// had initialised it.
extern "C" int32_t korvanis_query_horizons(const char* const* names, size_t n_names, const char* obs_code,
                                           const double* times_mjd, size_t n_times, const char* cache_dir,
                                           CEphemerisResult* out) {
  return capi::guard("korvanis_query_horizons", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    // A null array is let through when its count is zero. For `names` this leads to the clearer
    // "at least one object_id" refusal, while an empty list of times goes on to the query.
    if ((names == nullptr && n_names != 0) || obs_code == nullptr || (times_mjd == nullptr && n_times != 0) ||
        out == nullptr) {
      return refuse("null pointer argument");
    }
    if (auto refused = capi::array_refusal("times_mjd", times_mjd, n_times)) return refuse(*refused);
    const std::string_view code(obs_code);
    // The hook runs after the names and before the cache directory, so the code and the times are
    // both checked before anything touches the disk.
    auto list = capi::checked_list("names", names, n_names, "object_id", cache_dir, capi::kNothingToClear, [&] {
      if (auto valid = text::validate_utf8(code); !valid) {
        return refuse("invalid UTF-8 in obs_code: " + valid.error().to_string());
      }
      if (auto refusal = data::name_refusal(code)) return refuse("invalid obs_code: " + *refusal);
      for (std::size_t i = 0; i < n_times; ++i) {
        if (!std::isfinite(times_mjd[i])) {
          return refuse(text::fill("times_mjd[{}] is not finite: {}", text::integer(i), text::plain(times_mjd[i])));
        }
      }
      return int32_t{KORVANIS_OK};
    });
    if (!list) return list.error();
    // With no times this is an empty range, even from a null pointer, and gives an empty vector.
    const std::vector<double> times(times_mjd, times_mjd + n_times);
    // Collects what the query would put into the cache. `commit()` comes only after the answer has
    // been turned into C records, so an answer that fails on the way does not get that far.
    data::PendingStores pending;
    auto rows = data::query_horizons_ephemeris(list->names, code, times, capi::cache_of(list->cache), &pending);
    if (!rows) return refuse("Horizons query failed: " + rows.error().to_string(), KORVANIS_OPERATION_FAILED);
    return capi::on_allocation_failure(KORVANIS_ALLOCATION_FAILED, "allocation failed for ephemeris array", [&] {
      CEphemerisResult result{};
      // No rows is a success: the result keeps its null array and zero count.
      if (!rows->empty()) {
        // The zeroing matters twice: `fill_ephemeris_entry` relies on it for the end of the
        // station code, and if filling stops halfway, the entries not yet reached hold null ids
        // when the result is released.
        auto* entries = static_cast<CEphemerisEntry*>(std::calloc(rows->size(), sizeof(CEphemerisEntry)));
        if (entries == nullptr) throw std::bad_alloc();
        // The array and its full count go into `result` before filling starts, so the catch block
        // can release everything through the ordinary free function.
        result.entries = entries;
        result.n_entries = rows->size();
        try {
          for (std::size_t i = 0; i < rows->size(); ++i) capi::fill_ephemeris_entry(entries[i], (*rows)[i]);
        } catch (...) {
          korvanis_ephemeris_result_free(&result);
          // Rethrown after the clean-up, so the wrappers outside still choose the status.
          throw;
        }
      }
      pending.commit();
      *out = result;
      return int32_t{KORVANIS_OK};
    });
  });
}

// Fetches one state at one epoch. Each output must have room for three doubles, and both are
// written only after the query has succeeded. The epoch comes last in the parameter list, after
// the output pointers.
extern "C" int32_t korvanis_query_horizons_vectors(const char* command, const char* cache_dir, double* out_position,
                                                   double* out_velocity, double epoch_mjd_tdb) {
  return capi::guard("korvanis_query_horizons_vectors", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    if (command == nullptr || out_position == nullptr || out_velocity == nullptr) {
      return refuse("null pointer argument");
    }
    const std::string_view cmd(command);
    if (auto valid = text::validate_utf8(cmd); !valid) return refuse("invalid UTF-8 in command: " + valid.error().to_string());
    if (auto refusal = data::name_refusal(cmd)) return refuse("invalid command: " + *refusal);
    // NaN and infinities are refused here, before the cache directory is looked at or created.
    if (!std::isfinite(epoch_mjd_tdb)) return refuse("epoch_mjd_tdb is not finite: " + text::plain(epoch_mjd_tdb));
    auto cache = capi::checked_cache(cache_dir);
    if (!cache) return cache.error();
    // There is a single answer and only plain copies after it, so no pending store is passed,
    // unlike in the list queries.
    auto state = data::query_horizons_vectors(cmd, epoch_mjd_tdb, capi::cache_of(*cache));
    if (!state) return refuse("Horizons vectors query failed: " + state.error().to_string(), KORVANIS_OPERATION_FAILED);
    std::memcpy(out_position, state->position.data(), sizeof(double) * 3);
    std::memcpy(out_velocity, state->velocity.data(), sizeof(double) * 3);
    return int32_t{KORVANIS_OK};
  });
}

// Hands over one array for all designations together. The outputs are cleared once the count has
// passed, so a later failure leaves null and zero, while a null argument or a refused count leaves
// them untouched.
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
    data::PendingStores pending;
    auto rows = data::query_mpc_observations(list->names, capi::cache_of(list->cache), &pending);
    if (!rows) return refuse("MPC query failed: " + rows.error().to_string(), KORVANIS_OPERATION_FAILED);
    return capi::on_allocation_failure(KORVANIS_ALLOCATION_FAILED, "allocation failed for observations array", [&] {
      // Two steps: JSON rows become engine observations, which are lenient about missing members,
      // and then `optical_to_c` packs them and may refuse the lot.
      std::vector<observations::OpticalObservation> values;
      values.reserve(rows->size());
      for (const nlohmann::json& row : *rows) values.push_back(capi::optical_from_row(row));
      auto records = capi::optical_to_c(values);
      // A refusal by the packer concerns the content and gives the operation-failed status; only
      // running out of memory gets the allocation status of the surrounding wrapper.
      if (!records) return refuse("MPC query failed: " + records.error(), KORVANIS_OPERATION_FAILED);
      pending.commit();
      *out_observations = *records;
      *out_count = values.size();
      return int32_t{KORVANIS_OK};
    });
  });
}

// Follows the same path as `korvanis_query_observations`, but with a strict parser: a radar row
// that cannot be read fails the call, whereas an odd optical row only loses fields.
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
    data::PendingStores pending;
    auto rows = data::query_sb_radar(list->names, capi::cache_of(list->cache), &pending);
    if (!rows) return refuse("JPL sb_radar query failed: " + rows.error().to_string(), KORVANIS_OPERATION_FAILED);
    std::vector<observations::RadarObservation> values;
    values.reserve(rows->size());
    // All rows are parsed before any C record is allocated, so a bad one can return at once with
    // nothing to free and nothing committed.
    for (std::size_t i = 0; i < rows->size(); ++i) {
      auto value = observations::radar_observations_from_json((*rows)[i]);
      if (!value) {
        // The index counts the returned records, not the designations asked for.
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
                                         // Committed once the records exist, after which only the
                                         // two outputs remain to be set.
                                         pending.commit();
                                         *out_observations = *records;
                                         *out_count = values.size();
                                         return int32_t{KORVANIS_OK};
                                       });
  });
}

namespace korvanis::capi {
namespace {

// `out_warnings` may be NULL: the plain export does not ask for them.
int32_t query_sbdb(const char* const* names, std::size_t n, const char* cache_dir, COrbitsBatch* out,
                   char** out_warnings) {
  // Shared by both orbit exports. Neither `out` nor `out_warnings` is cleared on entry, and both
  // are set only at the end, so after a failure they still hold what the caller put there.
  if ((names == nullptr && n != 0) || out == nullptr) return refuse("null pointer argument");
  auto list = checked_list("names", names, n, "object_id", cache_dir, kNothingToClear, kNothingElse);
  if (!list) return list.error();
  data::PendingStores pending;
  auto orbits = data::query_sbdb_orbit(list->names, cache_of(list->cache), &pending);
  if (!orbits) return refuse("SBDB query failed: " + orbits.error().to_string(), KORVANIS_OPERATION_FAILED);
  char* warnings = nullptr;
  if (out_warnings != nullptr) {
    // The text is built before the batch, so the only thing to undo if the batch fails is this one
    // string. Running out of memory here gives a status and does not reach the code below.
    const auto said = on_allocation_failure(KORVANIS_ALLOCATION_FAILED, "allocation failed for query warnings", [&] {
      warnings = warning_lines(orbits->warnings);
      return int32_t{KORVANIS_OK};
    });
    if (said != KORVANIS_OK) return said;
  }
  auto batch = orbits_to_c_batch(orbits->table);
  if (!batch) {
    // The caller has not received the string yet, so it must be freed here; when no warnings were
    // asked for, the pointer is null and this does nothing.
    std::free(warnings);
    return refuse(batch.error(), KORVANIS_COMPUTATION_FAILED);
  }
  // Both results are complete at this point, and what follows only assigns them, so the orbits and
  // their warnings are handed over together.
  pending.commit();
  *out = *batch;
  if (out_warnings != nullptr) *out_warnings = warnings;
  return int32_t{KORVANIS_OK};
}

}  // namespace
}  // namespace korvanis::capi

extern "C" int32_t korvanis_query_sbdb(const char* const* names, size_t n, const char* cache_dir, COrbitsBatch* out) {
  // The null last argument means the warnings are neither built nor returned, so a host using this
  // export does not learn of them.
  return capi::guard("korvanis_query_sbdb", int32_t{KORVANIS_PANIC},
                     [&]() -> int32_t { return capi::query_sbdb(names, n, cache_dir, out, nullptr); });
}

extern "C" int32_t korvanis_query_sbdb_with_warnings(const char* const* names, size_t n, const char* cache_dir,
                                                     COrbitsBatch* out, char** out_warnings) {
  return capi::guard("korvanis_query_sbdb_with_warnings", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    // Must be checked here, because `query_sbdb` takes a null pointer to mean that no warnings are
    // wanted and would drop them without an error.
    if (out_warnings == nullptr) return refuse("null pointer argument");
    return capi::query_sbdb(names, n, cache_dir, out, out_warnings);
  });
}
