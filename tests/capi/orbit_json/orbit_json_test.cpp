// The orbit JSON document: its layout, the reader's refusals with their
// positions, the writer's refusal of what the document cannot hold, and the
// two exports around files.
#include "capi/orbit_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "capi/conversion/fixtures.h"
#include "capi/orbit_conversion.h"
#include "korvanis.h"

namespace korvanis::capi {
namespace {

namespace fs = std::filesystem;
using testing::blank_orbit;
using testing::kNaN;

// Creates the directory on each call, so a test can run alone or in any order. Files stay there
// between runs. An empty name yields the directory itself, which Exports uses as a path that opens
// to something other than a regular file.
fs::path scratch(const char* name) {
  const auto dir = fs::path(KORVANIS_BINARY_DIR) / "orbit_json";
  fs::create_directories(dir);
  return dir / name;
}

// Opened in binary so that no newline translation hides a difference in bytes. A file that cannot
// be opened gives an empty string, which still differs from the "[]" of an empty batch.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Three records with every field the document holds: a covariance (and none),
// Marsden coefficients with a g(r) law, an asteroid origin, both frames,
// identifiers with and without object, and numbers of every written form.
struct Sample {
  // The pointer arrays below refer to this object's own buffers, so a copied Sample would still
  // point into the one it was copied from. Each user builds its own instead.
  COrbit records[3];
  // The quote in the first id forces an escape when written, so the round trip covers escaping as
  // well as plain text.
  char id0[8] = "a\"b", id1[8] = "b", id2[8] = "c";
  char object0[16] = "2024 YR4";
  char* ids[3] = {id0, id1, id2};
  char* objects[3] = {object0, nullptr, nullptr};
  // Hands out pointers into this Sample, not copies: the Sample must outlive the batch, and a
  // later edit to its records shows through a batch taken earlier. Exports depends on that.
  COrbitsBatch batch() { return COrbitsBatch{records, ids, objects, 3}; }

