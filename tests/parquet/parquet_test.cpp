#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "parquet/encodings.h"
#include "parquet/reader.h"
#include "parquet/thrift.h"
#include "parquet/writer.h"

namespace korvanis::parquet {
namespace {

std::vector<Field> sample_fields() {
  return {{"name", Kind::Text}, {"x", Kind::Double}, {"n", Kind::Int32}, {"code", Kind::UInt8},
          {"flag", Kind::Boolean}, {"maybe", Kind::Double, true}, {"note", Kind::Text, true}};
}

std::vector<Column> sample_columns(std::size_t rows) {
  std::vector<Column> c(7);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 1e16, 1e-5,
                             -std::numeric_limits<double>::infinity(), 5e-324};
  for (std::size_t i = 0; i < rows; ++i) {
    c[0].push_text(i % 3 == 0 ? std::string() : "row \"" + std::to_string(i) + "\",\n\xc3\xa9");
    c[1].reals.push_back(i < 6 ? specials[i] : 0.1 * static_cast<double>(i));
    c[2].ints.push_back(i % 2 ? INT32_MIN + static_cast<std::int64_t>(i) : INT32_MAX - static_cast<std::int64_t>(i));
    c[3].ints.push_back(static_cast<std::int64_t>(i % 256));
    c[4].ints.push_back(i % 3 == 1);
    c[5].reals.push_back(i % 4 == 0 ? 0.0 : -1.5 * static_cast<double>(i));
    c[5].present.push_back(i % 4 != 0);
    c[6].push_text(i % 5 == 0 ? "" : "note");
    c[6].present.push_back(i % 5 != 0);
  }
  return c;
}

TEST(ParquetRoundTrip, EveryKindAndPresenceReadsBackBitForBit) {
  // 70000 rows cross a data-page boundary.
  for (std::size_t rows : {std::size_t{0}, std::size_t{7}, std::size_t{70000}}) {
    auto fields = sample_fields();
    auto columns = sample_columns(rows);
    auto file = write_table(fields, columns, rows);
    ASSERT_TRUE(file) << file.error();
    auto table = read_table(*file);
    ASSERT_TRUE(table) << table.error();
    ASSERT_EQ(table->rows, rows);
    ASSERT_EQ(table->fields.size(), fields.size());
    const Physical physical[] = {Physical::ByteArray, Physical::Double, Physical::Int32, Physical::Int32,
                                 Physical::Boolean, Physical::Double, Physical::ByteArray};
    for (std::size_t c = 0; c < fields.size(); ++c) {
      EXPECT_EQ(table->fields[c].name, fields[c].name);
      EXPECT_EQ(table->fields[c].physical, physical[c]);
      EXPECT_EQ(table->fields[c].optional, fields[c].optional);
    }
    EXPECT_EQ(table->fields[0].converted_type, 0);  // UTF8
    EXPECT_EQ(table->fields[3].converted_type, 11);  // UINT_8
    EXPECT_EQ(table->fields[3].int_bit_width, 8);
    EXPECT_FALSE(table->fields[3].int_signed);
    for (std::size_t i = 0; i < rows; ++i) {
      const auto& t = table->columns;
      ASSERT_EQ(t[0].text(i), columns[0].text(i));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(t[1].reals[i]), std::bit_cast<std::uint64_t>(columns[1].reals[i]));
      ASSERT_EQ(t[2].ints[i], columns[2].ints[i]);
      ASSERT_EQ(t[3].ints[i], columns[3].ints[i]);
      ASSERT_EQ(t[4].ints[i], columns[4].ints[i]);
      ASSERT_EQ(t[5].has(i), columns[5].has(i));
      if (t[5].has(i)) ASSERT_EQ(t[5].reals[i], columns[5].reals[i]);
      ASSERT_EQ(t[6].has(i), columns[6].has(i));
      ASSERT_EQ(t[6].text(i), columns[6].text(i));
    }
    ASSERT_EQ(table->metadata.size(), 1u);
    EXPECT_EQ(table->metadata[0].first, "ARROW:schema");
    EXPECT_EQ(table->metadata[0].second, base64_encode(arrow_schema_message(fields)));
  }
}

