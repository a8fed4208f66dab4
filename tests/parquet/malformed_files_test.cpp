// One table of malformed Parquet files, each built here field by field in the
// compact protocol (parquet.thrift) from a good one-column file: every field
// the reader takes from the page header, the column metadata, the row group
// and the schema missing, of another type or out of range, and the footer
// length at its bound and one past it; each file refused with its own text or,
// where the change is one the format allows, read back whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <lz4.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include "parquet/reader.h"
#include "parquet/thrift.h"

namespace korvanis::parquet {
namespace {

using thrift::Type;

// What the file says, field by field; an absent optional is not written.
struct FileSpec {
  // Page header (PageHeader): type, sizes, a CRC the reader does not check.
  std::optional<std::int32_t> page_type = 0;  // DATA_PAGE
  std::optional<std::int32_t> uncompressed, compressed;  // default: the values' size, the body's size
  std::optional<std::string> body;  // the page's bytes as stored: default, the values uncompressed
  bool sizes_as_i64 = false, without_compressed = false;
  std::optional<std::int32_t> crc = 12345;
  int page_header_id = 5;  // 5 data, 8 version 2, 7 dictionary, 0 none
  std::optional<std::int32_t> num_values = 3, encoding = 0;
  std::int32_t v2_def_length = 0, v2_rep_length = 0;
  // Column metadata (ColumnMetaData)
  std::optional<std::int32_t> meta_type = 1;  // INT32
  std::vector<std::string> path = {"x"};
  std::int32_t codec = 0;
  std::optional<std::int64_t> meta_values = 3, page_offset = 4;
  std::int64_t meta_size_change = 0;  // to the chunk's true size
  bool external = false, with_meta = true;
  // Row group and file
  std::optional<std::int64_t> group_rows = 3, file_rows = 3;
  int chunks = 1;
  // Schema: the root and one leaf, or the root alone
  std::optional<std::int32_t> root_children = 1, leaf_type = 1, leaf_repetition = 0;
  bool leaf = true;
  std::int32_t leaf_type_length = 0;
  // Tail
  // The footer length stated: its own, that of everything between the magics,
  // or one more.
  enum class FooterLength { Own, ToHeadMagic, PastHeadMagic } footer_length = FooterLength::Own;
  std::string head_magic = "PAR1", tail_magic = "PAR1";
};

// Values 7, -8, 9 as PLAIN INT32.
std::string plain_values() {
  std::string v;
  for (std::int32_t x : {7, -8, 9}) v.append(reinterpret_cast<const char*>(&x), 4);
  return v;
}

std::string build(const FileSpec& s) {
  const std::string values = s.body.value_or(plain_values());
  const auto size = static_cast<std::int32_t>(plain_values().size());
  std::string page;
  thrift::Writer h(page);
  if (s.page_type) h.field_i32(1, *s.page_type);
  const std::int32_t uncompressed = s.uncompressed.value_or(size),
                     compressed = s.compressed.value_or(static_cast<std::int32_t>(values.size()));
  if (s.sizes_as_i64) {
    h.field_i64(2, uncompressed);
    h.field_i64(3, compressed);
  } else {
    h.field_i32(2, uncompressed);
    if (!s.without_compressed) h.field_i32(3, compressed);
  }
  if (s.crc) h.field_i32(4, *s.crc);
  if (s.page_header_id != 0) {
    h.begin_struct(s.page_header_id);
    if (s.num_values) h.field_i32(1, *s.num_values);
    if (s.page_header_id == 8) {
      h.field_i32(2, 0);  // num_nulls
      h.field_i32(3, 3);  // num_rows
      if (s.encoding) h.field_i32(4, *s.encoding);
      h.field_i32(5, s.v2_def_length);
      h.field_i32(6, s.v2_rep_length);
      h.field_bool(7, false);
    } else {
      if (s.encoding) h.field_i32(2, *s.encoding);
      if (s.page_header_id == 5) {
        h.field_i32(3, 3);  // RLE definition levels
        h.field_i32(4, 3);
      }
    }
    h.end_struct();
  }
  h.end();
  const std::string chunk = page + values;

  std::string footer;
  thrift::Writer f(footer);
  f.field_i32(1, 1);
  f.field_list(2, Type::Struct, s.leaf ? 2 : 1);
  f.begin_element();
  f.field_binary(4, "schema");
  if (s.root_children) f.field_i32(5, *s.root_children);
  f.end_struct();
  if (s.leaf) {
    f.begin_element();
    if (s.leaf_type) f.field_i32(1, *s.leaf_type);
    if (s.leaf_type_length != 0) f.field_i32(2, s.leaf_type_length);
    if (s.leaf_repetition) f.field_i32(3, *s.leaf_repetition);
    f.field_binary(4, "x");
    f.end_struct();
  }
  if (s.file_rows) f.field_i64(3, *s.file_rows);
  f.field_list(4, Type::Struct, 1);
  f.begin_element();
  f.field_list(1, Type::Struct, static_cast<std::size_t>(s.chunks));
  for (int c = 0; c < s.chunks; ++c) {
    f.begin_element();
    if (s.external) f.field_binary(1, "other.parquet");
    f.field_i64(2, 4);
    if (s.with_meta) {
      f.begin_struct(3);
      if (s.meta_type) f.field_i32(1, *s.meta_type);
      f.field_list(2, Type::I32, 1);
      f.element_i32(0);
      f.field_list(3, Type::Binary, s.path.size());
      for (const auto& p : s.path) f.element_binary(p);
      f.field_i32(4, s.codec);
      if (s.meta_values) f.field_i64(5, *s.meta_values);
      f.field_i64(6, static_cast<std::int64_t>(chunk.size()));
      f.field_i64(7, static_cast<std::int64_t>(chunk.size()) + s.meta_size_change);
      if (s.page_offset) f.field_i64(9, *s.page_offset);
      f.end_struct();
    }
    f.end_struct();
  }
  f.field_i64(2, static_cast<std::int64_t>(chunk.size()));
  if (s.group_rows) f.field_i64(3, *s.group_rows);
  f.end_struct();
  f.end();

  std::string file = s.head_magic + chunk + footer;
  auto length = static_cast<std::uint32_t>(footer.size());
  if (s.footer_length != FileSpec::FooterLength::Own) length += static_cast<std::uint32_t>(chunk.size());
  if (s.footer_length == FileSpec::FooterLength::PastHeadMagic) ++length;
  file.append(reinterpret_cast<const char*>(&length), 4);
  return file + s.tail_magic;
}

struct Case {
  const char* what;
  std::function<void(FileSpec&)> change;
  std::optional<std::string> error;  // none: the file reads as 7, -8, 9
};

TEST(ParquetMalformedFiles, EachFieldMissingWrongOrOutOfRange) {
  const std::string x = "column \"x\": ";
  using F = FileSpec::FooterLength;
  const Case cases[] = {
      {"the good file", [](FileSpec&) {}, std::nullopt},
      {"no page CRC", [](FileSpec& s) { s.crc.reset(); }, std::nullopt},
      {"a version-2 data page", [](FileSpec& s) { s.page_type = 3, s.page_header_id = 8; }, std::nullopt},
      // The magic and the footer length.
      {"head magic", [](FileSpec& s) { s.head_magic = "PAR0"; }, "not a Parquet file (no PAR1 magic at both ends)"},
      {"tail magic", [](FileSpec& s) { s.tail_magic = "RAP1"; }, "not a Parquet file (no PAR1 magic at both ends)"},
      {"footer length one past the file", [](FileSpec& s) { s.footer_length = F::PastHeadMagic; },
       "footer length runs past the file"},
      {"footer length up to the head magic", [](FileSpec& s) { s.footer_length = F::ToHeadMagic; },
       "schema has no root element"},
      // The page header.
      {"no page type", [](FileSpec& s) { s.page_type.reset(); }, x + "page header lacks its type or sizes"},
      {"no compressed size", [](FileSpec& s) { s.without_compressed = true; }, x + "page header lacks its type or sizes"},
      {"sizes of another type", [](FileSpec& s) { s.sizes_as_i64 = true; }, x + "page header lacks its type or sizes"},
      {"page one byte past its chunk", [](FileSpec& s) { s.compressed = 13; }, x + "page runs past its column chunk"},
      {"negative page size", [](FileSpec& s) { s.compressed = -2; }, x + "page runs past its column chunk"},
      {"uncompressed size differs", [](FileSpec& s) { s.uncompressed = 11; }, x + "uncompressed page sizes differ"},
      {"no data page header", [](FileSpec& s) { s.page_header_id = 0; }, x + "data page header is missing"},
      {"version-2 type with a version-1 header", [](FileSpec& s) { s.page_type = 3; }, x + "data page header is missing"},
      {"no value count", [](FileSpec& s) { s.num_values.reset(); },
       x + "data page header lacks its value count or encoding"},
      {"no encoding", [](FileSpec& s) { s.encoding.reset(); }, x + "data page header lacks its value count or encoding"},
      {"one value more than the rows", [](FileSpec& s) { s.num_values = 4; },
       x + "data page of 4 values where 3 remain in its column chunk"},
      {"negative value count", [](FileSpec& s) { s.num_values = -1; },
       x + "data page of -1 values where 3 remain in its column chunk"},
      {"one value fewer than the rows", [](FileSpec& s) { s.num_values = 2; },
       x + "column chunk ends with 1 of its 3 values unread"},
      {"version-2 levels past the page", [](FileSpec& s) { s.page_type = 3, s.page_header_id = 8, s.v2_def_length = 13; },
       x + "version-2 page levels run past the page"},
      {"version-2 repetition levels", [](FileSpec& s) { s.page_type = 3, s.page_header_id = 8, s.v2_rep_length = 1; },
       x + "repetition levels in a flat column"},
      {"dictionary page without its header", [](FileSpec& s) { s.page_type = 2; }, x + "dictionary page header is incomplete"},
      {"a dictionary page in encoding 3", [](FileSpec& s) { s.page_type = 2, s.page_header_id = 7, s.encoding = 3; },
       x + "dictionary page in encoding 3"},
      // The column chunk and its metadata.
      {"no chunk size offset", [](FileSpec& s) { s.page_offset.reset(); },
       x + "column metadata lacks its size, offset or value count"},
      {"no chunk value count", [](FileSpec& s) { s.meta_values.reset(); },
       x + "column metadata lacks its size, offset or value count"},
      {"chunk values unlike the rows", [](FileSpec& s) { s.meta_values = 4; },
       x + "column chunk of 4 values in a row group of 3 rows"},
      {"chunk starting in the head magic", [](FileSpec& s) { s.page_offset = 3; },
       x + "column chunk lies outside the file's data"},
      {"chunk one byte past the data", [](FileSpec& s) { s.meta_size_change = 1; },
       x + "column chunk lies outside the file's data"},
      {"codec 3", [](FileSpec& s) { s.codec = 3; }, x + "unsupported compression codec 3"},
      {"codec 8", [](FileSpec& s) { s.codec = 8; }, x + "unsupported compression codec 8"},
      {"codec -1", [](FileSpec& s) { s.codec = -1; }, x + "unsupported compression codec -1"},
      // Refused before any page is read: also in a chunk of no rows.
      {"codec 8 on no rows", [](FileSpec& s) { s.codec = 8, s.group_rows = 0, s.file_rows = 0, s.meta_values = 0; },
       x + "unsupported compression codec 8"},
      {"chunk in another file", [](FileSpec& s) { s.external = true; }, x + "column chunks in other files are not supported"},
      {"chunk without metadata", [](FileSpec& s) { s.with_meta = false; }, x + "column chunk without metadata"},
      {"chunk of another type", [](FileSpec& s) { s.meta_type = 2; }, x + "column chunk type differs from the schema"},
      {"chunk path of two names", [](FileSpec& s) { s.path = {"x", "y"}; }, x + "column chunk path differs from the schema"},
      {"chunk path of another name", [](FileSpec& s) { s.path = {"y"}; }, x + "column chunk path differs from the schema"},
      // Row groups and the schema.
      {"row group without rows", [](FileSpec& s) { s.group_rows.reset(); }, "row group without a row count"},
      {"row group of -1 rows", [](FileSpec& s) { s.group_rows = -1; }, "row group without a row count"},
      {"two chunks for one column", [](FileSpec& s) { s.chunks = 2; }, "row group of 2 column chunks for 1 columns"},
      {"file rows unlike the group's", [](FileSpec& s) { s.file_rows = 4; }, "file claims 4 rows, its row groups hold 3"},
      {"file without a row count", [](FileSpec& s) { s.file_rows.reset(); }, "file claims -1 rows, its row groups hold 3"},
      {"root with two children", [](FileSpec& s) { s.root_children = 2; },
       "nested columns are not supported (the root has 2 children among 1 schema elements)"},
      {"root without children", [](FileSpec& s) { s.root_children.reset(); },
       "nested columns are not supported (the root has 0 children among 1 schema elements)"},
      {"leaf without a type", [](FileSpec& s) { s.leaf_type.reset(); },
       "nested columns are not supported (column \"x\")"},
      {"leaf repeated", [](FileSpec& s) { s.leaf_repetition = 2; }, "nested columns are not supported (column \"x\")"},
      {"leaf without repetition", [](FileSpec& s) { s.leaf_repetition.reset(); },
       "nested columns are not supported (column \"x\")"},
      {"physical type 8", [](FileSpec& s) { s.leaf_type = 8, s.meta_type = 8; },
       "column \"x\" has unknown physical type 8"},
      {"physical type -1", [](FileSpec& s) { s.leaf_type = -1, s.meta_type = -1; },
       "column \"x\" has unknown physical type -1"},
      {"fixed length without its length", [](FileSpec& s) { s.leaf_type = 7, s.meta_type = 7; },
       "column \"x\" has no fixed length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSpec spec;
    c.change(spec);
    const auto read = read_table(build(spec));
    if (!c.error) {
      ASSERT_TRUE(read.has_value()) << read.error();
      ASSERT_EQ(read->rows, 3u);
      ASSERT_EQ(read->columns.size(), 1u);
      EXPECT_EQ(read->columns[0].ints, (std::vector<std::int64_t>{7, -8, 9}));
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), *c.error);
  }
}

// A file of no columns is a table of rows without values, as the format allows
// (a root without children, its count written as 0 or left out); a root
// claiming -1 children is refused.
TEST(ParquetMalformedFiles, ARootWithoutColumns) {
  auto file = [](std::optional<std::int32_t> children) {
    FileSpec spec;
    spec.root_children = children;
    spec.leaf = false;
    spec.chunks = 0;
    return build(spec);
  };
  for (const auto children : {std::optional<std::int32_t>{0}, std::optional<std::int32_t>{}}) {
    const auto read = read_table(file(children));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->rows, 3u);
    EXPECT_TRUE(read->fields.empty());
    EXPECT_TRUE(read->columns.empty());
  }
  const auto negative = read_table(file(-1));
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error(), "nested columns are not supported (the root has -1 children among 0 schema elements)");
}

