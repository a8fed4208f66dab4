// Two-body fixtures for the step tests: the point-mass right-hand side, orbits
// started at perihelion, the closed-form reference, and minimal adaptive loops
// around each step (acceptance and step size only: no events, no origins).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <string>

#include "coords/twobody.h"
#include "integrators/dop853.h"
#include "integrators/gauss_radau.h"
#include "math/jet.h"

namespace korvanis::integrators::testing {

inline constexpr double kMu = 0.00029591220828411956;

// a = -mu x / |x|^3.
template <class S>
struct TwoBody {
  double mu = kMu;
  std::expected<void, std::string> operator()(double, const Vec3<S>& x, const Vec3<S>&, Vec3<S>& a) const {
    using math::sqrt;
    const S r2 = math::jet_vec3_norm_squared(x);
    const S r = sqrt(r2);
    const S f = S(-mu) / (r2 * r);
    for (int i = 0; i < 3; ++i) a[i] = x[i] * f;
    return {};
  }
};

// Perihelion state of an orbit (a AU, e) tilted out of the ecliptic plane.
inline std::array<double, 6> perihelion_state(double a, double e) {
  const double q = a * (1.0 - e);
  const double vp = std::sqrt(kMu * (1.0 + e) / q);
  const double inc = 0.4, node = 0.7;
  const double px = q, vy = vp;
  // rotate (px, 0, 0) and (0, vy, 0) by inc about x, then node about z
  const double ci = std::cos(inc), si = std::sin(inc), cn = std::cos(node), sn = std::sin(node);
  return {cn * px, sn * px, 0.0, -sn * ci * vy, cn * ci * vy, si * vy};
}

inline double period(double a) { return 2.0 * M_PI * std::sqrt(a * a * a / kMu); }

// The six components as S; jets seed variable i with component i.
template <class S>
std::array<S, 6> seed(const std::array<double, 6>& y) {
  std::array<S, 6> out;
  for (int i = 0; i < 6; ++i) {
    if constexpr (std::is_same_v<S, double>) {
      out[i] = y[i];
    } else {
      out[i] = S::variable(y[i], i);
    }
  }
  return out;
}

template <class S>
TrajectoryPoint<S> start_point(double t, const std::array<S, 6>& y) {
  TrajectoryPoint<S> p;
  p.t = t;
  p.x = {y[0], y[1], y[2]};
  p.v = {y[3], y[4], y[5]};
  EXPECT_TRUE(TwoBody<S>{}(t, p.x, p.v, p.a).has_value());
  return p;
}

// The closed-form state dt days after y.
template <class S>
std::array<S, 6> two_body_reference(const std::array<S, 6>& y, double dt) {
  coords::CartesianCoordinates<S> c;
  c.x = y[0], c.y = y[1], c.z = y[2], c.vx = y[3], c.vy = y[4], c.vz = y[5];
  const auto moved = coords::propagate_two_body(c, S(dt), kMu);
  EXPECT_TRUE(moved.has_value());
  if (!moved) return y;
  return {moved->x, moved->y, moved->z, moved->vx, moved->vy, moved->vz};
}

// Largest difference of the 6x6 partials relative to the largest reference entry.
inline double matrix_error(const std::array<math::Jet1<6>, 6>& got, const std::array<math::Jet1<6>, 6>& want) {
  double err = 0.0, norm = 0.0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      err = std::fmax(err, std::fabs(got[i].grad(j) - want[i].grad(j)));
      norm = std::fmax(norm, std::fabs(want[i].grad(j)));
    }
  return err / norm;
}

struct RunCounts {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
};

// Gauss-Radau steps to t_final under the error control of the driver:
// err = max|b6| / max|a0|, rejection when (err/eps)^(-1/7) < 0.25.
template <class S, class Rhs>
RunCounts run_gr15(TrajectoryPoint<S>& p, double t_final, double epsilon, double h, Rhs& rhs, Gr15State<S>& st,
                   Gr15Workspace<S>& ws) {
  RunCounts counts;
  const double dir = t_final > p.t ? 1.0 : -1.0;
  TrajectoryPoint<S> next;
  while ((t_final - p.t) * dir > 1e-15) {
    const double dt = std::fabs(t_final - p.t) < h ? t_final - p.t : dir * h;
    const auto step = gauss_radau_15_step(st, p, rhs, dt, ws);
    EXPECT_TRUE(step.has_value());
    if (!step) return counts;
    Vec3<S> csx = st.csx, csv = st.csv;
    gauss_radau_15_close(p, ws.b(), dt, csx, csv, next.x, next.v);
    next.t = p.t + dt;
    EXPECT_TRUE(rhs(next.t, next.x, next.v, next.a).has_value());
    double b6 = 0.0, a0 = 0.0;
    for (int i = 0; i < 3; ++i) {
      b6 = std::fmax(b6, std::fabs(math::value_of(ws.b()[6][i])));
      a0 = std::fmax(a0, std::fabs(math::value_of(p.a[i])));
    }
    const double err = b6 / std::fmax(a0, 1e-300);
    const double e = std::fmax(err / epsilon, 1e-300);
    const double r = err != 0.0 ? std::pow(e, -1.0 / 7.0) : 4.0;
    const double fac =
        err != 0.0 ? std::fmin(std::pow(e, -st.err_exponent) * std::pow(st.err_prev, st.prev_err_exponent), 4.0) : 4.0;
    if (r < 0.25) {
      h = r * std::fabs(dt);
      ++counts.rejected;
      continue;
    }
    st.b = ws.b();
    st.csx = csx;
    st.csv = csv;
    st.dt_last = dt;
    st.err_prev = e;
    h = std::fmin(fac * std::fabs(dt), st.dt_max);
    p = next;
    ++counts.accepted;
  }
  return counts;
}

// DOP853 attempts to t_final, each from the previous proposal, the step kept
// below `resolution` times the local dynamical time r^(3/2)/sqrt(mu) when
// resolution is positive.
template <class S, class Rhs>
RunCounts run_dop853(TrajectoryPoint<S>& p, double t_final, double h, Rhs& rhs, Dop853State<S>& st,
                     Dop853Workspace<S>& ws, StepAttempt<S>& attempt, double resolution = 0.0) {
  RunCounts counts;
  const double dir = t_final > p.t ? 1.0 : -1.0;
  while ((t_final - p.t) * dir > 1e-15) {
    if (resolution > 0.0) {
      const double r = std::sqrt(math::value_of(math::jet_vec3_norm_squared(p.x)));
      h = std::fmin(h, resolution * r * std::sqrt(r / kMu));
    }
    const double dt = std::fabs(t_final - p.t) < h ? t_final - p.t : dir * h;
    dop853_integrate(attempt, st, p, rhs, dt, 0.0, ws);
    EXPECT_NE(attempt.outcome, AttemptOutcome::Failed);
    if (attempt.outcome == AttemptOutcome::Failed) return counts;
    h = attempt.dt_next;
    if (attempt.outcome == AttemptOutcome::Rejected) {
      ++counts.rejected;
      continue;
    }
    p = attempt.point;
    ++counts.accepted;
  }
  return counts;
}

}  // namespace korvanis::integrators::testing
