#include "od/determine_batch.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "od/determine.h"
#include "parallel/pool.h"
#include "time/epoch.h"

namespace korvanis::od {

namespace {

template <class Record>
const std::optional<std::string>& batch_designation(const Record& r) {
  if (r.perm_id) return r.perm_id;
  if (r.prov_id) return r.prov_id;
  return r.trk_sub;
}

// A rough measure of the work of determining an object, only to start the
// long ones first: its records times its arc in days, the determination's
// propagations growing with both. ISO times of one form sort as they fall, so
// only the extremes are parsed; an unreadable one counts as no arc (the
// determination itself reports it).
double expected_work(const ObjectGroup& group) {
  const std::string* first = nullptr;
  const std::string* last = nullptr;
  const auto widen = [&](const std::string& t) {
    if (!first || t < *first) first = &t;
    if (!last || *last < t) last = &t;
  };
  for (const auto& r : group.optical) widen(r.obs_time);
  for (const auto& r : group.radar) widen(r.obs_time);
  double arc = 0.0;
  if (first) {
    const auto a = time::Epoch::from_iso_utc(*first);
    const auto b = time::Epoch::from_iso_utc(*last);
    if (a && b) arc = std::fabs(b->mjd_tdb() - a->mjd_tdb());
  }
  const auto records = static_cast<double>(group.optical.size() + group.radar.size());
  return records * (1.0 + arc);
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

  // The objects start from the most work down, so that the batch does not
  // wait at its end for a long object started late; each result still lands
  // at its object's place, and no result depends on when it was computed.
  std::vector<double> work(jobs.size());
  for (std::size_t k = 0; k < jobs.size(); ++k) work[k] = expected_work(*jobs[k].second);
  std::vector<std::size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return work[a] > work[b]; });

  auto pool = parallel::bounded_batch_pool(config.num_threads, jobs.size());
  if (!pool) return std::unexpected("failed to build thread pool: " + pool.error());
  auto started = pool->get().map_in_order(jobs.size(), [&](std::size_t position) {
    const auto& [id, group] = jobs[order[position]];
    const orbits::Orbits* start = nullptr;
    if (initial) {
      if (const auto it = initial->find(*id); it != initial->end()) start = &it->second;
    }
    return determine_object(group->optical, group->radar, start, data, config);
  });
  std::vector<std::size_t> position_of(jobs.size());
  for (std::size_t position = 0; position < order.size(); ++position) position_of[order[position]] = position;
  out.results.reserve(jobs.size());
  for (std::size_t k = 0; k < jobs.size(); ++k) out.results.push_back(std::move(started[position_of[k]]));
  out.object_ids.reserve(jobs.size());
  for (const auto& job : jobs) out.object_ids.push_back(*job.first);
  return out;
}

}  // namespace korvanis::od
