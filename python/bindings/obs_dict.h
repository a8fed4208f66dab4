// Observation dictionaries in and out, with the interpreter lock held.
//
// In: an obs_dict is either an observation source or a flat column dict. The
// source keys are "ades" (observation text, never looked up as a file) and
// "ades_path" (a file to read); "ades" wins when both are given. The flat
// shape has one column per ADES field, entry i of every column belonging to
// observation i; n is the length of "stn". A radar_dict holds radar rows
// column by column in the same way.
//
// Out: the observation dict of _read_ades (33 columns and "radar") and the
// radar dict (15 columns); both read back unchanged through the readers above.
#pragma once

#include <optional>
#include <vector>

#include "engine/observations.h"
#include "py.h"

namespace korvanis {

// Null with the Python exception set on failure.
std::optional<std::vector<OpticalObservation>> obs_dict_to_observations(PyObject* obs_dict);
// The source keys first; else the flat shape, converted with no radar rows.
std::optional<ObservationHandles> obs_dict_to_observation_handles(PyObject* obs_dict);
// Whether obs_dict names a source ("ades" or "ades_path").
bool obs_dict_has_source(PyObject* obs_dict);
// The rows of a radar_dict; none when "obs_time" is absent or empty.
std::optional<std::vector<RadarObservation>> radar_dict_to_records(PyObject* radar_dict);

PyObject* radar_dict_from_records(const std::vector<RadarObservation>& records);
// The 33 optical columns, without "radar".
PyObject* optical_dict_from_records(const std::vector<OpticalObservation>& records);
// The 33 optical columns of both arrays' optical half, then "radar".
PyObject* observations_to_dict(const ObservationHandles& handles);

// An ADES source argument: a str is the text itself, an os.PathLike names a
// file (is_path); anything else is a TypeError naming the argument.
bool ades_source_arg(const char* name, PyObject* obj, std::string& value, bool& is_path);

}  // namespace korvanis
