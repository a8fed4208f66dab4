// The orbit Parquet file: schema, byte-identical round trips, the reader's
// refusals with their texts, and independent readers (DuckDB, hyparquet,
// parquet-wasm, apache-arrow) reading our files.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "orbit_files/columns.h"
#include "orbit_files/parquet.h"
#include "parquet/reader.h"
#include "parquet/writer.h"
#include "sample_tables.h"
#include "support/table_expectation.h"

namespace korvanis::orbit_files {
namespace {

namespace fs = std::filesystem;
using orbits::ParameterIdentity;

// The full table with wide cross-covariance carriers on a 6x6 and a 9x9 orbit.
orbits::Orbits carrier_table() {
  // The first orbit gets a state cross term and a pair of parameters, the second only a pair. All
  // of these have columns in the file, unlike the entries that `WriterRefusals` uses, so the table
  // can be written.
  auto t = full_table();
  orbits::WideCrossCovariance a, b;
  orbits::insert_state_param_cross(a.state_param_cross, ParameterIdentity::dt(), {1e-9, 2e-9, 3e-9, 4e-9, 5e-9, 6e-9});
  orbits::insert_param_pair_cross(a.param_pair_cross, ParameterIdentity::dt(), ParameterIdentity::amrat(), -1e-7);
  orbits::insert_param_pair_cross(b.param_pair_cross, ParameterIdentity::marsden(0), ParameterIdentity::dt(), 2e-12);
  t.set_wide_cross_covariance(0, a);
  t.set_wide_cross_covariance(1, b);
  return t;
}

TEST(OrbitParquet, SchemaHasOneHundredAndOneColumns) {
  for (auto r : {Representation::Cartesian, Representation::Keplerian, Representation::Cometary,
                 Representation::Spherical}) {
    // Only the names of the element columns depend on the representation. The other positions are
    // anchors: a column added or dropped before one of them shifts it and fails the test, and
    // index 100 is the last of the 101.
    const auto fields = orbit_parquet_schema(r);
    ASSERT_EQ(fields.size(), 101u);
    EXPECT_EQ(fields[4].name, element_names(r)[0]);
    EXPECT_EQ(fields[12].name, "cov_dim");
    EXPECT_EQ(fields[69].name, "phot_system");
    EXPECT_EQ(fields[79].name, "srp_amrat");
    EXPECT_EQ(fields[100].name, "wcp_dt_amrat");
  }
}

// The table is written, read and written again, and the two byte strings must be equal. This also
// needs the writer to be deterministic, with nothing in the file that changes from one call to the
// next.
TEST(OrbitParquet, RoundTripIsByteIdentical) {
  const auto table = carrier_table();
  const auto first = orbit_parquet_bytes(table);
  ASSERT_TRUE(first) << first.error().debug();
  auto read = read_orbits_parquet_bytes(*first);
  ASSERT_TRUE(read) << read.error().debug();
  const auto second = orbit_parquet_bytes(*read);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Equal bytes alone would not reveal a value that the first write had already lost, so some
  // blocks are also compared with the source table.
  EXPECT_EQ(*read->wide_cross_covariance(0), *table.wide_cross_covariance(0));
  EXPECT_EQ(read->photometry()[0]->h, 0.0);
  EXPECT_EQ(read->non_grav()[0], table.non_grav()[0]);
  EXPECT_EQ(read->coordinates()[2].t, table.coordinates()[2].t);
  // An empty table: the Cartesian schema without rows, read back empty.
  const auto empty = orbit_parquet_bytes(table_of({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_orbits_parquet_bytes(*empty)->size(), 0u);
}

// A one-row file of the named double columns beside the required ones;
// `fields` may reorder or retype them.
struct FileSpec {
  // The two vectors run in parallel: entry k here names and types column k there. An edit that
  // adds to one has to add to the other.
  std::vector<parquet::Field> fields;
  std::vector<parquet::Column> columns;
};

// The refusal cases below change columns by their index, so this order matters to them: vz 0, vy
// 1, vx 2, z 3, y 4, x 5, origin 6, frame 7, time_scale 8, t 9, orbit_id 10. Columns that an edit
// adds start at index 11.
FileSpec base_file() {
  FileSpec f;
  // These columns are declared as required, so they carry no `present` flags.
  const auto text = [&](const char* name, const char* value) {
    f.fields.push_back({name, parquet::Kind::Text, false});
    parquet::Column c;
    c.push_text(value);
    f.columns.push_back(c);
  };
  const auto real = [&](const char* name, double value) {
    f.fields.push_back({name, parquet::Kind::Double, false});
    parquet::Column c;
    c.reals.push_back(value);
    f.columns.push_back(c);
  };
  // Columns in an order of their own: the reader goes by name.
  real("vz", 6);
  real("vy", 5);
  real("vx", 4);
  real("z", 3);
  real("y", 2);
  real("x", 1);
  text("origin", "Sun");
  text("frame", "ICRF");
  text("time_scale", "TDB");
  real("t", 60000.0);
  text("orbit_id", "id");
  return f;
}

// A missing value still pushes 0.0, with a flag of 0 beside it, so that `reals` keeps one slot for
// each row.
void add_real(FileSpec& f, const char* name, std::optional<double> v) {
  f.fields.push_back({name, parquet::Kind::Double, true});
  parquet::Column c;
  c.reals.push_back(v.value_or(0.0));
  c.present.push_back(v.has_value());
  f.columns.push_back(c);
}

void add_text(FileSpec& f, const char* name, const char* v) {
  f.fields.push_back({name, parquet::Kind::Text, true});
  parquet::Column c;
  c.push_text(v);
  c.present.push_back(1);
  f.columns.push_back(c);
}

// A photometric system with its H and first slope.
void add_photometry(FileSpec& f, const char* system) {
  add_text(f, "phot_system", system);
  add_real(f, "h_mag", 15.0);
  add_real(f, "slope1", 0.15);
}

// The kind is a parameter so that a case can declare `cov_dim` with the right type or a wrong one.
// The value is held in `ints` whichever integer kind is declared.
void add_int(FileSpec& f, const char* name, parquet::Kind kind, std::int64_t v) {
  f.fields.push_back({name, kind, true});
  parquet::Column c;
  c.ints.push_back(v);
  c.present.push_back(1);
  f.columns.push_back(c);
}

// The row count is fixed at one and the result is used without a check, so an edit must leave a
// table that the writer accepts, with exactly one value in each column.
std::string bytes_of(const FileSpec& f) { return *parquet::write_table(f.fields, f.columns, 1); }

// The file holds the elements as 6 down to 1, so a reader that went by position would return them
// reversed.
TEST(OrbitParquet, ReaderTakesColumnsByName) {
  auto read = read_orbits_parquet_bytes(bytes_of(base_file()));
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(read->coordinates()[0].elements, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(read->ids()[0], "id");
}

// `edit` turns a fresh `base_file()` into the spoiled one and `error` is the full text expected.
// `edit` is a plain function pointer, so the lambdas below cannot capture anything.
struct ReaderRefusal {
  const char* name;
  void (*edit)(FileSpec&);
  const char* error;
};

// The reader's refusals, each of a one-row file from `base_file()`.
std::vector<ReaderRefusal> reader_refusals() {
  // Each case should break one rule only, with everything around it valid, since the reader
  // reports a single error. The texts are written for row 0 and the orbit id "id"; the test with
  // three rows rewrites exactly those parts, so a new case must use the same wording.
  return {
      {"no representation", [](FileSpec& f) { f.fields[2].name = "zz"; }, "UnknownRepresentation"},
      {"null element", [](FileSpec& f) { f.fields[0].optional = true; f.columns[0].present = {0}; },
       R"~(InvalidEnumValue { field: "vz", value: "row 0: null in a required column" })~"},
      {"missing t", [](FileSpec& f) { f.fields[9].name = "tt"; }, R"~(Arrow("missing column `t`"))~"},
      {"text t", [](FileSpec& f) {
         // The stored value has to change along with the kind: the old column holds a real, and a
         // text column needs a pushed text.
         f.fields[9].kind = parquet::Kind::Text;
         f.columns[9] = parquet::Column{};
         f.columns[9].push_text("60000");
       }, R"~(Arrow("column `t` must be Float64"))~"},
      {"cov_dim Int32", [](FileSpec& f) { add_int(f, "cov_dim", parquet::Kind::Int32, 6); },
       R"~(Arrow("cov_dim column must be UInt8"))~"},
      {"cov_dim 7", [](FileSpec& f) { add_int(f, "cov_dim", parquet::Kind::UInt8, 7); },
       R"~(InvalidEnumValue { field: "cov_dim", value: "7 (expected 6, 9, 16, 19 or null)" })~"},
      {"cov_dim without cells", [](FileSpec& f) { add_int(f, "cov_dim", parquet::Kind::UInt8, 6); },
       R"~(InvalidEnumValue { field: "cov_00", value: "row 0: cov_dim 6 needs this cell" })~"},
      {"frame", [](FileSpec& f) { f.columns[7] = parquet::Column{}; f.columns[7].push_text("icrf"); },
       R"~(InvalidEnumValue { field: "frame", value: "icrf" })~"},
      {"origin", [](FileSpec& f) { f.columns[6] = parquet::Column{}; f.columns[6].push_text("Asteroid(0)"); },
       R"~(InvalidEnumValue { field: "origin", value: "Asteroid(0)" })~"},
      {"time scale", [](FileSpec& f) { f.columns[8] = parquet::Column{}; f.columns[8].push_text("tdb"); },
       R"~(InvalidEnumValue { field: "time_scale", value: "tdb" })~"},
      {"UTC before 1960", [](FileSpec& f) {
         // MJD 36000 lies before 1960-01-01, which is MJD 36934. The same number is no problem in
         // TDB, so the time scale is changed as well.
         f.columns[8] = parquet::Column{};
         f.columns[8].push_text("UTC");
         f.columns[9].reals = {36000.0};
       }, R"~(InvalidEnumValue { field: "t", value: "orbit id: date MJD 36000 (UTC) is before 1960-01-01, where UTC is undefined" })~"},
      {"h without system", [](FileSpec& f) { add_real(f, "h_mag", 15.0); },
       R"~(InvalidEnumValue { field: "phot_system", value: "orbit id: h_mag/slope1/slope2 set but phot_system missing" })~"},
      {"srp", [](FileSpec& f) { add_real(f, "srp_cr", 1.0); },
       R"~(InvalidEnumValue { field: "srp_amrat", value: "orbit id: partial SRP block — srp_cr set but srp_amrat missing" })~"},
      {"srp variance", [](FileSpec& f) { add_real(f, "srp_amrat_variance", 1.0); },
       R"~(InvalidEnumValue { field: "srp_amrat_variance", value: "orbit id: srp_amrat_variance set but srp_amrat/srp_cr missing" })~"},
      {"partial DT group", [](FileSpec& f) { for (const char* n : {"wcs_dt_0", "wcs_dt_1", "wcs_dt_2", "wcs_dt_3", "wcs_dt_4"}) add_real(f, n, 1.0); },
       R"~(PartialWideCrossColumns { orbit_id: "id", column: "DT", present: ["wcs_dt_0", "wcs_dt_1", "wcs_dt_2", "wcs_dt_3", "wcs_dt_4"], absent: ["wcs_dt_5"] })~"},
      {"carrier without claim", [](FileSpec& f) { add_real(f, "wcp_dt_amrat", 1.0); },
       R"~(CarrierWithoutCovDim { orbit_id: "id", cov_dim: None })~"},
      {"partial g", [](FileSpec& f) { add_real(f, "ng_alpha", 1.0); add_real(f, "a1", 1.0); },
       R"~(InvalidEnumValue { field: "ng_alpha..ng_k", value: "row 0: partial Marsden g(r) shape on disk; present=[\"ng_alpha\"] absent=[\"ng_r0\", \"ng_m\", \"ng_n\", \"ng_k\"]; the wire schema requires all five (ng_alpha, ng_r0, ng_m, ng_n, ng_k) or none" })~"},
      {"g without A", [](FileSpec& f) { for (const char* n : {"ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"}) add_real(f, n, 1.0); },
       R"~(InvalidEnumValue { field: "ng_alpha..ng_k", value: "row 0: Marsden g(r) shape set but a1, a2 and a3 missing — the shape belongs to a non-gravitational block" })~"},
      {"system without H", [](FileSpec& f) { add_text(f, "phot_system", "hg"); add_real(f, "slope1", 0.15); },
       R"~(InvalidEnumValue { field: "h_mag", value: "orbit id: phot_system set but h_mag missing" })~"},
      {"system without slope1", [](FileSpec& f) { add_text(f, "phot_system", "hg"); add_real(f, "h_mag", 15.0); },
       R"~(InvalidEnumValue { field: "slope1", value: "orbit id: phot_system set but slope1 missing" })~"},
      {"unknown system", [](FileSpec& f) { add_photometry(f, "HG"); },
       R"~(InvalidEnumValue { field: "phot_system", value: "orbit id: unknown phot_system 'HG' (expected hg, hg1g2, hg12)" })~"},
      {"hg with slope2", [](FileSpec& f) { add_photometry(f, "hg"); add_real(f, "slope2", 0.1); },
       R"~(InvalidEnumValue { field: "slope2", value: "orbit id: slope2 must be absent for HG (uses only G)" })~"},
      {"hg12 with slope2", [](FileSpec& f) { add_photometry(f, "hg12"); add_real(f, "slope2", 0.1); },
       R"~(InvalidEnumValue { field: "slope2", value: "orbit id: slope2 must be absent for HG12 (uses only G₁₂)" })~"},
      {"hg1g2 without slope2", [](FileSpec& f) { add_photometry(f, "hg1g2"); },
       R"~(InvalidEnumValue { field: "slope2", value: "orbit id: slope2 (G₂) required for HG1G2" })~"},
      {"partial photometric covariance", [](FileSpec& f) {
         // Four of the six cells in the lower triangle of the 3x3 matrix are given, hence the 4/6
         // in the text.
         add_photometry(f, "hg");
         for (const char* n : {"phot_cov_00", "phot_cov_10", "phot_cov_11", "phot_cov_20"}) add_real(f, n, 0.01);
       }, R"~(InvalidEnumValue { field: "phot_cov", value: "orbit id: partial photometric covariance (4/6 columns)" })~"},
      {"photometric covariance without system", [](FileSpec& f) { add_real(f, "phot_cov_00", 0.01); },
       R"~(InvalidEnumValue { field: "phot_cov", value: "orbit id: photometric covariance columns set without phot_system" })~"},
      {"srp amrat alone", [](FileSpec& f) { add_real(f, "srp_amrat", 0.01); },
       R"~(InvalidEnumValue { field: "srp_cr", value: "orbit id: partial SRP block — srp_amrat set but srp_cr missing" })~"},
      {"claim without carrier", [](FileSpec& f) {
         // All 21 cells of the 6x6 lower triangle are filled with the identity, where `r == c`
         // turns into 1.0 or 0.0. Without them the reader could complain about a missing cell and
         // not about the missing carrier.
         add_int(f, "cov_dim", parquet::Kind::UInt8, 16);
         for (int r = 0; r < 6; ++r)
           for (int c = 0; c <= r; ++c) add_real(f, ("cov_" + std::to_string(r) + std::to_string(c)).c_str(), r == c);
       }, R"~(CovDimClaimsAbsentCarrier { orbit_id: "id", cov_dim: 16 })~"},
      {"covariance representation", [](FileSpec& f) { add_text(f, "covariance_representation", "keplerian"); },
       R"~(InvalidEnumValue { field: "covariance_representation", value: "row 0 has 'keplerian' but state representation is 'cartesian'" })~"},
      {"NaN element", [](FileSpec& f) { f.columns[1].reals = {std::nan("")}; },
       R"~(InvalidEnumValue { field: "state", value: "row 0: orbit \"id\": invalid Cartesian state: vy (element 4) is NaN" })~"},
      {"negative eccentricity", [](FileSpec& f) {
         // Renaming the six element columns in place makes the file Keplerian while the values
         // stay in their slots. Index 5 becomes a = 1 and index 3 becomes i = 3, which is still
         // below π, so the e at index 4 is the element at fault.
         for (std::size_t k = 0; k < 6; ++k) f.fields[k].name = std::array{"ma", "ap", "raan", "i", "e", "a"}[k];
         f.columns[4].reals = {-0.5};
       }, R"~(InvalidEnumValue { field: "state", value: "row 0: orbit \"id\": invalid Keplerian state: e = -0.5 is negative" })~"},
      {"infinite covariance", [](FileSpec& f) {
         add_int(f, "cov_dim", parquet::Kind::UInt8, 6);
         // The cell written is `cov_31`, but the text names [1][3], its mirror image in the
         // symmetric matrix.
         for (int r = 0; r < 6; ++r)
           for (int c = 0; c <= r; ++c)
             add_real(f, ("cov_" + std::to_string(r) + std::to_string(c)).c_str(), r == 3 && c == 1 ? INFINITY : r == c);
       }, R"~(InvalidEnumValue { field: "state", value: "row 0: orbit \"id\": invalid Cartesian state: covariance entry [1][3] is inf" })~"},
      // A UTC epoch whose TDB value overflows, and angles past their ranges.
      {"UTC epoch without a TDB value", [](FileSpec& f) {
         f.columns[8] = parquet::Column{};
         f.columns[8].push_text("UTC");
         f.columns[9].reals = {1e300};
       }, R"~(InvalidEnumValue { field: "state", value: "row 0: orbit \"id\": invalid Cartesian state: epoch MJD 1e300 (UTC) has no finite TDB value" })~"},
      {"inclination past pi", [](FileSpec& f) {
         // The renaming gives a cometary state, with the inclination at index 3 and e at index 4.
         // The file holds radians, so 10.59 is far above π.
         for (std::size_t k = 0; k < 6; ++k) f.fields[k].name = std::array{"tp", "ap", "raan", "i", "e", "q"}[k];
         f.columns[3].reals = {10.59};
         f.columns[4].reals = {0.5};
       }, R"~(InvalidEnumValue { field: "state", value: "row 0: orbit \"id\": invalid Cometary state: i = 10.59 is not in [0, π]" })~"},
      {"latitude past the pole", [](FileSpec& f) {
         // The latitude ends up at index 3. -1.5708 is only about 4e-6 below -π/2, so this also
         // shows that the bound is not rounded generously.
         for (std::size_t k = 0; k < 6; ++k) f.fields[k].name = std::array{"vlat", "vlon", "vr", "lat", "lon", "r"}[k];
         f.columns[3].reals = {-1.5708};
       }, R"~(InvalidEnumValue { field: "state", value: "row 0: orbit \"id\": invalid Spherical state: lat = -1.5708 is not in [-π/2, π/2]" })~"},
      {"DT variance", [](FileSpec& f) { add_real(f, "non_grav_dt_variance", 1.0); },
       R"~(InvalidEnumValue { field: "non_grav_dt_variance", value: "row 0: non_grav_dt_variance set but non_grav_dt missing — a DT uncertainty with no DT value" })~"},
  };
}

