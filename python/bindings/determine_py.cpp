// _determine: observations (an ADES source or the flat dict plus radar rows),
// initial orbits and the configuration are read with the interpreter lock
// held; the conversion to C records and the engine call run without it; the
// result dict is built once the lock is back, then every engine array is freed.
#include <string>

#include "bindings.h"
#include "engine/od_config.h"
#include "engine/od_records.h"
#include "od_result.h"
#include "obs_dict.h"
#include "od_config_dict.h"
#include "orbit_dict.h"

namespace korvanis {

using py::Ref;

namespace {

using py::type_name;
using py::set_item;

bool dict_arg(const char* name, PyObject* obj, bool optional) {
  if ((optional && (obj == nullptr || obj == Py_None)) || (obj != nullptr && PyDict_Check(obj))) return true;
  py::raise_type_error_for_arg(name, "'" + type_name(obj) + "' object is not a dict");
  return false;
}

// {"objects": [...], "unmatched_orbit_ids": [...]}: a delivered object's fit
// dict followed by "delivered" and "object_id"; a failed one's four keys.
PyObject* determine_results_to_dict(const DetermineResults& results) {
  Ref objects(PyList_New(0));
  if (!objects) return nullptr;
  for (const DetermineEntry& e : results.entries) {
    Ref entry;
    if (e.delivered) {
      entry = Ref(od_result_to_dict(*e.delivered));
      if (!entry || !set_item(entry.get(), "delivered", Py_NewRef(Py_True))) return nullptr;
    } else {
      entry = Ref(PyDict_New());
      if (!entry || !set_item(entry.get(), "delivered", Py_NewRef(Py_False)) ||
          !set_item(entry.get(), "error", str_from(e.failure.message + way_out(e.failure.message))) ||
          !set_item(entry.get(), "error_kind", str_from(e.failure.kind_name())))
        return nullptr;
    }
    if (!set_item(entry.get(), "object_id", str_from(e.object_id)) || PyList_Append(objects.get(), entry.get()) != 0)
      return nullptr;
  }
  Ref d(PyDict_New());
  if (!d || PyDict_SetItemString(d.get(), "objects", objects.get()) != 0 ||
      !set_item(d.get(), "unmatched_orbit_ids", str_list(results.warnings)))
    return nullptr;
  return d.release();
}

PyObject* _determine_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!py::parse_args("_determine", args, nargs, kwnames,
                      {"obs_dict", "config_dict", "initial_orbits_dict", "radar_dict", "builtsystem"}, 2, a))
    return nullptr;
  KorvanisBuiltSystem* system = nullptr;
  if (!dict_arg("obs_dict", a[0], false) || !dict_arg("config_dict", a[1], false) ||
      !dict_arg("initial_orbits_dict", a[2], true) || !dict_arg("radar_dict", a[3], true) ||
      !builtsystem_arg("builtsystem", a[4], system))
    return nullptr;
  KorvanisContext* context = context_or_raise();
  if (context == nullptr) return nullptr;

  // Observations: a source gives optical and radar rows alike; the flat dict
  // takes its radar rows from radar_dict.
  ObservationHandles observations;
  if (obs_dict_has_source(a[0])) {
    auto h = obs_dict_to_observation_handles(a[0]);
    if (!h) return nullptr;
    observations = std::move(*h);
  } else {
    auto optical = obs_dict_to_observations(a[0]);
    if (!optical) return nullptr;
    std::vector<RadarObservation> radar;
    if (a[3] != nullptr && a[3] != Py_None) {
      auto rows = radar_dict_to_records(a[3]);
      if (!rows) return nullptr;
      radar = std::move(*rows);
    }
    Result<ObservationHandles> h = std::unexpected(Error{});
    {
      py::ReleaseGil unlocked;
      h = observations_to_c(*optical, radar);
    }
    if (!h) return to_py_err(h.error());
    observations = std::move(*h);
  }

  std::optional<std::vector<Orbit>> initial;
  if (a[2] != nullptr && a[2] != Py_None) {
    initial.emplace();
    // A list of (key, value) pairs: reading an orbit runs the caller's code,
    // which may change the dict under a PyDict_Next walk.
    const Ref items(PyDict_Items(a[2]));
    if (!items) return nullptr;
    for (Py_ssize_t k = 0; k < PyList_Size(items.get()); ++k) {
      PyObject* pair = PyList_GetItem(items.get(), k);
      PyObject* key = PyTuple_GetItem(pair, 0);
      PyObject* value = PyTuple_GetItem(pair, 1);
      if (!PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not a dict", type_name(value).c_str());
        return nullptr;
      }
      // The key is the orbit's id: the engine matches initial orbits to objects by it.
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "initial_orbits_dict keys must be str (the orbit ids), got '%s'",
                     type_name(key).c_str());
        return nullptr;
      }
      std::string id;
      if (!py::unicode_to_utf8(key, id)) return nullptr;
      auto orbit = read_orbit_dict(value);
      if (!orbit) return nullptr;
      orbit->orbit_id = std::move(id);
      initial->push_back(std::move(*orbit));
    }
  }

  auto config = py_od_config_from_dict(a[1]);
  if (!config) return nullptr;

  auto config_c = od_config_to_c(*config);
  if (!config_c) return to_py_err(config_c.error());
  Result<DetermineResults> results = std::unexpected(Error{});
  {
    py::ReleaseGil unlocked;
    results = determine(system, context, observations.optical, observations.n_optical, observations.radar,
                        observations.n_radar, initial, config_c->record);
  }
  if (!results) return system != nullptr ? od_error_to_py_err(results.error()) : to_py_err(results.error());
  Ref out(determine_results_to_dict(*results));
  if (!out) return nullptr;
  // What the fit set aside is heard of as the reader's notes are, not only
  // found in each object's list; the object is named since one call fits many.
  std::vector<std::string> said;
  for (const DetermineEntry& e : results->entries)
    if (e.delivered)
      for (const std::string& w : e.delivered->warnings) said.push_back(e.object_id + ": " + w);
  if (!py::warn_each(said)) return nullptr;
  return out.release();
}

}  // namespace

KORVANIS_FAST(_determine)

}  // namespace korvanis
