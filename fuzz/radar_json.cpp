// Feeds arbitrary bytes, read as the radar client reads its answers, to the radar service reader: each object
// (the value itself, or each element of an array) gives a finite radar record
// with known station codes, or nothing, never a fault.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "data/web_clients.h"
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
  auto parsed = korvanis::data::detail::parse_answer(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const nlohmann::json& json = *parsed;
  check(json);
  if (json.is_array()) {
    for (const auto& element : json) check(element);
  }
  return 0;
}
