// The ephemeris table on hand-built rows: requests refused where they are made,
// the configuration's light-time cap, the assembly of the sensitivity chains
// and its warnings, the row view, the degree finish, and the warning texts.
#include "ephemerides/result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ephemeris_fixtures.h"

namespace korvanis::ephemerides {
namespace {

using coords::Frame;
using coords::Origin;

// The finish test compares products with this factor using EXPECT_EQ, so the literal has to be the
// same double the library multiplies by; dropping digits would break those exact matches.
constexpr double kDeg = 57.29577951308232;

ObserverRequest at(std::string_view code, double mjd = 60000.5) {
  return testing::request_at(code, time::Epoch::tdb(mjd), {1.0, 0.0, 0.0});
}

// Only epoch and right ascension vary. The elements are distance, right ascension, declination and
// then their three rates, with the angles in radians, and all six are nonzero so that a wrong
// scale factor on any of them shows.
StateRecord sky(double mjd, double ra) {
  return StateRecord{
      time::Epoch::tdb(mjd), Origin::SolarSystemBarycenter, {1.5, ra, -0.3, 0.01, 0.002, -0.001}, Frame::ICRF};
}

// Only the frame tag changes and the numbers are not rotated, which is enough because the assembly
// tests look at the frame a chain reports.
coords::Coordinate cartesian(Frame frame) {
  coords::Coordinate c = testing::main_belt();
  c.frame = frame;
  return c;
}

// Each case breaks one input and keeps the others valid, so the whole error text shows which check
// refused it.
TEST(ObserverRequests, RefuseWhatTheGeometryCannotServe) {
  struct Case {
    coords::ObsCode code;
    Frame frame;
    Origin origin;
    std::string text;
  };
  const coords::ObsCode good = coords::obs_code_from_text("568");
  // The codes are raw bytes. 0xff can never start a UTF-8 sequence, 0xc3 needs a continuation byte
  // that 0x28 is not, and 0xe2 needs two more bytes but the code ends, hence "incomplete" at index
  // 2. A NUL is valid UTF-8, so it has a refusal of its own.
  const std::vector<Case> cases = {
      {{0xff, '0', '3'},
       Frame::ICRF,
       Origin::SolarSystemBarycenter,
       "observatory code \"\\xff03\" is not valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 0); a code is "
       "three characters, space-padded"},
      {{'5', 0xc3, 0x28},
       Frame::ICRF,
       Origin::SolarSystemBarycenter,
       "observatory code \"5\\xc3(\" is not valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 1); a code is "
       "three characters, space-padded"},
      {{'7', '0', 0xe2},
       Frame::ICRF,
       Origin::SolarSystemBarycenter,
       "observatory code \"70\\xe2\" is not valid UTF-8 (incomplete utf-8 byte sequence from index 2); a code is "
       "three characters, space-padded"},
      {{'5', '0', 0},
       Frame::ICRF,
       Origin::SolarSystemBarycenter,
       "observatory code \"50\\x00\" holds a NUL byte; a code is three characters, space-padded"},
      {{' ', '5', 0},
       Frame::ICRF,
       Origin::SolarSystemBarycenter,
       "observatory code \" 5\\x00\" holds a NUL byte; a code is three characters, space-padded"},
      {good, Frame::EclipticJ2000, Origin::SolarSystemBarycenter,
       "Observer::position requires ICRF state (got EclipticJ2000); call .transform(Frame::ICRF, "
       "Origin::SolarSystemBarycenter, &spk) first"},
      {good, Frame::ICRF, Origin::Earth,
       "Observer::position requires SSB-relative state (got Earth); call .transform(Frame::ICRF, "
       "Origin::SolarSystemBarycenter, &spk) first"},
  };
  for (const Case& c : cases) {
    const auto r =
        ObserverRequest::try_new(7, time::Epoch::tdb(60000.0), c.origin, {1, 2, 3}, {0, 0, 0}, c.frame, c.code);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  // Position and velocity hold different numbers, so a swap of the two vectors would fail the
  // velocity check below.
  const auto ok = ObserverRequest::try_new(7, time::Epoch::tdb(60000.0), Origin::SolarSystemBarycenter, {1, 2, 3},
                                           {4, 5, 6}, Frame::ICRF, coords::obs_code_from_text("C51"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->code_text(), "C51");
  EXPECT_EQ(ok->tag(), 7);
  EXPECT_EQ(ok->state().velocity, (coords::Vector3{4, 5, 6}));
}

TEST(EphemerisConfig, LightTimeIterationsAreCappedAtAThousand) {
  EphemerisConfig c;
  // The limit is inclusive: the cap itself must still pass.
  c.max_light_time_iterations = kMaxLightTimeIterations;
  EXPECT_TRUE(check_ephemeris_config(c).has_value());
  // The largest 64-bit value also checks that the message prints the count as unsigned; a signed
  // conversion would show -1.
  c.max_light_time_iterations = std::numeric_limits<std::uint64_t>::max();
  const auto refused = check_ephemeris_config(c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "propagation error: Not implemented: max_light_time_iterations = 18446744073709551615 is more than the "
            "1000 light-time iterations a request may take; a light time still moving after that many is replaced "
            "by its linearised solution, so ask for at most 1000");
}

TEST(EphemerisWarnings, Texts) {
  using W = EphemerisWarning;
  // The last case has 6378136.04 printed with one decimal. Divided by 1000 it is 6378.1 km, inside
  // the 6331.8–6478.1 km shell, which is the metres-for-kilometres mix-up its text describes.
  const std::vector<std::pair<W, std::string>> cases = {
      {W::Propagation{propagation::PropagationWarning::MonteCarloSamplesFailed{"a", 2, 10}},
       "propagation warning: MonteCarloSamplesFailed { orbit_id: \"a\", failed: 2, drawn: 10 }"},
      {W::ChainRowSkipped{"a", std::nullopt, kRowHasNoObserver},
       "sensitivity-chain row skipped (orbit_id = a, obs_code = None): row has no observer"},
      {W::ChainRowSkipped{"a", "568", kOrbitNotInInput},
       "sensitivity-chain row skipped (orbit_id = a, obs_code = Some(\"568\")): orbit_id not present in input "
       "Orbits (no basis lookup)"},
      {W::CachePlaceholderRow{"F51", "no astrometry"},
       "cache update: placeholder row (unusable astrometry) pushed for obs_code = Some(\"F51\"): no astrometry"},
      {W::CacheMarginalCovariance{9},
       "cache update: the sky covariances are marginal over the cache's own 9-wide state-parameter joint; the "
       "`input_cov` argument did not enter them (a 6x6 cannot express the state-parameter cross block or the "
       "parameter block)"},
      {W::OffGroundShell{"568", 6378136.04},
       "obs code 568 sits 6378136.0 km from Earth's center — neither the geocenter nor the 6331.8–6478.1 km shell "
       "a site on Earth occupies — and is not a registered spacecraft, so zenith angle, azimuth and hour angle "
       "were left unset for its rows (RA/Dec and the rest are unaffected). If this is a space-based observatory, "
       "register its code in SPACECRAFT_OBSERVERS; if it should be a ground site, check the observer state — a "
       "position supplied in metres rather than kilometres lands about here"},
  };
  // Codes pair with the cases by position, so a new case needs its code at the same index. The two
  // skipped-row cases share code 1, since the code follows the kind of warning and not its reason.
  const std::vector<std::size_t> codes = {0, 1, 1, 2, 3, 4};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.code(), codes[i]);
    EXPECT_EQ(cases[i].first.to_string(), cases[i].second);
  }
}

// Rows of "a" (two observatories) and "b" (one), and a row of "a" without observer.
EphemerisColumns four_rows() {
  EphemerisColumns c;
  Matrix6 j{};
  // Entry (q, j) becomes q * 6 + j + 1, different everywhere, so the finish test can notice a
  // transposed matrix or a factor applied to the wrong row.
  for (int i = 0; i < 36; ++i) j[i] = i + 1.0;
  c.push_row("a", sky(60000.5, 0.1), std::nullopt, at("568", 60000.5), j, 0.01);
  c.push_row("a", sky(60001.5, 6.2), std::nullopt, at("500", 60001.5), std::nullopt, 0.01);
  c.push_row("b", sky(60002.5, 3.0), std::nullopt, at("568", 60002.5), std::nullopt, 0.02);
  c.push_row("a", sky(60003.5, 1.0), std::nullopt, at("568", 60003.5), std::nullopt, 0.03);
  // The row is pushed with an observer and loses it afterwards. It stays in the table, but without
  // a code it belongs to no chain.
  c.rows.observers[3].reset();
  return c;
}

TEST(EphemerisAssembly, ChainsPerOrbitAndObservatoryWithTheLaterOrbitsBasis) {
  // The id "a" appears twice with different frames. The later entry supplies the basis, so the
  // chains of "a" must report EclipticJ2000.
  auto o = testing::table({"a", "b", "a"},
                          {cartesian(Frame::ICRF), cartesian(Frame::ICRF), cartesian(Frame::EclipticJ2000)});
  EphemerisColumns columns = four_rows();
  // Placed before assembly so that the order of warnings can be checked: this one has to stay
  // ahead of those that assembly appends.
  columns.warnings.push_back(EphemerisWarning::CacheMarginalCovariance{6});
  const EphemerisResult r = assemble_ephemeris(std::move(columns), o);
  ASSERT_EQ(r.size(), 4u);
  ASSERT_EQ(r.chains.size(), 3u);
  // Chains come out ordered by orbit id and then by code: "500" precedes "568" although the "568"
  // row was pushed first.
  const std::vector<std::pair<std::string, std::string>> keys = {{"a", "500"}, {"a", "568"}, {"b", "568"}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(r.chains[i].orbit_id, keys[i].first);
    EXPECT_EQ(r.chains[i].obs_code, keys[i].second);
    EXPECT_EQ(r.chains[i].basis_origin, Origin::SolarSystemBarycenter);
    EXPECT_EQ(r.chains[i].basis_frame, keys[i].first == "a" ? Frame::EclipticJ2000 : Frame::ICRF);
    // The four block lists stay parallel to the epochs, one entry per row; a block that was not
    // computed is an empty entry, not a missing one.
    EXPECT_EQ(r.chains[i].jacobians.size(), 1u);
    EXPECT_EQ(r.chains[i].jacobians_wide.size(), 1u);
    EXPECT_EQ(r.chains[i].hessians.size(), 1u);
    EXPECT_EQ(r.chains[i].hessians_wide.size(), 1u);
    EXPECT_FALSE(r.chains[i].hessians[0].has_value());
  }
  // The row at 60003.5 is also of "a" and was pushed for 568, but it lost its observer, so only
  // the first epoch remains.
  EXPECT_EQ(r.chains[1].epochs, std::vector<double>{60000.5});
  EXPECT_TRUE(r.chains[1].jacobians[0].has_value());
  EXPECT_FALSE(r.chains[0].jacobians[0].has_value());
  // The columns' warnings first, then one per row without a chain.
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0].code(), 3u);
  EXPECT_EQ(r.warnings[1].to_string(),
            "sensitivity-chain row skipped (orbit_id = a, obs_code = None): row has no observer");
  // The row view.
  const auto row = r.row(2);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->orbit_id, "b");
  EXPECT_EQ(row->light_time, 0.02);
  EXPECT_FALSE(r.row(4).has_value());
}

