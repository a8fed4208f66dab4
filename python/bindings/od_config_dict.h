// The orbit-determination config_dict read into OdConfig, with the
// interpreter lock held. Keys are exact texts read in a fixed order; absent
// keys keep their defaults and the first bad value ends the reading; a key
// that no reader knows, at any depth, is then a ValueError naming its path
// ("config_dict['weighting'] has an unknown key ..."). Choice texts of the top level (force_model, frame,
// solve_for, output_representation) and the block texts mode, kind, preset
// and resolution are matched after an ASCII lower-case copy; every other text
// (sigma_policy, the photometry model, dispositions, station codes) exactly.
#pragma once

#include <optional>

#include "engine/od_config.h"
#include "py.h"

namespace korvanis {

// Null with the Python exception set on failure.
std::optional<OdConfig> py_od_config_from_dict(PyObject* config_dict);

}  // namespace korvanis
