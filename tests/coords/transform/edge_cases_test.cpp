// The rules of single transforms, batches and the propagation entry: identity,
// the plain path's identity Jacobian, the degree interface, the cache's SPK
// rule, and the order in which failures are reported.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "coords/element_domain.h"
#include "coords/elements.h"
#include "coords/transform.h"
#include "kernels/spk.h"
#include "sample_kernel.h"
#include "text/fault.h"

namespace korvanis::coords {
namespace {

using kernels::GmTable;
using R = Representation;
using testing::de405;
using testing::kEpoch;

// Built from the same two factors as the entry in sun_gm, so that a conversion called directly
// with it can be compared exactly with one that takes its GM from the table.
constexpr double kMuSun = 1.3271244001798698e11 * kernels::kGmScaleAuDay;

// The Sun's GM only.
const GmTable& sun_gm() {
  // The static local is built once and lives to the end of the program, so the returned reference
  // stays valid in all tests.
  static const GmTable table(kernels::GmEntries{{10, 1.3271244001798698e11}}, kernels::kGmScaleAuDay);
  return table;
}

StateJacobian identity() {
  StateJacobian j{};
  // The matrix is row-major with six columns, so the diagonal entry (i, i) sits at i * 6 + i = i *
  // 7.
  for (int i = 0; i < 6; ++i) j[i * 7] = 1.0;
  return j;
}

// The angles are radians, as transform_coordinate_state and transform_coordinates_inner expect.
// Tests that hand this state to the single or batch entries have the same numbers read as degrees,
// which still makes a valid ellipse.
Coordinate keplerian(Origin origin = Origin::Sun) {
  Coordinate c;
  c.representation = R::Keplerian;
  c.t = time::Epoch::tdb(kEpoch);
  c.origin = origin;
  c.frame = Frame::EclipticJ2000;
  c.elements = {2.5, 0.15, 0.2, 1.1, 0.7, 2.9};  // radians
  return c;
}

StateCovariance diagonal(double v) {
  StateCovariance p{};
  for (int i = 0; i < 6; ++i) p[i * 7] = v;
  return p;
}

// Returning "ok" for a success turns an unexpected one into a readable text mismatch, instead of
// asking a successful result for its error.
std::string error_text(const auto& result) { return result ? "ok" : result.error().to_string(); }

TEST(TransformIdentity, ReturnsInputWithIdentityEvenForBareExtendedCovariance) {
  // Two things would fail if any work were done: asteroid 3 has no GM in the table, and the
  // extended covariance has no state block. Success therefore shows that the identity check comes
  // before both.
  Coordinate c = keplerian(Origin::asteroid(3));  // no GM: none is needed
  c.extended_covariance = ExtendedCovariance{};
  c.extended_covariance->cross[4] = 2.5;
  TransformCache cache(sun_gm(), nullptr);
  auto r = transform_coordinate_state(c, R::Keplerian, Frame::EclipticJ2000, Origin::asteroid(3), cache);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->coordinate, c);
  EXPECT_EQ(r->jacobian, identity());
  // The propagation entry's target is Cartesian, so the same input is no
  // identity there: the bare extended covariance is refused.
  auto inner = transform_coordinates_inner(c, Frame::EclipticJ2000, Origin::asteroid(3), cache);
  // Asteroid 3 has no GM either, so this message also fixes the order: the extended covariance is
  // checked before the GM is looked up.
  EXPECT_EQ(error_text(inner),
            "the coordinate carries an extended covariance (state\u2194parameter cross terms) but no 6\u00d76 state "
            "covariance to anchor it to");
  Coordinate cart = c;
  cart.representation = R::Cartesian;
  auto same = transform_coordinates_inner(cart, Frame::EclipticJ2000, Origin::asteroid(3), cache);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->coordinate, cart);
}

TEST(TransformIdentity, ItrfToItrfAtOneOriginIsACopy) {
  Coordinate c = keplerian();
  c.representation = R::Cartesian;
  // Rotations out of ITRF93 are refused elsewhere in these tests, so a success here means that no
  // rotation was attempted.
  c.frame = Frame::ITRF93;
  TransformCache cache(sun_gm(), nullptr);
  auto r = transform_coordinate_state(c, R::Cartesian, Frame::ITRF93, Origin::Sun, cache);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->coordinate, c);
}

