// _generate_ephemeris: arguments and the ephemeris configuration dictionary
// are read with the interpreter lock held, the observers are looked up one by
// one (still under the lock), and the C conversion and engine call run without
// it. The engine's record is copied out and freed inside the call, so the
// result dictionary holds nothing of the engine's.
#include <charconv>
#include <cmath>
#include <limits>

#include "args.h"
#include "bindings.h"
#include "engine/text.h"
#include "ephemeris_py.h"
#include "orbit_columns.h"
#include "orbit_dict.h"
#include "propagate_py.h"

namespace korvanis {

using py::Ref;

namespace {

using py::type_name;
using py::set_item;

// Fills the covariance, state and aberrated covariance arrays before entries are copied in, so an
// entry without a covariance reads as NaN and not as a plausible zero matrix.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns the 0/1 bytes into Python bools. PyList_SetItem steals a reference, so each True or False
// is given a new one first.
PyObject* bool_list(const std::vector<uint8_t>& flags) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(flags.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < flags.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(flags[i] != 0 ? Py_True : Py_False));
  return list.release();
}

// A list of float lists, None where a row has no values.
PyObject* float_rows(const std::vector<const std::vector<double>*>& rows) {
  // The list starts with empty slots. If a later allocation fails, dropping the Ref frees the
  // part-filled list together with the items already stored.
  Ref list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyObject* item = Py_None;
    Ref values;
    // An empty vector marks a row that has no such matrix; it becomes None, so a caller can tell
    // it from a list of numbers.
    if (!rows[i]->empty()) {
      values = Ref(PyList_New(static_cast<Py_ssize_t>(rows[i]->size())));
      if (!values) return nullptr;
      for (std::size_t k = 0; k < rows[i]->size(); ++k) {
        PyObject* f = PyFloat_FromDouble((*rows[i])[k]);
        if (f == nullptr) return nullptr;
        PyList_SetItem(values.get(), static_cast<Py_ssize_t>(k), f);
      }
      item = values.get();
    }
    // The extra reference is for the outer list to steal; `values` drops its own at the end of the
    // iteration. For None the same call supplies the reference.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(item));
  }
  return list.release();
}

// The caller's id at the engine label's index, or the label itself.
const std::string& caller_id(const std::string& label, const std::vector<std::string>& ids,
                             std::optional<uint64_t> index) {
  // Returns a reference to one of the arguments, so both must outlive its use. A label that gives
  // no index, or an index past the end of the caller's ids, is passed through unchanged.
  return index && *index < ids.size() ? ids[*index] : label;
}

// The eighteen sky values of an entry, in the order of the result keys.
constexpr const char* kSkyKeys[] = {"ra",        "dec",         "rho",          "vrho",
                                    "vra",       "vdec",        "light_time",   "phase_angle",
                                    "elongation", "heliocentric_distance", "mag", "mag_sigma",
                                    "zenith_angle", "azimuth", "hour_angle", "lunar_elongation",
                                    "position_angle", "sky_rate"};

