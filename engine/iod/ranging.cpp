/*
 * Turns a short arc of angles into orbit candidates by holding range and range rate fixed at grid
 * nodes and fitting only the four angular quantities at each. `sample_admissible_region` fits the
 * attributable, bounds the range rate at coarse ranges, interpolates those bounds to lay out the
 * nodes and evaluates them through `parallel_for_index`. Each evaluation fills its own slot, and
 * the slots are gathered in grid order before the sort by chi2. `systematic_ranging` runs this
 * about the Sun and reduces the first sample to a state and two ranges.
 */
#include "iod/ranging.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "coords/twobody.h"
#include "iod/parallel.h"
#include "iod/two_body_jets.h"
#include "iod/vec.h"
#include "math/constants.h"
#include "math/grid.h"

namespace korvanis::iod {

namespace {

using J4 = math::Jet1<4>;
using math::kNaN;
using math::kTwoPi;

// fmod into (-pi, pi]; fmod leaves an angle already there as it is.
double wrap_angle(double x) {
  if (x > -std::numbers::pi && x <= std::numbers::pi) return x;
  double d = std::fmod(x, kTwoPi);
  // fmod keeps the sign of x, so both sides need folding: 3.5 becomes about -2.783, and -pi itself
  // becomes +pi, which keeps the interval open at its lower end.
  if (d > std::numbers::pi) d -= kTwoPi;
  else if (d <= -std::numbers::pi) d += kTwoPi;
  return d;
}

// Interpolates each component on its own over the observation times. The scratch column is needed
// because the series stores whole vectors while the interpolator takes scalars.
V3 interpolate_observer_state(std::span<const V3> series, std::span<const double> t, double at) {
  V3 out{};
  std::vector<double> ys(series.size());
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < series.size(); ++i) ys[i] = series[i][c];
    out[c] = math::linear_clamped(t, ys, at);
  }
  return out;
}

// n values spread over [lo, hi] as the range-rate nodes are: the midpoint for one.
void spread(std::vector<double>& out, std::uint64_t n, double lo, double hi) {
  for (std::uint64_t k = 0; k < n; ++k) {
    // The single-value case also avoids dividing by n - 1 = 0. Three values over [0, 4] come out
    // as 0, 2 and 4.
    const double g = n == 1 ? 0.5 : static_cast<double>(k) / static_cast<double>(n - 1);
    out.push_back(lo + g * (hi - lo));
  }
}

// A grid point, held fixed while the angles and their rates are fitted around it.
struct Node {
  double rho, rho_dot;
};

// The upper triangle of a 4x4 matrix, row by row.
constexpr int kUpperRow[10] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3};
// Entry e of both tables together names one cell, so e = 5 is row 1, column 2. The two must keep
// the same order, because the fit accumulates its sums by e and later mirrors them into the full
// matrix by e.
constexpr int kUpperCol[10] = {0, 1, 2, 3, 1, 2, 3, 2, 3, 3};

}  // namespace

