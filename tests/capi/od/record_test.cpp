// The C record of a fitted object, from engine results built by hand so that
// every field's source value is known: rejection codes, the Marsden and
// radiation-pressure records, thrust corrections, the trust verdict, the
// solve-for and tier codes, photometry, solver numbers, the representation of
// the delivered orbit, the empty record and the release.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "capi/field_table.h"
#include "capi/od_result_record.h"
#include "coords/transform.h"
#include "korvanis.h"

namespace korvanis::capi::record_testing {
namespace {

// Converts hand-built fit results with od_result_to_c and compares the C record with its source.
// Small builders give a row, a covariance and a minimal result, to which the earlier tests add the
// parts they are about. Later, rich_result fills the whole result with differing numbers and
// add_record walks the record field by field, for a table of trust verdicts and variants with
// parts missing. A converted record owns arrays, so it normally lives in Owned, which zeroes it
// before the call and releases it afterwards. Tests that copy or overwrite a record by hand have
// to keep that ownership straight themselves.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Degrees in one radian, 180 / pi, to the full precision of a double. A shorter value would fail
// the EXPECT_DOUBLE_EQ checks, which allow four units in the last place.
constexpr double kDeg = 57.29577951308232;

// The source of the degree checks. The record is expected to show its Sun origin as 10, its
// ecliptic frame as 1 and its representation as 1.
coords::Coordinate keplerian_row() {
  coords::Coordinate c;
  c.representation = coords::Representation::Keplerian;
  c.t = time::Epoch::tdb(60100.5);
  c.origin = coords::Origin::Sun;
  c.frame = coords::Frame::EclipticJ2000;
  c.elements = {2.5, 0.1, 0.2, 1.0, 2.0, 3.0};  // a, e, then four angles in radians
  return c;
}

// The base of most tests here. With no angles in it, elements and covariances reach the record
// unscaled; the ICRF frame and the Cartesian representation both read as code 0.
coords::Coordinate cartesian_row() {
  coords::Coordinate c;
  c.representation = coords::Representation::Cartesian;
  c.t = time::Epoch::tdb(60000.0);
  c.origin = coords::Origin::Sun;
  c.frame = coords::Frame::ICRF;
  c.elements = {-2.1, 1.6, 0.2, -0.0068, -0.0079, 0.0009};
  return c;
}

coords::StateCovariance spd_covariance() {
  coords::StateCovariance p{};
  for (std::size_t i = 0; i < 6; ++i) {
    // Symmetric, because the value depends on i + k. Entry (0, 0) is 1e-8, (0, 1) and (1, 0) are
    // 2e-9, and (5, 5) is 1.1e-7.
    for (std::size_t k = 0; k < 6; ++k) p[i * 6 + k] = (i == k ? 1.0 : 0.1) * 1e-8 * double(1 + i + k);
  }
  return p;
}

// Wraps one row in a table and puts the same covariance on the row and on the result. The row is
// taken by value, so the caller's coordinate keeps its own covariance, and one set before the call
// is replaced.
od::ODResult result_of(coords::Coordinate row) {
  row.covariance = spd_covariance();
  auto table = orbits::Orbits::try_new({"fit"}, {std::nullopt}, {row});
  EXPECT_TRUE(table.has_value());
  od::ODResult r{std::move(*table)};
  r.state_covariance = spd_covariance();
  // Follows the row, so that the result does not name another representation than the one its
  // elements are in.
  r.output_representation = row.representation;
  return r;
}

// An observation whose decision differs from the others by kind and epoch alone. The id comes from
// the number of the kind, so two rows of the same kind share an id; the threshold 9.0 is what the
// residual row must show.
od::FitObservation row_with(fit::RejectionReason::Kind kind, double epoch) {
  od::FitObservation o;
  o.obs_id = "o" + std::to_string(static_cast<int>(kind));
  o.obs_code = "500";
  o.epoch_mjd_tdb = epoch;
  fit::RejectionDecision d;
  d.reason = fit::RejectionReason{kind, {}};
  d.chi2 = 1.0;
  d.threshold = 9.0;
  o.rejection = d;
  return o;
}

// Releases the record at the end of a test.
struct Owned {
  COdResult record;
  // Zeroed first because the destructor also runs when a conversion is refused and leaves the
  // record as it was. Null pointers and zero counts then give the release nothing to free.
  Owned() { std::memset(&record, 0, sizeof record); }
  ~Owned() { korvanis_od_result_free(&record); }
};

// Every engine reason reaches the row under its own C code; the set-aside
// reasons 12 to 15 included.
TEST(OdRecord, EveryRejectionReasonKeepsItsCode) {
  using K = fit::RejectionReason::Kind;
  // The codes are spelled out instead of cast from the enumerators, so reordering the engine's
  // reasons cannot move a C code without failing here.
  const std::vector<std::pair<K, int>> cases{
      {K::Accepted, 0},
      {K::ChiSquared, 1},
      {K::SigmaClip, 2},
      {K::CooksDistance, 3},
      {K::Adaptive, 4},
      {K::UnsupportedObservatory, 5},
      {K::Cmc2003, 6},
      {K::RadarObservationsUnsupported, 7},
      {K::OccultationObservationsUnsupported, 8},
      {K::OutsideArc, 9},
      {K::NonFiniteChi2, 10},
      {K::MissingJacobian, 11},
      {K::SpacecraftKernelMissing, 12},
      {K::ObserverConstructionFailed, 13},
      {K::NeverAbsorbed, 14},
      {K::PerObservationSiteRequired, 15},
      {K::InvalidWeight, 16},
  };
  od::ODResult r = result_of(cartesian_row());
  // Row i carries case i, so the residual index leads straight back to the table. This gives 17
  // rows with codes 0 to 16.
  for (std::size_t i = 0; i < cases.size(); ++i) r.observations.push_back(row_with(cases[i].first, 60000.0 + i));
  // push_back accepts an element of the same vector even when it has to reallocate. The copy is
  // the Accepted row, which makes the missing decision the one difference from row 0.
  r.observations.push_back(r.observations[0]);
  r.observations.back().rejection.reset();  // no decision recorded
  Owned out;
  ASSERT_TRUE(od_result_to_c(r, std::nullopt, out.record).has_value());
  // Must stop the test on a wrong count, since the loop and the checks after it index residuals up
  // to this number.
  ASSERT_EQ(out.record.n_residuals, cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out.record.residuals[i].rejection_reason, cases[i].second) << i;
    EXPECT_EQ(out.record.residuals[i].rejection_threshold, 9.0);
  }
  // No decision reads as -1 with a NaN threshold. Code 0 would claim that the row was accepted.
  EXPECT_EQ(out.record.residuals[cases.size()].rejection_reason, -1);
  EXPECT_TRUE(std::isnan(out.record.residuals[cases.size()].rejection_threshold));
}

// A Keplerian delivery stays Keplerian: the four angles and their covariance
// rows and columns in degrees, in the orbit row and in every covariance block,
// the A1-A3 cross block of the orbit included.
TEST(OdRecord, KeplerianDeliveryIsInDegreesEverywhere) {
  coords::Coordinate kep = keplerian_row();
  coords::ExtendedCovariance extended;
  // Six state rows by three parameter columns, stored by row, so element (i, k) is at i * 3 + k.
  // The values run from 1e-7 to 1.8e-6 and do not repeat.
  for (std::size_t i = 0; i < 18; ++i) extended.cross[i] = 1e-7 * double(i + 1);
  kep.extended_covariance = extended;
  od::ODResult r = result_of(kep);
  coords::Covariance9 nine{};
  // The values repeat every ten entries in a nine-wide matrix, so the block is deliberately not
  // symmetric: (0, 1) holds 2e-9 and (1, 0) holds 1e-8. A transposed copy therefore shows, though
  // the diagonal is 1e-9 throughout.
  for (std::size_t i = 0; i < 81; ++i) nine[i] = 1e-9 * double(i % 10 + 1);
  r.state_and_marsden_covariance = nine;
  coords::SolvedCovariance solved;
  solved.width = 6;
  for (std::size_t i = 0; i < 6; ++i) {
    // The engine's matrix keeps the row length kSolvedDim whatever the width of the solve, so the
    // six-wide block must be written with that stride and not with 6.
    for (std::size_t k = 0; k < 6; ++k) solved.matrix[i * coords::kSolvedDim + k] = spd_covariance()[i * 6 + k];
  }
  r.solved_covariance = solved;
  Owned out;
  ASSERT_TRUE(od_result_to_c(r, std::nullopt, out.record).has_value());
  const COdResult& c = out.record;
  EXPECT_EQ(c.covariance_representation, 1);
  EXPECT_EQ(c.orbit.state[0], 2.5);
  EXPECT_EQ(c.orbit.state[1], 0.1);
  // a and e are copied and compared exactly above. The angles pass through a multiplication, so
  // they are compared within a few units in the last place.
  for (std::size_t i = 2; i < 6; ++i) EXPECT_DOUBLE_EQ(c.orbit.state[i], keplerian_row().elements[i] * kDeg);
  EXPECT_EQ(c.orbit.origin_naif_id, 10);
  EXPECT_EQ(c.orbit.frame, 1u);
  EXPECT_EQ(c.orbit.epoch_mjd_tdb, 60100.5);
  const coords::StateCovariance p = spd_covariance();
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 6; ++k) {
      // One factor for the row and one for the column. A length with an angle is scaled once, by
      // 57.2958; an angle with an angle twice, by about 3282.8.
      const double f = (i >= 2 ? kDeg : 1.0) * (k >= 2 ? kDeg : 1.0);
      EXPECT_DOUBLE_EQ(c.orbit.covariance[i * 6 + k], p[i * 6 + k] * f) << i << "," << k;
      EXPECT_EQ(c.covariance[i * 6 + k], c.orbit.covariance[i * 6 + k]);
      // The solved block of the record is 20 wide, so entry (1, 0) is at index 20 here and at
      // index 6 in the other two. The numbers must agree exactly in all three.
      EXPECT_EQ(c.solved_covariance[i * 20 + k], c.orbit.covariance[i * 6 + k]);
    }
  }
  for (std::size_t i = 0; i < 9; ++i) {
    for (std::size_t k = 0; k < 9; ++k) {
      // Rows and columns 6 to 8 belong to A1-A3 and carry no angle, so the upper bound of 6 is
      // needed; without it they would be expected in degrees.
      const double f = (i >= 2 && i < 6 ? kDeg : 1.0) * (k >= 2 && k < 6 ? kDeg : 1.0);
      EXPECT_DOUBLE_EQ(c.covariance_9x9[i * 9 + k], nine[i * 9 + k] * f) << i << "," << k;
    }
  }
  EXPECT_EQ(c.orbit.has_non_grav_cross, 1u);
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      // The columns are force parameters, so the state row alone decides the factor, and it is
      // applied once.
      EXPECT_DOUBLE_EQ(c.orbit.non_grav_cross[i * 3 + k], extended.cross[i * 3 + k] * (i >= 2 ? kDeg : 1.0))
          << i << "," << k;
    }
  }
}