  Sample() {
    records[0] = blank_orbit(0);
    records[0].state.epoch_mjd_tdb = 60000.5;
    records[0].state.has_covariance = 1;
    // In the row-major 6×6, k % 7 == 0 picks the diagonal (0, 7, 14, ... 35). So k = 7 holds 8e-10
    // and its neighbour k = 8 holds 9e-13. Every cell differs and the matrix is not symmetric (k =
    // 1 is 2e-13, k = 6 is 7e-13), so a reader that swapped rows and columns would be caught.
    for (int k = 0; k < 36; ++k) records[0].state.covariance[k] = (k % 7 == 0 ? 1e-10 : 1e-13) * (k + 1);
    records[0].state.origin = 2000433;
    records[0].a1 = 1e-8;
    records[0].a2 = -2.5e-10;
    records[0].ng_alpha = 0.1112620426;
    records[0].ng_r0 = 2.808;
    records[0].ng_m = 2.15;
    records[0].ng_n = 5.093;
    records[0].ng_k = 4.6142;
    records[1] = blank_orbit(1);
    records[1].state.frame = 1;
    // Negative zero equals 0.0 under ==, so a lost sign shows only in a bitwise comparison or
    // through signbit.
    records[1].state.elements[5] = -0.0;
    records[1].state.epoch_mjd_tdb = 1e16;
    records[2] = blank_orbit(1);
    records[2].state.origin = 399;
    records[2].a3 = 1.5e-300;
  }
};

// Pins the whole text: key order, indentation, and number forms. Whole-valued doubles keep a ".0"
// (10.0) while the integer origin has none, and 1e-17 is written with an exponent. The six
// elements are the ones blank_orbit(1) supplies, so a change to that fixture changes this text
// too.
TEST(OrbitJson, LayoutOfAWrittenRecord) {
  COrbit r = blank_orbit(1);
  r.state.frame = 1;
  r.state.epoch_mjd_tdb = 60000.25;
  r.a1 = 1e-17;
  char id[] = "x\ny";
  char* ids[] = {id};
  // A null array of object ids means that no record has one; it is written as null, just like a
  // null entry within the array.
  const COrbitsBatch batch{&r, ids, nullptr, 1};
  auto bytes = orbit_json_bytes(batch);
  ASSERT_TRUE(bytes) << bytes.error();
  // In the raw string, \n inside the id is a backslash and an n, the escaped form of the real
  // newline in `id`. The line breaks of the layout are real ones.
  EXPECT_EQ(*bytes, R"([
  {
    "orbit_id": "x\ny",
    "object_id": null,
    "epoch_mjd_tdb": 60000.25,
    "elements": [
      2.5,
      0.1,
      10.0,
      80.0,
      30.0,
      120.0
    ],
    "representation": "keplerian",
    "frame": "ecliptic_j2000",
    "origin": 10,
    "covariance": null,
    "a1": 1e-17,
    "a2": 0.0,
    "a3": 0.0,
    "ng_alpha": 0.0,
    "ng_r0": 0.0,
    "ng_m": 0.0,
    "ng_n": 0.0,
    "ng_k": 0.0
  }
])");
}

// Checks both ends of the matrix. The first search covers the opening brackets, with rows indented
// by six spaces and numbers by eight. The second covers the last cell, index 35, then both closing
// brackets and the key that follows.
TEST(OrbitJson, CovarianceRowsAreNestedOneLevelDeeper) {
  COrbit r = blank_orbit(0);
  r.state.has_covariance = 1;
  r.state.covariance[35] = 2.0;
  char id[] = "c";
  char* ids[] = {id};
  auto bytes = orbit_json_bytes(COrbitsBatch{&r, ids, nullptr, 1});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_NE(bytes->find("\"covariance\": [\n      [\n        0.0,\n        0.0,\n"), std::string::npos) << *bytes;
  EXPECT_NE(bytes->find("        0.0,\n        2.0\n      ]\n    ],\n    \"a1\": 0.0"), std::string::npos) << *bytes;
}

TEST(OrbitJson, ReadBackWritesTheSameBytesAndValues) {
  Sample s;
  auto first = orbit_json_bytes(s.batch());
  ASSERT_TRUE(first) << first.error();
  auto read = read_orbit_json_text(*first);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->count, 3u);
  for (int i = 0; i < 3; ++i) {
    const COrbit& got = read->orbits[i];
    const COrbit& want = s.records[i];
    // Compares bits rather than values, so -0.0 and 0.0 count as different. The range stops before
    // has_non_grav_cross, the first member the document does not carry.
    EXPECT_EQ(std::memcmp(&got.state, &want.state, offsetof(CoordinateState, has_non_grav_cross)), 0) << i;
    // Covers a1 to ng_k in one go, which requires those eight doubles to lie next to each other in
    // COrbit, in the document's order.
    EXPECT_EQ(std::memcmp(&got.a1, &want.a1, 8 * sizeof(double)), 0) << i;
    // What the document does not hold must come back as absent: NaN for the DT, its variance and
    // the magnitude, -1 for the photometric system, 0 for the radiation pressure flag. A zero DT
    // or magnitude would be a real value.
    EXPECT_TRUE(std::isnan(got.non_grav_dt) && std::isnan(got.non_grav_dt_variance) && std::isnan(got.h_mag));
    EXPECT_EQ(got.phot_system, -1);
    EXPECT_EQ(got.has_srp, 0);
    // The ids come back in the batch's parallel arrays; the record's own pointer stays null.
    EXPECT_EQ(got.orbit_id, nullptr);
    EXPECT_STREQ(read->orbit_ids[i], s.ids[i]);
  }
  EXPECT_TRUE(std::signbit(read->orbits[1].state.elements[5]));
  EXPECT_STREQ(read->object_ids[0], "2024 YR4");
  EXPECT_EQ(read->object_ids[1], nullptr);
  // Rewriting what was read must give the same bytes, so number text and escapes do not drift over
  // repeated trips.
  auto second = orbit_json_bytes(*read);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  // Comes after the second write, which still reads the arrays released here.
  release_c_orbits_batch(*read);
}

