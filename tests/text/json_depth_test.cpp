// The nesting bound on outside JSON: brackets count only outside strings, an
// escaped quote does not end a string, and the bound itself is allowed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/json_depth.h"

namespace korvanis::text {
namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
  const struct {
    std::string json;
    std::optional<std::string> refusal;
  } cases[] = {
      {nested(64), std::nullopt},
      {nested(65), "JSON nested deeper than 64 levels (at byte 64)"},
      {"{\"a\":" + nested(63) + "}", std::nullopt},
      {"{\"a\":" + nested(64) + "}", "JSON nested deeper than 64 levels (at byte 68)"},
      // Brackets inside a string, also after an escaped quote or backslash.
      {"[\"" + std::string(100, '[') + "\"]", std::nullopt},
      {"[\"\\\"" + std::string(100, '{') + "\"]", std::nullopt},
      {"[\"\\\\\", " + nested(64) + "]", "JSON nested deeper than 64 levels (at byte 70)"},
      // Levels closed and opened again never add up; stray closers do not go below zero.
      {nested(40) + nested(40) + "]]]]" + nested(64), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nesting_refusal(c.json), c.refusal) << c.json.substr(0, 80);
  }
  EXPECT_EQ(json_nesting_refusal(nested(3), 2), "JSON nested deeper than 2 levels (at byte 2)");
}

}  // namespace
}  // namespace korvanis::text
