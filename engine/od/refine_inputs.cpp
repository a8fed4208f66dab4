/*
 * Turns the caller's optical records into observations paired with observers, then either
 * evaluates an orbit the caller holds against them or refines that orbit. Both operations start
 * from the same preparation, which splits the records into usable observations and ready-made rows
 * for those no fit can take. The usable ones go through the residual or refine engine, and the
 * ready-made rows are merged back only after that engine has finished. Every failure ends the call
 * and travels up as a DetermineError.
 */
#include "od/refine_inputs.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "coords/od_transform.h"
#include "od/dispatch.h"
#include "od/fit_covariance.h"
#include "od/inputs.h"
#include "od/observation_inputs.h"
#include "od/photometric_pass.h"
#include "od/propagate_for_od.h"
#include "od/refine.h"

namespace korvanis::od {

namespace {

using fit::DetermineError;

// The observer stage stops the call only for missing Earth-orientation
// coverage or a failure it cannot pin on one observation.
DetermineError observer_stage_error(const OdFailure& failure) {
  // Only the coverage failure keeps its structured fields (loaded and required); any other kind is
  // flattened to its text.
  if (const auto* coverage = std::get_if<OdFailure::EarthOrientationCoverage>(&failure.kind)) {
    return DetermineError::EarthOrientationCoverageIncomplete{coverage->loaded, coverage->required};
  }
  return DetermineError::ObserverConstruction{od_failure_message(failure)};
}

// Each row takes the star catalogue from its own observation, and all rows of one call share the
// same reason kind. Rows are appended in input order, so the order of the calls fixes the order of
// the groups.
void append_unfitted(std::vector<FitObservation>& rows, std::span<const observations::WorkingObservation> set_aside,
                     fit::RejectionReason::Kind kind) {
  for (const observations::WorkingObservation& o : set_aside) {
    rows.push_back(FitObservation::excluded(o, o.ast_cat, fit::RejectionReason{kind, {}}));
  }
}

// The jump from the solved width to the refine compiled for it, once the
// orbit has passed the checks of the dispatch.
struct RefineJump {
  RefineArguments arguments;
  template <std::size_t N>
  std::expected<ODResult, DetermineError> run(const fit::ParamLayout&, const DispatchWeighting& weighting) {
    // The check sits inside the jump so that the dispatch's own checks of the orbit are reported
    // first. A refusal here costs no solve.
    if (auto inside = inside_body_refusal(*arguments.orbit, *arguments.data, *arguments.config)) {
      return std::unexpected(std::move(*inside));
    }
    // The weighting is known only once the dispatch calls in, so it is filled into a copy and the
    // stored arguments stay as they were.
    RefineArguments in = arguments;
    in.weighting = weighting.block;
    return refine_orbit<N>(in);
  }
};

}  // namespace

std::optional<DetermineError> inside_body_refusal(const orbits::Orbits& orbit, const kernels::EphemerisData& data,
                                                 const ODConfig& config) {
  // A force model shared through the configuration is reused; otherwise one is built for this
  // check alone and released on return.
  std::shared_ptr<const forces::BuiltSystemCore> system = config.shared_force_model;
  if (!system) {
    auto built = forces::build_dynamical_system_shared(data, config.force_model, propagation_settings(config).frame);
    if (!built) return std::nullopt;  // the fit reports the build failure itself
    system = std::make_shared<const forces::BuiltSystemCore>(std::move(*built));
  }
  auto inside = start_inside_body(orbit, *system, data, config);
  if (!inside) return std::nullopt;
  return DetermineError::EphemerisGeneration{std::move(*inside)};
}


std::expected<RefineInputs, DetermineError> prepare_refine_inputs(
    std::span<const observations::OpticalObservation> records, const kernels::EphemerisData& ephemeris,
    const observations::DebiasTable* debias) {
  // The reported sigmas are checked on the raw records, before conversion, so a bad uncertainty is
  // reported ahead of any conversion error.
  if (auto bad = check_reported_sigmas(records)) return std::unexpected(std::move(*bad));
  auto split = convert_optical_observations(records);
  if (!split) return std::unexpected(DetermineError::ObservationConversion{split.error().to_string()});
  // Debiasing changes the optical observations in place and has to precede the observer stage,
  // which hands back the accepted and failed observations used below. Radar-mode and occultation
  // records are not debiased.
  if (debias) apply_star_catalogue_debias(*debias, split->optical);

  auto assigned = build_observers(split->optical, ephemeris);
  if (!assigned) return std::unexpected(observer_stage_error(assigned.error()));

  RefineInputs out;
  // With 2 observer failures, 3 radar-mode and 1 occultation record, room is made for 6 rows.
  out.unfitted.reserve(assigned->failed.size() + split->radar_mode.size() + split->occultation.size());
  for (auto& [o, reason] : assigned->failed) {
    out.unfitted.push_back(FitObservation::excluded(o, o.ast_cat, std::move(reason)));
  }
  append_unfitted(out.unfitted, split->radar_mode, fit::RejectionReason::Kind::RadarObservationsUnsupported);
  append_unfitted(out.unfitted, split->occultation, fit::RejectionReason::Kind::OccultationObservationsUnsupported);
  // Accepted observations and observers are moved out together, since later stages pair them by
  // index.
  out.observations = std::move(assigned->accepted);
  out.observers = std::move(assigned->observers);
  return out;
}

void extend_fit_observations_sorted(std::vector<FitObservation>& rows, std::span<const FitObservation> extra) {
  // `extra` must not view `rows` itself: growing the vector here would leave such a span dangling.
  rows.reserve(rows.size() + extra.size());
  for (const FitObservation& row : extra) rows.push_back(row.clone());
  if (rows.size() > 1) sort_fit_observations_by_epoch(rows);
}

std::expected<std::vector<ephemerides::ObserverRequest>, DetermineError> observer_requests(
    std::span<const coords::ObserverState> observers) {
  std::vector<ephemerides::ObserverRequest> out;
  out.reserve(observers.size());
  for (const coords::ObserverState& o : observers) {
    // The first refused observer ends the loop with its error, so a returned list has one request
    // per observer, at the same index.
    auto request = ephemerides::ObserverRequest::try_new(std::nullopt, o.epoch, o.origin, o.position, o.velocity,
                                                         o.frame, o.code);
    if (!request) return std::unexpected(DetermineError::ObserverConstruction{std::move(request.error())});
    out.push_back(std::move(*request));
  }
  return out;
}

std::expected<EvaluateResult, DetermineError> evaluate_orbit(const orbits::Orbits& orbit,
                                                              std::span<const observations::OpticalObservation> records,
                                                              const kernels::EphemerisData& ephemeris,
                                                              const ODConfig& config) {
  auto inputs = prepare_refine_inputs(records, ephemeris, config.debias_table.get());
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto requests = observer_requests(inputs->observers);
  if (!requests) return std::unexpected(std::move(requests.error()));
  // The orbit is evaluated as the caller gives it: elements of another
  // representation are taken to Cartesian (same frame and origin) first.
  std::optional<orbits::Orbits> cartesian;
  // Only a single non-Cartesian row is converted here; a table of any other size goes on to the
  // evaluation unchanged.
  if (orbit.size() == 1 && orbit.coordinates()[0].representation != coords::Representation::Cartesian) {
    const coords::Coordinate& row = orbit.coordinates()[0];
    auto converted = coords::transform_orbit_row(row, coords::Representation::Cartesian, row.frame, row.origin,
                                                 ephemeris.gm());
    if (!converted) {
      return std::unexpected(DetermineError::DegenerateRepresentation{coords::Representation::Cartesian,
                                                                      std::move(converted.error())});
    }
    // The conversion goes into a clone with only the coordinate row replaced, so the caller's
    // orbit is untouched and its other records go along.
    cartesian = clone_orbits(orbit);
    cartesian->coordinates()[0] = std::move(*converted);
  }
  if (auto inside = inside_body_refusal(cartesian ? *cartesian : orbit, ephemeris, config)) {
    return std::unexpected(std::move(*inside));
  }
  auto result = evaluate_residuals(cartesian ? *cartesian : orbit, inputs->observations, *requests, ephemeris, config);
  if (!result) return std::unexpected(std::move(result.error()));
  // The result carries the orbit in the caller's own representation, not the Cartesian working
  // copy.
  if (cartesian) result->orbit = clone_orbits(orbit);
  if (!inputs->unfitted.empty()) {
    extend_fit_observations_sorted(result->observations, inputs->unfitted);
    result->statistics = compute_fit_statistics(result->observations, 6);
  }
  return result;
}

std::expected<ODResult, DetermineError> refine_records(const orbits::Orbits& orbit,
                                                      std::span<const observations::OpticalObservation> records,
                                                      const kernels::EphemerisData& ephemeris,
                                                      const ODConfig& config) {
  auto inputs = prepare_refine_inputs(records, ephemeris, config.debias_table.get());
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  RefineArguments arguments;
  arguments.orbit = &orbit;
  // The arguments only borrow from `inputs`, which must therefore stay alive and unchanged until
  // the dispatch returns. The weighting is left null here because the jump supplies it, and with
  // `radar` null the refine has no radar measurements.
  arguments.observations = inputs->observations;
  arguments.observers = inputs->observers;
  arguments.data = &ephemeris;
  arguments.config = &config;
  auto result = solve_dispatch_by_width(orbit, config, RefineJump{arguments});
  if (!result) return result;

  auto requests = observer_requests(inputs->observers);
  if (!requests) return std::unexpected(std::move(requests.error()));
  // The photometric prior is copied from the refined orbit before the pass, so it stays fixed even
  // if the orbit's photometry is changed afterwards.
  const std::optional<orbits::PhotometricParams> prior = result->orbit.photometry()[0];
  const PhotometricPassState state{result->observations, result->orbit, result->photometry};
  // The pass has to run before the merge below: it receives the result's rows beside the prepared
  // observations and requests, and set-aside rows have no counterpart in those.
  auto photometry = photometric_fit(state, prior, inputs->observations, *requests, ephemeris, config);
  if (!photometry) return std::unexpected(std::move(photometry.error()));

  if (!inputs->unfitted.empty()) {
    // The total is taken before the merge: 40 fitted rows and 3 set aside give 43, whereas after
    // the merge the same sum would count the 3 twice.
    for (std::string& warning :
         set_aside_warnings(inputs->unfitted, result->observations.size() + inputs->unfitted.size())) {
      result->warnings.push_back(std::move(warning));
    }
    extend_fit_observations_sorted(result->observations, inputs->unfitted);
    // The width is derived again from the solve-for settings because the dispatch does not hand it
    // back here. It tells the statistics how many parameters were solved. Without set-aside rows
    // this step is skipped and the refine's own statistics stand.
    const auto width = fit::ParamLayout::for_solve(config.solve_for, orbit);
    if (!width) return std::unexpected(std::move(width.error()));
    result->statistics = compute_fit_statistics(result->observations, width->width);
  }
  return result;
}

}  // namespace korvanis::od
