// Observation-plan evaluation: how much a list of planned optical and radar
// measurements would shrink one orbit's uncertainty, measurement by
// measurement, and the B-plane of its closest approach to the target body
// before and after each (plan_bplanes.h).
//
// A linearised information filter on the six Cartesian state elements about
// the solar-system barycentre: I = P0⁻¹, then, in epoch order, each planned
// measurement with partials H (rows by the initial state) and weight W adds
// Hᵀ W H. Optical rows are (cos δ · ∂α, ∂δ) with W = diag(σ_α⁻², σ_δ⁻²);
// radar rows are the delay and/or Doppler partials with the precision of the
// echo's SNR (plan_metrics.h). One propagation serves every optical
// prediction and one every radar prediction.
//
// An orbit in another representation or about another origin is brought to
// Cartesian about the barycentre in its own frame (ICRF or EclipticJ2000; any
// other frame goes to ICRF) with its covariance before anything else.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ephemerides/request.h"
#include "ephemerides/result.h"
#include "events/records.h"
#include "forces/system.h"
#include "kernels/ephemeris_data.h"
#include "math/linalg.h"
#include "od/plan_bplanes.h"
#include "od/plan_metrics.h"
#include "orbits/orbits.h"
#include "time/epoch.h"

namespace korvanis::od {

// What an optical measurement would be taken with; without it the
// measurement weighs 1 arcsec in each angle and is always observable.
struct OpticalPlanOptions {
  double sigma_ra_arcsec = 1.0;
  double sigma_dec_arcsec = 1.0;
  double limiting_magnitude = 26.0;
  double min_elongation_deg = 60.0;
};

struct OpticalAtCode {
  std::string code;  // MPC observatory code
};

struct OpticalAtSite {
  std::string code;  // up to three bytes
  double longitude_deg = 0.0;  // east
  double latitude_deg = 0.0;   // geodetic
  double altitude_m = 0.0;     // above WGS84
};

struct PlannedObservation {
  time::Epoch epoch;
  std::variant<OpticalAtCode, OpticalAtSite, RadarMeasurementSpec> kind;
  std::optional<OpticalPlanOptions> optical;  // read for optical kinds only
};

// An observatory a host lists with its plan (degrees, arcsec, magnitudes).
struct PlanObservatory {
  std::string obs_code;
  double sigma_ra_arcsec = 0.0;
  double sigma_dec_arcsec = 0.0;
  double max_apparent_mag = 0.0;
  double min_elongation_deg = 0.0;
  double min_elevation_deg = 0.0;
  double max_sun_altitude_deg = -18.0;
};

struct PlanningConfig {
  forces::ForceModelTier force_model = forces::ForceModelTier::Standard;
  double epsilon = 1e-9;  // integration tolerance
  // Kept with the request as the host gave them; the evaluation reads neither
  // (each optical measurement carries its own sigmas and filters).
  std::optional<std::int32_t> num_threads;
  std::vector<PlanObservatory> observatories;
  // The body whose closest approach gets the plan's B-planes (plan_bplanes.h).
  coords::Origin target_body = coords::Origin::Earth;
};

struct PlanRadarBlock {
  double snr = 0.0;
  double range_km = 0.0;  // one-way
  std::uint8_t mode = kRadarModeDelay;
  std::vector<std::string> provenance;  // the link budget's notes, in order
};

// One planned measurement's outcome; sigmas in arcsec, angles in degrees.
struct PlanRow {
  std::size_t index = 0;  // among the plan's optical, or its radar, measurements, in evaluation order
  time::Epoch epoch;      // of the planned measurement, as given
  std::string obs_code;   // the optical station, or the radar receiver
  bool observable = true;
  double along_track_sigma_arcsec = 0.0;
  double cross_track_sigma_arcsec = 0.0;
  double ra_sigma_arcsec = 0.0;
  double dec_sigma_arcsec = 0.0;
  double position_angle_deg = 0.0;
  double marginal_volume_reduction = 1.0;
  double marginal_position_improvement = 0.0;
  double post_along_track_sigma_arcsec = 0.0;
  double post_cross_track_sigma_arcsec = 0.0;
  CovarianceSummary cumulative;  // after this measurement
  std::uint64_t active_width = 6;
  std::optional<PlanRadarBlock> radar;  // exactly for radar measurements
};

struct PlanResult {
  std::string orbit_id;
  CovarianceSummary prior;
  CovarianceSummary posterior;
  std::uint64_t active_width = 6;
  std::vector<PlanRow> rows;  // in evaluation order
  // The predicted optical ephemeris in degrees, row k for the optical
  // measurement of index k; none for a plan without optical measurements.
  std::optional<ephemerides::EphemerisResult> ephemeris;
  // After every measurement (Cartesian about the barycentre, the frame of the
  // orbit as evaluated); the summaries above are its.
  math::Matrix<6> posterior_covariance{};
  // The B-plane of the orbit's closest approach to the target body between
  // its epoch and the plan's epochs: the prior's first, then one after each
  // row; empty when the orbit does not approach the target in that span.
  std::vector<events::BPlane> bplanes;
};

// Every failure ends the whole call. `InvalidInput`: a planned measurement or
// setting that cannot be evaluated, named by field (the C side reports it as an
// invalid argument); `Failed`: anything the evaluation itself ran into (the C
// side wraps it as "planning failed: {}").
struct PlanError {
  enum class Kind : std::uint8_t { InvalidInput, Failed };
  Kind kind = Kind::Failed;
  std::string message;
  const std::string& to_string() const { return message; }
};

// The ephemeris request the plan predicts with: the tier and tolerance of
// `config`, EclipticJ2000, first-order partials, three light-time iterations
// to 1e-10 day, observing geometry and magnitudes in every row.
ephemerides::EphemerisConfig plan_ephemeris_config(const PlanningConfig& config);

// The angles and angular rates of a plan's ephemeris (and their covariance
// entries) from radians to degrees.
ephemerides::EphemerisResult plan_ephemeris_to_degrees(ephemerides::EphemerisResult ephemeris);

// The first orbit of `orbits` against `planned`.
std::expected<PlanResult, PlanError> evaluate_plan_worker(const kernels::EphemerisData& data,
                                                          const orbits::Orbits& orbits,
                                                          const std::vector<PlannedObservation>& planned,
                                                          const PlanningConfig& config);

}  // namespace korvanis::od
