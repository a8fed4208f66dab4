/*
 * Predicts the delay and Doppler shift of radar echoes from the first orbit of a table, with their
 * partials. The configuration and requests are checked, the orbit is isolated and propagated once
 * with the helpers shared with the optical ephemeris, and the legs of each request are solved from
 * its receive epoch. The legs are packed into an echo record, from which the trajectory's jets
 * yield the values and gradients. Predictions keep the request order, and the final grouping by
 * station pair relies on that shared index. Partials are mandatory here: a trajectory without jets
 * is an error, where the optical path merely leaves them unset.
 */
#include "ephemerides/radar.h"

#include <cmath>
#include <map>
#include <type_traits>
#include <utility>
#include <variant>

#include "coords/accelerations.h"
#include "coords/observation_geometry.h"
#include "ephemerides/orbit_ephemeris.h"
#include "propagation/records.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::ephemerides {

namespace {

using propagation::LightTimeError;
using propagation::PropagationError;

// Puts a plain message into the error variant that also carries the leg solver's failures, so
// callers meet one kind of error for both.
ObservableError light_time_failure(std::string message) {
  return ObservableError::Aberration{LightTimeError::Propagation{std::move(message)}};
}

// The refusal of request i for `why`.
ObservableError bad_request(const std::string& orbit_id, std::size_t i, const RadarRequest& r, std::string_view why) {
  return ObservableError::Propagation{PropagationError::Integration{
      orbit_id,
      integrators::ConfigurationError{text::fill("radar request {} (transmitter {}, receiver {}) at {}: {}",
                                                 text::integer(i), text::quoted(coords::observer_code_string(r.trx)),
                                                 text::quoted(coords::observer_code_string(r.rcv)),
                                                 time::fmt_mjd(r.obs_time.mjd, r.obs_time.scale), why)}}};
}

std::expected<void, std::string> check_station_code(const coords::Observer& station) {
  if (const auto* by_code = std::get_if<coords::Observer::ByCode>(&station.kind())) {
    return coords::check_observer_code(by_code->code);
  }
  // A station not given by code is read as Geodetic, and std::get throws for another kind, so a
  // new kind of observer needs its own branch here. The view reads the code's bytes in place and
  // lasts only for this call.
  const coords::ObsCode& code = std::get<coords::Observer::Geodetic>(station.kind()).code;
  return coords::check_observer_code(std::string_view(reinterpret_cast<const char*>(code.data()), code.size()));
}

// The prediction of one echo from the trajectory's radar sample.
template <class S>
std::optional<RadarPrediction> predict(const integrators::DenseTrajectory<S>& trajectory,
                                       const forces::DynamicalSystem& system, coords::Frame orbit_frame,
                                       const integrators::RadarRequest& echo, const RadarLegs& legs, double t_r) {
  constexpr int kWidth = S::width;
  const auto sample =
      trajectory.observe(system.frame, orbit_frame, coords::Origin::SolarSystemBarycenter, *system.spk, echo);
  // Another sample kind means that the trajectory could not produce an echo; generate_radar
  // reports the empty result as missing partials.
  if (sample.kind != integrators::SampleKind::Radar) return std::nullopt;
  RadarPrediction p;
  p.receive_epoch = t_r;
  p.transmit_epoch = legs.t_transmit;
  p.bounce_epoch = legs.t_bounce;
  p.delay = sample.value_1;
  p.doppler = sample.value_2;
  p.width = kWidth;
  // Zeroed first, so entries beyond the run's width hold zero; p.width tells a reader how many are
  // live. Each pair is delay first, Doppler second, in step with value_1 and value_2.
  RadarPairs pairs{};
  for (int j = 0; j < kWidth; ++j) pairs[j] = {sample.gradient_1.grad(j), sample.gradient_2.grad(j)};
  // The first six parameters are the state components, copied out for users who need no more than
  // the 2 x 6 block.
  for (int j = 0; j < 6; ++j) {
    p.delay_gradient[j] = pairs[j][0];
    p.doppler_gradient[j] = pairs[j][1];
  }
  p.wide = pairs;
  return p;
}

// Groups the predictions by transmitter and receiver code. predictions[i] must belong to
// requests[i], which generate_radar ensures by pushing one prediction per request or failing.
std::vector<RadarSensitivityChain> chains_of(std::span<const RadarRequest> requests,
                                             const std::vector<RadarPrediction>& predictions,
                                             const PropagatedOrbit& orbit) {
  std::map<std::pair<std::string, std::string>, RadarSensitivityChain> by_pair;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::pair<std::string, std::string> key{coords::observer_code_string(requests[i].trx),
                                            coords::observer_code_string(requests[i].rcv)};
    auto [it, fresh] = by_pair.try_emplace(key);
    RadarSensitivityChain& c = it->second;
    // The identifying fields are set once, when a pair is first met; later requests of the same
    // pair only append their epoch and Jacobians, so these stay in request order within the chain.
    if (fresh) {
      c.orbit_id = orbit.orbit_id;
      c.transmitter_code = key.first;
      c.receiver_code = key.second;
      c.object_id = orbit.object_id;
      c.basis_frame = orbit.state.frame;
    }
    const RadarPrediction& p = predictions[i];
    c.epochs.push_back(p.receive_epoch);
    // Two rows of six laid end to end: delay partials at 0 to 5, Doppler partials at 6 to 11. The
    // Doppler partial by the third state component is thus at index 8.
    std::array<double, 12> jacobian;
    for (int k = 0; k < 6; ++k) {
      jacobian[k] = p.delay_gradient[k];
      jacobian[k + 6] = p.doppler_gradient[k];
    }
    c.jacobians.emplace_back(jacobian);
    c.jacobians_wide.push_back(p.wide ? std::optional<RadarWidePartials>(RadarWidePartials{*p.wide, p.width})
                                      : std::nullopt);
  }
  std::vector<RadarSensitivityChain> out;
  out.reserve(by_pair.size());
  // Chains come out in the map's key order, not in order of first use: pairs requested as B/A,
  // A/C, A/B are returned as A/B, A/C, B/A.
  for (auto& [key, chain] : by_pair) out.push_back(std::move(chain));
  return out;
}

}  // namespace

