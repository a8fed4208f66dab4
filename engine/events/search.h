// Placing an event inside an accepted step: the small body's state at a step
// fraction θ from the step's dense output, the body's state at the matching
// epoch t0 + θ·h from the body-state look-up, and the bracketed root search
// that every detector shares.
//
// A body whose state cannot be had at a trial epoch ends the search with no
// root, marked `body_missing`: the detector leaves that body unassessed for the
// step instead of inventing a position for it.
//
// Decisions read values only; epochs MJD TDB, AU, AU/day.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "coords/origin.h"
#include "integrators/events.h"
#include "math/jet.h"

namespace korvanis::events {

// The relative geometry at one step fraction: r, v = small body minus body
// (or the small body's own state about the integration centre).
struct Relative {
  double theta = 0.0;
  double t = 0.0;
  std::array<double, 3> r{};
  std::array<double, 3> v{};
  double d = 0.0;
  double rv = 0.0;  // r·v
};

inline Relative relative_from(double theta, double t, const std::array<double, 3>& r,
                              const std::array<double, 3>& v) {
  Relative g{theta, t, r, v, 0.0, 0.0};
  g.d = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  g.rv = r[0] * v[0] + r[1] * v[1] + r[2] * v[2];
  return g;
}

// The values of a state vector.
template <class S>
std::array<double, 3> values(const math::Vec3<S>& x) {
  return {math::value_of(x[0]), math::value_of(x[1]), math::value_of(x[2])};
}

// The geometry at fraction θ; none when the body's state is not to be had.
// `body` none: the small body's own state.
template <integrators::StateScalar S>
std::optional<Relative> relative_at(const integrators::EventStepContext<S>& ctx, const coords::Origin* body,
                                    double theta) {
  const double t = ctx.dense.t_start() + theta * ctx.dense.dt();
  auto r = values(ctx.dense.interpolate_a(theta));
  auto v = values(ctx.dense.interpolate_b(theta));
  if (body) {
    const auto b = ctx.body_state(*body, t);
    if (!b) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
      r[i] -= b->position[i];
      v[i] -= b->velocity[i];
    }
  }
  return relative_from(theta, t, r, v);
}

struct SearchOutcome {
  std::optional<Relative> root;
  bool body_missing = false;
};

// The bracketed search on [lo, hi] for f with end values f_lo, f_hi: regula
// falsi clamped one hundredth of the bracket inside its ends, at most 50
// trials, ending when |f| is below the tolerance the function gives at the
// trial point or the bracket is narrower than 1e-14. Ends with the same sign
// (the test is f > 0) give no root without a single evaluation; so does a NaN
// end value, which leaves no bracket to clamp into. `f(Relative)` returns
// {value, tolerance}.
template <integrators::StateScalar S, class F>
SearchOutcome bracketed_root(const integrators::EventStepContext<S>& ctx, const coords::Origin* body, F&& f,
                             double lo, double hi, double f_lo, double f_hi) {
  SearchOutcome out;
  if (std::isnan(f_lo) || std::isnan(f_hi) || (f_lo > 0.0) == (f_hi > 0.0)) return out;
  for (int i = 0; i < 50; ++i) {
    const double w = hi - lo;
    double trial = lo + 0.5 * w;
    if (std::fabs(f_hi - f_lo) > 1e-30) {
      trial = std::clamp(lo - f_lo * w / (f_hi - f_lo), lo + 0.01 * w, hi - 0.01 * w);
    }
    const auto g = relative_at(ctx, body, trial);
    if (!g) {
      out.body_missing = true;
      return out;
    }
    const auto [value, tolerance] = f(*g);
    if (std::isnan(value)) return out;
    out.root = g;
    if (std::fabs(value) < tolerance || w < 1e-14) return out;
    if ((value > 0.0) != (f_lo > 0.0)) {
      hi = trial;
      f_hi = value;
    } else {
      lo = trial;
      f_lo = value;
    }
  }
  return out;
}

// The minimum of distance: the root of r·v.
template <integrators::StateScalar S>
SearchOutcome minimum_of_distance(const integrators::EventStepContext<S>& ctx, const coords::Origin* body,
                                  double lo, double hi, double f_lo, double f_hi) {
  return bracketed_root(
      ctx, body,
      [](const Relative& g) {
        const double speed = std::sqrt(g.v[0] * g.v[0] + g.v[1] * g.v[1] + g.v[2] * g.v[2]);
        return std::pair{g.rv, g.d * speed * 1e-14};
      },
      lo, hi, f_lo, f_hi);
}

// The minimum gate: r·v turned from approach to recession across the step,
// in the step's direction of time.
inline bool minimum_gate(double previous_rv, double rv, double h) {
  return h > 0.0 ? (previous_rv < 0.0 && rv >= 0.0) : (previous_rv >= 0.0 && rv < 0.0);
}

}  // namespace korvanis::events