TEST(OdRecord, ForceParametersAndTheirCorrections) {
  od::ODResult r = result_of(cartesian_row());
  orbits::NonGravParams ng;
  ng.a1 = 1e-8;
  ng.a2 = 2e-9;
  ng.a3 = -3e-10;
  // One constant away from the standard law is enough to have all five reported. The ones left
  // alone are expected with their engine defaults, such as 1.0 for ng_r0 and 2.0 for ng_m.
  ng.ng_alpha = 1.5;
  r.orbit.non_grav()[0] = ng;
  r.orbit.srp()[0] = orbits::SRPForceParams{0.25, 0.01, 1.2};
  coords::SolvedCovariance solved;
  // Six elements and one AMRAT column at index 6, which makes the solved variance the diagonal
  // entry (6, 6).
  solved.width = 7;
  solved.amrat_slot = 6;
  solved.matrix[6 * coords::kSolvedDim + 6] = 4e-6;
  r.solved_covariance = solved;
  // Four segments where the record has room for three. The first holds a real 0.0 between two
  // other numbers, so a given zero can be told from the NaN of a segment without a correction.
  r.thrust_delta = {std::array<double, 3>{1e-6, 0.0, -2e-6}, std::nullopt, std::nullopt, std::nullopt};
  r.thrust_correction_covariances = {std::array<double, 9>{1e-14, 0, 0, 0, 1e-14, 0, 0, 0, 1e-14}, std::nullopt,
                                     std::nullopt, std::nullopt};
  r.thrust_frame = coords::Frame::EclipticJ2000;
  r.amrat_delta = 0.002;
  Owned out;
  ASSERT_TRUE(od_result_to_c(r, std::nullopt, out.record).has_value());
  const COdResult& c = out.record;
  EXPECT_EQ(c.has_orbit_non_grav, 1);
  EXPECT_EQ(c.orbit_a1, 1e-8);
  // The g(r) law is not the standard one, so all five constants are written.
  EXPECT_EQ(c.orbit_ng_alpha, 1.5);
  EXPECT_EQ(c.orbit_ng_r0, 1.0);
  EXPECT_EQ(c.orbit_ng_m, 2.0);
  EXPECT_EQ(c.has_orbit_non_grav_dt, 0);
  // DT was not set. The value is NaN as well as the flag 0, so a caller who ignores the flag does
  // not take it for a DT of zero.
  EXPECT_TRUE(std::isnan(c.orbit_non_grav_dt));
  EXPECT_EQ(c.has_orbit_srp, 1);
  EXPECT_EQ(c.orbit_srp_amrat, 0.01);
  // The solved AMRAT variance wins over the record's own.
  EXPECT_EQ(c.orbit_srp_amrat_variance, 4e-6);
  EXPECT_EQ(c.amrat_slot, 6);
  // Slots are column indices and 0 is a real column, so a parameter that was not solved for reads
  // as -1.
  EXPECT_EQ(c.marsden_slot, -1);
  EXPECT_EQ(c.has_amrat_delta, 1);
  EXPECT_EQ(c.amrat_delta, 0.002);
  EXPECT_EQ(c.has_dt_delta, 0);
  // Four correction covariances are reported as three; Δv in m/s, its
  // covariance unscaled.
  EXPECT_EQ(c.n_thrust_delta, 3);
  EXPECT_EQ(c.n_thrust_correction_covariances, 3);
  // The engine gives AU per day: 1e-6 * 149597870700 / 86400 = 1.7314568368 m/s.
  EXPECT_DOUBLE_EQ(c.thrust_delta_m_per_s[0][0], 1.7314568368055555);
  EXPECT_EQ(c.thrust_delta_m_per_s[0][1], 0.0);
  EXPECT_TRUE(std::isnan(c.thrust_delta_m_per_s[1][0]));
  EXPECT_EQ(c.thrust_correction_covariances[0][0], 1e-14);
  EXPECT_TRUE(std::isnan(c.thrust_correction_covariances[2][4]));
  EXPECT_EQ(c.dv_frame, 1);

  // The standard law reports five zeros.
  r.orbit.non_grav()[0]->ng_alpha = 1.0;
  // A second owner, so whatever the first conversion allocated stays with out and is released
  // there.
  Owned standard;
  ASSERT_TRUE(od_result_to_c(r, std::nullopt, standard.record).has_value());
  for (double v : {standard.record.orbit_ng_alpha, standard.record.orbit_ng_r0, standard.record.orbit_ng_m,
                   standard.record.orbit_ng_n, standard.record.orbit_ng_k}) {
    EXPECT_EQ(v, 0.0);
  }
}

TEST(OdRecord, SolveForAndTierCodes) {
  using D = fit::Disposition;
  // F, S and C keep the table below readable; a case lists six dispositions in the order that
  // with() takes them.
  const D F = D::Fixed, S = D::Solved, C = D::Considered;
  struct Case {
    fit::SolveForParams solve_for;
    forces::ForceModelTier tier;
    std::int32_t solve_code, tier_code;
  };
  // Solve code 0 is nothing solved, 1 the first parameter alone, 2 automatic, and both other mixes
  // below give 3. Full has no tier code of its own and reads as 2, the same as Standard.
  const std::vector<Case> cases{
      {fit::SolveForParams::automatic(), forces::ForceModelTier::Approximate, 2, 0},
      {fit::SolveForParams::with({F, F, F, F, F, F}), forces::ForceModelTier::Basic, 0, 1},
      {fit::SolveForParams::with({S, F, F, F, F, F}), forces::ForceModelTier::Standard, 1, 2},
      {fit::SolveForParams::with({S, C, F, F, F, F}), forces::ForceModelTier::Full, 3, 2},
      {fit::SolveForParams::with({F, F, S, F, F, F}), forces::ForceModelTier::Standard, 3, 2},
  };
  for (const Case& k : cases) {
    od::ODResult r = result_of(cartesian_row());
    r.solve_for_used = k.solve_for;
    r.force_model_used = k.tier;
    Owned out;
    ASSERT_TRUE(od_result_to_c(r, std::nullopt, out.record).has_value());
    EXPECT_EQ(out.record.solve_for_used, k.solve_code);
    EXPECT_EQ(out.record.force_model_used, k.tier_code);
  }
}

TEST(OdRecord, TrustVerdicts) {
  using T = od::CovarianceTrust;
  // The expected numbers are 0 where a verdict has no event or width, and body is null where the
  // record must hold no name.
  struct Case {
    std::optional<T> trust;
    std::int32_t verdict, kind;
    std::uint32_t width;
    const char* body;
  };
  // Event kind 1 is a close approach and 2 a high nonlinearity. A close approach with an empty
  // body name is expected as a null pointer, not as an empty string.
  const std::vector<Case> cases{
      {std::nullopt, 0, 0, 0, nullptr},
      {T{T::Trusted{}}, 1, 0, 0, nullptr},
      {T{T::Trusted{6, true}}, 1, 0, 0, nullptr},  // the record keeps no width for a trusted fit
      {T{T::WeaklyDeterminedHighN{9}}, 3, 0, 9, nullptr},
      {T{T::EncounterIntervenes{7, true, T::CloseApproach{"Earth", 61000.0, 0.01}}}, 2, 1, 7, "Earth"},
      {T{T::EncounterIntervenes{7, false, T::CloseApproach{"", 61000.0, 0.01}}}, 2, 1, 7, nullptr},
      {T{T::EncounterIntervenes{6, false, T::HighNonlinearity{61001.0, 0.3, 0.1}}}, 2, 2, 6, nullptr},
  };
  for (const Case& k : cases) {
    od::ODResult r = result_of(cartesian_row());
    r.covariance_trust = k.trust;
    Owned out;
    ASSERT_TRUE(od_result_to_c(r, std::nullopt, out.record).has_value());
    const COdResult& c = out.record;
    EXPECT_EQ(c.covariance_trust_verdict, k.verdict);
    EXPECT_EQ(c.covariance_trust_event_kind, k.kind);
    EXPECT_EQ(c.covariance_trust_solved_width, k.width);
    if (k.body) {
      ASSERT_NE(c.covariance_trust_body, nullptr);
      EXPECT_STREQ(c.covariance_trust_body, k.body);
    } else {
      EXPECT_EQ(c.covariance_trust_body, nullptr);
    }
    // Numbers that belong to the other event kind are NaN, since a 0 could be read as a distance
    // or a nonlinearity of zero.
    if (k.kind == 1) {
      EXPECT_EQ(c.covariance_trust_distance_au, 0.01);
      EXPECT_EQ(c.covariance_trust_epoch_mjd_tdb, 61000.0);
      EXPECT_TRUE(std::isnan(c.covariance_trust_nonlinearity));
    } else if (k.kind == 2) {
      EXPECT_EQ(c.covariance_trust_nonlinearity, 0.3);
      EXPECT_EQ(c.covariance_trust_threshold, 0.1);
      EXPECT_TRUE(std::isnan(c.covariance_trust_distance_au));
    } else {
      // Without an event there is no epoch either, although the kind itself is a plain 0.
      EXPECT_TRUE(std::isnan(c.covariance_trust_epoch_mjd_tdb));
    }
  }
}

