// The four result tables' columns and their conversion from the C records.
// Records are read by the field offsets of their C layout (include/korvanis.h),
// so a table needs only the records' bytes and stride.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tables/result_table.h"

namespace korvanis::tables {

// How one column reads its record field.
enum class Source : std::uint8_t {
  Text,          // const char* to a NUL-terminated text; NULL is empty; invalid UTF-8 becomes U+FFFD
  InlineCode,    // 4 inline bytes up to the first NUL
  InlineTrimmed, // 4 inline bytes with trailing NULs removed
  Double,
  Int32,
  KindByte,      // uint8 where 255 (none) becomes -1
  Flag,          // uint8, true when non-zero
  UInt64,        // kept whole (Int64 column; values past INT64_MAX are refused)
  Reason,        // int32 rejection code as its verdict text
  RadarKind,     // has_radar flag and the kind byte after it
};

struct ColumnSpec {
  const char* name;
  parquet::Kind kind;
  Source source;
  std::size_t offset;
};

struct TableSpec {
  std::span<const ColumnSpec> columns;
  std::size_t stride;  // record size in bytes
};

extern const TableSpec kEphemerisTable;   // CEphemerisEntry, 21 columns
extern const TableSpec kEventTable;       // CEventRecord, 38 columns
extern const TableSpec kFitSummaryTable;  // CFitSummary, 26 columns
extern const TableSpec kResidualTable;    // CResidual, 36 columns

// The residual JSON objects' member order: by name, bytewise.
std::vector<std::size_t> residual_key_order();

// Every record converted; NULL records or n = 0 give no rows. The only refusal
// is a value the table cannot hold (an unsigned count past INT64_MAX).
std::expected<ResultTable, std::string> table_from_records(const TableSpec& spec, const void* records,
                                                           std::size_t n);

}  // namespace korvanis::tables
