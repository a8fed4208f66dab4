// SPK segments and the kernel set: exact polynomials, byte-order twins,
// direct, reversed and barycentric routes, coverage rules, the Chebyshev
// boundary tolerance, Hermite windows and ecliptic segments.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/daf_writer.h"
#include "coords/frame.h"
#include "kernels/spk.h"
#include "text/fault.h"

namespace korvanis::kernels {
namespace {

using testing::ChebRecord;
using testing::DafWriter;
using testing::Endian;
using testing::kDay;
using testing::kJ2000;
using coords::kCosObliquity;
using coords::kSinObliquity;

// Power-series coefficients per axis with small dyadic values.
std::vector<double> poly(std::size_t n, double seed) {
  // Coefficient k is seed·((7k+3) mod 11) − 5 + k/2. With seed 1 the first three are 3 − 5 = −2,
  // 10 − 5 + 0.5 = 5.5 and 6 − 5 + 1 = 2. Whole seeds give multiples of one half, so evaluation at
  // quarters of a record stays exact in a double, and the tests below can compare with ==.
  std::vector<double> p(n);
  for (std::size_t k = 0; k < n; ++k) p[k] = seed * static_cast<double>((k * 7 + 3) % 11) - 5.0 + 0.5 * k;
  return p;
}

double horner(const std::vector<double>& p, double s) {
  double v = 0;
  // The test k-- > 0 compares first and decrements afterwards, so the body sees n − 1 down to 0
  // without the unsigned index wrapping. An empty list gives 0.
  for (std::size_t k = p.size(); k-- > 0;) v = v * s + p[k];
  return v;
}

double horner_derivative(const std::vector<double>& p, double s) {
  double v = 0;
  // Stops after k = 1, because the constant term has no derivative; a list of one coefficient
  // gives 0. For {−2, 5.5, 2} at 0.5 the steps are 4, then 4·0.5 + 5.5 = 7.5.
  for (std::size_t k = p.size(); k-- > 1;) v = v * s + static_cast<double>(k) * p[k];
  return v;
}

// Records of two days each from J2000, every record the same polynomial in s.
std::vector<double> polynomial_segment(const std::array<std::vector<double>, 3>& p,
                                       std::size_t records) {
  std::vector<ChebRecord> recs;
  for (std::size_t j = 0; j < records; ++j) {
    // Record j has its midpoint at day 2j + 1 and a radius of one day, so it spans days 2j to 2j +
    // 2 and s runs from −1 to 1. Since every record repeats the polynomial, the curve jumps from
    // its value at s = 1 to its value at s = −1 on a shared boundary, which shows which record
    // answered there.
    recs.push_back({(2.0 * j + 1) * kDay, kDay, testing::power_to_chebyshev(p[0]),
                    testing::power_to_chebyshev(p[1]), testing::power_to_chebyshev(p[2])});
  }
  return testing::type2_words(0.0, 2 * kDay, recs);
}

// Takes a kernel image through the three stages of a load: parse the container, read the segments,
// build the set. The checks are EXPECT rather than ASSERT because ASSERT needs a function
// returning void. The streamed text is evaluated only on failure, so error() is not called on a
// success.
SPKSet absorb(const std::vector<std::uint8_t>& bytes) {
  auto daf = DafFile::from_bytes(bytes);
  EXPECT_TRUE(daf) << daf.error().to_string();
  auto file = SPKSet::load_daf(std::move(*daf));
  EXPECT_TRUE(file) << file.error().to_string();
  return spk_set_absorb_file(std::move(*file));
}

// Positions built from dyadic polynomials add up exactly; velocities carry the
// rounding of one division by the record radius per segment.
void expect_same_state(const State& a, const State& b) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i], b[i]) << i;
  // Doubles just under 0.01 are about 1.7e-18 apart, so the margin amounts to a few units in the
  // last place.
  for (int i = 3; i < 6; ++i) EXPECT_NEAR(a[i], b[i], 1e-17) << i;  // velocities below 0.01
}

State negated(State s) {
  // A zero component becomes −0.0, which still compares equal to 0.0, so exact comparisons of
  // negated states hold.
  for (double& v : s) v = -v;
  return s;
}

