// The Earth-bound test of the automatic origin choice on either side of its
// distance limit, three Hill radii of the Earth, and of its energy limit.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "od/determine.h"
#include "support/determine_fixtures.h"

namespace korvanis::od::determine_testing {
namespace {

// The Earth's Hill radius a·cbrt(m_E / 3 M_S) at MJD TDB 60000 on the sample
// kernel, by jplephem and NumPy: a = |Earth − Sun| = 0.9897140012315996 AU
// (segments 0→3, 3→399 and 0→10 of de440.bsp), the GMs those of gm_de440.tpc
// (398600.43289693922 and 1.3271244001798698e11 km³/s²).
constexpr double kHillAu = 0.00990097597241839;
constexpr double kT = 60000.0;

// An object `hill_radii` Hill radii from the Earth along a tilted direction,
// moving along `w` (a unit vector) at `escape_fraction` of the escape speed
// there.
orbits::Orbits around_earth(double hill_radii, double escape_fraction, coords::Origin origin,
                            const std::array<double, 3>& w) {
  const double r = hill_radii * kHillAu;
  const double gm_earth = data().gm().get(399).value();
  const double v = escape_fraction * std::sqrt(2.0 * gm_earth / r);
  const std::array<double, 3> u{0.48, 0.64, 0.6};  // unit
  std::array<double, 6> earth{};
  if (coords::same_origin(origin, coords::Origin::Sun)) earth = propagation::testing::spk_au(399, 10, kT);
  coords::Coordinate c;
  c.representation = coords::Representation::Cartesian;
  c.t = time::Epoch::tdb(kT);
  c.origin = origin;
  c.frame = coords::Frame::ICRF;
  for (std::size_t k = 0; k < 3; ++k) {
    c.elements[k] = earth[k] + r * u[k];
    c.elements[3 + k] = earth[3 + k] + v * w[k];
  }
  return ephemerides::testing::table({"x"}, {c});
}

TEST(EarthBoundTest, InsideThreeHillRadiiAndBelowEscape) {
  struct Case {
    double hill_radii, escape_fraction;
    bool bound;
  };
  const std::vector<Case> cases = {
      {1.5, 0.7, true},   {2.5, 0.7, true},   {2.95, 0.7, true},  {3.05, 0.7, false},
      {3.5, 0.3, false},  {2.5, 0.99, true},  {2.5, 1.01, false}, {1.5, 1.01, false},
  };
  // Across the radius, and along a direction whose components all differ, so
  // that the speed counts each of them once.
  const std::array<double, 3> across{0.8, -0.6, 0.0};
  const std::array<double, 3> skew{2.0 / 7.0, -3.0 / 7.0, 6.0 / 7.0};
  for (const coords::Origin origin : {coords::Origin::Sun, coords::Origin::Earth}) {
    for (const auto& w : {across, skew}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (coords::same_origin(origin, coords::Origin::Sun) ? "Sun " : "Earth ")
                                          << c.hill_radii << " Hill radii, " << c.escape_fraction << " of escape, w "
                                          << w[0] << " " << w[1] << " " << w[2]);
        EXPECT_EQ(earth_bound_test(around_earth(c.hill_radii, c.escape_fraction, origin, w), data()), c.bound);
      }
    }
  }
}

// Without the GM of the Earth or of the Sun nothing can be decided: a bound
// object is not called bound.
TEST(EarthBoundTest, UndecidedWithoutEitherGm) {
  const orbits::Orbits bound = around_earth(1.5, 0.7, coords::Origin::Earth, {0.8, -0.6, 0.0});
  ASSERT_TRUE(earth_bound_test(bound, data()));
  for (const std::int32_t missing : {399, 10}) {
    kernels::GmEntries entries = data().gm().entries();
    ASSERT_EQ(entries.erase(missing), 1u);
    const kernels::EphemerisData without(data().spk(), kernels::GmTable(std::move(entries), data().gm().scale()));
    EXPECT_FALSE(earth_bound_test(bound, without)) << missing;
  }
}

}  // namespace
}  // namespace korvanis::od::determine_testing
