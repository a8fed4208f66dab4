// A small solar system for driving the event detectors through the step
// driver: point masses in uniform motion (so that a frame centred on any of
// them is inertial and the two-body problem about one of them is exact), the
// encounter records the registry is built from, an optional extra force, and
// epochs at which chosen bodies have no state.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coords/twobody.h"
#include "forces/encounter_body.h"
#include "forces/perturber_states.h"
#include "integrators/driver.h"
#include "math/jet.h"

namespace korvanis::events::testing {

using integrators::Vec3;
inline constexpr double kKm = 1.0 / 149597870.7;  // AU
// Epochs near zero: MJD 60000 would quantize the bodies' positions by their
// speed times 1e-11 day, noise that the step control reads as error.
inline constexpr double kT0 = 0.0;
inline constexpr double kGmSun = 0.00029591220828411956;
inline constexpr double kGmEarth = 8.887692445125634e-10;
inline constexpr double kGmMoon = 1.0931894624024351e-11;

struct Body {
  coords::Origin origin = coords::Origin::Sun;
  double gm = 0.0;
  std::array<double, 3> x0{};  // at kT0
  std::array<double, 3> v{};
  bool pulls = true;  // false: the GM is known to the look-ups but exerts no force
  std::array<double, 3> position(double t) const {
    return {x0[0] + v[0] * (t - kT0), x0[1] + v[1] * (t - kT0), x0[2] + v[2] * (t - kT0)};
  }
};

// An encounter record as the force model makes it, with a chosen zone.
inline forces::EncounterBody encounter_record(const coords::Origin& origin, const std::string& name, double gm,
                                              double hill_radius,
                                              coords::Frame frame = coords::Frame::EclipticJ2000) {
  forces::PerturberNode node;
  node.origin = origin;
  node.name = name;
  node.gm = gm;
  node.hill_radius = hill_radius;
  return forces::encounter_body(node, frame);
}

template <class S>
struct EncounterContext {
  std::vector<Body> bodies;
  std::vector<forces::EncounterBody> records;
  std::optional<coords::Origin> origin;
  // An extra acceleration on the object (a drag, say): (t, x, v relative to the origin) -> a.
  std::function<std::array<double, 3>(double, const std::array<double, 3>&, const std::array<double, 3>&)> extra;
  // Epochs at which `missing_body` has no state: (missing_from, missing_to).
  std::optional<coords::Origin> missing_body;
  double missing_from = 0.0, missing_to = 0.0;

  const Body* find(const coords::Origin& o) const {
    for (const auto& b : bodies)
      if (b.origin == o) return &b;
    return nullptr;
  }
  std::array<double, 3> origin_position(double t) const {
    if (!origin) return {0.0, 0.0, 0.0};
    const Body* b = find(*origin);
    return b ? b->position(t) : std::array<double, 3>{0.0, 0.0, 0.0};
  }
  std::array<double, 3> origin_velocity() const {
    if (!origin) return {0.0, 0.0, 0.0};
    const Body* b = find(*origin);
    return b ? b->v : std::array<double, 3>{0.0, 0.0, 0.0};
  }

