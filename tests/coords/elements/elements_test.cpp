// Element-set conversions and frame rotations: round trips, the branch rules of
// the guards, NumPy reference elements, and jet Jacobians against finite
// differences.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include "coords/elements.h"

namespace korvanis::coords {
namespace {

using math::Jet1;
using time::Epoch;
using V6 = std::array<double, 6>;
// Distances in these tests are in AU and times in days, so mean motions come out in radians per
// day. For |a| = 1.4, sqrt(kMuSun / 1.4^3) is about 0.01038 rad/day.
constexpr double kMuSun = 0.00029591220828411956;
constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// The epoch is built on the TDB scale, which is why the tests below can write a time of periapsis
// directly as kEpoch.mjd minus a number of days. An epoch on another scale would need converting
// first.
const Epoch kEpoch = Epoch::tdb(60310.5);

// Flattens a record to its six numbers in the order that cart, kep, com and sph take them, so
// index k means the same element going in and coming out. The epoch, frame and origin are dropped,
// so a comparison of comps results says nothing about them and tests that care must check those
// fields separately.
template <class S>
std::array<S, 6> comps(const CartesianCoordinates<S>& c) { return {c.x, c.y, c.z, c.vx, c.vy, c.vz}; }
template <class S>
std::array<S, 6> comps(const KeplerianCoordinates<S>& k) { return {k.a, k.e, k.i, k.raan, k.ap, k.ma}; }
template <class S>
std::array<S, 6> comps(const CometaryCoordinates<S>& c) { return {c.q, c.e, c.i, c.raan, c.ap, c.tp}; }
template <class S>
std::array<S, 6> comps(const SphericalCoordinates<S>& s) { return {s.r, s.lon, s.lat, s.vr, s.vlon, s.vlat}; }

// Rebuilds a record from the flat array, templated so that the same call accepts doubles or jets.
// The frame is only a label here and the numbers are not rotated. Callers that leave it out get
// the ecliptic frame.
template <class S>
CartesianCoordinates<S> cart(const std::array<S, 6>& v, Frame f = Frame::EclipticJ2000) {
  return {kEpoch, v[0], v[1], v[2], v[3], v[4], v[5], f, Origin::Sun};
}
template <class S>
KeplerianCoordinates<S> kep(const std::array<S, 6>& v) {
  return {kEpoch, v[0], v[1], v[2], v[3], v[4], v[5], Frame::EclipticJ2000, Origin::Sun};
}
template <class S>
CometaryCoordinates<S> com(const std::array<S, 6>& v) {
  return {kEpoch, v[0], v[1], v[2], v[3], v[4], v[5], Frame::EclipticJ2000, Origin::Sun};
}
template <class S>
SphericalCoordinates<S> sph(const std::array<S, 6>& v) {
  return {kEpoch, v[0], v[1], v[2], v[3], v[4], v[5], Frame::EclipticJ2000, Origin::Sun};
}

// Makes each input its own independent variable: slot k of the gradient is the derivative with
// respect to v[k]. After a conversion of seeded values, out[r].grad(c) is therefore row r, column
// c of the Jacobian.
std::array<Jet1<6>, 6> seed(const V6& v) {
  std::array<Jet1<6>, 6> j;
  for (int k = 0; k < 6; ++k) j[k] = Jet1<6>::variable(v[k], k);
  return j;
}

// Position and velocity compared relative to |r| and |v|.
void expect_same_state(const V6& got, const V6& want, double tol) {
  // The scales come from the whole vectors of the expected state, so a component that is exactly
  // zero, such as z of a planar orbit, still gets some tolerance. With |r| = 2 and tol = 1e-12,
  // each position component may differ by 2e-12. An expected velocity of zero leaves no slack at
  // all.
  const double r = std::hypot(want[0], want[1], want[2]);
  const double v = std::hypot(want[3], want[4], want[5]);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], want[k], tol * (k < 3 ? r : v)) << "component " << k;
}

// Differences angles across the 0 / 2 pi seam, with a result in [-pi, pi]. For a = 0.01 and b =
// 6.27 the raw difference is -6.26, and the remainder brings it to about 0.023.
double angle_diff(double a, double b) { return std::remainder(a - b, kTwoPi); }

// Keplerian sets (a, e, i, raan, ap, ma) of the state table.
struct Orbit {
  const char* name;
  V6 kep;
};
// The names act as keys: tests below pick or skip entries by exact name or by the substrings
// "parabolic", "near-circular" and "near-equatorial", so renaming an entry changes which tests
// cover it. Hyperbolas carry a negative a with e > 1, which keeps q = a(1 - e) positive: -1.4 * (1
// - 1.8) = 1.12. For them ma is not an angle and may have either sign.
const Orbit kOrbits[] = {
    {"elliptic", {2.7, 0.12, 0.3, 1.2, 4.0, 2.5}},
    {"near-circular", {1.3, 3e-9, 0.9, 5.0, 1.0, 0.4}},
    {"near-equatorial", {1.9, 0.3, 1e-4, 2.0, 0.7, 5.9}},
    {"near-circular near-equatorial", {0.8, 4e-9, 2e-4, 0.5, 2.5, 1.5}},
    {"near-circular retrograde near-equatorial", {0.8, 4e-9, kPi - 2e-4, 0.5, 2.5, 1.5}},
    {"retrograde", {5.2, 0.6, 2.8, 3.5, 5.5, 0.05}},
    {"near-parabolic elliptic", {4000.0, 0.9999, 1.2, 0.4, 1.9, 1e-6}},
    {"near-parabolic hyperbolic", {-3000.0, 1.0001, 0.7, 4.1, 3.0, -2e-6}},
    {"hyperbolic", {-1.4, 1.8, 0.5, 0.3, 0.2, 1.1}},
    {"hyperbolic inbound", {-0.2, 6.0, 1.4, 6.0, 3.3, -4.0}},
};

