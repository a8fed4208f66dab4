/*
 * Runs one damped least-squares fit from the reference point to a delivered solution with its
 * covariance. Each iteration tests for convergence, then tries steps with rising damping until one
 * lowers the cost, and the accepted assembly becomes the new model. The evaluation source may
 * answer from a linearisation; such a served model can guide steps, but a stop decided on it is
 * first confirmed by a refresh at the same point. The current point, its assembly, the scale and
 * the cached row factor form one state and must change together: whenever the assembly is
 * replaced, the scaling has to be adopted before the next factor or test.
 */
#include "fit/lm_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "text/fault.h"

namespace korvanis::fit {

namespace {

// Joins several lambdas into one overload set, so std::visit picks the lambda by the alternative's
// type and an unhandled alternative fails to compile.
template <class... F>
struct Visitor : F... {
  using F::operator()...;
};
template <class... F>
Visitor(F...) -> Visitor<F...>;

// The acceleration kernel is written for six parameters alone, so other widths must not even
// compile the call.
constexpr std::size_t kProbeWidth = 6;

// How one solve ended before the common ending: a stop reason, or a failure.
struct Ended {
  StopReason stop = StopReason::Unrecognized{};
  bool converged = false;
};

std::unexpected<DetermineError> fail(SolverError error) {
  return std::unexpected(to_determine_error(std::move(error)));
}

StopReason criterion_reason(Criterion c) {
  switch (c) {
    case Criterion::Gradient: return StopReason::GradientTolerance{};
    case Criterion::Step: return StopReason::StepTolerance{};
    case Criterion::Cost: return StopReason::CostTolerance{};
  }
  return StopReason::Unrecognized{};
}

// Holds the state of a single solve. `run` expects the members at their initial values, so an
// object serves one run, and the source and inputs must outlive it because they are held by
// reference.
template <std::size_t N>
class Solve {
  using Vec = math::Vector<N>;
  using Mat = math::Matrix<N>;

 public:
  Solve(EvaluationSource<N>& source, const LmInputs<N>& in) : src_(source), in_(in), cfg_(in.config) {}

  std::expected<LmSolution<N>, DetermineError> run();

 private:
  // The assembly at x with the prior folded in, or why there is none. A normal
  // system that cannot be used is a broken contract of the source.
  std::expected<FitAssembly<N>, AssemblyError> evaluate(const Vec& x, std::uint64_t iteration,
                                                        std::optional<SolverError>& contract);
  // Maps an evaluation failure at the start or at a refresh.
  SolverError evaluation_failure(AssemblyError error, std::uint64_t iteration, bool refresh);
  // A model refresh at x; returns a met criterion, nothing, or a failure.
  std::expected<std::optional<Criterion>, DetermineError> refresh(std::uint64_t k);
  // Must follow every replacement of cur_: raises the scale from the new normal matrix and drops
  // the factor built from the old rows.
  void adopt_scaling(std::uint64_t k, std::optional<SolverError>& failure);
  const TriangularFactor<N>& factor();
  std::optional<Criterion> test(const std::optional<LastStep>& last) const {
    return convergence_test<N>(cfg_, x_, cur_.cost, cur_.normal, cur_.gradient,
                               cur_.has_square_root ? &cur_.system : nullptr, d_, max_d_, last);
  }
  std::expected<LmSolution<N>, DetermineError> finish(Ended ended, std::uint64_t k,
                                                   std::optional<StopReason> pending);

  EvaluationSource<N>& src_;
  const LmInputs<N>& in_;
  const SolverConfig& cfg_;

  // Null without a prior, otherwise the address of this object's own prior_sym_; a copied object
  // would still point into the one it came from.
  const Mat* precision_ = nullptr;
  Mat prior_sym_{};
  // Square-root rows of the prior, padded to 17 columns. Absent both without a prior and when the
  // decomposition gave nothing; `evaluate` tells the two apart by precision_.
  std::optional<std::vector<math::Vector<17>>> prior_rows_;

