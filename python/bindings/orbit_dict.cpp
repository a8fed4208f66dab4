/*
 * Turns row 0 of a Python dict of orbit columns into an Orbit, and moves the six variable-length
 * covariance lists between Python objects and C++ rows in both directions. read_orbit_dict tells
 * three dict shapes apart by their keys, takes the orbit count from the required columns, checks
 * the other columns against it and then reads row 0. The list readers share rows_from, which is
 * handed a function that reads one item. py_wide_columns_at has to accept the row counts before
 * py_non_grav_cov_at or py_tags_values_at index a row, because those two do no bounds check.
 * WideColumns goes the other way: append once per orbit, then to_dict.
 */
#include "orbit_dict.h"

#include <cmath>

#include "bindings.h"
#include "files_py.h"
#include "od_result.h"
#include "orbit_columns.h"

namespace korvanis {

using py::Ref;

namespace {

// The value under `key` (borrowed), null when absent; false with the lookup's error.
bool lookup(PyObject* dict, const char* key, PyObject*& out) {
  // An absent key and an error inside the lookup both come out as null, so callers judge by out.
  // The pointer is good only while the dict keeps the entry.
  out = PyDict_GetItemString(dict, key);  // borrowed; never raises
  return true;
}

// A key that is present with the value None passes here and is left to the column reader.
bool require(PyObject* dict, const char* key, PyObject*& out) {
  lookup(dict, key, out);
  if (out != nullptr) return true;
  PyErr_Format(PyExc_RuntimeError, "missing %s", key);
  return false;
}

// An optional float64 column's element 0; absent when the key is missing.
bool optional_first(PyObject* dict, const char* key, std::size_t n, std::optional<double>& out) {
  PyObject* v = nullptr;
  lookup(dict, key, v);
  // An absent key leaves out untouched, so the caller's optional stays empty and that is no error.
  if (v == nullptr) return true;
  py::F64Array a;
  // The check against n comes before element 0 is read, so a column with the wrong number of rows
  // is refused even though one value is used.
  if (!a.acquire(key, v, 1) || !per_orbit_block(key, a, n)) return false;
  out = a.at(0);
  return true;
}

// Two levels of absence: the outer optional is empty when the column was not given, the inner one
// when that row is None. An empty list is a third state, present with no items. [None, [1.0]]
// gives two entries, the first empty and the second holding 1.0.
template <class T>
using Rows = std::optional<std::vector<std::optional<std::vector<T>>>>;

// A list of rows, each None or a sequence of items read by `item`.
template <class T, class Item>
bool rows_from(const char* key, PyObject* v, Rows<T>& out, Item item) {
  out.reset();
  if (v == nullptr || v == Py_None) return true;
  // A str is a sequence too, so without this test "ab" would be read as the two rows "a" and "b".
  if (PyUnicode_Check(v) || !PySequence_Check(v)) {
    py::raise_type_error_for_arg(key, "expected a list of rows");
    return false;
  }
  // PySequence_List makes a new list. Converting an item can run Python code, and a change that
  // code makes to the caller's list does not move the rows being walked here.
  Ref rows(PySequence_List(v));
  if (!rows) return false;
  // From here the column counts as given: an empty list leaves zero rows, which py_wide_columns_at
  // then compares with the orbit count.
  out.emplace();
  for (Py_ssize_t i = 0; i < PyList_Size(rows.get()); ++i) {
    PyObject* row = PyList_GetItem(rows.get(), i);
    if (row == Py_None) {
      out->emplace_back();
      continue;
    }
    if (PyUnicode_Check(row) || !PySequence_Check(row)) {
      py::raise_type_error_for_arg(key, "each row must be None or a list");
      return false;
    }
    Ref items(PySequence_List(row));
    if (!items) return false;
    std::vector<T> values;
    for (Py_ssize_t j = 0; j < PyList_Size(items.get()); ++j) {
      T x;
      // The item readers do not know which column they serve, so the key is supplied here. On
      // failure out may already hold earlier rows, so it has meaning only when the result is true.
      if (!item(PyList_GetItem(items.get(), j), x)) {
        name_type_error(key);
        return false;
      }
      values.push_back(std::move(x));
    }
    out->emplace_back(std::move(values));
  }
  return true;
}

// The dict-side entry to rows_from. An absent key goes through as null, but None is stopped first,
// because rows_from itself takes None as absent for the callers that pass arguments.
template <class T, class Item>
bool read_rows(PyObject* dict, const char* key, Rows<T>& out, Item item) {
  PyObject* v = nullptr;
  lookup(dict, key, v);
  if (v == Py_None) {  // a key given None is a malformed column, not an absent one
    py::raise_type_error_for_arg(key, "expected a list of rows");
    return false;
  }
  return rows_from<T>(key, v, out, item);
}

// PyFloat_AsDouble returns -1.0 on error, and -1.0 is a valid number as well, so a failure also
// needs a pending exception.
bool float_item(PyObject* o, double& x) {
  x = PyFloat_AsDouble(o);
  return !(x == -1.0 && PyErr_Occurred());
}

bool str_item(PyObject* o, std::string& s) {
  if (!PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "each tag must be a str");
    return false;
  }
  return py::unicode_to_utf8(o, s);
}

// The inverse of rows_from: an empty entry becomes None, so each row keeps its position. Returns a
// new reference, or null on failure, when the Refs free the partly filled lists.
PyObject* optional_list(const auto& entries, auto make_item) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyObject* item;
    if (!entries[i]) {
      // PyList_SetItem takes over a reference, so None needs one of its own here. For the same
      // reason v and inner are not released again after they are stored.
      item = Py_NewRef(Py_None);
    } else {
      Ref inner(PyList_New(static_cast<Py_ssize_t>(entries[i]->size())));
      if (!inner) return nullptr;
      for (std::size_t j = 0; j < entries[i]->size(); ++j) {
        PyObject* v = make_item((*entries[i])[j]);
        if (v == nullptr) return nullptr;
        PyList_SetItem(inner.get(), static_cast<Py_ssize_t>(j), v);
      }
      item = inner.release();
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

using py::set_item;

}  // namespace

bool read_float_rows_arg(const char* name, PyObject* obj, Rows<double>& out) {
  return rows_from<double>(name, obj, out, float_item);
}
bool read_str_rows_arg(const char* name, PyObject* obj, Rows<std::string>& out) {
  return rows_from<std::string>(name, obj, out, str_item);
}

std::optional<WideColumnRows> read_wide_columns(PyObject* dict) {
  WideColumnRows r;
  // The chain stops at the first bad column, so no later reader runs with an exception pending.
  // The lists may still differ in their number of rows here.
  if (!read_rows<double>(dict, "non_grav_cross", r.non_grav_cross, float_item) ||
      !read_rows<std::string>(dict, "wide_columns", r.wide_columns, str_item) ||
      !read_rows<double>(dict, "wide_state", r.wide_state, float_item) ||
      !read_rows<std::string>(dict, "wide_pair_a", r.wide_pair_a, str_item) ||
      !read_rows<std::string>(dict, "wide_pair_b", r.wide_pair_b, str_item) ||
      !read_rows<double>(dict, "wide_pair_value", r.wide_pair_value, float_item))
    return std::nullopt;
  return r;
}

bool py_wide_columns_at(const WideColumnRows& r, std::size_t n, const char* reference) {
  // Positional against the orbits: a length mismatch would attach one orbit's cross terms to another.
  auto len = [](const auto& rows) { return rows ? std::optional<std::size_t>(rows->size()) : std::nullopt; };
  // Absent columns have no length and are passed over. Whether the columns present belong together
  // is judged row by row in py_tags_values_at.
  const std::pair<const char*, std::optional<std::size_t>> lists[] = {
      {"non_grav_cross", len(r.non_grav_cross)}, {"wide_columns", len(r.wide_columns)},
      {"wide_state", len(r.wide_state)},         {"wide_pair_a", len(r.wide_pair_a)},
      {"wide_pair_b", len(r.wide_pair_b)},       {"wide_pair_value", len(r.wide_pair_value)}};
  for (const auto& [key, length] : lists)
    if (length && !py::same_length(key, *length, reference, n, "orbit")) return false;
  return true;
}

bool py_non_grav_cov_at(const WideColumnRows& r, std::size_t row, std::optional<std::array<double, 18>>& out) {
  out.reset();
  // An absent column and a None row both give an empty out and success. The index is unchecked, so
  // row must be below the n that py_wide_columns_at accepted.
  if (!r.non_grav_cross || !(*r.non_grav_cross)[row]) return true;
  const std::vector<double>& v = *(*r.non_grav_cross)[row];
  if (v.size() != 18) {
    PyErr_Format(PyExc_ValueError,
                 "non_grav_cross[%zu] has %zu values but the state-Marsden border is 6x3 = 18, row-major. A short or "
                 "long row cannot be reshaped without guessing which element went missing",
                 row, v.size());
    return false;
  }
  // The length test above makes this copy exact; a longer row would run past the fixed array.
  std::array<double, 18> a;
  std::copy(v.begin(), v.end(), a.begin());
  out = a;
  return true;
}

bool py_tags_values_at(const WideColumnRows& r, std::size_t row, std::optional<WideCross>& out) {
  out.reset();
  // Gives a pointer into r, or null when the column is absent or its row is None, so both cases
  // are treated alike below. The pointers hold while r is unchanged.
  auto at = [row](const auto& rows) { return rows && (*rows)[row] ? &*(*rows)[row] : nullptr; };
  const auto* columns = at(r.wide_columns);
  const auto* state = at(r.wide_state);
  if ((columns == nullptr) != (state == nullptr)) {
    const std::string text =
        "row " + std::to_string(row) + ": wide_columns and wide_state must be supplied together \u2014 got " +
        (columns != nullptr ? "tags" : "no tags") + " and " + (state != nullptr ? "values" : "no values") +
        ". One without the other is either tags with no covariances or covariances with no identity, and neither "
        "can be placed";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return false;
  }
  const auto* pa = at(r.wide_pair_a);
  const auto* pb = at(r.wide_pair_b);
  const auto* pv = at(r.wide_pair_value);
  // An empty list counts as present, so three empty lists pass this test and add no terms.
  const int pairs_present = (pa != nullptr) + (pb != nullptr) + (pv != nullptr);
  if (pairs_present != 0 && pairs_present != 3) {
    const std::string text = "row " + std::to_string(row) +
                             ": wide_pair_a, wide_pair_b and wide_pair_value must be supplied together \u2014 a term "
                             "needs both endpoints and a value";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return false;
  }
  WideCross w;
  if (columns != nullptr) {
    // Two tags need 12 values. An empty tag list with an empty value list also passes, and adds
    // nothing.
    if (state->size() != 6 * columns->size()) {
      PyErr_Format(PyExc_ValueError,
                   "row %zu: wide_state has %zu values but wide_columns names %zu column(s), which need %zu. The "
                   "payload is row-major 6-per-column; reshaping a mismatch would attach one parameter's covariances "
                   "to another",
                   row, state->size(), columns->size(), 6 * columns->size());
      return false;
    }
    for (std::size_t k = 0; k < columns->size(); ++k) {
      auto col = parse_param_tag((*columns)[k]);
      if (!col) {
        to_py_err(col.error());
        return false;
      }
      std::array<double, 6> v;
      // Block k covers values 6k to 6k + 5, so for k = 1 values 6 to 11 go with the second tag.
      std::copy(state->begin() + static_cast<std::ptrdiff_t>(6 * k),
                state->begin() + static_cast<std::ptrdiff_t>(6 * k + 6), v.begin());
      // A tag that occurs twice keeps its last block, since the later assignment replaces the
      // earlier one.
      w.state_param_cross[*col] = v;
    }
  }
  if (pairs_present == 3) {
    if (pa->size() != pb->size() || pa->size() != pv->size()) {
      PyErr_Format(PyExc_ValueError,
                   "row %zu: wide_pair_a / wide_pair_b / wide_pair_value have lengths %zu / %zu / %zu. They are three "
                   "parallel lists of one term each; unequal lengths mean any pairing of them would be invented",
                   row, pa->size(), pb->size(), pv->size());
      return false;
    }
    for (std::size_t k = 0; k < pa->size(); ++k) {
      auto a = parse_param_tag((*pa)[k]);
      // The comma runs to_py_err for the exception it sets and then makes the returned value
      // false.
      if (!a) return to_py_err(a.error()), false;
      auto b = parse_param_tag((*pb)[k]);
      if (!b) return to_py_err(b.error()), false;
      w.param_pair_cross[pair_key(*a, *b)] = (*pv)[k];
    }
  }
  // w is moved out only at the end, so a failure above leaves out empty. Lists that were present
  // but held no terms end up absent, like None rows.
  if (!w.state_param_cross.empty() || !w.param_pair_cross.empty()) out = std::move(w);
  return true;
}

// The order of steps matters: the dict's shape is settled first, then n is taken and must be above
// zero, then the other columns are measured against n, and only then is row 0 read.
std::optional<Orbit> read_orbit_dict(PyObject* caller_dict) {
  if (!PyDict_Check(caller_dict)) {
    PyErr_SetString(PyExc_TypeError, "an orbit dict must be a dict");
    return std::nullopt;
  }
  // Lookups below return borrowed pointers that live as long as this copy, which is held to the
  // end. Python code run by a conversion cannot drop an entry from it by changing the caller's
  // dict.
  const Ref copy = py::private_copy(caller_dict);
  if (!copy) return std::nullopt;
  PyObject* dict = copy.get();
  // The dict an orbit reader returns (singular keys, codes as texts) is taken
  // as it comes, so that a file's orbit seeds or is refined without renaming.
  if (PyDict_GetItemString(dict, "epochs") == nullptr && PyDict_GetItemString(dict, "epoch_mjd_tdb") != nullptr) {
    auto batch = orbit_batch_from_dict(dict);
    if (!batch) return std::nullopt;
    if (batch->orbits.empty()) {
      PyErr_SetString(PyExc_RuntimeError, "orbit dict is empty");
      return std::nullopt;
    }
    Orbit o = std::move(batch->orbits.front());
    // These fields are cleared so that this path gives the same bare orbit as the plural-key path
    // below, which does not set them.
    o.orbit_id.reset();
    o.object_id.reset();
    o.photometry.reset();
    o.phot_covariance.reset();
    o.thrust.reset();
    return o;
  }
  // A fit (of _determine, Session.refine, _refine_single) as it comes: its
  // orbit is under "orbit_"-prefixed keys.
  if (PyDict_GetItemString(dict, "epochs") == nullptr && PyDict_GetItemString(dict, "orbit_epoch") != nullptr) {
    std::string id;
    return fit_dict_to_orbit(dict, id);
  }
  // Filled in the order of kRequired and handed to read_state_columns by position, so the names
  // cannot be reordered on their own.
  PyObject* v[7];
  static constexpr const char* kRequired[] = {"epochs", "elements", "covariances", "has_covariance",
                                              "representations", "frames", "origins"};
  for (int i = 0; i < 7; ++i)
    if (!require(dict, kRequired[i], v[i])) return std::nullopt;
  // The columns as _propagate takes them: flags bool or uint8, codes or names.
  OrbitColumns cols;
  if (!read_state_columns(v, cols)) return std::nullopt;
  const std::size_t n = cols.count();
  if (n == 0) {
    PyErr_SetString(PyExc_RuntimeError, "orbit dict is empty");
    return std::nullopt;
  }
  auto wide = read_wide_columns(dict);
  if (!wide || !py_wide_columns_at(*wide, n) || !check_state_shapes(cols)) return std::nullopt;
  // The optional columns hold one entry per orbit too, read below or not.
  for (const char* key : {"a1s", "a2s", "a3s", "ng_alphas", "ng_r0s", "ng_ms", "ng_ns", "ng_ks", "non_grav_dts",
                          "non_grav_dt_variances", "has_non_grav_cov", "non_grav_cov", "has_srp", "srp_amrat",
                          "srp_cr", "srp_amrat_variance"})
    if (const Py_ssize_t len = column_length(dict, key);
        len >= 0 && !per_orbit_length(key, static_cast<std::size_t>(len), n))
      return std::nullopt;
  Orbit o;
  for (Py_ssize_t k = 0; k < 6; ++k) o.elements[static_cast<std::size_t>(k)] = cols.elements.at(0, k);
  if (cols.has_covariance[0] != 0) {
    // Row-major 6x6: element (r, c) goes to 6r + c, so (2, 3) lands at 15. With a zero flag the
    // covariance stays absent.
    auto& m = o.covariance.emplace();
    for (Py_ssize_t r = 0; r < 6; ++r)
      for (Py_ssize_t c = 0; c < 6; ++c)
        m[static_cast<std::size_t>(6 * r + c)] = cols.covariances.get<double>({0, r, c});
  }
  o.epoch = cols.epochs.at(0);
  o.epoch_scale = 1;
  o.representation = cols.representations[0];
  // The cast turns a negative code into a large number, so one comparison refuses both -1, seen as
  // 4294967295, and 4.
  if (static_cast<uint32_t>(o.representation) > 3)
    return to_py_err(Error::own("unknown representation code: " + std::to_string(o.representation))), std::nullopt;
  o.frame = cols.frames[0];
  if (static_cast<uint32_t>(o.frame) > 2)
    return to_py_err(Error::own("unknown frame code: " + std::to_string(o.frame))), std::nullopt;
  const int32_t origin_id = cols.origins.get<int32_t>({0});
  auto origin = Body::from_naif_id(origin_id);
  if (!origin) {
    PyErr_Format(PyExc_ValueError, "unknown NAIF id for origin: %d", static_cast<int>(origin_id));
    return std::nullopt;
  }
  o.origin = *origin;
  if (!py_non_grav_cov_at(*wide, 0, o.non_grav_cross)) return std::nullopt;

  std::optional<double> a[3];
  if (!optional_first(dict, "a1s", n, a[0]) || !optional_first(dict, "a2s", n, a[1]) || !optional_first(dict, "a3s", n, a[2]))
    return std::nullopt;
  // All three or none: with one column missing, the coefficients, the law, the delay and the 3x3
  // covariance are all left unset.
  if (a[0] && a[1] && a[2]) {
    o.a1 = *a[0], o.a2 = *a[1], o.a3 = *a[2];
    static constexpr const char* kLaw[] = {"ng_alphas", "ng_r0s", "ng_ms", "ng_ns", "ng_ks"};
    std::optional<double> law[5];
    for (int i = 0; i < 5; ++i)
      if (!optional_first(dict, kLaw[i], n, law[i])) return std::nullopt;
    // The five law values also go in together, so a partial set leaves each of them as Orbit
    // initialised it.
    if (law[0] && law[1] && law[2] && law[3] && law[4])
      o.ng_alpha = *law[0], o.ng_r0 = *law[1], o.ng_m = *law[2], o.ng_n = *law[3], o.ng_k = *law[4];
    std::optional<double> dt, dt_var;
    if (!optional_first(dict, "non_grav_dts", n, dt) || !optional_first(dict, "non_grav_dt_variances", n, dt_var))
      return std::nullopt;
    // A non-finite value counts as absent and is no error. A variance must also be above zero, so
    // 0.0 leaves it absent too.
    if (dt && std::isfinite(*dt)) o.non_grav_dt = dt;
    if (dt_var && std::isfinite(*dt_var) && *dt_var > 0.0) o.non_grav_dt_variance = dt_var;
    PyObject* flag = nullptr;
    lookup(dict, "has_non_grav_cov", flag);
    if (flag != nullptr) {
      py::Array f;
      if (!f.acquire("has_non_grav_cov", flag, 1, py::Dtype::boolean) || !per_orbit_block("has_non_grav_cov", f, n))
        return std::nullopt;
      PyObject* cov = nullptr;
      lookup(dict, "non_grav_cov", cov);
      // The block is read only when row 0's flag is set and the column is there; otherwise the
      // covariance stays absent.
      if (f.get<uint8_t>({0}) != 0 && cov != nullptr) {
        py::F64Array c;
        if (!c.acquire("non_grav_cov", cov, 3) || !per_orbit_block("non_grav_cov", c, n, 3)) return std::nullopt;
        auto& m = o.non_grav_cov.emplace();
        for (Py_ssize_t r = 0; r < 3; ++r)
          for (Py_ssize_t k = 0; k < 3; ++k) m[static_cast<std::size_t>(3 * r + k)] = c.get<double>({0, r, k});
      }
    }
  }
  PyObject* srp_flag = nullptr;
  lookup(dict, "has_srp", srp_flag);
  if (srp_flag != nullptr) {
    py::Array f;
    if (!f.acquire("has_srp", srp_flag, 1, py::Dtype::u8) || !per_orbit_block("has_srp", f, n)) return std::nullopt;
    if (f.get<uint8_t>({0}) != 0) {
      std::optional<double> amrat, cr, var;
      if (!optional_first(dict, "srp_amrat", n, amrat) || !optional_first(dict, "srp_cr", n, cr) ||
          !optional_first(dict, "srp_amrat_variance", n, var))
        return std::nullopt;
      // With the flag set, a missing srp_amrat or srp_cr column counts as 0.0, while the variance
      // stays absent unless it is finite and positive.
      Srp s{amrat.value_or(0.0), cr.value_or(0.0), std::nullopt};
      if (var && std::isfinite(*var) && *var > 0.0) s.amrat_variance = var;
      o.srp = s;
    }
  }
  if (!py_tags_values_at(*wide, 0, o.wide_cross)) return std::nullopt;
  return o;
}

// n only reserves space; the number of entries comes from the calls to append.
WideColumns::WideColumns(std::size_t n) {
  non_grav_cross_.reserve(n), wide_state_.reserve(n), wide_pair_value_.reserve(n);
  wide_columns_.reserve(n), wide_pair_a_.reserve(n), wide_pair_b_.reserve(n);
}

// Each call adds exactly one entry, filled or empty, to all six columns, so entry i of every
// column belongs to the i-th appended orbit. A new branch has to keep this.
void WideColumns::append(const std::optional<std::array<double, 18>>& cross, const std::optional<WideCross>& wide) {
  if (cross) {
    non_grav_cross_.emplace_back(std::vector<double>(cross->begin(), cross->end()));
    any_ = true;
  } else {
    non_grav_cross_.emplace_back();
  }
  if (!wide || (wide->state_param_cross.empty() && wide->param_pair_cross.empty())) {
    wide_columns_.emplace_back(), wide_state_.emplace_back();
    wide_pair_a_.emplace_back(), wide_pair_b_.emplace_back(), wide_pair_value_.emplace_back();
    return;
  }
  any_ = true;
  // emplace_back without arguments adds an absent row, which to_dict writes as None and not as an
  // empty list.
  if (wide->state_param_cross.empty()) {
    wide_columns_.emplace_back(), wide_state_.emplace_back();
  } else {
    std::vector<std::string> labels;
    std::vector<double> values;
    // Labels and values grow in one pass, so label k goes with values 6k to 6k + 5, the layout
    // py_tags_values_at reads back.
    for (const auto& [col, v] : wide->state_param_cross) {
      labels.push_back(wide_column_label(col));
      values.insert(values.end(), v.begin(), v.end());
    }
    wide_columns_.emplace_back(std::move(labels)), wide_state_.emplace_back(std::move(values));
  }
  if (wide->param_pair_cross.empty()) {
    wide_pair_a_.emplace_back(), wide_pair_b_.emplace_back(), wide_pair_value_.emplace_back();
  } else {
    std::vector<std::string> a, b;
    std::vector<double> v;
    for (const auto& [pair, value] : wide->param_pair_cross) {
      a.push_back(wide_column_label(pair.first));
      b.push_back(wide_column_label(pair.second));
      v.push_back(value);
    }
    wide_pair_a_.emplace_back(std::move(a)), wide_pair_b_.emplace_back(std::move(b));
    wide_pair_value_.emplace_back(std::move(v));
  }
}

// The && qualifier lets this be called only on a builder the caller gives up. If one column fails,
// the chain stops and the keys written before it stay in dict.
bool WideColumns::to_dict(PyObject* dict, const std::string& prefix) && {
  if (!any_) return true;
  auto floats = [](double x) { return PyFloat_FromDouble(x); };
  auto texts = [](const std::string& s) { return str_from(s); };
  return set_item(dict, prefix + "non_grav_cross", optional_list(non_grav_cross_, floats)) &&
         set_item(dict, prefix + "wide_columns", optional_list(wide_columns_, texts)) &&
         set_item(dict, prefix + "wide_state", optional_list(wide_state_, floats)) &&
         set_item(dict, prefix + "wide_pair_a", optional_list(wide_pair_a_, texts)) &&
         set_item(dict, prefix + "wide_pair_b", optional_list(wide_pair_b_, texts)) &&
         set_item(dict, prefix + "wide_pair_value", optional_list(wide_pair_value_, floats));
}

std::vector<Epoch> py_tdb_epochs_from_array(const py::F64Array& epochs) {
  std::vector<Epoch> out;
  out.reserve(static_cast<std::size_t>(epochs.shape(0)));
  for (Py_ssize_t i = 0; i < epochs.shape(0); ++i) out.push_back(Epoch::tdb(epochs.at(i)));
  return out;
}

}  // namespace korvanis
