#include "propagation/mixture.h"

#include <cmath>
#include <limits>

#include "events/higher_order.h"
#include "events/impact_probability.h"
#include "math/linalg.h"

namespace korvanis::propagation {

std::optional<events::PossibleImpact> agm_impact_probability_helper(const CloseApproachJet2& ca, const Stm& p,
                                                                    const std::string& orbit_id,
                                                                    const std::optional<std::string>& object_id) {
  return events::higher_order_possible_impact(ca, std::span<const double>(p), p, orbit_id, object_id);
}

HermiteRule gauss_hermite_rule(std::uint64_t f) {
  HermiteRule rule;
  if (f == 0) return rule;
  const std::size_t n = static_cast<std::size_t>(f);
  // The count of the Jacobi matrix's eigenvalues below x: the negative terms of
  // q₀ = −x, qₖ = −x − k/qₖ₋₁ (the off-diagonal squared over the last pivot).
  const auto below = [n](double x) {
    std::size_t count = 0;
    double q = -x;
    for (std::size_t k = 0;; ++k) {
      if (q == 0.0) q = -1e-300;
      if (q < 0.0) ++count;
      if (k + 1 == n) return count;
      q = -x - static_cast<double>(k + 1) / q;
    }
  };
  // Gershgorin: every node lies within 2√n of 0.
  const double bound = 2.0 * std::sqrt(static_cast<double>(n)) + 1.0;
  rule.nodes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    double lo = -bound, hi = bound;
    for (int it = 0; it < 200 && lo < hi; ++it) {
      const double mid = 0.5 * (lo + hi);
      if (mid == lo || mid == hi) break;
      (below(mid) > i ? hi : lo) = mid;
    }
    rule.nodes[i] = 0.5 * (lo + hi);
  }
  rule.weights.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = rule.nodes[i];
    double previous = 0.0, current = 1.0, sum = 1.0;
    for (std::size_t k = 0; k + 1 < n; ++k) {
      const double next = (x * current - std::sqrt(static_cast<double>(k)) * previous) /
                          std::sqrt(static_cast<double>(k + 1));
      previous = current;
      current = next;
      sum += current * current;
    }
    rule.weights[i] = 1.0 / sum;
  }
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = n - 1 - i;
    if (i > j) break;
    const double x = 0.5 * (rule.nodes[j] - rule.nodes[i]);
    const double w = 0.5 * (rule.weights[i] + rule.weights[j]);
    rule.nodes[i] = -x;
    rule.nodes[j] = x;
    rule.weights[i] = rule.weights[j] = w;
  }
  for (double w : rule.weights) total += w;
  for (double& w : rule.weights) w /= total;
  return rule;
}

