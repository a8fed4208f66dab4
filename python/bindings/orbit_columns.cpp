/*
 * Turns column-wise Python arguments into per-orbit Orbit records and per-method uncertainty
 * configurations. The read_* functions first fill an OrbitColumns from an argument vector,
 * settling array types, ranks and the conversion of flags and names. py_orbits_from_columns then
 * compares the columns with the length of epochs and walks the rows, building one Orbit from each.
 * Length checks come before row reads because the row helpers index by row number and test no
 * bounds themselves. Uncertainty methods take a separate path: knobs are gathered into a
 * MethodKnobs, and uncertainty_method_from_args copies the ones the chosen method uses. Failures
 * travel back as false or nullopt with a Python exception set.
 */
#include "orbit_columns.h"

#include <climits>
#include <cmath>
#include <span>
#include <string>

#include "args.h"
#include "bindings.h"
#include "engine/bodies.h"
#include "engine/text.h"

namespace korvanis {

using py::Ref;

namespace {

// The one check of every per-orbit column: epochs sets the number of orbits.
bool rows_match(const char* name, std::size_t length, std::size_t n) {
  return py::same_length(name, length, "epochs", n, "orbit");
}
bool rows_match(const char* name, const py::Array& a, std::size_t n) {
  return rows_match(name, static_cast<std::size_t>(a.shape(0)), n);
}
// An absent column counts as matching, so code that reads the column later must ask present()
// again before indexing it.
bool optional_rows_match(const char* name, const py::Array& a, std::size_t n) {
  return !a.present() || rows_match(name, a, n);
}

// The dimensions 1.. of a per-orbit block column: `dim` entries each, as one
// orbit's block has them (6 elements, a 6x6 or 3x3 matrix).
bool inner_shape(const char* name, const py::Array& a, Py_ssize_t dim) {
  // Dimension 0 is the row count and is left to rows_match. For covariances of shape (N, 6, 6)
  // this compares dimensions 1 and 2 with 6; for a 1-D column the loop body does not run and dim
  // has no effect.
  for (int d = 1; d < a.ndim(); ++d) {
    if (a.shape(d) != dim) {
      PyErr_Format(PyExc_ValueError, "%s has %zd entries along dimension %d but one orbit's block has %zd", name,
                   a.shape(d), d, dim);
      return false;
    }
  }
  return true;
}

// Serves bool and uint8 columns alike, since NumPy stores a bool in one byte; any nonzero byte
// counts as set.
bool flag_at(const py::Array& flags, std::size_t row) { return flags.get<uint8_t>({static_cast<Py_ssize_t>(row)}) != 0; }

// Copies one orbit's N x N matrix into a flat row-major array: with N = 6, entry (2, 3) lands at 2
// * 6 + 3 = 15. Going through get with indices, not a raw copy, keeps this right for strided
// views. The caller must have checked the shape.
template <std::size_t N>
std::array<double, N * N> block_at(const py::F64Array& a, std::size_t row) {
  std::array<double, N * N> out;
  const auto i = static_cast<Py_ssize_t>(row);
  for (Py_ssize_t r = 0; r < static_cast<Py_ssize_t>(N); ++r)
    for (Py_ssize_t c = 0; c < static_cast<Py_ssize_t>(N); ++c)
      out[static_cast<std::size_t>(r) * N + static_cast<std::size_t>(c)] = a.get<double>({i, r, c});
  return out;
}

double f64_at(const py::F64Array& a, std::size_t row) { return a.at(static_cast<Py_ssize_t>(row)); }
int32_t i32_at(const py::Array& a, std::size_t row) { return a.get<int32_t>({static_cast<Py_ssize_t>(row)}); }

// A row has photometry only if its code is non-negative and its h is finite, so a NaN in h
// switches photometry off for that orbit without an error.
bool photometry_present(const PhotometryColumns& p, std::size_t row) {
  return p.system[row] >= 0 && std::isfinite(f64_at(p.h, row));
}

// Every length and shape the rows below read, refused with its column's name before anything is read.
bool check_shapes(const OrbitColumns& c, std::size_t n) {
  // The state columns go first, and each failing check returns at once, so the exception raised
  // belongs to the first mismatch in this order.
  if (!check_state_shapes(c) || !rows_match("a1s", c.a1s, n) || !rows_match("a2s", c.a2s, n) ||
      !rows_match("a3s", c.a3s, n))
    return false;
  // A partial g(r) law would be dropped whole; refusing it names what is missing.
  const std::pair<const char*, const py::F64Array*> law[] = {
      {"ng_alphas", &c.ng_alphas}, {"ng_r0s", &c.ng_r0s}, {"ng_ms", &c.ng_ms}, {"ng_ns", &c.ng_ns}, {"ng_ks", &c.ng_ks}};
  // Sorts the five names by presence so that the error can list both sides. With only ng_alphas
  // and ng_r0s passed, the message says it got "ng_alphas, ng_r0s" but not "ng_ms, ng_ns, ng_ks".
  std::string given, missing;
  for (const auto& [name, a] : law) {
    std::string& list = a->present() ? given : missing;
    list += list.empty() ? name : std::string(", ") + name;
  }
  // One empty list means all five columns are present or all five are absent, and both cases pass.
  // py_orbits_from_columns relies on this when it tests ng_alphas alone.
  if (!given.empty() && !missing.empty()) {
    PyErr_Format(PyExc_ValueError,
                 "the g(r) law needs all five of ng_alphas, ng_r0s, ng_ms, ng_ns and ng_ks: got %s but not %s",
                 given.c_str(), missing.c_str());
    return false;
  }
  for (const auto& [name, a] : law)
    if (!optional_rows_match(name, *a, n)) return false;
  const std::pair<const char*, const py::Array*> optional[] = {
      {"non_grav_dts", &c.non_grav_dts}, {"non_grav_dt_variances", &c.non_grav_dt_variances},
      {"has_srp", &c.has_srp},           {"srp_amrat", &c.srp_amrat},
      {"srp_cr", &c.srp_cr},             {"srp_amrat_variance", &c.srp_amrat_variance},
      {"has_non_grav_cov", &c.has_non_grav_cov}, {"non_grav_cov", &c.non_grav_cov}};
  for (const auto& [name, a] : optional)
    if (!optional_rows_match(name, *a, n)) return false;
  if (c.non_grav_cov.present() && !per_orbit_block("non_grav_cov", c.non_grav_cov, n, 3)) return false;
  if (const auto& p = c.photometry) {
    if (!rows_match("phot_h", p->h, n) || !rows_match("phot_slope1", p->slope1, n) ||
        !rows_match("phot_system", p->system.size(), n) || !optional_rows_match("phot_slope2", p->slope2, n) ||
        !optional_rows_match("has_phot_cov", p->has_cov, n) ||
        (p->cov.present() && !per_orbit_block("phot_cov", p->cov, n, 3)))
      return false;
    // Runs after the length check on phot_system, which makes indexing up to n valid. Only the
    // upper bound is tested because negative codes are legal and mean no photometry.
    for (std::size_t i = 0; i < n; ++i)
      if (p->system[i] > 2) {
        PyErr_Format(PyExc_ValueError,
                     "phot_system[%zu] is %d; expected a negative value (no photometry), 0 (HG), 1 (HG1G2) or 2 (HG12)",
                     i, static_cast<int>(p->system[i]));
        return false;
      }
  }
  return true;
}

// The items of a sequence that is not a str, as a new list.
Ref sequence_items(PyObject* obj, const char* what) {
  // A Python str also satisfies the sequence protocol, so it is refused explicitly; otherwise
  // "abc" would be split into three one-character items.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be a sequence, not '%s'", what, py::type_name(obj).c_str());
    return Ref();
  }
  // PySequence_List builds a new list even when obj is already one. The list holds its own
  // references, so the caller's later changes to obj do not affect a loop over it. On failure the
  // Ref is null and the exception is set.
  return Ref(PySequence_List(obj));
}

bool float_attr(PyObject* obj, const char* name, double& out) {
  Ref v(PyObject_GetAttrString(obj, name));
  if (!v) return false;
  out = PyFloat_AsDouble(v.get());
  return !(out == -1.0 && PyErr_Occurred());
}

// Accepts an integer NAIF id, an object with a str name attribute, or something whose str() is a
// body name. The integer reading is tried first, so an object that supports __index__ and also has
// a name is taken by its number when that number fits in int32.
bool read_central_body(PyObject* value, Body& out) {
  if (PyIndex_Check(value)) {
    Ref index(PyNumber_Index(value));
    int overflow = 0;
    const long long id = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
    // Each clause rules out a different failure: a raising __index__, a value beyond long long, a
    // -1 that signals an error, and a value that would not survive the cast to int32_t. A genuine
    // -1 gets through to the id lookup.
    if (index && overflow == 0 && !(id == -1 && PyErr_Occurred()) && id >= INT32_MIN && id <= INT32_MAX) {
      auto body = Body::from_naif_id(static_cast<int32_t>(id));
      if (!body) {
        PyErr_Format(PyExc_ValueError, "unknown NAIF id for central_body: %lld", id);
        return false;
      }
      out = *body;
      return true;
    }
    // Drops any error left by the integer attempt so that the calls below do not run with an
    // exception pending. An int such as 3000000000, above the int32 limit of 2147483647, also
    // arrives here and is then looked up as the text "3000000000".
    PyErr_Clear();
  }
  std::string text;
  if (PyObject_HasAttrString(value, "name")) {
    Ref name(PyObject_GetAttrString(value, "name"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
      PyErr_Format(PyExc_TypeError, "central_body.name must be a str, not '%s'", py::type_name(name.get()).c_str());
      return false;
    }
    if (!py::unicode_to_utf8(name.get(), text)) return false;
  } else {
    Ref s(PyObject_Str(value));
    if (!s || !py::unicode_to_utf8(s.get(), text)) return false;
  }
  auto body = parse_body_name(text);
  if (!body) {
    py::set_error(PyExc_ValueError, "unknown central_body " + text + ": " + body.error().display());
    return false;
  }
  out = *body;
  return true;
}

// Fills one arc from its Python object. The steering law is chosen by comparing the type's name,
// not by an isinstance test, so the three strings here must stay equal to the names of the Python
// classes. Fields that a law does not use keep their ThrustArc defaults.
bool read_arc(PyObject* obj, ThrustArc& arc) {
  Ref steering(PyObject_GetAttrString(obj, "steering"));
  if (!steering) return false;
  const std::string law = py::type_name(steering.get());
  if (law == "ConstantRTN") {
    arc.steering_law = 0;
    if (!float_attr(steering.get(), "alpha_rad", arc.alpha_rad) || !float_attr(steering.get(), "beta_rad", arc.beta_rad))
      return false;
  } else if (law == "VelocityTangent") {
    arc.steering_law = 1;
  } else if (law == "InertialFixed") {
    arc.steering_law = 2;
    Ref direction(PyObject_GetAttrString(steering.get(), "direction"));
    if (!direction || !extract_f64_sequence(direction.get(), arc.direction)) return false;
  } else {
    PyErr_Format(PyExc_ValueError, "unknown steering law '%s'; expected ConstantRTN, VelocityTangent, or InertialFixed",
                 law.c_str());
    return false;
  }
  Ref body(PyObject_GetAttrString(obj, "central_body"));
  if (!body || !read_central_body(body.get(), arc.central_body)) return false;
  Ref isp(PyObject_GetAttrString(obj, "isp_s"));
  if (!isp) return false;
  // None is a legal isp_s and leaves arc.isp_s at its default; anything else must convert to a
  // float.
  if (isp.get() != Py_None) {
    const double v = PyFloat_AsDouble(isp.get());
    if (v == -1.0 && PyErr_Occurred()) return false;
    arc.isp_s = v;
  }
  return float_attr(obj, "start_mjd_tdb", arc.start_mjd_tdb) && float_attr(obj, "end_mjd_tdb", arc.end_mjd_tdb) &&
         float_attr(obj, "thrust_n", arc.thrust_n) && float_attr(obj, "mass_kg", arc.mass_kg) &&
         float_attr(obj, "sharpness", arc.sharpness);
}

// Appends arcs, velocity corrections and their covariances to out in that order. A failure part
// way leaves out partly filled, which is harmless only because read_thrust_arcs discards its local
// vector in that case.
bool read_thrust_object(PyObject* obj, ThrustParams& out) {
  Ref arcs_attr(PyObject_GetAttrString(obj, "arcs"));
  if (!arcs_attr) return false;
  Ref arcs = sequence_items(arcs_attr.get(), "arcs");
  if (!arcs) return false;
  for (Py_ssize_t k = 0; k < PyList_Size(arcs.get()); ++k) {
    ThrustArc arc;
    // PyList_GetItem returns a borrowed reference. The item stays alive while read_arc runs Python
    // attribute code because the private list made by sequence_items still owns it.
    if (!read_arc(PyList_GetItem(arcs.get(), k), arc)) return false;
    out.arcs.push_back(arc);
  }
  Ref dv_attr(PyObject_GetAttrString(obj, "dv_corrections"));
  if (!dv_attr) return false;
  Ref dv = sequence_items(dv_attr.get(), "dv_corrections");
  if (!dv) return false;
  for (Py_ssize_t k = 0; k < PyList_Size(dv.get()); ++k) {
    std::array<double, 3> v;
    if (!extract_f64_sequence(PyList_GetItem(dv.get(), k), v)) return false;
    out.dv_corrections.push_back(v);
  }
  Ref cov_attr(PyObject_GetAttrString(obj, "correction_covariances"));
  if (!cov_attr) return false;
  Ref covs = sequence_items(cov_attr.get(), "correction_covariances");
  if (!covs) return false;
  for (Py_ssize_t k = 0; k < PyList_Size(covs.get()); ++k) {
    PyObject* m = PyList_GetItem(covs.get(), k);
    if (!PySequence_Check(m)) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence", py::type_name(m).c_str());
      return false;
    }
    const Py_ssize_t rows = PySequence_Size(m);
    if (rows < 0) return false;
    // Only the number of rows is tested here; the entries of each row are read into a
    // three-element array by extract_f64_sequence.
    if (rows != 3) {
      PyErr_Format(PyExc_ValueError, "expected a sequence of length 3 (got %zd)", rows);
      return false;
    }
    std::array<double, 9> block;
    for (Py_ssize_t r = 0; r < 3; ++r) {
      Ref row(PySequence_GetItem(m, r));
      std::array<double, 3> v;
      if (!row || !extract_f64_sequence(row.get(), v)) return false;
      // Row r starts at offset 3 * r, so row 1 fills entries 3 to 5 of the row-major block.
      std::copy(v.begin(), v.end(), block.begin() + 3 * r);
    }
    out.correction_covariances.push_back(block);
  }
  return true;
}

}  // namespace

