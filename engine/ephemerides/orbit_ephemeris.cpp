/*
 * Turns one orbit and a list of observer requests into apparent sky positions with partials,
 * covariances and, on demand, viewing geometry. The orbit is copied into a one-row table and
 * propagated once; the resulting PropagatedOrbit is then read, unchanged, by the evaluation of
 * each request. An evaluation solves the light time, takes the nominal sky state from it, and
 * fills derivatives from the trajectory's jets or covariances from Monte Carlo samples. Appending
 * a row comes last and is the step that writes to the shared columns, so it runs in request order.
 * Failures travel back as ObservableError values, and the first one ends the orbit.
 */
#include "ephemerides/orbit_ephemeris.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <variant>

#include "coords/observable_maps.h"
#include "coords/observation_geometry.h"
#include "ephemerides/light_time.h"
#include "ephemerides/setup.h"
#include "integrators/dense_trajectory.h"
#include "math/linalg.h"
#include "orbits/magnitude.h"
#include "propagation/batch.h"
#include "propagation/records.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::ephemerides {

namespace {

using coords::Frame;
using propagation::kKmPerAu;
using propagation::PropagationError;

// Observers closer than this to the geocentre (km) get no local angles and no warning.
constexpr double kGeocentreKm = 1.0;
// Below this norm of the local north the azimuth is left unset.
constexpr double kPoleGuard = 1e-12;

ObservableError propagation_error(PropagationError error) { return ObservableError::Propagation{std::move(error)}; }

// Tensors are optional per entry, so the chains are scanned until one is found; a run whose chains
// hold none counts as first order.
bool carries_tensors(const propagation::PropagationResult& result) {
  for (const auto& chain : result.sensitivity)
    for (const auto& t : chain.stts)
      if (t) return true;
  return false;
}

// A P Aᵀ of a 6 x N block A and an N x N covariance P, symmetric by
// construction (the upper triangle mirrored).
template <int N>
Matrix6 congruence_6xn(const std::array<double, 6 * N>& a, const std::array<double, N * N>& p) {
  // Row q of A P accumulated over k in order, a whole row of P at a time.
  std::array<double, 6 * N> ap{};
  for (int q = 0; q < 6; ++q)
    for (int k = 0; k < N; ++k) {
      const double x = a[q * N + k];
      for (int l = 0; l < N; ++l) ap[q * N + l] += x * p[k * N + l];
    }
  Matrix6 c{};
  // Sums are formed for r >= q alone and written to both places, so the two halves agree to the
  // last bit, which separately rounded sums would not promise. For q = 1 and r = 3 the one sum
  // goes to c[9] and c[19].
  for (int q = 0; q < 6; ++q)
    for (int r = q; r < 6; ++r) {
      double sum = 0.0;
      for (int l = 0; l < N; ++l) sum += ap[q * N + l] * a[r * N + l];
      c[q * 6 + r] = c[r * 6 + q] = sum;
    }
  return c;
}

// The partials of six jets as a 6 x N block.
template <int N, class Jets>
std::array<double, 6 * N> partials_of(const Jets& jets) {
  // Left uninitialised because the loops write all 6 x N entries.
  std::array<double, 6 * N> out;
  for (int q = 0; q < 6; ++q)
    for (int k = 0; k < N; ++k) out[q * N + k] = jets[q]->grad(k);
  return out;
}

// The six observables' partials by the solved parameters of a width-N run at
// the emission epoch, light time included, and what follows from them; the
// run's state partials at the observation epoch t give the state covariance
// (and, for a fit, the transition matrix and the wide partials).
template <int N>
void fill_partials(const integrators::DenseTrajectory<math::Jet1<N>>& trajectory, const PropagatedOrbit& orbit,
                   const forces::DynamicalSystem& system, const coords::ObserverState& observer, double t, bool for_fit,
                   RequestEvaluation& out) {
  constexpr coords::Origin kSsb = coords::Origin::SolarSystemBarycenter;
  const bool with_covariance = orbit.state.covariance.has_value();
  // The sky partials need the jets at the emission epoch, together with the observer's position
  // for the light time's own derivative. When the trajectory has no such state, the Jacobian and
  // sky covariance stay unset, but the part below for the observation epoch still runs.
  const auto apparent =
      trajectory.apparent_state(system.frame, kSsb, *system.spk, out.light_time_state.epoch.mjd, observer.position);
  if (apparent) {
    const auto sky = coords::direction_to_ra_dec(coords::topocentric_from_aberrated(apparent->shifted, observer));
    // The order of these rows must match the elements of the sky record built in evaluate_request
    // (distance, two angles, then their rates), so that row q of the Jacobian differentiates
    // element q.
    const std::array<const math::Jet1<N>*, 6> rows = {&sky.r, &sky.lon, &sky.lat, &sky.vr, &sky.vlon, &sky.vlat};
    const std::array<double, 6 * N> g = partials_of<N>(rows);  // state columns in the system's frame
    // Against the initial state in the orbit's frame: G M1.
    Matrix6 jacobian{};
    // The trajectory's columns refer to the initial state in the system's frame, which is M1 times
    // the state in the orbit's frame, so the chain rule multiplies by M1 on the right. With equal
    // frames the columns are copied and pick up no rounding.
    const bool rotated = orbit.state.frame != system.frame;
    const Matrix6 m1 = coords::frame_rotation_6x6(orbit.state.frame, system.frame);
    for (int q = 0; q < 6; ++q)
      for (int j = 0; j < 6; ++j) {
        double sum = 0.0;
        if (rotated) {
          for (int k = 0; k < 6; ++k) sum += g[q * N + k] * m1[k * 6 + j];
        } else {
          sum = g[q * N + j];
        }
        jacobian[q * 6 + j] = sum;
      }
    out.sensitivity.jacobian = jacobian;
    if constexpr (N > 6) {
      // The wide matrix keeps a row stride of 17 for any N, while g packs its rows at N. With N =
      // 9, entry (1, 7) moves from g[16] to matrix[24]. Columns 0 to 5 take the rotated state
      // partials; the parameter columns come straight from g, since turning the state's axes does
      // not change them.
      propagation::WideStm wide;
      wide.active_width = N;
      for (int q = 0; q < 6; ++q)
        for (int k = 0; k < N; ++k) wide.matrix[q * 17 + k] = k < 6 ? jacobian[q * 6 + k] : g[q * N + k];
      out.sensitivity.jacobian_wide.emplace(wide);
    }
    // Uses g and not the rotated Jacobian: the trajectory's covariance is paired with the
    // trajectory's own solved parameters, which are the columns of g.
    if (with_covariance) out.sky_covariance = congruence_6xn<N>(g, trajectory.covariance());
  }
  // The second trajectory lookup serves the state covariance and the fit blocks, so it is skipped
  // when neither is wanted.
  if (!with_covariance && !for_fit) return;
  const auto at_t = trajectory.state_record_at(system.frame, kSsb, t);
  // A missing state at t is not an error here: what was written for the sky is kept, and the state
  // covariance and fit blocks stay empty.
  if (!at_t) return;
  std::array<const math::Jet1<N>*, 6> state;
  for (int i = 0; i < 6; ++i) state[i] = &at_t->state[i];
  const std::array<double, 6 * N> phi = partials_of<N>(state);
  if (with_covariance) {
    const Matrix6 c = congruence_6xn<N>(phi, trajectory.covariance());
    // Rows hold this covariance in ICRF, so a system in another frame needs the 6 x 6 rotation
    // applied on both sides.
    out.state_covariance = system.frame == Frame::ICRF ? c
                                                       : math::covariance_congruence_6x6(
                                                             coords::frame_rotation_6x6(system.frame, Frame::ICRF), c);
  }
  // Both blocks come from the same phi and stay in the system's frame, unlike the covariance
  // above. The transition matrix is its first six columns; the wide block takes all N at a row
  // stride of 17.
  if (for_fit) {
    RequestEvaluation::FitBlocks blocks;
    blocks.state_partials.active_width = N;
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < N; ++k) {
        if (k < 6) blocks.transition[i * 6 + k] = phi[i * N + k];
        blocks.state_partials.matrix[i * 17 + k] = phi[i * N + k];
      }
    out.fit.emplace(blocks);
  }
}

