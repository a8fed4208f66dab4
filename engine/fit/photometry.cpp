/*
 * Fits an absolute magnitude and up to two phase slopes to reported magnitudes by robust,
 * iteratively reweighted least squares. Rows are first converted to V with a combined sigma; the
 * phase coverage then decides which models may be tried, and each candidate runs from its start
 * values until one converges. Outliers are clipped once through a mask that the cost, the solver
 * and the final sums share, and the fit is repeated on the rest. Covariance and band statistics
 * come last, at the final parameters. Parameter triples are ordered H, slope 1, slope 2
 * throughout, and 3×3 matrices are stored row by row.
 */
#include "fit/photometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <utility>

#include "math/constants.h"
#include "math/linalg.h"
#include "observations/lines.h"
#include "orbits/magnitude.h"
#include "text/format.h"

namespace korvanis::fit {

namespace {

using orbits::PhotometricModel;
using PhotParams = std::array<double, 3>;
using PhotFree = std::array<bool, 3>;

constexpr double kPhotometryDegreesPerRadian = 57.29577951308232;
// Compared with the residual divided by the row's own sigma, after the first fit only.
constexpr double kClipSigmas = 3.0;
constexpr double kIrlsConvergence = 1e-7;  // largest change of H or a slope
constexpr int kLineSearchHalvings = 12;    // lambda down to 1/4096
// The HG1G2 admissible region G1 >= 0, G2 >= 0, G1 + G2 <= 1, and its edges.
constexpr double kSlopeEdge = 1e-12;
// One minus the slope edge of 1e-12, so that a sum which rounding leaves just under 1 still counts
// as on the edge.
constexpr double kSlopeSumEdge = 0.999999999999;
// Start slopes: G = 0.15 (Bowell et al. 1989), G12 = 0.5 and its HG12 image
// (G1, G2) (Muinonen et al. 2010).
constexpr double kStartG = 0.15;
constexpr double kStartG12 = 0.5;
constexpr double kStartG1 = 0.49807;
constexpr double kStartG2 = 0.25095;
// Slope variances an H-only fit assumes when the prior gives none.
constexpr double kHeldGVariance = 0.01;
constexpr double kHeldG12Variance = 0.04;
constexpr double kHeldG1G2Variance = 0.01;

// Offsets that bring a reported band to V and the band's own sigma (mag):
// Johnson-Cousins, the near infrared, and the survey filters (SDSS/Pan-STARRS
// u g r i z y w, ATLAS c o, Gaia G) for average asteroid colours.
struct PhotometricBand {
  std::string_view code;
  // Added to the reported magnitude: B = 16.0 becomes V = 15.2.
  double offset;
  // Enters the row's sigma in quadrature, as the uncertainty of the colour conversion.
  double sigma;
};
constexpr PhotometricBand kPhotometricBands[] = {
    {"V", 0.0, 0.0},     {"Vj", 0.0, 0.0},    {"v", 0.0, 0.05},    {"", 0.0, 0.1},      {"B", -0.8, 0.1},
    {"Bj", -0.8, 0.1},   {"U", -1.3, 0.1},    {"Uj", -1.3, 0.1},   {"R", 0.4, 0.1},     {"C", 0.4, 0.1},
    {"W", 0.4, 0.1},     {"Rc", 0.4, 0.1},    {"I", 0.8, 0.1},     {"Ic", 0.8, 0.1},    {"Y", 0.7, 0.1},
    {"J", 1.2, 0.1},     {"H", 1.4, 0.1},     {"K", 1.7, 0.1},     {"L", 0.2, 0.1},     {"u", 2.5, 0.1},
    {"Lu", 2.5, 0.1},    {"g", -0.35, 0.05},  {"Sg", -0.35, 0.05}, {"Pg", -0.35, 0.05}, {"Lg", -0.35, 0.05},
    {"r", 0.14, 0.05},   {"Sr", 0.14, 0.05},  {"Pr", 0.14, 0.05},  {"Lr", 0.14, 0.05},  {"i", 0.32, 0.05},
    {"y", 0.32, 0.05},   {"Si", 0.32, 0.05},  {"Pi", 0.32, 0.05},  {"Li", 0.32, 0.05},  {"Py", 0.32, 0.05},
    {"Ly", 0.32, 0.05},  {"z", 0.26, 0.05},   {"Sz", 0.26, 0.05},  {"Pz", 0.26, 0.05},  {"Lz", 0.26, 0.05},
    {"w", -0.13, 0.05},  {"Pw", -0.13, 0.05}, {"c", -0.05, 0.05},  {"Ac", -0.05, 0.05}, {"o", 0.33, 0.05},
    {"Ao", 0.33, 0.05},  {"G", 0.28, 0.05},
};

// Matches the whole code and its case, so "v" and "V" are different entries. The returned pointer
// refers to the static table and stays valid for the whole run; nullptr means the band cannot be
// converted.
const PhotometricBand* find_photometric_band(std::string_view band) {
  for (const PhotometricBand& entry : kPhotometricBands) {
    if (entry.code == band) return &entry;
  }
  return nullptr;
}

// MPC comet magnitude flags: nuclear and total magnitudes.
bool is_comet_flag(std::string_view band) { return band == "N" || band == "T"; }

// The smallest magnitude sigma a band's rows are given.
double photometric_sigma_floor(std::string_view band) {
  if (band.empty()) return 0.3;
  // Only one-letter codes can match here; a longer code such as "Sg", or a letter outside the list
  // such as "V", gets 0.2.
  if (band.size() == 1 && std::string_view("Gcgiorvwyz").find(band[0]) != std::string_view::npos) return 0.1;
  return 0.2;
}

// Serves both as the minimum number of rows after clipping and as the count subtracted for the
// degrees of freedom. Slopes held on an edge are still counted.
std::size_t photometric_parameter_count(PhotometryModel model) {
  switch (model) {
    case PhotometryModel::HOnly:
      return 1;
    case PhotometryModel::HG:
    case PhotometryModel::HG12:
      return 2;
    case PhotometryModel::HG1G2:
      return 3;
  }
  return 1;
}

// A parameter marked false keeps its start value, because masked_inverse3 gives it a zero row and
// column and so a zero step.
PhotFree photometric_free_parameters(PhotometryModel model) {
  switch (model) {
    case PhotometryModel::HOnly:
      return {true, false, false};
    case PhotometryModel::HG:
    case PhotometryModel::HG12:
      return {true, true, false};
    case PhotometryModel::HG1G2:
      return {true, true, true};
  }
  return {true, false, false};
}

std::string observation_index_note(std::uint64_t index) {
  return text::fill(" (observation index {})", text::integer(index));
}

std::string debug_triple(const PhotParams& v) {
  return text::list(v, [](double x) { return text::debug(x); });
}

// Quadratic up to k and linear beyond, with equal value and slope where the two meet. For k = 2, z
// = 3 costs 2·3 − 2 = 4 instead of 4.5. z must be non-negative, so callers pass absolute values.
double photometric_huber_loss(double z, double k) { return z <= k ? 0.5 * z * z : k * z - 0.5 * k * k; }

double photometric_value(PhotometricModel phot_system, const PhotParams& p, const PhotometricPoint& point) {
  return orbits::apparent_magnitude(orbits::PhotometricParams{std::nullopt, p[0], p[1], p[2], phot_system},
                                    point.r_au, point.delta_au, point.phase_angle_rad);
}

// The quantity the line search has to lower. The mask needs one entry per point; a zero entry
// removes the row here just as it does from the normal equations, so that step and cost describe
// the same rows.
double photometric_cost(PhotometricModel phot_system, const PhotParams& p, std::span<const PhotometricPoint> points,
                        std::span<const std::uint8_t> mask, double k) {
  double cost = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (mask[i] == 0) continue;
    const double z = std::abs((points[i].v_mag - photometric_value(phot_system, p, points[i])) / points[i].sigma);
    cost += photometric_huber_loss(z, k);
  }
  return cost;
}

// The nearest admissible (G1, G2): negatives to 0, then an excess over 1 taken
// half from each; a slope that goes negative there puts the point on a corner.
void project_hg1g2(PhotParams& p) {
  // For example (0.8, 0.6) has an excess of 0.4 and becomes (0.6, 0.4), while (1.5, 0.1) goes
  // through (1.2, −0.2) to the corner (1, 0).
  double g1 = std::max(p[1], 0.0);
  double g2 = std::max(p[2], 0.0);
  if (g1 + g2 > 1.0) {
    const double excess = g1 + g2 - 1.0;
    g1 -= 0.5 * excess;
    g2 -= 0.5 * excess;
  }
  // After the split the slopes sum to 1, so at most one of them is negative. The corners are
  // written as exact 0 and 1, which the solver's test for a slope equal to 0.0 depends on.
  if (g1 < 0.0) {
    g1 = 0.0;
    g2 = 1.0;
  } else if (g2 < 0.0) {
    g1 = 1.0;
    g2 = 0.0;
  }
  p[1] = g1;
  p[2] = g2;
}

// The Huber weight of a normalised residual z over sigma^2.
double photometric_huber_weight(double z, double k, double sigma) { return std::min(1.0, k / z) / (sigma * sigma); }

// The rows that survive conversion, with points and bands filled in step so that one index serves
// both.
struct PhotometricUsableRows {
  std::vector<PhotometricPoint> points;
  std::vector<const PhotometricBand*> bands;  // the band of each point
  std::vector<std::string> dropped_bands;
  std::uint64_t dropped = 0;
  std::uint64_t from_selected = 0;
  std::uint64_t from_rejected = 0;
};

// Keeps the order of first appearance; the linear search suits the handful of distinct bands.
void push_distinct_band(std::vector<std::string>& list, std::string_view value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.emplace_back(value);
}

// Steps of the row check: bands to V, dropped rows listed, every kept input
// checked in order.
std::expected<PhotometricUsableRows, PhotometryError> photometric_usable_rows(
    std::span<const PhotometricRow> rows, double sigma_lightcurve) {
  PhotometricUsableRows out;
  out.points.reserve(rows.size());
  out.bands.reserve(rows.size());
  std::vector<std::string> comet_bands, comet_ids, unknown_bands, unknown_ids;
  for (const PhotometricRow& row : rows) {
    const std::string_view band = observations::detail::trim(row.band);
    const PhotometricBand* entry = find_photometric_band(band);
    // Rows with an unconvertible band are set aside before their numbers are looked at, so a bad
    // magnitude in such a row does not stop the fit.
    if (entry == nullptr) {
      const bool comet = is_comet_flag(band);
      push_distinct_band(comet ? comet_bands : unknown_bands, band);
      (comet ? comet_ids : unknown_ids).push_back(row.obs_id);
      ++out.dropped;
      continue;
    }
    // Bad numbers in a convertible row end the whole check with an error naming that observation;
    // the row is not silently skipped.
    auto refuse = [&](std::string detail) {
      return std::unexpected(PhotometryError(PhotometryError::NonFiniteInput{row.obs_id, std::move(detail)}));
    };
    if (!std::isfinite(row.mag)) {
      return refuse(text::fill("magnitude {} is not finite", text::plain(row.mag)) +
                    observation_index_note(row.obs_index));
    }
    if (!(std::isfinite(row.r_au) && row.r_au > 0.0 && std::isfinite(row.delta_au) && row.delta_au > 0.0)) {
      return refuse(text::fill("geometry r = {} AU, delta = {} AU must be finite and positive", text::plain(row.r_au),
                               text::plain(row.delta_au)));
    }
    // Both ends are excluded, so exact opposition (0) and exactly π are refused.
    if (!(std::isfinite(row.phase_angle_rad) && row.phase_angle_rad > 0.0 && row.phase_angle_rad < std::numbers::pi)) {
      return refuse(text::fill("phase angle {} rad must be finite and in (0, pi)", text::plain(row.phase_angle_rad)));
    }
    if (row.rms_mag && !(std::isfinite(*row.rms_mag) && *row.rms_mag >= 0.0)) {
      return refuse(text::fill("rms_mag {} must be finite and non-negative", text::plain(*row.rms_mag)) +
                    observation_index_note(row.obs_index));
    }
    // The floor replaces a smaller or absent rms. Band g with rms 0.02 and no light-curve term
    // gives √(0.05² + 0.1²) ≈ 0.112 mag. As no floor is below 0.1, the later divisions by sigma
    // cannot meet a zero.
    const double floor_sigma = std::max(row.rms_mag.value_or(0.0), photometric_sigma_floor(band));
    const double sigma = std::sqrt(entry->sigma * entry->sigma + floor_sigma * floor_sigma +
                                   sigma_lightcurve * sigma_lightcurve);
    out.points.push_back(PhotometricPoint{row.mag + entry->offset, sigma, row.r_au, row.delta_au,
                                          row.phase_angle_rad, row.obs_id});
    out.bands.push_back(entry);
    ++(row.astrometric_selected ? out.from_selected : out.from_rejected);
  }
  // Both lists are already free of duplicates and no band is in both, so sorting mainly makes the
  // reported order independent of the input order.
  out.dropped_bands = comet_bands;
  out.dropped_bands.insert(out.dropped_bands.end(), unknown_bands.begin(), unknown_bands.end());
  std::sort(out.dropped_bands.begin(), out.dropped_bands.end());
  out.dropped_bands.erase(std::unique(out.dropped_bands.begin(), out.dropped_bands.end()), out.dropped_bands.end());
  if (out.points.empty()) {
    // With no usable row left, one comet magnitude is enough to report the comet error; unknown
    // bands are named only when there was none.
    if (!comet_ids.empty()) {
      return std::unexpected(PhotometryError(PhotometryError::CometMagnitude{comet_bands, comet_ids}));
    }
    return std::unexpected(PhotometryError(PhotometryError::UnknownBand{unknown_bands, unknown_ids}));
  }
  return out;
}

// The count below 10 degrees is kept beside the summary because only the HG gate asks for it.
struct PhotometricPhaseAngles {
  PhaseAngleSummary summary;
  std::uint64_t below_10_deg = 0;
};

PhotometricPhaseAngles photometric_phase_angles(std::span<const PhotometricPoint> points) {
  PhotometricPhaseAngles out;
  // The infinities give way to the first point. Callers pass at least one point, since
  // photometric_usable_rows fails when none is left.
  double lo = math::kInf, hi = -math::kInf;
  for (const PhotometricPoint& p : points) {
    const double deg = p.phase_angle_rad * kPhotometryDegreesPerRadian;
    if (deg < lo) lo = deg;
    if (deg > hi) hi = deg;
    if (deg < 7.5) ++out.summary.below_7_5_deg;
    if (deg < 10.0) ++out.below_10_deg;
  }
  out.summary.min_deg = lo;
  out.summary.max_deg = hi;
  out.summary.span_deg = hi - lo;
  return out;
}

// Start values of a candidate: its phase function and slopes (the prior's when
// it uses the same system), and H (the prior's, else the weighted mean offset
// of the rows from the model at H = 0).
std::pair<PhotometricModel, PhotParams> photometric_start_values(PhotometryModel model,
                                                                 const std::optional<orbits::PhotometricParams>& prior,
                                                                 std::span<const PhotometricPoint> points) {
  PhotometricModel system = PhotometricModel::HG;
  PhotParams p{0.0, kStartG, 0.0};
  switch (model) {
    case PhotometryModel::HOnly:
      // An H-only fit takes over the prior's phase function with its slopes, whichever system that
      // is; without a prior it holds HG at G = 0.15.
      if (prior) {
        system = prior->model;
        p = {0.0, prior->slope1, prior->slope2};
      }
      break;
    case PhotometryModel::HG:
      // Slopes are specific to their system, so a prior of another system does not replace the
      // default slope, although its H is still used below.
      if (prior && prior->model == system) p[1] = prior->slope1;
      break;
    case PhotometryModel::HG12:
      system = PhotometricModel::HG12;
      p[1] = prior && prior->model == system ? prior->slope1 : kStartG12;
      break;
    case PhotometryModel::HG1G2:
      system = PhotometricModel::HG1G2;
      if (prior && prior->model == system) {
        p = {0.0, prior->slope1, prior->slope2};
      } else {
        p = {0.0, kStartG1, kStartG2};
      }
      break;
  }
  if (prior) {
    p[0] = prior->h;
  } else {
    // H is an additive term of the magnitude, so with p[0] still 0 the weighted mean of observed
    // minus model is H itself. Two rows of equal sigma with differences 18.0 and 18.2 start at
    // 18.1.
    double sum = 0.0, weight = 0.0;
    for (const PhotometricPoint& point : points) {
      const double w = 1.0 / (point.sigma * point.sigma);
      sum += w * (point.v_mag - photometric_value(system, p, point));
      weight += w;
    }
    p[0] = sum / weight;
  }
  return {system, p};
}

// Var(H) of an H-only fit grows by the slopes it held: g^T S g, g the
// weighted mean slope partials of the used rows, S the prior's slope
// covariance or the assumed one of the system.
double held_slope_variance_of_h(PhotometricModel system, const std::optional<orbits::PhotometricParams>& prior,
                                const std::array<double, 2>& g) {
  std::array<double, 4> s{};
  // One positive slope variance is enough to use the prior's covariance; with both at zero or
  // below, the assumed variances apply.
  if (prior && prior->covariance && ((*prior->covariance)[4] > 0.0 || (*prior->covariance)[8] > 0.0)) {
    const auto& c = *prior->covariance;
    // The lower-right 2×2 block of the H, slope 1, slope 2 covariance.
    s = {c[4], c[5], c[7], c[8]};
  } else if (system == PhotometricModel::HG) {
    s = {kHeldGVariance, 0.0, 0.0, 0.0};
  } else if (system == PhotometricModel::HG1G2) {
    s = {kHeldG1G2Variance, 0.0, 0.0, kHeldG1G2Variance};
  } else {
    s = {kHeldG12Variance, 0.0, 0.0, 0.0};
  }
  // With the assumed HG variance of 0.01 and a mean slope partial of 1.5, this adds 0.01 · 1.5² =
  // 0.0225 mag² to Var(H).
  return g[0] * (s[0] * g[0] + s[1] * g[1]) + g[1] * (s[2] * g[0] + s[3] * g[1]);
}

}  // namespace

