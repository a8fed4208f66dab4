/*
 * Answers requests for a 6 x 6 Cartesian covariance from an orbit's sensitivity chain. A request
 * is dispatched on its kind code: either the chain's transition matrix and tensors map the initial
 * covariance to the epoch, or a Gaussian mixture is collapsed into one covariance. Both routes end
 * in the same wrapper, which stamps the chain's origin and frame on the matrix and grades it by
 * its smallest eigenvalue; the tensor route may then replace that grade with a nonlinearity one.
 * The numeric helpers work on their arguments alone and share no state.
 */
#include "propagation/readback.h"

#include <cmath>
#include <limits>
#include <vector>

#include "math/linalg.h"

namespace korvanis::propagation {

namespace {

constexpr std::string_view kNoStt = "no STT — propagation was not SecondOrder/ThirdOrder";
constexpr std::string_view kNoStt3 = "no STT3 — propagation was not ThirdOrder";

// The quality value is the smallest eigenvalue whether or not the matrix passes. A chain without a
// solved shape gets a default one.
TaggedCovariance tagged(const OrbitSensitivityChain& chain, CovarianceSourceKind kind, const Stm& q) {
  TaggedCovariance out;
  out.kind = kind;
  out.matrix = q;
  out.shape = chain.solved_shape.value_or(SolvedShape{});
  out.origin = chain.origin;
  out.frame = chain.frame;
  const PsdCheck psd = check_psd_6x6(q);
  out.quality = psd.not_psd ? CovarianceQuality::NotPositiveSemidefinite : CovarianceQuality::Ok;
  out.quality_value = psd.min_eigenvalue;
  return out;
}

// Matches the first two moments of the whole mixture. The weights need not sum to one, since they
// are divided by their total: 2 and 2 act as 0.5 and 0.5.
std::expected<TaggedCovariance, SensitivityError> mixture_moments(const OrbitSensitivityChain& chain,
                                                                  std::optional<std::span<const MixtureComponent>> cs) {
  if (!cs || cs->empty()) return std::unexpected(SensitivityError::MixtureWithoutComponents{});
  // Means and covariances are summed component by component below, which has meaning only when
  // they share the chain's frame and origin.
  for (const MixtureComponent& c : *cs) {
    if (c.frame != chain.frame || !(c.origin == chain.origin)) {
      return std::unexpected(SensitivityError::BasisMismatch{c.frame, c.origin, chain.frame, chain.origin});
    }
  }
  // Minus zero is the exact identity of floating-point addition, so the sum starts as the first
  // weight itself.
  double w = -0.0;
  for (const MixtureComponent& c : *cs) w += c.weight;
  // The total becomes a divisor, so zero, negative, infinite and NaN totals are refused here.
  if (!(std::isfinite(w) && w > 0.0)) return std::unexpected(SensitivityError::MixtureWithoutComponents{});
  std::array<double, 6> mu{};
  for (int i = 0; i < 6; ++i) {
    double s = 0.0;
    for (const MixtureComponent& c : *cs) s += c.weight * c.mean[i];
    mu[i] = s / w;
  }
  // Needs the finished mean, hence a second pass. The spread of the means adds to the components'
  // own covariances: two equal weights with means +1 and -1 and variance 1 give 0.5·(1 + 1) +
  // 0.5·(1 + 1) = 2.
  Stm q{};
  for (const MixtureComponent& c : *cs) {
    const double f = c.weight / w;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j)
        q[6 * i + j] += f * (c.covariance[6 * i + j] + (c.mean[i] - mu[i]) * (c.mean[j] - mu[j]));
  }
  return tagged(chain, CovarianceSourceKind::Mixture, q);
}

}  // namespace

