// The refine of an orbit the caller holds: its prior from the declared
// covariance blocks, the delivered covariance, and whole refines on synthetic
// astrometry.
//
// The astrometry is that of tests/od/fit_solve_test.cpp: a main-belt orbit
// over four oppositions computed by an independent NumPy/SciPy model
// (astrometry_reference.py), noise-free, plus two radar echoes predicted for
// the same truth. A refine that starts 10⁴ km and 1 m/s away must come back to
// that truth.
#include "od/refine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ephemerides/ephemeris_fixtures.h"
#include "ephemerides/radar.h"
#include "math/linalg.h"
#include "burn_bracket_cases.h"

namespace korvanis::od::refine_testing {
namespace {

using ephemerides::testing::data;
using fit::Disposition;
using fit::DetermineError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kAuKm = 149597870.7;
constexpr double kT0 = ephemerides::testing::kT0;

struct RefineAstrometry {
  double t, ra, dec;
};
constexpr RefineAstrometry kRefineTruth[] = {
#include "astrometry_reference.inc"
};

coords::Coordinate truth_state() { return ephemerides::testing::main_belt(kT0); }

// diag(σr², σr², σr², σv², σv², σv²).
coords::StateCovariance diagonal_covariance(double sigma_r, double sigma_v) {
  coords::StateCovariance c{};
  for (std::size_t i = 0; i < 6; ++i) c[i * 7] = i < 3 ? sigma_r * sigma_r : sigma_v * sigma_v;
  return c;
}

orbits::Orbits orbit_of(coords::Coordinate c, const coords::StateCovariance& covariance,
                        std::optional<orbits::NonGravParams> non_grav = std::nullopt,
                        std::optional<orbits::SRPForceParams> srp = std::nullopt) {
  c.covariance = covariance;
  orbits::Orbits o = ephemerides::testing::table({"refine"}, {c});
  o.non_grav()[0] = std::move(non_grav);
  o.srp()[0] = std::move(srp);
  return o;
}

orbits::NonGravParams marsden_params(double sigma, std::optional<double> dt_variance = std::nullopt) {
  orbits::NonGravParams ng;
  ng.covariance = orbits::Matrix3{sigma * sigma, 0, 0, 0, sigma * sigma, 0, 0, 0, sigma * sigma};
  if (dt_variance) {
    ng.non_grav_dt = 0.0;
    ng.non_grav_dt_variance = dt_variance;
  }
  return ng;
}

fit::ParamLayout layout_for(const orbits::Orbits& orbit, std::array<Disposition, 6> request) {
  auto layout = fit::ParamLayout::for_solve(fit::SolveForParams::with(request), orbit);
  EXPECT_TRUE(layout.has_value()) << layout.error().to_string();
  return *layout;
}

constexpr std::array<Disposition, 6> kStateOnly{};
constexpr std::array<Disposition, 6> kMarsden{Disposition::Solved};
constexpr std::array<Disposition, 6> kMarsdenAndDt{Disposition::Solved, Disposition::Solved};

// |A·B − I| over all entries, A and B n×n.
template <std::size_t N>
double distance_from_identity(const math::Matrix<N>& a, const math::Matrix<N>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < N; ++k) s += a[i * N + k] * b[k * N + j];
      worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
    }
  }
  return worst;
}

// ---------------------------------------------------------------------------
// The prior

TEST(RefinePrior, ASingularStateCovarianceFailsFirst) {
  coords::StateCovariance singular = diagonal_covariance(1e-3, 1e-5);
  singular[0] = 0.0;
  // The DT variance is unusable too, but the state block is screened first.
  const orbits::Orbits orbit = orbit_of(truth_state(), singular, marsden_params(1e-10, -1.0));
  const auto prior = build_refine_prior<6>(orbit, layout_for(orbit, kStateOnly));
  ASSERT_FALSE(prior.has_value());
  EXPECT_EQ(prior.error().to_string(),
            "prior construction failed: orbit state covariance is singular — cannot form the prior precision matrix");
}