TEST(TransformPlainPath, FrameChangeWithoutCovarianceHasIdentityJacobian) {
  Coordinate c = keplerian();
  c.representation = R::Cartesian;
  c.elements = {1.0, 0.5, 0.25, 0.001, 0.01, 0.002};
  TransformCache cache(sun_gm(), nullptr);
  for (Frame to : {Frame::ICRF, Frame::EclipticJ2000}) {
    // The input is given the opposite frame of the target, so both passes really rotate.
    c.frame = to == Frame::ICRF ? Frame::EclipticJ2000 : Frame::ICRF;
    auto r = transform_coordinates_inner(c, to, Origin::Sun, cache);
    ASSERT_TRUE(r);
    // The state has been rotated, yet the Jacobian is the identity. On an input without covariance
    // it must not be read as the derivative of the transform.
    EXPECT_EQ(r->jacobian, identity());
    EXPECT_NE(r->coordinate.elements, c.elements);
    EXPECT_EQ(r->coordinate.frame, to);
    EXPECT_FALSE(r->coordinate.covariance);
    // The two directions undo each other.
    auto back = transform_coordinates_inner(r->coordinate, c.frame, Origin::Sun, cache);
    ASSERT_TRUE(back);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(back->coordinate.elements[i], c.elements[i], 1e-15);
  }
}

// A linear map makes the cross block's image independent of the engine: the
// ecliptic rotation of a Cartesian state maps cross rows by the rotation.
TEST(TransformCovariance, CrossBlockOfARotationIsTheRotatedBlock) {
  Coordinate c = keplerian();
  c.representation = R::Cartesian;
  c.frame = Frame::ICRF;
  c.elements = {1.0, 0.5, 0.25, 0.001, 0.01, 0.002};
  // The cross block needs a state covariance beside it, or the transform is refused. Equal
  // variances also make the state block easy to predict further down.
  c.covariance = diagonal(1e-12);
  ExtendedCovariance x;
  // The cross block has six rows, one per state element, and three columns, one per parameter,
  // stored as row * 3 + column. Distinct values make a swapped row or column visible.
  for (int i = 0; i < 18; ++i) x.cross[i] = 1e-15 * (i + 1);
  x.params = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  c.extended_covariance = x;
  TransformCache cache(sun_gm(), nullptr);
  auto r = transform_coordinate_state(c, R::Cartesian, Frame::EclipticJ2000, Origin::Sun, cache);
  ASSERT_TRUE(r);
  const double ce = kCosObliquity, se = kSinObliquity;
  const auto& got = r->coordinate.extended_covariance;
  ASSERT_TRUE(got);
  // Position rows start at 0 and velocity rows at 3, and both triples turn the same way about the
  // x axis, which leaves their first row alone. For base 0 and k 0, y is 4e-15 and z is 7e-15, so
  // the second row becomes ce * 4e-15 + se * 7e-15.
  for (int base : {0, 3}) {
    for (int k = 0; k < 3; ++k) {
      const double y = x.cross[(base + 1) * 3 + k], z = x.cross[(base + 2) * 3 + k];
      EXPECT_DOUBLE_EQ(got->cross[base * 3 + k], x.cross[base * 3 + k]);
      EXPECT_NEAR(got->cross[(base + 1) * 3 + k], ce * y + se * z, 1e-30);
      EXPECT_NEAR(got->cross[(base + 2) * 3 + k], -se * y + ce * z, 1e-30);
    }
  }
  EXPECT_EQ(got->params, x.params);
  // The state block of the same map: rotated variances, still symmetric.
  const auto& p = *r->coordinate.covariance;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(p[i * 6 + j], i == j ? 1e-12 : 0.0, 1e-27);
}

TEST(TransformCovariance, JointMapKeepsParameterBlockAndMirrorsCross) {
  StateJacobian j{};
  // A dense matrix that is not symmetric, so that using its transpose by mistake would change the
  // products.
  for (int i = 0; i < 36; ++i) j[i] = 0.1 * (i % 7) - 0.2;
  std::array<double, 81> joint{};
  for (int i = 0; i < 9; ++i)
    for (int k = 0; k < 9; ++k) joint[i * 9 + k] = (i == k ? 2.0 : 0.1) + 0.01 * (i + k);
  // The joint matrix is 9 by 9, with state rows 0 to 5 and parameter rows 6 to 8. Only the state
  // is mapped, so the parameter block has to come out bit for bit.
  const auto out = transform_extended_covariance(j, joint);
  for (int a = 6; a < 9; ++a)
    for (int b = 6; b < 9; ++b) EXPECT_EQ(out[a * 9 + b], joint[a * 9 + b]);
  for (int i = 0; i < 6; ++i)
    for (int k = 6; k < 9; ++k) {
      double want = 0.0;
      // The cross block is multiplied by J once, from the left, while the state block takes J on
      // both sides.
      for (int m = 0; m < 6; ++m) want += j[i * 6 + m] * joint[m * 9 + k];
      EXPECT_NEAR(out[i * 9 + k], want, 1e-14);
      // The mirrored entry is compared exactly: a small asymmetry between the two triangles would
      // already break the rule that a covariance is symmetric.
      EXPECT_EQ(out[k * 9 + i], out[i * 9 + k]);
    }
}