TEST(ParquetWriter, RefusesWhatTheColumnsCannotHold) {
  struct Case {
    Field field;
    Column column;
    const char* text;
  };
  Column short_doubles;
  short_doubles.reals = {1.0};
  Column big_byte;
  big_byte.ints = {0, 256};
  Column narrow;
  narrow.ints = {std::int64_t{INT32_MAX} + 1, 0};
  Column missing;
  missing.reals = {1.0, 2.0};
  missing.present = {1, 0};
  Column two_bools;
  two_bools.ints = {0, 2};
  Column storeless_with_value;  // a column without a store may only be wholly absent
  storeless_with_value.present = {0, 1};
  Column storeless;
  storeless.present = {0, 0};
  const Case cases[] = {
      {{"a", Kind::Double}, short_doubles, "column \"a\" holds 1 double values for 2 rows"},
      {{"b", Kind::UInt8}, big_byte, "column \"b\" row 1: 256 does not fit uint8"},
      {{"c", Kind::Int32}, narrow, "column \"c\" row 0: 2147483648 does not fit int32"},
      {{"d", Kind::Double}, missing, "column \"d\" is required but a row has no value"},
      {{"e", Kind::Boolean}, two_bools, "column \"e\" row 1: 2 does not fit boolean"},
      {{"f", Kind::Double, true}, storeless_with_value, "column \"f\" holds 0 double values for 2 rows"},
      {{"g", Kind::Text}, storeless, "column \"g\" holds 0 text values for 2 rows"},
  };
  for (const auto& c : cases) {
    auto file = write_table(std::span(&c.field, 1), std::span(&c.column, 1), 2);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.text);
  }
}

TEST(ParquetWriter, AnOptionalColumnWithoutValuesNeedsNoStore) {
  // 70000 rows cross a data-page boundary; the bytes equal those of the
  // columns filled with their absent rows' zeros and empty texts.
  const std::size_t rows = 70000;
  const std::vector<Field> fields = {{"x", Kind::Double, true}, {"s", Kind::Text, true}, {"n", Kind::UInt8, true},
                                     {"b", Kind::Boolean, true}, {"l", Kind::Int64, true}};
  std::vector<Column> filled(fields.size()), storeless(fields.size());
  for (std::size_t c = 0; c < fields.size(); ++c) {
    filled[c].present.assign(rows, 0);
    storeless[c].present.assign(rows, 0);
  }
  filled[0].reals.assign(rows, 0.0);
  filled[1].offsets.assign(rows + 1, 0);
  for (std::size_t c = 2; c < fields.size(); ++c) filled[c].ints.assign(rows, 0);
  auto want = write_table(fields, filled, rows);
  auto got = write_table(fields, storeless, rows);
  ASSERT_TRUE(want) << want.error();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, *want);
}

TEST(ParquetReader, StorelessAbsentColumnsKeepOnlyTheColumnsWithValues) {
  // The first value of "late" is in the second data page.
  const std::size_t rows = 70000;
  const std::vector<Field> fields = {
      {"none", Kind::Double, true}, {"late", Kind::Text, true}, {"few", Kind::Int32, true}};
  std::vector<Column> columns(3);
  for (auto& c : columns) c.present.assign(rows, 0);
  columns[1].offsets.assign(rows, 0);
  columns[1].push_text("last");
  columns[1].present[rows - 1] = 1;
  columns[2].ints.assign(rows, 0);
  columns[2].ints[3] = -7;
  columns[2].present[3] = 1;
  auto file = write_table(fields, columns, rows);
  ASSERT_TRUE(file) << file.error();
  auto stored = read_table(*file);
  auto storeless = read_table(*file, {}, AbsentColumns::Storeless);
  ASSERT_TRUE(stored && storeless);
  EXPECT_EQ(stored->columns[0].reals.size(), rows);
  const std::vector<Column>& t = storeless->columns;
  EXPECT_TRUE(t[0].reals.empty());
  EXPECT_TRUE(t[0].present.empty());
  EXPECT_TRUE(t[0].none);
  EXPECT_FALSE(t[0].has(0));
  EXPECT_FALSE(t[0].has(rows - 1));
  // Written back as read, the table gives the same bytes.
  auto again = write_table(fields, t, rows);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *file);
  for (const std::vector<Column>* read : std::array{&std::as_const(stored->columns), &t}) {
    ASSERT_EQ((*read)[1].offsets.size(), rows + 1);
    EXPECT_EQ((*read)[1].text(rows - 1), "last");
    EXPECT_EQ((*read)[1].text(0), "");
    EXPECT_EQ((*read)[1].present, columns[1].present);
    EXPECT_EQ((*read)[2].ints, columns[2].ints);
  }
}

