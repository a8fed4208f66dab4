// Radar echoes of a near-Earth orbit from an Arecibo-like and a Goldstone-like
// site: delay and Doppler shift against an independent NumPy computation
// (radar_reference.py: both light times iterated, the Sun's Shapiro delay,
// station motion from ERFA's Earth orientation, python3-jplephem's DE405), the
// partials against central differences of the whole prediction (propagation
// and light times again), and the refusals and failures of the generator.
#include "ephemerides/radar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "coords/accelerations.h"
#include "coords/frame.h"
#include "coords/observation_geometry.h"
#include "coords/observable_maps.h"
#include "coords/origin_shift.h"
#include "ephemerides/setup.h"
#include "ephemerides/shared_trajectory.h"
#include "ephemeris_fixtures.h"
#include "propagation/batch.h"
#include "radar_fixtures.h"
#include "support/command_output.h"
#include "text/fault.h"

namespace korvanis::ephemerides {
namespace {

using namespace testing;

std::vector<RadarRequest> echoes() {
  return {echo(kArecibo, kArecibo, kT0 + 1.2, kSBand), echo(kGoldstone, kArecibo, kT0 + 1.25, kXBand),
          echo(kGoldstone, kGoldstone, kT0 + 2.1, kXBand), echo(kArecibo, kGoldstone, kT0 + 2.7, kSBand),
          echo(kGoldstone, kArecibo, kT0 + 3.05, kXBand)};
}

RadarGeneration generate(const orbits::Orbits& o, const std::vector<RadarRequest>& r,
                         const EphemerisConfig& c = config()) {
  auto g = generate_radar(o, r, system(c.propagation.force_model, c.propagation.frame), data(), c);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().to_string());
  return g ? std::move(*g) : RadarGeneration{};
}

std::string failure(const orbits::Orbits& o, const std::vector<RadarRequest>& r, const EphemerisConfig& c = config()) {
  auto g = generate_radar(o, r, system(), data(), c);
  EXPECT_FALSE(g.has_value());
  return g ? std::string() : g.error().to_string();
}

TEST(RadarReference, EchoesAgreeWithNumpy) {
  const auto o = table({"close"}, {close_orbit()});
  const auto r = echoes();
  const RadarGeneration g = generate(o, r);
  ASSERT_EQ(g.predictions.size(), r.size());

  // Each echo's grid: 0.0005 day apart over the 0.004 day before it, which
  // holds its round trip (under 0.0004 day).
  std::vector<double> epochs;
  for (const RadarRequest& q : r)
    for (int k = 0; k <= 8; ++k) epochs.push_back(q.obs_time.mjd_tdb() - 0.0005 * (8 - k));
  auto one = table({"close"}, {close_orbit()});
  std::vector<time::Epoch> grid;
  for (double t : epochs) grid.push_back(time::Epoch::tdb(t));
  const auto states =
      propagation::propagate_orbits_with_events(one, grid, system(), observable_propagation_config(config()));
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->states.coordinates.size(), epochs.size());

  std::ostringstream input;
  input << std::setprecision(17) << "kernel " << KORVANIS_SAMPLE_DATA_DIR << "/datadir/de440.bsp\n";
  const std::vector<std::pair<Site, Site>> sites = {{kArecibo, kArecibo},
                                                    {kGoldstone, kArecibo},
                                                    {kGoldstone, kGoldstone},
                                                    {kArecibo, kGoldstone},
                                                    {kGoldstone, kArecibo}};
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto& [tx, rx] = sites[i];
    input << "echo " << i << " " << r[i].obs_time.mjd_tdb() << " " << tx.lon << " " << tx.lat << " " << tx.height << " "
          << rx.lon << " " << rx.lat << " " << rx.height << " " << r[i].frq << "\n";
    for (int k = 0; k <= 8; ++k) {
      input << "grid " << epochs[i * 9 + k];
      for (double x : states->states.coordinates[i * 9 + k].elements) input << " " << x;
      input << "\n";
    }
  }
  const auto path = std::filesystem::temp_directory_path() / ("korvanis_radar_" + std::to_string(::getpid()));
  std::ofstream(path) << input.str();
  std::istringstream reference(korvanis::testing::python_output("tests/ephemerides/radar_reference.py", path.string()));
  std::filesystem::remove(path);

  std::size_t compared = 0, index = 0;
  double delay = 0, doppler = 0, t_b = 0, t_t = 0;
  while (reference >> index >> delay >> doppler >> t_b >> t_t) {
    ASSERT_LT(index, g.predictions.size());
    SCOPED_TRACE(::testing::Message() << "echo " << index);
    const RadarPrediction& p = g.predictions[index];
    EXPECT_NEAR(p.delay, delay, 1e-7);      // 0.1 microsecond
    EXPECT_NEAR(p.doppler, doppler, 1e-3);  // 1 mHz
    EXPECT_NEAR(p.bounce_epoch, t_b, 1e-7 / 86400.0);
    EXPECT_NEAR(p.transmit_epoch, t_t, 1e-7 / 86400.0);
    EXPECT_EQ(p.receive_epoch, r[index].obs_time.mjd_tdb());
    ++compared;
  }
  EXPECT_EQ(compared, r.size());
}

