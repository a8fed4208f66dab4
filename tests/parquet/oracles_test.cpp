// Our writer's files, read by readers nobody here wrote (tests/oracles/check_parquet.mjs).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "parquet/reader.h"
#include "parquet/writer.h"
#include "support/table_expectation.h"

namespace korvanis::parquet {
namespace {

namespace fs = std::filesystem;

// NAME.parquet and the NAME.expect.json that check_parquet.mjs compares it with.
void write_case(const fs::path& dir, const std::string& name, const std::vector<Field>& fields,
                const std::vector<Column>& columns, std::size_t rows) {
  auto bytes = write_table(fields, columns, rows);
  // A failed ASSERT returns from this helper only: the test is marked failed, but the caller goes
  // on to its next case.
  ASSERT_TRUE(bytes) << bytes.error();
  // The stream is a temporary, closed at the end of the statement, so the bytes are written out
  // before the script runs.
  std::ofstream(dir / (name + ".parquet"), std::ios::binary) << *bytes;
  korvanis::testing::write_table_expectation(dir / (name + ".expect.json"), fields, columns, rows);
}

TEST(ParquetOracles, IndependentReadersAgreeWithOurWriter) {
  if (!korvanis::testing::node_available())
    GTEST_SKIP() << "node is not installed: the Parquet oracle checks need Debian's nodejs";
  const fs::path oracles = KORVANIS_SOURCE_DIR "/tests/oracles";
  // A missing node skips the test, but node without its packages fails it.
  ASSERT_TRUE(fs::exists(oracles / "node_modules"))
      << "the npm oracles are not installed: run scripts/install-packages.sh";
  const fs::path dir = fs::path(KORVANIS_BINARY_DIR) / "parquet_oracles";
  // Clears the cases of earlier runs, so the script is handed a directory with this run's files
  // only.
  fs::remove_all(dir);
  fs::create_directories(dir);

  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 1e16, 1e-5,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             5e-324, -1.7976931348623157e308};
  // Fields 0 to 4 are required, 5 to 9 repeat the same kinds as optional ones, and 10 is a
  // required Int64. The pushes in build rely on this order.
  std::vector<Field> fields = {{"name", Kind::Text}, {"x", Kind::Double}, {"n", Kind::Int32},
                               {"code", Kind::UInt8}, {"flag", Kind::Boolean}, {"maybe x", Kind::Double, true},
                               {"maybe_name", Kind::Text, true}, {"maybe_n", Kind::Int32, true},
                               {"maybe_code", Kind::UInt8, true}, {"maybe_flag", Kind::Boolean, true}, {"count", Kind::Int64}};
  auto build = [&](std::size_t rows) {
  std::vector<Column> columns(fields.size());
  for (std::size_t i = 0; i < rows; ++i) {
    // Every seventh text is empty; the others hold a two-byte UTF-8 character, a comma, quotes and
    // a newline.
    std::string text = i % 7 == 0 ? "" : "r\xc3\xa9, \"" + std::to_string(i) + "\"\n";
    double x = i < 8 ? specials[i] : std::ldexp(static_cast<double>(i) * 0.7, static_cast<int>(i % 40) - 20);
    // Even rows count down from INT32_MAX and odd rows up from INT32_MIN, so both ends of the
    // range are approached.
    std::int64_t n = i % 2 ? INT32_MIN + static_cast<std::int64_t>(i) : INT32_MAX - static_cast<std::int64_t>(i);
    bool present = i % 3 != 0;
    columns[0].push_text(text);
    columns[1].reals.push_back(x);
    columns[2].ints.push_back(n);
    columns[3].ints.push_back(static_cast<std::int64_t>(i % 256));
    columns[4].ints.push_back(i % 5 == 1);
    // A null row still pushes a placeholder, so that index i means the same row in every column.
    columns[5].reals.push_back(present ? x : 0.0);
    // Row 0 is null and row 7 is a present empty text; both push "", and only the present flag
    // tells them apart.
    columns[6].push_text(present ? text : "");
    columns[7].ints.push_back(present ? n : 0);
    columns[8].ints.push_back(present ? static_cast<std::int64_t>(i % 256) : 0);
    columns[9].ints.push_back(present && i % 2);
    for (std::size_t c = 5; c < 10; ++c) columns[c].present.push_back(present);
    // Even rows give odd integers above 2^53, such as 9007199254740993 at row 0, which a double
    // cannot hold: a reader going through doubles would show a difference.
    columns[10].ints.push_back(i % 2 ? INT64_MIN + static_cast<std::int64_t>(i) : (std::int64_t{1} << 53) + 1 + static_cast<std::int64_t>(i));
  }
  return columns;
  };
  write_case(dir, "all_kinds", fields, build(1000), 1000);
  write_case(dir, "no_rows", fields, build(0), 0);
  // Pages of 65,536 rows: a row short of a full page, one full page, a row
  // over it, and two full pages and a row over; one required and one optional
  // column keep the readers' work small. Our reader reads them back too.
  for (std::size_t rows : {65535u, 65536u, 65537u, 131073u}) {
    auto paged = build(rows);
    // The same indices must be taken from fields and from paged, or the values would not fit their
    // declared kinds.
    const std::vector<Field> two = {fields[1], fields[6]};
    const std::vector<Column> columns = {paged[1], paged[6]};
    write_case(dir, "pages_" + std::to_string(rows), two, columns, rows);
    auto bytes = write_table(two, columns, rows);
    ASSERT_TRUE(bytes);
    auto read = read_table(*bytes);
    ASSERT_TRUE(read) << read.error();
    // An empty string means that no difference was found.
    EXPECT_EQ(korvanis::testing::first_difference(*read, two, columns, rows), "") << rows << " rows";
  }

  // Runs once, after all cases are written; the single quotes keep a path with spaces as one
  // argument.
  std::string command = "node '" + (oracles / "check_parquet.mjs").string() + "' '" + dir.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace korvanis::parquet
