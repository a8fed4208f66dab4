/*
 * Turns the bytes of a whole Parquet file into a ReadTable, or into a text saying why the file is
 * refused. read_table locates the footer from the file's end, collects it into a FileMeta and
 * checks schema and row counts before it sizes a column. It then walks column by column and,
 * within each, row group by row group, with a new ChunkReader per chunk. Pages pass through
 * inflate, decode_values and, for optional columns, spread, and are appended in file order. The
 * text-byte count and page scratch are shared by all chunks; a dictionary belongs to one.
 */
#include "parquet/reader.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "parquet/buffers.h"
#include "parquet/codecs.h"
#include "parquet/codes.h"
#include "parquet/encodings.h"
#include "parquet/thrift.h"

namespace korvanis::parquet {

namespace {

using thrift::Type;

using namespace codes;

// The unexpected value converts to any std::expected with a string error, so functions of
// different result types can share this helper.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The optional members have no usable default: ChunkReader::read refuses the chunk when a size,
// offset or count is still unset. A missing `type` is tolerated and then not compared with the
// schema.
struct ChunkMeta {
  std::optional<std::int32_t> type;
  std::vector<std::string> path;
  std::int32_t codec = 0;
  std::optional<std::int64_t> num_values, compressed_size, data_page_offset;
  // 0 stands for no dictionary page; the file's magic occupies that offset, so no page can start
  // there.
  std::int64_t dictionary_page_offset = 0;
  bool external = false;
  bool has_meta = false;
};

struct RowGroupMeta {
  std::vector<ChunkMeta> chunks;
  std::optional<std::int64_t> rows;
};

// The first four vectors run in parallel, one entry per schema element, with the root at index 0.
// Column c of the table is therefore element c + 1 here.
struct FileMeta {
  std::vector<ReadField> fields;
  std::vector<std::int32_t> num_children;  // per schema element
  std::vector<std::optional<std::int32_t>> repetition;
  std::vector<bool> has_type;
  std::optional<std::int64_t> rows;
  std::vector<RowGroupMeta> groups;
};

// Records which union member is present by its field id. Returning false from the callback leaves
// the value unread, and read_struct skips it; returning true says that the callback has consumed
// it.
void read_logical_type(thrift::Reader& r, ReadField& f) {
  r.read_struct([&](int id, Type t) {
    if (t != Type::Struct) return false;
    f.logical_type = id;
    if (id != 10) return false;  // INTEGER
    // A thrift boolean field carries its value in the header's type, so both True and False must
    // be accepted for the same field.
    r.read_struct([&](int iid, Type it) {
      if (iid == 1 && it == Type::Byte) f.int_bit_width = r.byte();
      else if (iid == 2 && (it == Type::True || it == Type::False)) f.int_signed = r.field_bool();
      else return false;
      return true;
    });
    return true;
  });
}

// A field with an unexpected wire type is skipped like an unknown one, so it looks the same as a
// missing field to the checks in read_table.
void read_schema_element(thrift::Reader& r, FileMeta& m) {
  ReadField f;
  std::int32_t children = 0;
  std::optional<std::int32_t> repetition;
  bool has_type = false;
  r.read_struct([&](int id, Type t) {
    switch (id) {
      // The cast accepts any number; read_table checks the range before the type is used to choose
      // a store.
      case 1: if (t != Type::I32) return false; f.physical = static_cast<Physical>(r.i32()); has_type = true; return true;
      case 2: if (t != Type::I32) return false; f.type_length = r.i32(); return true;
      case 3: if (t != Type::I32) return false; repetition = r.i32(); return true;
      case 4: if (t != Type::Binary) return false; f.name = std::string(r.binary()); return true;
      case 5: if (t != Type::I32) return false; children = r.i32(); return true;
      case 6: if (t != Type::I32) return false; f.converted_type = r.i32(); return true;
      case 10: if (t != Type::Struct) return false; read_logical_type(r, f); return true;
      default: return false;
    }
  });
  f.optional = repetition == kOptional;
  // All four vectors grow together here, even for an incomplete element, which keeps their indices
  // aligned.
  m.fields.push_back(std::move(f));
  m.num_children.push_back(children);
  m.repetition.push_back(repetition);
  m.has_type.push_back(has_type);
}

void read_column_meta(thrift::Reader& r, ChunkMeta& c) {
  c.has_meta = true;
  r.read_struct([&](int id, Type t) {
    switch (id) {
      case 1: if (t != Type::I32) return false; c.type = r.i32(); return true;
      case 3:
        if (t != Type::List) return false;
        r.read_list([&](Type e) {
          if (e != Type::Binary) return r.fail("column path element is not a string");
          // The name is copied because binary() returns a view into the footer's bytes.
          c.path.emplace_back(r.binary());
        });
        return true;
      case 4: if (t != Type::I32) return false; c.codec = r.i32(); return true;
      case 5: if (t != Type::I64) return false; c.num_values = r.i64(); return true;
      case 7: if (t != Type::I64) return false; c.compressed_size = r.i64(); return true;
      case 9: if (t != Type::I64) return false; c.data_page_offset = r.i64(); return true;
      case 11: if (t != Type::I64) return false; c.dictionary_page_offset = r.i64(); return true;
      default: return false;
    }
  });
}

void read_row_group(thrift::Reader& r, RowGroupMeta& g) {
  r.read_struct([&](int id, Type t) {
    if (id == 1 && t == Type::List) {
      r.read_list([&](Type e) {
        if (e != Type::Struct) return r.fail("column chunk is not a structure");
        // The reference stays valid while the chunk is read, since nothing is added to `chunks`
        // until the next list element.
        ChunkMeta& c = g.chunks.emplace_back();
        r.read_struct([&](int cid, Type ct) {
          if (cid == 1 && ct == Type::Binary) {
            // The path is read just to move past it; its presence alone makes read_table refuse
            // the chunk.
            r.binary();
            c.external = true;
          } else if (cid == 3 && ct == Type::Struct) {
            read_column_meta(r, c);
          } else {
            return false;
          }
          return true;
        });
      });
      return true;
    }
    if (id == 3 && t == Type::I64) {
      g.rows = r.i64();
      return true;
    }
    return false;
  });
}

// Key-value metadata and the creator go straight into `table`, the rest into the returned
// FileMeta. Counts, offsets and types are taken as found, and the callers check them.
std::expected<FileMeta, std::string> read_footer(std::string_view footer, ReadTable& table) {
  FileMeta m;
  thrift::Reader r(reinterpret_cast<const std::uint8_t*>(footer.data()), footer.size());
  r.read_struct([&](int id, Type t) {
    if (id == 2 && t == Type::List) {
      r.read_list([&](Type e) {
        if (e != Type::Struct) return r.fail("schema element is not a structure");
        read_schema_element(r, m);
      });
    } else if (id == 3 && t == Type::I64) {
      m.rows = r.i64();
    } else if (id == 4 && t == Type::List) {
      r.read_list([&](Type e) {
        if (e != Type::Struct) return r.fail("row group is not a structure");
        read_row_group(r, m.groups.emplace_back());
      });
    } else if (id == 5 && t == Type::List) {
      r.read_list([&](Type e) {
        if (e != Type::Struct) return r.fail("key-value entry is not a structure");
        auto& kv = table.metadata.emplace_back();
        r.read_struct([&](int kid, Type kt) {
          // Field 1 is the key and field 2 the value; an entry without one of them keeps an empty
          // string in its place.
          if (kt != Type::Binary || (kid != 1 && kid != 2)) return false;
          (kid == 1 ? kv.first : kv.second) = std::string(r.binary());
          return true;
        });
      });
    } else if (id == 6 && t == Type::Binary) {
      table.created_by = std::string(r.binary());
    } else {
      return false;
    }
    return true;
  });
  // Reads after a failure yield zeros or empty views, so one test after the whole footer is
  // enough. Without it, such values would pass for real metadata.
  if (!r.ok()) return refuse("footer: " + r.error());
  return m;
}

// Merges the data, dictionary and version-2 page headers into one structure; the has_ flags tell
// which of them was present, so that read can compare it with `type`.
struct PageHeader {
  std::optional<std::int32_t> type, uncompressed, compressed;
  std::optional<std::int32_t> num_values, encoding;  // of whichever page header is present
  std::int32_t num_nulls = 0, def_length = 0, rep_length = 0;
  // Stays true when a version-2 header omits the flag, so the values are then decompressed with
  // the chunk's codec.
  bool is_compressed = true;
  bool has_data = false, has_dictionary = false, has_v2 = false;
};

void read_page_header(thrift::Reader& r, PageHeader& h) {
  r.read_struct([&](int id, Type t) {
    if (id >= 1 && id <= 3 && t == Type::I32) {
      std::int32_t v = r.i32();
      (id == 1 ? h.type : id == 2 ? h.uncompressed : h.compressed) = v;
      return true;
    }
    if ((id == 5 || id == 7 || id == 8) && t == Type::Struct) {
      (id == 5 ? h.has_data : id == 7 ? h.has_dictionary : h.has_v2) = true;
      r.read_struct([&](int sid, Type st) {
        // Booleans are handled before the integer fields because their value sits in the field
        // header. Only field 7 of the version-2 header is consumed; others are left for
        // read_struct to skip.
        if (st == Type::True || st == Type::False) {
          if (id == 8 && sid == 7) h.is_compressed = r.field_bool();
          return id == 8 && sid == 7;
        }
        if (st != Type::I32) return false;
        // The integer is consumed before its id is examined, so the callback returns true even for
        // an id that is not stored. The encoding is field 2 in the version-1 and dictionary
        // headers but field 4 in version 2.
        std::int32_t v = r.i32();
        if (sid == 1) h.num_values = v;
        else if (sid == 2 && id != 8) h.encoding = v;
        else if (id == 8 && sid == 2) h.num_nulls = v;
        else if (id == 8 && sid == 4) h.encoding = v;
        else if (id == 8 && sid == 5) h.def_length = v;
        else if (id == 8 && sid == 6) h.rep_length = v;
        return true;
      });
      return true;
    }
    return false;
  });
}

// Spreads the dense values of one page over its rows (absent rows hold 0). A
// page whose rows are all present or all absent is copied or filled in one step.
template <class T>
void spread_values(const std::vector<T>& dense, const std::vector<std::uint32_t>& levels, std::size_t present,
                   std::vector<T>& out) {
  // `present` must be the number of ones in `levels`, and `dense` must hold that many values.
  if (present == levels.size()) {
    out.insert(out.end(), dense.begin(), dense.end());
  } else if (present == 0) {
    out.insert(out.end(), levels.size(), T{});
  } else {
    // Levels are 0 or 1, so adding the level advances `next` exactly past the values used. Levels
    // {1, 0, 1} with dense {7, 9} append 7, 0, 9.
    std::size_t next = 0;
    for (std::uint32_t level : levels) {
      out.push_back(level ? dense[next] : T{});
      next += level;
    }
  }
}

// Appends the dense page values of an optional column to it, spreading them
// over the rows whose definition level says they are present; `before` rows
// of the column precede the page. With `storeless`, a column keeps neither
// store nor flags while none of its rows holds a value (`none`), and gets
// both, filled for the rows before, at its first value.
void spread(const Column& dense, Physical ph, const std::vector<std::uint32_t>& levels, std::size_t present,
            bool storeless, std::size_t before, Column& out) {
  const bool text = ph == Physical::ByteArray || ph == Physical::FixedLenByteArray;
  const bool real = ph == Physical::Float || ph == Physical::Double;
  // True while the column has had no value so far: either nothing precedes the page or all earlier
  // pages were absent. Once a value has arrived, `none` is false and later pages, even fully
  // absent ones, are stored as usual.
  if (storeless && (before == 0 || out.none)) {
    out.none = present == 0;
    if (out.none) return;
    // Catches up on the rows skipped so far. With 3 rows before, a text column gets flags {0, 0,
    // 0} and offsets {0, 0, 0, 0}, one more than the rows, so the page's first row becomes row 3.
    out.present.resize(before, 0);
    if (text) out.offsets.resize(before + 1, 0);
    else if (real) out.reals.resize(before, 0.0);
    else out.ints.resize(before, 0);
  }
  out.present.insert(out.present.end(), levels.begin(), levels.end());
  if (real) {
    spread_values(dense.reals, levels, present, out.reals);
  } else if (!text) {
    spread_values(dense.ints, levels, present, out.ints);
  } else if (present == 0) {
    // Repeating the last offset gives each absent row an empty text without touching `bytes`.
    out.offsets.insert(out.offsets.end(), levels.size(), out.offsets.back());
  } else {
    std::size_t next = 0;
    for (std::uint32_t level : levels) {
      // Absent rows push an empty text too; otherwise the offsets would no longer line up with the
      // rows.
      out.push_text(level ? dense.text(next) : std::string_view());
      next += level;
    }
  }
}

// Buffers of one page's levels and dense values, kept from page to page.
struct PageScratch {
  std::vector<std::uint32_t> levels;
  Column dense;
  // Clearing keeps the capacity for the next page. `offsets` goes back to {0} rather than empty,
  // because text() and push_text() rely on the leading entry.
  void clear() {
    levels.clear();
    dense.ints.clear();
    dense.reals.clear();
    dense.bytes.clear();
    dense.offsets.assign(1, 0);
  }
};

// Reads one column chunk and is then discarded, which also drops its dictionary. It holds
// references to the field, limits, byte count and scratch, so all of these, and the file's bytes,
// must outlive it.
class ChunkReader {
 public:
  // `done` rows of the column precede this chunk.
  ChunkReader(std::string_view file, const ReadField& field, const ReadLimits& limits, AbsentColumns absent,
              std::uint64_t& text_bytes, PageScratch& page, std::uint64_t done)
      : file_(file), field_(field), limits_(limits), absent_(absent), text_bytes_(text_bytes), page_(page),
        done_(done) {}