// Turns the engine's per-entry records into one column per key. Columns are filled in plain C++
// first, then handed to Python one at a time; the first failure returns null with the exception
// set, and the Ref frees the dict built so far. Ephemeris entries and sensitivity rows are counted
// separately, so the two groups of keys can differ in length.
PyObject* result_dict(const EphemerisResult& r, const std::vector<std::string>& orbit_ids,
                      const std::vector<std::string>& object_ids) {
  const std::size_t m = r.entries.size();
  std::vector<std::string> ids, objects, codes;
  ids.reserve(m), objects.reserve(m), codes.reserve(m);
  std::vector<double> epochs(m);
  // One column per name in kSkyKeys, indexed as sky[key][entry]; the outer index has to follow the
  // order of that table.
  std::vector<std::vector<double>> sky(18, std::vector<double>(m));
  std::vector<double> cov(36 * m, kNaN), state(6 * m, kNaN), aberrated(36 * m, kNaN);
  std::vector<uint8_t> has_cov(m), has_aberrated(m);
  for (std::size_t i = 0; i < m; ++i) {
    const EphemerisEntry& e = r.entries[i];
    const CEphemerisEntry& c = e.numbers;
    // The index recovered from the engine's label leads back to the caller's own names. Both id
    // lists have one name per input orbit, and one orbit can own several entries.
    const auto index = orbit_index_from_id(e.orbit_id);
    ids.push_back(caller_id(e.orbit_id, orbit_ids, index));
    // object_id is a column of str here, so an entry without a matching name gets an empty string;
    // the sensitivity rows below use None instead.
    objects.push_back(index && *index < object_ids.size() ? object_ids[*index] : std::string());
    epochs[i] = c.epoch_mjd_tdb;
    const double* values = &c.ra_deg;  // the eighteen doubles are contiguous in the record
    // Transposes record to columns: for entry i = 3, values[6] lands in sky[6][3], which is later
    // stored under kSkyKeys[6], "light_time".
    for (std::size_t k = 0; k < 18; ++k) sky[k][i] = values[k];
    codes.push_back(e.obs_code);
    // Entry i owns the 36 values starting at 36 * i, so entry 2 fills 72 to 107. Without the flag
    // the block keeps its NaN fill, and has_cov records which case applies.
    if (c.has_covariance != 0) std::copy(c.covariance, c.covariance + 36, cov.begin() + 36 * i);
    has_cov[i] = c.has_covariance != 0;
    // Copied without a flag: each entry supplies its six aberrated state values, unlike the two
    // covariances around it.
    std::copy(c.aberrated_state, c.aberrated_state + 6, state.begin() + 6 * i);
    if (c.has_aberrated_covariance != 0)
      std::copy(c.aberrated_covariance, c.aberrated_covariance + 36, aberrated.begin() + 36 * i);
    has_aberrated[i] = c.has_aberrated_covariance != 0;
  }
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  const auto n = static_cast<Py_ssize_t>(m);
  // set_item is given a freshly made object, and a null one from a failed builder ends the chain,
  // so the first error is the one reported.
  if (!set_item(d, "orbit_id", str_list(ids)) || !set_item(d, "object_id", str_list(objects)) ||
      !set_item(d, "epoch", py::f64_array(std::move(epochs))))
    return nullptr;
  // Each column is moved out in turn, so `sky` holds nothing usable after this loop.
  for (std::size_t k = 0; k < 18; ++k)
    if (!set_item(d, kSkyKeys[k], py::f64_array(std::move(sky[k])))) return nullptr;
  // The flat buffers are given their shape here. Their lengths, 36 * m and 6 * m, must equal the
  // product of the dimensions; with no entries the shapes are 0x6x6 and 0x6.
  if (!set_item(d, "obs_code", str_list(codes)) || !set_item(d, "covariance", py::f64_array(std::move(cov), {n, 6, 6})) ||
      !set_item(d, "has_covariance", bool_list(has_cov)) ||
      !set_item(d, "aberrated_state", py::f64_array(std::move(state), {n, 6})) ||
      !set_item(d, "aberrated_covariance", py::f64_array(std::move(aberrated), {n, 6, 6})) ||
      !set_item(d, "has_aberrated_covariance", bool_list(has_aberrated)))
    return nullptr;

  const std::size_t s = r.sensitivity.size();
  std::vector<std::string> s_ids, s_codes;
  s_ids.reserve(s), s_codes.reserve(s);
  Ref s_objects(PyList_New(static_cast<Py_ssize_t>(s))), s_epochs(PyList_New(static_cast<Py_ssize_t>(s))),
      s_width(PyList_New(static_cast<Py_ssize_t>(s)));
  if (!s_objects || !s_epochs || !s_width) return nullptr;
  // Pointers into r.sensitivity, used to avoid copying the matrices. They stay valid because `r`
  // is const and outlives the float_rows calls below.
  std::vector<const std::vector<double>*> jacobians, hessians;
  for (std::size_t i = 0; i < s; ++i) {
    const SensitivityRow& row = r.sensitivity[i];
    const auto index = orbit_index_from_id(row.orbit_id);
    s_ids.push_back(caller_id(row.orbit_id, orbit_ids, index));
    Ref object;
    // The caller's object id wins if it is not empty, then the engine's own, then None.
    if (index && *index < object_ids.size() && !object_ids[*index].empty()) object = Ref(str_from(object_ids[*index]));
    else if (row.object_id) object = Ref(str_from(*row.object_id));
    else object = Ref(Py_NewRef(Py_None));
    Ref epoch(PyFloat_FromDouble(row.epoch_mjd_tdb)), width(PyLong_FromLong(row.width));
    // All three objects are checked before any is handed over. PyList_SetItem takes ownership,
    // hence release() and not get() in the lines that follow.
    if (!object || !epoch || !width) return nullptr;
    PyList_SetItem(s_objects.get(), static_cast<Py_ssize_t>(i), object.release());
    PyList_SetItem(s_epochs.get(), static_cast<Py_ssize_t>(i), epoch.release());
    PyList_SetItem(s_width.get(), static_cast<Py_ssize_t>(i), width.release());
    s_codes.push_back(row.obs_code);
    jacobians.push_back(&row.jacobian);
    hessians.push_back(&row.hessian);
  }
  if (!set_item(d, "sensitivity_orbit_id", str_list(s_ids)) ||
      !set_item(d, "sensitivity_object_id", s_objects.release()) ||
      !set_item(d, "sensitivity_obs_code", str_list(s_codes)) ||
      !set_item(d, "sensitivity_epoch_mjd_tdb", s_epochs.release()) ||
      !set_item(d, "sensitivity_n_params", s_width.release()) ||
      !set_item(d, "sensitivity_jacobian", float_rows(jacobians)) ||
      !set_item(d, "sensitivity_hessian", float_rows(hessians)) || !set_item(d, "warnings", str_list(r.warnings)))
    return nullptr;
  return dict.release();
}

