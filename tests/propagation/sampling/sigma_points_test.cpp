/*
 * Checks how a sigma-point cloud is built from a joint covariance and how statistics are taken
 * back out of it. build_sigma_point_set turns a centre, a layout, a joint and a list of active
 * columns into 2K + 1 points and matching orbit records; sigma_epoch_statistics then reduces one
 * sample per node to covariances. Feeding the unpropagated points straight back must return the
 * joint, which tests both halves together. The remaining tests cover refused inputs, the lookup of
 * an epoch and the thinning of retained tracks.
 */
#include "propagation/sigma_points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>
#include <vector>

namespace korvanis::propagation {
namespace {

coords::Coordinate cartesian() {
  coords::Coordinate c;
  c.representation = coords::Representation::Cartesian;
  c.t = time::Epoch::tdb(60000.0);
  c.origin = coords::Origin::Sun;
  c.elements = {1.1, -0.2, 0.05, 0.001, 0.017, -0.0003};
  return c;
}

// A correlated joint over the state and the Marsden block (width 9) plus AMRAT
// (width 10).
JointMatrix joint10() {
  // A unit lower-triangular factor makes the product positive definite, and so any leading block
  // of it. Slots 0 to 5 are the state, 6 to 8 the Marsden block and 9 AMRAT, each with its own
  // scale.
  JointMatrix b{};
  for (std::size_t i = 0; i < 10; ++i)
    for (std::size_t j = 0; j <= i; ++j) b[i * kMaxWide + j] = (i == j) ? 1.0 : 0.4 * std::cos(2.0 + i * 5.0 + j);
  const double scale[10] = {1e-7, 2e-7, 3e-7, 1e-9, 2e-9, 3e-9, 1e-10, 2e-10, 3e-10, 1e-3};
  JointMatrix a{};
  for (std::size_t i = 0; i < 10; ++i)
    for (std::size_t j = 0; j < 10; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < 10; ++k) s += b[i * kMaxWide + k] * b[j * kMaxWide + k];
      a[i * kMaxWide + j] = s * scale[i] * scale[j];
    }
  return a;
}

// Supplies nominal parameters for both blocks; a case whose layout has no AMRAT must drop srp
// again so that parameters and layout agree.
forces::OrbitParams params_with_marsden_and_srp() {
  forces::OrbitParams p;
  p.non_grav = orbits::NonGravParams{};
  p.non_grav->a1 = 1e-9;
  p.srp = orbits::SRPForceParams{};
  p.srp->srp_amrat = 0.01;
  return p;
}

// Lists columns 0 to k - 1, which marks each of the first k slots as active.
std::vector<std::size_t> first_columns(std::size_t k) {
  std::vector<std::size_t> c(k);
  for (std::size_t i = 0; i < k; ++i) c[i] = i;
  return c;
}

TEST(SigmaPointSet, DiagonalCartesianSpreadsAlongEachElement) {
  JointMatrix j{};
  // Variances, so the deviations are 1e-5, 2e-5 and 3e-5 in position and 1e-7, 2e-7 and 3e-7 in
  // velocity.
  const double var[6] = {1e-10, 4e-10, 9e-10, 1e-14, 4e-14, 9e-14};
  for (std::size_t i = 0; i < 6; ++i) j[i * kMaxWide + i] = var[i];
  const ParamLayout layout = ParamLayout::make(false, false, false, 0);
  WideVector centre{};
  const auto c = cartesian();
  for (std::size_t i = 0; i < 6; ++i) centre[i] = c.elements[i];
  auto set = build_sigma_point_set(0, "a", c, layout, j, first_columns(6), forces::OrbitParams{}, centre,
                                   std::nullopt);
  ASSERT_TRUE(set) << set.error().to_string();
  // One centre and a pair of nodes for each of the K = 6 active columns: 2 · 6 + 1.
  ASSERT_EQ(set->points.size(), 13u);
  EXPECT_EQ(set->points[0], centre);
  // Node order is the centre, then plus and minus along each column in turn. The offset is √K·σ,
  // here √6 · 1e-5, and the exact comparison also fixes how it is rounded.
  EXPECT_EQ(set->points[1][0], 2.449489742783178 * 1e-5 + centre[0]);
  EXPECT_EQ(set->points[2][0], -2.449489742783178 * 1e-5 + centre[0]);
  // A diagonal joint has no cross terms, so node 1 leaves the other elements at the centre bit for
  // bit; node 3 is the first to move element 1.
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(set->points[1][i], centre[i]);
  EXPECT_NE(set->points[3][1], centre[1]);
  EXPECT_EQ(set->cloud.size(), 13u);
  EXPECT_EQ(set->cloud.ids()[0], "a__sigma_0");
  EXPECT_EQ(set->cloud.ids()[12], "a__sigma_12");
  EXPECT_FALSE(set->cloud.coordinates()[5].covariance);
}

// The cloud's sample covariance (divisor 2K) is the joint it was built from:
// the state block alone (K = 6, the statistics' matrix exactly as wide as the
// state), with the Marsden block (K = 9), with AMRAT beside it (K = 10), and
// with A3 held (zero variance, so no active column: its cross terms stay 0 and
// it pairs with nothing). Every node is a record of the centre's kind, frame,
// origin and epoch.
TEST(SigmaPointSet, CloudCovarianceReproducesTheJoint) {
  struct Case {
    bool marsden, amrat;
    std::size_t width;
    std::optional<std::size_t> held;
  };
  const Case cases[] = {{false, false, 6, {}}, {true, false, 9, {}}, {true, true, 10, {}}, {true, true, 10, 8}};
  const JointMatrix full = joint10();
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.width << (t.held ? " held" : ""));
    const ParamLayout layout = ParamLayout::make(t.marsden, false, t.amrat, 0);
    ASSERT_EQ(layout.width, t.width);
    // The leading block of a positive-definite matrix is one too, and so is
    // what is left of it without a row and column.
    JointMatrix j{};
    std::vector<std::size_t> active;
    for (std::size_t r = 0; r < t.width; ++r) {
      // An empty optional compares unequal to any index, so without a held slot no row or column
      // is skipped.
      if (r == t.held) continue;
      active.push_back(r);
      // A held slot keeps its place in the layout but has a zero row and column and is absent from
      // `active`. The last case thus has width 10 but K = 9.
      for (std::size_t q = 0; q < t.width; ++q)
        if (q != t.held) j[r * kMaxWide + q] = full[r * kMaxWide + q];
    }
    forces::OrbitParams params;
    if (t.marsden) params = params_with_marsden_and_srp();
    // The helper fills both parameter sets, so srp is removed where the layout has no AMRAT slot.
    if (!t.amrat) params.srp.reset();
    auto c = cartesian();
    c.frame = coords::Frame::EclipticJ2000;
    // A centre at zero: the reproduction is then limited by the construction's
    // own rounding, not by that of the elements' magnitude (with x near 1 AU and
    // σ near 1e-7 AU the points carry ε·|x|/σ ≈ 1e-9 relative).
    WideVector centre{};
    // The offsets reach √10 times an AMRAT deviation of at most 1.6e-3, about 5e-3, so with a
    // centre of 0.01 the nodes stay above zero.
    if (t.amrat) centre[9] = 0.01;  // AMRAT must stay positive
    std::optional<orbits::Matrix3> marsden;
    // The Marsden covariance travels beside the joint as its own 3x3 block; the statistics must
    // hand it back unchanged, as the exact comparison below requires.
    if (t.marsden)
      marsden = orbits::Matrix3{j[6 * kMaxWide + 6], j[6 * kMaxWide + 7], j[6 * kMaxWide + 8],
                                j[7 * kMaxWide + 6], j[7 * kMaxWide + 7], j[7 * kMaxWide + 8],
                                j[8 * kMaxWide + 6], j[8 * kMaxWide + 7], j[8 * kMaxWide + 8]};
    auto set = build_sigma_point_set(2, "b", c, layout, j, active, params, centre, marsden);
    ASSERT_TRUE(set) << set.error().to_string();
    const std::size_t k = active.size();
    // K counts active columns, not the width: the held case yields 19 nodes where the full width
    // of 10 yields 21.
    ASSERT_EQ(set->points.size(), 2 * k + 1);
    ASSERT_EQ(set->cloud.size(), 2 * k + 1);
    for (std::size_t n = 0; n < set->points.size(); ++n) {
      const coords::Coordinate& rec = set->cloud.coordinates()[n];
      EXPECT_EQ(rec.representation, c.representation) << n;
      EXPECT_EQ(rec.frame, c.frame) << n;
      EXPECT_EQ(rec.origin, c.origin) << n;
      EXPECT_EQ(rec.t, c.t) << n;
      for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(rec.elements[i], set->points[n][i]) << n;
      // With no active column, the held slot never leaves the centre value.
      if (t.held) EXPECT_EQ(set->points[n][*t.held], 0.0) << n;
    }
    // The parameter slots of a point must also reach the force parameters of its record, otherwise
    // the node would be propagated with the nominal AMRAT.
    if (t.amrat) EXPECT_EQ(set->cloud.srp()[3]->srp_amrat, set->points[3][9]);