// Central differences of the whole prediction (propagation, both light
// times) against the partials by the initial state and, for an orbit with
// Marsden A1-A3 solved (width 9), by A1, within 1e-6 of each row's largest
// state partial (of the A1 partial itself for its column).
TEST(RadarReference, PartialsAreThoseOfTheWholePrediction) {
  orbits::NonGravParams ng;
  ng.a1 = 1e-9;
  ng.a2 = -2e-10;
  ng.covariance = orbits::Matrix3{1e-20, 0, 0, 0, 1e-21, 0, 0, 0, 1e-21};
  const std::vector<RadarRequest> r = {echo(kGoldstone, kArecibo, kT0 + 1.25, kXBand),
                                       echo(kArecibo, kArecibo, kT0 + 1.3, kSBand)};
  for (const std::optional<orbits::NonGravParams>& params :
       {std::optional<orbits::NonGravParams>{}, std::optional(ng)}) {
    SCOPED_TRACE(params ? "A1-A3 solved" : "state only");
    // The predictions with parameter `column` shifted by `step` (6: A1).
    const auto shifted = [&](int column, double step) {
      coords::Coordinate c = close_orbit();
      std::optional<orbits::NonGravParams> p = params;
      if (column < 6) {
        c.elements[column] += step;
      } else {
        p->a1 += step;
      }
      auto o = table({"close"}, {c});
      o.non_grav()[0] = p;
      return generate(o, r);
    };
    const RadarGeneration g = shifted(0, 0.0);
    ASSERT_EQ(g.predictions.size(), r.size());
    const int columns = params ? 7 : 6;
    const std::uint64_t width = params ? 9 : 6;
    std::vector<std::array<double, 7>> fd_delay(r.size()), fd_doppler(r.size());
    for (int k = 0; k < columns; ++k) {
      const double h = k < 3 ? 1e-6 : k < 6 ? 1e-7 : 1e-6;
      const RadarGeneration plus = shifted(k, h), minus = shifted(k, -h);
      ASSERT_EQ(plus.predictions.size(), r.size());
      ASSERT_EQ(minus.predictions.size(), r.size());
      for (std::size_t i = 0; i < r.size(); ++i) {
        fd_delay[i][k] = (plus.predictions[i].delay - minus.predictions[i].delay) / (2 * h);
        fd_doppler[i][k] = (plus.predictions[i].doppler - minus.predictions[i].doppler) / (2 * h);
      }
    }
    for (std::size_t i = 0; i < r.size(); ++i) {
      const RadarPrediction& p = g.predictions[i];
      ASSERT_TRUE(p.wide.has_value());
      EXPECT_EQ(p.width, width);
      for (int q = 0; q < 2; ++q) {
        const auto& want = q == 0 ? fd_delay[i] : fd_doppler[i];
        const auto& state = q == 0 ? p.delay_gradient : p.doppler_gradient;
        double scale = 0.0;
        for (int k = 0; k < 6; ++k) scale = std::fmax(scale, std::fabs(want[k]));
        for (int k = 0; k < 6; ++k) {
          EXPECT_NEAR(state[k], want[k], 1e-6 * scale) << "echo " << i << " observable " << q << " column " << k;
          EXPECT_EQ((*p.wide)[k][q], state[k]);
        }
        if (params) EXPECT_NEAR((*p.wide)[6][q], want[6], 1e-6 * std::fabs(want[6])) << "echo " << i << " A1";
        for (std::size_t k = width; k < 17; ++k) EXPECT_EQ((*p.wide)[k][q], 0.0);
      }
    }
  }
}

