#include "od/rejection_passes.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "math/constants.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

using fit::DetermineError;

// The solution a pass judges, with the observations it was fitted on: the
// solve's kept positions among `inputs`, so that observation `indices[k]`
// with weight `weights[k]` is entry k of the solution's payload.
template <std::size_t N>
FitCandidate<N> pass_candidate_of(FitSolveOutcome<N> outcome, std::span<const std::size_t> inputs,
                          std::span<const fit::Weight2> weights) {
  FitCandidate<N> s{std::move(outcome), {}, {}};
  for (const std::size_t k : s.solution.kept) {
    if (k >= inputs.size() || k >= weights.size()) fault("fit_with_rejection: a kept position beyond the solve's inputs");
    s.indices.push_back(inputs[k]);
    s.weights.push_back(weights[k]);
  }
  if (s.indices.size() != s.solution.payload.rows.size()) {
    fault("fit_with_rejection: the payload differs from the solve's kept observations");
  }
  return s;
}

// Width 6 carries the frozen linearisation from solve to solve: the slot's
// seed as it is when the selection is the last solve's, restricted to the
// selection's rows when every selected observation was in it, else none.
std::optional<LinearizationSeed> restricted_seed(WarmStart& warm, std::span<const std::size_t> selection) {
  if (std::ranges::equal(selection, warm.selection)) return std::exchange(warm.seed, std::nullopt);
  if (!warm.seed) return std::nullopt;
  LinearizationSeed restricted;
  restricted.reference_position = warm.seed->reference_position;
  restricted.emptied = warm.seed->emptied;
  for (const std::size_t i : selection) {
    const auto at = std::ranges::find(warm.selection, i);
    if (at == warm.selection.end()) return std::nullopt;
    const auto row = static_cast<std::size_t>(at - warm.selection.begin());
    if (row >= warm.seed->rows.size()) return std::nullopt;
    restricted.rows.push_back(warm.seed->rows[row]);
  }
  return restricted;
}

template <std::size_t N>
std::expected<FitSolveOutcome<N>, DetermineError> solve_pass(const RejectionFitContext<N>& context,
                                                                  std::span<const std::size_t> selection,
                                                                  WarmStart& warm) {
  const orbits::Orbits& orbit = *context.orbit;
  const CandidateOrbit start{std::string(orbit.ids()[0]), warm.state, solved_corrections(warm.parameters)};
  // The reference carries the warm corrections in its records, so that the
  // solve's deviations start from them; its base values report them.
  const orbits::Orbits reference = candidate_orbit_table(orbit, context.layout, start);
  const OpticalFitInputs& all = *context.observations;
  FitSolveInputs<N> in;
  in.reference = &reference;
  in.layout = context.layout;
  for (const std::size_t i : selection) {
    in.optical.observers.push_back(all.observers[i]);
    in.optical.ra.push_back(all.ra[i]);
    in.optical.dec.push_back(all.dec[i]);
    in.optical.weights.push_back(all.weights[i]);
  }
  if (context.radar) in.radar = *context.radar;
  in.data = context.data;
  in.config = context.config;
  if constexpr (N == 6) in.seed = restricted_seed(warm, selection);
  in.base = warm.parameters;
  in.nuisance = context.nuisance;
  return lm_solve<N>(std::move(in));
}

// Influence of each fitted observation on the 6×6 state block.
template <std::size_t N>
std::optional<std::vector<fit::ObservationInfluence>> pass_influence(const FitCandidate<N>& s) {
  const fit::OpticalAssembly<N>& payload = s.solution.payload;
  const std::size_t n = s.indices.size();
  std::vector<fit::ObservationRows> h(n);
  math::Matrix<6> a{};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 6; ++c) {
      h[i][c] = payload.rows[i][0][c];
      h[i][6 + c] = payload.rows[i][1][c];
    }
    const math::Matrix<6> info = fit::observation_information(h[i], s.weights[i]);
    for (std::size_t k = 0; k < 36; ++k) a[k] += info[k];
  }
  return fit::influence_diagnostics(h, s.weights, payload.residuals, a);
}