// Evaluates three records at dyadic offsets in both byte orders, and compares bit for bit with
// Horner evaluation of the power series that the Chebyshev coefficients came from.
TEST(SpkType2, ExactPolynomialsForEveryCoefficientCount) {
  for (std::size_t n : {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21}) {
    const std::array<std::vector<double>, 3> p = {poly(n, 1), poly(n, 2), poly(n, 3)};
    for (Endian e : {Endian::Little, Endian::Big}) {
      DafWriter w(DafWriter::Kind::Spk, e);
      w.add_spk(399, 3, 1, 2, 0.0, 6 * kDay, polynomial_segment(p, 3));
      const SPKSet set = absorb(w.bytes());
      for (std::size_t j = 0; j < 3; ++j) {
        for (double s : {-1.0, -0.5, -0.25, 0.0, 0.25, 0.5, 1.0}) {
          // The midpoint of record j plus s days: j = 1 and s = −0.5 give J2000 + 2.5. These sums
          // are exact, so the reader recovers the same s.
          const double mjd = kJ2000 + 2.0 * j + 1 + s;
          auto state = set.state(399, 3, mjd);
          ASSERT_TRUE(state) << state.error().to_string();
          // A record's end is the next record's start.
          const double at = (s == 1.0 && j < 2) ? -1.0 : s;
          for (int a = 0; a < 3; ++a) {
            EXPECT_EQ((*state)[a], horner(p[a], at)) << n << " " << s;
            // The derivative by s becomes a rate per second through the record radius of one day.
            // It is written as a product with 1/kDay because dividing by kDay could round
            // differently, and the comparison is exact.
            EXPECT_EQ((*state)[a + 3], (1.0 / kDay) * horner_derivative(p[a], at)) << n << " " << s;
          }
        }
      }
    }
  }
}

TEST(SpkType2, FittedCircularOrbitAcrossRecords) {
  // A circular orbit of 1 AU radius, 16-day records, 13 coefficients.
  const double r = 149597870.7, w = 2 * std::numbers::pi / (365.25 * kDay);
  auto orbit = [&](double et) {
    return std::array<double, 3>{r * std::cos(w * et), r * std::sin(w * et) * 0.9, r * std::sin(w * et) * 0.4};
  };
  DafWriter writer(DafWriter::Kind::Spk);
  // The records start 64 days before J2000, so negative times are covered too; 40 records of 16
  // days end at day 576.
  const double init = -64 * kDay;
  writer.add_spk(3, 0, 1, 2, init, init + 40 * 16 * kDay,
                 testing::type2_words(init, 16 * kDay, testing::fit_records(init, 16 * kDay, 40, 13, orbit)));
  const SPKSet set = absorb(writer.bytes());
  // A step of 3.7 days does not divide the 16-day record length, so the samples fall at varying
  // places inside the records. The last one is day 572.4.
  for (double d = -64; d <= 576; d += 3.7) {
    const double et = d * kDay;
    auto s = set.state(3, 0, kJ2000 + d);
    ASSERT_TRUE(s);
    const auto p = orbit(et);
    // Here c is the derivative of r·sin(w·et), which the y and z axes scale by 0.9 and 0.4, and sn
    // is the derivative of r·cos(w·et) for the x axis.
    const double c = std::cos(w * et) * r * w, sn = -std::sin(w * et) * r * w;
    // The fit only approximates the orbit, so these checks have margins: 1e-5 on a radius of about
    // 1.5e8 for positions, 1e-10 for velocities.
    EXPECT_NEAR((*s)[0], p[0], 1e-5);
    EXPECT_NEAR((*s)[1], p[1], 1e-5);
    EXPECT_NEAR((*s)[2], p[2], 1e-5);
    EXPECT_NEAR((*s)[3], sn, 1e-10);
    EXPECT_NEAR((*s)[4], c * 0.9, 1e-10);
    EXPECT_NEAR((*s)[5], c * 0.4, 1e-10);
  }
}