TEST(OdRecord, StationBiasesPhotometryWarningsAndSolverNumbers) {
  od::ODResult r = result_of(cartesian_row());
  fit::StationBiasEstimate with_timing;
  with_timing.obs_code = "F51";
  with_timing.n_obs = 4;
  with_timing.ra_arcsec = 0.1;
  with_timing.timing_sec = 0.5;
  with_timing.sigma_timing_sec = 0.05;
  fit::StationBiasEstimate half_timing;
  half_timing.timing_sec = 0.5;  // without its sigma: no timing, and no code
  // One complete timing and one without its sigma, side by side in the same record, so the flag
  // must be decided for each station and not for the whole list.
  r.station_biases = std::vector<fit::StationBiasEstimate>{with_timing, half_timing};
  fit::PhotometryFit phot;
  phot.h = 15.2;
  phot.model_used = fit::PhotometryModel::HG12;
  phot.bands = {fit::BandSummary{"V", 3, 0.0, 0.01, 0.1}, fit::BandSummary{"", 1, 0.2, 0.0, 0.0}};
  phot.gates = {fit::GateReport{fit::PhotometryModel::HG1G2, false, "n: FAIL"},
                fit::GateReport{fit::PhotometryModel::HG, true, ""}};
  phot.dropped_bands = {"u"};
  r.photometry = phot;
  r.warnings = {"first warning", "second"};
  // The two stop reasons are reported apart: termination says that a stalled fit was delivered,
  // and underlying_stop, shown in the stall block, says what ended the iterations.
  r.termination = fit::StopReason::StalledDelivered{};
  r.underlying_stop = fit::StopReason::MaxIterations{};
  r.stall_delivery = od::StallDelivery{0.5, 1e-5, 1.1};
  r.iterations = 12;
  r.accepted_steps = 9;
  r.mu_final = 1e-3;

  Owned out;
  ASSERT_TRUE(od_result_to_c(r, std::nullopt, out.record).has_value());
  const COdResult& c = out.record;
  ASSERT_EQ(c.n_station_biases, 2u);
  EXPECT_STREQ(c.station_biases[0].obs_code, "F51");
  EXPECT_EQ(c.station_biases[0].has_timing, 1);
  EXPECT_EQ(c.station_biases[0].sigma_timing_sec, 0.05);
  // The estimate has an empty code, which becomes a null pointer, as do the empty band name and
  // the empty gate reason further down.
  EXPECT_EQ(c.station_biases[1].obs_code, nullptr);
  EXPECT_EQ(c.station_biases[1].has_timing, 0);
  EXPECT_TRUE(std::isnan(c.station_biases[1].timing_sec));

  EXPECT_EQ(c.has_photometry, 1);
  EXPECT_EQ(c.photometry.h, 15.2);
  // The models are numbered 2 for HG, 3 for HG12 and 4 for HG1G2; the gates below use the same
  // numbers.
  EXPECT_EQ(c.photometry.model_used, 3);
  ASSERT_EQ(c.photometry.n_bands, 2u);
  EXPECT_STREQ(c.photometry.bands[0].band, "V");
  EXPECT_EQ(c.photometry.bands[1].band, nullptr);
  ASSERT_EQ(c.photometry.n_gates, 2u);
  EXPECT_EQ(c.photometry.gates[0].gate_model, 4);
  EXPECT_STREQ(c.photometry.gates[0].gate_reason, "n: FAIL");
  EXPECT_EQ(c.photometry.gates[1].gate_reason, nullptr);
  ASSERT_EQ(c.photometry.n_dropped_bands, 1u);
  EXPECT_STREQ(c.photometry.dropped_bands[0], "u");

  ASSERT_EQ(c.n_warnings, 2u);
  EXPECT_STREQ(c.warnings[1], "second");
  EXPECT_EQ(c.termination, KORVANIS_STOP_STALLED_DELIVERED);
  EXPECT_EQ(c.has_stall_delivery, 1);
  EXPECT_EQ(c.stall_underlying_stop, KORVANIS_STOP_MAX_ITERATIONS);
  EXPECT_EQ(c.stall_convergence_tol, 1e-5);
  EXPECT_EQ(c.iterations, 12);
  EXPECT_EQ(c.accepted_steps, 9);
  // This test does not set the final solve count or the step norm. The integer marks that with -1
  // and the double with NaN, neither having a flag beside it.
  EXPECT_EQ(c.final_solve_iterations, -1);
  EXPECT_TRUE(std::isnan(c.gn_step_qnorm));

  // Released once: every pointer and count zero, a second release harmless.
  COdResult copy = out.record;
  korvanis_od_result_free(&copy);
  EXPECT_EQ(copy.residuals, nullptr);
  EXPECT_EQ(copy.station_biases, nullptr);
  EXPECT_EQ(copy.photometry.bands, nullptr);
  EXPECT_EQ(copy.photometry.gates, nullptr);
  EXPECT_EQ(copy.photometry.dropped_bands, nullptr);
  EXPECT_EQ(copy.warnings, nullptr);
  EXPECT_EQ(copy.n_warnings, 0u);
  // The first release left null pointers and zero counts, so this call finds nothing to free. A
  // null record is accepted as well.
  korvanis_od_result_free(&copy);
  korvanis_od_result_free(nullptr);
  // The pointers in out.record are stale after the release through copy. Without this the
  // destructor of out would free the same arrays again.
  std::memset(&out.record, 0, sizeof out.record);  // its arrays went with the copy
}