TEST(RefinePrior, TheDtVarianceMustBePositiveAndFinite) {
  struct Case {
    double variance;
    const char* shown;
  };
  for (const Case& c : std::vector<Case>{{0.0, "0"}, {-1.0, "-1"}, {kNaN, "NaN"}, {kInf, "inf"}}) {
    const orbits::Orbits orbit = orbit_of(truth_state(), diagonal_covariance(1e-3, 1e-5), marsden_params(1e-10, 1.0));
    // The layout needs a declared variance; the bad value replaces it afterwards.
    const fit::ParamLayout layout = layout_for(orbit, kMarsdenAndDt);
    orbits::Orbits bad = orbit_of(truth_state(), diagonal_covariance(1e-3, 1e-5), marsden_params(1e-10, c.variance));
    const auto prior = build_refine_prior<10>(bad, layout);
    ASSERT_FALSE(prior.has_value()) << c.shown;
    EXPECT_EQ(prior.error().to_string(),
              std::string("prior construction failed: NonGravParams.dt_variance = ") + c.shown +
                  " is not a positive finite variance — cannot form the DT prior precision");
  }
  const orbits::Orbits tiny = orbit_of(truth_state(), diagonal_covariance(1e-3, 1e-5), marsden_params(1e-10, 1e-300));
  const auto prior = build_refine_prior<10>(tiny, layout_for(tiny, kMarsdenAndDt));
  ASSERT_TRUE(prior.has_value()) << prior.error().to_string();
  EXPECT_DOUBLE_EQ(prior->prior.precision[9 * 10 + 9], 1e300);
}

TEST(RefinePrior, MissingDeclarationsAreNamed) {
  // A considered DT without a declared variance, and a considered AMRAT without SRP parameters.
  orbits::Orbits orbit = orbit_of(truth_state(), diagonal_covariance(1e-3, 1e-5), marsden_params(1e-10));
  fit::ParamLayout layout = layout_for(orbit, kMarsden);
  layout.considered[layout.n_considered++].identity = orbits::ParameterIdentity::dt();
  auto prior = build_refine_prior<9>(orbit, layout);
  ASSERT_FALSE(prior.has_value());
  EXPECT_TRUE(std::holds_alternative<DetermineError::DTPriorMissing>(prior.error().kind));
  layout.considered[0].identity = orbits::ParameterIdentity::amrat();
  prior = build_refine_prior<9>(orbit, layout);
  ASSERT_FALSE(prior.has_value());
  EXPECT_TRUE(std::holds_alternative<DetermineError::AMRATPriorMissing>(prior.error().kind));

  // One solved burn whose correction covariances are gone since its layout was made.
  testing::BurnBracketCase late{3000.0, {}, false};
  orbits::Orbits burn = orbit_of(truth_state(), diagonal_covariance(1e-3, 1e-5));
  burn.set_thrust_params(0, testing::burn_of(late, kT0, {1e-12, 0, 0, 0, 1e-12, 0, 0, 0, 1e-12}));
  layout = layout_for(burn, {Disposition::Fixed, Disposition::Fixed, Disposition::Fixed, Disposition::Solved});
  ASSERT_EQ(layout.n_thrust_slots, 1u);
  orbits::ThrustParams bare = testing::burn_of(late, kT0, {});
  bare.correction_covariances.clear();
  burn.set_thrust_params(0, bare);
  prior = build_refine_prior<9>(burn, layout);
  ASSERT_FALSE(prior.has_value());
  EXPECT_TRUE(std::holds_alternative<DetermineError::ThrustParamsMissing>(prior.error().kind))
      << prior.error().to_string();
}