GateReport photometric_gate(PhotometryModel model, std::uint64_t n, const PhaseAngleSummary& alpha,
                            std::uint64_t n_below_10_deg) {
  GateReport report{model, true, {}};
  // Every condition is recorded, also after one has failed, so the reason lists all that is
  // lacking. Four rows over a wide span give an HG12 text with "n = 4 (need >= 5): FAIL" followed
  // by the passing span check.
  auto check = [&](std::string line, bool passed) {
    if (!report.gate_reason.empty()) report.gate_reason += "; ";
    report.gate_reason += line + ": " + (passed ? "pass" : "FAIL");
    report.gate_passed = report.gate_passed && passed;
  };
  const std::string count = text::integer(n);
  switch (model) {
    case PhotometryModel::HOnly:
      // Passes unconditionally: the fit has refused an empty set of usable rows before it asks for
      // a gate.
      check(text::fill("n = {} (need >= 1)", count), true);
      break;
    case PhotometryModel::HG:
      check(text::fill("n = {} (need >= 10)", count), n >= 10);
      check(text::fill("alpha span = {} deg (need >= 10 deg)", text::fixed(alpha.span_deg, 2)), alpha.span_deg >= 10.0);
      check(text::fill("points below 10 deg = {} (need >= 3)", text::integer(n_below_10_deg)), n_below_10_deg >= 3);
      break;
    case PhotometryModel::HG12:
      check(text::fill("n = {} (need >= 5)", count), n >= 5);
      check(text::fill("alpha span = {} deg (need >= 5 deg)", text::fixed(alpha.span_deg, 2)), alpha.span_deg >= 5.0);
      break;
    case PhotometryModel::HG1G2:
      check(text::fill("n = {} (need >= 30)", count), n >= 30);
      check(text::fill("alpha_min = {} deg (need <= 5 deg)", text::fixed(alpha.min_deg, 2)), alpha.min_deg <= 5.0);
      check(text::fill("points below 7.5 deg = {} (need >= 3)", text::integer(alpha.below_7_5_deg)),
            alpha.below_7_5_deg >= 3);
      check(text::fill("alpha span = {} deg (need >= 25 deg)", text::fixed(alpha.span_deg, 2)), alpha.span_deg >= 25.0);
      break;
  }
  return report;
}

