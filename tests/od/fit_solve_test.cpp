// The least-squares fit of an orbit on its real evaluation source: geocentric
// astrometry of a known main-belt orbit over four oppositions.
//
// The truth observations come from an independent model
// (astrometry_reference.py: the NumPy force model of tests/forces with SciPy's
// DOP853 and its own light time), with seeded Gaussian noise of 0.5″. With a
// correct fit (observables, rows, whitening, solve, covariance) the
// Mahalanobis distance of each estimate from the truth is χ²(6)-distributed,
// and the test compares the distances of 50 seeds with that distribution
// (Kolmogorov–Smirnov). Outliers are left out here: taking them out of a fit
// is the rejection passes' job (rejection_passes_test.cpp).
#include "od/fit_solve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ephemerides/ephemeris_fixtures.h"
#include "math/constants.h"
#include "math/linalg.h"
#include "math/random.h"
#include "fit_scenario.h"

namespace korvanis::od {
namespace {

using ephemerides::testing::data;
using ephemerides::testing::request_at;
using namespace korvanis::od::testing;

struct Fit {
  orbits::Orbits reference = reference_orbit();
  ODConfig config = approximate_config();

  std::expected<FitSolveOutcome<6>, fit::DetermineError> run(OpticalFitInputs optical, fit::RadarInputs radar = {},
                                                             const fit::NuisanceModels* nuisance = nullptr) {
    FitSolveInputs<6> in;
    in.reference = &reference;
    in.optical = std::move(optical);
    in.radar = std::move(radar);
    in.data = &data();
    in.config = &config;
    in.nuisance = nuisance;
    return lm_solve<6>(std::move(in));
  }
};

// An evaluator of `reference` with the observations of one seed.
EvaluatorSetup<6> evaluator_setup(const orbits::Orbits& reference, std::uint64_t seed) {
  EvaluatorSetup<6> setup;
  setup.reference = &reference;
  setup.optical = noisy(scenario(), seed);
  for (const auto& w : setup.optical.weights) setup.factors.push_back(fit::square_root_information(w).value());
  setup.data = &data();
  setup.settings = propagation_settings(approximate_config());
  return setup;
}

// The exact evaluation at the truth reproduces the independent model's
// astrometry: observable, light time and frames agree to far below the noise.
TEST(FitSolve, ExactEvaluationAtTheTruthMatchesTheIndependentModel) {
  const orbits::Orbits truth = ephemerides::testing::table({"truth"}, {truth_state()});
  const Scenario& s = scenario();
  EvaluatorSetup<6> setup = evaluator_setup(truth, 0);
  setup.optical.ra = s.ra;
  setup.optical.dec = s.dec;
  FitEvaluator<6> evaluator(std::move(setup));
  const auto staged = evaluator.evaluate_exact({});
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  ASSERT_EQ((*staged)->payload.residuals.size(), s.ra.size());
  for (const fit::Residual2& r : (*staged)->payload.residuals) {
    EXPECT_LT(std::fabs(r[0]), 1e-4 * kArcsec);
    EXPECT_LT(std::fabs(r[1]), 1e-4 * kArcsec);
  }
}

// Radar measurements enter the same evaluation: a delay and a Doppler shift
// that the separate radar generator predicts for the truth whiten to nearly
// zero, one row each after the optical pairs; without optical observations
// they are the evaluation.
TEST(FitSolve, RadarMeasurementsJoinTheExactEvaluation) {
  const orbits::Orbits truth = ephemerides::testing::table({"truth"}, {truth_state()});
  const auto predicted = truth_echoes();
  ASSERT_TRUE(predicted.has_value()) << predicted.error();
  const fit::RadarInputs& radar = *predicted;
  const Scenario& s = scenario();
  EvaluatorSetup<6> setup = evaluator_setup(truth, 0);
  setup.radar = radar;
  FitEvaluator<6> evaluator(std::move(setup));
  const auto staged = evaluator.evaluate_exact({});
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  const fit::WhitenedRows<6>& rows = (*staged)->rows;
  ASSERT_EQ(rows.residuals.size(), 2 * s.ra.size() + 2);
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_LT(std::fabs(rows.residuals[2 * s.ra.size() + j]), 0.01) << j;
    double norm = 0.0;
    for (const double v : rows.rows[2 * s.ra.size() + j]) norm += v * v;
    EXPECT_GT(norm, 0.0) << j;
  }
  // Without optical observations the radar rows make the evaluation alone.
  EvaluatorSetup<6> radar_only = evaluator_setup(truth, 0);
  radar_only.optical = {};
  radar_only.factors.clear();
  radar_only.radar = radar;
  FitEvaluator<6> alone(std::move(radar_only));
  const auto echoes = alone.evaluate_exact({});
  ASSERT_TRUE(echoes.has_value()) << echoes.error().to_string();
  ASSERT_EQ((*echoes)->rows.residuals.size(), 2u);
  EXPECT_LT(std::fabs((*echoes)->rows.residuals[0]), 0.01);
  EXPECT_TRUE((*echoes)->payload.records.empty());
}

// After an exact evaluation is committed, a trial within the frozen cache's
// radius is served (it carries a truncation allowance) and an assembly there
// says so; a trial beyond the radius, or any trial with serving off, is
// evaluated exactly; a non-finite trial is a broken contract, not a fallback.
TEST(FitSolve, TrialsNearTheCommittedPointAreServed) {
  const orbits::Orbits reference = reference_orbit();
  const auto evaluator = [&reference](bool serve) {
    EvaluatorSetup<6> setup = evaluator_setup(reference, 2);
    setup.policy.serve_trial_steps = serve;
    auto e = std::make_unique<FitEvaluator<6>>(std::move(setup));
    EXPECT_TRUE(e->assemble_at({}).has_value());
    e->on_step_accepted({});
    return e;
  };
  const auto served = evaluator(true);
  const double radius = *served->linearisation().radius;
  ASSERT_GT(radius, 0.0);
  struct Case {
    bool serve;
    double step;  // AU along x
    bool served;
  };
  for (const Case& c : std::vector<Case>{{true, 0.2 * radius, true}, {true, 3.0 * radius, false},
                                         {false, 0.2 * radius, false}}) {
    const auto e = evaluator(c.serve);
    const math::Vector<6> x{c.step, 0.0, 0.0, 0.0, 0.0, 0.0};
    const auto trial = e->stage_trial(x);
    ASSERT_TRUE(trial.has_value()) << trial.error().to_string();
    EXPECT_EQ(trial->truncation_allowance > 0.0, c.served) << c.step / radius;
    ASSERT_TRUE(e->assemble_at(x).has_value());
    EXPECT_EQ(e->last_assembly_served(), c.served);
    // The exact evaluation at the same point agrees with the served one
    // within its allowance, or the next trial is forced exact.
    const double linear = trial->chi2;
    const auto exact = e->evaluate_exact(x);
    ASSERT_TRUE(exact.has_value());
    EXPECT_FALSE((*exact)->served);
    if (c.served) {
      EXPECT_TRUE(std::fabs((*exact)->rows.chi2 - linear) <= trial->truncation_allowance ||
                  e->linearisation().force_exact_next);
    }
  }
  const math::Vector<6> nan{math::kNaN, 0.0, 0.0, 0.0, 0.0, 0.0};
  const auto refused = served->stage_trial(nan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().rfind(
                "solver contract violation (internal bug): the linear observable cache refused a trial step: ", 0),
            0u)
      << refused.error().to_string();
}

// The done-when of the fit: on 50 seeds, every estimate within the 3σ region
// of six dimensions (χ²(6) below 20.06, the two-sided 3σ probability 0.9973)
// and the distances distributed as χ²(6).
TEST(FitSolve, FitsOfSeededAstrometryAreChiSquareDistributedAboutTheTruth) {
  ASSERT_EQ(scenario().ra.size(), 12u);
  std::vector<double> distances;
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    Fit fit;
    const auto out = fit.run(noisy(scenario(), seed));
    ASSERT_TRUE(out.has_value()) << "seed " << seed << ": " << out.error().to_string();
    EXPECT_TRUE(out->solution.converged) << "seed " << seed;
    EXPECT_EQ(out->payload.records.size(), 12u);
    const double m = mahalanobis(*out);
    EXPECT_LT(m, 20.06) << "seed " << seed;
    distances.push_back(m);
  }
  EXPECT_GT(ks_p_value(distances), 0.01);
}


