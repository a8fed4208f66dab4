// The orbit files' cells against readers and writers that are not ours, on a
// table whose matrices have no two equal entries (distinct_cells.h): our CSV
// read by Python's csv module, our Parquet file by DuckDB, hyparquet,
// parquet-wasm and apache-arrow, cells written here and by other Parquet
// writers read by our readers. A round trip alone would pass a block that the
// writer and the reader transpose alike.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "distinct_cells.h"
#include "orbit_files/csv.h"
#include "orbit_files/parquet.h"
#include "parquet/reader.h"
#include "support/table_expectation.h"

namespace korvanis::orbit_files {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const char* name) {
  const fs::path dir = fs::path(KORVANIS_BINARY_DIR) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const fs::path kOracles = KORVANIS_SOURCE_DIR "/tests/oracles";

TEST(OrbitFileCells, OurFilesHoldTheLayoutsCells) {
  const fs::path dir = fresh_dir("orbit_file_cells");
  // CSV: no carriers, which the format cannot hold.
  const auto plain = distinct::table(64, false, false);
  const auto csv_cells = distinct::cells(plain, false);
  ASSERT_EQ(csv_cells.fields.size(), 82u);
  const auto csv = orbit_csv_bytes(plain);
  ASSERT_TRUE(csv) << csv.error().debug();
  std::ofstream(dir / "orbits_csv.csv", std::ios::binary) << *csv;
  korvanis::testing::write_table_expectation(dir / "orbits_csv.expect.json", csv_cells.fields, csv_cells.columns, 64);
  EXPECT_EQ(std::system((std::string(KORVANIS_PYTHON) + " '" + (kOracles / "check_text_tables.py").string() + "' '" +
                         dir.string() + "'").c_str()),
            0);

  const auto wide = distinct::table(64, true, false);
  const auto parquet_cells = distinct::cells(wide, true);
  ASSERT_EQ(parquet_cells.fields.size(), 101u);
  const auto bytes = orbit_parquet_bytes(wide);
  ASSERT_TRUE(bytes) << bytes.error().debug();
  // Our Parquet layer first (it knows nothing of orbits), then the others.
  const auto file = parquet::read_table(*bytes);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(korvanis::testing::first_difference(*file, parquet_cells.fields, parquet_cells.columns, 64), "");
  if (!korvanis::testing::node_available()) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(fs::exists(kOracles / "node_modules")) << "the npm oracles are not installed";
  std::ofstream(dir / "orbits_parquet.parquet", std::ios::binary) << *bytes;
  korvanis::testing::write_table_expectation(dir / "orbits_parquet.expect.json", parquet_cells.fields,
                                            parquet_cells.columns, 64);
  EXPECT_EQ(std::system(("node '" + (kOracles / "check_parquet.mjs").string() + "' '" + dir.string() + "'").c_str()), 0);
}

// A CSV field as a plain writer would put it: quoted when it must be.
void append_field(std::string& out, std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

TEST(OrbitFileCells, CsvReaderTakesCellsWrittenElsewhere) {
  const auto cells = distinct::cells(distinct::table(64, false, false), false);
  std::string text;
  for (std::size_t c = 0; c < cells.fields.size(); ++c) text += (c ? "," : "") + cells.fields[c].name;
  text += "\r\n";  // and shortest numbers in exponent form, as std::to_chars gives them
  for (std::size_t r = 0; r < 64; ++r) {
    for (std::size_t c = 0; c < cells.fields.size(); ++c) {
      if (c) text += ',';
      const auto& column = cells.columns[c];
      if (!column.has(r)) continue;
      char number[32];
      switch (cells.fields[c].kind) {
        case parquet::Kind::Text: append_field(text, column.text(r)); break;
        case parquet::Kind::Double: text.append(number, std::to_chars(number, number + 32, column.reals[r]).ptr); break;
        default: text += std::to_string(column.ints[r]); break;
      }
    }
    text += "\r\n";
  }
  auto read = read_orbits_csv_text(text);
  ASSERT_TRUE(read) << read.error().debug();
  for (std::size_t i = 0; i < read->params.size(); ++i) attach_row_params(read->table, i, read->params[i]);
  distinct::expect_same_orbits(read->table, distinct::table(64, false, true));
}

// Orbit files of DuckDB, hyparquet-writer and the Rust Arrow writer
// (tests/oracles/write_tables.mjs), in every page kind, codec and row-group
// split they write: cell for cell in our Parquet layer, then as orbits.
TEST(OrbitFileCells, ParquetFilesOfOtherWritersReadAsTheirOrbits) {
  if (!korvanis::testing::node_available()) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(fs::exists(kOracles / "node_modules")) << "the npm oracles are not installed";
  const fs::path dir = fresh_dir("orbit_other_writers");
  // Enough rows for DuckDB to cut several row groups (whole vectors of 2048 rows).
  constexpr std::size_t rows = 2200;
  const auto cells = distinct::cells(distinct::table(rows, true, false), true);
  korvanis::testing::write_table_expectation(dir / "orbits.expect.json", cells.fields, cells.columns, rows);
  ASSERT_EQ(std::system(("node '" + (kOracles / "write_tables.mjs").string() + "' '" + dir.string() + "' > '" +
                         (dir / "written.txt").string() + "'")
                            .c_str()),
            0);
  const auto want = distinct::table(rows, true, true);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".parquet") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    const std::string bytes = slurp(entry.path());
    const auto file = parquet::read_table(bytes);
    if (!file) {
      ADD_FAILURE() << file.error();
      continue;
    }
    EXPECT_EQ(korvanis::testing::first_difference(*file, cells.fields, cells.columns, rows), "");
    const auto orbits = read_orbits_parquet_bytes(bytes);
    if (!orbits) {
      ADD_FAILURE() << orbits.error().debug();
      continue;
    }
    distinct::expect_same_orbits(*orbits, want);
  }
  EXPECT_EQ(files, 17u);
}

}  // namespace
}  // namespace korvanis::orbit_files
