// Predicted radar echoes of one orbit for orbit determination and observation
// planning: per request (a transmitting and a receiving station, the receive
// epoch and the transmit frequency) the round-trip delay and the Doppler shift
// with their partials, from one propagation of the orbit over every request.
//
// The light time is solved both ways on the orbit's dense trajectory
// (solve_radar_legs); the observables and their partials are the trajectory's
// radar sample (DenseTrajectory::observe), so the partials include the
// dependence of the bounce and transmit epochs on the parameters: they are
// the derivatives of the whole prediction, as a fit needs them. Partials with
// respect to the initial state are in the orbit's frame; the wide partials
// cover every solved parameter of the run, the state columns first.
//
// Units: delay seconds, Doppler shift in the unit of the request's frequency
// (hertz: callers convert the MHz of observation records), epochs MJD TDB,
// AU and AU/day. Stations are barycentric ICRF; the Sun is DE's body 10 about
// the barycentre at the bounce epoch.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coords/frame.h"
#include "coords/observer.h"
#include "coords/origin.h"
#include "ephemerides/light_time.h"
#include "ephemerides/request.h"
#include "ephemerides/result.h"
#include "forces/system.h"
#include "integrators/dense_trajectory.h"
#include "kernels/ephemeris_data.h"
#include "orbits/orbits.h"
#include "time/epoch.h"

namespace korvanis::ephemerides {

struct RadarRequest {
  coords::Observer trx;  // transmitter
  coords::Observer rcv;  // receiver
  time::Epoch obs_time;  // receive epoch
  double frq = 0.0;      // transmit frequency, Hz
};

// For solved parameter j: (d delay / d p_j in s, d Doppler / d p_j); the pairs
// at and beyond the width are zero. The only layout of these partials in the
// engine: a consumer wanting one row per observable converts where it reads.
using RadarPairs = std::array<std::array<double, 2>, 17>;

struct RadarPrediction {
  std::optional<RadarPairs> wide;  // none without the run's partials
  std::uint64_t width = 0;         // solved parameters N (6 to 17)
  double receive_epoch = 0.0;      // MJD TDB
  double transmit_epoch = 0.0;
  double bounce_epoch = 0.0;
  double delay = 0.0;    // s
  double doppler = 0.0;  // unit of the frequency
  // By the initial position (AU) and velocity (AU/day), orbit frame.
  std::array<double, 6> delay_gradient{};
  std::array<double, 6> doppler_gradient{};
};

struct RadarWidePartials {
  RadarPairs pairs{};
  std::uint64_t width = 0;
  bool operator==(const RadarWidePartials&) const = default;
};

// The predictions of one (transmitter, receiver) pair, in request order.
struct RadarSensitivityChain {
  std::string orbit_id;
  std::string transmitter_code;  // observer_code_string
  std::string receiver_code;
  std::vector<double> epochs;                                    // receive epochs, MJD TDB
  std::vector<std::optional<std::array<double, 12>>> jacobians;  // delay gradient, then Doppler gradient
  std::vector<std::optional<RadarWidePartials>> jacobians_wide;
  std::optional<std::string> object_id;
  coords::Origin basis_origin = coords::Origin::SolarSystemBarycenter;
  coords::Frame basis_frame = coords::Frame::ICRF;  // the orbit's
  bool operator==(const RadarSensitivityChain&) const = default;
};

struct RadarGeneration {
  std::optional<Matrix6> covariance;  // the orbit's initial one, Cartesian, orbit frame
  std::vector<RadarPrediction> predictions;
  // One per station pair, ordered by transmitter code, then receiver code (bytes).
  std::vector<RadarSensitivityChain> chains;
  coords::Frame frame = coords::Frame::ICRF;  // the orbit's
};

// What makes a request unusable, in this order: a by-code station whose code
// is not valid UTF-8 of at most three bytes, a receive epoch without a finite
// TDB value, a frequency that is not finite. None for a usable request.
std::optional<std::string> radar_request_problem(const RadarRequest& request);

// The requests as they enter: every by-code station's code valid UTF-8 of at
// most three bytes, every receive epoch with a finite TDB value and every
// frequency finite; else the Integration error of `orbit_id` naming the first
// bad request by its index.
std::expected<void, ObservableError> check_radar_requests(const std::string& orbit_id,
                                                          std::span<const RadarRequest> requests);

// The observables' inputs at a solved echo: the transmitter at t_t and the
// receiver at the request's own epoch (a failure: the light-time error with
// `station_prefix` and the observer error's text), the transmitter's
// acceleration and jerk as the legs found them (failing the same way), the Sun
// at t_b (the SPK error).
std::expected<integrators::RadarRequest, ObservableError> radar_echo_states(const RadarLegs& legs,
                                                                            const RadarRequest& request, double t_r,
                                                                            const kernels::EphemerisData& data,
                                                                            std::string_view station_prefix);

// The table's orbit 0 (an empty table is an internal fault) against every
// request, in request order; the first failing request fails the call. The
// system must be built for the configuration's frame and force model. An
// orbit propagated without its partials fails with "no state-transition
// matrix at the bounce epoch (does the orbit carry covariance?)".
std::expected<RadarGeneration, ObservableError> generate_radar(const orbits::Orbits& orbits,
                                                               std::span<const RadarRequest> requests,
                                                               const forces::DynamicalSystem& system,
                                                               const kernels::EphemerisData& data,
                                                               const EphemerisConfig& config);

// With a pre-built system: its kernels still current, then its frame, force
// model and divisor those of the configuration (StaleEphemerisData,
// KeyMismatch), before generate_radar.
std::expected<RadarGeneration, ObservableError> generate_observables_checked(const orbits::Orbits& orbits,
                                                                             std::span<const RadarRequest> requests,
                                                                             const forces::BuiltSystemCore& built,
                                                                             const kernels::EphemerisData& data,
                                                                             const EphemerisConfig& config);

}  // namespace korvanis::ephemerides