// EMB about the barycentre, Earth and Moon about the EMB: exact polynomials.
DafWriter earth_moon(Endian e) {
  DafWriter w(DafWriter::Kind::Spk, e);
  // The three segments use 13, 11 and 7 coefficients and nine different seeds, so a mix-up of
  // segments or axes changes the result. All of them cover days 0 to 4 in two records.
  w.add_spk(3, 0, 1, 2, 0, 4 * kDay, polynomial_segment({poly(13, 1), poly(13, 2), poly(13, 3)}, 2));
  w.add_spk(399, 3, 1, 2, 0, 4 * kDay, polynomial_segment({poly(11, 4), poly(11, 5), poly(11, 6)}, 2));
  w.add_spk(301, 3, 1, 2, 0, 4 * kDay, polynomial_segment({poly(7, 7), poly(7, 8), poly(7, 9)}, 2));
  return w;
}

TEST(SpkSet, DirectReversedAndBarycentricRoutesAgree) {
  const SPKSet chain = absorb(earth_moon(Endian::Little).bytes());
  const SPKSet chain_big = absorb(earth_moon(Endian::Big).bytes());
  // The same Earth-Moon vector as one direct segment.
  std::array<std::vector<double>, 3> diff;
  for (int a = 0; a < 3; ++a) {
    // Builds Earth minus Moon in the power basis. The Earth series has 11 terms and the Moon
    // series 7, so terms 7 to 10 keep the Earth values; the longer series must be the one
    // subtracted from.
    diff[a] = poly(11, 4.0 + a);
    const auto moon = poly(7, 7.0 + a);
    for (std::size_t k = 0; k < moon.size(); ++k) diff[a][k] -= moon[k];
  }
  DafWriter direct_writer(DafWriter::Kind::Spk);
  direct_writer.add_spk(399, 301, 1, 2, 0, 4 * kDay, polynomial_segment(diff, 2));
  const SPKSet direct = absorb(direct_writer.bytes());

  // Days 0 and 4 are the two ends of the coverage, both of which must answer, and day 2 is the
  // boundary between the records.
  for (double d : {0.0, 0.5, 1.25, 2.0, 3.75, 4.0}) {
    const double mjd = kJ2000 + d;
    auto via_ssb = chain.state(399, 301, mjd);
    ASSERT_TRUE(via_ssb);
    // The chain adds and subtracts the EMB state on the way, while the direct segment never
    // contains it. Positions still match exactly, but velocities are rounded per segment, hence
    // the helper with its margin.
    expect_same_state(*via_ssb, *direct.state(399, 301, mjd));
    expect_same_state(negated(*via_ssb), *direct.state(301, 399, mjd));
    // Swapping target and center within one set must flip the signs and nothing else, so
    // velocities are compared exactly here.
    EXPECT_EQ(negated(*via_ssb), *chain.state(301, 399, mjd));
    EXPECT_EQ(*via_ssb, *chain_big.state(399, 301, mjd));

    auto earth = chain.state(399, 0, mjd);
    auto emb = chain.state(3, 0, mjd);
    auto geo = chain.state(399, 3, mjd);
    ASSERT_TRUE(earth && emb && geo);
    // Two links are combined by plain addition of their components, with no further rounding step.
    for (int i = 0; i < 6; ++i) EXPECT_EQ((*earth)[i], (*emb)[i] + (*geo)[i]);
    EXPECT_EQ(*chain.state(3, 399, mjd), negated(*geo));
    EXPECT_EQ(*chain.state(0, 399, mjd), negated(*earth));
    EXPECT_EQ(*chain.state_relative_to_ssb(399, mjd), *earth);
  }
  // A body relative to itself is zero without a segment being consulted: the set is empty here,
  // and the next line uses an epoch far outside the coverage.
  EXPECT_EQ(*SPKSet().state(399, 399, 60000.0), State{});
  EXPECT_EQ(*chain.state_relative_to_ssb(0, 1e300), State{});
}

TEST(SpkSet, QueryErrors) {
  const SPKSet set = absorb(earth_moon(Endian::Little).bytes());
  // Coverage ends at day 4, so half a day later the lookup fails with the epoch and the stored
  // pair in the error.
  EXPECT_EQ(set.state(399, 3, kJ2000 + 4.5).error(), SpkError::no_coverage(kJ2000 + 4.5, 399, 3));
  // The reversed pair quotes its own pair.
  EXPECT_EQ(set.state(3, 399, kJ2000 - 1).error(), SpkError::no_coverage(kJ2000 - 1, 399, 3));
  // The route is 399 to 3 to 0. The error names the first link that misses, 399 about 3, not the
  // pair that was asked for.
  EXPECT_EQ(set.state(399, 0, kJ2000 + 5).error(), SpkError::no_coverage(kJ2000 + 5, 399, 3));
  // A body with no segments is reported as having no path to 0, the root of the walk, whichever
  // side of the query it stands on.
  EXPECT_EQ(set.state(499, 399, kJ2000).error(), SpkError::no_path(499, 0));
  EXPECT_EQ(set.state(399, 499, kJ2000).error(), SpkError::no_path(499, 0));
}

