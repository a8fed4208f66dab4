// Whether a delivered fit's own statistics agree with the uncertainties its
// observations declare.
//
// A covariance is the inverse of the information the declared weights give;
// it is right only when the residuals are what those weights say. Four
// statistics of the fit say otherwise, each tested at a false-alarm
// probability of 1e-3 under the declared weights:
// - the outlier gate rejected more observations near its threshold than the
//   weights make likely (gross errors, far beyond it, do not count), or more
//   than a quarter of the observations it judged;
// - the chi-square of the fitted observations is improbable for its degrees
//   of freedom;
// - a station's residuals hold an offset that the orbit cannot absorb (an
//   unmodelled bias): the score test of a bias of that station, judged
//   against the scatter of the residuals about their own station's mean;
// - a solved station bias lies further from zero than its prior allows.
// Residuals in arcseconds, as the rows carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fit/influence.h"
#include "fit/nuisance.h"
#include "fit/observable_rows.h"
#include "od/fit_observation.h"

namespace korvanis::od {

// Below this probability a statistic contradicts the declared weights.
inline constexpr double kConsistencyFalseAlarm = 1e-3;
// A gate rejection whose chi-square exceeds this is a gross error, which no
// misstatement of the noise explains: it is not counted against the weights.
inline constexpr double kGrossErrorChi2 = 100.0;
// More rejections than this share of the judged observations are too many,
// whatever their chi-squares.
inline constexpr double kMaxRejectedShare = 0.25;

// The score test of one station's bias, at a converged fit without one: the
// offset b = S⁻¹g that one Gauss-Newton step with the bias added would give
// (g = Σ W r over the station's fitted rows, S = Σ W − (Σ W J) (JᵀWJ)⁻¹
// (Σ W J)ᵀ, the bias information left once the orbit has taken its share),
// and its chi-square gᵀS⁻¹g, of two degrees of freedom under the declared
// weights. A bias the orbit can absorb whole leaves S singular: no test.
struct StationOffsetTest {
  std::string obs_code;
  std::uint64_t n_obs = 0;
  double ra_arcsec = 0.0;  // Δα cos δ
  double dec_arcsec = 0.0;
  double chi2 = 0.0;
  bool operator==(const StationOffsetTest&) const = default;
};

// The score test of Marsden's A1..A3 at a state-only fit
// (od/non_grav_score.h): its chi-square, the directions of A it tests, and
// the chi-square's survival probability on them.
struct NonGravScore {
  double chi2 = 0.0;
  std::uint64_t dof = 0;
  double p = 1.0;
  // The chi-square is the drop to the fit with A1..A3 over the same
  // observations (the likelihood ratio), not the score at the state-only
  // solution.
  bool likelihood_ratio = false;
  bool operator==(const NonGravScore&) const = default;
};

// The tests of every station with at least three fitted rows, from the rows
// and residuals of a converged solve (radians) over `selection`, entry k
// being observation selection[k] with weight weights[selection[k]] and
// station stations[selection[k]]. `normal` is the orbit's whole information
// at the solution, JᵀWJ of every measurement the solve fitted: radar rows
// hold the orbit where the optical rows alone would not, and only against
// the information of all of them is the optical gradient that the solution
// leaves a bias's and not the orbit's.
template <std::size_t N>
std::vector<StationOffsetTest> station_offset_tests(const fit::OpticalAssembly<N>& payload,
                                                    const fit::NormalMatrix<N>& normal,
                                                    std::span<const std::size_t> selection,
                                                    std::span<const fit::Weight2> weights,
                                                    std::span<const std::string> stations);

// Whether the outlier gate rejected more than kMaxRejectedShare of the
// observations it judged.
bool rejects_a_large_share(std::span<const FitObservation> rows);

// The probability that at least `k` of independent events with the
// probabilities `p` occur (Poisson binomial upper tail); 1 for k = 0.
double at_least_k_probability(std::span<const double> p, std::uint64_t k);

// One text per statistic that contradicts the declared weights, in the order
// of the list above; none for a fit its weights describe. `fitted` is the
// chi-square and the degrees of freedom of the fit (its statistics);
// `offsets` the station offset tests of the fit; `biases` the solved station
// biases, if any.
std::vector<std::string> weight_consistency_findings(
    std::span<const FitObservation> rows, double fitted_chi2, std::uint64_t fitted_dof,
    std::span<const StationOffsetTest> offsets, const std::optional<std::vector<fit::StationBiasEstimate>>& biases);

}  // namespace korvanis::od
