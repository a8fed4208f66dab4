// The right-hand side on jets: its partials with respect to the state and the
// solved parameters against differences, jets' values against the double run,
// the origin and exclusion rules, and its errors.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "forces/equations_of_motion.h"
#include "forces/perturber_states.h"
#include "forces/point_mass.h"
#include "forces/propagation_context.h"
#include "forces/time_delay.h"
#include "partials.h"
#include "support/sample_systems.h"
#include "text/fault.h"

namespace korvanis::forces {
namespace {

using coords::Frame;
using coords::Origin;
using math::Jet1;
using math::Jet2;
using math::Jet3;
using testing::JetPoint;
using testing::sample_system;

constexpr double kComet[5] = {0.1112620426, 2.808, 2.15, 5.093, 4.6142};  // alpha, r0, m, n, k

// A case of the right-hand side: a system, an epoch and a point.
struct Scenario {
  const char* name;
  ForceModelTier tier;
  Frame frame;
  double t;
  JetPoint point;
};

orbits::NonGravParams comet(double a1, double a2, double a3, std::optional<double> dt) {
  orbits::NonGravParams ng;
  ng.a1 = a1, ng.a2 = a2, ng.a3 = a3;
  ng.ng_alpha = kComet[0], ng.ng_r0 = kComet[1], ng.ng_m = kComet[2], ng.ng_n = kComet[3], ng.ng_k = kComet[4];
  ng.non_grav_dt = dt;
  return ng;
}

// Two arcs active at t (one with mass flow), one correction.
orbits::ThrustParams thrust_about(double t) {
  orbits::ThrustParams thrust;
  thrust.arcs.push_back(orbits::ThrustArc{.isp_s = 3000.0,
                                          .steering = orbits::ConstantRTN{0.3, 0.1},
                                          .central_body = Origin::Earth,
                                          .start_mjd_tdb = t - 0.5,
                                          .end_mjd_tdb = t + 1.2,
                                          .thrust_n = 0.2,
                                          .mass_kg = 500.0,
                                          .sharpness = 40.0});
  thrust.arcs.push_back(orbits::ThrustArc{.steering = orbits::VelocityTangent{},
                                          .central_body = Origin::Sun,
                                          .start_mjd_tdb = t - 0.02,
                                          .end_mjd_tdb = t + 2.0,
                                          .thrust_n = 0.05,
                                          .mass_kg = 800.0,
                                          .sharpness = 25.0});
  thrust.dv_corrections.push_back({1.1e-6, -2.3e-6, 4.0e-7});
  return thrust;
}

// Solves the parameters whose variables fit `width`, in the order AMRAT, DT,
// A1-A3, the correction's three components, from variable 6 on.
void solve_for_width(OrbitParams& p, int width) {
  std::uint32_t next = 6;
  const auto take = [&](std::uint32_t count) {
    if (next + count > static_cast<std::uint32_t>(width)) return false;
    next += count;
    return true;
  };
  if (p.srp && take(1)) p.amrat_param_index = next - 1;
  if (p.non_grav && p.non_grav->non_grav_dt && take(1)) p.dt_param_index = next - 1;
  if (p.non_grav && take(3)) p.non_grav_param_indices = std::array<std::uint32_t, 3>{next - 3, next - 2, next - 1};
  if (p.thrust && !p.thrust->dv_corrections.empty() && take(3))
    p.thrust_param_indices = {std::array<std::uint32_t, 3>{next - 3, next - 2, next - 1}};
}

JetPoint point(const Vec3<double>& r, const Vec3<double>& v, OrbitParams params, double seed) {
  JetPoint p;
  p.r = r;
  p.v = v;
  p.params = std::move(params);
  p.columns = testing::mixing_columns<6>(17, {1e-2, 1e-2, 1e-2, 1e-4, 1e-4, 1e-4}, seed);
  return p;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  {
    // Geocentric near the Earth (harmonics, the Moon, indirect terms) with every
    // parameterised term: Marsden with a delay, radiation pressure, thrust.
    OrbitParams p;
    p.origin = Origin::Earth;
    p.non_grav = comet(2.1e-8, -3.4e-9, 7.0e-10, 25.0);
    p.srp = orbits::SRPForceParams{.srp_amrat = 0.02, .srp_cr = 1.3};
    p.thrust = thrust_about(58849.71);
    out.push_back({"geocentric with every term", ForceModelTier::Standard, Frame::ICRF, 58849.71,
                   point({0.0021413, -0.0017652, 0.0009124}, {0.00041, 0.00052, -0.00013}, p, 0.4)});
  }
  // Between one and three Hill radii of the Jupiter barycentre: the blend.
  out.push_back({"blend near Jupiter", ForceModelTier::Standard, Frame::EclipticJ2000, 57301.6,
                 point({-4.52733, 1.79153, 0.35139}, {-0.00352, -0.00601, 0.00031}, {}, 1.1)});
  {
    // About the Sun, close to it: its J2 in full, the origin's own relativistic correction.
    OrbitParams p;
    p.origin = Origin::Sun;
    p.srp = orbits::SRPForceParams{.srp_amrat = 0.5, .srp_cr = 1.0};
    out.push_back({"heliocentric sungrazer", ForceModelTier::Basic, Frame::ICRF, 59001.5,
                   point({0.0481, 0.1722, 0.0693}, {-0.0531, 0.0217, 0.0094}, p, 2.3)});
  }
  return out;
}

// f(params, r, v) through a context on the scenario's system.
struct Evaluator {
  const DynamicalSystem& system;
  double t;
  mutable std::optional<PropagationContext> context;

