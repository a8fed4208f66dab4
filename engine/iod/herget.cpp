#include "iod/herget.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>

#include "coords/twobody.h"
#include "iod/arcs.h"
#include "iod/gauss.h"
#include "iod/parallel.h"
#include "iod/two_body_jets.h"
#include "iod/vec.h"
#include "math/constants.h"
#include "math/grid.h"
#include "math/kepler.h"
#include "math/lambert.h"
#include "math/linalg.h"
#include "text/fault.h"

namespace korvanis::iod {

namespace {

using J2 = math::Jet1<2>;
using math::kTwoPi;
constexpr double kSmallestRange = 4.3e-5;

double reduce_ra(double d) {
  if (d > std::numbers::pi) d -= kTwoPi;
  if (d < -std::numbers::pi) d += kTwoPi;
  return d;
}

// The pair cost; the sum stops early once it reaches `cutoff` (the grid only
// keeps pairs below its seed limit, so their sums are never cut).
std::expected<PairCost, IodError> pair_cost(std::span<const V3> L, std::span<const double> ra,
                                            std::span<const double> dec, double rho_first, double rho_last, double gm,
                                            std::span<const double> t, std::span<const V3> R,
                                            std::uint64_t lambert_max_iterations, double lambert_tolerance,
                                            const Origin& origin, double cutoff, const math::LambertArc& lambert) {
  const std::size_t n = t.size();
  if (rho_first < kSmallestRange || rho_last < kSmallestRange)
    return std::unexpected(IodError::negative_slant_range());
  const V3 r1 = R[0] + rho_first * L[0];
  const V3 r2 = R[n - 1] + rho_last * L[n - 1];
  const auto arc =
      math::kepler_state_f64(r1, r2, lambert_max_iterations, t[n - 1] - t[0], gm, lambert_tolerance, lambert);
  if (!arc) return std::unexpected(IodError::no_positive_root());
  PairCost out;
  out.arc = lambert;
  out.state.epoch = time::Epoch::tdb(t[0]);
  out.state.origin = origin;
  out.state.position = r1;
  out.state.velocity = arc->v1;
  coords::CartesianCoordinates<double> s;
  s.t = out.state.epoch;
  s.x = r1[0], s.y = r1[1], s.z = r1[2], s.vx = arc->v1[0], s.vy = arc->v1[1], s.vz = arc->v1[2];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const auto moved = coords::propagate_two_body(s, t[i] - t[0], gm);
    if (!moved) return std::unexpected(IodError::universal_anomaly_failed(math::to_string(moved.error())));
    const V3 d = V3{moved->x, moved->y, moved->z} - R[i];
    const double alpha = std::atan2(d[1], d[0]);
    const double delta = std::atan2(d[2], std::sqrt(d[0] * d[0] + d[1] * d[1]));
    const double da = reduce_ra(ra[i] - alpha) * std::cos(dec[i]);
    const double dd = dec[i] - delta;
    out.chi2 += da * da + dd * dd;
    if (out.chi2 >= cutoff) break;
  }
  return out;
}

// The pair on the best of its candidate arcs (iod/arcs.h); the first error
// when no arc gives a sum.
std::expected<PairCost, IodError> best_pair_cost(std::span<const V3> L, std::span<const double> ra,
                                                 std::span<const double> dec, double rho_first, double rho_last,
                                                 double gm, std::span<const double> t, std::span<const V3> R,
                                                 const HergetConfig& config, double cutoff) {
  const std::size_t n = t.size();
  if (rho_first < kSmallestRange || rho_last < kSmallestRange)
    return std::unexpected(IodError::negative_slant_range());
  if (config.max_revolutions == 0) {
    const V3 r1 = R[0] + rho_first * L[0], r2 = R[n - 1] + rho_last * L[n - 1];
    return pair_cost(L, ra, dec, rho_first, rho_last, gm, t, R, config.lambert_max_iterations,
                     config.lambert_tolerance, config.origin, cutoff, observed_arc(r1, r2));
  }
  const V3 r1 = R[0] + rho_first * L[0], r2 = R[n - 1] + rho_last * L[n - 1];
  std::optional<PairCost> best;
  std::optional<IodError> first_error;
  for (const auto& arc : candidate_arcs(r1, r2, t[n - 1] - t[0], gm, config.max_revolutions)) {
    const double limit = best ? std::fmin(cutoff, best->chi2) : cutoff;
    auto cost = pair_cost(L, ra, dec, rho_first, rho_last, gm, t, R, config.lambert_max_iterations,
                          config.lambert_tolerance, config.origin, limit, arc);
    if (!cost) {
      if (!first_error) first_error = cost.error();
      continue;
    }
    if (!best || cost->chi2 < best->chi2) best = std::move(*cost);
  }
  if (best) return *best;
  return std::unexpected(*first_error);
}

// The chi2 below which a grid pair can still be among the seeds kept. Only the
// max_seeds smallest sums survive the sort, so once that many pairs are known a
// pair whose sum exceeds the largest of them cannot, and its sum can stop
// there: most pairs are far from the orbit and stop after one or two
// observations. The seeds kept do not depend on the order in which the pairs
// are met, so neither on the thread count: a bound from any subset of the
// pairs is at least the bound of all of them, and a pair at or below the final
// bound is never cut (a sum of squares only grows), so it keeps its exact sum.
// A pair equal to the bound stays in, for the sort's tie-break by grid order.
class SeedCutoff {
 public:
  SeedCutoff(std::uint64_t keep, double max_chi2) : keep_(keep), max_chi2_(max_chi2), limit_(max_chi2) {}

