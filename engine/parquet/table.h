// A flat table of columns as the Parquet layer writes and reads it. The layer
// knows nothing of what the columns mean: callers map their rows to columns.
//
// Values are held per row, in one of three stores chosen by the physical type:
// `ints` (Boolean as 0/1, Int32, Int64), `reals` (Float, Double) or `bytes`
// with `offsets` (ByteArray, FixedLenByteArray; row i is bytes[offsets[i],
// offsets[i+1]) and offsets has rows + 1 entries). `present` has one flag per
// row in an optional column (the reader fills it for every optional column)
// and may be empty when every row holds a value; absent rows hold 0 or an
// empty text in their store. An optional column in which no row holds a value
// may also come without its store (empty `ints`, `reals` and `bytes`, `offsets`
// {0}): the writer takes it so, and the reader returns it so when asked
// (reader.h), then also without presence flags and with `none` set: most
// optional columns of a large orbit table are such.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanis::parquet {

// Parquet's physical types (parquet.thrift `Type`).
enum class Physical : std::int32_t {
  Boolean = 0, Int32 = 1, Int64 = 2, Int96 = 3, Float = 4, Double = 5, ByteArray = 6, FixedLenByteArray = 7,
};

struct Column {
  std::vector<std::int64_t> ints;
  std::vector<double> reals;
  std::string bytes;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint8_t> present;
  bool none = false;  // no row holds a value, and neither store nor flags are kept

  bool has(std::size_t row) const { return !none && (present.empty() || present[row] != 0); }
  std::string_view text(std::size_t row) const {
    return std::string_view(bytes).substr(offsets[row], offsets[row + 1] - offsets[row]);
  }
  void push_text(std::string_view s) {
    bytes.append(s);
    offsets.push_back(bytes.size());
  }
};

// What the writer can store: the Arrow type restored by Arrow-based readers is
// in brackets. Text is BYTE_ARRAY with the UTF-8 string annotation (Utf8),
// Double DOUBLE (Float64), Int32 INT32 (Int32), UInt8 INT32 annotated
// INTEGER(8, unsigned) / UINT_8 (UInt8), Int64 INT64 (Int64), Boolean BOOLEAN
// (Boolean).
enum class Kind : std::uint8_t { Text, Double, Int32, UInt8, Int64, Boolean };

struct Field {
  std::string name;
  Kind kind = Kind::Double;
  bool optional = false;  // OPTIONAL (nullable) rather than REQUIRED
};

// A column as the reader found it in the file's schema.
struct ReadField {
  std::string name;
  Physical physical = Physical::Double;
  std::int32_t type_length = 0;               // FixedLenByteArray width
  bool optional = false;
  std::optional<std::int32_t> converted_type;  // parquet.thrift `ConvertedType`
  std::optional<std::int32_t> logical_type;    // field id of the `LogicalType` union member
  std::int8_t int_bit_width = 0;               // INTEGER annotation, when present
  bool int_signed = true;
};

struct ReadTable {
  std::vector<ReadField> fields;
  std::vector<Column> columns;
  std::uint64_t rows = 0;
  std::vector<std::pair<std::string, std::string>> metadata;  // key-value metadata of the footer
  std::string created_by;
};

}  // namespace korvanis::parquet
