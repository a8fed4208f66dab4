/*
 * Fits one orbit to its observations and assembles the full result. The dispatch turns the
 * layout's width into a template argument, runs the driver for that width and then adds a
 * photometric fit. The driver prepares weights, station-bias models and optical inputs once, makes
 * a first solve, settles the output epoch, runs rejection passes one opposition group after
 * another, and lays the decisions of the fit over a fresh evaluation of the delivered orbit. The
 * warm state ties the stages together: accepted stages advance it, a dropped group puts the last
 * accepted copy back, and the delivered orbit is built from it.
 */
#include "od/fit_driver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "coords/frame.h"
#include "coords/origin_shift.h"
#include "ephemerides/request.h"
#include "fit/covariance.h"
#include "fit/fitted_orbit.h"
#include "fit/nuisance.h"
#include "forces/system.h"
#include "math/constants.h"
#include "observations/debias.h"
#include "observations/weighting.h"
#include "od/acceptability.h"
#include "od/candidate.h"
#include "od/fit_covariance.h"
#include "od/fit_solve.h"
#include "od/helpers.h"
#include "od/maneuver_bracketing.h"
#include "od/non_grav_score.h"
#include "od/photometric_pass.h"
#include "od/reconstruction.h"
#include "od/refine_inputs.h"
#include "od/residual_evaluation.h"
#include "od/solver_outcome.h"
#include "od/summary.h"
#include "propagation/batch.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

using fit::DetermineError;

// The mean obliquity of the ecliptic at J2000, 84381.448″ (IAU 1976, Lieske
// et al., A&A 58, 1977): the rotation of Δv from EclipticJ2000 to ICRF.
constexpr double kDriverCosObliquity = 0.9174820620691818;
// Sine of the same angle as the cosine above. The two must change together, since the rotation
// keeps the length of a vector only while their squares add up to one.
constexpr double kDriverSinObliquity = 0.39777715593191365;

// Two solved epochs closer than this (days) are the same epoch.
constexpr double kSameEpochDays = 1e-10;

// What one fit builds once and every solve, pass and evaluation shares.
struct DriverShared {
  OpticalFitInputs optical;  // every observation, in input order
  observations::WeightAssignment weights;
  // Empty when no station bias is solved; solves then receive a null pointer in its place.
  fit::NuisanceModels nuisance;
  ODConfig evaluation_config;  // the configuration with the dispatch's weighting block
};

// The errors after which a later opposition group is dropped (or refused by
// name) instead of failing the fit.
bool group_failure_is_soft(const DetermineError& e) {
  using D = DetermineError;
  // An error that is not listed, such as InvalidSolverConfig, ends the whole fit even when it
  // comes from a later group.
  return std::holds_alternative<D::EphemerisGeneration>(e.kind) ||
         std::holds_alternative<D::SingularNormalMatrix>(e.kind) ||
         std::holds_alternative<D::NoValidObservations>(e.kind) || std::holds_alternative<D::NotConverged>(e.kind) ||
         std::holds_alternative<D::NonFiniteTrialCosts>(e.kind) ||
         std::holds_alternative<D::NonFiniteEvaluation>(e.kind) ||
         std::holds_alternative<D::PropagationOutOfCoverage>(e.kind);
}

// The chi-square of listed observations against a one-orbit table, from the
// residual evaluation with the fit's weights (NaN where none could be formed).
ObservationChi2 evaluation_chi2(const FitDriverInputs& in, const DriverShared& shared) {
  // The callable keeps references to `in` and `shared`, so both must outlive it. Its result is
  // positional: entry k belongs to indices[k], not to observation k.
  return [&in, &shared](const orbits::Orbits& orbit, std::span<const std::size_t> indices)
             -> std::expected<std::vector<double>, DetermineError> {
    std::vector<observations::WorkingObservation> picked;
    std::vector<ephemerides::ObserverRequest> requests;
    picked.reserve(indices.size());
    requests.reserve(indices.size());
    for (const std::size_t i : indices) {
      picked.push_back(in.observations[i]);
      requests.push_back(shared.optical.observers[i]);
    }
    auto evaluated = evaluate_residuals(orbit, picked, requests, *in.data, shared.evaluation_config);
    if (!evaluated) return std::unexpected(std::move(evaluated.error()));
    std::vector<double> chi2;
    chi2.reserve(indices.size());
    for (const FitObservation& row : evaluated->observations) {
      // Infinite values become NaN as well, so a caller has a single marker for a chi-square that
      // could not be formed.
      chi2.push_back(std::isfinite(row.chi2) ? row.chi2 : math::kNaN);
    }
    return chi2;
  };
}

// The state of a coordinate made heliocentric when it is barycentric.
std::expected<coords::Coordinate, DetermineError> heliocentric_for_perihelion(const coords::Coordinate& state,
                                                                             const kernels::EphemerisData& data) {
  // A state about any other origin is returned unchanged, not only one about the Sun.
  if (state.origin != coords::Origin::SolarSystemBarycenter) return state;
  const auto sun = coords::transform_state_origin(data.spk(), coords::Origin::Sun,
                                                  coords::Origin::SolarSystemBarycenter, state.t, state.frame);
  if (!sun) return std::unexpected(fit::classify_coverage_failure(sun.error().to_string()));
  coords::Coordinate out = state;
  // The Sun's state about the barycentre is subtracted, taken at the orbit's own epoch and in its
  // own frame. A fixed offset does not alter the covariance, so the copied one still holds.
  for (std::size_t i = 0; i < 6; ++i) out.elements[i] -= sun->state[i];
  out.origin = coords::Origin::Sun;
  return out;
}

// Brings the Δv corrections of a moved orbit from the integration frame to
// ICRF.
std::expected<void, DetermineError> thrust_corrections_to_icrf(orbits::Orbits& single, coords::Frame frame) {
  // The frame is checked before the thrust record, so an unsupported frame is refused even if the
  // orbit has no corrections to rotate.
  if (frame == coords::Frame::ICRF) return {};
  if (frame != coords::Frame::EclipticJ2000) {
    return std::unexpected(DetermineError::InvalidSolverConfig{
        "thrust Δv output-epoch transfer from integration frame " + coords::fmt_frame_debug(frame) +
        " to ICRF is not supported (only EclipticJ2000 and ICRF integration frames are handled)"});
  }
  if (!single.thrust()[0]) return {};
  orbits::ThrustParams thrust = *single.thrust()[0];
  for (orbits::Vector3& dv : thrust.dv_corrections) {
    // Both components are saved first because dv[1] is overwritten before dv[2] is computed. The
    // rotation is about the x axis, so dv[0] stays: the ecliptic pole (0, 0, 1) becomes about (0,
    // -0.398, 0.917).
    const double y = dv[1];
    const double z = dv[2];
    dv[1] = y * kDriverCosObliquity - z * kDriverSinObliquity;
    dv[2] = y * kDriverSinObliquity + z * kDriverCosObliquity;
  }
  single.set_thrust_params(0, std::move(thrust));
  return {};
}

