/*
 * Checks strict UTF-8 validation together with lossy decoding, which must agree on where a text
 * goes wrong. Small tables give the error wording and the replacement characters for chosen byte
 * sequences. A broad sweep then writes the verdict and decoded bytes for each generated sequence
 * to a temporary file and has a Python script compare them with its own decoder.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "support/command_output.h"

namespace korvanis::text {
namespace {

// Includes the highest three-byte and four-byte code points, U+FFFF and U+10FFFF. The last text
// gives its length of 10 so that the bytes after the nul are part of it.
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
  // Some literals are split before "A", because a hex escape takes in as many hex digits as follow
  // and would swallow the letter.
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
    // An error is "invalid" when a later byte rules the sequence out, and "incomplete" when the
    // text merely stops too soon. In "x\xe2\x82y" the two bytes from index 1 form a good start
    // that y breaks, so the length is 2 and one replacement results. In "\xc0\xaf" neither byte
    // can start a character, so each is replaced on its own.
    auto r = validate_utf8(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    std::string expected;
    // Expands each '?' to the three bytes of U+FFFD; the other bytes are copied.
    for (const char* p = c.lossy; *p; ++p) {
      if (*p == '?') expected += "\xef\xbf\xbd";
      else expected += *p;
    }
    EXPECT_EQ(decode_lossy(c.bytes), expected);
  }
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable matters: a signed char from 0x80 up would give a negative index.
  for (unsigned char b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// Every lead byte before every second byte, each followed by nothing, by the
// edges of the continuation range and by one byte either side of it, and by a
// plain character: every class and every bound of the validator, checked
// verdict, index and lossy text against CPython's decoder.
TEST(Utf8, EveryLeadAndSecondByteAgreesWithCPython) {
  const std::string_view tails[] = {"", "\x80", "\xbf", "\x7f", "\xc0", "\x80\x80", "\xbf\xbf",
                                    "\x80\x7f", "\xbf\xc0", "\x80\x80" "A"};
  const auto path = std::filesystem::temp_directory_path() / ("korvanis_utf8_" + std::to_string(::getpid()) + ".txt");
  // Counts the records for the comparison at the end: 256 * 256 * 10 tails = 655360.
  std::size_t written = 0;
  {
    // The stream closes with this block, so the file is complete before the script reads it.
    std::ofstream out(path);
    std::string bytes;
    for (int lead = 0; lead < 256; ++lead) {
      for (int second = 0; second < 256; ++second) {
        for (std::string_view tail : tails) {
          bytes = {static_cast<char>(lead), static_cast<char>(second)};
          bytes += tail;
          const auto r = validate_utf8(bytes);
          // error_len is set only for an invalid sequence, and its absence marks a truncated one.
          // The bytes c3 41 give "invalid:0:1", and e2 82 alone gives "incomplete:0".
          std::string verdict = "ok";
          if (!r && r.error().error_len)
            verdict = "invalid:" + std::to_string(r.error().valid_up_to) + ":" + std::to_string(*r.error().error_len);
          else if (!r)
            verdict = "incomplete:" + std::to_string(r.error().valid_up_to);
          // Hex keeps newlines, spaces and nuls in the test bytes from breaking the line format.
          // One record reads "e282 incomplete:0 efbfbd".
          out << hex(bytes) << ' ' << verdict << ' ' << hex(decode_lossy(bytes)) << '\n';
          ++written;
        }
      }
    }
  }
  const std::string reply = korvanis::testing::python_output("tests/text/utf8_reference.py", path.string());
  std::filesystem::remove(path);
  const auto tally = korvanis::testing::parse_tally(reply);
  // Equal counts show that the script compared each record written, so zero mismatches covers the
  // whole sweep.
  EXPECT_EQ(tally.cases, written);
  EXPECT_EQ(tally.mismatches, 0u);
}

}  // namespace
}  // namespace korvanis::text
