// The implicit part of one Gauss-Radau step of order 15 for x'' = a(t, x, x'),
// and the compensated sums that close it.
//
// The scheme is Everhart's Radau integrator in the IAS15 formulation (Rein and
// Spiegel 2015, MNRAS 446, 1424): over the step fraction s in [0, 1] every axis
// of the acceleration is a0 + b0 s + b1 s^2 + ... + b6 s^7; the coefficients
// come from the divided differences g of the accelerations at the seven inner
// Gauss-Radau nodes, b = K^T g, and a predictor-corrector iteration refines them
// until b6 stops changing. The driver closes the step (position and velocity at
// s = 1 by compensated summation, gauss_radau_15_close), evaluates the end
// acceleration and decides acceptance from |b6| / |a0|.
//
// The step is generic over the scalar and over the force evaluation (point.h).
// Its large working set lives in a Gr15Workspace, allocated once per run; a
// step allocates nothing.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <optional>

#include "integrators/driver_error.h"
#include "integrators/point.h"

namespace korvanis::integrators {

// Node 0 and the seven Gauss-Radau nodes of order 15 on [0, 1] (the IAS15 h
// array, each correctly rounded).
inline constexpr std::array<double, 8> kRadauSpacings = {
    0.0, 0.05626256053692215, 0.18024069173689236, 0.3526247171131696,
    0.5471536263305554, 0.7342101772154105, 0.8853209468390958, 0.9775206135612875};

namespace radau_detail {
constexpr std::array<double, 28> reciprocals() {
  std::array<double, 28> r{};
  int i = 0;
  for (int n = 1; n <= 7; ++n)
    for (int k = n - 1; k >= 0; --k) r[i++] = 1.0 / (kRadauSpacings[n] - kRadauSpacings[k]);
  return r;
}
}  // namespace radau_detail

// 1/(h_n - h_k) for n = 1..7, row n holding k = n-1 down to 0 (nearest node
// first) and starting at index n(n-1)/2.
inline constexpr std::array<double, 28> kRadauReciprocals = radau_detail::reciprocals();

// K, unit lower triangular, b = K^T g: K[n][m] is the coefficient of s^m in
// (s - h1)(s - h2)...(s - hn). These are the published IAS15 doubles (its c
// array); three of them (K[3][0], K[4][2], K[6][4]) lie one unit in the last
// place from the correctly rounded product and are kept as published.
inline constexpr std::array<std::array<double, 7>, 7> kRadauK = {{
    {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {-0.05626256053692215, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {0.01014080283006363, -0.23650325227381452, 1.0, 0.0, 0.0, 0.0, 0.0},
    {-0.003575897729251617, 0.09353769525946207, -0.5891279693869842, 1.0, 0.0, 0.0, 0.0},
    {0.001956565409947221, -0.05475538688906869, 0.4158812000823069, -1.1362815957175396, 1.0, 0.0, 0.0},
    {-0.0014365302363708915, 0.042158527721268706, -0.3600995965020568, 1.250150711840691, -1.87049177293295,
     1.0, 0.0},
    {0.0012717903090268678, -0.03876035791590677, 0.360962243452846, -1.466884208400427, 2.906136259308429,
     -2.7558127197720457, 1.0},
}};

// b0..b6 (or g0..g6), one vector each (one scalar per axis).
template <StateScalar S>
using Gr15Coefficients = std::array<Vec3<S>, 7>;

// The Gauss-Radau part of the integration state: what the steps and the driver
// carry from one step, and one driver call, to the next. Setup fills the step
// bounds, the tolerance and max_steps; the rest starts as below. For jets of
// the second and third order this is tens of kilobytes: keep it on the heap.
template <StateScalar S>
struct Gr15State {
  std::optional<TrajectoryPoint<S>> last_dense;  // start of the last accepted step
  double dt_initial = 0.0;
  double dt_min = 0.0;
  double dt_max = 100.0;
  double epsilon = 0.0;
  std::uint64_t pc_max_iterations = 12;
  double pc_tolerance = 1e-12;
  std::uint64_t max_steps = 0;
  double err_exponent = 0.7 / 7.0;
  double prev_err_exponent = 0.4 / 7.0;
  Gr15Coefficients<S> b{};  // coefficients of the last accepted step
  Gr15Coefficients<S> g{};  // divided differences of the last step taken
  Vec3<S> csx{};            // running compensation of the position sum
  Vec3<S> csv{};            // running compensation of the velocity sum
  Vec3<S> csx_start{};      // csx at the start of the last accepted step
  Vec3<S> csv_start{};
  double dt_last = 0.0;  // signed size of the last accepted step; 0 for none
  double err_prev = 1.0;
  std::uint64_t rhs_evaluations = 0;
  std::uint64_t pc_unconverged = 0;
  std::uint64_t pc_iterations = 0;  // passes over the seven nodes, of every step taken
};

// The working set of the step, one heap block per run, reused by every step.
// After a successful step, b() holds its converged coefficients.
template <StateScalar S>
class Gr15Workspace {
 public:
  struct Buffers {
    Gr15Coefficients<S> b{};
    Gr15Coefficients<S> g{};
    std::array<Vec3<S>, 8> d{};  // divided differences ending at the latest node
    Vec3<S> x{}, v{};            // the state at the current node
    // Each node's state and acceleration from its last evaluation in this step.
    std::array<Vec3<S>, 7> node_x{}, node_v{}, node_a{};
  };

  Gr15Workspace() : buffers_(std::make_unique<Buffers>()) {}

  const Gr15Coefficients<S>& b() const noexcept { return buffers_->b; }
  Buffers& buffers() noexcept { return *buffers_; }

 private:
  std::unique_ptr<Buffers> buffers_;
};

// Flat kernels over m doubles per vector (gauss_radau.cpp); a set of seven
// coefficient vectors is 7 runs of m doubles.
namespace radau_detail {
// C(j+1, k+1) for j, k = 0..6: the weight of b_j in the coefficient b_k of
// the acceleration polynomial re-expanded about the end of its step.
constexpr std::array<std::array<double, 7>, 7> binomials() {
  std::array<std::array<double, 7>, 7> c{};
  for (int j = 0; j < 7; ++j) {
    double v = 1.0;  // C(j+1, 0)
    for (int k = 0; k <= j; ++k) {
      v = v * (j + 1 - k) / (k + 1);  // C(j+1, k+1), exact in doubles
      c[j][k] = v;
    }
  }
  return c;
}
inline constexpr std::array<std::array<double, 7>, 7> kRadauBinomials = binomials();

// The prediction of the next step's coefficients from the last step's b
// (Everhart 1985): its acceleration polynomial a0 + b0 s + ... + b6 s^7
// continued past its end, re-expanded about s = 1 in the new step's fraction
// s' (s = 1 + q s'): b_k = q^(k+1) sum_{j>=k} C(j+1, k+1) b_prev_j; all zero
// when q is 0. Then g from b through K. (Everhart also adds the amount by
// which the last step's converged b missed its own prediction: on the
// benchmark orbits that saves nothing for near-Earth orbits and costs main-belt
// ones a twentieth more evaluations, so it is left out.)
void predict(double* b, double* g, const double* b_prev, double q, int m) noexcept;
// x0 + (s dt)[v0 + (s dt/2)[a0 + (s/3)[b0 + (s/2)[b1 + ... + (7s/9) b6]]]], then
// minus cs when cs is given (the dense form): x0 + ((s dt)[...] - cs).
void position(double* x, const double* x0, const double* v0, const double* a0, const double* b, const double* cs,
              double s, double dt, int m) noexcept;
// v0 + (s dt)[a0 + (s/2)[b0 + (2s/3)[b1 + ... + (7s/8) b6]]], minus cs likewise.
void velocity(double* v, const double* v0, const double* a0, const double* b, const double* cs, double s, double dt,
              int m) noexcept;
// a0 + s(b0 + s(b1 + ... + s b6)).
void acceleration(double* a, const double* a0, const double* b, double s, int m) noexcept;
// Node n (1..7) of the corrector: the divided differences ending at a_n into d
// (d_0 is a0 at n = 1), the new g_{n-1}, and its change added to b through K.
void correct(double* d, double* g, double* b, const double* a0, const double* an, int n, int m) noexcept;
// Whether the m doubles at p and q are the same bit for bit.
inline bool same(const double* p, const double* q, int m) noexcept {
  return std::memcmp(p, q, sizeof(double) * static_cast<std::size_t>(m)) == 0;
}
// The compensated end-of-step sums (gauss_radau_15_close).
void close(double* x_new, double* v_new, double* csx, double* csv, const double* x0, const double* v0,
           const double* a0, const double* b, double dt, int m) noexcept;
}  // namespace radau_detail

// max(a, b) that passes over a NaN operand, as the step control needs.
inline double max_over_nan(double a, double b) noexcept { return std::fmax(a, b); }

// One Gauss-Radau step of size dt (signed, days) from `start`: predicts the
// coefficients from the state's last step (its polynomial continued past its
// end, radau_detail::predict, with q = dt/dt_last when q is finite and
// |q| <= 20, else zero), then iterates the seven nodes until the
// change of b6 relative to max|a0| is below pc_tolerance, stops improving
// (from the third iteration on), or pc_max_iterations is reached (counted in
// pc_unconverged; not an error). Each node costs one call of rhs, counted in
// rhs_evaluations, unless its position and velocity are those of its last
// evaluation in this step bit for bit: rhs, a function of the epoch and the
// state alone, would give the same acceleration again, and that is reused.
// Once b stops changing below the last digit of the node states, the
// pass that confirms convergence thus costs no evaluation.
//
// On success the converged b is in ws.b() and the state's g is updated; the
// state's b and everything else are the driver's to commit. A failed force
// evaluation ends the step at once with ForceModel and its text, g unchanged.
template <StateScalar S, class Rhs>
  requires RightHandSide<Rhs, S>
std::expected<void, DriverError> gauss_radau_15_step(Gr15State<S>& state, const TrajectoryPoint<S>& start, Rhs&& rhs,
                                                     double dt, Gr15Workspace<S>& ws) {
  constexpr int m = vec3_doubles<S>;
  auto& w = ws.buffers();

  double q = 0.0;
  if (state.dt_last != 0.0) {
    const double ratio = dt / state.dt_last;
    if (std::isfinite(ratio) && std::fabs(ratio) <= 20.0) q = ratio;
  }
  radau_detail::predict(flat(w.b), flat(w.g), flat(state.b), q, m);

  double amax = 0.0;
  for (int i = 0; i < 3; ++i) amax = max_over_nan(amax, std::fabs(math::value_of(start.a[i])));
  amax = max_over_nan(amax, 1e-300);

  const std::uint64_t limit = state.pc_max_iterations > 0 ? state.pc_max_iterations : 1;
  double previous = std::numeric_limits<double>::infinity();
  for (std::uint64_t k = 0;; ++k) {
    double b6_before[3];
    for (int i = 0; i < 3; ++i) b6_before[i] = math::value_of(w.b[6][i]);
    ++state.pc_iterations;

    for (int n = 1; n <= 7; ++n) {
      const double s = kRadauSpacings[n];
      radau_detail::position(flat(w.x), flat(start.x), flat(start.v), flat(start.a), flat(w.b), nullptr, s, dt, m);
      radau_detail::velocity(flat(w.v), flat(start.v), flat(start.a), flat(w.b), nullptr, s, dt, m);
      Vec3<S>& a = w.node_a[n - 1];
      if (k == 0 || !radau_detail::same(flat(w.x), flat(w.node_x[n - 1]), m) ||
          !radau_detail::same(flat(w.v), flat(w.node_v[n - 1]), m)) {
        if (auto r = rhs(start.t + s * dt, w.x, w.v, a); !r) {
          return std::unexpected(DriverError(ForceModelError{std::move(r.error())}));
        }
        ++state.rhs_evaluations;
        w.node_x[n - 1] = w.x;
        w.node_v[n - 1] = w.v;
      }
      radau_detail::correct(flat(w.d), flat(w.g), flat(w.b), flat(start.a), flat(a), n, m);
    }

    double correction = 0.0;
    for (int i = 0; i < 3; ++i)
      correction = max_over_nan(correction, std::fabs(math::value_of(w.b[6][i]) - b6_before[i]));
    correction /= amax;
    if (correction < state.pc_tolerance || (k >= 2 && previous <= correction)) break;
    if (k + 1 == limit) {
      ++state.pc_unconverged;
      break;
    }
    previous = correction;
  }
  state.g = w.g;
  return {};
}

// Closes a step: x_new = x0 + dt v0 + dt^2 (a0/2 + b0/6 + b1/12 + ... + b6/72)
// and v_new = v0 + dt (a0 + b0/2 + b1/3 + ... + b6/8), each by compensated
// (Kahan) summation from x0 (v0) with the running compensation csx (csv),
// terms in the order b6 ... b0, a0, then the dt v0 (dt a0) term. csx and csv
// are updated to the new compensation terms; a dense reading of the step's
// end is x_new - csx.
template <StateScalar S>
void gauss_radau_15_close(const TrajectoryPoint<S>& start, const Gr15Coefficients<S>& b, double dt, Vec3<S>& csx,
                          Vec3<S>& csv, Vec3<S>& x_new, Vec3<S>& v_new) noexcept {
  radau_detail::close(flat(x_new), flat(v_new), flat(csx), flat(csv), flat(start.x), flat(start.v), flat(start.a),
                      flat(b), dt, vec3_doubles<S>);
}

}  // namespace korvanis::integrators
