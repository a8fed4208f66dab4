// Observation-plan evaluation: the posterior after planned optical and radar
// measurements against an independent NumPy information update
// (plan_reference.py) built from the ephemeris partials, the radar link budget
// against the radar equation written out here, and the refusals of the entry.
#include "od/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "coords/transform.h"
#include "ephemerides/optical.h"
#include "ephemerides/radar_fixtures.h"
#include "integrators/propagation_record.h"
#include "propagation/batch.h"
#include "support/command_output.h"

namespace korvanis::od {
namespace {

using ephemerides::testing::at;
using ephemerides::testing::close_orbit;
using ephemerides::testing::data;
using ephemerides::testing::kArecibo;
using ephemerides::testing::kGoldstone;
using ephemerides::testing::kSBand;
using ephemerides::testing::kT0;
using ephemerides::testing::kXBand;
using ephemerides::testing::Site;
using ephemerides::testing::table;

constexpr double kAu = 149597870700.0;  // m
constexpr double kArcsec = 4.84813681109536e-6;

RadarStation station(const Site& s, double power_w, double gain, double temperature_k, double frequency_hz) {
  RadarStation r;
  r.site = at(s);
  r.transmit_power_w = power_w;
  r.gain = gain;
  r.system_temperature_k = temperature_k;
  r.frequency_hz = frequency_hz;
  return r;
}
// Arecibo's 1 MW S-band and Goldstone's 450 kW X-band, 73 and 74 dBi.
RadarStation arecibo() { return station(kArecibo, 900000.0, 19952623.149688788, 25.0, kSBand); }
RadarStation goldstone() { return station(kGoldstone, 450000.0, 25118864.315095823, 15.0, kXBand); }

PlannedObservation optical(const char* code, double t, std::optional<OpticalPlanOptions> options = {}) {
  return PlannedObservation{time::Epoch::tdb(t), OpticalAtCode{code}, options};
}

RadarMeasurementSpec delay_spec(double snr, std::uint8_t mode = kRadarModeDelay) {
  RadarMeasurementSpec s;
  s.transmitter = arecibo();
  s.receiver = arecibo();
  s.snr = snr;
  s.bandwidth_hz = 1e6;
  s.freq_resolution_hz = 0.1;
  s.mode = mode;
  return s;
}

PlannedObservation radar(const RadarMeasurementSpec& spec, double t) {
  return PlannedObservation{time::Epoch::tdb(t), spec, std::nullopt};
}

const forces::BuiltSystemCore& planning_system() {
  static const forces::BuiltSystemCore core =
      forces::build_dynamical_system_shared(data(), forces::ForceModelTier::Standard, coords::Frame::EclipticJ2000)
          .value();
  return core;
}

PlanResult evaluate(const orbits::Orbits& o, const std::vector<PlannedObservation>& plan) {
  auto r = evaluate_plan_worker(data(), o, plan, PlanningConfig{});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? std::move(*r) : PlanResult{};
}

// The reference script's arguments for one optical measurement: the
// independent ephemeris's declination and RA and Dec partials.
std::string optical_group(const orbits::Orbits& o, const char* code, double t, double sigma_ra, double sigma_dec) {
  const std::vector<ephemerides::ObserverRequest> requests{ephemerides::testing::request(code, time::Epoch::tdb(t))};
  auto g = ephemerides::generate_optical_for_planning(planning_system(), o, requests,
                                                      plan_ephemeris_config(PlanningConfig{}));
  EXPECT_TRUE(g.has_value());
  if (!g) return "";
  const auto& jacobian = *g->result.chains.at(0).jacobians.at(0);
  std::ostringstream s;
  s.precision(17);
  s << " o " << g->result.rows.sky_states[0].elements[2] << ' ' << sigma_ra * kArcsec << ' ' << sigma_dec * kArcsec;
  for (int j = 0; j < 12; ++j) s << ' ' << jacobian[6 + j];
  return s.str();
}

// One echo for the reference script: its mode, given SNR and resolutions and
// its delay and Doppler partials.
std::string radar_group(const orbits::Orbits& o, const RadarMeasurementSpec& spec, double t) {
  const std::vector<ephemerides::RadarRequest> requests{
      {spec.transmitter.site, spec.receiver.site, time::Epoch::tdb(t), spec.transmitter.frequency_hz}};
  auto g = ephemerides::generate_observables_checked(o, requests, planning_system(), data(),
                                                     plan_ephemeris_config(PlanningConfig{}));
  EXPECT_TRUE(g.has_value());
  if (!g) return "";
  std::ostringstream s;
  s.precision(17);
  s << " r " << int{spec.mode} << ' ' << *spec.snr << ' ' << spec.bandwidth_hz << ' ' << spec.freq_resolution_hz;
  for (int j = 0; j < 6; ++j) s << ' ' << g->predictions.at(0).delay_gradient[j];
  for (int j = 0; j < 6; ++j) s << ' ' << g->predictions.at(0).doppler_gradient[j];
  return s.str();
}

testing::NamedValues reference(const std::array<double, 36>& p0, const std::string& groups) {
  std::ostringstream s;
  s.precision(17);
  for (double v : p0) s << v << ' ';
  return testing::parse_named_values(testing::python_output("tests/planning/plan_reference.py", s.str() + groups));
}

void expect_covariance_near(const std::array<double, 36>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(expected.size(), 36u);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      const double scale = std::sqrt(expected[i * 7] * expected[j * 7]);
      EXPECT_NEAR(actual[i * 6 + j], expected[i * 6 + j], 1e-10 * scale) << i << "," << j;
    }
  }
}

double range_sigma(const std::array<double, 36>& p, const std::array<double, 3>& u) {
  double s = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s += u[i] * p[i * 6 + j] * u[j];
  return std::sqrt(s);
}

TEST(PlanEvaluation, OneOpticalObservationIsTheInformationUpdate) {
  const auto o = table({"close"}, {close_orbit()});
  const double t = kT0 + 1.5;
  const PlanResult r = evaluate(o, {optical("568", t, OpticalPlanOptions{0.4, 0.25, 26.0, 0.0})});
  const auto ref = reference(*close_orbit().covariance, optical_group(o, "568", t, 0.4, 0.25));
  expect_covariance_near(r.posterior_covariance, ref.at("posterior"));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.posterior, covariance_summary(r.posterior_covariance));
  EXPECT_EQ(r.rows[0].cumulative, r.posterior);
  EXPECT_LT(r.rows[0].marginal_volume_reduction, 1.0);
  EXPECT_GT(r.rows[0].marginal_position_improvement, 0.0);
  // The measurement's own sky-plane sigma after the update lies below the prediction's and near the 0.4" / 0.25"
  // it was taken with.
  EXPECT_LT(r.rows[0].post_along_track_sigma_arcsec, r.rows[0].along_track_sigma_arcsec);
  EXPECT_LT(std::hypot(r.rows[0].post_along_track_sigma_arcsec, r.rows[0].post_cross_track_sigma_arcsec), 0.48);
}