// The sampled covariance at exactly epoch t, or none.
const Matrix6* sampled_covariance_at(const std::vector<SampledCovariance>& sampled, double t) {
  // The binary search needs the ascending order that propagate_one_orbit leaves. The match is by
  // exact equality, so an epoch one rounding step away finds nothing, and among equal epochs the
  // first is taken. The returned pointer looks into the vector and lives no longer than it.
  const auto it = std::lower_bound(sampled.begin(), sampled.end(), t,
                                   [](const SampledCovariance& s, double x) { return s.epoch < x; });
  return it != sampled.end() && it->epoch == t ? &it->covariance : nullptr;
}

// Adds at most one turn, which is enough for atan2 results because they lie within half a turn of
// zero: -pi/2 becomes 3pi/2.
double wrap_full_turn(double angle) { return angle < 0.0 ? angle + coords::kFullTurn : angle; }

using Position = coords::Vector3;

Position to_au(const kernels::State& km) { return {km[0] / kKmPerAu, km[1] / kKmPerAu, km[2] / kKmPerAu}; }

// A body's barycentric position from its kernel legs (km summed, then AU).
std::expected<Position, ObservableError> barycentric_position(const kernels::SPKSet& spk, std::int32_t body,
                                                              std::int32_t parent, double t) {
  auto leg = spk.state(body, parent, t);
  if (!leg) return std::unexpected(ObservableError::Spk{std::move(leg.error())});
  kernels::State km = *leg;
  // Parent 0 is the solar system barycentre, so the Sun's single leg is already complete. Earth
  // (399) and Moon (301) are asked for relative to the Earth-Moon barycentre (3) and need the leg
  // from 3 to 0 added.
  if (parent != 0) {
    auto up = spk.state(parent, 0, t);
    if (!up) return std::unexpected(ObservableError::Spk{std::move(up.error())});
    for (int i = 0; i < 6; ++i) km[i] += (*up)[i];
  }
  return to_au(km);
}