// Parameter names in positional order. The body addresses arguments by index (a[17] is
// force_model, a[54] the config dict), and the group readers take consecutive runs, so inserting
// or moving a name shifts each index after it.
constexpr const char* kArgs[] = {
    "orbit_ids", "object_ids", "epochs", "elements", "covariances", "has_covariance", "representations", "frames",
    "origins", "a1s", "a2s", "a3s", "phot_h", "phot_slope1", "phot_system", "obs_codes", "obs_epochs", "force_model",
    "epsilon", "uncertainty_method", "ng_alphas", "ng_r0s", "ng_ms", "ng_ns", "ng_ks", "non_grav_dts",
    "non_grav_dt_variances", "has_srp", "srp_amrat", "srp_cr", "srp_amrat_variance", "has_non_grav_cov",
    "non_grav_cov", "has_phot_cov", "phot_cov", "non_grav_cross", "wide_columns", "wide_state", "wide_pair_a",
    "wide_pair_b", "wide_pair_value", "phot_slope2", "gm_threshold", "gm_max_depth", "gm_components_per_split",
    "sigma_n_sigma", "sigma_samples_per_plane", "mc_n_samples", "mc_seed", "auto_threshold_first",
    "auto_threshold_mixture", "auto_threshold_ip_skip", "auto_gmm_max_depth", "auto_gmm_components_per_split",
    "ephemeris_config_dict", "builtsystem"};
// Catches a name added or removed without a look at the hard-coded indices. It checks the count
// and not the order, so a swap of two names still compiles.
static_assert(std::size(kArgs) == 56);

template <std::size_t... I>
bool parse_all(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
               std::index_sequence<I...>) {
  // Expands the table into the braced list parse_args expects. The first 18 names, orbit_ids to
  // force_model, are required; those from epsilon on may be left out.
  return py::parse_args("_generate_ephemeris", args, nargs, kwnames, {kArgs[I]...}, 18, out);
}

