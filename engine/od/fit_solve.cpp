/*
 * Screens the optical observations of an orbit fit, hands the usable ones to a propagating
 * evaluator, and runs either the plain damped solve or the solve with station biases. Both solvers
 * drive the same evaluator, whose committed evaluation becomes the delivered payload, so it is
 * taken only after the solve has ended. With biases, an adapter turns each committed evaluation
 * into Schur rows and remembers the nuisance partials. Those partials later serve to subtract the
 * solved biases from the payload. Expected failures come back as errors, while broken caller
 * contracts raise a fault.
 */
#include "od/fit_solve.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>
#include <utility>

#include "fit/schur_solve.h"
#include "math/chi_square.h"
#include "od/solver_knobs.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

using fit::DetermineError;

// The station-bias models as the Schur solve reads them: each optical
// observation's rows from the evaluator's exact evaluation at x, committed
// there, with the models' partials placed in the nuisance columns.
template <std::size_t N>
class NuisanceSchurSource final : public fit::SchurSource<N> {
 public:
  // The evaluator, models and layout are held by reference and must outlive this object. Station
  // codes are copied once in observer order, so stations_[i] belongs to row i of every later
  // payload.
  NuisanceSchurSource(FitEvaluator<N>& evaluator, const fit::NuisanceModels& models, const fit::NuisanceLayout& layout)
      : evaluator_(evaluator), models_(models), layout_(layout) {
    for (const auto& request : evaluator.optical().observers) stations_.push_back(request.code_text());
  }

  // Each observation's nuisance partials, as the last evaluation placed them.
  const std::vector<std::vector<fit::NuisancePartial>>& partials() const { return partials_; }

  // Evaluates at x, commits that point, and builds one Schur row set per optical observation. If
  // the evaluation fails, the error returns before anything is committed here and the stored
  // partials stay as they were.
  std::expected<std::vector<fit::SchurObservation<N>>, DetermineError> evaluate(const math::Vector<N>& x) override {
    auto staged = evaluator_.evaluate_exact(x);
    if (!staged) return std::unexpected(std::move(staged.error()));
    // Copied so that the rates no longer depend on the staged evaluation once the next statement
    // commits it.
    const std::vector<std::array<double, 2>> rates = (*staged)->optical_rates;
    // The commit has to come before committed_payload is read, or the rows would not belong to x.
    evaluator_.on_step_accepted(x);
    const fit::OpticalAssembly<N>& payload = *evaluator_.committed_payload();
    const OpticalFitInputs& optical = evaluator_.optical();
    std::vector<fit::SchurObservation<N>> out(payload.residuals.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      fit::SchurObservation<N>& o = out[i];
      o.r = payload.residuals[i];
      o.w = optical.weights[i];
      // The flat Jacobian holds the RA row first and the Dec row after it: for N = 6, entries 0 to
      // 5 and 6 to 11.
      for (std::size_t k = 0; k < N; ++k) {
        o.j[k] = payload.rows[i][0][k];
        o.j[N + k] = payload.rows[i][1][k];
      }
      o.k = payload.considered[i];
      o.chi2 = payload.chi2[i];
      // Rates count only as a pair. If either is not finite, both are passed as zero with the flag
      // false, so that a model can tell them from a measured zero.
      const bool has_rates = std::isfinite(rates[i][0]) && std::isfinite(rates[i][1]);
      const fit::ObservationNuisanceContext context{has_rates, has_rates ? rates[i][0] : 0.0,
                                                    has_rates ? rates[i][1] : 0.0, stations_[i]};
      for (std::size_t m = 0; m < models_.size(); ++m) {
        const auto partials = models_[m]->observation_partials(context);
        // A model may have nothing to say about an observation, which then gets no column from it.
        if (!partials) continue;
        // The station index and the column count come from the model and are checked before they
        // index the layout and the fixed-size partial arrays.
        if (partials->station_index >= layout_.places[m].size() || partials->count > fit::NuisancePartials::kMaxColumns) {
          fault("nuisance partials name a station outside the model");
        }
        const fit::StationPlace& place = layout_.places[m][partials->station_index];
        // The global column is the group's first column, plus the station's offset in the group,
        // plus the model's local column: 4 + 2 + 1 = 7.
        const std::uint64_t first = layout_.groups[place.group].first_column + place.offset;
        for (std::size_t t = 0; t < partials->count; ++t) {
          o.partials.push_back(
              fit::NuisancePartial{first + partials->local_columns[t], partials->ra[t], partials->dec[t]});
        }
      }
    }
    // Replaced on each successful evaluation, so partials() matches the latest committed point.
    // The lists are copied because the rows themselves go to the solver.
    partials_.clear();
    for (const fit::SchurObservation<N>& o : out) partials_.push_back(o.partials);
    return out;
  }