TEST(OdRecord, WithoutPhotometryTheBlockIsZero) {
  Owned out;
  ASSERT_TRUE(od_result_to_c(result_of(cartesian_row()), std::nullopt, out.record).has_value());
  const COdResult& c = out.record;
  EXPECT_EQ(c.has_photometry, 0);
  // Looks at raw bytes and so covers pointers and padding as well as numbers. A NaN left in an
  // absent block would show here, because its bytes are not all zero.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&c.photometry);
  for (std::size_t i = 0; i < sizeof c.photometry; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(c.has_stall_delivery, 0);
  EXPECT_EQ(c.stall_underlying_stop, 0);
  EXPECT_EQ(c.covariance_trust_verdict, 0);
  // The radar verdict has three states: 0 failed, 1 passed and 255 for none, so that an optical
  // fit does not read as a failed radar fit.
  EXPECT_EQ(c.acceptability.radar_fit_ok, 255);
}

// Every optional value of a fit that has none, as the header documents it:
// NaN, zero or -1 with its flag 0, one row a field.
TEST(OdRecord, AbsentValuesReadAsTheHeaderSays) {
  Owned out;
  od::ODResult r = result_of(cartesian_row());
  // Resets the optionals even though result_of does not set them, so the test does not depend on
  // what a new ODResult starts with.
  r.dt_delta.reset(), r.amrat_delta.reset(), r.non_grav_delta.reset(), r.final_solve_iterations.reset();
  r.gn_step_qnorm.reset(), r.state_and_marsden_covariance.reset();
  ASSERT_TRUE(od_result_to_c(r, std::nullopt, out.record).has_value());
  const COdResult& c = out.record;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values are copied out of the record into vectors, which lets scalars and whole arrays run
  // through one loop. values and want must have the same length.
  struct Row {
    const char* what;
    int flag;  // -1: the field has no flag
    std::vector<double> values, want;
  };
  // The absent forms differ. The DT and AMRAT corrections and the 9x9 block read 0, so their flag
  // alone tells them from a real zero, while the A1-A3 correction is NaN. The last two rows have
  // no flag, and the value itself marks absence. A pair of pointers in braces builds the vector
  // from the range between them.
  const Row rows[] = {
      {"dt_delta", c.has_dt_delta, {c.dt_delta}, {0.0}},
      {"amrat_delta", c.has_amrat_delta, {c.amrat_delta}, {0.0}},
      {"non_grav_delta", c.has_non_grav_delta, {c.non_grav_delta, c.non_grav_delta + 3}, {nan, nan, nan}},
      {"covariance_9x9", c.has_covariance_9x9, {c.covariance_9x9, c.covariance_9x9 + 81}, std::vector<double>(81, 0.0)},
      {"final_solve_iterations", -1, {static_cast<double>(c.final_solve_iterations)}, {-1.0}},
      {"gn_step_qnorm", -1, {c.gn_step_qnorm}, {nan}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.flag != -1) EXPECT_EQ(row.flag, 0);
    // Guards the index into values in the loop that follows.
    ASSERT_EQ(row.values.size(), row.want.size());
    for (std::size_t i = 0; i < row.want.size(); ++i) {
      // NaN does not equal itself, so EXPECT_EQ would fail on a correct NaN; the expected value
      // decides which check applies.
      if (std::isnan(row.want[i])) EXPECT_TRUE(std::isnan(row.values[i])) << i;
      else EXPECT_EQ(row.values[i], row.want[i]) << i;
    }
  }
}

// A residual row the row format refuses fails the record with -3 and leaves
// the caller's record as it was.
TEST(OdRecord, ARefusedRowLeavesTheRecordUntouched) {
  od::ODResult r = result_of(cartesian_row());
  r.observations.push_back(row_with(fit::RejectionReason::Kind::Accepted, 60000.0));
  // The bad row comes second, so the message has to name residual 1, and a good row before it must
  // leave no trace in the caller's record.
  r.observations.push_back(row_with(fit::RejectionReason::Kind::Accepted, 60001.0));
  r.observations.back().obs_code = "TOOLONG";
  // Not an Owned on purpose of its contents: after the fill below the pointers are meaningless
  // bytes, and a release would try to free them.
  COdResult out;
  // With 0x5a in each byte, a conversion that cleared the record before checking its rows would be
  // noticed; in a zeroed record the same clearing would go unseen.
  std::memset(&out, 0x5a, sizeof out);
  const auto got = od_result_to_c(r, std::nullopt, out);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status, KORVANIS_COMPUTATION_FAILED);
  EXPECT_EQ(got.error().message, "residual 1: obs_code \"TOOLONG\" is longer than 3 bytes");
  const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
  // A byte comparison leaves no member out, padding included, so a single stray write fails the
  // test.
  for (std::size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(bytes[i], 0x5a) << i;
}

TEST(OdRecord, TheEmptyRecordTellsItselfApart) {
  // The markers are -1, NaN, 0xffffffff and 255 because 0 has a meaning in these fields: frame 0
  // is ICRF, representation 0 is Cartesian and verdict 0 is a converted fit without a verdict. A
  // record that is merely zeroed therefore does not look like this one.
  COdResult e = empty_od_result();
  EXPECT_EQ(e.termination, -1);
  EXPECT_EQ(e.has_stall_delivery, -1);
  EXPECT_EQ(e.stall_underlying_stop, -1);
  EXPECT_EQ(e.orbit.origin_naif_id, -1);
  EXPECT_EQ(e.orbit.frame, 0xffffffffu);
  EXPECT_TRUE(std::isnan(e.orbit.state[0]));
  EXPECT_EQ(e.covariance_representation, -1);
  EXPECT_EQ(e.force_model_used, -1);
  EXPECT_EQ(e.solve_for_used, -1);
  EXPECT_EQ(e.acceptability.radar_fit_ok, 255);
  EXPECT_EQ(e.covariance_trust_verdict, -1);
  EXPECT_EQ(e.dv_frame, -1);
  EXPECT_EQ(e.marsden_slot, -1);
  // Index 399 is the last entry of the 20 by 20 block, so a fill that stopped at a smaller width
  // would show.
  EXPECT_TRUE(std::isnan(e.solved_covariance[399]));
  EXPECT_EQ(e.residuals, nullptr);
  korvanis_od_result_free(&e);  // nothing to release
}

}  // namespace
}  // namespace korvanis::capi::record_testing