  template <class S>
  Vec3<S> operator()(const OrbitParams& params, const Vec3<S>& r, const Vec3<S>& v) const {
    if (!context) {
      auto c = PropagationContext::create(system, params);
      if (!c) ADD_FAILURE() << c.error().to_string();
      context.emplace(std::move(*c));
    }
    context->mutable_params() = params;
    Vec3<S> out;
    auto ok = context->derivatives(out, r, v, t);
    if (!ok) ADD_FAILURE() << ok.error();
    return out;
  }
};

template <class J>
void check_first_order(const Scenario& s) {
  SCOPED_TRACE(std::string(s.name) + ", width " + std::to_string(J::width));
  JetPoint p = s.point;
  solve_for_width(p.params, J::width);
  testing::expect_first_partials<J>(p, Evaluator{sample_system(s.tier, s.frame), s.t, {}}, 1e-3, 1e-8);
}

TEST(VariationalDynamicsTest, FirstPartialsMatchCentralDifferences) {
  for (const Scenario& s : scenarios()) {
    check_first_order<Jet1<6>>(s);
    check_first_order<Jet1<7>>(s);
    check_first_order<Jet1<9>>(s);
    check_first_order<Jet1<10>>(s);
    check_first_order<Jet1<11>>(s);
    check_first_order<Jet1<12>>(s);
    check_first_order<Jet1<13>>(s);
    check_first_order<Jet1<14>>(s);
    check_first_order<Jet1<15>>(s);
    check_first_order<Jet1<16>>(s);
    check_first_order<Jet1<17>>(s);
  }
}

template <class J, class J1>
void check_higher_order(const Scenario& s, bool direction = false) {
  SCOPED_TRACE(std::string(s.name) + ", order " + std::to_string(J::order) + ", width " + std::to_string(J::width));
  JetPoint p = s.point;
  if (direction) {
    // The one-parameter directional derivative along (d1, d2, d3) in coefficient space.
    p.params.non_grav_direction = std::array<double, 3>{2.0e-9, -1.0e-9, 3.0e-10};
  } else {
    solve_for_width(p.params, J::width);
  }
  testing::expect_higher_partials<J, J1>(p, Evaluator{sample_system(s.tier, s.frame), s.t, {}}, 1e-3, 1e-5);
}

TEST(VariationalDynamicsTest, HigherPartialsMatchDifferencesOfFirstOrderJets) {
  for (const Scenario& s : scenarios()) {
    check_higher_order<Jet2<6>, Jet1<6>>(s);
    check_higher_order<Jet2<9>, Jet1<9>>(s);
    check_higher_order<Jet3<6>, Jet1<6>>(s);
    check_higher_order<Jet3<9>, Jet1<9>>(s);
  }
  // The directional jet over one variable: variable 0 moves the coefficients
  // along the direction and the state along its first column.
  check_higher_order<Jet2<1>, Jet1<6>>(scenarios()[0], true);
}

// The values of every scalar's result equal the double run's, bit for bit.
TEST(VariationalDynamicsTest, JetValuesEqualTheDoubleRun) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    Evaluator f{sample_system(s.tier, s.frame), s.t, {}};
    testing::for_each_jet_scalar([&](auto zero) {
      using J = decltype(zero);
      JetPoint p = s.point;
      solve_for_width(p.params, J::width);
      testing::expect_values_identical(testing::evaluate<J>(p, f), testing::evaluate<double>(p, f),
                                       "width " + std::to_string(J::width) + " order " + std::to_string(J::order));
    });
  }
}

