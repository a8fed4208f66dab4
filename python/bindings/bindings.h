// What the module's function files share: the fault type, the mapping of
// wrapper errors to exceptions, the entry guard of every implementation, the
// process-wide context and the argument readers beyond py.h's.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_api.h"
#include "py.h"
#include "engine/wrapper.h"

namespace korvanis {

// BaseException subclass carrying the faults that no caller can handle
// (engine library not loadable, internal faults), so `except Exception` does not swallow them.
inline PyObject* g_panic_type = nullptr;

// Set once by the first _initialize that succeeds, never freed.
inline std::atomic<KorvanisContext*> g_context{nullptr};
// How that context was made, for the ways out of what it lacks: from two
// kernel files (no observatory table), or from a data directory (its path,
// empty for the engine's default one). Written once, under the interpreter lock.
inline bool g_context_from_kernels = false;
inline std::string g_context_data_dir;

// What a caller can do from Python about an engine failure whose cause lies
// outside the call: the default debiasing table missing from the default data
// directory, a context without an observatory table. Appended to the
// message; "" for any other message.
std::string way_out(std::string_view message);

inline constexpr const char* kNotInitialized = "korvanis not initialized. Call korvanis.initialize() first.";

// The context, or null with the not-initialised RuntimeError set.
KorvanisContext* context_or_raise();

// RuntimeError with the error's display form; always null.
PyObject* to_py_err(const Error& e);
// For calls given a BuiltSystem: codes -25..-20 become ValueError
// "BuiltSystem identity guard: {label} ({display})"; the rest go to to_py_err.
PyObject* od_error_to_py_err(const Error& e);

PyObject* str_from(const std::string& s);
// A list of str, each decoded with invalid UTF-8 replaced; a long list checks
// for signals as it goes (null with the exception set on a pending Ctrl-C).
PyObject* str_list(const std::vector<std::string>& texts);

// Any int or object with an integer index, in the signed 32-bit range; a
// TypeError names the argument, OverflowError passes unchanged.
bool arg_i32(const char* name, PyObject* obj, int32_t& out);
// A sequence of str that is not itself a str.
bool arg_str_list(const char* name, PyObject* obj, std::vector<std::string>& out);
// Replaces a pending TypeError (exactly that type) by "argument '{name}': {message}", keeping its cause.
void name_type_error(const char* name);

// Runs `item` (false with the error set) on each element of a sequence that is
// not a str, read through the iterator protocol; anything else is a TypeError
// "argument '{name}': expected a sequence of {what}".
template <class F>
bool for_each_in_sequence(const char* name, PyObject* obj, const char* what, F item) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    py::raise_type_error_for_arg(name, std::string("expected a sequence of ") + what);
    return false;
  }
  py::Ref it(PyObject_GetIter(obj));
  if (!it) return name_type_error(name), false;
  while (PyObject* raw = PyIter_Next(it.get())) {
    py::Ref owned(raw);
    if (!item(raw)) return false;
  }
  return PyErr_Occurred() == nullptr;
}

// Docstring paragraph of every function that takes a settings dict.
#define KORVANIS_DOC_SETTINGS_KEYS                                                                     \
  "A settings dict, and every dict in it, refuses a key it does not know with ValueError \"{path}\n" \
  "has an unknown key '{key}' (known keys: ...)\" once its known keys are read; a value of the wrong\n" \
  "type is a TypeError that names its key, as in \"config_dict['rejection']['max_passes']: ...\".\n"

// Runs an implementation and turns what escapes it into a Python exception.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const Fault& f) {
    PyErr_SetString(g_panic_type != nullptr ? g_panic_type : PyExc_SystemError, f.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(g_panic_type != nullptr ? g_panic_type : PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(g_panic_type != nullptr ? g_panic_type : PyExc_SystemError, "unknown fault");
  }
  return nullptr;
}

#define KORVANIS_FAST(fn)                                                                            \
  PyObject* fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {              \
    return guarded([&] { return fn##_impl(args, nargs, kwnames); });                                 \
  }

// The state, observer and transform functions (states_py.cpp).
PyObject* _get_states(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* _get_observers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* _transform_coordinates(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// _propagate (propagate_py.cpp).
PyObject* _propagate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Omitted or None: a null handle; a BuiltSystem (or subclass): its engine
// handle, owned by the object; anything else: TypeError naming the argument.
bool builtsystem_arg(const char* name, PyObject* obj, KorvanisBuiltSystem*& handle);

// Observations and orbit determination (obs_dict.cpp, determine_py.cpp).
PyObject* _read_ades(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* _determine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// _generate_ephemeris (ephemeris_py.cpp).
PyObject* _generate_ephemeris(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// _compute_impact_probabilities and _compute_b_planes (impact_py.cpp).
PyObject* _compute_impact_probabilities(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* _compute_b_planes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The web-service queries (web_py.cpp, observations_web.cpp).
PyObject* _query_sbdb(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* _query_horizons(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* _query_horizons_vectors(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* _query_observations(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* _query_radar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace korvanis