TEST(SpkSet, DirectPairThatMissesDoesNotFallBackToTheBarycentre) {
  DafWriter w = earth_moon(Endian::Little);
  // Adds a direct pair that covers one day only, next to the chain through 3 that covers four.
  w.add_spk(399, 0, 1, 2, 0, kDay, polynomial_segment({poly(3, 1), poly(3, 1), poly(3, 1)}, 1));
  const SPKSet set = absorb(w.bytes());
  EXPECT_TRUE(set.state(399, 0, kJ2000 + 0.5));
  // The chain could answer at day 3, but the existence of a direct pair settles the route, so the
  // query fails and quotes that pair.
  EXPECT_EQ(set.state(399, 0, kJ2000 + 3).error(), SpkError::no_coverage(kJ2000 + 3, 399, 0));
}

TEST(SpkSet, TheLastLoadedSegmentThatCoversAnswers) {
  // One record with a single coefficient per axis, hence a constant position. For v = 2, start day
  // 5 and 15 days, the midpoint is day 12.5 and the radius 7.5 days, which spans days 5 to 20.
  auto constant = [](double v, double start_day, double days) {
    return testing::type2_words(start_day * kDay, days * kDay,
                                {{(start_day + days / 2) * kDay, days / 2 * kDay, {v}, {v}, {v}}});
  };
  DafWriter first(DafWriter::Kind::Spk);
  first.add_spk(10, 0, 1, 2, 0, 10 * kDay, constant(1, 0, 10));
  // Overlaps the first segment from day 5 to day 10; the values 1 and 2 tell which of them
  // answered.
  first.add_spk(10, 0, 1, 2, 5 * kDay, 20 * kDay, constant(2, 5, 15));
  auto loaded = SPKSet::load_daf(*DafFile::from_bytes(first.bytes()));
  ASSERT_TRUE(loaded);
  SPKSet set = spk_set_absorb_file(std::move(*loaded));
  // Within a file the later segment wins the overlap.
  EXPECT_EQ((*set.state(10, 0, kJ2000 + 3))[0], 1.0);
  EXPECT_EQ((*set.state(10, 0, kJ2000 + 7))[0], 2.0);
  // Day 15 lies beyond the first segment, so the second is the sole candidate.
  EXPECT_EQ((*set.state(10, 0, kJ2000 + 15))[0], 2.0);

  DafWriter second(DafWriter::Kind::Spk);
  second.add_spk(10, 0, 1, 2, 12 * kDay, 30 * kDay, constant(3, 12, 18));
  second.add_spk(5, 0, 1, 2, 0, 30 * kDay, constant(4, 0, 30));
  auto more = SPKSet::load_daf(*DafFile::from_bytes(second.bytes()));
  ASSERT_TRUE(more);
  // Adds a second file to a set already in use; the segments it held before must survive.
  ephemeris_data_add_spk(set, std::move(*more));
  // Counts distinct target and center pairs, not segments: 10 about 0 now has three segments and 5
  // about 0 has one.
  EXPECT_EQ(set.pair_count(), 2u);
  // A later file wins where it covers; the earlier segments answer elsewhere.
  EXPECT_EQ((*set.state(10, 0, kJ2000 + 3))[0], 1.0);
  EXPECT_EQ((*set.state(10, 0, kJ2000 + 7))[0], 2.0);
  // Day 12 is the very start of the new segment and also inside the older one, so the start of a
  // coverage interval is inclusive.
  EXPECT_EQ((*set.state(10, 0, kJ2000 + 12))[0], 3.0);
  EXPECT_EQ((*set.state(10, 0, kJ2000 + 25))[0], 3.0);
  EXPECT_EQ(set.state(10, 0, kJ2000 + 31).error(), SpkError::no_coverage(kJ2000 + 31, 10, 0));
  // Both bodies are known about 0, so the result is the difference 3 − 4 = −1.
  EXPECT_EQ((*set.state(10, 5, kJ2000 + 15))[0], -1.0);

  // A copy indexes its own lists and shares the segments.
  const SPKSet copy = set;
  // The segment pointers are equal while the lists that hold them have different addresses, so a
  // later addition to one set need not disturb the other's lists.
  EXPECT_EQ(copy.find(10, 0)->segments[0], set.find(10, 0)->segments[0]);
  EXPECT_NE(copy.find(10, 0), set.find(10, 0));
  EXPECT_EQ((*copy.state(10, 5, kJ2000 + 15))[0], -1.0);
}

