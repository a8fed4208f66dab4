// Earth and body orientation: rotations from binary-PCK angles, the analytic
// IAU 2006 Earth against ERFA, the observer fallback with its once-a-year
// warning, Earth-fixed conversions, body orientation and the body figures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "coords/orientation.h"
#include "kernels/daf.h"
#include "support/daf_writer.h"

namespace korvanis::coords {
namespace {

using testing::DafWriter;

constexpr double kDay = 86400.0;
constexpr double kJ2000 = 51544.5;
constexpr double kPi = 3.14159265358979323846;
constexpr double kArcsec = kPi / 648000.0;

struct RotationRow {
  double mjd_tdb;
  Matrix3 mean;  // GMST06 and IAU 2006 precession angles
  Matrix3 full;  // IAU 2006/2000A
};
const RotationRow kRotationReference[] = {
#include "earth_rotation_reference.inc"
};

using Angles = std::function<std::array<double, 3>(double et)>;

// A set holding one fitted segment per (frame, reference, days from, days to, angles).
struct Segment {
  std::int32_t frame, reference;
  double from_mjd, to_mjd;
  Angles angles;
};
kernels::BpcSet make_set(const std::vector<Segment>& segments) {
  DafWriter w(DafWriter::Kind::Pck);
  for (const Segment& s : segments) {
    const double init = (s.from_mjd - kJ2000) * kDay;
    const double end = (s.to_mjd - kJ2000) * kDay;
    // Day-long records where angles are compared; long spans only serve coverage.
    const double intlen = s.to_mjd - s.from_mjd <= 100 ? kDay : 512 * kDay;
    const auto count = static_cast<std::size_t>(std::ceil((end - init) / intlen));
    w.add_pck(s.frame, s.reference, 2, init, end,
              testing::type2_words(init, intlen, testing::fit_records(init, intlen, count, 24, s.angles)));
  }
  auto daf = kernels::DafFile::from_bytes(w.bytes());
  EXPECT_TRUE(daf);
  auto file = kernels::BpcSet::load_daf(std::move(*daf));
  EXPECT_TRUE(file);
  return kernels::bpc_set_absorb_file(std::move(*file));
}

// Spin angles count from MJD 60000 so that they stay small enough to be exact to 1e-14.
constexpr double kEt0 = (60000.0 - kJ2000) * kDay;

// Earth-like angles: slow node and tilt, daily spin.
std::array<double, 3> earth_like(double et) {
  return {2e-3 * std::sin(et / 2e6), 0.40909 + 1e-4 * std::cos(et / 5e6), 1.3 + 7.2921158e-5 * (et - kEt0)};
}
std::array<double, 3> moon_like(double et) {
  return {0.05 + 1e-9 * et, 0.42 + 2e-3 * std::sin(et / 1e6), 0.7 + 2.6617e-6 * (et - kEt0)};
}

Matrix3 mul(const Matrix3& a, const Matrix3& b) {
  Matrix3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[3 * i + j] += a[3 * i + k] * b[3 * k + j];
  return c;
}
Matrix3 transpose(const Matrix3& a) { return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]}; }
const Matrix3 kR1Eps{1, 0, 0, 0, kCosObliquity, kSinObliquity, 0, -kSinObliquity, kCosObliquity};

// (phi, delta, w) of M = R3(w) R1(delta) R3(phi).
std::array<double, 3> euler_of(const Matrix3& m) {
  return {std::atan2(m[6], -m[7]), std::acos(m[8]), std::atan2(m[2], m[5])};
}
double wrap(double a) { return std::remainder(a, 2 * kPi); }