Vec3<double> rhs(const DynamicalSystem& system, const OrbitParams& params, const Vec3<double>& r,
                 const Vec3<double>& v, double t) {
  auto context = PropagationContext::create(system, params);
  EXPECT_TRUE(context.has_value());
  Vec3<double> out{};
  auto ok = context->derivatives(out, r, v, t);
  EXPECT_TRUE(ok.has_value()) << ok.error();
  return out;
}

bool same(const Vec3<double>& a, const Vec3<double>& b) {
  for (int i = 0; i < 3; ++i)
    if (!testing::same_bits(a[i], b[i])) return false;
  return true;
}

TEST(VariationalDynamicsTest, AnOriginThatIsNoTopLevelNodeIsTheBarycentre) {
  const DynamicalSystem& system = sample_system(ForceModelTier::Standard);
  const Vec3<double> r{1.2, -0.7, 0.3}, v{0.004, 0.011, -0.002};
  OrbitParams moon;
  moon.origin = Origin::Moon;
  OrbitParams ceres_asteroid_5;
  ceres_asteroid_5.origin = Origin::asteroid(5);  // not among the sixteen
  const Vec3<double> none = rhs(system, {}, r, v, 60100.25);
  EXPECT_TRUE(same(rhs(system, moon, r, v, 60100.25), none));
  EXPECT_TRUE(same(rhs(system, ceres_asteroid_5, r, v, 60100.25), none));
}

// Integrating about a body and about the barycentre describe the same motion:
// the relative acceleration is the barycentric one less the origin body's.
TEST(VariationalDynamicsTest, OriginCentredAccelerationIsTheBarycentricOneLessTheOrigins) {
  const DynamicalSystem& system = sample_system(ForceModelTier::Approximate);
  const double t = 58849.71;
  const Vec3<double> rel{0.0021413, -0.0017652, 0.0009124}, vrel{0.00041, 0.00052, -0.00013};
  ForceEvalWorkspace ws = system.workspace;
  const auto slot = perturber_states_at(system, ws, t);
  ASSERT_TRUE(slot.has_value());
  const EpochSlot& states = ws.epoch_slot(*slot);
  const Vec3<double> o = states.positions[3], w = states.velocities[3];  // the Earth
  OrbitParams earth;
  earth.origin = Origin::Earth;
  const Vec3<double> about_earth = rhs(system, earth, rel, vrel, t);
  const Vec3<double> bary = rhs(system, {}, {rel[0] + o[0], rel[1] + o[1], rel[2] + o[2]},
                                {vrel[0] + w[0], vrel[1] + w[1], vrel[2] + w[2]}, t);
  // The Earth's own acceleration: every other body's pull on it (the Moon's
  // included), and its relativistic correction.
  Vec3<double> earth_acc{};
  for (const PerturberNode& node : system.perturbers) {
    const auto add = [&](const PerturberNode& body) {
      if (body.state_slot == 3) return;
      const Vec3<double> d{o[0] - states.positions[body.state_slot][0], o[1] - states.positions[body.state_slot][1],
                           o[2] - states.positions[body.state_slot][2]};
      const Vec3<double> a = jet_central_acceleration(d, body.gm);
      for (int i = 0; i < 3; ++i) earth_acc[i] += a[i];
    };
    add(node);
    for (const PerturberNode& s : node.satellites) add(s);
  }
  std::vector<PointMass> others;
  for (std::size_t k = 0; k < system.gm_list_len; ++k) {
    const GmListEntry& e = system.gm_list[k];
    if (e.state_slot != 3) others.push_back({e.gm, states.positions[e.state_slot], states.velocities[e.state_slot]});
  }
  const Vec3<double> pn = point_mass_relativistic_acceleration<double>(o, w, others);
  for (int i = 0; i < 3; ++i) earth_acc[i] += pn[i];
  const Vec3<double> want{bary[0] - earth_acc[0], bary[1] - earth_acc[1], bary[2] - earth_acc[2]};
  // Forming the difference loses the digits of the Sun's pull (3e-4 against 1e-4).
  EXPECT_LT(testing::relative_error(about_earth, want), 1e-12);
}

