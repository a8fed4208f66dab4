// Body names, NAIF ids and the frame and representation codes of the Python
// wrapper: a table of names against the bodies they denote, and the refusals.
#include "bodies.h"

#include <gtest/gtest.h>

#include "text.h"

namespace korvanis {
namespace {

// The table fixes how forgiving parse_body_name is: letter case and surrounding white space do not
// count, Unicode spaces such as U+3000 and U+2009 included, and the bare names of Jupiter and
// Pluto give their barycenters. The loop after it goes from id to body, to text and back to the
// body.
TEST(BodyNames, AcceptedSpellings) {
  struct Case {
    const char* name;
    Body body;
  };
  // Words may be joined by underscores or by spaces, but a mix of the two is refused in the next
  // test. The digits after "asteroid_" may have leading zeros or one plus sign, so "00433" gives
  // 433; 999999 is the largest number accepted.
  const Case cases[] = {
      {"  Jupiter_Barycenter\n", {Body::JupiterBarycenter, 0}},
      {"JUPITER", {Body::JupiterBarycenter, 0}},
      {"Pluto", {Body::PlutoBarycenter, 0}},
      {"\u3000ssb\u2009", {Body::SolarSystemBarycenter, 0}},
      {"solar_system_barycenter", {Body::SolarSystemBarycenter, 0}},
      {"Solar System Barycenter", {Body::SolarSystemBarycenter, 0}},
      {"moon", {Body::Moon, 0}},
      {"Asteroid_00433", {Body::Asteroid, 433}},
      {"asteroid_+7", {Body::Asteroid, 7}},
      {"asteroid_999999", {Body::Asteroid, 999999}},
  };
  for (const Case& c : cases) {
    auto b = parse_body_name(c.name);
    // The assertion has to stop the test here, because the next line dereferences the result. The
    // error text is evaluated only when the assertion fails, so b.error() is not touched on a
    // success.
    ASSERT_TRUE(b.has_value()) << c.name << ": " << b.error().message;
    EXPECT_EQ(*b, c.body) << c.name;
  }
  // Every display text parses back to its body.
  for (int32_t id : {0, 10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9, 2000433}) {
    // The result is dereferenced unchecked, so an id added to this list must be one that
    // from_naif_id knows.
    Body b = *Body::from_naif_id(id);
    EXPECT_EQ(parse_body_name(b.display_name()), b) << id;
    EXPECT_EQ(b.naif_id(), id);
  }
}

// The order of the checks decides the message. Digits are first read as a 32-bit integer:
// 2147483648 does not fit and counts as no integer, while 2147483647 fits and fails on the upper
// limit. Likewise "-7" is a number and fails on its sign, but "+-5" is not a number.
TEST(BodyNames, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"Solar System_Barycenter", "unknown origin: Solar System_Barycenter"},
      {"mars-barycenter", "unknown origin: mars-barycenter"},
      {"venus barycenter", "unknown origin: venus barycenter"},
      {"asteroid 5", "unknown origin: asteroid 5"},
      {"asteroid_", "asteroid number must be a positive integer: asteroid_"},
      {"asteroid_+", "asteroid number must be a positive integer: asteroid_+"},
      {"asteroid_ 5", "asteroid number must be a positive integer: asteroid_ 5"},
      {"asteroid_5a", "asteroid number must be a positive integer: asteroid_5a"},
      {"asteroid_+-5", "asteroid number must be a positive integer: asteroid_+-5"},
      {"asteroid_2147483648", "asteroid number must be a positive integer: asteroid_2147483648"},
      {"asteroid_0", "asteroid number must be positive: asteroid_0"},
      {"asteroid_-7", "asteroid number must be positive: asteroid_-7"},
      // 2000000 + n must stay a numbered-asteroid NAIF id.
      {"asteroid_1000000", "asteroid number must be at most 999999: asteroid_1000000"},
      {"asteroid_2147483647", "asteroid number must be at most 999999: asteroid_2147483647"},
  };
  for (const auto& [name, text] : cases) {
    auto b = parse_body_name(name);
    ASSERT_FALSE(b.has_value()) << name;
    EXPECT_EQ(b.error().message, text);
    // The code is -1 whatever the reason, so callers can tell these refusals apart by the message
    // alone.
    EXPECT_EQ(b.error().code, -1);
  }
}