// Without cross terms the precision is block-diagonal: the inverse state
// covariance and the inverse Marsden block. An all-zero extended cross block
// and an empty carrier change nothing; one non-zero cross entry moves the
// prior to the joint path, whose precision inverts the joint's solved block.
TEST(RefinePrior, CrossTermsChooseTheJointPath) {
  const coords::StateCovariance p = diagonal_covariance(1e-3, 1e-5);
  const double sigma_a = 1e-10;
  struct Case {
    const char* name;
    std::optional<double> cross;  // state x × A1 entry of the extended covariance
    bool empty_carrier;
    bool joint;
  };
  for (const Case& c : std::vector<Case>{{"no extended covariance", std::nullopt, false, false},
                                         {"all-zero cross block", 0.0, false, false},
                                         {"empty carrier", std::nullopt, true, false},
                                         {"one cross term", 0.3 * 1e-3 * sigma_a, false, true}}) {
    coords::Coordinate row = truth_state();
    if (c.cross) {
      coords::ExtendedCovariance ext;
      ext.cross[0] = *c.cross;
      const orbits::Matrix3 params = *marsden_params(sigma_a).covariance;
      ext.params = params;
      row.extended_covariance = ext;
    }
    orbits::Orbits orbit = orbit_of(row, p, marsden_params(sigma_a));
    if (c.empty_carrier) orbit.set_wide_cross_covariance(0, orbits::WideCrossCovariance{});
    const auto prior = build_refine_prior<9>(orbit, layout_for(orbit, kMarsden));
    ASSERT_TRUE(prior.has_value()) << c.name << ": " << prior.error().to_string();
    EXPECT_EQ(prior->joint_path, c.joint) << c.name;
    EXPECT_TRUE(prior->warnings.empty()) << c.name;
    EXPECT_EQ(prior->prior.k, 0u) << c.name;
    math::Matrix<9> covariance{};
    for (std::size_t i = 0; i < 6; ++i) covariance[i * 9 + i] = p[i * 7];
    for (std::size_t i = 6; i < 9; ++i) covariance[i * 9 + i] = sigma_a * sigma_a;
    if (c.cross) {
      covariance[0 * 9 + 6] = *c.cross;
      covariance[6 * 9 + 0] = *c.cross;
    }
    // Equilibrated: the prior's entries span twenty orders of magnitude.
    math::Matrix<9> scaled_p{}, scaled_c{};
    for (std::size_t i = 0; i < 9; ++i) {
      for (std::size_t j = 0; j < 9; ++j) {
        const double s = std::sqrt(covariance[i * 10] * covariance[j * 10]);
        scaled_c[i * 9 + j] = covariance[i * 9 + j] / s;
        scaled_p[i * 9 + j] = prior->prior.precision[i * 9 + j] * s;
      }
    }
    EXPECT_LT(distance_from_identity<9>(scaled_p, scaled_c), 1e-12) << c.name;
    if (!c.joint) {
      for (std::size_t i = 0; i < 9; ++i) {
        for (std::size_t j = 0; j < 9; ++j) {
          if (i != j) {
            EXPECT_EQ(prior->prior.precision[i * 9 + j], 0.0) << c.name << " " << i << "," << j;
          }
        }
      }
    }
  }
}

// A considered AMRAT beside a solved Marsden block: joint path, one
// considered parameter whose prior covariance is the declared variance.
TEST(RefinePrior, AConsideredAmratEntersTheConsiderBlocks) {
  orbits::SRPForceParams srp;
  srp.srp_amrat = 0.01;
  srp.srp_cr = 1.0;
  srp.srp_amrat_variance = 4e-6;
  const orbits::Orbits orbit =
      orbit_of(truth_state(), diagonal_covariance(1e-3, 1e-5), marsden_params(1e-10), srp);
  const fit::ParamLayout layout =
      layout_for(orbit, {Disposition::Solved, Disposition::Fixed, Disposition::Considered});
  ASSERT_EQ(layout.width, 9u);
  const auto prior = build_refine_prior<9>(orbit, layout);
  ASSERT_TRUE(prior.has_value()) << prior.error().to_string();
  EXPECT_TRUE(prior->joint_path);
  EXPECT_EQ(prior->prior.k, 1u);
  EXPECT_EQ(prior->prior.p_cc[0], 4e-6);
  for (std::size_t a = 0; a < 9; ++a) EXPECT_EQ(prior->prior.p_sc[a * fit::kMaxParameterColumns], 0.0) << a;
}