  // Offset from the reference, not the state itself; it starts at zero and moves only on an
  // accepted step.
  Vec x_{};
  FitAssembly<N> cur_;
  bool cur_served_ = false;  // the current evaluation came from a linearisation
  Vec d_{};
  double max_d_ = 0.0;
  double mu_ = 0.0;
  // Valid just for the present cur_, d_ and max_d_. Damping is not part of it, so it survives
  // rejected trials.
  std::optional<TriangularFactor<N>> factor_;
  std::optional<LastStep> last_;
  bool accepted_any_ = false;
  double update_norm_ = 0.0;
  std::uint64_t accepted_ = 0;
  std::uint64_t rejected_ = 0;
  std::uint64_t factorisations_ = 0;
};

// Reports trouble in two ways: the returned error for an evaluation that is missing or malformed,
// and `contract` for an unusable normal system. In the second case the returned value still looks
// successful, so callers must check `contract` first.
template <std::size_t N>
std::expected<FitAssembly<N>, AssemblyError> Solve<N>::evaluate(const Vec& x, std::uint64_t iteration,
                                                                std::optional<SolverError>& contract) {
  auto got = src_.assemble_at(x);
  if (!got) return got;
  FitAssembly<N>& a = *got;
  const std::size_t n_res = a.system.rhs.size();
  const std::size_t n_rows = a.system.rows.size();
  // Emptiness is tested before the mismatch, so a source with no residuals but some rows is
  // reported as empty.
  if (n_res == 0) return std::unexpected(AssemblyError::NoResiduals{});
  if (n_res != n_rows) return std::unexpected(AssemblyError::CountMismatch{n_res, n_rows});
  if (!std::isfinite(a.data_cost)) return std::unexpected(AssemblyError::Defect{EvaluationError::Cost{}});
  if (a.data_cost < 0.0) return std::unexpected(AssemblyError::Defect{EvaluationError::NegativeCost{a.data_cost}});
  for (std::size_t i = 0; i < n_res; ++i) {
    if (!std::isfinite(a.system.rhs[i])) return std::unexpected(AssemblyError::Defect{EvaluationError::Residual{i}});
  }
  for (std::size_t i = 0; i < n_rows; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      if (!std::isfinite(a.system.rows[i][j])) {
        return std::unexpected(AssemblyError::Defect{EvaluationError::JacobianEntry{i, j}});
      }
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      if (!std::isfinite(a.normal[i * N + j])) contract = SolverError::InvalidSystem{iteration, NormalSystemError::NonFiniteNormal{i, j}};
      if (contract) return got;
    }
    if (!std::isfinite(a.gradient[i])) contract = SolverError::InvalidSystem{iteration, NormalSystemError::NonFiniteRhs{i}};
    else if (a.normal[i * N + i] < 0.0)
      contract = SolverError::InvalidSystem{iteration, NormalSystemError::NegativeDiagonal{i, a.normal[i * N + i]}};
    if (contract) return got;
  }

