// Every result table, written by the C exports in each format, read back by
// readers nobody here wrote: Python's csv and json modules, and DuckDB,
// hyparquet, parquet-wasm and apache-arrow for Parquet (tests/oracles).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "korvanis.h"
#include "support/table_expectation.h"
#include "tables/records.h"

namespace korvanis::tables {
namespace {

namespace fs = std::filesystem;

using Writer = int32_t (*)(const char*, const void*, size_t);

struct TableCase {
  const char* name;
  const TableSpec* spec;
  Writer csv, json, parquet;
};

template <class>
struct RecordOf;
template <class R>
struct RecordOf<int32_t (*)(const char*, const R*, size_t)> {
  using type = R;
};

// Each export behind one signature, called with its own record type.
template <auto F>
int32_t writer(const char* path, const void* records, size_t n) {
  return F(path, static_cast<const typename RecordOf<decltype(F)>::type*>(records), n);
}

// Record bytes with every column's field set, from a row and column number.
std::vector<std::byte> fill_records(const TableSpec& spec, std::size_t rows, bool infinities) {
  static const char* const kTexts[] = {"", "plain", "comma, \"quote\"\nline", "tab\tand \x01 control",
                                       "\xc3\xa9\xe2\x9c\x93 unicode", "bad \xff utf-8", "back\\slash\r"};
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0, 1e16, 1e-6, 1e15, 1e-5,
                             5e-324, 1.7976931348623157e308, 123456.0, -2.5e300, infinities ? inf : 1.0,
                             infinities ? -inf : 2.0};
  std::vector<std::byte> bytes(rows * spec.stride);
  for (std::size_t r = 0; r < rows; ++r) {
    std::byte* record = bytes.data() + r * spec.stride;
    for (std::size_t c = 0; c < spec.columns.size(); ++c) {
      const ColumnSpec& col = spec.columns[c];
      std::byte* at = record + col.offset;
      std::size_t k = r * 7 + c;
      switch (col.source) {
        case Source::Text: {
          // Each text in each text column over the rows: a bare CR where a
          // writer forgot to quote it splits the record for every reader.
          const char* text = k % 11 == 3 ? nullptr : kTexts[(r + c) % std::size(kTexts)];
          std::memcpy(at, &text, sizeof text);
          break;
        }
        case Source::InlineCode:
        case Source::InlineTrimmed: std::memcpy(at, k % 3 ? "568\0" : "I4\0X", 4); break;
        case Source::Double: {
          double v = k % 3 == 0 ? specials[(k / 3) % std::size(specials)]
                                : std::ldexp(0.37 * static_cast<double>(k) - 5.0, static_cast<int>(k % 90) - 45);
          std::memcpy(at, &v, 8);
          break;
        }
        case Source::Int32:
        case Source::Reason: {
          std::int32_t v = k % 4 == 0 ? INT32_MIN + static_cast<std::int32_t>(r) : static_cast<std::int32_t>(k % 19) - 2;
          std::memcpy(at, &v, 4);
          break;
        }
        case Source::KindByte:
        case Source::Flag: *at = std::byte(k % 5 == 0 ? 255 : k % 3); break;
        case Source::UInt64: {
          std::uint64_t v = (std::uint64_t{1} << 32) + r * 977 + (k % 2 ? std::uint64_t{1} << 60 : 0);
          std::memcpy(at, &v, 8);
          break;
        }
        case Source::RadarKind: break;  // the flag byte, set by its own column, and the kind byte after it
      }
    }
    if (&spec == &kResidualTable) record[269] = std::byte(r % 3);
  }
  return bytes;
}

TEST(TableOracles, EveryTableReadsBackInEveryFormat) {
  if (!korvanis::testing::node_available())
    GTEST_SKIP() << "node is not installed: the Parquet oracle checks need Debian's nodejs";
  const fs::path oracles = KORVANIS_SOURCE_DIR "/tests/oracles";
  ASSERT_TRUE(fs::exists(oracles / "node_modules"))
      << "the npm oracles are not installed: run scripts/install-packages.sh";
  const fs::path dir = fs::path(KORVANIS_BINARY_DIR) / "table_oracles";
  fs::remove_all(dir);
  fs::create_directories(dir);

  const TableCase cases[] = {
      {"ephemeris", &kEphemerisTable, writer<&korvanis_ephemeris_write_csv>,
       writer<&korvanis_ephemeris_write_json>, writer<&korvanis_ephemeris_write_parquet>},
      {"events", &kEventTable, writer<&korvanis_events_write_csv>, writer<&korvanis_events_write_json>,
       writer<&korvanis_events_write_parquet>},
      {"fit_summary", &kFitSummaryTable, writer<&korvanis_fit_summary_write_csv>,
       writer<&korvanis_fit_summary_write_json>, writer<&korvanis_fit_summary_write_parquet>},
      {"residuals", &kResidualTable, writer<&korvanis_residuals_write_csv>,
       writer<&korvanis_residuals_write_json>, writer<&korvanis_residuals_write_parquet>},
  };
  for (const auto& c : cases) {
    for (bool infinities : {false, true}) {
      // JSON has no infinity: null there, as for NaN.
      const std::string name = std::string(c.name) + (infinities ? "_infinite" : "");
      auto records = fill_records(*c.spec, 40, infinities);
      auto table = table_from_records(*c.spec, records.data(), 40);
      ASSERT_TRUE(table) << table.error();
      korvanis::testing::write_table_expectation(dir / (name + ".expect.json"), table->fields, table->columns, 40);
      EXPECT_EQ(c.csv((dir / (name + ".csv")).c_str(), records.data(), 40), 0) << korvanis_last_error();
      EXPECT_EQ(c.parquet((dir / (name + ".parquet")).c_str(), records.data(), 40), 0) << korvanis_last_error();
      EXPECT_EQ(c.json((dir / (name + ".json")).c_str(), records.data(), 40), 0) << korvanis_last_error();
    }
  }
  const std::string python = KORVANIS_PYTHON;
  EXPECT_EQ(std::system((python + " '" + (oracles / "check_text_tables.py").string() + "' '" + dir.string() + "'").c_str()), 0);
  EXPECT_EQ(std::system(("node '" + (oracles / "check_parquet.mjs").string() + "' '" + dir.string() + "'").c_str()), 0);
}

}  // namespace
}  // namespace korvanis::tables
