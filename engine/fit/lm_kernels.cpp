/*
 * Computes the pieces of a damped least-squares step and decides when the iteration may stop.
 * Whitened rows are divided by the column scale and rotated one by one into a triangular factor;
 * the damping is then rotated into a copy of that factor, and back-substitution gives the step in
 * unscaled variables. A second path, by scaled Cholesky on the normal matrix, serves the
 * convergence test, and its solving half also serves the acceleration. No state survives a call,
 * so the caller must pass the same scale vector and maximum to factoring and to solving.
 */
#include "fit/lm_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "text/format.h"

namespace korvanis::fit {

namespace {

bool fails(double v) { return !std::isfinite(v); }

// Rotates one row w with right-hand side b into (R, c), starting at column
// `first` (the entries before it are zero).
template <std::size_t N>
void givens_absorb(TriangularFactor<N>& f, math::Vector<N>& w, double b, std::size_t first) {
  for (std::size_t j = first; j < N; ++j) {
    // A zero entry needs no rotation, and skipping it leaves that row of the factor untouched to
    // the last bit.
    if (w[j] == 0.0) continue;
    double& rjj = f.r[j * N + j];
    // The rotation moves w[j] into the diagonal: with rjj = 3 and w[j] = 4, h is 5, cs 0.6 and sn
    // 0.8, and the new diagonal is 5. hypot avoids overflow in the squares.
    const double h = std::hypot(rjj, w[j]);
    if (h == 0.0) continue;
    const double cs = rjj / h;
    const double sn = w[j] / h;
    rjj = h;
    w[j] = 0.0;
    for (std::size_t k = j + 1; k < N; ++k) {
      // The old value is held in rjk because the next line overwrites it and w[k] still needs it.
      const double rjk = f.r[j * N + k];
      f.r[j * N + k] = cs * rjk + sn * w[k];
      w[k] = cs * w[k] - sn * rjk;
    }
    // The right-hand side takes the same rotation. What is left in b after the last column is
    // dropped: it is the part of the residual that no step can reduce.
    const double cj = f.c[j];
    f.c[j] = cs * cj + sn * b;
    b = cs * b - sn * cj;
  }
}

// Uses the raw scale, not the effective one, so a column whose D is zero adds nothing to the norm.
template <std::size_t N>
double scaled_norm(const math::Vector<N>& d, const math::Vector<N>& v) {
  double s = 0.0;
  for (std::size_t j = 0; j < N; ++j) s += (d[j] * v[j]) * (d[j] * v[j]);
  return std::sqrt(s);
}

}  // namespace

template <std::size_t N>
math::Vector<N> effective_scale(const math::Vector<N>& d, double max_d) {
  // With max_d = 1000 a column of zero scale gets 1e-9. With max_d = 0 the result would be zero
  // there and the divisions by it would fail, which is why the solver stops on a zero maximum
  // before it uses the scale.
  const double e = 1e-12 * max_d;
  math::Vector<N> out{};
  for (std::size_t j = 0; j < N; ++j) out[j] = d[j] > 0.0 ? d[j] : e;
  return out;
}

template <std::size_t N>
double update_scaling(math::Vector<N>& d, const math::Matrix<N>& normal) {
  // The scale only grows: a D_j of 2 meeting a diagonal of 9 becomes 3, and stays 3 if a later
  // diagonal is 4. A NaN root fails the comparison and changes nothing.
  double max_d = 0.0;
  for (std::size_t j = 0; j < N; ++j) {
    const double root = std::sqrt(normal[j * N + j]);
    if (root > d[j]) d[j] = root;
    if (d[j] > max_d) max_d = d[j];
  }
  return max_d;
}

template <std::size_t N>
std::optional<math::Matrix<N>> scaled_cholesky(const math::Matrix<N>& normal, const math::Vector<N>& d, double max_d,
                                               double lambda) {
  const math::Vector<N> s = effective_scale<N>(d, max_d);
  math::Matrix<N> a{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      // The whole matrix is scaled and checked, though the factorisation below reads just the
      // lower triangle, so a bad entry above the diagonal also ends the call.
      const double v = normal[i * N + j] / (s[i] * s[j]);
      if (fails(v)) return std::nullopt;
      a[i * N + j] = v;
    }
    a[i * N + i] += lambda;
  }
  math::Matrix<N> l{};
  for (std::size_t j = 0; j < N; ++j) {
    double pivot = a[j * N + j];
    for (std::size_t k = 0; k < j; ++k) pivot -= l[j * N + k] * l[j * N + k];
    // Written as a negated comparison so that a NaN pivot is refused too, along with zero and
    // negative ones. A semidefinite matrix without enough λ ends here.
    if (!(pivot > 0.0) || fails(pivot)) return std::nullopt;
    const double ljj = std::sqrt(pivot);
    l[j * N + j] = ljj;
    for (std::size_t i = j + 1; i < N; ++i) {
      double v = a[i * N + j];
      for (std::size_t k = 0; k < j; ++k) v -= l[i * N + k] * l[j * N + k];
      l[i * N + j] = v / ljj;
    }
  }
  return l;
}

