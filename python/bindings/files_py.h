// The orbit dictionary of the file and query functions (one column per key,
// one row per orbit, texts for codes) and the optional-column readers of the
// result-table dictionaries. All run with the interpreter lock held.
#pragma once

#include <optional>
#include <vector>

#include "engine/orbits.h"
#include "py.h"

namespace korvanis {

// The rows of a column dict: their count, the column that sets it and what
// one row is ("orbit", "event", ...), for the one length check (py::same_length).
struct RowCount {
  std::size_t n;
  const char* reference;
  const char* row;
};

// n values of the float64 column under `key`: NaN (or 0.0) when absent; a
// present column must be a 1-D float64 array of exactly n entries.
bool read_f64_column_or_nan(PyObject* dict, const char* key, const RowCount& rows, std::vector<double>& out);
bool read_f64_column_or_zero(PyObject* dict, const char* key, const RowCount& rows, std::vector<double>& out);
// The same for an int32 column, `fill` when absent.
bool read_i32_column_or(PyObject* dict, const char* key, const RowCount& rows, int32_t fill, std::vector<int32_t>& out);

// A column's length: its own (a sequence's items, an array's first dimension),
// -1 when the key is absent or the value has none (its reader refuses it later).
Py_ssize_t column_length(PyObject* dict, const char* key);
// Every present column of `keys` against the rows set by the column `rows`
// names, measured before any is read, so that a short column is refused
// before anything is copied from the long ones (the readers check again).
// Nothing to check when that column is absent or has no length.
bool columns_match(PyObject* dict, std::initializer_list<const char*> keys, const char* reference, const char* row);

// The batch as an orbit dict; null with the exception set. Orbits with thrust
// data are refused: the dict has no keys for them.
PyObject* orbit_batch_to_dict(const OrbitBatch& batch);
std::optional<OrbitBatch> orbit_batch_from_dict(PyObject* dict);

// The cache_dir argument of the web queries: omitted or None stays absent.
bool optional_cache_dir(PyObject* obj, std::optional<std::string>& out);

#define KORVANIS_DECLARE_FAST(fn) PyObject* fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The module functions of the orbit files, result tables and queries.
KORVANIS_DECLARE_FAST(_read_orbits_parquet)
KORVANIS_DECLARE_FAST(_read_orbits_json)
KORVANIS_DECLARE_FAST(_read_orbits_csv)
KORVANIS_DECLARE_FAST(_write_orbits_parquet)
KORVANIS_DECLARE_FAST(_write_orbits_json)
KORVANIS_DECLARE_FAST(_write_orbits_csv)
KORVANIS_DECLARE_FAST(_write_ephemeris_parquet)
KORVANIS_DECLARE_FAST(_write_ephemeris_json)
KORVANIS_DECLARE_FAST(_write_ephemeris_csv)
KORVANIS_DECLARE_FAST(_write_events_parquet)
KORVANIS_DECLARE_FAST(_write_events_json)
KORVANIS_DECLARE_FAST(_write_events_csv)
KORVANIS_DECLARE_FAST(_write_residuals_parquet)
KORVANIS_DECLARE_FAST(_write_residuals_json)
KORVANIS_DECLARE_FAST(_write_residuals_csv)
#undef KORVANIS_DECLARE_FAST

}  // namespace korvanis
