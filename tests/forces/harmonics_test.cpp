// Spherical-harmonic gravity of a node: the J2 closed form, central differences
// of the potential written independently (normalised associated Legendre
// functions in latitude and longitude, long double), the body rotation and its
// cache, satellites, invariant faults, and the partials on every jet order.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coords/orientation.h"
#include "force_testing.h"
#include "forces/harmonics.h"
#include "kernels/gravity.h"
#include "text/fault.h"

namespace korvanis::forces {
namespace {

using namespace testing;
using kernels::GravityField;
using ld = long double;

// Kilometres per AU, kept in long double so that the reference values are converted with more
// digits than the double results they judge.
constexpr ld kAu = 149597870.7L;
// Kilometres and km³/s². These are the units a GravityField is given in throughout these tests,
// while positions and node GMs are in AU and days.
constexpr double kEarthRadius = 6378.137, kEarthGm = 398600.4415;

// Deterministic normalised coefficients for degrees 2..N, orders up to N, of
// magnitude about `size`·n^-2; C00 = 1 as in a real field.
std::shared_ptr<const GravityField> field_of(std::size_t degree, std::size_t order, double size, double seed,
                                             double radius = kEarthRadius, double gm = kEarthGm) {
  // Both arrays cover the full triangle up to `degree` even when `order` is smaller, so the
  // entries above the order limit exist and stay zero.
  std::vector<double> c(GravityField::triangle(degree), 0.0), s(c.size(), 0.0);
  c[0] = 1.0;
  // Degree 1 is skipped and stays zero. For size 1e-3 the degree-2 terms are at most 1e-3/4 =
  // 2.5e-4 and the degree-4 terms at most 6.25e-5.
  for (std::size_t n = 2; n <= degree; ++n)
    for (std::size_t m = 0; m <= std::min(n, order); ++m) {
      const double scale = size / static_cast<double>(n * n);
      c[GravityField::index(n, m)] = scale * std::sin(1.3 * n + 0.7 * m + seed);
      // An S coefficient of order 0 would multiply sin(0), so it is left at zero.
      if (m > 0) s[GravityField::index(n, m)] = scale * std::cos(2.1 * n - 0.4 * m + seed);
    }
  return std::make_shared<GravityField>("test field", degree, order, std::move(c), std::move(s), radius, gm);
}

// The potential (GM/R) Σ_{n=2..N} Σ_{m<=min(n,M)} (R/r)^{n+1} P̄_nm(sin φ)
// (C̄_nm cos mλ + S̄_nm sin mλ) in AU²/day² at a body-fixed position in AU, from
// the normalised coefficients, with P̄_nm = √((2 − δ_m0)(2n + 1)(n − m)!/(n + m)!)·P_nm
// and P_nm the associated Legendre functions without the Condon-Shortley phase.
ld potential(const GravityField& f, std::size_t degree, std::size_t order, const std::array<ld, 3>& p) {
  const ld r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  // x is sin φ, the argument of the Legendre functions. The positive root is right for cos φ
  // because latitude stays within ±90°.
  const ld x = p[2] / r, cphi = std::sqrt(1 - x * x), lambda = std::atan2(p[1], p[0]);
  // The radius goes from km to AU and GM from km³/s² to AU³/day², hence 86400² over the cube of
  // the AU.
  const ld radius = f.radius / kAu, gm = f.gm * 86400.0L * 86400.0L / (kAu * kAu * kAu);
  ld sum = 0;
  for (std::size_t m = 0; m <= std::min(degree, order); ++m) {
    // P_mm, then upward in n.
    ld pmm = 1;
    // Gives P_mm = 1·3·…·(2m − 1)·cos^m φ, for instance 3cos²φ for m = 2. For m = 0 the loop is
    // empty and P_00 = 1.
    for (std::size_t k = 1; k <= m; ++k) pmm *= (2 * k - 1) * cphi;
    ld prev2 = 0, prev = pmm;
    for (std::size_t n = m; n <= degree; ++n) {
      ld pnm;
      if (n == m) {
        pnm = pmm;
      } else if (n == m + 1) {
        pnm = (2 * m + 1) * x * pmm;
      } else {
        // Three-term recurrence in n at fixed m. For m = 0, n = 2, with prev = x and prev2 = 1, it
        // gives (3x·x − 1)/2, the familiar P_2.
        pnm = ((2 * n - 1) * x * prev - (n + m - 1) * prev2) / static_cast<ld>(n - m);
      }
      // prev already starts as P_mm, so shifting begins at n = m + 1. At n = m + 2 the recurrence
      // then finds P_mm in prev2 and P_{m+1,m} in prev.
      if (n > m) {
        prev2 = prev;
        prev = pnm;
      }
      // Degrees 0 and 1 are computed only because the recurrence needs them. They are left out of
      // the sum, so C00 = 1 contributes nothing here. The skip has to come after the shift above,
      // or the higher degrees would start from stale values.
      if (n < 2) continue;
      ld ratio = 1;  // (n − m)!/(n + m)!
      // Dividing by the factors n − m + 1 to n + m avoids forming whole factorials. For n = 3, m =
      // 1 it divides by 3 and 4, giving 2!/4! = 1/12; for m = 0 the range is empty and the ratio
      // stays 1.
      for (std::size_t k = n - m + 1; k <= n + m; ++k) ratio /= k;
      const ld norm = std::sqrt((m == 0 ? 1 : 2) * (2 * n + 1) * ratio);
      const std::size_t i = GravityField::index(n, m);
      sum += std::pow(radius / r, static_cast<ld>(n + 1)) * norm * pnm *
             (f.cnm[i] * std::cos(m * lambda) + f.snm[i] * std::sin(m * lambda));
    }
  }
  return gm / radius * sum;
}

// ∇U by central differences with one Richardson step, in long double.
Vec3<double> potential_gradient(const GravityField& f, std::size_t degree, std::size_t order, const Vec3<double>& p) {
  // The step is a thousandth of the distance from the body's centre, so its relative size is the
  // same for each offset. The casts come before the products so that the squares are formed in
  // long double.
  const ld h = 1e-3L * std::sqrt(static_cast<ld>(p[0]) * p[0] + static_cast<ld>(p[1]) * p[1] +
                                 static_cast<ld>(p[2]) * p[2]);
  Vec3<double> g;
  for (int i = 0; i < 3; ++i) {
    // Only coordinate i is moved, by +step in a and −step in b. The lambda is called with two step
    // lengths to build the extrapolation below.
    const auto diff = [&](ld step) {
      std::array<ld, 3> a{p[0], p[1], p[2]}, b = a;
      a[i] += step;
      b[i] -= step;
      return (potential(f, degree, order, a) - potential(f, degree, order, b)) / (2 * step);
    };
    // The error of a central difference starts with a term in h². Halving the step quarters that
    // term, so (4·D(h/2) − D(h))/3 cancels it and leaves an error of order h⁴. Rounding to double
    // happens only here.
    g[i] = static_cast<double>((4 * diff(h / 2) - diff(h)) / 3);
  }
  return g;
}

// The GM is in AU³/day² and applies to the node's central term only; the field brings its own GM.
// Passing 0 therefore isolates the harmonics. The name matters too, since the expected fault
// messages quote it.
PerturberNode node_of(std::optional<HarmonicsModel> model, double gm, std::uint64_t slot) {
  PerturberNode n;
  n.name = "Test body";
  n.gm = gm;
  n.state_slot = slot;
  n.harmonics = std::move(model);
  return n;
}

// Degree and order are stored without being checked against the field, and the field may be null.
// The fault test relies on this to build broken models. The default pole is the z axis.
FixedPole fixed_pole_model(std::shared_ptr<const GravityField> field, std::uint64_t degree, std::uint64_t order,
                           Vec3<double> pole = {0, 0, 1}) {
  FixedPole p;
  p.pole = pole;
  p.field = std::move(field);
  p.degree = degree;
  p.order_limit = order;
  return p;
}

// The frame is a parameter because the fault test needs one for which the orientation cannot be
// obtained; the other tests keep ICRF.
BodyRotation earth_rotation(std::shared_ptr<const GravityField> field, std::uint64_t degree, std::uint64_t order,
                            coords::Frame frame = coords::Frame::ICRF) {
  BodyRotation b;
  b.frame = frame;
  b.body = coords::Origin::Earth;
  b.field = std::move(field);
  b.degree = degree;
  b.order_limit = order;
  return b;
}

// A perturber table with the node at slot 3 and its satellite at slot 4, and an
// integration origin elsewhere or, for the difference quotients (whose steps
// would otherwise be rounded at the size of an AU), next to the node.
struct Scene {
  // Slots that are not assigned stay at zero. The default origin is about 1.8 AU from the node.
  std::array<Vec3<double>, kMaxStateSlots> positions{};
  Vec3<double> origin{0.21, -0.83, 0.047};
  explicit Scene(bool origin_near_node = false) {
    positions[3] = {-0.17, 0.97, 0.02};
    positions[4] = {-0.1675, 0.9712, 0.0203};
    // This puts the origin about 2.3e-4 AU from the node. The difference quotients move the object
    // by roughly 1e-8 AU, and coordinates near 1 AU are rounded at about 1e-16, which would leave
    // relative errors near 1e-8, well above the 1e-10 tolerance.
    if (origin_near_node) origin = {-0.1701, 0.9702, 0.01995};
  }
  // The object's position relative to the origin for a body-centred offset d,
  // and the offset the code will form from it.
  Vec3<double> object_at(const Vec3<double>& d, std::size_t slot = 3) const {
    // The slot must be the one the evaluated node uses, otherwise the object sits at an offset
    // from the wrong body.
    const Vec3<double>& b = positions[slot];
    return {b[0] - origin[0] + d[0], b[1] - origin[1] + d[1], b[2] - origin[2] + d[2]};
  }
  Vec3<double> offset(const Vec3<double>& r, std::size_t slot = 3) const {
    const Vec3<double>& b = positions[slot];
    // Forms node minus origin first and subtracts it from r, so the result carries the rounding of
    // object_at and differs slightly from the d passed there. References have to be evaluated at
    // this offset: rounding near 1 AU is about 4e-12 of an offset of 5e-5 AU, far more than the
    // 1e-14 allowed in the J2 test.
    const Vec3<double> q{b[0] - origin[0], b[1] - origin[1], b[2] - origin[2]};
    return {r[0] - q[0], r[1] - q[1], r[2] - q[2]};
  }
  template <class S>
  Vec3<S> eval(const PerturberNode& node, const Vec3<S>& r, HarmonicsRotationCache& cache, double t = 60000.25) const {
    Vec3<S> out;
    spherical_harmonics_acceleration(out, node, PerturberPositions(positions), r, origin, cache, t);
    return out;
  }
  template <class S>
  Vec3<S> eval(const PerturberNode& node, const Vec3<S>& r, double t = 60000.25) const {
    // A new cache for each call keeps the result independent of earlier evaluations, which makes
    // this overload the reference for the cache tests.
    HarmonicsRotationCache cache;
    return eval(node, r, cache, t);
  }
};

// Body-centred offsets (AU) from just above the surface to a few radii, at
// several latitudes, one close to the pole.
std::vector<Vec3<double>> offsets() {
  // About 4.26e-5 AU. The distances below run from 1.16 to 2.68 radii. The near-polar offset has
  // cos φ of about 0.045, so its longitude is still well defined.
  const double re = kEarthRadius / 149597870.7;
  return {{1.1 * re, 0.2 * re, 0.3 * re},   {-0.4 * re, 1.7 * re, -0.9 * re}, {0.05 * re, -0.03 * re, 1.3 * re},
          {-2.2 * re, -1.4 * re, 0.6 * re}, {0.7 * re, -0.8 * re, -1.9 * re}};
}

// A unit vector well away from the z axis, so that a rotation that is skipped or applied the wrong
// way round changes the result.
const Vec3<double> kTiltedPole{0.36943044260524016, -0.3564915313602838, 0.8581578736717949};

// The matrix is stored by rows and takes inertial components to body-fixed ones.
Vec3<double> rotate(const coords::Matrix3& q, const Vec3<double>& v) {
  return {q[0] * v[0] + q[1] * v[1] + q[2] * v[2], q[3] * v[0] + q[4] * v[1] + q[5] * v[2],
          q[6] * v[0] + q[7] * v[1] + q[8] * v[2]};
}
Vec3<double> rotate_back(const coords::Matrix3& q, const Vec3<double>& v) {
  // Uses the transpose, which is the inverse of a rotation matrix, so it undoes rotate().
  return {q[0] * v[0] + q[3] * v[1] + q[6] * v[2], q[1] * v[0] + q[4] * v[1] + q[7] * v[2],
          q[2] * v[0] + q[5] * v[1] + q[8] * v[2]};
}

TEST(Harmonics, J2ReproducesTheClosedForm) {
  const double j2 = 1.0826358e-3;
  const auto field = std::make_shared<GravityField>(GravityField::from_terms("J2", {{2, j2}}, kEarthRadius, kEarthGm));
  const ld radius = kEarthRadius / kAu, gm = kEarthGm * 86400.0L * 86400.0L / (kAu * kAu * kAu);
  // Acceleration in body-fixed axes with z along the pole. On the equator w = 0 and the pull gains
  // 1.5·J2·GM·R²/r⁴ inwards; on the polar axis w = 5, the factor 3 − w is −2, and the term points
  // outwards with twice that size.
  const auto closed_form = [&](const Vec3<double>& p) {
    const ld x = p[0], y = p[1], z = p[2], r2 = x * x + y * y + z * z, r = std::sqrt(r2);
    const ld f = -1.5L * j2 * gm * radius * radius / (r2 * r2 * r), w = 5 * z * z / r2;
    return Vec3<double>{static_cast<double>(f * x * (1 - w)), static_cast<double>(f * y * (1 - w)),
                        static_cast<double>(f * z * (3 - w))};
  };
  const Scene scene;
  for (const Vec3<double>& pole : {Vec3<double>{0, 0, 1}, kTiltedPole}) {
    const PerturberNode node = node_of(fixed_pole_model(field, 2, 0, pole), 0.0, 3);
    // The epoch differs from the one eval uses, which does not matter here: a J2 field is
    // symmetric about its pole, so only the direction of the pole counts.
    const auto q = coords::body_orientation_at(coords::BodyOrientationSpec::fixed_pole(pole), 0.0);
    ASSERT_TRUE(q.has_value());
    for (const Vec3<double>& d : offsets()) {
      const Vec3<double> r = scene.object_at(d);
      const Vec3<double> got = scene.eval(node, r);
      // The offset is turned into body axes, where the closed form holds, and the acceleration is
      // turned back to the axes of the result.
      const Vec3<double> want = rotate_back(*q, closed_form(rotate(*q, scene.offset(r))));
      EXPECT_LT(relative_error(got, want), 1e-14) << "pole z " << pole[2];
    }
  }
}

// Degree and order are those requested from the model and from the reference potential, and may be
// lower than what the field holds.
struct TesseralCase {
  std::string name;
  std::shared_ptr<const GravityField> field;
  std::size_t degree, order;
};

std::vector<TesseralCase> tesseral_cases() {
  // Only C21, S21 and C31 are non-zero besides C00, which leaves the order-one terms to be checked
  // without zonal terms covering an error in them.
  std::vector<double> c(GravityField::triangle(3), 0.0), s(c.size(), 0.0);
  c[0] = 1.0;
  c[GravityField::index(2, 1)] = 2.4e-4;
  s[GravityField::index(2, 1)] = -1.7e-4;
  c[GravityField::index(3, 1)] = 3.1e-4;
  const auto order_one = std::make_shared<GravityField>("order one", 3, 3, std::move(c), std::move(s), kEarthRadius,
                                                        kEarthGm);
  const auto full6 = field_of(6, 6, 1e-3, 0.3);
  return {{"order-one terms only", order_one, 3, 3},
          {"degree and order 6", full6, 6, 6},
          {"degree 6, order limit 2", full6, 6, 2},
          {"degree 4 of a degree-6 field", full6, 4, 4},
          {"degree and order 12 (working arrays on the heap)", field_of(12, 12, 1e-3, 1.1), 12, 12}};
}

TEST(Harmonics, FieldTermsAreTheGradientOfThePotential) {
  const Scene scene;
  for (const auto& c : tesseral_cases()) {
    SCOPED_TRACE(c.name);
    const PerturberNode node = node_of(fixed_pole_model(c.field, c.degree, c.order), 0.0, 3);
    for (const Vec3<double>& d : offsets()) {
      const Vec3<double> r = scene.object_at(d);
      const Vec3<double> got = scene.eval(node, r);
      // No rotation is applied to the reference, so this also requires that a pole along z leaves
      // the axes unchanged. With tesseral terms even a turn about the pole would show.
      const Vec3<double> want = potential_gradient(*c.field, c.degree, c.order, scene.offset(r));
      EXPECT_LT(relative_error(got, want), 1e-10);
    }
  }
}

// A node without harmonics gives exactly its central term and then each
// satellite's point mass, in list order.
TEST(Harmonics, WithoutModelCentralTermAndSatellitesInOrder) {
  const Scene scene;
  PerturberNode node = node_of(std::nullopt, 8.9e-10, 3);
  PerturberNode moon = node_of(std::nullopt, 1.09e-11, 4);
  PerturberNode far = node_of(std::nullopt, 3.3e-12, 7);
  // A local copy is needed because the second satellite uses slot 7, which the scene leaves at
  // zero. This is also why the function is called directly below instead of through scene.eval.
  std::array<Vec3<double>, kMaxStateSlots> positions = scene.positions;
  positions[7] = {-0.2, 0.95, 0.03};
  node.satellites = {moon, far};
  // The probe only carries the scalar type. For double, width_of is 0, so no columns are made and
  // seeded() returns the plain values.
  const auto check = [&](auto probe) {
    using S = decltype(probe);
    Inputs<3> in{scene.object_at(offsets()[1]), mixing_columns<3>(width_of<S>(), {1e-6, 1e-6, 1e-6}, 0.5)};
    const auto x = seeded<S>(in);
    const Vec3<S> r{x[0], x[1], x[2]};
    HarmonicsRotationCache cache;
    Vec3<S> got;
    spherical_harmonics_acceleration(got, node, PerturberPositions(positions), r, scene.origin, cache, 60000.0);
    Vec3<S> want{S(0.0), S(0.0), S(0.0)};
    // Node first, then the satellites in list order. Floating-point addition is not associative,
    // so another order could change the last bits that are compared below.
    for (std::size_t slot : {3, 4, 7}) {
      const PerturberNode& n = slot == 3 ? node : (slot == 4 ? moon : far);
      const Vec3<double> q{positions[slot][0] - scene.origin[0], positions[slot][1] - scene.origin[1],
                           positions[slot][2] - scene.origin[2]};
      const Vec3<S> t = jet_central_acceleration(Vec3<S>{r[0] - q[0], r[1] - q[1], r[2] - q[2]}, n.gm);
      want = {want[0] + t[0], want[1] + t[1], want[2] + t[2]};
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(same_bits(math::value_of(got[i]), math::value_of(want[i])));
      // Partials are allowed a relative difference of 1e-14. The 1e-30 keeps the tolerance above
      // zero where the expected partial is itself zero.
      if constexpr (!std::is_same_v<S, double>) {
        for (int j = 0; j < S::width; ++j)
          EXPECT_NEAR(got[i].grad(j), want[i].grad(j), 1e-14 * std::fabs(want[i].grad(j)) + 1e-30);
      }
    }
  };
  check(0.0);
  check(Jet1<6>());
  check(Jet2<6>());
}

TEST(Harmonics, BodyRotationFillsTheCacheAndRotatesTheField) {
  const Scene scene;
  const auto field = field_of(4, 4, 1e-3, 0.8);
  const PerturberNode node = node_of(earth_rotation(field, 4, 4), 0.0, 3);
  const double t = 60123.625;
  // The orientation is computed directly for the same epoch, so it serves both as the reference
  // for the acceleration and as the exact matrix expected in the cache.
  const auto q = coords::body_orientation_at(
      coords::BodyOrientationSpec::body(coords::Origin::Earth, coords::Frame::ICRF, nullptr), t);
  ASSERT_TRUE(q.has_value());
  for (const Vec3<double>& d : offsets()) {
    // Declared inside the loop so that each offset starts from an empty cache and fills slot 0
    // again.
    HarmonicsRotationCache cache;
    const Vec3<double> r = scene.object_at(d);
    const Vec3<double> got = scene.eval(node, r, cache, t);
    const Vec3<double> want = rotate_back(*q, potential_gradient(*field, 4, 4, rotate(*q, scene.offset(r))));
    EXPECT_LT(relative_error(got, want), 1e-10);
    // A fresh cache fills its first slot.
    const HarmonicsRotationSlot& slot = cache.slots[0];
    EXPECT_EQ(slot.epoch_key, std::bit_cast<std::uint64_t>(t));
    EXPECT_EQ(slot.node_slot, 3);
    EXPECT_EQ(slot.rotation, *q);
    // A node slot of −1 marks an entry that has not been filled.
    for (std::size_t k = 1; k < cache.slots.size(); ++k) EXPECT_EQ(cache.slots[k].node_slot, -1);
  }
}

// A slot holding this node's epoch is used as it stands, wherever it is: a
// rotation planted there is what the field is turned by. The same epoch under
// another node's slot is a miss, which evaluates the orientation into the next
// slot to fill.
TEST(Harmonics, CacheHitsNeedEpochAndNodeSlot) {
  const Scene scene;
  const auto field = field_of(4, 4, 1e-3, 0.8);
  const PerturberNode earth = node_of(earth_rotation(field, 4, 4), 0.0, 3);
  const PerturberNode tilted = node_of(fixed_pole_model(field, 4, 4, kTiltedPole), 0.0, 3);
  const double t = 60001.0;
  const Vec3<double> r = scene.object_at(offsets()[0]);
  const auto planted = coords::body_orientation_at(coords::BodyOrientationSpec::fixed_pole(kTiltedPole), t);
  ASSERT_TRUE(planted.has_value());

  HarmonicsRotationCache cache;
  // A reference into the cache, so the changes made through it below are seen by the next
  // evaluation. Index 9 shows that the lookup goes beyond the next slot to fill.
  HarmonicsRotationSlot& slot = cache.slots[9];
  // The planted matrix is deliberately not the Earth's. If the entry is used, the Earth node must
  // give exactly what the tilted fixed-pole node gives with the same field.
  slot = {std::bit_cast<std::uint64_t>(t), *planted, 3};
  const Vec3<double> hit = scene.eval(earth, r, cache, t);
  const Vec3<double> with_planted = scene.eval(tilted, r, t);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(hit[i], with_planted[i]));
  EXPECT_EQ(slot.rotation, *planted);