template <std::size_t N>
std::optional<math::Vector<N>> scaled_cholesky_solve(const math::Matrix<N>& lower, const math::Vector<N>& rhs,
                                                     const math::Vector<N>& d, double max_d) {
  // Works in scaled variables: the right-hand side is divided by s, L and then its transpose are
  // solved, and the result is divided by s again. The same d and max_d as for the factor are
  // needed, or the two scalings do not match.
  const math::Vector<N> s = effective_scale<N>(d, max_d);
  math::Vector<N> y{};
  for (std::size_t i = 0; i < N; ++i) {
    double v = rhs[i] / s[i];
    for (std::size_t k = 0; k < i; ++k) v -= lower[i * N + k] * y[k];
    y[i] = v / lower[i * N + i];
  }
  math::Vector<N> step{};
  for (std::size_t ii = N; ii-- > 0;) {
    double v = y[ii];
    // Reads column ii of L below the diagonal, which is row ii of its transpose, so no transposed
    // copy is needed.
    for (std::size_t k = ii + 1; k < N; ++k) v -= lower[k * N + ii] * step[k];
    step[ii] = v / lower[ii * N + ii];
  }
  for (std::size_t i = 0; i < N; ++i) {
    step[i] /= s[i];
    // Diagonals are not tested before dividing; a zero one yields an infinity or NaN that reaches
    // an entry of the step and is caught here.
    if (fails(step[i])) return std::nullopt;
  }
  return step;
}

template <std::size_t N>
TriangularFactor<N> factor_rows(const SquareRootSystem<N>& system, const math::Vector<N>& d, double max_d) {
  const math::Vector<N> s = effective_scale<N>(d, max_d);
  TriangularFactor<N> f;
  const std::size_t used = system.used();
  for (std::size_t i = 0; i < used; ++i) {
    // Works on a copy, because the rotation destroys the row and the system is still needed for
    // predicted reductions. The right-hand side is not scaled: scaling columns changes the
    // unknowns, not the residuals.
    math::Vector<N> w = system.rows[i];
    for (std::size_t j = 0; j < N; ++j) w[j] /= s[j];
    givens_absorb<N>(f, w, system.rhs[i], 0);
  }
  return f;
}