// Zenith angle, azimuth (from north through west) and hour angle of direction
// `d` (RA `ra`) seen from a site at geocentric position g (AU).
void local_angles(EphemerisRows& rows, std::size_t k, const Position& g, const Position& d, double ra) {
  // Divides by the site's distance, so g must not be zero; fill_diagnostics calls this after the
  // site has proved to be more than kGeocentreKm from the geocentre.
  const double n_g = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
  const Position u{g[0] / n_g, g[1] / n_g, g[2] / n_g};
  const auto dot = [](const Position& a, const Position& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  // The vertical is the geocentric direction of the site, not the normal of an ellipsoid. Rounding
  // can push the product of two unit vectors just past 1, where acos would give NaN, hence the
  // clamp.
  rows.zenith_angles[k] = std::acos(std::clamp(dot(u, d), -1.0, 1.0));
  // Local north is the polar axis (0, 0, 1) less its part along the vertical. On the equator at u
  // = (1, 0, 0) it is (0, 0, 1); at a pole it shrinks to zero and has no direction, so the azimuth
  // is skipped while the zenith and hour angles are still set.
  Position north{-u[2] * u[0], -u[2] * u[1], 1.0 - u[2] * u[2]};
  const double n_north = std::sqrt(dot(north, north));
  if (n_north > kPoleGuard) {
    for (double& x : north) x /= n_north;
    // The cross product of up and north points west: for u = (1, 0, 0) and north (0, 0, 1) it
    // gives (0, -1, 0). A target due west then has azimuth pi/2, and one due east wraps from -pi/2
    // to 3pi/2.
    const Position west{u[1] * north[2] - u[2] * north[1], u[2] * north[0] - u[0] * north[2],
                        u[0] * north[1] - u[1] * north[0]};
    rows.azimuths[k] = wrap_full_turn(std::atan2(dot(west, d), dot(north, d)));
  }
  // The site's own right ascension less the target's, brought into (-pi, pi]. For a right
  // ascension between 0 and a full turn one correction suffices: a site at 0.1 and a target at 6.2
  // give -6.1, which becomes about 0.183, just west of the meridian.
  double hour = std::atan2(g[1], g[0]) - ra;
  if (hour > std::numbers::pi) {
    hour -= coords::kFullTurn;
  } else if (hour <= -std::numbers::pi) {
    hour += coords::kFullTurn;
  }
  rows.hour_angles[k] = hour;
}

// The observing geometry and magnitude of row k.
std::expected<void, ObservableError> fill_diagnostics(EphemerisColumns& columns, std::size_t k,
                                                      const ObserverRequest& request,
                                                      const std::optional<orbits::PhotometricParams>& photometry,
                                                      const kernels::SPKSet& spk) {
  // Row k must already exist with its sky state, light-time state and state covariance stored. A
  // kernel error returns before any diagnostic is written, leaving the row without them.
  EphemerisRows& rows = columns.rows;
  const double t = request.epoch().mjd_tdb();
  // Sun, Earth and Moon are placed at the observation epoch, while the object's position q below
  // is the one at emission.
  const auto sun = barycentric_position(spk, 10, 0, t);
  if (!sun) return std::unexpected(sun.error());
  const auto earth = barycentric_position(spk, 399, 3, t);
  if (!earth) return std::unexpected(earth.error());
  const auto moon = barycentric_position(spk, 301, 3, t);
  if (!moon) return std::unexpected(moon.error());
  const auto& q_state = rows.light_time_states[k]->elements;
  const Position q{q_state[0], q_state[1], q_state[2]};
  const Position& o = request.position();
  const coords::ObservingAngles angles = coords::observing_angles(q, o, *sun);
  rows.phase_angles[k] = angles.phase_angle;
  rows.elongations[k] = angles.elongation;
  rows.heliocentric_distances[k] = angles.heliocentric_distance;
  rows.observer_distances[k] = angles.observer_distance;
  // Without photometric parameters the magnitude and its sigma stay unset. The sigma also takes
  // this row's state covariance, which may be empty.
  if (photometry) {
    const double r = angles.heliocentric_distance, delta = angles.observer_distance, alpha = angles.phase_angle;
    rows.magnitudes[k] = orbits::apparent_magnitude(*photometry, r, delta, alpha);
    rows.magnitude_sigmas[k] =
        orbits::magnitude_variance(*photometry, q, *sun, o, rows.state_covariances[k], r, delta, alpha);
  }
  const auto& sky = rows.sky_states[k].elements;
  const double ra = sky[1], dec = sky[2], ra_rate = sky[4], dec_rate = sky[5];
  // A right ascension rate shrinks on the sky by the cosine of the declination: at 60 degrees a
  // rate of 2 is 1 of true motion. Skipping the factor would distort both the speed and the
  // position angle, which runs from north through east, so motion due east gives pi/2.
  const double east = ra_rate * std::cos(dec);
  rows.sky_rates[k] = std::sqrt(dec_rate * dec_rate + east * east);
  rows.position_angles[k] = wrap_full_turn(std::atan2(east, dec_rate));
  // Both positions are barycentric and in AU, so their difference is the site as seen from the
  // Earth's centre; its length is turned into km for the tests below.
  const Position g{o[0] - (*earth)[0], o[1] - (*earth)[1], o[2] - (*earth)[2]};
  const double gk = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) * kKmPerAu;
  // Space observatories have no horizon and are passed over without a warning. For other observers
  // both shell bounds are inclusive, and a distance outside them yields a warning in place of
  // angles, not an error.
  if (coords::space_observatory(request.obs_code()) == nullptr && gk > kGeocentreKm) {
    if (gk >= kGroundShellMinKm && gk <= kGroundShellMaxKm) {
      const Position d{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
      local_angles(rows, k, g, d, ra);
    } else {
      columns.warn_off_ground_shell(request.obs_code(), gk);
    }
  }
  rows.lunar_elongations[k] = coords::lunar_elongation(*moon, o, ra, dec);
  return {};
}

}  // namespace

