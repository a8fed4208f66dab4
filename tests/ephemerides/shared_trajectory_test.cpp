// One trajectory per fit evaluation and the light-time solutions along it:
// the solutions give the predictions of the per-request generators, the span
// covers every request (or is the caller's), and each failure names its
// request by kind, index, station and epoch.
#include "ephemerides/shared_trajectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ephemerides/optical.h"
#include "ephemerides/radar.h"
#include "ephemeris_fixtures.h"
#include "radar_fixtures.h"

namespace korvanis::ephemerides {
namespace {

using namespace testing;

// The two epochs bracket those of radar(), so with both lists the latest request is the optical
// one at kT0 + 1.4.
std::vector<ObserverRequest> optical() {
  return {request("568", time::Epoch::tdb(kT0 + 1.1)), request("807", time::Epoch::tdb(kT0 + 1.4))};
}

// The second argument of echo is the receiver: the failure texts below name request 1 by station
// ARE, its second argument, and request 0 by ZZZ once its rcv is replaced. Request 1 therefore has
// different stations at its two ends.
std::vector<RadarRequest> radar() {
  return {echo(kArecibo, kArecibo, kT0 + 1.2, kSBand), echo(kGoldstone, kArecibo, kT0 + 1.3, kXBand)};
}

// Propagates the close orbit through the overload that takes the data and builds its own force
// model. A function that returns a value cannot use ASSERT, so a failure is recorded by EXPECT and
// an empty cache goes back; the calling test then runs on with it.
propagation::DenseCache shared(const std::vector<ObserverRequest>& o, const std::vector<RadarRequest>& r,
                               const EphemerisConfig& c = config(),
                               const std::optional<coords::PropagationSpan>& span = std::nullopt) {
  auto t = propagate_shared_trajectory(table({"close"}, {close_orbit()}), o, r, span, data(), c);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
  return t ? std::move(*t) : propagation::DenseCache{};
}

// Takes the tolerance, the frame and the iteration cap out of one config. The frame has to be the
// one the trajectory was integrated in, so a test that changes it hands the same config to
// shared() and to this. Solutions come back in one list, optical requests first and radar after
// them, each kind in its own order.
std::expected<std::vector<LightTimeSolution>, ObservableError> solve(const propagation::DenseCache& trajectory,
                                                                     const std::vector<ObserverRequest>& o,
                                                                     const std::vector<RadarRequest>& r,
                                                                     const EphemerisConfig& c = config()) {
  return observer_states_along_trajectory(trajectory, o, r, c.light_time_tolerance_days, c.propagation.frame, data(),
                                          c.max_light_time_iterations);
}

// The radar solutions sampled on the trajectory are generate_radar's echoes,
// and the optical ones the ephemeris light times.
TEST(SharedTrajectory, SolutionsGiveThePredictionsOfTheGenerators) {
  const auto o = optical();
  const auto r = radar();
  const propagation::DenseCache trajectory = shared(o, r);
  const auto solutions = solve(trajectory, o, r);
  ASSERT_TRUE(solutions.has_value()) << solutions.error().to_string();
  // Two optical and two radar solutions. The loops below index the list without a further check,
  // hence ASSERT.
  ASSERT_EQ(solutions->size(), 4u);

  const auto rows = generate_optical_with_cache(table({"close"}, {close_orbit()}), o, system(), config());
  ASSERT_TRUE(rows.has_value());
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& s = std::get<LightTimeSolution::Optical>((*solutions)[i].value);
    EXPECT_NEAR(s.light_time, rows->batch.light_times[i], 1e-13);
    // Exact, not near: the emission epoch has to be the same double as the TDB epoch less the
    // light time.
    EXPECT_EQ(s.emission_epoch, o[i].epoch().mjd_tdb() - s.light_time);
    EXPECT_EQ(s.request.code_text(), o[i].code_text());
  }
  const auto generated = generate_radar(table({"close"}, {close_orbit()}), r, system(), data(), config());
  ASSERT_TRUE(generated.has_value());
  // std::get throws if the run carries another trajectory type, so this also requires the one with
  // six partials.
  const auto& jets = std::get<propagation::DenseTrajectoryOf<6>>(trajectory.trajectory);
  for (std::size_t j = 0; j < 2; ++j) {
    // Radar solutions start after the two optical ones, so radar request j is at 2 + j.
    const auto& s = std::get<LightTimeSolution::Radar>((*solutions)[2 + j].value);
    const RadarPrediction& p = generated->predictions[j];
    // The solution and the generator each iterate to their own result, so the two epochs are
    // compared within 1e-13 day, while the receive epoch and the frequency are copied values and
    // must match exactly.
    EXPECT_NEAR(s.bounce_epoch, p.bounce_epoch, 1e-13);
    EXPECT_NEAR(s.echo.echo_2, p.transmit_epoch, 1e-13);
    EXPECT_EQ(s.echo.t_rx, p.receive_epoch);
    EXPECT_EQ(s.echo.frequency, r[j].frq);
    // The legs are differences of epochs: light_time is the way down, from bounce to reception,
    // and echo_1 the way up, from transmission (echo_2) to bounce. Both are compared bit for bit,
    // so they must be formed by these same subtractions.
    EXPECT_EQ(s.echo.light_time, s.echo.t_rx - s.bounce_epoch);
    EXPECT_EQ(s.echo.echo_1, s.bounce_epoch - s.echo.echo_2);
    // Sampling the jets at the solved echo has to give the observables themselves: value_1 the
    // delay and value_2 the Doppler shift.
    const auto sample = jets->observe(coords::Frame::ICRF, coords::Frame::ICRF, coords::Origin::SolarSystemBarycenter,
                                      data().spk(), s.echo);
    ASSERT_EQ(sample.kind, integrators::SampleKind::Radar);
    EXPECT_NEAR(sample.value_1, p.delay, 1e-9);
    EXPECT_NEAR(sample.value_2, p.doppler, 1e-6);
  }