// Considered DT and AMRAT listed in the reverse of their order in the wide
// layout, with state cross terms and a DT × AMRAT term declared: every entry
// of the consider blocks is the declared covariance at the parameters its
// entry names, not at the position it holds in the list.
TEST(RefinePrior, TheConsiderBlocksFollowTheirEntriesNotTheirOrder) {
  using orbits::ParameterIdentity;
  orbits::SRPForceParams srp;
  srp.srp_amrat = 0.01;
  srp.srp_cr = 1.0;
  srp.srp_amrat_variance = 4e-6;
  const double dt_variance = 0.25;
  orbits::Orbits orbit =
      orbit_of(truth_state(), diagonal_covariance(1e-3, 1e-5), marsden_params(1e-10, dt_variance), srp);
  const std::array<double, 6> dt_cross{1e-5, -2e-5, 3e-5, 1e-7, 0.0, -2e-7};
  const std::array<double, 6> amrat_cross{-4e-7, 5e-7, 0.0, 2e-9, -3e-9, 1e-9};
  orbits::WideCrossCovariance carrier;
  orbits::insert_state_param_cross(carrier.state_param_cross, ParameterIdentity::dt(), dt_cross);
  orbits::insert_state_param_cross(carrier.state_param_cross, ParameterIdentity::amrat(), amrat_cross);
  orbits::insert_param_pair_cross(carrier.param_pair_cross, ParameterIdentity::dt(), ParameterIdentity::amrat(), 3e-4);
  orbit.set_wide_cross_covariance(0, carrier);
  fit::ParamLayout layout =
      layout_for(orbit, {Disposition::Solved, Disposition::Considered, Disposition::Considered});
  ASSERT_EQ(layout.width, 9u);
  ASSERT_EQ(layout.n_considered, 2u);
  ASSERT_EQ(layout.considered[0].identity, ParameterIdentity::dt());
  std::swap(layout.considered[0], layout.considered[1]);  // AMRAT, DT
  const auto prior = build_refine_prior<9>(orbit, layout);
  ASSERT_TRUE(prior.has_value()) << prior.error().to_string();
  constexpr std::size_t C = fit::kMaxParameterColumns;
  EXPECT_EQ(prior->prior.k, 2u);
  EXPECT_EQ(prior->prior.p_cc[0], 4e-6);
  EXPECT_EQ(prior->prior.p_cc[1], 3e-4);
  EXPECT_EQ(prior->prior.p_cc[C], 3e-4);
  EXPECT_EQ(prior->prior.p_cc[C + 1], dt_variance);
  for (std::size_t a = 0; a < 9; ++a) {
    EXPECT_EQ(prior->prior.p_sc[a * C + 0], a < 6 ? amrat_cross[a] : 0.0) << a;
    EXPECT_EQ(prior->prior.p_sc[a * C + 1], a < 6 ? dt_cross[a] : 0.0) << a;
  }
}

// Unidentifiable thrust columns: on the block path nothing is dropped and
// nothing warned; on the joint path a column with prior correlations loses
// them, with one warning naming how many.
TEST(RefinePrior, UnidentifiableColumnsDropTheirPriorCorrelationsOnTheJointPath) {
  const double sigma_dv = 1e-6;  // AU/day
  orbits::ThrustParams thrust;
  orbits::ThrustArc arc;
  arc.start_mjd_tdb = kT0 + 3000.0;
  arc.end_mjd_tdb = kT0 + 3001.0;
  arc.thrust_n = 0.1;
  arc.mass_kg = 1000.0;
  arc.sharpness = 10.0;
  thrust.arcs.push_back(arc);
  thrust.dv_corrections.push_back({0.0, 0.0, 0.0});
  thrust.correction_covariances.push_back(
      {sigma_dv * sigma_dv, 0, 0, 0, sigma_dv * sigma_dv, 0, 0, 0, sigma_dv * sigma_dv});
  for (const bool with_cross : {false, true}) {
    orbits::Orbits orbit = orbit_of(truth_state(), diagonal_covariance(1e-3, 1e-5));
    orbit.set_thrust_params(0, thrust);
    if (with_cross) {
      orbits::WideCrossCovariance carrier;
      orbits::insert_state_param_cross(carrier.state_param_cross, orbits::ParameterIdentity::thrust(0, 0),
                                       {0.2 * 1e-3 * sigma_dv, 0.0, 0.0, 0.0, 0.0, 0.0});
      orbit.set_wide_cross_covariance(0, carrier);
    }
    fit::ParamLayout layout = layout_for(orbit, {Disposition::Fixed, Disposition::Fixed, Disposition::Fixed,
                                                 Disposition::Solved});
    ASSERT_EQ(layout.width, 9u);
    layout.unidentifiable[0] = layout.unidentifiable[1] = layout.unidentifiable[2] = true;
    const auto prior = build_refine_prior<9>(orbit, layout);
    ASSERT_TRUE(prior.has_value()) << prior.error().to_string();
    EXPECT_EQ(prior->joint_path, with_cross);
    // Either way the Δv block's precision is 1/σ² on its triple, uncoupled.
    for (std::size_t i = 6; i < 9; ++i) {
      EXPECT_NEAR(prior->prior.precision[i * 9 + i] * sigma_dv * sigma_dv, 1.0, 1e-12) << i;
      EXPECT_EQ(prior->prior.precision[0 * 9 + i], 0.0) << i;
    }
    if (!with_cross) {
      EXPECT_TRUE(prior->warnings.empty());
      continue;
    }
    ASSERT_EQ(prior->warnings.size(), 1u);
    EXPECT_EQ(prior->warnings[0],
              "orbit refine: solved slot 6 is declared unidentifiable, so 1 supplied prior cross term(s) between it "
              "and the other axes were dropped — its posterior is the prior echo by construction, and an "
              "off-diagonal prior precision would replace that echo with a conditional variance");
  }
}

