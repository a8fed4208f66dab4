/*
 * Compares Parquet tables in memory and describes them in JSON for outside readers.
 * first_difference checks a table read back against the one written, while write_table_expectation
 * stores the written one as the answer for the oracle scripts. Both take column c as the data of
 * field c, ask has(i) before using a cell, and let the field's kind choose between text, reals and
 * ints.
 */
#include "support/table_expectation.h"

#include <bit>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace korvanis::testing {

namespace {

// These names go into the expectation file as "kind", so changing one changes the format that the
// oracle scripts read.
const char* kind_name(parquet::Kind k) {
  switch (k) {
    case parquet::Kind::Text: return "text";
    case parquet::Kind::Double: return "double";
    case parquet::Kind::Int32: return "int32";
    case parquet::Kind::UInt8: return "uint8";
    case parquet::Kind::Int64: return "int64";
    case parquet::Kind::Boolean: return "boolean";
  }
  return "";
}

parquet::Physical physical_of(parquet::Kind k) {
  switch (k) {
    case parquet::Kind::Text: return parquet::Physical::ByteArray;
    case parquet::Kind::Double: return parquet::Physical::Double;
    case parquet::Kind::Int64: return parquet::Physical::Int64;
    case parquet::Kind::Boolean: return parquet::Physical::Boolean;
    // Int32 and UInt8 both land here, as Parquet has no 8-bit physical type.
    default: return parquet::Physical::Int32;
  }
}

}  // namespace

std::string first_difference(const parquet::ReadTable& read, std::span<const parquet::Field> fields,
                             std::span<const parquet::Column> columns, std::size_t rows) {
  // The counts are settled first because the loops below index the read table by the written
  // table's sizes.
  if (read.rows != rows) return std::to_string(read.rows) + " rows where " + std::to_string(rows) + " were written";
  if (read.fields.size() != fields.size() || read.columns.size() != fields.size())
    return std::to_string(read.fields.size()) + " columns where " + std::to_string(fields.size()) + " were written";
  for (std::size_t c = 0; c < fields.size(); ++c) {
    const auto& f = fields[c];
    const std::string where = "column " + std::to_string(c) + " \"" + f.name + "\"";
    if (read.fields[c].name != f.name) return where + " read as \"" + read.fields[c].name + "\"";
    if (read.fields[c].physical != physical_of(f.kind)) return where + " has another physical type";
    const parquet::Column& got = read.columns[c];
    const parquet::Column& want = columns[c];
    for (std::size_t i = 0; i < rows; ++i) {
      const auto cell = [&] { return where + " row " + std::to_string(i); };
      // Presence is compared before the value; a cell absent on both sides agrees, and its stored
      // value is not looked at.
      if (got.has(i) != want.has(i)) return cell() + (want.has(i) ? ": value lost" : ": value where none was written");
      if (!want.has(i)) continue;
      bool same = true;
      switch (f.kind) {
        case parquet::Kind::Text: same = got.text(i) == want.text(i); break;
        case parquet::Kind::Double:
          // Comparing bits tells -0.0 from 0.0, which == would not. The second test accepts NaNs
          // whose bits differ.
          same = std::bit_cast<std::uint64_t>(got.reals[i]) == std::bit_cast<std::uint64_t>(want.reals[i]) ||
                 (std::isnan(got.reals[i]) && std::isnan(want.reals[i]));
          break;
        // Int32, UInt8, Int64 and Boolean cells are all held in ints.
        default: same = got.ints[i] == want.ints[i]; break;
      }
      if (!same) return cell() + ": another value";
    }
  }
  return {};
}

void write_table_expectation(const std::filesystem::path& path, std::span<const parquet::Field> fields,
                             std::span<const parquet::Column> columns, std::size_t rows) {
  // The ordered variant keeps members in insertion order, so the columns appear in table order.
  nlohmann::ordered_json expect;
  expect["rows"] = rows;
  expect["fields"] = nlohmann::json::array();
  expect["columns"] = nlohmann::json::object();
  for (std::size_t c = 0; c < fields.size(); ++c) {
    const auto& f = fields[c];
    expect["fields"].push_back({{"name", f.name}, {"kind", kind_name(f.kind)}, {"optional", f.optional}});
    // Values are keyed by name, so names must be unique: a second column of the same name would
    // replace the first one's values.
    auto& values = expect["columns"][f.name] = nlohmann::json::array();
    const parquet::Column& col = columns[c];
    for (std::size_t i = 0; i < rows; ++i) {
      if (!col.has(i)) {
        values.push_back(nullptr);
        continue;
      }
      // Sixteen digits and the terminator. 1.0 is written as 3ff0000000000000 and -0.0 as
      // 8000000000000000.
      char hex[17];
      switch (f.kind) {
        case parquet::Kind::Text: values.push_back(std::string(col.text(i))); break;
        case parquet::Kind::Double:
          std::snprintf(hex, sizeof hex, "%016llx",
                        static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(col.reals[i])));
          values.push_back(hex);
          break;
        case parquet::Kind::Boolean: values.push_back(col.ints[i] != 0); break;
        // Written as text because a reader that holds JSON numbers as doubles cannot keep every
        // integer above 2^53, such as 9007199254740993.
        case parquet::Kind::Int64: values.push_back(std::to_string(col.ints[i])); break;
        default: values.push_back(col.ints[i]); break;
      }
    }
  }
  // dump throws on text that is not valid UTF-8, so such cells must be repaired before they get
  // here.
  std::ofstream(path) << expect.dump(1);
}

// The shell's exit status is 0 only when it finds the command; its output is discarded.
bool node_available() { return std::system("command -v node > /dev/null 2>&1") == 0; }

}  // namespace korvanis::testing
