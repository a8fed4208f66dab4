// Files written by other Parquet implementations (tests/oracles/write_fixtures.mjs):
// our reader must give the values they were written with.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "parquet/reader.h"

namespace korvanis::parquet {
namespace {

// A file that cannot be opened gives an empty string, not an error: the iterator over a failed
// stream equals the end iterator at once.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::string kDir = KORVANIS_SOURCE_DIR "/tests/parquet/fixtures/";

class ParquetFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(ParquetFixture, ReadsTheValuesItsWriterWasGiven) {
  // One set of expected values serves every fixture, so the parameters differ only in the Parquet
  // file read. An unreadable values.json makes the parse throw, which fails the test.
  auto expected = nlohmann::json::parse(slurp(kDir + "values.json"));
  std::string bytes = slurp(kDir + GetParam() + ".parquet");
  ASSERT_FALSE(bytes.empty());
  auto table = read_table(bytes);
  ASSERT_TRUE(table) << table.error();
  const std::size_t rows = expected["rows"];
  ASSERT_EQ(table->rows, rows);
  ASSERT_EQ(table->fields.size(), 5u);
  const std::pair<const char*, Physical> schema[] = {{"id", Physical::Int32},
                                                     {"big", Physical::Int64},
                                                     {"x", Physical::Double},
                                                     {"s", Physical::ByteArray},
                                                     {"b", Physical::Boolean}};
  for (std::size_t c = 0; c < 5; ++c) {
    const auto& [name, physical] = schema[c];
    ASSERT_EQ(table->fields[c].name, name);
    // The physical type must match before any value is read, because the switch below uses it to
    // pick between ints, reals and text.
    ASSERT_EQ(table->fields[c].physical, physical) << name;
    const Column& col = table->columns[c];
    const auto& want = expected["columns"][name];
    for (std::size_t i = 0; i < rows; ++i) {
      SCOPED_TRACE(std::string(name) + " row " + std::to_string(i));
      ASSERT_EQ(col.has(i), !want[i].is_null());
      // A null row has no value to compare; its check ends with the presence flag above.
      if (want[i].is_null()) continue;
      switch (physical) {
        case Physical::Int32: EXPECT_EQ(col.ints[i], want[i].get<std::int64_t>()); break;
        case Physical::Boolean: EXPECT_EQ(col.ints[i], want[i].get<bool>() ? 1 : 0); break;
        // Stored in the JSON as a decimal string, since a number held as a double is exact only up
        // to 2^53.
        case Physical::Int64: EXPECT_EQ(col.ints[i], std::stoll(want[i].get<std::string>())); break;
        case Physical::Double:
          // Stored as the hexadecimal bit pattern, so 1.0 is 3ff0000000000000. Comparing bits
          // tells -0.0 from 0.0 and lets a NaN match itself, which comparing doubles would not.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(col.reals[i]), std::stoull(want[i].get<std::string>(), nullptr, 16));
          break;
        default: EXPECT_EQ(col.text(i), want[i].get<std::string>()); break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Oracles, ParquetFixture,
                         ::testing::Values("duckdb_v1_snappy", "duckdb_v2_zstd", "duckdb_lz4_raw", "duckdb_brotli",
                                         "duckdb_gzip", "parquet_wasm_lz4_dict", "hyparquet_v2_delta",
                                         "hyparquet_delta_length"));

// 300 dictionary entries whose indices come in runs of 12: RLE runs of 9-bit
// values, each stored in two bytes.
TEST(ParquetFixture, DictionaryIndicesWiderThanAByteInRuns) {
  auto table = read_table(slurp(kDir + "duckdb_dictionary_runs.parquet"));
  ASSERT_TRUE(table) << table.error();
  // 300 runs of 12 rows.
  ASSERT_EQ(table->rows, 3600u);
  ASSERT_EQ(table->fields.size(), 2u);
  ASSERT_EQ(table->fields[0].name, "k");
  ASSERT_EQ(table->fields[1].name, "s");
  for (std::size_t i = 0; i < table->rows; ++i) {
    SCOPED_TRACE(i);
    // Rows 0 to 11 are run 0, with key -1000 and text "v0"; the last row, 3599, is run 299, with
    // key 7 * 299 - 1000 = 1093 and text "v299".
    const auto run = static_cast<std::int64_t>(i / 12);
    ASSERT_EQ(table->columns[0].ints[i], 7 * run - 1000);
    ASSERT_EQ(table->columns[1].text(i), "v" + std::to_string(run));
  }
}

}  // namespace
}  // namespace korvanis::parquet