TEST(PlanEvaluation, ASequenceIsTheBatchUpdateInEpochOrder) {
  const auto o = table({"close"}, {close_orbit()});
  const RadarMeasurementSpec echo = delay_spec(50.0);
  // Given out of order: evaluated 807 (t0+0.8), 568 (t0+1.1), radar (t0+1.3), 568 (t0+2.0).
  const std::vector<PlannedObservation> plan{optical("568", kT0 + 2.0), optical("807", kT0 + 0.8),
                                             radar(echo, kT0 + 1.3), optical("568", kT0 + 1.1)};
  const PlanResult r = evaluate(o, plan);
  const std::string groups = optical_group(o, "807", kT0 + 0.8, 1.0, 1.0) +
                             optical_group(o, "568", kT0 + 1.1, 1.0, 1.0) + radar_group(o, echo, kT0 + 1.3) +
                             optical_group(o, "568", kT0 + 2.0, 1.0, 1.0);
  const auto ref = reference(*close_orbit().covariance, groups);
  expect_covariance_near(r.posterior_covariance, ref.at("posterior"));

  ASSERT_EQ(r.rows.size(), 4u);
  const std::vector<std::pair<std::size_t, std::string>> expected{{0, "807"}, {1, "568"}, {0, "ARE"}, {2, "568"}};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(r.rows[k].index, expected[k].first) << k;
    EXPECT_EQ(r.rows[k].obs_code, expected[k].second) << k;
    EXPECT_EQ(r.rows[k].radar.has_value(), k == 2) << k;
    EXPECT_TRUE(r.rows[k].observable) << k;
  }
  EXPECT_EQ(r.rows[3].cumulative, r.posterior);
  // A given SNR is used as is, with no link-budget notes.
  EXPECT_EQ(r.rows[2].radar->snr, 50.0);
  EXPECT_TRUE(r.rows[2].radar->provenance.empty());
  // The ephemeris block holds the optical rows in evaluation order, in degrees.
  ASSERT_TRUE(r.ephemeris.has_value());
  ASSERT_EQ(r.ephemeris->size(), 3u);
  EXPECT_NEAR(r.ephemeris->rows.sky_states[1].epoch.mjd, kT0 + 1.1, 1e-12);
  const double dec = r.ephemeris->rows.sky_states[1].elements[2];
  EXPECT_TRUE(dec > -90.0 && dec < 90.0 && std::fabs(dec) > 1.0);
}

TEST(PlanEvaluation, ARadarDelayShrinksTheRangeSigmaAsTheUpdateSays) {
  const auto o = table({"close"}, {close_orbit()});
  const RadarMeasurementSpec echo = delay_spec(100.0);
  const double t = kT0 + 1.2;
  const PlanResult r = evaluate(o, {radar(echo, t)});
  const auto ref = reference(*close_orbit().covariance, radar_group(o, echo, t));
  expect_covariance_near(r.posterior_covariance, ref.at("posterior"));
  const std::vector<double>& sigmas = ref.at("range_sigma");
  ASSERT_EQ(sigmas.size(), 2u);

  // Along the delay's position partials (the line of sight) the posterior
  // sigma is the script's: from about 1500 km to tens of metres, the rest
  // being the prior velocity's share over 1.2 days. The delay's own predicted
  // variance follows the scalar update 1/(1/hᵀP0h + 1/σ²).
  const std::array<double, 36> p0 = *close_orbit().covariance;
  std::array<double, 6> h{};
  {
    std::istringstream s(radar_group(o, echo, t));
    std::string kind;
    double mode = 0.0, snr = 0.0, bandwidth = 0.0, resolution = 0.0;
    s >> kind >> mode >> snr >> bandwidth >> resolution;
    for (double& x : h) s >> x;
  }
  const double sigma = ref.at("sigmas_0").at(0);
  const double n = std::hypot(h[0], h[1], h[2]);
  const std::array<double, 3> u{h[0] / n, h[1] / n, h[2] / n};
  EXPECT_NEAR(range_sigma(p0, u), sigmas[0], 1e-10 * sigmas[0]);
  const double after = range_sigma(r.posterior_covariance, u);
  EXPECT_NEAR(after, sigmas[1], 1e-10 * sigmas[1]);
  EXPECT_LT(after, 0.05 * sigmas[0]);
  const auto hph = [&h](const std::array<double, 36>& p) {
    double v = 0.0;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) v += h[i] * p[i * 6 + j] * h[j];
    return v;
  };
  const double expected = 1.0 / (1.0 / hph(p0) + 1.0 / (sigma * sigma));
  EXPECT_NEAR(hph(r.posterior_covariance), expected, 1e-8 * expected);
  ASSERT_TRUE(r.rows.at(0).radar.has_value());
  EXPECT_NEAR(r.rows[0].radar->range_km * 1000.0 / kAu, 0.03, 0.005);
  EXPECT_EQ(r.rows[0].ra_sigma_arcsec, 0.0);
  EXPECT_EQ(r.rows[0].post_cross_track_sigma_arcsec, 0.0);
}

