// The evaluation source of a real orbit fit: residuals and partials of the
// fit's observations at any parameter point, by one propagation of the trial
// orbit or, for cheap trial steps, served from the linearisation that the last
// committed propagation froze.
//
// An exact evaluation builds the trial orbit (reference + x, force parameters
// moved by their solved columns), propagates one shared trajectory over every
// optical and radar request, solves each request's light time on it and reads
// the differentiable observable there; the rows are then whitened (optical by
// the square-root information of each weight, radar by 1/σ). With
// `serve_trial_steps` each exact evaluation also freezes a linear observable
// cache; once committed, a trial within the cache's validity radius, and while
// the cache's gate (the share of the achievable cost reduction its truncation
// allowance would eat at the radius) is below `serve_gate_fraction`, is served
// as frozen value + frozen Jacobian · offset, with a truncation allowance
// t·k·|δ|² on its whitened residuals. When an exact evaluation later lands on
// a served point and the two chi-squares differ by more than that allowance,
// the curvature multiplier k rises and the next trial is exact.
//
// The solved point x is a deviation from the reference orbit; the first
// propagation's span is kept and every later one integrates over it, so that
// all evaluations of one solve share their integration interval.
//
// One evaluator serves one solve on the calling thread. Epochs MJD TDB, AU,
// AU/day, radians; the fit integrates in the configuration's frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coords/observation_geometry.h"
#include "ephemerides/radar.h"
#include "ephemerides/request.h"
#include "fit/fitted_orbit.h"
#include "fit/linearisation.h"
#include "fit/lm_solver.h"
#include "fit/observable_rows.h"
#include "forces/system.h"
#include "integrators/dense_trajectory.h"
#include "kernels/ephemeris_data.h"
#include "od/config.h"
#include "orbits/orbits.h"
#include "propagation/linear_observable_cache.h"

namespace korvanis::od {

// The ephemeris request of a fit's evaluations: the settings' tier, frame,
// divisor, tolerance, excluded perturbers and light-time iterations, FirstOrder
// uncertainty, no events or diagnostics.
ephemerides::EphemerisConfig fit_ephemeris_config(const ODPropagationSettings& settings);

// The radar measurements of a fit as the generators take them: both stations
// by code.
std::vector<ephemerides::RadarRequest> radar_requests_of(const fit::RadarInputs& radar);

// The optical observations of one fit, in fit order: the observer request
// (epoch and barycentric ICRF station state), the observed angles and the 2×2
// weight matrix (row-major, rad⁻²).
struct OpticalFitInputs {
  std::vector<ephemerides::ObserverRequest> observers;
  std::vector<double> ra;   // rad
  std::vector<double> dec;  // rad
  std::vector<fit::Weight2> weights;
};

// A frozen linearisation an earlier solve of the same object hands to the
// next one. The evaluator only keeps or drops it; `emptied` marks one that
// holds nothing.
struct LinearizationSeed {
  std::array<double, 3> reference_position{};  // AU
  bool emptied = false;
  std::vector<fit::ObservablePrediction> rows;
};

// Whether a seed made at `seed_position` still belongs to a fit whose
// reference lies at `position` with 6×6 covariance `c` (row-major): closer
// than 0.001 AU, or closer than 1% of the position sigma √(C00 + C11 + C22).
bool keep_linearization_seed(const std::array<double, 3>& seed_position, const std::array<double, 3>& position,
                             const std::array<double, 36>& c);

// What one evaluation produced, exact or served.
template <std::size_t N>
struct StagedEvaluation {
  fit::WhitenedRows<N> rows;
  fit::OpticalAssembly<N> payload;
  fit::ConsiderBlock<N> cross{};  // optical and radar Jᵀ·W·E
  // Per optical observation: RA rate × cos δ_pred and Dec rate (rad/day),
  // NaN without rates.
  std::vector<std::array<double, 2>> optical_rates;
  // Exact only: the geometry of every request, optical then radar.
  std::optional<std::vector<integrators::ObservationRequest>> geometries;
  std::optional<propagation::LinearObservableCache> cache;  // newly frozen
  math::Vector<N> x{};
  double gate = 0.0;
  double allowance = 0.0;
  double step_norm = 0.0;  // served: |offset from the cache reference|; exact: NaN
  fit::SolvedCorrections parameters;
  bool served = false;
};

// Everything an evaluator is built from. `reference` is the one-orbit table
// of the fit (row 0 Cartesian with its covariance), held for the evaluator's
// life; `factors` hold one square-root information factor per optical
// observation (the caller screens the weights first); `radar` is checked by
// the caller (fit::check_radar_inputs).
template <std::size_t N>
struct EvaluatorSetup {
  const orbits::Orbits* reference = nullptr;
  fit::ParamLayout layout;
  OpticalFitInputs optical;
  std::vector<fit::SquareRootInformation> factors;
  fit::RadarInputs radar;
  const kernels::EphemerisData* data = nullptr;
  ODPropagationSettings settings;
  LinearCachePolicy policy;
  std::optional<LinearizationSeed> seed;
  // The determination's pre-built force model: every evaluation integrates
  // with it when it was built over `data` at its current generation for the
  // settings' tier, frame and divisor; otherwise the evaluator builds its own
  // once.
  std::shared_ptr<const forces::BuiltSystemCore> prebuilt;
};

template <std::size_t N>
class FitEvaluator final : public fit::EvaluationSource<N> {
  using Vec = math::Vector<N>;

