// Orbit-state transforms of the orbit-determination path: elements against an
// independent Kepler-equation construction, Jacobians against central
// differences, round trips of states and covariances, the solved 17x17 matrix,
// the refusals in their order, and the texts the determination reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "coords/od_transform.h"
#include "kernels/gm_table.h"
#include "text/fault.h"

namespace korvanis::coords {
namespace {

using kernels::GmTable;
using R = Representation;

constexpr double kEpoch = 60000.5;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// DE405's Sun and Earth (km^3/s^2); the Moon is left out on purpose.
const GmTable& gm() {
  // Built once and shared by reference. The refusal tests depend on what is absent: adding the
  // Moon here would remove the missing-GM failures they expect.
  static const GmTable table({{10, 132712440017.987}, {399, 398600.432896939}}, kernels::kGmScaleAuDay);
  return table;
}
double mu_sun() { return *gm().get(10); }

// Cartesian state of Keplerian elements (radians) by Newton on E - e sin E = M:
// an elliptic construction independent of the engine's universal variables.
std::array<double, 6> kepler_reference(double a, double e, double i, double raan, double ap, double ma, double mu) {
  // Newton starts at E = M and runs a fixed 50 steps with no convergence test. That suits ellipses
  // of modest eccentricity: at e = 0.17 the divisor 1 - e cos E stays at 0.83 or more, so the
  // value settles early and the remaining steps change nothing of note.
  double ea = ma;
  for (int k = 0; k < 50; ++k) ea -= (ea - e * std::sin(ea) - ma) / (1.0 - e * std::cos(ea));
  const double b = a * std::sqrt(1.0 - e * e);
  const double n = std::sqrt(mu / (a * a * a));
  // Differentiating E - e sin E = M gives (1 - e cos E) dE/dt = n, and this rate turns the
  // position derivatives below into velocities.
  const double edot = n / (1.0 - e * std::cos(ea));
  const double px = a * (std::cos(ea) - e), py = b * std::sin(ea);
  const double vx = -a * std::sin(ea) * edot, vy = b * std::cos(ea) * edot;
  const double co = std::cos(raan), so = std::sin(raan), ci = std::cos(i), si = std::sin(i);
  const double cw = std::cos(ap), sw = std::sin(ap);
  // p points to periapsis and q lies 90 degrees ahead of it in the orbit plane. They are the first
  // two columns of the rotation by ap, i and raan; the third is not needed because the in-plane
  // coordinates have no component along the orbit normal.
  const double p[3] = {co * cw - so * sw * ci, so * cw + co * sw * ci, sw * si};
  const double q[3] = {-co * sw - so * cw * ci, -so * sw + co * cw * ci, cw * si};
  return {px * p[0] + py * q[0], px * p[1] + py * q[1], px * p[2] + py * q[2],
          vx * p[0] + vy * q[0], vx * p[1] + vy * q[1], vx * p[2] + vy * q[2]};
}

// An ordinary ellipse: e and i are well away from zero, so node and periapsis are defined, and the
// angles lie between 0 and 2 pi, so they can be compared with computed elements without wrapping.
constexpr std::array<double, 6> kKep = {2.7, 0.17, 0.21, 1.3, 4.1, 0.9};  // a, e, i, raan, ap, ma

// The frame is only a label on fixed numbers: the ecliptic and ICRF versions have the same six
// components but are different orbits in space. kKep is therefore the expected result only when
// the elements are taken in the labelled frame.
Coordinate cartesian(Frame frame = Frame::EclipticJ2000) {
  Coordinate c;
  c.representation = R::Cartesian;
  c.t = time::Epoch::tdb(kEpoch);
  c.origin = Origin::Sun;
  c.frame = frame;
  c.elements = kepler_reference(kKep[0], kKep[1], kKep[2], kKep[3], kKep[4], kKep[5], mu_sun());
  return c;
}

StateCovariance covariance() {
  const double sig[6] = {1e-8, 2e-8, 1.5e-8, 1e-10, 3e-10, 2e-10};
  StateCovariance p{};
  // Correlations are 0.3 / (1 + |i - j|), from 0.15 between neighbours down to 0.05 between
  // components 0 and 5. Off the diagonal they add up to at most 0.575 in a row, below the
  // diagonal's 1, so the matrix is positive definite.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) p[i * 6 + j] = sig[i] * sig[j] * (i == j ? 1.0 : 0.3 / (1 + std::abs(i - j)));
  return p;
}

ExtendedCovariance extended() {
  ExtendedCovariance x;
  // Rows are state components, columns are the three parameters. The factor 0.1 * (i + 1) - 0.05 *
  // k changes with both indices, so a swapped row or column shows up in the comparisons.
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 3; ++k) x.cross[i * 3 + k] = (i < 3 ? 1e-8 : 1e-10) * 1e-9 * (0.1 * (i + 1) - 0.05 * k);
  x.params = {1e-18, 1e-20, 0.0, 1e-20, 4e-18, 0.0, 0.0, 0.0, 9e-18};
  return x;
}

// The reference state in another representation and frame, via the transform itself.
Coordinate as(R r, Frame f, bool with_covariance) {
  // Starting from the ICRF label means that an ecliptic result has been rotated, so its Keplerian
  // angles are not those of kKep.
  Coordinate c = cartesian(Frame::ICRF);
  if (with_covariance) c.covariance = covariance();
  auto out = transform_orbit_state(c, r, f, Origin::Sun, gm(), false);
  if (!out) ADD_FAILURE() << out.error().to_string();
  return out->coordinate;
}

// The comparison is exact on purpose: the identity is what the transform returns when no Jacobian
// was computed, so a matrix merely close to it must not pass.
bool is_identity(const StateJacobian& j) {
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k)
      if (j[i * 6 + k] != (i == k ? 1.0 : 0.0)) return false;
  return true;
}

