// _refine_single and _evaluate_single: one known orbit against observations.
// The dicts are read with the interpreter lock held; the C conversion and the
// engine call run without it; the result dict is built once it is back.
#include <string>

#include "bindings.h"
#include "obs_dict.h"
#include "od_config_dict.h"
#include "engine/od_records.h"
#include "od_result.h"
#include "orbit_dict.h"
#include "single_py.h"

namespace korvanis {

using py::Ref;

bool required_dict_arg(const char* name, PyObject* obj) {
  if (obj != nullptr && PyDict_Check(obj)) return true;
  Ref tname(PyType_GetName(Py_TYPE(obj)));
  std::string n = "object";
  if (!tname || !py::unicode_to_utf8(tname.get(), n)) PyErr_Clear();
  py::raise_type_error_for_arg(name, "'" + n + "' object is not a dict");
  return false;
}

PyObject* single_fit_to_dict(const OdResult& fit, const std::string& object_id) {
  Ref d(od_result_to_dict(fit));
  if (!d || !py::set_item(d.get(), "object_id", str_from(object_id))) return nullptr;
  return d.release();
}

namespace {

template <class Call, class Write>
PyObject* single_orbit_call(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            Call&& call, Write&& write) {
  PyObject* a[4];
  if (!py::parse_args(func, args, nargs, kwnames, {"orbit_dict", "obs_dict", "config_dict", "builtsystem"}, 3, a))
    return nullptr;
  KorvanisBuiltSystem* system = nullptr;
  if (!required_dict_arg("orbit_dict", a[0]) || !required_dict_arg("obs_dict", a[1]) ||
      !required_dict_arg("config_dict", a[2]) || !builtsystem_arg("builtsystem", a[3], system))
    return nullptr;
  // The handle belongs to the argument object, which the caller keeps alive for the call.
  KorvanisContext* context = context_or_raise();
  if (context == nullptr) return nullptr;
  auto orbit = read_orbit_dict(a[0]);
  if (!orbit) return nullptr;
  auto observations = obs_dict_to_observation_handles(a[1]);
  if (!observations) return nullptr;
  auto config = py_od_config_from_dict(a[2]);
  if (!config) return nullptr;  // the handles free both observation sets

  decltype(call(system, context, *orbit, *observations, std::declval<const COdConfig&>())) result =
      std::unexpected(Error{});
  {
    py::ReleaseGil unlocked;
    auto c = od_config_to_c(*config);
    if (!c) {
      result = std::unexpected(std::move(c.error()));
    } else {
      // The radar set is read but not used by single-orbit calls.
      result = call(system, context, *orbit, *observations, c->record);
    }
  }
  if (!result) return system != nullptr ? od_error_to_py_err(result.error()) : to_py_err(result.error());
  return write(*result, first_designation(*observations));
}

PyObject* _refine_single_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return single_orbit_call(
      "_refine_single", args, nargs, kwnames,
      [](const KorvanisBuiltSystem* s, const KorvanisContext* ctx, const Orbit& o, const ObservationHandles& h,
         const COdConfig& c) { return refine(s, ctx, o, h.optical, h.n_optical, c); },
      [](const OdResult& r, const std::string& object_id) -> PyObject* {
        py::Ref d(single_fit_to_dict(r, object_id));
        // The fit's own notes come as warnings too, as _determine's do.
        if (!d || !py::warn_each(r.warnings)) return nullptr;
        return d.release();
      });
}

PyObject* _evaluate_single_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return single_orbit_call(
      "_evaluate_single", args, nargs, kwnames,
      [](const KorvanisBuiltSystem* s, const KorvanisContext* ctx, const Orbit& o, const ObservationHandles& h,
         const COdConfig& c) { return evaluate(s, ctx, o, h.optical, h.n_optical, c); },
      [](const EvaluateResult& r, const std::string&) { return evaluate_result_to_dict(r); });
}

}  // namespace

KORVANIS_FAST(_refine_single)
KORVANIS_FAST(_evaluate_single)

}  // namespace korvanis