// Reports the first problem found, checking the transmitter code, the receiver code, the receive
// epoch and the frequency in that order; an empty result means the request is acceptable.
std::optional<std::string> radar_request_problem(const RadarRequest& request) {
  for (const coords::Observer* station : {&request.trx, &request.rcv}) {
    if (auto ok = check_station_code(*station); !ok) return std::move(ok.error());
  }
  const auto tdb = request.obs_time.to_tdb();
  if (!tdb) return time::fmt_time_error(tdb.error());
  if (!std::isfinite(tdb->mjd)) return "the receive epoch is not finite";
  if (!std::isfinite(request.frq)) {
    return text::fill("the transmit frequency {} Hz is not finite, and a Doppler shift is a multiple of it",
                      text::plain(request.frq));
  }
  return std::nullopt;
}

std::expected<void, ObservableError> check_radar_requests(const std::string& orbit_id,
                                                          std::span<const RadarRequest> requests) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (auto why = radar_request_problem(requests[i])) {
      return std::unexpected(bad_request(orbit_id, i, requests[i], *why));
    }
  }
  return {};
}

// Packs solved legs into the record that the trajectory's observe call takes. Station failures
// carry the caller's prefix, and a missing Sun position is passed on as a kernel error.
std::expected<integrators::RadarRequest, ObservableError> radar_echo_states(const RadarLegs& legs,
                                                                            const RadarRequest& request, double t_r,
                                                                            const kernels::EphemerisData& data,
                                                                            std::string_view station_prefix) {
  const auto station_failure = [&](const std::string& why) {
    return light_time_failure(std::string(station_prefix) + why);
  };
  const coords::ObserverState* tx = &legs.transmitter;
  // The legs placed the receiver at t_r; a receive epoch that is the same
  // instant in another scale places it at the same barycentric state, which
  // is all the echo keeps of it.
  const auto receive_tdb = request.obs_time.to_tdb();
  // The comparison is exact. If the conversion fails or differs by even one rounding step, the
  // receiver is placed anew from the request's own epoch, and that placement may fail.
  const bool placed = receive_tdb && receive_tdb->mjd == t_r;
  const auto rx = placed ? std::expected<coords::ObserverState, coords::ObserverError>(legs.receiver)
                         : request.rcv.place_at(request.obs_time, data);
  if (!rx) return std::unexpected(station_failure(rx.error().to_string()));
  coords::check_observer_state(*rx);
  const auto& motion = legs.transmitter_motion;
  // The transmitter's motion is an expected kept inside the legs, so a failure to compute it
  // surfaces here. Its first three values are the acceleration and the next three the jerk.
  if (!motion) return std::unexpected(station_failure(motion.error().to_string()));
  // The Sun is placed at the bounce epoch, relative to the solar system barycentre; the kernel
  // gives km, which the loop turns into AU.
  const auto sun = data.spk().state(10, 0, legs.t_bounce);
  if (!sun) return std::unexpected(ObservableError::Spk{sun.error()});
  integrators::RadarRequest echo;
  for (int i = 0; i < 3; ++i) {
    echo.transmitter_acceleration[i] = (*motion)[i];
    echo.transmitter_jerk[i] = (*motion)[i + 3];
    echo.sun[i] = (*sun)[i] / propagation::kKmPerAu;
    echo.transmitter[i] = tx->position[i];
    echo.transmitter[i + 3] = tx->velocity[i];
    echo.receiver[i] = rx->position[i];
    echo.receiver[i + 3] = rx->velocity[i];
  }
  echo.frequency = request.frq;
  // Durations in days are told apart from epochs here. With transmission at 100.00, bounce at
  // 100.01 and reception at 100.03, echo_1 is 0.01 and light_time 0.02, while echo_2 holds the
  // epoch 100.00 and not a duration.
  echo.echo_1 = legs.t_bounce - legs.t_transmit;  // up-leg light time
  echo.light_time = t_r - legs.t_bounce;          // down leg
  echo.echo_2 = legs.t_transmit;
  echo.t_rx = t_r;
  return echo;
}