// The chain must be present for codes 0 to 3. The mixture case does not read the epoch index, so
// its components must already be those of the wanted epoch.
std::expected<TaggedCovariance, SensitivityError> covariance_at_cartesian(const Uncertainty& handle) {
  switch (handle.kind.code) {
    case 0: return stt_covariance(*handle.chain, handle.epoch_index, CovarianceOrder::Linear);
    case 1: return stt_covariance(*handle.chain, handle.epoch_index, CovarianceOrder::SecondOrder);
    case 2: return stt_covariance(*handle.chain, handle.epoch_index, CovarianceOrder::ThirdOrder);
    case 3: return mixture_moments(*handle.chain, handle.components);
    case 4: return std::unexpected(SensitivityError::MonteCarloElsewhere{});
    default: return std::unexpected(SensitivityError::SigmaPointElsewhere{});
  }
}

namespace {

// What a chain epoch maps: the transition matrix J (6 x n, rows `j_stride`
// apart) and the initial covariance P (n x n, rows `p_stride` apart). n is 6
// for the state alone; the wide blocks of an orbit that solves for parameters
// run over the state and the parameters, with their joint covariance.
struct MappingBasis {
  // Both matrices are borrowed; their owner must outlive the basis.
  const double* j = nullptr;
  std::size_t j_stride = 6;
  const double* p = nullptr;
  std::size_t p_stride = 6;
  std::size_t n = 6;
};

// (J·P)·Jᵀ, each product summed over its inner index in order.
Stm congruence(const MappingBasis& b) {
  // Room for 17 columns, the widest basis stt_covariance lets through. Rows are packed n apart
  // here, unlike the strided inputs.
  std::array<double, 6 * 17> jp{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t k = 0; k < b.n; ++k) {
      double s = 0.0;
      for (std::size_t l = 0; l < b.n; ++l) s += b.j[i * b.j_stride + l] * b.p[l * b.p_stride + k];
      jp[i * b.n + k] = s;
    }
  Stm out{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t m = 0; m < 6; ++m) {
      double s = 0.0;
      for (std::size_t k = 0; k < b.n; ++k) s += jp[i * b.n + k] * b.j[m * b.j_stride + k];
      out[6 * i + m] = s;
    }
  return out;
}

// The second-order moments over the basis' n variables; T (i, a, b) at
// i·n² + a·n + b.
CovarianceAndShift second_order(const MappingBasis& b, const double* t) {
  const std::size_t n = b.n, n2 = n * n;
  const auto p = [&](std::size_t r, std::size_t c) { return b.p[r * b.p_stride + c]; };
  CovarianceAndShift out;
  out.covariance = congruence(b);
  // The third Gaussian pairing, p(j, bb)·p(c, d), is absent because it equals the product of the
  // mean shifts, which a covariance subtracts. In one variable with T = 2 and variance 3, the term
  // is x²: s = 4·(9 + 9) = 72, and a quarter of it is 18, the variance of x².
  for (std::size_t w = 0; w < 6; ++w) {
    for (std::size_t i = 0; i < 6; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t bb = 0; bb < n; ++bb) {
          const double twjb = t[n2 * w + n * j + bb];
          // A zero entry saves the whole inner n² loop; at n = 9 the full sum has 36·9⁴ = 236196
          // terms.
          if (twjb == 0.0) continue;
          for (std::size_t c = 0; c < n; ++c) {
            for (std::size_t d = 0; d < n; ++d) {
              const double ticd = t[n2 * i + n * c + d];
              if (ticd == 0.0) continue;
              s += twjb * ticd * (p(j, d) * p(bb, c) + p(j, c) * p(bb, d));
            }
          }
        }
      }
      // ¼: each factor carries the ½ of its Taylor term; S counts both pairings.
      out.covariance[6 * w + i] += 0.25 * s;
    }
  }
  // The mean of the quadratic term. With T = 2 and variance 3 it is 0.5·2·3 = 3, the mean of x².
  for (std::size_t r = 0; r < 6; ++r) {
    double s = 0.0;
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t bb = 0; bb < n; ++bb) s += t[n2 * r + n * a + bb] * p(a, bb);
    out.mean_shift[r] = 0.5 * s;
  }
  return out;
}