    // Each pair of offsets ±√K·l adds 2K·l·lᵀ to the sum, so dividing by 2K leaves l·lᵀ, and
    // summed over the columns l of the factor this is the joint again.
    const CloudEpochStatistics s = sigma_epoch_statistics(set->points, *set);
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t q = 0; q < 6; ++q)
        EXPECT_NEAR(s.covariance[r * 6 + q], j[r * kMaxWide + q],
                    1e-14 * std::sqrt(j[r * kMaxWide + r] * j[q * kMaxWide + q]));
    // The extended block appears only with Marsden parameters and the cross carrier only with
    // AMRAT; in the state-only case both are empty.
    ASSERT_EQ(s.extended.has_value(), t.marsden);
    if (t.marsden) {
      for (std::size_t r = 0; r < 6; ++r)
        for (std::size_t a = 0; a < 3; ++a)
          EXPECT_NEAR(s.extended->cross[r * 3 + a], j[r * kMaxWide + 6 + a],
                      1e-14 * std::sqrt(j[r * kMaxWide + r] * j[(6 + a) * kMaxWide + 6 + a]));
      EXPECT_EQ(s.extended->params, *marsden);
    }
    ASSERT_EQ(s.cross.has_value(), t.amrat);
    if (t.amrat) {
      ASSERT_EQ(s.cross->state_param_cross.size(), 1u);  // AMRAT only; A1..A3 live in the extended block
      for (std::size_t r = 0; r < 6; ++r)
        EXPECT_NEAR(s.cross->state_param_cross[0].terms[r], j[r * kMaxWide + 9],
                    1e-14 * std::sqrt(j[r * kMaxWide + r] * j[9 * kMaxWide + 9]));
      // A1..A3 with AMRAT, from the joint; a held A3 pairs with nothing.
      ASSERT_EQ(s.cross->param_pair_cross.size(), t.held ? 2u : 3u);
      EXPECT_EQ(s.cross->param_pair_cross[0].value, j[6 * kMaxWide + 9]);
      EXPECT_EQ(s.cross->param_pair_cross[1].value, j[7 * kMaxWide + 9]);
    }
  }
}

