// The Monte Carlo path of the dispatcher: the nominal orbit with plain numbers
// for the state rows and events, then `n_samples` draws of the state and the
// solved parameters, each integrated through the requested epochs and on to a
// day past the far one. The samples' states at each epoch give the row's
// covariance (their sample covariance), their close approaches the impact
// probabilities; optionally some samples are re-run and kept as trajectories.
//
// Each sample runs on its own context built from the orbit's parameters as they
// were at the start, with the sample's parameter values written in; the job's
// own context is left as the nominal run leaves it. Samples are jobs of a pool
// of the request's thread count, run in blocks whose states are folded into
// the moments in sample order before the next block starts (memory stays
// bounded by the block), so the result does not depend on the thread count.
#include <algorithm>
#include <cmath>
#include <optional>

#include "parallel/pool.h"
#include "propagation/epoch_output.h"
#include "propagation/mc_encounters.h"
#include "propagation/mc_retention.h"
#include "propagation/mc_run.h"
#include "propagation/mc_sampling.h"
#include "propagation/sample_moments.h"
#include "propagation/uncertainty.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::propagation {
namespace {

// The sample's own context, or the refusal of its parameters.
std::expected<std::optional<forces::PropagationContext>, PropagationError> sample_context(
    const forces::PropagationContext& start, const OrbitRun& run, const WideVector& sample,
    const std::string& label) {
  forces::OrbitParams params = start.params();
  auto applied = apply_wide_sample(params, run.layout, sample, run.orbit_id, label, MonteCarloMode{});
  if (!applied) return std::unexpected(std::move(applied.error()));
  auto context = forces::PropagationContext::create(start.system(), std::move(params));
  if (!context) return std::optional<forces::PropagationContext>{};
  return std::optional<forces::PropagationContext>(std::move(*context));
}

// The states one block of samples may hold at once: about 32 MiB.
constexpr std::size_t kBlockStateBudget = std::size_t{1} << 22;  // doubles

std::size_t sample_block(std::size_t epochs) {
  return std::max<std::size_t>(16, kBlockStateBudget / (6 * std::max<std::size_t>(epochs, 1)));
}

// Row k's place in the requested list (forward list, then backward list). The
// rows are that list in order, cut short where a stop condition fired.
std::vector<std::size_t> row_slots(const std::vector<EpochOutputRow>& rows, std::span<const double> requested) {
  std::vector<std::size_t> slots;
  std::size_t next = 0;
  for (const EpochOutputRow& row : rows) {
    const double t = row.state.epoch.mjd;
    while (next < requested.size() && !(requested[next] == t)) ++next;
    if (next == requested.size()) fault("Monte Carlo rows follow the requested epochs");
    slots.push_back(next++);
  }
  return slots;
}

}  // namespace