TEST(TransformCovariance, KeplerianCovarianceSurvivesCartesianAndBack) {
  Coordinate c = keplerian();
  StateCovariance p{};
  const double sig[6] = {1e-7, 1e-8, 1e-7, 1e-6, 1e-6, 1e-5};
  // A common correlation of 0.2 keeps the matrix positive definite and fills the off-diagonal
  // terms, so the round trip tests those as well.
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) p[i * 6 + k] = sig[i] * sig[k] * (i == k ? 1.0 : 0.2);
  c.covariance = p;
  TransformCache cache(sun_gm(), nullptr);
  auto cart = transform_coordinate_state(c, R::Cartesian, Frame::ICRF, Origin::Sun, cache);
  ASSERT_TRUE(cart);
  // The way out also goes to ICRF, so coming back has to undo both the rotation and the element
  // conversion.
  auto back = transform_coordinate_state(cart->coordinate, R::Keplerian, Frame::EclipticJ2000, Origin::Sun, cache);
  ASSERT_TRUE(back);
  // The Cartesian covariance holds var(e) 1e6 times below its largest terms (the
  // mean anomaly's), so rounding there leaves a few 1e-11 of it on the way back.
  for (int i = 0; i < 36; ++i)
    EXPECT_NEAR((*back->coordinate.covariance)[i], p[i], 3e-11 * std::sqrt(p[(i / 6) * 7] * p[(i % 6) * 7])) << i;
}

TEST(TransformDegrees, AnglesScaleAndTimeOfPeriapsisDoesNot) {
  Coordinate c = keplerian();
  c.representation = R::Cometary;
  // In the cometary set the indices 2 to 4 are angles, while index 5 is a date. Scaling it like an
  // angle would turn 60123.25 into about 1049.
  c.elements = {1.2, 0.4, 90.0, 10.0, 20.0, 60123.25};
  c.covariance = diagonal(4.0);
  c.extended_covariance = ExtendedCovariance{};
  c.extended_covariance->cross.fill(1.0);
  c.extended_covariance->params.fill(3.0);
  const Coordinate rad = orbit_elements_to_radians(c);
  EXPECT_EQ(rad.elements[2], 1.5707963267948966);
  EXPECT_EQ(rad.elements[5], 60123.25);
  EXPECT_EQ(rad.elements[0], 1.2);
  // A variance carries its element's factor twice, once for the row and once for the column.
  EXPECT_EQ((*rad.covariance)[2 * 7], 4.0 * kDegToRad * kDegToRad);
  EXPECT_EQ((*rad.covariance)[2 * 6 + 5], 0.0);
  EXPECT_EQ((*rad.covariance)[5 * 7], 4.0);
  // Each cross row scales with its element, once: q, e and the time of periapsis not at all.
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(rad.extended_covariance->cross[i * 3 + k], i >= 2 && i <= 4 ? kDegToRad : 1.0) << i << " " << k;
  EXPECT_EQ(rad.extended_covariance->params, c.extended_covariance->params);
  // The way back to degrees is exact for this value: 90 becomes the double nearest to pi / 2 and
  // returns as 90.
  EXPECT_EQ(orbit_elements_to_degrees(rad).elements[2], 90.0);
  // Cartesian passes unchanged.
  Coordinate cart = c;
  cart.representation = R::Cartesian;
  EXPECT_EQ(orbit_elements_to_radians(cart), cart);
}

