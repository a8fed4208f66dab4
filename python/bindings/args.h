// Argument extractors of the list and scalar kinds the propagation, ephemeris
// and impact functions take. Lists accept any sequence that is not a str, read
// through the iterator protocol; items convert by the interpreter's own rules.
// A TypeError names the argument ("argument '{}': {}"); OverflowError,
// ValueError and UnicodeEncodeError pass unchanged. All need the lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/bodies.h"
#include "py.h"

namespace korvanis {

// A float by the interpreter's rules; a TypeError names the argument.
bool arg_f64(const char* name, PyObject* obj, double& out);
// A non-negative integer through __index__; a TypeError names the argument, OverflowError passes.
bool arg_u64(const char* name, PyObject* obj, uint64_t& out);
// Given and not None.
inline bool given(PyObject* obj) { return obj != nullptr && obj != Py_None; }
bool extract_vec_arg(const char* name, PyObject* obj, std::vector<double>& out);
bool extract_u64_list_arg(const char* name, PyObject* obj, std::vector<uint64_t>& out);
bool extract_method_mc_seed(PyObject* obj, std::vector<std::optional<uint64_t>>& out);
bool extract_method_tags(PyObject* obj, std::vector<int32_t>& out);
// A sequence of ints, each within 32 bits.
bool extract_i32_list_arg(const char* name, PyObject* obj, std::vector<int32_t>& out);
// None items stay absent; the others are kept as new references. Omitted or None: absent.
bool extract_thrust_arcs(PyObject* obj, std::optional<std::vector<std::optional<py::Ref>>>& out);
// Omitted or None: absent.
bool extract_num_threads(PyObject* obj, std::optional<uint64_t>& out);
// Omitted: 0; None is refused.
bool extract_uncertainty_method(PyObject* obj, int32_t& out);
// A sequence of exactly three items read by index; errors carry no argument name.
bool extract_f64_sequence(PyObject* obj, std::array<double, 3>& out);

// NAIF id lists to bodies, in order, duplicates kept; the first id without a
// body ends the list with a ValueError naming the list.
std::optional<std::vector<Body>> py_excluded_perturbers(const std::vector<int32_t>& ids);
std::optional<std::vector<Body>> py_body_filter_from_config(const std::vector<int32_t>& ids);
std::optional<std::vector<Body>> py_body_filter_arg(const std::vector<int32_t>& ids);

}  // namespace korvanis