// The epoch is compared field by field: the padding after its scale holds no value.
bool bit_identical(const Coordinate& a, const Coordinate& b) {
  // memcmp accepts a NaN with the same bits and tells -0.0 from 0.0, the reverse of == on both
  // counts, which is what a test for untouched values needs.
  auto same = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof(x)) == 0; };
  return a.representation == b.representation && same(a.t.mjd, b.t.mjd) && a.t.scale == b.t.scale &&
         a.origin == b.origin && same(a.elements, b.elements) && a.frame == b.frame &&
         a.covariance.has_value() == b.covariance.has_value() &&
         (!a.covariance || same(*a.covariance, *b.covariance)) &&
         a.extended_covariance.has_value() == b.extended_covariance.has_value() &&
         (!a.extended_covariance || same(*a.extended_covariance, *b.extended_covariance));
}

// ---------------------------------------------------------------------------

TEST(OdTransform, CartesianToKeplerianWithoutJacobian) {
  const Coordinate in = cartesian();
  const Coordinate copy = in;
  auto r = transform_orbit_state(in, R::Keplerian, Frame::EclipticJ2000, Origin::Sun, gm(), false);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(r->coordinate.elements[k], kKep[k], 1e-12 * std::max(1.0, kKep[k])) << k;
  // With no covariance to map and no request for it, the Jacobian is skipped and the identity
  // stands in its place. A caller must not read it as the derivative of this transform.
  EXPECT_TRUE(is_identity(r->jacobian));
  EXPECT_FALSE(r->coordinate.covariance.has_value());
  EXPECT_FALSE(r->coordinate.extended_covariance.has_value());
  EXPECT_EQ(r->coordinate.representation, R::Keplerian);
  EXPECT_EQ(r->coordinate.frame, Frame::EclipticJ2000);
  EXPECT_EQ(r->coordinate.origin, Origin::Sun);
  EXPECT_TRUE(bit_identical(in, copy));

  auto row = transform_orbit_row(in, R::Keplerian, Frame::EclipticJ2000, Origin::Sun, gm());
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(bit_identical(*row, r->coordinate));
}

