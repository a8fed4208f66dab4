/*
 * Checks how load_observatory_codes turns JSON text into an ObservatoryRegistry, and how its
 * errors print. The JSON is either an object keyed by site code or an array whose entries carry
 * their own code. Tests pass a fixture file or an inline literal to the loader, then look sites up
 * with get, which gives null for an unknown code. An entry may be stored, skipped without notice,
 * or fail the whole load, and much of the code pins down which of the three happens.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/observatory.h"
#include "reader_fixtures.h"

namespace korvanis::kernels {
namespace {

using testing::kFixtures;

// Binary mode hands the loader the file's exact bytes. A file that cannot be opened yields an
// empty string, so the test then fails on the loader's syntax error.
std::string read_fixture(const char* name) {
  std::ifstream in(kFixtures / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Coordinates are compared exactly, so the loader must give the same double as the literal in the
// test. ASSERT_NE leaves this helper alone, and the calling test goes on to its next site.
void expect_site(const ObservatoryRegistry& registry, const char* code, double lon, double c, double s,
                 const std::string& name) {
  const ObservatoryEntry* e = registry.get(code);
  ASSERT_NE(e, nullptr) << code;
  EXPECT_EQ(e->code_text(), code);
  EXPECT_EQ(e->longitude, lon) << code;
  EXPECT_EQ(e->rho_cos_phi, c) << code;
  EXPECT_EQ(e->rho_sin_phi, s) << code;
  EXPECT_EQ(e->name, name) << code;
}

TEST(ObservatoryRegistry, LoadsTheObjectForm) {
  auto registry = load_observatory_codes(read_fixture("obscodes_small.json"));
  ASSERT_TRUE(registry.has_value()) << registry.error().to_string();
  EXPECT_EQ(registry->size(), 7u);
  expect_site(*registry, "568", 204.5278, 0.94171, 0.33725, "Mauna Kea");
  expect_site(*registry, "F51", 203.74409, 0.936241, 0.351543, "Pan-STARRS 1, Haleakala");
  expect_site(*registry, "807", 289.1934, 0.8656, -0.4998, "Cerro Tololo Observatory, La Serena");
  expect_site(*registry, "500", 0.0, 0.0, 0.0, "Geocentric");
  // A space telescope is listed without parallax constants and kept with zeros.
  expect_site(*registry, "250", 0.0, 0.0, 0.0, "Hubble Space Telescope");
  // A lookup needs the whole code in its own case: a prefix, a longer string and lower-case "f51"
  // all miss.
  for (const char* absent : {"999", "56", "5688", "", "f51"}) EXPECT_EQ(registry->get(absent), nullptr) << absent;
}

// Each coordinate may be a number or a string holding one, under several member spellings. The
// three array elements that are not objects are passed over, which leaves a size of 2, and a
// missing name becomes an empty string.
TEST(ObservatoryRegistry, ArrayFormAndNumericStrings) {
  auto registry = load_observatory_codes(
      R"([{"Code": "568", "longitude": "204.5278", "rhocosphi": 0.94171, "rhosinphi": 0.33725},
          {"code": "691", "lon": 248.39967, "rho_cos_phi": "0.845111", "Sin": 0.533614, "name": "Spacewatch"},
          7, "text", [1, 2]])");
  ASSERT_TRUE(registry.has_value()) << registry.error().to_string();
  EXPECT_EQ(registry->size(), 2u);
  expect_site(*registry, "568", 204.5278, 0.94171, 0.33725, "");
  expect_site(*registry, "691", 248.39967, 0.845111, 0.533614, "Spacewatch");
}

// The size of codes is also the expected registry size, so a case must list every stored site
// once.
struct Loaded {
  const char* name;
  const char* json;
  std::vector<std::string> codes;  // in the registry afterwards
  std::vector<std::string> absent;
};

TEST(ObservatoryRegistry, EntryRules) {
  // Length is counted in bytes after trimming: "é1" is two characters but three bytes, so it is
  // kept. Among code members the first string wins, so the number under obscode is passed over and
  // "Code" gives G96. A null or blank coordinate counts as absent, which skips an ordinary site
  // but leaves C51, 274 and 258 in place.
  const std::vector<Loaded> cases = {
      {"code trimmed", R"([{"Code": " 500 ", "Longitude": 0, "cos": 0, "sin": 0}])", {"500"}, {" 50"}},
      {"codes other than three bytes skipped",
       R"({"5000": {"Longitude": 0, "cos": 0, "sin": 0}, "": {"Longitude": 0, "cos": 0, "sin": 0},
           "é1": {"Longitude": 0, "cos": 0, "sin": 0}})",
       {"\xC3\xA9" "1"}, {"500", "000"}},
      {"code members in order, strings only",
       R"([{"obscode": 1, "Code": "G96", "code": "703", "Longitude": 1, "cos": 1, "sin": 1}])", {"G96"}, {"703"}},
      {"known sites without parallax kept", R"({"C51": {}, "274": {"Name": 5}, "258": {"cos": 1}})",
       {"C51", "274", "258"}, {}},
      {"other sites without parallax skipped",
       R"({"691": {"Longitude": 248.4, "cos": 0.8}, "568": {"sin": null}, "500": {"Longitude": " ", "cos": 1, "sin": 1}})",
       {}, {"691", "568", "500"}},
      {"non-objects skipped", R"({"568": [1, 2, 3], "500": 1, "F51": null})", {}, {"568", "500", "F51"}},
      {"empty array", "[]", {}, {}},
  };
  for (const auto& c : cases) {
    auto registry = load_observatory_codes(c.json);
    ASSERT_TRUE(registry.has_value()) << c.name << ": " << registry.error().to_string();
    EXPECT_EQ(registry->size(), c.codes.size()) << c.name;
    for (const auto& code : c.codes) EXPECT_NE(registry->get(code), nullptr) << c.name << " " << code;
    for (const auto& code : c.absent) EXPECT_EQ(registry->get(code), nullptr) << c.name << " " << code;
  }
}

// Each value is searched through its spellings until one is usable. For the longitude, "east" and
// true are passed over and "+2.5e1" gives 25.0. The second 568 entry replaces the first whole, so
// the size stays 1.
TEST(ObservatoryRegistry, UnusableMembersFallThroughAndLaterEntriesReplace) {
  auto registry = load_observatory_codes(
      R"([{"code": "568", "Longitude": 1, "cos": 1, "sin": 1, "Name": "first"},
          {"code": "568", "Longitude": "east", "longitude": true, "lon": "+2.5e1", "cos": null, "rhocosphi": "0.5",
           "sin": "-inf", "Name": 3, "name": "second"}])");
  ASSERT_TRUE(registry.has_value()) << registry.error().to_string();
  EXPECT_EQ(registry->size(), 1u);
  const ObservatoryEntry* e = registry->get("568");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->longitude, 25.0);
  EXPECT_EQ(e->rho_cos_phi, 0.5);
  // A string may spell an infinity, and the loader stores it as it stands.
  EXPECT_EQ(e->rho_sin_phi, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(e->name, "second");
}

TEST(ObservatoryRegistry, RejectsWithItsMessages) {
  // In the last case a valid first entry does not save the load: an object without a string code
  // fails the whole array, whereas an element that is no object is merely skipped.
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {"42", "MPC JSON parse error: expected JSON object or array"},
      {"\"568\"", "MPC JSON parse error: expected JSON object or array"},
      {"null", "MPC JSON parse error: expected JSON object or array"},
      {R"([{"Code": "568", "Longitude": 1, "cos": 1, "sin": 1}, {"obscode": 568, "Longitude": 1}])",
       "MPC JSON parse error: array entry missing code field"},
  };
  for (const auto& c : cases) {
    auto registry = load_observatory_codes(c.json);
    ASSERT_FALSE(registry.has_value()) << c.text;
    EXPECT_EQ(registry.error().to_string(), c.text);
    EXPECT_NE(std::get_if<ObservatoryRegistryError::Json>(&registry.error().kind), nullptr);
  }
}

// A position member that holds no number, when no other spelling gives one,
// is refused with the list: skipped, the site would surface only as an
// unknown station of every observation made there.
TEST(ObservatoryRegistry, APositionThatIsNoNumberIsRefusedByName) {
  // The message names the member as the input spells it, rhocosphi rather than cos, and shows the
  // value as JSON, so a string keeps its quotes.
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"704": {"Longitude": "x", "cos": 0.8, "sin": 0.5}})",
       "MPC entry 704 field Longitude does not hold a number: \"x\""},
      {R"([{"code": "568", "Longitude": 1, "rhocosphi": true, "sin": 1}])",
       "MPC entry 568 field rhocosphi does not hold a number: true"},
      {R"({"500": {"Longitude": 1, "cos": 1, "sin": [0.5]}})", "MPC entry 500 field sin does not hold a number: [0.5]"},
  };
  for (const auto& c : cases) {
    auto registry = load_observatory_codes(c.json);
    ASSERT_FALSE(registry.has_value()) << c.text;
    EXPECT_EQ(registry.error().to_string(), c.text);
  }
}

// A file nested deeper than any observatory list is refused before it is read:
// copying such a value recurses once per level.
TEST(ObservatoryRegistry, NestingBeyondAnyListIsRefused) {
  // The 17-byte prefix already opens two levels, so 62 brackets reach level 64 at the end of byte
  // 79. The next bracket, at zero-based offset 79, is the one refused.
  const std::string deep = R"({"568": {"Name": )" + std::string(200000, '[') + std::string(200000, ']') + "}}";
  auto registry = load_observatory_codes(deep);
  ASSERT_FALSE(registry.has_value());
  EXPECT_EQ(registry.error().to_string(), "MPC JSON parse error: JSON nested deeper than 64 levels (at byte 79)");
  // Two objects and 62 arrays make exactly 64 levels. The site has no position and its name is no
  // string, yet the load succeeds, because neither is an error.
  const std::string at_bound = R"({"568": {"Name": )" + std::string(62, '[') + std::string(62, ']') + "}}";
  EXPECT_TRUE(load_observatory_codes(at_bound).has_value());
}

TEST(ObservatoryRegistry, SyntaxErrorsNameTheirPosition) {
  // Column 20, counted from 1, is the closing brace after the trailing comma.
  auto registry = load_observatory_codes("{\n  \"568\": {\"cos\": 1,}\n}");
  ASSERT_FALSE(registry.has_value());
  std::string text = registry.error().to_string();
  EXPECT_TRUE(text.starts_with("MPC JSON parse error: syntax error")) << text;
  EXPECT_TRUE(text.ends_with(" at line 2 column 20")) << text;

  auto empty = load_observatory_codes("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().to_string().ends_with(" at line 1 column 1")) << empty.error().to_string();

  // An error the parser reports without a position prints its message alone.
  auto overflow = load_observatory_codes(R"({"568": {"cos": 1e400}})");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().to_string(), "MPC JSON parse error: number overflow parsing '1e400'");

  // The parser's quote of the offending bytes stays valid UTF-8.
  auto bad = load_observatory_codes("[\xff\xfe]");
  // The byte 0xFF occurs in no valid UTF-8 text, so finding it would show that raw input had
  // reached the message.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string().find('\xff'), std::string::npos);
}

TEST(ObservatoryRegistryError, DisplayAndStructuralForms) {
  using E = ObservatoryRegistryError;
  // to_string prints its parts raw, line feed included, while debug quotes and escapes them. The
  // value of InvalidField is already JSON text with its own quotes, so debug escapes those as
  // well: "x" becomes \"x\" inside the outer pair.
  const struct {
    E error;
    const char* text;
    const char* debug;
  } cases[] = {
      {E{E::Io{std::make_error_code(std::errc::no_such_file_or_directory)}}, "MPC I/O error: No such file or directory",
       "Io(Os { code: 2, message: \"No such file or directory\" })"},
      {E{E::Json{"bad \"x\"\n"}}, "MPC JSON parse error: bad \"x\"\n", "Json(\"bad \\\"x\\\"\\n\")"},
      {E{E::InvalidCode{"56"}}, "invalid MPC observatory code: 56", "InvalidCode(\"56\")"},
      {E{E::MissingField{"568", "cos"}}, "MPC entry 568 missing field cos",
       "MissingField { code: \"568\", field: \"cos\" }"},
      {E{E::UnknownObservatory{"X99"}}, "unknown MPC observatory code: X99", "UnknownObservatory(\"X99\")"},
      {E{E::InvalidField{"704", "Longitude", "\"x\""}}, "MPC entry 704 field Longitude does not hold a number: \"x\"",
       "InvalidField { code: \"704\", field: \"Longitude\", value: \"\\\"x\\\"\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace korvanis::kernels
