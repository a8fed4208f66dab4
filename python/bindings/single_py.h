// Single-orbit refine and evaluate, plan evaluation and the Session class.
#pragma once

#include <string>

#include "engine/od_records.h"
#include "py.h"

namespace korvanis {

// A dict (or subclass); otherwise TypeError naming the argument.
bool required_dict_arg(const char* name, PyObject* obj);

// The dict of a fit of one object's observations (a Session's, _refine_single's):
// the fit dict followed by "object_id", the designation of its observations
// (first_designation; "" when they carry none), as each _determine object has
// it, so that the orbit writers name the orbit after it.
PyObject* single_fit_to_dict(const OdResult& fit, const std::string& object_id);

PyObject* _refine_single(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* _evaluate_single(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* _evaluate_plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The Session type object, built on first use under `qualified_name`
// ("{module}.Session", a text that outlives it); null with the error set.
PyObject* session_type(const char* qualified_name);

}  // namespace korvanis