  // The epoch key still matches, so only the changed node slot can turn this entry into a miss.
  slot.node_slot = 5;
  const Vec3<double> miss = scene.eval(earth, r, cache, t);
  const Vec3<double> fresh = scene.eval(earth, r, t);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(miss[i], fresh[i]));
  // Nothing had been filled by an evaluation before, so the miss goes to slot 0 and the planted
  // entry stays as it was.
  EXPECT_EQ(cache.slots[0].node_slot, 3);
  EXPECT_NE(cache.slots[0].rotation, *planted);
  EXPECT_EQ(slot.node_slot, 5);
}

// Sixteen (epoch, node) pairs stay cached, whatever their epochs: the eight
// stages of a step are all hits on the next pass; a seventeenth pair replaces
// the one filled first.
TEST(Harmonics, CacheKeepsTheSixteenLatestPairs) {
  const Scene scene;
  const auto field = field_of(4, 4, 1e-3, 0.8);
  const PerturberNode earth = node_of(earth_rotation(field, 4, 4), 0.0, 3);
  const Vec3<double> r = scene.object_at(offsets()[0]);
  HarmonicsRotationCache cache;
  std::vector<double> epochs;
  for (int k = 0; k < 17; ++k) epochs.push_back(60512.3125 + 0.613 * k);
  for (int k = 0; k < 16; ++k) scene.eval(earth, r, cache, epochs[k]);
  // A snapshot between the two passes. Pairs are filled in order, so slot k must hold epoch k both
  // here and after the second pass.
  const HarmonicsRotationCache full = cache;
  for (int k = 0; k < 16; ++k) scene.eval(earth, r, cache, epochs[k]);
  for (std::size_t k = 0; k < cache.slots.size(); ++k) {
    EXPECT_EQ(cache.slots[k].epoch_key, full.slots[k].epoch_key);
    EXPECT_EQ(cache.slots[k].epoch_key, std::bit_cast<std::uint64_t>(epochs[k]));
  }
  // The seventeenth pair wraps round to slot 0 and overwrites the first epoch, while slot 1 keeps
  // the second.
  scene.eval(earth, r, cache, epochs[16]);
  EXPECT_EQ(cache.slots[0].epoch_key, std::bit_cast<std::uint64_t>(epochs[16]));
  EXPECT_EQ(cache.slots[1].epoch_key, std::bit_cast<std::uint64_t>(epochs[1]));
}