TEST(EphemerisAssembly, RowsOfAnOrbitMissingFromTheInputAreSkippedWithTheirCode) {
  // Only "b" has a basis, so the three rows of "a" give three warnings. The last of them lacks
  // both orbit and observer and reports the observer, which shows that this check comes first.
  const EphemerisResult r = assemble_ephemeris(four_rows(), testing::table({"b"}, {cartesian(Frame::ICRF)}));
  ASSERT_EQ(r.chains.size(), 1u);
  EXPECT_EQ(r.chains[0].orbit_id, "b");
  ASSERT_EQ(r.warnings.size(), 3u);
  EXPECT_EQ(r.warnings[0].to_string(),
            "sensitivity-chain row skipped (orbit_id = a, obs_code = Some(\"568\")): orbit_id not present in input "
            "Orbits (no basis lookup)");
  EXPECT_EQ(r.warnings[2].to_string(),
            "sensitivity-chain row skipped (orbit_id = a, obs_code = None): row has no observer");
}

TEST(EphemerisAssembly, OneOffGroundWarningPerCode) {
  EphemerisColumns c;
  c.warn_off_ground_shell(coords::obs_code_from_text("568"), 1e7);
  // Repeats are recognised by code alone: the different distance adds no second warning, and the
  // first distance, 1e7, is the one kept.
  c.warn_off_ground_shell(coords::obs_code_from_text("568"), 2e7);
  c.warn_off_ground_shell(coords::obs_code_from_text("807"), 1e7);
  ASSERT_EQ(c.warnings.size(), 2u);
  EXPECT_EQ(std::get<EphemerisWarning::OffGroundShell>(c.warnings[0].value).distance_km, 1e7);
  EXPECT_EQ(std::get<EphemerisWarning::OffGroundShell>(c.warnings[1].value).obs_code, "807");
}