// `single` propagated to `t_out` in ICRF with the configuration's tier: the
// state there with its covariance when the propagation carried one.
std::expected<coords::Coordinate, DetermineError> move_to_epoch(const orbits::Orbits& single, double t_out,
                                                                const kernels::EphemerisData& data,
                                                                const ODConfig& config) {
  constexpr double kDivisor = 1000.0;
  std::shared_ptr<const forces::BuiltSystemCore> system =
      built_system_matches(config.shared_force_model, data, config.force_model, coords::Frame::ICRF, kDivisor);
  // The configuration's prebuilt force model is used when it matches this data, tier, frame and
  // divisor. Otherwise a model is built for this one move.
  if (!system) {
    auto built = forces::build_dynamical_system_shared(data, config.force_model, coords::Frame::ICRF);
    if (!built) return std::unexpected(fit::classify_coverage_failure(built.error().to_string()));
    system = std::make_shared<const forces::BuiltSystemCore>(std::move(*built));
  }
  propagation::PropagationConfig request;
  // Tier, frame and divisor are read back from the system in use, so the request cannot disagree
  // with it whether it was shared or just built.
  request.force_model = system->tier;
  request.frame = system->frame;
  request.encounter_timescale_divisor = system->encounter_timescale_divisor;
  request.excluded_perturbers = config.excluded_perturbers;
  request.epsilon = config.epsilon;
  // First-order uncertainty carries the covariance linearly through the transition matrix; the
  // carried fit in fit_driver depends on getting a covariance back from here.
  request.uncertainty_method = propagation::FirstOrder{};
  request.origin_switching = false;
  request.num_threads = 1;
  const std::array<time::Epoch, 1> epochs{time::Epoch::tdb(t_out)};
  auto result = propagation::propagate_batch(*system, single, epochs, request);
  if (!result) return std::unexpected(fit::classify_coverage_failure(result.error().to_string()));
  if (result->states.size() != 1) {
    return std::unexpected(fit::classify_coverage_failure(
        text::fill("output-epoch move returned {} states for one epoch", text::integer(result->states.size()))));
  }
  // The propagation reports about its own origin; the fit keeps the orbit's.
  const propagation::EpochState& s = result->states.coordinates[0];
  // Starting from the input row keeps what the propagation does not report, such as the origin and
  // the representation the fit works in.
  coords::Coordinate out = single.coordinates()[0];
  if (s.frame != out.frame) {
    return std::unexpected(fit::classify_coverage_failure("output-epoch move changed the frame from " +
                                                          coords::fmt_frame_debug(out.frame) + " to " +
                                                          coords::fmt_frame_debug(s.frame)));
  }
  out.t = s.epoch;
  out.elements = s.elements;
  if (s.origin != out.origin) {
    // Finds the orbit's own origin as seen from the propagation's origin, at the epoch reached.
    // Subtracting it turns the reported state back into one about the origin of the orbit.
    const auto shift = coords::transform_state_origin(data.spk(), out.origin, s.origin, s.epoch, s.frame);
    if (!shift) return std::unexpected(fit::classify_coverage_failure(shift.error().to_string()));
    for (std::size_t i = 0; i < 6; ++i) out.elements[i] -= shift->state[i];
  }
  // The extended covariance describes the state at the old epoch and is not propagated here, so it
  // must not travel along.
  out.extended_covariance.reset();
  if (result->states.covariances[0]) out.covariance = *result->states.covariances[0];
  return out;
}

// Sets the warm state to a solution's state, covariance and corrections.
template <std::size_t N>
void warm_from_solution(WarmStart& warm, const FitSolveOutcome<N>& outcome) {
  // Epoch, frame and origin of the warm state are not set here, so the caller must have put the
  // right coordinate there first. The seed and the selection are left alone too and need their own
  // update.
  const fit::LmSolution<N>& s = outcome.solution;
  for (std::size_t i = 0; i < 3; ++i) {
    warm.state.elements[i] = s.position[i];
    warm.state.elements[3 + i] = s.velocity[i];
  }
  warm.state.covariance = s.state_covariance;
  warm.parameters = s.parameters;
  warm.station_biases = outcome.station_biases;
}

// The inputs of a solve over the observations of `index_list` from
// `reference`, whose records carry the corrections `base` reports.
template <std::size_t N>
FitSolveInputs<N> selection_solve_inputs(const orbits::Orbits& reference, const fit::ParamLayout& layout,
                                         const DriverShared& shared, std::span<const std::size_t> index_list,
                                         const fit::RadarInputs& radar, const kernels::EphemerisData& data,
                                         const ODConfig& config, const fit::ForceParameterValues& base) {
  FitSolveInputs<N> s;
  s.reference = &reference;
  s.layout = layout;
  // The arrays are filled in step, so row k of the solve is observation index_list[k] of the
  // input. Whatever the solve reports by row has to be mapped back through that list.
  for (const std::size_t i : index_list) {
    s.optical.observers.push_back(shared.optical.observers[i]);
    s.optical.ra.push_back(shared.optical.ra[i]);
    s.optical.dec.push_back(shared.optical.dec[i]);
    s.optical.weights.push_back(shared.optical.weights[i]);
  }
  s.radar = radar;
  s.data = &data;
  s.config = &config;
  s.base = base;
  // The reference, data, configuration and nuisance models are borrowed through pointers and must
  // stay alive until the solve returns.
  s.nuisance = shared.nuisance.empty() ? nullptr : &shared.nuisance;
  return s;
}

// Uses the same order as selection_solve_inputs, so weight k belongs to row k of a solve over the
// same list.
std::vector<fit::Weight2> selection_weights(const DriverShared& shared, std::span<const std::size_t> index_list) {
  std::vector<fit::Weight2> w;
  w.reserve(index_list.size());
  for (const std::size_t i : index_list) w.push_back(shared.optical.weights[i]);
  return w;
}

// The last accepted stage of the fit and what a dropped group restores.
template <std::size_t N>
struct AcceptedStage {
  RejectionFitResult<N> pass;
  WarmStart warm;
  // One flag for each input observation, not for each entry of index_list; zero marks one that is
  // kept out.
  std::vector<std::uint8_t> mask;
  // The observations admitted so far. One that the mask rejects stays in this list, so that later
  // passes can take it back.
  std::vector<std::size_t> index_list;
};

