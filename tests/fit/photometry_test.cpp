// The phase-curve fit against magnitudes made here from the closed forms of
// the three systems (written out below, apart from the engine's), with seeded
// noise and outliers; the covariance against the spread over seeds.
#include "fit/photometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace korvanis::fit {
namespace {

using orbits::PhotometricModel;
using observations::PhotometryModelChoice;
using observations::PhotometrySettings;

constexpr double kDeg = std::numbers::pi / 180.0;

// -2.5 log10 Phi of each system: Bowell et al. (1989) for HG; the closed-form
// basis of HG1G2 (exponentials from 7.5 degrees, the cubic below, Phi3 linear)
// and the two linear G12 rules of Muinonen et al. (2010).
double hg_phi(double alpha, double g) {
  // At zero phase t is 0 and both exponentials are 1, so phi is 1 for any g and the reduced
  // magnitude equals H. The slope only decides how the two curves are mixed away from zero phase.
  const double t = std::tan(alpha / 2.0);
  return (1.0 - g) * std::exp(-3.332 * std::pow(t, 0.631)) + g * std::exp(-1.862 * std::pow(t, 1.218));
}

double hg1g2_phi(double alpha, double g1, double g2) {
  double phi1, phi2;
  // The two branches meet in value at 7.5 degrees. There t is about 0.0655, the exponentials give
  // 0.3810 and 0.8353, and the constants below are the matching drops, 1 - 0.6190 and 1 - 0.1647.
  // Changing an exponent or a constant on one side alone puts a step into the curve.
  if (alpha >= 7.5 * kDeg) {
    const double t = std::tan(alpha / 2.0);
    phi1 = std::exp(-6.5 * std::pow(t, 0.7));
    phi2 = std::exp(-5.0 * std::pow(t, 1.22));
  } else {
    const double x = alpha / (7.5 * kDeg);
    // The cubic runs from 0 at x = 0 to 1 at x = 1 and is flat at both ends; halfway, at x = 0.5,
    // it is 0.75 - 0.25 = 0.5. Phi1 and phi2 therefore start at exactly 1 at zero phase.
    const double s = 3.0 * x * x - 2.0 * x * x * x;
    phi1 = 1.0 - 0.6189800696997982 * s;
    phi2 = 1.0 - 0.16468248630923865 * s;
  }
  // The three weights add up to 1, so phi is 1 at zero phase whatever g1 and g2 are. The third
  // weight turns negative once g1 + g2 exceeds 1, which the test of the admissible region makes
  // use of.
  return g1 * phi1 + g2 * phi2 + (1.0 - g1 - g2) * (1.0 - alpha / std::numbers::pi);
}

// Gives the V magnitude that the fit should explain. Only HG1G2 reads s2; HG takes s1 as its
// slope, and every other system falls through to the HG12 rules, which turn s1 into a G1, G2 pair
// and reuse the HG1G2 curve. The rules change at 0.2, where they nearly agree: G1 is 0.2122 from
// both, and G2 is 0.4348 from one and 0.4347 from the other.
double reference_magnitude(PhotometricModel system, double h, double s1, double s2, double r, double delta,
                           double alpha) {
  double phi = 0.0;
  if (system == PhotometricModel::HG) {
    phi = hg_phi(alpha, s1);
  } else if (system == PhotometricModel::HG1G2) {
    phi = hg1g2_phi(alpha, s1, s2);
  } else if (s1 < 0.2) {
    phi = hg1g2_phi(alpha, 0.7527 * s1 + 0.06164, 0.627 - 0.9612 * s1);
  } else {
    phi = hg1g2_phi(alpha, 0.9529 * s1 + 0.02162, 0.5572 - 0.6125 * s1);
  }
  // The distance term is zero at r * delta = 1; for r = 2 and delta = 1 it adds 1.505 mag. Phi has
  // to be positive here, or the logarithm gives no finite magnitude.
  return h + 5.0 * std::log10(r * delta) - 2.5 * std::log10(phi);
}

// Bands of the synthetic sets: code, offset to V, band sigma and sigma floor.
struct TestBand {
  const char* code;
  double offset, sigma, floor;
};
// The order and the count matter: row i takes entry i % 5, both in synthetic() and in the expected
// variance of the H-only test. Other tests rely on row 1 being R and rows 0, 5 and 10 being V.
constexpr TestBand kTestBands[] = {
    {"V", 0.0, 0.0, 0.2},    {"R", 0.4, 0.1, 0.2},     {"g", -0.35, 0.05, 0.1},
    {"o", 0.33, 0.05, 0.1},  {"c", -0.05, 0.05, 0.1},
};
// No floor in the table is below this rms, so max(kRms, floor) is the floor in each of the five
// bands. Raising it above 0.1 would change the noise of the g, o and c rows.
constexpr double kRms = 0.1;

struct Truth {
  PhotometricModel system;
  double h, s1, s2;
};

// `n` magnitudes over phase angles of 0.5 to 30 degrees in the test bands,
// Gaussian noise of each row's own sigma, and every 20th row off by 2.5 mag.
std::vector<PhotometricRow> synthetic(const Truth& truth, std::uint64_t seed, int n, bool noise = true) {
  // One seed gives the same rows on each run with one standard library. The engine's output is
  // fixed by the C++ standard but the distributions' algorithms are not, so another library may
  // draw other values from the same seed.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> phase(0.5 * kDeg, 30.0 * kDeg), dist_r(2.0, 3.2), dist_d(1.0, 2.4);
  std::normal_distribution<double> gauss;
  std::vector<PhotometricRow> rows;
  for (int i = 0; i < n; ++i) {
    const TestBand& band = kTestBands[i % 5];
    PhotometricRow row;
    row.obs_id = "o" + std::to_string(i);
    row.band = band.code;
    row.rms_mag = kRms;
    // The draws come in a fixed order: r, delta, phase, then the noise if it is on. Reordering
    // them, or adding a draw, changes the data behind every seed. Since the noise draw is skipped
    // when noise is off, the two modes share the geometry of row 0 but not that of later rows.
    row.r_au = dist_r(rng);
    row.delta_au = dist_d(rng);
    row.phase_angle_rad = phase(rng);
    row.astrometric_selected = true;
    row.obs_index = static_cast<std::uint64_t>(i);
    // The floor replaces a smaller rms first, and the band's own sigma is then added in
    // quadrature. An R row has hypot(0.1, 0.2) = 0.224 and a g row hypot(0.05, 0.1) = 0.112. The
    // scatter has to follow the fit's own weighting, or the normalised errors would not average to
    // 1.
    const double sigma = std::hypot(band.sigma, std::max(kRms, band.floor));
    const double v =
        reference_magnitude(truth.system, truth.h, truth.s1, truth.s2, row.r_au, row.delta_au, row.phase_angle_rad);
    // The offset is subtracted because the fit adds it to get back to V: an object at V = 18.0 is
    // written as 17.6 in R.
    row.mag = v - band.offset + (noise ? sigma * gauss(rng) : 0.0);
    // Rows 7, 47 and 87 of a hundred are raised and rows 27 and 67 lowered, which makes five
    // outliers. Their indices all leave 2 modulo 5, so they all fall in the g band, where 2.5 mag
    // is about 22 sigma. Noiseless sets get no outliers.
    if (noise && i % 20 == 7) row.mag += (i % 40 == 7 ? 2.5 : -2.5);
    rows.push_back(row);
  }
  return rows;
}

PhotometrySettings settings(PhotometryModelChoice model, double sigma_lightcurve = 0.0) {
  PhotometrySettings s;
  s.model = model;
  s.sigma_lightcurve = sigma_lightcurve;
  return s;
}

// A failed fit is recorded with its error text but does not stop the test; the caller goes on with
// a default-constructed result, so its own checks may fail as well.
PhotometryFit fit_ok(const std::vector<PhotometricRow>& rows, const PhotometrySettings& s,
                     const std::optional<orbits::PhotometricParams>& prior = std::nullopt) {
  auto r = fit_photometric_model(rows, 0, prior, s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : PhotometryFit{};
}

// An unexpected success is recorded here and gives an empty string, so the caller's comparison
// with the expected message fails too.
std::string error_text(const std::vector<PhotometricRow>& rows, const PhotometrySettings& s) {
  auto r = fit_photometric_model(rows, 0, std::nullopt, s);
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().to_string();
}

// 50 seeds per system: every estimate near the truth in its own sigmas, the
// mean unbiased within three standard errors, and the mean squared normalised
// error near 1 (the covariance matches the scatter).
TEST(PhotometricFit, RecoversEachSystemAndItsCovarianceOverSeeds) {
  struct Case {
    PhotometryModelChoice choice;
    Truth truth;
    int n_params;
  };
  const Case cases[] = {
      {PhotometryModelChoice::HG, {PhotometricModel::HG, 15.3, 0.22, 0.0}, 2},
      {PhotometryModelChoice::HG12, {PhotometricModel::HG12, 14.1, 0.34, 0.0}, 2},
      {PhotometryModelChoice::HG1G2, {PhotometricModel::HG1G2, 16.7, 0.32, 0.41}, 3},
  };
  constexpr int kSeeds = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.choice));
    // The order H, slope1, slope2 is shared by the truth, the estimate and the covariance. The
    // loops stop at n_params, so the unused second slope of HG and HG12 is never compared or
    // divided by its variance.
    const std::array<double, 3> truth{c.truth.h, c.truth.s1, c.truth.s2};
    std::array<double, 3> sum_error{}, sum_z2{}, sum_variance{};
    for (int seed = 0; seed < kSeeds; ++seed) {
      // All three systems use seeds 1000 to 1049, and so the same geometry and noise draws. The
      // cases are not independent samples: an unlucky seed can show up in more than one of them.
      const auto rows = synthetic(c.truth, 1000 + seed, 100);
      const PhotometryFit f = fit_ok(rows, settings(c.choice));
      ASSERT_EQ(f.phot_system, c.truth.system);
      // The five outliers, and the odd inlier beyond 3 sigma.
      EXPECT_GE(f.n_mags_rejected_photometric, 5u) << "seed " << seed;
      // Five rejections are the planted outliers, so this leaves room for at most three inliers
      // that chance puts beyond the clip.
      EXPECT_LE(f.n_mags_rejected_photometric, 8u) << "seed " << seed;
      const std::array<double, 3> estimate{f.h, f.slope1, f.slope2};
      for (int p = 0; p < c.n_params; ++p) {
        // The covariance is a 3 by 3 matrix stored flat, so its diagonal sits at 0, 4 and 8. The
        // variance must be positive before it is used, as it goes under a square root and into a
        // division below.
        const double variance = f.covariance[p * 4];
        ASSERT_GT(variance, 0.0);
        const double error = estimate[p] - truth[p];
        // The loose limit allows for the number of checks: 7 parameters over 50 seeds make 350. A
        // Gaussian error passes 4.5 sigma about 7 times in a million, so a chance failure among
        // them all stays near 0.2%.
        EXPECT_LT(std::abs(error) / std::sqrt(variance), 4.5) << "seed " << seed << " parameter " << p;
        sum_error[p] += error;
        sum_z2[p] += error * error / variance;
        sum_variance[p] += variance;
      }
    }
    for (int p = 0; p < c.n_params; ++p) {
      // The mean variance divided by the number of seeds is the variance of the mean error, hence
      // the two divisions. With a variance of 0.01 for each seed the sum is 0.5, and sqrt(0.5 / 50
      // / 50) = 0.0141, which is 0.1 / sqrt(50).
      const double standard_error = std::sqrt(sum_variance[p] / kSeeds / kSeeds);
      EXPECT_LT(std::abs(sum_error[p] / kSeeds), 3.0 * standard_error) << "parameter " << p;
      // chi-square with 50 degrees of freedom over 50: inside [0.45, 1.8] with
      // more than 99.9% probability.
      EXPECT_GT(sum_z2[p] / kSeeds, 0.45) << "parameter " << p;
      EXPECT_LT(sum_z2[p] / kSeeds, 1.8) << "parameter " << p;
    }
  }
}