// The run ends on the last pass's solution: an excluded observation that
// its gate let back in was not fitted by that solution, so it stays out,
// rejected as it was (a CMC2003 decision that let it back is turned into a
// rejection), and the mask says so. Otherwise the delivered selection would
// hold observations the orbit was never fitted to.
template <std::size_t N>
void keep_out_unfitted_returns(RejectionFitResult<N>& result, std::span<const std::size_t> run_list,
                               const std::vector<std::uint8_t>& before, std::vector<std::uint8_t>& mask) {
  for (const std::size_t i : run_list) {
    if (before[i] != 0 || mask[i] == 0 || std::ranges::find(result.selection, i) != result.selection.end()) continue;
    mask[i] = 0;
    if (result.rejected.contains(i)) continue;
    for (std::size_t k = 0; k < result.decision_indices.size() && k < result.decisions.size(); ++k) {
      if (result.decision_indices[k] != i) continue;
      fit::RejectionDecision& d = result.decisions[k];
      d.kept = false;
      d.reason = fit::RejectionReason{fit::RejectionReason::Kind::Cmc2003, {}};
      result.rejected.insert_or_assign(i, d);
    }
  }
}

}  // namespace

PassLimit::PassLimit(std::uint64_t max_passes, std::vector<std::uint8_t> start)
    : last_pass_(std::min(max_passes, kMaxRejectionPasses - 1)) {
  seen_.push_back(std::move(start));
}

bool PassLimit::stop_after(std::uint64_t pass, std::vector<std::uint8_t> mask) {
  if (pass >= last_pass_) return true;
  if (std::ranges::find(seen_, mask) != seen_.end()) return true;
  seen_.push_back(std::move(mask));
  return false;
}

template <std::size_t N>
DetermineError not_converged_error(const FitSolveOutcome<N>& outcome, const coords::Coordinate& reference,
                                   std::size_t n_optical, std::size_t n_radar, bool with_stalled) {
  const fit::LmSolution<N>& s = outcome.solution;
  DetermineError::NotConverged e{s.iterations, s.update_norm, s.stop, s.gn_step_qnorm, std::nullopt};
  if (!with_stalled) return DetermineError(std::move(e));
  fit::StalledFit f;
  f.state = coords::CartesianCoordinates<double>{reference.t,        s.position[0], s.position[1], s.position[2],
                                                 s.velocity[0],      s.velocity[1], s.velocity[2], reference.frame,
                                                 reference.origin};
  f.state_cov = s.state_covariance;
  const auto divisor = [](std::size_t rows) { return rows > N ? static_cast<double>(rows - N) : 1.0; };
  double optical = -0.0;
  for (const double c : outcome.payload.chi2) {
    if (std::isfinite(c)) optical += c;
  }
  f.reduced_chi2 = s.cost / divisor(2 * n_optical + n_radar);
  f.optical_reduced_chi2 = optical / divisor(2 * n_optical);
  // Without a prior the cost is the optical chi-square plus the radar one.
  if (n_radar > 0) f.radar_reduced_chi2 = std::max(s.cost - optical, 0.0) / static_cast<double>(n_radar);
  e.stalled = fit::Box<fit::StalledFit>(std::move(f));
  return DetermineError(std::move(e));
}

void merge_rejection_decisions(RejectionMap& running, RejectionMap pass, std::span<const std::uint8_t> mask) {
  for (auto it = running.begin(); it != running.end();) {
    if (it->first >= mask.size()) fault("merge_rejection_decisions: a decision beyond the inclusion mask");
    it = mask[it->first] == 1 ? running.erase(it) : std::next(it);
  }
  for (auto& [index, decision] : pass) running.insert_or_assign(index, std::move(decision));
}