TEST(OdTransform, JacobianOnRequestWithoutCovariance) {
  const Coordinate in = cartesian();
  auto plain = transform_orbit_state(in, R::Keplerian, Frame::EclipticJ2000, Origin::Sun, gm(), false);
  auto r = transform_orbit_state(in, R::Keplerian, Frame::EclipticJ2000, Origin::Sun, gm(), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->coordinate.covariance.has_value());
  EXPECT_FALSE(r->coordinate.extended_covariance.has_value());
  EXPECT_FALSE(is_identity(r->jacobian));
  // Taking derivatives along the way may change the last digits of the elements, so they are held
  // to 1e-14 relative and not to bit equality.
  for (int k = 0; k < 6; ++k)
    EXPECT_NEAR(r->coordinate.elements[k], plain->coordinate.elements[k], 1e-14 * std::max(1.0, kKep[k]));
  // The same Jacobian as for a state that carries a covariance.
  Coordinate with = in;
  with.covariance = covariance();
  auto w = transform_orbit_state(with, R::Keplerian, Frame::EclipticJ2000, Origin::Sun, gm(), false);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->jacobian, r->jacobian);
}

struct Case {
  R from;
  Frame from_frame;
  R to;
  Frame to_frame;
};
// Between them the rows use each representation as a source and as a target, and mix same-frame
// with cross-frame changes. The last row is a pure rotation, where no two-body formula takes part.
const Case kCases[] = {
    {R::Cartesian, Frame::EclipticJ2000, R::Keplerian, Frame::EclipticJ2000},
    {R::Cartesian, Frame::ICRF, R::Cometary, Frame::EclipticJ2000},
    {R::Cartesian, Frame::ICRF, R::Spherical, Frame::ICRF},
    {R::Keplerian, Frame::EclipticJ2000, R::Cartesian, Frame::ICRF},
    {R::Keplerian, Frame::ICRF, R::Cometary, Frame::EclipticJ2000},
    {R::Cometary, Frame::EclipticJ2000, R::Spherical, Frame::ICRF},
    {R::Spherical, Frame::ICRF, R::Keplerian, Frame::EclipticJ2000},
    {R::Cartesian, Frame::ICRF, R::Cartesian, Frame::EclipticJ2000},
};

TEST(OdTransform, JacobianAgreesWithCentralDifferences) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(debug(c.from) + " " + debug(c.from_frame) + " -> " + debug(c.to) + " " + debug(c.to_frame));
    const Coordinate in = as(c.from, c.from_frame, false);
    auto r = transform_orbit_state(in, c.to, c.to_frame, Origin::Sun, gm(), true);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    for (int j = 0; j < 6; ++j) {
      // The step is relative, with a floor of 1e-6 for the first three components and 1e-8 for the
      // last three, so that a component near zero still moves. For an element of 2.7 it is 2.7e-6.
      // A much smaller step would drown the difference in rounding, a much larger one in
      // curvature.
      const double h = 1e-6 * std::max(std::abs(in.elements[j]), j < 3 ? 1.0 : 1e-2);
      Coordinate up = in, down = in;
      up.elements[j] += h;
      down.elements[j] -= h;
      auto fu = transform_orbit_row(up, c.to, c.to_frame, Origin::Sun, gm());
      auto fd = transform_orbit_row(down, c.to, c.to_frame, Origin::Sun, gm());
      ASSERT_TRUE(fu && fd);
      for (int i = 0; i < 6; ++i) {
        const double fdiff = (fu->elements[i] - fd->elements[i]) / (2.0 * h);
        // Where the true derivative is zero, the difference is just the rounding noise of the
        // element divided by the step, so the tolerance needs a floor. An element of 1 with h =
        // 1e-6 gives a scale of at least 1, and the check then allows 1e-5.
        const double scale = std::max(std::abs(fdiff), 1e-6 * std::abs(r->coordinate.elements[i]) / h);
        EXPECT_NEAR(r->jacobian[i * 6 + j], fdiff, 1e-5 * scale + 1e-12) << "J[" << i << "][" << j << "]";
      }
    }
  }
}