TEST(SpkSet, ChainOfNineHopsHasNoPath) {
  DafWriter w(DafWriter::Kind::Spk);
  for (std::int32_t i = 1; i <= 9; ++i) {
    // Body 1000 + i hangs on the body before it, and the first on 0. Each link is the constant (1,
    // 2, 3), so a route's position counts its hops.
    w.add_spk(1000 + i, i == 1 ? 0 : 999 + i, 1, 2, 0, 2 * kDay,
              polynomial_segment({{{1.0}, {2.0}, {3.0}}}, 1));
  }
  const SPKSet set = absorb(w.bytes());
  // Eight hops are the longest chain that still resolves, giving 8·(1, 2, 3).
  auto eight = set.state_relative_to_ssb(1008, kJ2000 + 1);
  ASSERT_TRUE(eight);
  EXPECT_EQ(*eight, (State{8, 16, 24, 0, 0, 0}));
  // All nine links are present and cover the epoch; the length of the walk alone makes this a
  // missing path.
  EXPECT_EQ(set.state_relative_to_ssb(1009, kJ2000 + 1).error(), SpkError::no_path(1009, 0));
  // Walking down through a center also works: 0 relative to 1003.
  EXPECT_EQ(*set.state(0, 1003, kJ2000 + 1), (State{-3, -6, -9, 0, 0, 0}));
}

TEST(SpkType2, BoundaryToleranceAndOutOfRangeRecords) {
  // One two-day record [J2000, J2000 + 2 d]; the summary claims ten days either side.
  DafWriter w(DafWriter::Kind::Spk);
  const std::array<std::vector<double>, 3> p = {poly(5, 1), poly(5, 2), poly(5, 3)};
  // The wide summary lets epochs outside the record pass the coverage check, so that the range
  // check on the record itself is what answers.
  w.add_spk(399, 3, 1, 2, -10 * kDay, 12 * kDay, polynomial_segment(p, 1));
  const SPKSet set = absorb(w.bytes());
  const double end = kJ2000 + 2, start = kJ2000;
  const State at_end = *set.state(399, 3, end);
  const State at_start = *set.state(399, 3, start);
  double hair_out = end;
  // Doubles near 51546 are 2^-37, about 7.3e-12, days apart. Four steps put the normalized time
  // about 2.9e-11 past 1, and the result must equal the boundary state bit for bit, so the time is
  // clamped rather than extrapolated.
  for (int i = 0; i < 4; ++i) hair_out = std::nextafter(hair_out, 1e9);
  EXPECT_EQ(*set.state(399, 3, hair_out), at_end);
  double hair_before = start;
  for (int i = 0; i < 4; ++i) hair_before = std::nextafter(hair_before, 0.0);
  EXPECT_EQ(*set.state(399, 3, hair_before), at_start);

  // A millionth of a day past the end is beyond round-off and must be refused. Any change to the
  // tolerance has to stay between this step and the four-ulp one above.
  const double far = end + 1e-6;
  auto e = set.state(399, 3, far);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, SpkError::Kind::ChebyshevNormalization);
  EXPECT_EQ(e.error().mjd, far);
  // Normalized time is (et − midpoint)/radius, with both the midpoint and the radius equal to one
  // day here. The expression repeats that order of operations because the comparison is exact.
  EXPECT_EQ(e.error().normalized_time, ((far - kJ2000) * kDay - kDay) / kDay);
  // Three days before the start gives (−3 − 1)/1 = −4; five days after it gives (5 − 1)/1 = 4, the
  // number in the text below.
  EXPECT_EQ(set.state(399, 3, kJ2000 - 3).error().normalized_time, -4.0);
  EXPECT_EQ(set.state(399, 3, kJ2000 + 5).error().to_string(),
            "SPK Chebyshev record normalization out of range at MJD TDB 51549.5: normalized time 4 "
            "lies outside [-1, 1] by more than this library's boundary-round-off tolerance. Either "
            "the segment is malformed or the tolerance is too tight for this kernel's record "
            "layout");
}