TEST(PhotometricFit, NoiselessMagnitudesGiveTheTruth) {
  // The slopes add up to 0.7, well inside the admissible region, so no constraint may become
  // active. The rows still span five bands, so the truth comes back only if the fit undoes every
  // band offset.
  const Truth truth{PhotometricModel::HG1G2, 12.5, 0.2, 0.5};
  const PhotometryFit f = fit_ok(synthetic(truth, 3, 60, false), settings(PhotometryModelChoice::HG1G2));
  EXPECT_NEAR(f.h, 12.5, 1e-7);
  EXPECT_NEAR(f.slope1, 0.2, 1e-6);
  EXPECT_NEAR(f.slope2, 0.5, 1e-6);
  EXPECT_EQ(f.model_used, PhotometryModel::HG1G2);
  EXPECT_FALSE(f.constraint_active);
  EXPECT_EQ(f.n_mags_used, 60u);
  EXPECT_NEAR(f.reduced_chi2, 0.0, 1e-9);
}

TEST(PhotometricFit, HG1G2OutsideTheAdmissibleRegionStopsOnItsEdge) {
  // G1 + G2 = 1.2: the projected fit ends on G1 + G2 = 1 with both slopes held.
  const Truth truth{PhotometricModel::HG1G2, 12.5, 0.7, 0.5};
  const PhotometryFit f = fit_ok(synthetic(truth, 5, 60, false), settings(PhotometryModelChoice::HG1G2));
  EXPECT_TRUE(f.constraint_active);
  EXPECT_NEAR(f.slope1 + f.slope2, 1.0, 1e-9);
  // Held slopes must leave exact zeros in their rows and columns, not merely small numbers. Only
  // Var(H) in entry 0 stays positive, as H is still free on the edge.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i > 0 || j > 0) {
        EXPECT_EQ(f.covariance[i * 3 + j], 0.0) << i << "," << j;
      }
    }
  }
  EXPECT_GT(f.covariance[0], 0.0);
}

