/*
 * Propagates one orbit once, evaluates each request against that run, and fills two parallel
 * products: the ephemeris columns and the batch a fit keeps. generate_optical_with_cache does the
 * work; the context and planning entries only obtain or check a force system before calling it.
 * Evaluation may be spread over a pool, but rows are appended by one loop in request order, which
 * keeps the lists of the batch aligned. select_ephemeris_rows later picks entries from such a
 * batch by index.
 */
#include "ephemerides/optical.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "ephemerides/orbit_ephemeris.h"
#include "parallel/pool.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::ephemerides {

namespace {

// Per-request work is spread only from this many requests on, and at least
// this many per worker.
constexpr std::size_t kParallelMinRequests = 64;
// With 2 workers the threshold is max(32, 64) = 64 requests; with 8 it is max(128, 64) = 128.
constexpr std::size_t kParallelRequestsPerWorker = 16;

std::optional<TrajectoryJets> trajectory_jets(const propagation::DenseCache& cache) {
  return std::visit(
      [](const auto& trajectory) -> std::optional<TrajectoryJets> {
        if constexpr (std::is_same_v<std::decay_t<decltype(trajectory)>, std::monostate>) {
          return std::nullopt;
        } else {
          const auto jets = trajectory->jets_from_partials();
          TrajectoryJets out;
          // The new arrays start zeroed, so slots past a shorter gradient stay zero. A gradient
          // must not be longer than the 17 slots, as the copy below does not check.
          out.partials.resize(jets.size());
          for (std::size_t i = 0; i < jets.size(); ++i) {
            const auto grad = jets[i].grad();
            std::copy(grad.begin(), grad.end(), out.partials[i].begin());
          }
          return out;
        }
      },
      cache.trajectory);
}

}  // namespace

std::expected<OpticalObservables, ObservableError> generate_optical_with_cache(
    const orbits::Orbits& orbits, std::span<const ObserverRequest> requests, const forces::DynamicalSystem& system,
    const EphemerisConfig& config) {
  if (orbits.size() != 1) {
    fault(
        text::fill("generate_optical_with_cache requires exactly one input orbit (got {}); use generate_optical "
                   "for batch calls",
                   text::integer(orbits.size())));
  }
  auto propagated = propagate_for_requests(orbits, 0, requests, system, config);
  if (!propagated) return std::unexpected(std::move(propagated.error()));
  OpticalObservables out;
  OpticalObservableBatch& batch = out.batch;
  batch.orbit_id = orbits.ids()[0];
  batch.object_id = orbits.object_ids()[0];
  batch.config_frame = config.propagation.frame;
  batch.orbit_frame = orbits.coordinates()[0].frame;
  EphemerisColumns columns;
  // An empty optional is not a failure: the batch then keeps its ids and frames with no rows, and
  // an empty result is assembled.
  if (*propagated) {
    const PropagatedOrbit& orbit = **propagated;
    batch.jets = trajectory_jets(*orbit.result.dense_cache);
    // The run is expected to return a state for each end of its span; fewer than two means it
    // stopped early, so no request is evaluated against it.
    if (orbit.result.states.size() < 2) {
      return std::unexpected(ObservableError::Propagation{propagation::PropagationError::NotImplemented{text::fill(
          "propagation returned {} states but {} epochs were requested (propagation may have terminated early due "
          "to a stop event or epoch limit)",
          text::integer(orbit.result.states.size()), text::integer(2))}});
    }
    const std::size_t n = requests.size();
    columns.reserve(n);
    batch.rows.reserve(n);
    batch.transition_blocks.reserve(n);
    batch.state_partials.reserve(n);
    batch.light_times.reserve(n);
    columns.push_propagation_warnings(orbit.result.warnings);
    // May run on several threads at once, so it only reads what it captures and hands its outcome
    // back by value.
    auto evaluate = [&](std::size_t i) { return evaluate_request(orbit, requests[i], config, system, true); };
    using Evaluated = std::expected<RequestEvaluation, ObservableError>;
    std::vector<Evaluated> evaluated;
    const std::uint64_t threads = config.propagation.num_threads;
    // A configured count of zero means the process-wide pool, whose size is used for the
    // threshold.
    const std::size_t workers = threads != 0 ? threads : parallel::global_pool().thread_count();
    if (workers > 1 && n >= std::max(kParallelRequestsPerWorker * workers, kParallelMinRequests)) {
      auto pool = parallel::bounded_batch_pool(threads, n);
      if (!pool) return std::unexpected(ObservableError::ThreadPool{std::move(pool.error())});
      evaluated = pool->get().map(n, evaluate);
    }
    const auto& photometry = orbits.photometry()[0];
    for (std::size_t i = 0; i < n; ++i) {
      // An empty list means the requests were not spread, so each is evaluated here and the loop
      // stops at the first failure. With a pool, the error returned is likewise that of the lowest
      // failing request.
      Evaluated e = evaluated.empty() ? evaluate(i) : std::move(evaluated[i]);
      if (!e) return std::unexpected(std::move(e.error()));
      // The batch lists copy from *e before push_evaluated_row takes it by move; calling that
      // first would leave them reading a moved-from value.
      batch.rows.push_back(e->sky);
      // A request without a fit part still gets an empty entry, so index i means the same request
      // in every list.
      batch.transition_blocks.push_back(e->fit ? std::optional<Matrix6>((*e->fit)->transition) : std::nullopt);
      batch.state_partials.push_back(e->fit ? std::optional<propagation::WideStm>((*e->fit)->state_partials)
                                            : std::nullopt);
      batch.light_times.push_back(e->light_time);
      auto pushed = push_evaluated_row(columns, orbit, requests[i], std::move(*e), photometry, config, system);
      if (!pushed) return std::unexpected(std::move(pushed.error()));
    }
  }
  out.result = assemble_ephemeris(std::move(columns), orbits);
  return out;
}