std::expected<void, ObservableError> check_requests(const std::string& orbit_id,
                                                    std::span<const ObserverRequest> requests,
                                                    const EphemerisConfig& config) {
  if (auto ok = check_ephemeris_config(config); !ok) return ok;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const time::Epoch& epoch = requests[i].epoch();
    const auto tdb = epoch.to_tdb();
    std::string why;
    // The conversion can succeed and still hand over a NaN or infinite epoch, so finiteness is
    // tested separately. A good epoch leaves through the continue, so the return below is reached
    // with a reason filled in.
    if (!tdb) {
      why = time::fmt_time_error(tdb.error());
    } else if (!std::isfinite(tdb->mjd)) {
      why = "the epoch is not finite";
    } else {
      continue;
    }
    return std::unexpected(propagation_error(PropagationError::Integration{
        orbit_id, integrators::ConfigurationError{
                      text::fill("ephemeris request {} at {} cannot be reached: {}, so no propagation span covers it",
                                 text::integer(i), time::fmt_mjd(epoch.mjd, epoch.scale), why)}}));
  }
  return {};
}

std::expected<OneOrbit, ObservableError> one_orbit_table(const orbits::Orbits& orbits, std::size_t index,
                                                         const forces::DynamicalSystem& system) {
  const std::string& id = orbits.ids()[index];
  const coords::Coordinate& input = orbits.coordinates()[index];
  auto cartesian = prepare_orbit_state(input, id, *system.gm_table, *system.spk);
  if (!cartesian) return std::unexpected(propagation_error(std::move(cartesian.error())));
  // The table gets a copy of the Cartesian state because the original is moved into the returned
  // OneOrbit, where later steps read its frame and covariance.
  auto table = orbits::Orbits::new_({id}, {*cartesian});
  if (!table) return std::unexpected(propagation_error(PropagationError::Orbits{table.error()}));
  table->non_grav()[0] = orbits.non_grav()[index];
  table->srp()[0] = orbits.srp()[index];
  table->set_thrust_params(0, orbits.thrust()[index]);
  const orbits::WideCrossCovariance* carrier = orbits.wide_cross_covariance(index);
  if (carrier != nullptr) table->set_wide_cross_covariance(0, *carrier);
  // The carrier's cross terms relate parameters to the state components as they were given, and
  // they are copied without a transformation. They therefore fit the Cartesian state only when the
  // input was Cartesian already; a carrier with both lists empty passes with any representation.
  if (carrier != nullptr && (!carrier->state_param_cross.empty() || !carrier->param_pair_cross.empty()) &&
      input.representation != coords::Representation::Cartesian) {
    return std::unexpected(
        propagation_error(PropagationError::WideCarrierNeedsCartesian{id, coords::debug(input.representation)}));
  }
  return OneOrbit{std::move(*table), std::move(*cartesian), id, orbits.object_ids()[index]};
}

