// The records of the event system: what each detector found (the detail that
// rides on an integrators::PropagationEvent), the kinds of event record with
// the names the writers put in files, and the close-approach products built
// after a run: the possible impact with its linear impact probability, the
// keyhole indicator and the B-plane.
//
// Units: epochs MJD TDB, distances AU, velocities AU/day, GM AU³/day², unless a
// field's name says km; km = AU × 149597870.7. Relative vectors are the small
// body minus the body, in the integration frame.
//
// The detail of a detection is generic over the run's state scalar S: only the
// close approach keeps jets (its relative state, whose partials give the
// impact-probability gradient) and the capture keeps the small body's state;
// everything else is plain numbers read from the values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "coords/origin.h"
#include "integrators/events.h"
#include "integrators/point.h"
#include "integrators/propagation_record.h"
#include "time/epoch.h"

namespace korvanis::events {

using integrators::StateScalar;
using integrators::TrajectoryPoint;
using math::Vec3;

inline constexpr double kKmPerAu = 149597870.7;

// Zone entry or exit, at the step end where the flag changed (not refined).
struct DetectedZoneCrossing {
  std::string body_name;
  coords::Origin body = coords::Origin::Sun;
  double t = 0.0;
  double distance = 0.0;  // at t

  bool operator==(const DetectedZoneCrossing&) const = default;
};

// A relative state (small body minus body) at one epoch, as numbers and with
// the run's partials (S = double: the values again).
template <StateScalar S>
struct RelativeState {
  double t = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  Vec3<S> relative_position_jet{};
  Vec3<S> relative_velocity_jet{};
};

// Where a path crossed a body's surface on its way in, refined on the step's
// dense output, with the periapsis distance of the two-body conic through it
// (what the path would reach if the body were a point mass; below the surface).
template <StateScalar S>
struct SurfaceEntry : RelativeState<S> {
  double distance_au = 0.0;   // |relative_position|: the surface radius there
  double periapsis_au = 0.0;  // of the relative two-body conic
};

// The minimum of distance to a body inside its encounter zone, refined on the
// step's dense output. A path that went below the body's surface carries its
// entry: everything after it lies inside the body, where a point-mass field
// and its partials mean nothing, so the encounter's products are taken there.
template <StateScalar S>
struct DetectedCloseApproach {
  std::optional<double> impact_radius;  // the body's mean radius, when known
  std::string body_name;
  coords::Origin body = coords::Origin::Sun;
  double gm = 0.0;
  double t_ca = 0.0;
  double distance_au = 0.0;
  double distance_km = 0.0;
  double relative_speed = 0.0;  // AU/day
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  // The same relative state with the run's partials (S = double: the values again).
  Vec3<S> relative_position_jet{};
  Vec3<S> relative_velocity_jet{};
  // The step end nearer to t_ca, and the other end.
  TrajectoryPoint<S> nearer;
  TrajectoryPoint<S> other;
  std::optional<SurfaceEntry<S>> entry;
  // The last step end of the approach before the body's pull bent the paths
  // (the leg's start when it began closer): where second partials compose
  // with the target plane without cancelling terms far larger than the result.
  std::optional<RelativeState<S>> approach;
};

// A crossing of the atmosphere boundary, refined inside the step.
struct DetectedAtmosphereCrossing {
  std::string body_name;
  coords::Origin body = coords::Origin::Sun;
  double t = 0.0;
  double distance = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  std::optional<double> flight_path_angle;  // radians, negative while descending

  bool operator==(const DetectedAtmosphereCrossing&) const = default;
};

// The crossing of a body's surface, refined inside the step.
struct DetectedImpact {
  std::string body_name;
  coords::Origin body = coords::Origin::Sun;
  double t = 0.0;
  double distance = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};

  bool operator==(const DetectedImpact&) const = default;
};

// The body began or stopped hiding part of the solar disc (at the step end).
struct DetectedShadowChange {
  std::string body_name;
  coords::Origin body = coords::Origin::Sun;
  double t = 0.0;
  double fraction = 0.0;        // hidden share of the solar disc, [0, 1]
  std::uint8_t shadow_kind = 1; // 1 partial or annular, 2 total

  bool operator==(const DetectedShadowChange&) const = default;
};

// The Jacobi constants of the body's pair with its primary (the Earth for the
// Moon, else the Sun): the small body's, and the pair's at L1 and L2.
struct JacobiConstants {
  double c_j = 0.0;
  double c_j_l1 = 0.0;
  double c_j_l2 = 0.0;

  bool operator==(const JacobiConstants&) const = default;
};

// The two-body energy about a body changed sign inside its capture radius (at
// the step end where it was seen).
template <StateScalar S>
struct DetectedCapture {
  std::optional<JacobiConstants> jacobi;  // none without the primary's state or GM
  // ∂C_J/∂(initial state), from the first six partials of a jet run; none on
  // plain numbers or without the constants.
  std::optional<std::array<double, 6>> jacobi_gradient;
  std::optional<double> jacobi_constant_sigma;  // filled after the run from the covariance
  std::uint32_t counter = 0;                    // filled by the record conversion
  std::string body_name;
  coords::Origin body = coords::Origin::Sun;
  double t = 0.0;
  double distance = 0.0;
  double energy = 0.0;          // AU²/day²
  double relative_speed = 0.0;  // AU/day
  TrajectoryPoint<S> state;     // the small body at t (no acceleration)
};

