/*
 * Parses a text into a single JSON object, turning each refusal into an empty result instead of a
 * parse exception.
 */
#include "data/json_object.h"

#include <set>
#include <string>

#include "text/json_depth.h"

namespace korvanis::data::detail {

std::optional<nlohmann::ordered_json> parse_object(std::string_view text) {
  using json = nlohmann::ordered_json;
  // nlohmann keeps the last of repeated members; the records refuse them instead.
  std::set<std::string> top_level_keys;
  bool duplicate = false;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      // Keys of the outer object arrive at depth 1; repeats inside nested objects are not checked.
      if (!top_level_keys.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  // Runs before the parser, so refused nesting never reaches it.
  if (text::json_nesting_refusal(text)) return std::nullopt;
  json value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace korvanis::data::detail