// A record in full, with `field` replaced by `value` ("" drops the key).
std::string document_with(const std::string& field, const std::string& value) {
  // The order, the spacing and the length of these values fix the columns expected in
  // ReaderRefusals. For instance, orbit_id's value starts at column 15 and that of elements at
  // column 75. The ng_ keys, a2 and a3 are left out, as they are optional.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"orbit_id", R"("a")"},         {"object_id", "null"},
      {"epoch_mjd_tdb", "60000"},     {"elements", "[1, 0.5, -0.2, 0.001, 0.015, 0.002]"},
      {"representation", R"("cartesian")"}, {"frame", R"("icrf")"},
      {"origin", "10"},               {"covariance", "null"},
      {"a1", "0"}};
  std::string out = "[{";
  bool first = true;
  for (const auto& [key, v] : keys) {
    const std::string& text = key == field ? value : v;
    // Only a truly empty string drops the key; an empty JSON string would be passed as two quote
    // characters.
    if (text.empty()) continue;
    out += (first ? "\"" : ", \"") + key + "\": " + text;
    first = false;
  }
  return out + "}]";
}

// The document of `document_with(representation)` with its elements replaced.
std::string kind_with_elements(const char* representation, const std::string& elements) {
  std::string doc = document_with("representation", representation);
  // Must match the elements text in document_with exactly. If it were not found, replace would get
  // npos as its position and throw std::out_of_range.
  const std::string usual = "[1, 0.5, -0.2, 0.001, 0.015, 0.002]";
  return doc.replace(doc.find(usual), usual.size(), elements);
}

// `text` is the complete error message, so wording and position are both pinned.
struct Refusal {
  std::string document;
  std::string text;
};

