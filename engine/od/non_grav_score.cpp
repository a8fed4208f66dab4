/*
 * Computes the chi-square that three acceleration parameters would remove from a six-element state
 * fit, without refitting. non_grav_score_test extends the orbit, gathers the kept measurements,
 * evaluates the whitened rows once and sums them into a normal matrix and a gradient;
 * non_grav_score_of then eliminates the state and reads the statistic off the remainder. Matrices
 * are row-major, with the state at indices 0 to 5 and the accelerations at 6 to 8.
 */
#include "od/non_grav_score.h"

#include <array>
#include <cmath>
#include <utility>

#include "fit/param_layout.h"
#include "math/chi_square.h"
#include "od/escalation.h"

namespace korvanis::od {

std::optional<NonGravScore> non_grav_score_of(const math::Matrix<9>& normal, const math::Vector<9>& gradient) {
  // Unit diagonal first: the A columns are some ten orders larger than the
  // state's, and the share test below reads the scaled diagonal.
  std::array<double, 9> scale{};
  for (std::size_t i = 0; i < 9; ++i) {
    const double d = normal[i * 9 + i];
    // A zero diagonal belongs to a parameter that no row responds to and cannot be scaled; the
    // negated test also catches NaN.
    if (!(d > 0.0) || !std::isfinite(d)) return std::nullopt;
    // A diagonal of 4 gives 0.5, and 4 · 0.5 · 0.5 = 1. The gradient is scaled alike, which leaves
    // the statistic unchanged.
    scale[i] = 1.0 / std::sqrt(d);
  }
  math::Matrix<6> xx{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 6; ++k) xx[i * 6 + k] = normal[i * 9 + k] * scale[i] * scale[k];
  }
  const auto inverse = math::invert_6x6(xx);
  if (!inverse) return std::nullopt;
  // S = A_aa − A_ax A_xx⁻¹ A_xa and s = g_a − A_ax A_xx⁻¹ g_x, scaled.
  std::array<double, 9> s_matrix{};
  std::array<double, 3> s{};
  for (std::size_t a = 0; a < 3; ++a) {
    std::array<double, 6> w{};  // A_xx⁻¹ A_xa for column a
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t k = 0; k < 6; ++k) w[i] += (*inverse)[i * 6 + k] * normal[k * 9 + 6 + a] * scale[k] * scale[6 + a];
    }
    s[a] = gradient[6 + a] * scale[6 + a];
    // The state's gradient vanishes at an exact minimum. Subtracting its part keeps a fit that
    // stopped slightly short from being charged to the accelerations.
    for (std::size_t i = 0; i < 6; ++i) s[a] -= w[i] * gradient[i] * scale[i];
    for (std::size_t b = 0; b < 3; ++b) {
      double v = normal[(6 + b) * 9 + 6 + a] * scale[6 + b] * scale[6 + a];
      for (std::size_t i = 0; i < 6; ++i) v -= normal[(6 + b) * 9 + i] * scale[6 + b] * scale[i] * w[i];
      s_matrix[b * 3 + a] = v;
    }
  }
  for (std::size_t a = 0; a < 3; ++a) {
    // Rounding can leave the two halves slightly different; averaging restores the symmetry the
    // elimination relies on.
    for (std::size_t b = a + 1; b < 3; ++b) s_matrix[a * 3 + b] = s_matrix[b * 3 + a] = 0.5 * (s_matrix[a * 3 + b] + s_matrix[b * 3 + a]);
  }
  // sᵀS⁻¹s over the directions S keeps, by elimination with the largest
  // remaining diagonal as pivot: a direction whose pivot falls below the
  // share limit is absorbed by the state, not tested.
  NonGravScore out;
  std::array<bool, 3> used{};
  for (std::size_t step = 0; step < 3; ++step) {
    std::size_t p = 3;
    for (std::size_t i = 0; i < 3; ++i) {
      if (!used[i] && (p == 3 || s_matrix[i * 3 + i] > s_matrix[p * 3 + p])) p = i;
    }
    const double d = s_matrix[p * 3 + p];
    // The pivot is the largest one left, so when it fails the others fail too. With a diagonal S
    // of 0.5, 1e-8, 0.2 and s of 1, 0, 0.4, two pivots pass: dof is 2 and chi2 is 1/0.5 + 0.16/0.2
    // = 2.8.
    if (!(d > kNonGravIdentifiableShare) || !std::isfinite(d)) break;
    used[p] = true;
    ++out.dof;
    out.chi2 += s[p] * s[p] / d;
    for (std::size_t i = 0; i < 3; ++i) {
      if (used[i]) continue;
      const double f = s_matrix[i * 3 + p] / d;
      // Removing the pivot's part from the other directions keeps the sum of s²/d equal to the
      // full quadratic form when they are correlated.
      s[i] -= f * s[p];
      for (std::size_t k = 0; k < 3; ++k) {
        if (!used[k]) s_matrix[i * 3 + k] -= f * s_matrix[p * 3 + k];
      }
    }
  }
  if (out.dof == 0 || !std::isfinite(out.chi2)) return std::nullopt;
  out.p = math::chi_square_survival(static_cast<std::int64_t>(out.dof), out.chi2);
  return out;
}