// The score of a pass's orbit over `indices`.
template <std::size_t N>
std::expected<CandidateScore, DetermineError> score_pass(const orbits::Orbits& orbit, const fit::ParamLayout& layout,
                                                         const WarmStart& warm, const RejectionFitResult<N>& pass,
                                                         std::span<const std::size_t> indices,
                                                         const ObservationChi2& chi2_of) {
  // Epoch, frame and origin come from the warm state, the solved values from the pass. The pair
  // must stem from the same stage, or the score describes an orbit that was never fitted.
  const CandidateOrbit candidate =
      candidate_orbit_of(std::string(orbit.ids()[0]), warm.state, pass.solution.solution);
  return score_candidate(orbit, layout, candidate, indices, chi2_of);
}

// Observed angles of station `code` with its solved RA/Dec bias taken out
// (the RA bias is on the sky, Δα·cos δ).
void remove_station_bias(std::string_view code, double& ra, double& dec,
                         std::span<const fit::StationBiasEstimate> biases) {
  for (const fit::StationBiasEstimate& b : biases) {
    if (b.obs_code != code) continue;
    // The cosine is taken before this entry changes the declination. A bias on the sky is divided
    // by it to give a right-ascension offset: 0.3″ at declination 60° becomes 0.6″. A component
    // that is not finite is skipped, and so is the right ascension where the cosine is not
    // positive.
    const double cos_dec = std::cos(dec);
    if (std::isfinite(b.ra_arcsec) && cos_dec > 0.0) ra -= b.ra_arcsec * observations::kRadiansPerArcsecond / cos_dec;
    if (std::isfinite(b.dec_arcsec)) dec -= b.dec_arcsec * observations::kRadiansPerArcsecond;
  }
}

// Corrects a copy, so the caller's observations keep their measured angles.
std::vector<observations::WorkingObservation> without_station_biases(
    std::span<const observations::WorkingObservation> observations,
    std::span<const fit::StationBiasEstimate> biases) {
  std::vector<observations::WorkingObservation> out(observations.begin(), observations.end());
  for (observations::WorkingObservation& o : out) remove_station_bias(o.stn, o.ra_rad, o.dec_rad, biases);
  return out;
}

// Turns a list of indices into one flag per observation: n = 4 with indices 0 and 2 gives 1, 0, 1,
// 0. Indices must be below n, which is not checked here.
std::vector<std::uint8_t> membership(std::size_t n, std::span<const std::size_t> indices) {
  std::vector<std::uint8_t> in(n, 0);
  for (const std::size_t i : indices) in[i] = 1;
  return in;
}

}  // namespace

// Lists a station once per optical observation and once per radar request, repeats included. The
// views point into the arguments and are valid only as long as those are.
fit::NuisanceModels station_bias_models(const ODConfig& config,
                                        std::span<const observations::WorkingObservation> observations,
                                        const fit::RadarInputs& radar) {
  std::vector<std::string_view> stations;
  stations.reserve(observations.size() + radar.requests.size());
  for (const auto& obs : observations) stations.emplace_back(obs.stn);
  for (const auto& request : radar.requests) stations.emplace_back(request.receiver);
  return fit::build_nuisance_block(config.fit_station_biases, stations);
}

// With max_passes at 0 the scheme stays unset. The driver looks at the same field before it gates
// a group's entry, so that setting switches off the entry gate too.
RejectionSettings rejection_settings(const ODConfig& config) {
  RejectionSettings s;
  if (config.max_passes > 0) s.scheme = config.rejection;
  s.max_passes = config.max_passes;
  return s;
}