// An H-only fit holds the slopes and adds their variance to Var(H). Noiseless
// rows keep every Huber weight at 1/sigma^2, so Var(H) = 1/sum(1/sigma^2) +
// sigma_lc^2 + S gbar^2, gbar the weighted mean of dm/dslope1 (central
// differences of the closed form) and S the prior's slope variance, else 0.01
// for HG and 0.04 for HG12.
TEST(PhotometricFit, HOnlyVarianceAddsTheHeldSlope) {
  struct Case {
    Truth truth;
    std::optional<orbits::PhotometricParams> prior;
    double sigma_lightcurve;
    double slope_variance;
  };
  // The prior's H of 14.0 differs on purpose from the true 15.0: the fit has to take its system
  // and slope from the prior but H from the magnitudes.
  const orbits::PhotometricParams hg12_prior{std::nullopt, 14.0, 0.6, 0.0, PhotometricModel::HG12};
  orbits::PhotometricParams hg12_prior_with_covariance = hg12_prior;
  // Entry 4 is the slope variance that should replace the default 0.04. The 0.5 in entry 0 belongs
  // to the prior's H and must not reach the result; the expected variance has no term for it.
  hg12_prior_with_covariance.covariance = std::array<double, 9>{0.5, 0, 0, 0, 0.0025, 0, 0, 0, 0};
  // The first case has no prior and still expects the HG system with a slope of exactly 0.15, so
  // it also pins the defaults of an H-only fit.
  const Case cases[] = {
      {{PhotometricModel::HG, 15.0, 0.15, 0.0}, std::nullopt, 0.05, 0.01},
      {{PhotometricModel::HG12, 15.0, 0.6, 0.0}, hg12_prior, 0.0, 0.04},
      {{PhotometricModel::HG12, 15.0, 0.6, 0.0}, hg12_prior_with_covariance, 0.0, 0.0025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slope_variance);
    const auto rows = synthetic(c.truth, 9, 12, false);
    const PhotometryFit f = fit_ok(rows, settings(PhotometryModelChoice::HOnly, c.sigma_lightcurve), c.prior);
    double weight = 0.0, weighted_slope = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const TestBand& band = kTestBands[i % 5];
      // The light-curve sigma enters twice: here in each row's weight, and again undivided in the
      // expected Var(H), so that more rows cannot average it away. Without it, the 12 rows hold
      // three V at 0.04, three R at 0.05 and six others at 0.0125, so the weights add up to 75 +
      // 60 + 480 = 615 and 1/weight is 0.00163.
      const double sigma2 = band.sigma * band.sigma + std::pow(std::max(kRms, band.floor), 2) +
                            c.sigma_lightcurve * c.sigma_lightcurve;
      const PhotometricRow& row = rows[i];
      auto at = [&](double slope) {
        return reference_magnitude(c.truth.system, c.truth.h, slope, 0.0, row.r_au, row.delta_au,
                                   row.phase_angle_rad);
      };
      // This is the step in slope, not a magnitude. Around 0.6 it stays on one side of the HG12
      // rule change at 0.2, where a central difference would mix two formulas.
      const double h = 1e-6;
      weight += 1.0 / sigma2;
      weighted_slope += (at(c.truth.s1 + h) - at(c.truth.s1 - h)) / (2.0 * h) / sigma2;
    }
    const double gbar = weighted_slope / weight;
    EXPECT_EQ(f.phot_system, c.truth.system);
    EXPECT_EQ(f.slope1, c.truth.s1);
    EXPECT_NEAR(f.h, c.truth.h, 1e-9);
    EXPECT_NEAR(f.covariance[0],
                1.0 / weight + c.sigma_lightcurve * c.sigma_lightcurve + c.slope_variance * gbar * gbar, 1e-9);
    EXPECT_EQ(f.covariance[4], 0.0);
  }
}

