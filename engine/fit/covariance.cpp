/*
 * Turns a normal matrix into a covariance, inflates it for parameters that were considered but not
 * solved, and copies it into the fixed-size frame the orbit conversions take. The steps share no
 * state, so the caller sets their order; packaging symmetrises its input itself, while inversion
 * takes its input as given. The templates are defined here and not in the header, so a width links
 * only if the macro list at the end instantiates it.
 */
#include "fit/covariance.h"

#include <cmath>

#include "text/fault.h"

namespace korvanis::fit {

template <std::size_t N>
NormalMatrix<N> symmetrize_normal_matrix(const NormalMatrix<N>& a) {
  NormalMatrix<N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // Entries (i, j) and (j, i) add the same two numbers, so the result is symmetric to the last
    // bit: 2.0 and 4.0 across the diagonal both become 3.0.
    for (std::size_t j = 0; j < N; ++j) out[i * N + j] = (a[i * N + j] + a[j * N + i]) * 0.5;
  }
  return out;
}

template <std::size_t N>
std::optional<NormalMatrix<N>> invert_normal_matrix(const NormalMatrix<N>& a) {
  std::array<double, N> s{};
  bool equilibrate = true;
  for (std::size_t i = 0; i < N; ++i) {
    const double d = a[i * N + i];
    // Written as a negation so that NaN, which fails d > 0.0, is caught as well. One such diagonal
    // entry turns the scaling off for the whole matrix, since its row would have no usable root.
    if (!(d > 0.0 && std::isfinite(d))) {
      equilibrate = false;
      break;
    }
    s[i] = std::sqrt(d);
  }
  if (!equilibrate) return math::invert_matrix<N>(a);
  NormalMatrix<N> b{};
  for (std::size_t i = 0; i < N; ++i) {
    // The scaled diagonal is 1 up to rounding, so parameters in very different units weigh alike:
    // diagonal entries 4 and 100 with 10 between them give 10 / (2 * 10) = 0.5.
    for (std::size_t j = 0; j < N; ++j) b[i * N + j] = a[i * N + j] / (s[i] * s[j]);
  }
  auto inv = math::invert_matrix<N>(b);
  if (!inv) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    // A = D·B·D, so A⁻¹ = D⁻¹·B⁻¹·D⁻¹: the way back divides by the same products again.
    for (std::size_t j = 0; j < N; ++j) (*inv)[i * N + j] /= (s[i] * s[j]);
  }
  return inv;
}

template <std::size_t N>
ConsideredCovariance<N> consider_covariance(const NormalMatrix<N>& p, const ConsiderBlock<N>& h,
                                            const OrbitPrior<N>* prior) {
  constexpr std::size_t C = kMaxParameterColumns;
  ConsideredCovariance<N> out;
  out.covariance = p;
  if (!prior || prior->k == 0) return out;
  const std::size_t k = prior->k;
  // Past this limit column t would run into the next row of the stride-C blocks, so k is checked
  // before the loops.
  if (k > C) fault("consider_covariance: at most eleven considered parameters");

  // S = −P·H (N×k, stride C).
  ConsiderBlock<N> s{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t t = 0; t < k; ++t) {
      double acc = 0.0;
      for (std::size_t m = 0; m < N; ++m) acc += p[i * N + m] * h[m * C + t];
      s[i * C + t] = -acc;
    }
  }
  // P·Λ (N×N), then P·Λ·P_sc (N×k).
  NormalMatrix<N> pl{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      double acc = 0.0;
      for (std::size_t m = 0; m < N; ++m) acc += p[i * N + m] * prior->precision[m * N + j];
      pl[i * N + j] = acc;
    }
  }
  // S·P_cc (N×k).
  ConsiderBlock<N> spcc{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t t = 0; t < k; ++t) {
      double acc = 0.0;
      for (std::size_t u = 0; u < k; ++u) acc += s[i * C + u] * prior->p_cc[u * C + t];
      spcc[i * C + t] = acc;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t t = 0; t < k; ++t) {
      double acc = 0.0;
      for (std::size_t m = 0; m < N; ++m) acc += pl[i * N + m] * prior->p_sc[m * C + t];
      out.cross[i * C + t] = spcc[i * C + t] + acc;
    }
  }
  // P′ = P + S·X′ᵀ + X′·Sᵀ − S·P_cc·Sᵀ.
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      double sx = 0.0, xs = 0.0, sps = 0.0;
      for (std::size_t t = 0; t < k; ++t) {
        sx += s[i * C + t] * out.cross[j * C + t];
        xs += out.cross[i * C + t] * s[j * C + t];
        sps += spcc[i * C + t] * s[j * C + t];
      }
      // Row j of out.cross is read here for j beyond i too, so the cross block must be complete
      // before this pass begins.
      out.covariance[i * N + j] = p[i * N + j] + sx + xs - sps;
    }
  }
  return out;
}

template <std::size_t N>
coords::SolvedCovariance package_fit_covariance(const NormalMatrix<N>& covariance, const ParamLayout& layout) {
  constexpr std::size_t F = coords::kSolvedDim;
  const NormalMatrix<N> sym = symmetrize_normal_matrix<N>(covariance);
  coords::SolvedCovariance out;
  out.marsden_slot = layout.marsden_slot;
  out.dt_slot = layout.dt_slot;
  out.amrat_slot = layout.amrat_slot;
  for (std::size_t i = 0; i < N; ++i) {
    // The stride changes from N to F: for N = 7, entry (1, 0) moves from index 7 to index F.
    for (std::size_t j = 0; j < N; ++j) out.matrix[i * F + j] = sym[i * N + j];
  }
  out.width = N;
  out.n_thrust_segments = layout.n_thrust_slots;
  for (std::size_t k = 0; k < layout.n_thrust_slots; ++k) {
    out.thrust_slots[k] = layout.thrust_slots[k].columns;
    out.thrust_correction_index[k] = layout.thrust_slots[k].segment;
  }
  return out;
}

#define KORVANIS_FIT_COVARIANCE(N)                                                                                   \
  template NormalMatrix<N> symmetrize_normal_matrix<N>(const NormalMatrix<N>&);                                     \
  template std::optional<NormalMatrix<N>> invert_normal_matrix<N>(const NormalMatrix<N>&);                          \
  template ConsideredCovariance<N> consider_covariance<N>(const NormalMatrix<N>&, const ConsiderBlock<N>&,          \
                                                          const OrbitPrior<N>*);                                    \
  template coords::SolvedCovariance package_fit_covariance<N>(const NormalMatrix<N>&, const ParamLayout&);
KORVANIS_FIT_COVARIANCE(6)
KORVANIS_FIT_COVARIANCE(7)
KORVANIS_FIT_COVARIANCE(9)
KORVANIS_FIT_COVARIANCE(10)
KORVANIS_FIT_COVARIANCE(11)
KORVANIS_FIT_COVARIANCE(12)
KORVANIS_FIT_COVARIANCE(13)
KORVANIS_FIT_COVARIANCE(14)
KORVANIS_FIT_COVARIANCE(15)
KORVANIS_FIT_COVARIANCE(16)
KORVANIS_FIT_COVARIANCE(17)
#undef KORVANIS_FIT_COVARIANCE

}  // namespace korvanis::fit