std::expected<std::optional<NonGravScore>, fit::DetermineError> non_grav_score_test(
    const orbits::Orbits& fitted, const OpticalFitInputs& optical, const fit::RadarInputs& radar,
    const kernels::EphemerisData& data, const ODConfig& config) {
  auto seed = with_default_marsden_block(fitted);
  if (!seed) return std::nullopt;
  std::array<fit::Disposition, 6> dispositions{};
  dispositions[0] = fit::Disposition::Solved;
  auto layout = fit::ParamLayout::for_solve(fit::SolveForParams::with(dispositions), *seed);
  // The evaluator and the score are fixed at nine columns, six of state and three of acceleration.
  if (!layout || layout->width != 9) return std::nullopt;
  fit::OpticalWeightScreen screen = fit::screen_optical_weights(optical.weights);
  EvaluatorSetup<9> setup;
  // The setup keeps pointers to `seed` and `data`, so both must outlive the evaluator built in the
  // solve below.
  setup.reference = &*seed;
  setup.layout = *layout;
  // One index feeds all four lists, so entry k of each describes the same observation.
  for (const std::size_t i : screen.kept) {
    setup.optical.observers.push_back(optical.observers[i]);
    setup.optical.ra.push_back(optical.ra[i]);
    setup.optical.dec.push_back(optical.dec[i]);
    setup.optical.weights.push_back(optical.weights[i]);
  }
  if (setup.optical.observers.empty() && radar.requests.empty()) return std::nullopt;
  setup.factors = std::move(screen.factors);
  setup.radar = radar;
  setup.data = &data;
  setup.settings = propagation_settings(config);
  setup.policy = config.linear_cache_policy;
  setup.prebuilt = config.shared_force_model;
  return fit::guarded_solve<std::optional<NonGravScore>>(
      [&]() -> std::expected<std::optional<NonGravScore>, fit::DetermineError> {
        // The setup is moved from, so this function object can run only once.
        FitEvaluator<9> evaluator(std::move(setup));
        // A zero vector takes the rows and residuals at the fitted state itself, where the score
        // is defined.
        auto evaluated = evaluator.evaluate_exact(math::Vector<9>{});
        if (!evaluated) return std::unexpected(std::move(evaluated.error()));
        const fit::WhitenedRows<9>& rows = (*evaluated)->rows;
        math::Matrix<9> normal{};
        math::Vector<9> gradient{};
        for (std::size_t k = 0; k < rows.rows.size() && k < rows.residuals.size(); ++k) {
          const std::array<double, 9>& j = rows.rows[k];
          const double r = rows.residuals[k];
          // The row is left out of both sums, so the information and the gradient describe the
          // same measurements. One NaN would otherwise spread through the gradient.
          if (!std::isfinite(r)) continue;
          for (std::size_t a = 0; a < 9; ++a) {
            gradient[a] += j[a] * r;
            for (std::size_t b = 0; b < 9; ++b) normal[a * 9 + b] += j[a] * j[b];
          }
        }
        return non_grav_score_of(normal, gradient);
      });
}

}  // namespace korvanis::od
