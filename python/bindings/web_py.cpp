// The web-service queries that need no context: arguments are copied with the
// lock held, the engine's whole exchange (network, cache, parsing) runs
// without it, and results become Python objects once the lock is back.
#include "bindings.h"
#include "engine/files.h"
#include "engine/web.h"
#include "files_py.h"

namespace korvanis {

using py::Ref;

// A null obj stands for an argument that was not given. In that case, or when optional_path
// reports nothing present, out keeps the value it had, so callers pass an empty optional. False
// means a Python exception is pending.
bool optional_cache_dir(PyObject* obj, std::optional<std::string>& out) {
  bool present = false;
  std::string dir;
  if (obj != nullptr && !py::optional_path("cache_dir", obj, present, dir)) return false;
  if (present) out = std::move(dir);
  return true;
}

namespace {

using py::set_item;

PyObject* _query_sbdb_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  // The count 1 makes names the only required argument; cache_dir may be left out, and a[1] is
  // then handled by optional_cache_dir.
  if (!py::parse_args("_query_sbdb", args, nargs, kwnames, {"names", "cache_dir"}, 1, a)) return nullptr;
  std::vector<std::string> names;
  std::optional<std::string> cache_dir;
  if (!arg_str_list("names", a[0], names) || !optional_cache_dir(a[1], cache_dir)) return nullptr;
  Result<SbdbAnswer> answer = std::unexpected(Error{});
  {
    // Only C++ copies are used in this block, and its end takes the lock again before any Python
    // object is made.
    py::ReleaseGil unlocked;
    answer = query_sbdb(names, cache_dir);
  }
  if (!answer) return to_py_err(answer.error());
  // What the engine left out or moved (a covariance at another epoch than the
  // solution's) reaches the caller as a UserWarning each.
  if (!py::warn_each(answer->warnings)) return nullptr;
  // Comes after the warnings on purpose: where the caller's filters turn warnings into errors, the
  // call has already failed above and no dict is built.
  return orbit_batch_to_dict(answer->batch);
}

PyObject* _query_horizons_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!py::parse_args("_query_horizons", args, nargs, kwnames, {"names", "obs_code", "times", "cache_dir"}, 3, a))
    return nullptr;
  std::vector<std::string> names;
  std::string obs_code;
  py::F64Array times_arr;
  std::optional<std::string> cache_dir;
  if (!arg_str_list("names", a[0], names) || !py::required_str("obs_code", a[1], obs_code) ||
      !times_arr.acquire("times", a[2], 1) || !optional_cache_dir(a[3], cache_dir))
    return nullptr;
  // Copied out of the NumPy array while the lock is held, so that the query does not read memory
  // that other Python threads could change meanwhile.
  std::vector<double> times = times_arr.values();
  Result<std::vector<HorizonsRow>> rows = std::unexpected(Error{});
  {
    py::ReleaseGil unlocked;
    rows = query_horizons(names, obs_code, times, cache_dir);
  }
  if (!rows) return to_py_err(rows.error());
  const std::size_t n = rows->size();
  std::vector<std::string> orbit_ids(n), object_ids(n), codes(n);
  std::vector<double> epoch(n);
  // The engine answers row by row, but the dict wants columns: values[k][i] takes value k of row
  // i.
  std::vector<std::vector<double>> values(12, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    // Deliberately not const, as the strings are moved out of the rows, which are not used again.
    HorizonsRow& r = (*rows)[i];
    orbit_ids[i] = std::move(r.orbit_id);
    codes[i] = std::move(r.obs_code);
    epoch[i] = r.epoch;
    for (std::size_t k = 0; k < 12; ++k) values[k][i] = r.values[k];
  }
  // Must follow the order of HorizonsRow's values, since key k is paired with column k: 0 is ra,
  // 11 is mag_sigma.
  static constexpr const char* kKeys[] = {"ra",          "dec",         "rho",        "vrho",
                                          "vra",         "vdec",        "light_time", "phase_angle",
                                          "elongation",  "heliocentric_distance", "mag", "mag_sigma"};
  // The Ref owns the dict while it is filled, so an early return on a failed insertion also frees
  // the partly built dict.
  Ref dict(PyDict_New());
  if (!dict || !set_item(dict.get(), "orbit_id", str_list(orbit_ids)) ||
      !set_item(dict.get(), "object_id", str_list(object_ids)) || !set_item(dict.get(), "obs_code", str_list(codes)) ||
      !set_item(dict.get(), "epoch", py::f64_array(std::move(epoch))))
    return nullptr;
  for (std::size_t k = 0; k < 12; ++k)
    if (!set_item(dict.get(), kKeys[k], py::f64_array(std::move(values[k])))) return nullptr;
  return dict.release();
}

PyObject* _query_horizons_vectors_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!py::parse_args("_query_horizons_vectors", args, nargs, kwnames, {"command", "epoch_mjd_tdb", "cache_dir"}, 2,
                      a))
    return nullptr;
  std::string command;
  if (!py::required_str("command", a[0], command)) return nullptr;
  // PyFloat_AsDouble reports failure as -1.0, which is also a valid epoch. Only a pending
  // exception tells the two apart, so both are tested.
  const double epoch = PyFloat_AsDouble(a[1]);
  if (epoch == -1.0 && PyErr_Occurred()) return name_type_error("epoch_mjd_tdb"), nullptr;
  std::optional<std::string> cache_dir;
  if (!optional_cache_dir(a[2], cache_dir)) return nullptr;
  Result<std::array<double, 6>> state = std::unexpected(Error{});
  {
    py::ReleaseGil unlocked;
    state = query_horizons_vectors(command, epoch, cache_dir);
  }
  if (!state) return to_py_err(state.error());
  // The six numbers are split in the middle: 0 to 2 form the position array, 3 to 5 the velocity
  // array.
  Ref pos(py::f64_array(std::vector<double>(state->begin(), state->begin() + 3)));
  Ref vel(py::f64_array(std::vector<double>(state->begin() + 3, state->end())));
  // Must precede the tuple call, which would dereference a null item. PyTuple_Pack takes its own
  // references, so both Refs can drop theirs on return.
  if (!pos || !vel) return nullptr;
  return PyTuple_Pack(2, pos.get(), vel.get());
}

}  // namespace

KORVANIS_FAST(_query_sbdb)
KORVANIS_FAST(_query_horizons)
KORVANIS_FAST(_query_horizons_vectors)

}  // namespace korvanis
