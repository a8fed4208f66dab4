// Orbit determination of many objects in one call: the observations sorted
// into one group per designation, every group determined on the worker pool,
// and the results returned in ascending designation order, whatever the
// order of the input records and of the jobs' completion.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kernels/ephemeris_data.h"
#include "observations/records.h"
#include "od/config.h"
#include "od/failure.h"
#include "od/result.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// One object's observations, each list in input order.
struct ObjectGroup {
  std::vector<observations::OpticalObservation> optical;
  std::vector<observations::RadarObservation> radar;
};

// Groups keyed by designation (permID, else provID, else trkSub), ordered
// byte by byte. Records without any of the three join no group and are
// counted in `dropped`.
struct ObjectGroups {
  std::map<std::string, ObjectGroup> groups;
  std::uint64_t dropped = 0;
};
ObjectGroups group_by_designation(std::span<const observations::OpticalObservation> optical,
                                  std::span<const observations::RadarObservation> radar);

struct DetermineBatchOutput {
  std::vector<std::string> object_ids;                          // ascending
  std::vector<std::expected<ODResult, OdFailure>> results;      // one per object id
  std::vector<std::string> unmatched_orbit_ids;                 // initial orbits without observations
  std::uint64_t dropped_records = 0;                            // records without a designation
};

// Initial orbits are keyed by designation; an object without one starts
// from initial orbit determination. `config` (with the force model it
// carries) serves every object. Runs on the process-wide pool when
// `num_threads` is 0 or its size, else on a pool of its own no larger than
// the objects and the usable CPUs; the objects with the most records times
// arc start first. The only failure of the call as a whole is a pool that
// cannot be built.
std::expected<DetermineBatchOutput, std::string> determine_batch(
    const kernels::EphemerisData& data, std::span<const observations::OpticalObservation> optical,
    std::span<const observations::RadarObservation> radar, const std::map<std::string, orbits::Orbits>* initial,
    const ODConfig& config);

}  // namespace korvanis::od
