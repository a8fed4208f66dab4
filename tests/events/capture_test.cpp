// Captures, with their Jacobi constants against the rotating-frame form and
// the collinear points found by bisection, and the constant's uncertainty
// through the run's partials; origin switches where the pulls cross.
#include <gtest/gtest.h>

#include <cmath>

#include "encounter_context.h"
#include "events/geometry.h"
#include "events/registry.h"

namespace korvanis::events {
namespace {

using namespace testing;
using integrators::EventKind;
using V = std::array<double, 3>;
using J6 = math::Jet1<6>;

const V kSunX = {-1.0, 0.0, 0.0};
const V kEarthV = {0.0, 0.0172, 0.0};

V unit(const V& a) { const double n = norm(a); return {a[0] / n, a[1] / n, a[2] / n}; }

// The Jacobi constant in the rotating frame of the pair: n²(X² + Y²) + 2Σμ/r − |v_rot|².
double rotating_jacobi(const V& x, const V& v, const V& xs, const V& vs, double gs, const V& xe, const V& ve,
                       double ge) {
  const double m = gs + ge;
  const V dr = sub(xe, xs), dv = sub(ve, vs);
  const double a = 1.0 / (2.0 / norm(dr) - dot(dv, dv) / m);
  const double n = std::sqrt(m / (a * a * a));
  V b, bv;
  for (int i = 0; i < 3; ++i) b[i] = (gs * xs[i] + ge * xe[i]) / m, bv[i] = (gs * vs[i] + ge * ve[i]) / m;
  const V ex = unit(dr), ez = unit(cross(dr, dv)), ey = cross(ez, ex);
  const V rho = sub(x, b), nu = sub(v, bv);
  const V w = {n * ez[0], n * ez[1], n * ez[2]};
  const V wr = cross(w, rho);
  const V vrot = sub(nu, wr);
  const double X = dot(rho, ex), Y = dot(rho, ey);
  return n * n * (X * X + Y * Y) + 2.0 * (gs / norm(sub(x, xs)) + ge / norm(sub(x, xe))) - dot(vrot, vrot);
}

// C at L1 and L2: the collinear equilibria of the scaled problem by bisection.
std::array<double, 2> collinear_jacobi(double gs, double ge, double a, double n) {
  const double mu = ge / (gs + ge);
  const auto force = [&](double x) {
    const double d1 = x + mu, d2 = x - 1.0 + mu;
    return x - (1 - mu) * d1 / std::pow(std::fabs(d1), 3) - mu * d2 / std::pow(std::fabs(d2), 3);
  };
  const auto bisect = [&](double lo, double hi) {
    for (int i = 0; i < 200; ++i) {
      const double mid = 0.5 * (lo + hi);
      ((force(lo) > 0) == (force(mid) > 0) ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
  };
  const auto c = [&](double x) {
    return n * n * a * a * (x * x + 2 * (1 - mu) / std::fabs(x + mu) + 2 * mu / std::fabs(x - 1 + mu));
  };
  return {c(bisect(0.5, 1 - mu - 1e-9)), c(bisect(1 - mu + 1e-9, 1.5))};
}

// The Earth at the barycentre moving at 0.0172 AU/day; the Sun 1 AU away
// known to the look-ups but exerting no force. A drag between days 0.5 and 1
// binds a slow pass, a push between days 3 and 3.5 frees it.
template <class S>
EncounterContext<S> capture_system() {
  EncounterContext<S> c;
  c.bodies = {{coords::Origin::Sun, kGmSun, kSunX, {0, 0, 0}, false},
              {coords::Origin::Earth, kGmEarth, {0, 0, 0}, kEarthV}};
  c.records = {encounter_record(coords::Origin::Sun, "Sun", kGmSun, INFINITY),
               encounter_record(coords::Origin::Earth, "Earth", kGmEarth, 0.01)};
  c.extra = [](double t, const V&, const V& v) {
    const double k = t > 0.5 && t < 1.0 ? -1.5 : (t > 3.0 && t < 3.5 ? 1.5 : 0.0);
    return V{k * (v[0] - kEarthV[0]), k * (v[1] - kEarthV[1]), k * (v[2] - kEarthV[2])};
  };
  return c;
}

std::array<double, 6> capture_start_state() {
  // 0.002 AU from the Earth, 1.2 times the escape speed, sideways.
  const double r = 0.002, v = 1.2 * std::sqrt(2 * kGmEarth / r);
  return {r, 0.0, 0.0005, 0.2 * v, v + kEarthV[1], 0.1 * v};
}

TEST(Capture, StartAndEndAtTheFirstStepEndsOfTheNewSignWithTheirJacobiConstants) {
  auto context = capture_system<double>();
  const auto d = drive(context, kT0, capture_start_state(), kT0 + 5.0);
  const auto starts = events_of(d.run, EventKind::CaptureStart);
  const auto ends = events_of(d.run, EventKind::CaptureEnd);
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  const auto& states = *d.run.states;
  const auto energy = [&](const integrators::TrajectoryPoint<double>& p) {
    const V e = context.bodies[1].position(p.t);
    const V r = sub({p.x[0], p.x[1], p.x[2]}, e), v = sub({p.v[0], p.v[1], p.v[2]}, kEarthV);
    return 0.5 * dot(v, v) - kGmEarth / norm(r);
  };
  std::vector<double> sign_changes;
  for (std::size_t k = 1; k < states.size(); ++k)
    if ((energy(states[k - 1]) >= 0) != (energy(states[k]) >= 0)) sign_changes.push_back(states[k].t);
  ASSERT_EQ(sign_changes.size(), 2u);
  EXPECT_EQ(starts[0]->t, sign_changes[0]);
  EXPECT_EQ(ends[0]->t, sign_changes[1]);

  for (const auto* event : {starts[0], ends[0]}) {
    const auto* c = detection_of<DetectedCapture<double>>(*event);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->jacobi.has_value());
    const double t = c->t;
    const V x = {c->state.x[0], c->state.x[1], c->state.x[2]}, v = {c->state.v[0], c->state.v[1], c->state.v[2]};
    const V xe = context.bodies[1].position(t);
    EXPECT_NEAR(c->jacobi->c_j, rotating_jacobi(x, v, kSunX, {0, 0, 0}, kGmSun, xe, kEarthV, kGmEarth), 1e-15);
    const double a = 1.0 / (2.0 / norm(sub(xe, kSunX)) - dot(kEarthV, kEarthV) / (kGmSun + kGmEarth));
    const auto l = collinear_jacobi(kGmSun, kGmEarth, a, std::sqrt((kGmSun + kGmEarth) / (a * a * a)));
    EXPECT_NEAR(c->jacobi->c_j_l1, l[0], 1e-15);
    EXPECT_NEAR(c->jacobi->c_j_l2, l[1], 1e-15);
    EXPECT_EQ(c->body_name, "Earth");
    EXPECT_NEAR(c->energy, energy(c->state), 1e-18);
    EXPECT_FALSE(c->jacobi_gradient.has_value());  // plain numbers carry no partials
  }
}

// A pair whose orbit plane is tilted out of every coordinate plane: the
// constant is the rotating frame's, whatever the orbit normal's direction.
TEST(Capture, TheJacobiConstantOfATiltedPairIsThatOfItsRotatingFrame) {
  const V xs = {0.01, -0.02, 0.005}, vs = {1e-6, 2e-6, -1e-6};
  const V xe = {0.6, 0.7, 0.35}, ve = {-0.0125, 0.0095, 0.0024};
  const V offsets[][2] = {{{0.003, -0.001, 0.002}, {0.001, 0.0005, -0.0008}},
                          {{-0.002, 0.0025, -0.001}, {-0.0004, 0.0011, 0.0009}},
                          {{0.0, 0.0, 0.004}, {0.0, 0.0, 0.0}}};
  for (const auto& o : offsets) {
    const V x = {xe[0] + o[0][0], xe[1] + o[0][1], xe[2] + o[0][2]};
    const V v = {ve[0] + o[1][0], ve[1] + o[1][1], ve[2] + o[1][2]};
    const auto c = jacobi_constant_crtbp(x, v, xs, vs, kGmSun, xe, ve, kGmEarth);
    const double reference = rotating_jacobi(x, v, xs, vs, kGmSun, xe, ve, kGmEarth);
    EXPECT_NEAR(c.c_j, reference, 1e-13 * std::fabs(reference));
    EXPECT_NEAR(c.r1, norm(sub(x, xs)), 1e-16);
    EXPECT_NEAR(c.r2, norm(sub(x, xe)), 1e-18);
  }
}

TEST(Capture, JacobiConstantUncertaintyFollowsTheRunsPartials) {
  auto context = capture_system<J6>();
  std::array<J6, 6> y;
  const auto y0 = capture_start_state();
  for (int i = 0; i < 6; ++i) y[i] = J6::variable(y0[i], i);
  const auto d = drive(context, kT0, y, kT0 + 2.0);
  const auto starts = events_of(d.run, EventKind::CaptureStart);
  ASSERT_EQ(starts.size(), 1u);
  const auto* c = detection_of<DetectedCapture<J6>>(*starts[0]);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->jacobi_gradient.has_value());
  // The gradient by the chain rule: central differences of C_J in the end
  // state times the transition matrix the jets carry.
  const double t = c->t;
  const V xe = context.bodies[1].position(t);
  std::array<double, 6> end;
  for (int i = 0; i < 3; ++i) end[i] = c->state.x[i].value(), end[3 + i] = c->state.v[i].value();
  std::array<double, 6> dc;
  for (int k = 0; k < 6; ++k) {
    const double h = k < 3 ? 1e-7 : 1e-9;
    auto up = end, down = end;
    up[k] += h, down[k] -= h;
    const auto cj = [&](const std::array<double, 6>& s) {
      return rotating_jacobi({s[0], s[1], s[2]}, {s[3], s[4], s[5]}, kSunX, {0, 0, 0}, kGmSun, xe, kEarthV, kGmEarth);
    };
    dc[k] = (cj(up) - cj(down)) / (2 * h);
  }
  std::array<double, 36> cov{};
  for (int i = 0; i < 6; ++i) cov[i * 7] = i < 3 ? 1e-14 : 1e-18;
  double q = 0.0;
  for (int j = 0; j < 6; ++j) {
    double g = 0.0;
    for (int k = 0; k < 6; ++k) g += dc[k] * (k < 3 ? c->state.x[k].grad(j) : c->state.v[k - 3].grad(j));
    EXPECT_NEAR((*c->jacobi_gradient)[j], g, 1e-6 * std::fabs(g) + 1e-12) << j;
    q += g * g * cov[j * 7];
  }
  const auto sigma = jacobi_constant_sigma(*c, cov);
  ASSERT_TRUE(sigma.has_value());
  EXPECT_NEAR(*sigma, std::sqrt(q), 1e-6 * std::sqrt(q));
}

TEST(Capture, WithoutThePrimarysGmTheConstantsAreAbsentAndOneWarningIsPrinted) {
  auto context = capture_system<double>();
  context.bodies.erase(context.bodies.begin());  // no Sun at all
  ::testing::internal::CaptureStderr();
  const auto d = drive(context, kT0, capture_start_state(), kT0 + 5.0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto starts = events_of(d.run, EventKind::CaptureStart);
  const auto ends = events_of(d.run, EventKind::CaptureEnd);
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(detection_of<DetectedCapture<double>>(*starts[0])->jacobi.has_value());
  EXPECT_EQ(err,
            "[pelmondrie::events::Capture] Jacobi-constant diagnostics unavailable: force model is missing "
            "\xce\xbc for Sun (primary of Earth). Add it to enable C_J / C_J_L1 / C_J_L2 reporting on capture "
            "events.\n");
}

TEST(OriginSwitch, TheIntegrationIsCentredOnTheBodyWhileItsPullDominatesBeyondTheBand) {
  // Straight motion past a resting Earth, the Sun 1 AU away; no forces, step
  // ends on a grid of 0.05 day.
  EncounterContext<double> context;
  context.bodies = {{coords::Origin::Sun, kGmSun, kSunX, {0, 0, 0}, false},
                    {coords::Origin::Earth, kGmEarth, {0, 0, 0}, {0, 0, 0}, false}};
  context.records = {encounter_record(coords::Origin::Sun, "Sun", kGmSun, INFINITY),
                     encounter_record(coords::Origin::Earth, "Earth", kGmEarth, 0.01)};
  const double eta = 0.2;
  integrators::IntegratorConfig config;
  auto state = *integrators::integrator_state_new<double>(config, context, "o", std::nullopt, {0, -0.01, 0.0005},
                                                          {0, 0.004, 0});
  register_origin_switch_detectors<double>(state.registry, context.records, eta);
  ASSERT_EQ(state.registry.size(), 1u);
  auto p = *integrators::evaluate_force_model<double>(0.0, {0, -0.01, 0.0005}, {0, 0.004, 0}, context);
  std::optional<coords::Origin> expected_origin;
  bool inside = false;
  int switches = 0;
  for (int k = 1; k <= 100; ++k) {
    const double t = 0.05 * k;
    auto run = integrators::step_adaptive(state, p, context, {}, t);
    ASSERT_TRUE(run.has_value());
    p = run->point;
    const V x = {0, -0.01 + 0.004 * t, 0.0005};
    const double a_e = kGmEarth / dot(x, x), a_s = kGmSun / dot(sub(x, kSunX), sub(x, kSunX));
    if (!inside && a_e > (1 + eta) * a_s) inside = true, expected_origin = coords::Origin::Earth, ++switches;
    if (inside && a_e < (1 - eta) * a_s) inside = false, expected_origin = std::nullopt, ++switches;
    ASSERT_EQ(context.origin, expected_origin) << "t = " << t;
    // The point follows the centre: relative to the Earth while there.
    EXPECT_NEAR(p.x[1], x[1], 1e-15);
  }
  EXPECT_EQ(switches, 2);
}

// A resting object on the Sun-Earth line, where the Earth's pull is (1 + η)
// times the Sun's, or (1 − η) times once inside, to a few units in the last
// place and farther off: the zone switches exactly when the accelerations
// GM/(d·d), d = √(x·x), cross the threshold, however near they are to it.
TEST(OriginSwitch, DecidesAtTheThresholdAsTheAccelerationsDo) {
  const double eta = 0.2;
  const auto pull = [](double gm, const V& x) {
    const double d = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    return gm / (d * d);
  };
  // On the line, a_e/a_s = (gm_e/gm_s)((1 − d)/d)² at distance d from the Earth.
  const auto placed = [](double ratio) {
    return V{-1.0 / (1.0 + std::sqrt(ratio * kGmSun / kGmEarth)), 0.0, 0.0};
  };
  for (const bool inside : {false, true}) {
    for (const double offset : {-1e-9, -1e-13, -2e-15, 0.0, 2e-15, 1e-13, 1e-9}) {
      SCOPED_TRACE(::testing::Message() << (inside ? "leaving" : "entering") << ", offset " << offset);
      EncounterContext<double> context;
      context.bodies = {{coords::Origin::Sun, kGmSun, kSunX, {0, 0, 0}, false},
                        {coords::Origin::Earth, kGmEarth, {0, 0, 0}, {0, 0, 0}, false}};
      context.records = {encounter_record(coords::Origin::Sun, "Sun", kGmSun, INFINITY),
                         encounter_record(coords::Origin::Earth, "Earth", kGmEarth, 0.01)};
      integrators::IntegratorConfig config;
      auto state = *integrators::integrator_state_new<double>(config, context, "o", std::nullopt, {-0.001, 0, 0},
                                                              {0, 0, 0});
      register_origin_switch_detectors<double>(state.registry, context.records, eta);
      double t = 0.0;
      const auto rest_at = [&](const V& x) {
        auto p = *integrators::evaluate_force_model<double>(t, x, {0, 0, 0}, context);
        auto run = integrators::step_adaptive(state, p, context, {}, t + 0.05);
        ASSERT_TRUE(run.has_value());
        ASSERT_EQ(run->point.x[0], x[0]);  // nothing moves it
        t += 0.05;
      };
      if (inside) {
        rest_at({-0.001, 0, 0});
        ASSERT_EQ(context.origin, coords::Origin::Earth);
      }
      const V x = placed((inside ? 1.0 - eta : 1.0 + eta) * (1.0 + offset));
      rest_at(x);
      const double a_e = pull(kGmEarth, x), a_s = pull(kGmSun, sub(x, kSunX));
      const bool there = inside ? !(a_e < a_s * (1.0 - eta)) : a_e > (1.0 + eta) * a_s;
      EXPECT_EQ(context.origin, there ? std::optional(coords::Origin::Earth) : std::nullopt);
    }
  }
}

}  // namespace
}  // namespace korvanis::events
