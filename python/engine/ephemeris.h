// The wrapper's side of an ephemeris request: the configuration and its guard,
// the engine call, and the engine's result copied out and released at once.
// Nothing here touches Python; the binding runs it with the lock released.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvanis.h"
#include "propagation.h"
#include "queries.h"
#include "wrapper.h"

namespace korvanis {

struct EphemerisConfig {
  PropagationConfig propagation = [] {
    PropagationConfig p;
    p.force_model = 2;
    p.frame = 1;  // EclipticJ2000: the only frame the engine's sky reduction takes
    return p;
  }();
  uint64_t max_light_time_iterations = 0;  // 0: the engine's 3
  double light_time_tolerance_days = 0.0;  // not > 0: the engine's 1e-10
  bool compute_diagnostics = true;
};

// The events and diagnostics blocks must be left at their defaults: an
// ephemeris run detects no events and keeps no diagnostics, so a changed block
// could only be dropped without a word.
std::optional<Error> check_ephemeris_config(const PropagationConfig& config);

// One entry: its texts copied out, the numbers kept in the engine's record
// layout (its text pointers nulled).
struct EphemerisEntry {
  std::string orbit_id, obs_code;
  CEphemerisEntry numbers{};
};

struct SensitivityRow {
  std::string orbit_id;
  std::optional<std::string> object_id;
  std::string obs_code;
  double epoch_mjd_tdb = 0.0;
  uint8_t width = 0;
  std::vector<double> jacobian, hessian;
  int32_t chain_code = 0, chain_origin_naif_id = 0;
};

struct EphemerisResult {
  std::vector<EphemerisEntry> entries;
  std::vector<SensitivityRow> sensitivity;
  std::vector<std::string> warnings;
};

// Reads the whole record, then releases it with korvanis_ephemeris_result_free.
EphemerisResult ephemeris_result_from_c(CEphemerisResult& record);

// The engine's configuration record: the propagation options with the events
// and diagnostics blocks cleared, then the light-time settings.
struct EphemerisConfigC {
  CEphemerisConfig config{};
  std::unique_ptr<PropagationOptionsC> options;  // owns the NAIF-id arrays
};
EphemerisConfigC ephemeris_config_to_c(const EphemerisConfig& config);

// Converts, calls the engine (through `handle` when given) and reads the result.
Result<EphemerisResult> generate_ephemeris(const KorvanisContext* context, const KorvanisBuiltSystem* handle,
                                           const std::vector<Orbit>& orbits,
                                           const std::vector<ObserverState>& observers,
                                           const EphemerisConfig& config);

}  // namespace korvanis