  std::expected<void, std::string> read(const ChunkMeta& meta, std::uint64_t rows, std::size_t data_end, Column& out);

 private:
  std::expected<void, std::string> data_page(const PageHeader& h, std::string_view body, Codec codec, Column& out,
                                             std::uint64_t& rows_left);
  std::expected<std::string_view, std::string> inflate(Codec codec, std::string_view in, std::int64_t size);

  std::string_view file_;
  const ReadField& field_;
  const ReadLimits& limits_;
  AbsentColumns absent_;
  // Decoded text bytes of the whole file so far, dictionaries included. It must not exceed
  // limits_.max_bytes, or the subtractions that compute the remaining budget would wrap.
  std::uint64_t& text_bytes_;
  PageScratch& page_;
  // Rows of the column before the next page; spread needs it to fill a store it creates late.
  std::uint64_t done_;
  std::optional<Column> dictionary_;
  // Backs the view that inflate returns for a compressed page, so that view is valid until the
  // next decompression.
  std::string scratch_;
};

// Returns the page's plain bytes, either as a view of the file itself or of scratch_. The caller
// must finish with the view before inflating another page.
std::expected<std::string_view, std::string> ChunkReader::inflate(Codec codec, std::string_view in,
                                                                  std::int64_t size) {
  // Checked before decompress is asked for an output of this size, since the size is a claim of
  // the page header. It also catches the negative size that data_page can compute for version 2.
  if (size < 0 || static_cast<std::uint64_t>(size) > limits_.max_page_bytes)
    return refuse("page of " + std::to_string(size) + " bytes decompressed exceeds the reader's page limit");
  if (codec == Codec::Uncompressed) {
    if (in.size() != static_cast<std::uint64_t>(size)) return refuse("uncompressed page sizes differ");
    return in;
  }
  auto out = decompress(codec, in, static_cast<std::size_t>(size));
  if (!out) return std::unexpected(out.error());
  scratch_ = std::move(*out);
  return std::string_view(scratch_);
}

// Decodes one page of n rows and appends exactly n rows to the column. The caller has already made
// sure that the header's type and both sizes are set.
std::expected<void, std::string> ChunkReader::data_page(const PageHeader& h, std::string_view body, Codec codec,
                                                        Column& out, std::uint64_t& rows_left) {
  if (!h.num_values || !h.encoding) return refuse("data page header lacks its value count or encoding");
  // In a flat column each row has one entry, null or not, so the value count is a row count and
  // may not exceed the rows left.
  if (*h.num_values < 0 || static_cast<std::uint64_t>(*h.num_values) > rows_left)
    return refuse("data page of " + std::to_string(*h.num_values) + " values where " + std::to_string(rows_left) +
                  " remain in its column chunk");
  std::size_t n = static_cast<std::size_t>(*h.num_values);
  std::string_view levels_in, values;
  bool v2 = *h.type == kDataPageV2;
  if (v2) {
    if (h.def_length < 0 || h.rep_length < 0 ||
        static_cast<std::uint64_t>(h.def_length) + h.rep_length > body.size())
      return refuse("version-2 page levels run past the page");
    if (h.rep_length != 0) return refuse("repetition levels in a flat column");
    // Version 2 stores its levels uncompressed in front of the values, with their length in the
    // header.
    levels_in = body.substr(0, h.def_length);
    // The header's uncompressed size includes the levels. With 100 bytes in all and 6 of levels,
    // the values must inflate to 94.
    std::int64_t values_size = static_cast<std::int64_t>(*h.uncompressed) - h.def_length - h.rep_length;
    auto inflated = inflate(h.is_compressed ? codec : Codec::Uncompressed, body.substr(h.def_length), values_size);
    if (!inflated) return std::unexpected(inflated.error());
    values = *inflated;
  } else {
    // In version 1 the levels are compressed together with the values, so the whole body is
    // inflated before they can be separated.
    auto inflated = inflate(codec, body, *h.uncompressed);
    if (!inflated) return std::unexpected(inflated.error());
    values = *inflated;
    if (field_.optional) {
      // The levels start with their own 4-byte length. If it is 3, the levels are bytes 4 to 6 and
      // the values begin at byte 7. A required column has no such block.
      if (values.size() < 4) return refuse("definition levels without their length");
      std::uint32_t length;
      std::memcpy(&length, values.data(), 4);
      if (length > values.size() - 4) return refuse("definition levels run past the page");
      levels_in = values.substr(4, length);
      values = values.substr(4 + length);
    }
  }
  page_.clear();
  std::vector<std::uint32_t>& levels = page_.levels;
  std::size_t present = n;
  if (field_.optional) {
    // One bit per level is enough: a flat optional column has definition level 0 for null and 1
    // for a value.
    if (auto ok = decode_hybrid(levels_in, 1, n, levels); !ok) return std::unexpected(ok.error());
    present = 0;
    // The page stores values for present rows only, so the sum of the levels, not n, is how many
    // to decode.
    for (auto l : levels) present += l;
  }
  // Required values go straight into the column; optional ones are spread
  // over their rows from a dense run.
  Column& dense = page_.dense;
  Column& target = field_.optional ? dense : out;
  std::uint64_t before = target.bytes.size();
  // The cap applies to the total size of target.bytes, so what it already holds is added back.
  // With a limit of 100, 60 bytes counted and 40 of them in the target, the cap is 80, leaving
  // room for 40 more.
  std::uint64_t cap = limits_.max_bytes - text_bytes_ + before;
  if (auto ok = decode_values(*h.encoding, {field_.physical, field_.type_length}, values, present,
                              dictionary_ ? &*dictionary_ : nullptr, cap, target);
      !ok)
    return std::unexpected(ok.error());
  // Adds just this page's growth. For an optional column the text is counted in the dense run, and
  // its copy in `out` is not counted again.
  text_bytes_ += target.bytes.size() - before;
  if (field_.optional)
    spread(dense, field_.physical, levels, present, absent_ == AbsentColumns::Storeless, done_, out);
  rows_left -= n;
  // Must follow spread, which takes done_ as the number of rows before this page.
  done_ += n;
  return {};
}

// Walks the chunk's pages until all its rows are delivered. Each round consumes at least a header
// byte, so pages without rows cannot keep the loop going forever.
std::expected<void, std::string> ChunkReader::read(const ChunkMeta& meta, std::uint64_t rows, std::size_t data_end,
                                                   Column& out) {
  if (!meta.compressed_size || !meta.data_page_offset || !meta.num_values)
    return refuse("column metadata lacks its size, offset or value count");
  // A negative count becomes a huge unsigned number and so fails the comparison as well.
  if (static_cast<std::uint64_t>(*meta.num_values) != rows)
    return refuse("column chunk of " + std::to_string(*meta.num_values) + " values in a row group of " +
                  std::to_string(rows) + " rows");
  std::int64_t start = *meta.data_page_offset;
  // The dictionary page normally precedes the data pages, so the chunk starts at the smaller
  // offset; an offset of 0 or one behind the data is ignored.
  if (meta.dictionary_page_offset > 0 && meta.dictionary_page_offset < start) start = meta.dictionary_page_offset;
  std::int64_t size = *meta.compressed_size;
  // `start` is compared with data_end first so that the subtraction cannot wrap. The lower bound
  // of 4 keeps the chunk clear of the leading magic.
  if (start < 4 || size < 0 || static_cast<std::uint64_t>(start) > data_end ||
      static_cast<std::uint64_t>(size) > data_end - static_cast<std::uint64_t>(start))
    return refuse("column chunk lies outside the file's data");
  if (meta.codec < 0 || meta.codec > 7 || meta.codec == 3)
    return refuse("unsupported compression codec " + std::to_string(meta.codec));
  Codec codec = static_cast<Codec>(meta.codec);
  std::string_view chunk = file_.substr(start, size);
  std::size_t at = 0;
  std::uint64_t left = rows;
  while (left > 0) {
    if (at >= chunk.size())
      return refuse("column chunk ends with " + std::to_string(left) + " of its " + std::to_string(rows) +
                    " values unread");
    // The header's length is not stored anywhere, so the reader gets the rest of the chunk and
    // consumed() tells where the page body begins.
    thrift::Reader r(reinterpret_cast<const std::uint8_t*>(chunk.data() + at), chunk.size() - at);
    PageHeader h;
    read_page_header(r, h);
    if (!r.ok()) return refuse("page header: " + r.error());
    at += r.consumed();
    if (!h.type || !h.compressed || !h.uncompressed) return refuse("page header lacks its type or sizes");
    if (*h.compressed < 0 || static_cast<std::size_t>(*h.compressed) > chunk.size() - at)
      return refuse("page runs past its column chunk");
    std::string_view body = chunk.substr(at, *h.compressed);
    // Moves on before the page type is looked at, so a skipped page is passed over too.
    at += *h.compressed;
    if (*h.type == kDictionaryPage) {
      if (!h.has_dictionary || !h.num_values || *h.num_values < 0) return refuse("dictionary page header is incomplete");
      // One dictionary per chunk is accepted, and none once rows have been delivered, since those
      // pages were decoded without it.
      if (dictionary_ || left != rows) return refuse("dictionary page after the first page of a column chunk");
      if (h.encoding && *h.encoding != 0 && *h.encoding != 2)
        return refuse("dictionary page in encoding " + std::to_string(*h.encoding));
      auto inflated = inflate(codec, body, *h.uncompressed);
      if (!inflated) return std::unexpected(inflated.error());
      Column dict;
      std::uint64_t bytes_left = limits_.max_bytes - text_bytes_;
      // Both accepted encoding codes are decoded as code 0, and no dictionary is passed because
      // these are the entries themselves.
      if (auto ok = decode_values(0, {field_.physical, field_.type_length}, *inflated,
                                  static_cast<std::size_t>(*h.num_values), nullptr, bytes_left, dict);
          !ok)
        return refuse("dictionary: " + ok.error());
      // The dictionary's text counts towards the file's budget in addition to the values later
      // copied from it.
      text_bytes_ += dict.bytes.size();
      dictionary_ = std::move(dict);
    } else if (*h.type == kDataPage || *h.type == kDataPageV2) {
      if (*h.type == kDataPage ? !h.has_data : !h.has_v2) return refuse("data page header is missing");
      if (auto ok = data_page(h, body, codec, out, left); !ok) return ok;
    }
    // Index pages and page types of later format versions are skipped.
  }
  return {};
}

}  // namespace

// Everything the footer claims about layout is checked before page data is decoded. The returned
// table owns its data, so `file` need not outlive the call.
std::expected<ReadTable, std::string> read_table(std::string_view file, const ReadLimits& limits,
                                                 AbsentColumns absent) {
  // 12 bytes is the least possible: leading magic, 4-byte footer length and trailing magic.
  if (file.size() < 12 || file.substr(0, 4) != "PAR1" || file.substr(file.size() - 4) != "PAR1")
    return refuse("not a Parquet file (no PAR1 magic at both ends)");
  std::uint32_t footer_size;
  std::memcpy(&footer_size, file.data() + file.size() - 8, 4);
  if (footer_size > file.size() - 12) return refuse("footer length runs past the file");
  // With 1000 bytes and a footer of 200, data_end is 792: the footer fills 792 to 991, its length
  // 992 to 995 and the magic the last four. The check above keeps data_end at 4 or more.
  std::size_t data_end = file.size() - 8 - footer_size;
  ReadTable table;
  auto meta = read_footer(file.substr(data_end, footer_size), table);
  if (!meta) return std::unexpected(meta.error());
  FileMeta& m = *meta;
  if (m.fields.empty()) return refuse("schema has no root element");
  std::size_t columns = m.fields.size() - 1;
  // Every element but the root must be its direct child. A group with columns inside would make
  // the element count exceed the root's children.
  if (m.num_children[0] < 0 || static_cast<std::size_t>(m.num_children[0]) != columns)
    return refuse("nested columns are not supported (the root has " + std::to_string(m.num_children[0]) +
                  " children among " + std::to_string(columns) + " schema elements)");
  for (std::size_t i = 1; i <= columns; ++i) {
    const ReadField& f = m.fields[i];
    if (m.num_children[i] > 0 || !m.has_type[i] || (m.repetition[i] != kRequired && m.repetition[i] != kOptional))
      return refuse("nested columns are not supported (column \"" + f.name + "\")");
    // The type was cast from an arbitrary integer, so its range is tested before any code relies
    // on the enum.
    if (f.physical < Physical::Boolean || f.physical > Physical::FixedLenByteArray)
      return refuse("column \"" + f.name + "\" has unknown physical type " +
                    std::to_string(static_cast<int>(f.physical)));
    if (f.physical == Physical::FixedLenByteArray && f.type_length <= 0)
      return refuse("column \"" + f.name + "\" has no fixed length");
    table.fields.push_back(f);
  }
  std::uint64_t rows = 0;
  for (const auto& g : m.groups) {
    if (!g.rows || *g.rows < 0) return refuse("row group without a row count");
    if (g.chunks.size() != columns)
      return refuse("row group of " + std::to_string(g.chunks.size()) + " column chunks for " +
                    std::to_string(columns) + " columns");
    rows += static_cast<std::uint64_t>(*g.rows);
    // Dividing the cell limit avoids an overflow of rows times columns. By default, 1000 columns
    // allow 1073741 rows. Testing after each group stops the sum early.
    if (rows > limits.max_rows || (columns > 0 && rows > limits.max_cells / columns))
      return refuse("file exceeds the reader's limit of " + std::to_string(limits.max_rows) + " rows or " +
                    std::to_string(limits.max_cells) + " values");
  }
  if (!m.rows || static_cast<std::uint64_t>(*m.rows) != rows)
    return refuse("file claims " + std::to_string(m.rows.value_or(-1)) + " rows, its row groups hold " +
                  std::to_string(rows));
  table.rows = rows;
  table.columns.resize(columns);
  std::uint64_t text_bytes = 0;
  PageScratch page;
  // Columns form the outer loop because each store is appended to in row order, across all row
  // groups, before the next column begins.
  for (std::size_t c = 0; c < columns; ++c) {
    const ReadField& f = table.fields[c];
    Column& out = table.columns[c];
    // Reserve no more than the file's size can back: row counts and chunk
    // sizes are claims.
    std::size_t expect = static_cast<std::size_t>(std::min<std::uint64_t>(rows, file.size()));
    if (f.physical == Physical::Float || f.physical == Physical::Double) {
      reserve_buffer(out.reals, expect);
    } else if (f.physical == Physical::ByteArray || f.physical == Physical::FixedLenByteArray) {
      std::uint64_t chunk_bytes = 0;
      for (const auto& g : m.groups) {
        const auto& size = g.chunks[c].compressed_size;
        // Chunk sizes are not validated yet at this point, so missing or negative ones are left
        // out here; ChunkReader::read refuses them later.
        if (size && *size > 0) chunk_bytes += static_cast<std::uint64_t>(*size);
      }
      reserve_buffer(out.offsets, expect + 1);
      reserve_buffer(out.bytes, static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, file.size())));
    } else {
      reserve_buffer(out.ints, expect);
    }
    // A required column keeps `present` empty, which Column::has takes to mean that every row
    // holds a value.
    if (f.optional) reserve_buffer(out.present, expect);
    std::uint64_t done = 0;
    for (const auto& g : m.groups) {
      const ChunkMeta& chunk = g.chunks[c];
      std::string where = "column \"" + f.name + "\": ";
      if (chunk.external) return refuse(where + "column chunks in other files are not supported");
      if (!chunk.has_meta) return refuse(where + "column chunk without metadata");
      if (chunk.type && *chunk.type != static_cast<std::int32_t>(f.physical))
        return refuse(where + "column chunk type differs from the schema");
      // In a flat schema the path is the column's name alone. Comparing it catches chunks listed
      // in a different order from the schema.
      if (chunk.path.size() != 1 || chunk.path[0] != f.name)
        return refuse(where + "column chunk path differs from the schema");
      // A new reader for each chunk keeps one row group's dictionary from being applied to the
      // next, while text_bytes and page carry over.
      ChunkReader reader(file, f, limits, absent, text_bytes, page, done);
      if (auto ok = reader.read(chunk, static_cast<std::uint64_t>(*g.rows), data_end, out); !ok)
        return refuse(where + ok.error());
      done += static_cast<std::uint64_t>(*g.rows);
    }
  }
  return table;
}

}  // namespace korvanis::parquet