template <std::size_t N>
std::optional<math::Vector<N>> damped_step_from_factor(TriangularFactor<N> f, const math::Vector<N>& d, double max_d,
                                                       double mu, TriangularFactor<N>* damped) {
  // The factor arrives by value, so the caller's undamped one stays reusable for the next μ. With
  // μ zero nothing is rotated in and the step is the plain Gauss-Newton step.
  if (mu > 0.0) {
    const double root = std::sqrt(mu);
    for (std::size_t j = 0; j < N; ++j) {
      math::Vector<N> w{};
      w[j] = root;
      // Row j has a single entry at column j, so rotation can start there. It must still run to
      // the last column, since the first rotation fills the entries to the right.
      givens_absorb<N>(f, w, 0.0, j);
    }
  }
  math::Vector<N> z{};
  for (std::size_t j = N; j-- > 0;) {
    const double rjj = f.r[j * N + j];
    // A zero diagonal means a column the rows and the damping say nothing about, so the step is
    // not determined.
    if (rjj == 0.0 || fails(rjj)) return std::nullopt;
    double v = f.c[j];
    for (std::size_t k = j + 1; k < N; ++k) v -= f.r[j * N + k] * z[k];
    z[j] = v / rjj;
    if (fails(z[j])) return std::nullopt;
  }
  const math::Vector<N> s = effective_scale<N>(d, max_d);
  for (std::size_t j = 0; j < N; ++j) z[j] /= s[j];
  // Written on success only; after an absent step the caller's factor is as it was.
  if (damped) *damped = f;
  return z;
}

template <std::size_t N>
std::optional<math::Vector<N>> qr_damped_step(const SquareRootSystem<N>& system, const math::Vector<N>& d,
                                              double max_d, double mu) {
  return damped_step_from_factor<N>(factor_rows<N>(system, d, max_d), d, max_d, mu);
}

template <std::size_t N>
bool clamp_state_step(math::Vector<N>& step, const math::Vector<N>& x, const std::array<double, 3>& r_ref,
                      const std::array<double, 3>& v_ref) {
  // Entries 0 to 2 are the position part and 3 to 5 the velocity part; further parameters are
  // never clamped.
  static_assert(N >= 6);
  const math::Vector<N> before = step;
  const auto clamp_part = [&](std::size_t first, const std::array<double, 3>& ref, double floor) {
    double here = 0.0;
    double len = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
      const double p = ref[i] + x[first + i];
      here += p * p;
      len += step[first + i] * step[first + i];
    }
    here = std::sqrt(here);
    len = std::sqrt(len);
    // At distance 2 the limit is 1, so a position step of length 4 is multiplied by 0.25 and keeps
    // its direction. Near the origin the floor takes over and the limit is 5e-6 for position, 5e-7
    // for velocity.
    const double limit = 0.5 * (here > floor ? here : floor);
    if (len > limit) {
      const double f = limit / len;
      for (std::size_t i = 0; i < 3; ++i) step[first + i] *= f;
    }
  };
  clamp_part(0, r_ref, 1e-5);
  clamp_part(3, v_ref, 1e-6);
  for (std::size_t i = 0; i < 6; ++i) {
    // NaN never equals itself, so an entry that was NaN before and after has to be excluded by
    // hand to count as unchanged.
    if (!(step[i] == before[i]) && !(std::isnan(step[i]) && std::isnan(before[i]))) return true;
  }
  return false;
}

template <std::size_t N>
double quadratic_norm(const math::Vector<N>& step, const math::Matrix<N>& normal) {
  return math::quadratic_form<N>(step, normal);
}

template <std::size_t N>
double predicted_reduction_from_normal(const math::Vector<N>& step, const math::Matrix<N>& normal,
                                       const math::Vector<N>& g) {
  double gd = 0.0;
  for (std::size_t i = 0; i < N; ++i) gd += g[i] * step[i];
  return 2.0 * gd - quadratic_norm<N>(step, normal);
}

template <std::size_t N>
double predicted_reduction_from_rows(const math::Vector<N>& step, const SquareRootSystem<N>& system) {
  double sum = 0.0;
  const std::size_t used = system.used();
  for (std::size_t i = 0; i < used; ++i) {
    double a = 0.0;
    for (std::size_t j = 0; j < N; ++j) a += system.rows[i][j] * step[j];
    // One row's cost falls from b² to (b − a)², a reduction of 2ba − a²: with b = 3 and a = 1 that
    // is 5, which is 9 − 4.
    sum += 2.0 * system.rhs[i] * a - a * a;
  }
  return sum;
}

