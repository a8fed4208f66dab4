// Stumpff functions and the universal Kepler solver, against long-double
// series and an independent evaluation of the Kepler equation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "math/kepler.h"

namespace korvanis::math {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// AU^3/day^2, so radii are in AU, speeds in AU/day and time steps in days throughout these tests.
constexpr double kMuSun = 0.00029591220828411956;

// c_k(psi) and dc_k/dpsi by plain summation of the series in long double.
long double series_c(int k, long double psi) {
  // The running term starts at 1, is divided down to 1/k!, and then each pass multiplies in the
  // ratio of neighbouring series terms. For k = 2 it starts at 1/2, and the first ratio -psi/(3*4)
  // makes it -psi/24.
  long double term = 1.0L, sum = 0.0L;
  for (int n = 1; n <= k; ++n) term /= n;  // 1/k!
  // Eighty terms are far more than needed: even at |psi| = 60 the terms peak within the first few
  // and then fall factorially.
  for (int j = 0; j < 80; ++j) {
    sum += term;
    term *= -psi / ((k + 2 * j + 1.0L) * (k + 2 * j + 2.0L));
  }
  return sum;
}
long double series_dc(int k, long double psi) {
  // d/dpsi sum_j (-psi)^j/(k+2j)! = -sum_j (-psi)^j/(k+2j+2)! * (j+1)
  long double term = 1.0L, sum = 0.0L;
  for (int n = 1; n <= k + 2; ++n) term /= n;  // 1/(k+2)!
  for (int j = 0; j < 80; ++j) {
    // Shifting the index by one turns the differentiated factor j into j + 1. At psi = 0 only the
    // first term survives, leaving -1/(k+2)!, for example -1/2 for c0.
    sum -= (j + 1) * term;
    term *= -psi / ((k + 2 * j + 3.0L) * (k + 2 * j + 4.0L));
  }
  return sum;
}

// Index k holds c_k, so the loops below can pair each entry with series_c(k, psi) and series_dc(k,
// psi).
std::array<double, 6> as_array(const StumpffValues<double>& s) { return {s.c0, s.c1, s.c2, s.c3, s.c4, s.c5}; }
std::array<Jet1<6>, 6> as_array(const StumpffValues<Jet1<6>>& s) { return {s.c0, s.c1, s.c2, s.c3, s.c4, s.c5}; }

// The psi list brackets |psi| = 0.1 from both sides and both signs, and adds zero, tiny values, a
// full turn and large arguments. Keep the close pairs such as 0.0999 and 0.1 when editing it,
// since they check the two evaluation methods where they meet.
TEST(Stumpff, ValuesAndPartialsMatchTheSeriesOnBothSidesOfEveryBranch) {
  const double two_pi_sq = 4.0 * std::numbers::pi * std::numbers::pi;
  for (double psi : {-60.0, -7.5, -1.0, -0.1, -0.0999, -1e-3, -1e-9, 0.0, 1e-9, 1e-3, 0.0999, 0.1, 0.7, 3.0,
                     12.0, two_pi_sq, 60.0}) {
    SCOPED_TRACE("psi = " + std::to_string(psi));
    const auto plain = as_array(stumpff_c2_c3(psi));
    // psi seeded with partial 2 in variable 3: every result's partial is 2 dc/dpsi there.
    Jet1<6> jpsi = Jet1<6>::variable(psi, 3);
    // A seed other than 1 makes the chain rule visible: code that returned dc/dpsi without
    // multiplying by the incoming partial would pass with a seed of 1 and fail here.
    jpsi.grad(3) = 2.0;
    const auto jet = as_array(stumpff_c2_c3(jpsi));
    for (int k = 0; k < 6; ++k) {
      const double ref = static_cast<double>(series_c(k, psi));
      const double dref = static_cast<double>(series_dc(k, psi));
      // The recurrences from the closed forms cancel most near |psi| = 0.1, and
      // most for c4 and c5; elsewhere the values are good to a few ulp.
      const double tol = (k >= 4 ? 2e-12 : 2e-14) * std::fmax(1.0, std::fabs(ref)) + 1e-15 * std::fabs(ref);
      // The tolerance is absolute while |ref| is below 1 and relative above it. At psi = -60, c0
      // is cosh(7.75), about 1157, so the allowance grows to roughly 2.3e-11.
      EXPECT_NEAR(plain[k], ref, tol) << "c" << k;
      // Exact equality: the jet and plain overloads must compute values identically, not merely
      // closely.
      EXPECT_EQ(jet[k].value(), plain[k]) << "c" << k;
      EXPECT_NEAR(jet[k].grad(3), 2.0 * dref, 2e-11 * std::fmax(1.0, std::fabs(dref))) << "dc" << k;
      for (int v : {0, 1, 2, 4, 5}) EXPECT_EQ(jet[k].grad(v), 0.0);
    }
  }
}

TEST(Stumpff, ZeroGivesReciprocalFactorialsAndNaNGivesTheSameAsConstants) {
  // Eight entries for six functions, because the slope of c_k at zero is -1/(k+2)! and k = 5
  // reaches 1/7!.
  const double inv_fact[8] = {1.0, 1.0, 0.5, 1.0 / 6, 1.0 / 24, 1.0 / 120, 1.0 / 720, 1.0 / 5040};
  Jet1<6> zero = Jet1<6>::variable(0.0, 0);
  const auto at_zero = as_array(stumpff_c2_c3(zero));
  Jet1<6> nan = Jet1<6>::variable(kNaN, 0);
  const auto at_nan = as_array(stumpff_c2_c3(nan));
  const auto plain_nan = as_array(stumpff_c2_c3(kNaN));
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(at_zero[k].value(), inv_fact[k]);
    EXPECT_DOUBLE_EQ(at_zero[k].grad(0), -inv_fact[k + 2]);
    // NaN does not propagate: the result is the psi = 0 constants with zero partials. A caller
    // therefore can't detect a NaN argument by looking at the Stumpff values.
    EXPECT_EQ(at_nan[k].value(), inv_fact[k]);
    EXPECT_EQ(plain_nan[k], inv_fact[k]);
    for (int v = 0; v < 6; ++v) EXPECT_EQ(at_nan[k].grad(v), 0.0);
  }
}