// ---------------------------------------------------------------------------
// The refined orbit

// The solved increments land on the declared records; an area-to-mass ratio
// that the solve drives to zero or below, or to NaN, is refused.
TEST(RefinedOrbit, AppliesTheIncrementsAndRefusesANonPhysicalAmrat) {
  orbits::SRPForceParams srp;
  srp.srp_amrat = 0.01;
  srp.srp_cr = 1.2;
  srp.srp_amrat_variance = 1e-4;
  const orbits::Orbits orbit = orbit_of(truth_state(), diagonal_covariance(1e-3, 1e-5), std::nullopt, srp);
  const fit::ParamLayout layout = layout_for(orbit, {Disposition::Fixed, Disposition::Fixed, Disposition::Solved});
  ASSERT_EQ(layout.width, 7u);
  const std::array<double, 3> r{1.0, 2.0, 3.0};
  const std::array<double, 3> v{0.01, 0.02, 0.03};
  struct Case {
    double increment;
    bool physical;
  };
  for (const Case& c : std::vector<Case>{{0.005, true}, {-0.01, false}, {-0.02, false}, {kNaN, false}}) {
    fit::ForceParameterValues increments;
    increments.amrat = c.increment;
    const auto refined = refined_orbit(orbit, layout, r, v, increments);
    if (!c.physical) {
      ASSERT_FALSE(refined.has_value()) << c.increment;
      const auto* e = std::get_if<DetermineError::AMRATNotPhysical>(&refined.error().kind);
      ASSERT_NE(e, nullptr) << c.increment;
      EXPECT_TRUE(!(e->amrat > 0.0)) << c.increment;
      continue;
    }
    ASSERT_TRUE(refined.has_value()) << refined.error().to_string();
    const coords::Coordinate& row = refined->coordinates()[0];
    EXPECT_EQ(row.elements, (std::array<double, 6>{1.0, 2.0, 3.0, 0.01, 0.02, 0.03}));
    EXPECT_EQ(row.t, truth_state().t);
    ASSERT_TRUE(refined->srp()[0].has_value());
    EXPECT_EQ(refined->srp()[0]->srp_amrat, 0.01 + 0.005);
    EXPECT_EQ(refined->srp()[0]->srp_cr, 1.2);
  }
}

// ---------------------------------------------------------------------------
// The delivered covariance

// Without considered parameters: exactly the symmetrised inverse of
// (symmetric normal matrix + prior precision), and a zero cross block. The
// check is the closed form C·(½(N + Nᵀ) + Λ) = I.
TEST(RefinePosteriorCovariance, WithoutConsideredParametersIsTheInverseOfNormalPlusPrior) {
  math::Matrix<6> normal{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      // Slightly asymmetric, as an accumulated normal matrix may be.
      normal[i * 6 + j] = (i == j ? 4.0 + static_cast<double>(i) : 0.0) + 0.1 / (1.0 + i + 2.0 * j);
    }
  }
  fit::OrbitPrior<6> prior;
  for (std::size_t i = 0; i < 6; ++i) prior.precision[i * 7] = 0.5;
  prior.precision[1] = prior.precision[6] = 0.05;
  const auto delivered = refine_posterior_covariance<6>(normal, fit::ConsiderBlock<6>{}, prior);
  ASSERT_TRUE(delivered.has_value());
  math::Matrix<6> posterior{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      posterior[i * 6 + j] = 0.5 * (normal[i * 6 + j] + normal[j * 6 + i]) + prior.precision[i * 6 + j];
    }
  }
  EXPECT_LT(distance_from_identity<6>(delivered->covariance, posterior), 1e-14);
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(delivered->covariance[i * 6 + j], delivered->covariance[j * 6 + i]);
  }
  for (const double v : delivered->cross) EXPECT_EQ(v, 0.0);

  const auto singular =
      refine_posterior_covariance<6>(math::Matrix<6>{}, fit::ConsiderBlock<6>{}, fit::OrbitPrior<6>{});
  ASSERT_FALSE(singular.has_value());
  EXPECT_TRUE(std::holds_alternative<DetermineError::SingularNormalMatrix>(singular.error().kind));
}