TEST(PhotometricFit, LadderOnEightRowsOverSixDegreesFitsHG12) {
  auto rows = synthetic({PhotometricModel::HG12, 15.0, 0.4, 0.0}, 11, 8, false);
  // The angles are spread evenly from 10 to 16 degrees. The magnitudes that synthetic() made
  // belong to the old angles and carry band offsets, so the next loop has to rebuild them and set
  // every band to V.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].phase_angle_rad = (10.0 + 6.0 * i / 7.0) * kDeg;
  for (auto& row : rows) {
    row.mag = reference_magnitude(PhotometricModel::HG12, 15.0, 0.4, 0.0, row.r_au, row.delta_au,
                                  row.phase_angle_rad);
    row.band = "V";
  }
  const PhotometryFit f = fit_ok(rows, settings(PhotometryModelChoice::Ladder));
  // The ladder reports its three rungs in order, without HG, and lists each check of a gate even
  // after one has failed. The fit then uses the highest rung that passed, here HG12.
  ASSERT_EQ(f.gates.size(), 3u);
  EXPECT_EQ(f.gates[0].gate_model, PhotometryModel::HOnly);
  EXPECT_TRUE(f.gates[0].gate_passed);
  EXPECT_EQ(f.gates[0].gate_reason, "n = 8 (need >= 1): pass");
  EXPECT_EQ(f.gates[1].gate_model, PhotometryModel::HG12);
  EXPECT_EQ(f.gates[1].gate_reason, "n = 8 (need >= 5): pass; alpha span = 6.00 deg (need >= 5 deg): pass");
  EXPECT_EQ(f.gates[2].gate_model, PhotometryModel::HG1G2);
  EXPECT_FALSE(f.gates[2].gate_passed);
  EXPECT_EQ(f.gates[2].gate_reason,
            "n = 8 (need >= 30): FAIL; alpha_min = 10.00 deg (need <= 5 deg): FAIL; points below 7.5 deg = 0 (need "
            ">= 3): FAIL; alpha span = 6.00 deg (need >= 25 deg): FAIL");
  EXPECT_EQ(f.model_used, PhotometryModel::HG12);
  EXPECT_EQ(f.phot_system, PhotometricModel::HG12);
  EXPECT_NEAR(f.slope1, 0.4, 1e-6);
}