const fit::RadarInputs& one_radar_echo() {
  static const fit::RadarInputs radar{{{"253", "251", time::Epoch::tdb(kT0 + 20.0), 8.56e9}}, {0.01}, {fit::kRadarDelay},
                                      {1e-6}};
  return radar;
}

// What is refused before any propagation: a bad knob, radar beside
// station-bias models, a radar measurement that cannot be weighted, and a fit
// left with no observation once the unusable weights are set aside.
TEST(FitSolve, RefusesWhatCannotBeFitted) {
  using D = fit::DetermineError;
  const std::vector<std::string_view> codes(12, "500");
  const fit::NuisanceModels models =
      fit::build_nuisance_block(std::vector<fit::StationBiasConfig>{fit::StationRaDecConfig{}}, codes);
  fit::RadarInputs nan_delay = one_radar_echo();
  nan_delay.observed[0] = math::kNaN;
  OpticalFitInputs unweighted = noisy(scenario(), 1);
  for (auto& w : unweighted.weights) w = {0.0, 0.0, 0.0, 1.0};
  struct Case {
    std::string name;
    double tau;
    OpticalFitInputs optical;
    fit::RadarInputs radar;
    const fit::NuisanceModels* nuisance;
    D error;
  };
  const std::vector<Case> cases = {
      {"knob", 0.0, noisy(scenario(), 1), {}, nullptr,
       D::InvalidSolverConfig{"tau must be finite and > 0 (got 0)"}},
      {"radar with nuisance", 1e-3, noisy(scenario(), 1), one_radar_echo(), &models,
       D::EphemerisGeneration{"radar observations with nuisance-block (Schur) fits are not yet supported"}},
      {"radar sigma", 1e-3, noisy(scenario(), 1), nan_delay, nullptr,
       D::ObservationConversion{"radar observation 0: delay is not finite (NaN)"}},
      // Each observation's weight refused: the cause is said, not the generic text.
      {"no weight", 1e-3, unweighted, {}, nullptr,
       D::NoValidObservations{"none of the 12 observations can be weighted: invalid_weight: non-positive-definite "
                              "weight matrix: [[0, 0], [0, 1]]"}},
  };
  for (const Case& c : cases) {
    Fit fit;
    fit.config.tau = c.tau;
    const auto out = fit.run(c.optical, c.radar, c.nuisance);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().to_string(), c.error.to_string()) << c.name;
  }
}

