// Result tables (ephemerides, events, fit summaries, residuals) as files for
// the tools people already use: CSV, JSON and Parquet with the same columns.
//
// A table is held by columns (the Parquet layer's store), built from the C
// records before anything is written. Each writer builds the whole file in
// memory, writes it to a temporary beside the target and renames it over, so a
// failure at any point leaves an existing file as it was.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "parquet/table.h"

namespace korvanis::tables {

struct ResultTable {
  std::vector<parquet::Field> fields;
  std::vector<parquet::Column> columns;
  std::size_t rows = 0;
};

// Number texts. `table_number`: shortest round-trip digits, positional for
// decimal exponents -5 to 15 with ".0" on integral values, else scientific
// ("1e16" in CSV, "1e+16" in JSON). `residual_number`: always positional,
// integral values without a point ("2", "-0"). Both for finite values only.
void append_table_number(std::string& out, double v, bool json);
void append_residual_number(std::string& out, double v);
// A JSON string: quotes, backslashes and control characters escaped, every
// other byte as it is.
void append_json_string(std::string& out, std::string_view s);
// A CSV field, bare unless it holds a comma, a double quote, CR or LF; then
// quoted with inner quotes doubled.
void append_csv_field(std::string& out, std::string_view s);

enum class CsvNumbers { Table, Residual };
// The header line comes first also in a table without rows, so that the file
// still names its columns.
struct CsvLayout {
  CsvNumbers numbers = CsvNumbers::Table;
};

// The text of an error code: the system's as "No such file or directory (os
// error 2)", the message alone for codes of other categories.
std::string os_error_text(std::error_code ec);

// `bytes` into `path` through a temporary renamed over it (data::detail::
// replace_file); a failure is the failing step's prefix and the system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              std::string_view create_prefix, std::string_view write_prefix);

// The failure texts carry the steps' prefixes ("csv create: ", "json write: ",
// "parquet write: ", ...).
std::expected<void, std::string> write_csv(const std::filesystem::path& path, const ResultTable& table,
                                           CsvLayout layout);
// `key_order`: the columns in the order of each object's members; empty for
// column order.
std::expected<void, std::string> write_json(const std::filesystem::path& path, const ResultTable& table,
                                            std::span<const std::size_t> key_order = {});
std::expected<void, std::string> write_parquet(const std::filesystem::path& path, const ResultTable& table);

// The bytes of each format, as the writers store them. A NaN or an infinity
// is "NaN", "inf" or "-inf" in CSV, null in JSON and itself in Parquet.
std::string csv_bytes(const ResultTable& table, CsvLayout layout);
std::string json_bytes(const ResultTable& table, std::span<const std::size_t> key_order);

}  // namespace korvanis::tables