// A periapsis about the integration centre, refined inside the step.
struct DetectedCentralPeriapse {
  std::optional<coords::Origin> centre;  // none: the barycentre
  double t = 0.0;
  double distance = 0.0;
  std::string body_name;  // empty

  bool operator==(const DetectedCentralPeriapse&) const = default;
};

template <StateScalar S>
using Detection = std::variant<DetectedZoneCrossing, DetectedCloseApproach<S>, DetectedAtmosphereCrossing,
                               DetectedImpact, DetectedShadowChange, DetectedCapture<S>, DetectedCentralPeriapse>;

// The detail an event carries (integrators::PropagationEvent::detail).
template <class S>
struct EventDetail {
  Detection<S> detection;
};

// The detection of one kind on an event: none when the event has no detail of
// that kind.
template <class D, StateScalar S>
const D* detection_of(const integrators::PropagationEvent<S>& event) noexcept {
  return event.detail ? std::get_if<D>(&event.detail->detection) : nullptr;
}

// The kinds of event record, in the order of the record type.
enum class EventRecordKind : std::uint8_t {
  CloseApproachStart = 0,
  CloseApproachEnd,
  Periapsis,
  AtmosphericEntry,
  AtmosphericExit,
  Impact,
  PossibleImpact,
  CovarianceRegimeChange,
  CaptureStart,
  CaptureEnd,
  ShadowEntry,
  ShadowExit,
  EphemerisOverlap,
  CentralPeriapse,
  Keyhole,
  Bifurcation,
};

// The name written to files ("close_approach_start", ...); none for the kinds
// that are not exported (keyhole, bifurcation).
std::optional<std::string_view> output_name(EventRecordKind kind) noexcept;

// The record kind of a detector's event.
EventRecordKind record_kind(integrators::EventKind kind) noexcept;

// One close approach with a body that can be hit, and its impact probabilities.
// This module fills the linear part; the higher-order, mixture and Monte Carlo
// paths fill their own fields.
struct PossibleImpact {
  std::optional<std::array<double, 36>> distance_hessian;  // 6 × 6, row order
  std::optional<double> ip_second_order;
  std::optional<double> nonlinearity;
  std::optional<double> mean_distance_second_order_au;
  std::optional<double> sigma_distance_second_order_au;
  std::optional<double> skewness;
  std::optional<double> ip_agm;
  std::optional<double> ip_mc;
  std::optional<double> mc_confidence_interval;
  std::optional<std::uint64_t> mc_n_samples;
  std::optional<std::uint64_t> mc_n_impacts;
  // Monte Carlo samples whose run failed: drawn, but in no estimate.
  std::optional<std::uint64_t> mc_n_failed;
  std::string orbit_id;
  std::string body_name;
  std::optional<std::string> object_id;
  std::optional<std::uint32_t> agm_components;
  time::Epoch t_ca;
  coords::Origin body = coords::Origin::Sun;
  double distance_au = 0.0;
  double distance_km = 0.0;
  double effective_radius_au = 0.0;
  double effective_radius_km = 0.0;
  double sigma_distance_au = 0.0;
  double sigma_distance_km = 0.0;
  double ip_linear = 0.0;
  double relative_velocity_au_day = 0.0;
  std::array<double, 6> gradient{};  // ∂distance/∂(initial state)
  // The surface point of the nominal impact this approach is linked to; set
  // only by the event enrichment, when the nominal path passes inside the body.
  std::optional<integrators::SurfacePoint> linked_surface_point;

  bool operator==(const PossibleImpact&) const = default;
};

// How strongly the initial uncertainty is stretched at a close approach,
// against the target's size.
struct KeyholeIndicator {
  std::string orbit_id;
  coords::Origin body = coords::Origin::Sun;
  double t_ca = 0.0;
  double distance_au = 0.0;
  std::array<double, 6> state_gradient{};
  double keyhole_ratio = 0.0;
  double radius_sq_over_distance_au = 0.0;
  double radius_sq_over_distance_km = 0.0;
  bool keyhole_flag = false;  // keyhole_ratio > 1

  bool operator==(const KeyholeIndicator&) const = default;
};

// The fold and cusp indicators of one close approach of a higher-order run:
// the 3 × 3 position block of the distance Hessian.
struct BifurcationIndicator {
  std::string orbit_id;
  coords::Origin body = coords::Origin::Sun;
  double t_ca = 0.0;
  double hessian_det = 0.0;
  std::array<double, 3> eigenvalues{};  // by decreasing absolute value
  double condition_ratio = 0.0;
  bool fold = false;
  bool cusp = false;

  bool operator==(const BifurcationIndicator&) const = default;
};

// The B-plane of one close approach, in km and km/s.
struct BPlane {
  bool has_covariance = false;
  double sigma_tt = 0.0;  // km²
  double sigma_tr = 0.0;
  double sigma_rr = 0.0;
  std::optional<double> sigma_reserved;
  std::optional<double> semi_major_3sigma;  // km
  std::optional<double> semi_minor_3sigma;  // km
  std::optional<double> ellipse_angle;      // radians from T̂ toward R̂
  std::optional<double> ellipse_reserved;
  std::string body_name;
  double epoch = 0.0;
  std::uint8_t code = 0;
  double b_dot_t = 0.0;  // km
  double b_dot_r = 0.0;  // km
  double b_magnitude = 0.0;
  double encounter_speed = 0.0;  // km/s
  double radius_used = 0.0;      // km
  double radius_lookup = 0.0;    // km

  bool operator==(const BPlane&) const = default;
};

}  // namespace korvanis::events