TEST(OdTransform, RoundTripsHoldStatesAndCovariances) {
  const Coordinate start = [] {
    Coordinate c = cartesian(Frame::ICRF);
    c.covariance = covariance();
    c.extended_covariance = extended();
    return c;
  }();
  // One of the eight targets, Cartesian in ICRF, is the start itself. Its Jacobian is the identity
  // and the products below hold trivially; the other seven do the real work.
  for (R r : {R::Keplerian, R::Cometary, R::Spherical, R::Cartesian}) {
    for (Frame f : {Frame::ICRF, Frame::EclipticJ2000}) {
      SCOPED_TRACE(debug(r) + " " + debug(f));
      auto there = transform_orbit_state(start, r, f, Origin::Sun, gm(), false);
      ASSERT_TRUE(there.has_value());
      // On the way there the cross block is J X, the parameter block unchanged.
      const Coordinate& t = there->coordinate;
      ASSERT_TRUE(t.covariance && t.extended_covariance);
      for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 3; ++k) {
          // scale adds up the absolute terms of the sum, so the tolerance follows the size of the
          // terms and not that of a result in which they may cancel.
          double want = 0.0, scale = 0.0;
          for (int m = 0; m < 6; ++m) {
            want += there->jacobian[i * 6 + m] * extended().cross[m * 3 + k];
            scale += std::abs(there->jacobian[i * 6 + m] * extended().cross[m * 3 + k]);
          }
          EXPECT_NEAR(t.extended_covariance->cross[i * 3 + k], want, 1e-14 * scale);
        }
      EXPECT_EQ(t.extended_covariance->params, extended().params);
      auto back = transform_orbit_state(there->coordinate, R::Cartesian, Frame::ICRF, Origin::Sun, gm(), false);
      ASSERT_TRUE(back.has_value());
      const Coordinate& b = back->coordinate;
      for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(b.elements[k], start.elements[k], 1e-12 * (k < 3 ? 1.0 : 1e-2)) << k;
      ASSERT_TRUE(b.covariance && b.extended_covariance);
      const StateCovariance& p = *start.covariance;
      // p[i * 7] is the diagonal entry (i, i) of the 6x6 matrix, so the error allowed is 1e-10 of
      // sigma_i times sigma_j. This treats positions and velocities alike in spite of their
      // different sizes. In the cross block below, params[k * 4] is the diagonal in the same way.
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
          EXPECT_NEAR((*b.covariance)[i * 6 + j], p[i * 6 + j], 1e-10 * std::sqrt(p[i * 7] * p[j * 7]));
      const ExtendedCovariance& x = *start.extended_covariance;
      for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 3; ++k)
          EXPECT_NEAR(b.extended_covariance->cross[i * 3 + k], x.cross[i * 3 + k],
                      1e-10 * std::sqrt(p[i * 7] * x.params[k * 4]));
      EXPECT_EQ(b.extended_covariance->params, x.params);
      // J of the way back inverts J of the way there.
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
          double s = 0.0, scale = 0.0;
          for (int k = 0; k < 6; ++k) {
            s += back->jacobian[i * 6 + k] * there->jacobian[k * 6 + j];
            scale += std::abs(back->jacobian[i * 6 + k] * there->jacobian[k * 6 + j]);
          }
          EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12 * std::max(1.0, scale));
        }
    }
  }
}

TEST(OdTransform, KeepsEpochTimeScaleAndOrigin) {
  Coordinate in = cartesian();
  in.t = time::Epoch{kEpoch, time::TimeScale::UTC};
  // The Sun's GM is about 333000 times the Earth's. The loop below divides distances by 1000, so
  // circular speed falls to sqrt(1000 / 333000) = 0.055 of its old value. The factor 0.05 on
  // velocities is close to that and keeps the orbit bound, which the final check on the
  // eccentricity confirms.
  in.origin = Origin::Earth;
  // A moderately eccentric geocentric orbit.
  for (int k = 0; k < 6; ++k) in.elements[k] *= k < 3 ? 1e-3 : 0.05;
  auto r = transform_orbit_state(in, R::Keplerian, Frame::ICRF, Origin::Earth, gm(), true);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->coordinate.t.scale, time::TimeScale::UTC);
  EXPECT_EQ(r->coordinate.t.mjd, kEpoch);
  EXPECT_EQ(r->coordinate.origin, Origin::Earth);
  auto back = transform_orbit_row(r->coordinate, R::Cartesian, Frame::EclipticJ2000, Origin::Earth, gm());
  ASSERT_TRUE(back.has_value());
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(back->elements[k], in.elements[k], 1e-12 * (k < 3 ? 1e-3 : 1e-4)) << k;
  EXPECT_LT(r->coordinate.elements[1], 0.9);
}

// ---------------------------------------------------------------------------
// Refusals, in the order the checks run.