  // Propagated in the ecliptic, the solutions are the same.
  EphemerisConfig ecliptic = config();
  ecliptic.propagation.frame = coords::Frame::EclipticJ2000;
  // The ecliptic config goes to the propagation and to the solver alike. Light times and bounce
  // epochs do not depend on the axes, which is why they can be held to 1e-13 against the ICRF run.
  const auto rotated = solve(shared(o, r, ecliptic), o, r, ecliptic);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().to_string();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(std::get<LightTimeSolution::Optical>((*rotated)[i].value).light_time,
                std::get<LightTimeSolution::Optical>((*solutions)[i].value).light_time, 1e-13);
    EXPECT_NEAR(std::get<LightTimeSolution::Radar>((*rotated)[2 + i].value).bounce_epoch,
                std::get<LightTimeSolution::Radar>((*solutions)[2 + i].value).bounce_epoch, 1e-13);
  }
  // No requests is a success with an empty list here, although propagating with neither requests
  // nor a span is an error.
  EXPECT_TRUE(solve(trajectory, {}, {})->empty());
}

// A fit hands in the force model it resolved once; the trajectory is the one
// the call builds its own system for, bit for bit: its states along the span,
// its light-time solutions and its differentiable samples.
TEST(SharedTrajectory, AGivenSystemGivesTheTrajectoryOfABuiltOne) {
  const auto o = optical();
  const auto r = radar();
  const propagation::DenseCache built = shared(o, r);
  // This overload receives a finished system() where shared() passes data(); orbit, requests and
  // config are equal, so any differing bit comes from the force model.
  auto given = propagate_shared_trajectory(table({"close"}, {close_orbit()}), o, r, std::nullopt, system(), config());
  ASSERT_TRUE(given.has_value()) << given.error().to_string();
  // Both spans have to be equal before the sampling below, which takes its epochs from the built
  // trajectory alone and reads the given one at the same epochs.
  ASSERT_EQ(given->steps.t_min, built.steps.t_min);
  ASSERT_EQ(given->steps.t_max, built.steps.t_max);
  const ObjectSampler a(built, data().spk(), coords::Frame::ICRF);
  const ObjectSampler b(*given, data().spk(), coords::Frame::ICRF);
  // Seventeen epochs, from the start of the span (k = 0) to its end (k = 16) in steps of a
  // sixteenth.
  for (int k = 0; k <= 16; ++k) {
    const double t = built.steps.t_min + (built.steps.t_max - built.steps.t_min) * k / 16.0;
    EXPECT_EQ(a.at(t), b.at(t)) << t;
  }
  const auto from_built = solve(built, o, r);
  const auto from_given = solve(*given, o, r);
  ASSERT_TRUE(from_built.has_value() && from_given.has_value());
  const auto& jets_built = std::get<propagation::DenseTrajectoryOf<6>>(built.trajectory);
  const auto& jets_given = std::get<propagation::DenseTrajectoryOf<6>>(given->trajectory);
  for (std::size_t j = 0; j < r.size(); ++j) {
    const auto& echo_built = std::get<LightTimeSolution::Radar>((*from_built)[o.size() + j].value);
    const auto& echo_given = std::get<LightTimeSolution::Radar>((*from_given)[o.size() + j].value);
    EXPECT_EQ(echo_given.bounce_epoch, echo_built.bounce_epoch);
    // Each trajectory is sampled at its own solution, so a difference in either the solution or
    // the jets would show in the values.
    const auto sample = [](const auto& jets, const LightTimeSolution::Radar& s) {
      return jets->observe(coords::Frame::ICRF, coords::Frame::ICRF, coords::Origin::SolarSystemBarycenter,
                           data().spk(), s.echo);
    };
    const auto x = sample(jets_built, echo_built);
    const auto y = sample(jets_given, echo_given);
    EXPECT_EQ(y.value_1, x.value_1);
    EXPECT_EQ(y.value_2, x.value_2);
    // The partials with respect to the initial state must agree coefficient by coefficient too,
    // since a fit builds its normal equations from them and not from the values alone.
    EXPECT_EQ(y.gradient_1.coef, x.gradient_1.coef);
    EXPECT_EQ(y.gradient_2.coef, x.gradient_2.coef);
  }
}

