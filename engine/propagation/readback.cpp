#include "propagation/readback.h"

#include <cmath>
#include <limits>
#include <memory>

#include "math/linalg.h"

namespace korvanis::propagation {

namespace {

constexpr std::string_view kNoStt = "no STT — propagation was not SecondOrder/ThirdOrder";
constexpr std::string_view kNoStt3 = "no STT3 — propagation was not ThirdOrder";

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

std::expected<TaggedCovariance, SensitivityError> mixture_moments(const OrbitSensitivityChain& chain,
                                                                  std::optional<std::span<const MixtureComponent>> cs) {
  if (!cs || cs->empty()) return std::unexpected(SensitivityError::MixtureWithoutComponents{});
  for (const MixtureComponent& c : *cs) {
    if (c.frame != chain.frame || !(c.origin == chain.origin)) {
      return std::unexpected(SensitivityError::BasisMismatch{c.frame, c.origin, chain.frame, chain.origin});
    }
  }
  double w = -0.0;
  for (const MixtureComponent& c : *cs) w += c.weight;
  if (!(std::isfinite(w) && w > 0.0)) return std::unexpected(SensitivityError::MixtureWithoutComponents{});
  std::array<double, 6> mu{};
  for (int i = 0; i < 6; ++i) {
    double s = 0.0;
    for (const MixtureComponent& c : *cs) s += c.weight * c.mean[i];
    mu[i] = s / w;
  }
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

std::expected<TaggedCovariance, SensitivityError> stt_covariance(const OrbitSensitivityChain& chain,
                                                                 std::size_t index, CovarianceOrder order) {
  if (!chain.initial_covariance) return std::unexpected(SensitivityError::NoInitialCovariance{});
  if (index >= chain.stms.size()) return std::unexpected(SensitivityError::NoStm{});
  const Stm& phi = chain.stms[index];
  const Stm& p0 = *chain.initial_covariance;
  if (order == CovarianceOrder::Linear) {
    return tagged(chain, CovarianceSourceKind::Linear, math::covariance_congruence_6x6(phi, p0));
  }
  if (index >= chain.stts.size() || !chain.stts[index]) {
    return std::unexpected(SensitivityError::OrderUnavailable{order, kNoStt});
  }
  CovarianceAndShift qm;
  if (order == CovarianceOrder::SecondOrder) {
    qm = second_order_covariance(phi, *chain.stts[index], p0);
  } else {
    if (index >= chain.stts3.size() || !chain.stts3[index]) {
      return std::unexpected(SensitivityError::OrderUnavailable{order, kNoStt3});
    }
    qm = third_order_covariance(phi, *chain.stts[index], *chain.stts3[index], p0);
  }
  TaggedCovariance out = tagged(chain,
                                order == CovarianceOrder::SecondOrder ? CovarianceSourceKind::SecondOrder
                                                                      : CovarianceSourceKind::ThirdOrder,
                                qm.covariance);
  out.mean_shift_prop = qm.mean_shift;
  if (out.quality == CovarianceQuality::Ok) {
    const double kappa =
        state_nonlinearity_index(qm.covariance, math::covariance_congruence_6x6(phi, p0), qm.mean_shift);
    if (kappa >= kHighNonlinearityIndex) {
      out.quality = CovarianceQuality::HighNonlinearity;
      out.quality_value = kappa;
    }
  }
  return out;
}

CovarianceAndShift second_order_covariance(const Stm& phi, const Stt& t, const Stm& p) {
  CovarianceAndShift out;
  out.covariance = math::covariance_congruence_6x6(phi, p);
  for (int w = 0; w < 6; ++w) {
    for (int i = 0; i < 6; ++i) {
      double s = 0.0;
      for (int j = 0; j < 6; ++j) {
        for (int b = 0; b < 6; ++b) {
          const double twjb = t[36 * w + 6 * j + b];
          if (twjb == 0.0) continue;
          for (int c = 0; c < 6; ++c) {
            for (int d = 0; d < 6; ++d) {
              const double ticd = t[36 * i + 6 * c + d];
              if (ticd == 0.0) continue;
              s += twjb * ticd * (p[6 * j + d] * p[6 * b + c] + p[6 * j + c] * p[6 * b + d]);
            }
          }
        }
      }
      // ¼: each factor carries the ½ of its Taylor term; S counts both pairings.
      out.covariance[6 * w + i] += 0.25 * s;
    }
  }
  for (int r = 0; r < 6; ++r) {
    double s = 0.0;
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 6; ++b) s += t[36 * r + 6 * a + b] * p[6 * a + b];
    out.mean_shift[r] = 0.5 * s;
  }
  return out;
}

CovarianceAndShift third_order_covariance(const Stm& phi, const Stt& t, const Stt3& t3, const Stm& p) {
  CovarianceAndShift out = second_order_covariance(phi, t, p);
  // The Gaussian fourth moments E[x_l x_m x_n x_o] (1,296 doubles): one heap
  // buffer per call keeps them off the caller's stack.
  const auto e = std::make_unique<std::array<double, 1296>>();
  for (int l = 0; l < 6; ++l)
    for (int m = 0; m < 6; ++m)
      for (int n = 0; n < 6; ++n)
        for (int o = 0; o < 6; ++o)
          (*e)[216 * l + 36 * m + 6 * n + o] =
              p[6 * l + m] * p[6 * n + o] + p[6 * l + n] * p[6 * m + o] + p[6 * l + o] * p[6 * m + n];
  for (int j = 0; j < 6; ++j) {
    for (int k = 0; k < 6; ++k) {
      double s = 0.0;
      for (int l = 0; l < 6; ++l) {
        for (int mno = 0; mno < 216; ++mno) {
          const double elmno = (*e)[216 * l + mno];
          if (elmno == 0.0) continue;
          s += (phi[6 * k + l] * t3[216 * j + mno] + phi[6 * j + l] * t3[216 * k + mno]) * elmno;
        }
      }
      out.covariance[6 * j + k] += s / 6.0;
    }
  }
  return out;
}

double state_nonlinearity_index(const Stm& q, const Stm& l, const std::array<double, 6>& m) {
  double kappa = 0.0;
  bool any = false;
  for (int block = 0; block < 2; ++block) {
    double dq = 0.0, shift = 0.0, trace = 0.0;
    for (int i = 3 * block; i < 3 * block + 3; ++i) {
      dq += q[7 * i] - l[7 * i];
      shift += m[i] * m[i];
      trace += l[7 * i];
    }
    const double excess = std::fmax(0.0, dq) + shift;
    if (excess == 0.0) continue;
    if (trace <= 0.0) return std::numeric_limits<double>::infinity();
    const double k = std::sqrt(excess / trace);
    // The position index stands when the comparison is undefined.
    if (!any || k > kappa) kappa = k;
    any = true;
  }
  return kappa;
}

PsdCheck check_psd_6x6(const Stm& m) {
  Stm a;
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
        const double t = std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (int k = 0; k < 6; ++k) {
          const double akp = a[6 * k + p], akq = a[6 * k + q];
          a[6 * k + p] = c * akp - s * akq;
          a[6 * k + q] = s * akp + c * akq;
        }
        for (int k = 0; k < 6; ++k) {
          const double apk = a[6 * p + k], aqk = a[6 * q + k];
          a[6 * p + k] = c * apk - s * aqk;
          a[6 * q + k] = s * apk + c * aqk;
        }
      }
    }
  }
  double scale = 1.0;
  double lmin = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 6; ++i) {
    const double l = a[7 * i];
    if (std::isnan(l)) continue;
    scale = std::fmax(scale, std::fabs(l));
    lmin = std::fmin(lmin, l);
  }
  return {lmin <= -1e-12 * scale, lmin};
}

PowerIteration power_iteration_6x6(const Stm& m, unsigned max_iterations, double tolerance) {
  PowerIteration out;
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
    if (nw < 1e-30) return {v, 0.0};
    const double lambda = dot >= 0.0 ? nw : -nw;
    for (int i = 0; i < 6; ++i) v[i] = w[i] / nw;
    const auto mv = math::mat6_mul_vec6(m, v);
    double r = 0.0;
    for (int i = 0; i < 6; ++i) r += (mv[i] - lambda * v[i]) * (mv[i] - lambda * v[i]);
    if (nw > 1e-30 && std::sqrt(r) / nw < tolerance) break;
  }
  const auto mv = math::mat6_mul_vec6(m, v);
  double rq = 0.0;
  for (int i = 0; i < 6; ++i) rq += v[i] * mv[i];
  out.value = rq;
  return out;
}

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