// The short circuit means acquire, with its rank and type checks, runs only for a real object. An
// omitted argument succeeds with no exception set.
bool acquire_optional(py::Array& out, const char* name, PyObject* obj, int ndim, py::Dtype dtype) {
  return obj == nullptr || obj == Py_None || out.acquire(name, obj, ndim, dtype);
}

bool acquire_optional(py::F64Array& out, const char* name, PyObject* obj, int ndim) {
  return obj == nullptr || obj == Py_None || out.acquire(name, obj, ndim);
}

// Converts the thrust objects into a local vector and moves it to out only once all have been
// read. Since out is reset first, it is empty both after a failure and when no thrust was given;
// the return value tells the two apart.
bool read_thrust_arcs(PyObject* thrust_arcs, std::size_t n,
                      std::optional<std::vector<std::optional<ThrustParams>>>& out) {
  out.reset();
  std::optional<std::vector<std::optional<Ref>>> objects;
  if (!extract_thrust_arcs(thrust_arcs, objects)) return false;
  if (!objects) return true;
  if (!rows_match("thrust_arcs", objects->size(), n)) return false;
  std::vector<std::optional<ThrustParams>> params(n);
  for (std::size_t i = 0; i < n; ++i) {
    // An orbit without a thrust object keeps its nullopt entry, so indices stay in step with the
    // orbit rows.
    if (!(*objects)[i]) continue;
    if (!read_thrust_object((*objects)[i]->get(), params[i].emplace())) return false;
  }
  out = std::move(params);
  return true;
}