TEST(SharedTrajectory, TheSpanCoversTheRequestsOrIsTheCallers) {
  // Radar requests alone set it: from the first less the light-time margin
  // (at least 0.05 day, here under 0.1) to the last; the run starts at the
  // orbit's epoch, after them.
  const std::vector<RadarRequest> before = {echo(kArecibo, kArecibo, kT0 - 1.0, kSBand),
                                            echo(kArecibo, kArecibo, kT0 - 0.8, kSBand)};
  const auto only_radar = shared({}, before);
  // With kT0 = 60000 the first request is at 59999.0, so t_min has to lie between 59998.9 and
  // 59998.95. The last request, at 59999.2, is inside a run that begins at 60000, so t_max is
  // exactly the orbit's epoch.
  EXPECT_LE(only_radar.steps.t_min, kT0 - 1.05);
  EXPECT_GE(only_radar.steps.t_min, kT0 - 1.1);
  EXPECT_EQ(only_radar.steps.t_max, kT0);
  // A given span is used as it is, even when it misses the requests.
  const coords::PropagationSpan given{time::Epoch::tdb(kT0 - 0.5), time::Epoch::tdb(kT0 + 1.5)};
  // The span 59999.5 to 60001.5 leaves out both radar requests, at 59999.0 and 59999.2, and the
  // propagation still succeeds. The gap shows only when the light times are solved.
  const auto trajectory = shared(optical(), before, config(), given);
  EXPECT_EQ(trajectory.steps.t_min, kT0 - 0.5);
  EXPECT_EQ(trajectory.steps.t_max, kT0 + 1.5);
  const auto missed = solve(trajectory, {}, before);
  ASSERT_FALSE(missed.has_value());
  EXPECT_EQ(missed.error().to_string(),
            "radar observation 0 (station ARE) at MJD TDB 59999.000000000: propagation failed during light-time "
            "correction: trajectory out of coverage at MJD TDB 59999");
  // A request covered at its epoch but not at its emission names the emission epoch.
  const std::vector<ObserverRequest> edge = {request("568", time::Epoch::tdb(kT0 - 0.5))};
  // The request sits exactly on t_min. The first look-up is covered, but the emission epoch is
  // earlier by the light time and falls before 59999.5.
  const auto failed = solve(trajectory, edge, {});
  ASSERT_FALSE(failed.has_value());
  const std::string text = failed.error().to_string();
  // rfind from position 0 compares only the start of the text. The digits after 59999.49 depend on
  // the light time and are left open.
  EXPECT_EQ(text.rfind("optical observation 0 (station 568) at MJD TDB 59999.500000000: propagation failed during "
                       "light-time correction: trajectory out of coverage at MJD TDB 59999.49",
                       0),
            0u)
      << text;
  // No request and no span.
  const auto none =
      propagate_shared_trajectory(table({"close"}, {close_orbit()}), {}, {}, std::nullopt, data(), config());
  // With no request there is nothing to locate, so this text has no kind, index or station.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            "aberration error: propagation failed during light-time correction: propagate_shared_trajectory requires "
            "at least one observer or radar request");
}