// Compares states instead of elements because the table includes sets whose ap and ma are nearly
// undefined one by one. Rounding may move them far in opposite directions while the position and
// velocity they describe barely change.
TEST(Elements, CartesianRoundTripsThroughEverySet) {
  for (const auto& o : kOrbits) {
    SCOPED_TRACE(o.name);
    const auto c = keplerian_to_cartesian(kep(o.kep), kMuSun);
    ASSERT_TRUE(c.has_value());
    const V6 s = comps(*c);
    const auto k = cartesian_to_keplerian(*c, kMuSun);
    const auto back_k = keplerian_to_cartesian(k, kMuSun);
    ASSERT_TRUE(back_k.has_value());
    expect_same_state(comps(*back_k), s, 1e-12);
    // This leg starts from the recovered elements k, not from o.kep, so it chains three
    // conversions: Cartesian to Keplerian, to cometary, and back to Cartesian.
    const auto back_c = cometary_to_cartesian(keplerian_to_cometary(k, kMuSun), kMuSun);
    ASSERT_TRUE(back_c.has_value());
    expect_same_state(comps(*back_c), s, 1e-12);
    expect_same_state(comps(spherical_to_cartesian(cartesian_to_spherical(*c))), s, 1e-13);
    // The state c is ecliptic, so the first rotation goes to ICRF and the second returns to the
    // ecliptic, where s was taken.
    const auto ecl = rotate_state_frame(*c, Frame::ICRF);
    ASSERT_TRUE(ecl.has_value());
    EXPECT_EQ(ecl->frame, Frame::ICRF);
    const auto icrf = rotate_state_frame(*ecl, Frame::EclipticJ2000);
    ASSERT_TRUE(icrf.has_value());
    expect_same_state(comps(*icrf), s, 1e-15);
    // comps discards the epoch and the frame, so their survival through the whole chain is checked
    // here by hand.
    EXPECT_EQ(back_c->t, kEpoch);
    EXPECT_EQ(back_c->frame, Frame::EclipticJ2000);
  }
}

// Keplerian sets and their states from 40-digit arithmetic
// (make_cartesian_references.py).
struct KeplerianReference {
  V6 kep, cart;
};
// The rows bracket the 0.05 band around e = 1: 0.94 and 1.06 lie outside it and are held to
// 1.5e-15, while 0.97 and 1.03 lie inside and get 5e-15. Some ellipses have a mean anomaly outside
// [0, 2 pi), such as -3.1 and 37.0 (five turns plus about 5.584), so the conversion has to accept
// unwrapped values.
const KeplerianReference kKeplerianReferences[] = {
    // BEGIN REFERENCE cartesian
    {{2.7, 0.0, 0.3, 1.2, 4.0, 2.5},
     {0.43828804770278772622, 2.6586540779184126353, 0.17164521900907961377, -0.0099194026654605177089, 0.0014401869936090578395, 0.0030213285758416965234}},
    {{2.7, 0.12, 0.3, 1.2, 4.0, 2.5},
     {0.11951037737317581963, 2.9544193326774905172, 0.29670555939901984774, -0.0090448002122597783692, 0.00072139706088725387829, 0.0026885994600013454610}},
    {{2.7, 0.12, 0.3, 1.2, 4.0, -3.1},
     {-1.4059279672148852199, 2.5852253440941160577, 0.69512689223014091347, -0.0077890883471093042714, -0.0047454767210939484503, 0.0017137768004602485752}},
    {{1.1, 0.45, 0.2, 5.0, 0.3, 1e-09},
     {0.33197897318616617711, -0.50453274269368944058, 0.035520035363751654485, 0.021677821797571344528, 0.014619696715649500019, 0.0050544621633670343816}},
    {{1.1, 0.45, 0.2, 5.0, 0.3, 37.0},
     {-0.71063590205779460653, -0.48379116053117617279, -0.16595450487189947982, 0.016869801991390579471, -0.010735654764515041780, 0.0026618996720352702443}},
    {{17.8, 0.8, 2.9, 0.6, 3.0, 3.14159},
     {23.700228724617192942, 21.533474887458539112, -1.0817659964295046824, 0.00089595811739852005904, -0.00096993620300044527144, 0.00032190866374514654251}},
    {{17.8, 0.8, 2.9, 0.6, 3.0, -0.02},
     {-1.8701302276227661138, -3.0895881487985656492, 0.36812773104124921404, -0.0093354011794781165578, 0.0071857330755513078928, -0.0027601852822961412992}},
    {{3.0, 0.94, 1.0, 2.0, 2.0, 0.01},
     {0.053873531680187840807, -0.20058573446665585216, 0.053708848642957003646, 0.033207172198880220010, -0.021690999520566712568, -0.032968071700632465853}},
    {{3.0, 0.94, 1.0, 2.0, 2.0, 6.2},
     {-0.24271480063866326098, 0.71930131119204229464, -0.12246678991801006210, -0.00038708452472408801992, -0.021481524222384744384, 0.014470565586759763115}},
    {{30.0, 0.97, 1.0, 2.0, 2.0, 0.003},
     {0.19569533798594403321, -0.95421238560100755319, 0.34130153960838156434, 0.015253036141480509923, -0.011133911551934296225, -0.014384536147568519341}},
    {{-2.0, 1.03, 0.4, 1.0, 1.0, 0.2},
     {-0.14010935961955915878, -1.1083279774444821384, -0.20333571886385151183, 0.0018279213443271603454, -0.025006613308675750505, -0.0063627308277180626431}},
    {{-1.4, 1.06, 0.5, 0.3, 0.2, -0.05},
     {0.034915289141150104157, -0.22964118517996516053, -0.12548719903797736196, 0.021107892258712244576, 0.041028252678788820947, 0.018005025543574627197}},
    {{-1.4, 1.8, 0.5, 0.3, 0.2, 1.1},
     {-0.75000260032349436907, 2.0279568891675175139, 1.1794791696388554095, -0.016912464096733103820, 0.010085495163783036553, 0.0079940533073837750271}},
    {{-0.2, 6.0, 1.4, 6.0, 3.3, -4.0},
     {-1.0009207554779919296, 0.42766548624010054599, 0.75928459525494914439, 0.00020334616442474526046, -0.0078153935563798562612, -0.043178524902761171396}},
    {{-0.5, 40.0, 0.1, 0.1, 0.1, 900.0},
     {-81.009063423486350034, 442.24717000803832332, 44.962493773285445099, -0.0054210392951658541781, 0.023620474071767539874, 0.0024124138416890368664}},
    // END REFERENCE cartesian
};