// The same orbit given in the ecliptic of J2000 and propagated in ICRF: the
// same echoes, with the state partials by the ecliptic components.
TEST(Radar, AnEclipticOrbitHasPartialsByItsOwnComponents) {
  const coords::Coordinate icrf = close_orbit();
  coords::Coordinate ecliptic = icrf;
  ecliptic.frame = coords::Frame::EclipticJ2000;
  ecliptic.elements = coords::ecliptic_from_icrf(icrf.elements);
  const std::vector<RadarRequest> r = {echo(kGoldstone, kArecibo, kT0 + 1.25, kXBand)};
  const RadarGeneration a = generate(table({"a"}, {icrf}), r);
  const RadarGeneration b = generate(table({"b"}, {ecliptic}), r);
  ASSERT_EQ(a.predictions.size(), 1u);
  ASSERT_EQ(b.predictions.size(), 1u);
  EXPECT_EQ(b.frame, coords::Frame::EclipticJ2000);
  EXPECT_EQ(b.chains.at(0).basis_frame, coords::Frame::EclipticJ2000);
  EXPECT_NEAR(b.predictions[0].delay, a.predictions[0].delay, 1e-9);
  // g_ecl = g_icrf R(ecl -> icrf), position and velocity blocks alike.
  const auto m = coords::frame_rotation_6x6(coords::Frame::EclipticJ2000, coords::Frame::ICRF);
  for (int j = 0; j < 6; ++j) {
    double want = 0.0;
    for (int k = 0; k < 6; ++k) want += a.predictions[0].delay_gradient[k] * m[k * 6 + j];
    EXPECT_NEAR(b.predictions[0].delay_gradient[j], want, 1e-7 * std::fabs(a.predictions[0].delay_gradient[0]) + 1e-9)
        << j;
  }
}