TEST(Harmonics, FixedPoleLeavesTheCacheAlone) {
  const Scene scene;
  const PerturberNode node = node_of(fixed_pole_model(field_of(4, 4, 1e-3, 0.8), 4, 4, kTiltedPole), 0.0, 3);
  HarmonicsRotationCache cache;
  // Recognisable contents, different in each slot, so that a write to a slot's key, matrix or node
  // number would show up in the comparison.
  for (std::size_t k = 0; k < cache.slots.size(); ++k) cache.slots[k] = {k * 977, {0.5 * k}, static_cast<int>(k)};
  const HarmonicsRotationCache before = cache;
  scene.eval(node, scene.object_at(offsets()[2]), cache, 60000.5);
  for (std::size_t k = 0; k < cache.slots.size(); ++k) {
    EXPECT_EQ(cache.slots[k].epoch_key, before.slots[k].epoch_key);
    EXPECT_EQ(cache.slots[k].rotation, before.slots[k].rotation);
    EXPECT_EQ(cache.slots[k].node_slot, before.slots[k].node_slot);
  }
}

// Below degree 2 nothing of the field is summed, yet the rotation is obtained
// and cached.
TEST(Harmonics, DegreeBelowTwoAddsNothingButCachesTheRotation) {
  const Scene scene;
  const double gm = 8.9e-10, t = 60002.0;
  const Vec3<double> r = scene.object_at(offsets()[3]);
  // Evaluated at eval's default epoch rather than t; a point mass at a given position does not
  // depend on the epoch.
  const Vec3<double> central = scene.eval(node_of(std::nullopt, gm, 3), r);
  for (std::uint64_t degree : {0u, 1u}) {
    HarmonicsRotationCache cache;
    const Vec3<double> got = scene.eval(node_of(earth_rotation(field_of(4, 4, 1e-3, 0.8), degree, degree), gm, 3), r,
                                        cache, t);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(got[i], central[i]));
    EXPECT_EQ(cache.slots[0].node_slot, 3);
  }
}