TEST(Elements, KeplerianToCartesianMatchesHighPrecisionStates) {
  // Every band of e: Kepler's equation solved directly, and through the
  // universal variables within 0.05 of the parabola; the Jet1<6> values agree
  // with the doubles bit for bit.
  for (const auto& ref : kKeplerianReferences) {
    SCOPED_TRACE("e = " + std::to_string(ref.kep[1]) + ", M = " + std::to_string(ref.kep[5]));
    const auto c = keplerian_to_cartesian(kep(ref.kep), kMuSun);
    ASSERT_TRUE(c.has_value());
    // Within 0.05 of e = 1 the state stretches rounding of the elements by 1/|1-e|.
    const double tol = std::fabs(ref.kep[1] - 1.0) > 0.05 ? 1.5e-15 : 5e-15;
    expect_same_state(comps(*c), ref.cart, tol);
    // The values are compared with EXPECT_EQ, so the jet path must do the same arithmetic in the
    // same order as the double path. Regrouping a formula in only one of them can fail here even
    // if both stay accurate.
    const auto j = keplerian_to_cartesian(kep(seed(ref.kep)), kMuSun);
    ASSERT_TRUE(j.has_value());
    const auto jc = comps(*j);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(jc[k].value(), comps(*c)[k]) << "component " << k;
  }
}

TEST(Elements, InclinationFromItsCosineIsCoarseBelowAMicroradian) {
  // i = acos(h_z/|h|) resolves no better than sqrt(2 eps) ~ 1.5e-8 near 0, so a
  // state 2e-9 rad off the ecliptic comes back within that, not to rounding.
  const V6 in = {1.9, 0.3, 2e-9, 2.0, 0.7, 5.9};
  const auto c = keplerian_to_cartesian(kep(in), kMuSun);
  const auto k = cartesian_to_keplerian(*c, kMuSun);
  // At i = 2e-9 the cosine differs from 1 by i^2/2 = 2e-18, far below the spacing of doubles near
  // 1, so the inclination may well come back as 0. The bound is a few times the resolution of acos
  // there.
  EXPECT_NEAR(k.i, in[2], 3e-8);
  EXPECT_NEAR(angle_diff(k.raan + k.ap, in[3] + in[4]), 0.0, 1e-12);  // the longitude of periapsis is sharp
  // Tilting the orbit plane by a small angle d moves a state by at most d times its length, so the
  // state inherits the tolerance of the inclination.
  expect_same_state(comps(*keplerian_to_cartesian(k, kMuSun)), comps(*c), 3e-8);
}

TEST(Elements, WellConditionedElementsRoundTrip) {
  // The sets whose angles are defined (not near-circular or near-equatorial).
  for (const char* name : {"elliptic", "retrograde", "hyperbolic", "hyperbolic inbound", "near-parabolic elliptic",
                           "near-parabolic hyperbolic"}) {
    // Each name must match an entry of kOrbits exactly, because o starts as null and is
    // dereferenced right after the scan.
    SCOPED_TRACE(name);
    const Orbit* o = nullptr;
    for (const auto& x : kOrbits) if (std::string(x.name) == name) o = &x;
    const V6 in = o->kep;
    const auto c = keplerian_to_cartesian(kep(in), kMuSun);
    ASSERT_TRUE(c.has_value());
    const V6 k = comps(cartesian_to_keplerian(*c, kMuSun));
    // a and e lose what q = a(1 - e) stretches near the parabola.
    const double stretch = 1.0 / std::fabs(1.0 - in[1]);
    // For e = 0.9999 the stretch is 1e4, so a is held to 1e-9 of its size, or 4e-6 on 4000. For e
    // = 6 the stretch would be 0.2, and fmax keeps the bound at its base value.
    EXPECT_NEAR(k[0], in[0], 1e-13 * std::fmax(1.0, stretch) * std::fabs(in[0]));
    EXPECT_NEAR(k[1], in[1], 4e-15 * std::fmax(1.0, stretch) * std::fmax(1.0, in[1]));
    for (int j = 2; j < 5; ++j) EXPECT_NEAR(angle_diff(k[j], in[j]), 0.0, 1e-12) << "angle " << j;
    // An ellipse repeats, so its mean anomaly is compared modulo 2 pi and must be returned in [0,
    // 2 pi). On a hyperbola M runs over the whole real line, so -4.0 must come back as -4.0 and a
    // wrapped value would be a different state.
    if (in[1] < 1.0) {
      EXPECT_NEAR(angle_diff(k[5], in[5]), 0.0, 1e-12);
      EXPECT_GE(k[5], 0.0);
      EXPECT_LT(k[5], kTwoPi);
    } else {
      EXPECT_NEAR(k[5], in[5], 1e-12 * std::fmax(1.0, std::fabs(in[5])));
    }
    // Starts again from the original elements, so errors of the first Cartesian conversion above
    // do not enter. The stretch is not floored at 1 in this bound, so e = 6 asks for 2e-14
    // relative in a.
    const auto cm = keplerian_to_cometary(kep(in), kMuSun);
    const auto back = cartesian_to_keplerian(*cometary_to_cartesian(cm, kMuSun), kMuSun);
    EXPECT_NEAR(back.a, in[0], 1e-13 * stretch * std::fabs(in[0]));
  }
}

TEST(Elements, SphericalAndFrameRoundTrips) {
  // The second set lies close to the pole, and the third is at rest. For the set at rest the
  // velocity scale in expect_same_state is zero, so the frame rotations must return its velocity
  // as exact zeros.
  const V6 sets[] = {{2.5, 0.3, -0.4, 0.01, 0.002, -0.0004},
                     {0.01, 6.1, 1.5, -0.2, 3.0, 0.1},
                     {40.0, 3.2, -1.2, 0.0, 0.0, 0.0}};
  for (const V6& s : sets) {
    const V6 back = comps(cartesian_to_spherical(spherical_to_cartesian(sph(s))));
    // Longitudes are compared without wrapping, so the conversion has to return them in [0, 2 pi):
    // 6.1 must not come back as -0.183.
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(back[k], s[k], 1e-13 * std::fmax(1.0, std::fabs(s[k])));
    const auto c = spherical_to_cartesian(sph(s));
    auto icrf = c;
    // Only the label changes and the numbers stay as they are. That makes the first rotation start
    // from ICRF, the opposite direction to the round trip over kOrbits.
    icrf.frame = Frame::ICRF;
    const auto there = rotate_state_frame(icrf, Frame::EclipticJ2000);
    const auto again = rotate_state_frame(*there, Frame::ICRF);
    expect_same_state(comps(*again), comps(icrf), 1e-15);
  }
}

