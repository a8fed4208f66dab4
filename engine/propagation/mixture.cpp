#include "propagation/mixture.h"

#include <cmath>
#include <limits>

#include "events/higher_order.h"
#include "math/linalg.h"

namespace korvanis::propagation {

std::optional<events::PossibleImpact> agm_impact_probability_helper(const CloseApproachJet2& ca, const Stm& p,
                                                                    const std::string& orbit_id,
                                                                    const std::optional<std::string>& object_id) {
  return events::higher_order_possible_impact(ca, std::span<const double>(p), p, orbit_id, object_id);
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

  // Components: f equal weights at centred offsets that split the variance
  // σ_v² = vᵀPv of the functional vᵀx. v is an eigenvector of H·P, not of P,
  // so the means move along a = P v / σ_v (the regression of the state on vᵀx)
  // rather than along v itself: with P = S Sᵀ and ŵ = Sᵀv / σ_v a unit vector,
  // a = S ŵ and P − k a aᵀ = S (I − k ŵŵᵀ) Sᵀ stays positive semi-definite for
  // k ≤ 1, whereas P − k σ_v² v vᵀ is indefinite once k vᵀPv · vᵀP⁻¹v > 1 (a
  // strongly correlated orbit covariance). vᵀa = σ_v, so vᵀx splits the same way.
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
    double sum_x2 = 0.0;
    for (std::uint64_t i = 0; i < f; ++i) {
      const double x = static_cast<double>(i) - (static_cast<double>(f) - 1.0) / 2.0;
      sum_x2 += x * x;
    }
    const double c = std::sqrt((static_cast<double>(f) - 1.0) / sum_x2);
    for (std::uint64_t i = 0; i < f; ++i) {
      const double x = static_cast<double>(i) - (static_cast<double>(f) - 1.0) / 2.0;
      std::array<double, 6> m = state.mean;
      for (int k = 0; k < 6; ++k) m[k] += c * x * a[k];
      means.push_back(m);
    }
    // b bᵀ with b = sqrt((f − 1)/f) a: a product of two entries is the same
    // either way round, so Pᵢ stays exactly symmetric.
    const double root = std::sqrt((static_cast<double>(f) - 1.0) / static_cast<double>(f));
    std::array<double, 6> b{};
    for (int i = 0; i < 6; ++i) b[i] = root * a[i];
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) pc[6 * i + j] = p[6 * i + j] - b[i] * b[j];
  }
  const double weight = 1.0 / static_cast<double>(f);
  const double t_ca = parent.t_ca.mjd;
  const double t_end = t_ca >= state.epoch ? t_ca + 1.0 : t_ca - 1.0;

  double sum = 0.0;
  std::uint32_t leaves = 0;
  for (const auto& mean : means) {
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
      const auto body = runner.body_state(best->body, best->t_ca);
      Stm j{};
      for (int k = 0; k < 3; ++k) {
        mc.mean[k] = best->relative_position[k] + body[k];
        mc.mean[3 + k] = best->relative_velocity[k] + body[3 + k];
        for (int c = 0; c < 6; ++c) {
          j[6 * k + c] = best->relative_position_jet[k].grad(c);
          j[6 * (3 + k) + c] = best->relative_velocity_jet[k].grad(c);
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
