// Feeds arbitrary bytes to the readers of the web services' answers: as JSON
// to the MPC, radar and small-body database readers, and as text to the
// Horizons observer-table and vectors readers, as the clients read them. Each
// gives rows or an error, never a fault; rows read from a table carry finite
// epochs and angles; a text nested deeper than any answer is refused.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
  // The same input buried under more levels than any answer has: refused
  // while read, before anything recurses into it.
  const std::size_t levels = 100000 + size % 1000;
  std::string deep(levels, '[');
  deep.append(text);
  deep.append(levels, ']');
  if (d::detail::parse_answer(deep)) std::abort();
  auto parsed = d::detail::parse_answer(text);
  if (!parsed) return 0;
  const nlohmann::json& json = *parsed;
  (void)d::mpc_rows(json, "x");
  (void)d::radar_rows(json, "x");
  std::vector<std::string> warnings;
  if (auto orbit = d::sbdb_orbit_from_answer(json, warnings)) {
    if (orbit->size() != 1) std::abort();
  }
  return 0;
}