TEST(Elements, ParabolicCometaryStateMatchesBarker) {
  // q = 1.1 AU, e = 1, 40 days after perihelion; Barker's equation by Cardano.
  const double q = 1.1, tau = 40.0;
  // With all three angles zero the orbit lies in the xy plane with periapsis on +x, so the
  // expected state below can be written without any rotation.
  const auto c = cometary_to_cartesian(com<double>({q, 1.0, 0.0, 0.0, 0.0, kEpoch.mjd - tau}), kMuSun);
  ASSERT_TRUE(c.has_value());
  // With d = tan(nu/2), Barker's equation is d^3 + 3d = w. Setting d = y - 1/y turns it into y^3 -
  // 1/y^3 = w, a quadratic in y^3. Here w is about 1.265, y about 1.220 and d about 0.400, and
  // indeed 0.064 + 1.201 = 1.265.
  const double w = 3.0 * tau * std::sqrt(kMuSun / (2.0 * q * q * q));
  const double y = std::cbrt(0.5 * w + std::sqrt(0.25 * w * w + 1.0));
  const double d = y - 1.0 / y;  // tan(nu/2)
  const double k = std::sqrt(kMuSun / (2.0 * q));
  // Uses r = q(1 + d^2), cos nu = (1 - d^2)/(1 + d^2) and sin nu = 2d/(1 + d^2). The velocity is
  // k(-sin nu, 1 + cos nu), where k is mu/h with h = sqrt(2 q mu).
  const V6 want = {q * (1.0 - d * d), 2.0 * q * d, 0.0, -k * 2.0 * d / (1.0 + d * d),
                   k * (1.0 + (1.0 - d * d) / (1.0 + d * d)), 0.0};
  expect_same_state(comps(*c), want, 1e-13);
  // Its Cartesian and spherical forms round-trip; e comes back as 1.
  expect_same_state(comps(spherical_to_cartesian(cartesian_to_spherical(*c))), want, 1e-13);
  // Only e is checked on the Keplerian side, since a parabola has no finite a to compare.
  EXPECT_NEAR(cartesian_to_keplerian(*c, kMuSun).e, 1.0, 1e-14);
}

TEST(Elements, CartesianToCometaryMatchesTheRouteThroughKeplerian) {
  for (const auto& o : kOrbits) {
    // Leaves out both near-parabolic sets, where going through a magnifies rounding. They would
    // not meet the tolerances below, and a separate test covers the direct conversion near e = 1.
    if (std::string(o.name).find("parabolic") != std::string::npos) continue;
    SCOPED_TRACE(o.name);
    for (const double ma : {o.kep[5], 4.5, -0.7}) {  // 4.5: an ellipse on its way in (nu > pi)
      V6 in = o.kep;
      // Ellipses are brought into [0, 2 pi), so -0.7 becomes about 5.583 and counts as inbound in
      // the check below. Hyperbolic anomalies are left alone.
      in[5] = in[1] < 1.0 ? std::fmod(ma + kTwoPi, kTwoPi) : ma;
      const auto c = keplerian_to_cartesian(kep(in), kMuSun);
      const V6 direct = comps(cartesian_to_cometary(*c, kMuSun));
      const V6 route = comps(keplerian_to_cometary(cartesian_to_keplerian(*c, kMuSun), kMuSun));
      EXPECT_NEAR(direct[0], route[0], 1e-13 * route[0]);
      // Exact equality requires both routes to derive e and the three angles with the same
      // operations. Only q and the time of periapsis may differ by rounding.
      for (int k = 1; k < 5; ++k) EXPECT_EQ(direct[k], route[k]);
      // For a hyperbola this is not a period, only the time 2 pi / n, which serves as the scale of
      // the tolerance.
      const double period = kTwoPi * std::fabs(in[0]) * std::sqrt(std::fabs(in[0]) / kMuSun);
      // The route counts an ellipse from its previous periapsis; the direct form
      // takes the nearest one.
      const double inbound = in[1] < 1.0 && in[5] > kPi ? period : 0.0;
      // With M = 4.5 the route gives a periapsis 4.5/n days before the epoch, while the direct
      // form gives one (2 pi - 4.5)/n, or about 1.783/n, days after it. They differ by one period,
      // which inbound adds. The fixed 1e-9 covers rounding of tp, which is an MJD near 60310 and
      // so has a spacing of about 7e-12 days.
      EXPECT_NEAR(direct[5], route[5] + inbound, 1e-12 * period + 1e-9);
    }
  }
}

TEST(Elements, ParabolicAndNearParabolicCometarySetsRoundTrip) {
  // At e = 1 the Keplerian set has no finite a; the direct conversion keeps q
  // and tp to rounding on both sides of the parabola.
  for (const double e : {1.0, 1.0 - 1e-12, 1.0 + 1e-12, 1.0 - 1e-6, 1.0 + 1e-6, 0.999, 1.001}) {
    // A negative tau puts perihelion after the epoch, so the inbound branch is covered too: tau =
    // -40 gives tp = epoch + 40.
    for (const double tau : {40.0, -40.0, 700.0, -3000.0}) {
      // std::to_string prints six decimals, so 1 - 1e-12, 1 and 1 + 1e-12 all appear as 1.000000
      // in a failure message.
      SCOPED_TRACE("e = " + std::to_string(e) + ", " + std::to_string(tau) + " days from perihelion");
      const V6 in = {1.1, e, 0.7, 2.2, 1.0, kEpoch.mjd - tau};
      const auto c = cometary_to_cartesian(com(in), kMuSun);
      ASSERT_TRUE(c.has_value());
      const V6 out = comps(cartesian_to_cometary(*c, kMuSun));
      EXPECT_NEAR(out[0], in[0], 1e-13);
      EXPECT_NEAR(out[1], in[1], 1e-14);
      for (int k = 2; k < 5; ++k) EXPECT_NEAR(angle_diff(out[k], in[k]), 0.0, 1e-13);
      // The relative part scales with the time from perihelion. The fixed 1e-10 days is a little
      // over ten times the spacing of doubles at the size of tp.
      EXPECT_NEAR(out[5], in[5], 1e-12 * std::fabs(tau) + 1e-10);
      const auto back = cometary_to_cartesian(com(out), kMuSun);
      ASSERT_TRUE(back.has_value());
      expect_same_state(comps(*back), comps(*c), 1e-12);
    }
  }
}