  // The cutoff of pair_cost: a pair is kept when its sum is below it.
  double current() const { return limit_.load(std::memory_order_relaxed); }

  void add(double chi2) {
    if (keep_ == 0) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (best_.size() == keep_) {
      if (!(chi2 < best_.back())) return;
      best_.pop_back();
    }
    best_.insert(std::upper_bound(best_.begin(), best_.end(), chi2), chi2);
    if (best_.size() == keep_) {
      // Just above the largest kept sum, so that an equal sum is kept.
      const double above = std::nextafter(best_.back(), kInfinity);
      limit_.store(std::fmin(max_chi2_, above), std::memory_order_relaxed);
    }
  }

 private:
  std::uint64_t keep_;
  double max_chi2_;
  std::atomic<double> limit_;
  std::mutex mutex_;
  std::vector<double> best_;  // the smallest sums so far, ascending
};

}  // namespace

std::expected<PairCost, IodError> herget_pair_cost(std::span<const V3> L, std::span<const double> ra,
                                                   std::span<const double> dec, double rho_first, double rho_last,
                                                   double gm, std::span<const double> t,
                                                   std::span<const V3> R, std::uint64_t lambert_max_iterations,
                                                   double lambert_tolerance, const Origin& origin) {
  const std::size_t n = t.size();
  const V3 r1 = R[0] + rho_first * L[0], r2 = R[n - 1] + rho_last * L[n - 1];
  return pair_cost(L, ra, dec, rho_first, rho_last, gm, t, R, lambert_max_iterations, lambert_tolerance, origin,
                   kInfinity, observed_arc(r1, r2));
}

