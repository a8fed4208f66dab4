/*
 * Checks how a flat COrbit record is turned into typed optional blocks, and the exact text with
 * which bad input is refused. Most tests start from blank(), write a few fields, call one decoder
 * and compare the outcome with a table row. A Decoded result has three outcomes: refused with a
 * message, accepted without a block, or accepted with one; the expect_ helpers at the top each
 * check one of them. Many rows carry several faults at once, so the expected message also fixes
 * the order of the checks.
 */
#include "capi/orbit_validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace korvanis::capi {
namespace {

using orbits::ParameterIdentity;

// Marks an optional double as unset. It compares unequal even to itself, so the tests look for it
// with isnan rather than EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A record with every optional block absent, as the library writes one.
COrbit blank() {
  // The memset comes first because it wipes the whole record. The fields assigned after it are
  // those that get an explicit unset marker instead of zero.
  COrbit r;
  std::memset(&r, 0, sizeof r);
  // Zero would not do here: a DT of 0.0 is a real value and makes the non-gravitational block
  // present.
  r.non_grav_dt = kNaN;
  r.non_grav_dt_variance = kNaN;
  // Tag 0 selects the HG model, so an unset system needs a negative tag.
  r.phot_system = -1;
  r.h_mag = kNaN;
  r.srp_amrat_variance = kNaN;
  return r;
}

// Compares the whole message, not a part of it. The ASSERT leaves only this helper, before error()
// is called on a result that holds a value; the calling test continues.
template <class T>
void expect_refused(const Decoded<T>& result, const std::string& text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), text);
}

// Two layers are tested: the outer has_value says the record was accepted, the inner one says
// whether a block was found. A refusal therefore fails here instead of passing as absent.
template <class T>
void expect_absent(const Decoded<T>& result) {
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->has_value());
}

// `result` must outlive the returned reference.
template <class T>
const T& expect_present(const Decoded<T>& result) {
  // Static storage keeps the fallback reference valid after return, so a failed check leaves the
  // caller with a default block instead of an empty optional.
  static const T none{};
  // Fatal gtest assertions need a function returning void, hence the non-fatal checks and the
  // explicit return below.
  EXPECT_TRUE(result.has_value()) << result.error();
  if (!result.has_value() || !result->has_value()) {
    ADD_FAILURE() << "block absent";
    return none;
  }
  // The first star unwraps the Decoded result, the second the optional inside it.
  return **result;
}

// A record cleared with memset alone differs from blank(): its DT of 0.0 counts as given. Its
// photometric tag 0 names a model, but h_mag 0 still means no photometry, so that block stays
// absent.
TEST(OrbitRecordsTest, ZeroFilledRecordCarriesOnlyANonGravBlock) {
  COrbit r;
  std::memset(&r, 0, sizeof r);
  const auto ng = decode_non_grav_block(r);
  ASSERT_TRUE(ng.has_value());
  // With all five g(r) constants at 0 the decoder substitutes 1, 1, 2, 0 and 0. They are spelled
  // out here, while most later cases rely on the defaults of the struct.
  EXPECT_EQ(*ng, (orbits::NonGravParams{.non_grav_dt = 0.0, .a1 = 0, .a2 = 0, .a3 = 0, .ng_alpha = 1.0,
                                         .ng_r0 = 1.0, .ng_m = 2.0, .ng_n = 0.0, .ng_k = 0.0}));
  expect_absent(decode_srp_block(r));
  expect_absent(decode_thrust_block(r));
  expect_absent(decode_photometry_block(r));
  expect_absent(assemble_wide_cross_covariance(r));
  EXPECT_FALSE(assemble_extended_covariance(r).has_value());
}

