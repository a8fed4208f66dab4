// Page decompression with Debian's codec libraries.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvanis::parquet {

// parquet.thrift `CompressionCodec`.
enum class Codec : std::int32_t { Uncompressed = 0, Snappy = 1, Gzip = 2, Lzo = 3, Brotli = 4, Lz4 = 5, Zstd = 6, Lz4Raw = 7 };

// Exactly `size` bytes decompressed from `in`, or a text saying why not.
std::expected<std::string, std::string> decompress(Codec codec, std::string_view in, std::size_t size);

}  // namespace korvanis::parquet