// With the Moon as given (1.2% of the Earth) the Earth node is in full: each
// at its own position. A Moon below 1% makes the node one mass of their sum
// at their GM-weighted centre beyond three Hill radii (0.03 AU; r is 1.5 AU off).
TEST(VariationalDynamicsTest, RelativisticFlagClearLeavesTheNewtonianSum) {
  const double t = 60321.5;
  const Vec3<double> r{2.1, 0.4, -0.2}, v{-0.002, 0.01, 0.001};
  for (const double moon_scale : {1.0, 0.3}) {
    SCOPED_TRACE(moon_scale);
    DynamicalSystem newtonian = sample_system(ForceModelTier::Approximate);
    newtonian.relativistic = false;
    PerturberNode& earth = newtonian.perturbers[3];
    earth.satellites[0].gm *= moon_scale;
    const double earth_gm = earth.gm, moon_gm = earth.satellites[0].gm;
    ForceEvalWorkspace ws = newtonian.workspace;
    const auto slot = perturber_states_at(newtonian, ws, t);
    ASSERT_TRUE(slot.has_value());
    const EpochSlot& states = ws.epoch_slot(*slot);
    Vec3<double> want{};
    const auto pull = [&](const Vec3<double>& p, double gm) {
      const Vec3<double> a = jet_central_acceleration<double>({r[0] - p[0], r[1] - p[1], r[2] - p[2]}, gm);
      for (int i = 0; i < 3; ++i) want[i] += a[i];
    };
    for (std::size_t k = 0; k < newtonian.gm_list_len; ++k) {
      const GmListEntry& e = newtonian.gm_list[k];
      if (e.state_slot != 3) {
        pull(states.positions[e.state_slot], e.gm);
      } else if (moon_scale == 1.0) {
        pull(states.positions[3], earth_gm);
        pull(states.positions[4], moon_gm);
      } else {
        const auto& pe = states.positions[3];
        const auto& pm = states.positions[4];
        const double m = earth_gm + moon_gm;
        pull({(earth_gm * pe[0] + moon_gm * pm[0]) / m, (earth_gm * pe[1] + moon_gm * pm[1]) / m,
              (earth_gm * pe[2] + moon_gm * pm[2]) / m},
             m);
      }
    }
    EXPECT_LT(testing::relative_error(rhs(newtonian, {}, r, v, t), want), 1e-14);
  }
}

// An orbit that is itself a perturber is integrated with that body excluded:
// at the body's own position nothing of it remains, not even its share of the
// relativistic correction, whose potential term would be infinite there.
TEST(VariationalDynamicsTest, AnExcludedBodyActsOnNothing) {
  const DynamicalSystem& system = sample_system(ForceModelTier::Standard, Frame::EclipticJ2000);
  const double t = 60200.125;
  ForceEvalWorkspace ws = system.workspace;
  const auto slot = perturber_states_at(system, ws, t);
  ASSERT_TRUE(slot.has_value());
  const EpochSlot& states = ws.epoch_slot(*slot);
  const PerturberNode* ceres = find_top_level(system.perturbers, Origin::asteroid(1));
  const PerturberNode& earth = *find_top_level(system.perturbers, Origin::Earth);
  ASSERT_NE(ceres, nullptr);

  struct Case {
    const char* name;
    Origin body;
    std::uint64_t slot;
    double gm;
  };
  for (const Case& c : {Case{"Ceres", Origin::asteroid(1), ceres->state_slot, ceres->gm},
                        Case{"the Moon, a satellite", Origin::Moon, earth.satellites[0].state_slot,
                             earth.satellites[0].gm}}) {
    SCOPED_TRACE(c.name);
    OrbitParams excluded;
    excluded.excluded_perturbers = {c.body};
    const Vec3<double> at = states.positions[c.slot], v = states.velocities[c.slot];
    const Vec3<double> a = rhs(system, excluded, at, v, t);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(a[i])) << i;

    // Away from it, excluding it removes its Newtonian pull and its share of the
    // correction (about 1e-8 of the pull).
    const Vec3<double> offset{0.002, -0.001, 0.0005};
    const Vec3<double> near{at[0] + offset[0], at[1] + offset[1], at[2] + offset[2]};
    const Vec3<double> with = rhs(system, {}, near, v, t), without = rhs(system, excluded, near, v, t);
    const Vec3<double> pull = jet_central_acceleration<double>(offset, c.gm);
    const Vec3<double> removed{with[0] - without[0], with[1] - without[1], with[2] - without[2]};
    EXPECT_LT(testing::relative_error(removed, pull), 1e-6);
  }

  // Without the Sun there is no solar field to correct.
  OrbitParams no_sun;
  no_sun.excluded_perturbers = {Origin::Sun};
  auto plan = plan_forces(system, no_sun);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->point_mass_count, 0u);
  auto with_sun = plan_forces(system, {});
  ASSERT_TRUE(with_sun.has_value());
  EXPECT_EQ(with_sun->point_mass_count, system.perturbers.size());
}

