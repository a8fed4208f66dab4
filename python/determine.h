// The batch determination call on the wrapper's side: initial orbits and the
// configuration to C records, the engine call (through a BuiltSystem handle
// when one is given) and the engine's result record, held until its reader is
// done with it and then released exactly once. Nothing here touches Python.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "korvanis.h"
#include "observations.h"
#include "od_config.h"
#include "orbits.h"
#include "wrapper.h"

namespace korvanis {

// The engine's per-object entries; released by the destructor.
class DetermineRecord {
 public:
  DetermineRecord() = default;
  DetermineRecord(const DetermineRecord&) = delete;
  DetermineRecord& operator=(const DetermineRecord&) = delete;
  ~DetermineRecord();
  CDetermineResults results{};
};

// Statuses 0 and -4 (no object received an orbit) both give the record; any
// other status is the engine's error on this thread.
Result<std::unique_ptr<DetermineRecord>> determine(const KorvanisContext* context, const KorvanisBuiltSystem* system,
                                                   const ObservationHandles& observations,
                                                   const std::optional<std::vector<Orbit>>& initial_orbits,
                                                   const OdConfig& config);

}  // namespace korvanis