TEST(PhotometricFit, ExplicitHGOnNineRowsFailsItsGate) {
  const auto rows = synthetic({PhotometricModel::HG, 15.0, 0.15, 0.0}, 2, 9, false);
  const std::string text = error_text(rows, settings(PhotometryModelChoice::HG));
  // Finding the text at position 0 means that the message starts with it. The comparison stops
  // before the span, whose value depends on the random phase angles.
  EXPECT_EQ(text.rfind("photometric model hg was explicitly requested but failed its data-richness gate: n = 9 (need "
                       ">= 10): FAIL; alpha span = ",
                       0),
            0u)
      << text;
}

TEST(PhotometricFit, BandsAreTrimmedConvertedOrDropped) {
  auto rows = synthetic({PhotometricModel::HG, 15.0, 0.15, 0.0}, 4, 12, false);
  rows[0].band = "  V ";
  rows[1].band = "Vj";
  // An R magnitude is V - 0.4, so adding 0.4 gives the V value that Vj, with its zero offset,
  // expects. Without this the row would no longer lie on the curve.
  rows[1].mag += 0.4;  // was R
  rows[2].band = "X";
  rows[3].band = "N";
  rows[4].band = "X";
  // A row that the astrometric fit rejected is still used for photometry and only counted apart.
  // Of 12 rows, three are dropped for their band, and the 9 left split into 8 selected and 1
  // rejected.
  rows[5].astrometric_selected = false;
  const PhotometryFit f = fit_ok(rows, settings(PhotometryModelChoice::HOnly));
  // The dropped codes come back sorted and without repeats, although X appears first and twice;
  // the count below is of rows, and so is 3.
  EXPECT_EQ(f.dropped_bands, (std::vector<std::string>{"N", "X"}));
  EXPECT_EQ(f.n_mags_dropped_unconvertible, 3u);
  EXPECT_EQ(f.n_mags_used, 9u);
  EXPECT_EQ(f.n_mags_rejected_photometric, 0u);
  EXPECT_EQ(f.n_mags_from_astrometric_selected, 8u);
  EXPECT_EQ(f.n_mags_from_astrometric_rejected, 1u);
  std::vector<std::string> bands;
  for (const BandSummary& b : f.bands) bands.push_back(b.band);
  // The summaries are in byte order, with capitals before small letters. The padded code of row 0
  // joins the plain V of rows 5 and 10, which gives the count of 3 checked below.
  EXPECT_EQ(bands, (std::vector<std::string>{"R", "V", "Vj", "c", "g", "o"}));
  EXPECT_EQ(f.bands[0].band_offset_applied, 0.4);
  EXPECT_EQ(f.bands[1].band_n, 3u);
  EXPECT_NEAR(f.bands[1].band_mean_residual, 0.0, 1e-9);
}

TEST(PhotometricFit, RowsWithoutAConvertibleBandFail) {
  auto rows = synthetic({PhotometricModel::HG, 15.0, 0.15, 0.0}, 4, 3, false);
  for (auto& row : rows) row.band = "N";
  rows[2].band = "T";
  EXPECT_EQ(error_text(rows, settings(PhotometryModelChoice::Ladder)),
            "photometric fit: MPC comet magnitude flag(s) [\"N\", \"T\"] on 3 observation(s) [\"o0\", \"o1\", \"o2\"] "
            "— comet photometry follows the comet law, not the asteroid HG system (not yet supported)");
  // With no comet flag left, the message changes to unknown bands. Here the codes are listed once
  // each in order of first appearance, X before Q, unlike the sorted dropped_bands of a successful
  // fit.
  rows[0].band = "X";
  rows[1].band = "X";
  rows[2].band = "Q";
  EXPECT_EQ(error_text(rows, settings(PhotometryModelChoice::Ladder)),
            "photometric fit: unknown band(s) [\"X\", \"Q\"] on 3 observation(s) [\"o0\", \"o1\", \"o2\"] — no V "
            "conversion in the shared band table; refusing to silently assume V");
}

