// Orbit dictionaries in and wide covariance columns out, with the interpreter
// lock held. An orbit dict holds one row per orbit under plural keys
// ("epochs", "elements", ...); read_orbit_dict takes its first row. The wide
// columns (non_grav_cross, wide_columns, wide_state, wide_pair_a, wide_pair_b,
// wide_pair_value) are lists with one entry per orbit, read and written under
// the same names. Short arrays are refused, naming the column, before any read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/od_records.h"
#include "engine/orbits.h"
#include "py.h"

namespace korvanis {

// The six optional row lists of the wide keys; a row may be None (absent).
struct WideColumnRows {
  std::optional<std::vector<std::optional<std::vector<double>>>> non_grav_cross, wide_state, wide_pair_value;
  std::optional<std::vector<std::optional<std::vector<std::string>>>> wide_columns, wide_pair_a, wide_pair_b;
};

// One Orbit from row 0 (ids, photometry and thrust absent; epoch TDB); the
// caller names it. A dict in the form the orbit readers return (it has
// "epoch_mjd_tdb" and no "epochs") gives its first orbit. Null with the
// Python exception set on failure.
std::optional<Orbit> read_orbit_dict(PyObject* dict);
std::optional<WideColumnRows> read_wide_columns(PyObject* dict);
// One of the six lists given as an argument: null or None is absent; else a
// sequence of rows, each None or a sequence of floats (or of str).
bool read_float_rows_arg(const char* name, PyObject* obj,
                         std::optional<std::vector<std::optional<std::vector<double>>>>& out);
bool read_str_rows_arg(const char* name, PyObject* obj,
                       std::optional<std::vector<std::optional<std::vector<std::string>>>>& out);
// Each present wide list must have exactly n rows, the count `reference` sets.
bool py_wide_columns_at(const WideColumnRows& rows, std::size_t n, const char* reference = "epochs");
// Row `row` of the wide keys into the two maps; absent when both are empty.
bool py_tags_values_at(const WideColumnRows& rows, std::size_t row, std::optional<WideCross>& out);
bool py_non_grav_cov_at(const WideColumnRows& rows, std::size_t row, std::optional<std::array<double, 18>>& out);

// Builds the six wide columns of several orbits, one entry per appended orbit.
class WideColumns {
 public:
  explicit WideColumns(std::size_t n);
  void append(const std::optional<std::array<double, 18>>& cross, const std::optional<WideCross>& wide);
  // Writes prefix + the six names when any appended orbit had terms; nothing otherwise.
  bool to_dict(PyObject* dict, const std::string& prefix) &&;

 private:
  std::vector<std::optional<std::vector<double>>> non_grav_cross_, wide_state_, wide_pair_value_;
  std::vector<std::optional<std::vector<std::string>>> wide_columns_, wide_pair_a_, wide_pair_b_;
  bool any_ = false;
};

// One TDB epoch per element of a 1-D float64 array, in the view's order.
std::vector<Epoch> py_tdb_epochs_from_array(const py::F64Array& epochs);

}  // namespace korvanis
