/*
 * Runs an orbit determination through the engine's C interface. Optional starting orbits and the
 * configuration are converted to C records, one of two engine entry points is called, and the
 * results are handed to a DetermineRecord that frees them when it is destroyed.
 */
#include "determine.h"

#include "engine_api.h"

namespace korvanis {

// The results go back to the engine's own free function, as the engine filled them in.
DetermineRecord::~DetermineRecord() { engine_api().korvanis_determine_results_free(&results); }

Result<std::unique_ptr<DetermineRecord>> determine(const KorvanisContext* context, const KorvanisBuiltSystem* system,
                                                   const ObservationHandles& observations,
                                                   const std::optional<std::vector<Orbit>>& initial_orbits,
                                                   const OdConfig& config) {
  std::vector<OrbitC> orbits;
  if (initial_orbits) {
    auto made = orbits_to_c(*initial_orbits);
    if (!made) return std::unexpected(std::move(made.error()));
    orbits = std::move(*made);
  }
  std::vector<COrbit> records;
  records.reserve(orbits.size());
  // The engine takes one contiguous array of records. The OrbitC objects stay alive until the call
  // is over, in case a copied record refers to storage they hold.
  for (const OrbitC& o : orbits) records.push_back(o.record);
  auto c = od_config_to_c(config);
  if (!c) return std::unexpected(std::move(c.error()));
  CDetermineResults out{};
  // No orbits and an empty list look the same to the engine: null and a count of 0.
  const COrbit* orbit_array = records.empty() ? nullptr : records.data();
  const int32_t status =
      system != nullptr
          ? engine_api().korvanis_builtsystem_determine(system, context, observations.optical, observations.n_optical,
                                                        observations.radar, observations.n_radar, orbit_array,
                                                        records.size(), &c->record, &out)
          : engine_api().korvanis_determine(context, observations.optical, observations.n_optical, observations.radar,
                                            observations.n_radar, orbit_array, records.size(), &c->record, &out);
  // Status -4 is let through like 0, and its results are delivered too.
  if (status != 0 && status != -4) return std::unexpected(Error::from_last_error(status));
  auto record = std::make_unique<DetermineRecord>();
  record->results = out;
  return record;
}

}  // namespace korvanis
