// Parquet writer: a flat schema, one row group, PLAIN-encoded version-1 data
// pages without compression, definition levels in the RLE/bit-packed hybrid.
// The footer carries the Arrow schema under "ARROW:schema" (base64 of an Arrow
// IPC schema message), so Arrow-based readers restore UInt8 and nullability.
// The whole file is built in memory; callers decide how it reaches the disk.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "parquet/table.h"

namespace korvanis::parquet {

// The file's bytes, or a text naming what the columns cannot hold (a column
// whose store does not match its kind or row count, an integer out of its
// kind's range, a page past Parquet's 2 GiB limit).
std::expected<std::string, std::string> write_table(std::span<const Field> fields, std::span<const Column> columns,
                                                    std::size_t rows);

// The encapsulated Arrow IPC message (continuation marker, length, flatbuffer)
// of a schema with these fields (Arrow columnar format, "Serialization and
// Interprocess Communication", metadata version V5).
std::string arrow_schema_message(std::span<const Field> fields);

// RFC 4648 base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace korvanis::parquet