TEST(Elements, CometaryAtPerihelionIsThePeriapsisState) {
  const double q = 0.7, e = 0.4, i = 0.5, raan = 1.0, ap = 2.0;
  const auto c = cometary_to_cartesian(com<double>({q, e, i, raan, ap, kEpoch.mjd}), kMuSun);
  ASSERT_TRUE(c.has_value());
  // Energy conservation at periapsis gives v^2 = mu(1 + e)/q. With q = 0.7 and e = 0.4 the factor
  // (1 + e)/q is 2, so vp = sqrt(2 mu).
  const double vp = std::sqrt((1.0 + e) * kMuSun / q);
  // Since tp equals the epoch, the body sits at periapsis. Its position is q times the first
  // column of the rotation by raan, i and ap, and its velocity is vp times the second column, at
  // right angles to the first.
  const V6 want = {q * (std::cos(raan) * std::cos(ap) - std::sin(raan) * std::sin(ap) * std::cos(i)),
                   q * (std::sin(raan) * std::cos(ap) + std::cos(raan) * std::sin(ap) * std::cos(i)),
                   q * std::sin(ap) * std::sin(i),
                   vp * (-std::cos(raan) * std::sin(ap) - std::sin(raan) * std::cos(ap) * std::cos(i)),
                   vp * (-std::sin(raan) * std::sin(ap) + std::cos(raan) * std::cos(ap) * std::cos(i)),
                   vp * std::cos(ap) * std::sin(i)};
  expect_same_state(comps(*c), want, 1e-15);
}

TEST(Elements, HyperbolicSetsAndTheirCometaryForm) {
  const auto c = keplerian_to_cartesian(kep<double>({-1.4, 1.8, 0.5, 0.3, 0.2, -1.1}), kMuSun);
  const auto k = cartesian_to_keplerian(*c, kMuSun);
  EXPECT_LT(k.a, 0.0);
  EXPECT_GT(k.e, 1.0);
  EXPECT_NEAR(k.ma, -1.1, 1e-12);  // not wrapped
  const auto cm = keplerian_to_cometary(k, kMuSun);
  // With M = -1.1 the body is still inbound, so periapsis lies ahead: 1.1 / 0.01038 is about 106
  // days after the epoch. The next line also pins the exact form of the q formula, not only its
  // value.
  EXPECT_NEAR(cm.q, 1.4 * 0.8, 1e-13);
  EXPECT_EQ(cm.q, std::fabs(k.a) * (k.e - 1.0));
  // tp in TDB, 1.1/n days after the epoch; the record keeps its own epoch.
  EXPECT_NEAR(cm.tp, kEpoch.mjd + 1.1 / std::sqrt(kMuSun / (1.4 * 1.4 * 1.4)), 1e-9);
  EXPECT_EQ(cm.t, kEpoch);
}

TEST(Elements, CometaryTimeOfPeriapsisIsInTdbButTheRecordKeepsItsScale) {
  const Epoch utc = *Epoch::try_from_mjd_utc(60310.5);
  // A mean anomaly of 0 puts periapsis at the epoch itself, so tp can differ from the epoch's own
  // number only through the change of time scale. TDB is ahead of UTC by about 69 s here, or 8e-4
  // days, which the exact comparison would catch.
  KeplerianCoordinates<double> k{utc, 2.0, 0.1, 0.2, 0.3, 0.4, 0.0, Frame::ICRF, Origin::Sun};
  const auto cm = keplerian_to_cometary(k, kMuSun);
  EXPECT_EQ(cm.tp, utc.mjd_tdb());
  EXPECT_EQ(cm.t, utc);
}

// The guards: circular (e <= 1e-15) and equatorial (|n| <= 1e-30) orbits.
TEST(Elements, CircularAndEquatorialBranches) {
  const double mu = 1.0;  // unit circular speed at unit radius
  {  // circular inclined: ap = 0, ma is the argument of latitude u.
    const double inc = 0.6, u = 2.2;
    // The state is a unit circle in the xy plane tilted by inc about the x axis. Its ascending
    // node is therefore on +x and raan is 0, or a rounding step from it.
    const auto k = cartesian_to_keplerian(
        cart<double>({std::cos(u), std::sin(u) * std::cos(inc), std::sin(u) * std::sin(inc), -std::sin(u),
                      std::cos(u) * std::cos(inc), std::cos(u) * std::sin(inc)}),
        mu);
    // This must be an ASSERT: if rounding left e above the guard, the checks that follow would be
    // examining the ordinary branch instead of the circular one.
    ASSERT_LE(k.e, 1e-15);
    EXPECT_EQ(k.ap, 0.0);
    EXPECT_NEAR(k.raan, 0.0, 1e-15);
    EXPECT_NEAR(k.i, inc, 1e-15);
    EXPECT_NEAR(k.ma, u, 1e-14);
    // below the node (z < 0) the argument of latitude is 2 pi - acos(...)
    const double u2 = 4.0;
    // At u2 = 4.0, sin(u2) is negative and so is z. acos alone would give 2.283, and 2 pi - 2.283
    // recovers 4.0.
    const auto k2 = cartesian_to_keplerian(
        cart<double>({std::cos(u2), std::sin(u2) * std::cos(inc), std::sin(u2) * std::sin(inc), -std::sin(u2),
                      std::cos(u2) * std::cos(inc), std::cos(u2) * std::sin(inc)}),
        mu);
    EXPECT_NEAR(k2.ma, u2, 1e-14);
  }
  {  // elliptic equatorial: raan = 0 and ap is the longitude of periapsis.
    const auto c = keplerian_to_cartesian(kep<double>({1.5, 0.2, 0.0, 1.0, 2.0, 0.5}), kMuSun);
    const auto k = cartesian_to_keplerian(*c, kMuSun);
    EXPECT_EQ(k.raan, 0.0);
    // At zero inclination raan and ap turn about the same axis, so only their sum survives: 1.0 +
    // 2.0 = 3.0.
    EXPECT_NEAR(k.ap, 3.0, 1e-13);
    EXPECT_NEAR(k.ma, 0.5, 1e-13);
  }
  {  // circular equatorial: raan = ap = 0, ma = atan2(y, x) in [0, 2 pi).
    const double l = 5.0;
    const auto k = cartesian_to_keplerian(cart<double>({std::cos(l), std::sin(l), 0.0, -std::sin(l), std::cos(l), 0.0}), mu);
    EXPECT_EQ(k.raan, 0.0);
    EXPECT_EQ(k.ap, 0.0);
    // atan2 returns about -1.283 for this position, so a turn has to be added to reach 5.0.
    EXPECT_NEAR(k.ma, l, 1e-14);
  }
  {  // retrograde equatorial: zero node vector, i = pi, the equatorial branches.
    // r x v is (0, 0, -1.2), so the cosine of the inclination is exactly -1 and acos gives pi
    // without rounding error.
    const auto k = cartesian_to_keplerian(cart<double>({0.0, 2.0, 0.0, 0.6, 0.0, 0.0}), mu);
    EXPECT_EQ(k.i, kPi);
    EXPECT_EQ(k.raan, 0.0);
    EXPECT_GT(k.e, 0.1);
    // ap is the longitude of the eccentricity vector ((v^2 - mu/r) r - (r.v) v)/mu
    const double ex = ((0.36 - 0.5) * 0.0 - 0.0) / mu, ey = ((0.36 - 0.5) * 2.0 - 0.0) / mu;
    // The eccentricity vector is (0, -0.28), so e = 0.28 and atan2 gives -pi/2, which the added
    // turn moves to 3 pi/2, about 4.712.
    EXPECT_NEAR(k.ap, std::fmod(std::atan2(ey, ex) + kTwoPi, kTwoPi), 1e-15);
  }
}