// Every metric of every row against the NumPy filter fed the same partials:
// the running covariance, the volume reduction (sixth root of the
// determinants' ratio), the position improvement and the cumulative summary,
// through an optical position and radar echoes of each mode whose sigmas the
// script derives from their SNR.
TEST(PlanEvaluation, EachRowsMetricsAreTheReferenceFilters) {
  const auto o = table({"close"}, {close_orbit()});
  RadarMeasurementSpec doppler = delay_spec(8.0, kRadarModeDoppler);
  doppler.freq_resolution_hz = 0.02;
  RadarMeasurementSpec both = delay_spec(30.0, kRadarModeBoth);
  both.bandwidth_hz = 2e5;
  both.freq_resolution_hz = 0.5;
  const RadarMeasurementSpec delay = delay_spec(20.0);
  const std::vector<PlannedObservation> plan{optical("568", kT0 + 0.6, OpticalPlanOptions{0.4, 0.3, 99.0, 0.0}),
                                             radar(doppler, kT0 + 1.0), radar(delay, kT0 + 1.4),
                                             radar(both, kT0 + 2.2)};
  const PlanResult r = evaluate(o, plan);
  ASSERT_EQ(r.rows.size(), 4u);
  const std::string groups = optical_group(o, "568", kT0 + 0.6, 0.4, 0.3) + radar_group(o, doppler, kT0 + 1.0) +
                             radar_group(o, delay, kT0 + 1.4) + radar_group(o, both, kT0 + 2.2);
  const auto ref = reference(*close_orbit().covariance, groups);
  expect_covariance_near(r.posterior_covariance, ref.at("posterior"));

  const auto expect_summary = [](const CovarianceSummary& s, const double* want) {
    EXPECT_NEAR(s.position_sigma_km, want[0], 1e-9 * want[0]);
    EXPECT_NEAR(s.velocity_sigma_m_s, want[1], 1e-9 * want[1]);
    EXPECT_NEAR(s.semi_major_km, want[2], 1e-9 * want[2]);
    EXPECT_NEAR(s.semi_minor_km, want[3], 1e-8 * want[2]);
    EXPECT_NEAR(s.log_det, want[4], 1e-8);
  };
  expect_summary(r.prior, ref.at("prior").data());
  for (std::size_t k = 0; k < r.rows.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "row " << k);
    const std::vector<double>& m = ref.at("metrics_" + std::to_string(k));
    ASSERT_EQ(m.size(), 7u);
    EXPECT_NEAR(r.rows[k].marginal_volume_reduction, m[0], 1e-8 * m[0]);
    EXPECT_NEAR(r.rows[k].marginal_position_improvement, m[1], 1e-8);
    expect_summary(r.rows[k].cumulative, m.data() + 2);
    // Each measurement here does shrink the volume, and none by a trivial amount.
    EXPECT_LT(m[0], 0.999);
  }
  expect_summary(r.posterior, ref.at("metrics_3").data() + 2);
}

// A planned optical measurement that fails its elongation or magnitude limit
// adds no information: the plan's metrics with it equal those without it,
// and its own row reports no gain. The same measurements with the limits just
// on the other side of their predicted values do add information.
TEST(PlanEvaluation, AMeasurementThatCannotBeTakenAddsNothing) {
  auto o = table({"close"}, {close_orbit()});
  o.photometry()[0] = orbits::PhotometricParams{std::nullopt, 20.0, 0.15, 0.0, orbits::PhotometricModel::HG};
  const OpticalPlanOptions open{0.5, 0.5, 99.0, 0.0};
  const std::vector<std::pair<const char*, double>> extra{{"F51", kT0 + 1.3}, {"568", kT0 + 1.7}};
  // The predicted elongation (deg) and magnitude of each extra measurement.
  std::vector<std::pair<double, double>> seen;
  {
    std::vector<PlannedObservation> plan;
    for (const auto& [code, t] : extra) plan.push_back(optical(code, t, open));
    const PlanResult r = evaluate(o, plan);
    ASSERT_TRUE(r.ephemeris.has_value());
    for (std::size_t k = 0; k < extra.size(); ++k) {
      ASSERT_TRUE(r.ephemeris->rows.elongations[k] && r.ephemeris->rows.magnitudes[k]);
      seen.emplace_back(*r.ephemeris->rows.elongations[k], *r.ephemeris->rows.magnitudes[k]);
    }
  }
  const std::vector<PlannedObservation> base{optical("568", kT0 + 1.0, open), optical("807", kT0 + 2.0, open)};
  const PlanResult without = evaluate(o, base);
  ASSERT_EQ(without.rows.size(), 2u);

  struct Case {
    const char* name;
    double elongation_margin_deg, magnitude_margin;  // limit minus predicted value
    bool observable;
  };
  const std::vector<Case> cases{{"elongation limit just above", 1e-3, 1.0, false},
                                {"magnitude limit just below", -1e-3, -1e-3, false},
                                {"both limits just met", -1e-3, 1e-3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlannedObservation> plan{base[0]};
    for (std::size_t k = 0; k < extra.size(); ++k) {
      plan.push_back(optical(extra[k].first, extra[k].second,
                             OpticalPlanOptions{0.5, 0.5, seen[k].second + c.magnitude_margin,
                                                seen[k].first + c.elongation_margin_deg}));
    }
    plan.push_back(base[1]);
    const PlanResult with = evaluate(o, plan);
    ASSERT_EQ(with.rows.size(), 4u);
    for (std::size_t k = 1; k <= 2; ++k) EXPECT_EQ(with.rows[k].observable, c.observable) << k;
    if (c.observable) {
      EXPECT_LT(with.posterior.log_det, without.posterior.log_det);
      EXPECT_LT(with.rows[1].marginal_volume_reduction, 1.0);
      continue;
    }
    EXPECT_EQ(with.posterior_covariance, without.posterior_covariance);
    EXPECT_EQ(with.posterior, without.posterior);
    const PlanRow& last = with.rows[3];
    EXPECT_EQ(last.marginal_volume_reduction, without.rows[1].marginal_volume_reduction);
    EXPECT_EQ(last.marginal_position_improvement, without.rows[1].marginal_position_improvement);
    EXPECT_EQ(last.cumulative, without.rows[1].cumulative);
    EXPECT_EQ(last.post_along_track_sigma_arcsec, without.rows[1].post_along_track_sigma_arcsec);
    for (std::size_t k = 1; k <= 2; ++k) {
      const PlanRow& r = with.rows[k];
      EXPECT_EQ(r.marginal_volume_reduction, 1.0) << k;
      EXPECT_EQ(r.marginal_position_improvement, 0.0) << k;
      EXPECT_EQ(r.cumulative, without.rows[0].cumulative) << k;
      EXPECT_EQ(r.post_along_track_sigma_arcsec, r.along_track_sigma_arcsec) << k;
      EXPECT_EQ(r.post_cross_track_sigma_arcsec, r.cross_track_sigma_arcsec) << k;
      EXPECT_GT(r.along_track_sigma_arcsec, 0.0) << k;
    }
  }
}

// A given SNR needs no link budget, so the stations' status is not asked: a
// closed or receive-only dish with a given SNR is weighed as any other; the
// same echo whose SNR must come from the link budget is refused.
TEST(PlanEvaluation, AGivenSnrSkipsTheStationChecks) {
  const auto o = table({"close"}, {close_orbit()});
  RadarMeasurementSpec defunct = delay_spec(40.0);
  defunct.transmitter.status = RadarStationStatus::Defunct;
  defunct.transmitter.defunct_since = 2020;
  RadarMeasurementSpec deaf = delay_spec(40.0, kRadarModeDoppler);
  deaf.receiver.status = RadarStationStatus::NoRadarCapability;
  const double t = kT0 + 1.2;
  const PlanResult active = evaluate(o, {radar(delay_spec(40.0), t)});
  for (const RadarMeasurementSpec& spec : {defunct, deaf}) {
    const PlanResult r = evaluate(o, {radar(spec, t)});
    ASSERT_EQ(r.rows.size(), 1u);
    ASSERT_TRUE(r.rows[0].radar.has_value());
    EXPECT_EQ(r.rows[0].radar->snr, 40.0);
    EXPECT_TRUE(r.rows[0].radar->provenance.empty());
    EXPECT_LT(r.rows[0].marginal_volume_reduction, 1.0);
    if (spec.mode == kRadarModeDelay) EXPECT_EQ(r.posterior_covariance, active.posterior_covariance);
  }
  struct Case {
    RadarMeasurementSpec spec;
    const char* text;
  };
  std::vector<Case> cases{{defunct, "invalid radar measurement spec: transmit station ARE is defunct (since 2020) — "
                                    "cannot be scheduled"},
                          {deaf, "invalid radar measurement spec: receive station ARE has no radar capability"}};
  for (Case& c : cases) {
    c.spec.snr.reset();
    c.spec.diameter_km = 0.3;
    c.spec.radar_albedo = 0.1;
    c.spec.integration_s = 600.0;
    auto r = evaluate_plan_worker(data(), o, {optical("568", kT0 + 1.0), radar(c.spec, t)}, PlanningConfig{});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.text);
  }
}

