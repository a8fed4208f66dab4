// The character classes of the observation readers, member by member: every
// code point against the white space that trimming removes, every byte against
// the line ends. A class that loses or gains one member (a bound moved by one,
// a test dropped) shows here whichever member it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observations/lines.h"
#include "support/unicode_space.h"

namespace korvanis::observations {
namespace {

using korvanis::testing::unicode_white_space;
using korvanis::testing::utf8;

// Every code point, at either end and between two fields: white space is
// trimmed and separates fields, anything else stays part of the text.
TEST(CharacterClasses, TrimmingRemovesExactlyTheUnicodeWhiteSpace) {
  std::vector<std::string_view> fields;
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF && mismatches < 10; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string c = utf8(cp);
    const bool space = unicode_white_space(cp);
    const std::string both = c + "x" + c;
    const std::string want = space ? "x" : both;
    const std::string got(detail::trim(both));
    const std::string lead(detail::trim_start(c + "x"));
    const std::string lead_want = space ? "x" : c + "x";
    detail::split_whitespace("a" + c + "b", fields);
    const std::size_t want_fields = space ? 2 : 1;
    if (got != want || lead != lead_want || fields.size() != want_fields) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp) << ": trim gives " << got.size()
                    << " bytes, trim_start " << lead.size() << ", fields " << fields.size()
                    << (space ? " (white space)" : " (not white space)");
      ++mismatches;
    }
    // A multi-byte space is found whole at the end, not by a trailing byte alone.
    EXPECT_EQ(detail::trailing_space_length("x" + c), space ? c.size() : 0) << std::hex << static_cast<std::uint32_t>(cp);
  }
  // Runs of white space are removed whole, from both ends.
  EXPECT_EQ(detail::trim("\t \xe3\x80\x80 a b\r\n\xc2\xa0 "), "a b");
  EXPECT_EQ(detail::trim(" \t\n"), "");
}

// Lines end at LF, CR LF or a lone CR, and at nothing else.
TEST(CharacterClasses, LinesEndAtLineFeedsAndCarriageReturnsOnly) {
  for (int b = 0; b < 256; ++b) {
    const std::string text = std::string("ab") + static_cast<char>(b) + "cd";
    detail::LineCursor cursor(text);
    std::vector<std::string> lines;
    std::string_view line;
    while (cursor.next(line)) lines.emplace_back(line);
    if (b == '\n' || b == '\r') {
      EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd"})) << "byte " << b;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{text}) << "byte " << b;
    }
  }
  const struct {
    std::string_view text;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb", {"a", "b"}},       {"a\n\rb", {"a", "", "b"}},  {"a\r\rb", {"a", "", "b"}},
      {"a\n", {"a"}},               {"a\r\n", {"a"}},            {"\n", {""}},
      {"a\r\n\r\nb", {"a", "", "b"}}, {"", {}},                  {"\r", {""}},
  };
  for (const auto& c : cases) {
    detail::LineCursor cursor(c.text);
    std::vector<std::string> lines;
    std::string_view line;
    while (cursor.next(line)) lines.emplace_back(line);
    EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(std::string(c.text));
    EXPECT_EQ(cursor.number(), c.lines.size());
  }
}

}  // namespace
}  // namespace korvanis::observations
