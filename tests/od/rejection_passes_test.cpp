// Outlier-rejection passes on real fits: the seeded astrometry of a known
// main-belt orbit (fit_scenario.h) with outliers of 10–30″ put into it. The
// passes must find the outliers, keep the good observations, and deliver a
// fit whose distance from the truth is χ²(6)-distributed as if the outliers
// had never been there. The excluded observations ask to return with their
// residual against the pass's orbit weighed by the measurement and the pass's
// prediction of it (returning_chi2_of).
#include "od/rejection_passes.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "fit_scenario.h"
#include "od/residual_evaluation.h"
#include "text/fault.h"

namespace korvanis::od {
namespace {

using namespace korvanis::od::testing;

// One run over every observation, all in the fit, from the reference orbit.
struct PassRun {
  orbits::Orbits reference = reference_orbit();
  ODConfig config = approximate_config();
  OpticalFitInputs observations;
  RejectionSettings rejection{RejectionKind{}, 4};
  std::vector<std::size_t> run_list;
  std::vector<std::uint8_t> mask;
  WarmStart warm;
  int evaluations = 0;
  ObservationChi2 returning;  // the excluded observations' chi-squares, when not the real ones
  std::function<void(RejectionFitContext<6>&)> alter;  // breaks the context, when set

  explicit PassRun(OpticalFitInputs obs) : observations(std::move(obs)), mask(observations.ra.size(), 1) {
    for (std::size_t i = 0; i < mask.size(); ++i) run_list.push_back(i);
    warm.state = reference.coordinates()[0];
  }