// The third order over the basis' n variables; T3 (i, a, b, c) at
// i·n³ + a·n² + b·n + c.
CovarianceAndShift third_order(const MappingBasis& b, const double* t, const double* t3) {
  // Adds the products of the linear and cubic Taylor terms to the second-order result; the cubic
  // term times itself is not included. The mean shift stays as it was, because odd moments of a
  // centred Gaussian vanish.
  const std::size_t n = b.n, n3 = n * n * n;
  const auto p = [&](std::size_t r, std::size_t c) { return b.p[r * b.p_stride + c]; };
  CovarianceAndShift out = second_order(b, t);
  // The Gaussian fourth moments E[x_l x_m x_n x_o] (n⁴ doubles): one heap
  // buffer per call keeps them off the caller's stack.
  std::vector<double> e(n * n3);
  // The three ways to pair four indices; in one variable they sum to 3·p².
  for (std::size_t l = 0; l < n; ++l)
    for (std::size_t m = 0; m < n; ++m)
      for (std::size_t q = 0; q < n; ++q)
        for (std::size_t o = 0; o < n; ++o)
          e[n3 * l + n * n * m + n * q + o] = p(l, m) * p(q, o) + p(l, q) * p(m, o) + p(l, o) * p(m, q);
  // The last three indices run as one flat counter, which works because e and T3 store them in the
  // same order. For y = x + x³ with variance 1, T3 is 6 and e is 3, so s = (6 + 6)·3 = 36 and 6 is
  // added, which is 2·E[x⁴].
  for (std::size_t j = 0; j < 6; ++j) {
    for (std::size_t k = 0; k < 6; ++k) {
      double s = 0.0;
      for (std::size_t l = 0; l < n; ++l) {
        for (std::size_t mno = 0; mno < n3; ++mno) {
          const double elmno = e[n3 * l + mno];
          if (elmno == 0.0) continue;
          s += (b.j[k * b.j_stride + l] * t3[n3 * j + mno] + b.j[j * b.j_stride + l] * t3[n3 * k + mno]) * elmno;
        }
      }
      out.covariance[6 * j + k] += s / 6.0;
    }
  }
  return out;
}

}  // namespace

// Checks run from the lowest order up, so a linear request succeeds on a chain that holds no
// tensors. The six-variable tensors are required for the higher orders even when the nine-variable
// ones end up being used.
std::expected<TaggedCovariance, SensitivityError> stt_covariance(const OrbitSensitivityChain& chain,
                                                                 std::size_t index, CovarianceOrder order) {
  if (!chain.initial_covariance) return std::unexpected(SensitivityError::NoInitialCovariance{});
  if (index >= chain.stms.size()) return std::unexpected(SensitivityError::NoStm{});
  const Stm& phi = chain.stms[index];
  const MappingBasis state{phi.data(), 6, chain.initial_covariance->data(), 6, 6};
  // An orbit that solves for parameters maps them too: its wide matrix with
  // the joint covariance of state and parameters.
  const WideStm* wide = index < chain.stms_wide.size() && chain.stms_wide[index] ? &*chain.stms_wide[index] : nullptr;
  // The upper bound is the row stride of the wide storage and the capacity of the buffer in
  // congruence. A width of 8 reads 8 columns from rows that are still 17 apart.
  const bool use_wide = wide && chain.initial_joint && wide->active_width > 6 && wide->active_width <= 17;
  const MappingBasis joint = use_wide ? MappingBasis{wide->matrix.data(), 17, chain.initial_joint->data(), 17,
                                                     static_cast<std::size_t>(wide->active_width)}
                                      : state;
  if (order == CovarianceOrder::Linear) {
    return tagged(chain, CovarianceSourceKind::Linear, congruence(joint));
  }
  if (index >= chain.stts.size() || !chain.stts[index]) {
    return std::unexpected(SensitivityError::OrderUnavailable{order, kNoStt});
  }
  if (order == CovarianceOrder::ThirdOrder && (index >= chain.stts3.size() || !chain.stts3[index])) {
    return std::unexpected(SensitivityError::OrderUnavailable{order, kNoStt3});
  }
  // The tensors over the state and A1..A3 go with the nine-column joint.
  const bool nine = use_wide && joint.n == 9 && index < chain.stts_wide.size() && chain.stts_wide[index] &&
                    (order == CovarianceOrder::SecondOrder ||
                     (index < chain.stts3_wide.size() && chain.stts3_wide[index]));
  // Matrix and tensors must switch together, since the tensor offsets are computed from the basis'
  // n. Without matching nine-variable tensors the higher orders run over the six state variables,
  // even where the linear order used the wide matrix.
  const MappingBasis& basis = nine ? joint : state;
  const double* t = nine ? chain.stts_wide[index]->data() : chain.stts[index]->data();
  const CovarianceAndShift qm = order == CovarianceOrder::SecondOrder
                                    ? second_order(basis, t)
                                    : third_order(basis, t, nine ? chain.stts3_wide[index]->data()
                                                                 : chain.stts3[index]->data());
  TaggedCovariance out = tagged(chain,
                                order == CovarianceOrder::SecondOrder ? CovarianceSourceKind::SecondOrder
                                                                      : CovarianceSourceKind::ThirdOrder,
                                qm.covariance);
  out.mean_shift_prop = qm.mean_shift;
  // A matrix that failed the eigenvalue check keeps that verdict. Otherwise the linear covariance
  // is rebuilt on the same basis, so that the index measures the higher-order terms and not a
  // change of variables; the quality value then holds the index instead of an eigenvalue.
  if (out.quality == CovarianceQuality::Ok) {
    const double kappa = state_nonlinearity_index(qm.covariance, congruence(basis), qm.mean_shift);
    if (kappa >= kHighNonlinearityIndex) {
      out.quality = CovarianceQuality::HighNonlinearity;
      out.quality_value = kappa;
    }
  }
  return out;
}