TEST(SigmaPointSet, ConstructionRefusals) {
  const ParamLayout layout = ParamLayout::make(false, false, false, 0);
  JointMatrix diag{};
  for (std::size_t i = 0; i < 6; ++i) diag[i * kMaxWide + i] = 1e-10;
  struct Case {
    const char* name;
    JointMatrix joint;
    coords::Coordinate coordinate;
    std::string text_start;
  };
  JointMatrix zero_vy = diag;
  zero_vy[4 * kMaxWide + 4] = 0.0;
  JointMatrix locked = diag;
  // A covariance equal to both variances is a correlation of 1 between x and y, so the matrix is
  // singular. Monte Carlo sampling accepts such a covariance, the sigma-point construction does
  // not.
  locked[0 * kMaxWide + 1] = locked[1 * kMaxWide + 0] = 1e-10;
  coords::Coordinate kep = cartesian();
  kep.representation = coords::Representation::Keplerian;
  kep.elements = {1.0, 0.95, 0.1, 0.2, 0.3, 0.4};
  JointMatrix wide_e = diag;
  // Deviation 0.05 in e. Node 3, the plus node of column 1, gets e = 0.95 + 2.449490 · 0.05 =
  // 1.072474, and with a = 1 the periapsis a(1 - e) becomes -0.07247449, the figure in the
  // message.
  wide_e[1 * kMaxWide + 1] = 0.05 * 0.05;
  const Case cases[] = {
      {"zero variance", zero_vy, cartesian(),
       "Sigma-point construction failed for orbit c: state component vy (joint[4][4]) has variance 0e0, which is "
       "not a positive real number"},
      {"correlation 1", locked, cartesian(),
       "Sigma-point construction failed for orbit c: covariance is not positive-definite (correlation matrix over "
       "the 6 estimated dimensions)."},
      {"periapsis", wide_e, kep,
       "Sigma-point construction failed for orbit c: sigma point 3 drove keplerian periapsis a(1-e) to "
       "-7.247449e-2 AU (must be > 0; a = 1.000000e0, e = 1.072474) — the Gaussian-in-elements assumption has "
       "broken down. the unscented set spreads along K = 6 estimated dimensions, so its extreme nodes sit at "
       "±√K·σ = ±2.449σ and the admissible band is σ < 1/√K = 0.408 of the nominal."},
  };
  for (const Case& c : cases) {
    WideVector centre{};
    for (std::size_t i = 0; i < 6; ++i) centre[i] = c.coordinate.elements[i];
    auto set = build_sigma_point_set(0, "c", c.coordinate, layout, c.joint, first_columns(6), forces::OrbitParams{},
                                     centre, std::nullopt);
    ASSERT_FALSE(set) << c.name;
    const std::string text = set.error().to_string();
    // Only the start of the message is compared, so text after the quoted part may vary.
    EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << c.name << ": " << text;
  }
}

