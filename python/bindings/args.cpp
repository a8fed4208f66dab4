/*
 * Turns Python arguments into C++ values and reports failure as false, or as an empty optional for
 * the body lookups, with a Python exception pending. The variable-length extractors hand a small
 * per-item converter to one shared loop, which does the type checks, the iteration and the error
 * prefix. Id lists take two steps: the integers are read into a plain vector, which the body
 * lookups then map. Outputs are meaningful only after success, since some paths write to them
 * before they fail.
 */
#include "args.h"

#include <climits>
#include <string>

#include "bindings.h"

namespace korvanis {

using py::Ref;

namespace {

using py::type_name;

// Runs `item` on each element of a sequence that is not a str.
template <class F>
bool each_item(const char* name, PyObject* obj, F item) {
  // Must come before the sequence check, which a str would pass and then be read character by
  // character.
  if (PyUnicode_Check(obj)) {
    py::raise_type_error_for_arg(name, py::kSingleStrRefused);
    return false;
  }
  // Iterability alone is not enough: a set or a generator is refused here although it could be
  // iterated.
  if (!PySequence_Check(obj)) {
    py::raise_type_error_for_arg(name, "'" + type_name(obj) + "' object is not a sequence");
    return false;
  }
  Ref it(PyObject_GetIter(obj));
  if (!it) {
    name_type_error(name);
    return false;
  }
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref element(raw);
    // Converters only set a bare error; the argument name is added here, so they need not know it.
    if (!item(element.get())) {
      py::prefix_conversion_error(std::string("argument '") + name + "': ");
      return false;
    }
  }
  // PyIter_Next returns null both at the end and when the iterator raises, so only the pending
  // exception tells a complete list from a broken one.
  if (PyErr_Occurred()) {
    name_type_error(name);
    return false;
  }
  return true;
}

bool to_u64(PyObject* o, uint64_t& v) { return py::index_to_u64(o, v); }

// Narrows in two stages: 2**40 fits a long long and is left to narrow_to_i32, while 2**70 already
// fails in PyLong_AsLongLong. A float such as 3.0 has no __index__ and is a TypeError.
bool to_i32(PyObject* o, int32_t& v) {
  Ref index(PyNumber_Index(o));
  if (!index) return false;
  const long long x = PyLong_AsLongLong(index.get());
  // -1 is also a valid value, so it counts as failure only with an exception pending.
  if (x == -1 && PyErr_Occurred()) return false;
  return py::narrow_to_i32(x, v);
}

std::optional<std::vector<Body>> bodies(const std::vector<int32_t>& ids, const char* text) {
  std::vector<Body> out;
  out.reserve(ids.size());
  for (int32_t id : ids) {
    auto b = Body::from_naif_id(id);
    if (!b) {
      PyErr_SetString(PyExc_ValueError, (text + std::to_string(id)).c_str());
      return std::nullopt;
    }
    out.push_back(*b);
  }
  return out;
}

}  // namespace

bool arg_f64(const char* name, PyObject* obj, double& out) {
  out = PyFloat_AsDouble(obj);
  if (out == -1.0 && PyErr_Occurred()) return name_type_error(name), false;
  return true;
}

bool arg_u64(const char* name, PyObject* obj, uint64_t& out) { return py::arg_count(name, obj, out); }

// Appends without clearing: existing values stay in front, and a failure at the third item leaves
// the first two in the vector.
bool extract_vec_arg(const char* name, PyObject* obj, std::vector<double>& out) {
  return each_item(name, obj, [&](PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out.push_back(v);
    return true;
  });
}

bool extract_u64_list_arg(const char* name, PyObject* obj, std::vector<uint64_t>& out) {
  return each_item(name, obj, [&](PyObject* o) {
    uint64_t v;
    if (!to_u64(o, v)) return false;
    out.push_back(v);
    return true;
  });
}

bool extract_method_mc_seed(PyObject* obj, std::vector<std::optional<uint64_t>>& out) {
  return each_item("method_mc_seed", obj, [&](PyObject* o) {
    if (o == Py_None) {
      // An empty entry keeps the positions aligned with the input: [7, None, 9] gives three
      // entries, the middle one absent.
      out.emplace_back();
      return true;
    }
    uint64_t v;
    if (!to_u64(o, v)) return false;
    out.emplace_back(v);
    return true;
  });
}

bool extract_method_tags(PyObject* obj, std::vector<int32_t>& out) {
  return each_item("method_tags", obj, [&](PyObject* o) {
    int32_t v;
    if (!to_i32(o, v)) return false;
    out.push_back(v);
    return true;
  });
}

bool extract_i32_list_arg(const char* name, PyObject* obj, std::vector<int32_t>& out) {
  return each_item(name, obj, [&](PyObject* o) {
    int32_t v;
    if (!to_i32(o, v)) return false;
    out.push_back(v);
    return true;
  });
}

bool extract_thrust_arcs(PyObject* obj, std::optional<std::vector<std::optional<py::Ref>>>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  // Collected locally so that a failure partway leaves the output absent rather than half filled.
  std::vector<std::optional<py::Ref>> items;
  if (!each_item("thrust_arcs", obj, [&](PyObject* o) {
        // The loop drops its own reference after each call, so a kept item needs a new one.
        if (o == Py_None) items.emplace_back();
        else items.emplace_back(py::Ref(Py_NewRef(o)));
        return true;
      }))
    return false;
  out = std::move(items);
  return true;
}

bool extract_num_threads(PyObject* obj, std::optional<uint64_t>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  uint64_t v;
  if (!arg_u64("num_threads", obj, v)) return false;
  out = v;
  return true;
}

bool extract_uncertainty_method(PyObject* obj, int32_t& out) {
  out = 0;
  if (obj == nullptr) return true;
  // None reaches the integer conversion and fails there, unlike in the extractors that treat it as
  // omitted.
  if (!to_i32(obj, out)) {
    py::prefix_conversion_error("argument 'uncertainty_method': ");
    return false;
  }
  return true;
}

bool extract_f64_sequence(PyObject* obj, std::array<double, 3>& out) {
  if (!PySequence_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, ("'" + type_name(obj) + "' object is not a sequence").c_str());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  if (n != 3) {
    PyErr_SetString(PyExc_ValueError, ("expected a sequence of length 3 (got " + std::to_string(n) + ")").c_str());
    return false;
  }
  // Slots are written as they convert, so a bad third item leaves the first two already
  // overwritten.
  for (Py_ssize_t i = 0; i < 3; ++i) {
    Ref item(PySequence_GetItem(obj, i));
    if (!item) return false;
    const double v = PyFloat_AsDouble(item.get());
    if (v == -1.0 && PyErr_Occurred()) return false;
    out[static_cast<std::size_t>(i)] = v;
  }
  return true;
}

std::optional<std::vector<Body>> py_excluded_perturbers(const std::vector<int32_t>& ids) {
  return bodies(ids, "unknown NAIF id in excluded_perturbers: ");
}
std::optional<std::vector<Body>> py_body_filter_from_config(const std::vector<int32_t>& ids) {
  return bodies(ids, "unknown NAIF id in body_filter: ");
}
std::optional<std::vector<Body>> py_body_filter_arg(const std::vector<int32_t>& ids) {
  return bodies(ids, "unknown NAIF id for origin: ");
}

}  // namespace korvanis