// ---------------------------------------------------------------------------
// Whole refines

// The geocentre as an observer at t, under code 500.
coords::ObserverState geocentre(double t) {
  const auto earth = propagation::testing::spk_au(399, 0, t);
  return ephemerides::testing::request_at("500", time::Epoch::tdb(t), {earth[0], earth[1], earth[2]},
                                          {earth[3], earth[4], earth[5]})
      .state();
}

struct Synthetic {
  std::vector<observations::WorkingObservation> observations;
  std::vector<coords::ObserverState> observers;
  fit::RadarInputs radar;
  std::vector<observations::WorkingObservation> radar_observations;
};

// The independent model's astrometry and a delay and a Doppler echo of the truth.
const Synthetic& synthetic() {
  static const Synthetic s = [] {
    Synthetic out;
    for (std::size_t i = 0; i < std::size(kRefineTruth); ++i) {
      observations::WorkingObservation o;
      o.stn = "500";
      o.epoch = time::Epoch::tdb(kRefineTruth[i].t);
      o.ra_rad = kRefineTruth[i].ra;
      o.dec_rad = kRefineTruth[i].dec;
      o.obs_id = "o" + std::to_string(i);
      out.observations.push_back(o);
      out.observers.push_back(geocentre(kRefineTruth[i].t));
    }
    const orbits::Orbits truth = ephemerides::testing::table({"truth"}, {truth_state()});
    const std::vector<ephemerides::RadarRequest> requests = {
        {coords::Observer::by_code("500"), coords::Observer::by_code("500"), time::Epoch::tdb(kRefineTruth[1].t),
         8.56e9},
        {coords::Observer::by_code("500"), coords::Observer::by_code("500"), time::Epoch::tdb(kRefineTruth[4].t),
         8.56e9}};
    ephemerides::EphemerisConfig config = ephemerides::testing::config();
    config.propagation.force_model = forces::ForceModelTier::Approximate;
    const auto predicted = ephemerides::generate_radar(
        truth, requests, ephemerides::testing::system(forces::ForceModelTier::Approximate), data(), config);
    if (!predicted) ADD_FAILURE() << predicted.error().to_string();
    for (std::size_t j = 0; predicted && j < requests.size(); ++j) {
      out.radar.requests.push_back({"500", "500", requests[j].obs_time, requests[j].frq});
      out.radar.kinds.push_back(j == 0 ? fit::kRadarDelay : fit::kRadarDoppler);
      out.radar.observed.push_back(j == 0 ? predicted->predictions[j].delay : predicted->predictions[j].doppler);
      out.radar.sigmas.push_back(j == 0 ? 1e-6 : 0.1);  // s (150 m), Hz
      observations::WorkingObservation echo;
      echo.kind = j == 0 ? observations::ObservationKind::RadarDelay : observations::ObservationKind::RadarDoppler;
      echo.stn = "500";
      echo.epoch = requests[j].obs_time;
      echo.obs_id = "echo" + std::to_string(j);
      echo.radar = observations::RadarMeasurement{"500", "500", true, out.radar.observed.back(),
                                                  out.radar.sigmas.back(), requests[j].frq};
      out.radar_observations.push_back(echo);
    }
    return out;
  }();
  return s;
}

// The truth moved by 10⁴ km and 1 m/s.
coords::Coordinate perturbed_start() {
  coords::Coordinate c = truth_state();
  const double dr = 1e4 / kAuKm / std::sqrt(3.0);
  const double dv = 1e-3 / kAuKm * 86400.0 / std::sqrt(3.0);
  const std::array<double, 6> offset{dr, -dr, dr, -dv, dv, dv};
  for (std::size_t i = 0; i < 6; ++i) c.elements[i] += offset[i];
  return c;
}

struct Refine {
  ODConfig config;
  observations::WeightingConfig weighting{};  // 1″ for every observation
  bool with_radar = true;

  Refine(std::array<Disposition, 6> request) {
    config.force_model = forces::ForceModelTier::Approximate;
    config.solve_for = fit::SolveForParams::with(request);
  }

  template <std::size_t N>
  std::expected<ODResult, DetermineError> run(const orbits::Orbits& orbit) const {
    const Synthetic& s = synthetic();
    RefineArguments in;
    in.orbit = &orbit;
    in.observations = s.observations;
    in.observers = s.observers;
    in.data = &data();
    in.config = &config;
    in.weighting = &weighting;
    in.radar = with_radar ? &s.radar : nullptr;
    if (with_radar) in.radar_observations = s.radar_observations;
    return refine_orbit<N>(in);
  }
};

