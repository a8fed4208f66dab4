// The orbit-file exports: argument checks, failure texts and a batch through a file and back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "capi/conversion/fixtures.h"
#include "korvanis.h"

namespace {

namespace fs = std::filesystem;

// The directory lies in the build tree and is created on each call, which is harmless when it
// already exists. Files are left behind after a run and names are shared between tests, so a test
// must write its file before reading it, and one that needs a file to be absent must remove it
// first.
fs::path scratch(const char* name) {
  const auto dir = fs::path(KORVANIS_BINARY_DIR) / "orbit_file_exports";
  fs::create_directories(dir);
  return dir / name;
}

// Only the first element and the epoch are set here; the rest stays as `blank_orbit(0)` leaves it.
// Tests that want Keplerian elements overwrite `representation` and all six elements afterwards.
COrbit cartesian(double x) {
  COrbit r = korvanis::capi::testing::blank_orbit(0);
  r.state.elements[0] = x;
  r.state.epoch_mjd_tdb = 60000.5;
  return r;
}

// Two kinds of failure are told apart by the return code: -1 when an argument is unusable before a
// file is touched, and -2 when the file operation itself fails. The text of the latest failure is
// read through `korvanis_last_error`, so it has to be checked before the next call.
TEST(OrbitFileExports, ArgumentChecks) {
  COrbitsBatch out{};
  EXPECT_EQ(korvanis_orbits_read_csv(nullptr, &out), -1);
  EXPECT_STREQ(korvanis_last_error(), "null pointer argument");
  EXPECT_EQ(korvanis_orbits_write_csv("x.csv", nullptr), -1);
  // The three letters of "bad" take bytes 0 to 2, so the invalid byte sits at index 3, as the text
  // says. The hex escape ends at the dot because a dot is no hex digit.
  EXPECT_EQ(korvanis_orbits_read_csv("bad\xff.csv", &out), -1);
  EXPECT_STREQ(korvanis_last_error(), "invalid UTF-8 in path: invalid utf-8 sequence of 1 bytes from index 3");
  // A count that is not zero goes in, so the zero found after the failed read shows that the
  // reader reset the output and did not merely leave it alone.
  out.count = 7;
  EXPECT_EQ(korvanis_orbits_read_csv(scratch("missing.csv").c_str(), &out), -2);
  // `rfind` with position 0 tests for a prefix. Only the start is compared because the rest of the
  // message is the operating system's own wording; code 2 is its "no such file" error.
  EXPECT_EQ(std::string(korvanis_last_error()).rfind("csv read failed: Io(Os { code: 2, ", 0), 0u);
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(out.orbits, nullptr);
  EXPECT_EQ(korvanis_orbits_read_parquet(scratch("missing.parquet").c_str(), &out), -2);
  EXPECT_EQ(std::string(korvanis_last_error()).rfind("parquet read failed: Io(Os { code: 2, ", 0), 0u);
}

// One set of parameters per file format. The write and read exports have the same signatures in
// both formats, so function pointers let one test body run on each, while the refusal texts are
// kept apart because the formats word them differently.
struct Format {
  const char* file;
  int32_t (*write)(const char*, const COrbitsBatch*);
  int32_t (*read)(const char*, COrbitsBatch*);
  const char* thrust_refusal;
  const char* domain_refusal;  // of a second orbit "b" with e = -0.5
};

class OrbitFileExportsByFormat : public ::testing::TestWithParam<Format> {};

INSTANTIATE_TEST_SUITE_P(
    Formats, OrbitFileExportsByFormat,
    ::testing::Values(
        Format{"batch.csv", korvanis_orbits_write_csv, korvanis_orbits_read_csv,
               R"~(csv write failed: ThrustParamsNotWritable { orbit_id: "b", format: "CSV" })~",
               R"~(csv read failed: UnsupportedObserverFrame { frame: "line 3: orbit \"b\": invalid Keplerian state: e = -0.5 is negative", origin: "" })~"},
        Format{"batch.parquet", korvanis_orbits_write_parquet, korvanis_orbits_read_parquet,
               R"~(parquet write failed: ThrustParamsNotWritable { orbit_id: "b" })~",
               R"~(parquet read failed: InvalidEnumValue { field: "state", value: "row 1: orbit \"b\": invalid Keplerian state: e = -0.5 is negative" })~"}));

// The first record carries every optional block the test sets and the second carries none of them,
// so one file holds both filled and absent values. The second half reuses the file to show that a
// refused write does not touch it.
TEST_P(OrbitFileExportsByFormat, EveryBlockOfABatchComesBack) {
  const Format& format = GetParam();
  COrbit records[2] = {cartesian(1.0), cartesian(-2.0)};
  COrbit& r = records[0];
  r.state.has_covariance = 1;
  // Index 7 * k is the diagonal of a 6x6 matrix stored by rows, since 6 * k + k = 7 * k: entries
  // 0, 7, 14 up to 35. The values run from 1e-10 to 6e-10, so two swapped diagonal cells would
  // show.
  for (int k = 0; k < 6; ++k) r.state.covariance[7 * k] = 1e-10 * (k + 1);
  r.a1 = 1e-8;
  r.non_grav_dt = 3.5;
  r.has_non_grav_cov = 1;
  // Entries 0, 4 and 8 are the diagonal of the 3x3 block.
  r.non_grav_cov[0] = r.non_grav_cov[4] = r.non_grav_cov[8] = 1e-18;
  r.phot_system = 0;  // HG with H = 0: photometry all the same
  r.h_mag = 0.0;
  r.slope1 = 0.15;
  r.has_srp = 1;
  r.srp_amrat = 0.01;
  r.srp_cr = 1.2;
  records[1].state.origin = 2000433;
  // The batch holds plain `char*` pointers, to which string literals do not convert, so the texts
  // live in local arrays that must outlast the batch.
  char a[] = "a", b[] = "b", object[] = "2024 YR4";
  char* ids[] = {a, b};
  // The null pointer means that the second orbit has no object id. It has to come back as null and
  // not as an empty string.
  char* objects[] = {object, nullptr};
  // The batch holds a pointer to `records` and not a copy, so changes made to the records further
  // down are seen by the next write through this same batch, although it is const.
  const COrbitsBatch batch{records, ids, objects, 2};
  const auto path = scratch(format.file);
  ASSERT_EQ(format.write(path.c_str(), &batch), 0) << korvanis_last_error();

  COrbitsBatch out{};
  ASSERT_EQ(format.read(path.c_str(), &out), 0) << korvanis_last_error();
  ASSERT_EQ(out.count, 2u);
  const COrbit& g = out.orbits[0];
  // Comparing bytes is stricter than comparing numbers: even a zero that came back with the other
  // sign would fail.
  EXPECT_EQ(std::memcmp(g.state.elements, r.state.elements, sizeof r.state.elements), 0);
  EXPECT_EQ(std::memcmp(g.state.covariance, r.state.covariance, sizeof r.state.covariance), 0);
  EXPECT_EQ(g.a1, 1e-8);
  EXPECT_EQ(g.non_grav_dt, 3.5);
  EXPECT_EQ(g.has_non_grav_cov, 1);
  EXPECT_EQ(g.non_grav_cov[8], 1e-18);
  EXPECT_EQ(g.phot_system, 0);
  EXPECT_EQ(g.h_mag, 0.0);
  EXPECT_EQ(g.has_srp, 1);
  EXPECT_EQ(g.srp_cr, 1.2);
  EXPECT_EQ(out.orbits[1].state.origin, 2000433);
  EXPECT_STREQ(out.orbit_ids[1], "b");
  EXPECT_STREQ(out.object_ids[0], "2024 YR4");
  EXPECT_EQ(out.object_ids[1], nullptr);
  // `g` refers into the array that is released here, so nothing may use it after this call.
  korvanis_orbits_batch_free(&out);

  // A refused write names the orbit and leaves the file as it was.
  const auto before = fs::file_size(path);
  CThrustArc arc;
  std::memset(&arc, 0, sizeof arc);
  arc.steering_law = 1;
  arc.central_body = 10;
  // The arc hangs on the second orbit, and the batch sees it through its pointer to `records`. The
  // first orbit is still writable, so the refusal has to name "b".
  records[1].thrust_arcs = &arc;
  records[1].thrust_arcs_len = 1;
  EXPECT_EQ(format.write(path.c_str(), &batch), -2);
  EXPECT_STREQ(korvanis_last_error(), format.thrust_refusal);
  // The size was taken after the good write, so a writer that truncated the file before checking
  // all orbits would fail here.
  EXPECT_EQ(fs::file_size(path), before);
}

// A state whose numbers read but name no orbit is refused by every reader,
// naming the row and the element. No writer puts one in a file, so the file
// is written with a valid e that is then changed in its bytes.
TEST_P(OrbitFileExportsByFormat, StatesOutsideTheirDomainAreRefusedOnReading) {
  const Format& format = GetParam();
  COrbit records[2] = {cartesian(1.0), cartesian(1.0)};
  for (COrbit& r : records) {
    r.state.representation = 1;
    const double elements[6] = {2.5, 0.1, 10.0, 20.0, 30.0, 40.0};
    std::memcpy(r.state.elements, elements, sizeof elements);
  }
  // The value differs from the 0.1 of the first orbit, so the search below finds only the second
  // one. It is short enough to appear in the CSV digit for digit.
  const double marker = 0.2345678;
  records[1].state.elements[1] = marker;
  char a[] = "a", b[] = "b";
  char* ids[] = {a, b};
  const COrbitsBatch batch{records, ids, nullptr, 2};
  const auto path = scratch(format.file);
  ASSERT_EQ(format.write(path.c_str(), &batch), 0) << korvanis_last_error();
  std::string bytes;
  {
    // Binary mode keeps every byte as it is on disk, which the Parquet file needs. The stream
    // closes at the end of the block, before the file is opened again for writing.
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const double negative = -0.5;
  // In the CSV the value is looked for as text, in Parquet as the eight bytes of the double in
  // memory, which match the file on a little-endian machine.
  const std::string from = std::string(format.file).ends_with(".csv")
                               ? std::string("0.2345678")
                               : std::string(reinterpret_cast<const char*>(&marker), sizeof marker);
  // The Parquet replacement is eight bytes long like the original, so the offsets stored in the
  // file still hold. The CSV has no offsets and may shrink from nine characters to four.
  const std::string to = std::string(format.file).ends_with(".csv")
                             ? std::string("-0.5")
                             : std::string(reinterpret_cast<const char*>(&negative), sizeof negative);
  std::size_t replaced = 0;
  // Every occurrence is replaced, since a Parquet file may repeat a value outside its data page,
  // for example in column statistics. The search resumes behind the text just inserted.
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    ++replaced;
  }
  // This stops the test where the value was not found in the file, which would then be unchanged
  // and valid.
  ASSERT_GE(replaced, 1u);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  COrbitsBatch out{};
  EXPECT_EQ(format.read(path.c_str(), &out), -2);
  EXPECT_STREQ(korvanis_last_error(), format.domain_refusal);
  // A failed read leaves the output empty, even though the first orbit was good, so there is
  // nothing to free.
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(out.orbits, nullptr);
}

// Every writer refuses a state its reader would refuse, naming the orbit, and
// leaves no file: a written file always reads back.
TEST(OrbitFileExports, StatesOutsideTheirDomainAreNotWritten) {
  COrbit records[2] = {cartesian(1.0), cartesian(1.0)};
  for (COrbit& r : records) {
    r.state.representation = 1;
    const double elements[6] = {2.5, 0.1, 10.0, 20.0, 30.0, 40.0};
    std::memcpy(r.state.elements, elements, sizeof elements);
  }
  char a[] = "a", b[] = "b";
  char* ids[] = {a, b};
  const COrbitsBatch batch{records, ids, nullptr, 2};
  // The JSON writer is included here as well, and all three must give the same text, because the
  // refusal names the orbit by its index and id and not by a place in a file.
  const struct {
    const char* file;
    int32_t (*write)(const char*, const COrbitsBatch*);
  } writers[] = {{"refused.csv", korvanis_orbits_write_csv},
                 {"refused.parquet", korvanis_orbits_write_parquet},
                 {"refused.json", korvanis_orbits_write_json}};
  // The inclination in degrees, as the records hold it; the text gives the radians the files would.
  for (const auto& [element, value, refusal] :
       {std::tuple{1, -0.5, "orbit 1 (\"b\"): invalid Keplerian state: e = -0.5 is negative"},
        std::tuple{2, 606.8, "orbit 1 (\"b\"): invalid Keplerian state: i = 10.590657901101592 is not in [0, π]"}}) {
    // Each pass spoils a single element of the second record: e at index 1, then the inclination
    // at index 2. There 606.8 degrees times π/180 gives the 10.5906... radians of the text.
    COrbit& r = records[1];
    r.state.elements[element] = value;
    for (const auto& w : writers) {
      const auto path = scratch(w.file);
      // A file left by an earlier run would make the check for absence below fail, so it goes
      // first.
      fs::remove(path);
      EXPECT_EQ(w.write(path.c_str(), &batch), -2) << w.file;
      EXPECT_STREQ(korvanis_last_error(), refusal) << w.file;
      EXPECT_FALSE(fs::exists(path)) << w.file;
    }
    // Both records started out equal, so copying the first one undoes the change. Otherwise the
    // negative e would still be there in the pass for the inclination.
    r = records[0];
  }
}

// The elements in the JSON are in degrees, and its reader reports the inclination in degrees too,
// unlike the writers above. The second case has two values that are each allowed but do not fit
// together: a negative a with an e below 1.
TEST(OrbitFileExports, JsonStatesOutsideTheirDomainAreRefused) {
  const auto path = scratch("domain.json");
  for (const auto& [elements, refusal] : {
           std::pair{"[2.5, -0.5, 10, 20, 30, 40]", "orbit 0 (\"a\"): invalid Keplerian state: e = -0.5 is negative"},
           std::pair{"[-2.5, 0.5, 10, 20, 30, 40]",
                     "orbit 0 (\"a\"): invalid Keplerian state: a = -2.5 does not fit e = 0.5: an ellipse (e < 1) "
                     "has a > 0"},
           std::pair{"[2.5, 0.5, 606.8, 20, 30, 40]",
                     "orbit 0 (\"a\"): invalid Keplerian state: i = 606.8° is not in [0°, 180°]"},
       }) {
    {
      // The inner block closes the stream, and so flushes the text to disk, before the reader
      // opens the file.
      std::ofstream file(path);
      file << R"([{"orbit_id": "a", "epoch_mjd_tdb": 60000.5, "elements": )" << elements
           << R"(, "representation": "keplerian", "frame": "icrf", "origin": 10}])";
    }
    COrbitsBatch out{};
    EXPECT_EQ(korvanis_orbits_read_json(path.c_str(), &out), -2);
    EXPECT_STREQ(korvanis_last_error(), refusal);
    EXPECT_EQ(out.orbits, nullptr);
  }
}

}  // namespace