// The six-variable computation for bare matrices, with no chain and no quality grading.
CovarianceAndShift second_order_covariance(const Stm& phi, const Stt& t, const Stm& p) {
  return second_order(MappingBasis{phi.data(), 6, p.data(), 6, 6}, t.data());
}

CovarianceAndShift third_order_covariance(const Stm& phi, const Stt& t, const Stt3& t3, const Stm& p) {
  return third_order(MappingBasis{phi.data(), 6, p.data(), 6, 6}, t.data(), t3.data());
}

// Compares the higher-order covariance q and mean shift m with the linear covariance l, and
// returns the larger index of the two blocks. Position and velocity are kept apart because their
// units differ. A linear trace of 4 that grows to 5 with no shift gives sqrt(1/4) = 0.5.
double state_nonlinearity_index(const Stm& q, const Stm& l, const std::array<double, 6>& m) {
  double kappa = 0.0;
  bool any = false;
  for (int block = 0; block < 2; ++block) {
    double dq = 0.0, shift = 0.0, trace = 0.0;
    for (int i = 3 * block; i < 3 * block + 3; ++i) {
      // Index 7·i is the diagonal entry 6·i + i.
      dq += q[7 * i] - l[7 * i];
      shift += m[i] * m[i];
      trace += l[7 * i];
    }
    const double excess = std::fmax(0.0, dq) + shift;
    // Tested before the trace, so a block that is zero throughout is skipped and does not count as
    // infinitely nonlinear.
    if (excess == 0.0) continue;
    if (trace <= 0.0) return std::numeric_limits<double>::infinity();
    const double k = std::sqrt(excess / trace);
    // The position index stands when the comparison is undefined.
    if (!any || k > kappa) kappa = k;
    any = true;
  }
  return kappa;
}

