// The Marsden, radiation-pressure and thrust accelerations against the
// textbook formulas evaluated in NumPy (make_nongrav_reference.py: the time
// delay from Kepler's equation in classical elements), their partials with
// respect to the state and the solved parameters, and their degenerate cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "forces/nongrav.h"
#include "forces/time_delay.h"
#include "partials.h"
#include "text/fault.h"

namespace korvanis::forces {
namespace {

using coords::Origin;
using math::Jet1;
using math::Jet2;
using math::Jet3;
using testing::JetPoint;

constexpr double kMuSun = 2.9591220828559115e-04;
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

enum class Steer { ConstantRTN, VelocityTangent, InertialFixed };

struct MarsdenCase {
  const char* name;
  Vec3<double> r, v, coefficients;
  std::array<double, 5> law;  // alpha, r0, m, n, k
  double dt;                  // NaN: none
  Vec3<double> want;
};
struct SrpCase {
  const char* name;
  Vec3<double> r;
  double amrat, cr;
  Vec3<double> want;
};
struct Arc {
  double t0, t1, thrust, mass, sharpness, isp;
  Origin body;
  Steer steering;
  double p1, p2, p3;
};
struct ThrustCase {
  const char* name;
  Vec3<double> r, v;
  std::vector<Arc> arcs;
  std::vector<Vec3<double>> corrections;
  Vec3<double> want;
};

#define KORVANIS_NONGRAV_CONSTANTS
#include "nongrav_reference.inc"
#undef KORVANIS_NONGRAV_CONSTANTS
const std::vector<MarsdenCase> kMarsden = {
#define KORVANIS_MARSDEN_CASES
#include "nongrav_reference.inc"
#undef KORVANIS_MARSDEN_CASES
};
const std::vector<SrpCase> kSrp = {
#define KORVANIS_SRP_CASES
#include "nongrav_reference.inc"
#undef KORVANIS_SRP_CASES
};
const std::vector<ThrustCase> kThrust = {
#define KORVANIS_THRUST_CASES
#include "nongrav_reference.inc"
#undef KORVANIS_THRUST_CASES
};

OrbitParams marsden_params(const MarsdenCase& c) {
  OrbitParams p;
  orbits::NonGravParams ng;
  ng.a1 = c.coefficients[0], ng.a2 = c.coefficients[1], ng.a3 = c.coefficients[2];
  ng.ng_alpha = c.law[0], ng.ng_r0 = c.law[1], ng.ng_m = c.law[2], ng.ng_n = c.law[3], ng.ng_k = c.law[4];
  if (!std::isnan(c.dt)) ng.non_grav_dt = c.dt;
  p.non_grav = ng;
  return p;
}

OrbitParams thrust_params(const ThrustCase& c) {
  OrbitParams p;
  p.thrust = orbits::ThrustParams{};
  for (const Arc& a : c.arcs) {
    orbits::ThrustArc arc;
    if (!std::isnan(a.isp)) arc.isp_s = a.isp;
    switch (a.steering) {
      case Steer::ConstantRTN: arc.steering = orbits::ConstantRTN{a.p1, a.p2}; break;
      case Steer::VelocityTangent: arc.steering = orbits::VelocityTangent{}; break;
      case Steer::InertialFixed: arc.steering = orbits::InertialFixed{{a.p1, a.p2, a.p3}}; break;
    }
    arc.central_body = a.body;
    arc.start_mjd_tdb = a.t0, arc.end_mjd_tdb = a.t1;
    arc.thrust_n = a.thrust, arc.mass_kg = a.mass, arc.sharpness = a.sharpness;
    p.thrust->arcs.push_back(arc);
  }
  for (const Vec3<double>& dv : c.corrections) p.thrust->dv_corrections.push_back(dv);
  return p;
}

// The Sun in state slot 0 and the Earth in slot 1; the integration origin at the Earth.
struct ThrustScene {
  EpochSlot table;
  std::vector<PerturberNode> nodes;

  ThrustScene() {
    table.positions[0] = kSunPosition, table.velocities[0] = kSunVelocity;
    table.positions[1] = kEarthPosition, table.velocities[1] = kEarthVelocity;
    nodes.resize(2);
    nodes[0].origin = Origin::Sun, nodes[0].state_slot = 0;
    nodes[1].origin = Origin::Earth, nodes[1].state_slot = 1;
  }