// An asteroid 0.01 AU from the Earth closing at 8.7 km/s, passing about
// 30,000 km from its centre two days later, with a prior of 150 km and
// 1.7 cm/s per axis.
coords::Coordinate approaching_orbit() {
  auto c = propagation::testing::earth_approach(0.01, 0.005, 0.0002, {0.3, 1.0, 0.2});
  c.covariance = propagation::testing::diagonal_covariance(1e-6, 1e-8);
  return c;
}

std::vector<time::Epoch> tdb_epochs(const std::vector<double>& mjd) {
  std::vector<time::Epoch> out;
  for (double t : mjd) out.push_back(time::Epoch::tdb(t));
  return out;
}

// The ecliptic state at `t` of the orbit started from `c`, with or without its
// transition matrix (its own integrator output, not the dense trajectory).
propagation::PropagationResult run_to(const coords::Coordinate& c, double t) {
  propagation::PropagationConfig config;
  config.frame = coords::Frame::EclipticJ2000;
  auto r = propagation::propagate_batch(planning_system(), table({"x"}, {c}), tdb_epochs({t}), config);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : propagation::PropagationResult{};
}

TEST(PlanBPlanes, TheEclipticRotationAndItsRefusal) {
  const auto icrf = ecliptic_rotation(coords::Frame::ICRF);
  ASSERT_TRUE(icrf.has_value() && icrf->has_value());
  // The ecliptic pole in ICRF goes to +z, the equinox stays on x, and the
  // velocity block is the same rotation.
  const double eps = 84381.448 / 3600.0 * M_PI / 180.0;
  const std::array<double, 6> pole{0.0, -std::sin(eps), std::cos(eps), 0.0, -std::sin(eps), std::cos(eps)};
  const math::Vector<6> z = math::mat6_mul_vec6(**icrf, pole);
  const std::array<double, 6> want{0.0, 0.0, 1.0, 0.0, 0.0, 1.0};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(z[i], want[i], 1e-15) << i;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      if ((i < 3) != (j < 3)) EXPECT_EQ((**icrf)[i * 6 + j], 0.0) << i << "," << j;
  EXPECT_EQ((**icrf)[0], 1.0);
  const auto ecliptic = ecliptic_rotation(coords::Frame::EclipticJ2000);
  ASSERT_TRUE(ecliptic.has_value());
  EXPECT_FALSE(ecliptic->has_value());

  const char* refusal = "UnsupportedFrameTransition { from: ITRF93, to: EclipticJ2000 }";
  const auto itrf = ecliptic_rotation(coords::Frame::ITRF93);
  ASSERT_FALSE(itrf.has_value());
  EXPECT_EQ(itrf.error().debug(), refusal);
  const std::vector<math::Matrix<6>> covariances{*approaching_orbit().covariance};
  auto stage = plan_close_approach_bplanes(planning_system(), table({"x"}, {approaching_orbit()}), {},
                                           tdb_epochs({kT0 + 3.0}), coords::Origin::Earth, coords::Frame::ITRF93,
                                           covariances);
  ASSERT_FALSE(stage.has_value());
  EXPECT_EQ(stage.error().message, refusal);
  EXPECT_EQ(FrameTransitionError{FrameTransitionError::WideThrustRotationUnsupported{9}}.debug(),
            "WideThrustRotationUnsupported { active_width: 9 }");
}