TEST(SharedTrajectory, FailuresNameTheirRequest) {
  const auto o = optical();
  const auto r = radar();
  // One trajectory serves all the cases: the faults lie in the requests or in the iteration
  // limits, which enter only when the light times are solved.
  const auto trajectory = shared(o, r);
  struct Case {
    std::vector<ObserverRequest> optical;
    std::vector<RadarRequest> radar;
    std::uint64_t iterations;
    double tolerance;
    std::string text;
  };
  std::vector<RadarRequest> unknown = r;
  // The replacement itself raises nothing; the unknown code comes out as an error when the request
  // is solved.
  unknown[0].rcv = coords::Observer::by_code("ZZZ");
  std::vector<RadarRequest> no_frequency = r;
  // Only the second request is spoiled, so the failure must carry index 1 after request 0 has been
  // solved.
  no_frequency[1].frq = std::numeric_limits<double>::quiet_NaN();
  // The table also fixes the order of checks. Optical requests go before radar ones, so the first
  // case names the optical request. A station is looked up before the iteration, so ZZZ is
  // reported even with a cap of 0. The index counts within its kind: in the fourth case two
  // optical requests precede, yet the radar request is number 0. With no iteration done, the last
  // change is still infinite.
  const std::vector<Case> cases = {
      {o, r, 0, 1e-12,
       "optical observation 0 (station 568) at MJD TDB 60001.100000000: light-time did not converge in 0 iterations "
       "(last |dtau| = inf days)"},
      {{},
       unknown,
       0,
       1e-12,
       "radar observation 0 (station ZZZ) at MJD TDB 60001.200000000: propagation failed during light-time "
       "correction: unknown observatory code: ZZZ"},
      {{},
       r,
       0,
       1e-12,
       "radar observation 0 (station ARE) at MJD TDB 60001.200000000: light-time did not converge in 0 iterations "
       "(last |dtau| = inf days)"},
      {o, unknown, 10, 1e-12,
       "radar observation 0 (station ZZZ) at MJD TDB 60001.200000000: propagation failed during light-time "
       "correction: unknown observatory code: ZZZ"},
      {{},
       no_frequency,
       10,
       1e-12,
       "radar observation 1 (station ARE) at MJD TDB 60001.300000000: propagation failed during light-time "
       "correction: the transmit frequency NaN Hz is not finite, and a Doppler shift is a multiple of it"},
  };
  for (const Case& c : cases) {
    EphemerisConfig cfg = config();
    cfg.max_light_time_iterations = c.iterations;
    cfg.light_time_tolerance_days = c.tolerance;
    const auto failed = solve(trajectory, c.optical, c.radar, cfg);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), c.text);
  }
  // A tolerance of zero is never met: the iterations run out with their last change.
  EphemerisConfig zero = config();
  zero.light_time_tolerance_days = 0.0;
  const auto exhausted = solve(trajectory, o, {}, zero);
  ASSERT_FALSE(exhausted.has_value());
  // The error is nested: the outer one locates the observation and holds the light-time error
  // inside. get_if gives null for any other alternative, so each level is asserted before it is
  // read.
  const auto* located = std::get_if<ObservableError::Observation>(&exhausted.error().value);
  ASSERT_NE(located, nullptr);
  const auto* stuck = std::get_if<LightTimeError::NoConvergence>(&located->error.value);
  ASSERT_NE(stuck, nullptr);
  EXPECT_EQ(stuck->iterations, 10u);
  // The iteration had settled far below the usual 1e-12 day; only the zero tolerance keeps it from
  // counting as converged.
  EXPECT_LT(stuck->last_dtau_days, 1e-15);
  // The iterations are bounded: the cap runs out, one more is refused.
  zero.max_light_time_iterations = kMaxLightTimeIterations;
  const auto capped = solve(trajectory, {}, r, zero);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().to_string().rfind(
                "radar observation 0 (station ARE) at MJD TDB 60001.200000000: light-time did not converge in 1000 "
                "iterations",
                0),
            0u)
      << capped.error().to_string();
  // One above the cap of 1000 is an error of the whole call, so the text starts with the
  // propagation error and names no observation.
  zero.max_light_time_iterations = kMaxLightTimeIterations + 1;
  const auto refused = solve(trajectory, o, r, zero);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().to_string().rfind("propagation error: Not implemented: max_light_time_iterations = 1001", 0), 0u);
}

}  // namespace
}  // namespace korvanis::ephemerides
