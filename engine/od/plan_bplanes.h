// The close-approach stage of an observation plan: the B-plane of the orbit's
// closest approach to one target body, under the prior covariance and under
// the posterior after each planned measurement, so that a plan shows how far
// it would shrink the target-plane ellipse.
//
// The covariances are 6×6 Cartesian (AU, AU/day) at the orbit's epoch in the
// orbit's frame; the B-plane is formed in EclipticJ2000 (its T axis lies in
// the ecliptic), so an ICRF covariance is rotated first. One propagation with
// close-approach events and a dense trajectory serves every covariance: each
// is mapped to the approach by the same transition matrix, P_ca = Φ P Φᵀ.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "coords/frame.h"
#include "coords/origin.h"
#include "events/records.h"
#include "forces/system.h"
#include "integrators/propagation_record.h"
#include "math/linalg.h"
#include "orbits/orbits.h"
#include "propagation/config.h"
#include "time/epoch.h"

namespace korvanis::od {

// Why a covariance cannot be brought to the ecliptic frame of the B-plane.
struct FrameTransitionError {
  struct UnsupportedFrameTransition {
    coords::Frame from = coords::Frame::ICRF;
    coords::Frame to = coords::Frame::EclipticJ2000;
  };
  struct WideThrustRotationUnsupported {
    std::uint64_t active_width = 0;
  };
  std::variant<UnsupportedFrameTransition, WideThrustRotationUnsupported> kind;
  // "UnsupportedFrameTransition { from: ITRF93, to: EclipticJ2000 }".
  std::string debug() const;
};

// The 6×6 rotation of a state from `frame` into EclipticJ2000: the obliquity
// rotation about x (J2000, ε = 84381.448″)
// on position and velocity for ICRF, none for EclipticJ2000; any other frame
// is refused.
std::expected<std::optional<math::Matrix<6>>, FrameTransitionError> ecliptic_rotation(coords::Frame frame);

// The GM (km³/s²) every plan B-plane is formed with: the Earth's, whatever the
// target body.
inline constexpr double kPlanBPlaneGm = 398600.4415;

// The settings of the stage's one propagation: the caller's (tier, tolerance,
// EclipticJ2000) with first-order partials, close-approach events, a dense
// trajectory on a 5-minute cadence, origin switching (hysteresis 0.2),
// divisor 1000, 10⁷ steps, 10⁵ dense steps and no diagnostics.
propagation::PropagationConfig plan_close_approach_settings(const propagation::PropagationConfig& caller);

// The target's closest approach among a run's records: the smallest
// distance, the earlier record of equal ones; none when the target has none.
// A NaN distance is an internal fault (the detector refines only finite ones).
const integrators::PeriapsisRecord* closest_approach(std::span<const integrators::PropagationRecord> records,
                                                     const coords::Origin& target);

struct PlanBPlaneError {
  std::string message;
};

// One B-plane record per covariance, in order; none when the orbit does not
// approach `target` between its epoch and `epochs` (MJD TDB). `orbit` is one
// Cartesian orbit about the barycentre, `frame` the frame of the covariances.
// A failed propagation carries its text; a missing transition matrix at the
// approach names the body.
std::expected<std::optional<std::vector<events::BPlane>>, PlanBPlaneError> plan_close_approach_bplanes(
    const forces::BuiltSystemCore& built, const orbits::Orbits& orbit, const propagation::PropagationConfig& settings,
    std::span<const time::Epoch> epochs, const coords::Origin& target, coords::Frame frame,
    std::span<const math::Matrix<6>> covariances);

}  // namespace korvanis::od