// An optical observation whose weight matrix cannot be factored leaves the
// fit with its reason; the others are fitted as usual.
TEST(FitSolve, ObservationsWithoutAUsableWeightLeaveTheFit) {
  OpticalFitInputs optical = noisy(scenario(), 3);
  optical.weights[4] = {0.0, 0.0, 0.0, 1.0};
  optical.weights[7] = {1.0, math::kNaN, math::kNaN, 1.0};
  Fit fit;
  const auto out = fit.run(optical);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->solution.converged);
  ASSERT_EQ(out->excluded.size(), 2u);
  EXPECT_EQ(out->excluded[0].index, 4u);
  EXPECT_EQ(out->excluded[0].reason.kind, fit::RejectionReason::Kind::InvalidWeight);
  EXPECT_EQ(out->excluded[0].reason.detail, "non-positive-definite weight matrix: [[0, 0], [0, 1]]");
  EXPECT_EQ(out->excluded[1].index, 7u);
  EXPECT_EQ(out->kept, (std::vector<std::size_t>{0, 1, 2, 3, 5, 6, 8, 9, 10, 11}));
  EXPECT_EQ(out->payload.records.size(), 10u);
  EXPECT_LT(mahalanobis(*out), 20.06);
}

// Trial steps served from the linearisation lead to the fit that exact
// evaluations alone reach (to well within the step tolerance).
TEST(FitSolve, ServedTrialsReachTheExactFit) {
  Fit served;
  Fit exact;
  exact.config.linear_cache_policy.serve_trial_steps = false;
  const auto a = served.run(noisy(scenario(), 5));
  const auto b = exact.run(noisy(scenario(), 5));
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_TRUE(a->solution.converged);
  EXPECT_TRUE(b->solution.converged);
  std::array<double, 6> exact_state{};
  std::copy_n(b->solution.position.begin(), 3, exact_state.begin());
  std::copy_n(b->solution.velocity.begin(), 3, exact_state.begin() + 3);
  const double m = mahalanobis(*a, exact_state);
  EXPECT_LT(m, 1e-3);
}

