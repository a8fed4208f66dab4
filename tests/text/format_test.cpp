/*
 * Pins down the exact text that the formatting functions give for doubles, strings and composite
 * values. Most tests walk a table of inputs and literal expected strings. Two go further: random
 * doubles are rendered and read back through parse_double, and a sweep over the code points writes
 * the ranges that quoted() alters to a temporary file, which a Python script compares with its own
 * Unicode data. The composite tests feed the output of one formatter into another, so they rest on
 * the number and string forms checked before them.
 */
#include "text/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <random>
#include <vector>

#include <unistd.h>

#include "math/constants.h"
#include "text/fault.h"
#include "text/parse.h"
#include "support/command_output.h"

namespace korvanis::text {
namespace {

using math::kInf;
using math::kNaN;

// One double with its expected text in three forms. A null plain means that the row skips that
// form.
struct RealCase {
  double x;
  const char* plain;
  const char* debug;
  const char* sci;
};

// The rows sit on both sides of the points where the debug form changes to an exponent: 1e-4 stays
// "0.0001" but 9.9e-5 keeps its exponent, and 9999999999999998 is written out while 1e16 is not.
// The plain form has no such switch, and the debug form adds ".0" to whole numbers.
TEST(RealForms, Table) {
  const RealCase cases[] = {
      {0.0, "0", "0.0", "0e0"},
      {-0.0, "-0", "-0.0", "-0e0"},
      {1.0, "1", "1.0", "1e0"},
      {2.0, "2", "2.0", "2e0"},
      {0.5, "0.5", "0.5", "5e-1"},
      {0.25, "0.25", "0.25", "2.5e-1"},
      {60000.0, "60000", "60000.0", "6e4"},
      {60000.5, "60000.5", "60000.5", "6.00005e4"},
      {2500.0, "2500", "2500.0", "2.5e3"},
      {1e-7, "0.0000001", "1e-7", "1e-7"},
      {1.5e-7, "0.00000015", "1.5e-7", "1.5e-7"},
      {1e-5, "0.00001", "1e-5", "1e-5"},
      {1e-4, "0.0001", "0.0001", "1e-4"},
      {9.9e-5, "0.000099", "9.9e-5", "9.9e-5"},
      {1e16, "10000000000000000", "1e16", "1e16"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0", "9.999999999999998e15"},
      {1e20, "100000000000000000000", "1e20", "1e20"},
      {-0.3, "-0.3", "-0.3", "-3e-1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "3.0000000000000004e-1"},
      {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333", "3.333333333333333e-1"},
      {-1234.5, "-1234.5", "-1234.5", "-1.2345e3"},
      {5e-324, nullptr, "5e-324", "5e-324"},  // plain form checked below
      {kNaN, "NaN", "NaN", "NaN"},
      {kInf, "inf", "inf", "inf"},
      {-kInf, "-inf", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so the trace is what tells which row failed.
    SCOPED_TRACE(c.debug);
    if (c.plain) {
      EXPECT_EQ(plain(c.x), c.plain);
    }
    EXPECT_EQ(debug(c.x), c.debug);
    EXPECT_EQ(sci(c.x), c.sci);
  }
}

// The digit 5 stands in the 324th decimal place, hence 323 zeros between the point and it.
TEST(RealForms, PlainFormOfTheSmallestSubnormal) {
  EXPECT_EQ(plain(5e-324), "0." + std::string(323, '0') + "5");
}

// Rounding works on the exact binary value, so only numbers such as 0.125 and 0.375 are true ties:
// 0.375 lies between 0.37 and 0.38 and takes the even 8. A negative number that rounds to zero
// keeps its sign, as -0.04 does.
TEST(RealForms, FixedDecimalsRoundTiesToEven) {
  struct Case {
    double x;
    int n;
    const char* text;
  } cases[] = {
      {0.125, 2, "0.12"},  // exact tie goes to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.15, 1, "0.1"},  // 0.1499999... in binary
      {1.0, 3, "1.000"},
      {-0.04, 1, "-0.0"},
      {123.456789, 5, "123.45679"},
      {1e20, 1, "100000000000000000000.0"},
      {kNaN, 3, "NaN"},
      {-kInf, 1, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.x, c.n), c.text) << c.x;
}

// The count is of digits after the mantissa's point: 1234.56 is 1.23456e3, which three decimals
// round to 1.235e3. A count of zero drops the point too, and infinity ignores the count.
TEST(RealForms, ExponentWithDecimals) {
  struct Case {
    double x;
    int n;
    const char* text;
  } cases[] = {
      {1234.56, 3, "1.235e3"}, {0.5, 3, "5.000e-1"}, {2.0, 2, "2.00e0"},     {1e32, 3, "1.000e32"},
      {0.00042, 3, "4.200e-4"}, {0.0, 1, "0.0e0"},   {-6.02e23, 2, "-6.02e23"}, {1e-300, 0, "1e-300"},
      {kInf, 2, "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(sci(c.x, c.n), c.text) << c.x;
}

TEST(RealForms, ShortestFormsReadBackExactly) {
  // A fixed seed gives the same bit patterns on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // Infinities and NaNs are left out. Many NaN bit patterns share the one text "NaN", so the
    // bitwise comparison below could not hold for them.
    if (!std::isfinite(x)) continue;
    for (const std::string& s : {plain(x), debug(x), sci(x)}) {
      auto back = parse_double(s);
      ASSERT_TRUE(back.has_value()) << s;
      // Comparing bytes also catches a lost sign on zero, which == would let through.
      ASSERT_EQ(std::memcmp(&*back, &x, sizeof x), 0) << s;
    }
    EXPECT_EQ(plain(x).find('e'), std::string::npos);
  }
}

TEST(TextForms, QuotedEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"it's", "\"it's\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out);
}

// Encodes one code point as one to four bytes, chosen by its size. It does not reject surrogates,
// so the caller has to skip them.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    // For U+00E9 the high bits give 0xc0 | 3 = 0xc3 and the low six give 0x80 | 0x29 = 0xa9.
    s += {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
  } else if (c < 0x10000) {
    s += {static_cast<char>(0xe0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
          static_cast<char>(0x80 | (c & 0x3f))};
  } else {
    s += {static_cast<char>(0xf0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3f)),
          static_cast<char>(0x80 | ((c >> 6) & 0x3f)), static_cast<char>(0x80 | (c & 0x3f))};
  }
  return s;
}

// Every code point, each on its own: the ones the debug form does not show as
// themselves, checked class by class against CPython's Unicode database
// (controls, format characters, separators but the plain space, private use,
// noncharacters), so that no member of a class goes unescaped.
TEST(TextForms, EveryCodePointIsEscapedAsItsClassSays) {
  // The process id keeps test runs going on at the same time from writing to one file.
  const auto path =
      std::filesystem::temp_directory_path() / ("korvanis_printable_" + std::to_string(::getpid()) + ".txt");
  {
    // The enclosing block ends the stream's life, which flushes and closes the file before Python
    // opens it.
    std::ofstream out(path);
    bool open = false;
    char32_t first = 0;
    // Ends the current run of altered code points and writes it as an inclusive hex range. Without
    // an open run it writes nothing, so the call after the loop needs no check.
    auto close = [&](char32_t last) {
      if (open) out << std::hex << static_cast<std::uint32_t>(first) << ' ' << static_cast<std::uint32_t>(last) << '\n';
      open = false;
    };
    for (char32_t c = 0; c < 0x110000; ++c) {
      // Surrogates have no valid UTF-8 form. Skipping them leaves an open run open, so a range may
      // span the gap.
      if (c >= 0xd800 && c <= 0xdfff) continue;
      const std::string s = utf8(c);
      const bool as_is = quoted(s) == "\"" + s + "\"";
      if (!as_is && !open) open = true, first = c;
      if (as_is && open) close(c - 1);
    }
    // A run that reaches the last code point has no unaltered character after it to close it.
    close(0x10ffff);
  }
  const std::string reply = korvanis::testing::python_output("tests/text/printable_reference.py", path.string());
  // Removed before the checks, so a mismatch does not leave the file behind.
  std::filesystem::remove(path);
  const auto tally = korvanis::testing::parse_tally(reply);
  // Zero mismatches would mean little if the script had compared next to nothing, hence the lower
  // bound on cases.
  EXPECT_GT(tally.cases, 280000u);
  EXPECT_EQ(tally.mismatches, 0u);
}

// The debug overload lives in the enum's own namespace, where argument-dependent lookup finds it.
// The last field of the PartialSRP record shows the result.
enum class Color { Red };
std::string debug(Color) { return "Red"; }

TEST(TextForms, CompositeForms) {
  EXPECT_EQ(integer(-42), "-42");
  EXPECT_EQ(integer(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(optional(std::optional<double>{}), "None");
  EXPECT_EQ(optional(std::optional<double>{6.0}), "Some(6.0)");
  // An 8-bit integer must print as a number, not as the character with code 6.
  EXPECT_EQ(optional(std::optional<std::uint8_t>{6}), "Some(6)");
  EXPECT_EQ(optional(std::optional<std::string>{"x"}), "Some(\"x\")");
  EXPECT_EQ(list(std::vector<std::string>{"Z", "w"}), "[\"Z\", \"w\"]");
  EXPECT_EQ(list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(list(std::vector<double>{1.0, 2.5e-7}), "[1.0, 2.5e-7]");
  // pair and tuple insert text that is already rendered: the quotes around rung come from
  // quoted(), and Empty gets none.
  EXPECT_EQ(pair(quoted("rung"), "Empty"), "(\"rung\", Empty)");
  EXPECT_EQ(tuple("SameOrigin", "Sun"), "SameOrigin(Sun)");
  EXPECT_EQ(Record("Empty").str(), "Empty");
  // field() renders its value by type, so a string is quoted and escaped, while raw() puts
  // finished text in unchanged. A record without fields, as above, has no braces.
  EXPECT_EQ(std::string(Record("PartialSRP")
                            .field("orbit_id", std::string("o\"1\n"))
                            .raw("present", list(std::vector<std::string>{"srp_amrat"}))
                            .field("count", 3)
                            .field("epoch", 60000.0)
                            .field("color", Color::Red)),
            "PartialSRP { orbit_id: \"o\\\"1\\n\", present: [\"srp_amrat\"], count: 3, epoch: 60000.0, color: Red }");
  // Nesting without limit: a record inside a tuple inside a record.
  EXPECT_EQ(Record("Element").field("index", 2).raw("source", tuple("Propagation", Record("NonConvergence").field("iterations", 50).str())).str(),
            "Element { index: 2, source: Propagation(NonConvergence { iterations: 50 }) }");
}

TEST(TextForms, TemplatesFillPlaceholdersInOrder) {
  EXPECT_EQ(text::fill("a={}, b={}", "1", std::string("x")), "a=1, b=x");
  EXPECT_EQ(text::fill("no placeholders"), "no placeholders");
  // A value that itself holds "{}" is copied, not filled again.
  EXPECT_EQ(text::fill("[{}] {}", "{}", "end"), "[{}] end");
  // An empty value still uses up its placeholder.
  EXPECT_EQ(text::fill("{}{}", "", "→"), "→");
  // Too few and too many values both raise the fault, so a template and its arguments cannot drift
  // apart unnoticed.
  EXPECT_THROW(text::fill("{} {}", "only one"), korvanis::InternalFault);
  EXPECT_THROW(text::fill("{}", "one", "two"), korvanis::InternalFault);
}

}  // namespace
}  // namespace korvanis::text
