#include "support/table_expectation.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace korvanis::testing {

namespace {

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

}  // namespace

void write_table_expectation(const std::filesystem::path& path, std::span<const parquet::Field> fields,
                             std::span<const parquet::Column> columns, std::size_t rows) {
  nlohmann::ordered_json expect;
  expect["rows"] = rows;
  expect["fields"] = nlohmann::json::array();
  expect["columns"] = nlohmann::json::object();
  for (std::size_t c = 0; c < fields.size(); ++c) {
    const auto& f = fields[c];
    expect["fields"].push_back({{"name", f.name}, {"kind", kind_name(f.kind)}, {"optional", f.optional}});
    auto& values = expect["columns"][f.name] = nlohmann::json::array();
    const parquet::Column& col = columns[c];
    for (std::size_t i = 0; i < rows; ++i) {
      if (!col.has(i)) {
        values.push_back(nullptr);
        continue;
      }
      char hex[17];
      switch (f.kind) {
        case parquet::Kind::Text: values.push_back(std::string(col.text(i))); break;
        case parquet::Kind::Double:
          std::snprintf(hex, sizeof hex, "%016llx",
                        static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(col.reals[i])));
          values.push_back(hex);
          break;
        case parquet::Kind::Boolean: values.push_back(col.ints[i] != 0); break;
        case parquet::Kind::Int64: values.push_back(std::to_string(col.ints[i])); break;
        default: values.push_back(col.ints[i]); break;
      }
    }
  }
  std::ofstream(path) << expect.dump(1);
}

bool node_available() { return std::system("command -v node > /dev/null 2>&1") == 0; }

}  // namespace korvanis::testing
