// Clients of the web services that hand the engine real orbits and
// observations: the MPC observation service, JPL's small-body radar
// astrometry, the small-body database (SBDB) and Horizons.
//
// Every client sends one request per name, in the order given, and the first
// failure ends the call with nothing returned. Requests go through the HTTP
// layer (data/http.h) with the process-wide `WebServiceSettings` (bases, CA
// bundle, time-outs, body cap). With a cache, an answer is looked up under a
// key naming the service and every request parameter (`query_cache_key`), and
// a fresh answer is stored only after it passed every check of its client, so
// a failed answer is fetched again next time. A caller that does more with the
// rows (the C exports convert them into records) passes `PendingStores` and
// commits it once that has succeeded too: nothing it refuses is ever kept. Names are refused when they hold
// a quote or a control character: they travel inside quoted service commands.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/query_cache.h"
#include "data/settings.h"
#include "orbits/orbits.h"
#include "time/epoch.h"

namespace korvanis::data {

// The settings every client reads; `set_web_service_settings` replaces them for
// the whole process (calls in flight keep the copy they started with).
WebServiceSettings web_service_settings();
void set_web_service_settings(WebServiceSettings settings);

// Why a name cannot be sent: "holds a quote" or "holds a control character";
// none when it can.
std::optional<std::string> name_refusal(std::string_view name);

// The error of the SBDB, radar and Horizons clients.
struct QueryError {
  struct Http {
    std::string text;
  };
  struct Json {
    std::string text;
  };
  struct MissingField {
    std::string source;
    std::string field;
  };
  struct Api {
    std::string text;
  };
  struct OrbitTable {
    std::string text;
  };
  std::variant<Http, Json, MissingField, Api, OrbitTable> kind;

  // "HTTP error: {}", "JSON error: {}", "{}: missing field '{}'", "API error: {}", "Orbits error: {}".
  std::string to_string() const;
};

// The error of the observation client.
struct MpcQueryError {
  enum class Kind { Http, Json, UnexpectedResponse, Api };
  Kind kind;
  std::string text;

  // "HTTP error: {}", "JSON error: {}", "unexpected response: {}", "API error: {}".
  std::string to_string() const;
};

namespace detail {
// An answer document, and whether it came from the service (not the cache).
struct WebAnswer {
  nlohmann::json document;
  bool fresh = false;
};
// A failed exchange (`bad_json` false) or a body that is not JSON (`bad_json` true).
struct WebFailure {
  bool bad_json = false;
  std::string text;
};
// The stored answer of `key`, or else a fresh GET of `url` read as JSON, the
// whole exchange bounded by the settings' total time-out or `max_total` when shorter.
std::expected<WebAnswer, WebFailure> web_answer(QueryCache* cache, const std::string& key, const std::string& url,
                                                const std::optional<std::string>& json_body = std::nullopt,
                                                std::optional<std::chrono::milliseconds> max_total = std::nullopt);
// A service's answer body read as JSON; refused when nested deeper than any
// answer the services send (see text/json_depth.h) or not JSON.
std::expected<nlohmann::json, std::string> parse_answer(std::string_view body);
QueryError query_error(const WebFailure& failure);
}  // namespace detail

// Answers that their client accepted, held back until the caller accepts them too.
class PendingStores {
 public:
  void hold(QueryCache& cache, std::string key, nlohmann::ordered_json document);
  // Writes every held answer to its cache, in order; a failed write is not reported.
  void commit();

 private:
  struct Entry {
    QueryCache* cache;
    std::string key;
    nlohmann::ordered_json document;
  };
  std::vector<Entry> entries_;
};

namespace detail {
// Stores a fresh answer once its client accepted it: now, or with `pending`
// when the caller's own checks are still to come.
void store_answer(QueryCache* cache, const std::string& key, const WebAnswer& answer, PendingStores* pending);
}  // namespace detail

// --- MPC observation service -------------------------------------------------
// One ADES data-frame row per observation, designations concatenated; the 18
// numeric members given as text are turned into numbers (null when not finite).
std::expected<std::vector<nlohmann::json>, MpcQueryError> query_mpc_observations(
    std::span<const std::string> designations, QueryCache* cache, PendingStores* pending = nullptr);
// The rows of one answer document (also the fuzzed reader).
std::expected<std::vector<nlohmann::json>, MpcQueryError> mpc_rows(const nlohmann::json& document,
                                                                   std::string_view designation);

// --- Small-body radar astrometry ----------------------------------------------
// One object per measurement, keyed by the answer's field names.
std::expected<std::vector<nlohmann::json>, QueryError> query_sb_radar(std::span<const std::string> designations,
                                                                      QueryCache* cache,
                                                                      PendingStores* pending = nullptr);
std::expected<std::vector<nlohmann::json>, QueryError> radar_rows(const nlohmann::json& document,
                                                                  std::string_view designation);

// --- Small-body database --------------------------------------------------------
// One Cometary row per name (ecliptic J2000, about the Sun, TDB), with its
// covariance, non-gravitational, radiation-pressure and photometric blocks.
// A covariance whose epoch differs from the orbit's is left off, with a warning.
struct SbdbOrbits {
  orbits::Orbits table;
  std::vector<std::string> warnings;
};
std::expected<SbdbOrbits, QueryError> query_sbdb_orbit(std::span<const std::string> names, QueryCache* cache,
                                                       PendingStores* pending = nullptr);

// One answer read into a one-row table (also the fuzzed reader); warnings are
// appended to `warnings`.
std::expected<orbits::Orbits, QueryError> sbdb_orbit_from_answer(const nlohmann::json& answer,
                                                                 std::vector<std::string>& warnings);

// --- Horizons ---------------------------------------------------------------------
struct HorizonsEphemerisRow {
  std::string id;
  std::string observatory_code;
  std::optional<std::string> target_name;
  time::Epoch epoch;  // TDB, converted from the answer's TT
  double ra = 0.0, dec = 0.0;              // rad
  double range = 0.0, range_rate = 0.0;    // AU, AU/day
  double ra_rate = 0.0, dec_rate = 0.0;    // rad/day (dRA/dt, not times cos Dec)
  std::optional<double> light_time;        // days
  std::optional<double> phase_angle;       // rad
  std::optional<double> elongation;        // rad
  std::optional<double> heliocentric_distance;  // AU
  std::optional<double> magnitude;
};

// Observer ephemerides of each name seen from `observatory_code` at the MJD TT `times`.
std::expected<std::vector<HorizonsEphemerisRow>, QueryError> query_horizons_ephemeris(
    std::span<const std::string> names, std::string_view observatory_code, std::span<const double> times,
    QueryCache* cache, PendingStores* pending = nullptr);
// The rows of one answer's `result` text (also the fuzzed reader).
std::expected<std::vector<HorizonsEphemerisRow>, QueryError> horizons_ephemeris_rows(
    std::string_view result, std::string_view name, std::string_view observatory_code);

struct HorizonsVectors {
  std::array<double, 3> position{};
  std::array<double, 3> velocity{};
};
// The last state of a vectors answer's table, in the answer's units.
std::expected<HorizonsVectors, QueryError> parse_horizons_vectors(std::string_view result);
// Barycentric ICRF state of `command` at `epoch_mjd_tdb`, in AU and AU/day.
std::expected<HorizonsVectors, QueryError> query_horizons_vectors(std::string_view command, double epoch_mjd_tdb,
                                                                  QueryCache* cache);

}  // namespace korvanis::data