std::optional<MixtureEstimate> impact_probability_agm(const events::PossibleImpact& parent, const MixtureState& state,
                                                      const Stm& p, const ComponentRunner& runner,
                                                      const MixtureSettings& settings, std::uint64_t depth,
                                                      std::vector<MixtureComponent>* sink) {
  const std::uint64_t f = settings.components_per_split;
  if (depth >= settings.max_depth) return std::nullopt;
  if (!(parent.nonlinearity.value_or(0.0) > settings.threshold)) return std::nullopt;
  if (!parent.distance_hessian) return std::nullopt;
  const math::Matrix<6> hp = [&] {
    math::Matrix<6> m{};
    const auto& h = *parent.distance_hessian;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) {
        double s = 0.0;
        for (int k = 0; k < 6; ++k) s += h[6 * i + k] * p[6 * k + j];
        m[6 * i + j] = s;
      }
    return m;
  }();
  std::array<double, 6> v = power_iteration_6x6(hp, 200, 1e-12).vector;
  for (double x : state.mean)
    if (!std::isfinite(x)) return std::nullopt;
  for (double x : p)
    if (!std::isfinite(x)) return std::nullopt;
  double nv = 0.0;
  for (double x : v) {
    if (!std::isfinite(x)) return std::nullopt;
    nv += x * x;
  }
  nv = std::sqrt(nv);
  if (f == 0 || !std::isnormal(nv)) return std::nullopt;
  for (double& x : v) x /= nv;

  // Components at the Gauss–Hermite nodes of the functional vᵀx, whose
  // variance σ_v² = vᵀPv they split: half goes to the spread of the means, the
  // other half stays in each component. v is an eigenvector of H·P,
  // not of P, so the means move along a = P v / σ_v (the regression of the
  // state on vᵀx) rather than along v itself: with P = S Sᵀ and ŵ = Sᵀv / σ_v
  // a unit vector, a = S ŵ and P − k a aᵀ = S (I − k ŵŵᵀ) Sᵀ stays positive
  // semi-definite for k ≤ 1, whereas P − k σ_v² v vᵀ is indefinite once
  // k vᵀPv · vᵀP⁻¹v > 1 (a strongly correlated orbit covariance). vᵀa = σ_v,
  // so vᵀx splits the same way.
  const HermiteRule rule = gauss_hermite_rule(f);
  std::vector<std::array<double, 6>> means;
  Stm pc = p;
  if (f == 1) {
    means.push_back(state.mean);
  } else {
    const auto pv = math::mat6_mul_vec6(p, v);
    double s2 = 0.0;
    for (int i = 0; i < 6; ++i) s2 += v[i] * pv[i];
    if (s2 < 0.0) return std::nullopt;
    const double sv = std::sqrt(s2);
    std::array<double, 6> a{};
    if (sv > 0.0)
      for (int i = 0; i < 6; ++i) a[i] = pv[i] / sv;
    const double spread = std::sqrt(0.5);
    for (double x : rule.nodes) {
      std::array<double, 6> m = state.mean;
      for (int k = 0; k < 6; ++k) m[k] += spread * x * a[k];
      means.push_back(m);
    }
    // b bᵀ with b = spread · a: a product of two entries is the same either
    // way round, so Pᵢ stays exactly symmetric.
    std::array<double, 6> b{};
    for (int i = 0; i < 6; ++i) b[i] = spread * a[i];
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) pc[6 * i + j] = p[6 * i + j] - b[i] * b[j];
  }
  const double t_ca = parent.t_ca.mjd;
  const double t_end = t_ca >= state.epoch ? t_ca + 1.0 : t_ca - 1.0;

  double sum = 0.0;
  std::uint32_t leaves = 0;
  for (std::size_t c = 0; c < means.size(); ++c) {
    const auto& mean = means[c];
    const double weight = rule.weights[c];
    const auto approaches = runner.run(mean, t_end);
    if (!approaches) {
      ++leaves;
      continue;
    }
    const CloseApproachJet2* best = nullptr;
    for (const auto& ca : *approaches) {
      if (!(ca.body == parent.body)) continue;
      if (!best || std::fabs(ca.t_ca - t_ca) < std::fabs(best->t_ca - t_ca)) best = &ca;
    }
    if (!best) {
      ++leaves;
      continue;
    }
    if (depth == 0 && sink) {
      MixtureComponent mc;
      mc.origin = state.origin;
      mc.frame = state.frame;
      mc.weight = weight;
      // At the component's encounter: its surface entry when it hits.
      const auto point = events::encounter_point(*best);
      const auto body = runner.body_state(best->body, point.t);
      Stm j{};
      for (int k = 0; k < 3; ++k) {
        mc.mean[k] = (*point.r)[k] + body[k];
        mc.mean[3 + k] = (*point.v)[k] + body[3 + k];
        for (int c = 0; c < 6; ++c) {
          j[6 * k + c] = (*point.r_jet)[k].grad(c);
          j[6 * (3 + k) + c] = (*point.v_jet)[k].grad(c);
        }
      }
      mc.covariance = math::covariance_congruence_6x6(j, pc);
      sink->push_back(mc);
    }
    const auto record = agm_impact_probability_helper(*best, pc, parent.orbit_id, parent.object_id);
    if (!record) {
      ++leaves;
      continue;
    }
    double prob = record->ip_second_order.value_or(record->ip_linear);
    std::uint32_t n = 1;
    if (record->nonlinearity.value_or(0.0) > settings.threshold && depth + 1 < settings.max_depth) {
      MixtureState child = state;
      child.mean = mean;
      if (const auto deeper = impact_probability_agm(*record, child, pc, runner, settings, depth + 1, nullptr)) {
        prob = deeper->probability;
        n = deeper->leaves;
      }
    }
    sum += prob * weight;
    leaves += n;
  }
  return MixtureEstimate{std::fmin(1.0, std::fmax(0.0, sum)), leaves};
}

}  // namespace korvanis::propagation
