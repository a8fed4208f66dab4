/*
 * Turns an orbit's covariance into a reusable factor and draws random wide vectors through it.
 * build_sampling_factor picks the form: the joint goes straight to correlation_sampling_factor,
 * while a six-wide state tries Cholesky first and falls back to the same eigen route. That route
 * packs the active slots, scales them to a correlation matrix, diagonalizes it with
 * jacobi_correlation_eigen and scatters the result back to slot numbers. draw_samples then needs
 * only the factor, a mean and a seed, and nothing is shared between calls.
 */
#include "propagation/mc_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "math/linalg.h"
#include "math/random.h"
#include "text/format.h"

namespace korvanis::propagation {
namespace {

constexpr std::size_t W = kMaxWide;
constexpr double kTiny = std::numeric_limits<double>::min();  // 2.2250738585072014e-308
// Compared with eigenvalues of a correlation matrix, which have no units, so one bound serves
// slots of very different scale. Values from here up to 0 count as roundoff and are later clamped
// to 0.
constexpr double kEigenFloor = -1e-9;

// Up to three slots that weigh most in eigenvector column k, "joint[3] (0.71), ...".
std::string heaviest_slots(const JointMatrix& v, std::size_t k, const std::vector<std::size_t>& active) {
  std::vector<std::pair<std::size_t, double>> weights;
  // Row a of the eigenvector belongs to slot active[a], so the slot number is stored here, before
  // sorting loses the position.
  for (std::size_t a = 0; a < active.size(); ++a) weights.emplace_back(active[a], std::abs(v[a * W + k]));
  std::stable_sort(weights.begin(), weights.end(), [](const auto& x, const auto& y) {
    // strong_order also ranks NaN, which a plain > would not order consistently as the sort
    // requires. Equal weights stay in slot order.
    return std::strong_order(x.second, y.second) == std::strong_ordering::greater;
  });
  std::string out;
  std::size_t taken = 0;
  for (const auto& [slot, weight] : weights) {
    if (taken == 3) break;
    if (!(weight > 1e-6)) continue;
    if (taken > 0) out += ", ";
    out += text::fill("joint[{}] ({})", text::integer(slot), text::fixed(weight, 2));
    ++taken;
  }
  return out;
}

}  // namespace

CorrelationEigen jacobi_correlation_eigen(JointMatrix r) {
  JointMatrix v{};
  for (std::size_t i = 0; i < W; ++i) v[i * W + i] = 1.0;

  double s = 0.0;
  for (double x : r) s += x * x;
  // The limit scales with the matrix. For a 17x17 identity s is 17, so tol is 1.7e-27 and the
  // first test already passes. A NaN entry makes tol NaN, the test then fails on each pass, and
  // the loop ends with converged false.
  const double tol = std::max(s, kTiny) * 1e-28;

  bool converged = false;
  for (int sweep = 0; sweep <= 64; ++sweep) {
    double off = 0.0;
    for (std::size_t p = 0; p < W; ++p)
      for (std::size_t q = p + 1; q < W; ++q) off += r[p * W + q] * r[p * W + q];
    if (tol > off) {
      converged = true;
      break;
    }
    if (sweep == 64) break;  // the diagonal stands as it is
    for (std::size_t p = 0; p + 1 < W; ++p) {
      for (std::size_t q = p + 1; q < W; ++q) {
        const double apq = r[p * W + q];
        const double app = r[p * W + p], aqq = r[q * W + q];
        // Skipping negligible entries also keeps a zero apq out of the division below. Identity
        // padding is therefore never rotated into the active block.
        if (std::abs(apq) < 1e-14 * std::max({std::abs(app), std::abs(aqq), kTiny})) continue;
        const double theta = (aqq - app) * 0.5 / apq;
        double t;
        if (std::abs(theta) > 1e150) {
          t = 0.5 / theta;
        } else {
          const double sgn = theta >= 0.0 ? 1.0 : -1.0;
          // This is the smaller root of t² + 2θt − 1 = 0, so |t| ≤ 1 and the rotation is at most
          // 45 degrees. With app = aqq = 1 and apq = 0.5, theta is 0, t is 1, and the diagonal
          // becomes 0.5 and 1.5.
          t = sgn / (std::abs(theta) + std::sqrt(1.0 + theta * theta));
        }
        r[p * W + p] = app - t * apq;
        r[q * W + q] = aqq + t * apq;
        r[p * W + q] = 0.0;
        r[q * W + p] = 0.0;
        const double cr = 1.0 / std::sqrt(1.0 + t * t);
        const double sr = t * cr;
        for (std::size_t k = 0; k < W; ++k) {
          if (k == p || k == q) continue;
          // Both old values are read before either is overwritten. Each result is written to its
          // mirror entry too, which keeps r exactly symmetric for later pairs.
          const double rkp = r[k * W + p], rkq = r[k * W + q];
          const double np = cr * rkp - sr * rkq;
          const double nq = cr * rkq + sr * rkp;
          r[k * W + p] = np;
          r[p * W + k] = np;
          r[k * W + q] = nq;
          r[q * W + k] = nq;
        }
        // The same rotation is applied to the columns of v, so column k of v stays the eigenvector
        // for diagonal entry k of r.
        for (std::size_t k = 0; k < W; ++k) {
          const double vkp = v[k * W + p], vkq = v[k * W + q];
          v[k * W + p] = cr * vkp - sr * vkq;
          v[k * W + q] = sr * vkp + cr * vkq;
        }
      }
    }
  }

  // Stable insertion sort of the positions, largest eigenvalue first.
  std::array<std::size_t, W> order{};
  for (std::size_t i = 0; i < W; ++i) order[i] = i;
  for (std::size_t i = 1; i < W; ++i) {
    const std::size_t key = order[i];
    std::size_t j = i;
    // The strict < leaves equal eigenvalues in their original order, which fixes which deviate
    // each one is paired with.
    while (j > 0 && r[order[j - 1] * W + order[j - 1]] < r[key * W + key]) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = key;
  }
  CorrelationEigen out;
  out.converged = converged;
  for (std::size_t k = 0; k < W; ++k) {
    out.values[k] = r[order[k] * W + order[k]];
    for (std::size_t row = 0; row < W; ++row) out.vectors[row * W + k] = v[row * W + order[k]];
  }
  return out;
}

std::expected<SamplingFactor, PropagationError> correlation_sampling_factor(const JointMatrix& joint,
                                                                            std::size_t width,
                                                                            const std::string& orbit_id) {
  // Indices a and b below are positions in this list, and active[a] is the slot in the joint.
  // Mixing the two up would address the wrong row.
  auto listed = joint_active_columns(joint, width, orbit_id);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::vector<std::size_t>& active = *listed;
  const std::size_t f = active.size();

  JointMatrix r{};
  // The two roots are taken separately because a product of variances can underflow: 1e-200 times
  // 1e-200 is 0, while the product of their roots is 1e-200.
  for (std::size_t a = 0; a < f; ++a)
    for (std::size_t b = 0; b < f; ++b)
      r[a * W + b] = joint[active[a] * W + active[b]] /
                     (std::sqrt(joint[active[a] * W + active[a]]) * std::sqrt(joint[active[b] * W + active[b]]));
  for (std::size_t a = f; a < W; ++a) r[a * W + a] = 1.0;
  // Averaging mirrored entries gives the exact symmetry the Jacobi routine requires, even if the
  // joint's two halves differ in their last bits.
  for (std::size_t a = 0; a < W; ++a)
    for (std::size_t b = a + 1; b < W; ++b) {
      const double mean = (r[a * W + b] + r[b * W + a]) / 2.0;
      r[a * W + b] = mean;
      r[b * W + a] = mean;
    }

  const CorrelationEigen eig = jacobi_correlation_eigen(r);
  for (double lambda : eig.values)
    if (!std::isfinite(lambda))
      return std::unexpected(not_a_covariance(
          orbit_id,
          "the state↔parameter joint's correlation matrix could not be diagonalized (the Jacobi sweep did not "
          "converge)"));
  for (std::size_t k = 0; k < W; ++k) {
    // Eigenvalues descend with k, so the one reported is the first to fall below the floor, not
    // necessarily the most negative.
    if (eig.values[k] < kEigenFloor)
      return std::unexpected(not_a_covariance(
          orbit_id,
          text::fill("the state↔parameter joint has correlation eigenvalue {}, below the -{} roundoff bound — some "
                     "combination of the supplied blocks implies a negative variance, and sampling it would invent "
                     "spread along a direction the fit excludes. Weighted most heavily on: {}. Note this check runs "
                     "on the joint AFTER rotation into the integration basis, while the input gate factorizes it in "
                     "the coordinate's element space; the minimum eigenvalue of a CORRELATION matrix is not "
                     "preserved by that rotation, so a joint the gate admitted can still be refused here.",
                     text::sci(eig.values[k]), text::sci(-kEigenFloor), heaviest_slots(eig.vectors, k, active))));
  }

  SamplingFactor factor;
  std::array<double, W> root{};
  // The clamp turns roundoff such as -1e-12 into 0 instead of a NaN root, so that direction gets
  // no spread.
  for (std::size_t k = 0; k < W; ++k) root[k] = std::sqrt(std::max(eig.values[k], 0.0));
  for (std::size_t a = 0; a < f; ++a) {
    const std::size_t g = active[a];
    factor.sigma[g] = std::sqrt(joint[g * W + g]);
    // Two slots with correlation 0.5 give eigenvalues 1.5, fifteen padding ones and 0.5. Their
    // rows of m are about (0.866, 0, ..., 0.5) and (0.866, 0, ..., -0.5). Each has unit length,
    // and their product is 0.75 - 0.25 = 0.5.
    for (std::size_t k = 0; k < W; ++k) factor.m[g * W + k] = eig.vectors[a * W + k] * root[k];
  }
  return factor;
}

std::expected<SamplingPlan, PropagationError> build_sampling_factor(const ParamLayout& layout, const Matrix6& p0,
                                                                    const JointMatrix& joint,
                                                                    const std::string& orbit_id) {
  // Only this branch reads the joint, and only here does a refusal become the call's error. At
  // width 6 the caller gets a plan without a factor instead, so it must test plan.factor.
  if (layout.width != 6) {
    auto factor = correlation_sampling_factor(joint, layout.width, orbit_id);
    if (!factor) return std::unexpected(std::move(factor.error()));
    return SamplingPlan{std::move(*factor), {}};
  }
  if (auto lower = math::cholesky_lower_6x6(p0)) {
    SamplingFactor factor;
    factor.six_slot = true;
    factor.lower = *lower;
    return SamplingPlan{factor, {}};
  }
  // No Cholesky factor: a singular covariance (an element held fixed) is
  // sampled in its range; anything else cannot be sampled.
  JointMatrix embedded{};
  // Rows grow from 6 to W entries, so p0[8], row 1 column 2, lands at embedded[W + 2].
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) embedded[i * W + j] = p0[i * 6 + j];
  auto factor = correlation_sampling_factor(embedded, 6, orbit_id);
  if (!factor) {
    // std::get throws on any other alternative, so each refusal of correlation_sampling_factor has
    // to be a JointCovarianceNotPsd.
    const auto& refusal = std::get<PropagationError::JointCovarianceNotPsd>(factor.error().value);
    return SamplingPlan{std::nullopt, refusal.detail};
  }
  // With no active slot the matrix is pure identity and passes the eigenvalue checks, so this case
  // has to be caught separately.
  if (std::all_of(factor->sigma.begin(), factor->sigma.end(), [](double s) { return s == 0.0; }))
    return SamplingPlan{std::nullopt, "no state element has a positive variance"};
  return SamplingPlan{std::move(*factor), {}};
}

