// Feeds arbitrary bytes, read as JSON, to the radar service reader: each object
// (the value itself, or each element of an array) gives a finite radar record
// with known station codes, or nothing, never a fault.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "observations/radar_json.h"

namespace {

void check(const nlohmann::json& record) {
  auto o = korvanis::observations::radar_observations_from_json(record);
  if (!o) return;
  if (!std::isfinite(o->value) || !std::isfinite(o->rms) || !std::isfinite(o->frq)) std::abort();
  if (o->trx.size() != 3 || o->rcv.size() != 3 || o->obs_time.empty() || o->obs_time.back() != 'Z') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  check(json);
  if (json.is_array()) {
    for (const auto& element : json) check(element);
  }
  return 0;
}
