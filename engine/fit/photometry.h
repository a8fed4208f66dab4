// The phase-curve fit of one object's magnitudes: the absolute magnitude H and
// up to two slope parameters of the HG, HG12 or HG1G2 system, from the
// magnitudes reported with its observations and the geometry of each (Sun and
// observer distances in AU, phase angle in radians).
//
// Every band is first brought to V by the fixed offsets of one band table
// (average asteroid colours; photometry.cpp), its sigma growing by the band's
// own; comet magnitude flags and unknown bands are dropped and reported. The
// model is either requested or chosen by a ladder of data-richness gates (HG1G2, then HG12, then H alone), fitted by iteratively
// reweighted least squares with Huber weights (Huber 1964) and a halving line
// search, then 3-sigma outliers are clipped once and the model refitted. The
// magnitude model is that of orbits/magnitude.h.
//
// Pure functions of their inputs: objects are fitted on different threads at
// once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fit/errors.h"
#include "observations/photometry_settings.h"
#include "orbits/params.h"

namespace korvanis::fit {

// One observation with a magnitude, as the photometric pass hands it over.
struct PhotometricRow {
  std::optional<double> rms_mag;  // mag
  std::string obs_id;
  std::string band;  // as reported
  double mag = 0.0;
  double r_au = 0.0;      // heliocentric distance
  double delta_au = 0.0;  // observer distance
  double phase_angle_rad = 0.0;
  bool astrometric_selected = false;  // the astrometric fit kept the observation
  // The observation's position among the object's observations: a magnitude or
  // sigma that cannot enter the fit is refused naming it, since ids may be
  // empty or repeated.
  std::uint64_t obs_index = 0;
};

struct GateReport {
  PhotometryModel gate_model = PhotometryModel::HOnly;
  bool gate_passed = false;
  std::string gate_reason;  // "check: pass; check: FAIL; ..."

  bool operator==(const GateReport&) const = default;
};

struct BandSummary {
  std::string band;  // trimmed
  std::uint64_t band_n = 0;  // rows of the band in the final fit
  double band_offset_applied = 0.0;
  double band_mean_residual = 0.0;  // mean of V - model, NaN when band_n is 0
  double band_rms = 0.0;            // NaN when band_n is 0

  bool operator==(const BandSummary&) const = default;
};

struct PhotometryFit {
  std::array<double, 9> covariance{};  // over (h, slope1, slope2), row-major; 0 for fixed parameters
  double h = 0.0;
  double slope1 = 0.0;
  double slope2 = 0.0;
  orbits::PhotometricModel phot_system = orbits::PhotometricModel::HG;
  std::vector<std::string> dropped_bands;  // distinct, byte order
  std::vector<BandSummary> bands;          // ascending by band
  std::vector<GateReport> gates;
  std::uint64_t n_mags_used = 0;
  std::uint64_t n_mags_rejected_photometric = 0;
  std::uint64_t n_obs_without_mags = 0;
  std::uint64_t n_mags_from_astrometric_selected = 0;
  std::uint64_t n_mags_from_astrometric_rejected = 0;
  std::uint64_t n_mags_dropped_unconvertible = 0;
  double alpha_min_deg = 0.0;
  double alpha_max_deg = 0.0;
  double alpha_span_deg = 0.0;
  std::uint64_t n_alpha_below_7_5_deg = 0;
  double reduced_chi2 = 0.0;  // NaN when the used rows do not exceed the parameters
  bool constraint_active = false;  // an HG1G2 solution on the edge of G1 >= 0, G2 >= 0, G1 + G2 <= 1
  PhotometryModel model_used = PhotometryModel::HOnly;

  bool operator==(const PhotometryFit&) const = default;
};

// Fits the usable rows (see the top of this file). `n_obs_without_mags` is
// passed through to the result; `prior`, the orbit's photometry before the
// fit, gives the start values and the phase function of an H-only fit.
std::expected<PhotometryFit, PhotometryError> fit_photometric_model(
    std::span<const PhotometricRow> rows, std::uint64_t n_obs_without_mags,
    const std::optional<orbits::PhotometricParams>& prior, const observations::PhotometrySettings& config);

// The phase angles of the usable rows, in degrees.
struct PhaseAngleSummary {
  double min_deg = 0.0;
  double max_deg = 0.0;
  double span_deg = 0.0;
  std::uint64_t below_7_5_deg = 0;
};

// The data-richness gate of `model` for `n` usable rows.
GateReport photometric_gate(PhotometryModel model, std::uint64_t n, const PhaseAngleSummary& alpha,
                            std::uint64_t n_below_10_deg);

// A usable row: its magnitude brought to V and its total sigma.
struct PhotometricPoint {
  double v_mag = 0.0;
  double sigma = 0.0;
  double r_au = 0.0;
  double delta_au = 0.0;
  double phase_angle_rad = 0.0;
  std::string_view obs_id;
};

struct ModelMagnitude {
  double value = 0.0;
  std::array<double, 3> partials{};  // by H, slope1, slope2
};

// The model magnitude of `point` at (H, slope1, slope2) in `phot_system`.
ModelMagnitude photometric_model_magnitude(orbits::PhotometricModel phot_system, const std::array<double, 3>& params,
                                           const PhotometricPoint& point);

// Minimises the Huber cost over the points whose mask is non-zero, moving only
// the free parameters. Fails with NonFiniteInput, SingularNormalMatrix or
// NotConverged (after `max_iterations` iterations).
std::expected<std::array<double, 3>, PhotometryError> irls_minimise(
    PhotometryModel model, orbits::PhotometricModel phot_system, const std::array<double, 3>& start,
    const std::array<bool, 3>& free, std::span<const PhotometricPoint> points, double huber_k,
    std::span<const std::uint8_t> mask, std::uint64_t max_iterations);

// The inverse of the free block of a symmetric 3x3 matrix, embedded in a 3x3
// matrix with zeros elsewhere; none when that block is singular.
std::optional<std::array<double, 9>> masked_inverse3(const std::array<double, 9>& m, const std::array<bool, 3>& free);

}  // namespace korvanis::fit
