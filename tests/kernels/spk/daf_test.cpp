// The DAF container: file record checks, the summary chain, summary decoding
// and word reads, in both byte orders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "support/daf_writer.h"
#include "kernels/daf.h"
#include "text/fault.h"

namespace korvanis::kernels {
namespace {

using testing::DafLayout;
using testing::DafWriter;
using testing::Endian;

// Steps of 0.25 are exact in binary, so words read back can be compared for equality.
std::vector<double> iota_words(std::size_t n, double first) {
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = first + static_cast<double>(i) * 0.25;
  return w;
}

DafWriter three_arrays(Endian e) {
  DafWriter w(DafWriter::Kind::Spk, e);
  w.add_spk(399, 3, 1, 2, -100.5, 200.25, iota_words(7, 1.0));
  // 130 words are two more than a 1024-byte record holds (128), so reading this array has to cross
  // a record boundary.
  w.add_spk(3, 0, 1, 2, -1e9, 1e9, iota_words(130, -3.0));
  w.add_spk(301, 3, 17, 13, 0.0, 1.0, iota_words(1, 42.0));
  return w;
}

std::string error_text(const std::expected<DafFile, DafError>& r) {
  return r ? std::string("opened") : r.error().to_string();
}

TEST(Daf, BothByteOrdersGiveTheSameSummariesAndWords) {
  std::vector<std::vector<DafSummary>> summaries;
  std::vector<std::vector<double>> words;
  for (Endian e : {Endian::Little, Endian::Big}) {
    // The layout reports where the writer put each array, as the addresses of its first and last
    // word, so the test need not compute them.
    DafLayout layout;
    auto daf = DafFile::from_bytes(three_arrays(e).bytes(&layout));
    ASSERT_TRUE(daf) << daf.error().to_string();
    EXPECT_EQ(daf->little_endian(), e == Endian::Little);
    EXPECT_EQ(daf->file_record().nd, 2);
    EXPECT_EQ(daf->file_record().ni, 6);
    // A summary takes ND + (NI + 1) / 2 words, as two 4-byte integers share a word: 2 + 7 / 2 = 5
    // words, or 40 bytes.
    EXPECT_EQ(daf->summary_size_words(), 5u);
    EXPECT_EQ(daf->summary_size_bytes(), 40u);
    auto records = daf->summary_records();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].nsum(), 3.0);
    auto s = decode_summaries((*records)[0], daf->little_endian());
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 3u);
    EXPECT_EQ((*s)[0].start, -100.5);
    EXPECT_EQ((*s)[0].end, 200.25);
    // The integers keep the order of the add_spk arguments: target, center, frame, type. The
    // array's first and last addresses follow as ints[4] and ints[5].
    EXPECT_EQ((*s)[2].ints[0], 301);
    EXPECT_EQ((*s)[2].ints[2], 17);
    EXPECT_EQ((*s)[2].ints[3], 13);
    EXPECT_EQ((*s)[1].ints[4], layout.addresses[1].first);
    auto w = daf->read_words(layout.addresses[1].first, layout.addresses[1].second);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, iota_words(130, -3.0));
    summaries.push_back(*s);
    words.push_back(*w);
  }
  // Each pass of the loop pushed one entry, so this compares the little-endian result with the
  // big-endian one.
  EXPECT_EQ(summaries[0], summaries[1]);
  EXPECT_EQ(words[0], words[1]);
}

TEST(Daf, ExactlyOneRecordWithoutSummariesOpens) {
  std::vector<std::uint8_t> bytes = DafWriter(DafWriter::Kind::Spk).bytes();
  // Cuts the file down to its file record. FWARD must then be zeroed as well, or the chain would
  // start at a record that is no longer there.
  bytes.resize(1024);
  testing::put_i32(bytes, 76, 0, Endian::Little);  // FWARD 0: no chain
  auto daf = DafFile::from_bytes(bytes);
  ASSERT_TRUE(daf) << daf.error().to_string();
  auto records = daf->summary_records();
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
  // One byte less than a full record is refused on size, before the fields are looked at.
  bytes.resize(1023);
  EXPECT_EQ(error_text(DafFile::from_bytes(bytes)),
            "Invalid Format: File is smaller than one DAF record (1024 bytes).");
}