struct Refusal {
  const char* name;
  Coordinate in;
  R to;
  Frame frame;
  Origin origin;
  std::string text;
};

// Some inputs break more than one rule, and the text shows which check comes first. moon_kep sent
// to asteroid 4 lacks a GM and also needs an origin change, and the origin is reported. bare_ext
// sent to the barycentre lacks its 6x6 covariance as well, and again the origin wins.
std::vector<Refusal> refusals() {
  Coordinate moon_kep = as(R::Keplerian, Frame::EclipticJ2000, false);
  moon_kep.origin = Origin::Moon;
  Coordinate moon_cart = cartesian();
  moon_cart.origin = Origin::Moon;
  Coordinate bare_ext = cartesian();
  bare_ext.extended_covariance = extended();
  Coordinate runaway = as(R::Cometary, Frame::EclipticJ2000, false);
  runaway.elements[5] = -kInf;  // tp: an infinite time from periapsis
  return {
      {"origin change with nothing else to do", cartesian(), R::Cartesian, Frame::EclipticJ2000, Origin::Earth,
       "Origin translation Sun → Earth requires SPK data but none was provided"},
      {"origin before extended covariance", bare_ext, R::Keplerian, Frame::ICRF, Origin::SolarSystemBarycenter,
       "Origin translation Sun → SolarSystemBarycenter requires SPK data but none was provided"},
      {"origin before GM", moon_kep, R::Keplerian, Frame::ICRF, Origin::asteroid(4),
       "Origin translation Moon → Asteroid(4) requires SPK data but none was provided"},
      {"bare extended covariance", bare_ext, R::Keplerian, Frame::EclipticJ2000, Origin::Sun,
       "the coordinate carries an extended covariance (state↔parameter cross terms) but no 6×6 state covariance "
       "to anchor it to"},
      {"no GM for the input's elements", moon_kep, R::Keplerian, Frame::ICRF, Origin::Moon,
       "No gravitational parameter found for origin Moon"},
      {"no GM for the target's elements", moon_cart, R::Cometary, Frame::EclipticJ2000, Origin::Moon,
       "No gravitational parameter found for origin Moon"},
      {"rotation to ITRF93", cartesian(), R::Cartesian, Frame::ITRF93, Origin::Sun,
       "Unsupported frame rotation: EclipticJ2000 → ITRF93"},
      {"rotation to Galactic", cartesian(), R::Keplerian, Frame::Galactic, Origin::Sun,
       "Unsupported frame rotation: EclipticJ2000 → Galactic"},
      {"two-body failure", runaway, R::Cartesian, Frame::EclipticJ2000, Origin::Sun,
       "Propagation error: Newton-Raphson did not converge after 258 iterations (residual: NaN)"},
  };
}

TEST(OdTransform, RefusalsRunInOrderWithTheirTexts) {
  for (const Refusal& c : refusals()) {
    SCOPED_TRACE(c.name);
    // Neither asking for the Jacobian nor supplying a solved matrix may change which refusal is
    // reported.
    for (bool want : {false, true}) {
      auto r = transform_orbit_state(c.in, c.to, c.frame, c.origin, gm(), want);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(fmt_od_transform_error(r.error()), c.text);
    }
    auto row = transform_orbit_row(c.in, c.to, c.frame, c.origin, gm());
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(fmt_od_transform_error(row.error()), c.text);
    auto wide = transform_orbit_row_with_covariance(c.in, c.to, c.frame, c.origin, gm(), SolvedMatrix{});
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(fmt_od_transform_error(wide.error()), c.text);
  }
  // The failure keeps its fields, not only its text.
  Coordinate moon = cartesian();
  moon.origin = Origin::Moon;
  auto r = transform_orbit_state(moon, R::Keplerian, Frame::EclipticJ2000, Origin::asteroid(4), gm(), false);
  const auto* spk = std::get_if<TransformError::MissingSPK>(&r.error().kind);
  ASSERT_NE(spk, nullptr);
  EXPECT_EQ(spk->from, Origin::Moon);
  EXPECT_EQ(spk->to, Origin::asteroid(4));
}

