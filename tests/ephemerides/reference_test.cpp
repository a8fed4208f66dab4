// Ephemeris rows of a main-belt and two near-Earth orbits (one far, one about
// 0.07 AU from the Earth, where parallax and light time matter most) from two
// ground stations
// (Mauna Kea 568, Cerro Tololo 807) and the geocentre against an independent
// computation (ephemeris_reference.py): the same light-time iteration on the
// object's propagated states, python3-erfa's pv2s for range, direction and
// rates, sepp for phase angle, elongation and lunar elongation, and
// python3-jplephem's DE405 Sun and Moon. Agreement to 1 mas (1 mas/day for the
// angular rates) and 1e-9 AU (AU/day).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <numbers>
#include <sstream>

#include "ephemerides/setup.h"
#include "ephemeris_fixtures.h"
#include "propagation/batch.h"
#include "support/command_output.h"

namespace korvanis::ephemerides {
namespace {

using namespace testing;

constexpr double kMas = std::numbers::pi / (180.0 * 3600.0 * 1000.0);
constexpr double kAu = 1e-9;

// The object's barycentric ICRF states at `epochs` (MJD TDB, ascending) from a
// propagation of orbit `index` alone.
std::vector<propagation::EpochState> object_states(const orbits::Orbits& o, std::size_t index,
                                                   const std::vector<double>& epochs, const EphemerisConfig& c) {
  auto one = table({o.ids()[index]}, {o.coordinates()[index]});
  std::vector<time::Epoch> grid;
  for (double t : epochs) grid.push_back(time::Epoch::tdb(t));
  auto r = propagation::propagate_orbits_with_events(one, grid, system(), observable_propagation_config(c));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (!r) return {};
  for (const auto& s : r->states.coordinates) {
    EXPECT_EQ(s.origin, coords::Origin::SolarSystemBarycenter);
    EXPECT_EQ(s.frame, coords::Frame::ICRF);
  }
  return r->states.coordinates;
}

double angle_difference(double a, double b) { return std::remainder(a - b, 2.0 * std::numbers::pi); }

TEST(EphemerisReference, RowsAgreeWithErfaOnTheSampleKernels) {
  const auto close = propagation::testing::earth_approach(0.08, 0.002, 0.03, {1.0, 0.3, 0.1});
  const auto o = table({"main-belt", "near-earth", "close"}, {main_belt(), near_earth(), close});
  std::vector<ObserverRequest> requests;
  for (const char* code : {"568", "807", "500"}) {
    requests.push_back(request(code, time::Epoch::tdb(kT0 + 5.3)));
    requests.push_back(request(code, time::Epoch::try_from_mjd_utc(kT0 + 12.7).value()));
    requests.push_back(request(code, time::Epoch::tdb(kT0 + 20.1)));
  }
  EphemerisConfig c = config();
  c.compute_diagnostics = true;
  const EphemerisResult result = run(o, requests, c);
  ASSERT_EQ(result.size(), o.size() * requests.size());

  // Each row's grid: 0.004 day apart over the 0.04 day before its epoch, which
  // holds the light time of either object (under 0.03 day).
  std::ostringstream input;
  input << std::setprecision(17) << "kernel " << KORVANIS_SAMPLE_DATA_DIR << "/datadir/de440.bsp\n";
  for (std::size_t orbit = 0; orbit < o.size(); ++orbit) {
    std::vector<double> epochs;
    for (const ObserverRequest& r : requests)
      for (int k = 0; k <= 10; ++k) epochs.push_back(r.epoch().mjd_tdb() - 0.004 * (10 - k));
    std::vector<double> sorted = epochs;
    std::sort(sorted.begin(), sorted.end());
    const auto states = object_states(o, orbit, sorted, c);
    ASSERT_EQ(states.size(), sorted.size());
    std::map<double, const propagation::EpochState*> by_epoch;
    for (std::size_t i = 0; i < sorted.size(); ++i) by_epoch[sorted[i]] = &states[i];
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const ObserverRequest& r = requests[i];
      input << "row " << orbit * requests.size() + i << " " << r.epoch().mjd_tdb();
      for (double x : r.position()) input << " " << x;
      for (double x : r.velocity()) input << " " << x;
      input << " " << c.max_light_time_iterations << " " << c.light_time_tolerance_days << "\n";
      for (int k = 0; k <= 10; ++k) {
        const double t = epochs[i * 11 + k];
        input << "grid " << t;
        for (double x : by_epoch.at(t)->elements) input << " " << x;
        input << "\n";
      }
    }
  }
  const auto path = std::filesystem::temp_directory_path() / ("korvanis_ephemeris_" + std::to_string(::getpid()));
  std::ofstream(path) << input.str();
  std::istringstream reference(
      korvanis::testing::python_output("tests/ephemerides/ephemeris_reference.py", path.string()));
  std::filesystem::remove(path);

  std::size_t compared = 0;
  std::size_t index = 0;
  std::array<double, 10> want{};
  while (reference >> index) {
    for (double& x : want) reference >> x;
    ASSERT_LT(index, result.size());
    SCOPED_TRACE(::testing::Message() << result.rows.orbit_ids[index] << " row " << index);
    const auto& sky = result.rows.sky_states[index].elements;
    EXPECT_NEAR(sky[0], want[0], kAu);
    EXPECT_NEAR(angle_difference(sky[1], want[1]) * std::cos(want[2]), 0.0, kMas);
    EXPECT_NEAR(sky[2], want[2], kMas);
    EXPECT_NEAR(sky[3], want[3], kAu);
    EXPECT_NEAR(sky[4] * std::cos(want[2]), want[4] * std::cos(want[2]), kMas);
    EXPECT_NEAR(sky[5], want[5], kMas);
    EXPECT_NEAR(*result.rows.light_times[index], want[6], kAu / coords::kSpeedOfLightAuDay);
    EXPECT_NEAR(*result.rows.phase_angles[index], want[7], kMas);
    EXPECT_NEAR(*result.rows.elongations[index], want[8], kMas);
    EXPECT_NEAR(*result.rows.lunar_elongations[index], want[9], kMas);
    ++compared;
  }
  EXPECT_EQ(compared, result.size());
}

}  // namespace
}  // namespace korvanis::ephemerides