namespace {

// Gauss-Newton on the two ranges along one arc kind (revolutions, branch and
// sense stay those of the seed's arc).
std::expected<HergetSolution, IodError> refine_on_arc(std::span<const V3> L, std::span<const double> ra,
                                                      std::span<const double> dec, std::pair<double, double> seed,
                                                      double gm, std::span<const double> t, std::span<const V3> R,
                                                      const HergetConfig& config, math::LambertArc arc_kind,
                                                      bool follow_observed) {
  const std::size_t n = t.size();
  const double dt = t[n - 1] - t[0];
  const double sqrt_gm = std::sqrt(gm);
  double rho1 = seed.first, rho2 = seed.second;
  HergetSolution out;
  double nm[3] = {0.0, 0.0, 0.0};  // a, b, d of the last normal matrix
  bool iterated = false;
  for (std::uint64_t k = 1; k <= config.max_iterations; ++k) {
    const J2 p1 = J2::variable(rho1, 0), p2 = J2::variable(rho2, 1);
    math::Vec3<J2> r1, r2;
    for (int c = 0; c < 3; ++c) {
      r1[c] = R[0][c] + p1 * L[0][c];
      r2[c] = R[n - 1][c] + p2 * L[n - 1][c];
    }
    const V3 r1_now{r1[0].value(), r1[1].value(), r1[2].value()};
    const V3 r2_now{r2[0].value(), r2[1].value(), r2[2].value()};
    // Single-revolution arcs follow the observed sense as the ranges move.
    if (follow_observed) arc_kind = observed_arc(r1_now, r2_now);
    const auto lambert = math::kepler_universal_series_f64(r1_now, r2_now, config.lambert_max_iterations, dt, gm,
                                                           config.lambert_tolerance, arc_kind);
    if (!lambert) return std::unexpected(IodError::no_positive_root());
    // Lambert's arc on jets: one Newton step on z from the plain solution.
    const J2 n1 = math::sqrt(math::jet_vec3_norm_squared(r1));
    const J2 n2 = math::sqrt(math::jet_vec3_norm_squared(r2));
    const J2 cos_nu = math::jet_vec3_dot(r1, r2) / (n1 * n2);
    J2 sin_nu = math::sqrt(1.0 - cos_nu * cos_nu);
    if (lambert->sin_transfer_angle < 0.0) sin_nu = -sin_nu;
    const J2 A = sin_nu * math::sqrt(n1 * n2 / (1.0 - cos_nu));
    auto y_of = [&](const J2& z, const math::StumpffValues<J2>& st) {
      return n1 + n2 + A * (z * st.c3 - 1.0) / math::sqrt(st.c2);
    };
    J2 z(lambert->z);
    {
      const auto st = math::stumpff_jet(z);
      const J2 y = y_of(z, st);
      const J2 yc = y / st.c2;
      const J2 F = yc * math::sqrt(yc) * st.c3 + A * math::sqrt(y) - sqrt_gm * dt;
      z = z - F / lambert->slope;
    }
    const auto st = math::stumpff_jet(z);
    const J2 y = y_of(z, st);
    const J2 f = 1.0 - y / n1;
    const J2 g = A * math::sqrt(y / gm);
    math::Vec3<J2> v1;
    for (int c = 0; c < 3; ++c) v1[c] = (r2[c] - f * r1[c]) / g;

    double a = 0.0, b = 0.0, d = 0.0, b1 = 0.0, b2 = 0.0, chi2 = 0.0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const auto pos = two_body_position_jet<2>(r1, v1, t[i] - t[0], gm);
      if (!pos) return std::unexpected(IodError::universal_anomaly_failed(math::to_string(pos.error())));
      const J2 dx = (*pos)[0] - R[i][0], dy = (*pos)[1] - R[i][1], dz = (*pos)[2] - R[i][2];
      const J2 alpha = math::atan2(dy, dx);
      const J2 delta = math::atan2(dz, math::sqrt(dx * dx + dy * dy));
      const double cd = std::cos(dec[i]);
      const double res[2] = {reduce_ra(ra[i] - alpha.value()) * cd, dec[i] - delta.value()};
      const double rows[2][2] = {{cd * alpha.grad(0), cd * alpha.grad(1)}, {delta.grad(0), delta.grad(1)}};
      for (int m = 0; m < 2; ++m) {
        a += rows[m][0] * rows[m][0];
        b += rows[m][0] * rows[m][1];
        d += rows[m][1] * rows[m][1];
        b1 += rows[m][0] * res[m];
        b2 += rows[m][1] * res[m];
      }
      chi2 += res[0] * res[0] + res[1] * res[1];
    }
    nm[0] = a, nm[1] = b, nm[2] = d;
    iterated = true;
    const auto x = math::solve_2x2({a, b, b, d}, {b1, b2});
    if (!x) return std::unexpected(IodError::degenerate());
    const double new1 = std::fmax(kRangeFloor, rho1 + (*x)[0]);
    const double new2 = std::fmax(kRangeFloor, rho2 + (*x)[1]);
    const double s = std::sqrt(((*x)[0] / new1) * ((*x)[0] / new1) + ((*x)[1] / new2) * ((*x)[1] / new2));
    rho1 = new1, rho2 = new2;
    out.iterations = k;
    if (s < config.tolerance || chi2 < 1e-20) {
      out.converged = true;
      break;
    }
  }
  if (iterated) {
    const double tr = nm[0] + nm[2];
    const double disc = std::sqrt(std::fmax(tr * tr - 4.0 * (nm[0] * nm[2] - nm[1] * nm[1]), 0.0));
    out.eigen_max = (tr + disc) / 2.0;
    out.eigen_min = (tr - disc) / 2.0;
  }
  if (follow_observed) arc_kind = observed_arc(R[0] + rho1 * L[0], R[n - 1] + rho2 * L[n - 1]);
  const auto final_cost = pair_cost(L, ra, dec, rho1, rho2, gm, t, R, config.lambert_max_iterations,
                                    config.lambert_tolerance, config.origin, kInfinity, arc_kind);
  if (!final_cost) return std::unexpected(final_cost.error());
  out.rho_first = rho1;
  out.rho_last = rho2;
  out.chi2 = final_cost->chi2;
  out.n_obs = n;
  out.reduced_chi2 = out.chi2 / (n == 3 ? 1.0 : static_cast<double>(2 * n - 6));
  out.state = final_cost->state;
  return out;
}

}  // namespace