TEST(OdTransform, IdentityTargetReturnsTheStateUnchanged) {
  Coordinate moon_kep = as(R::Keplerian, Frame::EclipticJ2000, true);
  moon_kep.origin = Origin::Moon;  // no GM, and none needed
  moon_kep.extended_covariance = extended();
  Coordinate bare_ext = as(R::Spherical, Frame::ICRF, false);
  bare_ext.extended_covariance = extended();  // passes through without a covariance
  Coordinate nan_state = cartesian();
  nan_state.elements[2] = kNaN;
  // The inputs hold things a real transform would reject or spoil: an origin without GM, an
  // extended covariance with no 6x6 block, a NaN element. An unchanged target has to return ahead
  // of those checks, and when the Jacobian is requested the identity is then its true value.
  for (const Coordinate& in : {moon_kep, bare_ext, nan_state}) {
    for (bool want : {false, true}) {
      auto r = transform_orbit_state(in, in.representation, in.frame, in.origin, gm(), want);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_TRUE(bit_identical(r->coordinate, in));
      EXPECT_TRUE(is_identity(r->jacobian));
    }
  }
}

// ---------------------------------------------------------------------------
// The solved 17x17 matrix.

SolvedMatrix solved_matrix(std::size_t width, bool symmetric) {
  // A state block equal to the coordinate's covariance, then parameter columns.
  SolvedMatrix m{};
  const StateCovariance p = covariance();
  // Only the leading width rows and columns are filled, though the row stride stays kSolvedDim.
  // The rest remains zero, as for parameters that were not solved.
  for (std::size_t i = 0; i < width; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      double v;
      // The last branch is not symmetric: entry (0, 6) has 1 * 8 % 7 = 1 and becomes 7e-23, while
      // entry (6, 0) has 7 * 2 % 7 = 0 and becomes -3e-23. This lets a test see which triangle was
      // read.
      if (i < 6 && j < 6) v = p[i * 6 + j];
      else if (i == j) v = 1e-18 * (1.0 + 0.1 * static_cast<double>(i));
      else v = 1e-22 * static_cast<double>((i + 1) * (j + 2) % 7) - 3e-23;
      m[i * kSolvedDim + j] = v;
    }
  }
  if (symmetric) {
    for (std::size_t i = 0; i < kSolvedDim; ++i)
      for (std::size_t j = 0; j < i; ++j) m[i * kSolvedDim + j] = m[j * kSolvedDim + i];
  }
  return m;
}

TEST(OdTransformSolved, IdentityTransformKeepsSymmetricMatrixAndMirrorsTheCrossBlock) {
  Coordinate in = cartesian();
  const SolvedMatrix sym = solved_matrix(17, true);
  auto r = transform_orbit_row_with_covariance(in, R::Cartesian, Frame::EclipticJ2000, Origin::Sun, gm(), sym);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->matrix, sym);
  EXPECT_TRUE(bit_identical(r->coordinate, in));

  const SolvedMatrix skew = solved_matrix(17, false);
  r = transform_orbit_row_with_covariance(in, R::Cartesian, Frame::EclipticJ2000, Origin::Sun, gm(), skew);
  ASSERT_TRUE(r.has_value());
  for (std::size_t i = 0; i < kSolvedDim; ++i) {
    for (std::size_t j = 0; j < kSolvedDim; ++j) {
      // The lower left block, parameter rows by state columns, is written as the transpose of the
      // upper right one, so the input's own values there are lost. The remaining blocks are copied
      // as given, even when they are not symmetric.
      const double want = (j < 6 && i >= 6) ? skew[j * kSolvedDim + i] : skew[i * kSolvedDim + j];
      EXPECT_EQ(r->matrix[i * kSolvedDim + j], want) << i << "," << j;
    }
  }
}

