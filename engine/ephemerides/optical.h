// The predicted optical observations of one candidate orbit for orbit
// determination and observation planning: the rows an ephemeris of that orbit
// would hold (orbit_ephemeris.h), from one propagation, together with the
// per-request material a fit keeps for its linearised re-evaluations.
//
// Requests are evaluated independently. Long request lists are spread over a
// pool: with w workers (the configuration's thread count, else the process-wide
// pool's), when w > 1 and there are at least max(16 w, 64) requests; shorter
// ones run on the calling thread. The rows are the same either way; only the
// calling thread writes the result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coords/frame.h"
#include "ephemerides/request.h"
#include "ephemerides/result.h"
#include "forces/system.h"
#include "kernels/ephemeris_data.h"
#include "orbits/orbits.h"

namespace korvanis::ephemerides {

// The run's initial covariance as its trajectory keeps it in jets
// (DenseTrajectory::jets_from_partials): jet i carries row i of the N x N
// covariance as its partials, and one more jet is zero; N + 1 jets of 17
// partial slots, those past N zero.
struct TrajectoryJets {
  std::vector<std::array<double, 17>> partials;
};

// One entry per request in every list, in request order.
struct OpticalObservableBatch {
  std::string orbit_id;
  std::vector<StateRecord> rows;  // the sky states of the result's rows (radians)
  // The run's transition matrix from the orbit's epoch to the request's (its frame).
  std::vector<std::optional<Matrix6>> transition_blocks;
  // The state's partials at the request's epoch by the run's solved parameters.
  std::vector<std::optional<propagation::WideStm>> state_partials;
  std::vector<double> light_times;  // day
  std::optional<std::string> object_id;
  std::optional<TrajectoryJets> jets;                // none without a sensitivity part
  coords::Frame orbit_frame = coords::Frame::ICRF;   // of the prepared Cartesian state
  coords::Frame config_frame = coords::Frame::ICRF;  // of the propagation
};

struct OpticalObservables {
  EphemerisResult result;  // radians, not finished
  OpticalObservableBatch batch;
};

// The observables of the table's one orbit (any other count is an internal
// fault). Fails as the per-orbit ephemeris does, and with NotImplemented when
// the run stopped before both ends of its span (a stop event, an epoch limit).
std::expected<OpticalObservables, ObservableError> generate_optical_with_cache(
    const orbits::Orbits& orbits, std::span<const ObserverRequest> requests, const forces::DynamicalSystem& system,
    const EphemerisConfig& config);

// With a force model built from `data` for the call (the configuration's tier,
// frame and divisor); a build failure is the propagation error SystemBuild.
std::expected<OpticalObservables, ObservableError> generate_optical_for_context(
    const orbits::Orbits& orbits, std::span<const ObserverRequest> requests, const kernels::EphemerisData& data,
    const EphemerisConfig& config);

// With the planner's pre-built system, after the checks of
// generate_ephemeris_with_system.
std::expected<OpticalObservables, ObservableError> generate_optical_for_planning(
    const forces::BuiltSystemCore& built, const orbits::Orbits& orbits, std::span<const ObserverRequest> requests,
    const EphemerisConfig& config);

// A batch of the entries at `indices` of `batch`, in that order (an index may
// repeat), with its orbit, object, jets and frames. An index past the entries
// is an internal fault.
OpticalObservableBatch select_ephemeris_rows(const OpticalObservableBatch& batch, std::span<const std::size_t> indices);

}  // namespace korvanis::ephemerides