template <std::size_t N>
std::expected<RejectionFitResult<N>, DetermineError> fit_with_rejection(const RejectionFitContext<N>& context,
                                                                        std::span<const std::size_t> run_list,
                                                                        std::vector<std::uint8_t>& mask,
                                                                        WarmStart& warm,
                                                                        std::optional<FitCandidate<N>> previous) {
  if (!context.orbit || context.orbit->empty() || !context.observations || !context.data || !context.config ||
      !context.chi2_of) {
    fault("fit_with_rejection: missing orbit, observations, data, configuration or evaluation");
  }
  if (context.layout.width != N) fault("fit_with_rejection: the layout's width differs from the solved width");
  const OpticalFitInputs& all = *context.observations;
  for (const std::size_t i : run_list) {
    if (i >= mask.size() || i >= all.weights.size() || i >= all.observers.size() || i >= all.ra.size() ||
        i >= all.dec.size()) {
      fault("fit_with_rejection: a run-list index beyond the observations or the mask");
    }
  }
  const std::size_t n_radar = context.radar ? context.radar->requests.size() : 0;
  std::unordered_map<std::size_t, std::size_t> position;  // of each index in the run list
  for (std::size_t k = 0; k < run_list.size(); ++k) position.emplace(run_list[k], k);
  const auto run_mask = [&] {
    std::vector<std::uint8_t> m;
    m.reserve(run_list.size());
    for (const std::size_t i : run_list) m.push_back(mask[i]);
    return m;
  };

  RejectionFitResult<N> result;
  PassLimit limit(context.rejection.max_passes, run_mask());
  const bool had_previous = previous.has_value();
  for (std::uint64_t p = 0;; ++p) {
    // 1. Selection.
    std::vector<std::size_t> selection;
    for (const std::size_t i : run_list) {
      if (mask[i] != 0) selection.push_back(i);
    }
    if (selection.size() < 3) {
      // A staged fit runs over the observations it has taken in so far: the
      // count says so, beside all of them.
      const std::string counts =
          run_list.size() < mask.size()
              ? text::fill("{} of {} in the fit so far, {} in all", text::integer(selection.size()),
                           text::integer(run_list.size()), text::integer(mask.size()))
              : text::fill("{} of {}", text::integer(selection.size()), text::integer(run_list.size()));
      return std::unexpected(DetermineError::NoValidObservations{
          text::fill("fewer than 3 observations are left in the fit after outlier rejection ({})", counts)});
    }

    // 2. Solution: the previous candidate once, when fitted on this very selection.
    FitCandidate<N> pass;
    if (p == 0 && previous && std::ranges::equal(previous->indices, selection)) {
      pass = pass_candidate_of(std::move(previous->solution), previous->indices, previous->weights);
    } else {
      auto solved = solve_pass(context, selection, warm);
      if (!solved) return std::unexpected(std::move(solved.error()));
      std::vector<fit::Weight2> weights;
      for (const std::size_t i : selection) weights.push_back(all.weights[i]);
      pass = pass_candidate_of(std::move(*solved), selection, weights);
      const fit::LmSolution<N>& s = pass.solution.solution;
      for (std::size_t i = 0; i < 3; ++i) {
        warm.state.elements[i] = s.position[i];
        warm.state.elements[3 + i] = s.velocity[i];
      }
      warm.state.covariance = s.state_covariance;
      warm.parameters = s.parameters;
      warm.seed = std::move(pass.solution.seed);
      pass.solution.seed.reset();
      warm.selection = pass.indices;
      warm.station_biases = pass.solution.station_biases;
      if (!s.converged) {
        // A first pass that had a candidate at hand but could not use it
        // reports no stalled fit.
        return std::unexpected(
            not_converged_error(pass.solution, warm.state, pass.indices.size(), n_radar, !(p == 0 && had_previous)));
      }
    }
    previous.reset();

    // 3, 4. Information and influence of each fitted observation.
    auto influence = pass_influence(pass);
    if (!influence) return std::unexpected(DetermineError::SingularNormalMatrix{});

    const auto record = [&](std::vector<fit::RejectionDecision> decisions, std::vector<std::size_t> indices,
                            bool cmc2003) {
      result.solution = std::move(pass.solution);
      result.influence = std::move(*influence);
      result.decisions = std::move(decisions);
      result.decision_indices = std::move(indices);
      result.selection = std::move(pass.indices);
      result.decisions_cover_run_list = cmc2003;
      result.passes = p + 1;
    };

    // 5. Without a gate the solve is the run.
    if (!context.rejection.scheme) {
      record({}, pass.indices, false);
      return result;
    }
    const RejectionKind& scheme = *context.rejection.scheme;

    // 6, 7. The excluded observations, evaluated against this solution's orbit
    //       and weighed with its covariance, the fitted ones keeping their own
    //       chi-squares.
    const std::vector<std::uint8_t> old_mask = mask;
    std::vector<std::size_t> excluded;
    for (const std::size_t i : run_list) {
      if (mask[i] == 0) excluded.push_back(i);
    }
    std::vector<double> excluded_chi2;
    if (!excluded.empty()) {
      const CandidateOrbit judged =
          candidate_orbit_of(std::string(context.orbit->ids()[0]), warm.state, pass.solution.solution);
      auto chi2 = context.chi2_of(candidate_orbit_table(*context.orbit, context.layout, judged), excluded);
      if (!chi2) return std::unexpected(std::move(chi2.error()));
      if (chi2->size() != excluded.size()) fault("fit_with_rejection: one chi-square per excluded observation");
      excluded_chi2 = std::move(*chi2);
    }

    std::vector<fit::RejectionDecision> decisions;
    std::vector<std::size_t> indices;
    if (scheme.scheme == RejectionKind::Scheme::Adaptive) {
      // 8. Excluded observations that fit again return for the next pass;
      //    the fitted ones are judged on their chi-square and information loss.
      for (std::size_t k = 0; k < excluded.size(); ++k) {
        if (excluded_chi2[k] < scheme.adaptive.chi2_base) mask[excluded[k]] = 1;
      }
      decisions = fit::adaptive_rejection_decisions(pass.solution.payload.chi2, *influence, scheme.adaptive);
      fit::reject_only_a_dominant_outlier(decisions, std::vector<bool>(decisions.size(), true));
      indices = pass.indices;
      for (std::size_t k = 0; k < indices.size(); ++k) {
        if (!decisions[k].kept) mask[indices[k]] = 0;
      }
    } else {
      // 9. Every observation of the run list, with hysteresis on its old
      //    state; an observation whose weight the solve refused has no
      //    chi-square (NaN) and keeps its state.
      std::vector<double> chi2(run_list.size(), math::kNaN);
      const std::unique_ptr<bool[]> prev_rejected(new bool[run_list.size()]);
      for (std::size_t k = 0; k < run_list.size(); ++k) prev_rejected[k] = old_mask[run_list[k]] == 0;
      for (std::size_t k = 0; k < pass.indices.size(); ++k) {
        chi2[position.at(pass.indices[k])] = pass.solution.payload.chi2[k];
      }
      for (std::size_t k = 0; k < excluded.size(); ++k) chi2[position.at(excluded[k])] = excluded_chi2[k];
      decisions = fit::cmc2003_rejection_decisions(chi2, std::span<const bool>(prev_rejected.get(), run_list.size()),
                                                   scheme.chi2_rej, scheme.chi2_rec);
      std::vector<bool> fitted(run_list.size(), false);
      for (const std::size_t i : pass.indices) fitted[position.at(i)] = true;
      fit::reject_only_a_dominant_outlier(decisions, fitted);
      indices.assign(run_list.begin(), run_list.end());
      for (std::size_t k = 0; k < indices.size(); ++k) mask[indices[k]] = decisions[k].kept ? 1 : 0;
    }
    for (std::size_t k = 0; k < indices.size(); ++k) {
      if (!decisions[k].kept) {
        result.rejected.insert_or_assign(indices[k], decisions[k]);
      } else {
        result.rejected.erase(indices[k]);
      }
    }

    // 10. Record; stop on the pass limit or on a mask the run has held before.
    const bool cmc2003 = scheme.scheme == RejectionKind::Scheme::Cmc2003;
    const bool stop = limit.stop_after(p, run_mask());
    record(std::move(decisions), std::move(indices), cmc2003);
    if (stop) {
      keep_out_unfitted_returns(result, run_list, old_mask, mask);
      return result;
    }
  }
}