  std::expected<RejectionFitResult<6>, fit::DetermineError> go(std::optional<FitCandidate<6>> previous = {}) {
    RejectionFitContext<6> context;
    context.orbit = &reference;
    context.observations = &observations;
    context.data = &data();
    context.config = &config;
    context.rejection = rejection;
    context.chi2_of = [this](const orbits::Orbits& orbit, std::span<const std::size_t> indices) {
      ++evaluations;
      if (returning) return returning(orbit, indices);
      return returning_chi2_of(orbit, observations, indices, data(), config);
    };
    if (alter) alter(context);
    return fit_with_rejection<6>(context, run_list, mask, warm, std::move(previous));
  }
};

// Moves observation i by `arcsec` on the sky in the direction `angle`.
void displace(OpticalFitInputs& in, std::size_t i, double arcsec, double angle) {
  in.dec[i] += arcsec * kArcsec * std::sin(angle);
  in.ra[i] += arcsec * kArcsec * std::cos(angle) / std::cos(in.dec[i]);
}

// The observations of one seed with 2% of them made outliers of 10–30″ in a
// random direction; `outliers` receives their indices.
OpticalFitInputs with_outliers(const Scenario& s, std::uint64_t seed, std::set<std::size_t>& outliers) {
  OpticalFitInputs in = noisy(s, seed);
  math::ChaCha12 rng = math::ChaCha12::from_seed(1000 + seed);
  for (std::size_t i = 0; i < in.ra.size(); ++i) {
    const double u = rng.next_unit();
    const double size = 10.0 + 20.0 * rng.next_unit();
    const double angle = 2.0 * std::numbers::pi * rng.next_unit();
    if (u >= 0.02) continue;
    displace(in, i, size, angle);
    outliers.insert(i);
  }
  return in;
}

// What the passes made of 50 seeds of four oppositions (48 observations
// each) with 2% outliers.
struct SeededRuns {
  std::size_t injected = 0, found = 0, good = 0, lost = 0;
  std::vector<double> distances;  // of each delivered estimate from the truth
};

const SeededRuns& seeded_runs() {
  static const SeededRuns runs = [] {
    SeededRuns r;
    EXPECT_EQ(dense_scenario().ra.size(), 48u);
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
      std::set<std::size_t> outliers;
      PassRun run(with_outliers(dense_scenario(), seed, outliers));
      const auto out = run.go();
      EXPECT_TRUE(out.has_value()) << "seed " << seed << ": " << out.error().to_string();
      if (!out) continue;
      EXPECT_TRUE(out->solution.solution.converged) << "seed " << seed;
      for (std::size_t i = 0; i < run.mask.size(); ++i) {
        const bool rejected = run.mask[i] == 0;
        EXPECT_EQ(out->rejected.contains(i), rejected) << "seed " << seed << " observation " << i;
        // The delivered fit was solved on the observations left in.
        EXPECT_EQ(std::ranges::find(out->selection, i) == out->selection.end(), rejected) << "seed " << seed;
        const bool outlier = outliers.contains(i);
        r.injected += outlier ? 1 : 0;
        r.found += outlier && rejected ? 1 : 0;
        r.good += outlier ? 0 : 1;
        r.lost += !outlier && rejected ? 1 : 0;
      }
      r.distances.push_back(mahalanobis(out->solution));
    }
    return r;
  }();
  return runs;
}

// The passes find at least 90% of the outliers, and every delivered estimate
// lies within the 3σ region of the truth (χ²(6) below 20.06), the distances
// χ²(6)-distributed (Kolmogorov–Smirnov): as if the outliers had never been
// there.
TEST(RejectionPasses, FindOutliersAndDeliverTheTruthWithinItsCovariance) {
  const SeededRuns& r = seeded_runs();
  ASSERT_EQ(r.distances.size(), 50u);
  ASSERT_GT(r.injected, 20u);
  EXPECT_GE(static_cast<double>(r.found), 0.9 * static_cast<double>(r.injected)) << r.found << " of " << r.injected;
  for (std::size_t seed = 0; seed < r.distances.size(); ++seed) EXPECT_LT(r.distances[seed], 20.06) << "seed " << seed;
  EXPECT_GT(ks_p_value(r.distances), 0.01);
}

// At most 1% of the good observations rejected, and every outlier found. An
// excluded observation asks to return with its residual weighed by the
// measurement and the fit's prediction of it: weighed by the measurement
// alone, a whole opposition that outliers pulled out of the first fit never
// came back (seeds 0 and 34: 12 and 11 good observations, 36 of 2,353 lost in
// all), since the fit on the other three oppositions predicts those epochs only
// to 1.6–4.1″ (1σ) against 0.5″ of noise. Now 15 are lost (0.64%), single
// observations whose chi-square crosses a threshold that starts at chi2_base
// 9.21, the 99% point of χ²(2).
TEST(RejectionPasses, KeepNearlyAllGoodObservations) {
  const SeededRuns& r = seeded_runs();
  EXPECT_LE(static_cast<double>(r.lost), 0.01 * static_cast<double>(r.good)) << r.lost << " of " << r.good;
  EXPECT_EQ(r.found, r.injected);
}

// The chi-square with which an excluded observation asks to return, against
// its definition: rᵀ(W⁻¹ + J P Jᵀ)⁻¹r, with the residual r and the partials J
// of the fit evaluator's own evaluation of the orbit and P the orbit's
// covariance (correlated, and large enough to matter beside 0.5″ of noise).
TEST(RejectionPasses, ReturningChiSquareIsTheResidualCovariancesOne) {
  const OpticalFitInputs obs = noisy(dense_scenario(), 3);
  coords::Coordinate state = reference_orbit().coordinates()[0];
  coords::StateCovariance a{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j <= i; ++j) a[i * 6 + j] = (i == j ? 1.0 : 0.4) * (i < 3 ? 3e-6 : 3e-9);
  }
  coords::StateCovariance p{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      for (std::size_t k = 0; k < 6; ++k) p[i * 6 + j] += a[i * 6 + k] * a[j * 6 + k];
    }
  }
  state.covariance = p;
  const orbits::Orbits orbit = ephemerides::testing::table({"fit"}, {state});
  const ODConfig config = approximate_config();
  std::vector<std::size_t> all(obs.ra.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const auto got = returning_chi2_of(orbit, obs, all, data(), config);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), all.size());

  EvaluatorSetup<6> setup;
  setup.reference = &orbit;
  setup.optical = obs;
  for (const fit::Weight2& w : obs.weights) setup.factors.push_back(fit::square_root_information(w).value());
  setup.data = &data();
  setup.settings = propagation_settings(config);
  FitEvaluator<6> evaluator(std::move(setup));
  const auto staged = evaluator.evaluate_exact({});
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  const fit::OpticalAssembly<6>& payload = (*staged)->payload;
  double spread = 0.0;  // how far the prediction moves the chi-squares
  for (std::size_t i = 0; i < all.size(); ++i) {
    fit::Weight2 c{};
    for (std::size_t r = 0; r < 2; ++r) {
      for (std::size_t q = 0; q < 2; ++q) {
        double v = 0.0;
        for (std::size_t j = 0; j < 6; ++j) {
          for (std::size_t k = 0; k < 6; ++k) v += payload.rows[i][r][j] * p[j * 6 + k] * payload.rows[i][q][k];
        }
        c[r * 2 + q] = v;
      }
    }
    const double want = fit::returning_chi2(payload.residuals[i], obs.weights[i], c);
    EXPECT_NEAR((*got)[i], want, 1e-5 * want) << i;
    spread = std::max(spread, payload.chi2[i] / want);
  }
  EXPECT_GT(spread, 2.0);
}