TEST(TransformDegrees, AngularIndicesOfEachRepresentation) {
  StateCovariance ones;
  ones.fill(1.0);
  const struct {
    R r;
    std::array<double, 6> s;
  } cases[] = {{R::Cartesian, {1, 1, 1, 1, 1, 1}},
               {R::Keplerian, {1, 1, 2, 2, 2, 2}},
               {R::Cometary, {1, 1, 2, 2, 2, 1}},
               {R::Spherical, {1, 2, 2, 1, 2, 2}}};
  for (const auto& k : cases) {
    // With a factor of 2 on a matrix of ones, an entry shows how many of its two indices are
    // angular: 1 for none, 2 for one and 4 for both. For Keplerian elements, [0][0] is 1, [0][2]
    // is 2 and [2][3] is 4.
    const auto out = scale_covariance_angles(ones, angular_indices(k.r), 2.0);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) EXPECT_EQ(out[i * 6 + j], k.s[i] * k.s[j]) << debug(k.r);
  }
  // Index 2 is valid, so the fault comes from 6, the first index past the six elements.
  const std::size_t bad[] = {2, 6};
  EXPECT_THROW(scale_covariance_angles(ones, bad, 2.0), InternalFault);
}

TEST(TransformCache, SpkOnlyWhenSomeOriginDiffers) {
  Coordinate a = keplerian(), b = keplerian();
  std::vector<Coordinate> same{a, b};
  // All inputs already sit at the target origin, so the cache is built without kernels although a
  // set was passed in.
  EXPECT_EQ(transform_cache_for(sun_gm(), de405(), same, Origin::Sun).spk, nullptr);
  b.origin = Origin::asteroid(7);
  std::vector<Coordinate> mixed{a, b};
  EXPECT_EQ(transform_cache_for(sun_gm(), de405(), mixed, Origin::Sun).spk, &de405());
  // The second input matches the target now, but the first is at the Sun. One differing origin is
  // enough, wherever it stands in the batch.
  EXPECT_EQ(transform_cache_for(sun_gm(), de405(), mixed, Origin::asteroid(7)).spk, &de405());
  // Asteroid numbers and observatory codes take part in equality.
  EXPECT_TRUE(same_origin(Origin::observatory("F51"), Origin::observatory("F51")));
  EXPECT_FALSE(same_origin(Origin::observatory("F51"), Origin::observatory("F52")));
  EXPECT_FALSE(same_origin(Origin::asteroid(1), Origin::asteroid(2)));
}

TEST(TransformBatch, FailureAtThirdElementNamesIndexTwo) {
  // The failing element sits between good ones, so the index must be its position in the input,
  // counted from zero.
  std::vector<Coordinate> in{keplerian(), keplerian(), keplerian(Origin::asteroid(3)), keplerian()};
  auto r = transform_coordinates_batch(sun_gm(), de405(), in, R::Keplerian, Frame::ICRF, Origin::Sun);
  ASSERT_FALSE(r);
  const auto* element = std::get_if<TransformError::Element>(&r.error().kind);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->index, 2u);
  EXPECT_EQ(r.error().to_string(),
            "batch element 2 failed to transform: No gravitational parameter found for origin Asteroid(3)");
  // The element is replaced by one that has a GM but an unsupported frame, so the same index now
  // carries a different cause.
  in[2] = keplerian();
  in[2].representation = R::Cartesian;
  in[2].frame = Frame::Galactic;
  r = transform_coordinates_batch(sun_gm(), de405(), in, R::Keplerian, Frame::ICRF, Origin::Sun);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "batch element 2 failed to transform: Unsupported frame rotation: Galactic \u2192 ICRF");
}

TEST(TransformBatch, OutputsInInputOrderInDegrees) {
  std::vector<Coordinate> in;
  // The inclinations differ per element, which makes a swapped output order visible.
  for (double inc : {10.0, 20.0, 30.0}) {
    Coordinate c = keplerian();
    c.elements = {2.5, 0.1, inc, 40.0, 50.0, 60.0};
    in.push_back(c);
  }
  auto r = transform_coordinates_batch(sun_gm(), de405(), in, R::Cometary, Frame::EclipticJ2000, Origin::Sun);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR((*r)[k].elements[2], in[k].elements[2], 1e-12);
    EXPECT_NEAR((*r)[k].elements[3], 40.0, 1e-12);
    // The periapsis distance is a (1 - e) = 2.5 * 0.9 = 2.25. It needs no angle scaling, unlike
    // the elements checked above it.
    EXPECT_NEAR((*r)[k].elements[0], 2.5 * 0.9, 1e-14);
  }
}