// Reads one row without checking lengths, so callers must have matched the columns to the row
// count first. Once the flag is set, a missing amrat or cr column reads as 0.0.
std::optional<Srp> py_srp_at(const py::Array& has_srp, const py::F64Array& amrat, const py::F64Array& cr,
                             const py::F64Array& amrat_variance, std::size_t row) {
  if (!has_srp.present() || !flag_at(has_srp, row)) return std::nullopt;
  Srp s{amrat.present() ? f64_at(amrat, row) : 0.0, cr.present() ? f64_at(cr, row) : 0.0, std::nullopt};
  if (amrat_variance.present()) {
    const double v = f64_at(amrat_variance, row);
    // NaN, infinity, zero and negative values all leave the variance unset, so a stored variance
    // is finite and positive.
    if (std::isfinite(v) && v > 0.0) s.amrat_variance = v;
  }
  return s;
}

// Checks the columns first, then builds the orbits row by row; the first bad row sets an exception
// and drops the orbits made so far. epochs must already be acquired, because count() reads its
// shape. c.thrust is indexed by row without a length check here, so it must come from
// read_thrust_arcs called with the same n.
std::optional<std::vector<Orbit>> py_orbits_from_columns(const OrbitColumns& c) {
  const std::size_t n = c.count();
  if (!py_wide_columns_at(c.wide, n) || !check_shapes(c, n)) return std::nullopt;
  const bool law = c.ng_alphas.present();  // all five or none, checked above
  std::vector<Orbit> orbits;
  orbits.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = static_cast<Py_ssize_t>(i);
    Orbit o;
    for (Py_ssize_t k = 0; k < 6; ++k) o.elements[static_cast<std::size_t>(k)] = c.elements.at(row, k);
    // The covariance block is read only for flagged rows, so the contents of unflagged blocks do
    // not matter.
    if (c.has_covariance[i] != 0) o.covariance = block_at<6>(c.covariances, i);
    o.epoch = f64_at(c.epochs, i);
    o.epoch_scale = 1;
    o.representation = c.representations[i];
    // The cast to unsigned lets one comparison reject both ends of the range: -1 becomes
    // 4294967295, which is greater than 3. The comma expression sets the Python exception and then
    // returns nullopt.
    if (static_cast<uint32_t>(o.representation) > 3)
      return to_py_err(Error::own("unknown representation code: " + std::to_string(o.representation))), std::nullopt;
    o.frame = c.frames[i];
    if (static_cast<uint32_t>(o.frame) > 2)
      return to_py_err(Error::own("unknown frame code: " + std::to_string(o.frame))), std::nullopt;
    const int32_t origin = i32_at(c.origins, i);
    auto body = Body::from_naif_id(origin);
    if (!body) {
      PyErr_Format(PyExc_ValueError, "unknown NAIF id for origin: %d", static_cast<int>(origin));
      return std::nullopt;
    }
    o.origin = *body;
    if (!py_non_grav_cov_at(c.wide, i, o.non_grav_cross)) return std::nullopt;
    // Without the law columns the five fields keep the defaults of Orbit.
    if (law) {
      o.ng_alpha = f64_at(c.ng_alphas, i), o.ng_r0 = f64_at(c.ng_r0s, i), o.ng_m = f64_at(c.ng_ms, i);
      o.ng_n = f64_at(c.ng_ns, i), o.ng_k = f64_at(c.ng_ks, i);
    }
    // A non-finite entry leaves the field at its default, while zero and negative values are kept.
    // The variance below is stricter and must also be positive.
    if (c.non_grav_dts.present() && std::isfinite(f64_at(c.non_grav_dts, i))) o.non_grav_dt = f64_at(c.non_grav_dts, i);
    if (c.non_grav_dt_variances.present()) {
      const double v = f64_at(c.non_grav_dt_variances, i);
      if (std::isfinite(v) && v > 0.0) o.non_grav_dt_variance = v;
    }
    o.srp = py_srp_at(c.has_srp, c.srp_amrat, c.srp_cr, c.srp_amrat_variance, i);
    // The block is taken only when the flag column and the block column are both present and this
    // row's flag is set.
    if (c.has_non_grav_cov.present() && c.non_grav_cov.present() && flag_at(c.has_non_grav_cov, i))
      o.non_grav_cov = block_at<3>(c.non_grav_cov, i);
    if (const auto& p = c.photometry; p && photometry_present(*p, i)) {
      // The cast cannot wrap: photometry_present has ruled out negative codes and check_shapes has
      // ruled out codes above 2.
      o.photometry = Photometry{static_cast<uint32_t>(p->system[i]), f64_at(p->h, i), f64_at(p->slope1, i),
                                p->slope2.present() ? f64_at(p->slope2, i) : 0.0};
      // Nested inside the photometry branch, so a set covariance flag has no effect on an orbit
      // without photometry.
      if (p->has_cov.present() && p->cov.present() && flag_at(p->has_cov, i)) o.phot_covariance = block_at<3>(p->cov, i);
    }
    if (c.thrust && (*c.thrust)[i]) o.thrust = *(*c.thrust)[i];
    o.a1 = f64_at(c.a1s, i), o.a2 = f64_at(c.a2s, i), o.a3 = f64_at(c.a3s, i);
    if (!py_tags_values_at(c.wide, i, o.wide_cross)) return std::nullopt;
    orbits.push_back(std::move(o));
  }
  return orbits;
}

