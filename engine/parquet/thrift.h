// Thrift compact protocol, the encoding of Parquet's page headers and footer
// (Apache Thrift, "Thrift Compact protocol encoding", THRIFT-110).
//
// The writer emits exactly the structures the Parquet writer needs. The reader
// walks untrusted bytes: every read is bounded by the buffer, nesting by
// kMaxDepth, and a list cannot claim more elements than bytes remain (each
// element takes at least one byte), so no claimed size allocates by itself.
// The reader keeps the first failure and returns zeros after it; callers check
// `ok()` once a structure is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvanis::parquet::thrift {

enum class Type : std::uint8_t {
  Stop = 0, True = 1, False = 2, Byte = 3, I16 = 4, I32 = 5, I64 = 6, Double = 7,
  Binary = 8, List = 9, Set = 10, Map = 11, Struct = 12,
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Fields of the innermost open structure, in increasing id order.
  void field_i32(int id, std::int32_t v) { header(id, Type::I32); varint(zigzag(v)); }
  void field_i64(int id, std::int64_t v) { header(id, Type::I64); varint(zigzag(v)); }
  void field_byte(int id, std::int8_t v) { header(id, Type::Byte); out_.push_back(static_cast<char>(v)); }
  void field_bool(int id, bool v) { header(id, v ? Type::True : Type::False); }
  void field_binary(int id, std::string_view v) { header(id, Type::Binary); binary(v); }
  void begin_struct(int id) { header(id, Type::Struct); last_.push_back(0); }
  void end_struct() { stop(); last_.pop_back(); }
  // A list field: its elements follow (structs through begin_element / end_struct).
  void field_list(int id, Type element, std::size_t size);
  void begin_element() { last_.push_back(0); }
  void element_i32(std::int32_t v) { varint(zigzag(v)); }
  void element_binary(std::string_view v) { binary(v); }
  // The outermost structure: fields, then end().
  void end() { stop(); }

 private:
  static std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  }
  void header(int id, Type t);
  void varint(std::uint64_t v);
  void binary(std::string_view v) { varint(v.size()); out_.append(v); }
  void stop() { out_.push_back(0); }

  std::string& out_;
  std::vector<int> last_{0};
};

class Reader {
 public:
  static constexpr int kMaxDepth = 32;
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size), begin_(data) {}

  // Reads one structure: `on_field(id, type)` reads the fields it knows and
  // returns false for the others, which are skipped.
  template <class F>
  void read_struct(F&& on_field) {
    if (!enter()) return;
    int last = 0;
    while (ok()) {
      std::uint8_t byte = u8();
      if (!ok()) break;
      Type t = static_cast<Type>(byte & 0x0f);
      if (t == Type::Stop) break;
      int delta = byte >> 4;
      int id = delta != 0 ? last + delta : static_cast<int>(unzigzag(varint()));
      last = id;
      bool_field_ = t == Type::True;
      if (!on_field(id, t)) skip(t);
    }
    --depth_;
  }
  // A list header: its element type and count (at most the bytes left).
  std::size_t list_header(Type& element);
  template <class F>
  void read_list(F&& on_element) {
    Type element;
    std::size_t n = list_header(element);
    for (std::size_t i = 0; i < n && ok(); ++i) on_element(element);
  }

  std::int64_t i64() { return static_cast<std::int64_t>(unzigzag(varint())); }
  std::int32_t i32();
  std::int8_t byte() { return static_cast<std::int8_t>(u8()); }
  // A boolean field's value is in its header; a list element's in one byte.
  bool field_bool() const { return bool_field_; }
  bool element_bool() { return u8() == 1; }
  std::string_view binary();
  void skip(Type t);

  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    p_ = end_;
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t consumed() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  static std::uint64_t unzigzag(std::uint64_t v) { return (v >> 1) ^ (~(v & 1) + 1); }
  bool enter();
  std::uint8_t u8();
  std::uint64_t varint();

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::uint8_t* begin_;
  int depth_ = 0;
  bool bool_field_ = false;
  std::string error_;
};

}  // namespace korvanis::parquet::thrift
