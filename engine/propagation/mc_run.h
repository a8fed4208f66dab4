// The sample runs of Monte Carlo propagation: each drawn sample integrated
// with plain numbers from t0 through the requested epochs, recording its state
// at each, and on to the run end beyond the far one, keeping the close
// approaches it detects on that leg; and the retained re-runs that record
// positions on an epoch grid.
//
// The runs are generic over the integration context (forces::PropagationContext
// in the engine; any IntegrationContext<double> in tests). A run's step control
// comes from the nominal initial position and velocity, so every sample steps
// by the same rules. Samples run as jobs of a worker pool; results come back in
// sample order, so they are the same for every thread count.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/records.h"
#include "integrators/driver.h"
#include "integrators/integration.h"
#include "parallel/pool.h"
#include "propagation/layout.h"
#include "propagation/mc_encounters.h"
#include "propagation/mc_retention.h"

namespace korvanis::propagation {

// The far requested epoch (largest |t - t0|, the later in the list on a tie;
// t0 without epochs) moved one day further from t0.
double monte_carlo_run_end(double t0, std::span<const double> requested);

// The close approaches among a run's events that pass the body filter (none:
// every body; an empty list: no body), in detection order.
std::vector<SampleCloseApproach> sample_close_approaches(std::span<const integrators::PropagationEvent<double>> events,
                                                         const std::optional<std::vector<coords::Origin>>& filter);

// Who a sample run is and how it steps; `integrator` says which detectors the
// run carries (close approaches need their zones).
struct SampleRunSetup {
  integrators::IntegratorConfig integrator;
  std::string orbit_id;
  std::optional<std::string> object_id;
  std::array<double, 6> nominal{};  // the initial state the step control derives from
  double t0 = 0.0;                  // MJD TDB
  std::optional<std::vector<coords::Origin>> body_filter;
};

// The requested epochs of a sample run as the dispatcher splits them (forward
// ascending from t0, backward descending) and the run end a day beyond the far
// one. The leg that goes on to the run end is the one whose close approaches
// are kept, so encounters on the other side of t0 get no statistics.
struct SampleLegs {
  std::vector<double> forward;
  std::vector<double> backward;
  double t_end = 0.0;
};

// One sample from its slots 0-5 (in the context's integration origin): each
// leg is its own run from t0, one step call per epoch (none within 1e-15 of
// the current epoch), the state at each recorded as `to_output(point,
// context)` gives it; the far leg then steps on to the run end. A failure of
// the far leg (set-up, force model, step) fails the sample and drops its
// approaches; a failure of either leg leaves it incomplete, its states kept as
// far as the leg got.
template <class Context, class ToOutput>
SampleRunOutcome run_monte_carlo_sample(Context& context, const SampleRunSetup& setup, const WideVector& sample,
                                        const SampleLegs& legs, ToOutput&& to_output) {
  SampleRunOutcome out;
  out.states.resize(legs.forward.size() + legs.backward.size());
  std::vector<SampleCloseApproach> approaches;
  const auto leg = [&](const std::vector<double>& epochs, std::size_t first, bool to_end) {
    if (epochs.empty() && !to_end) return true;
    auto state = integrators::integrator_state_new<double>(
        setup.integrator, context, setup.orbit_id, setup.object_id,
        {setup.nominal[0], setup.nominal[1], setup.nominal[2]}, {setup.nominal[3], setup.nominal[4], setup.nominal[5]});
    if (!state) return false;
    auto start = integrators::evaluate_force_model<double>(setup.t0, {sample[0], sample[1], sample[2]},
                                                           {sample[3], sample[4], sample[5]}, context);
    if (!start) return false;
    integrators::TrajectoryPoint<double> current = std::move(*start);
    const auto advance = [&](double t) {
      auto run = integrators::step_adaptive(*state, current, context, integrators::StepOptions{}, t);
      if (!run) return false;
      if (to_end) {
        for (auto& a : sample_close_approaches(run->events, setup.body_filter)) approaches.push_back(std::move(a));
      }
      current = std::move(run->point);
      return true;
    };
    for (std::size_t k = 0; k < epochs.size(); ++k) {
      if (!(std::abs(epochs[k] - current.t) < 1e-15) && !advance(epochs[k])) return false;
      out.states[first + k] = to_output(current, context);
    }
    return !to_end || advance(legs.t_end);
  };
  const bool far_forward = legs.t_end >= setup.t0;
  const bool forward = leg(legs.forward, 0, far_forward);
  const bool backward = leg(legs.backward, legs.forward.size(), !far_forward);
  out.succeeded = far_forward ? forward : backward;
  out.complete = forward && backward;
  if (out.succeeded) out.approaches = std::move(approaches);
  return out;
}

// Every sample on `pool`, one job each; `make_context(i)` gives sample i's own
// context (with its drawn parameters), or none when they are refused, which
// fails the sample.
template <class MakeContext, class ToOutput>
std::vector<SampleRunOutcome> run_monte_carlo_samples(parallel::Pool& pool, std::span<const WideVector> samples,
                                                      const SampleRunSetup& setup, const SampleLegs& legs,
                                                      MakeContext&& make_context, ToOutput&& to_output) {
  return pool.map(samples.size(), [&](std::size_t i) -> SampleRunOutcome {
    auto context = make_context(i);
    if (!context) return {};
    return run_monte_carlo_sample(*context, setup, samples[i], legs, to_output);
  });
}

// One retained leg: from the sample's slots 0-5 at t0 through `grid` in order,
// one step call per epoch (none within 1e-15 of the current epoch), recording
// the position that `to_output(point)` gives. A failed step ends the leg with
// the rows so far.
template <class Context, class ToOutput>
std::vector<RetainedRow> run_retained_leg(Context& context, const SampleRunSetup& setup, const WideVector& sample,
                                          std::span<const double> grid, ToOutput&& to_output) {
  std::vector<RetainedRow> rows;
  auto state = integrators::integrator_state_new<double>(
      setup.integrator, context, setup.orbit_id, setup.object_id, {setup.nominal[0], setup.nominal[1], setup.nominal[2]},
      {setup.nominal[3], setup.nominal[4], setup.nominal[5]});
  if (!state) return rows;
  auto point = integrators::evaluate_force_model<double>(setup.t0, {sample[0], sample[1], sample[2]},
                                                         {sample[3], sample[4], sample[5]}, context);
  if (!point) return rows;
  integrators::TrajectoryPoint<double> current = *point;
  for (double t : grid) {
    if (!(std::abs(t - current.t) < 1e-15)) {
      auto run = integrators::step_adaptive(*state, current, context, integrators::StepOptions{}, t);
      if (!run) break;
      current = run->point;
    }
    rows.push_back({t, to_output(current, context)});
  }
  return rows;
}

}  // namespace korvanis::propagation