TEST(PhotometricFit, InputsThatCannotEnterTheFitAreRefused) {
  struct Case {
    double mag, r, delta, alpha;
    std::optional<double> rms;
    const char* text;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {nan, 2.0, 1.0, 0.2, 0.1, "magnitude NaN is not finite (observation index 4)"},
      {INFINITY, 2.0, 1.0, 0.2, 0.1, "magnitude inf is not finite (observation index 4)"},
      {15.0, 0.0, 1.0, 0.2, 0.1, "geometry r = 0 AU, delta = 1 AU must be finite and positive"},
      {15.0, 2.0, nan, 0.2, 0.1, "geometry r = 2 AU, delta = NaN AU must be finite and positive"},
      {15.0, 2.0, 1.0, 0.0, 0.1, "phase angle 0 rad must be finite and in (0, pi)"},
      {15.0, 2.0, 1.0, std::numbers::pi, 0.1, "phase angle 3.141592653589793 rad must be finite and in (0, pi)"},
      {15.0, 2.0, 1.0, 0.2, nan, "rms_mag NaN must be finite and non-negative (observation index 4)"},
      {15.0, 2.0, 1.0, 0.2, -0.1, "rms_mag -0.1 must be finite and non-negative (observation index 4)"},
  };
  for (const Case& c : cases) {
    auto rows = synthetic({PhotometricModel::HG, 15.0, 0.15, 0.0}, 4, 3, false);
    // The index is set apart from the row's position, so the message can only show 4 by reading
    // obs_index; the name o1 still comes from obs_id.
    rows[1].obs_index = 4;
    rows[1].mag = c.mag;
    rows[1].r_au = c.r;
    rows[1].delta_au = c.delta;
    rows[1].phase_angle_rad = c.alpha;
    rows[1].rms_mag = c.rms;
    EXPECT_EQ(error_text(rows, settings(PhotometryModelChoice::HOnly)),
              std::string("photometric fit: observation o1 has an invalid input: ") + c.text);
  }
  // The bounds themselves: an rms of zero (the band's floor still weighs the
  // row) and the smallest phase angle above zero are accepted.
  for (const auto& [rms, alpha] : {std::pair{0.0, 0.2}, std::pair{-0.0, 0.2}, std::pair{0.1, 5e-324}}) {
    auto rows = synthetic({PhotometricModel::HG, 15.0, 0.15, 0.0}, 4, 3, false);
    // Negative zero compares equal to zero, so it has to pass the non-negative check just as 0.0
    // does, while -0.1 above is refused.
    rows[1].rms_mag = rms;
    rows[1].phase_angle_rad = alpha;
    const auto fitted = fit_photometric_model(rows, 0, std::nullopt, settings(PhotometryModelChoice::HOnly));
    EXPECT_TRUE(fitted.has_value()) << rms << " " << alpha << ": " << fitted.error().to_string();
  }
  // A band that is dropped is not checked.
  auto rows = synthetic({PhotometricModel::HG, 15.0, 0.15, 0.0}, 4, 3, false);
  // The NaN magnitude that was refused above is accepted here, so the band must be looked up and
  // the row dropped before its values are checked.
  rows[1].band = "X";
  rows[1].mag = nan;
  EXPECT_TRUE(fit_photometric_model(rows, 0, std::nullopt, settings(PhotometryModelChoice::HOnly)).has_value());
}

TEST(PhotometricFit, SettingsAreCheckedFirst) {
  const auto rows = synthetic({PhotometricModel::HG, 15.0, 0.15, 0.0}, 4, 3, false);
  PhotometrySettings s = settings(PhotometryModelChoice::HOnly, -0.1);
  // Two settings are wrong at once and the message names only sigma_lightcurve, which fixes the
  // order of the checks. Each step below repairs one setting to bring up the next message.
  s.huber_k = 0.0;
  EXPECT_EQ(error_text(rows, s),
            "invalid photometry configuration: sigma_lightcurve = -0.1 must be a finite, non-negative magnitude");
  s.sigma_lightcurve = 0.2;
  EXPECT_EQ(error_text(rows, s), "invalid photometry configuration: huber_k = 0 must be finite and positive");
  s.huber_k = INFINITY;
  EXPECT_EQ(error_text(rows, s), "invalid photometry configuration: huber_k = inf must be finite and positive");
  s.huber_k = 1.5;
  s.max_irls_iterations = 0;
  EXPECT_EQ(error_text(rows, s), "invalid photometry configuration: max_irls_iterations must be >= 1");
  s.max_irls_iterations = 30;
  // The settings have to be valid again by now, or their error would come before the one about
  // missing magnitudes. The 7 in the message is the second argument, as there are no rows to
  // count.
  auto none = fit_photometric_model({}, 7, std::nullopt, s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            "photometric fit requested but none of the 7 considered observation(s) carries a magnitude");
}

