// Single-orbit refine and evaluate, plan evaluation and the Session class.
#pragma once

#include "py.h"

namespace korvanis {

// A dict (or subclass); otherwise TypeError naming the argument.
bool required_dict_arg(const char* name, PyObject* obj);

PyObject* _refine_single(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* _evaluate_single(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* _evaluate_plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The Session type object, built on first use; null with the error set.
PyObject* session_type();

}  // namespace korvanis
