/*
 * Evaluates an orbit's stored integration steps at a requested epoch and builds the cache that
 * holds them. Both epoch queries take the same path: reject an epoch outside the cached span, find
 * a covering step, turn the epoch into a fraction of that step and interpolate. The state query
 * reads the value-form steps; the matrix and tensor query reads the second-order jet steps, whose
 * gradients and Hessians are the partials. The cache builder leaves jet2_steps unset, so a cache
 * straight from it yields no evaluation block.
 */
#include "propagation/dense.h"

#include <cmath>

#include "integrators/dense_output.h"

namespace korvanis::propagation {

using J2 = math::Jet2<6>;

math::Vec3<J2> interpolate_jet2_position(const Jet2Step& step, double theta) { return step.interpolate_a(theta); }

math::Vec3<J2> interpolate_jet2_velocity(const Jet2Step& step, double theta) { return step.interpolate_b(theta); }

// The Hessian is packed as one triangle, so each pair with j <= k is read once and written to both
// mirrored slots. For i = 1, j = 0, k = 2 these are 36 + 0 + 2 = 38 and 36 + 12 + 0 = 48.
std::array<double, 216> stt_from_jet2(const std::array<J2, 6>& jets) {
  std::array<double, 216> out{};
  for (int i = 0; i < 6; ++i) {
    const auto hess = jets[i].hess();
    for (int k = 0; k < 6; ++k)
      for (int j = 0; j <= k; ++j) {
        const double v = hess[math::packed2_index(k, j)];
        out[36 * i + 6 * j + k] = v;
        out[36 * i + 6 * k + j] = v;
      }
  }
  return out;
}

namespace {
constexpr double kEdge = 1e-10;  // days

// Gives the days from t to the step's nearer end: 1 for a step from 10 to 14 at t = 11. The ends
// are ordered first because dt may be negative, and the negated test turns a NaN epoch into none.
std::optional<double> covering_distance(const Jet2Step& s, double t) {
  const double t0 = s.t_start(), t1 = s.t_start() + s.dt();
  if (!(std::fmin(t0, t1) - kEdge <= t && t <= std::fmax(t0, t1) + kEdge)) return std::nullopt;
  return std::fmin(std::fabs(t - t0), std::fabs(t - t1));
}

// Where steps overlap, the one with an end closest to t wins; on a tie the earlier index stays.
std::optional<std::size_t> best_cover(const std::vector<Jet2Step>& steps, std::size_t from, std::size_t to, double t) {
  std::optional<std::size_t> best;
  double best_distance = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const auto d = covering_distance(steps[i], t);
    if (d && (!best || *d < best_distance)) {
      best = i;
      best_distance = *d;
    }
  }
  return best;
}
}  // namespace

std::optional<EpochState> dense_barycentric_state_at(const DenseCache& cache, double t, const kernels::SPKSet& spk,
                                                     coords::Frame frame) {
  const auto& steps = cache.steps.steps;
  if (steps.empty()) return std::nullopt;
  if (!(t >= cache.steps.t_min - integrators::kDenseEdgeDays && t <= cache.steps.t_max + integrators::kDenseEdgeDays))
    return std::nullopt;
  const auto index = integrators::dense_step_index(steps, t);
  if (!index) return std::nullopt;
  const auto& step = steps[*index];
  const double s = integrators::dense_fraction(t, step.t_start(), step.dt());
  const auto x = step.interpolate_a(s);
  const auto v = step.interpolate_b(s);
  EpochState st{time::Epoch::tdb(t), coords::Origin::SolarSystemBarycenter, {x[0], x[1], x[2], v[0], v[1], v[2]},
                frame};
  shift_state_origin(st, step.origin_value(), spk);
  return st;
}