std::expected<OpticalObservables, ObservableError> generate_optical_for_context(
    const orbits::Orbits& orbits, std::span<const ObserverRequest> requests, const kernels::EphemerisData& data,
    const EphemerisConfig& config) {
  const propagation::PropagationConfig& p = config.propagation;
  auto built = forces::build_dynamical_system_shared(data, p.force_model, p.frame);
  if (!built) {
    return std::unexpected(
        ObservableError::Propagation{propagation::PropagationError::SystemBuild{std::move(built.error().message)}});
  }
  // The build call takes no divisor, so it is set on the system before the system is passed on.
  built->system.encounter_timescale_divisor = p.encounter_timescale_divisor;
  return generate_optical_with_cache(orbits, requests, built->system, config);
}

std::expected<OpticalObservables, ObservableError> generate_optical_for_planning(
    const forces::BuiltSystemCore& built, const orbits::Orbits& orbits, std::span<const ObserverRequest> requests,
    const EphemerisConfig& config) {
  // Checked first, so a system that does not match the configuration starts no propagation.
  if (auto ok = check_built_system(built, config); !ok) return std::unexpected(std::move(ok.error()));
  return generate_optical_with_cache(orbits, requests, built.system, config);
}

OpticalObservableBatch select_ephemeris_rows(const OpticalObservableBatch& batch,
                                             std::span<const std::size_t> indices) {
  OpticalObservableBatch out;
  out.orbit_id = batch.orbit_id;
  out.object_id = batch.object_id;
  // The jets describe the whole run, not single requests, so they are copied whole whatever the
  // indices.
  out.jets = batch.jets;
  out.orbit_frame = batch.orbit_frame;
  out.config_frame = batch.config_frame;
  for (std::size_t i : indices) {
    // Only rows is measured, so the other three lists must be as long. Indices {2, 0, 2} give
    // three entries: the third, the first and the third again.
    if (i >= batch.rows.size()) {
      fault(text::fill("select_ephemeris_rows: index {} past the batch's {} entries", text::integer(i),
                       text::integer(batch.rows.size())));
    }
    out.rows.push_back(batch.rows[i]);
    out.transition_blocks.push_back(batch.transition_blocks[i]);
    out.state_partials.push_back(batch.state_partials[i]);
    out.light_times.push_back(batch.light_times[i]);
  }
  return out;
}

}  // namespace korvanis::ephemerides
