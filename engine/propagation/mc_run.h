// The sample runs of Monte Carlo propagation: each drawn sample integrated
// once with plain numbers from t0 to the run end, keeping only the close
// approaches it detects, and the retained re-runs that record positions on an
// epoch grid.
//
// The runs are generic over the integration context (forces::PropagationContext
// in the engine; any IntegrationContext<double> in tests). A run's step control
// comes from the nominal initial position and velocity, so every sample steps
// by the same rules. Samples run as jobs of a worker pool; results come back in
// sample order, so they are the same for every thread count.
#pragma once

#include <array>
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

// Who a sample run is and how it steps.
struct SampleRunSetup {
  integrators::IntegratorConfig integrator;
  std::string orbit_id;
  std::optional<std::string> object_id;
  std::array<double, 6> nominal{};  // the initial state the step control derives from
  double t0 = 0.0;                  // MJD TDB
  std::optional<std::vector<coords::Origin>> body_filter;
};

// One sample from its slots 0-5 (in the context's integration origin) straight
// to `t_end`. Any failure (set-up, force model, step) gives a failed outcome.
template <class Context>
SampleRunOutcome run_monte_carlo_sample(Context& context, const SampleRunSetup& setup, const WideVector& sample,
                                        double t_end) {
  integrators::IntegratorConfig config = setup.integrator;
  config.detect_events = true;
  auto state = integrators::integrator_state_new<double>(
      config, context, setup.orbit_id, setup.object_id, {setup.nominal[0], setup.nominal[1], setup.nominal[2]},
      {setup.nominal[3], setup.nominal[4], setup.nominal[5]});
  if (!state) return {};
  auto start = integrators::evaluate_force_model<double>(setup.t0, {sample[0], sample[1], sample[2]},
                                                         {sample[3], sample[4], sample[5]}, context);
  if (!start) return {};
  auto run = integrators::step_adaptive(*state, *start, context, integrators::StepOptions{}, t_end);
  if (!run) return {};
  return {true, sample_close_approaches(run->events, setup.body_filter)};
}

// Every sample on `pool`, one job each; `make_context(i)` gives sample i's own
// context (with its drawn parameters), or none when they are refused, which
// fails the sample.
template <class MakeContext>
std::vector<SampleRunOutcome> run_monte_carlo_samples(parallel::Pool& pool, std::span<const WideVector> samples,
                                                      const SampleRunSetup& setup, double t_end,
                                                      MakeContext&& make_context) {
  return pool.map(samples.size(), [&](std::size_t i) -> SampleRunOutcome {
    auto context = make_context(i);
    if (!context) return {};
    return run_monte_carlo_sample(*context, setup, samples[i], t_end);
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
  integrators::IntegratorConfig config = setup.integrator;
  config.detect_events = true;
  auto state = integrators::integrator_state_new<double>(
      config, context, setup.orbit_id, setup.object_id, {setup.nominal[0], setup.nominal[1], setup.nominal[2]},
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
