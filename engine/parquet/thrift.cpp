/*
 * Writes and reads the primitives of Thrift's compact protocol, in which small numbers and field
 * ids take few bytes. The Writer appends to out_, and the Reader advances p_ towards end_ and
 * checks the remaining bytes before it consumes them. A failed read records an error and returns
 * zero or an empty view, so callers can test ok() after a group of reads. skip passes over values
 * that callers decline, recursing through nested containers.
 */
#include "parquet/thrift.h"

namespace korvanis::parquet::thrift {

// Ids that rise by 1 to 15 share one byte with the type: id 5 after id 3 puts 2 in the high four
// bits. Other steps write the type alone, then the full id.
void Writer::header(int id, Type t) {
  int delta = id - last_.back();
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | static_cast<int>(t)));
  } else {
    out_.push_back(static_cast<char>(t));
    varint(zigzag(id));
  }
  last_.back() = id;
}

void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void Writer::field_list(int id, Type element, std::size_t size) {
  header(id, Type::List);
  if (size < 15) {
    // Sizes up to 14 fit beside the element type; 15 in those bits announces a separate varint.
    out_.push_back(static_cast<char>((size << 4) | static_cast<std::size_t>(element)));
  } else {
    out_.push_back(static_cast<char>(0xf0 | static_cast<int>(element)));
    varint(size);
  }
}

bool Reader::enter() {
  // Bounds the recursion, so deeply nested input cannot exhaust the stack.
  if (++depth_ > kMaxDepth) {
    --depth_;
    fail("thrift structures nested deeper than " + std::to_string(kMaxDepth));
    return false;
  }
  return ok();
}

std::uint8_t Reader::u8() {
  if (p_ >= end_) {
    fail("thrift structure runs past its buffer");
    return 0;
  }
  return *p_++;
}

std::uint64_t Reader::varint() {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    std::uint8_t b = u8();
    if (!ok()) return 0;
    // Nine bytes supply 63 bits, so the tenth may add just one; a larger value would overflow 64
    // bits.
    if (shift == 63 && b > 1) break;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  fail("thrift varint longer than 64 bits");
  return 0;
}

std::int32_t Reader::i32() {
  std::int64_t v = i64();
  if (v < INT32_MIN || v > INT32_MAX) {
    fail("thrift i32 out of range");
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

std::string_view Reader::binary() {
  std::uint64_t n = varint();
  if (!ok()) return {};
  // Compares with the bytes left instead of advancing p_ first, which could overflow the pointer.
  // The returned view points into the input buffer.
  if (n > static_cast<std::uint64_t>(end_ - p_)) {
    fail("thrift binary runs past its buffer");
    return {};
  }
  std::string_view v(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return v;
}

std::size_t Reader::list_header(Type& element) {
  std::uint8_t b = u8();
  element = static_cast<Type>(b & 0x0f);
  std::uint64_t n = b >> 4;
  if (n == 15) n = varint();
  if (!ok()) return 0;
  // Each element takes at least one byte, so a larger count cannot be genuine and is refused
  // before anyone loops over it.
  if (n > static_cast<std::uint64_t>(end_ - p_)) {
    fail("thrift list claims more elements than bytes remain");
    return 0;
  }
  return static_cast<std::size_t>(n);
}

void Reader::skip(Type t) {
  switch (t) {
    case Type::True:
    case Type::False:
      return;  // field booleans live in the header
    case Type::Byte:
      u8();
      return;
    case Type::I16:
    case Type::I32:
    case Type::I64:
      varint();
      return;
    case Type::Double:
      for (int i = 0; i < 8; ++i) u8();
      return;
    case Type::Binary:
      binary();
      return;
    case Type::List:
    case Type::Set: {
      if (!enter()) return;
      Type element;
      std::size_t n = list_header(element);
      for (std::size_t i = 0; i < n && ok(); ++i) {
        if (element == Type::True || element == Type::False) u8();  // one byte per element
        else skip(element);
      }
      --depth_;
      return;
    }
    case Type::Map: {
      if (!enter()) return;
      std::uint64_t n = varint();
      if (n > static_cast<std::uint64_t>(end_ - p_)) {
        fail("thrift map claims more entries than bytes remain");
      } else if (n > 0) {
        // An empty map has no type byte, so this is read only when n is above 0.
        std::uint8_t kv = u8();
        Type k = static_cast<Type>(kv >> 4), v = static_cast<Type>(kv & 0x0f);
        for (std::uint64_t i = 0; i < n && ok(); ++i) {
          for (Type e : {k, v}) {
            if (e == Type::True || e == Type::False) u8();
            else skip(e);
          }
        }
      }
      --depth_;
      return;
    }
    case Type::Struct:
      // Declining every field makes read_struct skip each one in turn, down to nested structures.
      read_struct([](int, Type) { return false; });
      return;
    default:
      fail("unknown thrift type " + std::to_string(static_cast<int>(t)));
  }
}

}  // namespace korvanis::parquet::thrift