// Broken calls from inside the engine end in fault(), while conditions that depend on the data or
// the configuration come back as a DetermineError. Nothing is delivered part-way: the result is
// returned only after the evaluation, the overlays and the statistics have been completed.
template <std::size_t N>
std::expected<ODResult, DetermineError> fit_driver(const FitDriverInputs& in, const fit::ParamLayout& request_layout,
                                                   const DispatchWeighting& weighting) {
  if (!in.orbit || !in.data || !in.config) fault("fit_driver: a required input is missing");
  if (in.observers.size() != in.observations.size()) fault("fit_driver: one observer per observation");
  // N fixes the stride of the matrices at compile time, so a layout of another width would make
  // its slots point at the wrong elements.
  if (request_layout.width != N) {
    fault(text::fill("fit_driver of width {} called for a layout of width {}", text::integer(N),
                     text::integer(request_layout.width)));
  }
  const orbits::Orbits& orbit = *in.orbit;
  const ODConfig& config = *in.config;
  const kernels::EphemerisData& data = *in.data;
  if (orbit.size() != 1 || orbit.coordinates()[0].representation != coords::Representation::Cartesian ||
      !orbit.coordinates()[0].covariance) {
    fault("fit_driver: the orbit must hold one Cartesian row with a covariance");
  }
  const coords::Coordinate& row = orbit.coordinates()[0];
  const std::string orbit_id(orbit.ids()[0]);
  const std::size_t n = in.observations.size();
  const fit::RadarInputs no_radar;
  const fit::RadarInputs& radar = in.radar ? *in.radar : no_radar;
  for (const observations::WorkingObservation& o : in.observations) {
    if (!o.is_optical()) fault("fit_driver: a radar observation among the optical ones");
  }

  // Setup: weights, station-bias models, epochs, the bracketing check.
  static const observations::WeightingConfig kDriverDefaultWeighting{};
  DriverShared shared;
  shared.evaluation_config = config.clone();
  if (weighting.block) {
    // The aliasing constructor with an empty owner makes a pointer that does not own the block.
    // The dispatch's block must therefore outlive `shared`.
    shared.evaluation_config.weighting =
        std::shared_ptr<const observations::WeightingConfig>(std::shared_ptr<void>{}, weighting.block);
  }
  const observations::WeightingConfig& block = weighting.block ? *weighting.block : kDriverDefaultWeighting;
  shared.weights = observations::assign_observation_weights(block, in.observations);
  shared.nuisance = station_bias_models(config, in.observations, radar);
  const bool with_nuisance = !shared.nuisance.empty();
  const fit::NuisanceModels* nuisance = with_nuisance ? &shared.nuisance : nullptr;

  fit::ParamLayout layout = request_layout;
  std::vector<double> epochs(n);
  for (std::size_t i = 0; i < n; ++i) epochs[i] = in.observations[i].epoch.mjd_tdb();
  // The check gets the epochs of all observations, including those of groups that have not entered
  // yet. The mask it returns becomes part of the local layout that the solves use.
  auto mask_or = check_maneuver_bracketing(layout, orbit, epochs, config.allow_unbracketed_maneuvers);
  if (!mask_or) return std::unexpected(std::move(mask_or.error()));
  layout.unidentifiable = *mask_or;
  // Considered parameters are refused at this point, which is why the covariance is attached later
  // with a null consider argument.
  if (layout.n_considered > 0) {
    return std::unexpected(DetermineError::ConsiderPriorUnavailable{considered_axes_text(layout)});
  }

  auto requests = observer_requests(in.observers);
  if (!requests) return std::unexpected(std::move(requests.error()));
  shared.optical.observers = std::move(*requests);
  shared.optical.ra.reserve(n);
  shared.optical.dec.reserve(n);
  shared.optical.weights.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    shared.optical.ra.push_back(in.observations[i].ra());
    shared.optical.dec.push_back(in.observations[i].dec());
    shared.optical.weights.push_back(shared.weights.weights[i]);
  }
  const ObservationChi2 chi2_of = evaluation_chi2(in, shared);

  // The first selection: every observation, or the first group in its order.
  const std::size_t n_groups = in.groups ? in.groups->size() : 0;
  if (in.groups && n_groups == 0) fault("fit_driver: an empty list of opposition groups");
  if (in.groups) {
    // Checked once up front, because the loops further down use the group indices to address
    // arrays without testing them again.
    for (const std::vector<std::size_t>& group : *in.groups) {
      for (const std::size_t i : group) {
        if (i >= n) fault("fit_driver: an opposition group names an observation that does not exist");
      }
    }
  }
  std::vector<std::size_t> index_list;
  if (in.groups) {
    for (const std::size_t i : (*in.groups)[0]) {
      // Repeats within the group are dropped while the order is kept: 3, 1, 3 becomes 3, 1. A
      // repeated index would otherwise give that observation twice its weight in the solve.
      if (std::ranges::find(index_list, i) == index_list.end()) index_list.push_back(i);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) index_list.push_back(i);
  }
  // First solve, from the orbit with every correction at zero.
  auto first = lm_solve<N>(
      selection_solve_inputs<N>(orbit, layout, shared, index_list, radar, data, config, fit::ForceParameterValues{}));
  if (!first) return std::unexpected(std::move(first.error()));
  if (!first->solution.converged) {
    return std::unexpected(not_converged_error<N>(*first, row, index_list.size(), radar.requests.size(), true));
  }

  WarmStart warm;
  warm.state = row;
  warm_from_solution(warm, *first);
  warm.selection = index_list;
  // A solve that is already finished, handed to the first stage of the passes so that its work is
  // not repeated. It stays empty when no usable solve exists at the epoch being fitted.
  std::optional<FitCandidate<N>> start;

  // Output epoch.
  coords::Coordinate solved_state = warm.state;
  // Perihelion refers to the Sun, so a barycentric state is shifted first. Just the choice of
  // epoch uses the shifted copy; warm.state keeps the origin of the orbit.
  if (config.output_epoch.mode == fit::OutputEpochMode::NearestPerihelion) {
    auto helio = heliocentric_for_perihelion(solved_state, data);
    if (!helio) return std::unexpected(std::move(helio.error()));
    solved_state = std::move(*helio);
  }
  std::vector<double> selected_epochs;
  for (const std::size_t i : index_list) selected_epochs.push_back(epochs[i]);
  auto t_out = fit::resolve_output_epoch(config.output_epoch, selected_epochs, solved_state);
  if (!t_out) return std::unexpected(std::move(t_out.error()));
  const double t_fit = row.t.mjd_tdb();
  // Set when the fit cannot be solved again at the output epoch: it is then
  // made at its own epoch and carried to the output epoch at the end.
  std::optional<std::string> carried;
  // Consumes `first`, so it can run only once. The calls exclude each other: one needs equal
  // epochs, one sets `carried`, and the one in the stage loop requires different epochs and
  // `carried` still unset.
  const auto fit_at_own_epoch = [&] {
    warm = WarmStart{};
    warm.state = row;
    warm_from_solution(warm, *first);
    warm.selection = index_list;
    // The seed is taken out before `first` is moved into the candidate, because afterwards there
    // is nothing left to read from it.
    warm.seed = std::move(first->seed);
    first->seed.reset();
    start = make_fit_candidate<N>(std::move(*first), selection_weights(shared, index_list), index_list);
  };
  // The tolerance of 1e-10 days is about 8.6 microseconds, so rounding in the epoch arithmetic
  // does not trigger a second solve.
  if (std::abs(*t_out - t_fit) <= kSameEpochDays) {
    fit_at_own_epoch();
  } else {
    // The first solution moved to t_out, then solved again there. The evaluator
    // measures corrections from the records of its reference, so the
    // reference carries the first solution's corrections and the second solve
    // starts from them (its base reports them) instead of from zero.
    const CandidateOrbit solved = candidate_orbit_of(orbit_id, row, first->solution);
    orbits::Orbits single = candidate_orbit_table(orbit, layout, solved);
    // The move to the output epoch integrates in ICRF, so velocity corrections solved in the
    // integration frame are rotated before it.
    if (layout.n_thrust_slots > 0 && single.thrust()[0]) {
      auto rotated = thrust_corrections_to_icrf(single, propagation_settings(config).frame);
      if (!rotated) return std::unexpected(std::move(rotated.error()));
    }
    auto moved = move_to_epoch(single, *t_out, data, config);
    if (!moved) return std::unexpected(std::move(moved.error()));
    warm.state = std::move(*moved);
    warm.seed.reset();
    // Built from the corrections as solved and not from `single`, whose velocity corrections may
    // have been rotated to ICRF for the move alone.
    const orbits::Orbits reference =
        candidate_orbit_table(orbit, layout, CandidateOrbit{orbit_id, warm.state, solved.corrections});
    auto second = lm_solve<N>(selection_solve_inputs<N>(reference, layout, shared, index_list, radar, data, config,
                                                         first->solution.parameters));
    if (second && second->solution.converged) {
      warm_from_solution(warm, *second);
      start = make_fit_candidate<N>(std::move(*second), selection_weights(shared, index_list), index_list);
    } else if (N == 6) {
      // Far from a short arc the state there is ill-determined and the solve
      // can fail; the converged fit is not thrown away for where it is to
      // be delivered: its state and covariance travel there at the end.
      carried = second ? text::fill("not converged after {} iterations", text::integer(second->solution.iterations))
                       : second.error().to_string();
      // Puts the warm state back to the original epoch; until here it holds the state that was
      // moved to the output epoch.
      fit_at_own_epoch();
    } else if (!second) {
      // A wider fit whose second solve ran without converging is not refused here. It goes on with
      // the first solution moved to the output epoch in `warm` and with `start` empty, and the
      // first stage of the passes decides.
      return std::unexpected(std::move(second.error()));
    }
  }

  // Rejection passes, one stage per opposition group.
  RejectionFitContext<N> context;
  // The context points at the input orbit and not at the reference of the second solve; the
  // corrections found so far reach the passes through `warm`. It borrows locals of this function
  // and must not outlive the call.
  context.orbit = &orbit;
  context.layout = layout;
  context.observations = &shared.optical;
  context.radar = in.radar;
  context.data = &data;
  context.config = &config;
  context.nuisance = nuisance;
  context.rejection = rejection_settings(config);
  // Captured by their own (public) types: a capture of the file-local
  // DriverShared would give the stored callable internal linkage.
  const auto& optical = shared.optical;
  const auto& evaluation_config = shared.evaluation_config;
  // An excluded observation is judged as the fitted ones are: with the
  // station biases of the fit (which the passes keep in `warm`) taken out,
  // and by its own weight. The orbit's covariance would widen its gate by
  // what the orbit and the biases trade between them, which cancels in the
  // residual once the biases are out: it would let every outlier back.
  const WarmStart& current = warm;
  context.chi2_of = [&optical, &data, &evaluation_config, &current](const orbits::Orbits& judged,
                                                                    std::span<const std::size_t> indices) {
    if (!current.station_biases) return returning_chi2_of(judged, optical, indices, data, evaluation_config);
    orbits::Orbits bare = clone_orbits(judged);
    for (coords::Coordinate& row : bare.coordinates()) row.covariance.reset();
    // All observations are copied and corrected, not just the listed ones, because `indices`
    // address positions in the full input.
    OpticalFitInputs debiased = optical;
    for (std::size_t i = 0; i < debiased.observers.size(); ++i) {
      remove_station_bias(debiased.observers[i].code_text(), debiased.ra[i], debiased.dec[i], *current.station_biases);
    }
    return returning_chi2_of(bare, debiased, indices, data, evaluation_config);
  };

  // Observations of later groups start at 1 as well, so they enter as selected unless the entry
  // gate clears them.
  std::vector<std::uint8_t> mask(n, 1);
  std::optional<AcceptedStage<N>> accepted;
  // The rejection decisions of accepted stages, by observation index. Decisions of a dropped group
  // are never merged into it.
  RejectionMap running;
  RejectionMap waiting;  // kept out of a group's entry, until a pass takes them in
  // The observations of dropped groups; their rows are labelled as outside the arc at the end.
  std::vector<std::size_t> outside_arc;
  // Reduced chi-square of the last accepted stage over its own selection, which the next group's
  // fit is measured against. Zero stands for a score with values that are not finite.
  double baseline = 0.0;
  bool last_group_accepted = true;
  std::uint64_t groups_accepted = 0;
  // Without groups one stage runs over all observations; the group tests in the loop are then
  // never reached.
  const std::size_t n_stages = std::max<std::size_t>(n_groups, 1);
  for (std::size_t g = 0; g < n_stages; ++g) {
    // Only the first stage receives the prepared candidate. Later groups start from the warm state
    // the stage before them left.
    auto pass = fit_with_rejection<N>(context, index_list, mask, warm, g == 0 ? std::move(start) : std::nullopt);
    if (N == 6 && g == 0 && !pass && !carried && std::abs(*t_out - t_fit) > kSameEpochDays) {
      // The solve again at the output epoch converged but its passes fail
      // there (the information matrix of a state far from a short arc): the
      // fit is made at its own epoch and carried, as when that solve fails.
      carried = pass.error().to_string();
      fit_at_own_epoch();
      // The failed passes may have cleared flags, and those decisions belong to the solve at the
      // output epoch. The retry has to start from the full selection again.
      std::ranges::fill(mask, std::uint8_t{1});
      pass = fit_with_rejection<N>(context, index_list, mask, warm, std::move(start));
    }
    bool reconciled = true;
    std::optional<DetermineError> source;
    if (!pass) {
      // The first stage has no accepted fit to fall back on, so its errors end the fit even when
      // they are of the soft kind.
      if (g == 0 || !group_failure_is_soft(pass.error())) return std::unexpected(std::move(pass.error()));
      reconciled = false;
      source = std::move(pass.error());
    } else if (g > 0) {
      const double gate = config.outward_chi2_entrance_gate;
      // An infinite gate switches the entrance test off. Otherwise only members that the passes
      // kept are scored, so outliers already rejected do not count against their group.
      if (std::isfinite(gate)) {
        std::vector<std::size_t> entering;
        for (const std::size_t i : (*in.groups)[g]) {
          if (mask[i] != 0) entering.push_back(i);
        }
        const auto entrance = score_pass(orbit, layout, warm, *pass, entering, chi2_of);
        // A group whose score cannot be formed is treated like one that fails the gate. The median
        // decides, so a few poor observations do not condemn the group by themselves.
        if (!entrance || entrance->non_finite_count > 0 || !std::isfinite(entrance->median_chi2) ||
            entrance->median_chi2 > gate) {
          reconciled = false;
        }
      }
      if (reconciled) {
        // Scores the previous selection again under the new orbit. A rise shows that the added
        // group pulled the orbit away from observations it used to fit.
        const auto growth = score_pass(orbit, layout, warm, *pass, accepted->pass.selection, chi2_of);
        const double r = growth && growth->non_finite_count == 0 ? growth->reduced_chi2
                                                                 : std::numeric_limits<double>::infinity();
        // The baseline is raised to at least 1, so that a very good earlier fit does not make the
        // limit too tight. With a growth factor of 1.5, a baseline of 0.8 allows 1.5 and a
        // baseline of 2 allows 3.
        reconciled = r <= std::max(baseline, 1.0) * config.outward_post_fit_chi2_growth;
      }
    }
    if (reconciled) {
      // The decisions are merged before the pass is moved into `accepted`. Clearing the moved-from
      // map afterwards gives it a definite empty state.
      merge_rejection_decisions(running, std::move(pass->rejected), membership(n, index_list));
      pass->rejected.clear();
      // Copies the warm state, mask and list, because the next group changes all three before it
      // is known whether that group stays.
      accepted = AcceptedStage<N>{std::move(*pass), warm, mask, index_list};
      ++groups_accepted;
      last_group_accepted = true;
      // The score costs an evaluation and serves only the growth test of a following group, so the
      // last stage skips it.
      if (g + 1 < n_groups) {
        const auto base = score_pass(orbit, layout, warm, accepted->pass, accepted->pass.selection, chi2_of);
        if (!base) return std::unexpected(std::move(base.error()));
        baseline = base->non_finite_count > 0 ? 0.0 : base->reduced_chi2;
      }
    } else {
      if (!config.allow_arc_truncation) {
        std::optional<fit::Box<DetermineError>> boxed;
        // The error carries a cause only when the passes failed. A group turned away by the
        // entrance or growth test has none.
        if (source) boxed = fit::Box<DetermineError>(std::move(*source));
        return std::unexpected(DetermineError::ArcTruncationDisabled{g, std::move(boxed)});
      }
      for (const std::size_t i : (*in.groups)[g]) outside_arc.push_back(i);
      // These three have to go back together. The group was already added to the list, and the
      // entry gate and the passes may have changed the mask and the warm state.
      warm = accepted->warm;
      mask = accepted->mask;
      index_list = accepted->index_list;
      last_group_accepted = false;
    }
    // Also ends the run without groups, where n_groups is 0.
    if (g + 1 >= n_groups) break;
    std::vector<std::size_t> entering;
    for (const std::size_t i : (*in.groups)[g + 1]) {
      if (std::ranges::find(index_list, i) == index_list.end()) {
        index_list.push_back(i);
        entering.push_back(i);
      }
    }
    // The list goes back to input order, while `entering` keeps the order of the group; the scores
    // below are matched to `entering` by position.
    std::ranges::sort(index_list);
    // A group's observations enter as excluded ones return: one that the
    // accepted fit, with its prediction's uncertainty, puts beyond the gate's
    // ceiling (another object's, say) waits outside, so that it cannot keep
    // the group's first solve from converging and cost the whole group; the
    // passes take it in once it fits.
    if (context.rejection.scheme && !entering.empty()) {
      const RejectionKind& scheme = *context.rejection.scheme;
      const bool adaptive = scheme.scheme == RejectionKind::Scheme::Adaptive;
      const double ceiling = adaptive ? scheme.adaptive.max_threshold : scheme.chi2_rej;
      const CandidateOrbit judged = candidate_orbit_of(orbit_id, accepted->warm.state, accepted->pass.solution.solution);
      auto entry = context.chi2_of(candidate_orbit_table(orbit, layout, judged), entering);
      if (!entry) return std::unexpected(std::move(entry.error()));
      for (std::size_t k = 0; k < entering.size() && k < entry->size(); ++k) {
        const double chi2 = (*entry)[k];
        // Written as a negation so that a NaN chi-square does not keep an observation out: only a
        // value known to lie above the ceiling does.
        if (!(chi2 > ceiling)) continue;
        // Only the flag is cleared. The index stays in index_list, which lets the passes admit the
        // observation later.
        mask[entering[k]] = 0;
        fit::RejectionDecision d;
        d.effective_threshold = ceiling;
        d.reason = fit::RejectionReason{adaptive ? fit::RejectionReason::Kind::Adaptive
                                                 : fit::RejectionReason::Kind::Cmc2003,
                                        {}};
        d.chi2 = chi2;
        d.threshold = adaptive ? scheme.adaptive.chi2_base : scheme.chi2_rej;
        d.kept = false;
        waiting.insert_or_assign(entering[k], std::move(d));
      }
    }
  }
  if (!accepted) return std::unexpected(DetermineError::NoValidObservations{});
  const FitSolveOutcome<N>& outcome = accepted->pass.solution;
  const fit::LmSolution<N>& solution = outcome.solution;

  // The delivered orbit with its corrections and covariance.
  const CandidateOrbit delivered{orbit_id, warm.state, solved_corrections(warm.parameters)};
  orbits::Orbits fitted = candidate_orbit_table(orbit, layout, delivered);
  if (layout.amrat_slot) {
    // An orbit without a radiation-pressure record gives NaN here and is refused in the same way
    // as a zero or negative ratio.
    const double amrat = fitted.srp()[0] ? fitted.srp()[0]->srp_amrat : math::kNaN;
    if (!std::isfinite(amrat) || amrat <= 0.0) return std::unexpected(DetermineError::AMRATNotPhysical{amrat});
  }
  fit::NormalMatrix<N> covariance{};
  // When the last group was accepted and no biases were solved, the covariance is the inverse of
  // the symmetrised normal matrix. In the other cases the one stored with the accepted solution is
  // used.
  if (last_group_accepted && !with_nuisance) {
    const auto inverse = fit::invert_normal_matrix<N>(fit::symmetrize_normal_matrix<N>(solution.normal));
    if (!inverse) return std::unexpected(DetermineError::SingularNormalMatrix{});
    covariance = *inverse;
  } else {
    covariance = solution.covariance;
  }
  // An all-zero matrix says nothing about any parameter, so it is reported as singular and not
  // delivered as perfect certainty.
  if (std::ranges::none_of(covariance, [](double v) { return v != 0.0; })) {
    return std::unexpected(DetermineError::SingularNormalMatrix{});
  }
  coords::StateCovariance state_covariance{};
  // The state fills the first six rows and columns, so only the stride changes: element (1, 0)
  // moves from index N to index 6.
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 6; ++k) state_covariance[i * 6 + k] = covariance[i * N + k];
  }
  state_covariance = fit::symmetrize_state_covariance(state_covariance);
  // Whether the fitted observations show a non-gravitational acceleration a
  // state-only fit leaves out, tested at the solution's own epoch. An
  // evaluation that fails leaves the fit without the test, not refused.
  std::optional<NonGravScore> non_grav_score;
  if constexpr (N == 6) {
    if (config.score_non_grav && !with_nuisance) {
      // This must come before the block for a carried fit. `delivered` holds the state at the
      // epoch of the fit, which is where the test has to be made.
      orbits::Orbits at_fit = candidate_orbit_table(orbit, layout, delivered);
      at_fit.coordinates()[0].covariance = state_covariance;
      OpticalFitInputs fitted_optical;
      for (const std::size_t i : accepted->pass.selection) {
        fitted_optical.observers.push_back(shared.optical.observers[i]);
        fitted_optical.ra.push_back(shared.optical.ra[i]);
        fitted_optical.dec.push_back(shared.optical.dec[i]);
        fitted_optical.weights.push_back(shared.optical.weights[i]);
      }
      if (auto score = non_grav_score_test(at_fit, fitted_optical, radar, data, config)) non_grav_score = *score;
    }
  }
  std::optional<std::string> carried_warning;
  if (carried) {
    // Only a six-parameter fit gets here: the whole covariance is the
    // state's, mapped by the transition matrix of the propagation.
    orbits::Orbits at_fit = candidate_orbit_table(orbit, layout, delivered);
    // The propagation can only map a covariance it finds on the row, so the final one is put there
    // before the move.
    at_fit.coordinates()[0].covariance = state_covariance;
    auto moved = move_to_epoch(at_fit, *t_out, data, config);
    if (!moved || !moved->covariance) {
      // A move that succeeds but brings no covariance is an error too, since the state would
      // otherwise be delivered without its uncertainty.
      return std::unexpected(moved ? DetermineError(DetermineError::SingularNormalMatrix{}) : std::move(moved.error()));
    }
    warm.state.t = moved->t;
    warm.state.elements = moved->elements;
    state_covariance = fit::symmetrize_state_covariance(*moved->covariance);
    // With N = 6 this overwrites the whole matrix, so the package built below describes the
    // carried state and not the one that was fitted.
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t k = 0; k < 6; ++k) covariance[i * N + k] = state_covariance[i * 6 + k];
    }
    fitted = candidate_orbit_table(orbit, layout, CandidateOrbit{orbit_id, warm.state, delivered.corrections});
    carried_warning = text::fill(
        "the fit was made at MJD {} TDB and its state and covariance carried to the output epoch MJD {} TDB by "
        "propagation with the transition matrix: solving again there failed ({})",
        text::plain(t_fit), text::plain(*t_out), *carried);
  }
  // Packaged after any move, so the attached covariance and the one stored in the result belong to
  // the delivered epoch.
  const coords::SolvedCovariance package = fit::package_fit_covariance<N>(covariance, layout);
  attach_fit_covariance(fitted, package, nullptr);

  ODResult result{std::move(fitted)};
  record_thrust_corrections<N>(result, layout, orbit, covariance, warm.parameters.thrust);

  // Every observation evaluated against the delivered orbit, then the
  // selection and decisions of the fit laid over the rows. Solved station
  // biases are part of the model (observed = predicted + bias): the rows show
  // what remains once they are taken out.
  std::vector<observations::WorkingObservation> debiased;
  // Left empty when no biases were solved, which makes the evaluation below fall back to the
  // observations as given.
  if (with_nuisance && warm.station_biases) debiased = without_station_biases(in.observations, *warm.station_biases);
  auto evaluated = evaluate_residuals(result.orbit, debiased.empty() ? in.observations : debiased,
                                      shared.optical.observers, data, shared.evaluation_config);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  std::vector<FitObservation> rows = std::move(evaluated->observations);
  std::unordered_set<std::size_t> outside(outside_arc.begin(), outside_arc.end());
  std::vector<std::uint8_t> final_selection(n, 0);
  // An observation ends up selected only if it was admitted to the fit and its flag is still set.
  for (const std::size_t i : index_list) final_selection[i] = mask[i];
  // Rows whose exclusion does not come from the fit's own decisions: dropped groups, and below
  // those that the evaluation took out. Later steps consult this set before they change a row.
  std::unordered_set<std::size_t> protected_rows = outside;
  // An observation whose weight cannot be factored took part in no solve: its
  // row says why, not what the evaluation made of that weight.
  for (fit::ExcludedWeight& e : fit::screen_optical_weights(shared.optical.weights).excluded) {
    const observations::WorkingObservation& o = in.observations[e.index];
    FitObservation placeholder = FitObservation::excluded(o, o.ast_cat, std::move(e.reason));
    // The weighting details are copied from the evaluated row, because the placeholder that
    // replaces it does not bring them along.
    placeholder.weighting = rows[e.index].weighting;
    rows[e.index] = std::move(placeholder);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // This test must precede the writes below in the same turn. Once the fit has cleared
    // `selected`, its own exclusions could no longer be told from those of the evaluation.
    if (!rows[i].selected) protected_rows.insert(i);  // the evaluation took it out
    if (outside.contains(i)) {
      rows[i].selected = false;
      rows[i].rejection = dropped_decision(fit::RejectionReason::Kind::OutsideArc);
    } else if (!final_selection[i]) {
      rows[i].selected = false;
    }
  }
  const RejectionFitResult<N>& last = accepted->pass;
  for (std::size_t k = 0; k < last.selection.size() && k < last.influence.size(); ++k) {
    // Influence values are stored by position in the selection, so they are mapped back to input
    // indices.
    const std::size_t i = last.selection[k];
    if (!outside.contains(i)) rows[i].influence = last.influence[k];
  }
  for (std::size_t k = 0; k < last.decision_indices.size() && k < last.decisions.size(); ++k) {
    const std::size_t i = last.decision_indices[k];
    if (outside.contains(i)) continue;
    const bool evaluation_took_out = protected_rows.contains(i);
    // A decision to keep is not shown on a row that the evaluation excluded, as the row would then
    // be unselected and marked as kept. A decision to reject is still laid over it.
    if (last.decisions[k].kept && evaluation_took_out) continue;
    rows[i].rejection = last.decisions[k];
  }
  {
    std::vector<std::uint8_t> jacobian_ok;
    jacobian_ok.reserve(outcome.payload.records.size());
    // One flag per record of the last solve; the overlay pairs them with the selection to find
    // observations that had no usable derivatives.
    for (const fit::OpticalResidualRecord& r : outcome.payload.records) jacobian_ok.push_back(r.valid ? 1 : 0);
    auto overlaid = apply_missing_jacobian_overlay(rows, last.selection, jacobian_ok, protected_rows, orbit_id);
    if (!overlaid) return std::unexpected(std::move(overlaid.error()));
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The loop only fills gaps: a row that is selected or already has a reason is left alone. For
    // the others a decision from an accepted stage comes first, then one from the entry gate, and
    // last the label for an observation that was never taken in.
    if (rows[i].selected || rows[i].rejection) continue;
    if (const auto it = running.find(i); it != running.end()) {
      rows[i].rejection = it->second;
    } else if (const auto w = waiting.find(i); w != waiting.end() && !final_selection[i]) {
      rows[i].rejection = w->second;
    } else if (!final_selection[i]) {
      rows[i].rejection = dropped_decision(fit::RejectionReason::Kind::NeverAbsorbed);
    }
  }

  // Statistics, grading and the result record.
  for (std::size_t i = 0; i < n; ++i) {
    // What is left are rows the fit had selected but the evaluation did not, without a recorded
    // reason. They are listed instead of being given an invented one.
    if (!rows[i].selected && !rows[i].rejection) result.unexplained_rows.push_back(i);
  }
  result.statistics = compute_fit_statistics(rows, N);
  std::vector<double> chosen_epochs;
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i].selected) chosen_epochs.push_back(epochs[i]);
  }
  // With observations from MJD 60000 to 60010 and a selection ending at 60004, the full arc is 10
  // days, the selected arc 4 and the trailing gap 6.
  const auto [first_all, last_all] = finite_epoch_bounds(epochs);
  const auto [first_selected, last_selected] = finite_epoch_bounds(chosen_epochs);
  const double trailing_gap = last_all - last_selected;  // NaN when either is
  result.state_covariance = state_covariance;
  const bool converged = converged_onto_observations(result.statistics);
  result.acceptability =
      assess_fit_acceptability(last_all - first_all, last_selected - first_selected, trailing_gap, converged,
                               result.statistics, state_covariance, result.orbit.coordinates()[0], config, data.gm());
  result.solved_dispositions = solved_dispositions(layout);
  if (layout.marsden_slot) {
    const std::size_t m = *layout.marsden_slot;
    // Picks the state and the three Marsden columns out of the wider matrix. With m = 7, element
    // (0, 6) of the 9×9 block comes from column 7 of row 0.
    const std::array<std::size_t, 9> at{0, 1, 2, 3, 4, 5, m, m + 1, m + 2};
    coords::Covariance9 nine{};
    for (std::size_t i = 0; i < 9; ++i) {
      for (std::size_t k = 0; k < 9; ++k) nine[i * 9 + k] = covariance[at[i] * N + at[k]];
    }
    result.state_and_marsden_covariance = nine;
    result.non_grav_delta = std::array<double, 3>{warm.parameters.a1, warm.parameters.a2, warm.parameters.a3};
  }
  if (layout.dt_slot) result.dt_delta = warm.parameters.dt;
  if (layout.amrat_slot) result.amrat_delta = warm.parameters.amrat;
  result.solved_covariance = package;
  if (carried_warning) result.warnings.push_back(std::move(*carried_warning));
  std::optional<DebiasTableInfo> debias;
  if (config.debias_table) {
    debias = DebiasTableInfo{config.debias_table->catalog_codes.size(), config.debias_table->nside};
  }
  // The tables read the rows, so they are built before the rows are moved into the result.
  result.summary_tables = build_fit_summary_tables(rows, block, debias);
  result.observations = std::move(rows);
  result.station_biases = warm.station_biases;
  // Offsets per station are tested only when the fit did not solve for biases itself.
  if (!with_nuisance) {
    std::vector<std::string> stations;
    stations.reserve(n);
    for (const observations::WorkingObservation& o : in.observations) stations.push_back(o.stn);
    result.station_offsets =
        station_offset_tests<N>(outcome.payload, solution.normal, last.selection, shared.optical.weights, stations);
  }
  result.non_grav_score = non_grav_score;
  record_solver_outcome(result, solution, config);
  result.rejection_passes = last.passes;
  // Zero means that the fit was not staged by groups, not that all groups failed.
  result.num_oppositions_fit = in.groups ? groups_accepted : 0;
  // The change to the requested representation comes last, because the evaluation and the grading
  // above work on the Cartesian row.
  return reconstruct_single_orbit(std::move(result), config.output_representation, data.gm());
}