std::uint64_t entropy_seed() { return math::ChaCha12::from_entropy().next_u64(); }

std::vector<WideVector> draw_samples(const SamplingFactor& factor, const WideVector& mean, std::uint64_t n_samples,
                                     std::uint64_t seed) {
  std::vector<WideVector> samples;
  if (n_samples == 0) return samples;
  samples.reserve(n_samples);
  math::ChaCha12 rng = math::ChaCha12::from_seed(seed);
  for (std::uint64_t i = 0; i < n_samples; ++i) {
    WideVector x = mean;
    if (factor.six_slot) {
      std::array<double, 6> z{};
      for (double& d : z) d = math::standard_normal(rng);
      for (std::size_t r = 0; r < 6; ++r) {
        double sum = 0.0;
        for (std::size_t c = 0; c <= r; ++c) sum += factor.lower[r * 6 + c] * z[c];
        x[r] = mean[r] + sum;
      }
      // This form zeroes the slots past the state whatever the mean holds, whereas the eigen form
      // leaves inactive slots at their mean.
      for (std::size_t g = 6; g < W; ++g) x[g] = 0.0;
    } else {
      std::array<double, W> z{};
      for (double& d : z) d = math::standard_normal(rng);
      for (std::size_t g = 0; g < W; ++g) {
        // An inactive slot keeps its mean exactly. All deviates are already drawn, so skipping it
        // does not shift the random stream.
        if (factor.sigma[g] == 0.0) continue;
        double sum = 0.0;
        for (std::size_t k = 0; k < W; ++k) sum += factor.m[g * W + k] * z[k];
        // With sigma 2, mean 10, the row (0.866, 0, ..., 0.5), z[0] = 1 and z[16] = -1, sum is
        // 0.366 and x[g] is about 10.73.
        x[g] = factor.sigma[g] * sum + mean[g];
      }
    }
    samples.push_back(x);
  }
  return samples;
}

}  // namespace korvanis::propagation