// Copies only the knobs that belong to k.code; the other fields keep the defaults of
// UncertaintyMethodConfig. Values given for another method are therefore ignored without an error.
std::optional<UncertaintyMethodConfig> uncertainty_method_from_args(const MethodKnobs& k) {
  UncertaintyMethodConfig m;
  CUncertaintyMethod& c = m.c;
  switch (k.code) {
    case KORVANIS_UNCERTAINTY_FIRST_ORDER:
    case KORVANIS_UNCERTAINTY_SECOND_ORDER:
      break;
    case KORVANIS_UNCERTAINTY_SIGMA_POINT:
      c.n_sigma = k.n_sigma, c.samples_per_plane = k.samples_per_plane;
      break;
    case KORVANIS_UNCERTAINTY_MONTE_CARLO:
      c.n_samples = k.n_samples;
      // has_seed keeps an explicit seed of 0 distinct from no seed, since both store 0 in c.seed.
      c.has_seed = k.seed ? 1 : 0;
      c.seed = k.seed.value_or(0);
      break;
    case KORVANIS_UNCERTAINTY_AUTO:
      // AUTO and GAUSSIAN_MIXTURE write some of the same config fields from different knobs. With
      // MethodKnobs defaults, threshold_mixture becomes 10.0 here but 1.0 in the GAUSSIAN_MIXTURE
      // case, which reads k.threshold.
      c.threshold_first = k.threshold_first, c.threshold_mixture = k.threshold_mixture;
      c.threshold_ip_skip = k.threshold_ip_skip;
      c.gmm_max_depth = k.gmm_max_depth, c.gmm_components_per_split = k.gmm_components_per_split;
      break;
    case KORVANIS_UNCERTAINTY_GAUSSIAN_MIXTURE:
      c.threshold_mixture = k.threshold;
      c.gmm_max_depth = k.max_depth, c.gmm_components_per_split = k.components_per_split;
      break;
    default:
      PyErr_Format(PyExc_ValueError,
                   "unsupported uncertainty_method %d; expected 0 (FIRST_ORDER), 1 (SECOND_ORDER), 2 (SIGMA_POINT), 3 "
                   "(MONTE_CARLO), 4 (AUTO), or 5 (GAUSSIAN_MIXTURE)",
                   static_cast<int>(k.code));
      return std::nullopt;
  }
  // Set after the switch, where the code is known to be one of the handled cases, so narrowing it
  // to uint8_t loses nothing.
  c.tag = static_cast<uint8_t>(k.code);
  return m;
}