// The parameter pairs of the cross carrier come from the joint: AMRAT with each
// thrust component and the components of different segments; the three
// components of one segment stay with that segment's own covariance.
TEST(SigmaPointStatistics, ParameterPairsSkipTheComponentsOfOneThrustSegment) {
  // AMRAT takes slot 6 and the two thrust segments take slots 7 to 9 and 10 to 12.
  const ParamLayout layout = ParamLayout::make(false, false, true, 2);
  ASSERT_EQ(layout.width, 13u);
  JointMatrix j{};
  // Off the diagonal the value is (p + 1)(q + 1) / 1000, for example 0.056 for slots 6 and 7. The
  // fifteen expected pairs all differ, so a value read from a wrong pair among them shows up.
  for (std::size_t p = 0; p < 13; ++p)
    for (std::size_t q = 0; q < 13; ++q) j[p * kMaxWide + q] = p == q ? 1.0 : 1e-3 * static_cast<double>(p * q + p + q + 1);
  // Identical samples have no spread, so nonzero pair values can come only from the joint. The set
  // is assembled directly here, without the checks of build_sigma_point_set.
  const std::vector<WideVector> samples(3, WideVector{});
  const SigmaPointSet set{layout, std::nullopt, *orbits::Orbits::new_({}, {}), first_columns(13), samples, j, 0};
  const CloudEpochStatistics s = sigma_epoch_statistics(samples, set);
  ASSERT_TRUE(s.cross);
  using orbits::ParameterIdentity;
  std::vector<orbits::ParamPairCross> expected;
  // Puts the smaller identity first, as the comparison expects each pair in that order.
  const auto pair = [&](const ParameterIdentity& u, const ParameterIdentity& w, double v) {
    expected.push_back({std::min(u, w), std::max(u, w), v});
  };
  // Six pairs of AMRAT with a thrust component; segment 1, component 2 reads column 7 + 3 + 2 =
  // 12.
  for (std::uint32_t a = 0; a < 3; ++a)
    for (std::size_t seg = 0; seg < 2; ++seg)
      pair(ParameterIdentity::amrat(), ParameterIdentity::thrust(seg, a), j[6 * kMaxWide + 7 + 3 * seg + a]);
  // Nine pairs between the two segments. Pairs within one segment are left out, so their presence
  // in the result would fail the comparison.
  for (std::uint32_t a = 0; a < 3; ++a)
    for (std::uint32_t b = 0; b < 3; ++b)
      pair(ParameterIdentity::thrust(0, a), ParameterIdentity::thrust(1, b), j[(7 + a) * kMaxWide + 10 + b]);
  // Vector equality depends on order, so the list is sorted by both identities to match the order
  // of the result.
  std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
    return std::tie(x.a, x.b) < std::tie(y.a, y.b);
  });
  EXPECT_EQ(s.cross->param_pair_cross, expected);
}

