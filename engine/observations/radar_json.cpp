/*
 * Turns one JSON object of a radar measurement into a radar record, or into nothing at the first
 * required field that fails. The record builder leans on two tolerant field readers that accept a
 * JSON number or its text form, then on a station table and an epoch rewriter whose result must
 * parse as a UTC instant. No state is kept between records, and a failure carries no reason, so a
 * caller learns only that the record was refused.
 */
#include "observations/radar_json.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "observations/lines.h"
#include "text/parse.h"
#include "time/epoch.h"

namespace korvanis::observations {

// A missing key, a value of another JSON type and an unreadable text all end as the same empty
// result, so callers need a single test.
std::optional<double> json_number_field(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  std::optional<double> v;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    auto parsed = text::parse_double(detail::trim(it->get_ref<const std::string&>()));
    if (parsed) v = *parsed;
  }
  // "nan" and "inf" texts parse as numbers but are no measurement.
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// A value stored as a floating number gives nothing, even a whole one such as 14.0; the text "-14"
// gives -14.
std::optional<std::int64_t> json_integer_field(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The library counts unsigned values as integers too, hence the second test. Its parser stores
  // -14 as signed and 14 as unsigned, and only the unsigned form can exceed the signed range.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // 9223372036854775807 still passes; one more would not survive the cast below and is refused.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_string()) {
    auto parsed = text::parse_i64(detail::trim(it->get_ref<const std::string&>()));
    if (parsed) return *parsed;
  }
  return std::nullopt;
}

std::string epoch_to_iso(std::string_view text) {
  std::string out(detail::trim(text));
  if (auto blank = out.find(' '); blank != std::string::npos) out[blank] = 'T';
  out.push_back('Z');
  return out;
}

std::optional<std::string_view> radar_station_code(std::int64_t number) {
  switch (number) {
    case -1: return "251";
    case -2: return "254";
    case -9: return "256";
    case -13: return "252";
    case -14: return "253";
    case -25: return "257";
    case -38: return "255";
    default: return std::nullopt;
  }
}

std::optional<RadarObservation> radar_observations_from_json(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto units = record.find("units");
  if (units == record.end() || !units->is_string()) return std::nullopt;
  const std::string& u = units->get_ref<const std::string&>();
  // Case matters here, and after this test anything that is not "us" must be "Hz", which the
  // choice of kind below relies on.
  if (u != "us" && u != "Hz") return std::nullopt;
  RadarObservation o;
  o.kind = u == "us" ? RadarKind::Delay : RadarKind::Doppler;
  auto value = json_number_field(record, "value");
  auto sigma = json_number_field(record, "sigma");
  // A delay is positive and an uncertainty too; a Doppler shift takes either sign.
  if (!value || !sigma || !(*sigma > 0.0) || (o.kind == RadarKind::Delay && !(*value > 0.0))) return std::nullopt;
  // 12000000 microseconds become 12 seconds, while the sigma on the next line is stored as read;
  // code combining the two must convert one of them.
  o.value = o.kind == RadarKind::Delay ? *value * 0.000001 : *value;
  o.rms = *sigma;
  // The designation is optional: when absent or not a text, `perm_id` stays empty and the record
  // is still accepted.
  if (auto des = record.find("des"); des != record.end() && des->is_string()) {
    o.perm_id = des->get<std::string>();
  }
  auto xmit = json_integer_field(record, "xmit");
  if (!xmit) return std::nullopt;
  auto trx = radar_station_code(*xmit);
  if (!trx) return std::nullopt;
  auto rcvr = json_integer_field(record, "rcvr");
  if (!rcvr) return std::nullopt;
  auto rcv = radar_station_code(*rcvr);
  if (!rcv) return std::nullopt;
  o.trx = std::string(*trx);
  o.rcv = std::string(*rcv);
  auto epoch = record.find("epoch");
  if (epoch == record.end() || !epoch->is_string()) return std::nullopt;
  o.obs_time = epoch_to_iso(epoch->get_ref<const std::string&>());
  // The text is parsed only as a check and the result dropped; the record keeps the rewritten
  // text.
  if (!time::Epoch::from_iso_utc(o.obs_time)) return std::nullopt;
  auto freq = json_number_field(record, "freq");
  if (!freq || !(*freq > 0.0)) return std::nullopt;
  o.frq = *freq;
  // Other values leave `com` absent, which differs from false: "P" is the only text that sets
  // false.
  if (auto bp = record.find("bp"); bp != record.end() && bp->is_string()) {
    const std::string& b = bp->get_ref<const std::string&>();
    if (b == "C") o.com = true;
    if (b == "P") o.com = false;
  }
  return o;
}

}  // namespace korvanis::observations