bool check_method_column_alignment(const char* name, std::size_t len, std::size_t n_tags) {
  if (len == n_tags) return true;
  PyErr_Format(PyExc_ValueError, "%s must be positionally aligned with method_tags: got %zu entries for %zu method tags",
               name, len, n_tags);
  return false;
}

// Treats the columns as a table with one row per tag. Each column needs an entry for each method,
// even where the method ignores it: a table of SIGMA_POINT and MONTE_CARLO needs two
// method_mc_n_samples entries, though only the second is used. An empty table gives an empty
// vector.
std::optional<std::vector<UncertaintyMethodConfig>> parse_impact_method_columns(const MethodColumns& c) {
  const std::size_t m = c.tags.size();
  const std::pair<const char*, std::size_t> lengths[] = {
      {"method_sigma_n_sigma", c.sigma_n_sigma.size()},
      {"method_sigma_samples_per_plane", c.sigma_samples_per_plane.size()},
      {"method_mc_n_samples", c.mc_n_samples.size()},
      {"method_mc_seed", c.mc_seed.size()},
      {"method_gm_threshold", c.gm_threshold.size()},
      {"method_gm_max_depth", c.gm_max_depth.size()},
      {"method_gm_components_per_split", c.gm_components_per_split.size()},
      {"method_auto_threshold_first", c.auto_threshold_first.size()},
      {"method_auto_threshold_mixture", c.auto_threshold_mixture.size()},
      {"method_auto_threshold_ip_skip", c.auto_threshold_ip_skip.size()},
      {"method_auto_gmm_max_depth", c.auto_gmm_max_depth.size()},
      {"method_auto_gmm_components_per_split", c.auto_gmm_components_per_split.size()}};
  for (const auto& [name, len] : lengths)
    if (!check_method_column_alignment(name, len, m)) return std::nullopt;
  std::vector<UncertaintyMethodConfig> out;
  out.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    // Each knob is copied whatever the tag is; uncertainty_method_from_args makes the selection
    // and rejects unknown codes.
    MethodKnobs k;
    k.code = c.tags[i];
    k.n_sigma = c.sigma_n_sigma[i], k.samples_per_plane = c.sigma_samples_per_plane[i];
    k.n_samples = c.mc_n_samples[i], k.seed = c.mc_seed[i];
    k.threshold = c.gm_threshold[i], k.max_depth = c.gm_max_depth[i];
    k.components_per_split = c.gm_components_per_split[i];
    k.threshold_first = c.auto_threshold_first[i], k.threshold_mixture = c.auto_threshold_mixture[i];
    k.threshold_ip_skip = c.auto_threshold_ip_skip[i];
    k.gmm_max_depth = c.auto_gmm_max_depth[i], k.gmm_components_per_split = c.auto_gmm_components_per_split[i];
    auto method = uncertainty_method_from_args(k);
    if (!method) return std::nullopt;
    out.push_back(*method);
  }
  return out;
}