// Station biases solved beside the orbit: a bias put on one of two stations
// is found there and not at the other.
TEST(FitSolve, StationBiasesAreSolvedBesideTheOrbit) {
  static const Scenario two = truth_scenario({"AAA", "BBB"});
  OpticalFitInputs optical = noisy(two, 11);
  const double ra_bias = 2.0 * kArcsec;
  const double dec_bias = -1.5 * kArcsec;
  std::vector<std::string_view> codes;
  for (std::size_t i = 0; i < optical.observers.size(); ++i) {
    codes.push_back(i % 2 ? "BBB" : "AAA");
    if (i % 2 == 0) continue;
    optical.dec[i] += dec_bias;
    optical.ra[i] += ra_bias / std::cos(optical.dec[i]);
  }
  fit::StationRaDecConfig config;
  config.min_observations = 3;
  config.default_sigma_arcsec = 10.0;
  const fit::NuisanceModels models =
      fit::build_nuisance_block(std::vector<fit::StationBiasConfig>{config}, codes);
  Fit fit;
  const auto out = fit.run(optical, {}, &models);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_TRUE(out->station_biases.has_value());
  ASSERT_EQ(out->station_biases->size(), 2u);
  const fit::StationBiasEstimate& a = (*out->station_biases)[0];
  const fit::StationBiasEstimate& b = (*out->station_biases)[1];
  EXPECT_EQ(a.obs_code, "AAA");
  EXPECT_EQ(b.obs_code, "BBB");
  // A constant RA offset common to both stations is nearly a turn of the
  // orbit about the pole, so the RA biases are known far less well alone than
  // their difference; the Dec bias is found on its own.
  EXPECT_LT(b.sigma_dec_arcsec, 0.5);
  EXPECT_LT(std::fabs(b.ra_arcsec - 2.0), 3.0 * b.sigma_ra_arcsec);
  EXPECT_LT(std::fabs(b.dec_arcsec + 1.5), 3.0 * b.sigma_dec_arcsec);
  EXPECT_LT(std::fabs(a.ra_arcsec), 3.0 * a.sigma_ra_arcsec);
  EXPECT_LT(std::fabs(a.dec_arcsec), 3.0 * a.sigma_dec_arcsec);
  EXPECT_EQ(out->payload.records.size(), 12u);
}

// A model whose prior precision comes as one dense block per station: the
// wrapped model's diagonal, each block of its station's size, or a block
// whose values are one fewer than its shape.
class DensePrior : public fit::NuisanceModel {
 public:
  DensePrior(std::unique_ptr<fit::NuisanceModel> inner, bool short_block)
      : inner_(std::move(inner)), short_block_(short_block) {}
  std::uint64_t n_params() const override { return inner_->n_params(); }
  std::vector<std::uint64_t> block_sizes() const override { return inner_->block_sizes(); }
  std::optional<std::vector<std::string>> group_keys() const override { return inner_->group_keys(); }
  std::optional<fit::NuisancePartials> observation_partials(
      const fit::ObservationNuisanceContext& context) const override {
    return inner_->observation_partials(context);
  }
  fit::PriorPrecision prior_precision() const override {
    const fit::PriorPrecision inner = inner_->prior_precision();
    const auto& diagonal = std::get<fit::PriorPrecision::Diagonal>(inner.kind).values;
    fit::PriorPrecision::DenseBlocks dense;
    std::size_t p = 0;
    for (const std::uint64_t n : block_sizes()) {
      fit::DenseMatrix block = fit::DenseMatrix::zeros(n, n);
      for (std::size_t i = 0; i < n; ++i) block.at(i, i) = diagonal[p++];
      if (short_block_ && dense.blocks.size() + 1 == block_sizes().size()) block.data.pop_back();
      dense.blocks.push_back(std::move(block));
    }
    return fit::PriorPrecision{std::move(dense)};
  }
  std::vector<fit::StationBiasEstimate> estimates(std::span<const double> values,
                                                  std::span<const fit::DenseMatrix> blocks) const override {
    return inner_->estimates(values, blocks);
  }