// An ADAPTIVE cap below the base rejects observations whose chi-square the
// return test then takes back: the masks repeat, and the run stops at the
// first repetition instead of running to its pass count.
TEST(RejectionPasses, GatesThatFlipObservationsStopOnARepeatedMask) {
  PassRun run(noisy(dense_scenario(), 7));
  run.rejection.scheme->adaptive.max_threshold = 4.0;
  run.rejection.max_passes = std::numeric_limits<std::uint64_t>::max();
  const auto out = run.go();
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_GE(out->passes, 2u);
  EXPECT_LE(out->passes, 6u);
}

// The pass limit alone: the setting, the cap of 100 passes whatever the
// setting, and a mask held before (the starting one included).
TEST(RejectionPasses, EveryRunEnds) {
  const auto mask_of = [](std::uint64_t p) {
    std::vector<std::uint8_t> m(8);
    for (std::size_t b = 0; b < 8; ++b) m[b] = static_cast<std::uint8_t>((p >> b) & 1u);
    return m;
  };
  struct Case {
    std::string name;
    std::uint64_t max_passes;
    std::vector<std::uint64_t> masks;  // produced by passes 0, 1, ...; the start is mask 0
    std::uint64_t stops_after;
  };
  std::vector<std::uint64_t> distinct;
  for (std::uint64_t p = 1; p <= 200; ++p) distinct.push_back(p);
  const std::vector<Case> cases = {
      {"max_passes 0", 0, {1, 2}, 0},
      {"max_passes 3", 3, distinct, 3},
      {"cap", std::numeric_limits<std::uint64_t>::max(), distinct, kMaxRejectionPasses - 1},
      {"unchanged", 50, {0}, 0},
      {"back to the start", 50, {1, 0}, 1},
      {"cycle of three", 50, {1, 2, 3, 1}, 3},
  };
  for (const Case& c : cases) {
    PassLimit limit(c.max_passes, mask_of(0));
    std::uint64_t p = 0;
    while (!limit.stop_after(p, mask_of(c.masks[p]))) ++p;
    EXPECT_EQ(p, c.stops_after) << c.name;
  }
}

