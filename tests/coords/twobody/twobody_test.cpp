// Two-body propagation against states from an independent solution of Kepler's
// equation (long double: elliptic and hyperbolic Kepler equations by bisection,
// the parabola by Barker's equation), and its jet partials against finite
// differences.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include "coords/twobody.h"

namespace korvanis::coords {
namespace {

using math::Jet1;
using time::Epoch;
// Used for both the reference states and the propagator, so the tests compare methods and not
// constants. Lengths are in AU and times in days.
constexpr double kMuSun = 0.00029591220828411956;

// One orbit shape and orientation: q is the periapsis distance, e the eccentricity, and i, raan
// and ap are radians, since they go straight into sin and cos. Periapsis distance is used instead
// of the semi-major axis because it stays finite at e = 1. tol multiplies the length of the
// position or velocity vector being compared.
struct Conic {
  const char* name;
  double q, e, i, raan, ap;
  // Relative. From far out on a strongly hyperbolic orbit the terms of the
  // universal Kepler function cancel by about five orders of magnitude, which
  // costs the solution as many digits.
  double tol = 2e-12;
};

// The state tau days after periapsis, in long double.
std::array<long double, 6> conic_state(const Conic& o, long double tau, long double mu) {
  // The x axis points to periapsis and y along the motion there, so in each branch tau = 0 gives
  // px = q, py = 0, vx = 0 and vy > 0.
  long double px, py, vx, vy;  // perifocal
  const long double q = o.q, e = o.e;
  if (e < 1.0L) {
    const long double a = q / (1.0L - e);
    const long double n = std::sqrt(mu / (a * a * a));
    // Reduces the mean anomaly to [-pi, pi]. E - e sin E rises steadily from -pi to pi over that
    // same interval, so the bracket below holds the root after any number of revolutions.
    long double m = std::remainder(n * tau, 2.0L * std::numbers::pi_v<long double>);
    long double lo = -std::numbers::pi_v<long double>, hi = std::numbers::pi_v<long double>;
    // 200 halvings go far beyond long double resolution, so the loop needs no convergence test;
    // the late passes no longer change the result.
    for (int k = 0; k < 200; ++k) {
      const long double mid = 0.5L * (lo + hi);
      (mid - e * std::sin(mid) < m ? lo : hi) = mid;
    }
    const long double ea = 0.5L * (lo + hi);
    // The factored form keeps its digits near e = 1, where 1 - e*e would subtract two nearly equal
    // numbers, as for e = 0.9999.
    const long double b = std::sqrt((1.0L - e) * (1.0L + e));
    const long double den = 1.0L - e * std::cos(ea);
    px = a * (std::cos(ea) - e);
    py = a * b * std::sin(ea);
    vx = -a * n * std::sin(ea) / den;
    vy = a * n * b * std::cos(ea) / den;
  } else if (e > 1.0L) {
    // Taken as positive here, so the signs differ from the elliptic branch: px = a (e - cosh H)
    // again gives q at H = 0.
    const long double a = q / (e - 1.0L);
    const long double n = std::sqrt(mu / (a * a * a));
    const long double m = n * tau;
    // e sinh H - H is odd and increasing for e > 1, so once lim passes |m|, [-lim, lim] holds the
    // root for either sign of tau. For q = 1.5, e = 2.5 and tau = 3000, m is about 51.6; the
    // function gives 1.9 at 1, 7.1 at 2 and 64.2 at 4, so lim stops at 4.
    long double lim = 1.0L;
    while (e * std::sinh(lim) - lim < std::fabs(m)) lim *= 2.0L;
    long double lo = -lim, hi = lim;
    for (int k = 0; k < 200; ++k) {
      const long double mid = 0.5L * (lo + hi);
      (e * std::sinh(mid) - mid < m ? lo : hi) = mid;
    }
    const long double ha = 0.5L * (lo + hi);
    const long double b = std::sqrt((e - 1.0L) * (e + 1.0L));
    const long double den = e * std::cosh(ha) - 1.0L;
    px = a * (e - std::cosh(ha));
    py = a * b * std::sinh(ha);
    vx = -a * n * std::sinh(ha) / den;
    vy = a * n * b * std::cosh(ha) / den;
  } else {
    // Barker: D + D^3/3 = tau sqrt(mu / (2 q^3)), D = tan(nu/2).
    const long double w = 3.0L * tau * std::sqrt(mu / (2.0L * q * q * q));
    // With D = y - 1/y the cubic D^3 + 3D = w becomes y^3 - 1/y^3 = w, a quadratic in y^3 whose
    // positive root is taken, so y is never zero. For w = 4, y^3 = 4.236, y = 1.618 and D = 1.618
    // - 0.618 = 1, which checks as 1 + 3 = 4.
    const long double y = std::cbrt(0.5L * w + std::sqrt(0.25L * w * w + 1.0L));
    const long double d = y - 1.0L / y;
    const long double s = 1.0L + d * d;
    px = q * (1.0L - d * d);
    py = 2.0L * q * d;
    // mu/h for a parabola, whose angular momentum h is sqrt(2 mu q). The velocity is then (-k sin
    // nu, k (1 + cos nu)), with sin nu = 2D/s and cos nu = (1 - D^2)/s.
    const long double k = std::sqrt(mu / (2.0L * q));
    vx = -k * (2.0L * d / s);
    vy = k * (1.0L + (1.0L - d * d) / s);
  }
  // The casts pick the long double overloads; double sines and cosines would limit the reference
  // to the precision of the code under test.
  const long double co = std::cos((long double)o.raan), so = std::sin((long double)o.raan);
  const long double ci = std::cos((long double)o.i), si = std::sin((long double)o.i);
  const long double cw = std::cos((long double)o.ap), sw = std::sin((long double)o.ap);
  // P and Q are the perifocal x and y axes written in the reference frame. The third axis is left
  // out because position and velocity have no component along it.
  const long double P[3] = {co * cw - so * sw * ci, so * cw + co * sw * ci, sw * si};
  const long double Q[3] = {-co * sw - so * cw * ci, -so * sw + co * cw * ci, cw * si};
  return {P[0] * px + Q[0] * py, P[1] * px + Q[1] * py, P[2] * px + Q[2] * py,
          P[0] * vx + Q[0] * vy, P[1] * vx + Q[1] * vy, P[2] * vx + Q[2] * vy};
}

// Rounds the reference to double, so the propagator starts from a state that is already off by up
// to half a unit in the last place per component. The epoch is labelled TDB.
CartesianCoordinates<double> to_state(const std::array<long double, 6>& s, double mjd) {
  return {Epoch::tdb(mjd), (double)s[0], (double)s[1], (double)s[2], (double)s[3], (double)s[4], (double)s[5],
          Frame::EclipticJ2000, Origin::Sun};
}

// Other tests pick entries by index, [1] as a plain ellipse and [2] as the eccentric retrograde
// one, so new orbits belong at the end. The entries around e = 1 sit on both sides of the parabola
// and exactly on it.
const Conic kConics[] = {
    {"near-circular", 1.0, 1e-7, 0.1, 0.3, 0.2},
    {"elliptic", 0.9, 0.35, 0.4, 1.3, 2.0},
    {"eccentric retrograde", 0.5, 0.8, 2.7, 5.0, 4.4},
    {"near-parabolic elliptic", 0.4, 0.9999, 1.1, 0.2, 3.3},
    {"parabolic", 1.1, 1.0, 0.7, 2.2, 1.0},
    {"near-parabolic hyperbolic", 0.6, 1.0001, 1.9, 4.0, 0.5},
    {"hyperbolic", 1.5, 2.5, 0.3, 3.0, 5.5},
    {"strongly hyperbolic", 0.2, 40.0, 1.0, 1.0, 1.0, 1e-10},
};

TEST(TwoBody, MatchesKeplersEquationForwardsAndBackwards) {
  for (const auto& o : kConics) {
    // Days from periapsis: a step across periapsis, one outbound, one inbound, and a long one
    // starting at periapsis itself. The last takes the near-circular orbit, with a period of about
    // 365 days, through just over eight revolutions.
    for (const auto& [tau0, tau1] : {std::pair{-30.0, 45.0}, {5.0, 700.0}, {-400.0, -10.0}, {0.0, 3000.0}}) {
      SCOPED_TRACE(std::string(o.name) + " from " + std::to_string(tau0) + " to " + std::to_string(tau1));
      const auto s0 = conic_state(o, tau0, kMuSun);
      const auto s1 = conic_state(o, tau1, kMuSun);
      // Errors are measured against the whole vector's length, because a single component can be
      // close to zero and would make a per-component relative tolerance meaningless.
      const double r1 = std::hypot((double)s1[0], (double)s1[1], (double)s1[2]);
      const double v1 = std::hypot((double)s1[3], (double)s1[4], (double)s1[5]);
      const auto fwd = propagate_two_body(to_state(s0, 60000.0 + tau0), tau1 - tau0, kMuSun);
      ASSERT_TRUE(fwd.has_value()) << math::fmt_kepler_error(fwd.error());
      const auto back = propagate_two_body(to_state(s1, 60000.0 + tau1), tau0 - tau1, kMuSun);
      ASSERT_TRUE(back.has_value()) << math::fmt_kepler_error(back.error());
      const double r0 = std::hypot((double)s0[0], (double)s0[1], (double)s0[2]);
      const double v0 = std::hypot((double)s0[3], (double)s0[4], (double)s0[5]);
      const double got1[6] = {fwd->x, fwd->y, fwd->z, fwd->vx, fwd->vy, fwd->vz};
      const double got0[6] = {back->x, back->y, back->z, back->vx, back->vy, back->vz};
      for (int k = 0; k < 6; ++k) {
        EXPECT_NEAR(got1[k], (double)s1[k], o.tol * (k < 3 ? r1 : v1)) << "forward component " << k;
        EXPECT_NEAR(got0[k], (double)s0[k], o.tol * (k < 3 ? r0 : v0)) << "backward component " << k;
      }
      // Exact comparison works because the epochs and steps are whole days, which doubles add
      // without rounding: 59970 + 75 = 60045.
      EXPECT_EQ(fwd->t.mjd, 60000.0 + tau1);
      EXPECT_EQ(fwd->t.scale, time::TimeScale::TDB);
      EXPECT_EQ(fwd->frame, Frame::EclipticJ2000);
      EXPECT_EQ(fwd->origin, Origin::Sun);
    }
  }
}

// A zero step has to hand back the components bit for bit, so they are compared with EXPECT_EQ.
// Only the epoch's time scale may change.
TEST(TwoBody, ZeroStepReturnsTheStateWithTheEpochInTdb) {
  const auto s = to_state(conic_state(kConics[1], 17.0, kMuSun), 0.0);
  auto utc = s;
  utc.t = *Epoch::try_from_mjd_utc(60000.25);
  // Origin and frame differ from the Sun and ecliptic labels set by to_state, so a routine that
  // filled in fixed labels would fail here.
  utc.origin = Origin::Earth;
  utc.frame = Frame::ICRF;
  const auto out = propagate_two_body(utc, 0.0, kMuSun);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->x, s.x);
  EXPECT_EQ(out->y, s.y);
  EXPECT_EQ(out->z, s.z);
  EXPECT_EQ(out->vx, s.vx);
  EXPECT_EQ(out->vy, s.vy);
  EXPECT_EQ(out->vz, s.vz);
  EXPECT_EQ(out->t.scale, time::TimeScale::TDB);
  EXPECT_EQ(out->t.mjd, utc.t.mjd_tdb());
  EXPECT_GT(out->t.mjd, 60000.25);  // TDB runs about 69 s ahead of UTC
  EXPECT_EQ(out->origin, Origin::Earth);
  EXPECT_EQ(out->frame, Frame::ICRF);
}

// Makes component k the independent variable k, so after propagation grad(col) of component row is
// the partial of that output by input col. With N = 9, variables 6 to 8 are left free for the
// step.
template <int N>
CartesianCoordinates<Jet1<N>> seeded(const CartesianCoordinates<double>& s) {
  return {s.t,
          Jet1<N>::variable(s.x, 0),
          Jet1<N>::variable(s.y, 1),
          Jet1<N>::variable(s.z, 2),
          Jet1<N>::variable(s.vx, 3),
          Jet1<N>::variable(s.vy, 4),
          Jet1<N>::variable(s.vz, 5),
          s.frame,
          s.origin};
}

// Both overloads use the order in which seeded numbers its variables, which lets the tests use one
// index for a component and its partial.
std::array<double, 6> components(const CartesianCoordinates<double>& s) { return {s.x, s.y, s.z, s.vx, s.vy, s.vz}; }
template <int N>
std::array<Jet1<N>, 6> components(const CartesianCoordinates<Jet1<N>>& s) {
  return {s.x, s.y, s.z, s.vx, s.vy, s.vz};
}

TEST(TwoBody, JetPartialsMatchFiniteDifferencesAndValuesMatchThePlainRoutine) {
  for (const auto& o : kConics) {
    SCOPED_TRACE(o.name);
    const auto s = to_state(conic_state(o, -20.0, kMuSun), 59000.0);
    // From 20 days before periapsis to 40 days after, so the partials are tested across the
    // fastest part of each orbit.
    const double dt = 60.0;
    const auto plain = propagate_two_body(s, dt, kMuSun);
    const auto jet = propagate_two_body_jet(seeded<6>(s), Jet1<6>(dt), kMuSun);
    ASSERT_TRUE(plain.has_value() && jet.has_value());
    const auto pv = components(*plain);
    const auto jv = components(*jet);
    // Exact equality: carrying partials must not alter the arithmetic of the values.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(jv[k].value(), pv[k]);
    EXPECT_EQ(jet->t, plain->t);

    const auto in = components(s);
    for (int col = 0; col < 6; ++col) {
      // The step is a millionth of the whole position or velocity vector, so a component near zero
      // still gets a usable difference.
      const double h = 1e-6 * (col < 3 ? std::hypot(s.x, s.y, s.z) : std::hypot(s.vx, s.vy, s.vz));
      auto plus = in, minus = in;
      plus[col] += h;
      minus[col] -= h;
      const auto mk = [&](const std::array<double, 6>& c) {
        return CartesianCoordinates<double>{s.t, c[0], c[1], c[2], c[3], c[4], c[5], s.frame, s.origin};
      };
      const auto fp = components(*propagate_two_body(mk(plus), dt, kMuSun));
      const auto fm = components(*propagate_two_body(mk(minus), dt, kMuSun));
      for (int row = 0; row < 6; ++row) {
        const double fd = (fp[row] - fm[row]) / (2.0 * h);
        // The second term is a floor with the units of this partial, for example 1/|v| for
        // position by velocity. Without it a partial near zero would be held to a tolerance
        // smaller than the noise of the difference quotient.
        const double scale = std::fabs(fd) + (row < 3 ? 1.0 : std::hypot(s.vx, s.vy, s.vz)) /
                                                 (col < 3 ? std::hypot(s.x, s.y, s.z) : std::hypot(s.vx, s.vy, s.vz));
        EXPECT_NEAR(jv[row].grad(col), fd, 2e-6 * scale) << "d" << row << "/d" << col;
      }
    }
  }
}

TEST(TwoBody, StepPartialAddsTheVelocity) {
  // A step with partial -1 in variable 5 (as cometary elements build from tp)
  // adds minus the final velocity to that column of the position partials, and
  // minus the final acceleration to the velocity partials.
  const auto s = to_state(conic_state(kConics[2], 3.0, kMuSun), 59000.0);
  Jet1<6> dt(25.0);
  // The step's value stays 25 days; only its derivative changes, so both runs below end at the
  // same state and differ just in column 5.
  dt.grad(5) = -1.0;
  const auto with = propagate_two_body_jet(seeded<6>(s), dt, kMuSun);
  const auto without = propagate_two_body_jet(seeded<6>(s), Jet1<6>(25.0), kMuSun);
  ASSERT_TRUE(with.has_value() && without.has_value());
  const auto w = components(*with);
  const auto wo = components(*without);
  const double r = std::hypot(w[0].value(), w[1].value(), w[2].value());
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(w[k].grad(5), wo[k].grad(5) - w[k + 3].value(), 1e-12 * std::fabs(w[k + 3].value()) + 1e-14);
    const double accel = -kMuSun * w[k].value() / (r * r * r);
    EXPECT_NEAR(w[k + 3].grad(5), wo[k + 3].grad(5) - accel, 1e-10 * std::fabs(accel) + 1e-16);
    // The step has no partial in these variables, so the position columns must agree to the last
    // bit.
    for (int col = 0; col < 5; ++col) EXPECT_EQ(w[k].grad(col), wo[k].grad(col));
  }
}

