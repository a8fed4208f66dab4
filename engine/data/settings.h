// Where the data files come from and how long their requests may take.
//
// Every server is a setting so that a deployment (or a test) can point the data
// manager at a mirror; only the paths below each base are fixed by the catalogue.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvanis::data {

// Scheme and host of each data server, without a trailing slash.
struct ServerBases {
  std::string planetary_kernels = "https://naif.jpl.nasa.gov";
  std::string earth_gravity = "https://icgem.gfz-potsdam.de";
  std::string small_bodies = "https://ssd.jpl.nasa.gov";
  std::string observatory_codes = "https://minorplanetcenter.net";
  std::string planetary_gravity = "https://pds-geosciences.wustl.edu";
  std::string mercury_gravity = "https://pgda.gsfc.nasa.gov";
};

struct HttpSettings {
  using ms = std::chrono::milliseconds;
  // Certificate roots for the TLS checks (which are always on); none: the system's roots.
  std::optional<std::filesystem::path> ca_bundle;
  // Change check (HEAD).
  ms check_connect{5'000};
  ms check_total{10'000};
  // Download (GET), phase by phase.
  ms resolve{10'000};
  ms connect{5'000};
  ms send{10'000};
  ms response_head{30'000};
  // Body: a first download has no expected length and gets `body_unknown_length`;
  // otherwise length / `body_min_rate` seconds, never under `body_floor`.
  ms body_unknown_length{21'600'000};
  ms body_floor{120'000};
  std::uint64_t body_min_rate = 4096;  // bytes per second
};

// The web services an orbit or its observations are fetched from: their bases
// (scheme and host, no trailing slash; the paths are fixed by each client) and
// the limits of every request. The clients read one process-wide copy
// (data/web_services.h) so that a deployment or a test can point them elsewhere.
struct WebServiceSettings {
  using ms = std::chrono::milliseconds;
  std::string horizons = "https://ssd.jpl.nasa.gov";
  std::string small_body_database = "https://ssd-api.jpl.nasa.gov";
  std::string radar_astrometry = "https://ssd-api.jpl.nasa.gov";
  std::string observations = "https://data.minorplanetcenter.net";
  // Certificate roots for the TLS checks (always on); none: the system's roots.
  std::optional<std::filesystem::path> ca_bundle;
  // Resolution and connection; then the whole exchange, body included.
  ms connect{10'000};
  ms total{60'000};
  // Larger answers are refused while they arrive (a whole MPC history of a
  // well-observed comet is a few tens of MiB).
  std::uint64_t max_body_bytes = 256ull << 20;
};

struct DataSettings {
  ServerBases servers;
  HttpSettings http;
};

}  // namespace korvanis::data
