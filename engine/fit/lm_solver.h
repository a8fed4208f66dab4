// The damped least-squares solve of one orbit fit (Levenberg-Marquardt).
//
// The solved vector x (width N: 6, 7, 9 to 17) holds deviations from the
// reference orbit, the six Cartesian state columns first, so every solve
// starts at x = 0. Choices, each for a reason:
// - Marquardt scaling by the running maximum of the column norms, so the
//   damping acts alike on AU, AU/day and non-gravitational columns;
// - steps by Givens QR of the whitened rows with damping rows appended
//   (never the squared normal equations), the rows' factor kept across the
//   trials of one evaluation;
// - μ by Nielsen's rule (H. B. Nielsen, "Damping parameter in Marquardt's
//   method", IMM-REP-1999-05, DTU);
// - position and velocity parts of each step clamped to half the current
//   distance and speed;
// - each trial staged cheaply first and evaluated in full only when the cheap
//   cost shows a real reduction; a decision resting on an evaluation served
//   from a linearisation is re-taken on a fresh full evaluation.
//
// Evaluations come from an `EvaluationSource`: the narrow interface between
// the solver and whatever computes residuals and partials (the propagating fit
// evaluator, or a closed-form model in the tests and benchmarks). The source
// reports the data part only; the solver adds the orbit prior itself.
//
// Every failure of a solve, an internal fault included, is a `DetermineError`
// of that solve: nothing escapes to the caller's other fits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <string>
#include <optional>
#include <variant>
#include <vector>

#include "fit/covariance.h"
#include "fit/errors.h"
#include "fit/lm_kernels.h"
#include "fit/param_layout.h"
#include "fit/solver_config.h"
#include "math/linalg.h"

namespace korvanis::fit {

// One full evaluation of the data at a point, as the solver reads it.
// The source fills the data part: `system` holds one whitened Jacobian row per
// whitened residual r with right-hand side −r, and data cost, normal matrix
// and descent vector are those of the rows (Σr², JᵀJ and −Jᵀr, summed by the
// source in its own order). The solver then folds the prior in: it adds the
// precision P to `normal`, −P·x to `gradient` and P's square-root rows with
// their values to `system`, keeping the data part where the rest needs it.
template <std::size_t N>
struct FitAssembly {
  double data_cost = 0.0;
  math::Matrix<N> normal{};
  math::Vector<N> gradient{};
  SquareRootSystem<N> system;
  bool has_square_root = true;  // false: the rows may not be used for steps

  // Set by the solver.
  double cost = 0.0;                  // data cost + prior penalty
  std::size_t data_rows = 0;          // the rows before the prior's
  math::Matrix<N> data_normal{};      // JᵀJ without the prior
};

// Why an evaluation gave no assembly.
struct AssemblyError {
  struct Determination {
    DetermineError error;
  };
  struct Defect {
    EvaluationError defect;
  };
  struct NoResiduals {};
  struct CountMismatch {
    std::uint64_t residuals = 0;
    std::uint64_t jacobian = 0;
  };
  using Kind = std::variant<Determination, Defect, NoResiduals, CountMismatch>;

  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, AssemblyError> && std::is_constructible_v<Kind, V &&>)
  AssemblyError(V&& v) : kind(std::forward<V>(v)) {}  // NOLINT: errors convert from their variants
  Kind kind;
};

// The cheap look at a trial point: its data chi-square and the allowance for
// the error of a linearised evaluation (0 for an exact one).
struct StagedTrial {
  double chi2 = 0.0;
  double truncation_allowance = 0.0;
};

// What the solver asks of an evaluation. One source serves one solve; the
// solver calls it from the calling thread only. The committed payload itself
// (per-observation records, the frozen linearisation) stays with the source:
// after the solve it belongs to the delivered point, and the caller reads it
// there.
template <std::size_t N>
class EvaluationSource {
 public:
  virtual ~EvaluationSource() = default;

  // The full evaluation at x. It becomes the current one only through
  // `on_step_accepted`.
  virtual std::expected<FitAssembly<N>, AssemblyError> assemble_at(const math::Vector<N>& x) = 0;
  // Whether the assembly just returned was served from a linearisation
  // rather than evaluated in full; read right after each `assemble_at`.
  virtual bool last_assembly_served() const = 0;