TEST(BodyNaifIds, TableAndRange) {
  // 2000000 and 3000000 lie just outside the two ends of the asteroid range; the next two lines
  // take the ends themselves. Ids 1 to 3 and 499 have no body here, although 4 to 9 and 199, 299
  // and 399 do.
  for (int32_t id : {1, 2, 3, 499, 2000000, 3000000, -1}) EXPECT_FALSE(Body::from_naif_id(id).has_value()) << id;
  EXPECT_EQ(Body::from_naif_id(2000001), (Body{Body::Asteroid, 1}));
  EXPECT_EQ(Body::from_naif_id(2999999), (Body{Body::Asteroid, 999999}));
  // One body in its three forms: the text parse_body_name reads back, the enumerator with its
  // number in parentheses, and the id 2000000 + 433 = 2000433.
  const Body ceres{Body::Asteroid, 433};
  EXPECT_EQ(ceres.display_name(), "asteroid_433");
  EXPECT_EQ(ceres.debug(), "Asteroid(433)");
  EXPECT_EQ(ceres.naif_id(), 2000433);
  EXPECT_EQ(Body::from_naif_id(4)->debug(), "MarsBarycenter");
  EXPECT_EQ(Body::from_naif_id(0)->display_name(), "SSB");
}

// Frame codes end at 2 and representation codes at 3, so 3 and 4 are the first values past each
// end.
TEST(Codes, FramesAndRepresentations) {
  EXPECT_EQ(*frame_from_code(2), Frame::ITRF93);
  EXPECT_EQ(*representation_from_code(3), Representation::Spherical);
  EXPECT_EQ(frame_from_code(3).error().message, "unknown frame code: 3");
  EXPECT_EQ(frame_from_code(-1).error().message, "unknown frame code: -1");
  EXPECT_EQ(representation_from_code(4).error().message, "unknown representation code: 4");
  // The parse error's own text, "unknown origin: ...", is replaced, so the message blames the
  // engine's output and not a name the user gave.
  EXPECT_EQ(unrecognized_body_error("Vulcan", parse_body_name("Vulcan").error()).message,
            "C ABI returned unrecognized body name: Vulcan");
}

// Choice texts are compared after this copy: only A-Z move, both ends
// included, whatever the locale; bytes of UTF-8 texts stay as they are.
TEST(ChoiceTexts, LowerCasingTouchesOnlyAsciiLetters) {
  // '@' and '[' are the neighbours of 'A' and 'Z', so a range that is off by one at either end
  // would change them. C3 89 is a capital letter in UTF-8, which a lowering that knows Unicode
  // would turn into C3 A9.
  EXPECT_EQ(ascii_lower("AZaz@[`{09_ ITRF_93 \xc3\x89"), "azaz@[`{09_ itrf_93 \xc3\x89");
}

TEST(ChoiceTexts, FrameNamesAndTheirCodes) {
  for (const char* name : {"icrf"}) EXPECT_EQ(frame_code_from_name(name), 0);
  for (const char* name : {"ecliptic", "eclipticj2000", "ecliptic_j2000"}) EXPECT_EQ(frame_code_from_name(name), 1);
  for (const char* name : {"itrf93", "itrf_93"}) EXPECT_EQ(frame_code_from_name(name), 2);
  // The lookup neither lowers nor trims its input: "ICRF" and "icrf " have no code, so a caller
  // must normalise the text first.
  for (const char* name : {"", "ICRF", "itrf", "ecliptic_j2001", "icrf "}) EXPECT_EQ(frame_code_from_name(name), std::nullopt);
}

// The engine's texts reach Python decoded as Python's own decoder does with
// errors="replace": each ill-formed part (a bad lead byte, a continuation out
// of its lead's range, a truncated sequence) becomes one U+FFFD. The expected
// texts are CPython's bytes.decode("utf-8", "replace").
TEST(EngineTexts, IllFormedUtf8IsReplacedAsPythonDoes) {
  struct Case {
    // A view made from a literal ends at the first zero byte, so a case containing NUL would need
    // an explicit length.
    std::string_view in, out;
  };
  // E0 needs a second byte from A0 to BF, so in E0 80 80 the lead falls alone and each 80 is a
  // stray: three replacements. F0 9F 98 is a correct start cut short, so its three bytes become
  // one.
  const Case cases[] = {
      {"\xC3\x28", "\xEF\xBF\xBD\x28"},
      {"\xC3\xC0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xF0\x8F\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"\xE2\x82\xC0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82\x7F", "\xEF\xBF\xBD\x7F"},
      {"\xE2\x28\xA1", "\xEF\xBF\xBD\x28\xEF\xBF\xBD"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x41", "\xEF\xBF\xBD\x41"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x61\xFF\x62", "\x61\xEF\xBF\xBD\x62"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(std::string(c.in));
    // Text is valid exactly when the replacement leaves it unchanged, so each row checks both
    // functions against one another.
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out) << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
}  // namespace korvanis