std::expected<HergetSolution, IodError> herget_refine(std::span<const V3> L, std::span<const double> ra,
                                                      std::span<const double> dec, std::pair<double, double> seed,
                                                      double gm, std::span<const double> t, std::span<const V3> R,
                                                      const HergetConfig& config) {
  // Single-revolution arcs follow the observed sense at every step. With
  // revolutions allowed, every candidate arc at the seed is refined and the
  // best result kept (converged before unconverged, then the smaller chi2):
  // a seed too rough to tell the arcs apart does not pick one for them.
  if (config.max_revolutions == 0) return refine_on_arc(L, ra, dec, seed, gm, t, R, config, {}, true);
  const std::size_t n = t.size();
  const V3 r1 = R[0] + std::fmax(seed.first, kSmallestRange) * L[0];
  const V3 r2 = R[n - 1] + std::fmax(seed.second, kSmallestRange) * L[n - 1];
  std::optional<HergetSolution> best;
  std::optional<IodError> first_error;
  const auto arcs = candidate_arcs(r1, r2, t[n - 1] - t[0], gm, config.max_revolutions);
  for (std::size_t k = 0; k < arcs.size(); ++k) {
    // The first candidate is the observed arc, which follows the ranges.
    auto one = refine_on_arc(L, ra, dec, seed, gm, t, R, config, arcs[k], k == 0);
    if (!one) {
      if (!first_error) first_error = one.error();
      continue;
    }
    if (!best || (one->converged && !best->converged) ||
        (one->converged == best->converged && one->chi2 < best->chi2))
      best = std::move(*one);
  }
  if (best) return *best;
  return std::unexpected(*first_error);
}