TEST(ParquetArrowSchema, MessageIsAnAlignedFlatBuffer) {
  std::vector<Field> fields = {{"a", Kind::UInt8, true}};
  std::string m = arrow_schema_message(fields);
  ASSERT_GE(m.size(), 16u);
  std::uint32_t marker, length;
  std::memcpy(&marker, m.data(), 4);
  std::memcpy(&length, m.data() + 4, 4);
  EXPECT_EQ(marker, 0xffffffffu);
  EXPECT_EQ(length, m.size() - 8);
  EXPECT_EQ(length % 8, 0u);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
}

TEST(ParquetEncodings, HybridRunsAndBitPacking) {
  // Encodings.md: an RLE run of 3 x 4, then a bit-packed group of 0..7 at width 3.
  std::string in = {0x06, 0x04, 0x03, static_cast<char>(0x88), static_cast<char>(0xc6), static_cast<char>(0xfa)};
  std::vector<std::uint32_t> out;
  ASSERT_TRUE(decode_hybrid(in, 3, 11, out));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{4, 4, 4, 0, 1, 2, 3, 4, 5, 6, 7}));
  out.clear();
  EXPECT_FALSE(decode_hybrid(in, 3, 12, out));   // runs out of data
  EXPECT_FALSE(decode_hybrid(in, 33, 1, out));

  // Width 0: every value is 0 and takes no bytes, in bit-packed groups (as
  // writers store the indices of a one-entry dictionary) or in RLE runs. A
  // group count far beyond the values asked for ends at them.
  struct Case {
    std::string in;
    std::size_t count;
  };
  const Case zeros[] = {{"\x03", 5}, {"\x03", 8}, {"\x03\x03", 12}, {"\x0a", 5}, {"\x03\x06", 11},
                        {"\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 3}};
  for (const auto& [bytes, count] : zeros) {
    SCOPED_TRACE(bytes.size());
    out.assign(1, 9);
    ASSERT_TRUE(decode_hybrid(bytes, 0, count, out)) << decode_hybrid(bytes, 0, count, out).error();
    EXPECT_EQ(out, [&] {
      std::vector<std::uint32_t> want(count + 1, 0);
      want[0] = 9;
      return want;
    }());
  }
  EXPECT_FALSE(decode_hybrid("\x03", 0, 9, out));  // one group holds 8
  EXPECT_FALSE(decode_hybrid(std::string("\x01", 1), 0, 1, out));  // a group-less run
  const auto empty = decode_hybrid(std::string("\x01\x02", 2), 0, 1, out);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "empty bit-packed run");
  // At a width above 0 a group-less run holds no value and takes no byte:
  // the run after it gives the values.
  out.clear();
  ASSERT_TRUE(decode_hybrid(std::string("\x01\x02\x01", 3), 1, 1, out));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1}));
}