namespace korvanis::capi::record_testing {
namespace {

using testing::Distinct;
using testing::FieldTable;
using T = od::CovarianceTrust;

// Metres per second in one AU per day, from the IAU astronomical unit.
constexpr double kMetresPerSecondPerAuDay = 149597870700.0 / 86400.0;

// A fit where every field of the record has its own value: two residual rows,
// statistics, acceptability, two station biases, the Marsden, DT and
// radiation-pressure parameters, all covariance blocks, a 17-wide solve with
// two thrust segments of three, corrections, photometry with two bands and
// gates, warnings, solver numbers and a stalled delivery.
od::ODResult rich_result(const T& trust) {
  // v supplies the source numbers one after another. add_record compares against the result itself
  // and not against literals, so the numbers need to differ but their sizes do not matter; a field
  // added here needs its own v() and its own row there.
  Distinct v{0.0};
  coords::Coordinate row = cartesian_row();
  for (double& e : row.elements) e = v();
  coords::StateCovariance row_covariance{};
  // These numbers differ from r.state_covariance, filled further down. The record must show the
  // latter, so a conversion that took the row's own covariance fails.
  for (double& x : row_covariance) x = v() * 1e-9;
  row.covariance = row_covariance;
  coords::ExtendedCovariance extended;
  for (double& x : extended.cross) x = v() * 1e-7;
  for (double& x : extended.params) x = v() * 1e-7;
  row.extended_covariance = extended;
  auto table = orbits::Orbits::try_new({"fit"}, {std::nullopt}, {row});
  EXPECT_TRUE(table.has_value());
  od::ODResult r{std::move(*table)};

  orbits::NonGravParams ng;
  ng.a1 = v(), ng.a2 = v(), ng.a3 = v();
  ng.ng_alpha = v(), ng.ng_r0 = v(), ng.ng_m = v(), ng.ng_n = v(), ng.ng_k = v();
  ng.non_grav_dt = v();
  ng.non_grav_dt_variance = v();
  std::array<double, 9> ng_cov{};
  for (double& x : ng_cov) x = v();
  ng.covariance = ng_cov;
  r.orbit.non_grav()[0] = ng;
  r.orbit.srp()[0] = orbits::SRPForceParams{v(), v(), v()};
  // One DT column against the six state elements, and one DT with AMRAT pair. In the record these
  // identities are expected as kind 1 for DT and kind 2 for AMRAT.
  orbits::WideCrossCovariance wide;
  wide.state_param_cross.push_back({orbits::ParameterIdentity::dt(), {v(), v(), v(), v(), v(), v()}});
  wide.param_pair_cross.push_back({orbits::ParameterIdentity::dt(), orbits::ParameterIdentity::amrat(), v()});
  r.orbit.set_wide_cross_covariance(0, wide);

  for (double& x : r.state_covariance) x = v() * 1e-8;
  coords::Covariance9 nine{};
  for (double& x : nine) x = v();
  r.state_and_marsden_covariance = nine;
  coords::SolvedCovariance solved;
  // The columns add up: six elements, A1-A3 from 6, DT at 9, AMRAT at 10 and two thrust segments
  // of three from 11 to 16, which makes 17. The third segment holds zeros that the record must not
  // show as slots.
  solved.width = 17;
  for (double& x : solved.matrix) x = v();
  solved.marsden_slot = 6, solved.dt_slot = 9, solved.amrat_slot = 10;
  solved.thrust_slots = {{{11, 12, 13}, {14, 15, 16}, {0, 0, 0}}};
  solved.n_thrust_segments = 2;
  r.solved_covariance = solved;

  od::FitStatistics& s = r.statistics;
  // The counts are set by hand because they are integers; 37 selected and 4 rejected make the 41
  // observations.
  s.num_obs = 41, s.num_selected = 37, s.num_rejected = 4, s.dof = 68;
  // A list of addresses fills the doubles in one loop. A statistic added to the engine's type has
  // to be added here and in add_record, or it goes unchecked.
  for (double* x : {&s.chi2, &s.reduced_chi2, &s.rms_ra, &s.rms_dec, &s.rms_combined, &s.weighted_rms_ra,
                    &s.weighted_rms_dec, &s.weighted_rms_combined, &s.mean_ra, &s.mean_dec, &s.std_ra, &s.std_dec,
                    &s.rms_along_track, &s.rms_cross_track}) {
    *x = v();
  }
  r.observations = {row_with(fit::RejectionReason::Kind::Accepted, v()),
                    row_with(fit::RejectionReason::Kind::SigmaClip, v())};

  od::FitAcceptability a;
  // Two states cannot make twelve flags distinct, so neighbours alternate and a flag read from the
  // one beside it shows. Variant 1 runs the inverted pattern, which also catches a flag that is
  // stuck.
  a.fit_acceptable = true, a.extrapolation_acceptable = false, a.converged_ok = true, a.reduced_chi2_ok = false;
  a.rms_ok = true, a.residual_isotropy_ok = false, a.covariance_ok = true, a.arc_coverage_ok = false;
  a.fractional_sigma_a_ok = true, a.selection_fraction_ok = false, a.selected_arc_coverage_ok = true;
  a.trailing_gap_ok = false;
  for (double* x : {&a.reduced_chi2_value, &a.reduced_chi2_threshold, &a.rms_value_arcsec, &a.rms_threshold_arcsec,
                    &a.at_ct_ratio_value, &a.at_ct_ratio_threshold, &a.arc_days_value, &a.arc_days_threshold,
                    &a.fractional_sigma_a_value, &a.fractional_sigma_a_threshold, &a.selection_fraction_value,
                    &a.selection_fraction_threshold, &a.selected_arc_days_value, &a.selected_arc_fraction_value,
                    &a.selected_arc_fraction_threshold, &a.trailing_gap_days_value, &a.trailing_gap_threshold}) {
    *x = v();
  }
  a.radar_fit_ok = false;
  r.acceptability = a;
  r.solved_dispositions = {2, 1, 0, 1, 2, 0};
  r.warnings = {"first warning", "second warning"};

  fit::StationBiasEstimate first;
  first.obs_code = "F51";
  first.n_obs = 11;
  first.ra_arcsec = v(), first.sigma_ra_arcsec = v(), first.dec_arcsec = v(), first.sigma_dec_arcsec = v();
  first.timing_sec = v(), first.sigma_timing_sec = v(), first.significance = v();
  // Starts as a copy and then replaces the code, the count and the numbers, so that a second row
  // taken from the first shows. Its timing and the sigma are both dropped, which puts a station
  // with timing and one without into the same list.
  fit::StationBiasEstimate second = first;
  second.obs_code = "G96";
  second.n_obs = 13;
  second.ra_arcsec = v(), second.sigma_ra_arcsec = v(), second.dec_arcsec = v(), second.sigma_dec_arcsec = v();
  second.timing_sec.reset(), second.sigma_timing_sec.reset(), second.significance = v();
  r.station_biases = std::vector<fit::StationBiasEstimate>{first, second};

  r.non_grav_delta = std::array<double, 3>{v(), v(), v()};
  r.dt_delta = v();
  r.amrat_delta = v();
  // The gap lies in the middle: the third correction must stay in row 2 of the record and not move
  // up into row 1, which has to be NaN.
  r.thrust_delta = {std::array<double, 3>{v(), v(), v()}, std::nullopt, std::array<double, 3>{v(), v(), v()}};
  std::array<double, 9> c0{}, c1{};
  for (double& x : c0) x = v();
  for (double& x : c1) x = v();
  // Here the missing entry is the last one, unlike in thrust_delta, so a conversion that used the
  // presence of one list for the other would be caught.
  r.thrust_correction_covariances = {c0, c1, std::nullopt};
  r.thrust_frame = coords::Frame::EclipticJ2000;

  fit::PhotometryFit p;
  p.h = v(), p.slope1 = v(), p.slope2 = v(), p.reduced_chi2 = v();
  for (double& x : p.covariance) x = v();
  p.model_used = fit::PhotometryModel::HG1G2;
  p.constraint_active = true;
  // Six neighbouring counts with six values, 21 to 26, so a swap between them shows.
  p.n_mags_used = 21, p.n_mags_rejected_photometric = 22, p.n_obs_without_mags = 23;
  p.n_mags_from_astrometric_selected = 24, p.n_mags_from_astrometric_rejected = 25;
  p.n_mags_dropped_unconvertible = 26;
  p.alpha_min_deg = v(), p.alpha_max_deg = v(), p.alpha_span_deg = v();
  // Two bands, two gates and two dropped bands, the counts that add_record insists on before it
  // reads the arrays.
  p.bands = {fit::BandSummary{"G", 5, v(), v(), v()}, fit::BandSummary{"V", 6, v(), v(), v()}};
  p.gates = {fit::GateReport{fit::PhotometryModel::HG, true, "n: pass"},
             fit::GateReport{fit::PhotometryModel::HG12, false, "n: FAIL"}};
  p.dropped_bands = {"u", "w"};
  r.photometry = p;

  // These counts are repeated as literals in add_record, so a change here has to be made there
  // too.
  r.iterations = 12, r.accepted_steps = 9, r.final_solve_iterations = 5;
  r.rejection_passes = 3, r.num_oppositions_fit = 2;
  r.update_norm = v(), r.mu_final = v(), r.gn_step_qnorm = v();
  r.force_model_used = forces::ForceModelTier::Basic;
  using D = fit::Disposition;
  // One parameter solved and one considered is a mix without a code of its own and reads as 3.
  r.solve_for_used = fit::SolveForParams::with({D::Solved, D::Considered, D::Fixed, D::Fixed, D::Fixed, D::Fixed});
  r.termination = fit::StopReason::StalledDelivered{};
  r.underlying_stop = fit::StopReason::DampingExhausted{};
  r.stall_delivery = od::StallDelivery{v(), v(), v()};
  r.covariance_trust = trust;
  return r;
}

// The covariance-trust block the header gives a verdict.
struct TrustBlock {
  // Written by hand for each case instead of being derived from the engine's verdict, so the
  // mapping itself is under test. The cases fill it by position: verdict, kind, epoch, distance,
  // nonlinearity, threshold, body, width, recoverable. Swapping members here would silently change
  // the meaning of the table.
  std::int32_t verdict, kind;
  double epoch, distance, nonlinearity, threshold;
  const char* body;
  std::uint32_t width;
  std::uint8_t recoverable;
};

// Every field of the record against its source in `r`, as the header
// documents the mapping (Cartesian delivery: no angles to scale).
void add_record(FieldTable& t, const COdResult& c, const od::ODResult& r, const TrustBlock& trust) {
  // Reads straight through several optionals, such as the photometry, the station biases and the
  // DT correction. rich_result sets them and the variants leave them in place; a result without
  // them cannot be passed here.
  const coords::Coordinate& row = r.orbit.coordinates()[0];
  t.number("orbit.epoch_mjd_tdb", c.orbit.epoch_mjd_tdb, row.t.mjd_tdb());
  t.numbers("orbit.state", c.orbit.state, row.elements.data(), 6);
  t.number("orbit.origin_naif_id", c.orbit.origin_naif_id, 10);
  t.number("orbit.frame", c.orbit.frame, 0);
  // The fit's covariance, not the one the orbit row carried in.
  t.numbers("orbit.covariance", c.orbit.covariance, r.state_covariance.data(), 36);
  t.number("orbit.has_covariance", c.orbit.has_covariance, 1);
  // The fit supplies neither array: both are expected as zeros with their flag 0, 36 entries for 6
  // by 6 and 216 for 6 by 6 by 6.
  t.filled("orbit.stm", c.orbit.stm, 36, 0.0);
  t.number("orbit.has_stm", c.orbit.has_stm, 0);
  t.filled("orbit.stt", c.orbit.stt, 216, 0.0);
  t.number("orbit.has_stt", c.orbit.has_stt, 0);
  t.number("orbit.resolved_kind", c.orbit.resolved_kind, 0);
  t.number("orbit.has_non_grav_cross", c.orbit.has_non_grav_cross, 1);
  t.numbers("orbit.non_grav_cross", c.orbit.non_grav_cross, row.extended_covariance->cross.data(), 18);
  const orbits::WideCrossCovariance& wide = *r.orbit.wide_cross_covariance(0);
  t.number("orbit.n_state_param_cross", c.orbit.n_state_param_cross, 1);
  t.number("orbit.n_param_pair_cross", c.orbit.n_param_pair_cross, 1);
  // The counts have been entered in the table just above. The elements are read only when both
  // match, so a wrong count is reported as a mismatch and does not lead to a read past an array.
  // The same guard stands before the other arrays.
  if (c.orbit.n_state_param_cross == 1 && c.orbit.n_param_pair_cross == 1) {
    t.number("orbit.state_param_cross[0].column.kind", c.orbit.state_param_cross[0].column.kind, 1);
    t.numbers("orbit.state_param_cross[0].values", c.orbit.state_param_cross[0].values,
              wide.state_param_cross[0].terms.data(), 6);
    t.number("orbit.param_pair_cross[0].a.kind", c.orbit.param_pair_cross[0].a.kind, 1);
    t.number("orbit.param_pair_cross[0].b.kind", c.orbit.param_pair_cross[0].b.kind, 2);
    t.number("orbit.param_pair_cross[0].value", c.orbit.param_pair_cross[0].value, wide.param_pair_cross[0].value);
  }

  t.number("n_residuals", c.n_residuals, 2);
  if (c.n_residuals == 2) {
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string at = "residuals[" + std::to_string(i) + "].";
      t.text(at + "obs_id", c.residuals[i].obs_id, r.observations[i].obs_id.c_str());
      // The name is not part of the result; it is the second argument of od_result_to_c and must
      // appear on both rows.
      t.text(at + "object_id", c.residuals[i].object_id, "2024 AB");
      t.number(at + "epoch_mjd_tdb", c.residuals[i].epoch_mjd_tdb, r.observations[i].epoch_mjd_tdb);
      t.number(at + "rejection_reason", c.residuals[i].rejection_reason, i == 0 ? 0 : 2);
    }
  }

  const od::FitStatistics& s = r.statistics;
  const CFitStatistics& cs = c.statistics;
  // Counts and doubles share one loop by being widened to double, which is exact for numbers as
  // small as these.
  for (auto [name, got, want] : std::initializer_list<std::tuple<const char*, double, double>>{
           {"num_obs", cs.num_obs, s.num_obs}, {"num_selected", cs.num_selected, s.num_selected},
           {"num_rejected", cs.num_rejected, s.num_rejected}, {"chi2", cs.chi2, s.chi2}, {"dof", cs.dof, s.dof},
           {"reduced_chi2", cs.reduced_chi2, s.reduced_chi2}, {"rms_ra", cs.rms_ra, s.rms_ra},
           {"rms_dec", cs.rms_dec, s.rms_dec}, {"rms_combined", cs.rms_combined, s.rms_combined},
           {"weighted_rms_ra", cs.weighted_rms_ra, s.weighted_rms_ra},
           {"weighted_rms_dec", cs.weighted_rms_dec, s.weighted_rms_dec},
           {"weighted_rms_combined", cs.weighted_rms_combined, s.weighted_rms_combined},
           {"mean_ra", cs.mean_ra, s.mean_ra}, {"mean_dec", cs.mean_dec, s.mean_dec}, {"std_ra", cs.std_ra, s.std_ra},
           {"std_dec", cs.std_dec, s.std_dec}, {"rms_along_track", cs.rms_along_track, s.rms_along_track},
           {"rms_cross_track", cs.rms_cross_track, s.rms_cross_track}}) {
    t.number(std::string("statistics.") + name, got, want);
  }
  t.number("iterations", c.iterations, 12);
  t.number("update_norm", c.update_norm, r.update_norm);
  // The record's converged flag follows converged_ok of the verdict, so it is 0 when there is no
  // verdict at all, as in variant 3.
  t.number("converged", c.converged, r.acceptability && r.acceptability->converged_ok ? 1 : 0);
  t.numbers("covariance", c.covariance, r.state_covariance.data(), 36);
  t.number("covariance_representation", c.covariance_representation, 0);
  t.number("has_covariance_9x9", c.has_covariance_9x9, 1);
  t.numbers("covariance_9x9", c.covariance_9x9, r.state_and_marsden_covariance->data(), 81);
  t.number("has_non_grav_delta", c.has_non_grav_delta, 1);
  t.numbers("non_grav_delta", c.non_grav_delta, r.non_grav_delta->data(), 3);