// The shapes of a run with one 20″ outlier among 48 observations. The
// CMC2003 thresholds are set wide enough that no good observation crosses them.
TEST(RejectionPasses, RunsEndAsTheirSettingsSay) {
  OpticalFitInputs observations = noisy(dense_scenario(), 4);
  constexpr std::size_t kOutlier = 30;
  displace(observations, kOutlier, 20.0, 1.0);
  using Scheme = RejectionKind::Scheme;
  struct Case {
    std::string name;
    std::optional<Scheme> scheme;
    std::uint64_t max_passes;
    std::uint64_t passes;
    std::size_t decisions;  // count
    std::size_t indices;    // decision indices: the selection, or the run list for CMC2003
    std::size_t selection;  // what the delivered fit was solved on
    std::size_t rejected;   // entries of the rejection map
  };
  const std::vector<Case> cases = {
      // One solve, nothing judged.
      {"disabled", std::nullopt, 4, 1, 0, 48, 48, 0},
      // One solve; the gate judges it and takes out of the mask, for a solve
      // that never comes, the outlier and two neighbours it pulled.
      {"max_passes 0", Scheme::Adaptive, 0, 1, 48, 48, 48, 3},
      // The outlier and its neighbours leave, the neighbours fit the orbit
      // without the outlier and return, and the fit on all but the outlier
      // changes nothing more.
      {"adaptive", Scheme::Adaptive, 4, 3, 47, 47, 47, 1},
      {"cmc2003", Scheme::Cmc2003, 4, 2, 48, 48, 47, 1},
  };
  for (const Case& c : cases) {
    PassRun run(observations);
    run.rejection.max_passes = c.max_passes;
    run.rejection.scheme->chi2_rej = 25.0;
    run.rejection.scheme->chi2_rec = 20.0;
    if (c.scheme) {
      run.rejection.scheme->scheme = *c.scheme;
    } else {
      run.rejection.scheme.reset();
    }
    const auto out = run.go();
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(out->passes, c.passes) << c.name;
    EXPECT_EQ(out->decisions.size(), c.decisions) << c.name;
    EXPECT_EQ(out->decision_indices.size(), c.indices) << c.name;
    EXPECT_EQ(out->selection.size(), c.selection) << c.name;
    EXPECT_EQ(out->influence.size(), c.selection) << c.name;
    EXPECT_EQ(run.mask[kOutlier] == 0, c.rejected > 0) << c.name;
    EXPECT_EQ(out->rejected.size(), c.rejected) << c.name;
    EXPECT_EQ(out->decisions_cover_run_list, c.scheme == Scheme::Cmc2003) << c.name;
    if (c.rejected > 0) {
      const fit::RejectionDecision& d = out->rejected.at(kOutlier);
      EXPECT_FALSE(d.kept) << c.name;
      EXPECT_EQ(d.reason.kind, c.scheme == Scheme::Cmc2003 ? fit::RejectionReason::Kind::Cmc2003
                                                           : fit::RejectionReason::Kind::Adaptive)
          << c.name;
      EXPECT_GT(d.chi2, 100.0) << c.name;
    }
    // Every solve moved the warm state to its solution.
    EXPECT_EQ(run.warm.state.elements[0], out->solution.solution.position[0]) << c.name;
  }
}

