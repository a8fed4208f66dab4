// UTF-8 validation with the error texts the C boundary reports, and lossy decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvanis::text {

struct Utf8Error {
  // Bytes before the first invalid sequence.
  std::size_t valid_up_to = 0;
  // Length of the maximal invalid subpart (1 to 3); none when the text ends
  // inside a sequence that could still have been completed.
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string to_string() const;
  bool operator==(const Utf8Error&) const = default;
};

// The text itself when it is valid UTF-8 (surrogates and overlong forms are not).
std::expected<std::string_view, Utf8Error> validate_utf8(std::string_view bytes);

inline bool is_utf8(std::string_view bytes) { return validate_utf8(bytes).has_value(); }

// Every maximal invalid subpart replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace korvanis::text