  const orbits::NonGravParams& ng = *r.orbit.non_grav()[0];
  // The standard g(r) law reads as five zeros.
  const bool standard_law = ng.ng_alpha == 1.0 && ng.ng_r0 == 1.0 && ng.ng_m == 2.0 && ng.ng_n == 0.0 && ng.ng_k == 0.0;
  t.number("has_orbit_non_grav", c.has_orbit_non_grav, 1);
  for (auto [name, got, want] : std::initializer_list<std::tuple<const char*, double, double>>{
           {"orbit_a1", c.orbit_a1, ng.a1}, {"orbit_a2", c.orbit_a2, ng.a2}, {"orbit_a3", c.orbit_a3, ng.a3},
           {"orbit_ng_alpha", c.orbit_ng_alpha, standard_law ? 0.0 : ng.ng_alpha},
           {"orbit_ng_r0", c.orbit_ng_r0, standard_law ? 0.0 : ng.ng_r0},
           {"orbit_ng_m", c.orbit_ng_m, standard_law ? 0.0 : ng.ng_m},
           {"orbit_ng_n", c.orbit_ng_n, standard_law ? 0.0 : ng.ng_n},
           {"orbit_ng_k", c.orbit_ng_k, standard_law ? 0.0 : ng.ng_k},
           {"has_orbit_non_grav_dt", c.has_orbit_non_grav_dt, ng.non_grav_dt ? 1 : 0},
           {"orbit_non_grav_dt", c.orbit_non_grav_dt, ng.non_grav_dt.value_or(kNaN)},
           {"has_orbit_non_grav_cov", c.has_orbit_non_grav_cov, ng.covariance ? 1 : 0},
           {"has_orbit_non_grav_dt_variance", c.has_orbit_non_grav_dt_variance, ng.non_grav_dt_variance ? 1 : 0},
           {"orbit_non_grav_dt_variance", c.orbit_non_grav_dt_variance, ng.non_grav_dt_variance.value_or(kNaN)},
           {"rejection_passes", c.rejection_passes, 3}, {"num_oppositions_fit", c.num_oppositions_fit, 2},
           {"force_model_used", c.force_model_used, 1}, {"solve_for_used", c.solve_for_used, 3}}) {
    t.number(name, got, want);
  }
  // An absent A1-A3 covariance is zeros and not NaN, unlike the absent DT values above, so
  // has_orbit_non_grav_cov is what tells it from a real block.
  if (ng.covariance) t.numbers("orbit_non_grav_cov", c.orbit_non_grav_cov, ng.covariance->data(), 9);
  else t.filled("orbit_non_grav_cov", c.orbit_non_grav_cov, 9, 0.0);

  // Without a verdict every flag is 0, every value NaN and the radar flag 255.
  od::FitAcceptability a;
  if (r.acceptability) {
    a = *r.acceptability;
  } else {
    // A default-built verdict already gives the false flags and the empty radar flag. Its numbers
    // have to be turned into NaN to match what the record shows for a fit without a verdict.
    for (double* x : {&a.reduced_chi2_value, &a.reduced_chi2_threshold, &a.rms_value_arcsec, &a.rms_threshold_arcsec,
                      &a.at_ct_ratio_value, &a.at_ct_ratio_threshold, &a.arc_days_value, &a.arc_days_threshold,
                      &a.fractional_sigma_a_value, &a.fractional_sigma_a_threshold, &a.selection_fraction_value,
                      &a.selection_fraction_threshold, &a.selected_arc_days_value, &a.selected_arc_fraction_value,
                      &a.selected_arc_fraction_threshold, &a.trailing_gap_days_value, &a.trailing_gap_threshold}) {
      *x = kNaN;
    }
  }
  const CAcceptability& ca = c.acceptability;
  for (auto [name, got, want] : std::initializer_list<std::tuple<const char*, double, double>>{
           {"fit_acceptable", ca.fit_acceptable, a.fit_acceptable},
           {"extrapolation_acceptable", ca.extrapolation_acceptable, a.extrapolation_acceptable},
           {"converged_ok", ca.converged_ok, a.converged_ok}, {"reduced_chi2_ok", ca.reduced_chi2_ok, a.reduced_chi2_ok},
           {"reduced_chi2_value", ca.reduced_chi2_value, a.reduced_chi2_value},
           {"reduced_chi2_threshold", ca.reduced_chi2_threshold, a.reduced_chi2_threshold},
           {"rms_ok", ca.rms_ok, a.rms_ok}, {"rms_value_arcsec", ca.rms_value_arcsec, a.rms_value_arcsec},
           {"rms_threshold_arcsec", ca.rms_threshold_arcsec, a.rms_threshold_arcsec},
           {"residual_isotropy_ok", ca.residual_isotropy_ok, a.residual_isotropy_ok},
           {"at_ct_ratio_value", ca.at_ct_ratio_value, a.at_ct_ratio_value},
           {"at_ct_ratio_threshold", ca.at_ct_ratio_threshold, a.at_ct_ratio_threshold},
           {"covariance_ok", ca.covariance_ok, a.covariance_ok},
           {"arc_coverage_ok", ca.arc_coverage_ok, a.arc_coverage_ok},
           {"arc_days_value", ca.arc_days_value, a.arc_days_value},
           {"arc_days_threshold", ca.arc_days_threshold, a.arc_days_threshold},
           {"fractional_sigma_a_ok", ca.fractional_sigma_a_ok, a.fractional_sigma_a_ok},
           {"fractional_sigma_a_value", ca.fractional_sigma_a_value, a.fractional_sigma_a_value},
           {"fractional_sigma_a_threshold", ca.fractional_sigma_a_threshold, a.fractional_sigma_a_threshold},
           {"selection_fraction_ok", ca.selection_fraction_ok, a.selection_fraction_ok},
           {"selection_fraction_value", ca.selection_fraction_value, a.selection_fraction_value},
           {"selection_fraction_threshold", ca.selection_fraction_threshold, a.selection_fraction_threshold},
           {"selected_arc_coverage_ok", ca.selected_arc_coverage_ok, a.selected_arc_coverage_ok},
           {"selected_arc_days_value", ca.selected_arc_days_value, a.selected_arc_days_value},
           {"selected_arc_fraction_value", ca.selected_arc_fraction_value, a.selected_arc_fraction_value},
           {"selected_arc_fraction_threshold", ca.selected_arc_fraction_threshold, a.selected_arc_fraction_threshold},
           {"trailing_gap_ok", ca.trailing_gap_ok, a.trailing_gap_ok},
           {"trailing_gap_days_value", ca.trailing_gap_days_value, a.trailing_gap_days_value},
           {"trailing_gap_threshold", ca.trailing_gap_threshold, a.trailing_gap_threshold},
           {"radar_fit_ok", ca.radar_fit_ok, a.radar_fit_ok ? (*a.radar_fit_ok ? 1 : 0) : 255}}) {
    t.number(std::string("acceptability.") + name, got, want);
  }

  t.number("n_station_biases", c.n_station_biases, 2);
  if (c.n_station_biases == 2) {
    for (std::size_t i = 0; i < 2; ++i) {
      const fit::StationBiasEstimate& b = (*r.station_biases)[i];
      const CStationBias& cb = c.station_biases[i];
      const std::string at = "station_biases[" + std::to_string(i) + "].";
      t.text(at + "obs_code", cb.obs_code, b.obs_code.c_str());
      t.number(at + "n_obs", cb.n_obs, b.n_obs);
      t.number(at + "ra_arcsec", cb.ra_arcsec, b.ra_arcsec);
      t.number(at + "sigma_ra_arcsec", cb.sigma_ra_arcsec, b.sigma_ra_arcsec);
      t.number(at + "dec_arcsec", cb.dec_arcsec, b.dec_arcsec);
      t.number(at + "sigma_dec_arcsec", cb.sigma_dec_arcsec, b.sigma_dec_arcsec);
      // rich_result drops the timing of the second station, so its flag is 0 and both timing
      // numbers are NaN.
      t.number(at + "has_timing", cb.has_timing, i == 0 ? 1 : 0);
      t.number(at + "timing_sec", cb.timing_sec, b.timing_sec.value_or(kNaN));
      t.number(at + "sigma_timing_sec", cb.sigma_timing_sec, b.sigma_timing_sec.value_or(kNaN));
      t.number(at + "significance", cb.significance, b.significance);
    }
  }