double position_km(const ODResult& r, const coords::Coordinate& c) {
  double s = 0.0;
  for (std::size_t i = 0; i < 3; ++i) s += std::pow(r.orbit.coordinates()[0].elements[i] - c.elements[i], 2);
  return std::sqrt(s) * kAuKm;
}

double velocity_mm_s(const ODResult& r, const coords::Coordinate& c) {
  double s = 0.0;
  for (std::size_t i = 3; i < 6; ++i) s += std::pow(r.orbit.coordinates()[0].elements[i] - c.elements[i], 2);
  return std::sqrt(s) * kAuKm / 86400.0 * 1e6;
}

// A solved burn must lie on some leg from the orbit epoch to an observation:
// the one observation beyond the window, alone, first or last, decides, on
// either side of the epoch. A bracketed burn goes on to its prior, whose
// singular Δv covariance stops the refine there.
TEST(RefineOrbit, EveryObservationEpochDecidesWhetherTheBurnIsBracketed) {
  const ODConfig config = [] {
    ODConfig c;
    c.force_model = forces::ForceModelTier::Approximate;
    c.solve_for = fit::SolveForParams::with({Disposition::Fixed, Disposition::Fixed, Disposition::Fixed,
                                             Disposition::Solved});
    return c;
  }();
  const observations::WeightingConfig weighting{};
  for (const testing::BurnBracketCase& c : testing::burn_bracket_cases()) {
    orbits::Orbits orbit = orbit_of(truth_state(), diagonal_covariance(1e-3, 1e-5));
    orbit.set_thrust_params(0, testing::burn_of(c, kT0, {}));  // a singular prior
    std::vector<observations::WorkingObservation> observations;
    std::vector<coords::ObserverState> observers;
    for (const double dt : c.offsets) {
      observations::WorkingObservation o;
      o.stn = "500";
      o.epoch = time::Epoch::tdb(kT0 + dt);
      o.ra_rad = 1.0;
      o.dec_rad = 0.1;
      observations.push_back(o);
      observers.push_back(geocentre(kT0 + dt));
    }
    RefineArguments in;
    in.orbit = &orbit;
    in.observations = observations;
    in.observers = observers;
    in.data = &data();
    in.config = &config;
    in.weighting = &weighting;
    const auto result = refine_orbit<9>(in);
    ASSERT_FALSE(result.has_value()) << c.window << " " << c.offsets.size();
    const std::string text = result.error().to_string();
    EXPECT_EQ(text.find("lies off the propagation path") == std::string::npos, c.bracketed)
        << c.window << " " << c.offsets.size() << ": " << text;
    EXPECT_EQ(text.find("correction covariance is singular") != std::string::npos, c.bracketed)
        << c.window << " " << c.offsets.size() << ": " << text;
  }
}