// Finds the eigenvalues by cyclic Jacobi rotations, which leave them on the diagonal.
PsdCheck check_psd_6x6(const Stm& m) {
  Stm a;
  // The rotations assume exact symmetry, which rounding in the matrix products can break.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) a[6 * i + j] = (m[6 * i + j] + m[6 * j + i]) * 0.5;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (int i = 0; i < 6; ++i)
      for (int j = i + 1; j < 6; ++j) off += a[6 * i + j] * a[6 * i + j];
    if (off <= 1e-300) break;
    for (int p = 0; p < 5; ++p) {
      for (int q = p + 1; q < 6; ++q) {
        const double apq = a[6 * p + q];
        if (apq == 0.0) continue;
        const double theta = (a[6 * q + q] - a[6 * p + p]) / (2.0 * apq);
        // The smaller root of t² + 2·theta·t - 1 = 0, which keeps the rotation within 45 degrees.
        // For diagonal entries 2 and 2 with 1 between them, theta is 0, t is 1, and the diagonal
        // becomes 1 and 3.
        const double t = std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (int k = 0; k < 6; ++k) {
          const double akp = a[6 * k + p], akq = a[6 * k + q];
          a[6 * k + p] = c * akp - s * akq;
          a[6 * k + q] = s * akp + c * akq;
        }
        // The rows are turned after the columns and must read their updated values; together the
        // two loops form the similarity transform that preserves the eigenvalues.
        for (int k = 0; k < 6; ++k) {
          const double apk = a[6 * p + k], aqk = a[6 * q + k];
          a[6 * p + k] = c * apk - s * aqk;
          a[6 * q + k] = s * apk + c * aqk;
        }
      }
    }
  }
  // Starting at 1 keeps the tolerance from falling below 1e-12 for small matrices.
  double scale = 1.0;
  double lmin = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 6; ++i) {
    const double l = a[7 * i];
    if (std::isnan(l)) continue;
    scale = std::fmax(scale, std::fabs(l));
    lmin = std::fmin(lmin, l);
  }
  // Rounding can push a zero eigenvalue slightly below zero. With a largest magnitude of 1e6 the
  // limit is -1e-6, so -5e-7 still passes.
  return {lmin <= -1e-12 * scale, lmin};
}

PowerIteration power_iteration_6x6(const Stm& m, unsigned max_iterations, double tolerance) {
  PowerIteration out;
  // A unit vector with equal components, 1/sqrt(6) each.
  out.vector.fill(0.4082482904638631);
  std::array<double, 6>& v = out.vector;
  for (unsigned round = 0; round < max_iterations; ++round) {
    const auto w = math::mat6_mul_vec6(m, v);
    double nw = 0.0, dot = 0.0;
    for (int i = 0; i < 6; ++i) {
      nw += w[i] * w[i];
      dot += w[i] * v[i];
    }
    nw = std::sqrt(nw);
    // The matrix sends v almost to zero; stopping here avoids dividing by that norm.
    if (nw < 1e-30) return {v, 0.0};
    // The norm alone loses the sign of a negative eigenvalue; the projection on v restores it.
    const double lambda = dot >= 0.0 ? nw : -nw;
    for (int i = 0; i < 6; ++i) v[i] = w[i] / nw;
    const auto mv = math::mat6_mul_vec6(m, v);
    double r = 0.0;
    // The residual uses the vector just updated, and is judged relative to the eigenvalue's size.
    for (int i = 0; i < 6; ++i) r += (mv[i] - lambda * v[i]) * (mv[i] - lambda * v[i]);
    if (nw > 1e-30 && std::sqrt(r) / nw < tolerance) break;
  }
  // The Rayleigh quotient needs no division because v has unit length. For a symmetric matrix its
  // error is of second order in the error of v.
  const auto mv = math::mat6_mul_vec6(m, v);
  double rq = 0.0;
  for (int i = 0; i < 6; ++i) rq += v[i] * mv[i];
  out.value = rq;
  return out;
}

// The largest singular value of a, taken as the root of the largest eigenvalue of aᵀ·a. The result
// is in the units of a itself: a diagonal matrix whose largest entry is 9 gives about 9, not 3.
double covariance_max_sigma(const Stm& a) {
  Stm x{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      double s = 0.0;
      for (int k = 0; k < 6; ++k) s += a[6 * k + i] * a[6 * k + j];
      x[6 * i + j] = s;
    }
  const double lambda = power_iteration_6x6(x, 100, 1e-10).value;
  return lambda > 0.0 ? std::sqrt(lambda) : 0.0;
}

}  // namespace korvanis::propagation