// The B-planes of a plan over an Earth approach against NumPy: each covariance
// rotated to the ecliptic, mapped by the transition matrix and projected on
// the closed-form hyperbolic B-plane (plan_bplane_reference.py). The matrix
// the script is given is the integrator's own output at the approach, itself
// checked against central differences of the ICRF initial state.
TEST(PlanBPlanes, PriorAndPosteriorsMatchTheReference) {
  const coords::Coordinate c = approaching_orbit();
  const auto o = table({"neo"}, {c});
  const OpticalPlanOptions options{0.2, 0.2, 99.0, 0.0};
  const std::vector<PlannedObservation> plan{optical("568", kT0 + 0.5, options), optical("807", kT0 + 1.0, options),
                                             optical("568", kT0 + 3.0, options)};
  const PlanResult r = evaluate(o, plan);
  ASSERT_EQ(r.bplanes.size(), plan.size() + 1);

  // The approach as the stage's propagation finds it.
  const std::vector<time::Epoch> epochs = tdb_epochs({kT0 + 0.5, kT0 + 1.0, kT0 + 3.0});
  auto events = propagation::propagate_batch(planning_system(), o, epochs,
                                             plan_close_approach_settings(propagation::PropagationConfig{}));
  ASSERT_TRUE(events.has_value());
  const integrators::PeriapsisRecord* ca = nullptr;
  for (const auto& record : events->records) {
    const auto* p = std::get_if<integrators::PeriapsisRecord>(&record);
    if (p != nullptr && p->body == coords::Origin::Earth) ca = p;
  }
  ASSERT_NE(ca, nullptr);
  const double t_ca = ca->epoch.mjd_tdb();
  EXPECT_GT(t_ca, kT0 + 1.0);
  EXPECT_LT(t_ca, kT0 + 3.0);
  for (const events::BPlane& b : r.bplanes) {
    EXPECT_EQ(b.body_name, "Earth");
    EXPECT_EQ(b.epoch, t_ca);
  }

  const propagation::PropagationResult direct = run_to(c, t_ca);
  ASSERT_EQ(direct.sensitivity.size(), 1u);
  const propagation::Stm phi = direct.sensitivity[0].stms.at(0);

  // Φ R against central differences of the ICRF initial state.
  const math::Matrix<6> rotation = ecliptic_rotation(coords::Frame::ICRF)->value();
  const math::Matrix<6> phi_r = math::matmul_6x6(phi, rotation);
  for (int j = 0; j < 6; ++j) {
    const double h = j < 3 ? 1e-7 : 1e-8;
    std::array<double, 6> column{};
    for (const double sign : {1.0, -1.0}) {
      coords::Coordinate moved = c;
      moved.covariance.reset();
      moved.elements[j] += sign * h;
      const propagation::PropagationResult run = run_to(moved, t_ca);
      ASSERT_EQ(run.states.size(), 1u);
      for (int i = 0; i < 6; ++i) column[i] += sign * run.states.coordinates[0].elements[i] / (2.0 * h);
    }
    double norm = 0.0;
    for (int i = 0; i < 6; ++i) norm = std::max(norm, std::fabs(column[i]));
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(phi_r[i * 6 + j], column[i], 1e-5 * norm) << i << "," << j;
  }

  std::ostringstream args;
  args.precision(17);
  for (double x : ca->relative_position) args << x << ' ';
  for (double x : ca->relative_velocity) args << x << ' ';
  for (double x : phi) args << x << ' ';
  args << "icrf";
  for (const auto* p : {&*c.covariance, &r.posterior_covariance})
    for (double x : *p) args << ' ' << x;
  const auto ref = testing::parse_named_values(testing::python_output("tests/planning/plan_bplane_reference.py", args.str()));
  const auto check = [](const events::BPlane& b, const std::vector<double>& want, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(want.size(), 10u);
    EXPECT_NEAR(b.b_dot_t, want[0], 1e-6 * want[2]);
    EXPECT_NEAR(b.b_dot_r, want[1], 1e-6 * want[2]);
    EXPECT_NEAR(b.b_magnitude, want[2], 1e-9 * want[2]);
    EXPECT_NEAR(b.encounter_speed, want[3], 1e-9 * want[3]);
    const double scale = want[4] + want[6];
    EXPECT_NEAR(b.sigma_tt, want[4], 1e-6 * scale);
    EXPECT_NEAR(b.sigma_tr, want[5], 1e-6 * scale);
    EXPECT_NEAR(b.sigma_rr, want[6], 1e-6 * scale);
    EXPECT_NEAR(*b.semi_major_3sigma, want[7], 1e-6 * want[7]);
    EXPECT_NEAR(*b.semi_minor_3sigma, want[8], 1e-6 * want[7]);
  };
  check(r.bplanes.front(), ref.at("plane_0"), "prior");
  check(r.bplanes.back(), ref.at("plane_1"), "posterior");
  // Each measurement narrows the ellipse; the miss vector itself is one.
  for (std::size_t k = 1; k < r.bplanes.size(); ++k) {
    EXPECT_LT(*r.bplanes[k].semi_major_3sigma, *r.bplanes[k - 1].semi_major_3sigma) << k;
    EXPECT_EQ(r.bplanes[k].b_dot_t, r.bplanes[0].b_dot_t) << k;
  }
  EXPECT_LT(*r.bplanes.back().semi_major_3sigma, 0.5 * *r.bplanes.front().semi_major_3sigma);
}

// Of the target's approaches the nearest; of equal distances the earlier;
// other bodies and other kinds of record are passed over.
TEST(PlanBPlanes, TheClosestApproachOfTheTarget) {
  const auto approach = [](coords::Origin body, double t, double distance) {
    integrators::PeriapsisRecord p;
    p.body = body;
    p.epoch = time::Epoch::tdb(t);
    p.distance_au = distance;
    return integrators::PropagationRecord{p};
  };
  integrators::CloseApproachStartRecord start;
  start.body = coords::Origin::Earth;
  start.distance_au = 1e-6;
  const std::vector<integrators::PropagationRecord> records{
      integrators::PropagationRecord{start},    approach(coords::Origin::Earth, 1.0, 3e-3),
      approach(coords::Origin::Moon, 2.0, 1e-4), approach(coords::Origin::Earth, 3.0, 2e-3),
      approach(coords::Origin::Earth, 4.0, 2e-3), approach(coords::Origin::Earth, 5.0, 2.5e-3)};
  const auto* earth = closest_approach(records, coords::Origin::Earth);
  ASSERT_NE(earth, nullptr);
  EXPECT_EQ(earth->epoch.mjd, 3.0);
  const auto* moon = closest_approach(records, coords::Origin::Moon);
  ASSERT_NE(moon, nullptr);
  EXPECT_EQ(moon->epoch.mjd, 2.0);
  EXPECT_EQ(closest_approach(records, coords::Origin::MarsBarycenter), nullptr);
  const std::vector<integrators::PropagationRecord> nan{approach(coords::Origin::Earth, 1.0, std::nan(""))};
  EXPECT_THROW(closest_approach(nan, coords::Origin::Earth), InternalFault);
}

// Only an approach to the target body counts; a plan whose span holds none
// carries no B-planes.
TEST(PlanBPlanes, OnlyTheTargetsApproachWithinThePlan) {
  const auto o = table({"neo"}, {approaching_orbit()});
  const std::vector<PlannedObservation> over{optical("568", kT0 + 0.5), optical("568", kT0 + 3.0)};
  struct Case {
    const char* name;
    std::vector<PlannedObservation> plan;
    coords::Origin target;
    std::size_t planes;
  };
  const std::vector<Case> cases{{"the Earth, over the approach", over, coords::Origin::Earth, 3},
                                {"the Earth, before the approach", {optical("568", kT0 + 0.5)}, coords::Origin::Earth, 0},
                                {"Mars, over the Earth approach", over, coords::Origin::MarsBarycenter, 0}};
  for (const Case& c : cases) {
    PlanningConfig config;
    config.target_body = c.target;
    auto r = evaluate_plan_worker(data(), o, c.plan, config);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->bplanes.size(), c.planes) << c.name;
  }
}

// The radar equation for a sphere of diameter D and radar albedo η at range R:
// SNR = P_tx G_tx G_rx λ² σ √t / ((4π)³ R⁴ k T_rx √Δf), σ = η π D²/4.
double radar_equation(const RadarStation& tx, const RadarStation& rx, double diameter_m, double eta, double range_m,
                      double t, double resolution_hz) {
  const double lambda = 299792458.0 / tx.frequency_hz;
  const double sigma = eta * M_PI * diameter_m * diameter_m / 4.0;
  const double four_pi_cubed = std::pow(4.0 * M_PI, 3);
  return tx.transmit_power_w * tx.gain * rx.gain * lambda * lambda * sigma * std::sqrt(t) /
         (four_pi_cubed * std::pow(range_m, 4) * 1.380649e-23 * rx.system_temperature_k * std::sqrt(resolution_hz));
}

