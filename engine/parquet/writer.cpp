/*
 * Encodes typed columns as the bytes of one Parquet file, built front to back in a single string.
 * write_table first runs check_column on each column, because the encoders index the stores
 * without checks of their own. It then writes the pages column after column, each as a Thrift
 * header, the definition levels of an optional field, and the values of the rows that have one.
 * ChunkInfo keeps where each column landed, and the footer, written last, passes those offsets on
 * to readers. A failure returns a text and drops whatever was built.
 */
#include "parquet/writer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "parquet/buffers.h"
#include "parquet/codes.h"
#include "parquet/thrift.h"

namespace korvanis::parquet {

namespace {

using thrift::Type;

// Rows per data page: pages of about half a megabyte for doubles, which every
// reader handles and which keeps a text column far below the 2 GiB page limit.
constexpr std::size_t kPageRows = 65536;

using namespace codes;

// Int32 and UInt8 share a physical type because Parquet stores no integer narrower than 32 bits.
// put_schema_element adds the annotation that tells them apart, and put_values must write the
// width named here.
Physical physical_of(Kind k) {
  switch (k) {
    case Kind::Text: return Physical::ByteArray;
    case Kind::Double: return Physical::Double;
    case Kind::Boolean: return Physical::Boolean;
    case Kind::Int32:
    case Kind::UInt8: return Physical::Int32;
    case Kind::Int64: return Physical::Int64;
  }
  return Physical::Int32;
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Double: return "double";
    case Kind::Boolean: return "boolean";
    case Kind::Int32: return "int32";
    case Kind::UInt8: return "uint8";
    case Kind::Int64: return "int64";
  }
  return "?";
}

// n texts need n + 1 offsets, so three offsets mean two texts. The empty vector is tested first
// because size() - 1 would wrap around.
std::size_t store_size(const Column& c, Kind k) {
  switch (k) {
    case Kind::Text: return c.offsets.empty() ? 0 : c.offsets.size() - 1;
    case Kind::Double: return c.reals.size();
    default: return c.ints.size();
  }
}

// Copies the host's byte order, so it relies on a little-endian machine: Parquet's length
// prefixes, INT32 values and footer size are little-endian.
void put_u32(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// Definition levels of rows [begin, end) with bit width 1: one RLE run when
// every row is present, else one bit-packed run.
void put_levels(std::string& out, const Column& c, std::size_t begin, std::size_t end) {
  // Gathered apart from the page because the byte length, known only at the end, must precede the
  // levels.
  std::string levels;
  std::size_t n = end - begin;
  bool all = !c.none && std::all_of(c.present.begin() + begin, c.present.begin() + end, [](auto p) { return p != 0; });
  // Low seven bits first, with the top bit set while more follow: 300 becomes the bytes 0xAC 0x02.
  auto varint = [&](std::uint64_t v) {
    while (v >= 0x80) {
      levels.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    levels.push_back(static_cast<char>(v));
  };
  if (all) {
    // A run header with a low bit of 0 means RLE. A full page of 65536 rows gives 131072, which
    // takes three varint bytes, then the repeated level 1: four bytes in place of an 8192-byte
    // bitmap.
    varint(static_cast<std::uint64_t>(n) << 1);
    levels.push_back(1);
  } else {
    // Bit-packed runs are counted in groups of eight levels, one byte each at width 1, hence the
    // rounding up. Ten rows make 2 groups and the header (2 << 1) | 1 = 5; the six spare bits stay
    // 0.
    std::size_t groups = (n + 7) / 8;
    varint((static_cast<std::uint64_t>(groups) << 1) | 1);
    std::size_t at = levels.size();
    levels.resize(at + groups, '\0');
    // The lowest bit comes first: row 9 of the page sets bit 1 of the second byte. With `none`
    // set, the bitmap keeps its zeros and the flags are not read.
    for (std::size_t i = 0; i < n && !c.none; ++i)
      if (c.present[begin + i]) levels[at + i / 8] = static_cast<char>(levels[at + i / 8] | (1 << (i % 8)));
  }
  put_u32(out, static_cast<std::uint32_t>(levels.size()));
  out += levels;
}

// PLAIN values of the present rows of [begin, end).
void put_values(std::string& out, const Column& c, Kind k, std::size_t begin, std::size_t end) {
  if (c.none) return;
  auto has = [&](std::size_t i) { return c.has(i); };
  switch (k) {
    case Kind::Double:
      // Without flags each row has a value, `none` being ruled out above, so the doubles go out as
      // one block.
      if (c.present.empty()) {
        out.append(reinterpret_cast<const char*>(c.reals.data() + begin), (end - begin) * sizeof(double));
      } else {
        for (std::size_t i = begin; i < end; ++i)
          if (has(i)) out.append(reinterpret_cast<const char*>(&c.reals[i]), sizeof(double));
      }
      return;
    case Kind::Int32:
    case Kind::UInt8:
      // The cast keeps the two's complement bits, so -1 is written as FF FF FF FF. No high bits
      // are lost, since check_column has bounded these values.
      for (std::size_t i = begin; i < end; ++i)
        if (has(i)) put_u32(out, static_cast<std::uint32_t>(c.ints[i]));
      return;
    case Kind::Int64:
      for (std::size_t i = begin; i < end; ++i)
        if (has(i)) out.append(reinterpret_cast<const char*>(&c.ints[i]), sizeof(std::int64_t));
      return;
    case Kind::Boolean: {
      // An optional column's page already holds its levels, so bytes are addressed from `at`.
      // `bit` counts present rows only: true, absent, false, true take three bits and give the
      // byte 5.
      std::size_t bit = 0, at = out.size();
      for (std::size_t i = begin; i < end; ++i) {
        if (!has(i)) continue;
        if (bit % 8 == 0) out.push_back('\0');
        if (c.ints[i]) out[at + bit / 8] = static_cast<char>(out[at + bit / 8] | (1 << (bit % 8)));
        ++bit;
      }
      return;
    }
    case Kind::Text:
      for (std::size_t i = begin; i < end; ++i) {
        if (!has(i)) continue;
        std::string_view s = c.text(i);
        // The prefix could lose bits only for a text of 4 GiB or more, and then the page size test
        // in write_table refuses the page, because the text itself is appended whole.
        put_u32(out, static_cast<std::uint32_t>(s.size()));
        out.append(s);
      }
      return;
  }
}

// An optional column in which no row holds a value may come without its store
// (and, marked `none`, without its flags).
bool storeless(const Field& f, const Column& c, std::size_t rows) {
  // An empty store is accepted only where put_values will not read it: `none` makes it return at
  // once, and flags that are all 0 make it pass over each row.
  return f.optional && store_size(c, f.kind) == 0 &&
         (c.none || (c.present.size() == rows &&
                     std::all_of(c.present.begin(), c.present.end(), [](auto p) { return p == 0; })));
}

std::expected<void, std::string> check_column(const Field& f, const Column& c, std::size_t rows) {
  std::string where = "column \"" + f.name + "\"";
  // Once the next test has passed, this is false only for a storeless column, which has no
  // elements for the range loop to index.
  const bool whole = store_size(c, f.kind) == rows;
  if (!whole && !storeless(f, c, rows))
    return std::unexpected(where + " holds " + std::to_string(store_size(c, f.kind)) + " " + kind_name(f.kind) +
                           " values for " + std::to_string(rows) + " rows");
  if (!c.present.empty() && c.present.size() != rows)
    return std::unexpected(where + " has " + std::to_string(c.present.size()) + " presence flags for " +
                           std::to_string(rows) + " rows");
  if (!f.optional && !c.present.empty() && std::find(c.present.begin(), c.present.end(), 0) != c.present.end())
    return std::unexpected(where + " is required but a row has no value");
  if (f.kind == Kind::Text && whole && (c.offsets.front() != 0 || c.offsets.back() != c.bytes.size() ||
                               !std::is_sorted(c.offsets.begin(), c.offsets.end())))
    return std::unexpected(where + " has text offsets outside its bytes");
  // The store is wider than the kinds bounded here, so 256 for a UInt8 is refused instead of being
  // written under a wrong type. The loop looks at absent rows too, so their filler must also fit.
  // Int64 needs no bounds.
  std::int64_t lo = f.kind == Kind::UInt8 ? 0 : f.kind == Kind::Boolean ? 0 : INT32_MIN;
  std::int64_t hi = f.kind == Kind::UInt8 ? 255 : f.kind == Kind::Boolean ? 1 : INT32_MAX;
  if (whole && (f.kind == Kind::Int32 || f.kind == Kind::UInt8 || f.kind == Kind::Boolean)) {
    for (std::size_t i = 0; i < rows; ++i)
      if (c.ints[i] < lo || c.ints[i] > hi)
        return std::unexpected(where + " row " + std::to_string(i) + ": " + std::to_string(c.ints[i]) +
                               " does not fit " + kind_name(f.kind));
  }
  return {};
}

// The offset counts from the start of the file and points at the column's first page header; the
// size includes page headers.
struct ChunkInfo {
  std::int64_t offset = 0, size = 0;
};

// The numbers are Thrift field ids and must rise within each structure, as thrift::Writer
// requires.
void put_schema_element(thrift::Writer& w, const Field& f) {
  w.begin_element();
  w.field_i32(1, static_cast<std::int32_t>(physical_of(f.kind)));
  w.field_i32(3, f.optional ? kOptional : kRequired);
  w.field_binary(4, f.name);
  // The annotation is written both as the older converted type (field 6) and as the logical type
  // (field 10), so a reader that knows only one of them still sees text or an unsigned byte.
  if (f.kind == Kind::Text) w.field_i32(6, kConvertedUtf8);
  if (f.kind == Kind::UInt8) w.field_i32(6, kConvertedUint8);
  if (f.kind == Kind::Text || f.kind == Kind::UInt8) {
    w.begin_struct(10);
    if (f.kind == Kind::Text) {
      w.begin_struct(kLogicalString);
      w.end_struct();
    } else {
      w.begin_struct(kLogicalInteger);
      // Width 8 and signed = false together mean an unsigned byte.
      w.field_byte(1, 8);
      w.field_bool(2, false);
      w.end_struct();
    }
    w.end_struct();
  }
  w.end_struct();
}

}  // namespace

std::expected<std::string, std::string> write_table(std::span<const Field> fields, std::span<const Column> columns,
                                                    std::size_t rows) {
  if (fields.size() != columns.size())
    return std::unexpected(std::to_string(fields.size()) + " fields for " + std::to_string(columns.size()) +
                           " columns");
  // The footer stores the count as a signed 64-bit number. The limit also keeps begin + kPageRows
  // from wrapping in the page loop.
  if (rows > static_cast<std::size_t>(INT64_MAX)) return std::unexpected(std::string("too many rows"));
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (auto ok = check_column(fields[i], columns[i], rows); !ok) return std::unexpected(ok.error());

  // Room for the whole file, so that it is built in one buffer without a copy
  // on growth: values, levels and page headers, then the footer (its Arrow
  // schema takes well under a kilobyte a field).
  const std::size_t pages = rows / kPageRows + 1;
  std::size_t estimate = 64;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Column& c = columns[i];
    estimate += c.reals.size() * 8 + c.ints.size() * 8 + c.bytes.size() + c.offsets.size() * 4 + 64 * pages +
                1024 + 2 * fields[i].name.size();
    if (fields[i].optional) estimate += rows / 8 + 16 * pages;
  }
  std::string out;
  reserve_buffer(out, estimate);
  out += "PAR1";
  std::vector<ChunkInfo> chunks(fields.size());
  std::string page, header;
  for (std::size_t col = 0; col < fields.size(); ++col) {
    const Field& f = fields[col];
    const Column& c = columns[col];
    chunks[col].offset = static_cast<std::int64_t>(out.size());
    std::size_t begin = 0;
    // The body runs once even for zero rows, so each chunk offset names a real page. 100000 rows
    // give pages of 65536 and 34464.
    do {
      std::size_t end = std::min(rows, begin + kPageRows);
      page.clear();
      if (f.optional) put_levels(page, c, begin, end);
      put_values(page, c, f.kind, begin, end);
      // Tested before the header is written, because its two size fields are signed 32-bit
      // numbers.
      if (page.size() > static_cast<std::size_t>(INT32_MAX))
        return std::unexpected("column \"" + f.name + "\": a page of " + std::to_string(page.size()) +
                               " bytes exceeds Parquet's 2 GiB limit");
      header.clear();
      thrift::Writer w(header);
      w.field_i32(1, kDataPage);
      w.field_i32(2, static_cast<std::int32_t>(page.size()));
      w.field_i32(3, static_cast<std::int32_t>(page.size()));
      w.begin_struct(5);
      // Counts rows, absent ones included; readers learn from the levels how many values follow.
      w.field_i32(1, static_cast<std::int32_t>(end - begin));
      w.field_i32(2, kPlain);
      w.field_i32(3, kRle);
      // The format requires a repetition level encoding even though a flat schema writes no such
      // levels.
      w.field_i32(4, kRle);
      w.end_struct();
      w.end();
      out += header;
      out += page;
      begin = end;
    } while (begin < rows);
    chunks[col].size = static_cast<std::int64_t>(out.size()) - chunks[col].offset;
  }

  std::string footer;
  thrift::Writer w(footer);
  w.field_i32(1, 1);
  // The schema is a tree flattened in depth-first order: one root, which has a child count and no
  // type, then the fields.
  w.field_list(2, Type::Struct, fields.size() + 1);
  w.begin_element();
  w.field_binary(4, "schema");
  w.field_i32(5, static_cast<std::int32_t>(fields.size()));
  w.end_struct();
  for (const Field& f : fields) put_schema_element(w, f);
  w.field_i64(3, static_cast<std::int64_t>(rows));
  w.field_list(4, Type::Struct, 1);
  w.begin_element();
  w.field_list(1, Type::Struct, fields.size());
  std::int64_t total = 0;
  for (std::size_t col = 0; col < fields.size(); ++col) {
    const Field& f = fields[col];
    total += chunks[col].size;
    w.begin_element();  // ColumnChunk
    w.field_i64(2, chunks[col].offset);
    w.begin_struct(3);  // ColumnMetaData
    w.field_i32(1, static_cast<std::int32_t>(physical_of(f.kind)));
    w.field_list(2, Type::I32, 2);
    w.element_i32(kPlain);
    w.element_i32(kRle);
    w.field_list(3, Type::Binary, 1);
    w.element_binary(f.name);
    w.field_i32(4, 0);  // UNCOMPRESSED
    w.field_i64(5, static_cast<std::int64_t>(rows));
    // Uncompressed and compressed size are equal because no codec is applied.
    w.field_i64(6, chunks[col].size);
    w.field_i64(7, chunks[col].size);
    w.field_i64(9, chunks[col].offset);
    w.end_struct();
    w.end_struct();
  }
  w.field_i64(2, total);
  w.field_i64(3, static_cast<std::int64_t>(rows));
  w.end_struct();
  w.field_list(5, Type::Struct, 1);
  w.begin_element();
  w.field_binary(1, "ARROW:schema");
  w.field_binary(2, base64_encode(arrow_schema_message(fields)));
  w.end_struct();
  w.field_binary(6, "korvanis");
  w.end();
  out += footer;
  // Readers start from the end of the file: the last eight bytes are this length and the magic,
  // and the length counts neither.
  put_u32(out, static_cast<std::uint32_t>(footer.size()));
  out += "PAR1";
  return out;
}

}  // namespace korvanis::parquet