TEST(OrbitJson, ReaderRefusals) {
  const std::string fine = kind_with_elements(R"("keplerian")", "[1, 0.2, 0, 0, 0, 0]");
  const std::string hyperbola = kind_with_elements(R"("keplerian")", "[1, 1.5, 0, 0, 0, 0]");
  // Joins two one-record arrays into one by dropping the closing bracket of the first and the
  // opening bracket of the second. The bad record is then at index 1, which shows that the message
  // counts from zero and names the failing record, not the first.
  const std::string kepler = fine.substr(0, fine.size() - 1) + ", " + hyperbola.substr(1);
  // Positions follow the point where the fault is known. With the elements value starting at
  // column 75, a five-number array is refused at its closing bracket (89), a seven-number one at
  // the surplus number (94), and a map at its opening brace (75). A wrong scalar is reported at
  // its last character, and a missing field at the record's closing brace. Unknown names and
  // impossible states carry no position, and unknown names are quoted in lower case.
  const std::vector<Refusal> cases = {
      {"", "json parse: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
           "at line 1 column 1"},
      {R"({"orbit_id": "a"})", "json parse: invalid type: map, expected a sequence at line 1 column 1"},
      {"[1]", "json parse: invalid type: integer `1`, expected struct OrbitRow at line 1 column 2"},
      {"[] []", "json parse: syntax error while parsing value - unexpected '['; expected end of input at line 1 "
                "column 4"},
      {document_with("epoch_mjd_tdb", ""), "json parse: missing field `epoch_mjd_tdb` at line 1 column 177"},
      {document_with("a1", "null"), "json parse: invalid type: null, expected f64 at line 1 column 203"},
      {document_with("a1", R"("0.1")"), R"(json parse: invalid type: string "0.1", expected f64 at line 1 column 204)"},
      {document_with("origin", "10.5"),
       "json parse: invalid type: floating point `10.5`, expected i32 at line 1 column 173"},
      {document_with("origin", "3000000000"),
       "json parse: invalid value: integer `3000000000`, expected i32 at line 1 column 179"},
      {document_with("elements", "[1, 2, 3, 4, 5]"),
       "json parse: invalid length 5, expected an array of length 6 at line 1 column 89"},
      {document_with("elements", "[1, 2, 3, 4, 5, 6, 7]"),
       "json parse: invalid length 7, expected an array of length 6 at line 1 column 94"},
      {document_with("elements", "{}"), "json parse: invalid type: map, expected an array of length 6 at line 1 "
                                        "column 75"},
      {document_with("covariance", "[[1, 2, 3, 4, 5, 6], 7]"),
       "json parse: invalid type: integer `7`, expected an array of length 6 at line 1 column 209"},
      {document_with("covariance", "[[1, 2, 3, 4, 5]]"),
       "json parse: invalid length 5, expected an array of length 6 at line 1 column 203"},
      {document_with("orbit_id", "5"), "json parse: invalid type: integer `5`, expected a string at line 1 column 15"},
      {document_with("frame", "true"),
       "json parse: invalid type: boolean `true`, expected a string at line 1 column 155"},
      {R"([{"orbit_id": "a", "orbit_id": "b"}])", "json parse: duplicate field `orbit_id` at line 1 column 29"},
      {"[[\"a\", null, 1]]", "json parse: invalid length 3, expected struct OrbitRow with 16 elements at line 1 "
                             "column 15"},
      {"[\n  {\"a1\": 1e999}\n]", "json parse: number overflow parsing '1e999' at line 2 column 14"},
      {document_with("representation", R"("Helio")"), "unknown representation: helio"},
      {document_with("frame", R"("ITRF93")"), "unknown frame: itrf93"},
      // Numbers that parse but name no state, with the record and the element.
      {kepler,
       "orbit 1 (\"a\"): invalid Keplerian state: a = 1.0 does not fit e = 1.5: a hyperbola (e > 1) has a < 0"},
      {kind_with_elements(R"("keplerian")", "[1, -0.5, 0, 0, 0, 0]"),
       "orbit 0 (\"a\"): invalid Keplerian state: e = -0.5 is negative"},
      {kind_with_elements(R"("cometary")", "[0, 0.5, 0, 0, 0, 60000]"),
       "orbit 0 (\"a\"): invalid Cometary state: q = 0.0 is not positive"},
      {kind_with_elements(R"("spherical")", "[-1, 0.5, 0, 0, 0, 0]"),
       "orbit 0 (\"a\"): invalid Spherical state: r = -1.0 is not positive"},
  };
  for (const Refusal& c : cases) {
    auto read = read_orbit_json_text(c.document);
    // ASSERT, since error() is meaningful only when the read failed.
    ASSERT_FALSE(read) << c.document;
    EXPECT_EQ(read.error(), c.text) << c.document;
  }
}