// A plain function over the widest instantiation in the list at the end. The layout must have
// width 17, or the driver faults.
std::expected<ODResult, DetermineError> fit_driver_n17(const FitDriverInputs& inputs, const fit::ParamLayout& layout,
                                                       const DispatchWeighting& weighting) {
  return fit_driver<17>(inputs, layout, weighting);
}

namespace {

// Carries the inputs through the dispatch, which picks N at run time and calls `run` with the
// matching layout and weighting. The pointer is borrowed for the duration of that call.
struct DriverJump {
  const FitDriverInputs* inputs;
  template <std::size_t N>
  std::expected<ODResult, DetermineError> run(const fit::ParamLayout& layout, const DispatchWeighting& weighting) {
    return fit_driver<N>(*inputs, layout, weighting);
  }
};

}  // namespace

bool converged_onto_observations(const FitStatistics& statistics) {
  // The negation makes a NaN reduced chi-square count as converged; only a value known to exceed
  // the limit does not.
  return !(statistics.reduced_chi2 > kConvergedReducedChi2Limit);
}

// The orbit fit comes first, because the photometric pass works on its observation rows and its
// orbit. An error in the photometric pass is returned in place of the orbit, even though the orbit
// fit succeeded.
std::expected<ODResult, DetermineError> dispatch_fit(const FitDriverInputs& inputs) {
  if (!inputs.orbit || !inputs.config || !inputs.data) fault("dispatch_fit: a required input is missing");
  auto result = solve_dispatch_by_width(*inputs.orbit, *inputs.config, DriverJump{&inputs});
  if (!result) return result;
  auto requests = observer_requests(inputs.observers);
  if (!requests) return std::unexpected(std::move(requests.error()));
  // Copied by value before the pass gets access to the result, so the prior stays what the fitted
  // orbit carried.
  const std::optional<orbits::PhotometricParams> prior = result->orbit.photometry()[0];
  const PhotometricPassState state{result->observations, result->orbit, result->photometry};
  auto photometry = photometric_fit(state, prior, inputs.observations, *requests, *inputs.data, *inputs.config);
  if (!photometry) return std::unexpected(std::move(photometry.error()));
  return result;
}

// The body of the template is visible only in this source file, so a width used elsewhere must be
// instantiated here. Width 8 is not in the list, and a use of it from another source file would
// not link.
#define KORVANIS_FIT_DRIVER(N)                                                                                 \
  template std::expected<ODResult, DetermineError> fit_driver<N>(const FitDriverInputs&, const fit::ParamLayout&, \
                                                                 const DispatchWeighting&);
KORVANIS_FIT_DRIVER(6)
KORVANIS_FIT_DRIVER(7)
KORVANIS_FIT_DRIVER(9)
KORVANIS_FIT_DRIVER(10)
KORVANIS_FIT_DRIVER(11)
KORVANIS_FIT_DRIVER(12)
KORVANIS_FIT_DRIVER(13)
KORVANIS_FIT_DRIVER(14)
KORVANIS_FIT_DRIVER(15)
KORVANIS_FIT_DRIVER(16)
KORVANIS_FIT_DRIVER(17)
#undef KORVANIS_FIT_DRIVER

}  // namespace korvanis::od