// Value and partials come from one jet evaluation: H and the slopes are seeded as variables 0, 1
// and 2, and the geometry enters as constants. The partials therefore follow the order of the
// parameter triple.
ModelMagnitude photometric_model_magnitude(PhotometricModel phot_system, const PhotParams& params,
                                           const PhotometricPoint& point) {
  using J = orbits::MagnitudeJet;
  const J m = orbits::apparent_magnitude_jet(phot_system, J::variable(params[0], 0), J::variable(params[1], 1),
                                             J::variable(params[2], 2), J(point.r_au), J(point.delta_au),
                                             J(point.phase_angle_rad));
  return ModelMagnitude{m.value(), {m.grad(0), m.grad(1), m.grad(2)}};
}

// Inverts only the block of the free parameters and puts it back in its place, leaving zeros
// elsewhere. As a step matrix this holds the fixed parameters still; as a covariance it reports
// zero variance for them.
std::optional<std::array<double, 9>> masked_inverse3(const std::array<double, 9>& m, const PhotFree& free) {
  std::array<int, 3> index{};
  int n = 0;
  for (int i = 0; i < 3; ++i) {
    if (free[i]) index[n++] = i;
  }
  std::array<double, 9> out{};
  if (n == 1) {
    // Index times 4 is the diagonal of a 3×3 matrix stored by rows: 0, 4 or 8.
    const double v = m[index[0] * 4];
    // Rejects NaN, infinity, zero and the smallest magnitudes, whose reciprocal could overflow.
    if (!(std::isfinite(v) && std::abs(v) > std::numeric_limits<double>::min())) return std::nullopt;
    out[index[0] * 4] = 1.0 / v;
  } else if (n == 2) {
    // With H and slope 2 free, the indices are 0 and 2 and the block takes elements 0, 2, 6 and 8.
    const math::Matrix<2> block{m[index[0] * 3 + index[0]], m[index[0] * 3 + index[1]], m[index[1] * 3 + index[0]],
                                m[index[1] * 3 + index[1]]};
    const auto inv = math::invert_2x2(block);
    if (!inv) return std::nullopt;
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 2; ++c) out[index[r] * 3 + index[c]] = (*inv)[r * 2 + c];
    }
  } else if (n == 3) {
    const auto inv = math::invert_3x3(m);
    if (!inv) return std::nullopt;
    out = *inv;
  }
  return out;
}

