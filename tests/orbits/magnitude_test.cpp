// Apparent magnitudes of the HG, HG12 and HG1G2 systems and their sigmas,
// against the published closed forms written out here and differences of
// them, including exact opposition.
#include "orbits/magnitude.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <tuple>

namespace korvanis::orbits {
namespace {

constexpr double kPi = std::numbers::pi;

// -2.5 log10 Phi, the phase functions as published: HG (Bowell et al. 1989,
// Asteroids II, appendix) and the closed-form HG1G2 basis with the G12 rules
// of Muinonen et al. (2010, Icarus 209).
double hg_term(double g, double alpha) {
  // At alpha = 0, t is 0 and both exponentials are 1, so the weights 1 - g and g add up to 1 and
  // the term vanishes.
  const double t = std::tan(alpha / 2);
  const double phi1 = std::exp(-3.332 * std::pow(t, 0.631));
  const double phi2 = std::exp(-1.862 * std::pow(t, 1.218));
  return -2.5 * std::log10((1 - g) * phi1 + g * phi2);
}
double hg1g2_term(double g1, double g2, double alpha) {
  const double degrees = alpha * 180 / kPi;
  double phi1, phi2;
  // The limit is formed by the same expression that turns the tests' 7.5 degrees into radians, so
  // exactly 7.5 takes the exponential form.
  if (alpha >= 7.5 * kPi / 180) {
    const double t = std::tan(alpha / 2);
    phi1 = std::exp(-6.5 * std::pow(t, 0.7));
    phi2 = std::exp(-5.0 * std::pow(t, 1.22));
  } else {
    const double x = degrees / 7.5;
    // A cubic step from 0 at x = 0 to 1 at x = 1, 0.5 halfway, with zero slope at both ends. It
    // brings phi1 down to 1 - 0.61898 = 0.38102 at the switch, where the exponential form takes
    // over at the same value but already falling.
    const double s = x * x * (3 - 2 * x);
    phi1 = 1 - 0.6189800696997982 * s;
    phi2 = 1 - 0.16468248630923865 * s;
  }
  // Falls linearly to 0 at alpha = pi and takes the weight the other two leave: 0.3 for g1 = 0.3
  // and g2 = 0.4.
  const double phi3 = 1 - alpha / kPi;
  return -2.5 * std::log10(g1 * phi1 + g2 * phi2 + (1 - g1 - g2) * phi3);
}
// Adds the distance term and the phase term to h. s2 is read for HG1G2 alone; the other systems
// have the single slope s1.
double closed_form(PhotometricModel model, double h, double s1, double s2, double r, double delta, double alpha) {
  double term = 0.0;
  switch (model) {
    case PhotometricModel::HG: term = hg_term(s1, alpha); break;
    case PhotometricModel::HG1G2: term = hg1g2_term(s1, s2, alpha); break;
    case PhotometricModel::HG12:
      // One slope gives both weights, by a different line on either side of 0.2. The value 0.2
      // belongs to the second line: g1 = 0.21220 there against 0.21218 on the first, a gap far
      // above the 1e-12 tolerance of the test.
      term = s1 < 0.2 ? hg1g2_term(0.06164 + 0.7527 * s1, 0.627 - 0.9612 * s1, alpha)
                      : hg1g2_term(0.02162 + 0.9529 * s1, 0.5572 - 0.6125 * s1, alpha);
      break;
  }
  return h + 5 * std::log10(r * delta) + term;
}

using V3 = std::array<double, 3>;
// Off the origin, so the vector from the Sun to the object differs from the object's coordinates
// and has to be formed by subtraction.
const V3 kSun{0.001, -0.002, 0.0005};

// The object 2.1 AU from the Sun along x, the observer `delta` from it with the
// Sun-object-observer angle alpha.
struct Geometry {
  V3 object, observer;
};
Geometry geometry(double delta, double alpha) {
  const V3 object{kSun[0] + 2.1, kSun[1], kSun[2]};
  // Seen from the object the Sun lies along -x, so the direction (-cos alpha, sin alpha) makes the
  // angle alpha with it. At alpha = 0 the observer stands on the line from the object towards the
  // Sun.
  return {object, {object[0] - delta * std::cos(alpha), object[1] + delta * std::sin(alpha), object[2]}};
}

double distance(const V3& a, const V3& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

// The magnitude as a function of the object's position, the phase angle held
// where the object, Sun and observer are within 0.9999 of a line.
double magnitude_at(const PhotometricParams& p, const V3& object, const V3& observer) {
  // Both distances are taken afresh from the moved object, so a difference over its position
  // includes their change.
  const double r = distance(object, kSun), delta = distance(object, observer);
  double c = 0.0;
  for (int i = 0; i < 3; ++i) c += (object[i] - kSun[i]) * (object[i] - observer[i]);
  c /= r * delta;
  // Near a line acos has an unbounded slope, and rounding could push c past 1 and give NaN. Above
  // 0.9999, within about 0.81 degrees of opposition, the angle is constant and its term cancels in
  // a difference, leaving the slope of the distances. At 2.5 degrees c is 0.99905, so the angle is
  // still differentiated.
  const double alpha = c > 0.9999 ? std::acos(0.9999) : c < -0.9999 ? std::acos(-0.9999) : std::acos(c);
  return closed_form(p.model, p.h, p.slope1, p.slope2, r, delta, alpha);
}

// Steps one coordinate at a time by h both ways, which cancels the second-order error. Callers
// must write N out, because it cannot be deduced from a lambda passed as a std::function.
template <int N>
std::array<double, N> central_gradient(const std::function<double(const std::array<double, N>&)>& f,
                                       const std::array<double, N>& x, double h) {
  std::array<double, N> g{};
  for (int k = 0; k < N; ++k) {
    auto up = x, down = x;
    up[k] += h;
    down[k] -= h;
    g[k] = (f(up) - f(down)) / (2 * h);
  }
  return g;
}

// The variance g C g^T of a quantity with gradient g, where c holds a 3×3 covariance by rows. An
// off-diagonal term enters twice, as (i, j) and as (j, i).
double quadratic(const std::array<double, 3>& g, const std::array<double, 9>& c) {
  double s = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) s += g[i] * c[i * 3 + j] * g[j];
  }
  return s;
}

TEST(ApparentMagnitude, EqualsTheClosedFormsOfEverySystemAndPhase) {
  struct System {
    PhotometricModel model;
    double s1, s2;
  } systems[] = {{PhotometricModel::HG, 0.15, 0.0},   {PhotometricModel::HG, 0.45, 0.0},
                 {PhotometricModel::HG12, 0.1, 0.0},  {PhotometricModel::HG12, 0.2, 0.0},
                 {PhotometricModel::HG12, 0.6, 0.0},  {PhotometricModel::HG1G2, 0.3, 0.4},
                 {PhotometricModel::HG1G2, 0.1, 0.7}};
  // 7.4999 and 7.5 stand on either side of the HG1G2 switch. The gap of 1e-4 degrees is about
  // 1.7e-6 rad, wider than the 1e-7 step below, so the difference at 7.4999 stays within one form.
  const double degrees[] = {0.0, 0.5, 3.0, 7.4999, 7.5, 12.0, 35.0, 88.0, 140.0};
  for (const System& s : systems) {
    const PhotometricParams p{std::nullopt, 15.3, s.s1, s.s2, s.model};
    for (const double d : degrees) {
      const double alpha = d * kPi / 180;
      const double want = closed_form(s.model, 15.3, s.s1, s.s2, 2.1, 1.3, alpha);
      EXPECT_NEAR(apparent_magnitude(p, 2.1, 1.3, alpha), want, 1e-12)
          << static_cast<int>(s.model) << " " << s.s1 << " at " << d << " deg";
      // Only alpha is a variable, in slot 0, and the rest are constants, so grad(0) is the
      // derivative of the magnitude by phase angle.
      const auto jet = apparent_magnitude_jet(s.model, MagnitudeJet(15.3), MagnitudeJet(s.s1), MagnitudeJet(s.s2),
                                              MagnitudeJet(2.1), MagnitudeJet(1.3), MagnitudeJet::variable(alpha, 0));
      EXPECT_EQ(jet.value(), apparent_magnitude(p, 2.1, 1.3, alpha));
      // Opposition is left out because the HG slope is unbounded there, and a step back would
      // raise a negative tangent to a fractional power, which is NaN.
      if (d > 0.0) {
        // One-sided at the HG1G2 switch, where the slope jumps.
        const double h = 1e-7, below = d == 7.5 ? 0.0 : h;
        const double slope = (closed_form(s.model, 15.3, s.s1, s.s2, 2.1, 1.3, alpha + h) -
                              closed_form(s.model, 15.3, s.s1, s.s2, 2.1, 1.3, alpha - below)) /
                             (h + below);
        // The tolerance is relative for slopes steeper than 1 and absolute below that.
        EXPECT_NEAR(jet.grad(0), slope, 1e-6 * std::fmax(1.0, std::fabs(slope))) << d << " deg";
      }
    }
    // At opposition every phase function is 1.
    EXPECT_EQ(apparent_magnitude(p, 2.1, 1.3, 0.0), 15.3 + 5 * std::log10(2.1 * 1.3));
  }
  // The two HG1G2 forms meet at 7.5 degrees: Phi1 = 0.38102, Phi2 = 0.83532.
  const double switch_angle = 7.5 * kPi / 180;
  // A weight of 1 on one basis function leaves none for the other two, so the magnitude shows that
  // function alone.
  for (const auto& [g1, g2, phi] : {std::tuple{1.0, 0.0, 0.38102}, std::tuple{0.0, 1.0, 0.83532}}) {
    const PhotometricParams p{std::nullopt, 0.0, g1, g2, PhotometricModel::HG1G2};
    // The largest double below the switch still takes the cubic form, so the two values compare
    // the forms at practically the same angle.
    const double below = apparent_magnitude(p, 1.0, 1.0, std::nextafter(switch_angle, 0.0));
    const double at = apparent_magnitude(p, 1.0, 1.0, switch_angle);
    // With H = 0 and both distances 1 the magnitude is -2.5 log10 Phi, which this inverts. 5e-6 is
    // half a unit in the fifth decimal of the expected figures.
    EXPECT_NEAR(std::pow(10.0, -at / 2.5), phi, 5e-6);
    EXPECT_NEAR(below, at, 1e-12);
  }
}

TEST(MagnitudeVariance, CarriesBothCovariancesThroughTheClosedFormsIncludingExactOpposition) {
  // Rows and columns run H, first slope, second slope. The variance 0.09 of H is a sigma of 0.3
  // mag.
  const std::array<double, 9> photometric{0.09, 0.004, -0.002, 0.004, 0.01, 0.001, -0.002, 0.001, 0.02};
  std::array<double, 36> state{};
  for (int i = 0; i < 6; ++i) state[i * 6 + i] = i < 3 ? 4e-10 : 1e-14;
  state[0 * 6 + 1] = state[1 * 6 + 0] = 1e-10;
  state[1 * 6 + 2] = state[2 * 6 + 1] = -5e-11;
  state[0 * 6 + 3] = state[3 * 6 + 0] = 1e-12;  // outside the position block: unused
  struct Case {
    PhotometricModel model;
    double s1, s2, delta, alpha_degrees;
    bool photometric, positional;
  } cases[] = {
      {PhotometricModel::HG, 0.15, 0.0, 1.2, 0.0, true, false},  // t = 0, where t^0.631 has no finite slope
      {PhotometricModel::HG, 0.15, 0.0, 1.2, 0.0, true, true},
      {PhotometricModel::HG, 0.25, 0.0, 1.2, 17.0, true, true},
      {PhotometricModel::HG, 0.25, 0.0, 0.05, 64.0, false, true},
      {PhotometricModel::HG12, 0.35, 0.0, 1.2, 0.0, true, true},
      {PhotometricModel::HG12, 0.12, 0.0, 1.2, 4.0, true, false},
      {PhotometricModel::HG12, 0.12, 0.0, 0.8, 21.0, true, true},
      {PhotometricModel::HG1G2, 0.3, 0.4, 1.2, 0.0, true, false},
      {PhotometricModel::HG1G2, 0.3, 0.4, 1.2, 2.5, true, true},
      {PhotometricModel::HG1G2, 0.3, 0.4, 0.3, 40.0, true, true},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(static_cast<int>(c.model)) + " at " + std::to_string(c.alpha_degrees);
    const double alpha = c.alpha_degrees * kPi / 180;
    const Geometry g = geometry(c.delta, alpha);
    // Distances measured from the rounded coordinates go to both the closed form and the tested
    // function, so the two see identical input.
    const double r = distance(g.object, kSun), delta = distance(g.object, g.observer);
    PhotometricParams p{std::nullopt, 14.1, c.s1, c.s2, c.model};
    if (c.photometric) p.covariance = photometric;
    double want = 0.0;
    if (c.photometric) {
      // Differences over H and the slopes with the geometry fixed. HG and HG12 ignore the third
      // entry, so its gradient is 0 and its covariances drop out.
      const auto grad = central_gradient<3>(
          [&](const std::array<double, 3>& x) { return closed_form(c.model, x[0], x[1], x[2], r, delta, alpha); },
          {p.h, p.slope1, p.slope2}, 1e-6);
      want += quadratic(grad, photometric);
    }
    if (c.positional) {
      // Only the object moves; the Sun and the observer stay put. The result is added as a
      // variance, with no cross term between photometry and position.
      const auto grad = central_gradient<3>(
          [&](const std::array<double, 3>& x) { return magnitude_at(p, x, g.observer); }, g.object, 1e-7);
      // Indices 0-2, 6-8 and 12-14 are the upper left 3×3 position block of the 6×6 matrix stored
      // by rows.
      want += quadratic(grad, {state[0], state[1], state[2], state[6], state[7], state[8], state[12], state[13],
                               state[14]});
    }
    const auto got = magnitude_variance(p, g.object, kSun, g.observer,
                                        c.positional ? std::optional(state) : std::nullopt, r, delta, alpha);
    ASSERT_TRUE(got.has_value()) << label;
    // The returned number is a standard deviation, whatever the function's name suggests, hence
    // the square root of the summed variances.
    EXPECT_NEAR(*got, std::sqrt(want), 1e-6 * std::sqrt(want)) << label;
    if (c.photometric && !c.positional && c.alpha_degrees == 0.0) {
      // At opposition only H moves the magnitude.
      EXPECT_NEAR(*got, std::sqrt(photometric[0]), 1e-15) << label;
    }
  }
  const Geometry g = geometry(1.2, 0.3);
  const PhotometricParams bare{std::nullopt, 14.1, 0.15, 0.0, PhotometricModel::HG};
  // With neither a photometric nor a state covariance there is no sigma to report, so the result
  // is empty.
  EXPECT_FALSE(magnitude_variance(bare, g.object, kSun, g.observer, std::nullopt, 2.1, 1.2, 0.3).has_value());
  PhotometricParams zero = bare;
  // A covariance of zeros counts as no information: the result is empty again, not a sigma of 0.
  zero.covariance = std::array<double, 9>{};
  EXPECT_FALSE(magnitude_variance(zero, g.object, kSun, g.observer, std::nullopt, 2.1, 1.2, 0.3).has_value());
}

TEST(PhaseFunctionMagnitude, IsTheHg1g2TermWithItsPartials) {
  // 0.31 rad is about 17.8 degrees, well above the switch, so the differences never straddle the
  // two forms.
  const double alpha = 0.31, g1 = 0.27, g2 = 0.41;
  const MagnitudeJet m = phase_function_magnitude(MagnitudeJet::variable(alpha, 0), MagnitudeJet::variable(g1, 1),
                                                  MagnitudeJet::variable(g2, 2));
  EXPECT_NEAR(m.value(), hg1g2_term(g1, g2, alpha), 1e-13);
  // The point is ordered alpha, g1, g2 to match the jet's slots 0, 1 and 2, hence the permuted
  // arguments.
  const auto grad = central_gradient<3>(
      [](const std::array<double, 3>& x) { return hg1g2_term(x[1], x[2], x[0]); }, {alpha, g1, g2}, 1e-6);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(m.grad(k), grad[k], 1e-8) << k;
}

}  // namespace
}  // namespace korvanis::orbits
