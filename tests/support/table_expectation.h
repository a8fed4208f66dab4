// What the oracle scripts of tests/oracles compare a written table with:
// NAME.expect.json holding {rows, fields: [{name, kind, optional}], columns:
// {name: [values]}}, doubles as the hex of their bits (so NaN and -0.0 are
// exact), 64-bit integers as decimal texts, absent values null.
#pragma once

#include <filesystem>
#include <span>

#include <string>

#include "parquet/table.h"

namespace korvanis::testing {

void write_table_expectation(const std::filesystem::path& path, std::span<const parquet::Field> fields,
                             std::span<const parquet::Column> columns, std::size_t rows);

// The first cell in which `read` differs from the table it was written from
// (names, physical types, presence, values: doubles bit for bit, any NaN
// matching any NaN), or "" when all agree. A required field asks only for a
// value in every row: other writers may store it as OPTIONAL.
std::string first_difference(const parquet::ReadTable& read, std::span<const parquet::Field> fields,
                             std::span<const parquet::Column> columns, std::size_t rows);

// Whether node is on PATH; the oracle tests skip without it.
bool node_available();

}  // namespace korvanis::testing
