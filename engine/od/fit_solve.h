// One damped least-squares solve of an orbit fit, from the determination's
// configuration: the knob check, the observations screened as they enter (an
// optical observation whose weight matrix cannot be factored leaves the fit
// with its reason; a radar measurement that cannot be weighted refuses the
// solve, naming it), then either the damped solve on the propagating
// evaluator or, with station-bias models, the nuisance-block (Schur) solve.
// Radar measurements together with station-bias models are refused: the
// Schur solve forms optical rows only.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "fit/lm_solver.h"
#include "fit/nuisance.h"
#include "fit/observable_rows.h"
#include "kernels/ephemeris_data.h"
#include "od/config.h"
#include "od/fit_evaluator.h"
#include "orbits/orbits.h"

namespace korvanis::od {

template <std::size_t N>
struct FitSolveInputs {
  // Row 0: the Cartesian reference state with its covariance, and the force
  // records the solved parameters move.
  const orbits::Orbits* reference = nullptr;
  fit::ParamLayout layout;  // width N
  OpticalFitInputs optical;
  fit::RadarInputs radar;
  const kernels::EphemerisData* data = nullptr;
  const ODConfig* config = nullptr;
  std::optional<LinearizationSeed> seed;
  fit::ForceParameterValues base;
  const fit::OrbitPrior<N>* prior = nullptr;          // none: no prior
  const fit::NuisanceModels* nuisance = nullptr;     // none or empty: no nuisance block
};

template <std::size_t N>
struct FitSolveOutcome {
  fit::LmSolution<N> solution;
  // The evaluation of the delivered point, one entry per kept optical
  // observation; `kept` gives each one's index among the inputs.
  fit::OpticalAssembly<N> payload;
  std::vector<std::size_t> kept;
  std::vector<fit::ExcludedWeight> excluded;  // ascending input index
  std::optional<std::vector<fit::StationBiasEstimate>> station_biases;
  std::optional<LinearizationSeed> seed;
};

// The message of a fit that brings radar measurements and station-bias models together.
inline constexpr const char* kRadarWithNuisanceText =
    "radar observations with nuisance-block (Schur) fits are not yet supported";

template <std::size_t N>
std::expected<FitSolveOutcome<N>, fit::DetermineError> lm_solve(FitSolveInputs<N> inputs);

}  // namespace korvanis::od
