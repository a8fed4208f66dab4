// Decoders of Parquet's value and level encodings (Apache Parquet,
// Encodings.md). Each reads exactly the values asked for from an untrusted
// buffer and fails, never reads past it, when the buffer is short or a run,
// width or length is out of range. Values are appended to a dense column (no
// presence flags) in the store of their physical type (see table.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "parquet/table.h"

namespace korvanis::parquet {

using Decoded = std::expected<void, std::string>;

// The RLE / bit-packed hybrid of `count` values of `bit_width` (0 to 32) bits.
Decoded decode_hybrid(std::string_view in, int bit_width, std::size_t count, std::vector<std::uint32_t>& out);

// DELTA_BINARY_PACKED holding exactly `count` values; `consumed` is its length.
Decoded decode_delta_binary(std::string_view in, std::size_t count, std::vector<std::int64_t>& out,
                            std::size_t& consumed);

struct ValueType {
  Physical physical = Physical::Double;
  std::int32_t width = 0;  // FixedLenByteArray only
};

// `count` values of one encoding (parquet.thrift `Encoding` code) appended to
// `out`. Dictionary encodings look up `dictionary`, when there is one.
// `max_bytes` caps the size the text bytes of `out` may reach.
Decoded decode_values(std::int32_t encoding, ValueType type, std::string_view in, std::size_t count,
                      const Column* dictionary, std::uint64_t max_bytes, Column& out);

}  // namespace korvanis::parquet