// Here sqrt(psi) is 2 pi, so c0 = cos(2 pi) = 1, while c1 = sin(2 pi)/(2 pi) and c2 = (1 - c0)/psi
// both vanish.
TEST(Stumpff, FullTurnIsOneZeroZero) {
  const double psi = 4.0 * std::numbers::pi * std::numbers::pi;
  const auto s = stumpff_c2_c3(psi);
  EXPECT_NEAR(s.c0, 1.0, 1e-15);
  EXPECT_NEAR(s.c1, 0.0, 1e-16);
  EXPECT_NEAR(s.c2, 0.0, 1e-17);
}

// Each jet seeds psi in a different slot, and value and partial must come out bit for bit the same
// whatever the width or slot.
TEST(Stumpff, OtherJetWidthsAgreeWithSixVariables) {
  const double psi = -2.5;
  Jet1<2> j2 = Jet1<2>::variable(psi, 1);
  Jet1<4> j4 = Jet1<4>::variable(psi, 2);
  Jet1<9> j9 = Jet1<9>::variable(psi, 8);
  Jet1<6> j6 = Jet1<6>::variable(psi, 5);
  const auto s2 = stumpff_jet(j2);
  const auto s4 = stumpff_jet(j4);
  const auto s9 = kepler_universal_jet(j9);
  const auto s6 = stumpff_jet(j6);
  EXPECT_EQ(s2.c3.value(), s6.c3.value());
  EXPECT_EQ(s2.c3.grad(1), s6.c3.grad(5));
  EXPECT_EQ(s4.c5.grad(2), s6.c5.grad(5));
  EXPECT_EQ(s9.c2.grad(8), s6.c2.grad(5));
}

// c2 and c3 in long double: the series for small |psi|, else the closed forms.
std::pair<long double, long double> c2_c3(long double psi) {
  // Near zero the closed forms subtract nearly equal numbers and at zero they are 0/0, so the
  // series takes over below 1.
  if (std::fabs(psi) < 1.0L) return {series_c(2, psi), series_c(3, psi)};
  const long double s = std::sqrt(std::fabs(psi));
  const long double c0 = psi > 0 ? std::cos(s) : std::cosh(s);
  const long double c1 = psi > 0 ? std::sin(s) / s : std::sinh(s) / s;
  return {(1.0L - c0) / psi, (1.0L - c1) / psi};
}