TEST(OdTransformSolved, MapsTheStateRowsAndKeepsUnsolvedColumnsZero) {
  Coordinate in = cartesian(Frame::ICRF);
  in.covariance = covariance();
  const SolvedMatrix m = solved_matrix(9, true);
  auto r = transform_orbit_row_with_covariance(in, R::Keplerian, Frame::EclipticJ2000, Origin::Sun, gm(), m);
  ASSERT_TRUE(r.has_value());
  auto plain = transform_orbit_state(in, R::Keplerian, Frame::EclipticJ2000, Origin::Sun, gm(), true);
  const StateJacobian& jac = plain->jacobian;
  const SolvedMatrix& out = r->matrix;
  // The state block is the coordinate's own mapped covariance.
  ASSERT_TRUE(r->coordinate.covariance.has_value());
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(out[i * kSolvedDim + j], (*r->coordinate.covariance)[i * 6 + j]);
  for (std::size_t i = 0; i < kSolvedDim; ++i) {
    for (std::size_t c = 6; c < kSolvedDim; ++c) {
      if (i < 6) {
        double want = 0.0;
        // The transform acts on the state alone, so the cross block X becomes J X with J on the
        // left only, and the parameter block stays as it was.
        for (int k = 0; k < 6; ++k) want += jac[i * 6 + k] * m[k * kSolvedDim + c];
        EXPECT_NEAR(out[i * kSolvedDim + c], want, 1e-14 * std::abs(want) + 1e-40);
        EXPECT_EQ(out[c * kSolvedDim + i], out[i * kSolvedDim + c]);
      } else {
        EXPECT_EQ(out[i * kSolvedDim + c], m[i * kSolvedDim + c]);
      }
      if (c >= 9 || i >= 9) {
        EXPECT_EQ(out[i * kSolvedDim + c], 0.0);
        EXPECT_EQ(out[c * kSolvedDim + i], 0.0);
      }
    }
  }
  // And back: the whole matrix returns.
  auto back = transform_orbit_row_with_covariance(r->coordinate, R::Cartesian, Frame::ICRF, Origin::Sun, gm(), out);
  ASSERT_TRUE(back.has_value());
  for (std::size_t i = 0; i < kSolvedDim; ++i)
    for (std::size_t j = 0; j < kSolvedDim; ++j) {
      // i * 18 is the diagonal of a 17-wide matrix. For an unsolved row or column the scale is
      // zero, so the entry has to come back as exactly zero.
      const double scale = std::sqrt(std::abs(m[i * 18]) * std::abs(m[j * 18]));
      EXPECT_NEAR(back->matrix[i * kSolvedDim + j], m[i * kSolvedDim + j], 1e-10 * scale) << i << "," << j;
    }
}

TEST(OdTransformSolved, JacobianIsTakenEvenWithoutACoordinateCovariance) {
  const Coordinate in = cartesian();
  // The covariance sits only in this matrix, as the coordinate carries none. If the Jacobian were
  // skipped for that reason, the state block would be mapped by the identity and stay in Cartesian
  // terms while the coordinate turned spherical.
  SolvedMatrix m{};
  const StateCovariance p = covariance();
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) m[i * kSolvedDim + j] = p[i * 6 + j];
  auto r = transform_orbit_row_with_covariance(in, R::Spherical, Frame::ICRF, Origin::Sun, gm(), m);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->coordinate.covariance.has_value());
  Coordinate with = in;
  with.covariance = p;
  auto w = transform_orbit_state(with, R::Spherical, Frame::ICRF, Origin::Sun, gm(), false);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(r->matrix[i * kSolvedDim + j], (*w->coordinate.covariance)[i * 6 + j]);
}

TEST(OdTransformSolved, RowFromFitKeepsTheTemplateLayout) {
  SolvedCovariance templ;
  templ.marsden_slot = 6;
  templ.dt_slot = 9;
  templ.amrat_slot = 10;
  templ.width = 12;
  templ.n_thrust_segments = 0;
  templ.thrust_slots = {{{11, 12, 13}, {0, 0, 0}, {0, 0, 0}}};
  templ.thrust_correction_index = {2, 0, 0};
  templ.matrix = solved_matrix(12, true);
  Covariance9 c9;
  // Distinct values from 1 to 81 expose a misplaced entry. c9[10] = 11 is row 1, column 1 of the
  // 9-wide matrix and must land at index 18 of the 17-wide one.
  for (std::size_t k = 0; k < 81; ++k) c9[k] = 1.0 + static_cast<double>(k);

  const SolvedCovariance out = orbit_row_from_fit(c9, templ);
  SolvedCovariance layout = out;
  layout.matrix = templ.matrix;
  EXPECT_EQ(layout, templ);
  // The template's matrix is filled up to width 12, so rows and columns 9 to 11 show that its old
  // values are cleared and not carried over.
  for (std::size_t i = 0; i < kSolvedDim; ++i)
    for (std::size_t j = 0; j < kSolvedDim; ++j)
      EXPECT_EQ(out.matrix[i * kSolvedDim + j], (i < 9 && j < 9) ? c9[i * 9 + j] : 0.0) << i << "," << j;
}