// One observer: the engine's barycentric ICRF state of the code at the epoch.
bool observer_request(const KorvanisContext* context, const std::string& code, double epoch, ObserverState& out) {
  // One code and one epoch go in, so the first state returned is the one wanted.
  auto states = get_observers(context, {code}, {Epoch::tdb(epoch)}, 0, Body{Body::SolarSystemBarycenter, 0});
  const std::string at = "observer lookup for code " + code + " at MJD TDB " + plain_number(epoch);
  if (!states) {
    // The engine's error is kept and only its message gets the code and epoch in front, since one
    // call looks up many observers.
    Error e = std::move(states.error());
    e.message = at + " failed: " + e.message;
    return to_py_err(e), false;
  }
  // Must come before front(), which is undefined on an empty result.
  if (states->empty()) {
    py::set_error(PyExc_RuntimeError, at + " returned no state; the ephemeris cannot be computed from the observer "
                                           "table's own columns without silently substituting a different observer "
                                           "geometry");
    return false;
  }
  // Origin, frame 0 and the TDB epoch label the state with what was asked of get_observers above.
  // Changing the request without these fields would mislabel the vector handed to the engine.
  const ObserverState& first = states->front();
  out.obs_code = code;
  out.epoch = epoch;
  out.epoch_scale = 1;
  out.origin = Body{Body::SolarSystemBarycenter, 0};
  out.state = first.state;
  out.frame = 0;
  out.observing_night = first.observing_night;
  return true;
}

