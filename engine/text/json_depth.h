// The nesting depth of a JSON text, measured without parsing it.
//
// The JSON library parses iteratively, but copying, comparing and writing a
// value recurse once per level: a text nested a few hundred thousand levels
// deep overflows the stack there. Every JSON text that comes from outside the
// process (service answers, cache entries, files) is measured first and
// refused past a bound far above what any of them holds legitimately.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvanis::text {

// Deepest nesting of objects and arrays that outside JSON may have. The
// services' answers and the engine's files nest at most six levels.
inline constexpr std::size_t kMaxJsonNesting = 64;

// Why `json` may not be parsed: "JSON nested deeper than 64 levels (at byte
// N)"; none when its brackets, outside strings, never open deeper than
// `max_depth`. Malformed texts are left to the parser.
std::optional<std::string> json_nesting_refusal(std::string_view json, std::size_t max_depth = kMaxJsonNesting);

}  // namespace korvanis::text