TEST(RadarLinkBudget, MatchesTheRadarEquation) {
  struct Case {
    const char* name;
    RadarStation station;
    std::optional<double> spin_hours;
    double expected_t;  // s
    const char* note;
  };
  // Spin cap λ·P·3600 / (2π D): Arecibo's 12.6 cm over 300 m and 2 h is 963 s.
  const double cap = 299792458.0 / kSBand * 2.0 * 3600.0 / (2.0 * M_PI * 300.0);
  const std::vector<Case> cases{
      {"Arecibo, capped by a 2 h spin", arecibo(), 2.0, cap,
       "coherent integration capped by spin (speckle decorrelation)"},
      {"Goldstone, spin unknown", goldstone(), std::nullopt, 1800.0,
       "spin period unknown — coherent integration uncapped"},
      {"Goldstone, slow spin under the cap", goldstone(), 50000.0, 1800.0, nullptr},
  };
  for (const Case& c : cases) {
    RadarMeasurementSpec spec;
    spec.transmitter = spec.receiver = c.station;
    spec.diameter_km = 0.3;
    spec.radar_albedo = 0.1;
    spec.spin_period_hours = c.spin_hours;
    spec.integration_s = 1800.0;
    spec.freq_resolution_hz = 0.5;
    std::vector<std::string> notes;
    const double range = 0.05 * kAu;
    const auto snr = radar_snr_link_budget(spec, range, notes);
    ASSERT_TRUE(snr.has_value()) << c.name;
    const double expected = radar_equation(c.station, c.station, 300.0, 0.1, range, c.expected_t, 0.5);
    EXPECT_NEAR(*snr, expected, 1e-12 * expected) << c.name;
    EXPECT_EQ(notes, c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{}) << c.name;
  }
  // H 18 and p_V 0.25 give D = 1329 / 0.5 · 10^-3.6 km.
  RadarMeasurementSpec spec;
  spec.transmitter = spec.receiver = goldstone();
  spec.h_mag = 18.0;
  spec.visual_albedo = 0.25;
  spec.radar_albedo = 0.2;
  spec.spin_period_hours = 0.0;
  spec.integration_s = 600.0;
  spec.freq_resolution_hz = 1.0;
  std::vector<std::string> notes;
  const auto snr = radar_snr_link_budget(spec, 0.02 * kAu, notes);
  ASSERT_TRUE(snr.has_value());
  const double d = 1329.0 / 0.5 * std::pow(10.0, -3.6) * 1000.0;
  EXPECT_NEAR(*snr, radar_equation(goldstone(), goldstone(), d, 0.2, 0.02 * kAu, 600.0, 1.0), 1e-12 * *snr);
  EXPECT_EQ(notes, (std::vector<std::string>{"diameter derived from H + p_V",
                                              "spin period unknown — coherent integration uncapped"}));
}

TEST(RadarLinkBudget, RefusesWhatCannotDefault) {
  struct Case {
    std::optional<double> diameter, h, p_v, eta;
    const char* text;
  };
  const std::vector<Case> cases{
      {-1.0, {}, {}, 0.1, "diameter_km must be > 0, got -1"},
      {0.0, {}, {}, 0.1, "diameter_km must be > 0, got 0"},
      {{}, 18.0, 0.0, 0.1, "visual_albedo must be > 0, got 0"},
      {{}, {}, {}, 0.1,
       "radar cross-section needs diameter_km or (h_mag + visual_albedo); none may default (a 2-mag H error is a "
       "16x SNR error)"},
      {{}, 18.0, {}, 0.1, "H→diameter needs visual_albedo (p_V); no default"},
      {{}, 18.0, std::nan(""), 0.1, "visual_albedo must be > 0, got NaN"},
      {0.3, {}, {}, {}, "radar cross-section needs radar_albedo (OC, ≈0.1–0.2); no default"},
      {0.3, {}, {}, 0.0, "radar_albedo must be > 0, got 0"},
  };
  for (const Case& c : cases) {
    RadarMeasurementSpec spec;
    spec.transmitter = spec.receiver = goldstone();
    spec.diameter_km = c.diameter;
    spec.h_mag = c.h;
    spec.visual_albedo = c.p_v;
    spec.radar_albedo = c.eta;
    std::vector<std::string> notes;
    const auto snr = radar_snr_link_budget(spec, kAu, notes);
    ASSERT_FALSE(snr.has_value()) << c.text;
    EXPECT_EQ(snr.error(), c.text);
  }
}