// Works in three stages: convert the arguments in parameter order, check and combine them into
// orbits, observers and a config, then run the engine and build the dict. Each stage returns null
// with an exception set on the first problem, so which error a caller sees for several bad
// arguments depends on this order.
PyObject* _generate_ephemeris_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[std::size(kArgs)];
  if (!parse_all(args, nargs, kwnames, a, std::make_index_sequence<std::size(kArgs)>())) return nullptr;
  using py::Dtype;
  // Conversions, in parameter order.
  std::vector<std::string> orbit_ids, object_ids, obs_codes;
  OrbitColumns cols;
  // Created before reading because the photometry columns are acquired straight into it, through
  // the reference `phot`.
  auto& phot = cols.photometry.emplace();
  py::F64Array obs_epochs;
  int32_t force_model = 0, method_code = 0;
  // read_state_columns starts at a[2], epochs, and the direct reads resume at a[9], so a[2] to
  // a[8] (epochs to origins) are its share.
  if (!read_text_column("orbit_ids", a[0], orbit_ids) || !read_text_column("object_ids", a[1], object_ids) ||
      !read_state_columns(a + 2, cols) ||
      !cols.a1s.acquire("a1s", a[9], 1) || !cols.a2s.acquire("a2s", a[10], 1) || !cols.a3s.acquire("a3s", a[11], 1) ||
      !phot.h.acquire("phot_h", a[12], 1) || !phot.slope1.acquire("phot_slope1", a[13], 1) ||
      !read_code_column("phot_system", a[14], CodeKind::phot_system, phot.system) || !arg_str_list("obs_codes", a[15], obs_codes) ||
      !obs_epochs.acquire("obs_epochs", a[16], 1) || !arg_i32("force_model", a[17], force_model))
    return nullptr;
  // Stays empty when the argument is missing, which keeps "not given" apart from an explicit 0.
  std::optional<double> epsilon;
  if (given(a[18])) {
    double v;
    if (!arg_f64("epsilon", a[18], v)) return nullptr;
    epsilon = v;
  }
  if (!extract_uncertainty_method(a[19], method_code)) return nullptr;
  // The group readers again take runs of arguments: a + 20 covers ng_alphas to non_grav_cov (20 to
  // 32), and a + 35 covers non_grav_cross to wide_pair_value (35 to 40).
  if (!read_non_grav_columns(a + 20, cols) ||
      !acquire_optional(phot.has_cov, "has_phot_cov", a[33], 1, Dtype::boolean) ||
      !acquire_optional(phot.cov, "phot_cov", a[34], 3) || !read_wide_columns(a + 35, cols.wide) ||
      !acquire_optional(phot.slope2, "phot_slope2", a[41], 1))
    return nullptr;
  // Holds the method code and the tuning arguments a[42] to a[53]; they become the engine's method
  // only in uncertainty_method_from_args below.
  MethodKnobs knobs;
  knobs.code = method_code;
  if (!read_method_knobs(a + 42, knobs)) return nullptr;
  PyObject* config_dict = given(a[54]) ? a[54] : nullptr;
  if (config_dict != nullptr && !PyDict_Check(config_dict)) {
    py::raise_type_error_for_arg("ephemeris_config_dict",
                                 "'" + type_name(config_dict) + "' object is not a dict");
    return nullptr;
  }
  // Remains null when no built system is passed. The engine receives it as is, and it also decides
  // how an engine error is translated.
  KorvanisBuiltSystem* handle = nullptr;
  if (given(a[55]) && !builtsystem_arg("builtsystem", a[55], handle)) return nullptr;

  // The body.
  KorvanisContext* context = context_or_raise();
  if (context == nullptr) return nullptr;
  // cols.count() is the number of orbits both id lists are measured against, so that names can be
  // matched back to results by index.
  auto orbits = py_orbits_from_columns(cols);
  if (!orbits || !per_orbit_length("orbit_ids", orbit_ids.size(), cols.count()) ||
      !per_orbit_length("object_ids", object_ids.size(), cols.count()))
    return nullptr;
  const auto k = static_cast<std::size_t>(obs_epochs.shape(0));
  // Has to precede the loop, which uses one index for both obs_codes and obs_epochs.
  if (!py::same_length("obs_codes", obs_codes.size(), "obs_epochs", k, "observer")) return nullptr;
  // Sized up front and filled by index, so observers keep the order of the caller's codes.
  std::vector<ObserverState> observers(k);
  for (std::size_t i = 0; i < k; ++i)
    if (!observer_request(context, obs_codes[i], obs_epochs.at(static_cast<Py_ssize_t>(i)), observers[i]))
      return nullptr;
  // Tiers 0, 1 and 2 are accepted. The check comes before the config dict is read because that
  // reader compares the dict's own force model with this value.
  if (force_model < 0 || force_model > 2) {
    PyErr_Format(PyExc_RuntimeError, "unknown or unsupported force model tier: %d", static_cast<int>(force_model));
    return nullptr;
  }
  EphemerisConfig config;
  // A positive epsilon sets the integrator tolerance, as it does for _propagate;
  // the dictionary's advanced.epsilon, read next, still has the last word.
  if (epsilon) {
    // Written as a negated comparison so that NaN is refused as well as negatives. Of accepted
    // values, 0 leaves the default tolerance and 1e-9, say, replaces it.
    if (!(*epsilon >= 0.0)) {
      PyErr_Format(PyExc_ValueError, "epsilon must be a non-negative number (0 keeps the default), got %R",
                   Ref(PyFloat_FromDouble(*epsilon)).get());
      return nullptr;
    }
    if (*epsilon > 0.0) config.propagation.advanced.epsilon = *epsilon;
  }
  if (config_dict != nullptr && !ephemeris_config_from_dict(config, config_dict, force_model, method_code))
    return nullptr;
  // Set after the dict is applied, so the call's own force model and frame stand. Frame 1 is the
  // same code ephemeris_config_from_dict passes as the expected frame; the two must change
  // together.
  config.propagation.force_model = force_model;
  config.propagation.frame = 1;
  auto method = uncertainty_method_from_args(knobs);
  if (!method) return nullptr;
  // MONTE_CARLO maps its samples' covariance to the sky; the engine has no
  // such path for a sigma-point cloud.
  if (method_code == KORVANIS_UNCERTAINTY_SIGMA_POINT) {
    PyErr_SetString(PyExc_ValueError,
                    "the sigma-point uncertainty method (SIGMA_POINT) is not supported for generate_ephemeris: "
                    "its sky-plane covariance would be a first-order STM projection, not the cloud's. Use "
                    "FIRST_ORDER, SECOND_ORDER, AUTO, or MONTE_CARLO (the covariance of its propagated samples) for "
                    "ephemeris uncertainty; for a sigma-point state covariance use "
                    "propagate(uncertainty_method=SIGMA_POINT).");
    return nullptr;
  }
  config.propagation.uncertainty_method = *method;

  // Starts as an error because the result has to be declared outside the block that gives up the
  // lock; the call inside overwrites it.
  Result<EphemerisResult> result = std::unexpected(Error{});
  {
    // Nothing in this block may touch a Python object. Orbits, observers and config are C++ values
    // by now, and the lock is back at the closing brace, before any error or dict is made.
    py::ReleaseGil unlocked;
    result = generate_ephemeris(context, handle, *orbits, observers, config);
  }
  if (!result) return handle != nullptr ? od_error_to_py_err(result.error()) : to_py_err(result.error());
  return result_dict(*result, orbit_ids, object_ids);
}

}  // namespace