// The per-epoch values an evaluation keeps in the workspace belong to its plan:
// plans that leave out different bodies take turns on one workspace at the
// same epochs, and each gets what a workspace of its own gives, bit for bit.
TEST(VariationalDynamicsTest, PlansSharingAWorkspaceKeepTheirOwnSunField) {
  const DynamicalSystem& system = sample_system(ForceModelTier::Standard, Frame::ICRF);
  OrbitParams without_jupiter;
  without_jupiter.excluded_perturbers = {Origin::JupiterBarycenter};
  const OrbitParams all{};
  auto plan_all = plan_forces(system, all);
  auto plan_cut = plan_forces(system, without_jupiter);
  ASSERT_TRUE(plan_all && plan_cut);
  const Vec3<double> r{2.1893, 1.5412, 0.3117}, v{-0.0068802, 0.0085519, 0.0031124};
  ForceEvalWorkspace shared = system.workspace;
  for (double t : {60200.125, 60200.5, 60200.125}) {
    using Turn = std::pair<const OrbitParams*, const ForcePlan*>;
    for (const auto& [params, plan] : {Turn{&all, &*plan_all}, Turn{&without_jupiter, &*plan_cut}}) {
      ForceEvalWorkspace own = system.workspace;
      Vec3<double> got{}, want{};
      ASSERT_TRUE(variational_dynamics<double>(got, system, r, v, *params, *plan, shared, t));
      ASSERT_TRUE(variational_dynamics<double>(want, system, r, v, *params, *plan, own, t));
      EXPECT_TRUE(same(got, want)) << "t " << t << ", " << plan->point_mass_count << " point masses";
    }
  }
}

TEST(VariationalDynamicsTest, PerturberStatesThatCannotBeHadAreTheError) {
  const DynamicalSystem& system = sample_system(ForceModelTier::Basic);
  const double t = 20000.0;  // before the sample kernels
  ForceEvalWorkspace ws = system.workspace;
  const auto direct = perturber_states_at(system, ws, t);
  ASSERT_FALSE(direct.has_value());
  auto context = PropagationContext::create(system, {});
  ASSERT_TRUE(context.has_value());
  Vec3<Jet1<6>> out;
  const Vec3<Jet1<6>> r{Jet1<6>(1.0), Jet1<6>(0.5), Jet1<6>(0.0)}, v{Jet1<6>(0.0), Jet1<6>(0.01), Jet1<6>(0.0)};
  const auto got = context->derivatives(out, r, v, t);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), direct.error().to_string());
}

// A Marsden delay that cannot be back-propagated stops the evaluation with the
// back-propagation's text, for a fixed DT as for a solved one: the undelayed
// distance would be another force model.
TEST(VariationalDynamicsTest, AFailedTimeDelayIsTheErrorForFixedAndSolvedDt) {
  const DynamicalSystem& system = sample_system(ForceModelTier::Approximate);
  const double inf = std::numeric_limits<double>::infinity();
  const Vec3<double> r{1.2, -0.7, 0.3}, v{0.004, 0.011, -0.002};
  for (const bool solved : {false, true}) {
    SCOPED_TRACE(solved ? "solved" : "fixed");
    OrbitParams p;
    p.non_grav = comet(1e-8, 0.0, 0.0, inf);
    if (solved) p.dt_param_index = 6;
    auto context = PropagationContext::create(system, p);
    ASSERT_TRUE(context.has_value());
    Vec3<Jet1<7>> rj, vj, out;
    for (int k = 0; k < 3; ++k) rj[k] = Jet1<7>::variable(r[k], k), vj[k] = Jet1<7>::variable(v[k], 3 + k);
    const auto got = context->derivatives(out, rj, vj, 60000.5);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("kepler-dt-backprop-nonconvergence[dt_days=inf;iterations=")) << got.error();
    Vec3<double> plain;
    const auto on_doubles = context->derivatives(plain, r, v, 60000.5);
    ASSERT_FALSE(on_doubles.has_value());
    EXPECT_EQ(on_doubles.error(), got.error());
  }
}

TEST(VariationalDynamicsTest, APlanForOtherParametersIsAFault) {
  const DynamicalSystem& system = sample_system(ForceModelTier::Approximate);
  auto context = PropagationContext::create(system, {});
  ASSERT_TRUE(context.has_value());
  context->mutable_params().excluded_perturbers = {Origin::Venus};
  Vec3<double> out;
  EXPECT_THROW((void)context->derivatives(out, {1.0, 0.0, 0.0}, {0.0, 0.017, 0.0}, 60000.0), InternalFault);
  ASSERT_TRUE(context->replan().has_value());
  EXPECT_TRUE(context->derivatives(out, {1.0, 0.0, 0.0}, {0.0, 0.017, 0.0}, 60000.0).has_value());
  EXPECT_EQ(context->plan().nodes[2].form, NodeForm::Excluded);
}

}  // namespace
}  // namespace korvanis::forces
