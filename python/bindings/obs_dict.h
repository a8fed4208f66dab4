// Observation dictionaries in and out, with the interpreter lock held.
//
// In: an obs_dict is either an observation source or a flat column dict. The
// source keys are "ades" (observation text, or on one line the name of an
// existing regular file, as _read_ades reads a str) and "ades_path" (a file to
// read); "ades" wins when both are given. The flat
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

// How a str or a path becomes observations, said alike by _read_ades and Session.
#define KORVANIS_DOC_ADES_SOURCE(ARG)                                                                  \
  ARG ": ADES pipe-separated or MPC 80-column text as a str, or the file that holds\n"               \
  "it, named by an os.PathLike such as pathlib.Path(\"obs.psv\") or by a str without a line feed\n"  \
  "that names an existing regular file (symbolic links followed, relative to the working\n"         \
  "directory), which reads as that file's content would. Any other str is the text itself: a\n"     \
  "single 80-column line is text unless a file has exactly that name. A path object to anything\n"  \
  "but a regular file (a FIFO, a device) raises RuntimeError \"failed to read {path}: not a regular\n" \
  "file (code -1)\"; a str naming a directory or a FIFO is text.\n"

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

// An ADES source argument: a str is text or a file name, for
// read_ades_source to tell apart; an os.PathLike names a file (is_path);
// anything else is a TypeError naming the argument.
bool ades_source_arg(const char* name, PyObject* obj, std::string& value, bool& is_path);

}  // namespace korvanis
