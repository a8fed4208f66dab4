// From the normal matrix of a converged fit to the covariance it delivers.
//
// The covariance is the inverse of the normal matrix of the solved parameters
// (JᵀWJ, plus the prior precision when the fit has an orbit prior). Callers
// symmetrise first, then invert with diagonal equilibration; parameters that
// the propagation carries but the fit does not solve ("considered") inflate
// the result. Nothing here scales by the reduced chi-square.
//
// Every operation is generic over the solved width N (6, 7, 9 to 17) and is
// instantiated once per width in covariance.cpp. Matrices are N×N, row-major.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "coords/od_transform.h"
#include "fit/param_layout.h"
#include "math/linalg.h"

namespace korvanis::fit {

template <std::size_t N>
using NormalMatrix = math::Matrix<N>;

// N×11, stride 11: solved rows against considered parameters.
template <std::size_t N>
using ConsiderBlock = std::array<double, N * kMaxParameterColumns>;

// (A + Aᵀ)/2 entry by entry, the diagonal included (formed as (a + a)·0.5).
template <std::size_t N>
NormalMatrix<N> symmetrize_normal_matrix(const NormalMatrix<N>& a);

inline math::Matrix<6> symmetrize_state_covariance(const math::Matrix<6>& a) {
  return symmetrize_normal_matrix<6>(a);
}

// A⁻¹ with Jacobi equilibration: when every diagonal entry is positive and
// finite, B = D⁻¹AD⁻¹ with D = diag(√A_ii) is inverted and scaled back
// (a refused B refuses the whole call); otherwise A is inverted as it is.
// Absent when the dense inverse refuses.
template <std::size_t N>
std::optional<NormalMatrix<N>> invert_normal_matrix(const NormalMatrix<N>& a);

// The prior of a refine: precision Λ of the solved parameters, the covariance
// P_cc of the k considered ones and the prior cross-covariance P_sc between
// them (leading k columns used).
template <std::size_t N>
struct OrbitPrior {
  NormalMatrix<N> precision{};
  std::array<double, kMaxParameterColumns * kMaxParameterColumns> p_cc{};
  std::uint64_t k = 0;
  ConsiderBlock<N> p_sc{};
};

template <std::size_t N>
struct ConsideredCovariance {
  NormalMatrix<N> covariance{};  // P′
  ConsiderBlock<N> cross{};      // X′, columns beyond k zero
};

// Consider inflation: with S = −P·H,
//   X′ = S·P_cc + P·Λ·P_sc,   P′ = P + S·X′ᵀ + X′·Sᵀ − S·P_cc·Sᵀ.
// Without a prior or with k = 0, P′ = P exactly and X′ = 0. k above 11 is an
// internal fault.
template <std::size_t N>
ConsideredCovariance<N> consider_covariance(const NormalMatrix<N>& p, const ConsiderBlock<N>& h,
                                            const OrbitPrior<N>* prior);

// The covariance with the names of its columns, in the 17×17 frame the
// delivered orbit's conversions use; the matrix is symmetrised on the way.
template <std::size_t N>
coords::SolvedCovariance package_fit_covariance(const NormalMatrix<N>& covariance, const ParamLayout& layout);

}  // namespace korvanis::fit