  std::expected<void, std::string> derivatives(Vec3<S>& a, const Vec3<S>& x, const Vec3<S>& v, double t) {
    const auto o = origin_position(t);
    for (int i = 0; i < 3; ++i) a[i] = S(0.0);
    for (const Body& b : bodies) {
      if (!b.pulls) continue;
      const auto p = b.position(t);
      Vec3<S> d;
      for (int i = 0; i < 3; ++i) d[i] = x[i] + S(o[i] - p[i]);
      using math::sqrt;
      const S r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      const S r = sqrt(r2);
      const S f = S(-b.gm) / (r2 * r);
      for (int i = 0; i < 3; ++i) a[i] = a[i] + d[i] * f;
    }
    if (extra) {
      const auto e = extra(t, {math::value_of(x[0]), math::value_of(x[1]), math::value_of(x[2])},
                           {math::value_of(v[0]), math::value_of(v[1]), math::value_of(v[2])});
      for (int i = 0; i < 3; ++i) a[i] = a[i] + S(e[i]);
    }
    return {};
  }
  double encounter_step_limit(const std::array<double, 3>&, double) { return 0.0; }
  std::optional<double> thrust_active_ahead(double, double) const { return std::nullopt; }
  const std::optional<coords::Origin>& current_origin() const { return origin; }
  void set_current_origin(const std::optional<coords::Origin>& o) { origin = o; }
  std::optional<forces::PerturberState> perturber_state(const coords::Origin& body, double t) {
    if (missing_body && *missing_body == body && t > missing_from && t < missing_to) return std::nullopt;
    std::array<double, 3> p{}, v{};
    if (body != coords::Origin::SolarSystemBarycenter) {
      const Body* b = find(body);
      if (!b) return std::nullopt;
      p = b->position(t);
      v = b->v;
    }
    const auto o = origin_position(t);
    const auto ov = origin_velocity();
    forces::PerturberState s;
    for (int i = 0; i < 3; ++i) {
      s.position[i] = p[i] - o[i];
      s.velocity[i] = v[i] - ov[i];
    }
    return s;
  }
  std::optional<double> find_perturber(const coords::Origin& body) const {
    const Body* b = find(body);
    if (!b) return std::nullopt;
    return b->gm;
  }
  std::vector<forces::EncounterBody> encounter_bodies() const { return records; }
  std::optional<forces::EncounterBody> surface_bodies() const {
    if (!origin) return std::nullopt;
    for (const auto& r : records)
      if (r.origin == *origin) return r;
    return std::nullopt;
  }
};

// One run through the driver from a state relative to the barycentre.
template <class S>
struct Drive {
  integrators::IntegratorState<S> state;
  integrators::StepRun<S> run;
};

template <class S>
Drive<S> drive(EncounterContext<S>& context, double t0, const std::array<S, 6>& y, double t1, double epsilon = 1e-10,
               bool keep_dense = true, bool with_events = true) {
  integrators::IntegratorConfig config;
  config.epsilon = epsilon;
  config.detect_events = with_events;
  config.detector_flags = 2;  // capture radius: the zone
  auto state = integrators::integrator_state_new<S>(
      config, context, "orbit", std::nullopt,
      {math::value_of(y[0]), math::value_of(y[1]), math::value_of(y[2])},
      {math::value_of(y[3]), math::value_of(y[4]), math::value_of(y[5])});
  EXPECT_TRUE(state.has_value());
  auto p = integrators::evaluate_force_model<S>(t0, {y[0], y[1], y[2]}, {y[3], y[4], y[5]}, context);
  EXPECT_TRUE(p.has_value());
  integrators::StepOptions options;
  options.keep_dense = keep_dense;
  options.keep_states = true;
  auto run = integrators::step_adaptive(*state, *p, context, options, t1);
  EXPECT_TRUE(run.has_value()) << (run ? "" : to_string(run.error()));
  return {std::move(*state), run ? std::move(*run) : integrators::StepRun<S>{}};
}

template <class S>
std::vector<const integrators::PropagationEvent<S>*> events_of(const integrators::StepRun<S>& run,
                                                               integrators::EventKind kind) {
  std::vector<const integrators::PropagationEvent<S>*> out;
  for (const auto& e : run.events)
    if (e.kind == kind) out.push_back(&e);
  for (const auto& e : run.periapses)
    if (e.kind == kind) out.push_back(&e);
  return out;
}

// Hand-made steps of straight-line motion from x0 to x1 (AU, relative to the
// barycentre) over dt days, as Hermite records, fed to one detector with the
// outcomes that earlier entries produced in the same step.
struct LineSteps {
  EncounterContext<double>& context;
  std::unique_ptr<integrators::EventDetector<double>> detector;
  std::unique_ptr<integrators::DetectorState> state = detector->new_state();