TEST(Radar, ChainsGroupStationPairsInCodeOrder) {
  const std::vector<RadarRequest> r = {
      echo(kGoldstone, kArecibo, kT0 + 1.25, kXBand), echo(kArecibo, kGoldstone, kT0 + 1.3, kSBand),
      echo(kGoldstone, kArecibo, kT0 + 1.2, kXBand), echo(kArecibo, kArecibo, kT0 + 1.35, kSBand)};
  const RadarGeneration g = generate(table({"close"}, {close_orbit()}), r);
  ASSERT_EQ(g.chains.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> pairs = {{"ARE", "ARE"}, {"ARE", "GDS"}, {"GDS", "ARE"}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(g.chains[k].transmitter_code, pairs[k].first);
    EXPECT_EQ(g.chains[k].receiver_code, pairs[k].second);
    EXPECT_EQ(g.chains[k].orbit_id, "close");
    EXPECT_EQ(g.chains[k].basis_origin, coords::Origin::SolarSystemBarycenter);
  }
  const RadarSensitivityChain& gds_are = g.chains[2];
  EXPECT_EQ(gds_are.epochs, (std::vector<double>{kT0 + 1.25, kT0 + 1.2}));  // request order
  ASSERT_EQ(gds_are.jacobians.size(), 2u);
  ASSERT_EQ(gds_are.jacobians_wide.size(), 2u);
  EXPECT_EQ((*gds_are.jacobians[1])[0], g.predictions[2].delay_gradient[0]);
  EXPECT_EQ((*gds_are.jacobians[1])[6], g.predictions[2].doppler_gradient[0]);
  EXPECT_EQ(gds_are.jacobians_wide[1]->width, 6u);
  ASSERT_TRUE(g.covariance.has_value());
  EXPECT_EQ(*g.covariance, *close_orbit().covariance);
  // A monostatic echo's legs take the same time but for the station's own
  // motion (the Earth's 30 km/s and its spin) over the round trip.
  const RadarPrediction& mono = g.predictions[3];
  const double down = mono.receive_epoch - mono.bounce_epoch;
  EXPECT_NEAR(mono.bounce_epoch - mono.transmit_epoch, down, 2.0 * 0.0175 * 2.0 * down / coords::kSpeedOfLightAuDay);
}

// An echo from 3 AU with the Earth running at the object: the up leg is
// shorter than the down leg by some 3e-6 day, so the transmitter, placed first
// at the down leg's light time back from the bounce, is placed again on the
// way. The legs, the transmitter's state and its motion (followed from the
// last placement) are those of a transmitter placed at every iterate and at
// the transmit epoch.
TEST(Radar, AFarEchoGivesTheLegsOfATransmitterPlacedAtEveryIterate) {
  const auto earth = propagation::testing::spk_au(399, 0, kT0);
  const coords::Coordinate far =
      propagation::testing::earth_approach(3.0, std::hypot(earth[3], earth[4], earth[5]), 0.0,
                                           {earth[3], earth[4], earth[5]});
  const std::vector<RadarRequest> r = {echo(kGoldstone, kArecibo, kT0 + 1.0, kXBand)};
  const EphemerisConfig c = config();
  auto trajectory = propagate_shared_trajectory(table({"far"}, {far}), {}, r, std::nullopt, data(), c);
  ASSERT_TRUE(trajectory.has_value()) << trajectory.error().to_string();
  auto solutions = observer_states_along_trajectory(*trajectory, {}, r, c.light_time_tolerance_days,
                                                    coords::Frame::ICRF, data(), c.max_light_time_iterations);
  ASSERT_TRUE(solutions.has_value()) << solutions.error().to_string();
  const auto& s = std::get<LightTimeSolution::Radar>(solutions->at(0).value);
  const double t_r = kT0 + 1.0, t_b = s.bounce_epoch, t_t = s.echo.echo_2;
  ASSERT_GT(std::fabs(t_b - (t_r - t_b) - t_t), 1e-6);

  const auto x_b = ObjectSampler(*trajectory, data().spk(), coords::Frame::ICRF).at(t_b);
  ASSERT_TRUE(x_b.has_value());
  double t = t_b, change = INFINITY;
  for (int k = 0; k < 10 && change >= c.light_time_tolerance_days; ++k) {
    const auto tx = place_station(r[0].trx, t, data());
    ASSERT_TRUE(tx.has_value());
    const double rho = std::hypot((*x_b)[0] - tx->position[0], (*x_b)[1] - tx->position[1],
                                  (*x_b)[2] - tx->position[2]);
    const double next = t_b - rho / coords::kSpeedOfLightAuDay;
    change = std::fabs(next - t);
    t = next;
  }
  EXPECT_NEAR(t_t, t, 2e-11);  // two units in the last place of the epoch
  const auto tx = place_station(r[0].trx, t_t, data());
  ASSERT_TRUE(tx.has_value());
  const auto motion = coords::ground_station_acceleration(*tx, data());
  ASSERT_TRUE(motion.has_value());
  // A placement's epoch is good to half a unit in the last place of its
  // kernel seconds (6e-8 s), 2 mm at the Earth's speed; the spin's terms
  // come from the station's geocentric vector, a difference of two
  // barycentric ones good to 3e-12 of it; the jerk is held over the last
  // iterate's change.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(s.echo.transmitter[i], tx->position[i], 2e-14) << i;
    EXPECT_NEAR(s.echo.transmitter[i + 3], tx->velocity[i], 1e-14) << i;
    EXPECT_NEAR(s.echo.transmitter_acceleration[i], (*motion)[i], 1e-10 * std::fabs((*motion)[i])) << i;
    EXPECT_NEAR(s.echo.transmitter_jerk[i], (*motion)[i + 3], 1e-7 * std::fabs((*motion)[i + 3])) << i;
  }
}

