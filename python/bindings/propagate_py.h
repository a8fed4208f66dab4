// What _propagate shares with the ephemeris entry: the propagation
// configuration dictionary read over a caller-filled record, its typed
// lookups, and the engine's "orbit_{index}" names mapped back to positions.
// All need the interpreter lock; false (or nullopt) means an exception is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/propagation.h"
#include "py.h"

namespace korvanis {

// Every key present replaces its field; absent and unknown keys leave the
// record as the caller filled it. Tolerances, cadences and hysteresis must be
// non-negative numbers (0 keeps the engine's default): a negative or NaN value
// is refused rather than silently replaced by that default.
bool propagation_config_from_dict(PropagationConfig& config, PyObject* dict);

// Typed lookups: `present` false when the key is missing (or None where None
// counts as absent). Exceptions of the lookup and conversions pass unchanged.
bool dict_get_opt_f64(PyObject* dict, const char* key, std::optional<double>& out);
bool dict_get_opt_u64(PyObject* dict, const char* key, std::optional<uint64_t>& out);
bool dict_get_opt_bool(PyObject* dict, const char* key, std::optional<bool>& out);
bool dict_get_opt_str(PyObject* dict, const char* key, std::optional<std::string>& out);
bool dict_get_opt_dict(PyObject* dict, const char* key, py::Ref& out);

// "orbit_" then an optional '+' and decimal digits fitting 64 bits; nothing otherwise.
std::optional<uint64_t> orbit_index_from_id(std::string_view id);

}  // namespace korvanis
