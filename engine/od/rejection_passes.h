// A fit with outlier-rejection passes: solve on the observations in the fit,
// judge them with the configured gate, take back excluded ones that fit again,
// and solve again, until a gate changes nothing.
//
// Only optical observations are judged; radar measurements enter every solve
// unchanged. A pass solves (or takes the caller's previous candidate when it
// was fitted on the very same selection), forms each observation's influence
// on the 6×6 state block, evaluates the chi-square of the excluded
// observations against the solution's orbit, weighed by their residual's
// covariance (the measurement's plus the fit's prediction of it, so that
// observations the fit predicts loosely can return), and then runs one gate, which
// rewrites the caller's inclusion mask (one byte per working observation,
// 1 = in the fit).
//
// Every run ends: after `max_passes` + 1 passes, after at most
// `kMaxRejectionPasses` whatever the setting, and as soon as a gate leaves a
// mask the run has already held, so a gate that would flip observations in
// and out forever (an ADAPTIVE cap below its base, say) stops on its first
// repetition.
//
// Observations whose weight the solve refuses are fitted on by none of the
// passes and judged by no gate; they stay in the mask as the caller set them
// (the solution lists them as `excluded`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "fit/errors.h"
#include "fit/influence.h"
#include "fit/lm_solver.h"
#include "fit/nuisance.h"
#include "fit/observable_rows.h"
#include "fit/param_layout.h"
#include "fit/rejection.h"
#include "kernels/ephemeris_data.h"
#include "od/candidate.h"
#include "od/config.h"
#include "od/fit_evaluator.h"
#include "od/fit_solve.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// No run makes more passes than this, whatever its `max_passes`.
inline constexpr std::uint64_t kMaxRejectionPasses = 100;

// The gate of a run; none runs a single solve and judges nothing.
struct RejectionSettings {
  std::optional<RejectionKind> scheme;
  std::uint64_t max_passes = 4;
};

// The rejected observations of a run, by observation index; a kept
// observation has no entry. Nothing depends on its iteration order.
using RejectionMap = std::unordered_map<std::size_t, fit::RejectionDecision>;

// What every pass of a run works with. `orbit` row 0 gives the orbit id, the
// fit epoch, frame and origin, and the force records the solved corrections
// move; `observations` holds every working optical observation by index;
// `chi2_of` gives the chi-square with which each excluded observation asks to
// return to a pass's fit (returning_chi2_of: weighed by its residual's
// covariance, the measurement's plus the fit's prediction of it), from the
// pass's orbit with the fit's state covariance.
template <std::size_t N>
struct RejectionFitContext {
  const orbits::Orbits* orbit = nullptr;
  fit::ParamLayout layout;  // width N
  const OpticalFitInputs* observations = nullptr;
  const fit::RadarInputs* radar = nullptr;  // none: no radar measurement
  const kernels::EphemerisData* data = nullptr;
  const ODConfig* config = nullptr;
  const fit::NuisanceModels* nuisance = nullptr;  // none or empty: no nuisance block
  RejectionSettings rejection;
  ObservationChi2 chi2_of;
};

// The solver's warm state, read by every solve and overwritten whenever a
// solve returns a solution: the Cartesian state at the fit epoch with its 6×6
// covariance, the solved force-parameter corrections, the seed slot, the
// observation indices the last solve was fitted on and its station biases.
struct WarmStart {
  coords::Coordinate state;
  fit::ForceParameterValues parameters;
  std::optional<LinearizationSeed> seed;
  std::vector<std::size_t> selection;
  std::optional<std::vector<fit::StationBiasEstimate>> station_biases;
};

template <std::size_t N>
struct RejectionFitResult {
  FitSolveOutcome<N> solution;  // of the last recorded pass
  std::vector<fit::ObservationInfluence> influence;  // one per `selection` entry
  std::vector<fit::RejectionDecision> decisions;      // empty without a gate
  std::vector<std::size_t> decision_indices;          // the observation of each decision
  std::vector<std::size_t> selection;                 // what `solution` was fitted on
  RejectionMap rejected;
  std::uint64_t passes = 0;
  bool decisions_cover_run_list = false;  // the last recorded pass was CMC2003
};

// Runs the passes over the observations of `run_list` (whose order fixes the
// order of every selection and decision list). `mask` is read at the start of
// every pass and rewritten by every gate; `warm` follows every solve;
// `previous` is used at most once, at the first pass. Errors: fewer than
// three observations in the fit at the start of a pass (`NoValidObservations`),
// a singular 6×6 information matrix (`SingularNormalMatrix`), a solve that
// does not converge (`NotConverged`), and the errors of the solve and of the
// excluded observations' evaluation unchanged.
template <std::size_t N>
std::expected<RejectionFitResult<N>, fit::DetermineError> fit_with_rejection(const RejectionFitContext<N>& context,
                                                                            std::span<const std::size_t> run_list,
                                                                            std::vector<std::uint8_t>& mask,
                                                                            WarmStart& warm,
                                                                            std::optional<FitCandidate<N>> previous);

// The `NotConverged` error of a solution that did not converge, fitted on
// `n_optical` optical observations beside `n_radar` radar measurements, from
// the `reference` row its solve started from (for the epoch, frame and
// origin). With `with_stalled` it carries the stalled fit: the state and its
// covariance, the cost over max(2n + k − N, 1), the finite optical
// chi-squares over max(2n − N, 1), and the radar chi-square over k when there
// are radar measurements.
template <std::size_t N>
fit::DetermineError not_converged_error(const FitSolveOutcome<N>& outcome, const coords::Coordinate& reference,
                                        std::size_t n_optical, std::size_t n_radar, bool with_stalled);

// Removes from `running` every observation now in the fit (mask byte 1), then
// inserts every entry of `pass` over it. An entry beyond the mask is an
// internal fault.
void merge_rejection_decisions(RejectionMap& running, RejectionMap pass, std::span<const std::uint8_t> mask);

// When a run stops: after pass p when p reaches `max_passes` or the pass cap,
// or when the gate of pass p left a mask (over the run list) that the run held
// before, its starting mask included.
class PassLimit {
 public:
  PassLimit(std::uint64_t max_passes, std::vector<std::uint8_t> start);
  bool stop_after(std::uint64_t pass, std::vector<std::uint8_t> mask);

 private:
  std::uint64_t last_pass_;
  std::vector<std::vector<std::uint8_t>> seen_;
};

}  // namespace korvanis::od