  integrators::DetectorOutcome<double> step(const std::array<double, 3>& x0, const std::array<double, 3>& x1,
                                            double t0, double dt,
                                            std::span<const integrators::DetectorOutcome<double>> earlier = {}) {
    integrators::TrajectoryPoint<double> a, b;
    a.t = t0;
    b.t = t0 + dt;
    integrators::HermiteDenseRecord<double> r;
    r.t_start = t0;
    r.dt = dt;
    for (int i = 0; i < 3; ++i) {
      a.x[i] = r.x0[i] = x0[i];
      b.x[i] = r.x1[i] = x1[i];
      a.v[i] = b.v[i] = r.v0[i] = r.v1[i] = (x1[i] - x0[i]) / dt;
    }
    const integrators::DenseStep<double> dense(r);
    auto body_state = [&](const coords::Origin& o, double t) { return context.perturber_state(o, t); };
    auto gm = [&](const coords::Origin& o) { return context.find_perturber(o); };
    const std::optional<coords::Origin> origin;
    const integrators::EventStepContext<double> ctx{
        origin, a, b, dense, body_state, gm, earlier, t0, t0 + dt, dt > 0 ? 1.0 : -1.0, 0.0};
    return detector->evaluate(ctx, *state);
  }
};

// Brent's method (Brent 1973, ch. 4: inverse quadratic interpolation, secant
// and bisection) for a root of f on [a, b] with f(a), f(b) of opposite sign.
template <class F>
double brent(F&& f, double a, double b, double tol) {
  double fa = f(a), fb = f(b);
  EXPECT_TRUE((fa <= 0.0) != (fb <= 0.0) || fa == 0.0 || fb == 0.0) << "no bracket: " << fa << " " << fb;
  if (std::fabs(fa) < std::fabs(fb)) {
    std::swap(a, b);
    std::swap(fa, fb);
  }
  double c = a, fc = fa, d = b - a, e = d;
  for (int i = 0; i < 200; ++i) {
    if ((fb > 0.0) == (fc > 0.0)) {
      c = a, fc = fa, d = e = b - a;
    }
    if (std::fabs(fc) < std::fabs(fb)) {
      a = b, b = c, c = a;
      fa = fb, fb = fc, fc = fa;
    }
    const double m = 0.5 * (c - b);
    const double t = 2.0 * 2.2e-16 * std::fabs(b) + 0.5 * tol;
    if (std::fabs(m) <= t || fb == 0.0) return b;
    if (std::fabs(e) < t || std::fabs(fa) <= std::fabs(fb)) {
      d = e = m;
    } else {
      double p, q, s = fb / fa;
      if (a == c) {
        p = 2.0 * m * s;
        q = 1.0 - s;
      } else {
        const double qq = fa / fc, r = fb / fc;
        p = s * (2.0 * m * qq * (qq - r) - (b - a) * (r - 1.0));
        q = (qq - 1.0) * (r - 1.0) * (s - 1.0);
      }
      if (p > 0.0) q = -q;
      p = std::fabs(p);
      if (2.0 * p < std::fmin(3.0 * m * q - std::fabs(t * q), std::fabs(e * q))) {
        e = d;
        d = p / q;
      } else {
        d = e = m;
      }
    }
    a = b, fa = fb;
    b += std::fabs(d) > t ? d : (m > 0.0 ? t : -t);
    fb = f(b);
  }
  return b;
}

// The state of a two-body orbit about a body of GM `gm`, dt days after (x, v).
inline std::array<double, 6> kepler(const std::array<double, 6>& y, double dt, double gm) {
  coords::CartesianCoordinates<double> c;
  c.x = y[0], c.y = y[1], c.z = y[2], c.vx = y[3], c.vy = y[4], c.vz = y[5];
  const auto moved = coords::propagate_two_body(c, dt, gm);
  EXPECT_TRUE(moved.has_value());
  if (!moved) return y;
  return {moved->x, moved->y, moved->z, moved->vx, moved->vy, moved->vz};
}

// 3-vector arithmetic of the tests' own geometry.
inline std::array<double, 3> sub(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
inline double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const std::array<double, 3>& a) { return std::sqrt(dot(a, a)); }

}  // namespace korvanis::events::testing