TEST(PlanEvaluation, RefusalsNameTheField) {
  const auto o = table({"close"}, {close_orbit()});
  RadarMeasurementSpec unresolved = delay_spec(40.0, kRadarModeBoth);
  unresolved.bandwidth_hz = 0.0;
  unresolved.freq_resolution_hz = 0.0;
  RadarMeasurementSpec unknown_mode = delay_spec(40.0, 3);
  RadarMeasurementSpec nan_site = delay_spec(40.0);
  nan_site.receiver.site = coords::Observer::from_geodetic("GBT", std::nan(""), 38.4, 800.0);
  const double nan = std::nan("");
  using Kind = PlanError::Kind;
  struct Case {
    std::vector<PlannedObservation> plan;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases{
      {{}, Kind::Failed, "no observations provided"},
      {{optical("568", kT0 + 1.0), optical("568", nan)},
       Kind::InvalidInput,
       "planned observation 1: epoch must be a finite MJD, got NaN"},
      {{PlannedObservation{time::Epoch{20000.0, time::TimeScale::UTC}, OpticalAtCode{"568"}, std::nullopt}},
       Kind::InvalidInput,
       "planned observation 0: epoch "},
      {{optical("568", kT0 + 1.0, OpticalPlanOptions{nan, 1.0, 26.0, 60.0})},
       Kind::InvalidInput,
       "planned observation 0: optical_sigma_ra_arcsec must be finite and > 0, got NaN"},
      {{optical("568", kT0 + 1.0, OpticalPlanOptions{1.0, -0.5, 26.0, 60.0})},
       Kind::InvalidInput,
       "planned observation 0: optical_sigma_dec_arcsec must be finite and > 0, got -0.5"},
      // A sigma whose weight 1/σ² overflows would add information that is no number.
      {{optical("568", kT0 + 1.0, OpticalPlanOptions{1e-300, 1.0, 26.0, 60.0})},
       Kind::InvalidInput,
       "planned observation 0: optical_sigma_ra_arcsec = 1e-300 is too small: its weight 1/sigma² overflows"},
      {{optical("568", kT0 + 1.0, OpticalPlanOptions{1.0, 1e-150, 26.0, 60.0})},
       Kind::InvalidInput,
       "planned observation 0: optical_sigma_dec_arcsec = 1e-150 is too small: its weight 1/sigma² overflows"},
      // So would an echo whose SNR makes the delay sigma as small.
      {{optical("568", kT0 + 1.0), radar(delay_spec(1e300), kT0 + 1.2)}, Kind::Failed,
       "accumulated information matrix is not finite: a planned measurement's weight overflows"},
      {{PlannedObservation{time::Epoch::tdb(kT0 + 1.0), OpticalAtSite{"X01", 10.0, nan, 0.0}, std::nullopt}},
       Kind::InvalidInput,
       "planned observation 0: latitude_deg must be finite, got NaN"},
      {{radar(nan_site, kT0 + 1.0)}, Kind::InvalidInput,
       "planned observation 0: receiver longitude_deg must be finite, got NaN"},
      {{radar(unknown_mode, kT0 + 1.0)}, Kind::InvalidInput,
       "planned observation 0: radar mode must be 0 (delay), 1 (Doppler) or 2 (both), got 3"},
      {{radar(unresolved, kT0 + 1.2)}, Kind::Failed,
       "invalid radar measurement spec: bandwidth_hz must be > 0 for a delay measurement, got 0"},
      {{PlannedObservation{time::Epoch::tdb(kT0 + 1.0), OpticalAtCode{"ZZZ"}, std::nullopt}}, Kind::Failed,
       "observer construction failed for ZZZ: "},
  };
  for (const Case& c : cases) {
    auto r = evaluate_plan_worker(data(), o, c.plan, PlanningConfig{});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message.substr(0, c.text.size()), c.text);
  }

  const std::vector<PlannedObservation> one{optical("568", kT0 + 1.0)};
  PlanningConfig nan_epsilon;
  nan_epsilon.epsilon = nan;
  auto bad_epsilon = evaluate_plan_worker(data(), o, one, nan_epsilon);
  ASSERT_FALSE(bad_epsilon.has_value());
  EXPECT_EQ(bad_epsilon.error().message, "PlanningConfig.epsilon must be finite and > 0, got NaN");

  coords::Coordinate bare = close_orbit();
  bare.covariance.reset();
  auto no_covariance = evaluate_plan_worker(data(), table({"bare"}, {bare}), one, PlanningConfig{});
  ASSERT_FALSE(no_covariance.has_value());
  EXPECT_EQ(no_covariance.error().message, "orbit must carry a covariance matrix");

  coords::Coordinate singular = close_orbit();
  singular.covariance->fill(0.0);
  auto no_prior = evaluate_plan_worker(data(), table({"flat"}, {singular}), one, PlanningConfig{});
  ASSERT_FALSE(no_prior.has_value());
  EXPECT_EQ(no_prior.error().message, "prior covariance is singular");

  // An orbit the filter cannot start from.
  coords::Coordinate nan_covariance = close_orbit();
  (*nan_covariance.covariance)[7] = nan;
  coords::Coordinate nan_state = close_orbit();
  nan_state.elements[4] = nan;
  coords::Coordinate nan_epoch = close_orbit();
  nan_epoch.t = time::Epoch::tdb(nan);
  const std::vector<std::pair<coords::Coordinate, std::string>> orbit_cases{
      {nan_covariance, "orbit covariance has a non-finite entry"},
      {nan_state, "orbit state has a non-finite element"},
      {nan_epoch, "orbit epoch must be a finite MJD convertible to TDB, got NaN"},
  };
  for (const auto& [coordinate, text] : orbit_cases) {
    auto r = evaluate_plan_worker(data(), table({"nan"}, {coordinate}), one, PlanningConfig{});
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, Kind::InvalidInput);
    EXPECT_EQ(r.error().message, text);
  }
}

// A Keplerian heliocentric orbit is evaluated as its Cartesian barycentric
// twin, not read as Cartesian.
TEST(PlanEvaluation, AnOrbitInOtherElementsIsBroughtToCartesianAboutTheBarycentre) {
  const coords::Coordinate cartesian = close_orbit();
  auto keplerian = coords::transform_coordinate_single(data().gm(), data().spk(), cartesian,
                                                       coords::Representation::Keplerian, coords::Frame::ICRF,
                                                       coords::Origin::Sun);
  ASSERT_TRUE(keplerian.has_value()) << keplerian.error().to_string();
  const std::vector<PlannedObservation> plan{optical("568", kT0 + 1.0), optical("807", kT0 + 1.4)};
  const PlanResult a = evaluate(table({"x"}, {cartesian}), plan);
  const PlanResult b = evaluate(table({"x"}, {coords::orbit_elements_to_radians(*keplerian)}), plan);
  const auto close = [](double x, double y) { return std::fabs(x - y) <= 1e-7 * std::fabs(x); };
  EXPECT_TRUE(close(a.prior.position_sigma_km, b.prior.position_sigma_km));
  EXPECT_TRUE(close(a.posterior.position_sigma_km, b.posterior.position_sigma_km));
  EXPECT_TRUE(close(a.posterior.semi_minor_km, b.posterior.semi_minor_km));
  EXPECT_TRUE(close(a.posterior.log_det, b.posterior.log_det));
  EXPECT_NE(a.posterior.position_sigma_km, a.prior.position_sigma_km);
}

// The reference script's along- and cross-track sigmas (sky_track_reference.py,
// an eigen-projection by NumPy) of sky covariances given as
// {c_αα, c_αδ, c_δδ, δ, east, north}, `east` and `north` the direction of motion.
std::vector<std::pair<double, double>> track_reference(const std::vector<std::array<double, 6>>& cases) {
  std::ostringstream s;
  s.precision(17);
  for (const auto& c : cases)
    for (double v : c) s << v << ' ';
  const auto named = testing::parse_named_values(testing::python_output("tests/planning/sky_track_reference.py", s.str()));
  std::vector<std::pair<double, double>> out;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::vector<double>& v = named.at("track_" + std::to_string(k));
    out.emplace_back(v.at(0), v.at(1));
  }
  return out;
}

