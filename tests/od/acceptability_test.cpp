// The acceptability report of a converged fit: each criterion at its
// threshold, NaN handling and the two verdicts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "coords/od_transform.h"
#include "fixtures.h"
#include "math/constants.h"
#include "od/acceptability.h"

namespace korvanis::od {
namespace {

using math::kNaN;
using testing::kGmSun;

struct Fixture {
  kernels::GmTable gm{{{10, kGmSun}}, 1.0};
  ODConfig config;
  FitStatistics stats;
  coords::StateCovariance cov{};
  coords::Coordinate row;

  Fixture() {
    stats.num_obs = 10;
    stats.num_selected = 10;
    stats.reduced_chi2 = 1.0;
    stats.rms_ra = 0.4;
    stats.rms_dec = 0.3;
    stats.rms_along_track = 0.4;
    stats.rms_cross_track = 0.3;
    for (std::size_t i = 0; i < 6; ++i) cov[i * 7] = i < 3 ? 1e-12 : 1e-16;
    row.t = time::Epoch::tdb(60000.0);
    row.elements = {1.0, 0.0, 0.0, 0.0, 0.0172, 0.0};
  }
  FitAcceptability assess(double arc = 30.0, double selected_arc = 30.0, double gap = 0.0, bool converged = true) {
    return assess_fit_acceptability(arc, selected_arc, gap, converged, stats, cov, row, config, gm);
  }
};

TEST(Acceptability, AGoodFitPassesEverything) {
  Fixture f;
  const FitAcceptability a = f.assess();
  EXPECT_TRUE(a.fit_acceptable);
  EXPECT_TRUE(a.extrapolation_acceptable);
  EXPECT_EQ(a.rms_value_arcsec, 0.4);
  EXPECT_NEAR(a.at_ct_ratio_value, 4.0 / 3.0, 1e-15);
  EXPECT_FALSE(a.radar_fit_ok.has_value());
  EXPECT_EQ(a.selection_fraction_value, 1.0);
}

TEST(Acceptability, EachCriterionAtItsThreshold) {
  Fixture f;
  f.stats.reduced_chi2 = 3.0;  // equal passes
  EXPECT_TRUE(f.assess().reduced_chi2_ok);
  f.stats.reduced_chi2 = kNaN;  // no degrees of freedom fails both verdicts
  FitAcceptability a = f.assess();
  EXPECT_FALSE(a.reduced_chi2_ok || a.extrapolation_acceptable || a.fit_acceptable);

  Fixture g;
  g.stats.rms_dec = kNaN;
  EXPECT_EQ(g.assess().rms_value_arcsec, 0.4);
  g.stats.rms_along_track = 0.0;  // undefined ratio passes
  a = g.assess();
  EXPECT_TRUE(std::isnan(a.at_ct_ratio_value));
  EXPECT_TRUE(a.residual_isotropy_ok);

  for (const double bad : {-1e-12, 0.0, kNaN}) {
    Fixture h;
    h.cov[14] = bad;
    a = h.assess();
    EXPECT_FALSE(a.covariance_ok || a.extrapolation_acceptable || a.fit_acceptable) << bad;
  }
  Fixture nan_off_diagonal;
  nan_off_diagonal.cov[1] = kNaN;
  EXPECT_FALSE(nan_off_diagonal.assess().covariance_ok);

  // Only the arc coverage fails: still acceptable.
  Fixture short_arc;
  a = short_arc.assess(6.0, 7.0, 0.0);
  EXPECT_FALSE(a.arc_coverage_ok);
  EXPECT_TRUE(a.selected_arc_coverage_ok);
  EXPECT_TRUE(a.fit_acceptable);

  // One epoch: the fraction is 1, the day counts still compare with the minimum.
  a = Fixture().assess(0.0, 0.0, 0.0);
  EXPECT_EQ(a.selected_arc_fraction_value, 1.0);
  EXPECT_FALSE(a.arc_coverage_ok || a.selected_arc_coverage_ok);

  Fixture gap;
  EXPECT_TRUE(gap.assess(60.0, 60.0, 30.0).trailing_gap_ok);
  EXPECT_FALSE(gap.assess(60.0, 60.0, 30.5).trailing_gap_ok);
  EXPECT_FALSE(gap.assess(60.0, 60.0, kNaN).trailing_gap_ok);

  Fixture none;
  none.stats.num_obs = 0;
  none.stats.num_selected = 0;
  EXPECT_EQ(none.assess().selection_fraction_value, 1.0);
  Fixture half;
  half.stats.num_selected = 4;
  EXPECT_FALSE(half.assess().selection_fraction_ok);
  EXPECT_FALSE(Fixture().assess(30.0, 30.0, 0.0, false).extrapolation_acceptable);
}

// The reduced chi-square and the larger of the two coordinate RMS pass at their
// thresholds and fail just above them or when they are no finite number; either
// failure takes both verdicts with it.
TEST(Acceptability, ReducedChiSquareAndRmsAtAndAboveTheirThresholds) {
  const Acceptability th = ODConfig{}.acceptability;
  const double chi2_above = std::nextafter(th.reduced_chi2, INFINITY);
  const double rms_above = std::nextafter(th.rms_arcsec, INFINITY);
  struct Case {
    double chi2, ra, dec;
    bool chi2_ok, rms_ok;
  };
  const Case cases[] = {
      {th.reduced_chi2, th.rms_arcsec, 0.1, true, true},
      {chi2_above, 0.1, th.rms_arcsec, false, true},
      {INFINITY, 0.1, 0.1, false, true},
      {1.0, rms_above, 0.1, true, false},
      {1.0, 0.1, rms_above, true, false},
      {1.0, kNaN, rms_above, true, false},
      {1.0, kNaN, kNaN, true, false},
      {1.0, INFINITY, 0.1, true, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.stats.reduced_chi2 = c.chi2;
    f.stats.rms_ra = c.ra;
    f.stats.rms_dec = c.dec;
    const FitAcceptability a = f.assess();
    EXPECT_EQ(a.reduced_chi2_ok, c.chi2_ok) << c.chi2 << " " << c.ra << " " << c.dec;
    EXPECT_EQ(a.rms_ok, c.rms_ok) << c.chi2 << " " << c.ra << " " << c.dec;
    EXPECT_EQ(a.extrapolation_acceptable, c.chi2_ok && c.rms_ok) << c.chi2 << " " << c.ra << " " << c.dec;
    EXPECT_EQ(a.fit_acceptable, c.chi2_ok && c.rms_ok) << c.chi2 << " " << c.ra << " " << c.dec;
  }
}

TEST(Acceptability, FractionalSigmaA) {
  // A circular orbit at 1 AU: σa from the covariance through the Keplerian Jacobian.
  Fixture f;
  const FitAcceptability a = f.assess();
  EXPECT_GT(a.fractional_sigma_a_value, 0.0);
  EXPECT_LT(a.fractional_sigma_a_value, 1e-5);
  EXPECT_TRUE(a.fractional_sigma_a_ok);
  // σa = 0.01 AU: 0.01 at a = 0.5 AU (absolute below 1 AU), 0.004 at a = 2.5 AU.
  for (const auto& [a, want] : {std::pair{0.5, 0.01}, std::pair{2.5, 0.004}}) {
    Fixture k;
    coords::Coordinate kep;
    kep.representation = coords::Representation::Keplerian;
    kep.t = k.row.t;
    kep.elements = {a, 0.1, 0.2, 0.3, 0.4, 0.5};
    coords::StateCovariance c{};
    c[0] = 1e-4;
    for (std::size_t i = 1; i < 6; ++i) c[i * 7] = 1e-10;
    kep.covariance = c;
    const coords::Coordinate cart =
        coords::transform_orbit_row(kep, coords::Representation::Cartesian, kep.frame, kep.origin, k.gm).value();
    k.row = cart;
    k.row.covariance.reset();
    k.cov = *cart.covariance;
    EXPECT_NEAR(k.assess().fractional_sigma_a_value, want, want * 1e-6) << a;
  }
  // Without the Sun's GM the conversion fails: NaN and a failed check.
  Fixture g;
  g.gm = kernels::GmTable();
  const FitAcceptability b = g.assess();
  EXPECT_TRUE(std::isnan(b.fractional_sigma_a_value));
  EXPECT_FALSE(b.fractional_sigma_a_ok);
  EXPECT_FALSE(b.fit_acceptable);
  EXPECT_TRUE(b.extrapolation_acceptable);
}

// The along/cross-track ratio over either RMS zero of either sign, negative,
// subnormal, NaN or infinite, each in either place, against the default
// threshold of 3: NaN (passing) when it cannot be formed, infinite (passing)
// when the larger over a subnormal overflows, else the larger over the smaller.
TEST(Acceptability, AlongCrossTrackRatioOverEveryKindOfRms) {
  const double inf = std::numeric_limits<double>::infinity(), sub = std::numeric_limits<double>::denorm_min();
  struct Case {
    double a, b, ratio;
    bool ok;
  };
  const Case cases[] = {
      {0.0, 0.3, kNaN, true},   {0.3, 0.0, kNaN, true},   {-0.0, 0.3, kNaN, true}, {0.3, -0.0, kNaN, true},
      {0.0, 0.0, kNaN, true},   {-0.3, 0.3, kNaN, true},  {0.3, -0.3, kNaN, true}, {kNaN, 0.3, kNaN, true},
      {0.3, kNaN, kNaN, true},  {inf, 0.3, kNaN, true},   {0.3, inf, kNaN, true},  {sub, 1.0, inf, true},
      {1.0, sub, inf, true},    {0.375, 0.5, 4.0 / 3.0, true}, {0.25, 0.75, 3.0, true}, {0.75, 0.25, 3.0, true},
      {0.125, 0.5, 4.0, false}, {0.5, 0.125, 4.0, false},
  };
  for (const Case& c : cases) {
    FitStatistics stats;
    stats.reduced_chi2 = 1.0;
    stats.rms_ra = stats.rms_dec = 0.5;
    stats.rms_along_track = c.a;
    stats.rms_cross_track = c.b;
    const ResidualChecks got = residual_checks(stats, Acceptability{});
    SCOPED_TRACE(::testing::Message() << "along " << c.a << ", cross " << c.b);
    if (std::isnan(c.ratio)) {
      EXPECT_TRUE(std::isnan(got.at_ct_ratio_value)) << got.at_ct_ratio_value;
    } else {
      EXPECT_EQ(got.at_ct_ratio_value, c.ratio);
    }
    EXPECT_EQ(got.at_ct_ratio_threshold, 3.0);
    EXPECT_EQ(got.residual_isotropy_ok, c.ok);
  }
}

}  // namespace
}  // namespace korvanis::od