 private:
  std::vector<std::vector<fit::NuisancePartial>> partials_;
  FitEvaluator<N>& evaluator_;
  const fit::NuisanceModels& models_;
  const fit::NuisanceLayout& layout_;
  std::vector<std::string> stations_;
};

// The model is observed = predicted + p·b: the residuals that the rejection
// gates and the statistics judge are those with the solved biases taken out,
// else an orbit that trades a common bias of all stations against its own
// shift would be judged on offsets the fit has explained.
template <std::size_t N>
void remove_biases(fit::OpticalAssembly<N>& payload, const std::vector<std::vector<fit::NuisancePartial>>& partials,
                   const std::vector<double>& b, std::span<const fit::Weight2> weights) {
  for (std::size_t i = 0; i < payload.residuals.size() && i < partials.size(); ++i) {
    // An observation that no model touches keeps its residual, chi-square and probability
    // unchanged.
    if (partials[i].empty()) continue;
    fit::Residual2& r = payload.residuals[i];
    for (const fit::NuisancePartial& p : partials[i]) {
      // The column comes from the layout and the values from the solver; a mismatch would read
      // past the end of b.
      if (p.column >= b.size()) fault("remove_biases: a nuisance column beyond the solved values");
      r[0] -= p.p_ra * b[p.column];
      r[1] -= p.p_dec * b[p.column];
    }
    // The record repeats the residual and chi-square of the payload, so both places must be
    // updated together.
    fit::OpticalResidualRecord& rec = payload.records[i];
    rec.ra_residual = r[0];
    rec.dec_residual = r[1];
    // A chi-square that was not finite stays so, rather than turning into a number after the
    // subtraction.
    if (!std::isfinite(payload.chi2[i])) continue;
    const fit::Weight2& w = weights[i];
    // The quadratic form of the residual with the row-major 2x2 weight. For residual (1, 2) and
    // weight (4, 0, 0, 1) it is 1·4 + 2·2 = 8, judged with two degrees of freedom.
    const double chi2 = r[0] * (w[0] * r[0] + w[1] * r[1]) + r[1] * (w[2] * r[0] + w[3] * r[1]);
    payload.chi2[i] = chi2;
    rec.chi2 = chi2;
    rec.probability = math::chi_square_survival(2, chi2);
  }
}

// The group blocks and their prior precisions; none when a model gives no
// usable prior (no prior, or one whose shape differs from its blocks).
std::optional<fit::SchurNuisanceBlock> schur_block(const fit::NuisanceModels& models, const fit::NuisanceLayout& layout) {
  fit::SchurNuisanceBlock block;
  // Each group starts with a square matrix of zeros, so entries that no prior fills, such as those
  // between different stations' blocks, remain zero.
  for (const fit::NuisanceGroup& g : layout.groups) {
    block.group_sizes.push_back(g.count);
    block.group_priors.emplace_back(g.count * g.count, 0.0);
  }
  for (std::size_t m = 0; m < models.size(); ++m) {
    const std::vector<std::uint64_t> sizes = models[m]->block_sizes();
    const fit::PriorPrecision prior = models[m]->prior_precision();
    // Maps a station's local entry to the row-major group matrix. In a group of 3 columns with
    // offset 1, local (0, 1) lands at 1·3 + 1 + 1 = 5.
    const auto add = [&](std::size_t station, std::size_t i, std::size_t j, double v) {
      const fit::StationPlace& place = layout.places[m][station];
      const std::uint64_t side = layout.groups[place.group].count;
      block.group_priors[place.group][(place.offset + i) * side + place.offset + j] += v;
    };
    if (const auto* d = std::get_if<fit::PriorPrecision::Diagonal>(&prior.kind)) {
      // The values run station after station through one counter, so their number must match
      // before the loop starts. With block sizes 2 and 1, the third value belongs to the second
      // station.
      if (d->values.size() != models[m]->n_params()) return std::nullopt;
      std::size_t p = 0;
      for (std::size_t s = 0; s < sizes.size(); ++s) {
        for (std::size_t i = 0; i < sizes[s]; ++i) add(s, i, i, d->values[p++]);
      }
    } else if (const auto* b = std::get_if<fit::PriorPrecision::DenseBlocks>(&prior.kind)) {
      if (b->blocks.size() != sizes.size()) return std::nullopt;
      for (std::size_t s = 0; s < sizes.size(); ++s) {
        const fit::DenseMatrix& a = b->blocks[s];
        // The stored data length is checked as well as the stated shape, since the loops below
        // read every entry.
        if (a.rows != sizes[s] || a.cols != sizes[s] || a.data.size() != a.rows * a.cols) return std::nullopt;
        for (std::size_t i = 0; i < a.rows; ++i) {
          for (std::size_t j = 0; j < a.cols; ++j) add(s, i, j, a.at(i, j));
        }
      }
    } else {
      // The caller turns this empty result into a singular normal matrix error, so no bias solve
      // is started.
      return std::nullopt;
    }
  }
  return block;
}