namespace {
std::atomic<std::uint64_t> g_orbit_propagations{0};
}  // namespace

std::uint64_t orbit_propagation_count() noexcept { return g_orbit_propagations.load(std::memory_order_relaxed); }

std::expected<PropagatedOrbit, ObservableError> propagate_one_orbit(OneOrbit&& orbit,
                                                                    const coords::PropagationSpan& span,
                                                                    const forces::DynamicalSystem& system,
                                                                    const EphemerisConfig& config,
                                                                    std::string_view run_name,
                                                                    std::span<const time::Epoch> sample_epochs) {
  // Counted before the run starts, so a run that fails is in the tally too.
  g_orbit_propagations.fetch_add(1, std::memory_order_relaxed);
  std::vector<time::Epoch> epochs = {span.start, span.end};
  // Drawing samples needs a covariance to draw from; without one, a Monte Carlo configuration adds
  // no extra epochs and leaves `sampled` empty.
  const bool sampling = std::holds_alternative<propagation::MonteCarlo>(config.propagation.uncertainty_method) &&
                        orbit.state.covariance.has_value();
  if (sampling) epochs.insert(epochs.end(), sample_epochs.begin(), sample_epochs.end());
  auto result =
      propagation::propagate_orbits_with_events(orbit.table, epochs, system, observable_propagation_config(config));
  if (!result) return std::unexpected(propagation_error(std::move(result.error())));
  // This test is what lets evaluate_request and generate_radar dereference the dense cache without
  // checking it again.
  if (!result->dense_cache) {
    return std::unexpected(ObservableError::Aberration{
        propagation::LightTimeError::Propagation{propagation::no_dense_trajectory_message(run_name, result->records)}});
  }
  PropagatedOrbit out{std::move(orbit.id), std::move(orbit.object_id), std::move(orbit.state), std::move(*result),
                      false, {}};
  // Read from out.result because the propagation result has been moved there and the source no
  // longer holds its chains.
  out.second_order = carries_tensors(out.result);
  if (sampling) {
    // The rows are sorted by epoch; a repeated epoch repeats its covariance.
    const propagation::States& rows = out.result.states;
    // Rows without a covariance are skipped. Keeping the row order makes `sampled` ascending, as
    // sampled_covariance_at requires.
    for (std::size_t k = 0; k < rows.size(); ++k)
      if (rows.covariances[k]) out.sampled.push_back({rows.coordinates[k].epoch.mjd_tdb(), *rows.covariances[k]});
  }
  return out;
}