TEST(Daf, FileRecordRefusals) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> patch;
    const char* text;
  };
  // The patches hit fields by byte offset: LOCIDW at 0 to 7, LOCFMT at 88 to 95, PRENUL from 96,
  // PSTNUL up to 1023. The index in a UTF-8 error counts from the start of the field, so byte 90
  // is index 2 of LOCFMT. 0xc3 opens a two-byte sequence that the end of LOCIDW cuts short, hence
  // "incomplete". For PRENUL the text check comes before the zero check: 0x80 gives a UTF-8 error,
  // 'x' the "not all zeros" one.
  const std::vector<Case> cases = {
      {"locfmt", [](auto& b) { std::memcpy(b.data() + 88, "VAX-GFLT", 8); },
       "Invalid Format: LOCFMT is not one of 'LTL-IEEE' or 'BIG-IEEE'."},
      {"locfmt utf8", [](auto& b) { b[90] = 0xff; },
       "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 2"},
      {"locidw", [](auto& b) { std::memcpy(b.data(), "NAIF/DAF", 8); },
       "Invalid Format: LOCIDW does not start with 'DAF/'."},
      {"locidw utf8", [](auto& b) { b[7] = 0xc3; },
       "UTF-8 Error: incomplete utf-8 byte sequence from index 7"},
      {"prenul", [](auto& b) { b[500] = 'x'; }, "Invalid Format: PRENUL is not all zeros."},
      {"prenul utf8", [](auto& b) { b[96] = 0x80; },
       "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"pstnul", [](auto& b) { b[1023] = 1; }, "Invalid Format: PSTNUL is not all zeros."},
  };
  for (const Case& c : cases) {
    // Each case starts from a freshly written file, so one patch cannot hide or cause the error of
    // another.
    auto bytes = three_arrays(Endian::Little).bytes();
    c.patch(bytes);
    EXPECT_EQ(error_text(DafFile::from_bytes(bytes)), c.text) << c.name;
  }
}

TEST(Daf, IdentificationAndTransferStringsThatDoNotMatter) {
  for (const char* id : {"DAF/SPK ", "DAF/PCK ", "DAF/CK  "}) {
    auto bytes = three_arrays(Endian::Big).bytes();
    std::memcpy(bytes.data(), id, 8);
    // Bytes 699 to 726 hold the transfer string. Filling them with arbitrary values shows that a
    // damaged one does not stop the file from opening.
    for (std::size_t i = 699; i < 727; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 16; i < 76; ++i) bytes[i] = 0xfe;  // LOCIFN is never read
    EXPECT_EQ(error_text(DafFile::from_bytes(bytes)), "opened") << id;
  }
}

TEST(Daf, WordRangeEndingAtTheLastWordIsReadOneFurtherIsNot) {
  DafWriter w(DafWriter::Kind::Spk, Endian::Big);
  w.add_spk(1, 0, 1, 2, 0, 1, iota_words(128, 5.0));  // fills its record exactly
  DafLayout layout;
  auto bytes = w.bytes(&layout);
  auto daf = DafFile::from_bytes(bytes);
  ASSERT_TRUE(daf);
  // Addresses count 8-byte words from 1, so the last address times 8 equals the file size when the
  // array ends the file.
  const auto last = static_cast<std::uint64_t>(layout.addresses[0].second);
  ASSERT_EQ(last * 8, bytes.size());
  auto ok = daf->read_words(last, last);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::vector<double>{5.0 + 127 * 0.25});
  // A start one above the end means an empty range. It is answered with no words even though last
  // + 1 lies outside the file.
  auto empty = daf->read_words(last + 1, last);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The message gives bytes as a zero-based, half-open range. With last = 512, words 511..513 are
  // bytes 4080..4104 of a 4096-byte file.
  auto bad = daf->read_words(last - 1, last + 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Invalid Format: Array range " + std::to_string(last - 1) + ".." +
                std::to_string(last + 1) + " (bytes " + std::to_string((last - 2) * 8) + ".." +
                std::to_string((last + 1) * 8) + ") exceeds file size " +
                std::to_string(bytes.size()));
  // Address 0, or an end more than one below the start, is a mistake of the caller and not of the
  // file, so it throws instead of returning a DafError.
  EXPECT_THROW((void)daf->read_words(0, 3), InternalFault);
  EXPECT_THROW((void)daf->read_words(5, 3), InternalFault);
}