// A file of one required INT32 column "v": a dictionary page {7, 42} in
// encoding `dictionary_code`, then two data pages of dictionary indices in
// encoding `data_code`: three rows of width 0 (all index 0, one bit-packed
// group of no bytes) and seven of width 1 (1 0 1 1 0 0 1).
std::string dictionary_file(std::int32_t dictionary_code, std::int32_t data_code) {
  auto page = [](std::int32_t type, int header, std::int32_t count, std::int32_t encoding, std::string_view body) {
    std::string out;
    thrift::Writer w(out);
    w.field_i32(1, type);
    w.field_i32(2, static_cast<std::int32_t>(body.size()));
    w.field_i32(3, static_cast<std::int32_t>(body.size()));
    w.begin_struct(header);
    w.field_i32(1, count);
    w.field_i32(2, encoding);
    if (header == 5) {  // levels in RLE
      w.field_i32(3, 3);
      w.field_i32(4, 3);
    }
    w.end_struct();
    w.end();
    return out.append(body);
  };
  const std::string values = {7, 0, 0, 0, 42, 0, 0, 0};
  const std::string dictionary = page(2, 7, 2, dictionary_code, values);
  const std::string chunk = dictionary + page(0, 5, 3, data_code, std::string("\x00\x03", 2)) +
                            page(0, 5, 7, data_code, "\x01\x03\x4d");
  std::string footer;
  thrift::Writer w(footer);
  w.field_i32(1, 1);
  w.field_list(2, thrift::Type::Struct, 2);
  w.begin_element();
  w.field_binary(4, "schema");
  w.field_i32(5, 1);
  w.end_struct();
  w.begin_element();
  w.field_i32(1, 1);
  w.field_i32(3, 0);
  w.field_binary(4, "v");
  w.end_struct();
  w.field_i64(3, 10);
  w.field_list(4, thrift::Type::Struct, 1);
  w.begin_element();
  w.field_list(1, thrift::Type::Struct, 1);
  w.begin_element();
  w.field_i64(2, 4);
  w.begin_struct(3);
  w.field_i32(1, 1);
  w.field_list(2, thrift::Type::I32, 1);
  w.element_i32(data_code);
  w.field_list(3, thrift::Type::Binary, 1);
  w.element_binary("v");
  w.field_i32(4, 0);
  w.field_i64(5, 10);
  w.field_i64(6, static_cast<std::int64_t>(chunk.size()));
  w.field_i64(7, static_cast<std::int64_t>(chunk.size()));
  w.field_i64(9, 4 + static_cast<std::int64_t>(dictionary.size()));
  w.field_i64(11, 4);
  w.end_struct();
  w.end_struct();
  w.field_i64(2, static_cast<std::int64_t>(chunk.size()));
  w.field_i64(3, 10);
  w.end_struct();
  w.end();
  const auto length = static_cast<std::uint32_t>(footer.size());
  return "PAR1" + chunk + footer + std::string(reinterpret_cast<const char*>(&length), 4) + "PAR1";
}

TEST(ParquetReader, DictionaryPagesInEitherEncodingCode) {
  // PLAIN (0) or PLAIN_DICTIONARY (2) for the dictionary page, PLAIN_DICTIONARY
  // or RLE_DICTIONARY (8) for its data pages, as older and newer writers say.
  for (auto [dictionary_code, data_code] : {std::pair{0, 8}, {2, 2}, {0, 2}, {2, 8}}) {
    SCOPED_TRACE(std::to_string(dictionary_code) + " " + std::to_string(data_code));
    auto table = read_table(dictionary_file(dictionary_code, data_code));
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->columns[0].ints, (std::vector<std::int64_t>{7, 7, 7, 42, 7, 42, 42, 7, 7, 42}));
  }
  auto rle = read_table(dictionary_file(3, 8));
  ASSERT_FALSE(rle);
  EXPECT_EQ(rle.error(), "column \"v\": dictionary page in encoding 3");
}

TEST(ParquetEncodings, PlainFixedLengthByteArrays) {
  // Encodings.md: PLAIN FIXED_LEN_BYTE_ARRAY values are stored back to back.
  Column out;
  ASSERT_TRUE(decode_values(0, {Physical::FixedLenByteArray, 3}, "abcdef", 2, nullptr, 1024, out));
  ASSERT_EQ(out.offsets.size(), 3u);
  EXPECT_EQ(out.text(0), "abc");
  EXPECT_EQ(out.text(1), "def");
  Column short_of;
  EXPECT_FALSE(decode_values(0, {Physical::FixedLenByteArray, 3}, "abcde", 2, nullptr, 1024, short_of));
  Column no_width;
  EXPECT_FALSE(decode_values(0, {Physical::FixedLenByteArray, 0}, "abcdef", 2, nullptr, 1024, no_width));
}

