#include "capi/c_text.h"

#include "capi/error_state.h"
#include "text/format.h"

namespace korvanis::capi {

std::expected<char*, std::string> owned_text(std::string_view field, std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(text::fill("{} holds a NUL byte at index {}, which a C string cannot carry", field,
                                      text::integer(nul)));
  }
  return c_string(text);
}

std::expected<char*, std::string> owned_text_or_null(std::string_view field, std::string_view text) {
  if (text.empty()) return nullptr;
  return owned_text(field, text);
}

}  // namespace korvanis::capi