// Reads twelve consecutive slots whose positions are fixed, so the indices must follow the entry
// points' argument order. The gm_* arguments go to the unprefixed knobs and the auto_* ones to the
// threshold_* and gmm_* knobs, which keeps the two mixture settings apart. On failure, knobs read
// earlier stay changed.
bool read_method_knobs(PyObject* const* a, MethodKnobs& knobs) {
  if ((a[0] != nullptr && !arg_f64("gm_threshold", a[0], knobs.threshold)) ||
      (a[1] != nullptr && !arg_u64("gm_max_depth", a[1], knobs.max_depth)) ||
      (a[2] != nullptr && !arg_u64("gm_components_per_split", a[2], knobs.components_per_split)) ||
      (a[3] != nullptr && !arg_f64("sigma_n_sigma", a[3], knobs.n_sigma)) ||
      (a[4] != nullptr && !arg_u64("sigma_samples_per_plane", a[4], knobs.samples_per_plane)) ||
      (a[5] != nullptr && !arg_u64("mc_n_samples", a[5], knobs.n_samples)))
    return false;
  if (given(a[6])) {
    // Read into a local first, so knobs.seed remains nullopt unless a valid seed was supplied.
    uint64_t seed;
    if (!arg_u64("mc_seed", a[6], seed)) return false;
    knobs.seed = seed;
  }
  if ((a[7] != nullptr && !arg_f64("auto_threshold_first", a[7], knobs.threshold_first)) ||
      (a[8] != nullptr && !arg_f64("auto_threshold_mixture", a[8], knobs.threshold_mixture)) ||
      (a[9] != nullptr && !arg_f64("auto_threshold_ip_skip", a[9], knobs.threshold_ip_skip)) ||
      (a[10] != nullptr && !arg_u64("auto_gmm_max_depth", a[10], knobs.gmm_max_depth)) ||
      (a[11] != nullptr && !arg_u64("auto_gmm_components_per_split", a[11], knobs.gmm_components_per_split)))
    return false;
  return true;
}

