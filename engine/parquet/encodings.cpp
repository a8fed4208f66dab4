/*
 * Turns the encoded bytes of a page into values appended to a Column: integers and booleans to
 * `ints`, floating-point numbers to `reals`, byte arrays as texts. decode_values chooses by
 * encoding and checks that it suits the physical type. The richer encodings are built from two
 * integer decoders, decode_hybrid for dictionary indices and booleans and decode_delta_binary for
 * integers and byte-array lengths, while BYTE_STREAM_SPLIT is rearranged into PLAIN. Lengths and
 * counts read from the page are compared with the bytes left before use. After a failure the
 * output may already hold some of the page's values.
 */
#include "parquet/encodings.h"

#include <algorithm>
#include <cstring>

#include "parquet/codes.h"

namespace korvanis::parquet {

namespace {

using namespace codes;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// Reads an unsigned LEB128 number: seven bits a byte, lowest first, with the top bit set while
// more follow. The bytes 0xAC 0x02 give 44 + (2 << 7) = 300. `at` moves past the bytes read, also
// on failure.
bool read_uleb(std::string_view in, std::size_t& at, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= in.size()) return false;
    std::uint8_t b = static_cast<std::uint8_t>(in[at++]);
    // The tenth byte has room for one bit only, bit 63. A larger value, or a continuation bit,
    // would not fit in 64 bits.
    if (shift == 63 && b > 1) return false;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// `width` bits (LSB first) from bit `bit` of `data`; the caller has checked
// that the bytes are there.
std::uint64_t bits_at(const std::uint8_t* data, std::size_t bit, int width) {
  std::uint64_t v = 0;
  int got = 0;
  std::size_t byte = bit / 8;
  int shift = static_cast<int>(bit % 8);
  while (got < width) {
    // Takes what the current byte still offers. For width 3 at bit 6, two bits come from the top
    // of byte 0 and one from the bottom of byte 1. Width 0 never enters the loop, so it reads no
    // data and gives 0.
    int take = std::min(8 - shift, width - got);
    v |= (static_cast<std::uint64_t>(data[byte] >> shift) & ((1u << take) - 1)) << got;
    got += take;
    ++byte;
    shift = 0;
  }
  return v;
}

// Values in a page need not be aligned for their type, so they are copied out rather than read
// through a cast pointer. The bytes are taken in the machine's own order, which matches Parquet's
// little-endian layout on a little-endian machine.
template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes per value, or 0 where the type has no whole-byte fixed width; BYTE_STREAM_SPLIT takes 0 as
// a refusal.
int value_width(ValueType t) {
  switch (t.physical) {
    case Physical::Int32:
    case Physical::Float: return 4;
    case Physical::Int64:
    case Physical::Double: return 8;
    case Physical::FixedLenByteArray: return t.width;
    default: return 0;
  }
}

// Checks the room for fixed-width values once, before the loop, by dividing the input size instead
// of multiplying `count`, which could overflow. Byte arrays have to be checked one by one, as each
// length is known only when reached.
Decoded decode_plain(ValueType t, std::string_view in, std::size_t count, std::uint64_t max_bytes, Column& out) {
  auto short_by = [&] { return failure("PLAIN values run past their page"); };
  const char* p = in.data();
  switch (t.physical) {
    case Physical::Boolean:
      // Booleans are packed eight to a byte, lowest bit first, so 10 of them need (10 + 7) / 8 = 2
      // bytes.
      if ((count + 7) / 8 > in.size()) return short_by();
      for (std::size_t i = 0; i < count; ++i) out.ints.push_back((static_cast<std::uint8_t>(p[i / 8]) >> (i % 8)) & 1);
      return {};
    case Physical::Int32:
      if (count > in.size() / 4) return short_by();
      for (std::size_t i = 0; i < count; ++i) out.ints.push_back(load<std::int32_t>(p + 4 * i));
      return {};
    case Physical::Int64:
      if (count > in.size() / 8) return short_by();
      for (std::size_t i = 0; i < count; ++i) out.ints.push_back(load<std::int64_t>(p + 8 * i));
      return {};
    case Physical::Float:
      if (count > in.size() / 4) return short_by();
      for (std::size_t i = 0; i < count; ++i) out.reals.push_back(load<float>(p + 4 * i));
      return {};
    case Physical::Double: {
      if (count > in.size() / 8) return short_by();
      // Appended one by one: a resize would first clear the memory it then overwrites.
      for (std::size_t i = 0; i < count; ++i) out.reals.push_back(load<double>(p + 8 * i));
      return {};
    }
    case Physical::ByteArray: {
      // Each text has at least its 4-byte length, so an impossible count is refused before any
      // value is read.
      if (count > in.size() / 4) return short_by();
      std::size_t at = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (in.size() - at < 4) return short_by();
        std::uint32_t n = load<std::uint32_t>(p + at);
        at += 4;
        if (n > in.size() - at) return short_by();
        // The limit covers all the text bytes in `out`, including those there before this call.
        if (out.bytes.size() + n > max_bytes) return failure("texts exceed the reader's byte limit");
        out.push_text(in.substr(at, n));
        at += n;
      }
      return {};
    }
    case Physical::FixedLenByteArray: {
      std::size_t w = static_cast<std::size_t>(t.width);
      if (w == 0 || count > in.size() / w) return short_by();
      // count * w cannot overflow here, since the line above has bounded it by the input size.
      if (out.bytes.size() + count * w > max_bytes) return failure("texts exceed the reader's byte limit");
      for (std::size_t i = 0; i < count; ++i) out.push_text(in.substr(i * w, w));
      return {};
    }
    default:
      return failure("INT96 columns are not supported");
  }
}

// Copies value `i` of a decoded dictionary; `i` must be below dense_size for the same physical
// type, as nothing is checked here.
void append_from(const Column& from, Physical physical, std::size_t i, Column& out) {
  switch (physical) {
    case Physical::Float:
    case Physical::Double: out.reals.push_back(from.reals[i]); return;
    case Physical::ByteArray:
    case Physical::FixedLenByteArray: out.push_text(from.text(i)); return;
    default: out.ints.push_back(from.ints[i]); return;
  }
}

std::size_t dense_size(const Column& c, Physical physical) {
  switch (physical) {
    case Physical::Float:
    case Physical::Double: return c.reals.size();
    case Physical::ByteArray:
    // Text i lies between offsets[i] and offsets[i + 1], so there is one offset more than there
    // are texts, and even a column without texts must hold its first offset.
    case Physical::FixedLenByteArray: return c.offsets.size() - 1;
    default: return c.ints.size();
  }
}

// Lengths of DELTA_LENGTH_BYTE_ARRAY followed by their bytes; `consumed` ends it.
Decoded decode_length_prefixed(std::string_view in, std::size_t count, std::vector<std::string_view>& values,
                               std::size_t& consumed) {
  std::vector<std::int64_t> lengths;
  std::size_t at = 0;
  if (auto ok = decode_delta_binary(in, count, lengths, at); !ok) return ok;
  for (std::int64_t n : lengths) {
    if (n < 0 || static_cast<std::uint64_t>(n) > in.size() - at) return failure("byte array lengths run past their page");
    values.push_back(in.substr(at, static_cast<std::size_t>(n)));
    at += static_cast<std::size_t>(n);
  }
  consumed = at;
  return {};
}

}  // namespace