// Two harmonics nodes at one epoch each keep an entry of their own; results do
// not depend on the cache.
TEST(Harmonics, NodesSharingASlotGiveUnchangedResults) {
  const Scene scene;
  const auto field = field_of(4, 4, 1e-3, 0.8);
  const PerturberNode a = node_of(earth_rotation(field, 4, 4), 0.0, 3);
  BodyRotation moon_model = earth_rotation(field, 3, 3);
  moon_model.body = coords::Origin::Moon;
  const PerturberNode b = node_of(moon_model, 0.0, 4);
  const Vec3<double> ra = scene.object_at(offsets()[0], 3), rb = scene.object_at(offsets()[1], 4);
  HarmonicsRotationCache cache;
  // The Earth node is evaluated before and after the Moon node at one epoch. If the node slot were
  // not part of the key, one of them would be turned by the other's rotation.
  const Vec3<double> first = scene.eval(a, ra, cache);
  const Vec3<double> other = scene.eval(b, rb, cache);
  const Vec3<double> again = scene.eval(a, ra, cache);
  const Vec3<double> other_fresh = scene.eval(b, rb);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(same_bits(first[i], again[i]));
    EXPECT_TRUE(same_bits(other[i], other_fresh[i]));
  }
  EXPECT_EQ(cache.slots[0].node_slot, 3);
  EXPECT_EQ(cache.slots[1].node_slot, 4);
  // Three evaluations but only two fills: the repeated Earth evaluation was a hit and did not
  // advance the fill position.
  EXPECT_EQ(cache.next, 2u);
}