TEST(OrbitJson, ReaderTakesWhatTheDocumentAllows) {
  // Names in any case, keys in any order, unknown keys with any value (however
  // deeply nested), integers for numbers, absent optional keys, and a record
  // given as the array of its 16 values.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string text = R"([
    {"frame": "Ecliptic_J2000", "orbit_id": "a\u0000b", "note": {"x": [1, {"y": null}]}, "elements": [1, 0.2, 3, 4, 5, 6],
     "representation": "KEPLERIAN", "origin": -7, "epoch_mjd_tdb": 60000, "deep": )" +
                           deep + R"(},
    ["b", "obj", 5.5, [0, 0, 0, 0, 0, 0], "Cartesian", "ecliptic", 2000001,
     [[1, 0, 0, 0, 0, 0], [0, 1, 0, 0, 0, 0], [0, 0, 1, 0, 0, 0], [0, 0, 0, 1, 0, 0], [0, 0, 0, 0, 1, 0], [0, 0, 0, 0, 0, 1]],
     1, 2, 3, 4, 5, 6, 7, 8]
  ] )";
  auto read = read_orbit_json_text(text);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->count, 2u);
  const COrbit& a = read->orbits[0];
  EXPECT_EQ(a.state.representation, 1);
  EXPECT_EQ(a.state.frame, 1);
  EXPECT_EQ(a.state.origin, -7);
  EXPECT_EQ(a.state.has_covariance, 0);
  EXPECT_EQ(a.state.elements[5], 6.0);
  EXPECT_EQ(a.a1, 0.0);
  EXPECT_EQ(a.ng_k, 0.0);
  // The id is emptied as a whole, not cut to "a" at the NUL.
  EXPECT_STREQ(read->orbit_ids[0], "");  // a NUL cannot cross as a C string
  EXPECT_EQ(read->object_ids[0], nullptr);
  const COrbit& b = read->orbits[1];
  EXPECT_EQ(b.state.representation, 0);
  EXPECT_EQ(b.state.epoch_mjd_tdb, 5.5);
  EXPECT_EQ(b.state.has_covariance, 1);
  // Index 35 is the last diagonal cell (5 * 6 + 5) and 34 the one to its left, so a matrix stored
  // one cell off would fail one of the two checks.
  EXPECT_EQ(b.state.covariance[35], 1.0);
  EXPECT_EQ(b.state.covariance[34], 0.0);
  EXPECT_EQ(b.a1, 1.0);
  // The sixteenth value of the array form. Together with a1 = 1 it shows that the last eight
  // values land in order.
  EXPECT_EQ(b.ng_k, 8.0);
  EXPECT_STREQ(read->object_ids[1], "obj");
  release_c_orbits_batch(*read);

  auto empty = read_orbit_json_text(" [ ]\n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->count, 0u);
  // An empty document gives null arrays, not allocations of length zero.
  EXPECT_EQ(empty->orbits, nullptr);
  EXPECT_EQ(empty->orbit_ids, nullptr);
}

// `change` spoils one thing in an otherwise writable Sample, and `text` is the complete message
// expected for it.
struct WriteRefusal {
  std::size_t record;
  std::function<void(Sample&)> change;
  std::string text;
};