// Time derivative (per second) of f at an MJD: central differences over 10 and
// 20 s combined to fourth order. Steps much shorter than that drown in the
// rounding of MJDs near 60000 (0.6 microseconds).
template <std::size_t N>
std::array<double, N> richardson(const std::function<std::array<double, N>(double)>& f, double mjd) {
  auto central = [&](double h) {
    const auto a = f(mjd + h / kDay), b = f(mjd - h / kDay);
    std::array<double, N> d{};
    for (std::size_t i = 0; i < N; ++i) d[i] = (a[i] - b[i]) / (2 * h);
    return d;
  };
  const auto d1 = central(20.0), d2 = central(10.0);
  std::array<double, N> r{};
  for (std::size_t i = 0; i < N; ++i) r[i] = (4 * d2[i] - d1[i]) / 3;
  return r;
}

void expect_orthonormal(const Matrix3& m) {
  const Matrix3 p = mul(m, transpose(m));
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(p[i], i % 4 == 0 ? 1.0 : 0.0, 1e-14);
}

TEST(EarthOrientationBpc, RotationCarriesTheWrittenAnglesAndRates) {
  const kernels::BpcSet set = make_set({{3000, 17, 59990, 60010, earth_like}});
  for (double t : {59991.0, 60000.3, 60004.77, 60009.5}) {
    auto rot = earth_orientation_bpc(set, t);
    ASSERT_TRUE(rot);
    expect_orthonormal(rot->r);
    // r^T takes ICRF to ITRF93; R1(eps)^T takes the ecliptic to ICRF.
    const auto got = euler_of(mul(transpose(rot->r), transpose(kR1Eps)));
    const auto want = earth_like((t - kJ2000) * kDay);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(wrap(got[i] - want[i]), 0.0, 1e-11) << i;

    // dr/dt = [w]x r, from central differences.
    const Matrix3 fd = richardson<9>([&](double x) { return earth_orientation_bpc(set, x)->r; }, t);
    const auto& w = rot->w;
    const Matrix3 wx{0, -w[2], w[1], w[2], 0, -w[0], -w[1], w[0], 0};
    const Matrix3 want_rate = mul(wx, rot->r);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(fd[i], want_rate[i], 5e-12) << i;
  }
}

TEST(EarthOrientationBpc, MissingPairAndUncoveredEpoch) {
  const kernels::BpcSet moon_only = make_set({{31008, 1, 59990, 60010, moon_like}});
  auto missing = earth_orientation_bpc(moon_only, 60000.0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (BpcError{BpcError::Kind::MissingPair, 3000, 17, 60000.0}));
  EXPECT_EQ(missing.error().to_string(), "no binary-PCK orientation segments for frame 3000 relative to frame 17");

  const kernels::BpcSet earth = make_set({{3000, 17, 59990, 60010, earth_like}});
  auto outside = earth_orientation_bpc(earth, 60010.5);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, BpcError::Kind::NotCovered);
  EXPECT_EQ(outside.error().to_string(),
            "binary-PCK orientation of frame 3000 relative to frame 17 does not cover MJD TDB 60010.5");
}

TEST(EarthRotationIau, MatchesErfaPrecessionAndSiderealTime) {
  for (const RotationRow& row : kRotationReference) {
    const EarthRotation rot = earth_rotation_iau(row.mjd_tdb);
    expect_orthonormal(rot.r);
    for (int i = 0; i < 9; ++i) {
      // Same model as ERFA's GMST06 after the IAU 2006 angles (T^5 terms apart); the
      // rounding of a UTC MJD alone moves the spin angle by 5e-11 rad.
      EXPECT_NEAR(rot.r[i], row.mean[i], 2e-10) << row.mjd_tdb << " " << i;
      // Nutation (up to ~17") is the only difference from the full model.
      EXPECT_NEAR(rot.r[i], row.full[i], 25 * kArcsec) << row.mjd_tdb << " " << i;
    }
    EXPECT_EQ(rot.w, (Vector3{0.0, 0.0, 7.292115e-5}));
  }
}