TEST(TransformFailures, ReportedInTheOrderOfTheSteps) {
  // Most inputs here break more than one rule, and the expected text tells which check runs first.
  // When adding a case, give it a later fault as well as the one expected; otherwise it says
  // nothing about order.
  const struct {
    const char* what;
    Coordinate c;
    R r;
    Frame f;
    Origin o;
    bool with_spk;
    std::string text;
  } cases[] = {
      {"missing SPK first", [] { auto c = keplerian(Origin::asteroid(3)); c.frame = Frame::ITRF93;
                                 // This input has three more faults behind the missing kernels: an
                                 // unsupported frame, a bare extended covariance and an origin
                                 // without GM.
                                 c.extended_covariance = ExtendedCovariance{}; return c; }(),
       R::Cartesian, Frame::ICRF, Origin::Earth, false,
       "Origin translation Asteroid(3) \u2192 Earth requires SPK data but none was provided"},
      {"extended without state", [] { auto c = keplerian(Origin::asteroid(3));
                                      // Asteroid 3 lacks a GM too, so this text shows the
                                      // covariance check running ahead of the GM lookup.
                                      c.extended_covariance = ExtendedCovariance{}; return c; }(),
       R::Cartesian, Frame::ICRF, Origin::asteroid(3), false,
       "the coordinate carries an extended covariance (state\u2194parameter cross terms) but no 6\u00d76 state "
       "covariance to anchor it to"},
      {"input GM even for a Cartesian target", keplerian(Origin::asteroid(3)), R::Cartesian, Frame::ICRF,
       Origin::asteroid(3), false, "No gravitational parameter found for origin Asteroid(3)"},
      {"input GM before target GM", keplerian(Origin::asteroid(3)), R::Cometary, Frame::ICRF, Origin::Earth, true,
       "No gravitational parameter found for origin Asteroid(3)"},
      {"target GM", [] { auto c = keplerian(Origin::Moon); c.representation = R::Cartesian; return c; }(),
       R::Keplerian, Frame::ICRF, Origin::Moon, false, "No gravitational parameter found for origin Moon"},
      {"frame before translation", [] { auto c = keplerian(); c.representation = R::Spherical;
                                        // The epoch, MJD 1000000, is far beyond the span of DE405,
                                        // so the translation would fail as well. Seeing the frame
                                        // error instead shows that the rotation is tried first.
                                        c.frame = Frame::ITRF93; c.t = time::Epoch::tdb(1e6); return c; }(),
       R::Cartesian, Frame::ICRF, Origin::Earth, true, "Unsupported frame rotation: ITRF93 \u2192 ICRF"},
      {"translation", keplerian(), R::Cartesian,
       Frame::ICRF, Origin::asteroid(5), true, "Translation error: SPK missing segment for target=2000005, center=10"},
      {"target frame", keplerian(), R::Cartesian, Frame::Galactic, Origin::Sun, false,
       "Unsupported frame rotation: EclipticJ2000 \u2192 Galactic"},
  };
  for (const auto& k : cases) {
    // A fresh cache per case keeps a remembered GM or translation from hiding a failure.
    TransformCache cache(sun_gm(), k.with_spk ? &de405() : nullptr);
    auto r = transform_coordinate_state(k.c, k.r, k.f, k.o, cache);
    EXPECT_EQ(error_text(r), k.text) << k.what;
  }
}

TEST(TransformFailures, KeplerianAtOriginWithoutGmFailsOnPropagationEntry) {
  TransformCache cache(sun_gm(), &de405());
  // Origin and frame already match the target. What remains is the change from Keplerian to
  // Cartesian, and that alone needs the GM.
  auto r = transform_coordinates_inner(keplerian(Origin::asteroid(3)), Frame::EclipticJ2000, Origin::asteroid(3),
                                       cache);
  EXPECT_EQ(error_text(r), "No gravitational parameter found for origin Asteroid(3)");
  Coordinate c = keplerian();
  c.representation = R::Cartesian;
  c.frame = Frame::ITRF93;
  // The origin changes as well and kernels are at hand, but the unsupported frame is still what
  // gets reported.
  r = transform_coordinates_inner(c, Frame::ICRF, Origin::SolarSystemBarycenter, cache);
  EXPECT_EQ(error_text(r), "Unsupported frame rotation: ITRF93 \u2192 ICRF");
}

