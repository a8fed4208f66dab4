/*
 * Picks the library for a page's codec and gives it an output buffer allocated at the expected
 * size, which is also the limit the library is told. A result that does not fill that buffer
 * exactly becomes an error text. Gzip and Hadoop-framed LZ4 have loops of their own, since one
 * page can hold several members or blocks; the other codecs go straight to their library. No state
 * outlives a call.
 */
#include "parquet/codecs.h"

#include <brotli/decode.h>
#include <lz4.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>

namespace korvanis::parquet {

namespace {

std::expected<std::string, std::string> inflate_gzip(std::string_view in, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  // 15 allows the largest window, and the added 32 makes zlib detect a gzip or a zlib header by
  // itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return std::unexpected(std::string("gzip: cannot start inflating"));
  // One or more gzip members, as concatenated streams are still one gzip file.
  std::size_t in_at = 0, out_at = 0;
  int rc = Z_OK;
  while (true) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_at));
    // zlib counts in 32 bits, so larger buffers go in slices of at most UINT_MAX bytes; in_at and
    // out_at carry the position from round to round.
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size() - in_at, UINT_MAX));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + out_at);
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(size - out_at, UINT_MAX));
    std::size_t avail_in = z.avail_in, avail_out = z.avail_out;
    rc = inflate(&z, Z_FINISH);
    in_at += avail_in - z.avail_in;
    out_at += avail_out - z.avail_out;
    if (rc == Z_STREAM_END) {
      // A full output ends the loop even with input left over. If both input and room remain,
      // another member follows and needs a fresh inflate state.
      if (in_at == in.size() || out_at == size) break;
      inflateReset(&z);
      continue;
    }
    // Z_BUF_ERROR only means that a slice ran out before the stream ended, so the next round
    // offers more. The progress check below stops the loop when there is no more to offer.
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (avail_in == z.avail_in && avail_out == z.avail_out) break;  // no progress
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || out_at != size)
    return std::unexpected("gzip: page does not inflate to its " + std::to_string(size) + " bytes");
  return out;
}

// Hadoop's LZ4 framing: blocks of a big-endian decompressed length, a
// big-endian compressed length and that many bytes of raw LZ4.
bool lz4_hadoop(std::string_view in, std::string& out) {
  std::size_t in_at = 0, out_at = 0;
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{static_cast<std::uint8_t>(in[at])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(in[at + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(in[at + 2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(in[at + 3])};
  };
  while (in_at < in.size()) {
    if (in.size() - in_at < 8) return false;
    std::uint32_t raw = be32(in_at), packed = be32(in_at + 4);
    in_at += 8;
    // Neither subtraction can wrap, because in_at and out_at never pass the ends of their buffers.
    if (packed > in.size() - in_at || raw > out.size() - out_at || packed > INT_MAX) return false;
    int got = LZ4_decompress_safe(in.data() + in_at, out.data() + out_at, static_cast<int>(packed),
                                  static_cast<int>(raw));
    // A block must give exactly its stated length, as the next one is written right behind it.
    if (got < 0 || static_cast<std::uint32_t>(got) != raw) return false;
    in_at += packed;
    out_at += raw;
  }
  return out_at == out.size();
}

}  // namespace

std::expected<std::string, std::string> decompress(Codec codec, std::string_view in, std::size_t size) {
  auto wrong_size = [&](const char* name) {
    return std::unexpected(std::string(name) + ": page does not decompress to its " + std::to_string(size) + " bytes");
  };
  switch (codec) {
    case Codec::Uncompressed:
      if (in.size() != size) return wrong_size("uncompressed");
      return std::string(in);
    case Codec::Snappy: {
      std::size_t claimed = 0;
      // Snappy data starts with its decompressed length, so a mismatch is caught before the output
      // is allocated.
      if (snappy_uncompressed_length(in.data(), in.size(), &claimed) != SNAPPY_OK || claimed != size)
        return wrong_size("snappy");
      std::string out(size, '\0');
      std::size_t got = size;
      if (snappy_uncompress(in.data(), in.size(), out.data(), &got) != SNAPPY_OK || got != size)
        return wrong_size("snappy");
      return out;
    }
    case Codec::Gzip:
      return inflate_gzip(in, size);
    case Codec::Brotli: {
      std::string out(size, '\0');
      // Passed in as the room available, it comes back as the number of bytes written.
      std::size_t got = size;
      if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &got,
                                  reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
          got != size)
        return wrong_size("brotli");
      return out;
    }
    case Codec::Zstd: {
      std::string out(size, '\0');
      std::size_t got = ZSTD_decompress(out.data(), size, in.data(), in.size());
      if (ZSTD_isError(got) || got != size) return wrong_size("zstd");
      return out;
    }
    case Codec::Lz4:
    case Codec::Lz4Raw: {
      std::string out(size, '\0');
      // Codec 5 is tried with Hadoop's framing first and then as one raw block. A failed first try
      // may leave bytes in `out`, but the raw decode starts again at the front and must fill the
      // whole buffer.
      if (codec == Codec::Lz4 && lz4_hadoop(in, out)) return out;
      if (in.size() > INT_MAX || size > INT_MAX) return wrong_size("lz4");
      int got = LZ4_decompress_safe(in.data(), out.data(), static_cast<int>(in.size()), static_cast<int>(size));
      if (got < 0 || static_cast<std::size_t>(got) != size) return wrong_size("lz4");
      return out;
    }
    default:
      return std::unexpected("unsupported compression codec " + std::to_string(static_cast<int>(codec)));
  }
}

}  // namespace korvanis::parquet