std::expected<std::vector<HergetSolution>, IodError> herget_iod(std::span<const double> ra,
                                                                std::span<const double> dec,
                                                                std::span<const double> t, std::span<const V3> R,
                                                                double gm, const HergetConfig& config,
                                                                std::optional<std::pair<double, double>> seed,
                                                                std::size_t threads) {
  const std::size_t n = t.size();
  if (n < 3) return std::unexpected(IodError::too_few_observations(n));
  std::vector<V3> L(n);
  for (std::size_t i = 0; i < n; ++i) L[i] = line_of_sight(ra[i], dec[i]);
  if (seed) {
    auto one = herget_refine(L, ra, dec, *seed, gm, t, R, config);
    if (!one) return std::unexpected(one.error());
    return std::vector<HergetSolution>{*one};
  }

  std::vector<double> grid;
  if (config.grid_samples < 2)
    grid = {(config.grid_rho_min_au + config.grid_rho_max_au) / 2.0};
  else
    grid = config.grid_log ? math::logspace(config.grid_samples, config.grid_rho_min_au, config.grid_rho_max_au)
                           : math::linspace(config.grid_samples, config.grid_rho_min_au, config.grid_rho_max_au);
  const std::size_t g = grid.size();
  struct Seed {
    double chi2, rho1, rho2;
    math::LambertArc arc;
  };
  // The grid drops a pair exactly when none of its candidate arcs gives a sum:
  // a range below the smallest accepted, two positions within 1e-10 rad of one
  // line through the centre (no plane for an arc), a time too short for every
  // revolution count asked, or a failed two-body propagation; and when its
  // best arc is faster than any small body (plausible_arc). Every other pair
  // has its single-revolution arc, as the Lambert solver converges on all of
  // them. The guard against internal faults stays as a last resort.
  std::vector<std::optional<Seed>> pairs(g * g);
  SeedCutoff cutoff(config.max_seeds, config.max_seed_chi2);
  parallel_for_index(g * g, threads, [&](std::size_t idx) {
    const double rho1 = grid[idx / g], rho2 = grid[idx % g];
    try {
      const double limit = cutoff.current();
      const auto cost = best_pair_cost(L, ra, dec, rho1, rho2, gm, t, R, config, limit);
      if (cost && cost->chi2 < limit && plausible_arc(cost->state.position, cost->state.velocity, gm)) {
        pairs[idx] = Seed{cost->chi2, rho1, rho2, cost->arc};
        cutoff.add(cost->chi2);
      }
    } catch (const InternalFault&) {
    }
  });
  std::vector<Seed> seeds;
  for (const auto& p : pairs)
    if (p) seeds.push_back(*p);
  std::stable_sort(seeds.begin(), seeds.end(), [](const Seed& x, const Seed& y) { return x.chi2 < y.chi2; });
  if (seeds.size() > config.max_seeds) seeds.resize(config.max_seeds);

  std::vector<std::optional<HergetSolution>> refined(seeds.size());
  parallel_for_index(seeds.size(), threads, [&](std::size_t i) {
    try {
      auto one = refine_on_arc(L, ra, dec, {seeds[i].rho1, seeds[i].rho2}, gm, t, R, config, seeds[i].arc,
                               config.max_revolutions == 0);
      if (one) refined[i] = std::move(*one);
    } catch (const InternalFault&) {
    }
  });
  std::vector<HergetSolution> solutions;
  for (auto& r : refined)
    if (r) solutions.push_back(std::move(*r));
  std::stable_sort(solutions.begin(), solutions.end(),
                   [](const HergetSolution& x, const HergetSolution& y) { return x.chi2 < y.chi2; });
  std::vector<HergetSolution> kept;
  for (auto& s : solutions) {
    bool duplicate = false;
    for (const auto& k : kept)
      if (std::fabs(std::log(s.rho_first) - std::log(k.rho_first)) < config.duplicate_log_tolerance &&
          std::fabs(std::log(s.rho_last) - std::log(k.rho_last)) < config.duplicate_log_tolerance) {
        duplicate = true;
        break;
      }
    if (!duplicate) kept.push_back(std::move(s));
  }
  if (kept.size() > config.max_solutions) kept.resize(config.max_solutions);
  return kept;
}

}  // namespace korvanis::iod