// Where the transmitter's motion cannot be had (here no perturber GMs: a
// space-based transmitter is the other case), it moves along its velocity
// between placements. Over the at most 1e-6 day that it is followed from one,
// that differs from its cubic series by far less than the tolerance, so the legs
// are those of the transmitter with its motion; the transmitter at the
// transmit epoch is a placement there, and the motion's failure is kept for
// the echo to report.
TEST(Radar, ATransmitterWithoutItsMotionIsFollowedAlongItsVelocity) {
  const double t_r = kT0 + 1.25;
  const std::vector<RadarRequest> r = {echo(kGoldstone, kArecibo, t_r, kXBand)};
  const EphemerisConfig c = config();
  auto trajectory = propagate_shared_trajectory(table({"close"}, {close_orbit()}), {}, r, std::nullopt, data(), c);
  ASSERT_TRUE(trajectory.has_value()) << trajectory.error().to_string();
  const ObjectSampler sampler(*trajectory, data().spk(), coords::Frame::ICRF);
  const auto legs = [&](const coords::PerturberGms& gms) {
    return solve_radar_legs(sampler, r[0].trx, r[0].rcv, t_r, data(), gms, c.max_light_time_iterations,
                            c.light_time_tolerance_days, "");
  };
  const auto moving = legs(coords::perturber_gms(data().gm()));
  const auto linear = legs(coords::PerturberGms{});
  ASSERT_TRUE(moving.has_value()) << moving.error().to_string();
  ASSERT_TRUE(linear.has_value()) << linear.error().to_string();
  ASSERT_TRUE(moving->transmitter_motion.has_value());
  ASSERT_FALSE(linear->transmitter_motion.has_value());
  EXPECT_EQ(linear->transmitter_motion.error().to_string(),
            "SPK translation error: no GM for perturber 10 while computing the barycentric acceleration of body 399 "
            "— the loaded gravitational-parameter set does not cover the DE major bodies (expected a "
            "gm_de440.tpc-equivalent carrying BODY10_GM)");
  EXPECT_EQ(linear->t_bounce, moving->t_bounce);
  EXPECT_NEAR(linear->t_transmit, moving->t_transmit, c.light_time_tolerance_days);
  const auto placed = place_station(r[0].trx, linear->t_transmit, data());
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(linear->transmitter.epoch.mjd, linear->t_transmit);
  EXPECT_EQ(linear->transmitter.position, placed->position);
  EXPECT_EQ(linear->transmitter.velocity, placed->velocity);
}

// Each leg may take every pass that the iteration count allows. Counted here
// with the object sampled and the stations placed afresh at every iterate: an
// echo whose two legs need the same number of passes converges with exactly
// that many allowed, and runs out with one fewer.
TEST(Radar, EachLegMayTakeEveryPassTheCountAllows) {
  const double t_r = kT0 + 1.25;
  const std::vector<RadarRequest> r = {echo(kGoldstone, kArecibo, t_r, kXBand)};
  const EphemerisConfig c = config();
  const double tol = c.light_time_tolerance_days;
  auto trajectory = propagate_shared_trajectory(table({"close"}, {close_orbit()}), {}, r, std::nullopt, data(), c);
  ASSERT_TRUE(trajectory.has_value()) << trajectory.error().to_string();
  const ObjectSampler sampler(*trajectory, data().spk(), coords::Frame::ICRF);
  const auto rx = place_station(r[0].rcv, t_r, data());
  ASSERT_TRUE(rx.has_value());
  const auto distance = [](const coords::State6& x, const coords::Vector3& p) {
    return std::hypot(x[0] - p[0], x[1] - p[1], x[2] - p[2]);
  };
  std::uint64_t down = 0, up = 0;
  double t = t_r, change = INFINITY;
  while (change >= tol && down < 10) {
    const auto x = sampler.at(t);
    ASSERT_TRUE(x.has_value());
    const double next = t_r - distance(*x, rx->position) / coords::kSpeedOfLightAuDay;
    change = std::fabs(next - t);
    t = next;
    ++down;
  }
  const double t_b = t;
  const auto x_b = sampler.at(t_b);
  ASSERT_TRUE(x_b.has_value());
  t = t_b - (t_r - t_b);
  change = INFINITY;
  while (change >= tol && up < 10) {
    const auto tx = place_station(r[0].trx, t, data());
    ASSERT_TRUE(tx.has_value());
    const double next = t_b - distance(*x_b, tx->position) / coords::kSpeedOfLightAuDay;
    change = std::fabs(next - t);
    t = next;
    ++up;
  }
  ASSERT_LT(up, 10u);
  ASSERT_EQ(up, down);  // so a pass lost on either leg shows
  const auto legs = [&](std::uint64_t passes) {
    return solve_radar_legs(sampler, r[0].trx, r[0].rcv, t_r, data(), coords::perturber_gms(data().gm()), passes,
                            tol, "");
  };
  const auto enough = legs(up);
  ASSERT_TRUE(enough.has_value()) << enough.error().to_string();
  EXPECT_EQ(enough->t_bounce, t_b);
  EXPECT_NEAR(enough->t_transmit, t, tol);
  const auto short_one = legs(up - 1);
  ASSERT_FALSE(short_one.has_value());
  EXPECT_TRUE(std::holds_alternative<propagation::LightTimeError::NoConvergence>(short_one.error().value));
}

