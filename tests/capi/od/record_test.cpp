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
#include <vector>

#include "capi/od_result_record.h"
#include "coords/transform.h"
#include "korvanis.h"

namespace korvanis::capi::record_testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDeg = 57.29577951308232;

coords::Coordinate keplerian_row() {
  coords::Coordinate c;
  c.representation = coords::Representation::Keplerian;
  c.t = time::Epoch::tdb(60100.5);
  c.origin = coords::Origin::Sun;
  c.frame = coords::Frame::EclipticJ2000;
  c.elements = {2.5, 0.1, 0.2, 1.0, 2.0, 3.0};  // a, e, then four angles in radians
  return c;
}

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
    for (std::size_t k = 0; k < 6; ++k) p[i * 6 + k] = (i == k ? 1.0 : 0.1) * 1e-8 * double(1 + i + k);
  }
  return p;
}

od::ODResult result_of(coords::Coordinate row) {
  row.covariance = spd_covariance();
  auto table = orbits::Orbits::try_new({"fit"}, {std::nullopt}, {row});
  EXPECT_TRUE(table.has_value());
  od::ODResult r{std::move(*table)};
  r.state_covariance = spd_covariance();
  r.output_representation = row.representation;
  return r;
}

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
  Owned() { std::memset(&record, 0, sizeof record); }
  ~Owned() { korvanis_od_result_free(&record); }
};

// Every engine reason reaches the row under its own C code; the set-aside
// reasons 12 to 15 included.
TEST(OdRecord, EveryRejectionReasonKeepsItsCode) {
  using K = fit::RejectionReason::Kind;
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
  for (std::size_t i = 0; i < cases.size(); ++i) r.observations.push_back(row_with(cases[i].first, 60000.0 + i));
  r.observations.push_back(r.observations[0]);
  r.observations.back().rejection.reset();  // no decision recorded
  Owned out;
  ASSERT_TRUE(od_result_to_c(r, std::nullopt, out.record).has_value());
  ASSERT_EQ(out.record.n_residuals, cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out.record.residuals[i].rejection_reason, cases[i].second) << i;
    EXPECT_EQ(out.record.residuals[i].rejection_threshold, 9.0);
  }
  EXPECT_EQ(out.record.residuals[cases.size()].rejection_reason, -1);
  EXPECT_TRUE(std::isnan(out.record.residuals[cases.size()].rejection_threshold));
}

// A Keplerian delivery stays Keplerian: the four angles and their covariance
// rows and columns in degrees, in the orbit row and in every covariance block.
TEST(OdRecord, KeplerianDeliveryIsInDegreesEverywhere) {
  od::ODResult r = result_of(keplerian_row());
  coords::Covariance9 nine{};
  for (std::size_t i = 0; i < 81; ++i) nine[i] = 1e-9 * double(i % 10 + 1);
  r.state_and_marsden_covariance = nine;
  coords::SolvedCovariance solved;
  solved.width = 6;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 6; ++k) solved.matrix[i * coords::kSolvedDim + k] = spd_covariance()[i * 6 + k];
  }
  r.solved_covariance = solved;
  Owned out;
  ASSERT_TRUE(od_result_to_c(r, std::nullopt, out.record).has_value());
  const COdResult& c = out.record;
  EXPECT_EQ(c.covariance_representation, 1);
  EXPECT_EQ(c.orbit.state[0], 2.5);
  EXPECT_EQ(c.orbit.state[1], 0.1);
  for (std::size_t i = 2; i < 6; ++i) EXPECT_DOUBLE_EQ(c.orbit.state[i], keplerian_row().elements[i] * kDeg);
  EXPECT_EQ(c.orbit.origin_naif_id, 10);
  EXPECT_EQ(c.orbit.frame, 1u);
  EXPECT_EQ(c.orbit.epoch_mjd_tdb, 60100.5);
  const coords::StateCovariance p = spd_covariance();
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 6; ++k) {
      const double f = (i >= 2 ? kDeg : 1.0) * (k >= 2 ? kDeg : 1.0);
      EXPECT_DOUBLE_EQ(c.orbit.covariance[i * 6 + k], p[i * 6 + k] * f) << i << "," << k;
      EXPECT_EQ(c.covariance[i * 6 + k], c.orbit.covariance[i * 6 + k]);
      EXPECT_EQ(c.solved_covariance[i * 20 + k], c.orbit.covariance[i * 6 + k]);
    }
  }
  for (std::size_t i = 0; i < 9; ++i) {
    for (std::size_t k = 0; k < 9; ++k) {
      const double f = (i >= 2 && i < 6 ? kDeg : 1.0) * (k >= 2 && k < 6 ? kDeg : 1.0);
      EXPECT_DOUBLE_EQ(c.covariance_9x9[i * 9 + k], nine[i * 9 + k] * f) << i << "," << k;
    }
  }
}