TEST(EarthRotationIau, LeapSecondInstantStepsOneSecondLater) {
  // 2016-12-31T23:59:60 UTC, inside the leap second: UTC 57753 + 86400.5/86400 does not exist.
  const double tdb_in_leap = 57754.0 + (36.5 + 32.184) / kDay;
  const EarthRotation rot = earth_rotation_iau(tdb_in_leap);
  const EarthRotation before = earth_rotation_iau(tdb_in_leap - 1.5 / kDay);
  // The model is continuous in UT1 = UTC: the angle at the leap second is that
  // of UTC 57754.0 minus one second, within two seconds of spin of a regular instant 1.5 s before.
  const double spin = std::atan2(rot.r[3], rot.r[0]) - std::atan2(before.r[3], before.r[0]);
  EXPECT_LT(std::fabs(wrap(spin)), 2 * 7.3e-5);
}

TEST(EarthOrientationAt, UsesSegmentsWhereTheyCover) {
  const kernels::BpcSet set = make_set({{3000, 17, 59990, 60010, earth_like}});
  const time::Epoch e = time::Epoch::tdb(60001.25);
  auto eo = earth_orientation_at(&set, e);
  ASSERT_TRUE(eo);
  EXPECT_EQ(eo->source, OrientationSource::Bpc);
  EXPECT_EQ(eo->epoch, e);
  EXPECT_EQ(eo->r, earth_orientation_bpc(set, 60001.25)->r);
}

TEST(EarthOrientationAt, CoverageErrorsAboveTheFloor) {
  const kernels::BpcSet gap = make_set({{3000, 17, 37000, 59990, earth_like}, {3000, 17, 60010, 98000, earth_like}});
  const kernels::BpcSet short_span = make_set({{3000, 17, 40000, 70000, earth_like}});
  const kernels::BpcSet moon_only = make_set({{31008, 1, 37000, 98000, moon_like}});
  struct Case {
    const kernels::BpcSet* set;
    double mjd;
    std::string text;
  };
  const std::string tail =
      "; assemble the handle via EphemerisData::load_with_earth_kernels (or KernelPaths::load_ephemeris_for_tier), "
      "not a single-BPC load";
  const Case cases[] = {
      {nullptr, 60000.0,
       "Earth-orientation (BPC) coverage cannot serve observer epoch MJD TDB = 60000: no Earth-orientation segments "
       "loaded, required MJD TDB [37696.000, 97200.000]. One of the three required Earth kernels is "
       "missing/truncated (none are loaded)" + tail},
      {&moon_only, 60000.0,
       "Earth-orientation (BPC) coverage cannot serve observer epoch MJD TDB = 60000: no Earth-orientation segments "
       "loaded, required MJD TDB [37696.000, 97200.000]. One of the three required Earth kernels is "
       "missing/truncated (none are loaded)" + tail},
      {&gap, 60000.0, "BPC does not cover epoch MJD TDB = 60000"},
      {&short_span, 75000.5,
       "Earth-orientation (BPC) coverage cannot serve observer epoch MJD TDB = 75000.5: loaded MJD TDB "
       "[40000.000, 70000.000], required MJD TDB [37696.000, 97200.000]. One of the three required Earth kernels is "
       "missing/truncated (likely missing: historical (earth_620120_*.bpc) and long-term predict "
       "(earth_*_predict.bpc))" + tail},
      // The floor itself is not below the floor.
      {&short_span, 37696.0,
       "Earth-orientation (BPC) coverage cannot serve observer epoch MJD TDB = 37696: loaded MJD TDB "
       "[40000.000, 70000.000], required MJD TDB [37696.000, 97200.000]. One of the three required Earth kernels is "
       "missing/truncated (likely missing: historical (earth_620120_*.bpc) and long-term predict "
       "(earth_*_predict.bpc))" + tail},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto eo = earth_orientation_at(c.set, time::Epoch::tdb(c.mjd));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(eo);
    EXPECT_EQ(eo.error().to_string(), c.text);
  }
  auto nan = earth_orientation_at(&short_span, time::Epoch::tdb(NAN));
  ASSERT_FALSE(nan);
  EXPECT_TRUE(std::holds_alternative<ObserverError::EarthOrientationCoverage>(nan.error().kind));
}