template <std::size_t N>
double prior_penalty(const math::Vector<N>& x, const math::Matrix<N>* precision) {
  return precision ? quadratic_norm<N>(x, *precision) : 0.0;
}

template <std::size_t N>
std::optional<Criterion> convergence_test(const SolverConfig& config, const math::Vector<N>& x, double cost,
                                          const math::Matrix<N>& normal, const math::Vector<N>& g,
                                          const SquareRootSystem<N>* system, const math::Vector<N>& d, double max_d,
                                          const std::optional<LastStep>& last) {
  if (config.gtol > 0.0) {
    const double root_cost = std::sqrt(cost);
    bool all = true;
    for (std::size_t j = 0; j < N && all; ++j) {
      // The bound is relative to the column's length and the residual's length, so units cancel.
      // With gtol = 1e-8, a diagonal of 4 and a cost of 9, |g_j| may be at most 6e-8.
      all = std::abs(g[j]) <= config.gtol * std::sqrt(normal[j * N + j]) * root_cost;
    }
    // An infinite cost would make every bound infinite and pass any finite gradient, hence the
    // finite check.
    if (all && std::isfinite(root_cost)) return Criterion::Gradient;
  }
  // The step and cost tests both measure the undamped step from here. When the matrix cannot be
  // factored neither can be judged, and the answer is "not converged".
  const auto lower = scaled_cholesky<N>(normal, d, max_d, 0.0);
  if (!lower) return std::nullopt;
  const auto step = scaled_cholesky_solve<N>(*lower, g, d, max_d);
  if (!step) return std::nullopt;

  const double qn = quadratic_norm<N>(*step, normal);
  if (0.0 < config.qtol && qn <= config.qtol) return Criterion::Step;
  if (config.xtol > 0.0) {
    // Relative to the size of x with a small absolute part: at x = 0 the bound is xtol².
    if (scaled_norm<N>(d, *step) <= config.xtol * (scaled_norm<N>(d, x) + config.xtol)) return Criterion::Step;
  }

  // The last step is evidence only if it was not clamped, had a positive prediction and gained no
  // more than twice that prediction; otherwise the linear model did not describe it well enough.
  if (config.ftol > 0.0 && last && !last->clamped && last->cost_before > 0.0 && 0.0 < last->predicted &&
      last->actual <= 2.0 * last->predicted) {
    const double undamped = (system && config.cost_test_from_rows)
                                ? predicted_reduction_from_rows<N>(*step, *system)
                                : predicted_reduction_from_normal<N>(*step, normal, g);
    // Three quantities must be small together: what an undamped step could still gain, what the
    // last step promised and what it delivered.
    if (undamped <= config.ftol * cost && last->predicted <= config.ftol * last->cost_before &&
        std::abs(last->actual) <= config.ftol * last->cost_before) {
      return Criterion::Cost;
    }
  }
  return std::nullopt;
}