  // The 17-wide solve sits top-left of the 20-wide block, zeros around it.
  // Without a solve the block is zero and every slot -1.
  const coords::SolvedCovariance solved = r.solved_covariance.value_or(coords::SolvedCovariance{});
  const bool has_solved = r.solved_covariance.has_value();
  // Turns an optional column index into the record's form, in which -1 is absent because 0 is a
  // valid column.
  const auto slot = [](const std::optional<std::uint64_t>& s) { return s ? static_cast<double>(*s) : -1.0; };
  t.number("has_solved_covariance", c.has_solved_covariance, has_solved ? 1 : 0);
  for (std::size_t i = 0; i < 20; ++i) {
    // The engine's rows are 17 long and the record's 20, so the same entry has two indices: (16,
    // 16) is 288 in the source and 336 in the record. A copy with one stride for both would shift
    // each row after the first.
    for (std::size_t k = 0; k < 20; ++k) {
      t.number("solved_covariance[" + std::to_string(i) + "][" + std::to_string(k) + "]",
               c.solved_covariance[i * 20 + k], has_solved && i < 17 && k < 17 ? solved.matrix[i * 17 + k] : 0.0);
    }
  }
  t.number("solved_width", c.solved_width, has_solved ? solved.width : 0);
  t.number("marsden_slot", c.marsden_slot, slot(solved.marsden_slot));
  t.number("dt_slot", c.dt_slot, slot(solved.dt_slot));
  t.number("amrat_slot", c.amrat_slot, slot(solved.amrat_slot));
  for (std::size_t k = 0; k < 9; ++k) {
    // k / 3 is the segment and k % 3 the place within it. With two segments, k = 0 to 5 must show
    // the slots 11 to 16, and k = 6 to 8 must be -1 although the engine's third row holds zeros.
    const bool solved_segment = has_solved && k / 3 < solved.n_thrust_segments;
    t.number("thrust_slots[" + std::to_string(k) + "]", c.thrust_slots[k / 3][k % 3],
             solved_segment ? static_cast<double>(solved.thrust_slots[k / 3][k % 3]) : -1.0);
  }
  t.number("n_thrust_slots", c.n_thrust_slots, has_solved ? solved.n_thrust_segments : 0);
  t.number("has_dt_delta", c.has_dt_delta, 1);
  t.number("dt_delta", c.dt_delta, *r.dt_delta);
  t.number("has_amrat_delta", c.has_amrat_delta, 1);
  t.number("amrat_delta", c.amrat_delta, *r.amrat_delta);
  // Stays 3 in variant 1 as well, where thrust_delta is cut to one entry but three correction
  // covariances remain.
  t.number("n_thrust_delta", c.n_thrust_delta, 3);
  // Δv in m/s for each segment with a correction; NaN for the others.
  double dv[9];
  for (std::size_t i = 0; i < 9; ++i) {
    const std::size_t k = i / 3;
    // The size is tested first, because variant 1 leaves a single entry and asking for the second
    // would read past the vector.
    const bool given = k < r.thrust_delta.size() && r.thrust_delta[k].has_value();
    dv[i] = given ? (*r.thrust_delta[k])[i % 3] * kMetresPerSecondPerAuDay : kNaN;
  }
  for (std::size_t i = 0; i < 9; ++i) {
    const double got = c.thrust_delta_m_per_s[i / 3][i % 3];
    const std::string name = "thrust_delta_m_per_s[" + std::to_string(i) + "]";
    // The conversion may round the last bits differently from the factor used here, so a relative
    // difference of 1e-15 is allowed, and the outcome goes into the table as 1 or 0. NaN needs its
    // own branch, as a comparison with it is false.
    if (std::isnan(dv[i])) t.number(name, got, kNaN);
    else t.number(name + " within 1e-15", std::fabs(got - dv[i]) <= 1e-15 * std::fabs(dv[i]), 1.0);
  }
  t.number("dv_frame", c.dv_frame, 1);

  const fit::PhotometryFit& p = *r.photometry;
  const CPhotometryFit& cp = c.photometry;
  t.number("has_photometry", c.has_photometry, 1);
  for (auto [name, got, want] : std::initializer_list<std::tuple<const char*, double, double>>{
           {"h", cp.h, p.h}, {"slope1", cp.slope1, p.slope1}, {"slope2", cp.slope2, p.slope2},
           {"has_covariance", cp.has_covariance, 1}, {"model_used", cp.model_used, 4},
           {"reduced_chi2", cp.reduced_chi2, p.reduced_chi2}, {"constraint_active", cp.constraint_active, p.constraint_active ? 1 : 0},
           {"n_mags_used", cp.n_mags_used, p.n_mags_used},
           {"n_mags_rejected_photometric", cp.n_mags_rejected_photometric, p.n_mags_rejected_photometric},
           {"n_obs_without_mags", cp.n_obs_without_mags, p.n_obs_without_mags},
           {"n_mags_from_astrometric_selected", cp.n_mags_from_astrometric_selected,
            p.n_mags_from_astrometric_selected},
           {"n_mags_from_astrometric_rejected", cp.n_mags_from_astrometric_rejected,
            p.n_mags_from_astrometric_rejected},
           {"alpha_min_deg", cp.alpha_min_deg, p.alpha_min_deg}, {"alpha_max_deg", cp.alpha_max_deg, p.alpha_max_deg},
           {"alpha_span_deg", cp.alpha_span_deg, p.alpha_span_deg},
           {"n_mags_dropped_unconvertible", cp.n_mags_dropped_unconvertible, p.n_mags_dropped_unconvertible},
           {"n_bands", cp.n_bands, 2}, {"n_gates", cp.n_gates, 2}, {"n_dropped_bands", cp.n_dropped_bands, 2}}) {
    t.number(std::string("photometry.") + name, got, want);
  }
  t.numbers("photometry.covariance", cp.covariance, p.covariance.data(), 9);
  // All three counts must be right before the shared loop runs, since one index i reads a band, a
  // gate and a dropped band.
  if (cp.n_bands == 2 && cp.n_gates == 2 && cp.n_dropped_bands == 2) {
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string at = "photometry[" + std::to_string(i) + "].";
      t.text(at + "band", cp.bands[i].band, p.bands[i].band.c_str());
      t.number(at + "band_n", cp.bands[i].band_n, p.bands[i].band_n);
      t.number(at + "band_offset_applied", cp.bands[i].band_offset_applied, p.bands[i].band_offset_applied);
      t.number(at + "band_mean_residual", cp.bands[i].band_mean_residual, p.bands[i].band_mean_residual);
      t.number(at + "band_rms", cp.bands[i].band_rms, p.bands[i].band_rms);
      // HG is model 2 and HG12 is model 3, in the order in which rich_result lists its gates.
      t.number(at + "gate_model", cp.gates[i].gate_model, i == 0 ? 2 : 3);
      t.number(at + "gate_passed", cp.gates[i].gate_passed, i == 0 ? 1 : 0);
      t.text(at + "gate_reason", cp.gates[i].gate_reason, p.gates[i].gate_reason.c_str());
      t.text(at + "dropped_band", cp.dropped_bands[i], p.dropped_bands[i].c_str());
    }
  }

  const orbits::SRPForceParams& srp = *r.orbit.srp()[0];
  t.number("has_orbit_srp", c.has_orbit_srp, 1);
  t.number("orbit_srp_amrat", c.orbit_srp_amrat, srp.srp_amrat);
  t.number("orbit_srp_cr", c.orbit_srp_cr, srp.srp_cr);
  // The solved AMRAT variance where the solve has the column, else the orbit's own.
  std::optional<double> variance = srp.srp_amrat_variance;
  // The diagonal entry of column s in a 17-wide matrix is s * 17 + s, which is s * 18. For AMRAT
  // at slot 10 that is index 180. Variant 3 has no such slot and keeps the orbit's own variance;
  // variant 4 has neither, which gives flag 0 and NaN.
  if (has_solved && solved.amrat_slot) variance = solved.matrix[*solved.amrat_slot * 18];
  t.number("has_orbit_srp_amrat_variance", c.has_orbit_srp_amrat_variance, variance ? 1 : 0);
  t.number("orbit_srp_amrat_variance", c.orbit_srp_amrat_variance, variance.value_or(kNaN));

  // This block is compared with the hand-written expectation of the case and not with
  // r.covariance_trust, unlike the fields before it.
  t.number("covariance_trust_verdict", c.covariance_trust_verdict, trust.verdict);
  t.number("covariance_trust_event_kind", c.covariance_trust_event_kind, trust.kind);
  t.number("covariance_trust_epoch_mjd_tdb", c.covariance_trust_epoch_mjd_tdb, trust.epoch);
  t.number("covariance_trust_distance_au", c.covariance_trust_distance_au, trust.distance);
  t.number("covariance_trust_nonlinearity", c.covariance_trust_nonlinearity, trust.nonlinearity);
  t.number("covariance_trust_threshold", c.covariance_trust_threshold, trust.threshold);
  t.text("covariance_trust_body", c.covariance_trust_body, trust.body);
  t.number("covariance_trust_solved_width", c.covariance_trust_solved_width, trust.width);
  t.number("covariance_trust_second_order_recoverable", c.covariance_trust_second_order_recoverable,
           trust.recoverable);