  // Taken before the prior is folded in. The row count later marks where data rows end and prior
  // rows begin, and the data-only matrix is what the solution delivers.
  a.data_rows = n_rows;
  a.data_normal = a.normal;
  a.cost = a.data_cost;
  if (precision_) {
    const Mat& p = *precision_;
    // Adds xᵀPx to the cost, P to the normal matrix and −Px to the descent vector. In one
    // dimension with P = 4 and x = 0.5, these are +1, +4 and −2.
    a.cost += prior_penalty<N>(x, precision_);
    for (std::size_t i = 0; i < N; ++i) {
      double px = 0.0;
      for (std::size_t j = 0; j < N; ++j) {
        a.normal[i * N + j] += p[i * N + j];
        px += p[i * N + j] * x[j];
      }
      a.gradient[i] -= px;
    }
    if (!prior_rows_) {
      // Without the prior's rows the system would describe the data alone and disagree with the
      // cost, so it is marked unusable. The trial loop then ends the solve.
      a.has_square_root = false;
    } else {
      for (const auto& row17 : *prior_rows_) {
        Vec row{};
        double value = 0.0;
        for (std::size_t j = 0; j < N; ++j) {
          row[j] = row17[j];
          value += row17[j] * x[j];
        }
        // Prior rows go behind the data rows, with the negated value as right-hand side, the same
        // sign convention as −r for data.
        a.system.rows.push_back(row);
        a.system.rhs.push_back(-value);
      }
    }
  }
  return got;
}

template <std::size_t N>
SolverError Solve<N>::evaluation_failure(AssemblyError error, std::uint64_t iteration, bool refresh) {
  using S = SolverError;
  return std::visit(Visitor{
                        [&](AssemblyError::Determination& e) -> S {
                          // Only this alternative depends on the caller: a failed first evaluation
                          // and a failed refresh carry different errors.
                          if (refresh) return S::ModelRefreshFailed{iteration, std::move(e.error)};
                          return S::InitialEvaluationFailed{std::move(e.error)};
                        },
                        [&](AssemblyError::Defect& e) -> S { return S::InvalidEvaluation{iteration, e.defect}; },
                        [&](AssemblyError::NoResiduals&) -> S { return S::EmptyResiduals{iteration}; },
                        [&](AssemblyError::CountMismatch& e) -> S {
                          return S::DimensionMismatch{iteration, e.residuals, e.jacobian};
                        },
                    },
                    error.kind);
}

template <std::size_t N>
void Solve<N>::adopt_scaling(std::uint64_t k, std::optional<SolverError>& failure) {
  max_d_ = update_scaling<N>(d_, cur_.normal);
  factor_.reset();
  // A zero maximum means no column carries information, and the effective scale would be a
  // division by zero.
  if (max_d_ == 0.0) failure = SolverError::ZeroDampingDiagonal{k};
}

template <std::size_t N>
const TriangularFactor<N>& Solve<N>::factor() {
  if (!factor_) {
    // Built on first use after a scaling change; further trials at the same point change only μ
    // and reuse it.
    factor_ = factor_rows<N>(cur_.system, d_, max_d_);
    ++factorisations_;
  }
  return *factor_;
}

template <std::size_t N>
std::expected<std::optional<Criterion>, DetermineError> Solve<N>::refresh(std::uint64_t k) {
  std::optional<SolverError> contract;
  auto a = evaluate(x_, k, contract);
  if (contract) return fail(std::move(*contract));
  if (!a) return fail(evaluation_failure(std::move(a.error()), k, true));
  cur_ = std::move(*a);
  cur_served_ = src_.last_assembly_served();
  // The refresh exists to replace a served model. If the source serves again, failing here
  // prevents delivering, or looping on, an inexact one.
  if (cur_served_) return fail(SolverError::InexactAssemblyPersisted{k});
  std::optional<SolverError> failure;
  adopt_scaling(k, failure);
  if (failure) return fail(std::move(*failure));
  src_.on_step_accepted(x_);
  // The remembered step was judged against the replaced model, so it is forgotten; the cost test
  // therefore cannot fire straight after a refresh.
  last_.reset();
  return test(std::nullopt);
}

template <std::size_t N>
std::expected<LmSolution<N>, DetermineError> Solve<N>::run() {
  using S = SolverError;
  if (auto bad = cfg_.validate()) return fail(S::InvalidConfig{*bad});
  if (in_.layout.width != N) fault("lm_solve: the parameter layout's width differs from the solved width");

  if (in_.prior) {
    const Mat& p = in_.prior->precision;
    for (std::size_t r = 0; r < N; ++r) {
      for (std::size_t c = 0; c < N; ++c) {
        if (!std::isfinite(p[r * N + c])) return fail(S::InvalidPrior{PriorError::NonFiniteCovarianceInv{r, c}});
      }
      if (p[r * N + r] < 0.0) return fail(S::InvalidPrior{PriorError::NegativeDiagonal{r, p[r * N + r]}});
    }
    // Checks run on the matrix as given; from here on its symmetrised form is used for cost,
    // gradient and rows alike.
    prior_sym_ = symmetrize_normal_matrix<N>(p);
    precision_ = &prior_sym_;
    // Zero padding lets one 17-wide decomposition serve each solved width, which also means N
    // cannot exceed 17.
    math::Matrix<17> padded{};
    for (std::size_t r = 0; r < N; ++r) {
      for (std::size_t c = 0; c < N; ++c) padded[r * 17 + c] = prior_sym_[r * N + c];
    }
    prior_rows_ = math::symmetric_eigen_17x17(padded);
  }

  // Start.
  {
    std::optional<SolverError> contract;
    auto a = evaluate(x_, 0, contract);
    if (contract) return fail(std::move(*contract));
    if (!a) return fail(evaluation_failure(std::move(a.error()), 0, false));
    cur_ = std::move(*a);
    // A served first assembly is accepted as a start; the loop refreshes it before any stop relies
    // on it.
    cur_served_ = src_.last_assembly_served();
  }
  std::optional<SolverError> failure;
  adopt_scaling(0, failure);
  if (failure) return fail(std::move(*failure));
  src_.on_step_accepted(x_);
  {
    const Vec s = effective_scale<N>(d_, max_d_);
    double m = 0.0;
    for (std::size_t j = 0; j < N; ++j) {
      // The scale was just taken from this same matrix, so an informative column gives about 1 and
      // μ starts near tau. A zero column gives 0, or NaN if its tiny scale underflows when
      // squared.
      const double v = cur_.normal[j * N + j] / (s[j] * s[j]);
      if (v > m) m = v;  // NaN never wins
    }
    mu_ = cfg_.tau * m;
  }

  std::uint64_t k = 1;
  // Growth factor of μ after a failed trial. It doubles each time, so three failures in a row
  // multiply μ by 2, 4 and 8, 64 in total.
  double nu = 2.0;
  std::optional<StopReason> pending;
  std::optional<DetermineError> last_source;
  std::uint64_t consecutive_invalid = 0;

  // μ at the start of the iteration a pending exhaustion came from: the value
  // its refresh restores.
  double mu_start = mu_;
  for (;;) {
    // With an exhaustion pending, μ has been driven up by trials on a served model; the value from
    // before those trials is kept for the restore below.
    if (!pending) mu_start = mu_;
    // Tests at the current point; on a served model, a met criterion or a
    // pending exhaustion first brings a full evaluation.
    const std::optional<Criterion> met = test(last_);
    const bool served = cur_served_;
    if (met && !served) return finish(Ended{criterion_reason(*met), true}, k, std::nullopt);
    // When the refreshed model confirms no criterion, the solve goes on to new trials from the
    // same point. After an exhaustion they start with the earlier μ and a fresh growth factor.
    if (served && (met || pending)) {
      auto again = refresh(k);
      if (!again) return std::unexpected(std::move(again.error()));
      if (*again) return finish(Ended{criterion_reason(**again), true}, k, std::nullopt);
      if (pending) {
        mu_ = mu_start;
        nu = 2.0;
        pending.reset();
      }
    }

    // Trial loop.
    std::uint64_t inner = 0;
    std::optional<StopReason> exhausted;
    bool accepted = false;
    while (!accepted && !exhausted) {
      // Steps and predicted reductions both come from the rows, so there is no fallback to the
      // normal matrix.
      if (!cur_.has_square_root) return fail(S::SquareRootSystemUnavailable{k});
      TriangularFactor<N> damped;
      std::optional<Vec> step = damped_step_from_factor<N>(factor(), d_, max_d_, mu_, &damped);
      bool trial_failed = !step;
      if constexpr (N == kProbeWidth) {
        // Width 6: the geodesic acceleration, when the source can give the
        // second derivatives along the step.
        const auto f = step ? src_.second_directional_derivative(x_, *step) : std::nullopt;
        if (f) {
          // Compared with the data rows alone: prior rows are linear in x and have no second
          // derivative.
          if (f->size() != cur_.data_rows) return fail(S::DimensionMismatch{k, f->size(), cur_.data_rows});
          const auto probe = acceleration_probe(*step, damped, d_, max_d_, cur_.system.rows, cur_.data_rows, *f, k,
                                                mu_, cfg_.avmax);
          // A veto costs no evaluation; the trial counts as rejected and μ rises. When the
          // acceleration could not be computed, the plain step is tried as it is.
          if (probe.kind == AccelerationOutcome::Kind::Veto) {
            trial_failed = true;
          } else if (probe.kind == AccelerationOutcome::Kind::Accepted) {
            for (std::size_t j = 0; j < 6; ++j) (*step)[j] += probe.acceleration[j] / 2.0;
          }
        }
      }
      if (trial_failed) {
        ++rejected_;
      } else {
        Vec& delta = *step;
        // Clamping comes after the acceleration so that it limits the whole step, and before the
        // prediction so that the prediction describes the step really tried.
        const bool clamped = clamp_state_step<N>(delta, x_, in_.r_ref, in_.v_ref);
        const double predicted = predicted_reduction_from_rows<N>(delta, cur_.system);
        Vec xt{};
        for (std::size_t j = 0; j < N; ++j) xt[j] = x_[j] + delta[j];

        bool invalid = false;
        double trial_cost = std::numeric_limits<double>::quiet_NaN();
        auto staged = src_.stage_trial(xt);
        if (!staged) {
          last_source = std::move(staged.error());
          invalid = true;
        } else {
          if (!src_.holds_staged()) fault("stage_evaluation succeeded");
          // The truncation allowance is added to the cost, so a served trial is judged by the
          // worst cost the allowance admits.
          trial_cost = staged->chi2 + staged->truncation_allowance + prior_penalty<N>(xt, precision_);
          invalid = !std::isfinite(trial_cost);
        }
        bool rejected = false;
        std::optional<FitAssembly<N>> full;
        bool full_served = false;
        if (!invalid) {
          const double actual = cur_.cost - trial_cost;
          // Both comparisons are negated so that a NaN prediction rejects the step.
          if (!(predicted > 0.0) || !(actual > cfg_.min_relative_decrease * predicted)) {
            rejected = true;
          } else {
            std::optional<SolverError> contract;
            // Rows and normal matrix are requested only once the trial cost has passed. An empty
            // or mismatched assembly ends the solve; other evaluation failures just make the trial
            // invalid.
            auto a = evaluate(xt, k, contract);
            if (contract) return fail(std::move(*contract));
            if (!a) {
              AssemblyError& e = a.error();
              if (std::holds_alternative<AssemblyError::NoResiduals>(e.kind)) return fail(S::EmptyResiduals{k});
              if (auto* m = std::get_if<AssemblyError::CountMismatch>(&e.kind)) {
                return fail(S::DimensionMismatch{k, m->residuals, m->jacobian});
              }
              if (auto* d = std::get_if<AssemblyError::Determination>(&e.kind)) last_source = std::move(d->error);
              invalid = true;
            } else if (!(a->cost < cur_.cost)) {
              invalid = true;
            } else {
              full = std::move(*a);
              full_served = src_.last_assembly_served();
            }
          }
        }
        if (invalid) {
          // Counts invalid trials in a row. A rejected or accepted trial resets it, because its
          // cost could be evaluated; a failed or vetoed step leaves it alone.
          ++consecutive_invalid;
          if (consecutive_invalid >= cfg_.max_consecutive_invalid) {
            src_.discard_staged();
            // The error carries x_, the last accepted point, and its cost, not the trial that
            // failed.
            std::vector<double> best(x_.begin(), x_.end());
            return fail(S::PersistentInvalidTrials{k, consecutive_invalid, std::move(last_source),
                                                              std::move(best), cur_.cost});
          }
          src_.discard_staged();
        } else if (rejected) {
          last_source.reset();
          consecutive_invalid = 0;
          ++rejected_;
          src_.discard_staged();
        } else {
          const double rho = (cur_.cost - trial_cost) / predicted;
          last_source.reset();
          consecutive_invalid = 0;
          src_.on_step_accepted(xt);
          const double t = 2.0 * rho - 1.0;
          // The better the prediction held, the more μ falls: ρ = 1 divides it by 3, ρ = 0.5 keeps
          // it, and ρ = 0.25 multiplies it by 1.125.
          mu_ = std::min(mu_ * std::max(1.0 / 3.0, 1.0 - t * t * t), cfg_.mu_max);
          // This and the update norm read the old assembly, so they must come before cur_ is
          // replaced. The actual reduction uses the full assembly's cost, whereas ρ used the trial
          // cost with its allowance.
          last_ = LastStep{cur_.cost, predicted, cur_.cost - full->cost, clamped};
          update_norm_ = quadratic_norm<N>(delta, cur_.normal);
          accepted_any_ = true;
          ++accepted_;
          x_ = xt;
          cur_ = std::move(*full);
          cur_served_ = full_served;
          adopt_scaling(k, failure);
          if (failure) return fail(std::move(*failure));
          accepted = true;
          break;
        }
      }
      // A rejected or invalid trial, or a failed step.
      mu_ = std::max(mu_, 1e-12) * nu;
      nu *= 2.0;
      if (mu_ > cfg_.mu_max) {
        exhausted = StopReason::DampingExhausted{mu_};
      } else if (++inner >= cfg_.max_inner_trials) {
        exhausted = StopReason::InnerTrialsExhausted{cfg_.max_inner_trials};
      }
    }

    if (accepted) {
      if (k >= cfg_.max_iterations) return finish(Ended{StopReason::MaxIterations{}, false}, k, std::nullopt);
      ++k;
      nu = 2.0;
      continue;
    }
    // On an exact model exhaustion is final. On a served one the linearisation may be to blame, so
    // the verdict waits for a refresh in the next iteration.
    if (!cur_served_) return finish(Ended{*exhausted, false}, k, std::nullopt);
    pending = exhausted;
    // No iteration is left for that refresh, so the pending reason is handed over and `finish`
    // does it.
    if (k >= cfg_.max_iterations) return finish(Ended{StopReason::MaxIterations{}, false}, k, pending);
    ++k;
  }
}

template <std::size_t N>
std::expected<LmSolution<N>, DetermineError> Solve<N>::finish(Ended ended, std::uint64_t k,
                                                           std::optional<StopReason> pending) {
  LmSolution<N> out;
  // A solve never delivers a point whose rows came from a linearisation.
  if (cur_served_) {
    auto again = refresh(k);
    if (!again) return std::unexpected(std::move(again.error()));
    // The refreshed model can turn a pending exhaustion into convergence; otherwise the exhaustion
    // replaces the iteration limit as the reason. With nothing pending, the original ending
    // stands.
    if (pending) {
      if (*again) {
        ended = Ended{criterion_reason(**again), true};
      } else {
        ended.stop = *pending;
      }
    }
  }

  // Squared length of the undamped step still open at the final point. When it cannot be computed
  // it stays absent, which also rules out stalled delivery below.
  if (const auto lower = scaled_cholesky<N>(cur_.normal, d_, max_d_, 0.0)) {
    if (const auto gn = scaled_cholesky_solve<N>(*lower, cur_.gradient, d_, max_d_)) {
      out.gn_step_qnorm = quadratic_norm<N>(*gn, cur_.normal);
    }
  }

  // Covariance: the D'-scaled normal matrix inverted and scaled back; the
  // equilibrated inverse of the committed normal matrix when that fails.
  std::optional<NormalMatrix<N>> cov;
  {
    const Vec s = effective_scale<N>(d_, max_d_);
    Mat a{};
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = 0; j < N; ++j) a[i * N + j] = cur_.normal[i * N + j] / (s[i] * s[j]);
    }
    if (const auto inv = math::invert_matrix<N>(a)) {
      Mat c{};
      for (std::size_t i = 0; i < N; ++i) {
        // Dividing by the scale again undoes it: for a 1×1 matrix 4 with scale 2, the scaled entry
        // is 1, its inverse 1 and the result 1/4.
        for (std::size_t j = 0; j < N; ++j) c[i * N + j] = (*inv)[i * N + j] / (s[i] * s[j]);
      }
      c = symmetrize_normal_matrix<N>(c);
      if (std::all_of(c.begin(), c.end(), [](double v) { return std::isfinite(v); })) cov = c;
    }
  }
  if (!cov && src_.has_committed_payload()) {
    // The current assembly is the committed one.
    Mat n = symmetrize_normal_matrix<N>(cur_.data_normal);
    // The data-only matrix needs the prior added exactly once, whereas cur_.normal already
    // contains it.
    if (precision_) {
      for (std::size_t i = 0; i < N * N; ++i) n[i] += (*precision_)[i];
    }
    cov = invert_normal_matrix<N>(n);
  }
  // Comes before the test for a committed payload, so a fit lacking both is reported as singular.
  if (!cov) return std::unexpected(DetermineError::SingularNormalMatrix{});

  const ConsiderBlock<N> h = src_.has_committed_payload() ? src_.committed_considered() : ConsiderBlock<N>{};
  const ConsideredCovariance<N> considered = consider_covariance<N>(*cov, h, in_.prior);
  if (src_.has_committed_payload()) out.normal = cur_.data_normal;
  out.normal_cross = h;
  out.covariance = considered.covariance;
  out.consider_cross = considered.cross;
  for (std::size_t i = 0; i < 6; ++i) {
    // The state occupies the first six columns; the source is indexed with stride N and the result
    // with stride 6.
    for (std::size_t j = 0; j < 6; ++j) out.state_covariance[i * 6 + j] = out.covariance[i * N + j];
  }

  if (!src_.has_committed_payload()) {
    return std::unexpected(DetermineError::NoValidObservations{});
  }

  // Stalled delivery: an exhausted fit that no longer moves and already fits
  // the data as well as the acceptability gate asks is delivered as converged.
  const bool exhausted_stop = std::holds_alternative<StopReason::DampingExhausted>(ended.stop.kind) ||
                              std::holds_alternative<StopReason::InnerTrialsExhausted>(ended.stop.kind);
  // Each optical observation counts as two residuals, and they alone must outnumber the
  // parameters, or the optical ratio below has no degrees of freedom.
  if (!ended.converged && exhausted_stop && 2 * in_.n_optical > N && out.gn_step_qnorm &&
      std::isfinite(*out.gn_step_qnorm) && *out.gn_step_qnorm <= 0.01) {
    const auto reduced = [](double chi2, std::uint64_t plus, std::uint64_t minus) {
      // The counts are unsigned, so the difference is taken only when positive. With 10
      // observations and 6 parameters there are 14 degrees of freedom, and a χ² of 21 gives 1.5.
      const double dof = plus > minus ? static_cast<double>(plus - minus) : 0.0;
      return chi2 / dof;  // a zero divisor gives +inf (or NaN), failing the gate
    };
    double optical = -0.0;
    for (double c : src_.committed_optical_chi2()) {
      if (std::isfinite(c)) optical += c;
    }
    const double whole = reduced(cur_.cost, 2 * in_.n_optical + in_.n_radar, N);
    const double opt = reduced(optical, 2 * in_.n_optical, N);
    const double gate = in_.stall_gate;
    // Both ratios must pass, so that radar residuals fitting well cannot hide a poor optical fit.
    if (std::isfinite(whole) && std::isfinite(opt) && whole <= gate && opt <= gate) {
      // The original reason has to be saved before `ended` is overwritten.
      out.underlying_stop = ended.stop;
      ended = Ended{StopReason::StalledDelivered{}, true};
      out.stalled_reduced_chi2 = whole;
      out.stalled_optical_reduced_chi2 = opt;
      out.stalled_gate = gate;
    }
  }

  set_delivered_values<N>(out, x_, in_);

  // The refresh above either clears this flag or returns an error, so this can fire only if that
  // rule has been broken.
  if (cur_served_) {
    fault("the LM solve returned on a served assembly — the delivered state would be the frozen linearization's "
          "optimum, not the fit's");
  }

  out.stop = ended.stop;
  out.converged = ended.converged;
  out.iterations = k;
  out.mu = mu_;
  out.convergence_tol = cfg_.qtol;
  // Without an accepted step there is no norm to give: a fit converged at its start reports 0, any
  // other reports infinity.
  out.update_norm = accepted_any_ ? update_norm_ : (out.converged ? 0.0 : std::numeric_limits<double>::infinity());
  out.cost = cur_.cost;
  out.accepted_moves = accepted_;
  out.rejected_trials = rejected_;
  out.row_factorisations = factorisations_;
  return out;
}

}  // namespace