TEST(SpkType2, ResolveRecordGivesTheRecordTheSetEvaluates) {
  const SPKSet set = absorb(earth_moon(Endian::Big).bytes());
  const SpkSegmentList* list = set.find(3, 0);
  ASSERT_NE(list, nullptr);
  // A cast to a reference throws if the segment is of another class, so no null check is needed.
  const auto& seg = dynamic_cast<const ChebyshevSegment&>(*list->segments[0]);
  EXPECT_EQ(seg.record_count(), 2);
  EXPECT_EQ(seg.coefficient_count(), 13u);
  // Each record holds its midpoint and radius and then three axes of 13 coefficients: 2 + 3·13 =
  // 41 words.
  EXPECT_EQ(seg.rsize(), 41);
  EXPECT_EQ(seg.intlen(), 172800);
  // Times outside the segment clamp to the first or last record and NaN goes to the first, so the
  // index stays valid; the refusal comes later, from the normalized time.
  EXPECT_EQ(seg.record_index(-1e12), 0);
  EXPECT_EQ(seg.record_index(1e300), 1);
  EXPECT_EQ(seg.record_index(std::nan("")), 0);
  for (double d : {0.3, 2.0, 3.9}) {
    auto rec = seg.resolve_record(kJ2000 + d);
    ASSERT_TRUE(rec);
    // Day 2 is the shared boundary and resolves to the second record, whose midpoint is day 3.
    EXPECT_EQ(rec->mid, d < 2 ? kDay : 3 * kDay);
    // A caller may keep a resolved record and evaluate it directly; that must give the same bits
    // as a query through the set.
    EXPECT_EQ(spk_segment_state(*rec, et_from_mjd(kJ2000 + d)), *set.state(3, 0, kJ2000 + d));
  }
}

TEST(SpkError, DisplayTexts) {
  EXPECT_EQ(SpkError::no_coverage(60000.25, 399, 3).to_string(),
            "No SPK segment covers epoch MJD TDB 60000.25 for target=399, center=3");
  EXPECT_EQ(fmt_spk_error(SpkError::no_path(2000433, 0)),
            "No SPK segment path found for target=2000433, center=0");
  // The two texts for segments that were not loaded differ in their closing hint: the asteroid
  // points to the small-body kernel, the Moon to a planetary one.
  EXPECT_EQ(SpkError::not_loaded("Ceres", 2000001, 10).to_string(),
            "No SPK segment loaded for (target=2000001, center=10) required by body 'Ceres' \u2014 "
            "the segment is absent from every loaded kernel (the N16 asteroid perturbers require "
            "sb441-n16.bsp)");
  EXPECT_EQ(SpkError::not_loaded("Moon", 301, 3).to_string(),
            "No SPK segment loaded for (target=301, center=3) required by body 'Moon' \u2014 the "
            "segment is absent from every loaded kernel (Sun/planet/Moon chains require a "
            "planetary ephemeris such as de440.bsp)");
}

// ---- type 13 ------------------------------------------------------------------

// A cubic per axis: reproduced exactly by Hermite windows of two or more states.
State cubic_state(double t) {
  const double u = t / kDay;
  State s{};
  for (int a = 0; a < 3; ++a) {
    const double c0 = 100.0 * (a + 1), c1 = 3.0 - a, c2 = 0.25 * a, c3 = -0.125;
    s[a] = c0 + u * (c1 + u * (c2 + u * c3));
    // The derivative by u is per day and is divided by kDay to give a rate per second. For a = 1
    // at u = 2 the position is 204 and the rate 1.5 per day.
    s[a + 3] = (c1 + u * (2 * c2 + u * 3 * c3)) / kDay;
  }
  return s;
}