// Each model's estimates from the nuisance values and group covariances, merged by station.
std::optional<std::vector<fit::StationBiasEstimate>> station_estimates(
    const fit::NuisanceModels& models, const fit::NuisanceLayout& layout, const std::vector<double>& b,
    const std::vector<std::vector<double>>& covariances) {
  // Reverses the mapping of schur_block: each station's values and covariance block are cut out of
  // the group by the same offsets. Covariances between stations that share a group are not passed
  // on to the models.
  std::vector<fit::StationBiasEstimate> all;
  for (std::size_t m = 0; m < models.size(); ++m) {
    const std::vector<std::uint64_t> sizes = models[m]->block_sizes();
    std::vector<double> values;
    std::vector<fit::DenseMatrix> blocks;
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      const fit::StationPlace& place = layout.places[m][s];
      const fit::NuisanceGroup& group = layout.groups[place.group];
      fit::DenseMatrix block = fit::DenseMatrix::zeros(sizes[s], sizes[s]);
      for (std::size_t i = 0; i < sizes[s]; ++i) {
        values.push_back(b[group.first_column + place.offset + i]);
        for (std::size_t j = 0; j < sizes[s]; ++j) {
          // Must use the same row-major index as the priors in schur_block, or variances would go
          // to the wrong parameters.
          block.at(i, j) = covariances[place.group][(place.offset + i) * group.count + place.offset + j];
        }
      }
      blocks.push_back(std::move(block));
    }
    auto estimates = models[m]->estimates(values, blocks);
    all.insert(all.end(), std::make_move_iterator(estimates.begin()), std::make_move_iterator(estimates.end()));
  }
  auto merged = fit::merge_station_bias_estimates(std::move(all));
  // An empty list is reported as no estimates at all, so a present result has at least one entry.
  if (merged.empty()) return std::nullopt;
  return merged;
}

}  // namespace