std::optional<DenseEvaluationBlock> dense_evaluation_block_at(const DenseCache& cache, coords::Frame /*frame*/,
                                                              double t) {
  if (!cache.jet2_steps || cache.jet2_steps->empty()) return std::nullopt;
  if (t < cache.steps.t_min - kEdge || t > cache.steps.t_max + kEdge) return std::nullopt;
  const std::vector<Jet2Step>& steps = *cache.jet2_steps;
  const std::size_t n = steps.size();
  std::size_t lo = 0, hi = n;  // k = steps starting at or before t
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (steps[mid].t_start() <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Tries the neighbours of the search position first: with lo = 4 and n = 10 these are steps 3, 4
  // and 5. The full scan below runs only if none of them covers t.
  auto chosen = best_cover(steps, lo > 0 ? lo - 1 : 0, std::min(lo + 2, n), t);
  if (!chosen) chosen = best_cover(steps, 0, n, t);
  if (!chosen) return std::nullopt;
  const Jet2Step& step = steps[*chosen];
  // A step of practically zero length would divide by zero, so its start is used. The clamp
  // absorbs the kEdge tolerance, which can put theta slightly outside 0 to 1.
  double theta = std::fabs(step.dt()) < 1e-30 ? 0.0 : (t - step.t_start()) / step.dt();
  theta = std::clamp(theta, 0.0, 1.0);
  const auto x = interpolate_jet2_position(step, theta);
  const auto v = interpolate_jet2_velocity(step, theta);
  const std::array<J2, 6> jets = {x[0], x[1], x[2], v[0], v[1], v[2]};
  DenseEvaluationBlock block;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) block.stm[6 * i + j] = jets[i].grad()[j];
  block.stt = stt_from_jet2(jets);
  return block;
}

template <int N>
DenseCache build_dense_cache(std::vector<integrators::DenseStep<math::Jet1<N>>> steps,
                             const std::array<double, N * N>& covariance, integrators::DenseSettings settings,
                             std::shared_ptr<const kernels::GmTable> gm) {
  SortedDenseSteps<math::Jet1<N>> sorted = sort_dense_steps(std::move(steps));
  DenseCache cache;
  // The value copy has to come before the trajectory, which moves sorted.steps away.
  cache.steps = jet_dense_steps_to_values(sorted.steps);
  cache.trajectory = std::make_shared<const integrators::DenseTrajectory<math::Jet1<N>>>(
      std::move(sorted.steps), sorted.t_min, sorted.t_max, settings, std::move(gm), covariance);
  return cache;
}

// The template body lives in this source file, so each width needs an explicit instantiation to
// link elsewhere. The list matches the alternatives of DenseTrajectoryHandle.
#define KORVANIS_DENSE_CACHE(N)                                                                                \
  template DenseCache build_dense_cache<N>(std::vector<integrators::DenseStep<math::Jet1<N>>>,                 \
                                           const std::array<double, N * N>&, integrators::DenseSettings,       \
                                           std::shared_ptr<const kernels::GmTable>);
KORVANIS_DENSE_CACHE(6)
KORVANIS_DENSE_CACHE(7)
KORVANIS_DENSE_CACHE(9)
KORVANIS_DENSE_CACHE(10)
KORVANIS_DENSE_CACHE(11)
KORVANIS_DENSE_CACHE(12)
KORVANIS_DENSE_CACHE(13)
KORVANIS_DENSE_CACHE(14)
KORVANIS_DENSE_CACHE(15)
KORVANIS_DENSE_CACHE(16)
KORVANIS_DENSE_CACHE(17)
#undef KORVANIS_DENSE_CACHE

DenseCache build_dense_trajectory_jet1_wide(std::vector<integrators::DenseStep<math::Jet1<9>>> steps,
                                            const std::array<double, 81>& covariance,
                                            integrators::DenseSettings settings,
                                            std::shared_ptr<const kernels::GmTable> gm) {
  return build_dense_cache<9>(std::move(steps), covariance, settings, std::move(gm));
}

}  // namespace korvanis::propagation