// The values compressed by each codec's own library; Parquet's LZ4 (codec 5)
// as Hadoop frames it: big-endian raw and packed lengths before the block.
std::string lz4_raw(const std::string& in) {
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))), '\0');
  out.resize(static_cast<std::size_t>(
      LZ4_compress_default(in.data(), out.data(), static_cast<int>(in.size()), static_cast<int>(out.size()))));
  return out;
}
std::string compressed(int codec, const std::string& in) {
  std::string out(4096, '\0');
  std::size_t size = out.size();
  switch (codec) {
    case 1:
      EXPECT_EQ(snappy_compress(in.data(), in.size(), out.data(), &size), SNAPPY_OK);
      break;
    case 2: {
      z_stream z{};
      EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);  // gzip wrapper
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      size = z.total_out;
      deflateEnd(&z);
      break;
    }
    case 4:
      EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                        reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data())));
      break;
    case 5: {
      const std::string block = lz4_raw(in);
      std::string framed;
      for (std::uint32_t n : {static_cast<std::uint32_t>(in.size()), static_cast<std::uint32_t>(block.size())})
        for (int shift : {24, 16, 8, 0}) framed += static_cast<char>(n >> shift);
      return framed + block;
    }
    case 6:
      size = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
      EXPECT_FALSE(ZSTD_isError(size));
      break;
    case 7:
      return lz4_raw(in);
  }
  out.resize(size);
  return out;
}

