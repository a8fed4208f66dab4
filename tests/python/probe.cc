// _korvanis_probe: a test-only extension over the module's own sources that
// exposes the dictionary helpers no module function reaches yet (the orbit
// dict reader, the wide-column writer, the plan ellipse writer, the epoch
// list), so that their rules are tested through Python as callers will meet
// them. Named .cc so that the test folder's C++ glob does not take it.
#include <cmath>

#include "args.h"
#include "bindings.h"
#include "od_result.h"
#include "orbit_dict.h"

namespace korvanis {
namespace {

using py::Ref;

PyObject* opt_float(const std::optional<double>& v) {
  return v ? PyFloat_FromDouble(*v) : Py_NewRef(Py_None);
}

template <std::size_t N>
PyObject* opt_list(const std::optional<std::array<double, N>>& v) {
  if (!v) return Py_NewRef(Py_None);
  Ref list(PyList_New(N));
  for (std::size_t i = 0; i < N; ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), PyFloat_FromDouble((*v)[i]));
  return list.release();
}

// The orbit of row 0 as a dict, its wide terms written back by the column writer.
PyObject* orbit_from_dict(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    auto o = read_orbit_dict(arg);
    if (!o) return nullptr;
    std::optional<std::array<double, 6>> elements = o->elements;
    Ref d(Py_BuildValue(
        "{s:d,s:i,s:N,s:N,s:i,s:i,s:i,s:d,s:d,s:d,s:(ddddd),s:N,s:N,s:N,s:N,s:O,s:O,s:O}", "epoch", o->epoch,
        "epoch_scale", o->epoch_scale, "elements", opt_list(elements), "covariance", opt_list(o->covariance),
        "representation", o->representation, "frame", o->frame, "origin", o->origin.naif_id(), "a1", o->a1, "a2",
        o->a2, "a3", o->a3, "ng", o->ng_alpha, o->ng_r0, o->ng_m, o->ng_n, o->ng_k, "non_grav_dt",
        opt_float(o->non_grav_dt), "non_grav_dt_variance", opt_float(o->non_grav_dt_variance), "non_grav_cov",
        opt_list(o->non_grav_cov), "srp",
        o->srp ? Py_BuildValue("(ddN)", o->srp->amrat, o->srp->cr, opt_float(o->srp->amrat_variance))
               : Py_NewRef(Py_None),
        "orbit_id", o->orbit_id ? Py_True : Py_None, "photometry", o->photometry ? Py_True : Py_None, "thrust",
        o->thrust ? Py_True : Py_None));
    if (!d) return nullptr;
    WideColumns cols(1);
    cols.append(o->non_grav_cross, o->wide_cross);
    if (!std::move(cols).to_dict(d.get(), "orbit_")) return nullptr;
    return d.release();
  });
}

PyObject* plan_ellipses(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    Ref d(PyDict_New());
    if (!d || !plan_ellipse_to_dict(d.get(), {1, 2, 3, 4, 5}, "prior_") ||
        !plan_ellipse_to_dict(d.get(), {6, 7, 8, 9, 10}, "posterior_"))
      return nullptr;
    return d.release();
  });
}

PyObject* tdb_epochs(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    py::F64Array a;
    if (!a.acquire("epochs", arg, 1)) return nullptr;
    Ref list(PyList_New(0));
    for (const Epoch& e : py_tdb_epochs_from_array(a)) {
      Ref v(Py_BuildValue("(di)", e.mjd, e.scale));
      if (!v || PyList_Append(list.get(), v.get()) != 0) return nullptr;
    }
    return list.release();
  });
}

// Raises what a call given a BuiltSystem raises for a wrapper error (code, message).
PyObject* guard_error(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    int code = 0;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "is", &code, &message)) return nullptr;
    return od_error_to_py_err(Error{message, {}, code});
  });
}

// The photometry projections of a fixed fit: two bands and three gates.
PyObject* photometry_columns(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    BandColumns b = photometry_band_columns({{"G", 12, 0.25, -0.01, 0.3}, {"r", 3, -0.5, 0.02, 0.125}});
    GateColumns g = photometry_gate_columns({{"ok", true, 1}, {"few", false, 4}, {"", true, 0}});
    Ref counts(PyList_New(0)), passed(PyList_New(0));
    for (uint64_t n : b.counts) PyList_Append(counts.get(), Ref(PyLong_FromUnsignedLongLong(n)).get());
    for (bool p : g.passed) PyList_Append(passed.get(), p ? Py_True : Py_False);
    return Py_BuildValue("{s:N,s:O,s:N,s:N,s:N,s:N,s:O,s:N}", "band", str_list(b.names), "band_n", counts.get(),
                         "band_offset_applied", py::f64_array(std::move(b.offsets)), "band_mean_residual",
                         py::f64_array(std::move(b.mean_residuals)), "band_rms", py::f64_array(std::move(b.rms)),
                         "gate_model", str_list(g.models), "gate_passed", passed.get(), "gate_reason",
                         str_list(g.reasons));
  });
}

