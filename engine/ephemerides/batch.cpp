/*
 * Computes ephemerides for a set of orbits, one job per orbit, and merges the results into a
 * single output. The configuration and requests are checked before any job starts; then the
 * per-orbit columns are gathered, joined in orbit order and assembled. A failure in one orbit
 * fails the whole batch. The entry point that takes a built system first checks it against the
 * configuration and afterwards applies the finishing step, which the parallel function leaves out.
 */
#include "ephemerides/batch.h"

#include <utility>
#include <vector>

#include "ephemerides/orbit_ephemeris.h"
#include "parallel/pool.h"

namespace korvanis::ephemerides {

std::expected<EphemerisResult, ObservableError> generate_ephemerides_parallel(const orbits::Orbits& orbits,
                                                                              std::span<const ObserverRequest> requests,
                                                                              const forces::DynamicalSystem& system,
                                                                              const EphemerisConfig& config) {
  if (auto ok = check_ephemeris_config(config); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = orbits.size();
  if (n == 0) return EphemerisResult{};
  if (auto ok = check_requests(orbits.ids()[0], requests, config); !ok) return std::unexpected(std::move(ok.error()));

  using Slot = std::expected<EphemerisColumns, ObservableError>;
  // The job captures by reference, so it must finish before this function returns.
  auto job = [&](std::size_t i) -> Slot { return generate_ephemeris_for_orbit(orbits, i, requests, system, config); };
  std::vector<Slot> slots;
  // A single orbit runs on the calling thread and needs no pool.
  if (n == 1) {
    slots.push_back(job(0));
  } else {
    auto pool = parallel::bounded_batch_pool(config.propagation.num_threads, n);
    if (!pool) return std::unexpected(ObservableError::ThreadPool{std::move(pool.error())});
    slots = pool->get().map(n, job);
  }
  // Errors are looked for before merging, because the loops below dereference the slots unchecked.
  for (Slot& slot : slots)
    if (!slot) return std::unexpected(std::move(slot.error()));
  std::size_t rows = 0;
  for (const Slot& slot : slots) rows += slot->size();
  EphemerisColumns merged;
  merged.reserve(rows);
  for (Slot& slot : slots) merged.append(std::move(*slot));
  return assemble_ephemeris(std::move(merged), orbits);
}

std::expected<EphemerisResult, ObservableError> generate_ephemeris_with_system(
    const forces::BuiltSystemCore& built, const orbits::Orbits& orbits, std::span<const ObserverRequest> requests,
    const EphemerisConfig& config) {
  if (auto ok = check_built_system(built, config); !ok) return std::unexpected(std::move(ok.error()));
  auto result = generate_ephemerides_parallel(orbits, requests, built.system, config);
  if (!result) return std::unexpected(std::move(result.error()));
  return finish_ephemeris_output(std::move(*result));
}

}  // namespace korvanis::ephemerides