AccelerationOutcome acceleration_probe(const math::Vector<6>& step, const TriangularFactor<6>& damped,
                                       const math::Vector<6>& d, double max_d,
                                       const std::vector<math::Vector<6>>& rows, std::size_t n_rows,
                                       const std::vector<double>& second_derivative, std::uint64_t iteration,
                                       double mu, double avmax) {
  using Kind = AccelerationOutcome::Kind;
  math::Vector<6> rhs{};
  for (std::size_t i = 0; i < n_rows; ++i) {
    for (std::size_t j = 0; j < 6; ++j) rhs[j] -= second_derivative[i] * rows[i][j];
  }
  math::Matrix<6> lower{};
  for (std::size_t i = 0; i < 6; ++i) {
    // The transpose of the damped upper factor is a lower factor of the same matrix, so the
    // Cholesky solve can be reused. The damping is already in it and must not be added again.
    for (std::size_t j = 0; j < 6; ++j) lower[i * 6 + j] = damped.r[j * 6 + i];
  }
  const auto a = scaled_cholesky_solve<6>(lower, rhs, d, max_d);
  if (!a) return {};
  const double v = scaled_norm<6>(d, step);
  const double an = scaled_norm<6>(d, *a);
  // A NaN in either norm makes this false and so vetoes the step.
  const bool apply = an <= avmax * v;
  if (std::getenv("TAMBOREL_ACCEL_PROBE") != nullptr) {
    const std::string line = text::fill("      ACCEL it={} mu={} v={} a={} ratio={} verdict={}\n",
                                        text::integer(iteration), text::sci(mu, 3), text::sci(v, 4),
                                        text::sci(an, 4), text::fixed(an / std::max(v, 1e-300), 3),
                                        apply ? "APPLY" : "VETO");
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (!apply) return {Kind::Veto, {}};
  return {Kind::Accepted, *a};
}

// The templates are defined in this file, so a width can be linked from elsewhere only if it is
// listed below; 8 is not. The width-6 list covers the calls made by the acceleration.
#define KORVANIS_LM_KERNELS(N)                                                                                        \
  template math::Vector<N> effective_scale<N>(const math::Vector<N>&, double);                                       \
  template double update_scaling<N>(math::Vector<N>&, const math::Matrix<N>&);                                       \
  template std::optional<math::Matrix<N>> scaled_cholesky<N>(const math::Matrix<N>&, const math::Vector<N>&, double, \
                                                             double);                                                \
  template std::optional<math::Vector<N>> scaled_cholesky_solve<N>(const math::Matrix<N>&, const math::Vector<N>&,   \
                                                                   const math::Vector<N>&, double);                  \
  template TriangularFactor<N> factor_rows<N>(const SquareRootSystem<N>&, const math::Vector<N>&, double);           \
  template std::optional<math::Vector<N>> damped_step_from_factor<N>(TriangularFactor<N>, const math::Vector<N>&,    \
                                                                     double, double, TriangularFactor<N>*);          \
  template std::optional<math::Vector<N>> qr_damped_step<N>(const SquareRootSystem<N>&, const math::Vector<N>&,      \
                                                            double, double);                                         \
  template bool clamp_state_step<N>(math::Vector<N>&, const math::Vector<N>&, const std::array<double, 3>&,          \
                                    const std::array<double, 3>&);                                                   \
  template double predicted_reduction_from_normal<N>(const math::Vector<N>&, const math::Matrix<N>&,                 \
                                                     const math::Vector<N>&);                                        \
  template double predicted_reduction_from_rows<N>(const math::Vector<N>&, const SquareRootSystem<N>&);              \
  template double quadratic_norm<N>(const math::Vector<N>&, const math::Matrix<N>&);                                 \
  template double prior_penalty<N>(const math::Vector<N>&, const math::Matrix<N>*);                                  \
  template std::optional<Criterion> convergence_test<N>(const SolverConfig&, const math::Vector<N>&, double,         \
                                                        const math::Matrix<N>&, const math::Vector<N>&,              \
                                                        const SquareRootSystem<N>*, const math::Vector<N>&, double,  \
                                                        const std::optional<LastStep>&);
KORVANIS_LM_KERNELS(6)
KORVANIS_LM_KERNELS(7)
KORVANIS_LM_KERNELS(9)
KORVANIS_LM_KERNELS(10)
KORVANIS_LM_KERNELS(11)
KORVANIS_LM_KERNELS(12)
KORVANIS_LM_KERNELS(13)
KORVANIS_LM_KERNELS(14)
KORVANIS_LM_KERNELS(15)
KORVANIS_LM_KERNELS(16)
KORVANIS_LM_KERNELS(17)
#undef KORVANIS_LM_KERNELS

}  // namespace korvanis::fit