TEST(EarthOrientationAt, BelowTheFloorFallsBackWithOneWarningPerYear) {
  const kernels::BpcSet set = make_set({{3000, 17, 40000, 70000, earth_like}});
  const std::string w1960 =
      "[pelmondrie] WARNING BPCFallbackToIAU: observer epoch MJD TDB = 37000.000 is below the Earth-orientation "
      "historical floor (37696); using the analytic IAU 2006 model. Accuracy here is ΔT-limited, NOT the post-1962 "
      "~0.3 km figure: ≈15.4 km of equatorial position at this epoch, growing with unmodeled ΔT (UT1−TT) toward "
      "~15 km by 1960 (and worse before ~1700), with a ~15 km discontinuity at the 1960-01-01 UTC boundary (see "
      "earth_rotation_iau accuracy budget)\n";
  struct Case {
    double mjd;
    std::string printed;
  };
  const Case cases[] = {
      {37000.0, w1960},
      {37100.5, ""},  // still 1960
      {33000.0, detail::fallback_warning(33000.0) + "\n"},  // 1949
      {33000.0, ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto eo = earth_orientation_at(&set, time::Epoch::tdb(c.mjd));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed) << c.mjd;
    ASSERT_TRUE(eo);
    EXPECT_EQ(eo->source, OrientationSource::IauFallback);
    EXPECT_EQ(eo->r, earth_rotation_iau(c.mjd).r);
  }
  EXPECT_NE(detail::fallback_warning(33000.0).find("MJD TDB = 33000.000 is below"), std::string::npos);
  // Without any segment set the fallback applies just the same.
  ::testing::internal::CaptureStderr();
  auto none = earth_orientation_at(nullptr, time::Epoch::tdb(20000.0));  // 1941
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("MJD TDB = 20000.000"), std::string::npos);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->source, OrientationSource::IauFallback);
}

TEST(EarthOrientationAt, DeltaTEstimateOfTheWarning) {
  const std::pair<double, double> cases[] = {{1700, 9.0}, {1500, 307.68}, {1600, 134.88}, {1750, 11.35},
                                             {1930, 22.75}, {1960, 33.2}, {2100, 33.2}, {1650, 64.5}};
  for (auto [year, dt] : cases) EXPECT_NEAR(detail::delta_t_estimate(year), dt, 1e-9) << year;
  // Year 1700 (MJD -36710.5 + ...): 9 s is about 4.2 km.
  const double mjd1700 = (1700.5 - 2000.0) * 365.25 + kJ2000;
  EXPECT_NE(detail::fallback_warning(mjd1700).find("≈4.2 km"), std::string::npos);
}

TEST(EarthFixed, ConversionsAndTheirRates) {
  const kernels::BpcSet set = make_set({{3000, 17, 59990, 60010, earth_like}});
  const Vector3 p{7000.0, -1200.0, 3500.0};
  const double t = 60002.4;
  auto fixed = rotate_jet_state_to_earth_fixed(set, p, t);
  ASSERT_TRUE(fixed);
  auto back = rotate_jet_state_from_earth_fixed(set, {(*fixed)[0], (*fixed)[1], (*fixed)[2]}, t);
  ASSERT_TRUE(back);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR((*back)[i], p[i], 1e-9);
  // An inertially fixed point seen from the Earth, and an Earth-fixed point seen from ICRF.
  const Vector3 q{(*fixed)[0], (*fixed)[1], (*fixed)[2]};
  const auto d_fixed = richardson<6>([&](double x) { return *rotate_jet_state_to_earth_fixed(set, p, x); }, t);
  const auto d_back = richardson<6>([&](double x) { return *rotate_jet_state_from_earth_fixed(set, q, x); }, t);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(d_fixed[i], (*fixed)[i + 3], 5e-8);  // km/s; MJD rounding limits the differences
    EXPECT_NEAR(d_back[i], (*back)[i + 3], 5e-8);
  }
  // No analytic fallback, even far below the floor.
  auto early = rotate_jet_state_to_earth_fixed(set, p, 30000.0);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, BpcError::Kind::NotCovered);
  auto none = rotate_jet_state_from_earth_fixed(make_set({{31008, 1, 59990, 60010, moon_like}}), q, t);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, BpcError::Kind::MissingPair);
}