// The four rows with a covariance, diagnostics and boxed blocks on the first.
EphemerisResult rows_with_blocks() {
  EphemerisColumns c = four_rows();
  Matrix6 cov{};
  // With every entry 1, a scaled entry equals its factor, which lets the finish test compare
  // against the factors directly.
  cov.fill(1.0);
  c.rows.sky_covariances[0] = cov;
  c.rows.phase_angles[0] = 0.5;
  c.rows.hour_angles[0] = -3.0;
  c.rows.heliocentric_distances[0] = 2.5;
  c.rows.magnitudes[0] = 17.0;
  Hessian h{};
  h.fill(1.0);
  c.sensitivities[0].hessian.emplace(h);
  WideJacobian wide;
  wide.matrix.fill(1.0);
  // The active width is smaller than the 17 stored columns; finishing must scale all the columns
  // and leave the width at 9.
  wide.active_width = 9;
  c.sensitivities[0].jacobian_wide.emplace(wide);
  return assemble_ephemeris(std::move(c), testing::table({"a", "b"}, {cartesian(Frame::ICRF), cartesian(Frame::ICRF)}));
}

TEST(EphemerisFinish, AnglesAndAngularRatesBecomeDegrees) {
  // The fixture is built twice, so this copy stays in radians as the baseline for the finished
  // one.
  const EphemerisResult raw = rows_with_blocks();
  const EphemerisResult f = finish_ephemeris_output(rows_with_blocks());
  // Distance and distance rate keep their units; the two angles and their rates are converted.
  const std::array<double, 6> factor = {1.0, kDeg, kDeg, 1.0, kDeg, kDeg};
  for (std::size_t k = 0; k < 4; ++k) {
    for (int q = 0; q < 6; ++q)
      EXPECT_EQ(f.rows.sky_states[k].elements[q], raw.rows.sky_states[k].elements[q] * factor[q]);
    // The largest right ascension in the rows, 6.2 rad, becomes about 355.2 degrees, still under a
    // full turn.
    EXPECT_GE(f.rows.sky_states[k].elements[1], 0.0);
    EXPECT_LT(f.rows.sky_states[k].elements[1], 360.0);
    EXPECT_EQ(f.rows.light_times[k], raw.rows.light_times[k]);
  }
  // A covariance entry takes the factors of both its row and its column: distance with right
  // ascension is scaled once, right ascension with declination by kDeg squared, about 3282.8.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ((*f.rows.sky_covariances[0])[i * 6 + j], factor[i] * factor[j]);
  EXPECT_EQ(f.rows.phase_angles[0], 0.5 * kDeg);
  // The hour angle keeps its sign, about -171.9 degrees, and is not wrapped into 0 to 360.
  EXPECT_EQ(f.rows.hour_angles[0], -3.0 * kDeg);
  EXPECT_EQ(f.rows.heliocentric_distances[0], 2.5);
  EXPECT_EQ(f.rows.magnitudes[0], 17.0);
  // In the sorted chains index 1 is "a" at 568, the only chain carrying the boxed blocks; the
  // assertion guards that position.
  const ObservableSensitivityChain& chain = f.chains[1];
  ASSERT_EQ(chain.obs_code, "568");
  // Derivatives are scaled by output row only, since the inputs keep their units. Row 1, column 0
  // of the Jacobian goes from 7 to about 401.07, and each output's 36 second derivatives also take
  // the factor once, not squared.
  for (int q = 0; q < 6; ++q) {
    for (int j = 0; j < 6; ++j) EXPECT_EQ((*chain.jacobians[0])[q * 6 + j], (q * 6 + j + 1.0) * factor[q]);
    for (int j = 0; j < 17; ++j) EXPECT_EQ((*chain.jacobians_wide[0])->matrix[q * 17 + j], factor[q]);
    for (int j = 0; j < 36; ++j) EXPECT_EQ((**chain.hessians[0])[q * 36 + j], factor[q]);
  }
  EXPECT_EQ((*chain.jacobians_wide[0])->active_width, 9u);
}

}  // namespace
}  // namespace korvanis::ephemerides
