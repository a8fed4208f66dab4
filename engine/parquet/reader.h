// Parquet reader for flat schemas (nested columns are refused): any number of
// row groups; dictionary, version-1 and version-2 data pages; the encodings
// PLAIN, PLAIN_DICTIONARY / RLE_DICTIONARY, RLE, DELTA_BINARY_PACKED,
// DELTA_LENGTH_BYTE_ARRAY, DELTA_BYTE_ARRAY and BYTE_STREAM_SPLIT; the codecs
// SNAPPY, GZIP, BROTLI, ZSTD, LZ4_RAW and LZ4 (Hadoop framing, raw LZ4 as the
// fallback) (Apache Parquet format, parquet.thrift and Encodings.md).
//
// The file is untrusted: every offset, length, run, dictionary index and
// decompressed size is checked against the bytes that hold it, each column
// chunk must hold exactly its row group's rows, and the limits below cap what
// a few bytes can claim (runs and zero-width blocks expand without bound).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "parquet/table.h"

namespace korvanis::parquet {

struct ReadLimits {
  std::uint64_t max_rows = std::uint64_t{1} << 31;        // rows of the whole file
  std::uint64_t max_cells = std::uint64_t{1} << 30;       // rows times columns
  std::uint64_t max_bytes = std::uint64_t{1} << 34;       // text bytes of the whole file, decoded
  std::uint64_t max_page_bytes = std::uint64_t{1} << 30;  // one page, decompressed
};

// How an optional column in which no row holds a value comes back: with its
// store of zeros and empty texts, as every other column, or without a store
// (empty `ints`, `reals` and `bytes`, `offsets` {0}, no presence flags, `none`
// set), which spares the memory of the many unused columns of a wide table.
enum class AbsentColumns : std::uint8_t { Stored, Storeless };

std::expected<ReadTable, std::string> read_table(std::string_view file, const ReadLimits& limits = {},
                                                 AbsentColumns absent = AbsentColumns::Stored);

}  // namespace korvanis::parquet