TEST(BpcCovers, BoundsAndAbsentData) {
  const kernels::BpcSet set = make_set({{3000, 17, 60000, 60010, earth_like}});
  const double us = 1e-6 / kDay;
  EXPECT_TRUE(bpc_covers(&set, 3000, 17, 60000.0));
  EXPECT_TRUE(bpc_covers(&set, 3000, 17, 60010.0));
  EXPECT_FALSE(bpc_covers(&set, 3000, 17, 60000.0 - 2 * us));
  EXPECT_FALSE(bpc_covers(&set, 3000, 17, 60010.0 + 2 * us));
  EXPECT_FALSE(bpc_covers(&set, 31008, 1, 60005.0));
  EXPECT_FALSE(bpc_covers(nullptr, 3000, 17, 60005.0));
}

TEST(BodyOrientation, FixedPoles) {
  auto m = body_orientation_at(BodyOrientationSpec::fixed_pole({0, 0, 1}), 60000.0);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  m = body_orientation_at(BodyOrientationSpec::fixed_pole({0, 0, -1}), 60000.0);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Matrix3{1, 0, 0, 0, -1, 0, 0, 0, -1}));
  const double s = std::sqrt(1.0 / 3.0);
  for (Vector3 pole : {Vector3{s, s, s}, Vector3{0.6, 0.0, -0.8}, Vector3{0.0, 1.0, 0.0}}) {
    m = body_orientation_at(BodyOrientationSpec::fixed_pole(pole), 0.0);
    ASSERT_TRUE(m);
    expect_orthonormal(*m);
    EXPECT_EQ((Vector3{(*m)[6], (*m)[7], (*m)[8]}), pole);
  }
}

// Every row of the rotation-element table against the IAU Working Group on
// Cartographic Coordinates and Rotational Elements report of 2015 (Archinal et
// al. 2018, Celest. Mech. Dyn. Astr. 130:22; no periodic terms), at two epochs
// so that each rate shows. The Earth's row serves the model alone (the
// orientation of the Earth itself comes from IAU 2006 precession and sidereal
// time, below).
TEST(BodyOrientation, IauBodiesPoleAndPrimeMeridian) {
  struct Case {
    Origin origin;
    double a0, a1, d0, d1, w0, w1, w2;
  };
  const Case cases[] = {
      {Origin::Sun, 286.13, 0, 63.87, 0, 84.176, 14.1844, 0},
      {Origin::Mercury, 281.0103, -0.0328, 61.4155, -0.0049, 329.5988, 6.1385108, 0},
      {Origin::Venus, 272.76, 0, 67.16, 0, 160.2, -1.4813688, 0},
      {Origin::Earth, 0.0, -0.641, 90.0, -0.557, 190.147, 360.9856235, 0},
      {Origin::Moon, 269.9949, 0.0031, 66.5392, 0.013, 38.3213, 13.17635815, -1.4e-12},
      {Origin::MarsBarycenter, 317.269202, -0.10927547, 54.432516, -0.05827105, 176.049863, 350.891982443297, 0},
      {Origin::JupiterBarycenter, 268.056595, -0.006499, 64.495303, 0.002413, 284.95, 870.536, 0},
      {Origin::SaturnBarycenter, 40.589, -0.036, 83.537, -0.004, 38.9, 810.7939024, 0},
      {Origin::UranusBarycenter, 257.311, 0, -15.175, 0, 203.81, -501.1600928, 0},
      {Origin::NeptuneBarycenter, 299.36, 0, 43.46, 0, 253.18, 536.3128492, 0},
      {Origin::PlutoBarycenter, 132.993, 0, -6.163, 0, 302.695, 56.3625225, 0},
  };
  for (const double t : {60123.4, 33000.25}) {
    const double d = t - kJ2000, T = d / 36525.0;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt_origin_debug(c.origin) + " at " + std::to_string(t));
      // The model's body-fixed to ecliptic matrix, and the ICRF matrix bodies other than the Earth take.
      const auto model = iau_rotation_model(c.origin, t);
      ASSERT_TRUE(model);
      Matrix3 m = mul(transpose(*model), kR1Eps);
      if (c.origin != Origin::Earth) {
        auto icrf = body_orientation_at(BodyOrientationSpec::body(c.origin, Frame::ICRF, nullptr), t);
        ASSERT_TRUE(icrf);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR((*icrf)[i], m[i], 1e-15);
        m = *icrf;
      }
      expect_orthonormal(m);
      const double a = (c.a0 + c.a1 * T) * kPi / 180, dl = (c.d0 + c.d1 * T) * kPi / 180;
      const double w = std::fmod(c.w0 + c.w1 * d + c.w2 * d * d, 360.0) * kPi / 180;
      const Vector3 pole{std::cos(dl) * std::cos(a), std::cos(dl) * std::sin(a), std::sin(dl)};
      // Prime meridian: W from the ascending node of the body equator on the ICRF equator.
      const Vector3 node{-std::sin(a), std::cos(a), 0.0};
      const Vector3 across{pole[1] * node[2] - pole[2] * node[1], pole[2] * node[0] - pole[0] * node[2],
                           pole[0] * node[1] - pole[1] * node[0]};
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(m[6 + i], pole[i], 1e-14);
        EXPECT_NEAR(m[i], std::cos(w) * node[i] + std::sin(w) * across[i], 1e-9);  // W is ~1e7 degrees
      }
      if (c.origin == Origin::Earth) continue;
      // The ecliptic integration frame sees the same body axes.
      auto ecl = body_orientation_at(BodyOrientationSpec::body(c.origin, Frame::EclipticJ2000, nullptr), t);
      ASSERT_TRUE(ecl);
      const Matrix3 via = mul(*ecl, kR1Eps);
      for (int i = 0; i < 9; ++i) EXPECT_NEAR(via[i], m[i], 1e-15);
    }
  }
}