std::expected<PhotParams, PhotometryError> irls_minimise(PhotometryModel model, PhotometricModel phot_system,
                                                         const PhotParams& start, const PhotFree& free_in,
                                                         std::span<const PhotometricPoint> points, double huber_k,
                                                         std::span<const std::uint8_t> mask,
                                                         std::uint64_t max_iterations) {
  // Each round reweights the rows at the current point, solves the normal equations for a step and
  // takes the longest halved step that lowers the Huber cost. The cost falls strictly from one
  // accepted point to the next.
  PhotParams p = start;
  PhotFree free = free_in;
  double cost = photometric_cost(phot_system, p, points, mask, huber_k);
  // Stays NaN until a step has been accepted; the last value is reported if the iterations run
  // out.
  double change = math::kNaN;
  for (std::uint64_t iteration = 0; iteration < max_iterations; ++iteration) {
    std::array<double, 9> normal{};
    PhotParams rhs{};
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (mask[i] == 0) continue;
      const PhotometricPoint& point = points[i];
      const ModelMagnitude m = photometric_model_magnitude(phot_system, p, point);
      const double r = point.v_mag - m.value;
      const auto& g = m.partials;
      // Checked before accumulation, because one NaN or infinity would spread through all the sums
      // and could no longer be traced to its observation.
      if (!(std::isfinite(r) && std::isfinite(g[0]) && std::isfinite(g[1]) && std::isfinite(g[2]))) {
        return std::unexpected(PhotometryError(PhotometryError::NonFiniteInput{
            std::string(point.obs_id),
            text::fill("non-finite residual/gradient at p = {} (residual {}, gradient {})", debug_triple(p),
                       text::plain(r), debug_triple(g))}));
      }
      const double w = photometric_huber_weight(std::abs(r / point.sigma), huber_k, point.sigma);
      for (int a = 0; a < 3; ++a) {
        rhs[a] += w * g[a] * r;
        for (int b = 0; b < 3; ++b) normal[a * 3 + b] += w * g[a] * g[b];
      }
    }
    const auto inverse = masked_inverse3(normal, free);
    if (!inverse) return std::unexpected(PhotometryError(PhotometryError::SingularNormalMatrix{model}));
    PhotParams step{};
    // The inverse has zeros for held parameters, so their entries in rhs, although summed, have no
    // effect on the step.
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) step[a] += (*inverse)[a * 3 + b] * rhs[b];
    }

    // Halving line search; the first trial that lowers the cost is taken.
    bool accepted = false;
    PhotParams trial{};
    double trial_cost = 0.0;
    double lambda = 1.0;
    // Tries lambda = 1, 1/2, … down to 1/4096, thirteen trials at most. When one is accepted, the
    // loop ends with trial and trial_cost still belonging to it.
    for (int h = 0; h <= kLineSearchHalvings && !accepted; ++h, lambda *= 0.5) {
      for (int a = 0; a < 3; ++a) trial[a] = p[a] + lambda * step[a];
      // Projection comes before the cost, so the comparison is made at the admissible point that
      // would really be adopted.
      if (model == PhotometryModel::HG1G2) project_hg1g2(trial);
      trial_cost = photometric_cost(phot_system, trial, points, mask, huber_k);
      // A NaN cost compares false and is treated as no improvement, so the step is halved again.
      accepted = trial_cost < cost;
    }
    if (!accepted) return p;  // no descent left: the current point is the minimum

    change = 0.0;
    // Measured from the projected trial, not the raw step, so a step that the projection mostly
    // undoes counts as small.
    for (int a = 0; a < 3; ++a) change = std::max(change, std::abs(trial[a] - p[a]));
    p = trial;
    cost = trial_cost;
    if (model == PhotometryModel::HG1G2) {
      // A slope that reached the edge stays there for the rest of the fit.
      if (p[1] + p[2] >= kSlopeSumEdge) {
        // On the sum edge both slopes are frozen, since moving either alone could leave the
        // region; from here only H moves.
        free[1] = free[2] = false;
      } else {
        if (p[1] == 0.0) free[1] = false;
        if (p[2] == 0.0) free[2] = false;
      }
    }
    if (change < kIrlsConvergence) return p;
  }
  return std::unexpected(PhotometryError(PhotometryError::NotConverged{model, max_iterations, change}));
}