// Correlated sky covariances (ρ = ±0.6, σ_α = 1.3″, σ_δ = 0.65″) seen along
// motions near 45°, where the correlation term weighs most, and along the
// axes; the sigmas are the eigen-projections of the covariance on the motion
// and across it.
TEST(PlanEvaluation, AlongAndCrossTrackSigmasAreTheProjectionsOfACorrelatedCovariance) {
  constexpr double kDeg = 0.017453292519943295;
  struct Case {
    double c_aa, c_ad, c_dd, dec, theta_deg;
  };
  std::vector<Case> cases;
  for (const double c_ad : {1.2e-11, -1.2e-11})
    for (const double dec : {0.6, -1.1})
      for (const double theta : {44.0, 45.0, 46.0, 135.0, 0.0, 90.0}) cases.push_back({4e-11, c_ad, 1e-11, dec, theta});
  std::vector<std::array<double, 6>> args;
  for (const Case& c : cases) {
    const double t = c.theta_deg * kDeg;
    args.push_back({c.c_aa, c.c_ad, c.c_dd, c.dec, std::sin(t), std::cos(t)});
  }
  const auto want = track_reference(args);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(::testing::Message() << "c_ad " << c.c_ad << " dec " << c.dec << " theta " << c.theta_deg);
    const auto [along, cross] = along_cross_track_sigmas(c.c_aa, c.c_ad, c.c_dd, std::cos(c.dec), c.theta_deg * kDeg);
    EXPECT_NEAR(along, want[k].first, 1e-9 * want[k].first);
    EXPECT_NEAR(cross, want[k].second, 1e-9 * want[k].second);
  }
}

// A planned position's own sigmas come from its predicted sky covariance and
// motion: the RA (cos δ) and Dec sigmas, the position angle of the motion,
// and the along- and cross-track sigmas of the script.
TEST(PlanEvaluation, APlannedPositionsSigmasComeFromItsPredictedSkyCovariance) {
  auto c = close_orbit();
  // A prior of correlated position components (150 km, about 7″ at the
  // object's 0.03 AU) and a velocity that adds little over 1.5 days, so that
  // the predicted RA and Dec are correlated too.
  c.covariance = coords::StateCovariance{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) (*c.covariance)[i * 6 + j] = i == j ? 1e-12 : 6e-13;
    (*c.covariance)[(i + 3) * 7] = 1e-18;
  }
  const auto o = table({"close"}, {c});
  const double t = kT0 + 1.5;
  // A measurement loose enough beside the prediction to leave its correlation
  // in the posterior.
  const PlanResult r = evaluate(o, {optical("568", t, OpticalPlanOptions{6.0, 4.0, 99.0, 0.0})});
  ASSERT_EQ(r.rows.size(), 1u);
  const std::vector<ephemerides::ObserverRequest> requests{ephemerides::testing::request("568", time::Epoch::tdb(t))};
  auto g = ephemerides::generate_optical_for_planning(planning_system(), o, requests,
                                                      plan_ephemeris_config(PlanningConfig{}));
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(g->result.rows.sky_covariances[0].has_value());
  const auto& sky = g->result.rows.sky_states[0].elements;
  const auto& v = *g->result.rows.sky_covariances[0];
  const double c_aa = v[7], c_ad = v[8], c_dd = v[14];
  ASSERT_GT(std::fabs(c_ad), 0.1 * std::sqrt(c_aa * c_dd));  // correlated enough to matter
  const double dec = sky[2];
  const auto want = track_reference({{c_aa, c_ad, c_dd, dec, sky[4] * std::cos(dec), sky[5]}});
  const PlanRow& row = r.rows[0];
  EXPECT_NEAR(row.along_track_sigma_arcsec, want[0].first, 1e-9 * want[0].first);
  EXPECT_NEAR(row.cross_track_sigma_arcsec, want[0].second, 1e-9 * want[0].second);
  EXPECT_NEAR(row.ra_sigma_arcsec, std::sqrt(c_aa) * std::cos(dec) / kArcsec, 1e-9 * row.ra_sigma_arcsec);
  EXPECT_NEAR(row.dec_sigma_arcsec, std::sqrt(c_dd) / kArcsec, 1e-9 * row.dec_sigma_arcsec);
  EXPECT_NEAR(row.position_angle_deg, std::atan2(sky[4] * std::cos(dec), sky[5]) * 57.29577951308232, 1e-9);

  // After the measurement: the same projection of H P Hᵀ, H the (cos δ RA,
  // Dec) rows of the partials and P the posterior (the reference filter's, as
  // the tests above show).
  const auto& jacobian = *g->result.chains.at(0).jacobians.at(0);
  std::array<double, 12> h{};
  for (int j = 0; j < 6; ++j) {
    h[j] = jacobian[6 + j] * std::cos(dec);
    h[6 + j] = jacobian[12 + j];
  }
  double hph[3] = {0.0, 0.0, 0.0};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      const double p = r.posterior_covariance[i * 6 + j];
      hph[0] += h[i] * p * h[j];
      hph[1] += h[i] * p * h[6 + j];
      hph[2] += h[6 + i] * p * h[6 + j];
    }
  }
  ASSERT_GT(std::fabs(hph[1]), 0.1 * std::sqrt(hph[0] * hph[2]));
  const auto post = track_reference({{hph[0], hph[1], hph[2], 0.0, sky[4] * std::cos(dec), sky[5]}});
  EXPECT_NEAR(row.post_along_track_sigma_arcsec, post[0].first, 1e-8 * post[0].first);
  EXPECT_NEAR(row.post_cross_track_sigma_arcsec, post[0].second, 1e-8 * post[0].second);
}

TEST(CovarianceSummary, KnownMatrices) {
  // Position variances 1, 4, 9 (1e-16 AU²) and velocity variances (1e-12 (AU/day)²).
  std::array<double, 36> p{};
  const double position[3] = {1e-16, 4e-16, 9e-16};
  for (int i = 0; i < 3; ++i) {
    p[i * 7] = position[i];
    p[(i + 3) * 7] = 1e-12;
  }
  const CovarianceSummary s = covariance_summary(p);
  const double km2 = 2.2379522917973916e16;
  EXPECT_NEAR(s.position_sigma_km, std::sqrt(14e-16 * km2), 1e-14);
  EXPECT_NEAR(s.velocity_sigma_m_s, std::sqrt(3e-12 * 2997942777720.7), 1e-14);
  EXPECT_NEAR(s.semi_major_km, std::sqrt(9e-16 * km2), 1e-14);
  EXPECT_NEAR(s.semi_minor_km, std::sqrt(1e-16 * km2), 1e-14);
  EXPECT_NEAR(s.log_det, std::log(36e-48) + 3.0 * std::log(1e-12), 1e-12);
  // A negative eigenvalue of the position block reads as 0; a singular matrix has log det −∞.
  p[0] = -1e-16;
  EXPECT_EQ(covariance_summary(p).semi_minor_km, 0.0);
  p[0] = 0.0;
  EXPECT_EQ(covariance_summary(p).log_det, -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace korvanis::od
