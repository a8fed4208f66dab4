// _compute_impact_probabilities and _compute_b_planes: one argument layer of
// 44 parameters, orbits and methods read with the interpreter lock held, then
// the C conversion, the engine call and the reading of its records without it.
// The engine's records are copied out and freed exactly once, also when a
// record is refused; the dictionaries are built after the lock is back.
#include <cstddef>
#include <cstring>

#include "args.h"
#include "bindings.h"
#include "engine/engine_api.h"
#include "orbit_columns.h"
#include "orbit_dict.h"
#include "engine/text.h"

namespace korvanis {

using py::Ref;

namespace {

using py::set_item;

// The tag a record carries is the caller's own method code; any other value
// would silently pass for a first-order row, so it is refused.
std::optional<Error> check_method_tag(uint8_t tag) {
  // The tag is unsigned, so this one upper bound covers the whole range. A method code added above
  // the Gaussian mixture would be refused here until the bound is raised.
  if (tag <= KORVANIS_UNCERTAINTY_GAUSSIAN_MIXTURE) return std::nullopt;
  return Error::own("C ABI returned unknown uncertainty method tag: " + std::to_string(tag));
}

// ---- the request ----

struct ImpactRequest {
  std::vector<Orbit> orbits;
  std::vector<UncertaintyMethodConfig> methods;
  std::vector<int32_t> body_filter;  // NAIF ids, already checked
  double end_mjd_tdb = 0.0;
};

// Owns what the engine call points at, so it has to stay alive until that call returns. The OrbitC
// objects are kept beside the copies of their records so that whatever a record refers to inside
// them lasts as long. Moving the struct is fine, because a moved vector keeps its elements at the
// same addresses.
struct ImpactRequestC {
  std::vector<OrbitC> converted;
  std::vector<COrbit> orbits;
  std::vector<CUncertaintyMethod> methods;
};

// Only the orbits can fail to convert; a method already carries its C form in m.c and is just
// copied.
Result<ImpactRequestC> request_to_c(const ImpactRequest& r) {
  auto converted = orbits_to_c(r.orbits);
  if (!converted) return std::unexpected(std::move(converted.error()));
  ImpactRequestC c;
  c.converted = std::move(*converted);
  c.orbits.reserve(c.converted.size());
  // The records are copied into an array of their own because the engine takes contiguous COrbit
  // values, while OrbitC holds more than the record. This runs after the move above, when the
  // OrbitC objects are in their final place.
  for (const OrbitC& o : c.converted) c.orbits.push_back(o.record);
  c.methods.reserve(r.methods.size());
  for (const UncertaintyMethodConfig& m : r.methods) c.methods.push_back(m.c);
  return c;
}

// An empty filter goes out as null with length 0, since data() of an empty vector need not be
// null. The pointer borrows from the request, which must outlive the engine call.
const int32_t* filter_ptr(const ImpactRequest& r) { return r.body_filter.empty() ? nullptr : r.body_filter.data(); }

// ---- impact probabilities ----

struct ImpactRow {
  // Copies of the record's texts, so that a row stays readable after the engine's result is freed.
  std::string orbit_id, object_id;
  Body body;
  CImpactRecord numbers{};  // texts nulled
};

// Reads every record, then frees the engine's result whatever the reading gave.
Result<std::vector<ImpactRow>> read_impact_records(CImpactResult& result) {
  // Starts as a success with no rows, so a result whose records pointer is null gives an empty
  // table and not an error.
  Result<std::vector<ImpactRow>> out{std::in_place};
  if (result.records != nullptr) {
    out->reserve(result.count);
    for (std::size_t i = 0; i < result.count; ++i) {
      const CImpactRecord& c = result.records[i];
      // Each refusal replaces the rows read so far with the error and leaves the loop by break,
      // not return, so that the free below is still reached. Going on with the loop would be wrong
      // too, since out no longer holds a vector to push into.
      if (auto bad = check_method_tag(c.method_tag)) {
        out = std::unexpected(std::move(*bad));
        break;
      }
      auto body = Body::from_naif_id(c.body_naif_id);
      if (!body) {
        out = std::unexpected(Error::own("C ABI returned unknown NAIF id for body: " + std::to_string(c.body_naif_id)));
        break;
      }
      ImpactRow row;
      row.orbit_id = engine_text(c.orbit_id);
      row.object_id = engine_text(c.object_id);
      row.body = *body;
      row.numbers = c;
      // These pointers lead into memory that the free below gives back; nulling them keeps a
      // dangling pointer out of the row.
      row.numbers.orbit_id = row.numbers.object_id = row.numbers.body = nullptr;
      out->push_back(std::move(row));
    }
  }
  engine_api().korvanis_compute_impact_probabilities_result_free(&result);
  return out;
}

// Called with the interpreter lock released, so it must not touch Python objects. Failures travel
// back as Error values and become exceptions once the lock is held again.
Result<std::vector<ImpactRow>> compute_impact_probabilities(const KorvanisContext* context, const ImpactRequest& r) {
  auto c = request_to_c(r);
  if (!c) return std::unexpected(std::move(c.error()));
  CImpactResult result;
  // With the pointer and count zeroed, a result that the engine leaves untouched reads as no
  // records.
  std::memset(&result, 0, sizeof result);
  // The length of the filter comes after end_mjd_tdb and not next to its pointer, unlike the orbit
  // and method arrays.
  const int32_t status = engine_api().korvanis_compute_impact_probabilities(
      context, c->orbits.data(), c->orbits.size(), c->methods.data(), c->methods.size(), filter_ptr(r),
      r.end_mjd_tdb, r.body_filter.size(), &result);
  // A failed call returns before the reader, so result is neither read nor freed on this path.
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  return read_impact_records(result);
}

// Keys 7 to 27 of the impact dictionary: the record's doubles and two counts, in record order.
constexpr const char* kImpactValueKeys[] = {
    "miss_distance_au", "miss_distance_km", "effective_radius_au", "effective_radius_km", "sigma_distance_au",
    "sigma_distance_km", "ip_linear", "relative_velocity_au_day", "ip_second_order", "nonlinearity", "ip_agm",
    "ip_mc", "mc_n_samples", "mc_n_impacts", "impact_latitude_deg", "impact_longitude_deg", "impact_altitude_km",
    "mc_confidence_interval", "mean_distance_second_order_au", "sigma_distance_second_order_au", "skewness"};
// From the first to the last of 21 eight-byte fields there are 20 steps, 160 bytes. A field added
// or removed in between breaks the build, but two swapped fields would not, so the order of the
// keys has to be kept by hand.
static_assert(offsetof(CImpactRecord, skewness) - offsetof(CImpactRecord, miss_distance_au) == 20 * 8);

// Turns the rows into columns in plain vectors first, then moves each vector into its array. Needs
// the interpreter lock. An empty table still gets every key, with columns of length 0.
PyObject* impact_dict(const std::vector<ImpactRow>& rows) {
  const std::size_t n = rows.size();
  std::vector<int32_t> tags(n), naif(n);
  std::vector<std::string> orbit_ids, object_ids, bodies;
  orbit_ids.reserve(n), object_ids.reserve(n), bodies.reserve(n);
  std::vector<double> epochs(n), gradient(6 * n), hessian(36 * n);
  // All 21 positions get a vector, though 12 and 13 are filled through counts, so that k means the
  // same field here, in the record and in kImpactValueKeys.
  std::vector<std::vector<double>> values(21, std::vector<double>(n));
  std::vector<std::vector<uint64_t>> counts(2, std::vector<uint64_t>(n));
  std::vector<uint64_t> components(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ImpactRow& r = rows[i];
    const CImpactRecord& c = r.numbers;
    tags[i] = c.method_tag;
    orbit_ids.push_back(r.orbit_id);
    object_ids.push_back(r.object_id);
    bodies.push_back(r.body.display_name());
    naif[i] = r.body.naif_id();
    epochs[i] = c.epoch_mjd_tdb;
    // The span mixes doubles with two 64-bit counts, so it is walked by bytes and each field is
    // copied into a variable of its own type. For example, k = 12 lies 96 bytes in and is
    // mc_n_samples, which goes to counts[0]; k = 13 lies 104 bytes in and goes to counts[1].
    const auto* base = reinterpret_cast<const unsigned char*>(&c.miss_distance_au);
    for (std::size_t k = 0; k < 21; ++k) {
      if (k == 12 || k == 13) {
        std::memcpy(&counts[k - 12][i], base + 8 * k, 8);
      } else {
        std::memcpy(&values[k][i], base + 8 * k, 8);
      }
    }
    // Both are flat, row after row: for i = 2 the gradient fills entries 12 to 17 and the Hessian
    // 72 to 107. The shapes given below rely on this layout.
    std::copy(c.gradient, c.gradient + 6, gradient.begin() + 6 * i);
    std::copy(c.distance_hessian, c.distance_hessian + 36, hessian.begin() + 36 * i);
    components[i] = c.agm_components;
  }
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The chain stops at the first failure, so no further column is built once an exception is set.
  // On an early return the Ref drops the unfinished dict.
  if (!set_item(d, "method_tag", py::i32_array(std::move(tags))) || !set_item(d, "orbit_id", str_list(orbit_ids)) ||
      !set_item(d, "object_id", str_list(object_ids)) || !set_item(d, "body", str_list(bodies)) ||
      !set_item(d, "body_naif_id", py::i32_array(std::move(naif))) ||
      !set_item(d, "epoch_mjd_tdb", py::f64_array(std::move(epochs))))
    return nullptr;
  for (std::size_t k = 0; k < 21; ++k) {
    // The choice of array type must name the same two positions as the copy loop above, or a count
    // column would come out as zeros.
    PyObject* column = k == 12 || k == 13 ? py::u64_array(std::move(counts[k - 12])) : py::f64_array(std::move(values[k]));
    if (!set_item(d, kImpactValueKeys[k], column)) return nullptr;
  }
  const auto rows_n = static_cast<Py_ssize_t>(n);
  if (!set_item(d, "gradient", py::f64_array(std::move(gradient), {rows_n, 6})) ||
      !set_item(d, "distance_hessian", py::f64_array(std::move(hessian), {rows_n, 6, 6})) ||
      !set_item(d, "agm_components", py::u64_array(std::move(components))))
    return nullptr;
  return dict.release();
}

// ---- B-planes ----

struct BPlaneRow {
  Body body;
  CBPlaneRecord numbers{};  // body text nulled
};

// Works like read_impact_records, with two differences: the body is found from its text and not
// from an id, and each record must point at one of the n_orbits input orbits.
Result<std::vector<BPlaneRow>> read_b_plane_records(CBPlaneResult& result, std::size_t n_orbits) {
  Result<std::vector<BPlaneRow>> out{std::in_place};
  if (result.records != nullptr) {
    out->reserve(result.count);
    for (std::size_t i = 0; i < result.count; ++i) {
      const CBPlaneRecord& c = result.records[i];
      if (auto bad = check_method_tag(c.method_tag)) {
        out = std::unexpected(std::move(*bad));
        break;
      }
      // The sign is tested before the cast, which would turn -1 into a huge unsigned number. With
      // 3 input orbits, 0 to 2 pass, while -1 and 3 are refused.
      if (c.orbit_index < 0 || static_cast<std::size_t>(c.orbit_index) >= n_orbits) {
        out = std::unexpected(Error::own("C ABI returned orbit_index " + std::to_string(c.orbit_index) + " for " +
                                         std::to_string(n_orbits) + " input orbits"));
        break;
      }
      // Copied once, as both the lookup and the error message need the text.
      const std::string name = engine_text(c.body);
      auto body = parse_body_name(name);
      if (!body) {
        out = std::unexpected(unrecognized_body_error(name, std::move(body.error())));
        break;
      }
      BPlaneRow row;
      row.body = *body;
      row.numbers = c;
      row.numbers.body = nullptr;
      out->push_back(row);
    }
  }
  // Has to follow the loop, since the records and the body texts are read from the engine's
  // memory.
  engine_api().korvanis_compute_b_planes_result_free(&result);
  return out;
}

Result<std::vector<BPlaneRow>> compute_b_planes(const KorvanisContext* context, const ImpactRequest& r) {
  auto c = request_to_c(r);
  if (!c) return std::unexpected(std::move(c.error()));
  CBPlaneResult result;
  std::memset(&result, 0, sizeof result);
  const int32_t status = engine_api().korvanis_compute_b_planes(context, c->orbits.data(), c->orbits.size(),
                                                                c->methods.data(), c->methods.size(), filter_ptr(r),
                                                                r.end_mjd_tdb, r.body_filter.size(), &result);
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  return read_b_plane_records(result, r.orbits.size());
}

// The thirteen doubles of a B-plane record from b_dot_t_km on, in record order.
constexpr const char* kBPlaneValueKeys[] = {
    "b_dot_t_km", "b_dot_r_km", "b_mag_km", "v_inf_km_s", "effective_radius_km", "body_radius_km", "cov_tt_km2",
    "cov_tr_km2", "cov_rr_km2", "semi_major_3sig_km", "semi_minor_3sig_km", "ellipse_angle_rad", "ip_linear"};
// Twelve steps of 8 bytes separate the first and last of the thirteen doubles, so they lie without
// gaps, which the indexing from b_dot_t_km in b_plane_dict depends on.
static_assert(offsetof(CBPlaneRecord, ip_linear) - offsetof(CBPlaneRecord, b_dot_t_km) == 12 * 8);

PyObject* b_plane_dict(const std::vector<BPlaneRow>& rows) {
  const std::size_t n = rows.size();
  std::vector<int32_t> tags(n), index(n);
  std::vector<std::string> bodies;
  bodies.reserve(n);
  std::vector<double> epochs(n);
  std::vector<std::vector<double>> values(13, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const CBPlaneRecord& c = rows[i].numbers;
    tags[i] = c.method_tag;
    index[i] = c.orbit_index;
    bodies.push_back(rows[i].body.display_name());
    epochs[i] = c.epoch_mjd_tdb;
    // v[0] is b_dot_t_km and v[12] is ip_linear, matching kBPlaneValueKeys position by position.
    const double* v = &c.b_dot_t_km;
    for (std::size_t k = 0; k < 13; ++k) values[k][i] = v[k];
  }
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // orbit_index tells the rows of a batch apart: without it two orbits'
  // encounters under one method could not be attributed.
  if (!set_item(d, "method_tag", py::i32_array(std::move(tags))) ||
      !set_item(d, "orbit_index", py::i32_array(std::move(index))) || !set_item(d, "body", str_list(bodies)) ||
      !set_item(d, "epoch_mjd_tdb", py::f64_array(std::move(epochs))))
    return nullptr;
  for (std::size_t k = 0; k < 13; ++k)
    if (!set_item(d, kBPlaneValueKeys[k], py::f64_array(std::move(values[k])))) return nullptr;
  return dict.release();
}

// ---- the argument layer both functions share ----

constexpr const char* kArgs[] = {
    "epochs", "elements", "covariances", "has_covariance", "representations", "frames", "origins", "end_mjd_tdb",
    "a1s", "a2s", "a3s", "method_tags", "method_sigma_n_sigma", "method_sigma_samples_per_plane",
    "method_mc_n_samples", "method_mc_seed", "method_gm_threshold", "method_gm_max_depth",
    "method_gm_components_per_split", "method_auto_threshold_first", "method_auto_threshold_mixture",
    "method_auto_threshold_ip_skip", "method_auto_gmm_max_depth", "method_auto_gmm_components_per_split",
    "body_filter_naif", "ng_alphas", "ng_r0s", "ng_ms", "ng_ns", "ng_ks", "non_grav_dts", "non_grav_dt_variances",
    "has_srp", "srp_amrat", "srp_cr", "srp_amrat_variance", "has_non_grav_cov", "non_grav_cov", "non_grav_cross",
    "wide_columns", "wide_state", "wide_pair_a", "wide_pair_b", "wide_pair_value"};
// read_request picks arguments by bare position, such as a[7] for end_mjd_tdb. This catches a name
// added or dropped, but not two names swapped.
static_assert(std::size(kArgs) == 44);

// The index sequence spells the table out as the braced list that parse_args takes. The 24 is the
// position of body_filter_naif, the first argument that read_request tests with given().
template <std::size_t... I>
bool parse_all(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
               std::index_sequence<I...>) {
  return py::parse_args(func, args, nargs, kwnames, {kArgs[I]...}, 24, out);
}

// Arguments converted in signature order, then the context, the orbits, the
// methods and the filter; false with the exception set.
bool read_request(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  const KorvanisContext*& context, ImpactRequest& request) {
  PyObject* a[std::size(kArgs)];
  if (!parse_all(func, args, nargs, kwnames, a, std::make_index_sequence<std::size(kArgs)>())) return false;
  OrbitColumns cols;
  MethodColumns m;
  if (!read_state_columns(a, cols)) return false;
  request.end_mjd_tdb = PyFloat_AsDouble(a[7]);
  // -1.0 is both the error value of PyFloat_AsDouble and a possible date, so only a pending
  // exception tells them apart.
  if (request.end_mjd_tdb == -1.0 && PyErr_Occurred()) return name_type_error("end_mjd_tdb"), false;
  // Evaluated left to right up to the first failure, so with several bad arguments the earliest in
  // the signature is the one reported.
  if (!cols.a1s.acquire("a1s", a[8], 1) || !cols.a2s.acquire("a2s", a[9], 1) || !cols.a3s.acquire("a3s", a[10], 1) ||
      !extract_method_tags(a[11], m.tags) || !extract_vec_arg("method_sigma_n_sigma", a[12], m.sigma_n_sigma) ||
      !extract_u64_list_arg("method_sigma_samples_per_plane", a[13], m.sigma_samples_per_plane) ||
      !extract_u64_list_arg("method_mc_n_samples", a[14], m.mc_n_samples) ||
      !extract_method_mc_seed(a[15], m.mc_seed) || !extract_vec_arg("method_gm_threshold", a[16], m.gm_threshold) ||
      !extract_u64_list_arg("method_gm_max_depth", a[17], m.gm_max_depth) ||
      !extract_u64_list_arg("method_gm_components_per_split", a[18], m.gm_components_per_split) ||
      !extract_vec_arg("method_auto_threshold_first", a[19], m.auto_threshold_first) ||
      !extract_vec_arg("method_auto_threshold_mixture", a[20], m.auto_threshold_mixture) ||
      !extract_vec_arg("method_auto_threshold_ip_skip", a[21], m.auto_threshold_ip_skip) ||
      !extract_u64_list_arg("method_auto_gmm_max_depth", a[22], m.auto_gmm_max_depth) ||
      !extract_u64_list_arg("method_auto_gmm_components_per_split", a[23], m.auto_gmm_components_per_split))
    return false;
  // Stays empty when the argument is not given, so an omitted filter and an empty list look alike
  // from here on.
  std::vector<int32_t> filter_ids;
  if (given(a[24]) && !extract_i32_list_arg("body_filter_naif", a[24], filter_ids)) return false;
  // The offsets are positions in kArgs: a + 25 starts at ng_alphas and a + 38 at non_grav_cross.
  if (!read_non_grav_columns(a + 25, cols) || !read_wide_columns(a + 38, cols.wide)) return false;

  // Fetched only after the arguments are converted, so a badly typed argument is reported before a
  // problem with the context.
  context = context_or_raise();
  if (context == nullptr) return false;
  auto orbits = py_orbits_from_columns(cols);
  if (!orbits) return false;
  auto methods = parse_impact_method_columns(m);
  if (!methods) return false;
  auto bodies = py_body_filter_arg(filter_ids);
  if (!bodies) return false;
  request.orbits = std::move(*orbits);
  request.methods = std::move(*methods);
  request.body_filter.reserve(bodies->size());
  // The ids go through Body and back, so the engine gets only ids that py_body_filter_arg
  // accepted.
  for (const Body& b : *bodies) request.body_filter.push_back(b.naif_id());
  return true;
}

PyObject* _compute_impact_probabilities_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const KorvanisContext* context = nullptr;
  ImpactRequest request;
  if (!read_request("_compute_impact_probabilities", args, nargs, kwnames, context, request)) return nullptr;
  // A placeholder error, needed because the result is declared outside the block that releases the
  // lock; the call overwrites it.
  Result<std::vector<ImpactRow>> rows = std::unexpected(Error{});
  {
    // Lives only in this block: its end takes the lock back before to_py_err or impact_dict
    // touches Python. The computation reads nothing but context and request.
    py::ReleaseGil unlocked;
    rows = compute_impact_probabilities(context, request);
  }
  if (!rows) return to_py_err(rows.error());
  return impact_dict(*rows);
}

// Follows the same steps as the impact function; the name passed to read_request is what keeps its
// argument errors apart.
PyObject* _compute_b_planes_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const KorvanisContext* context = nullptr;
  ImpactRequest request;
  if (!read_request("_compute_b_planes", args, nargs, kwnames, context, request)) return nullptr;
  Result<std::vector<BPlaneRow>> rows = std::unexpected(Error{});
  {
    // The block must close before the rows are turned into Python objects, as these need the lock.
    py::ReleaseGil unlocked;
    rows = compute_b_planes(context, request);
  }
  if (!rows) return to_py_err(rows.error());
  return b_plane_dict(*rows);
}

}  // namespace

KORVANIS_FAST(_compute_impact_probabilities)
KORVANIS_FAST(_compute_b_planes)

}  // namespace korvanis