// Appends exactly `count` values on success, from a mix of bit-packed and repeated runs. The
// lowest bit of each run header tells them apart: at width 3, header 3 is one packed group of 8
// values in 3 bytes, and header 10 is one value repeated 5 times. Data after the last value needed
// is ignored.
Decoded decode_hybrid(std::string_view in, int bit_width, std::size_t count, std::vector<std::uint32_t>& out) {
  if (bit_width < 0 || bit_width > 32) return failure("bit width " + std::to_string(bit_width) + " above 32");
  const auto* data = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t at = 0, target = out.size() + count;
  // A repeated value takes whole bytes: 1 for width 3, 2 for width 9, none for width 0.
  std::size_t value_bytes = static_cast<std::size_t>(bit_width + 7) / 8;
  while (out.size() < target) {
    std::uint64_t header;
    if (!read_uleb(in, at, header)) return failure("RLE run header runs past its data");
    std::size_t left = target - out.size();
    if (header & 1) {
      std::uint64_t groups = header >> 1;
      if (groups == 0 && bit_width == 0) return failure("empty bit-packed run");
      // Width 0 packs every value, 0, in no bytes: a dictionary page whose
      // indices are all 0 is written so. Its group count is bounded by nothing
      // in the data, only by the values still asked for.
      if (bit_width > 0 && groups > (in.size() - at) / static_cast<std::size_t>(bit_width))
        return failure("bit-packed run runs past its data");
      // The last group is padded to 8 values, so only those still wanted are taken: with 5 left,
      // one group gives 5. Comparing groups before multiplying by 8 matters at width 0, where a
      // huge group count could overflow.
      std::size_t n = groups >= (left + 7) / 8 ? left : static_cast<std::size_t>(groups * 8);
      if (bit_width == 0) {
        out.insert(out.end(), n, 0u);
      } else if (bit_width == 1) {  // definition levels of a flat column
        for (std::size_t i = 0; i < n; ++i) out.push_back((data[at + i / 8] >> (i % 8)) & 1u);
      } else {
        for (std::size_t i = 0; i < n; ++i)
          out.push_back(static_cast<std::uint32_t>(bits_at(data + at, i * bit_width, bit_width)));
      }
      // Skips the whole run, padding included, even when fewer values were taken from it.
      at += groups * bit_width;
    } else {
      std::uint64_t run = header >> 1;
      if (value_bytes > in.size() - at) return failure("RLE run value runs past its data");
      std::uint32_t v = 0;
      for (std::size_t b = 0; b < value_bytes; ++b) v |= static_cast<std::uint32_t>(data[at + b]) << (8 * b);
      at += value_bytes;
      // Shifting a 32-bit value by 32 is undefined, hence the width test first. At width 3 a value
      // of 9 is refused, since 9 >> 3 is 1.
      if (bit_width < 32 && (v >> bit_width) != 0) return failure("RLE run value wider than its bit width");
      if (run == 0 && value_bytes == 0) return failure("empty RLE run");
      out.insert(out.end(), std::min<std::uint64_t>(run, left), v);
    }
  }
  return {};
}

