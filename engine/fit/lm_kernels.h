// The numerical kernels of the damped least-squares solve (fit/lm_solver.h):
// Marquardt scaling, the damped step by Givens QR of the whitened rows, the
// scaled Cholesky solve of the normal equations, the step clamp, predicted
// reductions and the convergence tests.
//
// Notation: N the normal matrix and g the descent vector (−Σ Jᵀr) of the
// current evaluation; D the scale vector, maxD = max(0, max_j D_j); the
// effective scale D'_j is D_j when D_j > 0, else 1e-12·maxD, so an
// uninformative column neither divides by zero nor dominates. A value "fails"
// when it is not finite. Everything is written once for the solved width N,
// on fixed-size arrays, and instantiated in lm_kernels.cpp.
//
// The QR step is split in two: the whitened rows are rotated into a triangular
// factor once per evaluation and scale (`factor_rows`), and each damping μ
// only rotates N damping rows into a copy of it (`damped_step_from_factor`).
// The rotations run in the same order as a full recomputation
// (`qr_damped_step`), so reusing the factor across trials gives bit-identical
// steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fit/solver_config.h"
#include "math/linalg.h"

namespace korvanis::fit {

// Rows of N entries with their right-hand sides: the whitened Jacobian rows
// with −r, then the prior's square-root rows with their values. Only the first
// min(rows, rhs) pairs are used.
template <std::size_t N>
struct SquareRootSystem {
  std::vector<math::Vector<N>> rows;
  std::vector<double> rhs;

  std::size_t used() const { return rows.size() < rhs.size() ? rows.size() : rhs.size(); }
};

// Upper-triangular R (row-major, below-diagonal zero) and right-hand side c in
// D'-scaled variables: RᵀR = D'⁻¹JᵀJD'⁻¹ (+ μI once damped), Rᵀc = D'⁻¹Jᵀb.
template <std::size_t N>
struct TriangularFactor {
  math::Matrix<N> r{};
  math::Vector<N> c{};
};

// What the cost test and the clamp remember of the last accepted step.
struct LastStep {
  double cost_before = 0.0;
  double predicted = 0.0;
  double actual = 0.0;
  bool clamped = false;
};

enum class Criterion : std::uint8_t { Gradient = 0, Step = 1, Cost = 2 };

template <std::size_t N>
math::Vector<N> effective_scale(const math::Vector<N>& d, double max_d);

// Raises each D_j to sqrt(N_jj) (a NaN root leaves it); returns maxD.
template <std::size_t N>
double update_scaling(math::Vector<N>& d, const math::Matrix<N>& normal);

// L with L·Lᵀ = D'⁻¹ N D'⁻¹ + λI; absent when an entry or a pivot fails.
template <std::size_t N>
std::optional<math::Matrix<N>> scaled_cholesky(const math::Matrix<N>& normal, const math::Vector<N>& d, double max_d,
                                               double lambda);

// The step δ with (D'LLᵀD') δ = rhs; absent when an entry fails.
template <std::size_t N>
std::optional<math::Vector<N>> scaled_cholesky_solve(const math::Matrix<N>& lower, const math::Vector<N>& rhs,
                                                     const math::Vector<N>& d, double max_d);

// Rotates the used pairs of `system`, scaled by D', into an empty factor.
template <std::size_t N>
TriangularFactor<N> factor_rows(const SquareRootSystem<N>& system, const math::Vector<N>& d, double max_d);

// Rotates the N damping rows √μ·e_j into `factor` (when μ > 0) and
// back-substitutes: the δ minimising ‖Jδ − b‖² + μ‖D'δ‖². Absent when a
// diagonal of R or an entry of the step fails. `damped`, when given, receives
// the damped factor (for the geodesic acceleration).
template <std::size_t N>
std::optional<math::Vector<N>> damped_step_from_factor(TriangularFactor<N> factor, const math::Vector<N>& d,
                                                       double max_d, double mu,
                                                       TriangularFactor<N>* damped = nullptr);

// factor_rows then damped_step_from_factor.
template <std::size_t N>
std::optional<math::Vector<N>> qr_damped_step(const SquareRootSystem<N>& system, const math::Vector<N>& d,
                                              double max_d, double mu);

// Limits the position part of the step to half the distance from the origin
// (at least 1e-5 AU) and the velocity part to half the speed (at least 1e-6
// AU/day), each as a whole, at the current point reference + x. Returns
// whether an entry changed.
template <std::size_t N>
bool clamp_state_step(math::Vector<N>& step, const math::Vector<N>& x, const std::array<double, 3>& r_ref,
                      const std::array<double, 3>& v_ref);

// 2gᵀδ − δᵀNδ.
template <std::size_t N>
double predicted_reduction_from_normal(const math::Vector<N>& step, const math::Matrix<N>& normal,
                                       const math::Vector<N>& g);

// Σ (2·b_i·a_i − a_i²), a_i = row_i·δ, over the used pairs.
template <std::size_t N>
double predicted_reduction_from_rows(const math::Vector<N>& step, const SquareRootSystem<N>& system);

// δᵀNδ.
template <std::size_t N>
double quadratic_norm(const math::Vector<N>& step, const math::Matrix<N>& normal);

// xᵀPx; 0 without a prior (the prior is centred on the reference).
template <std::size_t N>
double prior_penalty(const math::Vector<N>& x, const math::Matrix<N>* precision);

// The gradient, step and cost tests, in that order. `system` is the current
// evaluation's square-root system when it has one.
template <std::size_t N>
std::optional<Criterion> convergence_test(const SolverConfig& config, const math::Vector<N>& x, double cost,
                                          const math::Matrix<N>& normal, const math::Vector<N>& g,
                                          const SquareRootSystem<N>* system, const math::Vector<N>& d, double max_d,
                                          const std::optional<LastStep>& last);

// The geodesic acceleration of a width-6 step (Transtrum & Sethna, "Improvements
// to the Levenberg-Marquardt algorithm for nonlinear least-squares
// minimization", 2012): a solves the step's damped system with the right-hand
// side −Σ f_i·row_i, f the second directional derivatives of the whitened
// residuals along the step. Accepted when ‖D∘a‖ ≤ avmax·‖D∘δ‖, the step then
// being δ + a/2. When the environment sets TAMBOREL_ACCEL_PROBE, one "ACCEL"
// line per computed acceleration goes to standard error.
struct AccelerationOutcome {
  enum class Kind : std::uint8_t { Accepted, Veto, NotComputed };
  Kind kind = Kind::NotComputed;
  math::Vector<6> acceleration{};
};
AccelerationOutcome acceleration_probe(const math::Vector<6>& step, const TriangularFactor<6>& damped,
                                       const math::Vector<6>& d, double max_d,
                                       const std::vector<math::Vector<6>>& rows, std::size_t n_rows,
                                       const std::vector<double>& second_derivative, std::uint64_t iteration,
                                       double mu, double avmax);

}  // namespace korvanis::fit
