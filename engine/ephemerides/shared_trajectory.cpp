/*
 * Integrates one orbit into a dense trajectory and then solves optical and radar light times
 * against it. Propagation comes first, either with a system built here or with the caller's, and
 * its DenseCache is the input of observer_states_along_trajectory, which does no integration of
 * its own. Both steps stop at the first failure and return it as an ObservableError. The frame
 * given to the second step must match the one the trajectory was integrated in, since the sampler
 * reads the stored states by it.
 */
#include "ephemerides/shared_trajectory.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "ephemerides/light_time.h"
#include "ephemerides/orbit_ephemeris.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::ephemerides {

namespace {

using propagation::LightTimeError;
using propagation::ObservationContext;
using propagation::ObservationKind;
using propagation::PropagationError;

// The first request whose epoch has no TDB value, as the Integration error of
// `orbit_id`.
template <class Request, class EpochOf>
std::expected<void, ObservableError> check_epochs(const std::string& orbit_id, std::string_view kind,
                                                  std::span<const Request> requests, EpochOf epoch_of) {
  // Stops at the first bad epoch; the index in the message counts within the list passed in, so
  // observer and radar requests are numbered separately.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const time::Epoch& epoch = epoch_of(requests[i]);
    const auto tdb = epoch.to_tdb();
    if (tdb) continue;
    return std::unexpected(ObservableError::Propagation{PropagationError::Integration{
        orbit_id, integrators::ConfigurationError{text::fill("{} request {} at {} has no TDB epoch: {}", kind,
                                                             text::integer(i), time::fmt_mjd(epoch.mjd, epoch.scale),
                                                             time::fmt_time_error(tdb.error()))}}});
  }
  return {};
}

ObservableError located(ObservationKind kind, std::size_t index, std::string station, double epoch,
                        LightTimeError error) {
  return ObservableError::Observation{ObservationContext{std::move(station), index, epoch, kind}, std::move(error)};
}

}  // namespace

std::expected<propagation::DenseCache, ObservableError> propagate_shared_trajectory(
    const orbits::Orbits& orbits, std::span<const ObserverRequest> observers, std::span<const RadarRequest> radar,
    const std::optional<coords::PropagationSpan>& span, const kernels::EphemerisData& data,
    const EphemerisConfig& config) {
  // Checked here as well as in the overload below, so that an empty table faults before a force
  // model is built for it.
  if (orbits.empty()) fault("propagate_shared_trajectory requires at least one orbit");
  const propagation::PropagationConfig& p = config.propagation;
  auto built = forces::build_dynamical_system_shared(data, p.force_model, p.frame);
  if (!built) {
    return std::unexpected(
        ObservableError::Propagation{PropagationError::SystemBuild{std::move(built.error().message)}});
  }
  // The build call takes only the tier and frame, so the divisor has to be set on the system
  // before it is used.
  built->system.encounter_timescale_divisor = p.encounter_timescale_divisor;
  return propagate_shared_trajectory(orbits, observers, radar, span, built->system, config);
}