// The propagation entry: heliocentric Keplerian with a covariance to the
// barycentre is the Keplerian position plus the Sun's barycentric state, and
// the translation adds nothing to the Jacobian.
TEST(TransformInner, HeliocentricKeplerianToBarycentricCartesian) {
  Coordinate c = keplerian();
  // Using ICRF on both sides removes the rotation, so the Jacobian compared at the end is that of
  // the element conversion alone.
  c.frame = Frame::ICRF;
  c.covariance = diagonal(1e-10);
  TransformCache cache(sun_gm(), &de405());
  auto r = transform_coordinates_inner(c, Frame::ICRF, Origin::SolarSystemBarycenter, cache);
  ASSERT_TRUE(r) << error_text(r);
  // No kernels are needed here, because the origin stays at the Sun. This run supplies the state
  // before translation.
  TransformCache local(sun_gm(), nullptr);
  auto helio = transform_coordinates_inner(c, Frame::ICRF, Origin::Sun, local);
  ASSERT_TRUE(helio);
  // Adding the Sun's state shifts the result by an amount that does not depend on the elements, so
  // its derivative is zero and both matrices must match exactly.
  EXPECT_EQ(r->jacobian, helio->jacobian);
  EXPECT_EQ(*r->coordinate.covariance, *helio->coordinate.covariance);
  auto sun = de405().state(10, 0, kEpoch);
  ASSERT_TRUE(sun);
  constexpr double au = 149597870.7;
  for (int i = 0; i < 6; ++i) {
    // The kernel gives km and km/s. Dividing by the AU gives AU and AU/s, and velocities take
    // another 86400 to become AU per day.
    const double s = (*sun)[i] / au * (i < 3 ? 1.0 : 86400.0);
    EXPECT_NEAR(r->coordinate.elements[i], helio->coordinate.elements[i] + s, i < 3 ? 1e-15 : 1e-17) << i;
  }
  EXPECT_EQ(r->coordinate.representation, R::Cartesian);
  EXPECT_EQ(r->coordinate.origin, Origin::SolarSystemBarycenter);
  // J is the Jacobian of the element conversion itself.
  KeplerianCoordinates<Jet6> k{c.t, {}, {}, {}, {}, {}, {}, c.frame, c.origin};
  // The pointers list the fields in the order of the elements array, so that index v means the
  // same element in the values, the derivatives and the Jacobian's columns.
  Jet6* slots[6] = {&k.a, &k.e, &k.i, &k.raan, &k.ap, &k.ma};
  // Seeds input v with derivative 1 in direction v, so that after the conversion the gradient of
  // an output holds its six partial derivatives.
  for (int v = 0; v < 6; ++v) *slots[v] = Jet6::variable(c.elements[v], v);
  auto cart = keplerian_to_cartesian(k, kMuSun);
  ASSERT_TRUE(cart);
  const Jet6* out[6] = {&cart->x, &cart->y, &cart->z, &cart->vx, &cart->vy, &cart->vz};
  // Row i belongs to output i and column j to element j. Equality is exact because both sides run
  // the same conversion on the same GM.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(r->jacobian[i * 6 + j], out[i]->grad()[j]);
}

