/*
 * Works out the numbers behind an observation plan from covariances, radar link parameters and
 * measurement partials. No state is kept between calls: results are returned or written into the
 * candidate list, notes or information matrix that the caller passes in. The radar budget is the
 * one longer chain: a given SNR ends it at once, otherwise the station check, diameter, radar
 * albedo, integration time and radar equation follow in that order, and the first failure ends it
 * with a text.
 */
#include "od/plan_metrics.h"

#include <algorithm>
#include <cmath>

#include "fit/influence.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

// 1 AU = 149597870.7 km (IAU 2012 Resolution B2), squared; (AU/day)² in (m/s)².
constexpr double kKm2PerAu2 = 2.2379522917973916e16;
// One AU/day is 149597870700 m / 86400 s ≈ 1731456.84 m/s, and this is its square.
constexpr double kM2S2PerAu2Day2 = 2997942777720.7;
// (4π)³ and the Boltzmann constant (SI 2019, exact).
constexpr double kFourPiCubed = 1984.4017075391882;
constexpr double kBoltzmann = 1.380649e-23;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kPlanTwoPi = 6.283185307179586;

const char* station_role(bool transmit) { return transmit ? "transmit" : "receive"; }

}  // namespace

CovarianceSummary covariance_summary(const math::Matrix<6>& p) {
  math::Matrix<3> position{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) position[i * 3 + j] = p[i * 6 + j] * kKm2PerAu2;
  }
  CovarianceSummary s;
  s.position_sigma_km = std::sqrt(position[0] + position[4] + position[8]);
  // Elements 21, 28 and 35 are i·6 + i for i = 3, 4, 5: the velocity variances on the diagonal.
  s.velocity_sigma_m_s =
      std::sqrt(kM2S2PerAu2Day2 * p[21] + kM2S2PerAu2Day2 * p[28] + kM2S2PerAu2Day2 * p[35]);
  const math::Vector<3> lambda = math::eigenvalues_3x3_symmetric(position);
  // Rounding can leave an eigenvalue of a nearly flat ellipsoid just below zero; the clamp makes
  // that axis 0 instead of NaN.
  s.semi_major_km = std::sqrt(std::max(lambda[0], 0.0));
  s.semi_minor_km = std::sqrt(std::max(lambda[2], 0.0));
  s.log_det = fit::log_abs_determinant(p);
  return s;
}

void sort_plan_candidates_by_epoch(std::vector<PlanCandidate>& candidates) {
  for (const PlanCandidate& c : candidates) {
    // NaN compares false with everything, which breaks the strict weak ordering std::stable_sort
    // requires, so this check has to run before the sort.
    if (std::isnan(c.mjd_tdb)) {
      fault(text::fill("sort_plan_candidates_by_epoch: planned observation {} has a NaN epoch",
                       text::integer(c.index)));
    }
  }
  // Epochs 60002, 60001, 60001 with indices 0, 1, 2 come out in index order 1, 2, 0.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PlanCandidate& a, const PlanCandidate& b) { return a.mjd_tdb < b.mjd_tdb; });
}

std::optional<std::string> radar_station_problem(const RadarMeasurementSpec& spec) {
  // The transmitter goes first, so when neither station is usable only its problem is reported.
  for (const bool transmit : {true, false}) {
    const RadarStation& s = transmit ? spec.transmitter : spec.receiver;
    const std::string code = coords::observer_code_string(s.site);
    switch (s.status) {
      case RadarStationStatus::Active:
        break;
      case RadarStationStatus::NoRadarCapability:
        return text::fill("{} station {} has no radar capability", station_role(transmit), code);
      case RadarStationStatus::Defunct:
        return text::fill("{} station {} is defunct (since {}) — cannot be scheduled", station_role(transmit), code,
                          text::integer(s.defunct_since));
    }
  }
  return std::nullopt;
}

double radar_coherent_integration_time(std::optional<double> spin_period_hours, std::vector<std::string>& notes,
                                       double integration_s, double wavelength_m, double diameter_km) {
  if (spin_period_hours && *spin_period_hours > 0.0) {
    // With a wavelength of 0.126 m, a period of 2.4 h and a diameter of 1 km the cap is 0.126 ·
    // 8640 / 6283.19 ≈ 0.173 s, so a 100 s request is cut to that. A request within the cap passes
    // unchanged without a note; a zero, negative or NaN period counts as unknown.
    const double cap = wavelength_m * *spin_period_hours * 3600.0 / (1000.0 * diameter_km * kPlanTwoPi);
    if (integration_s > cap) {
      notes.emplace_back("coherent integration capped by spin (speckle decorrelation)");
      return cap;
    }
    return integration_s;
  }
  notes.emplace_back("spin period unknown — coherent integration uncapped");
  return integration_s;
}

