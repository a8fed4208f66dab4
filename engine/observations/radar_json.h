// One record of the radar astrometry service's answer (a JSON object keyed by
// the service's field names) as a radar observation record.
//
// "units" "us" makes a delay (value read in microseconds, kept in seconds; its
// sigma stays in microseconds), "Hz" a Doppler shift in hertz. Station numbers
// map to MPC codes through a fixed table. Every defect of a record (a missing,
// unreadable or non-finite value, a sigma, frequency or delay that is not
// positive, an epoch that names no instant, an unknown station) gives nothing;
// the caller reports the record by its index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "observations/records.h"

namespace korvanis::observations {

std::optional<RadarObservation> radar_observations_from_json(const nlohmann::json& record);

// A JSON number, or a text holding a decimal real, as a finite double.
std::optional<double> json_number_field(const nlohmann::json& object, std::string_view key);
// A JSON integer that fits 64 bits, or a text holding a signed decimal integer.
std::optional<std::int64_t> json_integer_field(const nlohmann::json& object, std::string_view key);
// "2003-01-31 12:00:00" -> "2003-01-31T12:00:00Z": trimmed, first blank to 'T', 'Z' appended.
std::string epoch_to_iso(std::string_view text);
// The MPC code of a radar station number ("251" for -1, ...), or none.
std::optional<std::string_view> radar_station_code(std::int64_t number);

}  // namespace korvanis::observations
