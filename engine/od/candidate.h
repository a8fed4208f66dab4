// The solutions a fit driver holds side by side, and how it compares them.
//
// A candidate is one solution of the solve together with the weights and
// indices of the observations it was fitted on; the rejection passes take it
// as their first pass instead of solving again. A score reduces the
// chi-squares of a list of observations against a candidate orbit to three
// numbers: their median, their reduced chi-square and how many were not
// finite. The driver counts a candidate whose score fails, or holds a
// non-finite chi-square, as infinitely bad.
//
// The chi-square of an observation against an orbit comes from the driver's
// residual evaluation, bound into an `ObservationChi2`: these operations only
// read the numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "coords/coordinate.h"
#include "fit/errors.h"
#include "fit/fitted_orbit.h"
#include "fit/influence.h"
#include "fit/lm_solver.h"
#include "fit/param_layout.h"
#include "od/fit_solve.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// The chi-square of each listed working observation (by observation index)
// against a one-orbit table, one per index in list order (NaN where none could
// be formed), or the evaluation's error.
using ObservationChi2 = std::function<std::expected<std::vector<double>, fit::DetermineError>(
    const orbits::Orbits& orbit, std::span<const std::size_t> indices)>;

// One solution of a fit with what it was fitted on: `weights[k]` belongs to
// observation `indices[k]`, the order of the solve's inputs.
template <std::size_t N>
struct FitCandidate {
  FitSolveOutcome<N> solution;
  std::vector<fit::Weight2> weights;
  std::vector<std::size_t> indices;
};

template <std::size_t N>
FitCandidate<N> make_fit_candidate(FitSolveOutcome<N> solution, std::vector<fit::Weight2> weights,
                                   std::span<const std::size_t> indices) {
  return FitCandidate<N>{std::move(solution), std::move(weights),
                         std::vector<std::size_t>(indices.begin(), indices.end())};
}

// An orbit to score: the solved Cartesian state at the fit epoch with its 6×6
// covariance, and the solved force-parameter corrections.
struct CandidateOrbit {
  std::string orbit_id;
  coords::Coordinate header;
  fit::SolvedCorrections corrections;
};

fit::SolvedCorrections solved_corrections(const fit::ForceParameterValues& values);

// The candidate of a solution: `reference` (the row the solve started from)
// moved to the solution's state, with its state covariance and parameters.
template <std::size_t N>
CandidateOrbit candidate_orbit_of(std::string orbit_id, const coords::Coordinate& reference,
                                  const fit::LmSolution<N>& solution) {
  CandidateOrbit c{std::move(orbit_id), reference, solved_corrections(solution.parameters)};
  for (std::size_t i = 0; i < 3; ++i) {
    c.header.elements[i] = solution.position[i];
    c.header.elements[3 + i] = solution.velocity[i];
  }
  c.header.covariance = solution.state_covariance;
  return c;
}

// The one-orbit table of a candidate, its corrections applied to the force
// records of `base` row 0 (the rules of `single_orbit_from_solution`; a table
// of one row is never refused).
orbits::Orbits candidate_orbit_table(const orbits::Orbits& base, const fit::ParamLayout& layout,
                                     const CandidateOrbit& candidate);

struct CandidateScore {
  double median_chi2 = 0.0;
  double reduced_chi2 = 0.0;
  std::uint64_t non_finite_count = 0;
  bool operator==(const CandidateScore&) const = default;
};

// The score of evaluated chi-squares at solved width `width`: the finite ones
// (m of them) sorted ascending; the median is the one at ⌊m/2⌋ (the upper
// middle value for even m); the reduced chi-square is their ascending sum over
// 2m − width, or over 1 when 2m ≤ width. No finite value: (+∞, +∞, count).
CandidateScore summarise_chi2(std::span<const double> chi2, std::uint64_t width);

// Scores `candidate` on the listed observations. An empty list scores
// (+∞, +∞, 0) without building or evaluating anything. The evaluation's error
// is returned unchanged.
std::expected<CandidateScore, fit::DetermineError> score_candidate(const orbits::Orbits& base,
                                                                   const fit::ParamLayout& layout,
                                                                   const CandidateOrbit& candidate,
                                                                   std::span<const std::size_t> indices,
                                                                   const ObservationChi2& chi2_of);

}  // namespace korvanis::od