TEST(Elements, SphericalAtTheOriginAndOnThePole) {
  // At r = 0 no direction or rate is defined, and the conversion gives zeros for all six values
  // instead of dividing by zero. The nonzero input velocity is therefore lost.
  const auto o = cartesian_to_spherical(cart<double>({0.0, 0.0, 0.0, 0.1, 0.2, 0.3}));
  for (double v : comps(o)) EXPECT_EQ(v, 0.0);
  // On the z axis the longitude rate has no meaning, so both angular rates are 0 even though vx
  // and vy are not. Only the radial part survives, as vr = vz.
  const auto up = cartesian_to_spherical(cart<double>({0.0, 0.0, 2.0, 0.1, 0.2, 0.3}));
  EXPECT_EQ(up.lon, 0.0);
  EXPECT_EQ(up.lat, kPi / 2);
  EXPECT_EQ(up.r, 2.0);
  EXPECT_EQ(up.vr, 0.3);
  EXPECT_EQ(up.vlon, 0.0);
  EXPECT_EQ(up.vlat, 0.0);
  // The negative zero in x is deliberate: it shows that the longitude on the axis comes from atan2
  // with the signs of zero kept, and is not forced to 0.
  const auto down = cartesian_to_spherical(cart<double>({-0.0, 0.0, -2.0, 0.1, 0.2, 0.3}));
  EXPECT_EQ(down.lon, kPi);  // atan2(+0, -0)
  EXPECT_EQ(down.lat, -kPi / 2);
}

TEST(Elements, FrameRotations) {
  const V6 s = {0.3, -1.2, 0.8, 0.01, 0.004, -0.007};
  const auto e = rotate_state_frame(cart(s, Frame::ICRF), Frame::EclipticJ2000);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->x, 0.3);
  // The rotation is about the x axis, so x passes through unchanged and y and z mix, here to about
  // -0.783 and 1.211. The comparison is exact, so the code must use these same constants and form
  // of the sum.
  EXPECT_EQ(e->y, 0.9174820620691818 * -1.2 + 0.39777715593191365 * 0.8);
  EXPECT_EQ(e->z, -0.39777715593191365 * -1.2 + 0.9174820620691818 * 0.8);
  // The velocity takes the same fixed matrix as the position, with no extra term for a turning
  // frame.
  EXPECT_EQ(e->vz, -0.39777715593191365 * 0.004 + 0.9174820620691818 * -0.007);
  // A rotation from a frame to itself must succeed and change no bit, even for frames such as
  // ITRF93 and Galactic that appear in the rejected pairs below.
  for (Frame f : {Frame::ICRF, Frame::EclipticJ2000, Frame::ITRF93, Frame::Galactic}) {
    const auto same = rotate_state_frame(cart(s, f), f);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(comps(*same), s);
    EXPECT_EQ(same->frame, f);
  }
  // The first entry spells out std::pair so that the type of the list can be deduced, and the bare
  // braces after it convert to that type.
  for (auto [from, to] : {std::pair{Frame::ICRF, Frame::ITRF93}, {Frame::EclipticJ2000, Frame::Galactic},
                          {Frame::ITRF93, Frame::ICRF}, {Frame::Galactic, Frame::EclipticJ2000}}) {
    const auto r = rotate_state_frame(cart(s, from), to);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (UnsupportedFrameRotation{from, to}));
  }
  EXPECT_EQ(fmt_unsupported_frame_rotation({Frame::ICRF, Frame::ITRF93}), "Unsupported frame rotation: ICRF \u2192 ITRF93");
  const auto j = rotate_jet_state_frame(cart(seed(s), Frame::ICRF), Frame::Galactic);
  ASSERT_FALSE(j.has_value());
}

TEST(Elements, RepresentationCodes) {
  EXPECT_EQ(representation_from_code(2), Representation::Cometary);
  EXPECT_EQ(representation_from_code(4), std::nullopt);
  // Integers outside the known codes, on either side, must give nullopt and not an enum value that
  // names nothing.
  EXPECT_EQ(representation_from_code(-1), std::nullopt);
  EXPECT_EQ(debug(Representation::Spherical), "Spherical");
  EXPECT_EQ(debug(Representation::Cartesian), "Cartesian");
}

