// The Earth-bound test on the sample ephemeris, in every representation; the
// covariance gate's pieces; the small helpers of the determination core.
#include <gtest/gtest.h>

#include <cmath>

#include "coords/od_transform.h"
#include "coords/origin_shift.h"
#include "od/helpers.h"
#include "od/plan_metrics.h"
#include "support/sample_systems.h"
#include "text/fault.h"

namespace korvanis::od {
namespace {

using forces::testing::sample_context;

const time::Epoch kEpoch = time::Epoch::tdb(60000.0);

// An object `distance` AU from the Earth along x, moving `speed` AU/day
// relative to it along the axis `along` (0 x, 1 y, 2 z); heliocentric, in `frame`.
orbits::Orbits near_earth(double distance, double speed, coords::Representation rep,
                          coords::Frame frame = coords::Frame::EclipticJ2000, std::size_t along = 1) {
  const auto& spk = *sample_context().ephemeris()->spk_shared();
  const auto earth =
      coords::transform_state_origin(spk, coords::Origin::Earth, coords::Origin::Sun, kEpoch, frame).value();
  coords::Coordinate row;
  row.t = kEpoch;
  row.origin = coords::Origin::Sun;
  row.frame = frame;
  for (std::size_t i = 0; i < 6; ++i) row.elements[i] = earth.state[i];
  row.elements[0] += distance;
  row.elements[3 + along] += speed;
  if (rep != coords::Representation::Cartesian) {
    row = coords::transform_orbit_row(row, rep, row.frame, row.origin, *sample_context().ephemeris()->gm_shared())
              .value();
  }
  return std::move(*orbits::Orbits::new_({"x"}, {row}));
}

TEST(EarthBound, HeldByTheEarthInEveryRepresentation) {
  const auto& spk = *sample_context().ephemeris()->spk_shared();
  const auto& gm = *sample_context().ephemeris()->gm_shared();
  for (const auto rep : {coords::Representation::Cartesian, coords::Representation::Keplerian,
                         coords::Representation::Cometary}) {
    // R ≈ 0.03 AU; GM_E/r ≈ 1.78e-7 > v²/2 = 5e-9.
    EXPECT_TRUE(is_earth_bound(near_earth(0.005, 1e-4, rep), spk, gm)) << coords::debug(rep);
    EXPECT_FALSE(is_earth_bound(near_earth(0.05, 1e-4, rep), spk, gm)) << coords::debug(rep);
    // Faster than escape at 0.005 AU (v_esc ≈ 6e-4 AU/day).
    EXPECT_FALSE(is_earth_bound(near_earth(0.005, 1e-3, rep), spk, gm)) << coords::debug(rep);
  }
  // In the ICRF the Earth moves along z too (about 0.007 AU/day): every
  // component of the relative velocity counts, none of the Earth's own.
  for (const std::size_t along : {1u, 2u}) {
    const auto rep = coords::Representation::Cartesian;
    EXPECT_TRUE(is_earth_bound(near_earth(0.005, 1e-4, rep, coords::Frame::ICRF, along), spk, gm)) << along;
    EXPECT_FALSE(is_earth_bound(near_earth(0.005, 1e-3, rep, coords::Frame::ICRF, along), spk, gm)) << along;
  }
  kernels::GmEntries without_earth = gm.entries();
  without_earth.erase(399);
  EXPECT_FALSE(is_earth_bound(near_earth(0.005, 1e-4, coords::Representation::Cartesian), spk,
                              kernels::GmTable(without_earth, gm.scale())));
}

// Bound means slower than the escape speed sqrt(2 GM_E / r) relative to the
// Earth: 1% either side of it, the relative motion along each axis alone, in
// both frames (in the ICRF the Earth's own velocity has all three components).
TEST(EarthBound, TheEscapeSpeedAlongEachAxis) {
  const auto& spk = *sample_context().ephemeris()->spk_shared();
  const auto& gm = *sample_context().ephemeris()->gm_shared();
  const double r = 0.005;
  const double escape = std::sqrt(2.0 * *gm.get(399) / r);
  for (const auto frame : {coords::Frame::EclipticJ2000, coords::Frame::ICRF}) {
    for (const std::size_t along : {0u, 1u, 2u}) {
      for (const double sign : {1.0, -1.0}) {
        const auto rep = coords::Representation::Cartesian;
        EXPECT_TRUE(is_earth_bound(near_earth(r, sign * 0.99 * escape, rep, frame, along), spk, gm))
            << coords::debug(frame) << " axis " << along << " sign " << sign;
        EXPECT_FALSE(is_earth_bound(near_earth(r, sign * 1.01 * escape, rep, frame, along), spk, gm))
            << coords::debug(frame) << " axis " << along << " sign " << sign;
      }
    }
  }
}

TEST(CovarianceGate, PiecesBetweenGatingEvents) {
  using K = GateRecord::Kind;
  const auto rec = [](K kind, double t, std::string id = "a") { return GateRecord{kind, id, time::Epoch::tdb(t)}; };
  const std::vector<double> five = {100, 101, 102, 110, 111};
  EXPECT_EQ(covariance_gate(std::vector{rec(K::CloseApproachStart, 105), rec(K::CloseApproachEnd, 106)}, "a", five),
            std::optional<double>(101.0));
  const std::vector<double> four = {100, 101, 110, 111};
  EXPECT_EQ(covariance_gate(std::vector{rec(K::PeriapsisPassage, 105)}, "a", four), std::optional<double>(100.5));
  EXPECT_EQ(covariance_gate(std::vector{rec(K::NonlinearityThreshold, 105)}, "a", four), std::optional<double>(100.5));
  EXPECT_EQ(covariance_gate(std::vector{rec(K::SensitivityThreshold, 105), rec(K::LyapunovThreshold, 105),
                                        rec(K::PeriapsisPassage, 105, "b")},
                            "a", four),
            std::optional<double>(105.5));
  EXPECT_EQ(covariance_gate({}, "a", std::vector<double>{42.0}), std::optional<double>(42.0));
  EXPECT_FALSE(covariance_gate({}, "a", {}).has_value());
  EXPECT_FALSE(covariance_gate({}, "a", std::vector<double>{NAN, NAN}).has_value());
  // A break on lo is not a break; the observation on the break at 101 counts
  // for both pieces, so [101, 111] holds three and wins.
  EXPECT_EQ(covariance_gate(std::vector{rec(K::PeriapsisPassage, 100), rec(K::PeriapsisPassage, 101)}, "a", four),
            std::optional<double>(106.0));
}

TEST(DeterminationHelpers, SmallPieces) {
  EXPECT_EQ(optional_real_text(3.14159), "3.14");
  EXPECT_EQ(optional_real_text(std::nullopt), "n/a");
  using D = fit::DetermineError;
  fit::StalledFit stalled;
  stalled.state.x = 2.5;
  stalled.state_cov[7] = 1e-9;
  const D with = D::NotConverged{3, 1.0, fit::StopReason::StalledDelivered{}, std::nullopt, fit::Box(stalled)};
  const auto got = stalled_state_of(with);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.x, 2.5);
  EXPECT_EQ(got->second[7], 1e-9);
  EXPECT_FALSE(stalled_state_of(D(D::NotConverged{})).has_value());
  EXPECT_FALSE(stalled_state_of(D(D::SingularNormalMatrix{})).has_value());