TEST(BodyOrientation, EarthAndMoonFromSegmentsOrModels) {
  const kernels::BpcSet set =
      make_set({{3000, 17, 59990, 60010, earth_like}, {31008, 1, 59990, 60010, moon_like}});
  // Covered: the binary-PCK rotations.
  auto earth = body_orientation_at(BodyOrientationSpec::body(Origin::Earth, Frame::ICRF, &set), 60003.3);
  ASSERT_TRUE(earth);
  const Matrix3 want = transpose(earth_orientation_bpc(set, 60003.3)->r);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR((*earth)[i], want[i], 1e-15);
  // The short path of the Earth into ICRF forms the same products as the full
  // composition, so the matrices agree bit for bit across a day of angles.
  for (double t = 60000.0; t < 60001.0; t += 0.0625) {
    auto fast = body_orientation_at(BodyOrientationSpec::body(Origin::Earth, Frame::ICRF, &set), t);
    ASSERT_TRUE(fast);
    const Matrix3 full = transpose(earth_orientation_bpc(set, t)->r);
    for (int i = 0; i < 9; ++i) EXPECT_EQ((*fast)[i], full[i]) << "t " << t << " entry " << i;
  }
  auto moon = body_orientation_at(BodyOrientationSpec::body(Origin::Moon, Frame::ICRF, &set), 60003.3);
  ASSERT_TRUE(moon);
  const auto got = euler_of(*moon);  // J2000 to principal axes
  const auto angles = moon_like((60003.3 - kJ2000) * kDay);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(wrap(got[i] - angles[i]), 0.0, 1e-11);

  // Uncovered: the analytic models, silently.
  ::testing::internal::CaptureStderr();
  auto earth_iau = body_orientation_at(BodyOrientationSpec::body(Origin::Earth, Frame::ICRF, &set), 20000.0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(earth_iau);
  const Matrix3 iau = transpose(earth_rotation_iau(20000.0).r);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR((*earth_iau)[i], iau[i], 1e-15);
  auto moon_iau = body_orientation_at(BodyOrientationSpec::body(Origin::Moon, Frame::ICRF, nullptr), 60003.3);
  ASSERT_TRUE(moon_iau);
  const double T = (60003.3 - kJ2000) / 36525.0;
  const double a = (269.9949 + 0.0031 * T) * kPi / 180, d = (66.5392 + 0.013 * T) * kPi / 180;
  EXPECT_NEAR((*moon_iau)[6], std::cos(d) * std::cos(a), 1e-14);
  EXPECT_NEAR((*moon_iau)[7], std::cos(d) * std::sin(a), 1e-14);
  EXPECT_NEAR((*moon_iau)[8], std::sin(d), 1e-14);
}

TEST(BodyOrientation, ErrorTexts) {
  const std::pair<BodyOrientationSpec, std::string> cases[] = {
      {BodyOrientationSpec::body(Origin::asteroid(433), Frame::ICRF, nullptr),
       "no body-orientation model available for Asteroid(433)"},
      {BodyOrientationSpec::body(Origin::SolarSystemBarycenter, Frame::EclipticJ2000, nullptr),
       "no body-orientation model available for SolarSystemBarycenter"},
      {BodyOrientationSpec::body(Origin::observatory("703"), Frame::ICRF, nullptr),
       "Observatory([55, 48, 51]) is not a celestial body"},
      {BodyOrientationSpec::body(Origin::Earth, Frame::ITRF93, nullptr), "ITRF93 is not a valid integration frame"},
      {BodyOrientationSpec::body(Origin::Venus, Frame::Galactic, nullptr),
       "Galactic frame not supported for body-fixed rotations"},
  };
  for (const auto& [request, text] : cases) {
    auto m = body_orientation_at(request, 60000.0);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error(), text);
  }
}