// Keplerian elements of a few real-looking heliocentric ecliptic states,
// computed with NumPy by make_references.py.
struct Reference {
  const char* name;
  V6 state;
  V6 kep;
};
const Reference kReferences[] = {
    // BEGIN REFERENCE keplerian
    {"main-belt", {-2.2383424716, 1.6419712937, 0.4707361458, -0.0059263544, -0.0082917214, 0.000846693}, {2.8021872349855452, 0.005094225797156801, 0.18753325473196972, 1.403384518057329, 4.592919367130755, 2.7992314416376165}},
    {"near-Earth", {0.6914261027, -0.5728419912, 0.0312874419, 0.0158391254, 0.0151223367, -0.0010913381}, {1.662713173765943, 0.4707588023803261, 0.06439627081536022, 3.0205809206320247, 2.209481726688015, 0.11599133038490499}},
    {"retrograde comet", {3.5108811263, -1.0926617748, -2.2018416635, -0.0032511187, -0.0024155132, -0.0061170993}, {3.5116695870796155, 0.2642011990833511, 1.9682063364008002, 3.0939475865519803, 1.041617166126971, 2.4122476290766914}},
    {"interstellar", {1.0131652941, 0.2409875321, -0.610881329, -0.0122174325, 0.0269381247, -0.0095128164}, {-0.6226486400631221, 2.9390903186574793, 0.6334207574946987, 2.449888050329247, 4.16944067435035, -0.0036611573605172445}},
    // END REFERENCE keplerian
};

TEST(Elements, KeplerianMatchesNumPy) {
  for (const auto& ref : kReferences) {
    SCOPED_TRACE(ref.name);
    const V6 k = comps(cartesian_to_keplerian(cart(ref.state), kMuSun));
    EXPECT_NEAR(k[0], ref.kep[0], 1e-13 * std::fabs(ref.kep[0]));
    EXPECT_NEAR(k[1], ref.kep[1], 1e-13);
    // The angles are compared directly, without angle_diff, so the conversion must return the same
    // turn as the reference. The hyperbolic row likewise needs its small negative mean anomaly to
    // come back unwrapped.
    for (int j = 2; j < 5; ++j) EXPECT_NEAR(k[j], ref.kep[j], 1e-12) << "angle " << j;
    EXPECT_NEAR(k[5], ref.kep[5], 1e-12);
  }
}

// ---- Jacobians ----

using PlainFn = std::function<V6(const V6&)>;
using JetFn = std::function<std::array<Jet1<6>, 6>(const std::array<Jet1<6>, 6>&)>;

// The jet form gives the plain values and, column by column, the central
// differences of the plain form.
void check_jacobian(const PlainFn& plain, const JetFn& jet, const V6& x, const V6& steps, double tol) {
  // f0 serves twice: the jet values must equal it exactly, and it sets the scale of the tolerance
  // for the derivatives below.
  const V6 f0 = plain(x);
  const auto j = jet(seed(x));
  for (int r = 0; r < 6; ++r) EXPECT_EQ(j[r].value(), f0[r]) << "value " << r;
  for (int c = 0; c < 6; ++c) {
    // Each column restarts from x, so only one input is moved at a time. The symmetric pair of
    // samples cancels the first-order error, which leaves one that shrinks with the square of the
    // step.
    V6 xp = x, xm = x;
    xp[c] += steps[c];
    xm[c] -= steps[c];
    const V6 fp = plain(xp), fm = plain(xm);
    for (int r = 0; r < 6; ++r) {
      const double fd = (fp[r] - fm[r]) / (2.0 * steps[c]);
      // The second term is the natural size of a derivative, |f| / |x|. It gives slack to entries
      // whose true derivative is near zero, where fd is mostly cancellation noise. With f0 = 2, x
      // = 0.5 and tol = 1e-6 it adds 4e-6. The floor of 1e-3 avoids a division by zero when x is
      // 0.
      EXPECT_NEAR(j[r].grad(c), fd, tol * (std::fabs(fd) + std::fabs(f0[r]) / std::fmax(std::fabs(x[c]), 1e-3)))
          << "d" << r << "/d" << c;
    }
  }
}

V6 steps_for(const V6& x, double rel) {
  V6 h;
  // The floor keeps steps from vanishing for inputs at or near zero, which would make
  // check_jacobian divide by zero. With rel = 1e-7, an input of 0 is moved by 1e-10 and an input
  // of 2.7 by 2.7e-7.
  for (int k = 0; k < 6; ++k) h[k] = rel * std::fmax(std::fabs(x[k]), 1e-3);
  return h;
}

TEST(ElementJacobians, MatchFiniteDifferences) {
  for (const auto& o : kOrbits) {
    const std::string name = o.name;
    if (name.find("near-circular") != std::string::npos || name.find("near-equatorial") != std::string::npos) {
      continue;  // the angles are ill-conditioned there; the guards are tested above
    }
    SCOPED_TRACE(name);
    // At 1e-4 from e = 1, a step of 1e-7 in e is a thousandth of the remaining gap. For a quantity
    // like 1/(1 - e) the central difference is then off by about 1e-6 relative, as much as the
    // ordinary tolerance allows.
    const double tol = name.find("parabolic") != std::string::npos ? 1e-4 : 1e-6;
    const V6 kin = o.kep;
    check_jacobian([](const V6& v) { return comps(*keplerian_to_cartesian(kep(v), kMuSun)); },
                   [](const auto& v) { return comps(*keplerian_to_cartesian(kep(v), kMuSun)); }, kin,
                   steps_for(kin, 1e-7), tol);
    // The base points are derived from one another, Keplerian to Cartesian, cometary and
    // spherical, so all the checks of one pass describe the same orbit.
    const V6 cin = comps(*keplerian_to_cartesian(kep(kin), kMuSun));
    // This conversion and the Keplerian to cometary one have separate functions for jets, so the
    // pair of lambdas names two different functions. Where both lambdas name the same function,
    // the template is simply instantiated with jets.
    check_jacobian([](const V6& v) { return comps(cartesian_to_keplerian(cart(v), kMuSun)); },
                   [](const auto& v) { return comps(cartesian_to_keplerian_jet(cart(v), kMuSun)); }, cin,
                   steps_for(cin, 1e-7), tol);
    check_jacobian([](const V6& v) { return comps(cartesian_to_cometary(cart(v), kMuSun)); },
                   [](const auto& v) { return comps(cartesian_to_cometary(cart(v), kMuSun)); }, cin,
                   steps_for(cin, 1e-7), tol);
    check_jacobian([](const V6& v) { return comps(keplerian_to_cometary(kep(v), kMuSun)); },
                   [](const auto& v) { return comps(keplerian_to_cometary_jet(kep(v), kMuSun)); }, kin,
                   steps_for(kin, 1e-7), tol);
    const V6 qin = comps(keplerian_to_cometary(kep(kin), kMuSun));
    V6 qsteps = steps_for(qin, 1e-7);
    // The relative rule would give 1e-7 * 60310, about 0.006 days, a step set by where the day
    // count starts and not by the motion of the body.
    qsteps[5] = 1e-4;  // tp is an MJD: step in days
    check_jacobian([](const V6& v) { return comps(*cometary_to_cartesian(com(v), kMuSun)); },
                   [](const auto& v) { return comps(*cometary_to_cartesian(com(v), kMuSun)); }, qin, qsteps, tol);
    check_jacobian([](const V6& v) { return comps(cartesian_to_spherical(cart(v))); },
                   [](const auto& v) { return comps(cartesian_to_spherical(cart(v))); }, cin, steps_for(cin, 1e-7),
                   1e-6);
    const V6 sin = comps(cartesian_to_spherical(cart(cin)));
    check_jacobian([](const V6& v) { return comps(spherical_to_cartesian(sph(v))); },
                   [](const auto& v) { return comps(spherical_to_cartesian(sph(v))); }, sin, steps_for(sin, 1e-7),
                   1e-6);
    // The Cartesian numbers are only relabelled as ICRF. A rotation is linear, so its central
    // differences have no truncation error and the tolerance can be much tighter.
    check_jacobian([](const V6& v) { return comps(*rotate_state_frame(cart(v, Frame::ICRF), Frame::EclipticJ2000)); },
                   [](const auto& v) { return comps(*rotate_jet_state_frame(cart(v, Frame::ICRF), Frame::EclipticJ2000)); },
                   cin, steps_for(cin, 1e-7), 1e-8);
  }
}

