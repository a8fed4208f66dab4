// The fixed tables of the phase-curve fit, row by row: each band's offset to
// V, its own sigma and its sigma floor, read back from H-only fits of the same
// magnitudes; and each data-richness gate of the model ladder at its bound and
// one step either side.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "fit/photometry.h"

namespace korvanis::fit {
namespace {

using observations::PhotometryModelChoice;
using observations::PhotometrySettings;

constexpr double kDegree = std::numbers::pi / 180.0;

struct Band {
  const char* code;
  double offset;  // added to the reported magnitude to give V
  double sigma;   // the band's own, added in quadrature
  double floor;   // the least sigma of a row
};

// The band table of the fit (average asteroid colours; Johnson-Cousins, near
// infrared, SDSS/Pan-STARRS, ATLAS and Gaia bands), and the floors: 0.3 for an
// empty band, 0.1 for the one-letter survey bands, 0.2 otherwise.
constexpr Band kBands[] = {
    {"V", 0, 0, 0.2},          {"Vj", 0, 0, 0.2},         {"v", 0, 0.05, 0.1},       {"", 0, 0.1, 0.3},
    {"B", -0.8, 0.1, 0.2},     {"Bj", -0.8, 0.1, 0.2},    {"U", -1.3, 0.1, 0.2},     {"Uj", -1.3, 0.1, 0.2},
    {"R", 0.4, 0.1, 0.2},      {"C", 0.4, 0.1, 0.2},      {"W", 0.4, 0.1, 0.2},      {"Rc", 0.4, 0.1, 0.2},
    {"I", 0.8, 0.1, 0.2},      {"Ic", 0.8, 0.1, 0.2},     {"Y", 0.7, 0.1, 0.2},      {"J", 1.2, 0.1, 0.2},
    {"H", 1.4, 0.1, 0.2},      {"K", 1.7, 0.1, 0.2},      {"L", 0.2, 0.1, 0.2},      {"u", 2.5, 0.1, 0.2},
    {"Lu", 2.5, 0.1, 0.2},     {"g", -0.35, 0.05, 0.1},   {"Sg", -0.35, 0.05, 0.2},  {"Pg", -0.35, 0.05, 0.2},
    {"Lg", -0.35, 0.05, 0.2},  {"r", 0.14, 0.05, 0.1},    {"Sr", 0.14, 0.05, 0.2},   {"Pr", 0.14, 0.05, 0.2},
    {"Lr", 0.14, 0.05, 0.2},   {"i", 0.32, 0.05, 0.1},    {"y", 0.32, 0.05, 0.1},    {"Si", 0.32, 0.05, 0.2},
    {"Pi", 0.32, 0.05, 0.2},   {"Li", 0.32, 0.05, 0.2},   {"Py", 0.32, 0.05, 0.2},   {"Ly", 0.32, 0.05, 0.2},
    {"z", 0.26, 0.05, 0.1},    {"Sz", 0.26, 0.05, 0.2},   {"Pz", 0.26, 0.05, 0.2},   {"Lz", 0.26, 0.05, 0.2},
    {"w", -0.13, 0.05, 0.1},   {"Pw", -0.13, 0.05, 0.2},  {"c", -0.05, 0.05, 0.1},   {"Ac", -0.05, 0.05, 0.2},
    {"o", 0.33, 0.05, 0.1},    {"Ao", 0.33, 0.05, 0.2},   {"G", 0.28, 0.05, 0.1},
};

constexpr int kRows = 4;

// `kRows` magnitudes of 15.0 in `band` at one geometry, each with `rms`.
std::vector<PhotometricRow> rows_in(const std::string& band, double rms) {
  std::vector<PhotometricRow> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    rows[i].obs_id = "o" + std::to_string(i);
    rows[i].band = band;
    rows[i].mag = 15.0;
    rows[i].rms_mag = rms;
    rows[i].r_au = 2.0;
    rows[i].delta_au = 1.2;
    rows[i].phase_angle_rad = 8.0 * kDegree;
    rows[i].astrometric_selected = true;
    rows[i].obs_index = static_cast<std::uint64_t>(i);
  }
  return rows;
}

PhotometryFit h_only(const std::vector<PhotometricRow>& rows) {
  PhotometrySettings s;
  s.model = PhotometryModelChoice::HOnly;
  s.sigma_lightcurve = 0.0;
  auto fit = fit_photometric_model(rows, 0, std::nullopt, s);
  EXPECT_TRUE(fit.has_value()) << (fit ? "" : fit.error().to_string());
  return fit ? *fit : PhotometryFit{};
}

// The same magnitudes in band X and in V: H differs by X's offset, and Var(H)
// of n equal rows is sigma^2 / n plus a term of the held slope that both fits
// share. A row rms below every floor gives the band's floor, one above all
// floors the band's own sigma.
TEST(PhotometricTables, EveryBandHasItsOffsetSigmaAndFloor) {
  const double rms_high = 0.5;
  const PhotometryFit v_floor = h_only(rows_in("V", 0.0));
  const PhotometryFit v_high = h_only(rows_in("V", rms_high));
  for (const Band& b : kBands) {
    SCOPED_TRACE("band \"" + std::string(b.code) + "\"");
    const PhotometryFit at_floor = h_only(rows_in(b.code, 0.0));
    const PhotometryFit high = h_only(rows_in(b.code, rms_high));
    ASSERT_EQ(at_floor.bands.size(), 1u);
    EXPECT_EQ(at_floor.bands[0].band, b.code);
    EXPECT_EQ(at_floor.bands[0].band_offset_applied, b.offset);
    EXPECT_NEAR(at_floor.h - v_floor.h, b.offset, 1e-12);
    const double floor_sq = kRows * (at_floor.covariance[0] - v_floor.covariance[0]) + 0.2 * 0.2;
    const double high_sq = kRows * (high.covariance[0] - v_high.covariance[0]) + rms_high * rms_high;
    EXPECT_NEAR(high_sq, b.sigma * b.sigma + rms_high * rms_high, 1e-12);
    EXPECT_NEAR(floor_sq, b.sigma * b.sigma + b.floor * b.floor, 1e-12);
  }
}

// Codes are compared exactly after trimming: comet magnitude flags and codes
// of another case or with inner blanks are dropped, as unknown.
TEST(PhotometricTables, CodesOutsideTheTableAreDropped) {
  for (const char* code : {"N", "T", "vj", "rc", "X", "gg", "S", "P", "A", "Lv", "R c", "0"}) {
    SCOPED_TRACE(code);
    std::vector<PhotometricRow> rows = rows_in("V", 0.0);
    rows.back().band = code;
    const PhotometryFit fit = h_only(rows);
    EXPECT_EQ(fit.dropped_bands, std::vector<std::string>{code});
    EXPECT_EQ(fit.n_mags_used, static_cast<std::uint64_t>(kRows - 1));
  }
  const PhotometryFit trimmed = h_only(rows_in("\t Sg \r\n", 0.0));
  ASSERT_EQ(trimmed.bands.size(), 1u);
  EXPECT_EQ(trimmed.bands[0].band, "Sg");
}

// The phase angle in radians that the fit reads back as exactly `deg` degrees,
// so that a gate can be met at its bound (not every degree value has one:
// 7.5 and 30 have none).
double exact_radians(double deg) {
  const double per_radian = 180.0 / std::numbers::pi;
  double r = deg / per_radian;
  for (int i = 0; i < 16 && r * per_radian != deg; ++i) r = std::nextafter(r, r * per_radian < deg ? 4.0 : 0.0);
  EXPECT_EQ(r * per_radian, deg);
  return r;
}

// The data-richness gates, each condition at its bound and one step beyond,
// from the gate reports of the ladder (HG is no rung of it: its gate speaks
// when HG is asked for). Rows at the given phase angles, then `fill` more
// spread evenly from 10.5 to 20 degrees.
std::vector<PhotometricRow> rows_at(std::vector<double> degrees, int fill) {
  const std::size_t given = degrees.size();
  for (int i = 0; i < fill; ++i) degrees.push_back(10.5 + 9.5 * i / std::max(1, fill - 1));
  std::vector<PhotometricRow> rows = rows_in("V", 0.1);
  rows.resize(degrees.size(), rows[0]);
  for (std::size_t i = 0; i < degrees.size(); ++i) {
    rows[i].phase_angle_rad = i < given ? exact_radians(degrees[i]) : degrees[i] * kDegree;
    rows[i].obs_id = "o" + std::to_string(i);
    rows[i].obs_index = i;
    // On an HG curve with G = 0.15 (Bowell et al. 1989), so that every model fits.
    const double t = std::tan(rows[i].phase_angle_rad / 2.0);
    const double phi = 0.85 * std::exp(-3.332 * std::pow(t, 0.631)) + 0.15 * std::exp(-1.862 * std::pow(t, 1.218));
    rows[i].mag = 12.0 + 5.0 * std::log10(2.0 * 1.2) - 2.5 * std::log10(phi);
  }
  return rows;
}

std::string gate_reason(const std::vector<PhotometricRow>& rows, PhotometryModel model) {
  PhotometrySettings settings;
  settings.sigma_lightcurve = 0.0;
  if (model == PhotometryModel::HG) {
    settings.model = PhotometryModelChoice::HG;
    auto fit = fit_photometric_model(rows, 0, std::nullopt, settings);
    if (fit) return fit->gates.at(0).gate_reason;
    return fit.error().to_string();
  }
  auto fit = fit_photometric_model(rows, 0, std::nullopt, settings);
  EXPECT_TRUE(fit.has_value()) << (fit ? "" : fit.error().to_string());
  if (!fit) return "";
  for (const GateReport& g : fit->gates) {
    if (g.gate_model == model) return g.gate_reason;
  }
  return "no gate";
}

TEST(PhotometricTables, GatesAtTheirBounds) {
  using M = PhotometryModel;
  const std::string n30 = "n = 30 (need >= 30): pass; ";
  const std::string min35 = "alpha_min = 3.50 deg (need <= 5 deg): pass; ";
  const std::string low3 = "points below 7.5 deg = 3 (need >= 3): pass; ";
  const std::string span25 = "alpha span = 25.00 deg (need >= 25 deg): pass";
  const std::string span255 = "alpha span = 25.50 deg (need >= 25 deg): pass";
  const std::string hg_failed = "photometric model hg was explicitly requested but failed its data-richness gate: ";
  struct Case {
    std::vector<double> degrees;
    int fill;
    M model;
    std::string reason;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 6}, 0, M::HG12, "n = 5 (need >= 5): pass; alpha span = 5.00 deg (need >= 5 deg): pass"},
      {{1, 2, 3, 6}, 0, M::HG12, "n = 4 (need >= 5): FAIL; alpha span = 5.00 deg (need >= 5 deg): pass"},
      {{1, 2, 3, 4, 5.99}, 0, M::HG12, "n = 5 (need >= 5): pass; alpha span = 4.99 deg (need >= 5 deg): FAIL"},
      {{3.5, 6, 7, 28.5}, 26, M::HG1G2, n30 + min35 + low3 + span25},
      {{3.5, 6, 7, 28.5}, 25, M::HG1G2, "n = 29 (need >= 30): FAIL; " + min35 + low3 + span25},
      {{5, 6, 7, 30.5}, 26, M::HG1G2, n30 + "alpha_min = 5.00 deg (need <= 5 deg): pass; " + low3 + span255},
      {{5.5, 6, 7, 30.5}, 26, M::HG1G2, n30 + "alpha_min = 5.50 deg (need <= 5 deg): FAIL; " + low3 + span25},
      {{3.5, 6, 7.6, 28.5}, 26, M::HG1G2, n30 + min35 + "points below 7.5 deg = 2 (need >= 3): FAIL; " + span25},
      {{3.5, 6, 7, 28.49}, 26, M::HG1G2, n30 + min35 + low3 + "alpha span = 24.99 deg (need >= 25 deg): FAIL"},
      {{1, 2, 9.99, 11}, 6, M::HG,
       "n = 10 (need >= 10): pass; alpha span = 19.00 deg (need >= 10 deg): pass; points below 10 deg = 3 (need >= "
       "3): pass"},
      {{1, 2, 9.99, 11}, 5, M::HG,
       hg_failed + "n = 9 (need >= 10): FAIL; alpha span = 19.00 deg (need >= 10 deg): pass; points below 10 deg = 3 "
                   "(need >= 3): pass"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, 0, M::HG,
       "n = 10 (need >= 10): pass; alpha span = 10.00 deg (need >= 10 deg): pass; points below 10 deg = 9 (need >= "
       "3): pass"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10.99}, 0, M::HG,
       hg_failed + "n = 10 (need >= 10): pass; alpha span = 9.99 deg (need >= 10 deg): FAIL; points below 10 deg = 9 "
                   "(need >= 3): pass"},
      {{1, 2, 10, 11}, 6, M::HG,
       hg_failed + "n = 10 (need >= 10): pass; alpha span = 19.00 deg (need >= 10 deg): pass; points below 10 deg = "
                   "2 (need >= 3): FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(gate_reason(rows_at(c.degrees, c.fill), c.model), c.reason);
  }
}

}  // namespace
}  // namespace korvanis::fit