TEST(BodyFigures, ConstantsAreConsistent) {
  const Ellipsoid& e = wgs84_ellipsoid();
  EXPECT_EQ(e.name, "WGS84");
  EXPECT_NEAR(e.b, e.a * (1 - e.f), 1e-9);
  EXPECT_NEAR(e.e2, e.f * (2 - e.f), 1e-16);
  EXPECT_NEAR(e.ep2, e.e2 / (1 - e.e2), 1e-16);
  EXPECT_EQ(iau2015_moon_sphere().a, 1737.4);
  EXPECT_EQ(iau2015_moon_sphere().e2, 0.0);

  auto r1 = [](double a) { return Matrix3{1, 0, 0, 0, std::cos(a), std::sin(a), 0, -std::sin(a), std::cos(a)}; };
  auto r2 = [](double a) { return Matrix3{std::cos(a), 0, -std::sin(a), 0, 1, 0, std::sin(a), 0, std::cos(a)}; };
  auto r3 = [](double a) { return Matrix3{std::cos(a), std::sin(a), 0, -std::sin(a), std::cos(a), 0, 0, 0, 1}; };
  const Matrix3 want = transpose(mul(r3(67.8526 * kArcsec), mul(r2(78.6944 * kArcsec), r1(0.2785 * kArcsec))));
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(moon_pa_to_me()[i], want[i], 1e-15);

  const BodyFigure* earth = body_figure(OriginTag::Earth);
  ASSERT_NE(earth, nullptr);
  EXPECT_EQ(&earth->ellipsoid(), &wgs84_ellipsoid());
  EXPECT_EQ(earth->extra_rotation, nullptr);
  EXPECT_EQ(earth->bpc_frame, 3000);
  const BodyFigure* moon = body_figure(OriginTag::Moon);
  ASSERT_NE(moon, nullptr);
  EXPECT_EQ(moon->equatorial_radius_km, 1737.4);
  EXPECT_EQ(&moon->extra_rotation(), &moon_pa_to_me());
  EXPECT_EQ(moon->bpc_reference, 1);
  EXPECT_EQ(body_figure(OriginTag::Sun), nullptr);
}

}  // namespace
}  // namespace korvanis::coords