TEST(ElementJacobians, CartesianToCometaryAtTheParabola) {
  // The route through a and e has no Jacobian here; the direct one does.
  const V6 q = {1.1, 1.0, 0.7, 2.2, 1.0, kEpoch.mjd - 40.0};
  // The base state lies on the parabola, so steps up and down in one component can land on
  // opposite sides of e = 1. The direct conversion has to be smooth across that point for the
  // differences to agree.
  const V6 cin = comps(*cometary_to_cartesian(com(q), kMuSun));
  check_jacobian([](const V6& v) { return comps(cartesian_to_cometary(cart(v), kMuSun)); },
                 [](const auto& v) { return comps(cartesian_to_cometary(cart(v), kMuSun)); }, cin,
                 steps_for(cin, 1e-7), 1e-5);
}

TEST(ElementJacobians, CometaryTimeOfPeriapsisColumnIsMinusTheVelocity) {
  const V6 q = {0.9, 0.5, 0.4, 1.0, 2.0, kEpoch.mjd - 30.0};
  const auto c = *cometary_to_cartesian(com(seed(q)), kMuSun);
  const auto s = comps(c);
  // The state depends on time only through t - tp, so moving tp later acts like moving the clock
  // back, and the derivative of position with respect to tp is -v. Column 5 is tp because of its
  // place in the seeded array.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(s[k].grad(5), -s[k + 3].value(), 1e-12 * std::fabs(s[k + 3].value()) + 1e-18);
}

TEST(ElementJacobians, HelpersFollowTheProductRule) {
  // jet_cross_product and the perifocal rotation against their plain forms at
  // nearby points.
  const std::array<double, 3> u = {0.3, -1.0, 2.0}, w = {1.5, 0.2, -0.7};
  std::array<Jet1<6>, 3> ju, jw;
  for (int k = 0; k < 3; ++k) {
    // u takes gradient slots 0 to 2 and w slots 3 to 5, so the partials of the two factors stay
    // apart. grad(5) below is therefore the derivative with respect to w[2].
    ju[k] = Jet1<6>::variable(u[k], k);
    jw[k] = Jet1<6>::variable(w[k], k + 3);
  }
  const auto jc = jet_cross_product(ju, jw);
  const auto pc = jet_cross_product(u, w);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(jc[k].value(), pc[k]);
  EXPECT_EQ(jc[0].grad(1), w[2]);   // d(u1 w2 - u2 w1)/du1
  EXPECT_EQ(jc[0].grad(5), u[1]);   // .../dw2
  EXPECT_EQ(jc[2].grad(4), u[0]);   // d(u0 w1 - u1 w0)/dw1

  const std::array<double, 3> p = {1.2, -0.4, 0.0};
  const double raan = 0.8, inc = 1.1, ap = 2.9;
  const std::array<Jet1<6>, 3> jp = {Jet1<6>::variable(p[0], 0), Jet1<6>::variable(p[1], 1), Jet1<6>(0.0)};
  // The third perifocal component is a constant jet with no derivative of its own, so slot 2 is
  // left unused and the angles take slots 3 to 5.
  const auto jr = rotation_partials_for_elements(jp, Jet1<6>::variable(raan, 3), Jet1<6>::variable(inc, 4),
                                                 Jet1<6>::variable(ap, 5));
  const double h = 1e-7;
  // The 0.0 at index 2 only keeps the positions in step with the gradient slots. The loop skips
  // that column, since nothing was seeded in it.
  const double args[6] = {p[0], p[1], 0.0, raan, inc, ap};
  for (int c : {0, 1, 3, 4, 5}) {
    double ap_[6], am_[6];
    for (int k = 0; k < 6; ++k) ap_[k] = am_[k] = args[k];
    ap_[c] += h;
    am_[c] -= h;
    // The template argument is written out because it cannot be deduced from a braced list. ap_
    // and am_ are the whole argument set stepped up and down, not the angle ap, which sits at
    // index 5.
    const auto fp = rotation_partials_for_elements<double>({ap_[0], ap_[1], 0.0}, ap_[3], ap_[4], ap_[5]);
    const auto fm = rotation_partials_for_elements<double>({am_[0], am_[1], 0.0}, am_[3], am_[4], am_[5]);
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(jr[r].grad(c), (fp[r] - fm[r]) / (2 * h), 1e-8);
  }
}

}  // namespace
}  // namespace korvanis::coords