TEST(Daf, SummaryCountsUpToTwentyFive) {
  for (int n : {0, 1, 25, 26}) {
    DafWriter w(DafWriter::Kind::Spk);
    // A summary record has room for 25 summaries: 3 control words + 25 * 5 = 128 words. For n = 26
    // the writer gets 25 arrays and the count alone is raised below.
    for (int i = 0; i < std::min(n, 25); ++i) w.add_spk(i + 1, 0, 1, 2, i, i + 1, {double(i)});
    DafLayout layout;
    auto bytes = w.bytes(&layout);
    // NSUM is the third double of the record, after NEXT and PREV, hence the offset of 16.
    testing::put_f64(bytes, (layout.summary_records[0] - 1) * 1024 + 16, n, Endian::Little);
    auto daf = DafFile::from_bytes(bytes);
    ASSERT_TRUE(daf);
    auto records = daf->summary_records();
    ASSERT_TRUE(records);
    auto s = decode_summaries((*records)[0], true);
    if (n <= 25) {
      ASSERT_TRUE(s) << n;
      EXPECT_EQ(s->size(), static_cast<std::size_t>(n));
    } else {
      // The excessive count passes the chain walk and is refused when the summaries are decoded.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind, DafError::Kind::Decode);
      EXPECT_TRUE(s.error().to_string().starts_with("Decode Error: ")) << s.error().to_string();
    }
  }
}

TEST(Daf, SummaryChainAcrossRecordsAndItsFaults) {
  DafWriter w(DafWriter::Kind::Spk);
  w.summaries_per_record = 2;
  for (int i = 0; i < 5; ++i) w.add_spk(i + 1, 0, 1, 2, 0, 1, {double(i)});
  DafLayout layout;
  const auto bytes = w.bytes(&layout);
  // Five arrays at two per record need three summary records. Each is followed by its name record,
  // which is why the numbers go up in twos.
  ASSERT_EQ(layout.summary_records, (std::vector<std::uint32_t>{2, 4, 6}));
  {
    auto daf = DafFile::from_bytes(bytes);
    auto records = daf->summary_records();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ((*records)[1].next(), 6.0);
    EXPECT_EQ((*records)[1].prev(), 2.0);
  }
  {  // NEXT of the last record points back to the first
    auto b = bytes;
    // Byte 5 * 1024 is the start of record 6, the last in the chain, and its first double is NEXT.
    testing::put_f64(b, 5 * 1024, 2.0, Endian::Little);
    auto records = DafFile::from_bytes(b)->summary_records();
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().to_string(),
              "Invalid Format: Summary record chain returns to record 2 and never ends");
  }
  {  // NEXT past the end of the file
    auto b = bytes;
    testing::put_f64(b, 5 * 1024, 400.0, Endian::Little);
    auto records = DafFile::from_bytes(b)->summary_records();
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().to_string(),
              "Invalid Format: Record 400 at offset 408576..409600 exceeds file size " +
                  std::to_string(b.size()));
  }
  {  // NaN and negative NEXT end the chain
    for (double next : {std::nan(""), -5.0}) {
      auto b = bytes;
      // This patches record 2, the first in the chain, so the walk stops after one record although
      // the file still holds the other two.
      testing::put_f64(b, 1 * 1024, next, Endian::Little);
      auto records = DafFile::from_bytes(b)->summary_records();
      ASSERT_TRUE(records);
      EXPECT_EQ(records->size(), 1u);
    }
  }
}

TEST(Daf, OpensFromAPathAndReportsIoErrors) {
  const auto path = testing::scratch_path("daf_open.bsp");
  three_arrays(Endian::Little).write(path);
  auto daf = DafFile::open_path(path);
  ASSERT_TRUE(daf) << daf.error().to_string();
  EXPECT_EQ(daf->size(), std::filesystem::file_size(path));
  // FREE is the first unused address, so FREE - 1 is the last word written: the single 42.0 of the
  // third array.
  auto words = daf->read_words(daf->file_record().free - 1, daf->file_record().free - 1);
  ASSERT_TRUE(words);
  EXPECT_EQ(words->at(0), 42.0);

  auto missing = DafFile::open_path(path.string() + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DafError::Kind::Io);
  EXPECT_EQ(missing.error().to_string(), "IO Error: No such file or directory");

  const auto empty = testing::scratch_path("empty.bsp");
  { std::ofstream(empty).flush(); }
  EXPECT_EQ(error_text(DafFile::open_path(empty)),
            "Invalid Format: File is smaller than one DAF record (1024 bytes).");
  // A directory exists but cannot be read as a file, so this must come back as an I/O error and
  // not as a format error.
  EXPECT_EQ(DafFile::open_path(empty.parent_path()).error().kind, DafError::Kind::Io);
}

}  // namespace
}  // namespace korvanis::kernels