// Each value is the one before it plus the block's smallest delta plus a packed remainder. For 7,
// 5, 3, 1 the first value is 7 and the smallest delta -2, so every remainder is 0 and the
// miniblock has width 0 and no bytes. `consumed` ends up just past the last miniblock used, where
// a caller finds what follows.
Decoded decode_delta_binary(std::string_view in, std::size_t count, std::vector<std::int64_t>& out,
                            std::size_t& consumed) {
  std::size_t at = 0;
  std::uint64_t block, minis, total, first;
  if (!read_uleb(in, at, block) || !read_uleb(in, at, minis) || !read_uleb(in, at, total) || !read_uleb(in, at, first))
    return failure("DELTA_BINARY_PACKED header runs past its data");
  // The zero test on `minis` must come before the divisions by it. Miniblocks in multiples of 32
  // values fill whole bytes at any width, and the cap on the block size keeps the byte count
  // computed from it small.
  if (block == 0 || block % 128 != 0 || block > (1u << 20) || minis == 0 || block % minis != 0 ||
      (block / minis) % 32 != 0)
    return failure("DELTA_BINARY_PACKED block of " + std::to_string(block) + " values in " + std::to_string(minis) +
                   " miniblocks");
  if (total != count)
    return failure("DELTA_BINARY_PACKED holds " + std::to_string(total) + " values where " + std::to_string(count) +
                   " are expected");
  // Undoes zigzag coding, where 0, 1, 2, 3 stand for 0, -1, 1, -2. The sums stay unsigned so that
  // a large delta wraps around instead of overflowing a signed type.
  auto unzigzag = [](std::uint64_t v) { return (v >> 1) ^ (~(v & 1) + 1); };
  const auto* data = reinterpret_cast<const std::uint8_t*>(in.data());
  std::uint64_t last = unzigzag(first);
  std::size_t per_mini = static_cast<std::size_t>(block / minis);
  // The first value sits in the header, so the blocks hold one value less than the total. With a
  // total of 0 nothing is appended and no block is read.
  if (total > 0) out.push_back(static_cast<std::int64_t>(last));
  std::uint64_t left = total > 0 ? total - 1 : 0;
  while (left > 0) {
    std::uint64_t min_delta;
    if (!read_uleb(in, at, min_delta)) return failure("DELTA_BINARY_PACKED block runs past its data");
    min_delta = unzigzag(min_delta);
    if (minis > in.size() - at) return failure("DELTA_BINARY_PACKED bit widths run past their data");
    std::size_t widths = at;
    at += minis;
    // Stops once all values are out: widths listed for the unused miniblocks at the end are
    // neither checked nor expected to have data.
    for (std::size_t m = 0; m < minis && left > 0; ++m) {
      int w = data[widths + m];
      if (w > 64) return failure("DELTA_BINARY_PACKED bit width " + std::to_string(w) + " above 64");
      std::size_t bytes = per_mini * static_cast<std::size_t>(w) / 8;
      if (bytes > in.size() - at) return failure("DELTA_BINARY_PACKED miniblock runs past its data");
      std::size_t n = std::min<std::uint64_t>(per_mini, left);
      for (std::size_t i = 0; i < n; ++i) {
        last += min_delta + bits_at(data + at, i * w, w);
        out.push_back(static_cast<std::int64_t>(last));
      }
      left -= n;
      // A partly filled last miniblock is still stored at full size, so all its bytes are skipped.
      at += bytes;
    }
  }
  consumed = at;
  return {};
}

