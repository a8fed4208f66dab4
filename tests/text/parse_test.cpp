/*
 * Fixes which strings the number parsers accept, the values they yield and the error each refusal
 * carries. The floating-point tests cover accepted and refused spellings apart, and the integer
 * test does both around the limits of the 32-bit and 64-bit types. Results hold either a value or
 * an error kind, and to_string turns that kind into the message that is checked.
 */
#include "text/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "math/constants.h"

namespace korvanis::text {
namespace {

using math::kInf;

// Out-of-range magnitudes are not errors: 1e400 becomes infinity and 1e-400 becomes zero. A zero
// mantissa stays zero however large its exponent.
TEST(ParseDouble, AcceptedForms) {
  struct Case {
    const char* in;
    double value;
  } cases[] = {
      {"0", 0.0},         {"+1.5", 1.5},       {"-2", -2.0},        {"1.", 1.0},           {".5", 0.5},
      {"1e3", 1000.0},    {"1E+3", 1000.0},    {"2.5e-7", 2.5e-7},  {"-0.0", -0.0},        {"inf", kInf},
      {"+Infinity", kInf}, {"-INF", -kInf},    {"iNfInItY", kInf},  {"1e400", kInf},       {"-1e400", -kInf},
      {"1e-400", 0.0},    {"4.9e-324", 5e-324}, {"0.30000000000000004", 0.30000000000000004},
      {"000123.4500", 123.45}, {"0e99999999999999999", 0.0},
  };
  for (const auto& c : cases) {
    auto r = parse_double(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.value) << c.in;
    // -0.0 and 0.0 compare equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(*r), std::signbit(c.value)) << c.in;
    // A field is its own characters, whatever follows it in memory.
    const std::string followed = std::string(c.in) + "9";
    // The view leaves out the added 9. For "1e3" the memory holds "1e39", and a parser that read
    // on to the terminator would return the wrong number.
    const auto within = parse_double(std::string_view(followed).substr(0, followed.size() - 1));
    ASSERT_TRUE(within.has_value()) << c.in;
    EXPECT_EQ(*within, c.value) << c.in;
  }
  // NaN is unequal even to itself, so these spellings cannot go in the table above.
  for (const char* nan : {"nan", "NaN", "+NAN", "-nan"}) {
    auto r = parse_double(nan);
    ASSERT_TRUE(r.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*r)) << nan;
  }
}

TEST(ParseDouble, RefusedForms) {
  EXPECT_EQ(parse_double("").error(), ParseFloatError::Empty);
  // Spaces are not trimmed, an exponent needs digits, and non-ASCII digits are refused. Unlike the
  // empty string, these share one message.
  for (const char* bad : {" 1", "1 ", "+", "-", ".", "e5", "1e", "1e+", "1.2.3", "0x10", "nan(1)", "infinit",
                          "1,5", "--1", "+-1", "1_000", "inf ", "١"}) {
    auto r = parse_double(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(to_string(r.error()), "invalid float literal") << bad;
  }
  EXPECT_EQ(to_string(ParseFloatError::Empty), "cannot parse float from empty string");
}

TEST(ParseInteger, Table) {
  EXPECT_EQ(parse_i64("+42").value(), 42);
  // The minimum's magnitude is one more than the maximum, so a parser that built a positive value
  // and then negated it would fail here.
  EXPECT_EQ(parse_i64("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_i64("9223372036854775807").value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_i64("9223372036854775808").error(), ParseIntError::PosOverflow);
  EXPECT_EQ(parse_i64("-9223372036854775809").error(), ParseIntError::NegOverflow);
  EXPECT_EQ(parse_u64("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_u64("18446744073709551616").error(), ParseIntError::PosOverflow);
  // For an unsigned type the minus sign itself is the invalid digit; it is not reported as a
  // negative overflow.
  EXPECT_EQ(parse_u64("-1").error(), ParseIntError::InvalidDigit);
  EXPECT_EQ(parse_u32("+7").value(), 7u);
  // 2147483648 fits in 64 bits, so this checks the limit of the narrower type.
  EXPECT_EQ(parse_i32("2147483648").error(), ParseIntError::PosOverflow);
  EXPECT_EQ(parse_i32("-2147483648").value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_i64("007").value(), 7);
  EXPECT_EQ(parse_i64("").error(), ParseIntError::Empty);
  // A sign with no digits after it counts as an invalid digit, not as an empty string.
  for (const char* bad : {"+", "-", " 1", "1 ", "1.0", "1e3", "++1", "0x1"}) {
    EXPECT_EQ(parse_i64(bad).error(), ParseIntError::InvalidDigit) << bad;
  }
  EXPECT_EQ(to_string(ParseIntError::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(to_string(ParseIntError::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(to_string(ParseIntError::PosOverflow), "number too large to fit in target type");
  EXPECT_EQ(to_string(ParseIntError::NegOverflow), "number too small to fit in target type");
}

}  // namespace
}  // namespace korvanis::text
