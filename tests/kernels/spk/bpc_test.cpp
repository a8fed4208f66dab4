// Binary PCK: loading, precedence of overlapping segments (the last loaded
// wins), coverage bounds and the Chebyshev angles and rates.
#include <gtest/gtest.h>

#include <cmath>

#include "kernels/bpc.h"
#include "support/daf_writer.h"

namespace korvanis::kernels {
namespace {

using testing::ChebRecord;
using testing::DafWriter;
using testing::Endian;
using testing::kDay;
using testing::kJ2000;

// One record over [start_day, start_day + days] with the given angle coefficients.
std::vector<double> angle_words(double start_day, double days, std::vector<double> a1,
                                std::vector<double> a2, std::vector<double> a3) {
  // The single record gets its midpoint at start + days / 2 and a radius of days / 2, so it covers
  // exactly the requested span. For start 5 and 15 days that is a midpoint of 12.5 days and a
  // radius of 7.5 days, both turned into seconds by kDay.
  return testing::type2_words(start_day * kDay, days * kDay,
                              {{(start_day + days / 2) * kDay, days / 2 * kDay, a1, a2, a3}});
}

// Takes the path a loaded kernel takes, but from bytes in memory: container first, then the PCK
// segments. A failure of either step is recorded here, because gtest's ASSERT macros cannot be
// used in a function that returns a value.
LoadedBpcFile load(const DafWriter& w) {
  auto daf = DafFile::from_bytes(w.bytes());
  EXPECT_TRUE(daf);
  auto file = BpcSet::load_daf(std::move(*daf));
  EXPECT_TRUE(file) << file.error().to_string();
  return std::move(*file);
}

TEST(Bpc, AnglesAndRatesOfAFittedRotation) {
  // Earth-like rotation: a linear angle plus a slow wobble, fitted per 8-day record.
  auto angles = [](double et) {
    return std::array<double, 3>{1e-3 * std::sin(et / 1e6), 0.4 + 2e-4 * std::cos(et / 3e6),
                                 7.292115e-5 * et + 1.0};
  };
  for (Endian e : {Endian::Little, Endian::Big}) {
    DafWriter w(DafWriter::Kind::Pck, e);
    const double init = -80 * kDay;
    // Twenty records of 8 days give 160 days, so the segment runs from day -80 to day +80, the
    // same span the loop below samples.
    w.add_pck(3000, 17, 2, init, init + 20 * 8 * kDay,
              testing::type2_words(init, 8 * kDay, testing::fit_records(init, 8 * kDay, 20, 14, angles)));
    w.add_pck(31008, 1, 3, 0, 1, {1, 2, 3, 4, 5});  // not type 2: skipped silently
    const BpcSet set = bpc_set_absorb_file(load(w));
    // One pair, not two: the type 3 segment for 31008 leaves no entry behind.
    ASSERT_EQ(set.pair_count(), 1u);
    const BpcSegmentList* earth = set.find(3000, 17);
    ASSERT_NE(earth, nullptr);
    EXPECT_EQ(earth->segments[0].record_count(), 20u);
    EXPECT_EQ(earth->segments[0].intlen(), 8 * kDay);
    // A step of 1.37 days does not divide the 8-day records, so the samples fall at varying places
    // inside them.
    for (double d = -80; d <= 80; d += 1.37) {
      // The expected angles use the time converted from the same rounded MJD that the lookup
      // receives, so rounding in kJ2000 + d does not count as an error.
      const double et = et_from_mjd(kJ2000 + d);
      auto a = bpc_chebyshev_angles(*earth, kJ2000 + d);
      ASSERT_TRUE(a);
      const auto want = angles(et);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR((*a)[i], want[i], 1e-12);
      // Elements 3 to 5 are the time derivatives of elements 0 to 2, per second: d/dt of 1e-3
      // sin(et / 1e6) is 1e-9 cos(et / 1e6).
      EXPECT_NEAR((*a)[3], 1e-9 * std::cos(et / 1e6), 1e-16);
      EXPECT_NEAR((*a)[4], -2e-4 / 3e6 * std::sin(et / 3e6), 1e-16);
      EXPECT_NEAR((*a)[5], 7.292115e-5, 1e-16);
    }
  }
}

TEST(Bpc, CoverageBoundsAreInclusive) {
  DafWriter w(DafWriter::Kind::Pck);
  // Midpoint and radius are both one day, so the first angle is 1 + 0.5 s: 0.5 at the start, 1.5
  // at the end, with a rate of 0.5 / kDay per second.
  w.add_pck(3000, 17, 2, 0, 2 * kDay, angle_words(0, 2, {1, 0.5}, {2, 0}, {3, 0}));
  const BpcSet set = bpc_set_absorb_file(load(w));
  const BpcSegmentList& list = *set.find(3000, 17);
  EXPECT_TRUE(bpc_chebyshev_angles(list, kJ2000));
  EXPECT_TRUE(bpc_chebyshev_angles(list, kJ2000 + 2));
  // One microsecond outside is about 1.2e-11 day, still more than the spacing of doubles near MJD
  // 51544 (about 7.3e-12), so the sums do differ from the bounds.
  const double before = kJ2000 - 1e-6 / kDay, after = kJ2000 + 2 + 1e-6 / kDay;
  EXPECT_EQ(bpc_chebyshev_angles(list, before).error(), (BpcOutOfCoverage{3000, 17, before}));
  EXPECT_EQ(bpc_chebyshev_angles(list, after).error(), (BpcOutOfCoverage{3000, 17, after}));
  // s = (et - MID) / RADIUS: -1 at the start, +1 at the end.
  EXPECT_EQ(*bpc_chebyshev_angles(list, kJ2000), (std::array<double, 6>{0.5, 2, 3, 0.5 / kDay, 0, 0}));
  EXPECT_EQ(*bpc_chebyshev_angles(list, kJ2000 + 2), (std::array<double, 6>{1.5, 2, 3, 0.5 / kDay, 0, 0}));
}

TEST(Bpc, LaterSegmentsWinInAFileAndAcrossFiles) {
  DafWriter first(DafWriter::Kind::Pck);
  first.add_pck(3000, 17, 2, 0, 10 * kDay, angle_words(0, 10, {1}, {1}, {1}));
  // Days 5 to 10 are covered by both segments. Day 7 must therefore give the later one's value, 2,
  // while day 3 lies only in the first and gives 1.
  first.add_pck(3000, 17, 2, 5 * kDay, 20 * kDay, angle_words(5, 15, {2}, {2}, {2}));
  BpcSet set = bpc_set_absorb_file(load(first));
  EXPECT_EQ((*bpc_chebyshev_angles(*set.find(3000, 17), kJ2000 + 7))[0], 2.0);
  EXPECT_EQ((*bpc_chebyshev_angles(*set.find(3000, 17), kJ2000 + 3))[0], 1.0);

  DafWriter second(DafWriter::Kind::Pck, Endian::Big);
  second.add_pck(3000, 17, 2, 6 * kDay, 8 * kDay, angle_words(6, 2, {3}, {3}, {3}));
  second.add_pck(31008, 1, 2, 0, kDay, angle_words(0, 1, {4}, {4}, {4}));
  // Appending merges the 3000/17 segment into the existing list and adds 31008/1 as a second pair.
  // Day 7 now lies in three segments and gives 3; day 9 is outside the new one and falls back to
  // 2.
  bpc_set_append_file(set, load(second));
  EXPECT_EQ(set.pair_count(), 2u);
  const BpcSegmentList& earth = *set.find(3000, 17);
  EXPECT_EQ(earth.segments.size(), 3u);
  EXPECT_EQ((*bpc_chebyshev_angles(earth, kJ2000 + 7))[0], 3.0);
  EXPECT_EQ((*bpc_chebyshev_angles(earth, kJ2000 + 9))[0], 2.0);
  EXPECT_EQ((*bpc_chebyshev_angles(earth, kJ2000 + 3))[0], 1.0);
  EXPECT_EQ((*bpc_chebyshev_angles(*set.find(31008, 1), kJ2000 + 0.5))[1], 4.0);
}

TEST(Bpc, CoefficientCounts) {
  // One coefficient: constant angles and zero rates; none: all zeros; 32 is the most.
  DafWriter w(DafWriter::Kind::Pck);
  w.add_pck(1, 17, 2, 0, 2 * kDay, angle_words(0, 2, {0.25}, {-0.5}, {4}));
  w.add_pck(2, 17, 2, 0, 2 * kDay, angle_words(0, 2, {}, {}, {}));
  std::vector<double> c(32);
  // The coefficients are powers of two down to 2^-19, so their sum is exact in a double and can be
  // compared with EXPECT_EQ.
  for (std::size_t k = 0; k < 32; ++k) c[k] = 1.0 / static_cast<double>(1u << (k % 20));
  w.add_pck(3, 17, 2, 0, 2 * kDay, angle_words(0, 2, c, c, c));
  const BpcSet set = bpc_set_absorb_file(load(w));
  EXPECT_EQ(*bpc_chebyshev_angles(*set.find(1, 17), kJ2000 + 0.3),
            (std::array<double, 6>{0.25, -0.5, 4, 0, 0, 0}));
  EXPECT_EQ(*bpc_chebyshev_angles(*set.find(2, 17), kJ2000 + 0.3), (std::array<double, 6>{}));
  // At s = 1 every T_k is 1 and dT_k/ds = k^2.
  auto a = bpc_chebyshev_angles(*set.find(3, 17), kJ2000 + 2);
  ASSERT_TRUE(a);
  double sum = 0, rate = 0;
  for (std::size_t k = 0; k < 32; ++k) {
    sum += c[k];
    rate += c[k] * static_cast<double>(k * k);
  }
  EXPECT_EQ((*a)[0], sum);
  // The rate by s is divided by the radius, here one day. That division may round differently,
  // hence the looser comparison.
  EXPECT_DOUBLE_EQ((*a)[3], rate / kDay);
}

TEST(Bpc, OnlyDafPckFilesLoad) {
  DafWriter w(DafWriter::Kind::Pck);
  w.add_pck(3000, 17, 2, 0, 2 * kDay, angle_words(0, 2, {1}, {1}, {1}));
  // The container accepts this identification, so the refusal has to come from BpcSet; the segment
  // itself is still a valid PCK one.
  w.locidw = "DAF/SPK ";
  auto file = BpcSet::load_daf(*DafFile::from_bytes(w.bytes()));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), "Invalid Format: Expected DAF/PCK, got DAF/SPK ");

  const auto path = testing::scratch_path("earth.bpc");
  w.locidw = "DAF/PCK ";
  w.write(path);
  auto from_path = BpcSet::load_file(path);
  ASSERT_TRUE(from_path) << from_path.error().to_string();
  EXPECT_EQ(from_path->summaries.size(), 1u);
  EXPECT_EQ(BpcSet::load_file(path.string() + ".none").error().kind, DafError::Kind::Io);
}

}  // namespace
}  // namespace korvanis::kernels