TEST(OrbitParquet, RefusalsWithTheirTexts) {
  for (const auto& c : reader_refusals()) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new base file, so edits never add up.
    FileSpec f = base_file();
    c.edit(f);
    auto read = read_orbits_parquet_bytes(bytes_of(f));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().debug(), c.error);
  }
  // cov_dim is INT32 on disk: 265 must not read as 9 by its low byte. Our
  // writer refuses it, so a written 9 is patched in the uncompressed page.
  FileSpec f = base_file();
  // The file needs no covariance cells, because the value of `cov_dim` is refused before they are
  // looked at. A reader that took only the low byte would see 9 and ask for a cell, which gives a
  // different text.
  add_int(f, "cov_dim", parquet::Kind::UInt8, 9);
  std::string bytes = bytes_of(f);
  // The length is given because the string contains zero bytes, at which the plain constructor
  // would stop.
  const std::string nine("\x09\x00\x00\x00", 4);
  // The first and the last match must be the same place, so that the patch cannot hit a second
  // copy of the pattern elsewhere in the file.
  ASSERT_EQ(bytes.find(nine), bytes.rfind(nine));
  // The bytes are little-endian: 09 01 00 00 is 9 + 1 * 256 = 265. The length of the file does not
  // change.
  bytes[bytes.find(nine) + 1] = '\x01';
  EXPECT_EQ(read_orbits_parquet_bytes(bytes).error().debug(),
            R"~(InvalidEnumValue { field: "cov_dim", value: "265 (expected 6, 9, 16, 19 or null)" })~");
}