 public:
  explicit FitEvaluator(EvaluatorSetup<N> setup);

  std::expected<fit::FitAssembly<N>, fit::AssemblyError> assemble_at(const Vec& x) override;
  bool last_assembly_served() const override { return last_served_; }
  std::expected<fit::StagedTrial, fit::DetermineError> stage_trial(const Vec& x) override;
  bool holds_staged() const override { return staged_.has_value(); }
  void discard_staged() override;
  void on_step_accepted(const Vec& x) override;
  bool has_committed_payload() const override { return committed_payload_.has_value(); }
  std::vector<double> committed_optical_chi2() const override;
  fit::ConsiderBlock<N> committed_considered() const override { return committed_cross_; }
  // Width 6 only: the second derivatives of the whitened residuals along v at
  // x, for the solver's geodesic acceleration. One second-order propagation of
  // the trial orbit over the fit's span with the fit's force model, observed at
  // the committed geometries with the same light-time expansion as the exact
  // evaluation. None while fewer than two exact trials have been discarded since
  // the last accepted step, before the first committed exact evaluation, without
  // a force model or with one that no longer fits the data or the settings, and
  // whenever a step of the computation fails.
  std::optional<std::vector<double>> second_directional_derivative(const Vec& x, const Vec& v) override;

  // The exact evaluation at x, staged (an evaluation of the nuisance-block
  // solve, which stages and commits every point it visits).
  std::expected<const StagedEvaluation<N>*, fit::DetermineError> evaluate_exact(const Vec& x);

  const std::optional<fit::OpticalAssembly<N>>& committed_payload() const { return committed_payload_; }
  std::optional<fit::OpticalAssembly<N>> take_committed_payload() { return std::move(committed_payload_); }
  // The seed, unless it was dropped or emptied.
  std::optional<LinearizationSeed> take_seed();
  const OpticalFitInputs& optical() const { return setup_.optical; }
  std::uint64_t accepted_moves() const { return accepted_moves_; }
  std::uint64_t discarded_exact_trials() const { return discarded_exact_; }
  const fit::LinearisationState& linearisation() const { return lin_; }
  // The force model of every evaluation: the reused pre-built one, or the
  // evaluator's own; none when that build failed (each exact evaluation then
  // fails with the build's error).
  const std::shared_ptr<const forces::BuiltSystemCore>& force_model() const { return force_model_; }

 private:
  enum class Mode : std::uint8_t { Trial = 0, KeepAny = 1, ExactOnly = 2 };

  std::expected<void, fit::DetermineError> stage(const Vec& x, Mode mode);
  // Served evaluation at x: nothing when the cache refuses the offset as
  // beyond its radius (the caller goes exact).
  std::expected<bool, fit::DetermineError> try_serve(const Vec& x);
  std::expected<void, fit::DetermineError> exact(const Vec& x);
  std::expected<double, fit::DetermineError> radius();
  // Rows, payload and considered cross block of the predictions.
  std::expected<void, fit::DetermineError> assemble_rows(std::vector<fit::ObservablePrediction> predictions,
                                                         StagedEvaluation<N>& out) const;

  EvaluatorSetup<N> setup_;
  fit::SolveColumnMap map_;
  std::vector<ephemerides::RadarRequest> radar_requests_;
  fit::TrialOrbitBasis basis_;
  ephemerides::EphemerisConfig ephemeris_;
  std::shared_ptr<const forces::BuiltSystemCore> force_model_;
  std::string force_model_error_;  // the failed build's text when there is no force model

  fit::LinearisationState lin_;
  bool last_served_ = false;
  struct PendingServed {
    Vec x{};
    double chi2 = 0.0;
    double allowance = 0.0;
    double step_norm = 0.0;
  };
  std::optional<PendingServed> pending_served_;

  std::optional<Vec> committed_x_;
  std::optional<std::vector<integrators::ObservationRequest>> committed_geometries_;
  std::optional<propagation::LinearObservableCache> committed_cache_;
  Vec cache_reference_{};
  double committed_gate_ = 0.0;
  std::optional<fit::OpticalAssembly<N>> committed_payload_;
  fit::ConsiderBlock<N> committed_cross_{};

  std::optional<StagedEvaluation<N>> staged_;
  std::uint64_t discarded_exact_ = 0;
  std::uint64_t accepted_moves_ = 0;
  std::optional<coords::PropagationSpan> span_;
};

}  // namespace korvanis::od
