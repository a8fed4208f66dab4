/*
 * Pins the exact text, values and error messages of the result tables. The tests go from the
 * inside out: single numbers, then the CSV and JSON bytes of a table built by hand, then columns
 * converted from raw C records, and last files on disk and the argument checks of the C exports.
 * Columns are addressed by their position in the table specs, so a column added in the middle
 * shifts the numbers used here. The file tests work in a directory of their own, and one of them
 * briefly lowers a limit that holds for the whole process.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include "korvanis.h"
#include "tables/records.h"
#include "tables/result_table.h"

namespace korvanis::tables {
namespace {

namespace fs = std::filesystem;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Binary mode keeps line ends as written. A file that cannot be opened reads as empty text, so an
// empty result does not prove that the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The rows sit around the points where the layout changes. CSV and JSON write 1e-5 and 1e15 in
// plain digits but 1e-6 and 1e16 with an exponent, and only JSON puts a plus sign in it. The
// residual form stays in plain digits for the values checked and drops the ".0" of whole numbers.
// A null residual means that this form is not checked for that value.
TEST(TableNumbers, LayoutsOfTheThreeForms) {
  struct Case {
    double v;
    const char* csv;
    const char* json;
    const char* residual;
  };
  const Case cases[] = {
      {1.0, "1.0", "1.0", "1"},
      {0.0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {12.5, "12.5", "12.5", "12.5"},
      {1.2e-4, "0.00012", "0.00012", "0.00012"},
      {1e-5, "0.00001", "0.00001", "0.00001"},
      {1e-6, "1e-6", "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "1e+16", "10000000000000000"},
      {2.5e300, "2.5e300", "2.5e+300", nullptr},
      {123456.0, "123456.0", "123456.0", "123456"},
      {-0.1, "-0.1", "-0.1", "-0.1"},
      {1e20, "1e20", "1e+20", "100000000000000000000"},
      {5e-324, "5e-324", "5e-324", nullptr},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string csv, json, residual;
    append_table_number(csv, c.v, false);
    append_table_number(json, c.v, true);
    append_residual_number(residual, c.v);
    EXPECT_EQ(csv, c.csv);
    EXPECT_EQ(json, c.json);
    if (c.residual) EXPECT_EQ(residual, c.residual);
  }
}

// The cells hold what the formats treat differently: a comma, quotes, a line break and a control
// character in one text, an empty text, NaN and an infinity. rows is set by hand and has to match
// the column lengths.
ResultTable small_table() {
  ResultTable t;
  t.fields = {{"name", parquet::Kind::Text}, {"x", parquet::Kind::Double}, {"n", parquet::Kind::Int32},
              {"ok", parquet::Kind::Boolean}};
  t.columns.resize(4);
  t.columns[0].push_text("a,\"b\"\nc\x01");
  t.columns[0].push_text("");
  t.columns[1].reals = {std::numeric_limits<double>::quiet_NaN(), -kInf};
  t.columns[2].ints = {-5, 7};
  t.columns[3].ints = {1, 0};
  t.rows = 2;
  return t;
}

TEST(TableFormats, CsvAndJsonBytes) {
  ResultTable t = small_table();
  // The first text is quoted and its inner quotes are doubled, while the control character stays
  // raw. An empty text leaves nothing before the comma.
  EXPECT_EQ(csv_bytes(t, {}), "name,x,n,ok\n\"a,\"\"b\"\"\nc\x01\",NaN,-5,true\n,-inf,7,false\n");
  // A finite value here lets the JSON check show the 1e+16 form, with null coming from the NaN
  // alone.
  t.columns[1].reals[1] = 1e16;
  EXPECT_EQ(json_bytes(t, {}),
            "[\n  {\n    \"name\": \"a,\\\"b\\\"\\nc\\u0001\",\n    \"x\": null,\n    \"n\": -5,\n    \"ok\": true\n  },\n"
            "  {\n    \"name\": \"\",\n    \"x\": 1e+16,\n    \"n\": 7,\n    \"ok\": false\n  }\n]");
  // The list holds column indices, so a leading 3 puts "ok" before "name" in each object.
  std::vector<std::size_t> order = {3, 0, 1, 2};
  EXPECT_EQ(json_bytes(t, order).substr(0, 20), "[\n  {\n    \"ok\": true");
  // No rows: the header line alone, and "[]".
  t.rows = 0;
  // The columns still hold two cells each; rows alone decides how many are written.
  EXPECT_EQ(csv_bytes(t, {}), "name,x,n,ok\n");
  EXPECT_EQ(csv_bytes(t, {CsvNumbers::Residual}), "name,x,n,ok\n");
  EXPECT_EQ(json_bytes(t, {}), "[]");
  // JSON has no infinity: null, as for NaN, and the row is kept.
  t = small_table();
  // The second row still holds -inf from small_table, so both signs are covered.
  t.columns[1].reals[0] = kInf;
  EXPECT_EQ(json_bytes(t, {}),
            "[\n  {\n    \"name\": \"a,\\\"b\\\"\\nc\\u0001\",\n    \"x\": null,\n    \"n\": -5,\n    \"ok\": true\n  },\n"
            "  {\n    \"name\": \"\",\n    \"x\": null,\n    \"n\": 7,\n    \"ok\": false\n  }\n]");
}

TEST(TableRecords, FieldsFromTheCRecords) {
  // Zeroed records give null text pointers and zero bytes, so only the fields set below differ
  // from the defaults.
  CEventRecord events[2] = {};
  events[0].event_type = const_cast<char*>("close_approach");
  events[0].previous_kind = 255;
  events[0].regime_resolved_kind = 3;
  events[1].orbit_id = const_cast<char*>("bad \xff");
  auto t = table_from_records(kEventTable, events, 2);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->fields.size(), 38u);
  EXPECT_EQ(t->fields[33].name, "previous_kind");
  // The byte 255 reads as -1, whereas 3 and 0 keep their values.
  EXPECT_EQ(t->columns[33].ints, (std::vector<std::int64_t>{-1, 0}));
  EXPECT_EQ(t->columns[34].ints, (std::vector<std::int64_t>{3, 0}));
  EXPECT_EQ(t->columns[1].text(0), "close_approach");
  // The invalid byte becomes U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(t->columns[0].text(1), "bad \xef\xbf\xbd");
  EXPECT_EQ(t->columns[2].text(0), "");  // NULL body

  CFitSummary fit = {};
  fit.converged = 2;
  fit.n_obs = 4294967297u;  // kept whole, not cut to 32 bits
  auto f = table_from_records(kFitSummaryTable, &fit, 1);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->fields.size(), 26u);
  // A flag byte other than zero reads as true: 2 gives 1 here, and 255 does the same in the
  // residual records below.
  EXPECT_EQ(f->columns[2].ints[0], 1);
  // This is 2^32 + 1, so a cut to 32 bits would leave 1.
  EXPECT_EQ(f->columns[4].ints[0], 4294967297);
  // The value has no signed 64-bit form. The whole conversion fails, naming column and row,
  // instead of storing -1.
  fit.n_selected = UINT64_MAX;
  auto past = table_from_records(kFitSummaryTable, &fit, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "column n_selected row 0 holds 18446744073709551615, more than a signed 64-bit count can hold");

  // Residuals and ephemeris entries by their byte layouts.
  struct Residual { std::byte bytes[272]; };
  // Raw bytes stand for the C record, so the size and the offsets used below must follow its
  // layout: the code text at 16, a flag at 80, the reason at 112 and the two radar bytes at 268.
  Residual residuals[4] = {};
  // 15 has a reason text of its own, while 17 and -1 both fall back to "not_evaluated".
  const std::int32_t codes[] = {15, 17, -1, 0};
  // Only the zeros at the end are cut: "568" loses its last byte, but the second code keeps its
  // inner zero and reads as three bytes.
  const char obs_codes[4][4] = {{'5', '6', '8', 0}, {'A', 0, 'B', 0}, {}, {}};
  // Each pair is the radar flag and then the kind. Without the flag the text is empty even if the
  // kind is 1; with it, 1 reads as "doppler" and 7 as "delay".
  const std::uint8_t radar[4][2] = {{0, 1}, {1, 7}, {1, 1}, {0, 0}};
  for (int i = 0; i < 4; ++i) {
    std::memcpy(residuals[i].bytes + 112, &codes[i], 4);
    std::memcpy(residuals[i].bytes + 16, obs_codes[i], 4);
    std::memcpy(residuals[i].bytes + 268, radar[i], 2);
  }
  residuals[0].bytes[80] = std::byte{255};
  auto r = table_from_records(kResidualTable, residuals, 4);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->fields.size(), 36u);
  EXPECT_EQ(r->columns[14].text(0), "per_observation_site_required");
  EXPECT_EQ(r->columns[14].text(1), "not_evaluated");
  EXPECT_EQ(r->columns[14].text(2), "not_evaluated");
  EXPECT_EQ(r->columns[2].text(0), "568");
  EXPECT_EQ(r->columns[2].text(1), std::string_view("A\0B", 3));
  EXPECT_EQ(r->columns[35].text(0), "");
  EXPECT_EQ(r->columns[35].text(1), "delay");
  EXPECT_EQ(r->columns[35].text(2), "doppler");
  EXPECT_EQ(r->columns[10].ints[0], 1);
  // These are indices into fields, in another order than the table's own, which runs from
  // object_id to radar_kind.
  auto order = residual_key_order();
  EXPECT_EQ(r->fields[order.front()].name, "along_cross_covariance_arcsec2");
  EXPECT_EQ(r->fields[order.back()].name, "track_position_angle_deg");

  struct Entry { std::byte bytes[800]; };
  Entry entry = {};
  std::memcpy(entry.bytes + 160, "I41\0", 4);
  auto e = table_from_records(kEphemerisTable, &entry, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->columns[1].text(0), "I41");
  // This code fills all four bytes and has no terminator, so the reader has to stop at the field's
  // width.
  std::memcpy(entry.bytes + 160, "X05Z", 4);
  EXPECT_EQ(table_from_records(kEphemerisTable, &entry, 1)->columns[1].text(0), "X05Z");
  // At this level a null pointer gives a table without rows whatever the count; the residuals
  // export refuses the same pair.
  EXPECT_EQ(table_from_records(kEphemerisTable, nullptr, 5)->rows, 0u);
}

class TableFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time apart. Clearing the directory
    // first matters because a test below counts its entries.
    dir_ = fs::temp_directory_path() / ("korvanis_tables_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TableFiles, AFailedWriteLeavesTheOldFile) {
  ResultTable t = small_table();
  t.columns[1].reals[1] = 2.0;
  const fs::path target = dir_ / "table.csv";
  std::ofstream(target) << "old contents";
  // A write the file system refuses half-way (a file size limit).
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tiny = saved;
  // The header line alone takes 12 bytes, so the write must cross this limit. With SIGXFSZ ignored
  // it fails with an error instead of ending the process.
  tiny.rlim_cur = 8;
  setrlimit(RLIMIT_FSIZE, &tiny);
  auto written = write_csv(target, t, {});
  // Limit and signal are put back before the first assertion, since a failing ASSERT returns at
  // once and would leave later tests under the limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(written);
  // rfind from position 0 tests for a prefix; the system's own message after it is left open.
  EXPECT_EQ(written.error().rfind("csv write: ", 0), 0u) << written.error();
  EXPECT_EQ(slurp(target), "old contents");
  // A target that cannot be renamed over (a directory holding a file).
  fs::create_directories(dir_ / "busy");
  std::ofstream(dir_ / "busy" / "keep") << "kept";
  auto renamed = write_parquet(dir_ / "busy", t);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().rfind("create: ", 0), 0u) << renamed.error();
  EXPECT_EQ(slurp(dir_ / "busy" / "keep"), "kept");
  // Nothing but the two targets is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  // A success replaces the old file.
  ASSERT_TRUE(write_csv(target, t, {}));
  EXPECT_EQ(slurp(target), csv_bytes(t, {}));
}

TEST_F(TableFiles, ExportsCheckTheirArguments) {
  EXPECT_EQ(korvanis_events_write_csv(nullptr, nullptr, 0), -1);
  EXPECT_STREQ(korvanis_last_error(), "null path argument");
  // Three valid bytes come before the bad one, hence index 3 in the message.
  EXPECT_EQ(korvanis_fit_summary_write_json("bad\xff", nullptr, 0), -1);
  EXPECT_STREQ(korvanis_last_error(), "invalid UTF-8 in path: invalid utf-8 sequence of 1 bytes from index 3");
  const std::string json = (dir_ / "none.json").string();
  // Five records behind a NULL pointer are refused, not written as none.
  EXPECT_EQ(korvanis_residuals_write_json(json.c_str(), nullptr, 5), -1);
  EXPECT_STREQ(korvanis_last_error(), "records: non-zero length (5) with a null pointer");
  // The refusal comes before any file is created.
  EXPECT_FALSE(fs::exists(json));
  // A null pointer with a zero count is a valid empty table.
  EXPECT_EQ(korvanis_residuals_write_json(json.c_str(), nullptr, 0), 0);
  EXPECT_EQ(slurp(json), "[]");
  const std::string csv = (dir_ / "none.csv").string();
  EXPECT_EQ(korvanis_residuals_write_csv(csv.c_str(), nullptr, 0), 0);
  const std::string header = slurp(csv);
  // 35 commas separate the 36 columns that FieldsFromTheCRecords counts.
  EXPECT_EQ(std::count(header.begin(), header.end(), ','), 35);
  EXPECT_EQ(header.rfind("object_id,obs_id,obs_code,", 0), 0u);
  EXPECT_EQ(header.substr(header.size() - 21), "has_radar,radar_kind\n");
  // Every table without rows still names its columns.
  const std::pair<int32_t (*)(const char*), std::string_view> empty[] = {
      {[](const char* p) { return korvanis_ephemeris_write_csv(p, nullptr, 0); },
       "orbit_id,obs_code,epoch_mjd_tdb,ra_deg,"},
      {[](const char* p) { return korvanis_events_write_csv(p, nullptr, 0); }, "orbit_id,event_type,body,"},
      {[](const char* p) { return korvanis_fit_summary_write_csv(p, nullptr, 0); }, "object_id,status,converged,"}};
  // Each export writes over the same file, so a single line break also shows that nothing of the
  // previous table remains.
  for (const auto& [write, start] : empty) {
    EXPECT_EQ(write(csv.c_str()), 0);
    const std::string text = slurp(csv);
    EXPECT_EQ(text.rfind(start, 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.back(), '\n');
  }
  // The path is well formed but names a directory, so the failure comes from creating the file:
  // -2, where refused arguments give -1.
  EXPECT_EQ(korvanis_events_write_csv(dir_.string().c_str(), nullptr, 0), -2);
  EXPECT_EQ(std::string(korvanis_last_error()).rfind("csv create: ", 0), 0u);
}

}  // namespace
}  // namespace korvanis::tables