// Every codec's page decompressing to the size its header declares, one byte
// fewer than declared and one byte more: the first read back, the others
// refused with the codec's text.
TEST(ParquetMalformedFiles, CompressedPagesOfAnotherSizeThanDeclared) {
  struct CodecCase {
    int codec;
    std::string body;
    const char* refusal;  // before the declared size
  };
  const std::string values = plain_values();
  const CodecCase codecs[] = {
      {1, compressed(1, values), "snappy: page does not decompress to its "},
      {2, compressed(2, values), "gzip: page does not inflate to its "},
      {4, compressed(4, values), "brotli: page does not decompress to its "},
      {5, compressed(5, values), "lz4: page does not decompress to its "},
      {5, lz4_raw(values), "lz4: page does not decompress to its "},  // unframed LZ4 in codec 5, as old writers store it
      {6, compressed(6, values), "zstd: page does not decompress to its "},
      {7, compressed(7, values), "lz4: page does not decompress to its "},
  };
  for (const CodecCase& c : codecs) {
    for (std::int32_t declared : {12, 13, 11}) {
      SCOPED_TRACE("codec " + std::to_string(c.codec) + " of " + std::to_string(c.body.size()) + " bytes declaring " +
                   std::to_string(declared));
      FileSpec spec;
      spec.codec = c.codec;
      spec.body = c.body;
      spec.uncompressed = declared;
      const auto read = read_table(build(spec));
      if (declared == 12) {
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->columns.at(0).ints, (std::vector<std::int64_t>{7, -8, 9}));
      } else {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), "column \"x\": " + std::string(c.refusal) + std::to_string(declared) + " bytes");
      }
    }
  }
  // A Hadoop LZ4 frame claiming the page's 12 bytes over a block of only the
  // first 8: refused, not read with its last value zero.
  FileSpec spec;
  spec.codec = 5;
  const std::string block = lz4_raw(values.substr(0, 8));
  spec.body = std::string{0, 0, 0, 12, 0, 0, 0, static_cast<char>(block.size())} + block;
  const auto read = read_table(build(spec));
  ASSERT_FALSE(read.has_value()) << read->columns.at(0).ints.at(2);
  EXPECT_EQ(read.error(), "column \"x\": lz4: page does not decompress to its 12 bytes");
}

}  // namespace
}  // namespace korvanis::parquet