TEST(TwoBody, NineVariableJetsCarryTheStepPartials) {
  // Light-time use: variables 7..9 enter only through the step.
  const auto s = to_state(conic_state(kConics[1], -5.0, kMuSun), 59000.0);
  // Indices count from zero, so grad(6) and grad(7) are variables 7 and 8. Variable 9 enters
  // neither the state nor the step.
  Jet1<9> dt(-12.0);
  dt.grad(6) = -0.5;
  dt.grad(7) = 0.25;
  const auto j9 = propagate_two_body_jet9(seeded<9>(s), dt, kMuSun);
  const auto j6 = propagate_two_body_jet(seeded<6>(s), Jet1<6>(-12.0), kMuSun);
  ASSERT_TRUE(j9.has_value() && j6.has_value());
  const auto a = components(*j9);
  const auto b = components(*j6);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(a[k].value(), b[k].value());
    for (int col = 0; col < 6; ++col) EXPECT_NEAR(a[k].grad(col), b[k].grad(col), 1e-12 * (1 + std::fabs(b[k].grad(col))));
    // d/d var7 = rate * (-0.5); rate of position is velocity.
    if (k < 3) {
      EXPECT_NEAR(a[k].grad(6), -0.5 * a[k + 3].value(), 1e-12 * std::fabs(a[k + 3].value()) + 1e-16);
    }
    // The step partials are -0.5 and 0.25, a ratio of -0.5, so the columns must keep that ratio.
    // This also covers the velocity rows, which the check above leaves out.
    EXPECT_NEAR(a[k].grad(7), -0.5 * a[k].grad(6), 1e-12 * std::fabs(a[k].grad(6)) + 1e-18);
    EXPECT_EQ(a[k].grad(8), 0.0);
  }
}

