// The observing-geometry and magnitude columns: local angles of ground sites
// (a target due east, a site at the pole), none for the geocentre and the
// registered spacecraft, the off-ground warning once per code, magnitudes of
// an orbit with photometry, and nothing read without `compute_diagnostics`.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "ephemeris_fixtures.h"

namespace korvanis::ephemerides {
namespace {

using namespace testing;

constexpr double kKm = 149597870.7;
const time::Epoch kAt = time::Epoch::tdb(kT0 + 4.0);

EphemerisConfig with_diagnostics() {
  EphemerisConfig c = config();
  c.compute_diagnostics = true;
  return c;
}

coords::Vector3 earth() {
  const auto e = propagation::testing::spk_au(399, 0, kAt.mjd);
  return {e[0], e[1], e[2]};
}

// A site `km` from the geocentre along the unit vector u.
ObserverRequest site(std::string_view code, const coords::Vector3& u, double km) {
  const coords::Vector3 e = earth();
  return request_at(code, kAt, {e[0] + u[0] * km / kKm, e[1] + u[1] * km / kKm, e[2] + u[2] * km / kKm});
}

coords::Vector3 unit(const coords::Vector3& v) {
  const double n = std::hypot(v[0], v[1], v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}

// A site at geocentric latitude 45 degrees that sees a distant target (RA a,
// Dec d from the geocentre; parallax under 0.002 degree) due east: its
// longitude lies acos(tan d) west of a, so that the target's northward
// component vanishes; the zenith angle is then acos(sqrt(2) sin d).
TEST(EphemerisDiagnostics, ATargetDueEastHasAzimuth270) {
  const auto o = table({"a"}, {main_belt()});
  const EphemerisResult geocentric = run(o, {request("500", kAt)}, with_diagnostics());
  ASSERT_EQ(geocentric.size(), 1u);
  const double ra = geocentric.rows.sky_states[0].elements[1], dec = geocentric.rows.sky_states[0].elements[2];
  const double longitude = ra - std::acos(std::tan(dec));
  const double c = std::sqrt(0.5);
  const coords::Vector3 up{c * std::cos(longitude), c * std::sin(longitude), c};
  const EphemerisResult r = finish_ephemeris_output(run(o, {site("568", up, 6378.0)}, with_diagnostics()));
  constexpr double kDeg = 180.0 / std::numbers::pi;
  EXPECT_NEAR(*r.rows.azimuths[0], 270.0, 1e-2);
  EXPECT_NEAR(*r.rows.zenith_angles[0], std::acos(std::sqrt(2.0) * std::sin(dec)) * kDeg, 1e-2);
  EXPECT_NEAR(*r.rows.hour_angles[0], -std::acos(std::tan(dec)) * kDeg, 1e-2);
  EXPECT_TRUE(r.warnings.empty());
  // The geocentre has no local angles and no warning.
  EXPECT_FALSE(geocentric.rows.zenith_angles[0].has_value());
  EXPECT_FALSE(geocentric.rows.azimuths[0].has_value());
  EXPECT_FALSE(geocentric.rows.hour_angles[0].has_value());
  EXPECT_TRUE(geocentric.rows.lunar_elongations[0].has_value());
  EXPECT_TRUE(geocentric.warnings.empty());
}

TEST(EphemerisDiagnostics, SitesAtThePoleHaveNoAzimuthAndSpacecraftNoLocalAngles) {
  const auto o = table({"a"}, {near_earth()});
  const EphemerisResult r =
      run(o, {site("568", {0.0, 0.0, 1.0}, 6356.752), site("C51", {0.6, 0.8, 0.0}, 7000.0)}, with_diagnostics());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r.rows.zenith_angles[0].has_value());
  EXPECT_TRUE(r.rows.hour_angles[0].has_value());
  EXPECT_FALSE(r.rows.azimuths[0].has_value());
  EXPECT_FALSE(r.rows.zenith_angles[1].has_value());
  EXPECT_FALSE(r.rows.azimuths[1].has_value());
  EXPECT_FALSE(r.rows.hour_angles[1].has_value());
  EXPECT_TRUE(r.rows.lunar_elongations[1].has_value());
  EXPECT_TRUE(r.warnings.empty());
}

// A site given in metres sits a thousand times too far: its rows keep RA and
// Dec, lose the local angles, and each orbit warns once for the code.
TEST(EphemerisDiagnostics, SitesOffTheGroundShellWarnOncePerCodeAndOrbit) {
  const auto o = table({"a", "b"}, {main_belt(), near_earth()});
  const coords::Vector3 u = unit({0.3, -0.2, 0.5});
  const std::vector<ObserverRequest> r = {site("568", u, 6.37e6), site("568", u, 6.37e6), site("807", u, 6.37e6),
                                          request("500", kAt)};
  const EphemerisResult result = run(o, r, with_diagnostics());
  ASSERT_EQ(result.size(), 8u);
  ASSERT_EQ(result.warnings.size(), 4u);
  EXPECT_EQ(result.warnings[0].to_string().substr(0, 50), "obs code 568 sits 6370000.0 km from Earth's center");
  EXPECT_EQ(result.warnings[1].to_string().substr(0, 17), "obs code 807 sits");
  EXPECT_EQ(result.warnings[2].to_string().substr(0, 17), "obs code 568 sits");
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_FALSE(result.rows.zenith_angles[k].has_value());
    EXPECT_TRUE(result.rows.phase_angles[k].has_value());
  }
}

// HG magnitudes from the closed form at the row's own distances and phase
// angle, with an uncertainty; nothing of it without photometry.
TEST(EphemerisDiagnostics, MagnitudesOfOrbitsWithPhotometry) {
  auto o = table({"a", "b"}, {main_belt(), near_earth()});
  o.photometry()[0] = orbits::PhotometricParams{orbits::Matrix3{0.04, 0, 0, 0, 0.01, 0, 0, 0, 0}, 15.2, 0.25, 0.0,
                                                orbits::PhotometricModel::HG};
  const EphemerisResult r = run(o, {request("568", kAt)}, with_diagnostics());
  ASSERT_EQ(r.size(), 2u);
  const double rh = *r.rows.heliocentric_distances[0], delta = *r.rows.observer_distances[0];
  const double t = std::tan(*r.rows.phase_angles[0] / 2.0);
  const double phi = 0.75 * std::exp(-3.332 * std::pow(t, 0.631)) + 0.25 * std::exp(-1.862 * std::pow(t, 1.218));
  EXPECT_NEAR(*r.rows.magnitudes[0], 15.2 + 5.0 * std::log10(rh * delta) - 2.5 * std::log10(phi), 1e-12);
  ASSERT_TRUE(r.rows.magnitude_sigmas[0].has_value());
  EXPECT_GT(*r.rows.magnitude_sigmas[0], 0.2);
  EXPECT_FALSE(r.rows.magnitudes[1].has_value());
  EXPECT_FALSE(r.rows.magnitude_sigmas[1].has_value());
  // The observer distance is the light-time-corrected range.
  EXPECT_NEAR(delta, r.rows.sky_states[0].elements[0], 1e-15);
}

TEST(EphemerisDiagnostics, WithoutDiagnosticsTheGeometryColumnsStayAbsent) {
  const EphemerisResult r = run(table({"a"}, {main_belt()}), {request("568", kAt)}, config());
  ASSERT_EQ(r.size(), 1u);
  for (const auto* column :
       {&r.rows.phase_angles, &r.rows.elongations, &r.rows.heliocentric_distances, &r.rows.observer_distances,
        &r.rows.magnitudes, &r.rows.magnitude_sigmas, &r.rows.zenith_angles, &r.rows.azimuths, &r.rows.hour_angles,
        &r.rows.lunar_elongations, &r.rows.position_angles, &r.rows.sky_rates}) {
    EXPECT_FALSE((*column)[0].has_value());
  }
  EXPECT_TRUE(r.rows.light_times[0].has_value());
  EXPECT_TRUE(r.rows.light_time_states[0].has_value());
  EXPECT_TRUE(r.rows.state_covariances[0].has_value());
  EXPECT_TRUE(r.rows.sky_covariances[0].has_value());
}

// With no light-time iteration the linearised solution stands: its state is
// the one extrapolated back by the geometric light time.
TEST(EphemerisLightTime, NoIterationKeepsTheLinearisedSolution) {
  EphemerisConfig c = config();
  c.max_light_time_iterations = 0;
  const ObserverRequest at = request("807", kAt);
  const EphemerisResult r = run(table({"a"}, {near_earth()}), {at}, c);
  const EphemerisResult iterated = run(table({"a"}, {near_earth()}), {at}, config());
  ASSERT_EQ(r.size(), 1u);
  const StateRecord& lt = *r.rows.light_time_states[0];
  const auto& o = at.position();
  const StateRecord& exact = *iterated.rows.light_time_states[0];
  // r(t): the iterated emission state carried forward by its light time, to first order.
  double rho0 = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double x = exact.elements[i] + *iterated.rows.light_times[0] * exact.elements[i + 3] - o[i];
    rho0 += x * x;
  }
  rho0 = std::sqrt(rho0);
  EXPECT_NEAR(lt.epoch.mjd, kAt.mjd - rho0 / coords::kSpeedOfLightAuDay, 1e-9);
  EXPECT_NEAR(*r.rows.light_times[0], *iterated.rows.light_times[0], 1e-9);
  EXPECT_NEAR(r.rows.sky_states[0].elements[1], iterated.rows.sky_states[0].elements[1], 1e-7);
  // A tolerance never met runs the iterations out, up to the cap, and ends on
  // the same linearised solution.
  c.max_light_time_iterations = kMaxLightTimeIterations;
  c.light_time_tolerance_days = 0.0;
  EXPECT_EQ(serialise(run(table({"a"}, {near_earth()}), {at}, c)), serialise(r));
}

}  // namespace
}  // namespace korvanis::ephemerides