// Tries the argument as an int32 array first and falls back to a sequence of names. Codes from an
// array are copied without a range check; py_orbits_from_columns and check_shapes reject bad ones
// later.
bool read_code_column(const char* name, PyObject* obj, CodeKind kind, std::vector<int32_t>& out) {
  // Must be empty before names are read, because out.size() doubles as the index of the current
  // item in the error message below.
  out.clear();
  py::Array codes;
  if (codes.acquire(name, obj, 1, py::Dtype::i32)) {
    out.resize(static_cast<std::size_t>(codes.shape(0)));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i32_at(codes, i);
    return true;
  }
  // Only a plain TypeError leads on to the names; any other exception from acquire is left for the
  // caller to see.
  if (PyErr_Occurred() != PyExc_TypeError) return false;
  PyErr_Clear();
  const char array = py::array_kind(obj);
  // Arrays of text ('U') or objects ('O') may hold names, and '\0' lets non-array sequences
  // through. An array of another kind, such as float64 with kind 'f', is refused as a whole here,
  // not item by item.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj) || (array != '\0' && array != 'U' && array != 'O')) {
    py::raise_type_error_for_arg(name, "expected a 1-D int32 numpy array of codes or a sequence of names, got " +
                                           py::describe(obj));
    return false;
  }
  // Names, as the orbit readers give them.
  static constexpr const char* kWhat[] = {"representation", "frame", "phot_system"};
  static constexpr const char* kExpected[] = {"cartesian, keplerian, cometary or spherical",
                                              "icrf, ecliptic_j2000 or itrf93", "HG, HG1G2, HG12 or None"};
  static constexpr const char* kPhotNames[] = {"hg", "hg1g2", "hg12"};
  // kWhat and kExpected are indexed by the enum value, so their order must follow the declaration
  // of CodeKind.
  const auto k = static_cast<std::size_t>(kind);
  return for_each_in_sequence(name, obj, "str", [&](PyObject* item) {
    // None becomes -1, which photometry_present later reads as no photometry. For the other kinds
    // None goes on to required_str like any other item.
    if (item == Py_None && kind == CodeKind::phot_system) {
      out.push_back(-1);
      return true;
    }
    std::string text;
    if (!py::required_str(name, item, text)) return false;
    const std::string lower = ascii_lower(text);
    std::optional<int32_t> code;
    if (kind == CodeKind::frame) code = frame_code_from_name(lower);
    using Names = std::span<const char* const>;
    // Frame names were already resolved by frame_code_from_name, so their span is empty and the
    // loop below does nothing. For the other kinds the code is the position in the table: "HG12"
    // is lowered to "hg12" and gives 2. Reordering a table would change the codes.
    const Names names = kind == CodeKind::frame            ? Names{}
                        : kind == CodeKind::representation ? Names{kRepresentationNames}
                                                           : Names{kPhotNames};
    for (std::size_t c = 0; c < names.size(); ++c)
      if (lower == names[c]) code = static_cast<int32_t>(c);
    // One code is pushed per accepted item, so out.size() is the position of the failing one:
    // after two good entries the message names entry [2]. The text is quoted as given, not in
    // lower case.
    if (!code)
      return py::value_error(std::string(name) + "[" + std::to_string(out.size()) + "]: unknown " + kWhat[k] + " " +
                             debug_quoted(text) + " (expected " + kExpected[k] + ")");
    out.push_back(*code);
    return true;
  });
}