// ---------------------------------------------------------------------------
// The radian boundary.

TEST(OdBoundary, RowToStateIsBitIdentical) {
  std::vector<Coordinate> states;
  for (R r : {R::Cartesian, R::Keplerian, R::Cometary, R::Spherical}) {
    Coordinate c = as(r, Frame::EclipticJ2000, true);
    c.extended_covariance = extended();
    // Negative zero and NaN are planted because an added zero or a rescaling could change their
    // bits, and bit_identical would catch that.
    c.extended_covariance->cross[4] = -0.0;
    c.elements[3] = kNaN;
    states.push_back(c);
    // The second copy keeps the extended covariance without its 6x6 block. This conversion passes
    // it through, while transform_orbit_state refuses such a state when the representation
    // changes.
    c.covariance.reset();
    states.push_back(c);
  }
  for (const Coordinate& c : states) EXPECT_TRUE(bit_identical(orbit_row_to_state(c), c));
}

TEST(OdBoundary, ScaleByIndicesChangesNothingAndRefusesIndicesAboveFive) {
  StateCovariance p = covariance();
  p[7] = -0.0;
  for (R r : {R::Keplerian, R::Cometary, R::Spherical, R::Cartesian}) {
    const StateCovariance out = scale_covariance_by_indices(p, angular_indices(r));
    EXPECT_EQ(std::memcmp(out.data(), p.data(), sizeof(p)), 0);
  }
  // The state has indices 0 to 5. The two valid entries come first, so a check of the first index
  // alone would miss the 6.
  const std::size_t bad[] = {2, 3, 6};
  EXPECT_THROW(scale_covariance_by_indices(p, bad), InternalFault);
}

// ---------------------------------------------------------------------------
// Texts.

TEST(OdErrorText, TwoBodyFailuresUseExponentForm) {
  using math::KeplerError;
  auto prop = [](KeplerError e) { return TransformError(TransformError::Propagation{e}); };
  const std::string lagrange_tail =
      " (absolute) after 7 iterations — the universal anomaly converged, but the state it was solved for is "
      "outside the two-body domain (a very large |r| or |v| drives the Stumpff functions exponential and the "
      "identity dies to cancellation). From an iterative fit, reject the trial step; from an elements conversion, "
      "the orbit cannot be represented at this precision — re-examine the elements";
  // Residuals print with a bare exponent: 0.00012 gives 1.2e-4 and 2500 gives 2.5e3, without the
  // padding zero or plus sign that printf would write. An element failure puts its batch index in
  // front of the full text of the failure it wraps.
  const std::pair<TransformError, std::string> cases[] = {
      {prop(KeplerError::non_convergence(50, 0.00012)),
       "Propagation error: Newton-Raphson did not converge after 50 iterations (residual: 1.2e-4)"},
      {prop(KeplerError::non_convergence(1000, 2500.0)),
       "Propagation error: Newton-Raphson did not converge after 1000 iterations (residual: 2.5e3)"},
      {prop(KeplerError::lagrange_invariant_violated(0.25, 7)),
       "Propagation error: Lagrange invariant f*g_dot - f_dot*g = 1 violated by 2.5e-1" + lagrange_tail},
      {TransformError::element(3, prop(KeplerError::non_convergence(50, 0.00012))),
       "batch element 3 failed to transform: Propagation error: Newton-Raphson did not converge after 50 "
       "iterations (residual: 1.2e-4)"},
      {TransformError::element(2, TransformError(TransformError::MissingGravitationalParameter{Origin::Moon})),
       "batch element 2 failed to transform: No gravitational parameter found for origin Moon"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(fmt_od_transform_error(error), text);
    EXPECT_EQ(error.to_string(), text) << "one failure reads the same on the transform path";
  }
}

}  // namespace
}  // namespace korvanis::coords
