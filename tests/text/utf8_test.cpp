#include "text/utf8.h"

#include <gtest/gtest.h>

namespace korvanis::text {
namespace {

TEST(Utf8, ValidTexts) {
  for (std::string_view s : {std::string_view(""), std::string_view("ascii"), std::string_view("\xc3\xa9"),
                             std::string_view("\xe2\x82\xac"), std::string_view("\xf0\x9f\x9a\x80"),
                             std::string_view("\xef\xbf\xbf"), std::string_view("\xf4\x8f\xbf\xbf"),
                             std::string_view("nul\0inside", 10)}) {
    auto r = validate_utf8(s);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, s);
    EXPECT_EQ(decode_lossy(s), s);
  }
}

// Each case: bytes, the error text, and the lossy decoding (each maximal
// invalid subpart becomes one U+FFFD, written here as '?').
TEST(Utf8, InvalidTexts) {
  struct Case {
    std::string_view bytes;
    const char* error;
    const char* lossy;
  } cases[] = {
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0", "?"},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2", "ab?"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0", "??"},       // overlong lead
      {"\xe0\x80\xaf", "invalid utf-8 sequence of 1 bytes from index 0", "???"},  // overlong 3-byte
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "???"},  // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", "????"},  // above U+10FFFF
      {"\xf5\x80", "invalid utf-8 sequence of 1 bytes from index 0", "??"},
      {"x\xe2\x82y", "invalid utf-8 sequence of 2 bytes from index 1", "x?y"},
      {"\xf0\x9f\x9a" "A", "invalid utf-8 sequence of 3 bytes from index 0", "?A"},
      {"\xc3" "A", "invalid utf-8 sequence of 1 bytes from index 0", "?A"},
      {"abc\xe2\x82", "incomplete utf-8 byte sequence from index 3", "abc?"},
      {"\xf0\x9f", "incomplete utf-8 byte sequence from index 0", "?"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0", "?"},
      {"\xe2\x82\xac\xe2\x82", "incomplete utf-8 byte sequence from index 3", "\xe2\x82\xac?"},
  };
  for (const auto& c : cases) {
    auto r = validate_utf8(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    std::string expected;
    for (const char* p = c.lossy; *p; ++p) {
      if (*p == '?') expected += "\xef\xbf\xbd";
      else expected += *p;
    }
    EXPECT_EQ(decode_lossy(c.bytes), expected);
  }
}

}  // namespace
}  // namespace korvanis::text