TEST(PhotometricFit, IterationLimitEndsTheFit) {
  const auto rows = synthetic({PhotometricModel::HG1G2, 15.0, 0.3, 0.4}, 8, 40, true);
  PhotometrySettings s = settings(PhotometryModelChoice::HG1G2);
  s.max_irls_iterations = 1;
  auto r = fit_photometric_model(rows, 0, std::nullopt, s);
  ASSERT_FALSE(r.has_value());
  // The pointer is null if the error is of another kind, so it is asserted before the fields are
  // read. It points into r, which must outlive it.
  const auto* v = std::get_if<PhotometryError::NotConverged>(&r.error().kind);
  ASSERT_NE(v, nullptr) << r.error().to_string();
  EXPECT_EQ(v->model, PhotometryModel::HG1G2);
  EXPECT_EQ(v->iterations, 1u);
  EXPECT_GT(v->last_step, 1e-7);
}

TEST(PhotometricFit, ClipLeavingTooFewRowsFails) {
  // 30 rows alternating 5 mag above and below the curve and two on it: the
  // fit sits between them, the clip keeps only the two.
  auto rows = synthetic({PhotometricModel::HG1G2, 15.0, 0.3, 0.4}, 6, 32, false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].band = "V";
    rows[i].rms_mag.reset();
    rows[i].phase_angle_rad = (1.0 + i) * kDeg;
    rows[i].r_au = 2.0;
    rows[i].delta_au = 1.0;
    rows[i].mag = reference_magnitude(PhotometricModel::HG1G2, 15.0, 0.3, 0.4, 2.0, 1.0, rows[i].phase_angle_rad);
    // Rows 10 and 20 stay on the curve. Both are even, so 14 rows go up and 16 go down, and the
    // fit runs between the two groups, far from either.
    if (i != 10 && i != 20) rows[i].mag += i % 2 == 0 ? 5.0 : -5.0;
  }
  // Huber steps shrink slowly between outliers this large.
  PhotometrySettings s = settings(PhotometryModelChoice::HG1G2);
  // The limit must be high enough for the fit to converge before the clip; otherwise the test
  // would see the not-converged error instead of the under-determined one.
  s.max_irls_iterations = 1000;
  EXPECT_EQ(error_text(rows, s),
            "photometric fit (hg1g2): sigma-clip left 2 point(s) for 3 parameter(s) — refit under-determined");
}

