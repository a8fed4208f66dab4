// Strict reading of the small JSON records the data module keeps on disk.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace korvanis::data::detail {

// The JSON object in `text`, or none when the text is not exactly one JSON
// object (white space aside) or a member of the object occurs twice.
std::optional<nlohmann::ordered_json> parse_object(std::string_view text);

}  // namespace korvanis::data::detail
