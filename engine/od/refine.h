// Refining an orbit the caller already holds, against its declared
// uncertainty.
//
// The orbit's declared covariance blocks (the 6×6 state covariance, the
// Marsden 3×3, the DT and AMRAT variances, one 3×3 per thrust correction, and
// any cross terms between them) are the prior of the solve: the prior
// precision of the solved parameters is centred on the orbit as given, so the
// refine pulls the orbit only as far as the observations outweigh what it
// already knew. Parameters the request only "considers" are not estimated;
// their prior uncertainty inflates the delivered covariance (consider
// analysis, Bierman, "Factorization Methods for Discrete Sequential
// Estimation", 1977, ch. VIII).
//
// Two ways to the prior: without cross terms and considered parameters each
// block is inverted on its own (block-diagonal precision); otherwise the
// declared blocks are assembled into the orbit's 17×17 joint covariance and
// the solved rows and columns of that joint are inverted together.
//
// The refine is written once over the solved width N (6, 7, 9 to 17) and
// instantiated for each in refine.cpp; `refine_orbit_n17` is the widest. A
// width that differs from the layout the request implies is an internal fault.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "coords/observer.h"
#include "fit/covariance.h"
#include "fit/errors.h"
#include "fit/lm_solver.h"
#include "fit/observable_rows.h"
#include "fit/param_layout.h"
#include "kernels/ephemeris_data.h"
#include "observations/records.h"
#include "od/config.h"
#include "od/result.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// Everything is borrowed for the call. `orbit` holds one Cartesian row with a
// 6×6 covariance; every observation is optical and has its observer at the
// same index (radar measurements travel only in `radar`, with their working
// observations at the same index in `radar_observations`).
struct RefineArguments {
  const orbits::Orbits* orbit = nullptr;
  std::span<const observations::WorkingObservation> observations;
  std::span<const coords::ObserverState> observers;
  const kernels::EphemerisData* data = nullptr;
  const ODConfig* config = nullptr;
  const observations::WeightingConfig* weighting = nullptr;
  const fit::RadarInputs* radar = nullptr;  // none: no radar measurements
  std::span<const observations::WorkingObservation> radar_observations;
};

// The prior of one refine and what building it noticed.
template <std::size_t N>
struct RefinePrior {
  fit::OrbitPrior<N> prior;
  bool joint_path = false;  // the solved block came out of the assembled joint
  // One text per unidentifiable solved column whose prior cross terms were dropped.
  std::vector<std::string> warnings;
};

// The prior of `layout` (width N, its unidentifiable mask already set) for
// row 0 of `orbit`. Errors: `PriorConstruction` (a singular block, a variance
// that is not finite and positive, a joint the engine refuses or that cannot
// be inverted), `DTPriorMissing`, `AMRATPriorMissing`, `ThrustParamsMissing`,
// `SolverContractViolation` (a slot without a wide column).
template <std::size_t N>
std::expected<RefinePrior<N>, fit::DetermineError> build_refine_prior(const orbits::Orbits& orbit,
                                                                      const fit::ParamLayout& layout);

// The delivered covariance of a refine without nuisance models: the inverse of
// (symmetric normal matrix + prior precision), inflated by the considered
// parameters through `cross` (JᵀWE), then made exactly symmetric. A
// non-invertible posterior normal matrix is `SingularNormalMatrix`.
template <std::size_t N>
std::expected<fit::ConsideredCovariance<N>, fit::DetermineError> refine_posterior_covariance(
    const fit::NormalMatrix<N>& normal, const fit::ConsiderBlock<N>& cross, const fit::OrbitPrior<N>& prior);

// Row 0 of `orbit` moved to the solved state, with the solved increments
// added to its declared force records (Marsden A1–A3 and DT, area-to-mass
// ratio, thrust Δv). A solved area-to-mass ratio that ends not finite or not
// positive is `AMRATNotPhysical`.
std::expected<orbits::Orbits, fit::DetermineError> refined_orbit(const orbits::Orbits& orbit,
                                                                 const fit::ParamLayout& layout,
                                                                 const std::array<double, 3>& position,
                                                                 const std::array<double, 3>& velocity,
                                                                 const fit::ForceParameterValues& increments);

// The residual rows are those of the delivered orbit: its evaluation against
// every optical observation (with the influence each had in the solve), then
// one row per radar measurement.
template <std::size_t N>
std::expected<ODResult, fit::DetermineError> refine_orbit(const RefineArguments& inputs);

std::expected<ODResult, fit::DetermineError> refine_orbit_n17(const RefineArguments& inputs);

}  // namespace korvanis::od
