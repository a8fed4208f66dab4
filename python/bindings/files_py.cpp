// The orbit dict of the file functions and the six orbit-file functions. The
// dict is read completely, with the lock held, before the lock is released for
// the C conversion and the engine call; results are turned into Python objects
// only after the lock is back.
#include "files_py.h"

#include <algorithm>
#include <tuple>
#include <cmath>
#include <limits>

#include "bindings.h"
#include "engine/files.h"
#include "engine/text.h"
#include "od_result.h"
#include "orbit_dict.h"

namespace korvanis {

using py::Ref;

namespace {

using py::set_item;
using py::get_item;
using py::value_error;

// Stands for "not given" in the optional float columns: written for orbits that lack the value,
// used as the fill for missing columns, and recognised by std::isfinite when a dict is read back.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Indexed by an orbit's frame code when a dict is written. Reading goes through
// frame_code_from_name instead, so a name changed here must still be one that function accepts, or
// a written dict can't be read back.
constexpr const char* kFrames[] = {"icrf", "ecliptic_j2000", "itrf93"};
// Used in both directions: the position is the photometry system code. Names must stay upper case,
// since input is passed through ascii_upper before the comparison.
constexpr const char* kPhotSystems[] = {"HG", "HG1G2", "HG12"};

// A uint8 array over the bytes (NumPy's view of a bool array we own).
PyObject* u8_array(std::vector<uint8_t>&& data) {
  // The view keeps its own reference to the bool array it was made from, so the data survives when
  // `b` is dropped on return.
  Ref b(py::bool_array(std::move(data)));
  if (!b) return nullptr;
  return PyObject_CallMethod(b.get(), "view", "s", "uint8");
}

PyObject* optional_str_list(const std::vector<std::optional<std::string>>& texts) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Either branch yields a new reference, which the list then steals. A failed string is caught
    // before it reaches the list.
    PyObject* s = texts[i] ? str_from(*texts[i]) : Py_NewRef(Py_None);
    if (s == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// A sequence (not a str) of str or None.
bool arg_optional_str_list(const char* name, PyObject* obj, std::vector<std::optional<std::string>>& out) {
  // The lambda runs once per item and stops the walk by returning false, with the exception
  // already set by required_str. None becomes an empty optional and keeps its place, so indices
  // still match the rows.
  return for_each_in_sequence(name, obj, "str or None", [&](PyObject* item) {
    if (item == Py_None) {
      out.emplace_back();
      return true;
    }
    std::string s;
    if (!py::required_str(name, item, s)) return false;
    out.emplace_back(std::move(s));
    return true;
  });
}

// Changes a to z and nothing else, so the result does not depend on the locale and other UTF-8
// bytes pass through intact.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// n values of the 1-D column under `key` (of one of `dtypes`, read as T), `fill` when absent.
template <class T>
bool read_column(PyObject* dict, const char* key, const RowCount& rows, T fill, std::initializer_list<py::Dtype> dtypes,
                 std::vector<T>& out) {
  PyObject* v = nullptr;
  // Two outcomes are kept apart: false means the lookup raised, while a null `v` with true means
  // the key is absent.
  if (!get_item(dict, key, v)) return false;
  if (v == nullptr) {
    // A missing column is treated as one of rows.n fill values, so callers can index it like one
    // that was given.
    out.assign(rows.n, fill);
    return true;
  }
  // Type, number of dimensions and length are checked before any element is read. Values are then
  // copied into `out`, so nothing depends on the caller's array afterwards.
  py::Array a;
  if (!a.acquire(key, v, 1, dtypes) ||
      !py::same_length(key, static_cast<std::size_t>(a.shape(0)), rows.reference, rows.n, rows.row))
    return false;
  out.resize(rows.n);
  for (std::size_t i = 0; i < rows.n; ++i) out[i] = a.get<T>({static_cast<Py_ssize_t>(i)});
  return true;
}

// A flag column is bool or uint8: the readers give has_covariance as uint8 and
// _propagate gives it as bool, and either goes back in as it comes.
constexpr std::initializer_list<py::Dtype> kFlagTypes = {py::Dtype::boolean, py::Dtype::u8};

// An optional flag column with its block column; a set flag without the block
// cannot be honoured and is refused rather than dropped.
struct FlaggedBlock {
  py::Array flags;
  py::F64Array blocks;
  // Record whether each key was in the dict, since an array left unacquired can't be asked for its
  // shape or elements.
  bool has_flags = false, has_blocks = false;
};

// Acquires whichever of the two columns exist and accepts a dict with neither. Row counts are not
// checked here: the caller must compare both with the orbit count before flagged_block_at indexes
// them.
bool read_flagged(PyObject* dict, const char* flag_key, const char* block_key, FlaggedBlock& out) {
  PyObject* f = nullptr;
  PyObject* b = nullptr;
  if (!get_item(dict, block_key, b)) return false;
  if (b != nullptr) {
    if (!out.blocks.acquire(block_key, b, 3)) return false;
    out.has_blocks = true;
  }
  if (!get_item(dict, flag_key, f)) return false;
  if (f != nullptr) {
    if (!out.flags.acquire(flag_key, f, 1, kFlagTypes)) return false;
    out.has_flags = true;
  }
  return true;
}

// Row i's leading dim x dim block when its flag is set; `strict` refuses a set flag without blocks.
template <std::size_t N>
bool flagged_block_at(const FlaggedBlock& fb, const char* flag_key, const char* block_key, std::size_t i, int dim,
                      bool strict, std::optional<std::array<double, N>>& out) {
  // Clears any earlier value, so an early return means "no covariance for this row".
  out.reset();
  // Without a flag column no block is used, even if the block column is present: the flags alone
  // say which rows are real.
  if (!fb.has_flags || fb.flags.get<uint8_t>({static_cast<Py_ssize_t>(i)}) == 0) return true;
  // Only reached with the row's flag set. A non-strict caller gets an empty result and true; a
  // strict one gets ValueError naming the row.
  if (!fb.has_blocks) {
    if (!strict) return true;
    return value_error("'" + std::string(flag_key) + "' is set for row " + std::to_string(i) + " but the dict has no '" +
                       block_key + "'");
  }
  const auto row = static_cast<Py_ssize_t>(i);
  // Its rows are one per orbit, checked before any is read.
  if (fb.blocks.shape(1) < dim || fb.blocks.shape(2) < dim)
    return value_error("'" + std::string(block_key) + "' has no " + std::to_string(dim) + "x" + std::to_string(dim) +
                       " block for row " + std::to_string(i));
  // Packs the leading block row by row: with dim 6, element (2, 3) goes to 2 * 6 + 3 = 15. N must
  // be dim * dim, as in the calls with 36 and 6 or 9 and 3. A larger source block is cut down to
  // its leading part.
  auto& m = out.emplace();
  for (Py_ssize_t r = 0; r < dim; ++r)
    for (Py_ssize_t c = 0; c < dim; ++c) m[static_cast<std::size_t>(r * dim + c)] = fb.blocks.get<double>({row, r, c});
  return true;
}

}  // namespace

// Gives -1 for anything that has no usable length: a missing key, a str, or an object whose length
// call fails. The exception is cleared because this is just a probe; the column's real reader
// reports the problem later.
Py_ssize_t column_length(PyObject* dict, const char* key) {
  PyObject* v = nullptr;
  if (!get_item(dict, key, v) || v == nullptr || PyUnicode_Check(v)) {
    PyErr_Clear();
    return -1;
  }
  const Ref held(Py_NewRef(v));  // __len__ is the caller's code
  const Py_ssize_t len = PyObject_Size(held.get());
  if (len < 0) PyErr_Clear();
  return len;
}

// Compares lengths ahead of any conversion, so a short column is reported as such and not as some
// later type or index error. Sets an exception only for a true mismatch, for example three
// orbit_ids against two frames.
bool columns_match(PyObject* dict, std::initializer_list<const char*> keys, const char* reference, const char* row) {
  const Py_ssize_t rows = column_length(dict, reference);
  // With no measurable reference column there is nothing to compare against; reading that column
  // afterwards gives the proper error.
  if (rows < 0) return true;
  for (const char* key : keys)
    if (const Py_ssize_t len = column_length(dict, key);
        len >= 0 && !py::same_length(key, static_cast<std::size_t>(len), reference, static_cast<std::size_t>(rows), row))
      return false;
  return true;
}

// For values where absence must stay visible, such as non_grav_dt or srp_cr: NaN can't be mistaken
// for a given number.
bool read_f64_column_or_nan(PyObject* dict, const char* key, const RowCount& rows, std::vector<double>& out) {
  return read_column(dict, key, rows, kNaN, {py::Dtype::f64}, out);
}

// For values where zero is the neutral choice, such as the non-gravitational coefficients and the
// phase slopes.
bool read_f64_column_or_zero(PyObject* dict, const char* key, const RowCount& rows, std::vector<double>& out) {
  return read_column(dict, key, rows, 0.0, {py::Dtype::f64}, out);
}

// The caller picks the fill here because int32 has no NaN to mark an absent value.
bool read_i32_column_or(PyObject* dict, const char* key, const RowCount& rows, int32_t fill, std::vector<int32_t>& out) {
  return read_column(dict, key, rows, fill, {py::Dtype::i32}, out);
}

// Spreads the batch over one column per key, in a form orbit_batch_from_dict can read back. All
// columns have one row per orbit, and values an orbit lacks keep the fill set below. Returns null
// with the exception set, and no partial dict, on any failure.
PyObject* orbit_batch_to_dict(const OrbitBatch& batch) {
  const std::size_t n = batch.orbits.size();
  // Orbits without a covariance keep 36 zeros; has_cov is what tells these from a real matrix.
  std::vector<double> epoch(n, 0.0), elements(6 * n, 0.0), covariance(36 * n, 0.0);
  std::vector<uint8_t> has_cov(n, 0), has_srp(n, 0), has_phot_cov(n, 0), has_ng_cov(n, 0);
  std::vector<int32_t> origin(n, 0);
  std::vector<double> coef[8];
  for (auto& c : coef) c.assign(n, 0.0);
  // NaN fill, unlike the slopes on the next line: the reader takes a finite phot_h, not the
  // slopes, as the sign that photometry is present.
  std::vector<double> dt(n, kNaN), dt_var(n, kNaN), amrat(n, kNaN), cr(n, kNaN), amrat_var(n, kNaN), h(n, kNaN);
  std::vector<double> slope1(n, 0.0), slope2(n, 0.0), phot_cov(9 * n, 0.0), ng_cov(9 * n, 0.0);
  std::vector<std::string> reps, frames;
  std::vector<std::optional<std::string>> systems;
  reps.reserve(n), frames.reserve(n), systems.reserve(n);
  WideColumns wide(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Orbit& o = batch.orbits[k];
    // Refused outright, since a dict without the arcs would describe a different trajectory with
    // no hint that something was lost. The id is looked up with a bounds check so the message can
    // be built in any case.
    if (o.thrust) {
      PyErr_Format(PyExc_ValueError,
                   "orbit '%s' carries thrust arcs, which an orbit dict has no keys for; read it where thrust is kept",
                   k < batch.orbit_ids.size() ? batch.orbit_ids[k].c_str() : "");
      return nullptr;
    }
    // Orbits may carry different time scales, while the column has a single one, so each epoch is
    // converted to MJD TDB before it is stored.
    auto e = epoch_to_mjd_tdb(o.epoch_scale, o.epoch);
    if (!e) return to_py_err(e.error());
    epoch[k] = *e;
    // Orbit k owns six values from 6 * k, so orbit 2 fills 12 to 17; the covariance blocks follow
    // the same scheme with strides of 36 and 9.
    std::copy(o.elements.begin(), o.elements.end(), elements.begin() + static_cast<std::ptrdiff_t>(6 * k));
    if (o.covariance) {
      std::copy(o.covariance->begin(), o.covariance->end(), covariance.begin() + static_cast<std::ptrdiff_t>(36 * k));
      has_cov[k] = 1;
    }
    // The mask keeps the index within the four representation names.
    reps.emplace_back(kRepresentationNames[o.representation & 3]);
    frames.emplace_back(kFrames[std::min(o.frame, 2)]);
    origin[k] = o.origin.naif_id();
    // The order must match kCoef below and the indices 0 to 7 in orbit_batch_from_dict; a swap
    // would store a coefficient under another one's name without any error.
    const double c[8] = {o.a1, o.a2, o.a3, o.ng_alpha, o.ng_r0, o.ng_m, o.ng_n, o.ng_k};
    for (int i = 0; i < 8; ++i) coef[i][k] = c[i];
    if (o.non_grav_dt) dt[k] = *o.non_grav_dt;
    if (o.non_grav_dt_variance) dt_var[k] = *o.non_grav_dt_variance;
    // Ratio and coefficient are written only together with the flag; the variance has no flag of
    // its own and stays NaN if unknown.
    if (o.srp) {
      has_srp[k] = 1;
      amrat[k] = o.srp->amrat, cr[k] = o.srp->cr;
      if (o.srp->amrat_variance) amrat_var[k] = *o.srp->amrat_variance;
    }
    // An orbit without photometry still adds an empty system name, which becomes None, so that the
    // list keeps one entry per orbit.
    if (o.photometry) {
      h[k] = o.photometry->h_mag, slope1[k] = o.photometry->slope1, slope2[k] = o.photometry->slope2;
      systems.emplace_back(kPhotSystems[std::min<uint32_t>(o.photometry->system, 2)]);
    } else {
      systems.emplace_back();
    }
    if (o.phot_covariance) {
      has_phot_cov[k] = 1;
      std::copy(o.phot_covariance->begin(), o.phot_covariance->end(), phot_cov.begin() + static_cast<std::ptrdiff_t>(9 * k));
    }
    if (o.non_grav_cov) {
      has_ng_cov[k] = 1;
      std::copy(o.non_grav_cov->begin(), o.non_grav_cov->end(), ng_cov.begin() + static_cast<std::ptrdiff_t>(9 * k));
    }
    // Called for each orbit, with or without cross terms, so that the wide columns stay in step
    // with the others.
    wide.append(o.non_grav_cross, o.wide_cross);
  }
  const auto nn = static_cast<Py_ssize_t>(n);
  Ref d(PyDict_New());
  // May be null here; the condition that follows tests `d` before `dict` is used.
  PyObject* dict = d.get();
  if (!d || !set_item(dict, "orbit_ids", str_list(batch.orbit_ids)) ||
      !set_item(dict, "object_ids", optional_str_list(batch.object_ids)) ||
      !set_item(dict, "epoch_mjd_tdb", py::f64_array(std::move(epoch))) ||
      !set_item(dict, "elements", py::f64_array(std::move(elements), {nn, 6})) ||
      !set_item(dict, "covariance", py::f64_array(std::move(covariance), {nn, 6, 6})) ||
      !set_item(dict, "has_covariance", u8_array(std::move(has_cov))) ||
      !set_item(dict, "representation", str_list(reps)) || !set_item(dict, "frame", str_list(frames)) ||
      !set_item(dict, "origin", py::i32_array(std::move(origin))))
    return nullptr;
  static constexpr const char* kCoef[] = {"a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};
  // Each coefficient column is moved out, so `coef` is spent after this loop.
  for (int i = 0; i < 8; ++i)
    if (!set_item(dict, kCoef[i], py::f64_array(std::move(coef[i])))) return nullptr;
  // From here on the buffers are handed over in the same way. Some flags go out as uint8 and
  // others as bool; read_flagged and the has_srp reader accept both.
  if (!set_item(dict, "non_grav_dt", py::f64_array(std::move(dt))) ||
      !set_item(dict, "non_grav_dt_variance", py::f64_array(std::move(dt_var))) ||
      !set_item(dict, "has_srp", u8_array(std::move(has_srp))) ||
      !set_item(dict, "srp_amrat", py::f64_array(std::move(amrat))) ||
      !set_item(dict, "srp_cr", py::f64_array(std::move(cr))) ||
      !set_item(dict, "srp_amrat_variance", py::f64_array(std::move(amrat_var))) ||
      !set_item(dict, "phot_h", py::f64_array(std::move(h))) ||
      !set_item(dict, "phot_slope1", py::f64_array(std::move(slope1))) ||
      !set_item(dict, "phot_slope2", py::f64_array(std::move(slope2))) ||
      !set_item(dict, "phot_system", optional_str_list(systems)) ||
      !set_item(dict, "has_phot_covariance", py::bool_array(std::move(has_phot_cov))) ||
      !set_item(dict, "phot_covariance", py::f64_array(std::move(phot_cov), {nn, 3, 3})) ||
      // The A1-A3 covariance and the cross terms, under the names the other orbit dict uses.
      !set_item(dict, "has_non_grav_cov", py::bool_array(std::move(has_ng_cov))) ||
      !set_item(dict, "non_grav_cov", py::f64_array(std::move(ng_cov), {nn, 3, 3})) ||
      !std::move(wide).to_dict(dict, ""))
    return nullptr;
  return d.release();
}

// Reads columns first and builds orbits second: by the time the row loop starts, column lengths
// have been checked, so it can index them directly. Optional columns have been filled with
// defaults or marked absent. On any error it returns nullopt with a Python exception set.
std::optional<OrbitBatch> orbit_batch_from_dict(PyObject* dict) {
  // Turns an absent key into ValueError; a lookup that itself raised keeps its own exception.
  auto required = [&](const char* key, PyObject*& v) {
    if (!get_item(dict, key, v)) return false;
    if (v != nullptr) return true;
    PyErr_Format(PyExc_ValueError, "missing '%s' key", key);
    return false;
  };
  static constexpr std::initializer_list<const char*> kColumns = {
      "object_ids", "epoch_mjd_tdb", "elements", "covariance", "has_covariance", "representation", "frame", "origin",
      "a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k", "non_grav_dt", "non_grav_dt_variance", "has_srp",
      "srp_amrat", "srp_cr", "srp_amrat_variance", "phot_h", "phot_slope1", "phot_slope2", "phot_system",
      "has_phot_covariance", "phot_covariance", "has_non_grav_cov", "non_grav_cov", "non_grav_cross", "wide_columns",
      "wide_state", "wide_pair_a", "wide_pair_b", "wide_pair_value"};
  // Length mismatches are reported before any column is converted. Columns that can't be measured
  // are skipped here, so the length checks further down are still needed.
  if (!columns_match(dict, kColumns, "orbit_ids", "orbit")) return std::nullopt;
  PyObject* v = nullptr;
  std::vector<std::string> orbit_ids, reps, frames;
  std::vector<std::optional<std::string>> object_ids, systems;
  py::F64Array epochs, elements;
  py::Array origins;
  FlaggedBlock cov;
  if (!required("orbit_ids", v) || !arg_str_list("orbit_ids", v, orbit_ids)) return std::nullopt;
  // orbit_ids fixes the number of rows and the wording of length errors for the rest of the
  // function. The count is copied, so moving orbit_ids at the end does not affect it.
  const RowCount rows{orbit_ids.size(), "orbit_ids", "orbit"};
  const std::size_t n = rows.n;
  // Both lambdas measure a column against orbit_ids; array_rows does it for arrays by their first
  // dimension.
  auto length = [&](const char* key, std::size_t len) { return py::same_length(key, len, rows.reference, n, rows.row); };
  auto array_rows = [&](const char* key, const py::Array& a) {
    return length(key, static_cast<std::size_t>(a.shape(0)));
  };
  if (!required("object_ids", v) || !arg_optional_str_list("object_ids", v, object_ids) ||
      !length("object_ids", object_ids.size()))
    return std::nullopt;
  if (!required("epoch_mjd_tdb", v) || !epochs.acquire("epoch_mjd_tdb", v, 1) || !array_rows("epoch_mjd_tdb", epochs))
    return std::nullopt;
  if (!required("elements", v) || !elements.acquire("elements", v, 2) || !array_rows("elements", elements))
    return std::nullopt;
  // Each half is measured only if it was given, as an absent array has no shape to read.
  // flagged_block_at relies on these checks.
  if (!read_flagged(dict, "has_covariance", "covariance", cov) ||
      (cov.has_flags && !array_rows("has_covariance", cov.flags)) ||
      (cov.has_blocks && !array_rows("covariance", cov.blocks)))
    return std::nullopt;
  if (!required("representation", v) || !arg_str_list("representation", v, reps) ||
      !length("representation", reps.size()))
    return std::nullopt;
  if (!required("frame", v) || !arg_str_list("frame", v, frames) || !length("frame", frames.size()))
    return std::nullopt;
  if (!required("origin", v) || !origins.acquire("origin", v, 1, py::Dtype::i32) || !array_rows("origin", origins))
    return std::nullopt;

  static constexpr const char* kCoef[] = {"a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};
  std::vector<double> coef[8], dt, dt_var, amrat, cr, amrat_var, h, slope1, slope2;
  for (int i = 0; i < 8; ++i)
    if (!read_f64_column_or_zero(dict, kCoef[i], rows, coef[i])) return std::nullopt;
  if (!read_f64_column_or_nan(dict, "non_grav_dt", rows, dt) ||
      !read_f64_column_or_nan(dict, "non_grav_dt_variance", rows, dt_var))
    return std::nullopt;
  std::vector<uint8_t> has_srp;
  if (!read_column<uint8_t>(dict, "has_srp", rows, 0, kFlagTypes, has_srp) ||
      !read_f64_column_or_nan(dict, "srp_amrat", rows, amrat) || !read_f64_column_or_nan(dict, "srp_cr", rows, cr) ||
      !read_f64_column_or_nan(dict, "srp_amrat_variance", rows, amrat_var))
    return std::nullopt;
  if (!get_item(dict, "phot_system", v)) return std::nullopt;
  if (v == nullptr) {
    // Without this column no orbit gets photometry, even if phot_h is present, because both are
    // required further down.
    systems.assign(n, std::nullopt);
  } else if (!arg_optional_str_list("phot_system", v, systems) || !length("phot_system", systems.size())) {
    return std::nullopt;
  }
  if (!read_f64_column_or_nan(dict, "phot_h", rows, h) || !read_f64_column_or_zero(dict, "phot_slope1", rows, slope1) ||
      !read_f64_column_or_zero(dict, "phot_slope2", rows, slope2))
    return std::nullopt;
  FlaggedBlock phot_cov, ng_cov;
  if (!read_flagged(dict, "has_phot_covariance", "phot_covariance", phot_cov) ||
      !read_flagged(dict, "has_non_grav_cov", "non_grav_cov", ng_cov))
    return std::nullopt;
  // Same length checks as for the state covariance, run once for each of the two remaining flag
  // and block pairs.
  for (const auto& [flags, blocks, fb] : {std::tuple{"has_phot_covariance", "phot_covariance", &phot_cov},
                                          std::tuple{"has_non_grav_cov", "non_grav_cov", &ng_cov}})
    if ((fb->has_flags && !array_rows(flags, fb->flags)) || (fb->has_blocks && !array_rows(blocks, fb->blocks)))
      return std::nullopt;
  auto wide = read_wide_columns(dict);
  if (!wide || !py_wide_columns_at(*wide, n, rows.reference)) return std::nullopt;
  // Skipped for an empty batch, where no element is read and the width doesn't matter. The comma
  // expression sets the exception first and then yields the nullopt that is returned; the same
  // form recurs below.
  if (n > 0 && elements.shape(1) != 6)
    return value_error("'elements' has " + std::to_string(elements.shape(1)) + " columns but an orbit has six"),
           std::nullopt;

  std::vector<Orbit> orbits;
  orbits.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = static_cast<Py_ssize_t>(i);
    Orbit o;
    // Lower-cased before the comparison, so names are accepted in any ASCII case; the frame is
    // treated likewise.
    const std::string rep = ascii_lower(reps[i]);
    // -1 can't be a match, as the names are numbered 0 to 3, so it still stands after the loop if
    // nothing fitted.
    o.representation = -1;
    for (int k = 0; k < 4; ++k)
      if (rep == kRepresentationNames[k]) o.representation = k;
    if (o.representation < 0) return value_error("unknown representation '" + rep + "'"), std::nullopt;
    const std::string frame = ascii_lower(frames[i]);
    const auto frame_code = frame_code_from_name(frame);
    if (!frame_code) return value_error("unknown frame '" + frame + "'"), std::nullopt;
    o.frame = *frame_code;
    for (Py_ssize_t k = 0; k < 6; ++k) o.elements[static_cast<std::size_t>(k)] = elements.at(row, k);
    o.epoch = epochs.at(row);
    // Marks the epoch as TDB, which is what the epoch_mjd_tdb column holds and what
    // orbit_batch_to_dict converts to.
    o.epoch_scale = 1;
    const int32_t origin_id = origins.get<int32_t>({row});
    // The column holds NAIF numbers; one without a known body is refused with its value in the
    // message.
    auto origin = Body::from_naif_id(origin_id);
    if (!origin) return value_error("unknown NAIF id for origin: " + std::to_string(origin_id)), std::nullopt;
    o.origin = *origin;
    // Strict: a row flagged as having a covariance must come with the block, or the orbit would
    // enter as if its uncertainty were unknown.
    if (!flagged_block_at<36>(cov, "has_covariance", "covariance", i, 6, true, o.covariance)) return std::nullopt;
    o.a1 = coef[0][i], o.a2 = coef[1][i], o.a3 = coef[2][i];
    o.ng_alpha = coef[3][i], o.ng_r0 = coef[4][i], o.ng_m = coef[5][i], o.ng_n = coef[6][i], o.ng_k = coef[7][i];
    // NaN marks an absent delay, and an infinite value is dropped in the same way. A finite zero
    // is kept as a given value.
    if (std::isfinite(dt[i])) o.non_grav_dt = dt[i];
    // A variance must also be positive: 0 counts as not given, unlike the delay itself.
    if (std::isfinite(dt_var[i]) && dt_var[i] > 0.0) o.non_grav_dt_variance = dt_var[i];
    if (!flagged_block_at<9>(ng_cov, "has_non_grav_cov", "non_grav_cov", i, 3, true, o.non_grav_cov))
      return std::nullopt;
    std::optional<std::array<double, 9>> pc;
    // Not strict, so a set flag without the block column leaves this row without a photometric
    // covariance. A block of the wrong size still raises, even if the row turns out to have no
    // photometry.
    if (!flagged_block_at<9>(phot_cov, "has_phot_covariance", "phot_covariance", i, 3, false, pc)) return std::nullopt;
    // Photometry needs both a system name and a finite magnitude; if either is absent, slopes and
    // covariance are ignored for the row.
    if (systems[i] && std::isfinite(h[i])) {
      // Lets "hg12" match "HG12"; the position found in kPhotSystems becomes the stored code.
      const std::string sys = ascii_upper(*systems[i]);
      int code = -1;
      for (int k = 0; k < 3; ++k)
        if (sys == kPhotSystems[k]) code = k;
      if (code < 0)
        return value_error("unknown phase function '" + sys + "' (expected HG, HG1G2 or HG12)"), std::nullopt;
      o.photometry = Photometry{static_cast<uint32_t>(code), h[i], slope1[i], slope2[i]};
      o.phot_covariance = pc;
    }
    if (has_srp[i] != 0) {
      // The C record reads a zero or NaN ratio or coefficient as no radiation pressure at all.
      if (!std::isfinite(amrat[i]) || !std::isfinite(cr[i]) || amrat[i] == 0.0 || cr[i] == 0.0)
        return value_error("row " + std::to_string(i) +
                           ": has_srp is set, so srp_amrat and srp_cr must both be given, finite and non-zero "
                           "(the C orbit record takes NaN or 0 in either for no radiation pressure)"),
               std::nullopt;
      // The variance is optional within the record: NaN, zero and negative values leave it empty
      // without refusing the row.
      Srp s{amrat[i], cr[i], std::nullopt};
      if (std::isfinite(amrat_var[i]) && amrat_var[i] > 0.0) s.amrat_variance = amrat_var[i];
      o.srp = s;
    }
    // Adds the row's cross terms from the wide columns, which were checked against n before the
    // loop.
    if (!py_non_grav_cov_at(*wide, i, o.non_grav_cross) || !py_tags_values_at(*wide, i, o.wide_cross))
      return std::nullopt;
    orbits.push_back(std::move(o));
  }
  // The three lists are moved in and must not be used afterwards. The batch is checked as a whole
  // here, and a failure is raised like any engine error.
  auto batch = OrbitBatch::make(std::move(orbits), std::move(orbit_ids), std::move(object_ids));
  if (!batch) return to_py_err(batch.error()), std::nullopt;
  return std::move(*batch);
}

namespace {

// Shared by the three readers, which differ in format and in the name shown in argument errors.
PyObject* read_orbits_impl(const char* func, TableFormat format, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args(func, args, nargs, kwnames, {"path"}, 1, a)) return nullptr;
  std::string path;
  if (!py::required_path("path", a[0], path)) return nullptr;
  // A placeholder error, overwritten inside the block. The path is already a C++ string, so the
  // file can be read without the lock, and the dict is built after the closing brace.
  Result<OrbitBatch> batch = std::unexpected(Error{});
  {
    py::ReleaseGil unlocked;
    batch = read_orbits(format, path);
  }
  if (!batch) return to_py_err(batch.error());
  return orbit_batch_to_dict(*batch);
}

// A fit dict (_refine_single, Session) or a determination's result
// (_determine: {"objects": [...]}) rather than an orbit dict.
bool is_fit_dict(PyObject* dict) {
  // orbit_ids decides first: a dict that has it is treated as an orbit dict whatever else it
  // contains. One with none of the three keys also counts as an orbit dict, so its error is the
  // missing 'orbit_ids'.
  return PyDict_GetItemString(dict, "orbit_ids") == nullptr &&
         (PyDict_GetItemString(dict, "orbit_epoch") != nullptr || PyDict_GetItemString(dict, "objects") != nullptr);
}

// The fitted orbits as a batch: one fit, or every delivered object of a
// determination in its order (a failed object has no orbit to write).
std::optional<OrbitBatch> fits_to_batch(PyObject* dict) {
  std::vector<Orbit> orbits;
  std::vector<std::string> ids;
  // Appends orbit and id together, so the two vectors stay the same length; nothing is added when
  // a fit can't be read.
  auto add = [&](PyObject* fit) {
    std::string id;
    auto o = fit_dict_to_orbit(fit, id);
    if (!o) return false;
    orbits.push_back(std::move(*o));
    ids.push_back(std::move(id));
    return true;
  };
  PyObject* objects = PyDict_GetItemString(dict, "objects");
  if (objects == nullptr) {
    if (!add(dict)) return std::nullopt;
  } else {
    // A str passes as a sequence and is therefore excluded by name. Copying into a new list holds
    // a reference to each entry, so those borrowed in the loop stay alive even if reading one
    // changes the caller's sequence.
    const Ref list(PyUnicode_Check(objects) || !PySequence_Check(objects) ? nullptr : PySequence_List(objects));
    if (!list) {
      PyErr_Clear();
      py::raise_type_error_for_arg("batch", "'objects' must be the list of fit dicts _determine returns");
      return std::nullopt;
    }
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
      PyObject* fit = PyList_GetItem(list.get(), i);
      if (!PyDict_Check(fit)) {
        py::raise_type_error_for_arg("batch", "'objects' entry " + std::to_string(i) + " is not a dict");
        return std::nullopt;
      }
      PyObject* delivered = PyDict_GetItemString(fit, "delivered");
      // An entry without the key is taken as a fit, and so is one holding True itself. Any other
      // value skips the entry, so a determination in which all objects failed gives an empty
      // batch.
      if (delivered != nullptr && delivered != Py_True) continue;
      if (!add(fit)) return std::nullopt;
    }
  }
  // The id serves as both orbit id and object id, with an empty one becoming None in the second
  // list. This must be built before `ids` is moved into the batch.
  std::vector<std::optional<std::string>> object_ids;
  for (const std::string& id : ids) object_ids.push_back(id.empty() ? std::nullopt : std::optional(id));
  auto batch = OrbitBatch::make(std::move(orbits), std::move(ids), std::move(object_ids));
  if (!batch) return to_py_err(batch.error()), std::nullopt;
  return std::move(*batch);
}

// Validates the path and the dict, turns the dict into a batch under the lock, then writes without
// it. Nothing is written if the dict can't be read completely, because the engine is called only
// after that.
PyObject* write_orbits_impl(const char* func, TableFormat format, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_args(func, args, nargs, kwnames, {"path", "batch"}, 2, a)) return nullptr;
  std::string path;
  if (!py::required_path("path", a[0], path)) return nullptr;
  if (!PyDict_Check(a[1])) {
    py::raise_type_error_for_arg("batch", "expected a dict");
    return nullptr;
  }
  // Reading runs the caller's code, which reaches only the caller's dict.
  const Ref copy = py::private_copy(a[1]);
  if (!copy) return nullptr;
  // Both branches produce the same batch type, so the write below doesn't depend on where the
  // orbits came from.
  auto batch = is_fit_dict(copy.get()) ? fits_to_batch(copy.get()) : orbit_batch_from_dict(copy.get());
  if (!batch) return nullptr;
  Result<void> written = std::unexpected(Error{});
  {
    // The batch owns its data, so no Python object is touched while the lock is released. An
    // engine failure is kept in `written` and raised after the block.
    py::ReleaseGil unlocked;
    written = write_orbits(format, path, *batch);
  }
  if (!written) return to_py_err(written.error());
  Py_RETURN_NONE;
}

// This and the next five functions bind a Python name to a file format. The string must match the
// function's own name, as it is what argument errors show to the caller.
PyObject* _read_orbits_csv_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_orbits_impl("_read_orbits_csv", TableFormat::csv, args, nargs, kwnames);
}
PyObject* _read_orbits_json_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_orbits_impl("_read_orbits_json", TableFormat::json, args, nargs, kwnames);
}
PyObject* _read_orbits_parquet_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_orbits_impl("_read_orbits_parquet", TableFormat::parquet, args, nargs, kwnames);
}
PyObject* _write_orbits_csv_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_orbits_impl("_write_orbits_csv", TableFormat::csv, args, nargs, kwnames);
}
PyObject* _write_orbits_json_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_orbits_impl("_write_orbits_json", TableFormat::json, args, nargs, kwnames);
}
PyObject* _write_orbits_parquet_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_orbits_impl("_write_orbits_parquet", TableFormat::parquet, args, nargs, kwnames);
}

}  // namespace

KORVANIS_FAST(_read_orbits_csv)
KORVANIS_FAST(_read_orbits_json)
KORVANIS_FAST(_read_orbits_parquet)
KORVANIS_FAST(_write_orbits_csv)
KORVANIS_FAST(_write_orbits_json)
KORVANIS_FAST(_write_orbits_parquet)

}  // namespace korvanis