KORVANIS_FAST(_generate_ephemeris)

bool ephemeris_config_from_dict(EphemerisConfig& config, PyObject* caller_dict, int32_t force_model,
                                int32_t method_code) {
  // Carries the dict's name along, so error messages can give a full key path such as one below
  // "propagation".
  const py::Settings dict{caller_dict, "ephemeris_config_dict"};
  Ref propagation;
  if (!dict_get_opt_dict(dict, "propagation", kPropagationConfigKeys, propagation)) return false;
  // Ephemerides propagate in EclipticJ2000.
  if (propagation && !propagation_settings_agreeing(config.propagation,
                                                    {propagation.get(), dict.key_path("propagation")}, force_model,
                                                    method_code, 1))
    return false;
  // None is refused for these three, unlike the propagation keys: the lookups
  // below see None as absent, so a present None is caught first.
  for (const char* key : {"max_light_time_iterations", "light_time_tolerance_days", "compute_diagnostics"}) {
    // A missing key gives null, which is not Py_None, so absence passes and only a present None is
    // refused.
    PyObject* v = PyDict_GetItemString(caller_dict, key);
    if (v == Py_None) {
      py::set_error(PyExc_TypeError, dict.key_path(key) + ": must not be None");
      return false;
    }
  }
  // The three values are read into optionals first and copied into the config only once all reads
  // and the unknown-key check have passed. The propagation settings have already been applied by
  // then, so on failure the config is to be discarded.
  std::optional<uint64_t> iterations;
  std::optional<double> tolerance;
  std::optional<bool> diagnostics;
  if (!dict_get_opt_u64(dict, "max_light_time_iterations", iterations) ||
      !dict_get_opt_f64(dict, "light_time_tolerance_days", tolerance) ||
      !dict_get_opt_bool(dict, "compute_diagnostics", diagnostics) ||
      !py::refuse_unknown_keys(dict, {"propagation", "max_light_time_iterations", "light_time_tolerance_days",
                                      "compute_diagnostics"}))
    return false;
  if (iterations) config.max_light_time_iterations = *iterations;
  if (tolerance) config.light_time_tolerance_days = *tolerance;
  if (diagnostics) config.compute_diagnostics = *diagnostics;
  // Runs last, on the settings as merged from the defaults, epsilon and the dict.
  if (auto bad = check_ephemeris_config(config.propagation)) {
    PyErr_SetString(PyExc_ValueError, bad->message.c_str());
    return false;
  }
  return true;
}

}  // namespace korvanis