// F(chi) in long double.
long double kepler_f(long double r0, long double v0, long double d0, long double dt, long double mu, long double chi) {
  // The reciprocal semi-major axis: positive for an ellipse, zero for a parabola, negative for a
  // hyperbola. With r0 = 1.2 and v0 at 0.9 of circular speed at 1 AU it is 2/1.2 - 0.81, about
  // 0.857.
  const long double alpha = 2.0L / r0 - v0 * v0 / mu;
  const long double psi = alpha * chi * chi;
  const long double sm = std::sqrt(mu);
  const auto [c2, c3] = c2_c3(psi);
  // The universal Kepler equation, whose root is the wanted chi; d0 is the dot product of position
  // and velocity. At chi = 0 it reduces to -sqrt(mu) dt.
  return d0 / sm * chi * chi * c2 + (1.0L - r0 * alpha) * chi * chi * chi * c3 + r0 * chi - sm * dt;
}

struct SolverCase {
  const char* name;
  double r0, v0, d0, dt, mu;
};

TEST(UniversalKepler, SolvesTheEquationForEveryConicAndDirection) {
  const double vc = std::sqrt(kMuSun);  // circular speed at 1 AU
  // Speeds pick the conic through alpha: 3 vc at 1 AU gives 2 - 9 = -7, and sqrt(2 mu / r0) gives
  // zero up to rounding. The near-parabolic case leaves alpha near 1.3e-8, still barely elliptic.
  // The 9000-day case covers about 40 revolutions.
  const SolverCase cases[] = {
      {"elliptic forward", 1.2, 0.9 * vc, 0.003, 400.0, kMuSun},
      {"elliptic backward", 1.2, 0.9 * vc, 0.003, -400.0, kMuSun},
      {"elliptic many revolutions", 0.8, 1.05 * vc, -0.002, 9000.0, kMuSun},
      {"near-parabolic", 0.3, std::sqrt(2.0 * kMuSun / 0.3) * (1.0 - 1e-9), 0.0, 120.0, kMuSun},
      {"parabolic", 0.5, std::sqrt(2.0 * kMuSun / 0.5), 0.0, -250.0, kMuSun},
      {"hyperbolic", 1.0, 3.0 * vc, 0.01, 300.0, kMuSun},
      {"hyperbolic long step", 1.0, 8.0 * vc, 0.0, 2.0e5, kMuSun},
      {"hyperbolic long step backward", 1.0, 8.0 * vc, 0.0, -2.0e5, kMuSun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sol = solve_universal_kepler(c.r0, c.v0, c.d0, c.dt, c.mu);
    ASSERT_TRUE(sol.has_value()) << fmt_kepler_error(sol.error());
    // chi carries the sign of the time step, so backward propagation must give a negative root.
    EXPECT_EQ(std::signbit(sol->chi), c.dt < 0.0);
    const long double f = kepler_f(c.r0, c.v0, c.d0, c.dt, c.mu, sol->chi);
    // The residual is judged against the size of the terms that cancel in F, so short and very
    // long steps meet the same relative standard.
    const double scale = std::sqrt(c.mu) * std::fabs(c.dt) + c.r0 * std::fabs(sol->chi);
    EXPECT_LT(std::fabs(static_cast<double>(f)), 1e-13 * scale);
    // The radius is dF/dchi: compare with a central difference of F.
    const long double h = 1e-6L * std::fmax(1.0, std::fabs(sol->chi));
    const long double dfdchi = (kepler_f(c.r0, c.v0, c.d0, c.dt, c.mu, sol->chi + h) -
                                kepler_f(c.r0, c.v0, c.d0, c.dt, c.mu, sol->chi - h)) /
                               (2.0L * h);
    EXPECT_NEAR(sol->radius, static_cast<double>(dfdchi), 1e-6 * sol->radius);
    EXPECT_GE(sol->iterations, 1u);
  }
}

TEST(UniversalKepler, LongHyperbolicStepFallsBackToTheBracket) {
  const double vc = std::sqrt(kMuSun);
  const double v0 = 8.0 * vc, dt = 2.0e5;
  // Newton's first guess |alpha| sqrt(mu) dt overflows the hyperbolic Stumpff
  // functions, so the first Newton step is not finite.
  const double alpha = 2.0 - v0 * v0 / kMuSun;
  // Alpha is -62, so the guess is about 2.1e5 and sqrt(-psi) about 1.7e6, while cosh overflows a
  // double just past 710.
  const double chi0 = std::fabs(alpha) * std::sqrt(kMuSun) * dt;
  // Guards the premise: if this guess stopped overflowing, the test would no longer force the
  // fallback.
  ASSERT_TRUE(std::isinf(stumpff_c2_c3(alpha * chi0 * chi0).c0));
  const auto sol = solve_universal_kepler(1.0, v0, 0.0, dt, kMuSun);
  ASSERT_TRUE(sol.has_value());
  // The bracket search and the refinement inside it show in the counter.
  EXPECT_GT(sol->iterations, 10u);
  EXPECT_LT(std::fabs(static_cast<double>(kepler_f(1.0, v0, 0.0, dt, kMuSun, sol->chi))), 1e-13 * std::sqrt(kMuSun) * dt);
}

TEST(UniversalKepler, ZeroStepIsOneEvaluation) {
  const auto sol = solve_universal_kepler(1.7, 0.012, 0.004, 0.0, kMuSun);
  ASSERT_TRUE(sol.has_value());
  // With dt = 0 the equation is already satisfied at chi = 0, where the radius is r0 and c2 is
  // 1/2, so exact comparisons hold.
  EXPECT_EQ(sol->chi, 0.0);
  EXPECT_EQ(sol->radius, 1.7);
  EXPECT_EQ(sol->iterations, 1u);
  EXPECT_EQ(sol->stumpff.c2, 0.5);
}

TEST(UniversalKepler, CircularFullPeriodIsTwoPiRootR) {
  const double r0 = 2.3;
  const double period = 2.0 * std::numbers::pi * std::sqrt(r0 * r0 * r0 / kMuSun);
  const auto sol = solve_universal_kepler(r0, std::sqrt(kMuSun / r0), 0.0, period, kMuSun);
  ASSERT_TRUE(sol.has_value());
  // On a circular orbit chi = sqrt(mu) dt / r0, which over one period is 2 pi sqrt(r0), about 9.53
  // here. Alpha is 1/r0, so psi = chi^2 / r0 = 4 pi^2.
  EXPECT_NEAR(sol->chi, 2.0 * std::numbers::pi * std::sqrt(r0), 1e-12);
  EXPECT_NEAR(sol->radius, r0, 1e-12);
  EXPECT_NEAR(sol->stumpff.c0, 1.0, 1e-12);  // psi = 4 pi^2
}

TEST(UniversalKepler, RunawayBracketFailsWithNaNResidual) {
  // An infinite step: Newton gives NaN at once (1 evaluation), the bracket search
  // counts itself (1) and halves its step on each of 256 non-finite attempts.
  const auto sol = solve_universal_kepler(1.0, 0.01, 0.0, std::numeric_limits<double>::infinity(), kMuSun);
  ASSERT_FALSE(sol.has_value());
  EXPECT_EQ(sol.error().kind, KeplerError::Kind::NonConvergence);
  // 1 + 1 + 256, so changing the halving limit or how evaluations are counted changes this number.
  EXPECT_EQ(sol.error().iterations, 258u);
  EXPECT_TRUE(std::isnan(sol.error().residual));
}

TEST(KeplerErrorText, DisplayAndDebugForms) {
  const auto nc = KeplerError::non_convergence(258, kNaN);
  // Display text writes small residuals in positional decimals, 1.5e-7 as 0.00000015, whereas the
  // debug form keeps the exponent, as in 1e-5.
  EXPECT_EQ(fmt_kepler_error(nc), "Newton-Raphson did not converge after 258 iterations (residual: NaN)");
  EXPECT_EQ(fmt_kepler_error(KeplerError::non_convergence(1000, 1.5e-7)),
            "Newton-Raphson did not converge after 1000 iterations (residual: 0.00000015)");
  EXPECT_EQ(debug(nc), "NonConvergence { iterations: 258, residual: NaN }");
  const auto li = KeplerError::lagrange_invariant_violated(0.25, 7);
  EXPECT_EQ(fmt_kepler_error(li),
            "Lagrange invariant f*g_dot - f_dot*g = 1 violated by 0.25 (absolute) after 7 iterations \u2014 the "
            "universal anomaly converged, but the state it was solved for is outside the two-body domain (a very "
            "large |r| or |v| drives the Stumpff functions exponential and the identity dies to cancellation). From "
            "an iterative fit, reject the trial step; from an elements conversion, the orbit cannot be represented "
            "at this precision \u2014 re-examine the elements");
  EXPECT_EQ(debug(KeplerError::lagrange_invariant_violated(1e-5, 7)),
            "LagrangeInvariantViolated { residual: 1e-5, iterations: 7 }");
  // Ordinary floating-point comparison makes NaN unequal to itself, so equality of errors has to
  // treat two NaN residuals as the same.
  EXPECT_EQ(nc, KeplerError::non_convergence(258, kNaN));
  EXPECT_FALSE(nc == KeplerError::non_convergence(257, kNaN));
}

}  // namespace
}  // namespace korvanis::math