std::expected<RadarGeneration, ObservableError> generate_radar(const orbits::Orbits& orbits,
                                                               std::span<const RadarRequest> requests,
                                                               const forces::DynamicalSystem& system,
                                                               const kernels::EphemerisData& data,
                                                               const EphemerisConfig& config) {
  // Must come first, because the request check below already reads the id of orbit 0.
  if (orbits.empty()) fault("generate_radar requires at least one orbit");
  if (auto ok = check_ephemeris_config(config); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_radar_requests(orbits.ids()[0], requests); !ok) return std::unexpected(std::move(ok.error()));
  auto one = one_orbit_table(orbits, 0, system);
  if (!one) return std::unexpected(std::move(one.error()));
  std::vector<time::Epoch> epochs;
  epochs.reserve(requests.size());
  for (const RadarRequest& r : requests) epochs.push_back(r.obs_time);
  const auto span = coords::ephemeris_propagation_span(one->state, epochs);
  // An empty request list gives no span and is an error here, whereas propagate_for_requests
  // answers it with an empty result.
  if (!span) return std::unexpected(light_time_failure("generate_radar requires at least one radar request"));
  // No sample epochs are passed, since an echo is computed from the trajectory's jets and not from
  // sampled covariances.
  auto propagated = propagate_one_orbit(std::move(*one), *span, system, config, "shared radar propagation");
  if (!propagated) return std::unexpected(std::move(propagated.error()));
  const PropagatedOrbit& orbit = *propagated;
  const propagation::DenseCache& cache = *orbit.result.dense_cache;
  const ObjectSampler sampler(cache, *system.spk, system.frame);

  const auto no_partials = [] {
    return light_time_failure("no state-transition matrix at the bounce epoch (does the orbit carry covariance?)");
  };
  // Taken once before the loop, as the same masses serve the leg solution of each request.
  const coords::PerturberGms gms = coords::perturber_gms(data.gm());
  RadarGeneration out;
  // The frame and covariance are those of the prepared Cartesian state, the same frame that
  // predict hands to the trajectory, so the covariance can be combined with the gradients
  // directly.
  out.frame = orbit.state.frame;
  out.covariance = orbit.state.covariance;
  out.predictions.reserve(requests.size());
  for (const RadarRequest& request : requests) {
    const double t_r = request.obs_time.mjd_tdb();
    auto legs = solve_radar_legs(sampler, request.trx, request.rcv, t_r, data, gms,
                                 config.max_light_time_iterations, config.light_time_tolerance_days, "radar ");
    if (!legs) return std::unexpected(ObservableError::Aberration{std::move(legs.error())});
    // Tested after the legs, so a light-time failure is reported in preference to missing
    // partials.
    if (std::holds_alternative<std::monostate>(cache.trajectory)) return std::unexpected(no_partials());
    auto echo = radar_echo_states(*legs, request, t_r, data, "radar station resolution failed: ");
    if (!echo) return std::unexpected(std::move(echo.error()));
    const auto prediction = std::visit(
        [&]<class T>(const T& trajectory) -> std::optional<RadarPrediction> {
          // The visitor has to accept each alternative to compile; this one has already been
          // turned away above.
          if constexpr (std::is_same_v<T, std::monostate>) {
            return std::nullopt;
          } else {
            return predict(*trajectory, system, orbit.state.frame, *echo, *legs, t_r);
          }
        },
        cache.trajectory);
    if (!prediction) return std::unexpected(no_partials());
    out.predictions.push_back(*prediction);
  }
  // Built after the loop, when there is one prediction for each request.
  out.chains = chains_of(requests, out.predictions, orbit);
  return out;
}

std::expected<RadarGeneration, ObservableError> generate_observables_checked(const orbits::Orbits& orbits,
                                                                             std::span<const RadarRequest> requests,
                                                                             const forces::BuiltSystemCore& built,
                                                                             const kernels::EphemerisData& data,
                                                                             const EphemerisConfig& config) {
  // Runs before any propagation, because generate_radar takes the built system as given and
  // compares nothing with the configuration itself.
  if (auto ok = check_built_system(built, config); !ok) return std::unexpected(std::move(ok.error()));
  return generate_radar(orbits, requests, built.system, data, config);
}

}  // namespace korvanis::ephemerides
