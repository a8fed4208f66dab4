// The observation-count branches of the IOD strategy at three observations,
// the fewest it takes, and one either side: the curvature a track of three
// already has, and a straight track of three that goes to ranging first.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "iod/driver_inputs.h"
#include "iod/strategy.h"
#include "iod/synthetic.h"

namespace korvanis::iod {
namespace {

using testing::Observations;

IodInputs inputs_of(const Observations& o, std::vector<std::optional<math::Matrix<2>>>& q) {
  q.assign(o.t.size(), std::nullopt);
  return IodInputs{o.ra, o.dec, o.t, o.R, o.V, q};
}

// Three observations a day apart whose middle one lies 10 arcsec off the
// great circle of the other two.
Observations bent_three() {
  Observations o;
  for (int i = 0; i < 3; ++i) {
    o.ra.push_back(0.01 * i);
    o.dec.push_back(i == 1 ? 10 * kArcsecond : 0.0);
    o.t.push_back(60000.0 + i);
    o.R.push_back({1.0, 0.0, 0.0});
    o.V.push_back({0.0, 0.017, 0.0});
  }
  return o;
}

// Three observations whose middle one lies 10 arcsec off the great circle of
// the other two: S/N sqrt(100 / (n - 2)) at 1 arcsec; two observations have no
// curvature to measure.
TEST(IodCounts, CurvatureOfThreeObservations) {
  Observations o = bent_three();
  std::vector<std::optional<math::Matrix<2>>> q;
  EXPECT_NEAR(track_curvature_snr(inputs_of(o, q), 1.0), 10.0, 1e-6);
  for (auto* column : {&o.ra, &o.dec, &o.t}) column->pop_back();
  o.R.pop_back();
  o.V.pop_back();
  EXPECT_EQ(track_curvature_snr(inputs_of(o, q), 1.0), 0.0);
}

// When every method fails the refusal says why: a track with curvature at or
// above the threshold failed for its own reasons, one below it was too
// straight. Two observations have no curvature to measure: only a threshold
// of zero or less counts them as curved. Nothing works here: no triplet for
// Gauss, no Herget solution, ranging refused and no Earth to retry about.
TEST(IodCounts, TheRefusalOfATrackAtEachSideOfTheCurvatureThreshold) {
  Observations o = bent_three();
  const kernels::EphemerisData nothing(kernels::SPKSet{}, kernels::GmTable{});
  std::vector<std::optional<math::Matrix<2>>> q3;
  const double snr = track_curvature_snr(inputs_of(o, q3), 1.0);
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::size_t n;
    double threshold;
    IodError::Kind kind;
  } cases[] = {
      {3, snr, IodError::Kind::AllMethodsFailed},
      {3, std::nextafter(snr, inf), IodError::Kind::InsufficientCurvature},
      {2, 0.0, IodError::Kind::AllMethodsFailed},
      {2, std::nextafter(0.0, 1.0), IodError::Kind::InsufficientCurvature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " observations, threshold " + std::to_string(c.threshold));
    Observations k = o;
    for (auto* column : {&k.ra, &k.dec, &k.t}) column->resize(c.n);
    k.R.resize(c.n), k.V.resize(c.n);
    std::vector<std::optional<math::Matrix<2>>> q;
    const IodInputs in = inputs_of(k, q);
    IodConfig config;
    config.max_triplet_attempts = 0;
    config.herget.max_solutions = 0;
    config.ranging.max_arc_days = -1.0;
    config.curvature_snr_threshold = c.threshold;
    const auto r = iod_per_origin(in, config, nothing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << to_string(r.error());
  }
}

// A track that counts as too straight for Gauss goes to ranging first, with
// three observations as with four: one night of a main-belt object, and one
// observation on each of three or four nights under a curvature threshold no
// track meets (there Gauss and Herget would answer).
TEST(IodCounts, AStraightTrackOfThreeGoesToRanging) {
  using namespace testing;
  for (const bool nights : {false, true}) {
    for (int n : {3, 4}) {
      SCOPED_TRACE(std::string(nights ? "one a night, " : "one night, ") + std::to_string(n));
      const Observations o = observe(truth_state(orbit_cases()[0]),
                                     nights ? tracklets(n, 6.0, 1) : tracklets(1, 1.0, n), kSigma, 5);
      std::vector<std::optional<math::Matrix<2>>> q;
      const IodInputs in = inputs_of(o, q);
      IodConfig config;
      if (nights) config.curvature_snr_threshold = 1e9;
      ASSERT_LT(track_curvature_snr(in, 1.0), config.curvature_snr_threshold);
      const auto r = iod_per_origin(in, config, testing::ephemeris());
      ASSERT_TRUE(r.has_value()) << to_string(r.error());
      EXPECT_EQ(r->method, IodMethod::SystematicRanging);
      if (nights) {
        // Not for want of a Gauss solution: at threshold 0 the same track goes to Gauss.
        config.curvature_snr_threshold = 0.0;
        const auto curved = iod_per_origin(in, config, testing::ephemeris());
        ASSERT_TRUE(curved.has_value()) << to_string(curved.error());
        EXPECT_NE(curved->method, IodMethod::SystematicRanging);
      }
    }
  }
}

}  // namespace
}  // namespace korvanis::iod