// The echo keeps the receiver the legs placed when the request's epoch is
// their receive instant, in either scale; any other epoch places the station
// anew.
TEST(Radar, TheEchoTakesTheLegsReceiverAtTheirInstantInEitherScale) {
  const auto utc_at = time::mjd_utc_from_tdb(kT0 + 1.2);
  ASSERT_TRUE(utc_at.has_value());
  const time::Epoch utc{*utc_at, time::TimeScale::UTC};
  const double t_r = utc.mjd_tdb();
  const auto placed = place_station(at(kArecibo), t_r, data());
  ASSERT_TRUE(placed.has_value());
  RadarLegs legs;
  legs.t_bounce = t_r - 1e-4;
  legs.t_transmit = t_r - 2e-4;
  legs.transmitter = *placed;
  legs.transmitter_motion = coords::AccelerationJerk{};
  // Moved, so that a second placement would show.
  legs.receiver = *placed;
  legs.receiver.position[0] += 1e-3;
  const auto later = at(kArecibo).place_at(time::Epoch::tdb(t_r + 1e-3), data());
  ASSERT_TRUE(later.has_value());
  struct Case {
    const char* name;
    time::Epoch epoch;
    double x;
  };
  for (const Case& c : {Case{"TDB", time::Epoch::tdb(t_r), legs.receiver.position[0]},
                        Case{"UTC", utc, legs.receiver.position[0]},
                        Case{"another instant", time::Epoch::tdb(t_r + 1e-3), later->position[0]}}) {
    SCOPED_TRACE(c.name);
    const auto e = radar_echo_states(legs, RadarRequest{at(kArecibo), at(kArecibo), c.epoch, kSBand}, t_r, data(), "");
    ASSERT_TRUE(e.has_value()) << e.error().to_string();
    EXPECT_EQ(e->receiver[0], c.x);
    EXPECT_EQ(e->t_rx, t_r);
  }
}

TEST(Radar, FailuresOfTheCall) {
  const auto o = table({"close"}, {close_orbit()});
  EXPECT_EQ(failure(o, {}),
            "aberration error: propagation failed during light-time correction: generate_radar requires at least one "
            "radar request");
  EphemerisConfig none = config();
  none.max_light_time_iterations = 0;
  EXPECT_EQ(failure(o, echoes(), none),
            "aberration error: light-time did not converge in 0 iterations (last |dtau| = inf days)");
  // Without a covariance or a transition matrix asked for, the run is plain.
  coords::Coordinate plain = close_orbit();
  plain.covariance.reset();
  EphemerisConfig no_stm = config();
  no_stm.propagation.compute_stm = false;
  EXPECT_EQ(failure(table({"plain"}, {plain}), echoes(), no_stm),
            "aberration error: propagation failed during light-time correction: no state-transition matrix at the "
            "bounce epoch (does the orbit carry covariance?)");
  // A trajectory kept for its first steps only leaves the last echo uncovered.
  EphemerisConfig short_cache = config();
  short_cache.propagation.max_dense_steps = 2;
  std::vector<RadarRequest> far = echoes();
  far.push_back(echo(kArecibo, kArecibo, kT0 + 400.0, kSBand));
  const std::string text = failure(o, far, short_cache);
  EXPECT_NE(text.find("radar trajectory out of coverage at MJD TDB "), std::string::npos) << text;
  const std::vector<RadarRequest> unknown = {
      RadarRequest{coords::Observer::by_code("ZZZ"), at(kArecibo), time::Epoch::tdb(kT0 + 1.2), kSBand}};
  EXPECT_EQ(failure(o, unknown),
            "aberration error: propagation failed during light-time correction: unknown observatory code: ZZZ");
  try {
    (void)generate_radar(table({}, {}), echoes(), system(), data(), config());
    ADD_FAILURE() << "an empty table accepted";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "generate_radar requires at least one orbit");
  }
}