std::expected<double, std::string> radar_snr_link_budget(const RadarMeasurementSpec& spec, double range_m,
                                                         std::vector<std::string>& notes) {
  // A given SNR bypasses the station check too, so an inactive station is not refused on this
  // path.
  if (spec.snr) return *spec.snr;
  if (auto problem = radar_station_problem(spec)) return std::unexpected(std::move(*problem));
  double diameter = 0.0;
  if (spec.diameter_km) {
    diameter = *spec.diameter_km;
    // Written as a negation so that NaN is refused as well; the albedo checks below do the same.
    if (!(diameter > 0.0)) return std::unexpected(text::fill("diameter_km must be > 0, got {}", text::plain(diameter)));
  } else {
    if (!spec.h_mag) {
      return std::unexpected(std::string(
          "radar cross-section needs diameter_km or (h_mag + visual_albedo); none may default (a 2-mag H error is "
          "a 16x SNR error)"));
    }
    if (!spec.visual_albedo) return std::unexpected(std::string("H→diameter needs visual_albedo (p_V); no default"));
    const double albedo = *spec.visual_albedo;
    if (!(albedo > 0.0)) return std::unexpected(text::fill("visual_albedo must be > 0, got {}", text::plain(albedo)));
    // H = 20 with p_V = 0.25 gives 1329 / 0.5 · 10⁻⁴ ≈ 0.266 km. The note added next stays in the
    // list even if the radar albedo check then fails.
    diameter = 1329.0 / std::sqrt(albedo) * std::pow(10.0, -0.2 * *spec.h_mag);
    notes.emplace_back("diameter derived from H + p_V");
  }
  if (!spec.radar_albedo) {
    return std::unexpected(std::string("radar cross-section needs radar_albedo (OC, ≈0.1–0.2); no default"));
  }
  const double eta = *spec.radar_albedo;
  if (!(eta > 0.0)) return std::unexpected(text::fill("radar_albedo must be > 0, got {}", text::plain(eta)));

  const double wavelength = kPlanSpeedOfLight / spec.transmitter.frequency_hz;
  const double d_m = 1000.0 * diameter;
  const double cross_section = kQuarterPi * (d_m * d_m) * eta;
  const double t =
      radar_coherent_integration_time(spec.spin_period_hours, notes, spec.integration_s, wavelength, diameter);
  const double r2 = range_m * range_m;
  // Time enters as a square root and range as a fourth power: four times the integration doubles
  // the SNR, twice the range divides it by 16.
  const double numerator = std::sqrt(t) * spec.transmitter.transmit_power_w * spec.transmitter.gain *
                           spec.receiver.gain * (wavelength * wavelength) * cross_section;
  const double denominator = std::sqrt(spec.freq_resolution_hz) * kFourPiCubed * (r2 * r2) * kBoltzmann *
                             spec.receiver.system_temperature_k;
  return numerator / denominator;
}

std::pair<double, double> along_cross_track_sigmas(double c_aa, double c_ad, double c_dd, double cos_dec,
                                                   double theta) {
  const double s = std::sin(theta);
  const double c = std::cos(theta);
  // cos δ turns the RA variance into one on the sky. The track direction is (cos θ north, sin θ
  // east), so θ = 0 gives √c_dd along and cos δ · √c_aa across.
  const double a = c_aa * cos_dec * cos_dec;
  const double b = 2.0 * c_ad * cos_dec * s * c;
  // For strongly correlated RA and Dec, rounding can push a near-zero variance below zero; the
  // absolute value keeps the root real.
  const double along = std::sqrt(std::fabs(c_dd * c * c + a * s * s + b));
  const double cross = std::sqrt(std::fabs(c_dd * s * s + a * c * c - b));
  return {along * kPlanArcsecPerRadian, cross * kPlanArcsecPerRadian};
}

bool plan_sigma_weighs(double sigma_arcsec) {
  const double radians = sigma_arcsec / kPlanArcsecPerRadian;
  // At 1e-160 arcsec the squared radians underflow to 0 and the weight becomes infinite, which the
  // last test catches.
  return std::isfinite(sigma_arcsec) && sigma_arcsec > 0.0 && std::isfinite(1.0 / (radians * radians));
}

void add_measurement_information(math::Matrix<6>& information, const math::Vector<6>& h, double sigma) {
  // sigma must be nonzero and in the unit of the quantity that h differentiates; neither is
  // checked here.
  const math::Matrix<6> block = math::outer_product_scaled_6x6(h, 1.0 / (sigma * sigma));
  for (std::size_t i = 0; i < 36; ++i) information[i] += block[i];
}

}  // namespace korvanis::od