  observations::WorkingObservation utc;
  utc.epoch = time::Epoch{60000.0, time::TimeScale::UTC};
  const auto epochs = observation_epochs_tdb(std::vector{utc});
  EXPECT_NEAR((epochs[0] - 60000.0) * 86400.0, 69.184, 0.01);
}

TEST(DeterminationHelpers, IndexWalksSkipAndCompareStrictly) {
  const std::vector<double> epochs = {59990.0, 60000.0, 60001.0, 60002.0, 59999.0};
  std::unordered_set<std::size_t> skip = {2};
  std::size_t cursor = 0;
  EXPECT_EQ(next_index_after(&cursor, epochs.size(), epochs, skip, 60000.0), std::optional<std::size_t>(3));
  EXPECT_EQ(cursor, 4u);
  EXPECT_FALSE(next_index_after(&cursor, epochs.size(), epochs, skip, 60000.0).has_value());
  EXPECT_EQ(cursor, 5u);
  cursor = 1;
  EXPECT_EQ(next_index_before(&cursor, epochs.size(), epochs, skip, 60000.0), std::optional<std::size_t>(4));
  cursor = 0;
  EXPECT_THROW(next_index_after(&cursor, 9, epochs, skip, 1e9), InternalFault);

  const OdFailure f = origin_failure_as_od_failure(coords::BodyStateError{
      coords::BodyStateError::Spk{kernels::SpkError::no_coverage(61000.25, 399, 0)}});
  EXPECT_EQ(f.status(), 6);
  const auto& dc = std::get<OdFailure::DifferentialCorrection>(f.kind);
  const auto* cov = std::get_if<fit::DetermineError::PropagationOutOfCoverage>(&dc.error.kind);
  ASSERT_NE(cov, nullptr) << dc.error.to_string();
  EXPECT_EQ(cov->epoch_mjd_tdb, 61000.25);
}

// An orbit given in elements whose Cartesian form cannot be had (no GM for
// its centre) is not called Earth-bound, even where the state would be.
TEST(EarthBound, ElementsWithoutTheirCentralMassAreNotBound) {
  const auto& spk = *sample_context().ephemeris()->spk_shared();
  const auto& gm = *sample_context().ephemeris()->gm_shared();
  kernels::GmEntries without_sun = gm.entries();
  ASSERT_EQ(without_sun.erase(10), 1u);
  const kernels::GmTable no_sun(without_sun, gm.scale());
  for (const auto rep : {coords::Representation::Keplerian, coords::Representation::Cometary}) {
    const orbits::Orbits bound = near_earth(0.005, 1e-4, rep);
    ASSERT_TRUE(is_earth_bound(bound, spk, gm)) << coords::debug(rep);
    EXPECT_FALSE(is_earth_bound(bound, spk, no_sun)) << coords::debug(rep);
  }
}

// Each station of a radar request is checked, the transmitter and the
// receiver alike: a problem with either alone is reported with its role.
TEST(RadarStations, EitherStationAloneIsChecked) {
  using S = RadarStationStatus;
  struct Case {
    S transmit, receive;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {S::Active, S::Active, std::nullopt},
      {S::NoRadarCapability, S::Active, "transmit station 251 has no radar capability"},
      {S::Active, S::NoRadarCapability, "receive station 253 has no radar capability"},
      {S::Defunct, S::Active, "transmit station 251 is defunct (since 2020) — cannot be scheduled"},
      {S::Active, S::Defunct, "receive station 253 is defunct (since 2020) — cannot be scheduled"},
  };
  for (const Case& c : cases) {
    RadarMeasurementSpec spec;
    spec.transmitter.site = coords::Observer::by_code("251");
    spec.receiver.site = coords::Observer::by_code("253");
    spec.transmitter.status = c.transmit;
    spec.receiver.status = c.receive;
    spec.transmitter.defunct_since = spec.receiver.defunct_since = 2020;
    EXPECT_EQ(radar_station_problem(spec), c.problem) << c.problem.value_or("none");
  }
}

}  // namespace
}  // namespace korvanis::od
