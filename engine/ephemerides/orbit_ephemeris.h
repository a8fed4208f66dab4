// One orbit's ephemeris rows: the orbit brought to a Cartesian state and
// propagated once, with a kept dense trajectory, over a span that covers every
// request and its light time; then per request the light-time solution, the
// apparent topocentric sky state and rates, their partials and covariances,
// and with `compute_diagnostics` the observing geometry and magnitude.
//
// The partials of a row are those of its observables as functions of the
// solved parameters: the trajectory's jets at the emission epoch, moved along
// the orbit by the light time's own dependence on the parameters
// (DenseTrajectory::apparent_state), through the topocentric direction. So the
// Jacobian is the derivative of the whole ephemeris, light time included, and
// the sky covariance is that Jacobian's congruence with the run's initial
// covariance. The state covariance is the one the run carries at the
// observation epoch. Hessians (orbits propagated at second order) are those of
// the observables with respect to the row's topocentric state.
//
// Frames: the orbit's initial state is in its own frame a, the trajectory in
// the system's frame b; observables are ICRF. Jacobians are expressed against
// the initial state in frame a, parameter columns unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coords/coordinate.h"
#include "coords/observation_geometry.h"
#include "ephemerides/request.h"
#include "ephemerides/result.h"
#include "forces/system.h"
#include "orbits/orbits.h"
#include "propagation/result.h"

namespace korvanis::ephemerides {

// The covariance a sampling run left on its row at one epoch: a Monte Carlo
// run carries no derivatives, so its rows' sample covariances are what a
// request at that epoch maps to the sky.
struct SampledCovariance {
  double epoch = 0.0;  // MJD TDB
  Matrix6 covariance{};  // system frame, AU and AU/day
};

// An orbit propagated for a request list (none when the list is empty).
struct PropagatedOrbit {
  std::string orbit_id;
  std::optional<std::string> object_id;
  coords::Coordinate state;  // Cartesian, in the orbit's frame and about its origin
  propagation::PropagationResult result;
  bool second_order = false;  // the run carried transition tensors
  std::vector<SampledCovariance> sampled;  // by ascending epoch
};

// The configuration and the request epochs checked before any work: the
// light-time iteration cap, then every epoch finite and with a TDB value (else
// the Integration error of `orbit_id`, naming the first such request).
std::expected<void, ObservableError> check_requests(const std::string& orbit_id,
                                                    std::span<const ObserverRequest> requests,
                                                    const EphemerisConfig& config);

// Orbit `index` of `orbits` made Cartesian (PropagationError Transform) and
// alone in a table with its parameter records but photometry (Orbits;
// WideCarrierNeedsCartesian for a carrier on another representation).
struct OneOrbit {
  orbits::Orbits table;
  coords::Coordinate state;  // Cartesian, in the orbit's frame and about its origin
  std::string id;
  std::optional<std::string> object_id;
};
std::expected<OneOrbit, ObservableError> one_orbit_table(const orbits::Orbits& orbits, std::size_t index,
                                                         const forces::DynamicalSystem& system);

// That table propagated from the span's start to its end with the dense
// trajectory kept; the run's error, or the missing-dense-trajectory error of
// `run_name` (an aberration error), fails it. The run also stops at each of
// `sample_epochs` when it draws Monte Carlo samples, whose covariance there
// becomes `sampled`.
std::expected<PropagatedOrbit, ObservableError> propagate_one_orbit(
    OneOrbit&& orbit, const coords::PropagationSpan& span, const forces::DynamicalSystem& system,
    const EphemerisConfig& config, std::string_view run_name, std::span<const time::Epoch> sample_epochs = {});

// How many runs `propagate_one_orbit` has started in this process, counted
// relaxed: a tally for benchmarks, never a decision.
std::uint64_t orbit_propagation_count() noexcept;

// Orbit `index` of `orbits` alone (one_orbit_table) and propagated over the
// requests' span (propagate_one_orbit, "ephemeris propagation"), after
// check_requests. None for no requests.
std::expected<std::optional<PropagatedOrbit>, ObservableError> propagate_for_requests(
    const orbits::Orbits& orbits, std::size_t index, std::span<const ObserverRequest> requests,
    const forces::DynamicalSystem& system, const EphemerisConfig& config);

// What one request of a propagated orbit yields before it becomes a row.
struct RequestEvaluation {
  StateRecord sky;               // rho, RA, Dec and rates at the request's epoch
  double light_time = 0.0;       // day
  StateRecord light_time_state;  // the object at emission
  std::optional<Matrix6> sky_covariance;
  std::optional<Matrix6> state_covariance;  // at the observation epoch, ICRF
  RowSensitivity sensitivity;
  // At the observation epoch, for orbit determination: the run's transition
  // matrix (system frame) and the state's partials by the solved parameters.
  struct FitBlocks {
    Matrix6 transition{};
    propagation::WideStm state_partials;
  };
  OptionalBox<FitBlocks> fit;
};

// One request against the orbit's trajectory, with the transition matrix and
// state partials when `fit_blocks` is set; pure, so requests may run on any
// threads. Fails only when the trajectory does not cover the request's epoch
// or a light-time iterate (aberration error, Propagation variant).
std::expected<RequestEvaluation, ObservableError> evaluate_request(const PropagatedOrbit& orbit,
                                                                   const ObserverRequest& request,
                                                                   const EphemerisConfig& config,
                                                                   const forces::DynamicalSystem& system,
                                                                   bool fit_blocks = false);

// Appends the row of an evaluated request, with the observing geometry and
// magnitude when the configuration asks for them (a kernel that cannot place
// the Sun, Earth or Moon fails with the SPK error).
std::expected<void, ObservableError> push_evaluated_row(EphemerisColumns& columns, const PropagatedOrbit& orbit,
                                                        const ObserverRequest& request, RequestEvaluation&& evaluation,
                                                        const std::optional<orbits::PhotometricParams>& photometry,
                                                        const EphemerisConfig& config,
                                                        const forces::DynamicalSystem& system);

// Every row of orbit `index`, one per request in request order, with the
// run's warnings; the first failing request fails the orbit.
std::expected<EphemerisColumns, ObservableError> generate_ephemeris_for_orbit(const orbits::Orbits& orbits,
                                                                              std::size_t index,
                                                                              std::span<const ObserverRequest> requests,
                                                                              const forces::DynamicalSystem& system,
                                                                              const EphemerisConfig& config);

}  // namespace korvanis::ephemerides