// The block exists when DT is finite, the DT variance is finite and positive, a coefficient is
// nonzero, or the covariance flag is set. An unusable variance is dropped without an error.
TEST(OrbitRecordsTest, NonGravBlock) {
  struct Case {
    const char* name;
    std::function<void(COrbit&)> set;
    // nullopt stands for no block. This decoder returns a plain optional, so there is no error
    // column.
    std::optional<orbits::NonGravParams> expected;
  };
  // For example, a2 = 1e-10 with a variance of -2 gives a block holding a2 and no variance. A flag
  // of 7 counts as set, and one nonzero g(r) constant is enough to keep the zeros beside it.
  const std::vector<Case> cases = {
      {"all unset", [](COrbit&) {}, std::nullopt},
      {"infinite DT is no DT", [](COrbit& r) { r.non_grav_dt = -kInf; }, std::nullopt},
      {"zero DT variance",
       [](COrbit& r) { r.non_grav_dt_variance = 0.0; }, std::nullopt},
      {"negative DT variance", [](COrbit& r) { r.non_grav_dt_variance = -1.0; }, std::nullopt},
      {"infinite DT variance", [](COrbit& r) { r.non_grav_dt_variance = kInf; }, std::nullopt},
      {"DT variance alone",
       [](COrbit& r) { r.non_grav_dt_variance = 0.25; },
       orbits::NonGravParams{.non_grav_dt_variance = 0.25}},
      {"DT 0 with everything else zero",
       [](COrbit& r) { r.non_grav_dt = 0.0; },
       orbits::NonGravParams{.non_grav_dt = 0.0}},
      {"A2 alone, ignored variance",
       [](COrbit& r) { r.a2 = 1e-10; r.non_grav_dt_variance = -2.0; },
       orbits::NonGravParams{.a2 = 1e-10}},
      {"covariance flag alone",
       [](COrbit& r) { r.has_non_grav_cov = 7; r.non_grav_cov[4] = 2.0; },
       orbits::NonGravParams{.covariance = orbits::Matrix3{0, 0, 0, 0, 2, 0, 0, 0, 0}}},
      {"g(r) constants copied with zeros",
       [](COrbit& r) { r.a1 = 1e-9; r.ng_alpha = 0.1112620426; r.ng_r0 = 2.808; r.ng_m = 2.15; r.ng_n = 5.093; },
       orbits::NonGravParams{.a1 = 1e-9, .ng_alpha = 0.1112620426, .ng_r0 = 2.808, .ng_m = 2.15, .ng_n = 5.093,
                             .ng_k = 0.0}},
      {"everything",
       [](COrbit& r) {
         r.non_grav_dt = 12.5;
         r.non_grav_dt_variance = 4.0;
         r.a1 = 1e-8;
         r.a2 = -2e-9;
         r.a3 = 3e-10;
         r.has_non_grav_cov = 1;
         // Writes 1 to 9 row by row. The matrix is deliberately unequal across its diagonal, so a
         // transposed copy would not match.
         for (int i = 0; i < 9; ++i) r.non_grav_cov[i] = i + 1.0;
       },
       orbits::NonGravParams{.covariance = orbits::Matrix3{1, 2, 3, 4, 5, 6, 7, 8, 9}, .non_grav_dt = 12.5,
                             .non_grav_dt_variance = 4.0, .a1 = 1e-8, .a2 = -2e-9, .a3 = 3e-10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps fields set by one row from reaching the next.
    COrbit r = blank();
    c.set(r);
    EXPECT_EQ(decode_non_grav_block(r), c.expected);
  }
}

// NaN never compares equal to 0: a NaN coefficient makes the block present, and
// a NaN g(r) constant keeps all five as given.
TEST(OrbitRecordsTest, NonGravNaNsCountAsSet) {
  COrbit r = blank();
  r.a3 = kNaN;
  // The other four constants are still 0 here, so this one value decides whether the defaults
  // replace them.
  r.ng_k = kNaN;
  const auto decoded = decode_non_grav_block(r);
  ASSERT_TRUE(decoded.has_value());
  // A comparison of whole structs would fail on the NaN members even when decoding is right, so
  // the fields are checked one by one.
  EXPECT_TRUE(std::isnan(decoded->a3));
  EXPECT_FALSE(decoded->non_grav_dt.has_value());
  // This would be 1.0 if the defaults had been substituted.
  EXPECT_EQ(decoded->ng_alpha, 0.0);
  EXPECT_EQ(decoded->ng_r0, 0.0);
  EXPECT_EQ(decoded->ng_m, 0.0);
  EXPECT_EQ(decoded->ng_n, 0.0);
  EXPECT_TRUE(std::isnan(decoded->ng_k));
}

// Clearing the flag while a value remains set is an error, not a way to switch the slot off. A NaN
// area-to-mass ratio counts as set; a variance that is NaN, zero or infinite does not.
constexpr const char* kSrpUnset =
    "has_srp = 0 but SRP fields (srp_amrat / srp_cr / srp_amrat_variance) are set — set has_srp = 1 to apply the "
    "SRP slot, or clear the fields";

// With the flag set, the checks run in the order ratio, coefficient, variance, and the first fault
// is the one reported.
TEST(OrbitRecordsTest, RadiationPressureBlock) {
  struct Case {
    // Any nonzero value turns the slot on; one row uses 2.
    std::uint8_t has_srp;
    double amrat, cr, variance;
    std::optional<orbits::SRPForceParams> expected;  // when accepted and present
    const char* error;  // nullptr: accepted
  };
  // Designated initializers must follow the declaration order of the struct, which is why the
  // variance comes first here and last in the parameters.
  const auto srp = [](double amrat, double cr, std::optional<double> v) {
    return orbits::SRPForceParams{.srp_amrat_variance = v, .srp_amrat = amrat, .srp_cr = cr};
  };
  // A variance of NaN, either zero or either infinity means no prior, 1e-6 is stored, and -1 is
  // refused. The row with ratio -0.0000001, coefficient NaN and variance -1 has three faults and
  // reports the ratio. Numbers in messages are plain decimals, so -0.0000001 is not written with
  // an exponent.
  const Case cases[] = {
      {0, 0.0, 0.0, kNaN, std::nullopt, nullptr},
      {0, 0.0, 0.0, 0.0, std::nullopt, nullptr},
      {0, -0.0, 0.0, -0.0, std::nullopt, nullptr},
      {0, 0.0, 0.0, -kInf, std::nullopt, nullptr},
      {0, kNaN, 0.0, kNaN, std::nullopt, kSrpUnset},
      {0, 0.0, 1.2, kNaN, std::nullopt, kSrpUnset},
      {0, 0.0, 0.0, 0.5, std::nullopt, kSrpUnset},
      {0, 0.0, 0.0, -0.5, std::nullopt, kSrpUnset},
      {1, 0.01, 1.3, kNaN, srp(0.01, 1.3, std::nullopt), nullptr},
      {2, 0.01, 1.3, 0.0, srp(0.01, 1.3, std::nullopt), nullptr},
      {1, 0.01, 1.3, -0.0, srp(0.01, 1.3, std::nullopt), nullptr},
      {1, 0.01, 1.3, -kInf, srp(0.01, 1.3, std::nullopt), nullptr},
      {1, 0.01, 1.3, kInf, srp(0.01, 1.3, std::nullopt), nullptr},
      {1, 0.01, 1.3, 1e-6, srp(0.01, 1.3, 1e-6), nullptr},
      {1, 0.01, 1.3, -1.0, std::nullopt,
       "srp_amrat_variance must be > 0 when set (AMRAT prior variance, (m^2/kg)^2); got -1 — use NaN or 0.0 (the "
       "zero-init default) for no prior"},
      {1, 0.0, 1.3, kNaN, std::nullopt, "srp_amrat must be finite and > 0 (area-to-mass ratio, m^2/kg); got 0"},
      {1, kInf, 1.3, kNaN, std::nullopt, "srp_amrat must be finite and > 0 (area-to-mass ratio, m^2/kg); got inf"},
      {1, -0.0000001, kNaN, -1.0, std::nullopt,
       "srp_amrat must be finite and > 0 (area-to-mass ratio, m^2/kg); got -0.0000001"},
      {1, 0.01, kNaN, -1.0, std::nullopt,
       "srp_cr must be finite and > 0 (radiation-pressure coefficient); got NaN"},
      {1, 0.01, -1.5, kNaN, std::nullopt,
       "srp_cr must be finite and > 0 (radiation-pressure coefficient); got -1.5"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The rows have no names, so the index identifies the one that failed.
    SCOPED_TRACE(i);
    COrbit r = blank();
    r.has_srp = c.has_srp;
    r.srp_amrat = c.amrat;
    r.srp_cr = c.cr;
    r.srp_amrat_variance = c.variance;
    const auto decoded = decode_srp_block(r);
    if (c.error) {
      expect_refused(decoded, c.error);
    } else {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      // Compares the optional itself, which covers both an absent block and its contents.
      EXPECT_EQ(*decoded, c.expected);
    }
  }
}

// Fills the angles and the direction whatever the law, so a test can tell which of them the
// decoder read. Law 0 uses the two angles, law 2 the direction, and law 1 neither.
CThrustArc c_arc(std::int32_t law, std::int32_t central_body) {
  CThrustArc a;
  std::memset(&a, 0, sizeof a);
  a.start_mjd_tdb = 60000.0;
  a.end_mjd_tdb = 60010.0;
  a.thrust_n = 0.09;
  a.mass_kg = 1200.0;
  // NaN means no specific impulse was given; the conversion test shows that infinity is treated
  // the same way.
  a.isp_s = kNaN;
  a.steering_law = law;
  a.alpha_rad = 0.25;
  a.beta_rad = -0.5;
  // The third component stays 0 from the memset. The vector has unit length: 0.36 + 0.64 = 1.
  a.direction[0] = 0.6;
  a.direction[1] = 0.8;
  a.sharpness = 24.0;
  a.central_body = central_body;
  return a;
}

TEST(OrbitRecordsTest, ThrustBlockConvertsArcsAndCopiesCorrections) {
  // One arc for each steering law and each kind of central body. Ids 10 and 399 are the Sun and
  // Earth, and 2000433 becomes asteroid 433 by taking off 2000000.
  CThrustArc arcs[3] = {c_arc(0, 10), c_arc(1, 399), c_arc(2, 2000433)};
  arcs[1].isp_s = 3100.0;
  arcs[2].isp_s = kInf;
  const double dv[2][3] = {{1e-7, 2e-7, 3e-7}, {4e-7, 5e-7, 6e-7}};
  const double cov[2][9] = {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {2, 0, 0, 0, 2, 0, 0, 0, 2}};
  COrbit r = blank();
  r.thrust_arcs = arcs;
  r.thrust_arcs_len = 3;
  r.dv_corrections = dv;
  r.dv_corrections_len = 2;
  r.correction_covariances = cov;
  r.correction_covariances_len = 2;
  const auto decoded = decode_thrust_block(r);
  const orbits::ThrustParams& p = expect_present(decoded);
  ASSERT_EQ(p.arcs.size(), 3u);
  // Comparing the whole arc also shows that sharpness is carried over.
  const orbits::ThrustArc first{.isp_s = std::nullopt, .steering = orbits::ConstantRTN{0.25, -0.5},
                                .central_body = coords::Origin::Sun, .start_mjd_tdb = 60000.0,
                                .end_mjd_tdb = 60010.0, .thrust_n = 0.09, .mass_kg = 1200.0, .sharpness = 24.0};
  EXPECT_EQ(p.arcs[0], first);
  EXPECT_EQ(p.arcs[1].steering, orbits::Steering(orbits::VelocityTangent{}));
  EXPECT_EQ(p.arcs[1].isp_s, 3100.0);
  EXPECT_EQ(p.arcs[1].central_body, coords::Origin::Earth);
  EXPECT_EQ(p.arcs[2].steering, orbits::Steering(orbits::InertialFixed{{0.6, 0.8, 0.0}}));
  EXPECT_FALSE(p.arcs[2].isp_s.has_value());
  EXPECT_EQ(p.arcs[2].central_body, coords::Origin::asteroid(433));
  EXPECT_EQ(p.dv_corrections, (std::vector<orbits::Vector3>{{1e-7, 2e-7, 3e-7}, {4e-7, 5e-7, 6e-7}}));
  // The second matrix has 2 on its diagonal and the first has 1, so this fails if the first row is
  // copied twice.
  EXPECT_EQ(p.correction_covariances[1], (orbits::Matrix3{2, 0, 0, 0, 2, 0, 0, 0, 2}));
}

// The checks run in a fixed order: null pointers with nonzero counts, corrections or covariances
// without arcs, unequal lengths, then the arcs in turn. Covariances may be left out altogether,
// but otherwise there must be one for each correction.
TEST(OrbitRecordsTest, ThrustBlockRules) {
  // Templates only: the loop copies them, because some cases edit an arc. Law 1 with the Sun is
  // valid, so only the fault a case adds can be reported.
  static CThrustArc arcs[3] = {c_arc(1, 10), c_arc(1, 10), c_arc(1, 10)};
  // All zeros will do, since these cases look at counts and pointers and not at the numbers.
  static const double dv[3][3] = {};
  static const double cov[3][9] = {};
  struct Case {
    const char* name;
    // The second argument is the arc array the record points at, which lets a case change a single
    // arc in place.
    std::function<void(COrbit&, CThrustArc*)> set;
    const char* error;  // nullptr: accepted
  };
  // Returns a setter that holds its own copies of the three counts. They must not exceed 3, the
  // number of rows in the arrays behind the pointers.
  const auto lens = [](std::size_t a, std::size_t d, std::size_t c) {
    return [=](COrbit& r, CThrustArc*) {
      r.thrust_arcs_len = a;
      r.dv_corrections_len = d;
      r.correction_covariances_len = c;
    };
  };
  // lens(0, 0, 1) breaks two rules, no arcs and lengths 1 against 0, and the arcs are reported
  // first. Arc numbers in messages start at 0. Asteroid ids are accepted strictly between 2000000
  // and 3000000, so both ends are refused.
  const std::vector<Case> cases = {
      {"three arcs, two corrections, no covariances", lens(3, 2, 0), nullptr},
      // The corrections against the arcs are checked when a propagation starts.
      {"more corrections than arcs", lens(1, 3, 3), nullptr},
      {"two corrections, one covariance", lens(3, 2, 1),
       "correction_covariances length (1) must match dv_corrections length (2)"},
      {"covariances without corrections", lens(2, 0, 2),
       "correction_covariances length (2) must match dv_corrections length (0)"},
      {"corrections without arcs", lens(0, 1, 0),
       "dv_corrections / correction_covariances supplied without any thrust_arcs"},
      {"covariances without arcs", lens(0, 0, 1),
       "dv_corrections / correction_covariances supplied without any thrust_arcs"},
      {"null arcs", [](COrbit& r, CThrustArc*) { r.thrust_arcs = nullptr; r.thrust_arcs_len = 4; },
       "thrust_arcs: non-zero length (4) with a null pointer"},
      {"null arcs before null corrections",
       [](COrbit& r, CThrustArc*) {
         r.thrust_arcs = nullptr;
         r.thrust_arcs_len = 1;
         // The correction count is still 3 from the loop, so this pointer is a second fault that
         // must not be the one reported.
         r.dv_corrections = nullptr;
       },
       "thrust_arcs: non-zero length (1) with a null pointer"},
      {"null corrections even without arcs",
       [](COrbit& r, CThrustArc*) { r.thrust_arcs_len = 0; r.dv_corrections = nullptr; r.dv_corrections_len = 2; },
       "dv_corrections: non-zero length (2) with a null pointer"},
      {"null covariances",
       [](COrbit& r, CThrustArc*) { r.correction_covariances = nullptr; r.correction_covariances_len = 1; },
       "correction_covariances: non-zero length (1) with a null pointer"},
      {"null pointers with zero counts",
       [](COrbit& r, CThrustArc*) {
         r.dv_corrections = nullptr;
         r.correction_covariances = nullptr;
         // A null pointer is legal once its count is 0. The three arcs remain, so the block is
         // still present.
         r.dv_corrections_len = r.correction_covariances_len = 0;
       },
       nullptr},
      {"unknown steering law", [](COrbit&, CThrustArc* a) { a[2].steering_law = 3; },
       "thrust arc 2: unknown steering_law tag 3"},
      {"negative steering law", [](COrbit&, CThrustArc* a) { a[1].steering_law = -1; },
       "thrust arc 1: unknown steering_law tag -1"},
      {"steering before central body",
       [](COrbit&, CThrustArc* a) { a[0].steering_law = 9; a[0].central_body = 3; },
       "thrust arc 0: unknown steering_law tag 9"},
      {"Earth-Moon barycentre", [](COrbit&, CThrustArc* a) { a[1].central_body = 3; },
       "thrust arc 1: unknown central_body NAIF id 3"},
      {"Mars itself", [](COrbit&, CThrustArc* a) { a[0].central_body = 499; },
       "thrust arc 0: unknown central_body NAIF id 499"},
      {"asteroid number 0", [](COrbit&, CThrustArc* a) { a[0].central_body = 2000000; },
       "thrust arc 0: unknown central_body NAIF id 2000000"},
      {"beyond the asteroid range", [](COrbit&, CThrustArc* a) { a[0].central_body = 3000000; },
       "thrust arc 0: unknown central_body NAIF id 3000000"},
      {"negative id", [](COrbit&, CThrustArc* a) { a[0].central_body = -10; },
       "thrust arc 0: unknown central_body NAIF id -10"},
      {"arc times and sharpness are not checked here",
       [](COrbit&, CThrustArc* a) { a[0].start_mjd_tdb = kNaN; a[1].sharpness = -1.0; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setters write through this copy, which keeps the shared templates unchanged for later rows.
    CThrustArc local[3] = {arcs[0], arcs[1], arcs[2]};
    COrbit r = blank();
    r.thrust_arcs = local;
    r.thrust_arcs_len = 3;
    r.dv_corrections = dv;
    r.dv_corrections_len = 3;
    r.correction_covariances = cov;
    r.correction_covariances_len = 3;
    // Must follow the assignments above, since a case overrides these valid defaults.
    c.set(r, local);
    const auto decoded = decode_thrust_block(r);
    if (c.error) {
      expect_refused(decoded, c.error);
    } else {
      const orbits::ThrustParams& p = expect_present(decoded);
      // The expected sizes come from the record after the setter ran, so accepted rows need no
      // separate size columns.
      EXPECT_EQ(p.arcs.size(), r.thrust_arcs_len);
      EXPECT_EQ(p.dv_corrections.size(), r.dv_corrections_len);
      EXPECT_EQ(p.correction_covariances.size(), r.correction_covariances_len);
    }
  }
  // Three null pointers with zero counts mean no thrust block rather than an error.
  COrbit none = blank();
  expect_absent(decode_thrust_block(none));
}

// Builds the full message for an unequal pair. Values are passed as text, so the number formatting
// is tested along with the wording; the entry above the diagonal is named first.
std::string phot_asym(const char* ij, const char* vij, const char* labels, const char* ji, const char* vji) {
  return std::string("photometric covariance is not symmetric: ") + ij + " = " + vij + " (" + labels + ") but " +
         ji + " = " + vji +
         ". It is a covariance over (H, slope1, slope2), and the orbit file formats store only its lower "
         "triangle, so an asymmetric matrix cannot round-trip — mirror the term you meant onto both sides.";
}

// Builds the message for a NaN or infinite entry, where the position is written as row and column
// and the labels name the two parameters.
std::string phot_nonfinite(const char* at, const char* labels, const char* value) {
  return std::string("photometric covariance entry ") + at + " (" + labels + ") is " + value +
         ", not a finite number. A non-finite entry contracts to a NaN sigma_V, which reads downstream as 'no "
         "photometric uncertainty was supplied' — supply the real variance, or set has_phot_covariance = 0.";
}

// A missing magnitude or an unknown system ends decoding before the covariance is looked at.
// Otherwise the covariance is read only if its flag is set, checked for non-finite entries and
// then for symmetry.
TEST(OrbitRecordsTest, PhotometryBlock) {
  struct Case {
    const char* name;
    std::function<void(COrbit&)> set;
    std::optional<orbits::PhotometricParams> expected;
    std::string error;  // empty: accepted
  };
  using orbits::PhotometricModel;
  // A valid matrix for cases to spoil. Entries are stored row by row, so element [i][j] is at 3 *
  // i + j and the diagonal is at 0, 4 and 8.
  const auto diag = [](COrbit& r) {
    r.has_phot_covariance = 1;
    r.phot_covariance[0] = 0.09;
    r.phot_covariance[4] = 0.01;
    r.phot_covariance[8] = 0.04;
  };
  // slope2 survives only for HG1G2; the other two models store 0 in its place, even when the
  // record holds 0.7 or 9.
  const std::vector<Case> cases = {
      {"HG", [](COrbit& r) { r.phot_system = 0; r.h_mag = 15.2; r.slope1 = 0.15; r.slope2 = 0.7; },
       orbits::PhotometricParams{.h = 15.2, .slope1 = 0.15, .slope2 = 0.0, .model = PhotometricModel::HG}, ""},
      {"HG1G2 keeps slope2", [](COrbit& r) { r.phot_system = 1; r.h_mag = 15.2; r.slope1 = 0.3; r.slope2 = 0.4; },
       orbits::PhotometricParams{.h = 15.2, .slope1 = 0.3, .slope2 = 0.4, .model = PhotometricModel::HG1G2}, ""},
      {"HG12 drops slope2", [](COrbit& r) { r.phot_system = 2; r.h_mag = -1.5; r.slope1 = 0.5; r.slope2 = 9.0; },
       orbits::PhotometricParams{.h = -1.5, .slope1 = 0.5, .slope2 = 0.0, .model = PhotometricModel::HG12}, ""},
      {"h 0 means none", [](COrbit& r) { r.phot_system = 0; r.h_mag = 0.0; r.has_phot_covariance = 1;
                                         // This NaN would be refused if the covariance were read,
                                         // so the quiet result shows that h_mag is tested first.
                                         r.phot_covariance[0] = kNaN; }, std::nullopt, ""},
      {"h -0 means none", [](COrbit& r) { r.phot_system = 1; r.h_mag = -0.0; }, std::nullopt, ""},
      {"h NaN means none", [](COrbit& r) { r.phot_system = 1; r.h_mag = kNaN; }, std::nullopt, ""},
      {"h inf means none", [](COrbit& r) { r.phot_system = 1; r.h_mag = kInf; }, std::nullopt, ""},
      {"system -1", [](COrbit& r) { r.phot_system = -1; r.h_mag = 15.2; }, std::nullopt, ""},
      {"system 7 is no photometry, no error",
       [](COrbit& r) { r.phot_system = 7; r.h_mag = 15.2; r.has_phot_covariance = 1; r.phot_covariance[1] = kInf; },
       std::nullopt, ""},
      {"system -2", [](COrbit& r) { r.phot_system = -2; r.h_mag = 15.2; }, std::nullopt, ""},
      {"covariance clear is not read",
       [](COrbit& r) { r.phot_system = 0; r.h_mag = 15.2; r.phot_covariance[3] = kNaN; },
       orbits::PhotometricParams{.h = 15.2, .model = PhotometricModel::HG}, ""},
      {"diagonal covariance", [&](COrbit& r) { r.phot_system = 0; r.h_mag = 15.2; diag(r); },
       orbits::PhotometricParams{.covariance = orbits::Matrix3{0.09, 0, 0, 0, 0.01, 0, 0, 0, 0.04}, .h = 15.2,
                                 .model = PhotometricModel::HG},
       ""},
      {"within 1e-12 relative",
       [&](COrbit& r) { r.phot_system = 1; r.h_mag = 15.2; diag(r); r.phot_covariance[1] = 1.0;
                        // A relative difference of 1e-13 passes the 1e-12 limit. Both values are
                        // stored as given, without averaging or mirroring.
                        r.phot_covariance[3] = 1.0 + 1e-13; },
       orbits::PhotometricParams{.covariance = orbits::Matrix3{0.09, 1.0, 0, 1.0 + 1e-13, 0.01, 0, 0, 0, 0.04},
                                 .h = 15.2, .model = PhotometricModel::HG1G2},
       ""},
      {"asymmetric beyond 1e-12",
       [&](COrbit& r) { r.phot_system = 1; r.h_mag = 15.2; diag(r); r.phot_covariance[1] = 1.0;
                        // Here the difference is 1e-9, a thousand times the limit, and the message
                        // prints enough digits to show it.
                        r.phot_covariance[3] = 1.0 + 1e-9; },
       std::nullopt, phot_asym("[0][1]", "1", "H-slope1", "[1][0]", "1.000000001")},
      {"pairs in order (0,2) before (1,2)",
       [&](COrbit& r) { r.phot_system = 0; r.h_mag = 15.2; diag(r); r.phot_covariance[5] = 0.5;
                        // Index 5 is [1][2] and index 2 is [0][2]. Both differ from their mirror
                        // entries of 0, but the pair (0,2) is visited first.
                        r.phot_covariance[2] = -0.25; },
       std::nullopt, phot_asym("[0][2]", "-0.25", "H-slope2", "[2][0]", "0")},
      {"slope1-slope2",
       [&](COrbit& r) { r.phot_system = 0; r.h_mag = 15.2; diag(r); r.phot_covariance[7] = 0.001; },
       std::nullopt, phot_asym("[1][2]", "0", "slope1-slope2", "[2][1]", "0.001")},
      {"first non-finite entry row by row",
       [&](COrbit& r) { r.phot_system = 0; r.h_mag = 15.2; diag(r); r.phot_covariance[7] = kNaN;
                        // Three faults: NaN at [2][1], -inf at [1][2], and 5 at [0][1] against 0.
                        // The whole matrix is scanned for non-finite entries before symmetry is
                        // tested, so [1][2] is reported although [0][1] comes earlier.
                        r.phot_covariance[5] = -kInf; r.phot_covariance[1] = 5.0; },
       std::nullopt, phot_nonfinite("[1][2]", "slope1-slope2", "-inf")},
      {"NaN variance",
       [&](COrbit& r) { r.phot_system = 2; r.h_mag = 15.2; diag(r); r.phot_covariance[0] = kNaN; },
       std::nullopt, phot_nonfinite("[0][0]", "H-H", "NaN")},
      {"infinite entry", [&](COrbit& r) { r.phot_system = 2; r.h_mag = 15.2; diag(r); r.phot_covariance[6] = kInf; },
       std::nullopt, phot_nonfinite("[2][0]", "slope2-H", "inf")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COrbit r = blank();
    c.set(r);
    const auto decoded = decode_photometry_block(r);
    // An empty error string means the row expects acceptance, possibly with no block.
    if (!c.error.empty()) {
      expect_refused(decoded, c.error);
    } else {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(*decoded, c.expected);
    }
  }
}

// Builds the refusal for a column field that the kind of parameter does not use. The label says
// which column of the record was being parsed.
std::string unread(const char* label, const char* field, const char* value, const char* kind) {
  return std::string(label) + ": " + field + " = " + value + " is set on a " + kind +
         " column, which does not read it (it must be 0). A column that names one parameter and carries another's "
         "index is refused rather than silently resolved.";
}

// Each kind reads only its own fields: Marsden the index, thrust the segment and component, DT and
// AMRAT none. Fields that are not read must be 0.
TEST(OrbitRecordsTest, ParameterColumns) {
  struct Case {
    CParamColumn column;
    // The number of correction covariances in the orbit, which bounds the thrust segment; the
    // other kinds ignore it.
    std::size_t covariances;
    std::optional<ParameterIdentity> expected;
    std::string error;
  };
  // Columns are written as kind, index, segment, component. With 2 covariances, segment 1 is
  // accepted and segment 2 refused. {3, 0, 9, 3} has a bad segment and a bad component and reports
  // the component; {3, 1, 9, 9} reports the unused index before either.
  const Case cases[] = {
      {{0, 0, 0, 0}, 0, ParameterIdentity::marsden(0), ""},
      {{0, 2, 0, 0}, 0, ParameterIdentity::marsden(2), ""},
      {{0, 3, 5, 5}, 0, std::nullopt,
       "col: Marsden index = 3 is out of range; it selects A1/A2/A3 and must be 0, 1 or 2"},
      {{0, 1, 4, 2}, 9, std::nullopt, unread("col", "segment", "4", "Marsden")},
      {{0, 1, 0, 2}, 9, std::nullopt, unread("col", "component", "2", "Marsden")},
      {{1, 0, 0, 0}, 0, ParameterIdentity::dt(), ""},
      {{1, 1, 1, 1}, 0, std::nullopt, unread("col", "index", "1", "DT")},
      {{1, 0, 0, 4294967295u}, 0, std::nullopt, unread("col", "component", "4294967295", "DT")},
      {{2, 0, 0, 0}, 0, ParameterIdentity::amrat(), ""},
      {{2, 0, 3, 1}, 0, std::nullopt, unread("col", "segment", "3", "AMRAT")},
      {{3, 0, 1, 2}, 2, ParameterIdentity::thrust(1, 2), ""},
      {{3, 1, 9, 9}, 0, std::nullopt, unread("col", "index", "1", "thrust")},
      {{3, 0, 9, 3}, 0, std::nullopt,
       "col: thrust component = 3 is out of range; it selects x/y/z and must be 0, 1 or 2"},
      {{3, 0, 0, 0}, 0, std::nullopt,
       "col: thrust segment = 0 but the orbit declares 0 correction covariance(s); the segment index is an index "
       "into correction_covariances"},
      {{3, 0, 2, 1}, 2, std::nullopt,
       "col: thrust segment = 2 but the orbit declares 2 correction covariance(s); the segment index is an index "
       "into correction_covariances"},
      {{4, 0, 0, 0}, 0, std::nullopt,
       "col: unknown parameter-column kind 4; the legal tags are 0 (Marsden), 1 (DT), 2 (AMRAT) and 3 (thrust)"},
      {{-1, 0, 0, 0}, 0, std::nullopt,
       "col: unknown parameter-column kind -1; the legal tags are 0 (Marsden), 1 (DT), 2 (AMRAT) and 3 (thrust)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const auto parsed = parse_param_column(c.column, "col", c.covariances);
    // Presence of the expected identity decides the branch, so a refused row must leave it as
    // nullopt.
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// The cross block has its own flag, separate from that of the A1-A3 covariance. Without the cross
// flag nothing is assembled, even though both arrays are filled.
TEST(OrbitRecordsTest, MarsdenCrossBlock) {
  COrbit r = blank();
  // Positive halves here and negative whole numbers below keep the two sources apart, so a value
  // copied from the wrong array shows up.
  for (int i = 0; i < 18; ++i) r.state.non_grav_cross[i] = i + 0.5;
  for (int i = 0; i < 9; ++i) r.non_grav_cov[i] = -(i + 1.0);
  EXPECT_FALSE(assemble_extended_covariance(r).has_value());

  r.state.has_non_grav_cross = 1;
  auto ext = assemble_extended_covariance(r);
  ASSERT_TRUE(ext.has_value());
  // The last element, 17 + 0.5, shows that all 18 values were reached.
  EXPECT_EQ(ext->cross[17], 17.5);
  EXPECT_EQ(ext->params, (std::array<double, 9>{}));  // no A1-A3 covariance: zeros

  r.has_non_grav_cov = 1;
  // A NaN here is passed through, in contrast to the photometric covariance, where it is refused.
  r.state.non_grav_cross[0] = kNaN;  // not validated
  ext = assemble_extended_covariance(r);
  ASSERT_TRUE(ext.has_value());
  EXPECT_TRUE(std::isnan(ext->cross[0]));
  EXPECT_EQ(ext->params, (std::array<double, 9>{-1, -2, -3, -4, -5, -6, -7, -8, -9}));
}

// Six consecutive values from the base let an entry be recognised after sorting: base 30 gives 30
// to 35.
CStateParamCross state_entry(CParamColumn column, double base) {
  CStateParamCross e{};
  e.column = column;
  for (int i = 0; i < 6; ++i) e.values[i] = base + i;
  return e;
}

// Same field order as the column table: kind, index, segment, component. kA3 therefore has index
// 2.
constexpr CParamColumn kA1{0, 0, 0, 0}, kA3{0, 2, 0, 0}, kDT{1, 0, 0, 0}, kAMRAT{2, 0, 0, 0};
// The component counts x, y, z from 0, so segment 0 with component 1 is the y axis of the first
// correction.
constexpr CParamColumn kThrust0Y{3, 0, 0, 1}, kThrust1X{3, 0, 1, 0};

// Parameters sort as Marsden, DT, AMRAT, thrust. The input arrives in another order, and the six
// values must move together with their column.
TEST(OrbitRecordsTest, WideCrossCovarianceIsSortedWithPairsStoredOnce) {
  const CStateParamCross states[] = {state_entry(kThrust1X, 10), state_entry(kDT, 20), state_entry(kA3, 30)};
  // The last pair is given as DT, A1 and comes out as A1, DT with the same value -1. A parameter
  // paired with itself is allowed, as in the second entry.
  const CParamPairCross pairs[] = {{kAMRAT, kA1, 0.5}, {kThrust0Y, kThrust0Y, 0.25}, {kDT, kA1, -1.0}};
  COrbit r = blank();
  r.correction_covariances_len = 2;  // the segment bound, whether or not arcs are given
  r.state_param_cross = states;
  r.state_param_cross_len = 3;
  r.param_pair_cross = pairs;
  r.param_pair_cross_len = 3;
  const auto assembled = assemble_wide_cross_covariance(r);
  const orbits::WideCrossCovariance& w = expect_present(assembled);
  const std::vector<orbits::StateParamCross> expected_states = {
      {ParameterIdentity::marsden(2), {30, 31, 32, 33, 34, 35}},
      {ParameterIdentity::dt(), {20, 21, 22, 23, 24, 25}},
      {ParameterIdentity::thrust(1, 0), {10, 11, 12, 13, 14, 15}},
  };
  // Pairs are ordered by their first member and then by the second, so A1 with DT comes before A1
  // with AMRAT.
  const std::vector<orbits::ParamPairCross> expected_pairs = {
      {ParameterIdentity::marsden(0), ParameterIdentity::dt(), -1.0},
      {ParameterIdentity::marsden(0), ParameterIdentity::amrat(), 0.5},
      {ParameterIdentity::thrust(0, 1), ParameterIdentity::thrust(0, 1), 0.25},
  };
  EXPECT_EQ(w.state_param_cross, expected_states);
  EXPECT_EQ(w.param_pair_cross, expected_pairs);
}

// State entries are handled before pair entries, and within a pair column a is parsed before b.
// Repeats are reported by their position in the input, not in the sorted result.
TEST(OrbitRecordsTest, WideCrossCovarianceRules) {
  struct Case {
    const char* name;
    std::vector<CStateParamCross> states;
    std::vector<CParamPairCross> pairs;
    std::size_t covariances;
    std::string error;  // empty: accepted
  };
  // In the repeated state case entry 3 matches entry 1, with a DT entry between them, so comparing
  // neighbours alone would miss it. In the pair case (DT, A1) repeats (A1, DT), and the message
  // keeps the order in which the caller wrote it.
  const std::vector<Case> cases = {
      {"state entries only", {state_entry(kA1, 0)}, {}, 0, ""},
      {"pair entries only", {}, {{kDT, kAMRAT, 1.0}}, 0, ""},
      {"repeated state parameter",
       {state_entry(kA1, 0), state_entry(kThrust0Y, 0), state_entry(kDT, 0), state_entry(kThrust0Y, 1)},
       {},
       1,
       "state_param_cross[3]: parameter thrust[0].y is already supplied at entry 1. Entries are identified by "
       "their column tag, so a repeat is two values for one term rather than an ordering — supply it once."},
      {"state column label",
       {state_entry(kA1, 0), state_entry({0, 1, 0, 2}, 0)},
       {},
       0,
       unread("state_param_cross[1]", "component", "2", "Marsden")},
      {"thrust column without correction covariances",
       {state_entry(kThrust0Y, 0)},
       {},
       0,
       "state_param_cross[0]: thrust segment = 0 but the orbit declares 0 correction covariance(s); the segment "
       "index is an index into correction_covariances"},
      {"pair repeated in the other order",
       {},
       {{kA1, kDT, 1.0}, {kDT, kA1, 2.0}},
       0,
       "param_pair_cross[1]: the pair (DT, A1) is already supplied at entry 0 (in either order — the term is "
       "symmetric). Supply it once."},
      {"pair repeated in the same order",
       {},
       {{kAMRAT, kA3, 1.0}, {kDT, kDT, 1.0}, {kAMRAT, kA3, 2.0}},
       0,
       "param_pair_cross[2]: the pair (AMRAT, A3) is already supplied at entry 0 (in either order — the term is "
       "symmetric). Supply it once."},
      {"a parsed before b",
       {},
       {{{5, 0, 0, 0}, {0, 7, 0, 0}, 1.0}},
       0,
       "param_pair_cross[0].a: unknown parameter-column kind 5; the legal tags are 0 (Marsden), 1 (DT), 2 (AMRAT) "
       "and 3 (thrust)"},
      {"b label",
       {},
       {{kA1, {0, 7, 0, 0}, 1.0}},
       0,
       "param_pair_cross[0].b: Marsden index = 7 is out of range; it selects A1/A2/A3 and must be 0, 1 or 2"},
      {"state entries before pair entries",
       {state_entry(kDT, 0), state_entry(kDT, 0)},
       {{{9, 0, 0, 0}, kA1, 1.0}},
       0,
       "state_param_cross[1]: parameter DT is already supplied at entry 0. Entries are identified by their column "
       "tag, so a repeat is two values for one term rather than an ordering — supply it once."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COrbit r = blank();
    // Only the count is set while the pointer stays null. This function uses the count as the
    // bound for thrust segments and does not report the null pointer.
    r.correction_covariances_len = c.covariances;
    // The vectors belong to the case and outlive the call. An empty one may return a null pointer,
    // which is accepted because its count is 0.
    r.state_param_cross = c.states.data();
    r.state_param_cross_len = c.states.size();
    r.param_pair_cross = c.pairs.data();
    r.param_pair_cross_len = c.pairs.size();
    const auto assembled = assemble_wide_cross_covariance(r);
    if (c.error.empty()) {
      const orbits::WideCrossCovariance& w = expect_present(assembled);
      // No entries are dropped or merged in accepted rows, so the sizes match the input.
      EXPECT_EQ(w.state_param_cross.size(), c.states.size());
      EXPECT_EQ(w.param_pair_cross.size(), c.pairs.size());
    } else {
      expect_refused(assembled, c.error);
    }
  }
}

TEST(OrbitRecordsTest, WideCrossCovarianceNullPointers) {
  const CStateParamCross state = state_entry(kDT, 0);
  COrbit r = blank();
  // Both counts lack a pointer at this point, and the state entries are reported first.
  r.state_param_cross_len = 2;
  r.param_pair_cross_len = 3;
  expect_refused(assemble_wide_cross_covariance(r), "state_param_cross: non-zero length (2) with a null pointer");
  r.state_param_cross = &state;
  // The count drops to 1 with the pointer, since only one entry exists behind it.
  r.state_param_cross_len = 1;
  expect_refused(assemble_wide_cross_covariance(r), "param_pair_cross: non-zero length (3) with a null pointer");
  // A zero count makes the null pair pointer acceptable, and the single state entry is assembled
  // alone.
  r.param_pair_cross_len = 0;
  EXPECT_TRUE(assemble_wide_cross_covariance(r).has_value());
  // Counts of 0 never read the pointers.
  COrbit none = blank();
  // A non-null address with no entry behind it: reading through it would be invalid, so the
  // decoder has to decide from the count.
  none.state_param_cross = reinterpret_cast<const CStateParamCross*>(0x10);
  expect_absent(assemble_wide_cross_covariance(none));
}

// The first argument is the expected representation and the second the one received, and the
// message names them in that order.
TEST(OrbitRecordsTest, RepresentationCheck) {
  using R = coords::Representation;
  EXPECT_TRUE(check_representation(R::Cometary, R::Cometary).has_value());
  const auto refused = check_representation(R::Keplerian, R::Spherical);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "mixed representations: expected Keplerian, got Spherical");
  // A second mismatch shows that the names follow the arguments and are not fixed text.
  EXPECT_EQ(check_representation(R::Cartesian, R::Cometary).error(),
            "mixed representations: expected Cartesian, got Cometary");
}

}  // namespace
}  // namespace korvanis::capi
