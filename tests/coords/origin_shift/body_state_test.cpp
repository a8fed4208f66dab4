// Sampling a dense trajectory and making its states barycentric.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "coords/body_state.h"
#include "kernels_fixture.h"
#include "text/fault.h"

namespace korvanis::coords {
namespace {

using testing::CountedSet;
using testing::synthetic_set;

// Straight-line motion about an optional centre between two step boundaries.
class LineTrajectory final : public DenseTrajectory {
 public:
  LineTrajectory(std::optional<std::pair<double, double>> span, std::optional<Origin> center)
      : span_(span), center_(center) {}
  std::optional<std::pair<double, double>> span() const override { return span_; }
  // Answers at every epoch, even outside span() or with no span at all, so an empty result in the
  // tests below comes from the function under test and not from here.
  std::optional<DenseSample> sample(double m) const override {
    const double dt = m - 60000.0;
    return DenseSample{{1.5 + 0.01 * dt, -0.25 + 0.002 * dt, 0.125, 0.01, 0.002, 0.0}, center_};
  }

 private:
  std::optional<std::pair<double, double>> span_;
  std::optional<Origin> center_;
};

// An exception of another type is not caught and fails the calling test. A normal return gives "no
// fault", which matches none of the expected texts.
template <class F>
std::string fault_text(F&& f) {
  try {
    f();
  } catch (const InternalFault& e) {
    return e.what();
  }
  return "no fault";
}

// Each pair is a target and its centre, so 399, 301 and 2000001 need two segments to reach 0 (399
// to 3 to 0), while 10 and 3 need one. The failure tests rely on 4 and 499 being absent.
CountedSet kernels_for_bodies() {
  return synthetic_set({{10, 0}, {399, 3}, {3, 0}, {301, 3}, {2000001, 10}});
}

TEST(DenseStateAt, ServesTheSpanAndATenthOfANanodayAround) {
  const double start = 60000.0, end = 60010.0;
  // Near 60010 neighbouring doubles lie about 7.3e-12 apart, so the offsets 0.9e-10 and 2e-10
  // survive the addition and fall on either side of the 1e-10 limit. NaN compares false with both
  // ends, so a check written as "refuse if below or above" would let it through.
  const struct {
    double epoch;
    bool served;
  } cases[] = {
      {start, true},         {end, true},           {60004.5, true},
      {end + 0.9e-10, true}, {end + 2e-10, false},  {start - 0.9e-10, true},
      {start - 2e-10, false}, {std::numeric_limits<double>::quiet_NaN(), false},
      {std::numeric_limits<double>::infinity(), false},
  };
  // Forward and backward runs cover the same epochs.
  for (auto span : {std::pair{start, end}, std::pair{end, start}}) {
    // A backward run has its larger epoch first, so the bounds have to be ordered before the
    // margin is put on them.
    const LineTrajectory traj(span, Origin::Earth);
    for (const auto& c : cases) {
      const auto got = dense_state_at(traj, c.epoch);
      EXPECT_EQ(got.has_value(), c.served) << std::setprecision(17) << c.epoch << " span " << span.first;
      if (got) {
        // Exact equality shows that the requested epoch is sampled, not the nearest end: 8.7e-11
        // days past the end moves x by about 9e-13, far above its rounding.
        EXPECT_EQ(got->state, traj.sample(c.epoch)->state);
        EXPECT_EQ(got->center, Origin::Earth);
      }
    }
  }
  EXPECT_FALSE(dense_state_at(LineTrajectory(std::nullopt, std::nullopt), start));
}

TEST(BodyState, IsTheKernelStateInAuRotatedToTheFrame) {
  const CountedSet k = kernels_for_bodies();
  const double m = 60020.75;
  const kernels::State km = k.set.state(399, 0, m).value();
  const double ce = 0.9174820620691818, se = 0.39777715593191365;
  const State6 icrf = body_state(k.set, 399, 0, Frame::ICRF, m);
  const State6 ecl = body_state(k.set, 399, 0, Frame::EclipticJ2000, m);
  for (int v = 0; v < 6; v += 3) {
    // Positions go from km to AU, velocities from km/s to AU per day: 30 km/s becomes 30 * 86400 /
    // 149597870.7, about 0.01733.
    const double scale = v == 0 ? 1.0 / 149597870.7 : 86400.0 / 149597870.7;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(icrf[v + i], km[v + i] * scale, 1e-15 * std::abs(km[v + i] * scale));
    EXPECT_EQ(ecl[v], icrf[v]);
    // The rotation is applied to values already in AU. Turning the km values first and scaling
    // afterwards could change the last bit and break these exact comparisons.
    EXPECT_EQ(ecl[v + 1], icrf[v + 1] * ce + icrf[v + 2] * se);
    EXPECT_EQ(ecl[v + 2], -icrf[v + 1] * se + icrf[v + 2] * ce);
  }
  // Reversed pairs and equal ids, as the kernel set answers them.
  const State6 moon_from_earth = body_state(k.set, 301, 399, Frame::ICRF, m);
  const State6 earth_from_moon = body_state(k.set, 399, 301, Frame::ICRF, m);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(moon_from_earth[i], -earth_from_moon[i]);
  EXPECT_EQ(body_state(kernels::SPKSet{}, 5, 5, Frame::EclipticJ2000, m), State6{});
}

TEST(BodyState, FailuresAreInternalFaults) {
  const CountedSet k = kernels_for_bodies();
  // The prefix names the requested pair and the rest gives the cause, which may name a single
  // link: asking for 399 from 0 too late reports the segment 399 to 3. The frame cases use bodies
  // and epochs the kernels do cover, so the frame is what gets refused.
  const struct {
    std::int32_t target, center;
    Frame frame;
    double epoch;
    std::string text;
  } cases[] = {
      {399, 0, Frame::ICRF, 60200.5,
       "body_state: could not place body 399 relative to 0 at MJD TDB 60200.5: No SPK segment covers epoch MJD TDB "
       "60200.5 for target=399, center=3"},
      {499, 0, Frame::EclipticJ2000, 60020,
       "body_state: could not place body 499 relative to 0 at MJD TDB 60020: No SPK segment path found for "
       "target=499, center=0"},
      {399, 0, Frame::ITRF93, 60020.5,
       "body_state: could not place body 399 relative to 0 at MJD TDB 60020.5: frame ITRF93 is not supported for "
       "body re-centering — only ICRF and EclipticJ2000 have an implemented rotation; ITRF93/Galactic would need a "
       "non-constant transform"},
      {10, 0, Frame::Galactic, 60020.5,
       "body_state: could not place body 10 relative to 0 at MJD TDB 60020.5: frame Galactic is not supported for "
       "body re-centering — only ICRF and EclipticJ2000 have an implemented rotation; ITRF93/Galactic would need a "
       "non-constant transform"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_text([&] { (void)body_state(k.set, c.target, c.center, c.frame, c.epoch); }), c.text);
  }
}

TEST(BodyStateChecked, AddsTheCentreBodysBarycentricState) {
  const CountedSet k = kernels_for_bodies();
  const double m = 60005.25;
  for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    for (const auto& [center, id] : {std::pair{Origin::Earth, 399}, {Origin::Moon, 301}, {Origin::Sun, 10},
                                     {Origin::asteroid(1), 2000001}}) {
      const LineTrajectory traj(std::pair{60000.0, 60010.0}, center);
      // r is the same for both frames: the trajectory's numbers are taken as already being in the
      // requested frame, and the centre's state is what gets rotated.
      const State6 r = traj.sample(m)->state, b = body_state(k.set, id, 0, frame, m);
      const auto got = body_state_checked(traj, k.set, frame, m);
      ASSERT_TRUE(got);
      for (int i = 0; i < 6; ++i) EXPECT_EQ((*got)[i], r[i] + b[i]) << fmt_origin_debug(center) << " " << i;
    }
  }
  // A barycentric trajectory is returned as it is, without a kernel.
  const LineTrajectory barycentric(std::pair{60000.0, 60010.0}, std::nullopt);
  EXPECT_EQ(body_state_checked(barycentric, kernels::SPKSet{}, Frame::ICRF, m), barycentric.sample(m)->state);
}

TEST(BodyStateChecked, OutsideTheTrajectoryIsNoneAndNeedsNoKernel) {
  const CountedSet k = kernels_for_bodies();
  const LineTrajectory traj(std::pair{60000.0, 60010.0}, Origin::Earth);
  EXPECT_FALSE(body_state_checked(traj, k.set, Frame::ICRF, 60010.0 + 2e-10));
  EXPECT_FALSE(body_state_checked(LineTrajectory(std::nullopt, Origin::Earth), k.set, Frame::ICRF, 60005.0));
  // Has to stand before the last call, which places the Earth and so evaluates segments.
  EXPECT_EQ(k.evaluations(), 0);
  // 60010 + 1e-10 rounds to about 1.02e-10 above 60010, so a check that subtracted the end and
  // compared with 1e-10 would refuse this epoch.
  EXPECT_TRUE(body_state_checked(traj, k.set, Frame::ICRF, 60010.0 + 1e-10));
}

TEST(BodyStateChecked, CentresWithoutAStateAreInternalFaults) {
  const CountedSet k = kernels_for_bodies();
  // The text has no body_state prefix: the origin has no id to pass on, so the failure comes
  // before a body is placed.
  const LineTrajectory site(std::pair{60000.0, 60010.0}, Origin::observatory("703"));
  EXPECT_EQ(fault_text([&] { (void)body_state_checked(site, k.set, Frame::ICRF, 60005.0); }),
            "Observatory 703 does not have a NAIF ID");
  const LineTrajectory mars(std::pair{60000.0, 60010.0}, Origin::MarsBarycenter);
  EXPECT_EQ(fault_text([&] { (void)body_state_checked(mars, k.set, Frame::ICRF, 60005.0); }),
            "body_state: could not place body 4 relative to 0 at MJD TDB 60005: No SPK segment path found for "
            "target=4, center=0");
  const LineTrajectory earth(std::pair{60000.0, 60010.0}, Origin::Earth);
  EXPECT_THROW((void)body_state_checked(earth, k.set, Frame::Galactic, 60005.0), InternalFault);
}

}  // namespace
}  // namespace korvanis::coords