bool read_flag_column(const char* name, PyObject* obj, std::vector<uint8_t>& out) {
  py::Array flags;
  if (!flags.acquire(name, obj, 1, {py::Dtype::boolean, py::Dtype::u8})) return false;
  out.resize(static_cast<std::size_t>(flags.shape(0)));
  // Normalises to 0 or 1, so a uint8 flag of 7 is stored as 1.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = flag_at(flags, i) ? 1 : 0;
  return true;
}

// Appends to whatever out already holds, unlike read_code_column, which clears it first.
bool read_text_column(const char* name, PyObject* obj, std::vector<std::string>& out) {
  return for_each_in_sequence(name, obj, "str or None", [&](PyObject* item) {
    std::string id;
    if (item != Py_None && !py::required_str(name, item, id)) return false;
    out.push_back(std::move(id));
    return true;
  });
}

bool per_orbit_length(const char* name, std::size_t length, std::size_t n) { return rows_match(name, length, n); }

// The row count is compared before the inner dimensions, so an array wrong in both is reported for
// its length.
bool per_orbit_block(const char* name, const py::Array& a, std::size_t n, Py_ssize_t dim) {
  return rows_match(name, a, n) && inner_shape(name, a, dim);
}

// Needs epochs acquired, since its length is the reference for the others. Evaluation stops at the
// first failure, leaving that column's exception in place.
bool check_state_shapes(const OrbitColumns& c) {
  const std::size_t n = c.count();
  return per_orbit_block("elements", c.elements, n, 6) && per_orbit_block("covariances", c.covariances, n, 6) &&
         rows_match("has_covariance", c.has_covariance.size(), n) &&
         rows_match("representations", c.representations.size(), n) && rows_match("frames", c.frames.size(), n) &&
         rows_match("origins", c.origins, n);
}

// Slots 0 to 6 follow the entry points' argument order. Only types and ranks are settled here;
// lengths are compared later by check_state_shapes, once epochs is known.
bool read_state_columns(PyObject* const* a, OrbitColumns& cols) {
  using py::Dtype;
  return cols.epochs.acquire("epochs", a[0], 1) && cols.elements.acquire("elements", a[1], 2) &&
         cols.covariances.acquire("covariances", a[2], 3) &&
         read_flag_column("has_covariance", a[3], cols.has_covariance) &&
         read_code_column("representations", a[4], CodeKind::representation, cols.representations) &&
         read_code_column("frames", a[5], CodeKind::frame, cols.frames) &&
         cols.origins.acquire("origins", a[6], 1, Dtype::i32);
}

// kNames, arrays and the first seven slots of a run in parallel, so adding or moving a column
// means changing all three together.
bool read_non_grav_columns(PyObject* const* a, OrbitColumns& cols) {
  using py::Dtype;
  static constexpr const char* kNames[] = {"ng_alphas", "ng_r0s", "ng_ms", "ng_ns", "ng_ks", "non_grav_dts",
                                           "non_grav_dt_variances"};
  py::F64Array* const arrays[] = {&cols.ng_alphas, &cols.ng_r0s, &cols.ng_ms, &cols.ng_ns, &cols.ng_ks,
                                  &cols.non_grav_dts, &cols.non_grav_dt_variances};
  for (int i = 0; i < 7; ++i)
    if (!acquire_optional(*arrays[i], kNames[i], a[i], 1)) return false;
  // The two flag columns differ in type: has_srp is acquired as uint8 and has_non_grav_cov as
  // bool.
  return acquire_optional(cols.has_srp, "has_srp", a[7], 1, Dtype::u8) &&
         acquire_optional(cols.srp_amrat, "srp_amrat", a[8], 1) && acquire_optional(cols.srp_cr, "srp_cr", a[9], 1) &&
         acquire_optional(cols.srp_amrat_variance, "srp_amrat_variance", a[10], 1) &&
         acquire_optional(cols.has_non_grav_cov, "has_non_grav_cov", a[11], 1, Dtype::boolean) &&
         acquire_optional(cols.non_grav_cov, "non_grav_cov", a[12], 3);
}

// Only converts the six arguments into rows; the number of orbits is not known here, and
// py_orbits_from_columns later passes the result on together with n.
bool read_wide_columns(PyObject* const* a, WideColumnRows& wide) {
  return read_float_rows_arg("non_grav_cross", a[0], wide.non_grav_cross) &&
         read_str_rows_arg("wide_columns", a[1], wide.wide_columns) &&
         read_float_rows_arg("wide_state", a[2], wide.wide_state) &&
         read_str_rows_arg("wide_pair_a", a[3], wide.wide_pair_a) &&
         read_str_rows_arg("wide_pair_b", a[4], wide.wide_pair_b) &&
         read_float_rows_arg("wide_pair_value", a[5], wide.wide_pair_value);
}

}  // namespace korvanis
