// How much each optical observation shapes the six-element state of a
// converged fit: its information, leverage, Cook's distance and the
// information lost without it.
//
// Per observation i: H_i (2×6 partials of its two residual components with
// respect to the state), W_i (2×2 weight, the inverse of its residual
// covariance), r_i (the two residuals, in the units of H's rows). N is the 6×6
// normal matrix, the sum of H_iᵀW_iH_i over the same observations, and
// P = N⁻¹. All matrices are row-major, fixed-size and on the stack; only the
// result list is allocated.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "math/linalg.h"

namespace korvanis::fit {

using ObservationRows = std::array<double, 12>;  // 2×6
using Weight2 = math::Matrix<2>;
using Residual2 = std::array<double, 2>;

struct ObservationInfluence {
  math::Matrix<6> information{};  // A_i = H_iᵀ W_i H_i
  math::Matrix<2> hat{};          // M_i = S_iᵀ W_i, S_i = H_i P H_iᵀ
  double leverage = 0.0;          // trace of hat
  double information_loss = 0.0;  // ln det N − ln det(N − A_i); +∞ for a singular downdate
  double cooks_distance = 0.0;
  double fractional_information = 0.0;  // trace(P A_i)

  bool operator==(const ObservationInfluence&) const = default;
};

// A = Hᵀ W H, formed as W H first.
math::Matrix<6> observation_information(const ObservationRows& h, const Weight2& w);

// B = H P (2×6).
ObservationRows rows_times_covariance(const ObservationRows& h, const math::Matrix<6>& p);

// ln |det A| by Gaussian elimination with partial pivoting (first of equal
// magnitudes wins); −∞ as soon as a pivot magnitude falls below 1e-300.
double log_abs_determinant(const math::Matrix<6>& a);

// One record per observation, or none when N is singular. H, W and r must have
// one length (else an internal fault).
std::optional<std::vector<ObservationInfluence>> influence_diagnostics(std::span<const ObservationRows> h,
                                                                       std::span<const Weight2> w,
                                                                       std::span<const Residual2> r,
                                                                       const math::Matrix<6>& n);

}  // namespace korvanis::fit
