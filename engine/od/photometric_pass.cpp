/*
 * Selects the observations that carry magnitudes, computes their distances and phase angles from a
 * fresh ephemeris of the fitted orbit, and hands one row per observation to the phase-curve fit.
 * The list of taken indices ties the steps together: requests, ephemeris rows and fit rows share
 * its order, and each entry leads back to the caller's parallel arrays. A failure at a step
 * returns at once. The orbit and the fit slot are written after the last step that can fail.
 */
#include "od/photometric_pass.h"

#include <string>
#include <utility>
#include <vector>

#include "ephemerides/batch.h"
#include "ephemerides/result.h"
#include "forces/system.h"
#include "observations/photometry_settings.h"
#include "od/fit_evaluator.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

using fit::DetermineError;

// The finished ephemeris gives phase angles in degrees while the fit rows take radians; this
// factor is applied where the rows are built.
constexpr double kPassRadiansPerDegree = 0.017453292519943295;

DetermineError geometry_failure(const std::string& detail) {
  return DetermineError::EphemerisGeneration{"photometric-fit geometry pass: " + detail};
}

// The ephemeris request of the geometry: the determination's propagation
// settings, with the distance and phase-angle columns asked for.
ephemerides::EphemerisConfig geometry_config(const ODPropagationSettings& settings) {
  ephemerides::EphemerisConfig c = fit_ephemeris_config(settings);
  c.compute_diagnostics = true;
  return c;
}

}  // namespace

std::expected<void, DetermineError> photometric_fit(const PhotometricPassState& state,
                                                    const std::optional<orbits::PhotometricParams>& prior,
                                                    std::span<const observations::WorkingObservation> observations,
                                                    std::span<const ephemerides::ObserverRequest> observers,
                                                    const kernels::EphemerisData& data, const ODConfig& config) {
  // No photometry block counts as success, so a caller can't tell a skipped pass from a completed
  // one by the return value alone.
  if (!config.photometry) return {};
  const observations::PhotometrySettings& settings = *config.photometry;
  // Two comparisons cover all three lengths. They have to hold because one index reads the result
  // row, the observation and the observer below.
  if (state.fit_observations.size() != observations.size() || observations.size() != observers.size()) {
    return std::unexpected(DetermineError::SolverContractViolation{text::fill(
        "photometric fit alignment: {} observation results vs {} observations vs {} observers — the "
        "per-observation arrays must be parallel",
        text::integer(state.fit_observations.size()), text::integer(observations.size()),
        text::integer(observers.size()))});
  }

  // The observations whose magnitudes enter: those the astrometric fit kept,
  // or all of them.
  std::vector<std::size_t> taken;
  // `considered` counts what passes the selection and `without_mags` those of them lacking a
  // magnitude. With 10 observations, 2 rejected and 3 of the kept ones without photometry, they
  // end at 8 and 3, and 5 are taken.
  std::uint64_t considered = 0, without_mags = 0;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    if (!state.fit_observations[i].selected && !settings.include_rejected) continue;
    ++considered;
    if (observations[i].photometry) {
      taken.push_back(i);
    } else {
      ++without_mags;
    }
  }
  if (taken.empty()) {
    return std::unexpected(
        DetermineError::PhotometricFit{fit::PhotometryError::NoPhotometricObservations{considered}});
  }

  // Distances and phase angles from ephemerides of the fitted orbit.
  std::vector<ephemerides::ObserverRequest> requests;
  requests.reserve(taken.size());
  // Requests follow the order of `taken`, so ephemeris row k is read below as the geometry of
  // observation taken[k].
  for (std::size_t i : taken) requests.push_back(observers[i]);
  const ODPropagationSettings propagation = propagation_settings(config);
  auto system = forces::build_dynamical_system_shared(data, propagation.force_model, propagation.frame);
  if (!system) return std::unexpected(geometry_failure(system.error().to_string()));
  auto generated =
      ephemerides::generate_ephemerides_parallel(state.orbit, requests, system->system, geometry_config(propagation));
  if (!generated) return std::unexpected(geometry_failure(generated.error().to_string()));
  const ephemerides::EphemerisResult ephemeris = ephemerides::finish_ephemeris_output(std::move(*generated));
  if (ephemeris.size() != taken.size()) {
    return std::unexpected(DetermineError::SolverContractViolation{
        text::fill("photometric geometry pass returned {} rows for {} observers", text::integer(ephemeris.size()),
                   text::integer(taken.size()))});
  }

  const ephemerides::EphemerisRows& columns = ephemeris.rows;
  std::vector<fit::PhotometricRow> rows;
  rows.reserve(taken.size());
  for (std::size_t k = 0; k < taken.size(); ++k) {
    const observations::WorkingObservation& observation = observations[taken[k]];
    // Pointers let one loop test the three columns and name the first that is empty; the
    // dereferences in the row below rely on that test.
    const std::pair<const std::optional<double>*, const char*> needed[] = {
        {&columns.heliocentric_distances[k], "heliocentric distance"},
        {&columns.observer_distances[k], "topocentric distance"},
        {&columns.phase_angles[k], "phase angle"},
    };
    for (const auto& [column, name] : needed) {
      if (!column->has_value()) {
        return std::unexpected(DetermineError::PhotometricFit{fit::PhotometryError::NonFiniteInput{
            observation.obs_id, text::fill("ephemeris row {} carries no {}", text::integer(k), name)}});
      }
    }
    const observations::ObservationPhotometry& photometry = *observation.photometry;
    // The selection flag goes along because with include_rejected the rows can mix kept and
    // rejected observations. The last field is the index in the caller's arrays, not the row
    // number k.
    rows.push_back(fit::PhotometricRow{photometry.rms_mag, observation.obs_id, photometry.band, photometry.mag,
                                       *columns.heliocentric_distances[k], *columns.observer_distances[k],
                                       *columns.phase_angles[k] * kPassRadiansPerDegree,
                                       state.fit_observations[taken[k]].selected, taken[k]});
  }

  auto fitted = fit::fit_photometric_model(rows, without_mags, prior, settings);
  if (!fitted) return std::unexpected(DetermineError::PhotometricFit{std::move(fitted.error())});
  // The parameters are copied out of the fit before the next statement moves it away, so these two
  // writes can't be swapped.
  state.orbit.photometry()[0] =
      orbits::PhotometricParams{fitted->covariance, fitted->h, fitted->slope1, fitted->slope2, fitted->phot_system};
  state.photometry_fit = std::move(*fitted);
  return {};
}

}  // namespace korvanis::od
