// _determine: observations (an ADES source or the flat dict plus radar rows),
// initial orbits and the configuration are read with the interpreter lock
// held; the conversion to C records and the engine call run without it; the
// result dict is built once the lock is back, then every engine array is freed.
#include <string>

#include "bindings.h"
#include "determine.h"
#include "obs_dict.h"
#include "od_config_dict.h"
#include "orbit_dict.h"
#include "text.h"

namespace korvanis {

using py::Ref;

namespace {

using py::type_name;
using py::set_item;

bool dict_arg(const char* name, PyObject* obj, bool optional) {
  if ((optional && (obj == nullptr || obj == Py_None)) || (obj != nullptr && PyDict_Check(obj))) return true;
  py::raise_type_error_for_arg(name, "'" + type_name(obj) + "' object cannot be converted to 'PyDict'");
  return false;
}

std::string failure_kind(int32_t status) {
  static constexpr const char* kKinds[] = {"observation_conversion", "observer_construction",
                                           "unsupported_coordinate_system", "earth_orientation_coverage", "iod", "od",
                                           "duplicate_obs_ids", "radar_only", "non_grav_not_recovered"};
  if (status >= 1 && status <= 9) return kKinds[status - 1];
  return "unknown_" + std::to_string(status);
}

PyObject* float_list(const double* values, std::size_t n) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (f == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

// The dict of one delivered object. Until the full result reader is merged in
// it holds the fitted state and covariance under the keys the full dict uses;
// the full reader (origin and code checks, residuals, summary, ...) replaces
// this one function.
PyObject* delivered_result_dict(const COdResult& r) {
  Ref d(PyDict_New());
  if (!d || !set_item(d.get(), "orbit_epoch", PyFloat_FromDouble(r.orbit.epoch_mjd_tdb))) return nullptr;
  static constexpr const char* kState[] = {"orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz"};
  for (std::size_t k = 0; k < 6; ++k)
    if (!set_item(d.get(), kState[k], PyFloat_FromDouble(r.orbit.state[k]))) return nullptr;
  if (!set_item(d.get(), "orbit_frame", PyLong_FromLong(static_cast<long>(r.orbit.frame))) ||
      !set_item(d.get(), "orbit_origin", PyLong_FromLong(r.orbit.origin_naif_id)) ||
      !set_item(d.get(), "iterations", PyLong_FromLong(r.iterations)) ||
      !set_item(d.get(), "covariance", float_list(r.covariance, 36)))
    return nullptr;
  return d.release();
}

// {"objects": [...], "unmatched_orbit_ids": [...]} of an engine record.
PyObject* determine_results_to_dict(const CDetermineResults& results) {
  const std::size_t n = results.entries != nullptr ? results.n_entries : 0;
  Ref objects(PyList_New(0));
  if (!objects) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const CDetermineEntry& e = results.entries[i];
    Ref entry;
    if (e.delivered != 0) {
      entry = Ref(delivered_result_dict(e.result));
      if (!entry || !set_item(entry.get(), "delivered", Py_NewRef(Py_True))) return nullptr;
    } else {
      entry = Ref(PyDict_New());
      if (!entry || !set_item(entry.get(), "delivered", Py_NewRef(Py_False)) ||
          !set_item(entry.get(), "error", str_from(engine_text(e.error))) ||
          !set_item(entry.get(), "error_kind", str_from(failure_kind(e.status))))
        return nullptr;
    }
    if (!set_item(entry.get(), "object_id", str_from(engine_text(e.object_id))) ||
        PyList_Append(objects.get(), entry.get()) != 0)
      return nullptr;
  }
  std::vector<std::string> warnings;
  if (results.warnings != nullptr)
    for (std::size_t i = 0; i < results.n_warnings; ++i) warnings.push_back(engine_text(results.warnings[i]));
  Ref d(PyDict_New());
  if (!d || PyDict_SetItemString(d.get(), "objects", objects.get()) != 0 ||
      !set_item(d.get(), "unmatched_orbit_ids", str_list(warnings)))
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
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a[2], &pos, &key, &value)) {
      if (!PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", type_name(value).c_str());
        return nullptr;
      }
      auto orbit = read_orbit_dict(value);
      if (!orbit) return nullptr;
      initial->push_back(std::move(*orbit));
    }
  }

  auto config = py_od_config_from_dict(a[1]);
  if (!config) return nullptr;

  Result<std::unique_ptr<DetermineRecord>> record = std::unexpected(Error{});
  {
    py::ReleaseGil unlocked;
    record = determine(context, system, observations, initial, *config);
  }
  if (!record) return system != nullptr ? od_error_to_py_err(record.error()) : to_py_err(record.error());
  return determine_results_to_dict((*record)->results);
}

}  // namespace

KORVANIS_FAST(_determine)

}  // namespace korvanis