TEST(OrbitJson, WriterRefusesWhatItCannotHold) {
  // Static, so the captureless lambdas below can name these objects and the pointers they store
  // stay valid through every case.
  static CThrustArc arc{};
  static CStateParamCross state_cross{};
  // The byte 0xFF cannot occur in UTF-8. The valid "x" before it puts the fault at index 1, as the
  // messages say.
  static char bad_utf8[] = "x\xff";
  const std::string parquet = "Write parquet, which carries the full joint; this format holds the 6×6 only.";
  // Some near neighbours are told apart. Frame 2 is known but not held here, while -1 is no frame
  // at all. covariance[13] is reported as [2][1], since 13 = 2 * 6 + 1. Photometry with system 0
  // and magnitude 0.0 counts as present, and an srp_cr of 1.0 is refused just like 1.2.
  const std::vector<WriteRefusal> cases = {
      {2, [](Sample& s) { s.records[2].state.has_non_grav_cross = 1; },
       "orbit 2: the JSON orbit format cannot represent a state↔Marsden cross-covariance "
       "(`state.has_non_grav_cross = 1`). " + parquet},
      {1, [](Sample& s) { s.records[1].state_param_cross = &state_cross, s.records[1].state_param_cross_len = 1; },
       "orbit 1: the JSON orbit format cannot represent a wide cross-covariance carrier (1 state column(s), 0 "
       "parameter pair(s)). " + parquet},
      {1, [](Sample& s) { s.ids[1] = nullptr; }, "null orbit_id at index 1"},
      {1, [](Sample& s) { s.ids[1] = bad_utf8; },
       "invalid UTF-8 in orbit_id[1]: invalid utf-8 sequence of 1 bytes from index 1"},
      {0, [](Sample& s) { s.objects[0] = bad_utf8; },
       "invalid UTF-8 in object_id[0]: invalid utf-8 sequence of 1 bytes from index 1"},
      {1, [](Sample& s) { s.records[1].state.representation = 4; }, "orbit 1: unknown representation code: 4"},
      {1, [](Sample& s) { s.records[1].state.frame = 2; },
       "orbit 1: the JSON orbit format holds the ICRF and EclipticJ2000 frames only, not ITRF93. Write CSV or "
       "parquet, which carry every frame."},
      {1, [](Sample& s) { s.records[1].state.frame = -1; }, "orbit 1: unknown frame code: -1"},
      {0, [](Sample& s) { s.records[0].a1 = kNaN; },
       "orbit 0: the JSON orbit format cannot hold the non-finite value NaN of a1: JSON has no NaN or infinity"},
      {2, [](Sample& s) { s.records[2].state.elements[3] = -INFINITY; },
       "orbit 2: the JSON orbit format cannot hold the non-finite value -inf of elements[3]: JSON has no NaN or "
       "infinity"},
      {0, [](Sample& s) { s.records[0].state.covariance[13] = kNaN; },
       "orbit 0: the JSON orbit format cannot hold the non-finite value NaN of covariance[2][1]: JSON has no NaN or "
       "infinity"},
      {1, [](Sample& s) { s.records[1].state.epoch_mjd_tdb = kNaN; },
       "orbit 1: the JSON orbit format cannot hold the non-finite value NaN of epoch_mjd_tdb: JSON has no NaN or "
       "infinity"},
      {0, [](Sample& s) { s.records[0].non_grav_dt = 3.5; },
       "orbit 0: the JSON orbit format cannot represent a non-gravitational DT (`non_grav_dt = 3.5`). Write CSV or "
       "parquet, which carry it."},
      {0, [](Sample& s) { s.records[0].non_grav_dt_variance = 0.25; },
       "orbit 0: the JSON orbit format cannot represent a non-gravitational DT variance (`non_grav_dt_variance = "
       "0.25`). Write CSV or parquet, which carry it."},
      {0, [](Sample& s) { s.records[0].has_non_grav_cov = 1; },
       "orbit 0: the JSON orbit format cannot represent a non-gravitational covariance (`has_non_grav_cov = 1`). "
       "Write parquet, which carries the full joint."},
      {1, [](Sample& s) { s.records[1].phot_system = 0, s.records[1].h_mag = 0.0; },
       "orbit 1: the JSON orbit format cannot represent photometry (`phot_system = 0`). Write CSV or parquet, which "
       "carry it."},
      {1, [](Sample& s) { s.records[1].srp_cr = 1.2; },
       "orbit 1: the JSON orbit format cannot represent solar-radiation pressure (`srp_cr = 1.2`). Write CSV or "
       "parquet, which carry it."},
      {1, [](Sample& s) { s.records[1].srp_cr = 1.0; },
       "orbit 1: the JSON orbit format cannot represent solar-radiation pressure (`srp_cr = 1`). Write CSV or "
       "parquet, which carry it."},
      {2, [](Sample& s) { s.records[2].thrust_arcs = &arc, s.records[2].thrust_arcs_len = 1; },
       "orbit 2: the JSON orbit format cannot represent thrust arcs (`thrust_arcs_len = 1`). No orbit file holds "
       "them."},
  };
  for (const WriteRefusal& c : cases) {
    // A fresh Sample for each case, so that one change cannot cause the refusal expected of
    // another.
    Sample s;
    c.change(s);
    auto bytes = orbit_json_bytes(s.batch());
    ASSERT_FALSE(bytes) << c.text;
    EXPECT_EQ(bytes.error(), c.text);
  }
  // Absent blocks as the record's own rules have them pass: a zero or NaN DT
  // variance, photometry with a system out of range, a zero SRP variance.
  Sample s;
  s.records[0].non_grav_dt_variance = 0.0;
  s.records[1].phot_system = 7;
  s.records[1].h_mag = 12.0;
  s.records[2].srp_amrat_variance = 0.0;
  // All the changes above sit in one batch, spread over its three records, so a single one taken
  // for real data would refuse the whole write.
  EXPECT_TRUE(orbit_json_bytes(s.batch()));
}