// The spans run parallel, one entry per observation, and t must ascend, since its first and last
// entries give the arc and its midpoint. An arc over the limit, a fit without a solution and an
// empty region all come back as no_positive_root. A call can also succeed with no samples, when
// every node fails or misses the chi2 gate, so callers have to test for both.
std::expected<RangingResult, IodError> sample_admissible_region(std::span<const double> ra,
                                                                std::span<const double> dec,
                                                                std::span<const double> t,
                                                                std::span<const V3> observer_position,
                                                                std::span<const V3> observer_velocity, double gm,
                                                                const RangingConfig& config, std::size_t threads,
                                                                KeplerStart kepler_start) {
  const std::size_t n = t.size();
  if (n <= 1) return std::unexpected(IodError::too_few_observations(n));
  if (t[n - 1] - t[0] > config.max_arc_days) return std::unexpected(IodError::no_positive_root());

  // Attributable: straight lines through cos(mean dec)·ra and dec.
  RangingResult result;
  Attributable& att = result.attributable;
  double mean_dec = 0.0;
  for (double d : dec) mean_dec += d;
  mean_dec /= static_cast<double>(n);
  const double kappa = std::cos(mean_dec);
  std::vector<double> ra_unwrapped(ra.begin(), ra.end());
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // Each step is the shortest turn from the already unwrapped predecessor, which keeps an arc
    // through zero continuous: 6.27 followed by 0.01 differs by -6.26, which folds to 0.023 and
    // gives 6.293. Without this the line would be fitted through a jump of a full turn.
    double d = std::fmod(ra_unwrapped[i + 1] - ra_unwrapped[i], kTwoPi);
    if (d > std::numbers::pi) d -= kTwoPi;
    else if (d <= -std::numbers::pi) d += kTwoPi;
    ra_unwrapped[i + 1] = ra_unwrapped[i] + d;
  }
  const double t_ref = (t[0] + t[n - 1]) / 2.0;
  double s_tau = 0.0, s_tau2 = 0.0, s_a = 0.0, s_at = 0.0, s_d = 0.0, s_dt = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Measuring time from the midpoint makes each line's intercept the angle at t_ref and its
    // slope the daily rate.
    const double tau = t[i] - t_ref;
    s_tau += tau;
    s_tau2 += tau * tau;
    s_a += kappa * ra_unwrapped[i];
    s_at += kappa * ra_unwrapped[i] * tau;
    s_d += dec[i];
    s_dt += dec[i] * tau;
  }
  // Both fits share this normal matrix, and with unit weights its inverse is the covariance of
  // intercept and slope. If all epochs coincide, each tau is zero and the matrix is singular.
  const math::Matrix<2> m{static_cast<double>(n), s_tau, s_tau, s_tau2};
  const auto fit_a = math::solve_2x2(m, {s_a, s_at});
  const auto fit_d = math::solve_2x2(m, {s_d, s_dt});
  const auto p = math::invert_2x2(m);
  if (!fit_a || !fit_d || !p) return std::unexpected(IodError::no_positive_root());
  att.epoch = time::Epoch::tdb(t_ref);
  // The fit was made in kappa times right ascension, so intercept and slope are divided by kappa
  // again. fmod can leave a negative angle, which the next line lifts into [0, 2 pi).
  att.ra = std::fmod((*fit_a)[0] / kappa, kTwoPi);
  if (att.ra < 0.0) att.ra += kTwoPi;
  att.ra_rate = (*fit_a)[1] / kappa;
  att.dec = (*fit_d)[0];
  att.dec_rate = (*fit_d)[1];
  const double k2 = kappa * kappa;
  // The covariance is ordered ra, dec, ra_rate, dec_rate, so the right-ascension fit fills rows
  // and columns 0 and 2 and the declination fit 1 and 3. The two fits are separate, so their cross
  // terms stay zero.
  const int ia[2] = {0, 2}, id[2] = {1, 3};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) {
      att.covariance[ia[r] * 4 + ia[c]] = (*p)[r * 2 + c] / k2;
      att.covariance[id[r] * 4 + id[c]] = (*p)[r * 2 + c];
    }
  att.observer_position = interpolate_observer_state(observer_position, t, t_ref);
  att.observer_velocity = interpolate_observer_state(observer_velocity, t, t_ref);
  att.n_obs = n;
  att.arc_days = t[n - 1] - t[0];
  const V3 q = att.observer_position, qd = att.observer_velocity;

  // Energy limits.
  const double e_max =
      std::isfinite(config.max_semi_major_axis_au) ? -gm / (2.0 * config.max_semi_major_axis_au) : 0.0;
  // Orbital energy is -gm / (2a), so the largest axis caps the energy from above and the smallest
  // one bounds it from below. An inner limit that is not finite and positive, or not below the
  // outer one, admits nothing, and the call then ends with an error.
  bool inner = false, nothing_admissible = false;
  double e_min = 0.0;
  if (config.min_semi_major_axis_au) {
    const double amin = *config.min_semi_major_axis_au;
    if (std::isfinite(amin) && amin > 0.0 && amin < config.max_semi_major_axis_au) {
      inner = true;
      e_min = -gm / (2.0 * amin);
    } else {
      nothing_admissible = true;
    }
  }

  // Coarse grid and its closed-form range-rate bounds.
  AdmissibleRegion& region = result.region;
  region.epoch = att.epoch;
  if (config.coarse_rho_samples < 2)
    region.rho = {(config.rho_min_au + config.rho_max_au) / 2.0};
  else
    region.rho = config.coarse_rho_log ? math::logspace(config.coarse_rho_samples, config.rho_min_au, config.rho_max_au)
                                       : math::linspace(config.coarse_rho_samples, config.rho_min_au, config.rho_max_au);
  const double ca = std::cos(att.ra), sa = std::sin(att.ra), cd = std::cos(att.dec), sd = std::sin(att.dec);
  const V3 u{cd * ca, cd * sa, sd};
  const V3 du_da{-cd * sa, cd * ca, 0.0};
  const V3 du_dd{-sd * ca, -sd * sa, cd};
  const std::size_t nc = region.rho.size();
  region.rho_dot_min.assign(nc, kNaN);
  region.rho_dot_max.assign(nc, kNaN);
  region.rho_dot_inner_min.assign(nc, kNaN);
  region.rho_dot_inner_max.assign(nc, kNaN);
  for (std::size_t k = 0; k < nc && !nothing_admissible; ++k) {
    const double rho = region.rho[k];
    const V3 r = q + rho * u;
    const V3 w = qd + rho * (att.ra_rate * du_da + att.dec_rate * du_dd);
    // The velocity is w plus rho_dot along u, so its square is rho_dot² + 2 c1 rho_dot + w·w.
    // Setting the energy equal to the limit gives a quadratic in rho_dot with the roots -c1 ±
    // sqrt(d).
    const double c1 = dot(u, w);
    const double rn = norm(r);
    const double d = 2.0 * (e_max + gm / rn) - dot(w, w) + c1 * c1;
    // The negated test skips a NaN as well as a negative d; the bounds of such a range stay NaN.
    if (!(d >= 0.0)) continue;
    ++region.n_admissible;
    region.rho_dot_min[k] = -c1 - std::sqrt(d);
    region.rho_dot_max[k] = std::sqrt(d) - c1;
    if (inner) {
      const double d2 = 2.0 * (e_min + gm / rn) - dot(w, w) + c1 * c1;
      // Range rates between these two roots would put the energy below e_min, so the fine grid
      // leaves that band out.
      if (d2 > 0.0) {
        region.rho_dot_inner_min[k] = -c1 - std::sqrt(d2);
        region.rho_dot_inner_max[k] = std::sqrt(d2) - c1;
      }
    }
  }
  if (region.n_admissible == 0) return std::unexpected(IodError::no_positive_root());

  // Fine grid between the outermost admissible coarse nodes.
  double rho_lo = kInfinity, rho_hi = -kInfinity;
  for (std::size_t k = 0; k < nc; ++k)
    if (!std::isnan(region.rho_dot_min[k])) {
      rho_lo = std::fmin(rho_lo, region.rho[k]);
      rho_hi = std::fmax(rho_hi, region.rho[k]);
    }
  std::vector<Node> nodes;
  if (rho_lo <= rho_hi) {
    const std::uint64_t nf = config.fine_rho_samples;
    std::vector<double> rates;
    for (std::uint64_t i = 0; i < nf; ++i) {
      const double f = nf == 1 ? 0.5 : static_cast<double>(i) / static_cast<double>(nf - 1);
      // Logarithmic spacing needs a positive lower end; otherwise the linear form is used. For
      // three nodes from 0.01 to 1 the middle one is 0.1 logarithmically and 0.505 linearly.
      const double rho = config.fine_rho_log && rho_lo > 0.0
                             ? std::exp(std::log(rho_lo) + f * (std::log(rho_hi) - std::log(rho_lo)))
                             : rho_lo + f * (rho_hi - rho_lo);
      const double lo = math::linear_clamped(region.rho, region.rho_dot_min, rho);
      const double hi = math::linear_clamped(region.rho, region.rho_dot_max, rho);
      // Coarse ranges between the two ends may themselves be inadmissible and hold NaN, so a fine
      // range whose interpolated bound is NaN is dropped.
      if (std::isnan(lo)) continue;
      const double ilo = math::linear_clamped(region.rho, region.rho_dot_inner_min, rho);
      const double ihi = math::linear_clamped(region.rho, region.rho_dot_inner_max, rho);
      const std::uint64_t m = config.rho_dot_samples;
      rates.clear();
      if (std::isnan(ilo) || std::isnan(ihi)) {
        spread(rates, m, lo, hi);
      } else {
        // The excluded band leaves two intervals that share the samples: m = 5 puts two below and
        // three above. Each side gets at least one, so m = 1 yields two nodes.
        spread(rates, std::max<std::uint64_t>(m / 2, 1), lo, ilo);
        spread(rates, std::max<std::uint64_t>(m - m / 2, 1), ihi, hi);
      }
      for (double rd : rates) nodes.push_back({rho, rd});
    }
  }
  result.n_evaluated = nodes.size();

  // Per-observation constants of the fit.
  std::vector<double> cos_dec(n);
  for (std::size_t j = 0; j < n; ++j) cos_dec[j] = std::cos(dec[j]);
  // Each observation gives two equations and four quantities are fitted, so three observations
  // leave 2. Two observations would leave zero, and 1 avoids dividing by it.
  const double dof = n == 2 ? 1.0 : static_cast<double>(2 * n - 4);

  // A node's passes differ by small angle corrections, so each Kepler solve
  // starts from the anomaly its observation had in the pass before. A step
  // that flings the node far (its reciprocal semi-major axis moves by more
  // than half of itself) leaves those anomalies stale: a hyperbolic state then
  // starts from the hyperbolic first guess, and from the old anomaly only when
  // that does not settle.
  const bool warm = kepler_start == KeplerStart::PreviousPass;
  // Runs up to five Gauss-Newton passes at one node. It gives nothing when a propagation or the
  // linear solve fails, or when chi2 misses the gate. It only reads what it captures and keeps its
  // working state in locals, which lets nodes run on several threads.
  auto evaluate = [&](const Node& node) -> std::optional<RangingSample> {
    std::vector<double> anomaly(warm ? n : 0, kNaN);
    double corr[4] = {0.0, 0.0, 0.0, 0.0};
    double previous = kInfinity, chi2 = 0.0, previous_alpha = kNaN;
    constexpr int kPasses = 5;
    for (int pass = 1; pass <= kPasses; ++pass) {
      // Every pass restarts from the attributable plus the corrections so far. Derivative slots 0
      // to 3 follow the order of `corr`, so solution component v belongs to correction v.
      const J4 a = J4::variable(att.ra + corr[0], 0);
      const J4 d = J4::variable(att.dec + corr[1], 1);
      const J4 ad = J4::variable(att.ra_rate + corr[2], 2);
      const J4 dd = J4::variable(att.dec_rate + corr[3], 3);
      const auto [sa_j, ca_j] = math::sincos(a);
      const auto [sd_j, cd_j] = math::sincos(d);
      const math::Vec3<J4> uj{cd_j * ca_j, cd_j * sa_j, sd_j};
      const math::Vec3<J4> duaj{-(cd_j * sa_j), cd_j * ca_j, J4()};
      const math::Vec3<J4> dudj{-(sd_j * ca_j), -(sd_j * sa_j), cd_j};
      math::Vec3<J4> r0, v0;
      for (int c = 0; c < 3; ++c) {
        r0[c] = q[c] + node.rho * uj[c];
        v0[c] = qd[c] + node.rho_dot * uj[c] + node.rho * (ad * duaj[c] + dd * dudj[c]);
      }
      const TwoBodyJetStart<4> start(r0, v0, gm);
      const double reciprocal_a = start.kepler.alpha;
      // previous_alpha starts as NaN, and the negated comparison turns that into stale on the
      // first pass. Later a move from 1.0 to 1.4 still counts as near, while 1.0 to 1.6 does not.
      const bool stale = !(std::fabs(reciprocal_a - previous_alpha) <= 0.5 * std::fabs(previous_alpha));
      previous_alpha = reciprocal_a;
      double upper[10] = {}, b[4] = {};
      chi2 = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        const auto pos = two_body_position_jet<4>(start, t[j] - t_ref, warm ? &anomaly[j] : nullptr, stale);
        if (!pos) return std::nullopt;
        const J4 dx = (*pos)[0] - observer_position[j][0];
        const J4 dy = (*pos)[1] - observer_position[j][1];
        const J4 dz = (*pos)[2] - observer_position[j][2];
        const J4 alpha = math::atan2(dy, dx);
        const J4 delta = math::atan2(dz, math::sqrt(dx * dx + dy * dy));
        // Observed minus computed. Wrapping makes 0.01 against 6.28 a difference of 0.013 instead
        // of almost a full turn, and the cosine turns a difference in right ascension into an
        // angle on the sky, comparable with the declination residual.
        const double res[2] = {cos_dec[j] * wrap_angle(ra[j] - alpha.value()), dec[j] - delta.value()};
        // The sums live in registers; each takes the right-ascension row's
        // term and then the declination row's, as the plain loop over the rows
        // would. Only the upper triangle is formed: a product and its mirror
        // are the same number.
        const double ga[4] = {cos_dec[j] * alpha.grad(0), cos_dec[j] * alpha.grad(1), cos_dec[j] * alpha.grad(2),
                              cos_dec[j] * alpha.grad(3)};
        const double gd[4] = {delta.grad(0), delta.grad(1), delta.grad(2), delta.grad(3)};
        for (int r = 0; r < 4; ++r) {
          b[r] += ga[r] * res[0];
          b[r] += gd[r] * res[1];
        }
#pragma GCC unroll 10
        for (int e = 0; e < 10; ++e) {
          upper[e] += ga[kUpperRow[e]] * ga[kUpperCol[e]];
          upper[e] += gd[kUpperRow[e]] * gd[kUpperCol[e]];
        }
        chi2 += res[0] * res[0] + res[1] * res[1];
        // The last pass decides: its sum only grows, so once it reaches the
        // acceptance gate the node cannot be kept.
        if (pass == kPasses && !(config.max_reduced_chi2 > chi2 / dof)) return std::nullopt;
      }
      math::Matrix<4> nm;
      for (int e = 0; e < 10; ++e) nm[kUpperRow[e] * 4 + kUpperCol[e]] = nm[kUpperCol[e] * 4 + kUpperRow[e]] = upper[e];
      const auto x = math::solve_linear_system<4>(nm, {b[0], b[1], b[2], b[3]});
      if (!x) return std::nullopt;
      // The gradients are those of the computed angles and the residuals are observed minus
      // computed, so the solution is added, not subtracted.
      for (int v = 0; v < 4; ++v) corr[v] += (*x)[v];
      const double step = std::sqrt((*x)[0] * (*x)[0] + (*x)[1] * (*x)[1] + (*x)[2] * (*x)[2] + (*x)[3] * (*x)[3]);
      // `previous` starts at infinity, so the first pass can stop only on a tiny step, never on a
      // settled chi2.
      if (step < 1e-8 || std::fabs(previous - chi2) < 1e-8 * std::fmax(chi2, 1.0)) break;
      previous = chi2;
    }
    const double a = att.ra + corr[0], d = att.dec + corr[1];
    const double ca1 = std::cos(a), sa1 = std::sin(a), cd1 = std::cos(d), sd1 = std::sin(d);
    const V3 u1{cd1 * ca1, cd1 * sa1, sd1};
    const V3 dua1{-cd1 * sa1, cd1 * ca1, 0.0};
    const V3 dud1{-sd1 * ca1, -sd1 * sa1, cd1};
    RangingSample sample;
    sample.state.epoch = att.epoch;
    sample.state.origin = config.origin;
    sample.state.position = q + node.rho * u1;
    sample.state.velocity =
        qd + node.rho_dot * u1 + node.rho * ((att.ra_rate + corr[2]) * dua1 + (att.dec_rate + corr[3]) * dud1);
    sample.rho = node.rho;
    sample.rho_dot = node.rho_dot;
    sample.chi2 = chi2;
    sample.reduced_chi2 = chi2 / dof;
    // A pass that stopped early has not met the gate yet, so it is applied here. Its negated form
    // rejects a NaN as well.
    if (!(config.max_reduced_chi2 > sample.reduced_chi2)) return std::nullopt;
    return sample;
  };

  // A slot per node lets workers write without a lock. Gathering by index restores grid order,
  // which the stable sort then keeps for equal chi2.
  std::vector<std::optional<RangingSample>> slots(nodes.size());
  parallel_for_index(nodes.size(), threads, [&](std::size_t i) { slots[i] = evaluate(nodes[i]); });
  for (auto& s : slots)
    if (s) result.samples.push_back(*s);
  std::stable_sort(result.samples.begin(), result.samples.end(),
                   [](const RangingSample& x, const RangingSample& y) { return x.chi2 < y.chi2; });
  return result;
}