TEST(TwoBody, StateOutsideTheTwoBodyDomainFailsTheLagrangeCheck) {
  // 1e-30 AU from the centre at 1 AU/day: the orbit is so small that a 100-day
  // step puts psi = alpha chi^2 far beyond any phase a double resolves. The
  // solver still settles on a chi, but f*g_dot - f_dot*g is nowhere near 1.
  for (const double r0 : {1e-30, 1e-100}) {
    const CartesianCoordinates<double> s{Epoch::tdb(0.0), r0, 0.0, 0.0, 0.0, 1.0, 0.0, Frame::ICRF, Origin::Sun};
    // The solver is run alone first, to show that it succeeds and that the failure comes from the
    // later check. Its iteration count must reappear in the propagator's error.
    const auto solved = math::solve_universal_kepler(r0, 1.0, 0.0, 100.0, kMuSun);
    ASSERT_TRUE(solved.has_value());
    const auto out = propagate_two_body(s, 100.0, kMuSun);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, KeplerError::Kind::LagrangeInvariantViolated) << math::debug(out.error());
    EXPECT_EQ(out.error().iterations, solved->iterations);
    // Written as a negated <= because comparisons with NaN are false: a test for > 1e-10 would
    // reject a NaN residual.
    EXPECT_FALSE(out.error().residual <= 1e-10);  // a large violation, or NaN
    const auto jet = propagate_two_body_jet(seeded<6>(s), Jet1<6>(100.0), kMuSun);
    ASSERT_FALSE(jet.has_value());
    EXPECT_EQ(jet.error(), out.error());
  }
}

}  // namespace
}  // namespace korvanis::coords
