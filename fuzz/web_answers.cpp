// Feeds arbitrary bytes to the readers of the web services' answers: as JSON
// to the MPC, radar and small-body database readers, and as text to the
// Horizons observer-table and vectors readers. Each gives rows or an error,
// never a fault; rows read from a table carry finite epochs and angles.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "data/web_clients.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = korvanis::data;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rows = d::horizons_ephemeris_rows(text, "x", "500")) {
    for (const auto& row : *rows) {
      if (!std::isfinite(row.epoch.mjd) || !std::isfinite(row.ra) || !std::isfinite(row.dec)) std::abort();
    }
  }
  (void)d::parse_horizons_vectors(text);
  auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  (void)d::mpc_rows(json, "x");
  (void)d::radar_rows(json, "x");
  std::vector<std::string> warnings;
  if (auto orbit = d::sbdb_orbit_from_answer(json, warnings)) {
    if (orbit->size() != 1) std::abort();
  }
  return 0;
}
