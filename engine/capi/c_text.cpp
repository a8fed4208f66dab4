/*
 * Turns engine texts into C strings for the host and checks the texts a host passes in. Outgoing
 * fields go through owned_text, with owned_text_or_null settling the empty case first, and
 * warnings are joined into one string before copying.
 */
#include "capi/c_text.h"

#include "capi/error_state.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::capi {

std::expected<char*, std::string> owned_text(std::string_view field, std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(text::fill("{} holds a NUL byte at index {}, which a C string cannot carry", field,
                                      text::integer(nul)));
  }
  return c_string(text);
}

std::expected<char*, std::string> owned_text_or_null(std::string_view field, std::string_view text) {
  // Null is a success value here, so callers must test the expected and not the pointer.
  if (text.empty()) return nullptr;
  return owned_text(field, text);
}

std::expected<std::string_view, std::string> utf8_argument(const char* argument, std::string_view label) {
  if (argument == nullptr) return std::unexpected(text::fill("{}: null string pointer", label));
  const std::string_view bytes(argument);
  if (auto valid = text::validate_utf8(bytes); !valid) {
    return std::unexpected(text::fill("{}: invalid UTF-8: {}", label, valid.error().to_string()));
  }
  // The view points into the host's own memory and is valid only as long as that string is.
  return bytes;
}

char* warning_lines(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return nullptr;
  std::string joined;
  for (const std::string& w : warnings) {
    if (!joined.empty()) joined += '\n';
    joined += w;
  }
  return c_string(joined);
}

}  // namespace korvanis::capi