// Requests are checked before anything is propagated; the first bad one is
// named by its index.
TEST(Radar, BadRequestsAreRefusedWithTheirIndex) {
  const auto o = table({"close"}, {close_orbit()});
  const std::string prefix =
      "propagation error: Integration error for 'close': Integrator configuration error: radar request 2 (";
  struct Case {
    RadarRequest bad;
    std::string text;
  };
  const std::vector<Case> cases = {
      {echo(kArecibo, kArecibo, kT0 + 1.5, std::nan("")),
       "transmitter \"ARE\", receiver \"ARE\") at MJD 60001.5 (TDB): the transmit frequency NaN Hz "
       "is not finite, and a Doppler shift is a multiple of it"},
      {echo(kArecibo, kArecibo, kT0 + 1.5, INFINITY),
       "transmitter \"ARE\", receiver \"ARE\") at MJD 60001.5 (TDB): the transmit frequency inf Hz "
       "is not finite, and a Doppler shift is a multiple of it"},
      {echo(kArecibo, kArecibo, std::nan(""), kSBand),
       "transmitter \"ARE\", receiver \"ARE\") at MJD NaN (TDB): the receive epoch is not finite"},
      {RadarRequest{coords::Observer::by_code("2510"), at(kArecibo), time::Epoch::tdb(kT0 + 1.5), kSBand},
       "transmitter \"2510\", receiver \"ARE\") at MJD 60001.5 (TDB): observatory code \"2510\" is "
       "4 bytes long; a code is at most three bytes, and a longer one is refused rather than cut"},
      {RadarRequest{at(kArecibo), coords::Observer::by_code("\xff\x32"), time::Epoch::tdb(kT0 + 1.5), kSBand},
       "transmitter \"ARE\", receiver \"\xef\xbf\xbd\x32\") at MJD 60001.5 (TDB): observatory code "
       "\"\xef\xbf\xbd\x32\" is not valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 0); a code is at most "
       "three characters"},
  };
  for (const Case& c : cases) {
    std::vector<RadarRequest> r = echoes();
    r.insert(r.begin() + 2, c.bad);
    EXPECT_EQ(failure(o, r), prefix + c.text);
  }
  // A geodetic station's code is checked where it is made.
  EXPECT_EQ(coords::Observer::try_from_geodetic("ARE1", 0.0, 0.0, 0.0).error(),
            "observatory code \"ARE1\" is 4 bytes long; a code is at most three bytes, and a longer one is refused "
            "rather than cut");
  EXPECT_TRUE(coords::Observer::try_by_code("251").has_value());
  EXPECT_THROW((void)coords::Observer::from_geodetic("ARE1", 0.0, 0.0, 0.0), InternalFault);
}

TEST(Radar, CheckedGenerationMatchesTheHandleFirst) {
  const auto o = table({"close"}, {close_orbit()});
  const std::vector<RadarRequest> r = {echo(kGoldstone, kArecibo, kT0 + 1.25, kXBand)};
  auto built = forces::build_dynamical_system_shared(data(), forces::ForceModelTier::Standard, coords::Frame::ICRF);
  ASSERT_TRUE(built.has_value());
  const auto checked = generate_observables_checked(o, r, *built, data(), config());
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  EXPECT_EQ(checked->predictions.at(0).delay, generate(o, r).predictions.at(0).delay);
  EphemerisConfig frame = config();
  frame.propagation.frame = coords::Frame::EclipticJ2000;
  frame.propagation.force_model = forces::ForceModelTier::Basic;
  const auto refused = generate_observables_checked(o, r, *built, data(), frame);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "propagation error: BuiltSystem key mismatch (frame: the BuiltSystem was built in ICRF but the call's "
            "config.frame is EclipticJ2000); rebuild the handle for the new force model / frame / divisor.");
}

}  // namespace
}  // namespace korvanis::ephemerides