std::expected<PhotometryFit, PhotometryError> fit_photometric_model(
    std::span<const PhotometricRow> rows, std::uint64_t n_obs_without_mags,
    const std::optional<orbits::PhotometricParams>& prior, const observations::PhotometrySettings& config) {
  using E = PhotometryError;
  // The negated form also catches NaN, which would pass a plain test for a negative value.
  if (!(std::isfinite(config.sigma_lightcurve) && config.sigma_lightcurve >= 0.0)) {
    return std::unexpected(E(E::InvalidConfig{text::fill(
        "sigma_lightcurve = {} must be a finite, non-negative magnitude", text::plain(config.sigma_lightcurve))}));
  }
  if (!(std::isfinite(config.huber_k) && config.huber_k > 0.0)) {
    return std::unexpected(
        E(E::InvalidConfig{text::fill("huber_k = {} must be finite and positive", text::plain(config.huber_k))}));
  }
  if (config.max_irls_iterations == 0) {
    return std::unexpected(E(E::InvalidConfig{"max_irls_iterations must be >= 1"}));
  }
  if (rows.empty()) return std::unexpected(E(E::NoPhotometricObservations{n_obs_without_mags}));

  auto usable = photometric_usable_rows(rows, config.sigma_lightcurve);
  if (!usable) return std::unexpected(std::move(usable.error()));
  const std::vector<PhotometricPoint>& points = usable->points;
  const std::uint64_t n = points.size();
  const PhotometricPhaseAngles alpha = photometric_phase_angles(points);

  PhotometryFit fit;
  // Only the band list is moved out of usable; its points and bands are still read through
  // references to the end of the function.
  fit.dropped_bands = std::move(usable->dropped_bands);
  fit.n_obs_without_mags = n_obs_without_mags;
  fit.n_mags_from_astrometric_selected = usable->from_selected;
  fit.n_mags_from_astrometric_rejected = usable->from_rejected;
  fit.n_mags_dropped_unconvertible = usable->dropped;
  fit.alpha_min_deg = alpha.summary.min_deg;
  fit.alpha_max_deg = alpha.summary.max_deg;
  fit.alpha_span_deg = alpha.summary.span_deg;
  fit.n_alpha_below_7_5_deg = alpha.summary.below_7_5_deg;

  // Candidates: the requested model alone, or the ladder's passing models,
  // richest first.
  std::vector<PhotometryModel> candidates;
  if (config.model == observations::PhotometryModelChoice::Ladder) {
    // Gates are recorded from the simplest model to the richest, and the reverse walk below puts
    // the richest first. HG is not on the ladder. H-only always passes, so the candidate list is
    // never empty and front() is valid.
    for (PhotometryModel m : {PhotometryModel::HOnly, PhotometryModel::HG12, PhotometryModel::HG1G2}) {
      fit.gates.push_back(photometric_gate(m, n, alpha.summary, alpha.below_10_deg));
    }
    for (auto it = fit.gates.rbegin(); it != fit.gates.rend(); ++it) {
      if (it->gate_passed) candidates.push_back(it->gate_model);
    }
  } else {
    // Past the ladder, each choice value is one above its PhotometryModel value, so the two
    // enumerations must keep the same order.
    const auto model = static_cast<PhotometryModel>(static_cast<std::uint8_t>(config.model) - 1);
    GateReport report = photometric_gate(model, n, alpha.summary, alpha.below_10_deg);
    // A model requested by name has no fallback: a failed gate ends the fit and hands back the
    // reason text.
    if (!report.gate_passed) return std::unexpected(E(E::GateFailed{model, std::move(report.gate_reason)}));
    fit.gates.push_back(std::move(report));
    candidates.push_back(model);
  }

  std::vector<std::uint8_t> mask(n, 1);
  // Holds the outcome of the latest candidate. If none converges, the caller gets the error of the
  // last and simplest one tried.
  std::optional<std::expected<PhotParams, E>> solved;
  PhotometryModel model = candidates.front();
  PhotometricModel system = PhotometricModel::HG;
  for (PhotometryModel candidate : candidates) {
    model = candidate;
    const auto [start_system, start] = photometric_start_values(model, prior, points);
    system = start_system;
    solved = irls_minimise(model, system, start, photometric_free_parameters(model), points, config.huber_k, mask,
                           config.max_irls_iterations);
    if (*solved) break;
  }
  if (!*solved) return std::unexpected(std::move(solved->error()));
  PhotParams p = **solved;

  // One 3-sigma clip, then a refit on what is left.
  std::uint64_t clipped = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The sigma is the row's own, not rescaled by the scatter of the fit.
    const double z = std::abs((points[i].v_mag - photometric_value(system, p, points[i])) / points[i].sigma);
    if (z > kClipSigmas) {
      mask[i] = 0;
      ++clipped;
    }
  }
  const std::uint64_t n_used = n - clipped;
  const std::uint64_t n_params = photometric_parameter_count(model);
  if (clipped > 0) {
    // Tested only after clipping, as the minimum counts of the gates are not applied again to the
    // reduced set.
    if (n_used < n_params) return std::unexpected(E(E::TooFewAfterRejection{model, n_used, n_params}));
    // Starts from the first solution but with the model's full set of free parameters, so a slope
    // held on an edge in the first run may move away again.
    auto refit = irls_minimise(model, system, p, photometric_free_parameters(model), points, config.huber_k, mask,
                               config.max_irls_iterations);
    if (!refit) return std::unexpected(std::move(refit.error()));
    p = *refit;
  }

  // HG1G2 slopes on the edge of the admissible region are held there.
  PhotFree free = photometric_free_parameters(model);
  if (model == PhotometryModel::HG1G2) {
    // The solver's own holds are local to it, so the edges are found again from the final slopes.
    // Without this, the covariance would treat a slope on the boundary as freely determined.
    const bool g1_edge = p[1] < kSlopeEdge;
    const bool g2_edge = p[2] < kSlopeEdge;
    const bool sum_edge = p[1] + p[2] > kSlopeSumEdge;
    if (g1_edge || sum_edge) free[1] = false;
    if (g2_edge || sum_edge) free[2] = false;
    fit.constraint_active = g1_edge || g2_edge || sum_edge;
  }

  // Covariance, chi-square and band summaries over the used rows.
  std::array<double, 9> information{};
  std::array<double, 2> slope_partials{};
  double weight_sum = 0.0, chi2 = 0.0;
  struct BandSums {
    double offset = 0.0;
    std::uint64_t n = 0;
    double sum = 0.0, sum_sq = 0.0;
  };
  // Ordered by band code, which makes the order of the summaries independent of the input order.
  std::map<std::string, BandSums, std::less<>> band_sums;
  for (std::size_t i = 0; i < n; ++i) {
    const PhotometricBand& band = *usable->bands[i];
    // The entry is created before the mask is tested, so a band whose rows were all clipped still
    // appears, with a count of 0 and NaN statistics.
    auto slot = band_sums.try_emplace(std::string(band.code), BandSums{band.offset}).first;
    if (mask[i] == 0) continue;
    const PhotometricPoint& point = points[i];
    const ModelMagnitude m = photometric_model_magnitude(system, p, point);
    const double r = point.v_mag - m.value;
    const double z = r / point.sigma;
    const double w = photometric_huber_weight(std::abs(z), config.huber_k, point.sigma);
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) information[a * 3 + b] += w * m.partials[a] * m.partials[b];
    }
    // Divided by weight_sum later, these become the mean slope partials that an H-only fit needs.
    slope_partials[0] += w * m.partials[1];
    slope_partials[1] += w * m.partials[2];
    weight_sum += w;
    // Uses the plain squared residual, not the Huber weight, so rows beyond huber_k count in full
    // in the reduced chi-square.
    chi2 += z * z;
    BandSums& sums = slot->second;
    ++sums.n;
    sums.sum += r;
    sums.sum_sq += r * r;
  }
  const auto covariance = masked_inverse3(information, free);
  if (!covariance) return std::unexpected(E(E::SingularNormalMatrix{model}));
  fit.covariance = *covariance;
  // Added undivided, so Var(H) does not drop below the light-curve variance however many rows are
  // averaged.
  fit.covariance[0] += config.sigma_lightcurve * config.sigma_lightcurve;
  // Needed because the inverse above covers H alone and treats the held slopes as exact.
  if (model == PhotometryModel::HOnly) {
    const std::array<double, 2> g{slope_partials[0] / weight_sum, slope_partials[1] / weight_sum};
    fit.covariance[0] += held_slope_variance_of_h(system, prior, g);
  }

  fit.h = p[0];
  fit.slope1 = p[1];
  fit.slope2 = p[2];
  fit.phot_system = system;
  fit.model_used = model;
  fit.n_mags_used = n_used;
  fit.n_mags_rejected_photometric = clipped;
  // Twelve used rows with HG12 leave 12 − 2 = 10 degrees of freedom; with none left the value is
  // NaN.
  fit.reduced_chi2 = n_used > n_params ? chi2 / static_cast<double>(n_used - n_params) : math::kNaN;
  fit.bands.reserve(band_sums.size());
  for (const auto& [band, sums] : band_sums) {
    const double count = static_cast<double>(sums.n);
    // The last value is the root mean square about zero, not the scatter about the mean: residuals
    // 0.1 and 0.3 give a mean of 0.2 and an rms of about 0.224.
    fit.bands.push_back(BandSummary{band, sums.n, sums.offset, sums.n > 0 ? sums.sum / count : math::kNaN,
                                    sums.n > 0 ? std::sqrt(sums.sum_sq / count) : math::kNaN});
  }
  return fit;
}

}  // namespace korvanis::fit