TEST(OdRecord, ForceParametersAndTheirCorrections) {
  od::ODResult r = result_of(cartesian_row());
  orbits::NonGravParams ng;
  ng.a1 = 1e-8;
  ng.a2 = 2e-9;
  ng.a3 = -3e-10;
  ng.ng_alpha = 1.5;
  r.orbit.non_grav()[0] = ng;
  r.orbit.srp()[0] = orbits::SRPForceParams{0.25, 0.01, 1.2};
  coords::SolvedCovariance solved;
  solved.width = 7;
  solved.amrat_slot = 6;
  solved.matrix[6 * coords::kSolvedDim + 6] = 4e-6;
  r.solved_covariance = solved;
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
  EXPECT_TRUE(std::isnan(c.orbit_non_grav_dt));
  EXPECT_EQ(c.has_orbit_srp, 1);
  EXPECT_EQ(c.orbit_srp_amrat, 0.01);
  // The solved AMRAT variance wins over the record's own.
  EXPECT_EQ(c.orbit_srp_amrat_variance, 4e-6);
  EXPECT_EQ(c.amrat_slot, 6);
  EXPECT_EQ(c.marsden_slot, -1);
  EXPECT_EQ(c.has_amrat_delta, 1);
  EXPECT_EQ(c.amrat_delta, 0.002);
  EXPECT_EQ(c.has_dt_delta, 0);
  // Four correction covariances are reported as three; Δv in m/s, its
  // covariance unscaled.
  EXPECT_EQ(c.n_thrust_delta, 3);
  EXPECT_EQ(c.n_thrust_correction_covariances, 3);
  EXPECT_DOUBLE_EQ(c.thrust_delta_m_per_s[0][0], 1.7314568368055555);
  EXPECT_EQ(c.thrust_delta_m_per_s[0][1], 0.0);
  EXPECT_TRUE(std::isnan(c.thrust_delta_m_per_s[1][0]));
  EXPECT_EQ(c.thrust_correction_covariances[0][0], 1e-14);
  EXPECT_TRUE(std::isnan(c.thrust_correction_covariances[2][4]));
  EXPECT_EQ(c.dv_frame, 1);

  // The standard law reports five zeros.
  r.orbit.non_grav()[0]->ng_alpha = 1.0;
  Owned standard;
  ASSERT_TRUE(od_result_to_c(r, std::nullopt, standard.record).has_value());
  for (double v : {standard.record.orbit_ng_alpha, standard.record.orbit_ng_r0, standard.record.orbit_ng_m,
                   standard.record.orbit_ng_n, standard.record.orbit_ng_k}) {
    EXPECT_EQ(v, 0.0);
  }
}

TEST(OdRecord, SolveForAndTierCodes) {
  using D = fit::Disposition;
  const D F = D::Fixed, S = D::Solved, C = D::Considered;
  struct Case {
    fit::SolveForParams solve_for;
    forces::ForceModelTier tier;
    std::int32_t solve_code, tier_code;
  };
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
  struct Case {
    std::optional<T> trust;
    std::int32_t verdict, kind;
    std::uint32_t width;
    const char* body;
  };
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
    if (k.kind == 1) {
      EXPECT_EQ(c.covariance_trust_distance_au, 0.01);
      EXPECT_EQ(c.covariance_trust_epoch_mjd_tdb, 61000.0);
      EXPECT_TRUE(std::isnan(c.covariance_trust_nonlinearity));
    } else if (k.kind == 2) {
      EXPECT_EQ(c.covariance_trust_nonlinearity, 0.3);
      EXPECT_EQ(c.covariance_trust_threshold, 0.1);
      EXPECT_TRUE(std::isnan(c.covariance_trust_distance_au));
    } else {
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
  EXPECT_EQ(c.station_biases[1].obs_code, nullptr);
  EXPECT_EQ(c.station_biases[1].has_timing, 0);
  EXPECT_TRUE(std::isnan(c.station_biases[1].timing_sec));

  EXPECT_EQ(c.has_photometry, 1);
  EXPECT_EQ(c.photometry.h, 15.2);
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
  korvanis_od_result_free(&copy);
  korvanis_od_result_free(nullptr);
  std::memset(&out.record, 0, sizeof out.record);  // its arrays went with the copy
}

TEST(OdRecord, WithoutPhotometryTheBlockIsZero) {
  Owned out;
  ASSERT_TRUE(od_result_to_c(result_of(cartesian_row()), std::nullopt, out.record).has_value());
  const COdResult& c = out.record;
  EXPECT_EQ(c.has_photometry, 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&c.photometry);
  for (std::size_t i = 0; i < sizeof c.photometry; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(c.has_stall_delivery, 0);
  EXPECT_EQ(c.stall_underlying_stop, 0);
  EXPECT_EQ(c.covariance_trust_verdict, 0);
  EXPECT_EQ(c.acceptability.radar_fit_ok, 255);
}

// Every optional value of a fit that has none, as the header documents it:
// NaN, zero or -1 with its flag 0, one row a field.
TEST(OdRecord, AbsentValuesReadAsTheHeaderSays) {
  Owned out;
  od::ODResult r = result_of(cartesian_row());
  r.dt_delta.reset(), r.amrat_delta.reset(), r.non_grav_delta.reset(), r.final_solve_iterations.reset();
  r.gn_step_qnorm.reset(), r.state_and_marsden_covariance.reset();
  ASSERT_TRUE(od_result_to_c(r, std::nullopt, out.record).has_value());
  const COdResult& c = out.record;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* what;
    int flag;  // -1: the field has no flag
    std::vector<double> values, want;
  };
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
    ASSERT_EQ(row.values.size(), row.want.size());
    for (std::size_t i = 0; i < row.want.size(); ++i) {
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
  r.observations.push_back(row_with(fit::RejectionReason::Kind::Accepted, 60001.0));
  r.observations.back().obs_code = "TOOLONG";
  COdResult out;
  std::memset(&out, 0x5a, sizeof out);
  const auto got = od_result_to_c(r, std::nullopt, out);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status, KORVANIS_COMPUTATION_FAILED);
  EXPECT_EQ(got.error().message, "residual 1: obs_code \"TOOLONG\" is longer than 3 bytes");
  const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
  for (std::size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(bytes[i], 0x5a) << i;
}

TEST(OdRecord, TheEmptyRecordTellsItselfApart) {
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
  EXPECT_TRUE(std::isnan(e.solved_covariance[399]));
  EXPECT_EQ(e.residuals, nullptr);
  korvanis_od_result_free(&e);  // nothing to release
}

}  // namespace
}  // namespace korvanis::capi::record_testing