// Only InternalFault is caught, so another exception type still fails the test, and a call that
// returns normally gives a text that matches none of the expected messages.
std::string fault_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalFault& e) {
    return e.what();
  }
  return "no fault";
}

TEST(Harmonics, BrokenInvariantsAreFaults) {
  const Scene scene;
  const Vec3<double> r = scene.object_at(offsets()[0]);
  const auto field = field_of(4, 4, 1e-3, 0.8);
  // The node is captured by value because the returned function outlives the temporary passed in.
  // The scene and r are captured by reference and live until the test ends.
  const auto eval = [&](const PerturberNode& n) { return [&scene, &r, n] { scene.eval(n, r); }; };

  // The table has rows 0 to 31, so 32 is the first slot out of range.
  EXPECT_EQ(fault_text(eval(node_of(std::nullopt, 1e-10, 32))),
            "state slot 32 of perturber 'Test body' is beyond the 32 rows of the perturber-state table");
  PerturberNode with_satellite = node_of(std::nullopt, 1e-10, 3);
  with_satellite.satellites.push_back(node_of(std::nullopt, 1e-12, 40));
  with_satellite.satellites.back().name = "Moon";
  EXPECT_EQ(fault_text(eval(with_satellite)),
            "state slot 40 of perturber 'Moon' is beyond the 32 rows of the perturber-state table");
  EXPECT_EQ(fault_text(eval(node_of(fixed_pole_model(field, 5, 5), 1e-10, 3))),
            "harmonics degree 5 of perturber 'Test body' exceeds the degree 4 of its gravity field 'test field'");
  EXPECT_EQ(fault_text(eval(node_of(fixed_pole_model(nullptr, 2, 0), 1e-10, 3))),
            "harmonics model of perturber 'Test body' has no gravity field");
  // The orientation of the Earth is not available in this frame, and the evaluation must turn that
  // failure into a fault.
  EXPECT_EQ(fault_text(eval(node_of(earth_rotation(field, 4, 4, coords::Frame::ITRF93), 1e-10, 3))),
            "Harmonics rotation should never fail");
}