 private:
  std::unique_ptr<fit::NuisanceModel> inner_;
  bool short_block_;
};

// A prior given as dense blocks solves as the same prior given as a diagonal;
// a block whose values do not fill its shape is refused.
TEST(FitSolve, DensePriorBlocksSolveAsTheirDiagonal) {
  static const Scenario two = truth_scenario({"AAA", "BBB"});
  const OpticalFitInputs optical = noisy(two, 12);
  std::vector<std::string_view> codes;
  for (std::size_t i = 0; i < optical.observers.size(); ++i) codes.push_back(i % 2 ? "BBB" : "AAA");
  fit::StationRaDecConfig config;
  config.min_observations = 3;
  config.default_sigma_arcsec = 10.0;
  const auto models = [&](int dense) {
    fit::NuisanceModels m = fit::build_nuisance_block(std::vector<fit::StationBiasConfig>{config}, codes);
    if (dense) m[0] = std::make_unique<DensePrior>(std::move(m[0]), dense == 2);
    return m;
  };
  const fit::NuisanceModels diagonal = models(0), dense = models(1), short_block = models(2);
  Fit fit;
  const auto want = fit.run(optical, {}, &diagonal);
  ASSERT_TRUE(want.has_value()) << want.error().to_string();
  const auto got = fit.run(optical, {}, &dense);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(want->station_biases && got->station_biases);
  ASSERT_EQ(got->station_biases->size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const fit::StationBiasEstimate &a = (*want->station_biases)[k], &b = (*got->station_biases)[k];
    EXPECT_EQ(b.obs_code, a.obs_code);
    EXPECT_EQ(b.ra_arcsec, a.ra_arcsec);
    EXPECT_EQ(b.dec_arcsec, a.dec_arcsec);
    EXPECT_EQ(b.sigma_ra_arcsec, a.sigma_ra_arcsec);
    EXPECT_EQ(b.sigma_dec_arcsec, a.sigma_dec_arcsec);
  }
  EXPECT_EQ(got->solution.x, want->solution.x);
  const auto refused = fit.run(optical, {}, &short_block);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<fit::DetermineError::SingularNormalMatrix>(refused.error().kind))
      << refused.error().to_string();
}

// A frozen linearisation is kept for a reference within 0.001 AU of its own,
// or within 1% of the reference's position sigma.
TEST(FitSolve, LinearizationSeedsStayWithNearbyReferences) {
  std::array<double, 36> c{};
  const auto sigma = [&c](double s) {
    for (std::size_t i = 0; i < 3; ++i) c[i * 7] = s * s / 3.0;
  };
  struct Case {
    double distance;
    double sigma;
    bool kept;
  };
  for (const Case& k : std::vector<Case>{{0.0009, 0.0, true}, {0.0011, 0.11, false}, {0.0011, 0.111, true},
                                         {0.5, 100.0, true}, {0.5, 1.0, false}}) {
    sigma(k.sigma);
    EXPECT_EQ(keep_linearization_seed({1.0, 2.0, 3.0}, {1.0, 2.0 + k.distance, 3.0}, c), k.kept)
        << k.distance << " " << k.sigma;
  }
}

}  // namespace
}  // namespace korvanis::od