  // Stages a trial at x; it stays staged until discarded or accepted.
  virtual std::expected<StagedTrial, DetermineError> stage_trial(const math::Vector<N>& x) = 0;
  virtual bool holds_staged() const = 0;
  virtual void discard_staged() = 0;
  // Commits the evaluation at x as the fit's current point.
  virtual void on_step_accepted(const math::Vector<N>& x) = 0;

  // The committed payload: whether there is one, the chi-square of each
  // optical observation, and the partials of the whitened residuals against
  // the considered parameters folded as Jᵀ·K (N×11).
  virtual bool has_committed_payload() const = 0;
  virtual std::vector<double> committed_optical_chi2() const = 0;
  virtual ConsiderBlock<N> committed_considered() const { return ConsiderBlock<N>{}; }

  // Second derivatives of the whitened residuals along v at x (width 6, for
  // the geodesic acceleration); absent when unavailable.
  virtual std::optional<std::vector<double>> second_directional_derivative(const math::Vector<N>& /*x*/,
                                                                           const math::Vector<N>& /*v*/) {
    return std::nullopt;
  }
};

// The base values of the force parameters; the solved deviations are added at
// the layout's columns.
struct ForceParameterValues {
  double a1 = 0.0, a2 = 0.0, a3 = 0.0;
  double dt = 0.0;
  double amrat = 0.0;
  std::array<double, 9> thrust{};  // three Δv triples
};

template <std::size_t N>
struct LmInputs {
  SolverConfig config;
  // Reference state: position AU, velocity AU/day.
  std::array<double, 3> r_ref{};
  std::array<double, 3> v_ref{};
  ParamLayout layout;  // its width must be N
  ForceParameterValues base;
  // Prior precision centred on the reference, with the considered blocks;
  // none without a prior.
  const OrbitPrior<N>* prior = nullptr;
  std::uint64_t n_optical = 0;  // each gives two residuals
  std::uint64_t n_radar = 0;    // each gives one
  // The reduced chi-square a stalled fit must meet to be delivered (NaN: never).
  double stall_gate = 3.0;
};

template <std::size_t N>
struct LmSolution {
  math::Vector<N> x{};  // the solved deviation at the delivered point
  std::array<double, 3> position{};
  std::array<double, 3> velocity{};
  ForceParameterValues parameters;

  NormalMatrix<N> covariance{};
  math::Matrix<6> state_covariance{};
  ConsiderBlock<N> consider_cross{};
  // JᵀWJ of the data at the delivered point, as assembled: neither made
  // symmetric nor carrying the prior precision; and JᵀWE against the
  // considered parameters. Zero when no evaluation was committed.
  NormalMatrix<N> normal{};
  ConsiderBlock<N> normal_cross{};

  StopReason stop = StopReason::Unrecognized{};
  std::optional<StopReason> underlying_stop;  // with StalledDelivered: the exhaustion it covers
  bool converged = false;
  std::uint64_t iterations = 0;
  double mu = 0.0;
  double convergence_tol = 0.0;
  std::optional<double> gn_step_qnorm;
  double update_norm = 0.0;
  double cost = 0.0;  // total χ² of the delivered point, prior included
  std::uint64_t accepted_moves = 0;
  std::uint64_t rejected_trials = 0;
  std::uint64_t row_factorisations = 0;  // rotations of the data rows into R, one per evaluation and scale
  // Only with StalledDelivered.
  double stalled_reduced_chi2 = 0.0;
  double stalled_optical_reduced_chi2 = 0.0;
  double stalled_gate = 0.0;
};

template <std::size_t N>
std::expected<LmSolution<N>, DetermineError> lm_solve(EvaluationSource<N>& source, const LmInputs<N>& inputs);

// The delivered state and force parameters at x: reference + x[0..5], and
// each parameter's base value plus x at its layout column. A column beyond
// the width is an internal fault.
template <std::size_t N>
void set_delivered_values(LmSolution<N>& out, const math::Vector<N>& x, const LmInputs<N>& inputs);

// Runs `body` and turns anything it throws into a broken solver contract of
// this solve, with the fault's text.
template <class Result, class Body>
std::expected<Result, DetermineError> guarded_solve(Body&& body) {
  const auto contract = [](std::string text) {
    return std::unexpected(DetermineError(DetermineError::SolverContractViolation{std::move(text)}));
  };
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return contract("out of memory");
  } catch (const std::exception& e) {
    return contract(e.what());
  } catch (...) {
    return contract("unknown internal fault");
  }
}

}  // namespace korvanis::fit