std::vector<double> hermite_words(std::size_t n, double degree, std::vector<double>* epochs_out = nullptr) {
  std::vector<State> states;
  std::vector<double> epochs;
  for (std::size_t i = 0; i < n; ++i) {
    // The epochs are days 0, 1.5, 4, 7.5 and so on. Uneven steps make the reader use the stored
    // epochs instead of assuming a fixed spacing.
    const double t = (static_cast<double>(i * i) * 0.5 + i) * kDay;  // unequal steps
    epochs.push_back(t);
    states.push_back(cubic_state(t));
  }
  if (epochs_out) *epochs_out = epochs;
  return testing::type13_words(states, epochs, degree);
}

TEST(SpkType13, CubicsAreReproducedAndTwinsAgree) {
  // A window of m states fixes a polynomial of degree 2m − 1, so degrees 3, 5, 7 and 15 use 2, 3,
  // 4 and 8 states, and even the smallest holds a cubic.
  for (double degree : {3.0, 5.0, 7.0, 15.0}) {
    std::vector<double> epochs;
    auto words = hermite_words(120, degree, &epochs);
    DafWriter le(DafWriter::Kind::Spk, Endian::Little), be(DafWriter::Kind::Spk, Endian::Big);
    le.add_spk(2000001, 10, 1, 13, epochs.front(), epochs.back(), words);
    be.add_spk(2000001, 10, 1, 13, epochs.front(), epochs.back(), words);
    const SPKSet a = absorb(le.bytes()), b = absorb(be.bytes());
    // Samples both ends, a stored epoch in the middle, and points between stored epochs near the
    // start, middle and end.
    for (double t : {epochs[0], epochs[1] * 0.3, epochs[50], epochs[50] + 1234.5, epochs[119] - 0.5, epochs[119]}) {
      auto s = a.state(2000001, 10, kJ2000 + t / kDay);
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, *b.state(2000001, 10, kJ2000 + t / kDay));
      // Takes the time back from the MJD instead of using t, because the conversion to days rounds
      // and the segment sees the rounded time.
      const State want = cubic_state(et_from_mjd(kJ2000 + t / kDay));
      for (int i = 0; i < 6; ++i) EXPECT_NEAR((*s)[i], want[i], 1e-9 * (1 + std::fabs(want[i]))) << degree << " " << t << " " << i;
    }
  }
}

TEST(SpkType13, WindowIsShiftedInwardAtBothEnds) {
  std::vector<double> epochs;
  auto seg = HermiteSegment::from_words(hermite_words(10, 5.0, &epochs));  // 3 states a window
  ASSERT_TRUE(seg);
  // Ten states and windows of three leave starts 0 to 7, and times before the first or after the
  // last epoch are held to those limits.
  EXPECT_EQ(seg->window_start(-1e9), 0u);
  EXPECT_EQ(seg->window_start(epochs[0]), 0u);
  // On epoch 5 the window is states 4 to 6, centred on it. One second later it moves to states 5
  // to 7.
  EXPECT_EQ(seg->window_start(epochs[5]), 4u);
  EXPECT_EQ(seg->window_start(epochs[5] + 1), 5u);
  EXPECT_EQ(seg->window_start(epochs[9]), 7u);
  EXPECT_EQ(seg->window_start(1e12), 7u);
  EXPECT_THROW(
      {
        try {
          (void)seg->resolve_record(kJ2000);
        } catch (const InternalFault& f) {
          EXPECT_STREQ(f.what(),
                       "resolve_record not supported for Type 13 (Hermite) segments. The Chebyshev "
                       "coefficient cache is only valid for Type 2 segments.");
          // Thrown again so that the enclosing EXPECT_THROW sees the exception and checks its
          // type.
          throw;
        }
      },
      InternalFault);
}

// ---- frames and skipped types -------------------------------------------------