template <std::size_t N>
void set_delivered_values(LmSolution<N>& out, const math::Vector<N>& x, const LmInputs<N>& in) {
  out.x = x;
  for (std::size_t i = 0; i < 3; ++i) {
    out.position[i] = in.r_ref[i] + x[i];
    out.velocity[i] = in.v_ref[i] + x[3 + i];
  }
  const auto at = [&x](std::uint64_t column) {
    // Slots come from the layout at run time, so each is checked against the compiled width before
    // the read.
    if (column >= N) fault("lm_solve: a parameter column lies beyond the solved width");
    return x[column];
  };
  const ParamLayout& layout = in.layout;
  // Columns hold corrections, so they are added to the base values; parameters without a slot keep
  // the base value. The marsden slot names the first of three consecutive columns.
  out.parameters = in.base;
  if (layout.marsden_slot) {
    out.parameters.a1 += at(*layout.marsden_slot);
    out.parameters.a2 += at(*layout.marsden_slot + 1);
    out.parameters.a3 += at(*layout.marsden_slot + 2);
  }
  if (layout.dt_slot) out.parameters.dt += at(*layout.dt_slot);
  if (layout.amrat_slot) out.parameters.amrat += at(*layout.amrat_slot);
  for (std::size_t s = 0; s < layout.n_thrust_slots && s < kMaxThrustSegments; ++s) {
    for (std::size_t c = 0; c < 3; ++c) out.parameters.thrust[3 * s + c] += at(layout.thrust_slots[s].columns[c]);
  }
}