PathResult run_monte_carlo(OrbitRun& run, const MonteCarlo& method, OrbitPropagationResult& out) {
  const forces::PropagationContext start = run.context;  // before the nominal run moves its origin

  // Nominal run: state rows, chain rows (no partials), events and periapses.
  const std::size_t kept_warnings = out.warnings.size();
  if (auto nominal = run_plain(run, out); !nominal) return nominal;
  // The integrator warnings of this method's runs are not kept; events the
  // nominal run could not assess are.
  out.warnings.erase(std::remove_if(out.warnings.begin() + static_cast<std::ptrdiff_t>(kept_warnings),
                                    out.warnings.end(),
                                    [](const PropagationWarning& w) {
                                      return !std::holds_alternative<PropagationWarning::EventBodyUnassessed>(w.value);
                                    }),
                     out.warnings.end());
  out.initial_covariance = *run.p0;
  out.method_tags.assign(out.rows.size(), kTagMonteCarlo);
  std::vector<integrators::PeriapsisRecord> nominal_approaches;
  for (const PropagationRecord& r : out.periapses)
    if (const auto* p = std::get_if<integrators::PeriapsisRecord>(&r)) nominal_approaches.push_back(*p);

  JointMatrix joint{};
  if (run.joint) {
    joint = *run.joint;
  } else {
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) joint[i * kMaxWide + j] = (*run.p0)[i * 6 + j];
  }
  auto plan = build_sampling_factor(run.layout, *run.p0, joint, run.orbit_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!plan->factor) {
    out.warnings.push_back(PropagationWarning::MonteCarloCovarianceNotSampled{run.orbit_id, plan->unsampled_reason});
    return {};
  }
  const WideVector mean = nominal_wide_vector(run.initial.elements, run.layout, start.params());
  const std::uint64_t seed = method.seed ? *method.seed : entropy_seed();
  const std::vector<WideVector> samples = draw_samples(*plan->factor, mean, method.n_samples, seed);

  std::vector<double> requested = run.forward;
  requested.insert(requested.end(), run.backward.begin(), run.backward.end());
  const SampleLegs legs{run.forward, run.backward, monte_carlo_run_end(run.t0, requested)};

  // Parameter refusals end the orbit, the first in sample order deciding; the
  // contexts themselves are built inside the jobs, one live per thread.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    forces::OrbitParams params = start.params();
    auto applied = apply_wide_sample(params, run.layout, samples[i], run.orbit_id,
                                     text::fill("Monte Carlo sample {}", text::integer(i)), MonteCarloMode{});
    if (!applied) return std::unexpected(std::move(applied.error()));
  }

  SampleRunSetup setup;
  setup.integrator = integrator_config(run.config);
  setup.integrator.detect_events = events_requested(run.config.events);
  setup.integrator.detect_close_approaches = run.config.events.close_approaches;
  setup.integrator.close_approach_bodies = run.config.events.body_filter;
  setup.integrator.excluded_perturbers = run.config.excluded_perturbers;
  setup.orbit_id = run.orbit_id;
  setup.object_id = run.object_id;
  setup.nominal = run.initial.elements;
  setup.t0 = run.t0;
  setup.body_filter = run.config.events.body_filter;
  // The state made barycentric, as the nominal rows are.
  const auto state_at = [&](const integrators::TrajectoryPoint<double>& p, const forces::PropagationContext& c) {
    EpochState st{time::Epoch::tdb(p.t), coords::Origin::SolarSystemBarycenter, {}, run.initial.frame};
    for (int k = 0; k < 3; ++k) {
      st.elements[k] = p.x[k];
      st.elements[3 + k] = p.v[k];
    }
    shift_state_origin(st, c);
    return st.elements;
  };

  // The samples share the threads the request allows (the process-wide pool
  // when it names no count).
  auto pool = parallel::bounded_batch_pool(run.config.num_threads, samples.size());
  if (!pool) return std::unexpected(PropagationError::ThreadPool{pool.error()});
  std::vector<SampleRunOutcome> outcomes;
  outcomes.reserve(samples.size());
  SampleMoments moments(requested.size());
  const std::size_t block = sample_block(requested.size());
  for (std::size_t first = 0; first < samples.size(); first += block) {
    const std::size_t count = std::min(block, samples.size() - first);
    std::vector<SampleRunOutcome> part = pool->get().map(count, [&](std::size_t j) -> SampleRunOutcome {
      const std::size_t i = first + j;
      auto context = sample_context(start, run, samples[i], "Monte Carlo sample");
      if (!context || !*context) return {};
      return run_monte_carlo_sample(**context, setup, samples[i], legs, state_at);
    });
    for (SampleRunOutcome& o : part) {
      // A sample that hit a body has no state beyond the hit on that side of t0.
      const SampleSummary hits = summarize_sample(o.approaches, run.t0);
      for (std::size_t k = 0; k < o.states.size(); ++k) {
        if (!o.states[k]) continue;
        const double t = requested[k];
        if (hits.impacted && (t >= run.t0) == (hits.impact_epoch >= run.t0) &&
            std::abs(t - run.t0) > std::abs(hits.impact_epoch - run.t0))
          continue;
        moments.add(k, *o.states[k]);
      }
      o.states = {};
      outcomes.push_back(std::move(o));
    }
  }
  const std::vector<std::size_t> slots = row_slots(out.rows, requested);
  for (std::size_t k = 0; k < out.rows.size(); ++k) out.rows[k].covariance = moments.covariance(slots[k]);
  out.monte_carlo_seed = seed;

  for (auto& impact : monte_carlo_encounter_statistics(nominal_approaches, outcomes, run.orbit_id, run.object_id))
    out.possible_impacts.push_back(std::move(impact));
  // Failed samples are in no estimate; when all of them fail there is none. A
  // sample that failed on its way to any requested epoch is counted too: the
  // covariances there lack it.
  const auto failed = static_cast<std::uint64_t>(std::count_if(
      outcomes.begin(), outcomes.end(), [](const SampleRunOutcome& o) { return !o.succeeded || !o.complete; }));
  if (failed > 0) {
    out.warnings.push_back(PropagationWarning::MonteCarloSamplesFailed{run.orbit_id, failed, outcomes.size()});
  }

  if (run.config.sample_retention) {
    const RetainedLegRunner leg = [&](std::size_t, const WideVector& sample, std::span<const double> grid)
        -> std::expected<std::vector<RetainedRow>, PropagationError> {
      auto context = sample_context(start, run, sample, "retained Monte Carlo sample");
      if (!context) return std::unexpected(std::move(context.error()));
      if (!*context) return std::vector<RetainedRow>{};
      const auto to_output = [&](const integrators::TrajectoryPoint<double>& p, forces::PropagationContext& c) {
        const std::array<double, 6> x = state_at(p, c);
        return std::array<double, 3>{x[0], x[1], x[2]};
      };
      return run_retained_leg(**context, setup, sample, grid, to_output);
    };
    auto set = retain_monte_carlo_samples(samples, outcomes, run.t0, requested, *run.config.sample_retention,
                                          run.orbit_id, method.seed, leg);
    if (!set) return std::unexpected(std::move(set.error()));
    out.retained_samples = std::move(*set);
  }
  return {};
}

}  // namespace korvanis::propagation
