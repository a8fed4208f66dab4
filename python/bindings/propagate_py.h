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

// Every key present replaces its field; absent keys leave the record as the
// caller filled it, and a key the reader does not know (at any depth) is a
// ValueError naming it after the known keys are read. Tolerances, cadences and
// hysteresis must be non-negative numbers (0 keeps the engine's default): a
// negative or NaN value is refused rather than silently replaced by that default.
bool propagation_config_from_dict(PropagationConfig& config, const py::Settings& dict);

// The propagation settings a call's own arguments fix (the force model, the
// uncertainty method and, for `fixed_frame`, the frame), read from the dict
// under `path` into `config`: a dict may name them again, but only as the
// arguments have them, since whatever it said otherwise would be overruled
// without a word. ValueError naming the key and both values otherwise.
bool propagation_settings_agreeing(PropagationConfig& config, const py::Settings& dict, int32_t force_model,
                                   int32_t method_code, std::optional<int32_t> fixed_frame);

// Typed lookups: `present` false when the key is missing (or None where None
// counts as absent). A TypeError of the value's type names the key by its
// path; other exceptions of the lookup and conversions pass unchanged.
bool dict_get_opt_f64(const py::Settings& dict, const char* key, std::optional<double>& out);
bool dict_get_opt_u64(const py::Settings& dict, const char* key, std::optional<uint64_t>& out);
bool dict_get_opt_bool(const py::Settings& dict, const char* key, std::optional<bool>& out);
bool dict_get_opt_str(const py::Settings& dict, const char* key, std::optional<std::string>& out);
bool dict_get_opt_dict(const py::Settings& dict, const char* key, std::initializer_list<const char*> known,
                       py::Ref& out);
// The keys of propagation_config_dict.
inline constexpr std::initializer_list<const char*> kPropagationConfigKeys = {
    "force_model", "excluded_perturbers_naif", "uncertainty_method", "compute_stm", "frame", "events", "diagnostics",
    "num_threads", "advanced", "ephemeris_overlap_policy"};

// "orbit_" then an optional '+' and decimal digits fitting 64 bits; nothing otherwise.
std::optional<uint64_t> orbit_index_from_id(std::string_view id);

}  // namespace korvanis