#define KORVANIS_OD_FIT_WITH_REJECTION(N)                                                                      \
  template std::expected<RejectionFitResult<N>, DetermineError> fit_with_rejection<N>(                         \
      const RejectionFitContext<N>&, std::span<const std::size_t>, std::vector<std::uint8_t>&, WarmStart&,     \
      std::optional<FitCandidate<N>>);                                                                         \
  template DetermineError not_converged_error<N>(const FitSolveOutcome<N>&, const coords::Coordinate&,         \
                                                 std::size_t, std::size_t, bool);
KORVANIS_OD_FIT_WITH_REJECTION(6)
KORVANIS_OD_FIT_WITH_REJECTION(7)
KORVANIS_OD_FIT_WITH_REJECTION(9)
KORVANIS_OD_FIT_WITH_REJECTION(10)
KORVANIS_OD_FIT_WITH_REJECTION(11)
KORVANIS_OD_FIT_WITH_REJECTION(12)
KORVANIS_OD_FIT_WITH_REJECTION(13)
KORVANIS_OD_FIT_WITH_REJECTION(14)
KORVANIS_OD_FIT_WITH_REJECTION(15)
KORVANIS_OD_FIT_WITH_REJECTION(16)
KORVANIS_OD_FIT_WITH_REJECTION(17)
#undef KORVANIS_OD_FIT_WITH_REJECTION

}  // namespace korvanis::od