// PLAIN values of every fixed width, three each, little-endian and back to
// back (Encodings.md): each value lands in its place, the first and the last
// too, and a page one byte short is refused.
TEST(ParquetEncodings, PlainValuesOfEveryFixedWidth) {
  auto bytes_of = [](auto... v) {
    std::string out;
    ((out.append(reinterpret_cast<const char*>(&v), sizeof v)), ...);
    return out;
  };
  const struct {
    Physical physical;
    std::string in;
    std::vector<std::int64_t> ints;
    std::vector<double> reals;
  } cases[] = {
      {Physical::Boolean, std::string(1, '\x05'), {1, 0, 1}, {}},
      {Physical::Int32, bytes_of(std::int32_t{-7}, std::int32_t{1 << 30}, std::int32_t{42}), {-7, 1 << 30, 42}, {}},
      {Physical::Int64, bytes_of(std::int64_t{-1} << 40, std::int64_t{3}, std::int64_t{1} << 62),
       {std::int64_t{-1} << 40, 3, std::int64_t{1} << 62}, {}},
      {Physical::Float, bytes_of(1.5f, -0.25f, 3e38f), {}, {1.5, -0.25, static_cast<double>(3e38f)}},
      {Physical::Double, bytes_of(1.5, -0.1, 6e300), {}, {1.5, -0.1, 6e300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.physical));
    Column out;
    ASSERT_TRUE(decode_values(0, {c.physical, 0}, c.in, 3, nullptr, 1024, out));
    EXPECT_EQ(out.ints, c.ints);
    EXPECT_EQ(out.reals, c.reals);
    if (c.physical == Physical::Boolean) continue;
    Column short_of;
    EXPECT_FALSE(decode_values(0, {c.physical, 0}, c.in.substr(0, c.in.size() - 1), 3, nullptr, 1024, short_of));
  }
}

TEST(ParquetEncodings, DeltaBinaryPacked) {
  // Encodings.md example 1: 1 2 3 4 5 -> deltas 1, min delta 1, widths 0.
  std::string in = {static_cast<char>(0x80), 0x01, 0x04, 0x05, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00};
  std::vector<std::int64_t> out;
  std::size_t used = 0;
  ASSERT_TRUE(decode_delta_binary(in, 5, out, used));
  EXPECT_EQ(out, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(used, in.size());
  out.clear();
  EXPECT_FALSE(decode_delta_binary(in, 4, out, used));  // count differs from the header's
  in[1] = 0x00;  // block of 0 values
  EXPECT_FALSE(decode_delta_binary(in, 5, out, used));
}

TEST(ParquetReader, RefusesDamagedFiles) {
  std::vector<Field> fields = {{"x", Kind::Double}};
  std::vector<Column> columns(1);
  columns[0].reals = {1.0, 2.0, 3.0};
  std::string good = *write_table(fields, columns, 3);
  ASSERT_TRUE(read_table(good));
  // Every truncation and every single-byte change either reads or fails cleanly
  // (the sanitizer build checks the "cleanly").
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(read_table(good.substr(0, n))) << n;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit : {0, 7}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      (void)read_table(bad);
    }
  }
  // A file that claims more rows than the limit is refused before decoding.
  ReadLimits tight;
  tight.max_rows = 2;
  auto refused = read_table(good, tight);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("limit"), std::string::npos);
}

// Compact protocol: a double is 8 bytes, so a skipped double field leaves the
// next field header where it is (newer writers put doubles in the footer).
TEST(ParquetThrift, SkippedDoubleFieldsTakeEightBytes) {
  const std::vector<std::uint8_t> bytes = {0x17, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f, 0x15, 0x54, 0x00};
  thrift::Reader r(bytes.data(), bytes.size());
  std::int32_t second = 0;
  r.read_struct([&](int id, thrift::Type) {
    if (id != 2) return false;
    second = r.i32();
    return true;
  });
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(second, 42);
  EXPECT_EQ(r.consumed(), bytes.size());
}

TEST(ParquetThrift, NestingAndListClaimsAreBounded) {
  // 40 nested structures in field 1, then a list claiming 2^20 elements.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep.push_back(0x1c);
  std::vector<std::uint8_t> bytes(deep.begin(), deep.end());
  thrift::Reader r(bytes.data(), bytes.size());
  r.read_struct([](int, thrift::Type) { return false; });
  EXPECT_FALSE(r.ok());
  std::vector<std::uint8_t> list = {0x19, 0xf5, 0x80, 0x80, 0x40};
  thrift::Reader l(list.data(), list.size());
  l.read_struct([](int, thrift::Type) { return false; });
  EXPECT_EQ(l.error(), "thrift list claims more elements than bytes remain");
}

}  // namespace
}  // namespace korvanis::parquet