  t.numbers("dispositions", c.dispositions, r.solved_dispositions.data(), 6);
  t.number("n_thrust_correction_covariances", c.n_thrust_correction_covariances, 3);
  t.numbers("thrust_correction_covariances[0]", c.thrust_correction_covariances[0],
            r.thrust_correction_covariances[0]->data(), 9);
  t.numbers("thrust_correction_covariances[1]", c.thrust_correction_covariances[1],
            r.thrust_correction_covariances[1]->data(), 9);
  // The third entry is nullopt in rich_result, yet it is counted: n stays 3 and the nine numbers
  // are NaN.
  t.filled("thrust_correction_covariances[2]", c.thrust_correction_covariances[2], 9, kNaN);
  t.number("n_warnings", c.n_warnings, 2);
  if (c.n_warnings == 2) {
    t.text("warnings[0]", c.warnings[0], "first warning");
    t.text("warnings[1]", c.warnings[1], "second warning");
  }
  // Without a stalled delivery the solver stopped on its cost (the cases
  // below), and the stall block is 0, 0 and NaN.
  const bool stalled = r.stall_delivery.has_value();
  t.number("termination", c.termination, stalled ? KORVANIS_STOP_STALLED_DELIVERED : KORVANIS_STOP_COST_TOLERANCE);
  t.number("accepted_steps", c.accepted_steps, 9);
  t.number("final_solve_iterations", c.final_solve_iterations, r.final_solve_iterations ? 5 : -1);
  t.number("has_stall_delivery", c.has_stall_delivery, stalled ? 1 : 0);
  // The result keeps its underlying stop in variant 1 too; the record must show 0 there, because
  // the stop belongs to a stalled delivery.
  t.number("stall_underlying_stop", c.stall_underlying_stop, stalled ? KORVANIS_STOP_DAMPING_EXHAUSTED : 0);
  t.number("gn_step_qnorm", c.gn_step_qnorm, r.gn_step_qnorm.value_or(kNaN));
  t.number("mu_final", c.mu_final, r.mu_final);
  t.number("stall_gn_qnorm", c.stall_gn_qnorm, stalled ? r.stall_delivery->gn_qnorm : kNaN);
  t.number("stall_convergence_tol", c.stall_convergence_tol, stalled ? r.stall_delivery->convergence_tol : kNaN);
  t.number("stall_optical_reduced_chi2", c.stall_optical_reduced_chi2,
           stalled ? r.stall_delivery->optical_reduced_chi2 : kNaN);
}

// Every field of the record, for each kind of encounter and with second
// order able and unable to recover the covariance, plus the verdicts that
// carry a width or a nonlinearity of their own.
TEST(OdRecord, EveryFieldHoldsItsSourceValue) {
  // what names the case in failure messages, trust goes into the engine result and want is the
  // block expected for it. variant may be left out and is then 0, the full result.
  struct Case {
    const char* what;
    T trust;
    TrustBlock want;
    // Some optional parts absent: three thrust segments solved, Δv for the
    // first alone, no radar verdict or a passing one, the standard g(r) law
    // without DT or the A1-A3 covariance, every flag the other way, and no
    // stalled delivery; no verdict with a solve that has no AMRAT column
    // (the orbit's own variance), no solve with no variance anywhere.
    int variant = 0;
  };
  // Together the rows cover verdict codes 1 to 7. The close approach is the one event that names a
  // body: the texts "why" and "rival" belong to other verdicts and must not land in
  // covariance_trust_body. A trusted fit is given width 6 and is still expected with 0.
  const Case cases[] = {
      {"close approach, recoverable",
       T{T::EncounterIntervenes{7, true, T::CloseApproach{"Moon", 61000.25, 0.0125}}},
       {2, 1, 61000.25, 0.0125, kNaN, kNaN, "Moon", 7, 1}},
      {"high nonlinearity, not recoverable",
       T{T::EncounterIntervenes{8, false, T::HighNonlinearity{61001.5, 0.375, 0.0625}}},
       {2, 2, 61001.5, kNaN, 0.375, 0.0625, nullptr, 8, 0}},
      {"close approach, not recoverable",
       T{T::EncounterIntervenes{6, false, T::CloseApproach{"Earth", 61002.75, 0.03125}}},
       {2, 1, 61002.75, 0.03125, kNaN, kNaN, "Earth", 6, 0}},
      {"trusted", T{T::Trusted{6, true}}, {1, 0, kNaN, kNaN, kNaN, kNaN, nullptr, 0, 0}},
      {"weakly determined", T{T::WeaklyDeterminedHighN{9}}, {3, 0, kNaN, kNaN, kNaN, kNaN, nullptr, 9, 0}},
      {"poor fit", T{T::PoorFit{"why"}}, {4, 0, kNaN, kNaN, kNaN, kNaN, nullptr, 0, 0}},
      {"statistics inconsistent", T{T::StatisticsInconsistent{"why"}},
       {5, 0, kNaN, kNaN, kNaN, kNaN, nullptr, 0, 0}},
      {"nonlinear representation", T{T::NonlinearRepresentation{0.4375, 0.125}},
       {6, 0, kNaN, kNaN, 0.4375, 0.125, nullptr, 0, 0}},
      {"multiple solutions", T{T::MultipleSolutions{"rival"}}, {7, 0, kNaN, kNaN, kNaN, kNaN, nullptr, 0, 0}},
      {"three segments, no radar verdict, the standard law without DT",
       T{T::EncounterIntervenes{7, true, T::CloseApproach{"Moon", 61000.25, 0.0125}}},
       {2, 1, 61000.25, 0.0125, kNaN, kNaN, "Moon", 7, 1},
       1},
      {"a passing radar verdict", T{T::Trusted{6, false}}, {1, 0, kNaN, kNaN, kNaN, kNaN, nullptr, 0, 0}, 2},
      {"no verdict, a solve without an AMRAT column", T{T::Trusted{6, false}},
       {1, 0, kNaN, kNaN, kNaN, kNaN, nullptr, 0, 0}, 3},
      {"no solve, no AMRAT variance", T{T::Trusted{6, false}}, {1, 0, kNaN, kNaN, kNaN, kNaN, nullptr, 0, 0}, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Built anew for each case, since the variants below reset and flip parts of it in place.
    od::ODResult r = rich_result(k.trust);
    if (k.variant == 1) {
      // With the segment count raised to 3 the third row of slots becomes visible, where the full
      // result expects -1.
      r.solved_covariance->thrust_slots[2] = {3, 4, 5};
      r.solved_covariance->n_thrust_segments = 3;
      r.acceptability->radar_fit_ok.reset();
      orbits::NonGravParams& ng = *r.orbit.non_grav()[0];
      ng.ng_alpha = 1.0, ng.ng_r0 = 1.0, ng.ng_m = 2.0, ng.ng_n = 0.0, ng.ng_k = 0.0;
      // Three absences with two forms: DT and its variance turn into NaN, the covariance into
      // zeros, all with flag 0.
      ng.non_grav_dt.reset(), ng.non_grav_dt_variance.reset(), ng.covariance.reset();
      // Shorter than the covariances: the two that ended stay NaN.
      r.thrust_delta = {std::array<double, 3>{0.25, 0.5, 0.75}, std::array<double, 3>{1.25, 1.5, 1.75},
                        std::array<double, 3>{2.25, 2.5, 2.75}};
      // Shrinking a vector keeps its storage, so a conversion that went by the number of
      // covariances and read past the end would probably find the old 1.25 to 2.75 and put numbers
      // where NaN is expected.
      r.thrust_delta.resize(1);
      // Every verdict flag the other way.
      od::FitAcceptability& a = *r.acceptability;
      // converged_ok is among the inverted flags, so the record's converged must drop to 0 along
      // with it.
      for (bool* flag : {&a.fit_acceptable, &a.extrapolation_acceptable, &a.converged_ok, &a.reduced_chi2_ok, &a.rms_ok,
                         &a.residual_isotropy_ok, &a.covariance_ok, &a.arc_coverage_ok, &a.fractional_sigma_a_ok,
                         &a.selection_fraction_ok, &a.selected_arc_coverage_ok, &a.trailing_gap_ok}) {
        *flag = !*flag;
      }
      r.photometry->constraint_active = false;
      // A fit that stopped on its cost: no stall block, whatever stop lies behind.
      r.termination = fit::StopReason::CostTolerance{};
      r.stall_delivery.reset();
      r.final_solve_iterations.reset();
      r.gn_step_qnorm.reset();
    } else if (k.variant == 2) {
      // rich_result has a failed radar verdict and variant 1 none; this adds the passing one, so
      // 0, 255 and 1 all occur.
      r.acceptability->radar_fit_ok = true;
    } else if (k.variant == 3) {
      // Takes away the whole verdict, which is more than the missing radar flag of variant 1: the
      // flags become 0 and the values NaN.
      r.acceptability.reset();
      r.solved_covariance->amrat_slot.reset();
    } else if (k.variant == 4) {
      r.solved_covariance.reset();
      // The solve is gone as well, so neither source of an AMRAT variance is left, while the orbit
      // still has its radiation-pressure record and the flag for that stays 1.
      r.orbit.srp()[0]->srp_amrat_variance.reset();
    }
    Owned out;
    // Passes an object name where the other tests pass nullopt; add_record looks for the same text
    // in the residual rows, so the two literals must agree.
    ASSERT_TRUE(od_result_to_c(r, std::string_view("2024 AB"), out.record).has_value());
    FieldTable t;
    add_record(t, out.record, r, k.want);
    t.check();
  }
}

}  // namespace
}  // namespace korvanis::capi::record_testing