// extract(kind, value) runs one argument extractor and returns what it read;
// an omitted argument is passed as the probe's own `omitted` marker.
PyObject* extract(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* kind = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_ParseTuple(args, "sO", &kind, &value)) return nullptr;
    const std::string k = kind;
    std::string text;
    if (PyUnicode_Check(value) && py::unicode_to_utf8(value, text) && text == "<omitted>") value = nullptr;
    auto ints = [](const auto& v) {
      Ref list(PyList_New(0));
      for (const auto& x : v) {
        Ref item;
        if constexpr (requires { x.has_value(); }) item = Ref(x ? PyLong_FromUnsignedLongLong(*x) : Py_NewRef(Py_None));
        else item = Ref(PyLong_FromLongLong(static_cast<long long>(x)));
        PyList_Append(list.get(), item.get());
      }
      return list.release();
    };
    if (k == "vec") {
      std::vector<double> v;
      if (!extract_vec_arg("method_sigma_n_sigma", value, v)) return nullptr;
      return py::f64_array(std::move(v));
    }
    if (k == "u64") {
      std::vector<uint64_t> v;
      if (!extract_u64_list_arg("method_mc_n_samples", value, v)) return nullptr;
      return ints(v);
    }
    if (k == "seed") {
      std::vector<std::optional<uint64_t>> v;
      if (!extract_method_mc_seed(value, v)) return nullptr;
      return ints(v);
    }
    if (k == "tags") {
      std::vector<int32_t> v;
      if (!extract_method_tags(value, v)) return nullptr;
      return ints(v);
    }
    if (k == "threads") {
      std::optional<uint64_t> v;
      if (!extract_num_threads(value, v)) return nullptr;
      return v ? PyLong_FromUnsignedLongLong(*v) : Py_NewRef(Py_None);
    }
    if (k == "method") {
      int32_t v;
      if (!extract_uncertainty_method(value, v)) return nullptr;
      return PyLong_FromLong(v);
    }
    if (k == "arcs") {
      std::optional<std::vector<std::optional<Ref>>> v;
      if (!extract_thrust_arcs(value, v)) return nullptr;
      if (!v) Py_RETURN_NONE;
      Ref list(PyList_New(0));
      for (auto& x : *v) PyList_Append(list.get(), x ? x->get() : Py_None);
      return list.release();
    }
    if (k == "three") {
      std::array<double, 3> v;
      if (!extract_f64_sequence(value, v)) return nullptr;
      return Py_BuildValue("(ddd)", v[0], v[1], v[2]);
    }
    std::vector<int32_t> ids;
    if (!extract_method_tags(value, ids)) return nullptr;
    auto b = k == "excluded" ? py_excluded_perturbers(ids)
             : k == "filter" ? py_body_filter_from_config(ids)
                             : py_body_filter_arg(ids);
    if (!b) return nullptr;
    std::vector<int32_t> back;
    for (const Body& body : *b) back.push_back(body.naif_id());
    return ints(back);
  });
}

// The orbit-determination calls on the stand-in engine (any non-null
// context serves it), each result read and written as a dict: od_call(kind,
// n) with kind "refine", "evaluate" or "determine" (n initial orbits, none
// for n < 0), or one of them after "system_" for the BuiltSystem form.
PyObject* od_call(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* kind = nullptr;
    int n = 0;
    if (!PyArg_ParseTuple(args, "si", &kind, &n)) return nullptr;
    static char context_stand_in, handle_stand_in;
    const auto* ctx = reinterpret_cast<const KorvanisContext*>(&context_stand_in);
    COdConfig config{};
    std::string k = kind;
    // "system_" + kind: the same call through a BuiltSystem handle.
    const KorvanisBuiltSystem* system = nullptr;
    if (k.starts_with("system_")) {
      system = reinterpret_cast<const KorvanisBuiltSystem*>(&handle_stand_in);
      k = k.substr(7);
    }
    if (k == "refine") {
      auto r = refine(system, ctx, Orbit{}, nullptr, 0, config);
      return r ? od_result_to_dict(*r) : to_py_err(r.error());
    }
    if (k == "evaluate") {
      auto r = evaluate(system, ctx, Orbit{}, nullptr, 0, config);
      return r ? evaluate_result_to_dict(*r) : to_py_err(r.error());
    }
    std::optional<std::vector<Orbit>> orbits;
    if (n >= 0) orbits = std::vector<Orbit>(static_cast<std::size_t>(n));
    auto r = determine(system, ctx, nullptr, 0, nullptr, 0, orbits, config);
    if (!r) return to_py_err(r.error());
    Ref entries(PyList_New(0));
    if (!entries) return nullptr;
    for (const DetermineEntry& e : r->entries) {
      Ref item(e.delivered ? od_result_to_dict(*e.delivered)
                           : Py_BuildValue("{s:N,s:N,s:i}", "kind", str_from(e.failure.kind_name()), "message",
                                           str_from(e.failure.message), "status", e.failure.status));
      if (!item || !PyDict_Check(item.get())) return nullptr;
      if (PyDict_SetItemString(item.get(), "object_id", Ref(str_from(e.object_id)).get()) != 0 ||
          PyList_Append(entries.get(), item.get()) != 0)
        return nullptr;
    }
    return Py_BuildValue("{s:O,s:N}", "entries", entries.get(), "warnings", str_list(r->warnings));
  });
}

PyMethodDef kProbeFunctions[] = {
    {"extract", extract, METH_VARARGS, nullptr},
    {"od_call", od_call, METH_VARARGS, nullptr},
    {"guard_error", guard_error, METH_VARARGS, nullptr},
    {"photometry_columns", photometry_columns, METH_NOARGS, nullptr},
    {"orbit_from_dict", orbit_from_dict, METH_O, nullptr},
    {"plan_ellipses", plan_ellipses, METH_NOARGS, nullptr},
    {"tdb_epochs", tdb_epochs, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyModuleDef kProbe = {PyModuleDef_HEAD_INIT, "_korvanis_probe", "", 0, kProbeFunctions,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace korvanis

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__korvanis_probe() {
  return PyModule_Create(&korvanis::kProbe);
}
