/*
 * Scores a candidate orbit against a list of observations. score_candidate has
 * candidate_orbit_table turn the candidate into a one-row table, passes that to the caller's
 * chi-square evaluation and reduces the result with summarise_chi2. An evaluation error travels
 * back as a value, whereas broken preconditions go to fault.
 */
#include "od/candidate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "math/constants.h"
#include "text/fault.h"

namespace korvanis::od {

fit::SolvedCorrections solved_corrections(const fit::ForceParameterValues& values) {
  fit::SolvedCorrections c;
  c.marsden = {values.a1, values.a2, values.a3};
  c.dt = values.dt;
  c.amrat = values.amrat;
  c.thrust = values.thrust;
  return c;
}

orbits::Orbits candidate_orbit_table(const orbits::Orbits& base, const fit::ParamLayout& layout,
                                     const CandidateOrbit& candidate) {
  // Row 0 of the base and the header's covariance are both dereferenced below, so their presence
  // is checked first.
  if (base.empty()) fault("candidate orbit: the base orbit table has no row");
  if (!candidate.header.covariance) fault("candidate orbit: the header carries no covariance");
  return fit::single_orbit_from_solution(candidate.orbit_id, candidate.header, *candidate.header.covariance,
                                         base.non_grav()[0], base.srp()[0], base.thrust()[0], candidate.corrections,
                                         layout);
}

CandidateScore summarise_chi2(std::span<const double> chi2, std::uint64_t width) {
  std::vector<double> finite;
  finite.reserve(chi2.size());
  for (const double v : chi2) {
    // The comparison is false for NaN and for either infinity, so one test filters out all three.
    if (std::fabs(v) <= std::numeric_limits<double>::max()) finite.push_back(v);
  }
  const std::uint64_t non_finite = chi2.size() - finite.size();
  if (finite.empty()) return CandidateScore{math::kInf, math::kInf, non_finite};
  // Sorting serves the median and also fixes the order of summation, so rounding in the sum does
  // not depend on the input order.
  std::sort(finite.begin(), finite.end());
  const std::uint64_t m = finite.size();
  // Negative zero is the exact identity of floating-point addition: it leaves even a sum of
  // negative zeros unchanged.
  double sum = -0.0;
  for (const double v : finite) sum += v;
  // The comparison comes before the subtraction because these are unsigned and would wrap. With
  // width 6, m = 5 gives 4 degrees of freedom, while m = 3 gives the fallback of 1.
  const double dof = 2 * m > width ? static_cast<double>(2 * m - width) : 1.0;
  return CandidateScore{finite[m / 2], sum / dof, non_finite};
}

std::expected<CandidateScore, fit::DetermineError> score_candidate(const orbits::Orbits& base,
                                                                   const fit::ParamLayout& layout,
                                                                   const CandidateOrbit& candidate,
                                                                   std::span<const std::size_t> indices,
                                                                   const ObservationChi2& chi2_of) {
  if (indices.empty()) return CandidateScore{math::kInf, math::kInf, 0};
  // The table is a temporary that lives only until this statement ends, so the evaluation must not
  // keep a reference to it.
  auto chi2 = chi2_of(candidate_orbit_table(base, layout, candidate), indices);
  if (!chi2) return std::unexpected(std::move(chi2.error()));
  if (chi2->size() != indices.size()) fault("score_candidate: the evaluation returned one chi-square per index");
  return summarise_chi2(*chi2, layout.width);
}

}  // namespace korvanis::od