// Across these calls -1 answers bad arguments: a null pointer, a path that is not UTF-8, or a
// count without an array. -2 answers a failure in the work itself, such as opening, creating or
// encoding. The message is then fetched through korvanis_last_error.
TEST(OrbitJson, Exports) {
  COrbitsBatch out{};
  EXPECT_EQ(korvanis_orbits_read_json(nullptr, &out), -1);
  EXPECT_STREQ(korvanis_last_error(), "null pointer argument");
  EXPECT_EQ(korvanis_orbits_write_json("x.json", nullptr), -1);
  // `out` is still an empty batch here, so the path is the only thing to refuse. Index 3 is the
  // byte after "bad".
  EXPECT_EQ(korvanis_orbits_write_json("bad\xff.json", &out), -1);
  EXPECT_STREQ(korvanis_last_error(), "invalid UTF-8 in path: invalid utf-8 sequence of 1 bytes from index 3");
  // A stale count, so the zero checked after the failed read proves that the call resets the batch
  // and does not leave old contents for the caller to use.
  out.count = 7;
  EXPECT_EQ(korvanis_orbits_read_json(scratch("missing.json").c_str(), &out), -2);
  EXPECT_STREQ(korvanis_last_error(), "open: No such file or directory (os error 2)");
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(korvanis_orbits_read_json(scratch("").c_str(), &out), -2);
  EXPECT_STREQ(korvanis_last_error(), "open: is a directory, not a regular file");
  // Claims one record but has no array behind it. It must be refused before the output file is
  // created, which the exists check below confirms.
  const COrbitsBatch holes{nullptr, nullptr, nullptr, 1};
  EXPECT_EQ(korvanis_orbits_write_json(scratch("holes.json").c_str(), &holes), -1);
  EXPECT_STREQ(korvanis_last_error(), "orbits: non-zero length (1) with a null pointer");
  EXPECT_FALSE(fs::exists(scratch("holes.json")));

  // An empty batch is "[]" and reads back empty.
  const COrbitsBatch empty{nullptr, nullptr, nullptr, 0};
  const auto empty_path = scratch("empty.json");
  ASSERT_EQ(korvanis_orbits_write_json(empty_path.c_str(), &empty), 0) << korvanis_last_error();
  EXPECT_EQ(file_text(empty_path), "[]");
  ASSERT_EQ(korvanis_orbits_read_json(empty_path.c_str(), &out), 0) << korvanis_last_error();
  EXPECT_EQ(out.count, 0u);
  // The writer does not create missing parent directories.
  EXPECT_EQ(korvanis_orbits_write_json((scratch("no-such-dir") / "a.json").c_str(), &empty), -2);
  EXPECT_STREQ(korvanis_last_error(), "create: No such file or directory (os error 2)");

  // File to file, byte for byte; a refused batch leaves the file as it was.
  Sample s;
  const COrbitsBatch batch = s.batch();
  const auto first = scratch("first.json"), second = scratch("second.json");
  ASSERT_EQ(korvanis_orbits_write_json(first.c_str(), &batch), 0) << korvanis_last_error();
  ASSERT_EQ(korvanis_orbits_read_json(first.c_str(), &out), 0) << korvanis_last_error();
  ASSERT_EQ(korvanis_orbits_write_json(second.c_str(), &out), 0) << korvanis_last_error();
  // Freed only after the second write, which reads the arrays that `out` owns. The file comparison
  // below no longer needs them.
  korvanis_orbits_batch_free(&out);
  EXPECT_EQ(file_text(second), file_text(first));
  // `batch` points at these records, so it sees the change although it was taken earlier and is
  // const.
  s.records[2].state.has_non_grav_cross = 1;
  EXPECT_EQ(korvanis_orbits_write_json(first.c_str(), &batch), -2);
  // `second` holds the same bytes as `first` did before the refused write, so equality shows that
  // the file was neither truncated nor partly rewritten.
  EXPECT_EQ(file_text(first), file_text(second));
}

}  // namespace
}  // namespace korvanis::capi
