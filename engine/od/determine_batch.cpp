#include "od/determine_batch.h"

#include <optional>
#include <utility>

#include "od/determine.h"
#include "parallel/pool.h"

namespace korvanis::od {

namespace {

template <class Record>
const std::optional<std::string>& batch_designation(const Record& r) {
  if (r.perm_id) return r.perm_id;
  if (r.prov_id) return r.prov_id;
  return r.trk_sub;
}

}  // namespace

ObjectGroups group_by_designation(std::span<const observations::OpticalObservation> optical,
                                  std::span<const observations::RadarObservation> radar) {
  ObjectGroups out;
  for (const observations::OpticalObservation& r : optical) {
    const std::optional<std::string>& id = batch_designation(r);
    if (!id) {
      ++out.dropped;
      continue;
    }
    out.groups[*id].optical.push_back(r);
  }
  for (const observations::RadarObservation& r : radar) {
    const std::optional<std::string>& id = batch_designation(r);
    if (!id) {
      ++out.dropped;
      continue;
    }
    out.groups[*id].radar.push_back(r);
  }
  return out;
}

std::expected<DetermineBatchOutput, std::string> determine_batch(
    const kernels::EphemerisData& data, std::span<const observations::OpticalObservation> optical,
    std::span<const observations::RadarObservation> radar, const std::map<std::string, orbits::Orbits>* initial,
    const ODConfig& config) {
  ObjectGroups grouped = group_by_designation(optical, radar);
  DetermineBatchOutput out;
  out.dropped_records = grouped.dropped;
  if (initial) {
    for (const auto& [key, orbit] : *initial) {
      if (!grouped.groups.contains(key)) out.unmatched_orbit_ids.push_back(key);
    }
  }
  std::vector<std::pair<const std::string*, const ObjectGroup*>> jobs;
  jobs.reserve(grouped.groups.size());
  for (const auto& [id, group] : grouped.groups) jobs.emplace_back(&id, &group);

  auto pool = parallel::bounded_batch_pool(config.num_threads, jobs.size());
  if (!pool) return std::unexpected("failed to build thread pool: " + pool.error());
  out.results = pool->get().map(jobs.size(), [&](std::size_t k) {
    const auto& [id, group] = jobs[k];
    const orbits::Orbits* start = nullptr;
    if (initial) {
      if (const auto it = initial->find(*id); it != initial->end()) start = &it->second;
    }
    return determine_object(group->optical, group->radar, start, data, config);
  });
  out.object_ids.reserve(jobs.size());
  for (const auto& job : jobs) out.object_ids.push_back(*job.first);
  return out;
}

}  // namespace korvanis::od