// An Earth-like node: its own GM, a degree-4 field turned by the Earth's
// rotation, and a satellite; and the same field alone (GM 0, no satellite),
// whose partials the central term would otherwise dwarf.
struct PartialsCase {
  std::string name;
  PerturberNode node;
};

std::vector<PartialsCase> partials_cases() {
  const auto field = field_of(4, 4, 1e-3, 0.8);
  // The GMs are those of the Earth and the Moon in AU³/day², with a ratio of about 0.0123.
  PerturberNode earth = node_of(earth_rotation(field, 4, 4), 8.887692445125634e-10, 3);
  earth.satellites.push_back(node_of(std::nullopt, 1.0931894624024351e-11, 4));
  return {{"earth with moon", earth},
          {"field alone", node_of(earth_rotation(field, 4, 4), 0.0, 3)},
          {"zonal field, tilted pole", node_of(fixed_pole_model(field_of(5, 0, 1e-3, 0.3), 5, 0, kTiltedPole), 0.0, 3)}};
}

Inputs<3> position_inputs(const Scene& scene, int width) {
  // A unit step of a jet variable moves the object by about 1e-6 AU, against a distance of about
  // 4.9e-5 AU from the centre. More than three variables is fine, since each one moves all three
  // coordinates in its own mixture.
  return {scene.object_at(offsets()[0]), mixing_columns<3>(width, {1e-6, 1e-6, 1e-6}, 1.7)};
}

