// Kernel files come from the network and from callers: every malformed file
// below must be refused with its error, never crash or read out of bounds
// (this table also runs under ASan and UBSan).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "kernels/bpc.h"
#include "kernels/spk.h"
#include "support/daf_writer.h"

namespace korvanis::kernels {
namespace {

using testing::ChebRecord;
using testing::DafLayout;
using testing::DafWriter;
using testing::Endian;
using testing::kDay;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A file and its layout, ready to be broken.
struct Built {
  std::vector<std::uint8_t> bytes;
  // Taken when the file was written and not updated by the patches, so it gives the original
  // positions even after an address in the summary has been changed.
  DafLayout layout;
  // Patches must write in the byte order of the file; otherwise they would plant a different
  // number from the one the case names.
  Endian endian;

  // Word `i` counted from the end of array `a` (0 is its last word: N).
  void set_trailer(std::size_t i, double v, std::size_t a = 0) {
    // In a type 2 array, word 1 from the end is the record size. In a type 13 array it is the
    // degree.
    testing::put_f64(bytes, testing::word_offset(layout.addresses[a].second - i), v, endian);
  }
  void set_word(std::size_t i, double v, std::size_t a = 0) {
    // Here `i` counts from 0 at the array's first word. In a type 2 array words 0 and 1 are the
    // midpoint and radius of record 0, and those of record 1 follow one record size later.
    testing::put_f64(bytes, testing::word_offset(layout.addresses[a].first + i), v, endian);
  }
  // Summary integer k (SPK: 4 start, 5 end; PCK: 3 start, 4 end) of array `a`.
  void set_summary_int(std::size_t k, std::int32_t v, std::size_t a = 0) {
    // The integers follow the two doubles of the summary, hence 16 bytes plus 4 for each integer.
    // Integer 5 sits at byte 36. The lookup uses the first summary record, so `a` must be an array
    // listed there.
    testing::put_i32(bytes, testing::summary_offset(layout.summary_records[0], a) + 16 + 4 * k, v, endian);
  }
};

std::vector<double> coeffs(std::size_t n) {
  std::vector<double> c(n);
  for (std::size_t k = 0; k < n; ++k) c[k] = 1.0 / static_cast<double>(k + 1);
  return c;
}

// Type 2: two records of 13 coefficients (41 words each, 86 words in all).
Built spk_type2(Endian e = Endian::Big) {
  // A record is a midpoint, a radius and three sets of 13 coefficients: 2 + 39 = 41 words. Two
  // records and four trailer words make 86.
  DafWriter w(DafWriter::Kind::Spk, e);
  std::vector<ChebRecord> recs = {{kDay, kDay, coeffs(13), coeffs(13), coeffs(13)},
                                  {3 * kDay, kDay, coeffs(13), coeffs(13), coeffs(13)}};
  // The records are centred on days 1 and 3 with a radius of one day, so together they cover days
  // 0 to 4 without a gap. The array occupies words 385..470, the range quoted in the error texts.
  w.add_spk(399, 3, 1, 2, 0, 4 * kDay, testing::type2_words(0, 2 * kDay, recs));
  Built b{{}, {}, e};
  b.bytes = w.bytes(&b.layout);
  return b;
}

// Type 13: ten states of degree 3 (72 words: states, epochs, degree and count).
Built spk_type13(Endian e = Endian::Little) {
  DafWriter w(DafWriter::Kind::Spk, e);
  // The states are all alike, since the cases need a file that loads and not a plausible orbit.
  // Ten states of 6 words put the epochs at words 60 to 69, which is where the epoch cases patch.
  std::vector<std::array<double, 6>> states(10, {1, 2, 3, 4, 5, 6});
  std::vector<double> epochs;
  // Epochs are 100 s apart, so state 7 is at 700. Setting it to 550 puts it before state 6, at
  // 600, and the order breaks exactly there.
  for (int i = 0; i < 10; ++i) epochs.push_back(i * 100.0);
  w.add_spk(2000001, 10, 1, 13, 0, 900, testing::type13_words(states, epochs, 3));
  Built b{{}, {}, e};
  b.bytes = w.bytes(&b.layout);
  return b;
}

// Binary PCK type 2: two records of 5 coefficients (17 words each, 38 in all).
Built pck_type2(Endian e = Endian::Little, std::size_t n = 5) {
  // The coefficient count is a parameter so that the limit can be tested from both sides: 32 must
  // load and 33 must be refused.
  DafWriter w(DafWriter::Kind::Pck, e);
  std::vector<ChebRecord> recs = {{kDay, kDay, coeffs(n), coeffs(n), coeffs(n)},
                                  {3 * kDay, kDay, coeffs(n), coeffs(n), coeffs(n)}};
  // With n = 5 a record has 2 + 15 = 17 words, so the array has 2 * 17 + 4 = 38 words at 385..422.
  w.add_pck(3000, 17, 2, 0, 4 * kDay, testing::type2_words(0, 2 * kDay, recs));
  Built b{{}, {}, e};
  b.bytes = w.bytes(&b.layout);
  return b;
}

// One malformed file: `pck` selects the loader, `make` builds the file when the test runs, and
// `text` is the complete error message, compared word for word.
struct Case {
  const char* name;
  bool pck;
  std::function<Built()> make;
  std::string text;
};

// Segment errors end with the pair they concern, so a message leads to the segment at fault.
// Errors about the file as a whole, such as a broken chain, carry no such suffix.
const std::string kEarth = " (target=399, center=3)";
const std::string kCeres = " (target=2000001, center=10)";
const std::string kItrf = " (frame=3000, reference=17)";

std::vector<Case> cases() {
  // Each helper turns a patch into a builder that writes a new file and breaks it. The patch is
  // captured by value, because the builder runs after this function has returned. Cases that set
  // word 41 or 42 hit the midpoint or radius of record 1.
  auto t2 = [](auto patch) { return [patch] { Built b = spk_type2(); patch(b); return b; }; };
  // A window of degree d spans (d + 1) / 2 states: degree 21 needs 11, one more than the ten
  // present. A count of 12 states would need 12 * 7 + 2 = 86 words, more than the array's 72.
  auto t13 = [](auto patch) { return [patch] { Built b = spk_type13(); patch(b); return b; }; };
  // Word 18 is the radius of record 1, as each record has 17 words here. Three records would need
  // at least 51 words, more than the 38 present.
  auto pck = [](auto patch) { return [patch] { Built b = pck_type2(); patch(b); return b; }; };
  // Type 2 counts are stored as doubles and reported as signed 64-bit integers: NaN becomes 0, and
  // values that are too large stop at 9223372036854775807. The expected texts therefore show the
  // converted number and not the stored one.
  const std::string two = "Invalid Format: Type 2 ";
  // Type 13 counts are reported as unsigned 64-bit integers instead, so 1e30 appears as
  // 18446744073709551615, while NaN again becomes 0.
  const std::string thirteen = "Invalid Format: ";
  // Checks run from the outside in: chain, summaries, word range, file size, trailer, then
  // records. An end of 384 with a start of 385 still counts as a range, an empty one, so it fails
  // later for having 0 words, while an end of 300 is no range at all. Cutting the file to 3 * 1024
  // + 512 = 3584 bytes leaves the summary intact but ends inside the array, whose bytes are
  // 3072..3760. Summary 25 would start at byte 24 + 25 * 40 = 1024, just past its record.
  return {
      // File level.
      {"truncated data", false, t2([](Built& b) { b.bytes.resize(3 * 1024 + 512); }),
       "Invalid Format: Array range 385..470 (bytes 3072..3760) exceeds file size 3584"},
      {"end address past the file", false, t2([](Built& b) { b.set_summary_int(5, 1 << 30); }),
       "Invalid Format: Array range 385..1073741824 (bytes 3072..8589934592) exceeds file size 4096"},
      {"start address 0", false, t2([](Built& b) { b.set_summary_int(4, 0); }),
       "Invalid Format: SPK segment" + kEarth + " has word range 0..470, which is not a range"},
      {"negative start address", false, t2([](Built& b) { b.set_summary_int(4, -7); }),
       "Invalid Format: SPK segment" + kEarth + " has word range -7..470, which is not a range"},
      {"end before start", false, t2([](Built& b) { b.set_summary_int(5, 300); }),
       "Invalid Format: SPK segment" + kEarth + " has word range 385..300, which is not a range"},
      {"summary chain loops", false,
       t2([](Built& b) { testing::put_f64(b.bytes, 1024, 2.0, b.endian); }),
       "Invalid Format: Summary record chain returns to record 2 and never ends"},
      {"summary chain leaves the file", false,
       t2([](Built& b) { testing::put_f64(b.bytes, 1024, 5.0, b.endian); }),
       "Invalid Format: Record 5 at offset 4096..5120 exceeds file size 4096"},
      {"26 summaries in a record", false,
       t2([](Built& b) { testing::put_f64(b.bytes, 1024 + 16, 26.0, b.endian); }),
       "Decode Error: short read: summary 25 needs 8 bytes at offset 1024 of a 1024-byte summary record"},
      // Type 2 segments.
      {"three words", false, t2([](Built& b) { b.set_summary_int(5, 387); }),
       two + "segment has 3 words; at least 4 are needed" + kEarth},
      {"no words", false, t2([](Built& b) { b.set_summary_int(5, 384); }),
       two + "segment has 0 words; at least 4 are needed" + kEarth},
      {"no records", false, t2([](Built& b) { b.set_trailer(0, 0); }),
       two + "segment has 0 records; at least 1 is needed" + kEarth},
      {"negative record count", false, t2([](Built& b) { b.set_trailer(0, -3); }),
       two + "segment has -3 records; at least 1 is needed" + kEarth},
      {"NaN record count", false, t2([](Built& b) { b.set_trailer(0, kNaN); }),
       two + "segment has 0 records; at least 1 is needed" + kEarth},
      {"more records than words", false, t2([](Built& b) { b.set_trailer(0, 3); }),
       two + "segment has 3 records of 41 words, more than its 86 words hold" + kEarth},
      {"huge record count", false, t2([](Built& b) { b.set_trailer(0, 1e300); }),
       two + "segment has 9223372036854775807 records of 41 words, more than its 86 words hold" + kEarth},
      {"record without coefficients", false, t2([](Built& b) { b.set_trailer(1, 4); }),
       two + "record size 4 holds no coefficients (at least 5 words are needed)" + kEarth},
      {"negative record size", false, t2([](Built& b) { b.set_trailer(1, -41); }),
       two + "record size -41 holds no coefficients (at least 5 words are needed)" + kEarth},
      {"huge record size", false, t2([](Built& b) { b.set_trailer(1, 1e20); }),
       two + "segment has 2 records of 9223372036854775807 words, more than its 86 words hold" + kEarth},
      {"zero radius", false, t2([](Built& b) { b.set_word(41 + 1, 0.0); }),
       two + "record 1 has midpoint 259200 and radius 0; the midpoint must be finite and the radius positive" + kEarth},
      {"negative radius", false, t2([](Built& b) { b.set_word(1, -kDay); }),
       two + "record 0 has midpoint 86400 and radius -86400; the midpoint must be finite and the radius positive" + kEarth},
      {"NaN radius", false, t2([](Built& b) { b.set_word(1, kNaN); }),
       two + "record 0 has midpoint 86400 and radius NaN; the midpoint must be finite and the radius positive" + kEarth},
      {"infinite midpoint", false, t2([](Built& b) { b.set_word(41, -INFINITY); }),
       two + "record 1 has midpoint -inf and radius 86400; the midpoint must be finite and the radius positive" + kEarth},
      // Type 13 segments.
      {"type 13 one word", false, t13([](Built& b) { b.set_summary_int(5, 385); }),
       thirteen + "Type 13 segment has 1 words; at least 2 are needed" + kCeres},
      {"type 13 even degree", false, t13([](Built& b) { b.set_trailer(1, 4); }),
       thirteen + "Type 13 degree must be odd, got 4" + kCeres},
      {"type 13 NaN degree", false, t13([](Built& b) { b.set_trailer(1, kNaN); }),
       thirteen + "Type 13 degree must be odd, got 0" + kCeres},
      {"type 13 no states", false, t13([](Built& b) { b.set_trailer(0, 0); }),
       thirteen + "Not enough states for degree 3" + kCeres},
      {"type 13 degree above the states", false, t13([](Built& b) { b.set_trailer(1, 21); }),
       thirteen + "Not enough states for degree 21" + kCeres},
      {"type 13 huge degree", false, t13([](Built& b) { b.set_trailer(1, 1e30); }),
       thirteen + "Not enough states for degree 18446744073709551615" + kCeres},
      {"type 13 more states than words", false, t13([](Built& b) { b.set_trailer(0, 12); }),
       thirteen + "Type 13 segment has 12 states but only 72 words" + kCeres},
      {"type 13 huge state count", false, t13([](Built& b) { b.set_trailer(0, 1e30); }),
       thirteen + "Type 13 segment has 18446744073709551615 states but only 72 words" + kCeres},
      {"type 13 window above 64 nodes", false,
       [] {
         DafWriter w(DafWriter::Kind::Spk);
         // Degree 65 needs 33 states. Forty are supplied so that the file passes the check for too
         // few states and reaches the limit on the window.
         std::vector<std::array<double, 6>> states(40, {1, 2, 3, 4, 5, 6});
         std::vector<double> epochs;
         for (int i = 0; i < 40; ++i) epochs.push_back(i);
         w.add_spk(2000001, 10, 1, 13, 0, 39, testing::type13_words(states, epochs, 65));
         // The layout stays empty because nothing is patched afterwards: the degree itself is what
         // must be refused.
         return Built{w.bytes(), {}, Endian::Little};
       },
       thirteen + "Hermite window too large: 66" + kCeres},
      {"type 13 NaN epoch", false, t13([](Built& b) { b.set_word(60 + 4, kNaN); }),
       thirteen + "Type 13 epochs are not finite and strictly increasing at state 4" + kCeres},
      {"type 13 epochs out of order", false, t13([](Built& b) { b.set_word(60 + 7, 550.0); }),
       thirteen + "Type 13 epochs are not finite and strictly increasing at state 7" + kCeres},
      // Binary PCK type 2 segments.
      {"pck truncated", true, pck([](Built& b) { b.bytes.resize(3 * 1024 + 100); }),
       "Invalid Format: Array range 385..422 (bytes 3072..3376) exceeds file size 3172"},
      {"pck start address 0", true, pck([](Built& b) { b.set_summary_int(3, 0); }),
       "Invalid Format: BPC segment" + kItrf + " has word range 0..422, which is not a range"},
      {"pck three words", true, pck([](Built& b) { b.set_summary_int(4, 387); }),
       "Invalid Format: BPC type 2 segment has 3 words; at least 4 are needed" + kItrf},
      {"pck no records", true, pck([](Built& b) { b.set_trailer(0, 0); }),
       "Invalid Format: BPC type 2 segment has no records" + kItrf},
      {"pck negative record count", true, pck([](Built& b) { b.set_trailer(0, -2); }),
       "Invalid Format: BPC type 2 segment has no records" + kItrf},
      {"pck record size 1", true, pck([](Built& b) { b.set_trailer(1, 1); }),
       "Invalid Format: BPC type 2 record size 1 cannot hold a midpoint and a radius" + kItrf},
      {"pck more records than words", true, pck([](Built& b) { b.set_trailer(0, 3); }),
       "Invalid Format: BPC type 2 segment has 3 records of 17 words, more than its 38 words hold" + kItrf},
      {"pck huge record size", true, pck([](Built& b) { b.set_trailer(1, 1e300); }),
       "Invalid Format: BPC type 2 segment has 2 records of 18446744073709551615 words, more than its 38 words hold" + kItrf},
      {"pck zero radius", true, pck([](Built& b) { b.set_word(18, 0.0); }),
       "Invalid Format: BPC type 2 record 1 has midpoint 259200 and radius 0; the midpoint must be finite and the radius positive" + kItrf},
      {"pck 33 coefficients", true, [] { return pck_type2(Endian::Big, 33); },
       "Invalid Format: BPC Chebyshev coefficient count 33 exceeds MAX_CHEBYSHEV_COEFFS" + kItrf},
      {"pck loop", true, pck([](Built& b) { testing::put_f64(b.bytes, 1024, 2.0, b.endian); }),
       "Invalid Format: Summary record chain returns to record 2 and never ends"},
  };
}

TEST(MalformedKernels, EachIsRefusedWithItsError) {
  for (const Case& c : cases()) {
    const Built b = c.make();
    auto daf = DafFile::from_bytes(b.bytes);
    // Opening must succeed even for the broken files. The container checks just the file record at
    // this point; the chain, the summaries and the segments are read by load_daf, which is where
    // the refusal is expected.
    ASSERT_TRUE(daf) << c.name << ": " << daf.error().to_string();
    std::string got;
    if (c.pck) {
      auto file = BpcSet::load_daf(std::move(*daf));
      // No case expects the text "loaded", so a malformed file that is accepted fails the
      // comparison below and is reported under its case name.
      got = file ? "loaded" : file.error().to_string();
    } else {
      auto file = SPKSet::load_daf(std::move(*daf));
      got = file ? "loaded" : file.error().to_string();
    }
    EXPECT_EQ(got, c.text) << c.name;
  }
}

// Guards the table above: if an unpatched file were refused already, its cases would say nothing
// about the patches. Both byte orders are loaded, since most cases run in one order only.
TEST(MalformedKernels, UnbrokenBaseFilesLoad) {
  for (Endian e : {Endian::Little, Endian::Big}) {
    EXPECT_TRUE(SPKSet::load_daf(*DafFile::from_bytes(spk_type2(e).bytes)));
    EXPECT_TRUE(SPKSet::load_daf(*DafFile::from_bytes(spk_type13(e).bytes)));
    EXPECT_TRUE(BpcSet::load_daf(*DafFile::from_bytes(pck_type2(e).bytes)));
    // 32 coefficients is the largest count accepted, the counterpart of the refused case with 33.
    EXPECT_TRUE(BpcSet::load_daf(*DafFile::from_bytes(pck_type2(e, 32).bytes)));
  }
}

}  // namespace
}  // namespace korvanis::kernels
