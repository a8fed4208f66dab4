// Number parsing for the engine's text inputs: an optional sign (including '+'),
// "inf", "infinity" and "nan" in any case for reals, and no surrounding white space.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvanis::text {

enum class ParseFloatError {
  Empty,    // "cannot parse float from empty string"
  Invalid,  // "invalid float literal"
};

enum class ParseIntError {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  PosOverflow,   // "number too large to fit in target type"
  NegOverflow,   // "number too small to fit in target type"
};

std::string to_string(ParseFloatError e);
std::string to_string(ParseIntError e);

// Reads a real; out-of-range magnitudes become infinities or zeros as the
// nearest representable value, never an error.
std::expected<double, ParseFloatError> parse_double(std::string_view s);

// Reads a decimal integer of the given width, with an optional '+' or '-'.
std::expected<std::int64_t, ParseIntError> parse_i64(std::string_view s);
std::expected<std::uint64_t, ParseIntError> parse_u64(std::string_view s);
std::expected<std::int32_t, ParseIntError> parse_i32(std::string_view s);
std::expected<std::uint32_t, ParseIntError> parse_u32(std::string_view s);

}  // namespace korvanis::text
