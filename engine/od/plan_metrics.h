// The numerical model of an observation plan: how one covariance is summed up,
// how the planned measurements are ordered, how a radar echo's signal-to-noise
// ratio follows from its link budget, and the sky-plane sigmas of a predicted
// optical position. Pure functions; the plan driver (plan.h) runs the loop.
//
// Units: covariances are 6×6 Cartesian (AU, AU/day), row-major; angles are
// radians, sky-plane sigmas arcseconds (206264.806247 per radian, twelve
// significant digits as the plan's texts have always used), ranges metres,
// frequencies hertz, powers watts, temperatures kelvin, diameters km.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coords/observer.h"
#include "math/linalg.h"

namespace korvanis::od {

inline constexpr double kPlanArcsecPerRadian = 206264.806247;
inline constexpr double kPlanDegPerRadian = 57.29577951308232;
inline constexpr double kPlanSpeedOfLight = 299792458.0;  // m/s

// Five numbers for one covariance, in this order.
struct CovarianceSummary {
  double position_sigma_km = 0.0;   // √(trace of the position block in km²)
  double velocity_sigma_m_s = 0.0;  // √(trace of the velocity block in (m/s)²)
  double semi_major_km = 0.0;       // √max(λ, 0), λ the largest-magnitude eigenvalue of the position block (km²)
  double semi_minor_km = 0.0;       // the same for the smallest-magnitude eigenvalue
  double log_det = 0.0;             // ln |det P| in AU and AU/day; −∞ for a (numerically) singular P
  bool operator==(const CovarianceSummary&) const = default;
};

// Never fails: a negative eigenvalue counts as 0, a singular P gives −∞.
CovarianceSummary covariance_summary(const math::Matrix<6>& p);

// One planned measurement's place: its input position and its epoch as MJD TDB.
struct PlanCandidate {
  std::size_t index = 0;
  double mjd_tdb = 0.0;
};

// Stable ascending order of epoch (equal epochs keep input order). A NaN
// epoch is an internal fault: the plan entry refuses them first.
void sort_plan_candidates_by_epoch(std::vector<PlanCandidate>& candidates);

// One station of a radar link. Only the transmitter's power, gain and
// frequency and the receiver's gain and system temperature enter the budget.
enum class RadarStationStatus : std::uint8_t { Active = 0, Defunct = 1, NoRadarCapability = 2 };

struct RadarStation {
  coords::Observer site = coords::Observer::by_code("");
  RadarStationStatus status = RadarStationStatus::Active;
  std::int32_t defunct_since = 0;  // year, read when Defunct
  double transmit_power_w = 0.0;
  double gain = 0.0;  // linear factor
  double system_temperature_k = 0.0;
  double frequency_hz = 0.0;
};

inline constexpr std::uint8_t kRadarModeDelay = 0;
inline constexpr std::uint8_t kRadarModeDoppler = 1;
inline constexpr std::uint8_t kRadarModeBoth = 2;

struct RadarMeasurementSpec {
  RadarStation transmitter;
  RadarStation receiver;
  // Target size: a given SNR, else a diameter, else H with the visual albedo.
  std::optional<double> snr;
  std::optional<double> diameter_km;
  std::optional<double> h_mag;
  std::optional<double> visual_albedo;
  std::optional<double> radar_albedo;  // OC
  std::optional<double> spin_period_hours;
  double integration_s = 0.0;       // requested coherent integration
  double bandwidth_hz = 0.0;        // delay resolution
  double freq_resolution_hz = 0.0;  // Doppler resolution
  std::uint8_t mode = kRadarModeDelay;
};

// "transmit station {} has no radar capability" or "... is defunct (since {})
// — cannot be scheduled" for the first station (transmitter, then receiver)
// that cannot be scheduled; none when both can.
std::optional<std::string> radar_station_problem(const RadarMeasurementSpec& spec);

// The integration time that speckle decorrelation allows: with a spin period
// P > 0 h, at most λ·3600·P / (2π·1000·D) s (the time a surface point takes to
// move a wavelength across the echo); a note is appended either way.
double radar_coherent_integration_time(std::optional<double> spin_period_hours, std::vector<std::string>& notes,
                                       double integration_s, double wavelength_m, double diameter_km);

// The echo's SNR at one-way range `range_m` from the radar equation for a
// spherical target of cross-section σ = (π/4)·D²·η (Ostro 1993, Rev. Mod.
// Phys. 65, eq. 1, with the noise of a Δf-wide Doppler cell integrated over
// t seconds):
//   SNR = √t · P_tx G_tx G_rx λ² σ / (√Δf · (4π)³ R⁴ k T_rx).
// A given SNR is returned unchanged with no note; otherwise the stations are
// checked, then the diameter (or H with p_V: D = 1329 km / √p_V · 10^(−H/5),
// Fowler & Chillemi 1992), then the radar albedo. Notes are appended to
// `notes`; a failure is its text.
std::expected<double, std::string> radar_snr_link_budget(const RadarMeasurementSpec& spec, double range_m,
                                                         std::vector<std::string>& notes);

// Along- and cross-track sigmas (arcsec) of a sky-plane covariance with RA
// variance c_aa, RA-Dec covariance c_ad and Dec variance c_dd (rad², RA not
// scaled by cos δ), along the motion's position angle θ (from north through
// east) at declination δ.
std::pair<double, double> along_cross_track_sigmas(double c_aa, double c_ad, double c_dd, double cos_dec,
                                                   double theta);

// Whether an optical sigma (arcsec) can weigh a planned measurement: finite,
// positive and not so small that its weight 1/σ² (σ in radians) overflows,
// which happens below about 1e-149 arcsec.
bool plan_sigma_weighs(double sigma_arcsec);

// Λ += h hᵀ / σ², in place.
void add_measurement_information(math::Matrix<6>& information, const math::Vector<6>& h, double sigma);

}  // namespace korvanis::od
