// The observation geometry: directions, rates and observing angles against
// ERFA on DE405 scenes, the second partials against differences of the first,
// the edge cases of the direction, and the propagation span.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "coords/observable_maps.h"
#include "coords/observation_geometry.h"
#include "kernels/spk.h"
#include "support/command_output.h"

namespace korvanis::coords {
namespace {

using math::Jet1;
using time::Epoch;
using V6 = std::array<double, 6>;

constexpr double kAu = 149597870.7;           // km
// One milliarcsecond, pi / 180 / 3600 / 1000. It is the tolerance for the angles, and per day for
// the angular rates.
constexpr double kMas = 4.84813681109536e-9;  // rad
constexpr double kEarthRadiusAu = 6378.137 / kAu;
constexpr double kEarthRotation = 6.300387486749;  // rad/day

kernels::SPKSet de405() {
  auto file = kernels::SPKSet::load_file(std::string(KORVANIS_SAMPLE_DATA_DIR) + "/de405.bsp");
  EXPECT_TRUE(file) << file.error().to_string();
  return kernels::spk_set_absorb_file(std::move(*file));
}

// Barycentric state in AU and AU/day.
V6 body(const kernels::SPKSet& spk, std::int32_t naif, double mjd) {
  const auto s = spk.state_relative_to_ssb(naif, mjd);
  EXPECT_TRUE(s) << s.error().to_string();
  V6 out{};
  // The kernel state is in km and km/s. Dividing by kAu gives AU, and the last three components
  // also need 86400 seconds per day to become AU/day.
  for (int i = 0; i < 6; ++i) out[i] = (*s)[i] / kAu * (i < 3 ? 1.0 : 86400.0);
  return out;
}

// A site on a spherical Earth turning about the ICRF z axis: latitude and
// longitude in degrees at the epoch.
V6 site(const V6& earth, double lat_deg, double lon_deg, double mjd) {
  const double lat = lat_deg * std::numbers::pi / 180.0;
  // The turn is counted from zero at MJD 0, so the site is not at its true sidereal position. The
  // test needs only a position and a velocity that belong together.
  const double lon = lon_deg * std::numbers::pi / 180.0 + kEarthRotation * mjd;
  const std::array<double, 3> p{kEarthRadiusAu * std::cos(lat) * std::cos(lon),
                                kEarthRadiusAu * std::cos(lat) * std::sin(lon), kEarthRadiusAu * std::sin(lat)};
  // The velocity is Earth's plus the cross product of the spin with p, which is (-w*y, w*x, 0). On
  // the equator that adds about 2.7e-4 AU/day; the z component stays Earth's own.
  return {earth[0] + p[0], earth[1] + p[1], earth[2] + p[2], earth[3] - kEarthRotation * p[1],
          earth[4] + kEarthRotation * p[0], earth[5]};
}

ObserverState observer_of(const V6& s, double mjd, const char* code) {
  ObserverState o;
  o.epoch = Epoch::tdb(mjd);
  o.position = {s[0], s[1], s[2]};
  o.velocity = {s[3], s[4], s[5]};
  o.code = obs_code_from_text(code);
  return o;
}

JetStateRecord<double> record_of(const V6& s, double mjd) {
  return {mjd, time::TimeScale::TDB, Origin::SolarSystemBarycenter, s, Frame::ICRF};
}

// Adds all six components, so an object given relative to the Sun or Earth also takes on that
// body's barycentric velocity.
V6 offset(const V6& base, const V6& d) {
  V6 out;
  for (int i = 0; i < 6; ++i) out[i] = base[i] + d[i];
  return out;
}

std::array<double, 3> position(const V6& s) { return {s[0], s[1], s[2]}; }

// Two epochs, two objects and three observers give twelve scenes. All of them go to the reference
// script in one call, and its answers are read back in the same order, so the writing loop and the
// checking loop must walk the scenes alike.
TEST(ObservationGeometry, DirectionsRatesAndAnglesAgreeWithErfaOnDe405Scenes) {
  const auto spk = de405();
  struct Scene {
    V6 object, observer;
    std::array<double, 3> sun, moon;
    const char* code;
  };
  std::vector<Scene> scenes;
  for (const double mjd : {55197.25, 60676.6}) {
    const V6 earth = body(spk, 399, mjd);
    const V6 sun = body(spk, 10, mjd);
    const V6 moon = body(spk, 301, mjd);
    // A main-belt object about the Sun and a near-Earth object 0.026 AU out.
    const V6 main_belt = offset(sun, {2.1, -1.6, -0.4, 0.006, 0.0085, 0.001});
    const V6 near_earth = offset(earth, {0.021, -0.013, 0.008, 0.004, 0.011, -0.003});
    const std::pair<V6, const char*> observers[] = {
        {earth, "500"}, {site(earth, 19.8, -155.5, mjd), "568"}, {site(earth, -30.2, -70.7, mjd), "807"}};
    for (const V6& object : {main_belt, near_earth}) {
      for (const auto& [observer, code] : observers) {
        scenes.push_back({object, observer, position(sun), position(moon), code});
      }
    }
  }
  std::ostringstream args;
  // Seventeen significant digits bring a double back unchanged, so the script works on exactly the
  // states used here.
  args.precision(17);
  for (const Scene& s : scenes) {
    for (double v : s.object) args << v << ' ';
    for (double v : s.observer) args << v << ' ';
    for (double v : s.sun) args << v << ' ';
    for (double v : s.moon) args << v << ' ';
  }
  std::istringstream reference(
      testing::python_output("tests/coords/observation_geometry/erfa_reference.py", args.str()));
  bool wrapped = false;
  for (const Scene& s : scenes) {
    // Nine numbers per scene: distance, right ascension, declination, their three rates, phase
    // angle, solar elongation and lunar elongation. The comparisons below rely on this order.
    std::array<double, 9> want{};
    for (double& v : want) reference >> v;
    ASSERT_TRUE(reference) << "missing reference line";
    // Object and observer carry this one epoch whichever kernel epoch their states came from. The
    // script is not sent an epoch, so the reference values depend on the states alone.
    const double mjd = 60000.0;
    const auto topo = topocentric_from_aberrated(record_of(s.object, mjd), observer_of(s.observer, mjd, s.code));
    const auto sky = direction_to_ra_dec(topo);
    const auto angles = observing_angles(position(s.object), position(s.observer), s.sun);
    // Takes the direction just computed rather than the reference one, so an error in sky.lon or
    // sky.lat shows up here as well.
    const auto lunar = lunar_elongation(s.moon, position(s.observer), sky.lon, sky.lat);
    ASSERT_TRUE(lunar.has_value());
    const std::string label = std::string(s.code) + " at " + std::to_string(want[0]) + " AU";
    EXPECT_NEAR(sky.r, want[0], 1e-9) << label;
    EXPECT_NEAR(sky.lon, want[1], kMas) << label;
    EXPECT_NEAR(sky.lat, want[2], kMas) << label;
    EXPECT_NEAR(sky.vr, want[3], 1e-9) << label;
    EXPECT_NEAR(sky.vlon, want[4], kMas) << label;
    EXPECT_NEAR(sky.vlat, want[5], kMas) << label;
    EXPECT_NEAR(angles.phase_angle, want[6], kMas) << label;
    EXPECT_NEAR(angles.elongation, want[7], kMas) << label;
    EXPECT_NEAR(*lunar, want[8], kMas) << label;
    EXPECT_NEAR(angles.observer_distance, want[0], 1e-9) << label;
    EXPECT_NEAR(angles.heliocentric_distance,
                std::hypot(s.object[0] - s.sun[0], s.object[1] - s.sun[1], s.object[2] - s.sun[2]), 1e-12)
        << label;
    EXPECT_EQ(topo.origin, Origin::observatory(obs_code_from_text(s.code)));
    // Records whether some right ascension came out above pi, where atan2 alone would have given a
    // negative angle. Without such a scene the comparison would pass with the wrap untested.
    wrapped = wrapped || sky.lon > std::numbers::pi;
  }
  EXPECT_TRUE(wrapped) << "no scene has a right ascension past pi";
}

// The six topocentric scenes of the second-partial checks (AU, AU/day).
const V6 kTopocentric[] = {
    {0.021, -0.013, 0.008, 0.004, 0.011, -0.003},    // near-Earth, RA past pi
    {-1.7, 0.9, 0.35, -0.004, -0.012, 0.002},        // main-belt
    {0.0003, 0.0002, -0.0009, 0.02, -0.01, 0.005},   // close and steep
};

CartesianCoordinates<double> cartesian(const V6& v) {
  return {Epoch::tdb(60000.0), v[0], v[1], v[2], v[3], v[4], v[5], Frame::ICRF, Origin::observatory("I41")};
}

TEST(SphericalHessians, EqualCentralDifferencesOfTheJacobian) {
  for (const V6& x : kTopocentric) {
    const auto got = spherical_hessians(cartesian(x));
    const Matrix6 jacobian = sky_jacobian(cartesian(x));
    for (int k = 0; k < 36; ++k) {
      // The small constant keeps the bound above zero for partials that are exactly zero, where
      // the relative part vanishes.
      EXPECT_NEAR(got.jacobian[k], jacobian[k], 1e-12 * std::fabs(jacobian[k]) + 1e-300) << k;
    }
    for (int k = 0; k < 6; ++k) {
      // The step is relative, for example 2.1e-7 for x = 0.021, so it suits positions and
      // velocities alike. No component of the scenes may be zero, because the step would be zero
      // and the quotient below undefined.
      const double h = 1e-5 * std::fabs(x[k]);
      V6 up = x, down = x;
      up[k] += h;
      down[k] -= h;
      const Matrix6 ju = sky_jacobian(cartesian(up));
      const Matrix6 jd = sky_jacobian(cartesian(down));
      for (int q = 0; q < 6; ++q) {
        double scale = 0.0;
        // Each output has its own scale, its largest second partial. Entries that are tiny or zero
        // are then judged against that size and not against their own, which rounding in the
        // differences would swamp.
        for (int e = 0; e < 36; ++e) scale = std::fmax(scale, std::fabs(got.hessians[q * 36 + e]));
        for (int i = 0; i < 6; ++i) {
          const double fd = (ju[q * 6 + i] - jd[q * 6 + i]) / (2.0 * h);
          EXPECT_NEAR(got.hessians[q * 36 + i * 6 + k], fd, 1e-6 * scale) << q << " " << i << " " << k;
          // Index q * 36 + i * 6 + k holds the partial of output q by inputs i and k. Swapping i
          // and k must give the identical double, not just a close one.
          EXPECT_EQ(got.hessians[q * 36 + i * 6 + k], got.hessians[q * 36 + k * 6 + i]);
        }
      }
    }
  }
}

template <class S>
CartesianCoordinates<S> cartesian_of(const std::array<S, 6>& v) {
  return {Epoch::tdb(60000.0), v[0], v[1], v[2], v[3], v[4], v[5], Frame::ICRF, Origin::SolarSystemBarycenter};
}

// Gives component k a unit derivative in slot k, so grad(k) of a result is its partial by the k-th
// state component.
std::array<Jet1<6>, 6> seeded(const V6& v) {
  std::array<Jet1<6>, 6> j;
  for (int k = 0; k < 6; ++k) j[k] = Jet1<6>::variable(v[k], k);
  return j;
}

TEST(DirectionToRaDec, BelowTheXAxisTheWrapMovesTheValueOnly) {
  // With x = 0.4 and y = -0.3, atan2 gives about -0.6435 and the wrap lifts it to about 5.6397.
  // Adding a constant turn must leave the derivatives bit for bit the same.
  const auto j = seeded({0.4, -0.3, 0.1, 0.01, 0.02, 0.003});
  const auto s = direction_to_ra_dec(cartesian_of(j));
  const auto unwrapped = math::atan2(j[1], j[0]);
  EXPECT_GT(s.lon.value(), std::numbers::pi);
  EXPECT_LT(s.lon.value(), 2.0 * std::numbers::pi);
  EXPECT_EQ(s.lon.value(), unwrapped.value() + kFullTurn);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(s.lon.grad(k), unwrapped.grad(k)) << k;
}

TEST(DirectionToRaDec, AlongThePoleAndAtTheOriginTheRatesAreZero) {
  // With x = y = 0 the right ascension is undefined and is set to 0. The declination takes the
  // sign of z, and the radial rate is the z velocity seen along that direction: 0.03 above, -0.03
  // below.
  for (const double z : {0.7, -0.7}) {
    const auto s = direction_to_ra_dec(cartesian_of(seeded({0.0, 0.0, z, 0.01, 0.02, 0.03})));
    EXPECT_EQ(s.lon.value(), 0.0);
    EXPECT_EQ(s.lat.value(), std::copysign(std::numbers::pi / 2, z));
    EXPECT_EQ(s.vlon.value(), 0.0);
    EXPECT_EQ(s.vlat.value(), 0.0);
    EXPECT_EQ(s.vr.value(), std::copysign(0.03, z));
  }
  const auto s = direction_to_ra_dec(cartesian_of(seeded({0.0, 0.0, 0.0, 0.01, 0.02, 0.03})));
  for (const auto* q : {&s.r, &s.lat, &s.vr, &s.vlon, &s.vlat}) EXPECT_EQ(q->value(), 0.0);
  // The distance is left out here because its derivative does not exist at the origin; the last
  // check expects its first partial to be non-finite instead of being masked as zero.
  for (const auto* q : {&s.lat, &s.vr, &s.vlon, &s.vlat}) {
    for (int k = 0; k < 6; ++k) EXPECT_EQ(q->grad(k), 0.0);
  }
  EXPECT_FALSE(std::isfinite(s.r.grad(0)));
}

TEST(ObservingAngles, ACoincidentObserverOrMoonGivesZeroAnglesOrNone) {
  const std::array<double, 3> p{1.0, 0.5, 0.2}, sun{0.0, 0.0, 0.0};
  const auto angles = observing_angles(p, p, sun);
  EXPECT_EQ(angles.observer_distance, 0.0);
  EXPECT_EQ(angles.phase_angle, 0.0);
  EXPECT_EQ(angles.elongation, 0.0);
  // With the Moon at the observer there is no direction to it, so the result is empty, whereas
  // observing_angles reports zeros in the matching case.
  EXPECT_FALSE(lunar_elongation(p, p, 0.3, 0.2).has_value());
  // Sun, observer and object in a line: the cosines are clamped to exactly 1 and -1.
  const auto opposition = observing_angles({2.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, sun);
  EXPECT_EQ(opposition.phase_angle, 0.0);
  EXPECT_EQ(opposition.elongation, std::numbers::pi);
}

// The span starts at the earliest epoch minus a margin of 3 * (R + 1.5) / c days, at least 0.05,
// where R bounds the object's distance in AU. It ends at the latest epoch, with no margin.
TEST(EphemerisPropagationSpan, MarginFollowsTheDistanceBoundOfTheOrbit) {
  constexpr double c = kSpeedOfLightAuDay;
  const double k = std::sqrt(0.00029591220828411956);  // circular speed at 1 AU
  const auto tdb = [](double mjd) { return Epoch::tdb(mjd); };
  const Epoch utc = *Epoch::try_from_mjd_utc(60010.0);
  struct Case {
    const char* label;
    Representation representation;
    V6 elements;
    std::vector<Epoch> epochs;
    double start, end;  // expected start = first - margin
  };
  const double nan = std::nan("");
  // For the circular orbit 3 * 2.5 / 173.14 is 0.043 days, so the 0.05 floor applies. In the
  // second case a = 1000 and e = 0.999 put aphelion at 1999 AU, which the cap cuts to 1000; its
  // epochs are unsorted on purpose of finding first and last. The unbound case has |r| = 5, so R =
  // 15, and its NaN TDB epoch is skipped. The last case mixes scales, so the UTC epoch is compared
  // after conversion to TDB.
  const Case cases[] = {
      {"circular at 1 AU: the 0.05-day floor", Representation::Cartesian, {1, 0, 0, 0, k, 0}, {tdb(60000.0)},
       60000.0 - 0.05, 60000.0},
      {"aphelion beyond the 1000 AU cap", Representation::Cartesian, {1, 0, 0, 0, k * std::sqrt(1.999), 0},
       {tdb(60005.0), tdb(60000.0), tdb(60002.0)}, 60000.0 - 3.0 * 1001.5 / c, 60005.0},
      {"unbound: |r| + 10 AU", Representation::Cartesian, {3, 4, 0, 0, 0.05, 0}, {tdb(60000.0), tdb(nan)},
       60000.0 - 3.0 * 16.5 / c, 60000.0},
      {"Keplerian elements: 50 AU", Representation::Keplerian, {2.5, 0.1, 0.2, 0, 0, 0},
       {tdb(60000.0), utc}, 60000.0 - 3.0 * 51.5 / c, utc.mjd_tdb()},
  };
  for (const Case& t : cases) {
    Coordinate orbit;
    orbit.representation = t.representation;
    orbit.elements = t.elements;
    const auto span = ephemeris_propagation_span(orbit, t.epochs);
    ASSERT_TRUE(span.has_value()) << t.label;
    EXPECT_NEAR(span->start.mjd, t.start, 1e-9) << t.label;
    EXPECT_EQ(span->end.mjd, t.end) << t.label;
    EXPECT_EQ(span->start.scale, time::TimeScale::TDB) << t.label;
    EXPECT_EQ(span->end.scale, time::TimeScale::TDB) << t.label;
  }
  // An aphelion near 2 AU: 3 (a(1 + e) + 1.5)/c with a, e from the energy and momentum.
  Coordinate ellipse;
  ellipse.elements = {1, 0, 0, 0, k * 1.2, 0};
  // At r = 1 AU with speed 1.2 k, energy gives a = 1 / (2 - 1.44) = 1.786, and the start is the
  // perihelion, so e = 1 - 1 / a = 0.44. R is then 2.571 and the margin about 0.0705 days, above
  // the floor, so the formula itself is tested.
  const double a = 1.0 / (2.0 - 1.44), e = 0.44;
  const auto span = ephemeris_propagation_span(ellipse, std::vector{tdb(60000.0)});
  ASSERT_TRUE(span.has_value());
  // Doubles near 60000 are about 7.3e-12 apart, so this tolerance accepts only the identical
  // value.
  EXPECT_NEAR(span->start.mjd, 60000.0 - 3.0 * (a * (1.0 + e) + 1.5) / c, 1e-12);

  Coordinate orbit;
  // No span comes back without a finite epoch, and an infinite epoch or a NaN one in UTC voids the
  // whole list even beside a good one. A NaN in TDB is skipped, as the cases above show, but here
  // it is the only entry.
  for (const auto& epochs : {std::vector<Epoch>{}, std::vector{tdb(nan)}, std::vector{tdb(60000.0), tdb(INFINITY)},
                             std::vector{tdb(60000.0), Epoch{nan, time::TimeScale::UTC}}}) {
    EXPECT_FALSE(ephemeris_propagation_span(orbit, epochs).has_value()) << epochs.size();
  }
}

}  // namespace
}  // namespace korvanis::coords