template <std::size_t N>
std::expected<LmSolution<N>, DetermineError> lm_solve(EvaluationSource<N>& source, const LmInputs<N>& inputs) {
  // Whatever goes wrong inside one solve is that solve's failure; the
  // caller's other fits go on.
  return guarded_solve<LmSolution<N>>([&] {
    Solve<N> solve(source, inputs);
    return solve.run();
  });
}

// Each width needs the matching instantiation in lm_kernels.cpp as well, so a new one must be
// added to both lists.
#define KORVANIS_LM_SOLVE(N)                                                                                      \
  template std::expected<LmSolution<N>, DetermineError> lm_solve<N>(EvaluationSource<N>&, const LmInputs<N>&);   \
  template void set_delivered_values<N>(LmSolution<N>&, const math::Vector<N>&, const LmInputs<N>&);
KORVANIS_LM_SOLVE(6)
KORVANIS_LM_SOLVE(7)
KORVANIS_LM_SOLVE(9)
KORVANIS_LM_SOLVE(10)
KORVANIS_LM_SOLVE(11)
KORVANIS_LM_SOLVE(12)
KORVANIS_LM_SOLVE(13)
KORVANIS_LM_SOLVE(14)
KORVANIS_LM_SOLVE(15)
KORVANIS_LM_SOLVE(16)
KORVANIS_LM_SOLVE(17)
#undef KORVANIS_LM_SOLVE

}  // namespace korvanis::fit