std::expected<std::optional<PropagatedOrbit>, ObservableError> propagate_for_requests(
    const orbits::Orbits& orbits, std::size_t index, std::span<const ObserverRequest> requests,
    const forces::DynamicalSystem& system, const EphemerisConfig& config) {
  const std::string& id = orbits.ids()[index];
  // Comes before the test for an empty list, so a bad configuration is reported even when there is
  // nothing to compute.
  if (auto ok = check_requests(id, requests, config); !ok) return std::unexpected(std::move(ok.error()));
  if (requests.empty()) return std::nullopt;
  auto one = one_orbit_table(orbits, index, system);
  if (!one) return std::unexpected(std::move(one.error()));
  std::vector<time::Epoch> epochs;
  epochs.reserve(requests.size());
  for (const ObserverRequest& r : requests) epochs.push_back(r.epoch());
  const auto span = coords::ephemeris_propagation_span(one->state, epochs);
  // The list is not empty and its epochs have passed check_requests, so a missing span means a
  // broken program rather than bad input, and it faults instead of returning an error.
  if (!span) fault("checked request epochs give a propagation span");
  auto propagated = propagate_one_orbit(std::move(*one), *span, system, config, "ephemeris propagation", epochs);
  if (!propagated) return std::unexpected(std::move(propagated.error()));
  return std::move(*propagated);
}

// Builds the nominal sky state first, then layers derivatives on top. It writes to nothing but its
// own result, and it needs an orbit from propagate_one_orbit, which guarantees the dense cache.
std::expected<RequestEvaluation, ObservableError> evaluate_request(const PropagatedOrbit& orbit,
                                                                   const ObserverRequest& request,
                                                                   const EphemerisConfig& config,
                                                                   const forces::DynamicalSystem& system,
                                                                   bool fit_blocks) {
  const propagation::DenseCache& cache = *orbit.result.dense_cache;
  const double t = request.epoch().mjd_tdb();
  auto solution = solve_light_time(ObjectSampler(cache, *system.spk, system.frame), t, request.position(),
                                   config.max_light_time_iterations, config.light_time_tolerance_days);
  if (!solution) return std::unexpected(ObservableError::Aberration{std::move(solution.error())});
  RequestEvaluation out;
  out.light_time = solution->light_time;
  out.light_time_state = solution->state;
  const coords::ObserverState& observer = request.state();
  // The state at emission is wrapped in the jet record type with plain doubles, so the nominal
  // path goes through the same topocentric and direction functions as the jets in fill_partials.
  const coords::JetStateRecord<double> emitted{solution->state.epoch.mjd, time::TimeScale::TDB,
                                               coords::Origin::SolarSystemBarycenter, solution->state.elements,
                                               Frame::ICRF};
  const coords::CartesianCoordinates<double> topocentric = coords::topocentric_from_aberrated(emitted, observer);
  const auto sky = coords::direction_to_ra_dec(topocentric);
  out.sky = StateRecord{sky.t, sky.origin, {sky.r, sky.lon, sky.lat, sky.vr, sky.vlon, sky.vlat}, Frame::ICRF};
  // The trajectory variant holds one alternative per jet width, and the width N is deduced from
  // the one present. The monostate alternative has no jets, so partials and covariances stay unset
  // at this point.
  std::visit(
      [&]<class T>(const T& trajectory) {
        if constexpr (!std::is_same_v<T, std::monostate>) {
          fill_partials(*trajectory, orbit, system, observer, t, fit_blocks, out);
        }
      },
      cache.trajectory);
  // Stands after the visit so that a sampled covariance replaces whatever the visit may have set.
  if (const Matrix6* sampled = sampled_covariance_at(orbit.sampled, t)) {
    // The samples' covariance at the observation epoch, mapped by the sky
    // Jacobian; no transition matrix exists, so the row has no Jacobian.
    out.state_covariance = math::covariance_congruence_6x6(coords::frame_rotation_6x6(system.frame, Frame::ICRF),
                                                           *sampled);
    // Starts from the ICRF covariance, not the system-frame sample, because the topocentric state
    // behind the Jacobian is in ICRF.
    out.sky_covariance = math::covariance_congruence_6x6(coords::sky_jacobian(topocentric), *out.state_covariance);
  }
  // Computed only for orbits whose run carried tensors; other rows keep an empty Hessian.
  if (orbit.second_order) out.sensitivity.hessian.emplace(coords::spherical_hessians(topocentric).hessians);
  return out;
}