TEST(SigmaPointStatistics, ExactEpochSearch) {
  const std::vector<double> epochs = {1.0, 2.0, 2.0, 3.5, 7.0};
  EXPECT_EQ(find_exact_epoch(epochs, 3.5), std::optional<std::size_t>(3));
  EXPECT_EQ(find_exact_epoch(epochs, 1.0), std::optional<std::size_t>(0));
  // The repeated epoch 2.0 resolves to index 2, not to its first occurrence at index 1.
  EXPECT_EQ(find_exact_epoch(epochs, 2.0), std::optional<std::size_t>(2));
  // An epoch between two entries is not rounded to a neighbour; one past the end and an empty list
  // give no index either.
  EXPECT_FALSE(find_exact_epoch(epochs, 3.0));
  EXPECT_FALSE(find_exact_epoch(epochs, 8.0));
  EXPECT_FALSE(find_exact_epoch({}, 1.0));
  // The lookup tells -0.0 from 0.0 although == treats them as equal, so a match requires the same
  // sign of zero.
  const std::vector<double> zero = {-1.0, 0.0};
  EXPECT_FALSE(find_exact_epoch(zero, -0.0));
}

TEST(SigmaPointRetention, StrideAndMaximum) {
  std::vector<SigmaTrack> tracks(5);
  for (std::size_t n = 0; n < 5; ++n)
    for (std::size_t r = 0; r < 10; ++r) {
      tracks[n].epochs.push_back(100.0 + r);
      tracks[n].positions.push_back({static_cast<double>(n), 0.0, 0.0});
    }
  // A node without any rows is still retained, with empty epochs, so the list keeps its place for
  // it.
  tracks[4] = {};
  const std::vector<bool> none(5, false);
  // A maximum above the node count keeps all five tracks, and a stride of 3 keeps rows 0, 3, 6 and
  // 9 of ten.
  const auto all = retain_sigma_samples("o", tracks, none, SampleRetention{100, 3});
  ASSERT_EQ(all.samples.size(), 5u);
  EXPECT_EQ(all.samples[1].name, "o__sigma_1");
  EXPECT_EQ(all.samples[1].epochs, (std::vector<double>{100.0, 103.0, 106.0, 109.0}));
  EXPECT_TRUE(all.samples[4].epochs.empty());
  EXPECT_EQ(all.sample_count, 5u);
  EXPECT_FALSE(all.seed);
  EXPECT_FALSE(all.monte_carlo);

  std::vector<bool> impacted(5, false);
  impacted[3] = true;
  // With room for two, the centre and the impacting node 3 are kept ahead of nodes 1 and 2, and
  // the names retain the original node numbers. A stride of 20 exceeds the ten rows, which leaves
  // row 0.
  const auto capped = retain_sigma_samples("o", tracks, impacted, SampleRetention{2, 20});
  ASSERT_EQ(capped.samples.size(), 2u);
  EXPECT_EQ(capped.samples[0].name, "o__sigma_0");
  EXPECT_EQ(capped.samples[1].name, "o__sigma_3");
  EXPECT_EQ(capped.samples[0].epochs, (std::vector<double>{100.0}));
  // sample_count reports the size of the whole cloud, not the number of tracks kept.
  EXPECT_EQ(capped.sample_count, 5u);
}

}  // namespace
}  // namespace korvanis::propagation