// Each model's data-richness gate at its thresholds: the value at a bound
// passes and the one just short of it fails, check by check, with the reason
// naming each check in order.
TEST(PhotometricFit, GateThresholdsPassAtTheirBoundsAndFailJustShort) {
  struct Case {
    PhotometryModel model;
    // Only the HG gate reports the count below 10 degrees; the other models pass 0 here and their
    // reasons do not mention it. The count below 7.5 degrees is the last field of the summary.
    std::uint64_t n, below_10;
    PhaseAngleSummary alpha;
    bool passed;
    const char* reason;
  };
  // The fields are the least angle, the greatest, the span and the number of points below 7.5
  // degrees. This summary meets every angle condition of the gates, so a case that uses it can
  // fail only on n or on the count below 10 degrees.
  const PhaseAngleSummary wide{0.5, 40.5, 40.0, 5};
  // Each failing case breaks a single condition, so its reason holds exactly one FAIL and shows
  // which check turned the gate down.
  const Case cases[] = {
      {PhotometryModel::HOnly, 0, 0, {}, true, "n = 0 (need >= 1): pass"},
      {PhotometryModel::HG, 10, 3, {1.0, 11.0, 10.0, 0}, true,
       "n = 10 (need >= 10): pass; alpha span = 10.00 deg (need >= 10 deg): pass; points below 10 deg = 3 (need >= 3): pass"},
      {PhotometryModel::HG, 9, 3, wide, false,
       "n = 9 (need >= 10): FAIL; alpha span = 40.00 deg (need >= 10 deg): pass; points below 10 deg = 3 (need >= 3): pass"},
      {PhotometryModel::HG, 10, 3, {1.0, 10.99, 9.99, 0}, false,
       "n = 10 (need >= 10): pass; alpha span = 9.99 deg (need >= 10 deg): FAIL; points below 10 deg = 3 (need >= 3): pass"},
      {PhotometryModel::HG, 10, 2, wide, false,
       "n = 10 (need >= 10): pass; alpha span = 40.00 deg (need >= 10 deg): pass; points below 10 deg = 2 (need >= 3): FAIL"},
      {PhotometryModel::HG12, 5, 0, {1.0, 6.0, 5.0, 0}, true,
       "n = 5 (need >= 5): pass; alpha span = 5.00 deg (need >= 5 deg): pass"},
      {PhotometryModel::HG12, 4, 0, wide, false, "n = 4 (need >= 5): FAIL; alpha span = 40.00 deg (need >= 5 deg): pass"},
      {PhotometryModel::HG12, 5, 0, {1.0, 5.99, 4.99, 0}, false,
       "n = 5 (need >= 5): pass; alpha span = 4.99 deg (need >= 5 deg): FAIL"},
      {PhotometryModel::HG1G2, 30, 0, {5.0, 30.0, 25.0, 3}, true,
       "n = 30 (need >= 30): pass; alpha_min = 5.00 deg (need <= 5 deg): pass; points below 7.5 deg = 3 (need >= 3): "
       "pass; alpha span = 25.00 deg (need >= 25 deg): pass"},
      {PhotometryModel::HG1G2, 29, 0, wide, false,
       "n = 29 (need >= 30): FAIL; alpha_min = 0.50 deg (need <= 5 deg): pass; points below 7.5 deg = 5 (need >= 3): "
       "pass; alpha span = 40.00 deg (need >= 25 deg): pass"},
      {PhotometryModel::HG1G2, 30, 0, {5.01, 40.0, 34.99, 3}, false,
       "n = 30 (need >= 30): pass; alpha_min = 5.01 deg (need <= 5 deg): FAIL; points below 7.5 deg = 3 (need >= 3): "
       "pass; alpha span = 34.99 deg (need >= 25 deg): pass"},
      {PhotometryModel::HG1G2, 30, 0, {0.5, 40.5, 40.0, 2}, false,
       "n = 30 (need >= 30): pass; alpha_min = 0.50 deg (need <= 5 deg): pass; points below 7.5 deg = 2 (need >= 3): "
       "FAIL; alpha span = 40.00 deg (need >= 25 deg): pass"},
      {PhotometryModel::HG1G2, 30, 0, {0.5, 25.49, 24.99, 3}, false,
       "n = 30 (need >= 30): pass; alpha_min = 0.50 deg (need <= 5 deg): pass; points below 7.5 deg = 3 (need >= 3): "
       "pass; alpha span = 24.99 deg (need >= 25 deg): FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The gate is called directly with made-up summaries, so a bound such as 5.00 degrees is met
    // exactly, without rounding from radians.
    const GateReport got = photometric_gate(c.model, c.n, c.alpha, c.below_10);
    EXPECT_EQ(got.gate_model, c.model);
    EXPECT_EQ(got.gate_passed, c.passed);
    EXPECT_EQ(got.gate_reason, c.reason);
  }
}

TEST(PhotometricFit, MaskedInverseEmbedsTheFreeBlock) {
  const std::array<double, 9> m{4, 1, 2, 1, 3, 0.5, 2, 0.5, 5};
  // Holding both slopes inverts the 1 by 1 block alone, 1/4 = 0.25. The same entry of the full
  // inverse would be 14.75/44 = 0.335, as free slopes add to the variance of H.
  const auto h_only = masked_inverse3(m, {true, false, false});
  ASSERT_TRUE(h_only);
  EXPECT_EQ((*h_only)[0], 0.25);
  const auto outer = masked_inverse3(m, {true, false, true});
  ASSERT_TRUE(outer);
  // [[4, 2], [2, 5]]^-1 = [[5, -2], [-2, 4]] / 16.
  EXPECT_NEAR((*outer)[0], 5.0 / 16, 1e-15);
  EXPECT_NEAR((*outer)[2], -2.0 / 16, 1e-15);
  EXPECT_NEAR((*outer)[8], 4.0 / 16, 1e-15);
  // The held parameter gets zeros, not the 1 and 3 that the input has in those places.
  EXPECT_EQ((*outer)[1], 0.0);
  EXPECT_EQ((*outer)[4], 0.0);
  // The free entry is positive but so small that its reciprocal, 1e310, is beyond the range of a
  // double, so no inverse may be returned. In the next line the free block has determinant 1 - 1 =
  // 0, and the held third row cannot rescue it.
  EXPECT_FALSE(masked_inverse3(std::array<double, 9>{1e-310, 0, 0, 0, 1, 0, 0, 0, 1}, {true, false, false}));
  EXPECT_FALSE(masked_inverse3(std::array<double, 9>{1, 1, 0, 1, 1, 0, 0, 0, 1}, {true, true, false}));
}

}  // namespace
}  // namespace korvanis::fit
