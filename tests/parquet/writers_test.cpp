// Files that other Parquet writers make of one table (tests/oracles/write_tables.mjs:
// DuckDB, hyparquet-writer and the Rust Arrow writer of parquet-wasm, with
// dictionary and plain pages, page versions 1 and 2, one and several row groups
// and every codec they have) read by our reader, cell for cell.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "parquet/reader.h"
#include "support/table_expectation.h"

namespace korvanis::parquet {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every kind of our tables, required and optional. Values repeat enough for
// the writers to choose dictionaries; "rare" has one value in each 1000 rows
// and "same" one distinct value, so pages of dictionary indices that are all 0
// (bit width 0) occur; "runs" leaves whole pages without a value.
// DuckDB cuts row groups only at whole vectors of 2048 rows: 2200 rows give it two.
constexpr std::size_t kRows = 2200;

std::vector<Field> kinds_fields() {
  return {{"name", Kind::Text},         {"x", Kind::Double},
          {"n", Kind::Int32},           {"code", Kind::UInt8},
          {"flag", Kind::Boolean},      {"count", Kind::Int64},
          {"maybe_x", Kind::Double, true}, {"maybe_name", Kind::Text, true},
          {"maybe_n", Kind::Int32, true},  {"rare", Kind::UInt8, true},
          {"maybe_flag", Kind::Boolean, true}, {"same", Kind::Text, true},
          {"none", Kind::Double, true},    {"all", Kind::Text, true},
          {"runs", Kind::Double, true}};
}

std::vector<Column> kinds_columns() {
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 1e16, 1e-5,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             5e-324, -1.7976931348623157e308};
  std::vector<Column> c(kinds_fields().size());
  auto optional_real = [&](std::size_t k, bool present, double v) {
    c[k].reals.push_back(present ? v : 0.0);
    c[k].present.push_back(present);
  };
  auto optional_text = [&](std::size_t k, bool present, const std::string& v) {
    c[k].push_text(present ? v : "");
    c[k].present.push_back(present);
  };
  auto optional_int = [&](std::size_t k, bool present, std::int64_t v) {
    c[k].ints.push_back(present ? v : 0);
    c[k].present.push_back(present);
  };
  for (std::size_t i = 0; i < kRows; ++i) {
    const auto si = static_cast<std::int64_t>(i);
    const std::string text = i % 7 == 0 ? "" : "r\xc3\xa9, \"" + std::to_string(i % 50) + "\"\n";
    c[0].push_text(text);
    c[1].reals.push_back(i < 8 ? specials[i] : std::ldexp(static_cast<double>(i) * 0.7, static_cast<int>(i % 40) - 20));
    c[2].ints.push_back(i % 2 ? INT32_MIN + si : INT32_MAX - si);
    c[3].ints.push_back(si % 256);
    c[4].ints.push_back(i % 5 == 1);
    c[5].ints.push_back(i % 2 ? INT64_MIN + si : (std::int64_t{1} << 53) + 1 + si);
    optional_real(6, i % 3 != 0, 0.25 * static_cast<double>(i % 10) - 1.0);
    optional_text(7, i % 5 != 0, "name " + std::to_string(i % 13));
    optional_int(8, i % 4 != 1, si % 9 - 4);
    optional_int(9, i % 1000 == 7, 19);
    optional_int(10, i % 6 != 0, i % 4 == 0);
    optional_text(11, i % 4 != 0, "keplerian");
    optional_real(12, false, 0.0);
    optional_text(13, true, "cartesian");
    optional_real(14, (i / 300) % 2 == 1, static_cast<double>(i) / 3.0);
  }
  return c;
}

TEST(ParquetOtherWriters, EveryWritersFileReadsCellForCell) {
  if (!korvanis::testing::node_available())
    GTEST_SKIP() << "node is not installed: the Parquet oracle checks need Debian's nodejs";
  const fs::path oracles = KORVANIS_SOURCE_DIR "/tests/oracles";
  ASSERT_TRUE(fs::exists(oracles / "node_modules")) << "the npm oracles are not installed: run scripts/install-packages.sh";
  const fs::path dir = fs::path(KORVANIS_BINARY_DIR) / "parquet_other_writers";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto fields = kinds_fields();
  const auto columns = kinds_columns();
  korvanis::testing::write_table_expectation(dir / "kinds.expect.json", fields, columns, kRows);
  const std::string command =
      "node '" + (oracles / "write_tables.mjs").string() + "' '" + dir.string() + "' > '" + (dir / "written.txt").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  std::set<std::string> writers;
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".parquet") continue;
    SCOPED_TRACE(name);
    ++files;
    writers.insert(name.substr(name.find('.') + 1, name.find('_') - name.find('.') - 1));
    const std::string bytes = slurp(entry.path());
    auto table = read_table(bytes);
    if (!table) {
      ADD_FAILURE() << table.error();
      continue;
    }
    EXPECT_EQ(korvanis::testing::first_difference(*table, fields, columns, kRows), "");
    // Damage never reaches further than a refusal with its text (the sanitizer
    // build checks that nothing is read out of bounds).
    for (std::size_t at = 4; at < bytes.size(); at += bytes.size() / 16 + 1) {
      std::string bad = bytes;
      bad[at] = static_cast<char>(bad[at] ^ 0x5a);
      if (auto damaged = read_table(bad); !damaged) EXPECT_FALSE(damaged.error().empty()) << at;
    }
  }
  EXPECT_EQ(files, 17u);
  EXPECT_EQ(writers, (std::set<std::string>{"arrow", "duckdb", "hyparquet"}));
}

}  // namespace
}  // namespace korvanis::parquet
