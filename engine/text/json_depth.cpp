/*
 * Scans the text once, byte by byte, counting open brackets outside strings without building a
 * value or matching bracket kinds.
 */
#include "text/json_depth.h"

namespace korvanis::text {

std::optional<std::string> json_nesting_refusal(std::string_view json, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return "JSON nested deeper than " + std::to_string(max_depth) + " levels (at byte " + std::to_string(i) + ")";
        }
        break;
      case ']':
      case '}':
        // A stray closer at depth zero is skipped, because the unsigned count would wrap to a huge
        // number; "]]{}" passes.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace korvanis::text