std::expected<propagation::DenseCache, ObservableError> propagate_shared_trajectory(
    const orbits::Orbits& orbits, std::span<const ObserverRequest> observers, std::span<const RadarRequest> radar,
    const std::optional<coords::PropagationSpan>& span, const forces::DynamicalSystem& system,
    const EphemerisConfig& config) {
  if (orbits.empty()) fault("propagate_shared_trajectory requires at least one orbit");
  auto one = one_orbit_table(orbits, 0, system);
  if (!one) return std::unexpected(std::move(one.error()));
  coords::PropagationSpan window;
  // A given span is used as it is: the requests are neither checked nor read, and one that needs
  // the trajectory outside the span fails later, when it is sampled. Without a span the epochs are
  // validated first, observers before radar, so a bad observer epoch is the one reported when both
  // lists have one.
  if (span) {
    window = *span;
  } else {
    const std::string& id = orbits.ids()[0];
    if (auto ok = check_epochs(id, "observer", observers,
                               [](const ObserverRequest& r) -> const time::Epoch& { return r.epoch(); });
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok =
            check_epochs(id, "radar", radar, [](const RadarRequest& r) -> const time::Epoch& { return r.obs_time; });
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    std::vector<time::Epoch> epochs;
    epochs.reserve(observers.size() + radar.size());
    for (const ObserverRequest& r : observers) epochs.push_back(r.epoch());
    for (const RadarRequest& r : radar) epochs.push_back(r.obs_time);
    const auto covering = coords::ephemeris_propagation_span(one->state, epochs);
    // There is no span when no epoch can be covered, for example when both lists are empty.
    if (!covering) {
      return std::unexpected(ObservableError::Aberration{
          LightTimeError::Propagation{"propagate_shared_trajectory requires at least one observer or radar request"}});
    }
    window = *covering;
  }
  // The orbit table is moved away here, so the window, which reads its state, must be computed
  // before this call.
  auto propagated = propagate_one_orbit(std::move(*one), window, system, config, "shared ephemeris propagation");
  if (!propagated) return std::unexpected(std::move(propagated.error()));
  // Dereferenced without a test because a run that yields no dense trajectory is already an error
  // of propagate_one_orbit, under the label passed to it.
  return std::move(*propagated->result.dense_cache);
}

std::expected<std::vector<LightTimeSolution>, ObservableError> observer_states_along_trajectory(
    const propagation::DenseCache& trajectory, std::span<const ObserverRequest> observers,
    std::span<const RadarRequest> radar, double tolerance, coords::Frame frame, const kernels::EphemerisData& data,
    std::uint64_t max_iterations) {
  if (auto ok = check_light_time_iterations(max_iterations); !ok) return std::unexpected(std::move(ok.error()));
  const coords::Frame stored = frame == coords::Frame::ICRF ? coords::Frame::ICRF : coords::Frame::EclipticJ2000;
  const ObjectSampler sampler(trajectory, data.spk(), stored);
  // Looked up once and shared by the leg solutions of all radar requests.
  const coords::PerturberGms gms = coords::perturber_gms(data.gm());
  std::vector<LightTimeSolution> out;
  out.reserve(observers.size() + radar.size());
  for (std::size_t i = 0; i < observers.size(); ++i) {
    const ObserverRequest& request = observers[i];
    const auto tdb = request.epoch().to_tdb();
    // NaN stands in for the epoch so that the fail lambda, which captures it, can still locate the
    // error when the conversion to TDB failed; the next check returns before the solver sees it.
    const double t = tdb ? tdb->mjd : std::numeric_limits<double>::quiet_NaN();
    const auto fail = [&](LightTimeError error) {
      return located(ObservationKind::Optical, i, request.code_text(), t, std::move(error));
    };
    if (!tdb) return std::unexpected(fail(LightTimeError::Propagation{time::fmt_time_error(tdb.error())}));
    auto solution =
        solve_light_time(sampler, t, request.position(), max_iterations, tolerance, LightTimeUse::SharedTrajectory);
    if (!solution) return std::unexpected(fail(std::move(solution.error())));
    // The light was emitted one light time before reception: for t = 60000.0 and a light time of
    // 0.005 day the emission epoch is 59999.995.
    out.push_back(
        LightTimeSolution{LightTimeSolution::Optical{t - solution->light_time, solution->light_time, request}});
  }
  // Radar solutions follow the optical ones, while j restarts at 0 for error reports. With three
  // observers, radar request 1 is reported as index 1 but its solution sits at position 4 of the
  // result.
  for (std::size_t j = 0; j < radar.size(); ++j) {
    const RadarRequest& request = radar[j];
    const auto tdb = request.obs_time.to_tdb();
    const double t_r = tdb ? tdb->mjd : std::numeric_limits<double>::quiet_NaN();
    const auto fail = [&](LightTimeError error) {
      return located(ObservationKind::Radar, j, coords::observer_code_string(request.rcv), t_r, std::move(error));
    };
    // This check also has to catch an epoch without a TDB value, since t_r is then NaN and nothing
    // later in the loop tests for it.
    if (auto why = radar_request_problem(request)) return std::unexpected(fail(LightTimeError::Propagation{*why}));
    auto legs = solve_radar_legs(sampler, request.trx, request.rcv, t_r, data, gms, max_iterations, tolerance, "");
    if (!legs) return std::unexpected(fail(std::move(legs.error())));
    auto echo = radar_echo_states(*legs, request, t_r, data, "");
    if (!echo) {
      // An aberration error carries no request, so it is rewrapped with the radar index, receiver
      // code and epoch. Other errors, such as a Sun position the kernels cannot give, pass through
      // unchanged.
      if (auto* station = std::get_if<ObservableError::Aberration>(&echo.error().value)) {
        return std::unexpected(fail(std::move(station->error)));
      }
      return std::unexpected(std::move(echo.error()));
    }
    out.push_back(LightTimeSolution{LightTimeSolution::Radar{legs->t_bounce, *echo}});
  }
  return out;
}

}  // namespace korvanis::ephemerides
