// The ephemeris configuration dictionary of _generate_ephemeris.
#pragma once

#include <cstdint>

#include "engine/ephemeris.h"
#include "py.h"

namespace korvanis {

// Applies "propagation" (through the propagation reader), then
// "max_light_time_iterations", "light_time_tolerance_days" and
// "compute_diagnostics" (None refused) over `config`, refuses a key it does
// not know (at any depth) and changed events or diagnostics blocks with
// ValueError, as it does a "propagation" force model, uncertainty method or
// frame other than the call's own (force_model, method_code, EclipticJ2000).
// False with the exception set.
bool ephemeris_config_from_dict(EphemerisConfig& config, PyObject* dict, int32_t force_model, int32_t method_code);

}  // namespace korvanis