// With GM 2 the state at (1, 0, 0) moving at (0, 2, 0) has zero energy
// exactly: e = 1, a = -inf. It has cometary elements but no Keplerian ones, and
// a state at rest has neither; every entry says so, on doubles and on jets.
TEST(TransformDomains, StatesWithoutElementsOfTheTargetSet) {
  // The scale of 1 keeps the GM at exactly 2. The energy v^2 / 2 - mu / r is then 2 - 2 = 0
  // without rounding, which a scaled GM would not guarantee.
  const GmTable gm(kernels::GmEntries{{10, 2.0}}, 1.0);
  Coordinate parabola;
  parabola.t = time::Epoch::tdb(kEpoch);
  parabola.elements = {1.0, 0.0, 0.0, 0.0, 2.0, 0.0};
  Coordinate still = parabola;
  // Only the velocity is zero; the position is an ordinary one. That is why the spherical
  // conversion still succeeds for this state.
  still.elements = {1.0, 0.5, 0.0, 0.0, 0.0, 0.0};
  const std::string no_keplerian =
      "the state has no Keplerian elements: e = 1.0 makes a parabola, which has no semi-major axis a; use the "
      "cometary set";
  struct Case {
    const Coordinate* in;
    R target;
    std::string text;  // empty: converts
  };
  const Case cases[] = {
      {&parabola, R::Keplerian, no_keplerian},
      {&parabola, R::Cometary, ""},
      {&still, R::Keplerian, "the state has no Keplerian elements: its velocity is zero (v = 0)"},
      {&still, R::Cometary, "the state has no Cometary elements: its velocity is zero (v = 0)"},
      {&still, R::Spherical, ""},
  };
  for (const Case& c : cases) {
    // A covariance sends the conversion through jets instead of plain doubles, and both paths have
    // to refuse the same states with the same words.
    for (bool with_covariance : {false, true}) {
      SCOPED_TRACE(debug(c.target) + (with_covariance ? " on jets" : " on doubles"));
      Coordinate in = *c.in;
      if (with_covariance) in.covariance = diagonal(1e-12);
      TransformCache cache(gm, nullptr);
      auto inner = transform_coordinate_state(in, c.target, Frame::ICRF, Origin::Sun, cache);
      // The single entry works in degrees, but these inputs are Cartesian and pass the degree step
      // unchanged, so both calls start from the same numbers.
      auto single = transform_coordinate_single(gm, de405(), in, c.target, Frame::ICRF, Origin::Sun);
      if (c.text.empty()) {
        ASSERT_TRUE(inner.has_value()) << inner.error().to_string();
        ASSERT_TRUE(single.has_value()) << single.error().to_string();
        continue;
      }
      ASSERT_FALSE(inner.has_value());
      EXPECT_EQ(inner.error().to_string(), c.text);
      // Callers can tell a state that has no such elements from other failures by this
      // alternative, without reading the text.
      EXPECT_TRUE(std::holds_alternative<TransformError::InvalidState>(inner.error().kind));
      ASSERT_FALSE(single.has_value());
      EXPECT_EQ(single.error().to_string(), c.text);
    }
  }
  auto comet = transform_coordinate_single(gm, de405(), parabola, R::Cometary, Frame::ICRF, Origin::Sun);
  EXPECT_EQ(comet->elements[0], 1.0);  // q = h^2 / (mu (1 + e)) = 4 / 4
  EXPECT_EQ(comet->elements[1], 1.0);
}

// The entries for outside callers refuse a given state before anything else,
// even for the identity; the batch names the index. Degrees are the interface's.
TEST(TransformDomains, GivenStatesAreRefusedByTheEntries) {
  Coordinate bad_utc = keplerian();
  // MJD 30000 falls in 1941, before the first UTC date that is accepted. The elements themselves
  // are fine.
  bad_utc.t = time::Epoch{30000.0, time::TimeScale::UTC};
  Coordinate eccentric = keplerian();
  eccentric.elements[1] = -0.5;
  Coordinate bare_cross = keplerian();
  bare_cross.extended_covariance = ExtendedCovariance{};
  // Entry 17 is row 5, column 2, since 5 * 3 + 2 = 17; the message names it that way.
  bare_cross.extended_covariance->cross[17] = std::nan("");
  const std::pair<Coordinate, std::string> cases[] = {
      {bad_utc, "invalid Keplerian state: epoch: date MJD 30000 (UTC) is before 1960-01-01, where UTC is undefined"},
      {eccentric, "invalid Keplerian state: e = -0.5 is negative"},
      // Before the extended covariance is found to lack its state block.
      {bare_cross, "invalid Keplerian state: non-gravitational cross-covariance entry [5][2] is NaN"},
  };
  for (const auto& [in, text] : cases) {
    // The target repeats the input's own representation, frame and origin, so this would be an
    // identity. The refusal shows that the entry checks the state before it considers copying it.
    auto single = transform_coordinate_single(sun_gm(), de405(), in, in.representation, in.frame, in.origin);
    ASSERT_FALSE(single.has_value()) << text;
    EXPECT_EQ(single.error().to_string(), text);
    // A valid element comes first, so the reported index 1 is the position of the bad one and not
    // a default.
    const std::vector<Coordinate> batch = {keplerian(), in};
    auto all = transform_coordinates_batch(sun_gm(), de405(), batch, R::Cartesian, Frame::ICRF, Origin::Sun);
    ASSERT_FALSE(all.has_value()) << text;
    EXPECT_EQ(all.error().to_string(), "batch element 1 failed to transform: " + text);
  }
}