// A file of three rows with the offending row first or last (the one-row
// file above is the row alone): a row loop that starts one late or stops one
// early reads the file, and the refusal names the offending row and orbit.
// Refusals that rename or retype a column are the file's, not a row's.
TEST(OrbitParquet, RefusalsNameTheOffendingRowFirstOrLast) {
  const std::size_t kRows = 3;
  const FileSpec plain = base_file();
  for (const auto& c : reader_refusals()) {
    FileSpec spoiled = base_file();
    c.edit(spoiled);
    // A case can be placed in a single row only if the eleven base columns keep their names and
    // kinds. The `optional` flag is not compared on purpose: the null element case changes it, yet
    // concerns one row.
    bool per_row = spoiled.fields.size() >= plain.fields.size();
    for (std::size_t k = 0; per_row && k < plain.fields.size(); ++k) {
      per_row = spoiled.fields[k].name == plain.fields[k].name && spoiled.fields[k].kind == plain.fields[k].kind;
    }
    if (!per_row) continue;
    for (const std::size_t at : {std::size_t{0}, kRows - 1}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", row " << at << " of " << kRows);
      // Rows other than `at` are the plain row, null in the columns the edit added.
      FileSpec f{spoiled.fields, std::vector<parquet::Column>(spoiled.fields.size())};
      // The columns are built one after the other, and each row takes its value from the spoiled
      // file if it is the row `at` and from the plain file otherwise.
      for (std::size_t k = 0; k < f.fields.size(); ++k) {
        parquet::Column& out = f.columns[k];
        for (std::size_t r = 0; r < kRows; ++r) {
          // The condition below means: a column that the edit added is null in every row but `at`.
          // The base columns are present in the plain rows, and in the row `at` they are as the
          // edit left them.
          const bool own = r == at || k >= plain.columns.size();
          // Added columns have no counterpart in the plain file. The index is clamped to stay in
          // range for them, and the value it lands on is not used because `present` is false
          // there.
          const parquet::Column& from = r == at ? spoiled.columns[k] : plain.columns[std::min(k, plain.columns.size() - 1)];
          const bool present = own && r != at ? false : from.has(0);
          // Required columns carry no flags, as in `base_file()`. A null in an optional one still
          // takes a slot in the values below, so that all rows stay aligned.
          if (f.fields[k].optional) out.present.push_back(present);
          switch (f.fields[k].kind) {
            case parquet::Kind::Text:
              // Column 10 is the orbit id. It becomes o0, o1 and o2 whatever the source row holds,
              // so the refusal can be traced to one orbit.
              out.push_text(k == 10 ? "o" + std::to_string(r) : present ? std::string(from.text(0)) : std::string());
              break;
            case parquet::Kind::Double: out.reals.push_back(present ? from.reals[0] : 0.0); break;
            default: out.ints.push_back(present ? from.ints[0] : 0); break;
          }
        }
      }
      // The expected text is derived from the one-row text. For the last row, "row 0" becomes "row
      // 2" and the id becomes "o2". The id occurs in three forms: after the word orbit, in quotes,
      // and in quotes that are themselves escaped, which the pattern with plain quotes does not
      // match.
      std::string want = c.error;
      const std::string id = "o" + std::to_string(at);
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"row 0", "row " + std::to_string(at)},
                                     {"orbit id:", "orbit " + id + ":"},
                                     {"\"id\"", "\"" + id + "\""},
                                     {"\\\"id\\\"", "\\\"" + id + "\\\""}}) {
        // The search goes on behind the replacement. For the first row "row 0" is replaced by
        // itself, and a search that started at the same place again would never end.
        for (std::size_t p = want.find(from); p != std::string::npos; p = want.find(from, p + to.size())) {
          want.replace(p, from.size(), to);
        }
      }
      auto bytes = parquet::write_table(f.fields, f.columns, kRows);
      ASSERT_TRUE(bytes) << bytes.error();
      auto read = read_orbits_parquet_bytes(*bytes);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().debug(), want);
    }
  }
}