TEST(SpkFrames, EclipticSegmentsAreRotatedToIcrf) {
  const std::array<std::vector<double>, 3> p = {poly(9, 1), poly(9, 2), poly(9, 3)};
  std::vector<double> epochs;
  const auto hermite = hermite_words(30, 5.0, &epochs);
  DafWriter ecl(DafWriter::Kind::Spk), icrf(DafWriter::Kind::Spk);
  // Both files carry the same words under different frame codes, 17 and 1, so any difference
  // between the sets comes from the rotation.
  ecl.add_spk(399, 3, 17, 2, 0, 4 * kDay, polynomial_segment(p, 2));
  ecl.add_spk(2000001, 10, 17, 13, epochs.front(), epochs.back(), hermite);
  icrf.add_spk(399, 3, 1, 2, 0, 4 * kDay, polynomial_segment(p, 2));
  icrf.add_spk(2000001, 10, 1, 13, epochs.front(), epochs.back(), hermite);
  const SPKSet rotated = absorb(ecl.bytes()), plain = absorb(icrf.bytes());
  for (auto [t, c] : {std::pair{399, 3}, std::pair{2000001, 10}}) {
    for (double d : {0.5, 1.5, 3.25}) {
      const State e = *plain.state(t, c, kJ2000 + d);  // the ecliptic components as stored
      const State r = *rotated.state(t, c, kJ2000 + d);
      // Position and velocity are rotated alike, in two passes starting at components 0 and 3.
      for (int v = 0; v < 6; v += 3) {
        // Scales with the two components that mix; the small constant keeps the margin above zero
        // when both are near zero.
        const double tol = 1e-12 * (std::fabs(e[v + 1]) + std::fabs(e[v + 2]) + 1e-3);
        // The rotation is about the x axis, so x must pass through with its bits unchanged.
        EXPECT_EQ(r[v], e[v]);
        EXPECT_NEAR(r[v + 1], kCosObliquity * e[v + 1] - kSinObliquity * e[v + 2], tol);
        EXPECT_NEAR(r[v + 2], kSinObliquity * e[v + 1] + kCosObliquity * e[v + 2], tol);
      }
    }
  }
}

TEST(SpkFrames, OtherFramesAreRefused) {
  for (std::int32_t frame : {0, 2, 13, 10013}) {
    DafWriter w(DafWriter::Kind::Spk);
    w.add_spk(399, 3, frame, 2, 0, 4 * kDay, polynomial_segment({poly(3, 1), poly(3, 1), poly(3, 1)}, 2));
    // The frame is checked while loading, so a kernel with such a segment yields no set at all
    // instead of failing at the first query.
    auto file = SPKSet::load_daf(*DafFile::from_bytes(w.bytes()));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().to_string(),
              "Invalid Format: SPK segment (target=399, center=3) is in frame " +
                  std::to_string(frame) + "; only J2000 (1) and ECLIPJ2000 (17) segments can be used");
  }
}

TEST(SpkSet, UnsupportedTypesAreSkippedWithOneLineEach) {
  DafWriter w = earth_moon(Endian::Little);
  w.add_spk(499, 4, 1, 3, 0, kDay, std::vector<double>(20, 1.0));
  // Frame 99 would be refused for a supported type. Here the segment is only skipped, so the type
  // has to be looked at before the frame.
  w.add_spk(-82, 399, 99, 8, 0, kDay, std::vector<double>(3, 1.0));
  ::testing::internal::CaptureStderr();
  const SPKSet set = absorb(w.bytes());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Skipping unsupported SPK segment type 3 (target=499, center=4)\n"
            "Skipping unsupported SPK segment type 8 (target=-82, center=399)\n");
  // The skipped segments leave no pairs behind; the three of the Earth and Moon chain still
  // answer.
  EXPECT_EQ(set.pair_count(), 3u);
  EXPECT_TRUE(set.state(399, 0, kJ2000 + 1));
}

TEST(SpkSet, LoadsFromAPath) {
  const auto path = testing::scratch_path("earth_moon.bsp");
  earth_moon(Endian::Big).write(path);
  auto file = SPKSet::load_file(path);
  ASSERT_TRUE(file) << file.error().to_string();
  // Read before the next line moves the loaded file into the set.
  EXPECT_EQ(file->summaries.size(), 3u);
  const SPKSet set = spk_set_absorb_file(std::move(*file));
  // The big-endian file from disk must give the same bits as the little-endian image parsed from
  // memory.
  EXPECT_EQ(*set.state(399, 301, kJ2000 + 1), *absorb(earth_moon(Endian::Little).bytes()).state(399, 301, kJ2000 + 1));
  EXPECT_EQ(SPKSet::load_file(path.string() + "x").error().kind, DafError::Kind::Io);
}

}  // namespace
}  // namespace korvanis::kernels