// Elements a conversion produces are checked like given ones: rounding near the
// parabola can leave e below 1 with a negative a, which no conversion reads back.
TEST(TransformDomains, ResultElementsOutsideTheirDomain) {
  // The sign of a has to fit e: positive for an ellipse, negative for a hyperbola. The last row,
  // with a = -3, e = 1.2 and a negative mean anomaly, is a proper hyperbola, so it is expected to
  // give no error.
  const std::pair<std::array<double, 6>, std::string> cases[] = {
      {{-1e17, 0.9999999999999999, 0.1, 0.2, 0.3, 0.4},
       "the state has no Keplerian elements: a = -1e17 does not fit e = 0.9999999999999999: an ellipse (e < 1) "
       "has a > 0"},
      {{-std::numeric_limits<double>::infinity(), 1.0, 0.1, 0.2, 0.3, 0.4},
       "the state has no Keplerian elements: e = 1.0 makes a parabola, which has no semi-major axis a; use the "
       "cometary set"},
      {{2.0, 0.1, std::nan(""), 0.2, 0.3, 0.4}, "the state has no Keplerian elements: i (element 2) is NaN"},
      {{-3.0, 1.2, 0.1, 0.2, 0.3, -5.0}, ""},
  };
  for (const auto& [elements, text] : cases) {
    const auto error = result_elements_error(R::Keplerian, elements);
    // No error reads as an empty string here, which matches the empty text of the valid row.
    EXPECT_EQ(error.value_or(""), text);
  }
  EXPECT_EQ(result_elements_error(R::Cometary, {0.0, 1.0, 0, 0, 0, 60000.0}).value_or(""),
            "the state has no Cometary elements: q = 0.0 is not positive");
  // All zeros pass for a Cartesian result; the domain rules concern the element sets.
  EXPECT_FALSE(result_elements_error(R::Cartesian, {0, 0, 0, 0, 0, 0}).has_value());
}

TEST(TransformEpoch, OutputKeepsTheInputTimeScale) {
  Coordinate c = keplerian();
  // The change of origin to the Earth reads the kernels, which are keyed in TDB. The converted
  // time serves that lookup only, and the output must carry the original UTC epoch.
  c.t = time::Epoch{60000.0, time::TimeScale::UTC};
  TransformCache cache(sun_gm(), &de405());
  auto r = transform_coordinate_state(c, R::Cartesian, Frame::ICRF, Origin::Earth, cache);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->coordinate.t, c.t);
}

// Parabolic and nearly parabolic comets keep q, e and tp through Cartesian; an
// ordinary ellipse before periapsis comes back with its previous periapsis.
TEST(TransformCometary, NearParabolicRoundTripAndPreviousPeriapsisOfEllipses) {
  // The last column says how many periods earlier the returned periapsis lies. It is 0 for e =
  // 0.9999 and 1 - 1e-9 too: these are ellipses, but they keep the coming periapsis as a parabola
  // does.
  const struct {
    double q, e, periods_back;
  } cases[] = {{0.8, 1.0, 0}, {0.8, 1.0 - 1e-9, 0}, {0.8, 1.0 + 1e-9, 0}, {0.8, 0.9999, 0}, {0.8, 1.0001, 0},
               {2.0, 0.5, 1}, {1.0, 0.99, 1}};
  for (const auto& k : cases) {
    Coordinate c = keplerian();
    c.representation = R::Cometary;
    // Periapsis lies 30.25 days after the epoch, so an ordinary ellipse has a choice between this
    // passage and the one before.
    c.elements = {k.q, k.e, 60.0, 100.0, 200.0, kEpoch + 30.25};
    auto cart = transform_coordinate_single(sun_gm(), de405(), c, R::Cartesian, Frame::ICRF, Origin::Sun);
    ASSERT_TRUE(cart);
    auto back = transform_coordinate_single(sun_gm(), de405(), *cart, R::Cometary, Frame::EclipticJ2000, Origin::Sun);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->elements[0], k.q, 1e-12) << k.e;
    EXPECT_NEAR(back->elements[1], k.e, 1e-12) << k.e;
    for (int i = 2; i < 5; ++i) EXPECT_NEAR(back->elements[i], c.elements[i], 1e-10) << k.e << " " << i;
    // For e = 1 this divides by zero and gives infinity, and beyond 1 it is negative. Neither is
    // used, because those rows have periods_back 0 and skip the period formula.
    const double a = k.q / (1.0 - k.e);
    const double period = k.periods_back == 0 ? 0.0 : k.periods_back * 2 * M_PI * std::sqrt(a * a * a / kMuSun);
    // The tolerance grows with the period, since an error in a is multiplied into it. For q = 2
    // and e = 0.5, a is 4 AU and the period about 8 years or 2922 days, which allows about 3e-6
    // day.
    EXPECT_NEAR(back->elements[5], c.elements[5] - period, 1e-9 * std::max(1.0, period)) << k.e;
  }
}

}  // namespace
}  // namespace korvanis::coords