std::expected<void, ObservableError> push_evaluated_row(EphemerisColumns& columns, const PropagatedOrbit& orbit,
                                                        const ObserverRequest& request, RequestEvaluation&& evaluation,
                                                        const std::optional<orbits::PhotometricParams>& photometry,
                                                        const EphemerisConfig& config,
                                                        const forces::DynamicalSystem& system) {
  columns.push_row(orbit.orbit_id, evaluation.sky, evaluation.sky_covariance, request, evaluation.sensitivity.jacobian,
                   evaluation.light_time);
  // push_row has just appended the row, so it is the last one; the remaining fields are filled in
  // place at that index.
  const std::size_t k = columns.size() - 1;
  EphemerisRows& rows = columns.rows;
  rows.object_ids[k] = orbit.object_id;
  // This and the state covariance must be stored before the diagnostics run: fill_diagnostics
  // dereferences the light-time state of row k and passes the covariance to the magnitude
  // variance.
  rows.light_time_states[k] = evaluation.light_time_state;
  rows.state_covariances[k] = evaluation.state_covariance;
  RowSensitivity& s = columns.sensitivities[k];
  s.jacobian_wide = std::move(evaluation.sensitivity.jacobian_wide);
  s.hessian = std::move(evaluation.sensitivity.hessian);
  if (config.compute_diagnostics) return fill_diagnostics(columns, k, request, photometry, *system.spk);
  return {};
}

std::expected<EphemerisColumns, ObservableError> generate_ephemeris_for_orbit(const orbits::Orbits& orbits,
                                                                              std::size_t index,
                                                                              std::span<const ObserverRequest> requests,
                                                                              const forces::DynamicalSystem& system,
                                                                              const EphemerisConfig& config) {
  auto propagated = propagate_for_requests(orbits, index, requests, system, config);
  if (!propagated) return std::unexpected(std::move(propagated.error()));
  EphemerisColumns columns;
  // Two layers are unwrapped here: the expected holds an error, the optional is empty when there
  // were no requests. The latter gives empty columns and no warnings, since nothing was
  // propagated.
  if (!*propagated) return columns;
  const PropagatedOrbit& orbit = **propagated;
  columns.reserve(requests.size());
  columns.push_propagation_warnings(orbit.result.warnings);
  // Taken from the caller's table at the original index, because the one-row table is built
  // without photometry.
  const auto& photometry = orbits.photometry()[index];
  for (const ObserverRequest& request : requests) {
    auto evaluation = evaluate_request(orbit, request, config, system);
    // Returning here drops the rows built so far, so a caller gets either the complete list or an
    // error.
    if (!evaluation) return std::unexpected(std::move(evaluation.error()));
    auto pushed = push_evaluated_row(columns, orbit, request, std::move(*evaluation), photometry, config, system);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return columns;
}

}  // namespace korvanis::ephemerides