// Needs at least one observation beyond what sampling itself requires to be present in both
// observer spans, as their first and last entries are read. An error from sampling is wrapped as
// all_methods_failed with its text, while a run without samples becomes no_positive_root.
std::expected<RangingSolution, IodError> systematic_ranging(std::span<const double> ra, std::span<const double> dec,
                                                            std::span<const double> t,
                                                            std::span<const V3> observer_position,
                                                            std::span<const V3> observer_velocity,
                                                            const RangingConfig& config, std::size_t threads) {
  auto sampled = sample_admissible_region(ra, dec, t, observer_position, observer_velocity, kGmSun, config, threads);
  if (!sampled) return std::unexpected(IodError::all_methods_failed("systematic ranging: " + to_string(sampled.error())));
  if (sampled->samples.empty()) return std::unexpected(IodError::no_positive_root());
  const IodState& best = sampled->samples.front().state;
  RangingSolution out;
  out.state = best;
  out.rho_first = norm(best.position - observer_position[0]);
  coords::CartesianCoordinates<double> s;
  s.t = best.epoch;
  s.x = best.position[0], s.y = best.position[1], s.z = best.position[2];
  s.vx = best.velocity[0], s.vy = best.velocity[1], s.vz = best.velocity[2];
  const auto moved = coords::propagate_two_body(s, t[t.size() - 1] - best.epoch.mjd_tdb(), kGmSun);
  // When propagation to the last epoch fails, the first range serves for both, so a caller still
  // gets a complete seed pair.
  out.rho_last = moved ? norm(V3{moved->x, moved->y, moved->z} - observer_position[t.size() - 1]) : out.rho_first;
  return out;
}

}  // namespace korvanis::iod