// A previous candidate fitted on the first selection is that pass's
// solution: no solve, the warm state left alone. A run left with fewer than
// three observations in the fit ends before any solve or evaluation.
TEST(RejectionPasses, PreviousCandidatesAndTooFewObservations) {
  PassRun first(noisy(scenario(), 6));
  first.rejection.scheme.reset();
  const auto solved = first.go();
  ASSERT_TRUE(solved.has_value()) << solved.error().to_string();

  PassRun reuse(noisy(scenario(), 6));
  std::vector<fit::Weight2> weights = reuse.observations.weights;
  FitCandidate<6> previous = make_fit_candidate(solved->solution, std::move(weights), reuse.run_list);
  const coords::Coordinate start = reuse.warm.state;
  const auto out = reuse.go(std::move(previous));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->passes, 1u);
  EXPECT_EQ(reuse.warm.state, start);
  EXPECT_TRUE(reuse.warm.selection.empty());
  EXPECT_EQ(out->solution.solution.position, solved->solution.solution.position);

  PassRun few(noisy(scenario(), 6));
  std::fill(few.mask.begin() + 2, few.mask.end(), std::uint8_t{0});
  const auto refused = few.go();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "fewer than 3 observations are left in the fit after outlier rejection (2 of 12)");
  EXPECT_TRUE(std::holds_alternative<fit::DetermineError::NoValidObservations>(refused.error().kind));
  EXPECT_EQ(few.evaluations, 0);
  EXPECT_TRUE(few.warm.selection.empty());

  // A staged run counts what it has taken in so far beside all of them.
  PassRun staged(noisy(scenario(), 6));
  staged.run_list = {0, 1, 2, 3, 4};
  staged.mask[1] = staged.mask[3] = staged.mask[4] = 0;
  const auto staged_refused = staged.go();
  ASSERT_FALSE(staged_refused.has_value());
  EXPECT_EQ(staged_refused.error().to_string(),
            "fewer than 3 observations are left in the fit after outlier rejection "
            "(2 of 5 in the fit so far, 12 in all)");
}

// A pass whose solve does not converge ends the run with NotConverged and
// the stalled fit; the warm state follows the solve all the same.
TEST(RejectionPasses, ASolveThatDoesNotConvergeEndsTheRun) {
  PassRun run(noisy(dense_scenario(), 8));
  run.config.max_iterations = 1;
  const auto out = run.go();
  ASSERT_FALSE(out.has_value());
  const auto* e = std::get_if<fit::DetermineError::NotConverged>(&out.error().kind);
  ASSERT_NE(e, nullptr) << out.error().to_string();
  EXPECT_EQ(e->iterations, 1u);
  ASSERT_TRUE(e->stalled.has_value());
  EXPECT_EQ((*e->stalled)->state.x, run.warm.state.elements[0]);
  EXPECT_EQ(run.warm.selection.size(), 48u);

  // A first pass that had a candidate at hand but could not use it (fitted
  // on other observations) reports no stalled fit.
  PassRun first(noisy(scenario(), 6));
  first.rejection.scheme.reset();
  auto solved = first.go();
  ASSERT_TRUE(solved.has_value()) << solved.error().to_string();
  PassRun other(noisy(dense_scenario(), 8));
  other.config.max_iterations = 1;
  const std::vector<std::size_t> fewer(other.run_list.begin(), other.run_list.end() - 1);
  std::vector<fit::Weight2> weights(other.observations.weights.begin(), other.observations.weights.end() - 1);
  const auto refused = other.go(make_fit_candidate(std::move(solved->solution), std::move(weights), fewer));
  ASSERT_FALSE(refused.has_value());
  const auto* bare = std::get_if<fit::DetermineError::NotConverged>(&refused.error().kind);
  ASSERT_NE(bare, nullptr) << refused.error().to_string();
  EXPECT_FALSE(bare->stalled.has_value());
}