TEST(Harmonics, PartialsMatchCentralDifferences) {
  const Scene scene(true);
  for (const auto& c : partials_cases()) {
    SCOPED_TRACE(c.name);
    const auto check = [&](auto probe) {
      using J = decltype(probe);
      // The step of 1e-2 in a variable shifts the position by about 1e-8 AU, small against the
      // distance over which the field changes.
      expect_gradients_match_differences<3, J>(
          position_inputs(scene, J::width),
          [&](const std::array<double, 3>& x) { return scene.eval(c.node, Vec3<double>{x[0], x[1], x[2]}); },
          [&](const std::array<J, 3>& x) { return scene.eval(c.node, Vec3<J>{x[0], x[1], x[2]}); }, 1e-2, 1e-10);
    };
    check(Jet1<6>());
    check(Jet1<16>());
  }
}

TEST(Harmonics, HigherPartialsMatchFirstOrderDifferences) {
  const Scene scene(true);
  for (const auto& c : partials_cases()) {
    SCOPED_TRACE(c.name);
    const auto check = [&](auto probe, auto first) {
      using J = decltype(probe);
      using J1 = decltype(first);
      // The tolerance is looser than for gradients because third partials come from second
      // differences divided by 4s², which magnifies rounding.
      expect_higher_partials_match_first_order<3, J, J1>(
          position_inputs(scene, J::width),
          [&](const std::array<J, 3>& x) { return scene.eval(c.node, Vec3<J>{x[0], x[1], x[2]}); },
          [&](const std::array<J1, 3>& x) { return scene.eval(c.node, Vec3<J1>{x[0], x[1], x[2]}); }, 1e-2, 1e-7);
    };
    // Jet1<6> is wide enough for a single variable; only one column is made here and the other
    // five partials are seeded with zero.
    check(Jet2<1>(), Jet1<6>());
    check(Jet2<6>(), Jet1<6>());
    check(Jet2<9>(), Jet1<9>());
    check(Jet3<6>(), Jet1<6>());
    check(Jet3<9>(), Jet1<9>());
  }
}

TEST(Harmonics, JetValuesEqualDoubleResultBitForBit) {
  const Scene scene;
  auto cases = partials_cases();
  cases.push_back(
      {"heap arrays", node_of(fixed_pole_model(field_of(12, 12, 1e-3, 1.1), 12, 12, kTiltedPole), 0.0, 3)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One double result serves as the reference for each jet type, since seeding changes the
    // partials but leaves the values equal to the base position.
    const Vec3<double> want = scene.eval(c.node, scene.object_at(offsets()[0]));
    for_each_jet_scalar([&](auto probe) {
      using J = decltype(probe);
      const auto x = seeded<J>(position_inputs(scene, J::width));
      expect_values_identical(scene.eval(c.node, Vec3<J>{x[0], x[1], x[2]}), want, "harmonics");
    });
  }
}

}  // namespace
}  // namespace korvanis::forces