// Checks run from the cheapest to the costly, and no propagating evaluator is built until the
// knobs, radar inputs and optical weights have passed. The inputs are taken by value, which lets
// the seed be moved out.
template <std::size_t N>
std::expected<FitSolveOutcome<N>, DetermineError> lm_solve(FitSolveInputs<N> in) {
  if (!in.reference || !in.data || !in.config) fault("lm_solve: missing reference, data or configuration");
  const ODConfig& config = *in.config;
  if (auto bad = validate_solver_knobs(config)) return std::unexpected(std::move(*bad));
  const bool nuisance = in.nuisance && !in.nuisance->empty();
  if (nuisance && !in.radar.requests.empty()) {
    return std::unexpected(fit::classify_coverage_failure(kRadarWithNuisanceText));
  }
  if (auto refused = fit::check_radar_inputs(in.radar)) return std::unexpected(std::move(*refused));

  // Optical observations enter with a usable weight or not at all.
  if (in.optical.observers.size() != in.optical.weights.size() || in.optical.ra.size() != in.optical.weights.size() ||
      in.optical.dec.size() != in.optical.weights.size()) {
    fault("lm_solve: the optical inputs differ in length");
  }
  FitSolveOutcome<N> out;
  fit::OpticalWeightScreen screen = fit::screen_optical_weights(in.optical.weights);
  OpticalFitInputs kept;
  // Survivors are packed together, so positions shift. If input 2 of 0 to 3 is excluded, kept is
  // 0, 1, 3 and payload row 2 belongs to input 3; out.kept is what leads back to the inputs.
  for (const std::size_t i : screen.kept) {
    kept.observers.push_back(in.optical.observers[i]);
    kept.ra.push_back(in.optical.ra[i]);
    kept.dec.push_back(in.optical.dec[i]);
    kept.weights.push_back(in.optical.weights[i]);
  }
  // Moved only after the loop above has finished reading the indices.
  out.kept = std::move(screen.kept);
  out.excluded = std::move(screen.excluded);
  // Radar measurements alone are enough to go on. Otherwise a fit without input gets the bare
  // error, and one whose weights all failed gets the count and the first reason as an example.
  if (kept.observers.empty() && in.radar.requests.empty()) {
    if (out.excluded.empty()) return std::unexpected(DetermineError::NoValidObservations{});
    const fit::RejectionReason& first = out.excluded.front().reason;
    return std::unexpected(DetermineError::NoValidObservations{text::fill(
        "none of the {} observations can be weighted: {}{}{}", text::integer(out.excluded.size()), first.name(),
        first.detail.empty() ? "" : ": ", first.detail)});
  }

  const coords::Coordinate& ref = in.reference->coordinates()[0];
  fit::LmInputs<N> lm;
  lm.config = solver_config(config);
  lm.r_ref = {ref.elements[0], ref.elements[1], ref.elements[2]};
  lm.v_ref = {ref.elements[3], ref.elements[4], ref.elements[5]};
  lm.layout = in.layout;
  lm.base = in.base;
  lm.prior = in.prior;
  // The count has to be read here, before kept is moved into the setup below.
  lm.n_optical = kept.observers.size();
  lm.n_radar = in.radar.requests.size();
  lm.stall_gate = stall_gate(config);

  EvaluatorSetup<N> setup;
  setup.reference = in.reference;
  setup.layout = in.layout;
  setup.optical = std::move(kept);
  // The factors come from the same screening as the kept list, and the two must stay together in
  // the evaluator.
  setup.factors = std::move(screen.factors);
  setup.radar = in.radar;  // the evaluator's own copy
  setup.data = in.data;
  setup.settings = propagation_settings(config);
  setup.policy = config.linear_cache_policy;
  setup.seed = std::move(in.seed);
  setup.prebuilt = config.shared_force_model;

  // The body moves setup and out away, so it can run only once.
  return fit::guarded_solve<FitSolveOutcome<N>>([&]() -> std::expected<FitSolveOutcome<N>, DetermineError> {
    FitEvaluator<N> evaluator(std::move(setup));
    if (nuisance) {
      const fit::NuisanceLayout layout = fit::nuisance_layout(*in.nuisance);
      const auto block = schur_block(*in.nuisance, layout);
      // Checked before any solve, so an unusable prior costs no propagation.
      if (!block) return std::unexpected(DetermineError::SingularNormalMatrix{});
      // The biases are solved from the fit without them: from a raw initial
      // orbit a wide bias prior lets the first steps wander far off.
      math::Vector<N> start{};
      // A plain solve that fails or does not converge is not an error here; the block solve then
      // starts from the zero vector.
      if (auto plain = fit::lm_solve<N>(evaluator, lm); plain && plain->converged) start = plain->x;
      NuisanceSchurSource<N> source(evaluator, *in.nuisance, layout);
      auto solved = fit::nuisance_block_solve<N>(source, *block, lm, start);
      if (!solved) return std::unexpected(std::move(solved.error()));
      out.solution = std::move(solved->solution);
      // Reads the solved values and group covariances through the same layout that placed the
      // columns.
      out.station_biases = station_estimates(*in.nuisance, layout, solved->nuisance, solved->group_covariances);
      auto payload = evaluator.take_committed_payload();
      if (!payload) return std::unexpected(DetermineError::NoValidObservations{});
      // Has to follow the last evaluation, as partials and payload are matched by row index. The
      // weights are those held by the evaluator, already reduced to the kept observations.
      remove_biases<N>(*payload, source.partials(), solved->nuisance, evaluator.optical().weights);
      out.payload = std::move(*payload);
      out.seed = evaluator.take_seed();
      return std::move(out);
    } else {
      auto solved = fit::lm_solve<N>(evaluator, lm);
      if (!solved) return std::unexpected(std::move(solved.error()));
      out.solution = std::move(*solved);
    }
    // Without a committed evaluation there are no residuals to deliver, so the solve ends in an
    // error even though the solver returned a solution.
    auto payload = evaluator.take_committed_payload();
    if (!payload) return std::unexpected(DetermineError::NoValidObservations{});
    out.payload = std::move(*payload);
    out.solution.accepted_moves = nuisance ? out.solution.accepted_moves : evaluator.accepted_moves();
    out.seed = evaluator.take_seed();
    return std::move(out);
  });
}

// The template body lives in this source file, so other files can link only to the widths
// instantiated here. A call with a width not listed, such as 8, compiles but fails at link time.
#define KORVANIS_OD_LM_SOLVE(N) \
  template std::expected<FitSolveOutcome<N>, DetermineError> lm_solve<N>(FitSolveInputs<N>);
KORVANIS_OD_LM_SOLVE(6)
KORVANIS_OD_LM_SOLVE(7)
KORVANIS_OD_LM_SOLVE(9)
KORVANIS_OD_LM_SOLVE(10)
KORVANIS_OD_LM_SOLVE(11)
KORVANIS_OD_LM_SOLVE(12)
KORVANIS_OD_LM_SOLVE(13)
KORVANIS_OD_LM_SOLVE(14)
KORVANIS_OD_LM_SOLVE(15)
KORVANIS_OD_LM_SOLVE(16)
KORVANIS_OD_LM_SOLVE(17)
#undef KORVANIS_OD_LM_SOLVE

}  // namespace korvanis::od