// The stalled fit's reduced chi-squares: the cost over 2n + k − N, the finite
// optical chi-squares over 2n − N, the rest of the cost over k; divisors
// below 1 count as 1.
TEST(RejectionPasses, StalledFitsReduceTheirChiSquares) {
  FitSolveOutcome<6> outcome;
  outcome.solution.cost = 30.0;
  outcome.solution.position = {1.0, 2.0, 3.0};
  outcome.solution.velocity = {4.0, 5.0, 6.0};
  outcome.payload.chi2 = {1.0, math::kNaN, 3.0};
  const coords::Coordinate reference = truth_state();
  struct Case {
    std::size_t n, k;
    double reduced, optical;
    std::optional<double> radar;
  };
  for (const Case& c : std::vector<Case>{{5, 2, 30.0 / 6.0, 4.0 / 4.0, 13.0}, {5, 1, 30.0 / 5.0, 4.0 / 4.0, 26.0},
                                          {2, 0, 30.0, 4.0, std::nullopt}}) {
    const fit::DetermineError error = not_converged_error(outcome, reference, c.n, c.k, true);
    const auto& stalled = *std::get<fit::DetermineError::NotConverged>(error.kind).stalled;
    EXPECT_EQ(stalled->reduced_chi2, c.reduced) << c.n;
    EXPECT_EQ(stalled->optical_reduced_chi2, c.optical) << c.n;
    EXPECT_EQ(stalled->radar_reduced_chi2, c.radar) << c.n;
    const auto& f = stalled->state;
    EXPECT_EQ((std::array{f.x, f.y, f.z, f.vx, f.vy, f.vz}), (std::array{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
    EXPECT_EQ(stalled->state.t, reference.t);
  }
  const fit::DetermineError bare = not_converged_error(outcome, reference, 5, 2, false);
  EXPECT_FALSE(std::get<fit::DetermineError::NotConverged>(bare.kind).stalled.has_value());
}

// An excluded observation returns to the fit only when its chi-square lies
// strictly below the return threshold: chi2_base for ADAPTIVE, chi2_rec for
// CMC2003. At the threshold exactly it stays out of the next pass's
// selection; at the double below it, it is in.
TEST(RejectionPasses, AnExcludedObservationReturnsOnlyBelowTheThreshold) {
  using Scheme = RejectionKind::Scheme;
  constexpr std::size_t kOut = 4;
  for (const Scheme scheme : {Scheme::Adaptive, Scheme::Cmc2003}) {
    for (const bool below : {false, true}) {
      // With one pass the run stops on the pass that let it back: no solution
      // was fitted to it, so it stays out, rejected.
      for (const std::uint64_t passes : {1u, 0u}) {
        SCOPED_TRACE(::testing::Message() << (scheme == Scheme::Adaptive ? "adaptive" : "cmc2003")
                                          << (below ? " below" : " at") << " the threshold, max passes " << passes);
        PassRun run(noisy(scenario(), 5));
        run.rejection.max_passes = passes;
        run.rejection.scheme->scheme = scheme;
        // Gates wide enough that no fitted observation leaves.
        run.rejection.scheme->adaptive.chi2_base = 40.0;
        run.rejection.scheme->chi2_rej = 60.0;
        run.rejection.scheme->chi2_rec = 40.0;
        const double threshold = 40.0;
        const double chi2 = below ? std::nextafter(threshold, 0.0) : threshold;
        run.returning = [chi2](const orbits::Orbits&, std::span<const std::size_t> indices)
            -> std::expected<std::vector<double>, fit::DetermineError> {
          return std::vector<double>(indices.size(), chi2);
        };
        run.mask[kOut] = 0;
        const auto out = run.go();
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        const bool in = below && passes > 0;
        EXPECT_EQ(run.mask[kOut], in ? 1 : 0);
        const bool fitted = std::ranges::find(out->selection, kOut) != out->selection.end();
        EXPECT_EQ(fitted, in);
        EXPECT_EQ(out->selection.size(), run.run_list.size() - (in ? 0 : 1));
        for (std::size_t i = 0; i < run.mask.size(); ++i) {
          if (i != kOut) {
            EXPECT_EQ(run.mask[i], 1) << i;
          }
        }
        if (scheme == Scheme::Cmc2003) {
          ASSERT_EQ(out->rejected.contains(kOut), !in);
          if (!in) {
            EXPECT_FALSE(out->rejected.at(kOut).kept);
          }
        }
      }
    }
  }
}

// A gross error in the first observation (the first row of every pass) is
// rejected and reported like any other, under either scheme.
TEST(RejectionPasses, TheFirstObservationIsJudgedLikeTheOthers) {
  using Scheme = RejectionKind::Scheme;
  for (const Scheme scheme : {Scheme::Adaptive, Scheme::Cmc2003}) {
    SCOPED_TRACE(scheme == Scheme::Adaptive ? "adaptive" : "cmc2003");
    OpticalFitInputs in = noisy(scenario(), 7);
    displace(in, 0, 30.0, 0.7);
    PassRun run(std::move(in));
    run.rejection.scheme->scheme = scheme;
    const auto out = run.go();
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(run.mask[0], 0);
    ASSERT_TRUE(out->rejected.contains(0));
    EXPECT_FALSE(out->rejected.at(0).kept);
    EXPECT_EQ(std::ranges::find(out->selection, std::size_t{0}), out->selection.end());
  }
}

// What the end of a run leaves alone: an observation in the last pass's
// selection whose weight the solve refused (fitted by no solution, yet
// never let back in: it keeps its place in the mask and is no rejection),
// one still out (its gate decision stands as it was), and one fitted by the
// last solution. Only an observation the last gate let back in, unfitted, is
// turned out (AnExcludedObservationReturnsOnlyBelowTheThreshold).
TEST(RejectionPasses, TheEndOfARunTurnsOutOnlyUnfittedReturns) {
  using Scheme = RejectionKind::Scheme;
  constexpr std::size_t kUnweighted = 3;
  constexpr std::size_t kOut = 7;
  for (const Scheme scheme : {Scheme::Adaptive, Scheme::Cmc2003}) {
    for (const std::uint64_t passes : {0u, 1u, 4u}) {
      SCOPED_TRACE(::testing::Message() << (scheme == Scheme::Adaptive ? "adaptive" : "cmc2003") << ", max passes "
                                        << passes);
      OpticalFitInputs in = noisy(scenario(), 5);
      in.weights[kUnweighted] = fit::Weight2{};  // no factor: the solve leaves it out
      PassRun run(std::move(in));
      run.rejection.max_passes = passes;
      run.rejection.scheme->scheme = scheme;
      run.rejection.scheme->adaptive.chi2_base = 40.0;
      run.rejection.scheme->chi2_rej = 60.0;
      run.rejection.scheme->chi2_rec = 40.0;
      // kOut asks to return far above any threshold; kUnweighted has no
      // chi-square.
      run.returning = [](const orbits::Orbits&, std::span<const std::size_t> indices)
          -> std::expected<std::vector<double>, fit::DetermineError> {
        std::vector<double> chi2;
        for (const std::size_t i : indices) chi2.push_back(i == kUnweighted ? math::kNaN : 1e4);
        return chi2;
      };
      run.mask[kOut] = 0;
      const auto out = run.go();
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(run.mask[kUnweighted], 1);
      EXPECT_FALSE(out->rejected.contains(kUnweighted));
      EXPECT_EQ(std::ranges::find(out->selection, kUnweighted), out->selection.end());
      EXPECT_EQ(run.mask[kOut], 0);
      EXPECT_EQ(std::ranges::find(out->selection, kOut), out->selection.end());
      for (std::size_t i = 0; i < run.mask.size(); ++i) {
        if (i == kUnweighted || i == kOut) continue;
        EXPECT_EQ(run.mask[i], 1) << i;
        EXPECT_NE(std::ranges::find(out->selection, i), out->selection.end()) << i;
        EXPECT_FALSE(out->rejected.contains(i)) << i;
      }
      for (std::size_t k = 0; k < out->decisions.size(); ++k) {
        const std::size_t i = out->decision_indices[k];
        if (i == kOut) {
          EXPECT_FALSE(out->decisions[k].kept);
          EXPECT_EQ(out->decisions[k].chi2, 1e4);
        } else {
          EXPECT_TRUE(out->decisions[k].kept) << i;
        }
      }
      if (scheme == Scheme::Cmc2003) {
        ASSERT_TRUE(out->rejected.contains(kOut));
        EXPECT_EQ(out->rejected.at(kOut).chi2, 1e4);
      }
    }
  }
}

// The running map loses the observations now in the fit and takes every
// decision of the pass over its own.
TEST(RejectionPasses, MergedDecisionsFollowTheMask) {
  const auto decision = [](double chi2) {
    fit::RejectionDecision d;
    d.chi2 = chi2;
    d.kept = false;
    return d;
  };
  RejectionMap running{{0, decision(10.0)}, {1, decision(11.0)}, {2, decision(12.0)}};
  RejectionMap pass{{2, decision(22.0)}, {3, decision(23.0)}};
  const std::vector<std::uint8_t> mask{1, 0, 0, 0};
  merge_rejection_decisions(running, pass, mask);
  ASSERT_EQ(running.size(), 3u);
  EXPECT_EQ(running.at(1).chi2, 11.0);
  EXPECT_EQ(running.at(2).chi2, 22.0);
  EXPECT_EQ(running.at(3).chi2, 23.0);
  RejectionMap beyond{{7, decision(1.0)}};
  EXPECT_THROW(merge_rejection_decisions(beyond, {}, mask), InternalFault);
}

// A context without any one of its parts, or laid out for another width, is
// the caller's fault, found before anything is evaluated.
TEST(RejectionPasses, AnIncompleteContextIsAnInternalFault) {
  const orbits::Orbits none = *orbits::Orbits::new_({}, {});
  const std::function<void(RejectionFitContext<6>&)> breaks[] = {
      [](RejectionFitContext<6>& c) { c.orbit = nullptr; },
      [&](RejectionFitContext<6>& c) { c.orbit = &none; },
      [](RejectionFitContext<6>& c) { c.observations = nullptr; },
      [](RejectionFitContext<6>& c) { c.data = nullptr; },
      [](RejectionFitContext<6>& c) { c.config = nullptr; },
      [](RejectionFitContext<6>& c) { c.chi2_of = nullptr; },
      [](RejectionFitContext<6>& c) { c.layout.width = 7; },
  };
  for (std::size_t k = 0; k < std::size(breaks); ++k) {
    PassRun run(noisy(dense_scenario(), 0));
    run.alter = breaks[k];
    EXPECT_THROW((void)run.go(), InternalFault) << "break " << k;
    EXPECT_EQ(run.evaluations, 0) << "break " << k;
  }
  PassRun whole(noisy(dense_scenario(), 0));
  whole.alter = [](RejectionFitContext<6>&) {};
  EXPECT_TRUE(whole.go().has_value());
}

// The returning chi-square is asked of indices into every list of the
// observations: with any one list a row short, its last index alone, or
// after the others, is the caller's fault; on the full lists it is answered.
TEST(RejectionPasses, ReturningChiSquareIndexPastAnyListIsAnInternalFault) {
  const OpticalFitInputs full = noisy(dense_scenario(), 0);
  const orbits::Orbits orbit = ephemerides::testing::table({"fit"}, {reference_orbit().coordinates()[0]});
  const ODConfig config = approximate_config();
  const std::size_t last = full.ra.size() - 1;
  const std::function<void(OpticalFitInputs&)> shorten[] = {
      [](OpticalFitInputs& o) { o.observers.pop_back(); },
      [](OpticalFitInputs& o) { o.ra.pop_back(); },
      [](OpticalFitInputs& o) { o.dec.pop_back(); },
      [](OpticalFitInputs& o) { o.weights.pop_back(); },
  };
  const std::vector<std::size_t> alone = {last}, after = {0, 1, last};
  for (std::size_t k = 0; k < std::size(shorten); ++k) {
    OpticalFitInputs obs = full;
    shorten[k](obs);
    EXPECT_THROW((void)returning_chi2_of(orbit, obs, alone, data(), config), InternalFault) << "list " << k;
    EXPECT_THROW((void)returning_chi2_of(orbit, obs, after, data(), config), InternalFault) << "list " << k;
  }
  const auto got = returning_chi2_of(orbit, full, after, data(), config);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->size(), after.size());
}

}  // namespace
}  // namespace korvanis::od