// `dictionary` may be null unless the encoding is a dictionary one, and must have been decoded for
// the same physical type as `type`.
Decoded decode_values(std::int32_t encoding, ValueType type, std::string_view in, std::size_t count,
                      const Column* dictionary, std::uint64_t max_bytes, Column& out) {
  Physical ph = type.physical;
  bool is_bytes = ph == Physical::ByteArray || ph == Physical::FixedLenByteArray;
  switch (encoding) {
    case kPlain:
      return decode_plain(type, in, count, max_bytes, out);
    case kPlainDictionary:
    case kRleDictionary: {
      if (dictionary == nullptr) return failure("dictionary-encoded page without a dictionary");
      if (in.empty()) return failure("dictionary indices without their bit width");
      std::vector<std::uint32_t> indices;
      // The first byte is the bit width of the indices, and the runs fill the rest of the page
      // with no length before them.
      if (auto ok = decode_hybrid(in.substr(1), static_cast<std::uint8_t>(in[0]), count, indices); !ok) return ok;
      std::size_t size = dense_size(*dictionary, ph);
      for (std::uint32_t i : indices) {
        // This test must stay ahead of the size check and the copy, which both use the index to
        // reach into the dictionary.
        if (i >= size) return failure("dictionary index " + std::to_string(i) + " past its " + std::to_string(size) + " entries");
        if (is_bytes && out.bytes.size() + (dictionary->offsets[i + 1] - dictionary->offsets[i]) > max_bytes)
          return failure("texts exceed the reader's byte limit");
        append_from(*dictionary, ph, i, out);
      }
      return {};
    }
    case kRle: {
      if (ph != Physical::Boolean) return failure("RLE values outside a boolean column");
      if (in.size() < 4) return failure("RLE booleans without their length");
      std::uint32_t n = load<std::uint32_t>(in.data());
      // Unlike dictionary indices, these runs follow a 4-byte length; bytes beyond that length are
      // ignored.
      if (n > in.size() - 4) return failure("RLE booleans run past their page");
      std::vector<std::uint32_t> bits;
      if (auto ok = decode_hybrid(in.substr(4, n), 1, count, bits); !ok) return ok;
      out.ints.insert(out.ints.end(), bits.begin(), bits.end());
      return {};
    }
    case kDeltaBinaryPacked: {
      if (ph != Physical::Int32 && ph != Physical::Int64) return failure("DELTA_BINARY_PACKED outside an integer column");
      std::size_t used;
      std::size_t at = out.ints.size();
      if (auto ok = decode_delta_binary(in, count, out.ints, used); !ok) return ok;
      // The deltas were summed in 64 bits, but an INT32 column wraps at 32: 2147483647 plus a
      // delta of 1 has to become -2147483648. Starting at `at` leaves earlier values alone.
      if (ph == Physical::Int32)
        for (std::size_t i = at; i < out.ints.size(); ++i) out.ints[i] = static_cast<std::int32_t>(out.ints[i]);
      return {};
    }
    case kDeltaLengthByteArray:
    case kDeltaByteArray: {
      if (!is_bytes) return failure("delta byte-array encoding outside a byte-array column");
      std::vector<std::string_view> suffixes;
      std::vector<std::int64_t> prefixes;
      std::size_t used = 0;
      std::string_view rest = in;
      if (encoding == kDeltaByteArray) {
        if (auto ok = decode_delta_binary(in, count, prefixes, used); !ok) return ok;
        // The suffix lengths start right where the prefix lengths end.
        rest = in.substr(used);
      }
      if (auto ok = decode_length_prefixed(rest, count, suffixes, used); !ok) return ok;
      std::string previous;
      for (std::size_t i = 0; i < count; ++i) {
        std::string value;
        if (encoding == kDeltaByteArray) {
          // A prefix is taken from the value before it: after "apple", prefix 4 and suffix "y"
          // give "apply". The first value has nothing before it, so its prefix must be 0.
          if (prefixes[i] < 0 || static_cast<std::uint64_t>(prefixes[i]) > previous.size())
            return failure("DELTA_BYTE_ARRAY prefix longer than the value before it");
          value.assign(previous, 0, static_cast<std::size_t>(prefixes[i]));
        }
        value.append(suffixes[i]);
        if (out.bytes.size() + value.size() > max_bytes) return failure("texts exceed the reader's byte limit");
        if (ph == Physical::FixedLenByteArray && value.size() != static_cast<std::size_t>(type.width))
          return failure("fixed-length value of " + std::to_string(value.size()) + " bytes");
        out.push_text(value);
        previous = std::move(value);
      }
      return {};
    }
    case kByteStreamSplit: {
      std::size_t w = static_cast<std::size_t>(value_width(type));
      if (w == 0) return failure("BYTE_STREAM_SPLIT outside a fixed-width column");
      if (count > in.size() / w) return failure("BYTE_STREAM_SPLIT values run past their page");
      std::string joined(count * w, '\0');
      for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < w; ++k) joined[i * w + k] = in[k * count + i];
      return decode_plain(type, joined, count, max_bytes, out);
    }
    default:
      return failure("unsupported encoding " + std::to_string(encoding));
  }
}

}  // namespace korvanis::parquet
