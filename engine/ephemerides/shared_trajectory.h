// What a least-squares fit asks of the engine once per evaluation of a
// candidate orbit: one propagation whose dense trajectory covers every optical
// and radar request with its light time, and the light-time solutions of every
// request against that one trajectory, with the station states, the
// transmitter's acceleration and the Sun that the radar predictions need.
//
// The fit keeps the span of its first successful call (the trajectory's
// covered epochs) and passes it to every later call, so that all evaluations
// integrate over the same span. Epochs MJD TDB, AU, AU/day, days; solutions
// are barycentric ICRF whatever frame the trajectory was integrated in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "coords/frame.h"
#include "coords/observation_geometry.h"
#include "forces/system.h"
#include "ephemerides/radar.h"
#include "ephemerides/request.h"
#include "integrators/dense_trajectory.h"
#include "kernels/ephemeris_data.h"
#include "orbits/orbits.h"
#include "propagation/dense.h"

namespace korvanis::ephemerides {

// The table's orbit 0 (an empty table is an internal fault) propagated alone
// over `span`, or when none is given over the requests' epochs (optical, then
// radar; NaN epochs skipped) less the light-time margin of
// ephemeris_propagation_span, with a force model built from `data` for the
// configuration's tier, frame and divisor. Fails with the build error
// (SystemBuild), the Transform or Orbits error of the orbit, an Integration
// error naming a request whose epoch has no TDB value, the light-time text
// "propagate_shared_trajectory requires at least one observer or radar
// request", the run's error, or the missing dense trajectory of "shared
// ephemeris propagation".
std::expected<propagation::DenseCache, ObservableError> propagate_shared_trajectory(
    const orbits::Orbits& orbits, std::span<const ObserverRequest> observers, std::span<const RadarRequest> radar,
    const std::optional<coords::PropagationSpan>& span, const kernels::EphemerisData& data,
    const EphemerisConfig& config);

// The same with a system the caller built (or reused) for the configuration's
// tier, frame and divisor: a fit resolves its force model once and integrates
// every evaluation with it, instead of assembling one per evaluation. The
// results are those of a system built here.
std::expected<propagation::DenseCache, ObservableError> propagate_shared_trajectory(
    const orbits::Orbits& orbits, std::span<const ObserverRequest> observers, std::span<const RadarRequest> radar,
    const std::optional<coords::PropagationSpan>& span, const forces::DynamicalSystem& system,
    const EphemerisConfig& config);

// One request's light-time solution.
struct LightTimeSolution {
  struct Optical {
    double emission_epoch = 0.0;  // MJD TDB
    double light_time = 0.0;      // day
    ObserverRequest request;
  };
  // The bounce epoch and everything the trajectory's radar sample
  // (DenseTrajectory::observe) takes: transmitter acceleration and jerk at the
  // transmit epoch, the Sun at the bounce epoch, the frequency, the up- and
  // down-leg light times, the transmit and receive epochs, the transmitter's
  // state at the transmit epoch and the receiver's at the receive epoch.
  struct Radar {
    double bounce_epoch = 0.0;
    integrators::RadarRequest echo;
  };
  std::variant<Optical, Radar> value;
};

// More iterations than kMaxLightTimeIterations are refused before any work
// (check_light_time_iterations). Then every optical request, then every radar
// request, each in its list's order,
// solved against `trajectory` (integrated in `frame`: anything but ICRF is
// read as EclipticJ2000). The first failing request fails the call with the
// located error (kind, index in its own list, the request's or the receiving
// station's code, the request epoch): a sample outside the trajectory
// ("trajectory out of coverage at MJD TDB {epoch}"), a light time that does
// not converge or diverges, a station that cannot be placed; a radar request
// whose codes, epoch or frequency cannot be used is refused likewise. A Sun
// the kernels cannot place fails with the SPK error, not located.
std::expected<std::vector<LightTimeSolution>, ObservableError> observer_states_along_trajectory(
    const propagation::DenseCache& trajectory, std::span<const ObserverRequest> observers,
    std::span<const RadarRequest> radar, double tolerance, coords::Frame frame, const kernels::EphemerisData& data,
    std::uint64_t max_iterations);

}  // namespace korvanis::ephemerides
