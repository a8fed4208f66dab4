// The Arrow schema message is a FlatBuffer (Schema.fbs / Message.fbs of the
// Arrow format). It is laid out front to back here: a table's vtable, then the
// table, then what it refers to, so every reference points forward as
// FlatBuffers' unsigned offsets require; offsets are patched once the target
// is placed. Scalars sit at multiples of their size from the buffer start.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "parquet/writer.h"

namespace korvanis::parquet {

namespace {

class FlatBufferLayout {
 public:
  struct Slot {
    int id;
    int size;             // 1, 2, 4 or 8 bytes
    std::uint64_t value;  // ignored for references
    bool reference = false;
  };

  // Places a table; returns the table's position and, per slot, where it sits.
  std::size_t table(std::vector<Slot> slots, std::vector<std::size_t>& where) {
    int max_id = -1;
    for (const auto& s : slots) max_id = std::max(max_id, s.id);
    // Largest first keeps the inline part free of padding after the soffset.
    std::vector<std::size_t> order(slots.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return slots[a].size > slots[b].size; });
    std::vector<std::uint16_t> offset(slots.size());
    std::size_t cursor = 4;
    for (auto i : order) {
      cursor = (cursor + slots[i].size - 1) / slots[i].size * slots[i].size;
      offset[i] = static_cast<std::uint16_t>(cursor);
      cursor += slots[i].size;
    }
    std::size_t inline_size = cursor;
    align(2);
    std::size_t vtable = buf_.size();
    put(4 + 2 * (max_id + 1), 2);
    put(inline_size, 2);
    for (int id = 0; id <= max_id; ++id) {
      std::uint16_t at = 0;
      for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].id == id) at = offset[i];
      put(at, 2);
    }
    align(8);
    std::size_t start = buf_.size();
    buf_.resize(start + inline_size, '\0');
    write_at(start, start - vtable, 4);
    where.assign(slots.size(), 0);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      where[i] = start + offset[i];
      if (!slots[i].reference) write_at(where[i], slots[i].value, slots[i].size);
    }
    return start;
  }
  std::size_t string(std::string_view s) {
    align(4);
    std::size_t at = buf_.size();
    put(s.size(), 4);
    buf_.append(s);
    buf_.push_back('\0');
    return at;
  }
  // A vector of n references; returns its position, the slots in `where`.
  std::size_t references(std::size_t n, std::vector<std::size_t>& where) {
    align(4);
    std::size_t at = buf_.size();
    put(n, 4);
    where.clear();
    for (std::size_t i = 0; i < n; ++i) {
      where.push_back(buf_.size());
      put(0, 4);
    }
    return at;
  }
  void refer(std::size_t slot, std::size_t target) { write_at(slot, target - slot, 4); }
  std::string finish() {
    align(8);
    return std::move(buf_);
  }

 private:
  void align(std::size_t a) { buf_.resize((buf_.size() + a - 1) / a * a, '\0'); }
  void put(std::uint64_t v, int size) {
    buf_.resize(buf_.size() + size);
    write_at(buf_.size() - size, v, size);
  }
  void write_at(std::size_t at, std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) buf_[at + i] = static_cast<char>(v >> (8 * i));
  }

  std::string buf_ = std::string(4, '\0');  // root offset, patched by the caller
};

// Type union members of Schema.fbs and their ids.
constexpr std::uint8_t kArrowInt = 2, kArrowFloatingPoint = 3, kArrowUtf8 = 5, kArrowBool = 6;

}  // namespace

std::string arrow_schema_message(std::span<const Field> fields) {
  FlatBufferLayout fb;
  std::vector<std::size_t> at;
  // Message { version: V5 = 4, header_type: Schema = 1, header, bodyLength: 0 }
  std::size_t message = fb.table({{0, 2, 4}, {1, 1, 1}, {2, 4, 0, true}, {3, 8, 0}}, at);
  fb.refer(0, message);
  std::size_t header_slot = at[2];
  // Schema { endianness: Little = 0, fields }
  std::size_t schema = fb.table({{0, 2, 0}, {1, 4, 0, true}}, at);
  fb.refer(header_slot, schema);
  std::size_t fields_slot = at[1];
  std::vector<std::size_t> field_slots;
  fb.refer(fields_slot, fb.references(fields.size(), field_slots));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    std::uint8_t type_type = f.kind == Kind::Text      ? kArrowUtf8
                             : f.kind == Kind::Double  ? kArrowFloatingPoint
                             : f.kind == Kind::Boolean ? kArrowBool
                                                       : kArrowInt;
    // Field { name, nullable, type_type, type, children: [] }
    std::size_t field =
        fb.table({{0, 4, 0, true}, {1, 1, f.optional ? 1u : 0u}, {2, 1, type_type}, {3, 4, 0, true}, {5, 4, 0, true}},
                 at);
    fb.refer(field_slots[i], field);
    std::size_t name_slot = at[0], type_slot = at[3], children_slot = at[4];
    fb.refer(name_slot, fb.string(f.name));
    std::vector<std::size_t> unused;
    fb.refer(children_slot, fb.references(0, unused));
    std::vector<FlatBufferLayout::Slot> type_slots;
    if (f.kind == Kind::Double) type_slots = {{0, 2, 2}};  // FloatingPoint { precision: DOUBLE }
    if (f.kind == Kind::Int32) type_slots = {{0, 4, 32}, {1, 1, 1}};  // Int { bitWidth, is_signed }
    if (f.kind == Kind::UInt8) type_slots = {{0, 4, 8}, {1, 1, 0}};
    if (f.kind == Kind::Int64) type_slots = {{0, 4, 64}, {1, 1, 1}};
    fb.refer(type_slot, fb.table(type_slots, at));
  }
  std::string flat = fb.finish();
  std::string out(8, '\0');
  std::uint32_t continuation = 0xffffffffu, length = static_cast<std::uint32_t>(flat.size());
  std::memcpy(out.data(), &continuation, 4);
  std::memcpy(out.data() + 4, &length, 4);
  return out + flat;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace korvanis::parquet