// The table is changed step by step and written after each change, so the steps depend on their
// order: each one replaces or clears what caused the refusal before it, except where noted.
TEST(OrbitParquet, WriterRefusals) {
  auto t = table_of({state(Representation::Cartesian), state(Representation::Cartesian)});
  orbits::WideCrossCovariance pair;
  // `marsden` counts from zero, so 0 and 1 are the A1 and A2 of the text. There is no column for
  // this pair, and the writer refuses it where it could have dropped it without notice.
  orbits::insert_param_pair_cross(pair.param_pair_cross, ParameterIdentity::marsden(0), ParameterIdentity::marsden(1), 1);
  t.set_wide_cross_covariance(0, pair);
  EXPECT_EQ(orbit_parquet_bytes(t).error().debug(), R"~(WideCrossTermNotWritable { orbit_id: "o0", entry: "A1↔A2" })~");
  orbits::WideCrossCovariance state_a2;
  // The six terms are all zero and the write is refused all the same: what counts is that the
  // entry exists, not its value.
  orbits::insert_state_param_cross(state_a2.state_param_cross, ParameterIdentity::marsden(1), {});
  t.set_wide_cross_covariance(0, state_a2);
  EXPECT_EQ(orbit_parquet_bytes(t).error().debug(), R"~(WideCrossTermNotWritable { orbit_id: "o0", entry: "state↔A2" })~");
  // The first orbit still has its unwritable carrier, yet the text names the second one. The
  // thrust parameters of the whole table are therefore checked before any carrier is.
  t.set_thrust_params(1, orbits::ThrustParams{});
  EXPECT_EQ(orbit_parquet_bytes(t).error().debug(), R"~(ThrustParamsNotWritable { orbit_id: "o1" })~");
  // The thrust parameters have to go, or their refusal would hide the next one.
  t.set_thrust_params(1, std::nullopt);
  orbits::WideCrossCovariance dt;
  // This entry does have columns, so now the reason is another one: the orbit has no state
  // covariance for the cross terms to belong to.
  orbits::insert_state_param_cross(dt.state_param_cross, ParameterIdentity::dt(), {});
  t.set_wide_cross_covariance(0, dt);
  EXPECT_EQ(orbit_parquet_bytes(t).error().debug(), R"~(WideCrossWithoutStateCovariance { orbit_id: "o0" })~");
  t.set_wide_cross_covariance(0, orbits::WideCrossCovariance{});  // empty: written, no covariance needed
  EXPECT_TRUE(orbit_parquet_bytes(t));
}