  template <class S>
  Vec3<S> operator()(const OrbitParams& params, const Vec3<S>& r, const Vec3<S>& v) const {
    return thrust_acceleration<S>(r, v, kEarthPosition, kEarthVelocity, table, nodes, kThrustEpoch, params);
  }
};

struct Marsden {
  template <class S>
  Vec3<S> operator()(const OrbitParams& params, const Vec3<S>& r, const Vec3<S>& v) const {
    auto a = marsden_nongrav_acceleration<S>(r, v, params, kMuSun);
    if (!a) {
      ADD_FAILURE() << a.error();
      return {S(0.0), S(0.0), S(0.0)};
    }
    return *a;
  }
};

struct Srp {
  template <class S>
  Vec3<S> operator()(const OrbitParams& params, const Vec3<S>& r, const Vec3<S>&) const {
    return srp_acceleration<S>(r, params);
  }
};

TEST(NongravReference, MarsdenMatchesTheTextbookModel) {
  for (const MarsdenCase& c : kMarsden) {
    SCOPED_TRACE(c.name);
    const Vec3<double> got = Marsden{}(marsden_params(c), c.r, c.v);
    // The delayed distance enters g(r) through exponents near 25.
    EXPECT_LT(testing::relative_error(got, c.want), std::isnan(c.dt) ? 1e-14 : 1e-12);
  }
}

TEST(NongravReference, RadiationPressureMatchesTheTextbookModel) {
  for (const SrpCase& c : kSrp) {
    SCOPED_TRACE(c.name);
    OrbitParams p;
    p.srp = orbits::SRPForceParams{.srp_amrat = c.amrat, .srp_cr = c.cr};
    EXPECT_LT(testing::relative_error(srp_acceleration<double>(c.r, p), c.want), 1e-15);
  }
  // At 1 AU with one square metre per kilogram and cr = 1: the constant itself.
  OrbitParams unit;
  unit.srp = orbits::SRPForceParams{.srp_amrat = 1.0, .srp_cr = 1.0};
  EXPECT_EQ(srp_acceleration<double>({1.0, 0.0, 0.0}, unit), (Vec3<double>{kSolarPressureAu, 0.0, 0.0}));
}

TEST(NongravReference, ThrustMatchesTheTextbookModel) {
  const ThrustScene scene;
  for (const ThrustCase& c : kThrust) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(testing::relative_error(scene(thrust_params(c), c.r, c.v), c.want), 1e-14);
  }
}

JetPoint jet_point(const Vec3<double>& r, const Vec3<double>& v, OrbitParams params, double seed) {
  JetPoint p;
  p.r = r, p.v = v, p.params = std::move(params);
  p.columns = testing::mixing_columns<6>(17, {1e-2, 1e-2, 1e-2, 1e-4, 1e-4, 1e-4}, seed);
  return p;
}

JetPoint marsden_point(std::size_t k, bool dt_solved) {
  OrbitParams p = marsden_params(kMarsden[k]);
  p.non_grav_param_indices = std::array<std::uint32_t, 3>{6, 7, 8};
  if (dt_solved) {
    if (!p.non_grav->non_grav_dt) p.non_grav->non_grav_dt = 0.0;  // solved at zero: still delayed
    p.dt_param_index = 9;
  }
  return jet_point(kMarsden[k].r, kMarsden[k].v, p, 0.3 + static_cast<double>(k));
}

JetPoint srp_point() {
  OrbitParams p;
  p.srp = orbits::SRPForceParams{.srp_amrat = kSrp[1].amrat, .srp_cr = kSrp[1].cr};
  p.amrat_param_index = 6;
  return jet_point(kSrp[1].r, {0.011, 0.004, -0.002}, p, 1.7);
}

// The corrections' variables move the corrections alone: the acceleration is
// linear in them with a coefficient near 1, whose rounding would swamp the
// differences of second partials that a state column on the same variable gives.
JetPoint thrust_point(std::size_t k) {
  OrbitParams p = thrust_params(kThrust[k]);
  for (std::uint32_t c = 0; c < p.thrust->dv_corrections.size(); ++c)
    p.thrust_param_indices.push_back({6 + 3 * c, 7 + 3 * c, 8 + 3 * c});
  JetPoint point = jet_point(kThrust[k].r, kThrust[k].v, p, 2.9 + static_cast<double>(k));
  for (std::size_t j = 6; j < point.columns.size(); ++j) point.columns[j] = {};
  return point;
}

// Drops the parameter indices the jet has no variable for.
JetPoint fit(JetPoint p, int width) {
  OrbitParams& o = p.params;
  const auto w = static_cast<std::uint32_t>(width);
  if (o.non_grav_param_indices && (*o.non_grav_param_indices)[2] >= w) o.non_grav_param_indices.reset();
  if (o.dt_param_index && *o.dt_param_index >= w) o.dt_param_index.reset();
  if (o.amrat_param_index && *o.amrat_param_index >= w) o.amrat_param_index.reset();
  std::erase_if(o.thrust_param_indices, [&](const auto& t) { return t[2] >= w; });
  return p;
}

// First partials with steps h along the variables, higher ones with steps 10h
// (their differences of differences need the longer lever against rounding).
template <class F>
void check_all_orders(const JetPoint& p, F f, double h) {
  const auto first = [&]<class J>() {
    SCOPED_TRACE("width " + std::to_string(J::width));
    testing::expect_first_partials<J>(fit(p, J::width), f, h, 1e-8);
  };
  first.template operator()<Jet1<6>>();
  first.template operator()<Jet1<9>>();
  first.template operator()<Jet1<10>>();
  first.template operator()<Jet1<12>>();
  first.template operator()<Jet1<17>>();
  testing::expect_higher_partials<Jet2<6>, Jet1<6>>(fit(p, 6), f, 10 * h, 1e-5);
  testing::expect_higher_partials<Jet2<9>, Jet1<9>>(fit(p, 9), f, 10 * h, 1e-5);
  testing::expect_higher_partials<Jet3<6>, Jet1<6>>(fit(p, 6), f, 10 * h, 1e-5);
  testing::expect_higher_partials<Jet3<9>, Jet1<9>>(fit(p, 9), f, 10 * h, 1e-5);
}

TEST(NongravPartials, MarsdenWithAndWithoutTheDelay) {
  for (std::size_t k = 0; k < kMarsden.size(); ++k) {
    SCOPED_TRACE(kMarsden[k].name);
    check_all_orders(marsden_point(k, false), Marsden{}, 1e-3);
    if (!std::isnan(kMarsden[k].dt)) check_all_orders(marsden_point(k, true), Marsden{}, 1e-3);
  }
  SCOPED_TRACE("a solved DT of zero");
  check_all_orders(marsden_point(2, true), Marsden{}, 1e-3);
}

TEST(NongravPartials, RadiationPressure) { check_all_orders(srp_point(), Srp{}, 1e-3); }

TEST(NongravPartials, Thrust) {
  for (std::size_t k = 0; k < kThrust.size(); ++k) {
    SCOPED_TRACE(kThrust[k].name);
    check_all_orders(thrust_point(k), ThrustScene{}, 1e-4);
  }
}

// Along a direction in coefficient space, variable 0 of a one-variable jet.
TEST(NongravPartials, MarsdenAlongADirection) {
  JetPoint p = marsden_point(3, false);
  p.params.non_grav_param_indices.reset();
  p.params.non_grav_direction = std::array<double, 3>{2.0e-9, -1.0e-9, 3.0e-10};
  testing::expect_higher_partials<Jet2<1>, Jet1<6>>(p, Marsden{}, 1e-3, 1e-5);
}

TEST(NongravEdges, MarsdenDirectionsAndDegenerateStates) {
  MarsdenCase c = kMarsden[0];
  c.coefficients = {0.0, 1.0, 0.0};
  const Vec3<double> transverse = Marsden{}(marsden_params(c), c.r, c.v);
  EXPECT_GT(math::jet_vec3_dot(transverse, c.v), 0.0);  // t^ leans along the motion
  EXPECT_NEAR(math::jet_vec3_dot(transverse, c.r), 0.0, 1e-15);
  c.v = {c.r[0] * 0.5, c.r[1] * 0.5, c.r[2] * 0.5};  // along r: r x v is exactly zero
  EXPECT_EQ(Marsden{}(marsden_params(c), c.r, c.v), (Vec3<double>{0.0, 0.0, 0.0}));
  OrbitParams none;
  EXPECT_EQ(Marsden{}(none, c.r, c.v), (Vec3<double>{0.0, 0.0, 0.0}));
}

// A solved DT of zero is still delayed: the value is the undelayed one and the
// partial in its column comes from the delayed distance.
TEST(NongravEdges, ASolvedZeroDelayStillMovesWithDt) {
  const JetPoint p = marsden_point(2, true);
  const Vec3<Jet1<10>> got = testing::evaluate<Jet1<10>>(p, Marsden{});
  const Vec3<double> undelayed = Marsden{}(marsden_params(kMarsden[2]), p.r, p.v);
  testing::expect_values_identical(got, undelayed, "value");
  for (int i = 0; i < 3; ++i) EXPECT_NE(got[i].grad(9), 0.0) << i;
}

// A delay that cannot be back-propagated is an error, fixed or solved, with the
// same text; the undelayed distance is never used in its place.
TEST(NongravEdges, AFailedDelayIsAnErrorForAFixedAndASolvedDt) {
  OrbitParams p = marsden_params(kMarsden[2]);
  p.non_grav->non_grav_dt = std::numeric_limits<double>::infinity();
  const MarsdenCase& c = kMarsden[2];
  const auto fixed = marsden_nongrav_acceleration<double>(c.r, c.v, p, kMuSun);
  ASSERT_FALSE(fixed.has_value());
  const auto backprop = kepler_dt_backprop<double>(c.r, c.v, -*p.non_grav->non_grav_dt, kMuSun);
  ASSERT_FALSE(backprop.has_value());
  EXPECT_EQ(fixed.error(), format_kepler_dt_backprop_nonconvergence(*p.non_grav->non_grav_dt, backprop.error().residual,
                                                                    backprop.error().iterations));
  p.dt_param_index = 6;
  Vec3<Jet1<7>> r, v;
  for (int k = 0; k < 3; ++k) r[k] = Jet1<7>::variable(c.r[k], k), v[k] = Jet1<7>::variable(c.v[k], 3 + k);
  const auto solved = marsden_nongrav_acceleration<Jet1<7>>(r, v, p, kMuSun);
  ASSERT_FALSE(solved.has_value());
  EXPECT_EQ(solved.error(), fixed.error());
}

TEST(NongravEdges, DegenerateSteeringGivesNoThrust) {
  ThrustScene scene;
  ThrustCase c = kThrust[2];  // a fixed direction
  c.corrections.clear();
  c.arcs[0].p1 = c.arcs[0].p2 = c.arcs[0].p3 = 0.0;
  EXPECT_EQ(scene(thrust_params(c), c.r, c.v), (Vec3<double>{0.0, 0.0, 0.0}));
  c = kThrust[0];  // RTN about the Earth on a rectilinear relative state
  c.v = {c.r[0] * 0.5, c.r[1] * 0.5, c.r[2] * 0.5};
  EXPECT_EQ(scene(thrust_params(c), c.r, c.v), (Vec3<double>{0.0, 0.0, 0.0}));
  // An arc that has not started (its switch below 1e-15) and its correction.
  c = kThrust[2];
  c.arcs[0].t0 = kThrustEpoch + 5.0, c.arcs[0].t1 = kThrustEpoch + 6.0;
  EXPECT_EQ(scene(thrust_params(c), c.r, c.v), (Vec3<double>{0.0, 0.0, 0.0}));
}

TEST(NongravEdges, AnArcEndingBeforeItStartsIsAFault) {
  ThrustScene scene;
  ThrustCase c = kThrust[1];
  std::swap(c.arcs[0].t0, c.arcs[0].t1);
  c.arcs[0].sharpness = -25.0;  // switched on by the reversed window
  EXPECT_THROW(scene(thrust_params(c), c.r, c.v), InternalFault);
}

}  // namespace
}  // namespace korvanis::forces