// A wide declared prior (10⁶ km, 10 m/s) lets the data decide. The
// independent model and ours agree to about 10⁻⁴″, some 0.15 km at the
// object's distance; the delivered state's own σ is some 600 km. Within 2 km
// and 0.1 mm/s the refine has come back from 10⁴ km and 1 m/s to the truth.
// The summary tables describe the weighting of the optical rows.
TEST(RefineOrbit, ConvergesToTheTruthFromAPerturbedOrbitWithOpticalAndRadar) {
  const orbits::Orbits start = orbit_of(perturbed_start(), diagonal_covariance(1e6 / kAuKm, 1e-2 / kAuKm * 86400.0));
  Refine refine(kStateOnly);
  refine.weighting.default_sigma_arcsec = 0.8;
  refine.weighting.layers.push_back(observations::NightlyDeweighting{0.4});
  const auto result = refine.run<6>(start);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_LT(position_km(*result, truth_state()), 2.0);
  EXPECT_LT(velocity_mm_s(*result, truth_state()), 0.1);
  // The optical rows in observation order, then one row per echo.
  const std::size_t n_optical = synthetic().observations.size();
  const std::size_t n_radar = synthetic().radar_observations.size();
  ASSERT_EQ(result->observations.size(), n_optical + n_radar);
  double optical_share = 0.0;
  for (std::size_t i = 0; i < n_optical + n_radar; ++i) {
    const FitObservation& row = result->observations[i];
    EXPECT_TRUE(row.selected) << row.obs_id;
    EXPECT_TRUE(row.influence.has_value()) << row.obs_id;
    if (i < n_optical) {
      // Each optical row's share of the optical information: its leverage
      // equals trace(N⁻¹ A_i), and the shares add up to the six parameters.
      optical_share += row.influence->fractional_information;
      EXPECT_GT(row.influence->leverage, 0.0) << row.obs_id;  // every row carries information
      EXPECT_NEAR(row.influence->leverage, row.influence->fractional_information, 1e-9) << row.obs_id;
      EXPECT_EQ(row.obs_id, synthetic().observations[i].obs_id);
      EXPECT_LT(std::hypot(row.ra_residual_arcsec, row.dec_residual_arcsec), 1e-3) << row.obs_id;
      continue;
    }
    EXPECT_EQ(row.obs_id, synthetic().radar_observations[i - n_optical].obs_id);
    ASSERT_TRUE(row.radar.has_value()) << row.obs_id;
    EXPECT_LT(row.radar->radar_chi2, 1.0) << row.obs_id;
  }
  EXPECT_NEAR(optical_share, 6.0, 1e-9);
  EXPECT_EQ(result->statistics.num_selected, n_optical + n_radar);
  EXPECT_TRUE(result->solved_covariance.has_value());
  EXPECT_EQ(result->solved_dispositions, (std::array<std::uint8_t, 6>{}));
  EXPECT_TRUE(result->acceptability.has_value());
  // One observation a night: no station-night groups, every scale 1.
  const FitSummaryTables& summary = result->summary_tables;
  EXPECT_EQ(summary.n_optical, n_optical);
  EXPECT_EQ(summary.n_weighted, n_optical);
  EXPECT_EQ(summary.default_sigma_arcsec, 0.8);
  EXPECT_EQ(summary.n_rule_layers, 0u);
  ASSERT_TRUE(summary.nightly_layer.has_value());
  EXPECT_EQ(summary.nightly_layer->max_gap_days, 0.4);
  EXPECT_TRUE(summary.night_group_histogram.empty());
  EXPECT_EQ(summary.mean_sigma_scale, 1.0);
  EXPECT_EQ(summary.max_sigma_scale, 1.0);
  EXPECT_FALSE(summary.debias.has_value());
}

// Marsden A1–A3 solved under their declared prior: the gravity-only truth
// comes back with accelerations well inside their prior width.
TEST(RefineOrbit, ConvergesWithTheMarsdenParametersSolved) {
  const double sigma_a = 1e-9;  // AU/day²
  const orbits::Orbits start =
      orbit_of(perturbed_start(), diagonal_covariance(1e6 / kAuKm, 1e-2 / kAuKm * 86400.0), marsden_params(sigma_a));
  const auto result = Refine(kMarsden).run<9>(start);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_LT(position_km(*result, truth_state()), 2.0);
  EXPECT_LT(velocity_mm_s(*result, truth_state()), 0.1);
  const auto& ng = result->orbit.non_grav()[0];
  ASSERT_TRUE(ng.has_value());
  for (const double a : {ng->a1, ng->a2, ng->a3}) EXPECT_LT(std::fabs(a), 1e-3 * sigma_a);
  ASSERT_TRUE(result->solved_covariance.has_value());
  EXPECT_EQ(result->solved_covariance->width, 9u);
  EXPECT_EQ(result->solved_dispositions[0], 1);
}

// A tight declared prior (100 m, 0.1 mm/s) outweighs noise-free data 10⁴ km
// away: the refine stays at the declared orbit and its covariance stays the
// prior's.
TEST(RefineOrbit, ATightDeclaredPriorHoldsTheOrbit) {
  const double sigma_r = 0.1 / kAuKm;
  const orbits::Orbits start = orbit_of(perturbed_start(), diagonal_covariance(sigma_r, 1e-7 / kAuKm * 86400.0));
  Refine refine(kStateOnly);
  refine.with_radar = false;
  const auto result = refine.run<6>(start);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_LT(position_km(*result, perturbed_start()), 1.0);
  EXPECT_GT(position_km(*result, truth_state()), 9e3);
  const double sigma_x = std::sqrt(result->state_covariance[0]);
  EXPECT_LE(sigma_x, sigma_r);
  EXPECT_GT(sigma_x, 0.5 * sigma_r);
}

}  // namespace
}  // namespace korvanis::od::refine_testing