TEST(OrbitParquet, IndependentReadersSeeOurValues) {
  if (!korvanis::testing::node_available()) GTEST_SKIP() << "node is not installed";
  const fs::path oracles = KORVANIS_SOURCE_DIR "/tests/oracles";
  // A missing node skips the test, but a node without the npm packages is a failure, so an
  // incomplete setup does not pass unnoticed.
  ASSERT_TRUE(fs::exists(oracles / "node_modules")) << "the npm oracles are not installed";
  const fs::path dir = fs::path(KORVANIS_BINARY_DIR) / "orbit_parquet_oracles";
  // The script is given the whole directory, so files from an earlier run are cleared out first.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto table = carrier_table();
  const auto bytes = orbit_parquet_bytes(table);
  ASSERT_TRUE(bytes);
  // The file on disk comes from the path overload and the expectation from the bytes in memory,
  // both from the same table, so a difference between the two ways of writing would show as well.
  ASSERT_TRUE(write_orbits_parquet(dir / "orbits.parquet", table));
  // What the file holds, read back by our reader's layer, is the expectation.
  auto file = parquet::read_table(*bytes);
  ASSERT_TRUE(file);
  // The schema supplies the names for the columns, so its representation has to be the one the
  // table is written with. The expectation must be in place before the script starts.
  korvanis::testing::write_table_expectation(dir / "orbits.expect.json", orbit_parquet_schema(Representation::Keplerian),
                                            file->columns, table.size());
  // The quotes keep paths with spaces in one piece for the shell. An exit status of 0 means that
  // the script found no difference.
  EXPECT_EQ(std::system(("node '" + (oracles / "check_parquet.mjs").string() + "' '" + dir.string() + "'").c_str()), 0);
}

}  // namespace
}  // namespace korvanis::orbit_files
