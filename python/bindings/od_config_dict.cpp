/*
 * Turns a Python settings dict into the engine's OdConfig, one field at a time. The typed readers
 * at the top fetch one key each and leave its target alone when the key is absent. The block
 * readers build on them for nested sections, and section hands each block its own copy of the
 * nested dict with a path for messages. One && chain runs everything in a fixed order, so the
 * first failure ends the reading with its Python exception pending. Unknown keys are refused only
 * after the known keys of the same dict have been read.
 */
#include "od_config_dict.h"

#include <climits>
#include <cmath>
#include <string>

#include "args.h"
#include "bindings.h"
#include "engine/text.h"

namespace korvanis {

using py::Ref;

namespace {

using py::Settings;
using py::type_name;
using py::value_error;

// ---- typed readers of one dict field: absent leaves `out` as it is; a
// TypeError of the value's type names the key by its path ----

PyObject* item(const Settings& dict, const char* key) { return PyDict_GetItemString(dict.dict, key); }  // borrowed

// False with a pending TypeError renamed to "{path}['{key}']: ...".
bool key_failed(const Settings& dict, const char* key) {
  py::name_key_type_error(dict, key);
  return false;
}

// Takes whatever PyFloat_AsDouble accepts, so the int 3 becomes 3.0 while None is a TypeError
// naming the key. There is no range test at this level: NaN, infinity and negative numbers are
// stored as given.
bool get_f64(const Settings& dict, const char* key, double& out) {
  PyObject* v = item(dict, key);
  if (v == nullptr) return true;
  const double x = PyFloat_AsDouble(v);
  // -1.0 is both a legal value and the error return of PyFloat_AsDouble, so only a pending
  // exception tells the two apart.
  if (x == -1.0 && PyErr_Occurred()) return key_failed(dict, key);
  out = x;
  return true;
}

// The counts of the configuration: 0 to 2³¹ − 1, the range of the C record's
// fields, so that no count reaches the engine as a negative number.
bool as_count(PyObject* v, uint32_t& out) {
  uint64_t x = 0;
  if (!py::index_to_u64(v, x)) return false;
  // This bound is what lets the cast below drop to 32 bits without loss: 2147483647 passes and
  // 2147483648 raises OverflowError. On failure out is still untouched.
  if (x > static_cast<uint64_t>(INT32_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<uint32_t>(x);
  return true;
}

bool get_count(const Settings& dict, const char* key, uint32_t& out) {
  PyObject* v = item(dict, key);
  // The || returns true for an absent key before as_count could see a null pointer, and for a good
  // value once it is stored. Only a failed conversion falls through, and its pending exception
  // then gets the key's path in front.
  if (v == nullptr || as_count(v, out)) return true;
  py::prefix_conversion_error(dict.key_path(key) + ": ");
  return false;
}

// Has the same shape as get_count but accepts the full unsigned 64-bit range, so the INT32_MAX
// bound of as_count does not apply to fields read this way.
bool get_u64(const Settings& dict, const char* key, uint64_t& out) {
  PyObject* v = item(dict, key);
  if (v == nullptr || py::index_to_u64(v, out)) return true;
  py::prefix_conversion_error(dict.key_path(key) + ": ");
  return false;
}

// A Python bool or a NumPy bool scalar; ints are refused.
bool get_bool(const Settings& dict, const char* key, bool& out) {
  PyObject* v = item(dict, key);
  if (v == nullptr) return true;
  // The type test has to come before the truth test: PyObject_IsTrue accepts nearly every object,
  // so the text "false" would otherwise be read as true.
  if (!py::is_bool(v)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a bool", type_name(v).c_str());
    return key_failed(dict, key);
  }
  const int t = PyObject_IsTrue(v);
  // A negative result means the truth test itself raised; that exception is passed on unchanged.
  if (t < 0) return false;
  out = t == 1;
  return true;
}

// The TypeError set here names only the type found. The callers know which key was read and add it
// through key_failed.
bool as_str(PyObject* v, std::string& out) {
  if (!PyUnicode_Check(v)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a str", type_name(v).c_str());
    return false;
  }
  return py::unicode_to_utf8(v, out);
}

// An absent key leaves out as it is, so a caller that passes an empty optional can tell a missing
// text from an empty one. An explicit None does not count as absent: as_str refuses it with a
// TypeError.
bool get_str(const Settings& dict, const char* key, std::optional<std::string>& out) {
  PyObject* v = item(dict, key);
  if (v == nullptr) return true;
  std::string s;
  if (!as_str(v, s)) return key_failed(dict, key);
  out = std::move(s);
  return true;
}

// A section: null when absent; a private copy of the dict otherwise (TypeError
// for anything else, None included).
bool get_dict(const Settings& dict, const char* key, std::initializer_list<const char*> known, Ref& out) {
  PyObject* v = item(dict, key);
  if (v == nullptr) return true;
  if (PyDict_Check(v)) {
    // An empty section still gives a non-null copy, so its reader runs; only an absent key leaves
    // out null with a true result.
    out = py::private_copy(v);
    return bool(out);
  }
  return py::settings_dict_expected(dict.key_path(key), v, known);
}

// A choice text, lower-cased; the message quotes the lower-cased copy.
template <std::size_t N>
bool get_choice(const Settings& dict, const char* key, const std::pair<const char*, int32_t> (&choices)[N],
                const char* message, int32_t& out) {
  std::optional<std::string> s;
  if (!get_str(dict, key, s)) return false;
  if (!s) return true;
  // Only the lower-cased text is compared, so a name in choices must itself be lower-case to be
  // reachable. For force_model, "Basic" becomes "basic" and stores 1; a text without a match
  // leaves out unchanged.
  const std::string t = ascii_lower(*s);
  for (const auto& [name, code] : choices)
    if (t == name) {
      out = code;
      return true;
    }
  return value_error(message + t);
}

// ---- blocks ----

bool read_layer_fields(const Settings& obj, std::size_t i, WeightingLayer& layer) {
  std::optional<std::string> kind;
  // This test is needed because get_str reports an absent key as success and leaves kind empty;
  // the dereference of kind below relies on it.
  if (item(obj, "kind") == nullptr) return value_error("weighting layer missing 'kind'");
  if (!get_str(obj, "kind", kind)) return false;
  const std::string k = ascii_lower(*kind);
  const std::string index = std::to_string(i);
  // None counts as not given for the fields tested through this helper, so a layer may list a
  // field of the other kind as long as its value is None.
  auto present = [&](const char* key) {
    PyObject* v = item(obj, key);
    return v != nullptr && v != Py_None;
  };
  if (k == "nightly_deweighting") {
    std::optional<std::string> code;
    if (!get_str(obj, "obs_code", code)) return false;
    // Only a non-empty code is refused here; an empty text passes and is not stored.
    if (code && !code->empty())
      return value_error("weighting layer " + index + " (nightly_deweighting): obs_code " + debug_quoted(*code) +
                         " is not supported \u2014 nightly de-weighting groups per station internally and always "
                         "applies to every station; use an observatory_rule layer for per-station sigmas");
    for (const char* key : {"sigma", "start_epoch_mjd_tdb", "end_epoch_mjd_tdb", "scale"})
      if (present(key))
        return value_error("weighting layer " + index + " (nightly_deweighting): field " + debug_quoted(key) +
                           " is not read by this layer kind; remove it or use an observatory_rule layer");
    // The fresh layer has to be assigned before max_gap_days is read, since the assignment would
    // otherwise wipe the value. When the key is absent, the gap set by nightly_layer stays.
    layer = WeightingLayer::nightly_layer(0.5);
    return get_f64(obj, "max_gap_days", layer.max_gap_days);
  }
  if (k == "observatory_rule") {
    if (present("max_gap_days"))
      return value_error("weighting layer " + index +
                         " (observatory_rule): field \"max_gap_days\" is not read by this layer kind; remove it or "
                         "use a nightly_deweighting layer");
    // The reads below write into this default layer, so bounds and scale that are not given keep
    // its values. The code and sigma have no such fallback and are required.
    layer = WeightingLayer{};
    PyObject* code = item(obj, "obs_code");
    if (code == nullptr) return value_error("observatory_rule layer missing obs_code");
    if (!as_str(code, layer.obs_code)) return key_failed(obj, "obs_code");
    PyObject* sigma = item(obj, "sigma");
    if (sigma == nullptr) return value_error("observatory_rule layer missing sigma");
    std::vector<double> s;
    // A str also satisfies PySequence_Check, so it needs its own test; otherwise its characters
    // would be taken as the elements. A dict fails the second test.
    if (PyUnicode_Check(sigma) || !PySequence_Check(sigma)) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence", type_name(sigma).c_str());
      return key_failed(obj, "sigma");
    }
    const Py_ssize_t n = PySequence_Size(sigma);
    if (n < 0) return false;
    for (Py_ssize_t j = 0; j < n; ++j) {
      // PySequence_GetItem returns a new reference, which e releases at the end of each turn. If
      // the sequence has shrunk since its size was taken, the call fails and its exception is
      // passed on.
      Ref e(PySequence_GetItem(sigma, j));
      if (!e) return false;
      const double x = PyFloat_AsDouble(e.get());
      if (x == -1.0 && PyErr_Occurred()) return key_failed(obj, "sigma");
      s.push_back(x);
    }
    // The length is tested after the conversions, so a list of three with a bad element reports
    // the element and not the count. The test also guards the uses of s[0] and s[1] below.
    if (s.size() != 2) return value_error("observatory_rule sigma must be 2-element list, got " + std::to_string(s.size()));
    // The condition is a negated "finite and positive" so that NaN, for which every ordered
    // comparison is false, is refused as well. Thus [0.5, 0.0] and [0.5, NaN] both fail, and the
    // message shows the whole pair.
    for (double x : s)
      if (!(std::isfinite(x) && x > 0.0))
        return value_error("weighting layer " + index + " (observatory_rule, obs_code " + debug_quoted(layer.obs_code) +
                           "): sigma must be finite and > 0 arcsec, got [" + debug_double(s[0]) + ", " +
                           debug_double(s[1]) + "]");
    layer.sigma_ra_arcsec = s[0];
    layer.sigma_dec_arcsec = s[1];
    // An absent key or None keeps the fresh layer's bound. The value goes through x so that a
    // bound is written only after its conversion has worked.
    for (auto [key, bound] : {std::pair{"start_epoch_mjd_tdb", &layer.start_epoch_mjd_tdb},
                              std::pair{"end_epoch_mjd_tdb", &layer.end_epoch_mjd_tdb}}) {
      if (!present(key)) continue;
      double x = 0.0;
      if (!get_f64(obj, key, x)) return false;
      *bound = x;
    }
    // Unlike the two bounds, scale has no None case: None reaches PyFloat_AsDouble and ends as a
    // TypeError naming the key.
    return get_f64(obj, "scale", layer.scale);
  }
  return value_error("unknown weighting layer kind: " + k);
}

// One entry of "additional_layers", named by `path` in messages.
bool read_layer(PyObject* given, const std::string& path, std::size_t i, WeightingLayer& layer) {
  static constexpr std::initializer_list<const char*> kLayerKeys = {
      "kind", "obs_code", "sigma", "start_epoch_mjd_tdb", "end_epoch_mjd_tdb", "scale", "max_gap_days"};
  if (!PyDict_Check(given)) return py::settings_dict_expected(path, given, kLayerKeys);
  // Number conversions can run Python code through __float__ or __index__, and that code could
  // change the given dict. Reading from a copy keeps the borrowed pointers returned by item valid
  // meanwhile.
  const Ref copy = py::private_copy(given);
  if (!copy) return false;
  const Settings obj{copy.get(), path};
  return read_layer_fields(obj, i, layer) && py::refuse_unknown_keys(obj, kLayerKeys);
}

// Resets w first, so a present section replaces the whole block: whatever it leaves out takes the
// value of a default WeightingConfig.
bool read_weighting(const Settings& d, WeightingConfig& w) {
  w = WeightingConfig{};
  if (!get_bool(d, "enabled", w.enabled)) return false;
  static constexpr std::pair<const char*, int32_t> kPresets[] = {
      {"vfcc2017", KORVANIS_WEIGHTING_PRESET_VFCC2017},
      {"neodys", KORVANIS_WEIGHTING_PRESET_NEODYS},
      {"none", KORVANIS_WEIGHTING_PRESET_NONE}};
  // get_choice writes an int32_t while the preset is stored in 8 bits, so the code passes through
  // a local. Starting it from w.preset makes an absent key write the same value back.
  int32_t preset = w.preset;
  if (!get_choice(d, "preset", kPresets, "unknown weighting preset: ", preset)) return false;
  w.preset = static_cast<uint8_t>(preset);
  if (!get_f64(d, "default_sigma_arcsec", w.default_sigma_arcsec)) return false;
  // None means the same as an absent key here. The text is lower-cased before the comparison, so
  // "Floor" gives 1 and "Default_Only" gives 0.
  if (PyObject* v = item(d, "sigma_policy"); v != nullptr && v != Py_None) {
    std::string given;
    if (!as_str(v, given)) return key_failed(d, "sigma_policy");
    const std::string s = ascii_lower(given);
    if (s == "floor") w.sigma_policy = 1;
    else if (s == "default_only") w.sigma_policy = 0;
    else return value_error("unknown sigma_policy: " + s);
  }
  if (PyObject* v = item(d, "additional_layers"); v != nullptr && v != Py_None) {
    // Any iterable is accepted, a generator included. A str is iterable too, but its characters
    // then fail the dict test in read_layer.
    Ref it(PyObject_GetIter(v));
    if (!it) return key_failed(d, "additional_layers");
    const std::string path = d.key_path("additional_layers");
    std::vector<WeightingLayer> layers;
    while (PyObject* raw = PyIter_Next(it.get())) {
      Ref element(raw);
      WeightingLayer layer;
      // The vector grows only after a successful read, so its size is the index of the entry in
      // hand: the second entry is named with [1] at the end of its path.
      if (!read_layer(element.get(), path + "[" + std::to_string(layers.size()) + "]", layers.size(), layer))
        return false;
      layers.push_back(std::move(layer));
    }
    // PyIter_Next returns null both at the end and when the iterator raises. Without this test, a
    // list cut short by an exception would be taken as complete.
    if (PyErr_Occurred()) return false;
    w.layers = std::move(layers);
  }
  return true;
}

// There is no reset here, unlike read_weighting: fields the section does not mention keep what b
// already holds.
bool read_debiasing(const Settings& d, DebiasingConfig& b) {
  if (!get_bool(d, "enabled", b.enabled)) return false;
  static constexpr std::pair<const char*, int32_t> kResolutions[] = {{"standard", 0}, {"hires", 1}};
  if (!get_choice(d, "resolution", kResolutions, "unknown debiasing resolution: ", b.resolution)) return false;
  if (PyObject* v = item(d, "bias_dat_path"); v != nullptr && v != Py_None) {
    // A str or an os.PathLike, as every other argument that names a file.
    std::string s;
    // labelled_path receives the full key path so that its messages can name the field, and s is
    // moved into b only on success.
    if (!py::labelled_path(d.key_path("bias_dat_path"), v, s)) return false;
    b.bias_dat_path = std::move(s);
  }
  return true;
}

bool read_rejection(const Settings& d, RejectionConfig& r) {
  if (!get_bool(d, "enabled", r.enabled)) return false;
  std::optional<std::string> kind;
  if (!get_str(d, "kind", kind)) return false;
  if (kind) {
    const std::string k = ascii_lower(*kind);
    if (k == "adaptive") r.kind = KORVANIS_REJECTION_KIND_ADAPTIVE;
    else if (k == "cmc2003") r.kind = KORVANIS_REJECTION_KIND_CMC2003;
    else return value_error("rejection.kind must be 'adaptive' or 'cmc2003' (got '" + k + "')");
  }
  // The && order fixes which bad value is reported first, and it keeps a later conversion from
  // running while an exception is already pending.
  return get_f64(d, "chi2_base", r.chi2_base) && get_f64(d, "lambda", r.lambda) &&
         get_f64(d, "max_threshold", r.max_threshold) && get_f64(d, "chi2_rej", r.chi2_rej) &&
         get_f64(d, "chi2_rec", r.chi2_rec) && get_count(d, "max_passes", r.max_passes);
}

// An empty origin stands for "auto" and a Body for "explicit". A present section must state its
// mode; only leaving the section out altogether keeps the default.
bool read_origin(const Settings& d, std::optional<Body>& origin) {
  std::optional<std::string> mode;
  if (item(d, "mode") == nullptr) return value_error("origin.mode is required");
  if (!get_str(d, "mode", mode)) return false;
  const std::string m = ascii_lower(*mode);
  if (m == "auto") {
    origin.reset();
    return true;
  }
  if (m != "explicit") return value_error("unknown origin.mode: " + m);
  PyObject* v = item(d, "naif_id");
  if (v == nullptr || v == Py_None) return value_error("origin.naif_id is required when mode = 'explicit'");
  // PyNumber_Index refuses floats, so 10.0 is a TypeError, while NumPy integers pass through their
  // __index__ method.
  Ref index(PyNumber_Index(v));
  if (!index) return key_failed(d, "naif_id");
  const long long x = PyLong_AsLongLong(index.get());
  // -1 is also a legal result, hence the second test. An integer beyond 64 bits stops here with
  // OverflowError; the step from 64 to 32 bits is checked by narrow_to_i32 below.
  if (x == -1 && PyErr_Occurred()) return false;
  int32_t id = 0;
  if (!py::narrow_to_i32(x, id)) return false;
  origin = Body::from_naif_id(id);
  // origin has already been overwritten with an empty value when this fails, which has no effect
  // because the caller drops the whole config on failure.
  if (!origin) return value_error("unknown NAIF id in origin.naif_id: " + std::to_string(id));
  return true;
}

bool read_iod(const Settings& d, IodConfig& c) {
  return get_count(d, "max_triplet_attempts", c.max_triplet_attempts) &&
         get_f64(d, "max_triplet_span_days", c.max_triplet_span_days) &&
         get_f64(d, "opposition_gap_days", c.opposition_gap_days) && get_f64(d, "max_iod_arc_days", c.max_iod_arc_days) &&
         get_f64(d, "curvature_snr_threshold", c.curvature_snr_threshold) &&
         get_f64(d, "max_iod_fractional_sigma_a", c.max_iod_fractional_sigma_a);
}

// Stores a mode code and a date: 0 for the middle of the arc, 1 for the last observation, 2 for an
// explicit date and 3 for the iod epoch. Only code 2 takes its date from the dict; the others hold
// 0.0.
bool read_output_epoch(const Settings& d, OutputEpoch& e) {
  std::optional<std::string> mode;
  if (item(d, "mode") == nullptr) return value_error("output_epoch.mode is required");
  if (!get_str(d, "mode", mode)) return false;
  const std::string m = ascii_lower(*mode);
  if (m == "midarc" || m == "mid_arc") e = OutputEpoch{0, 0.0};
  else if (m == "last" || m == "last_observation") e = OutputEpoch{1, 0.0};
  else if (m == "iod" || m == "iod_epoch") e = OutputEpoch{3, 0.0};
  else if (m == "explicit" || m == "epoch") {
    if (item(d, "mjd_tdb") == nullptr) return value_error("output_epoch.mjd_tdb is required when mode = 'explicit'");
    e = OutputEpoch{2, 0.0};
    return get_f64(d, "mjd_tdb", e.mjd_tdb);
  } else return value_error("unknown output_epoch.mode: " + m);
  return true;
}

constexpr const char* kExpected = "; expected \"fixed\", \"solved\" or \"considered\"";

// Compares without lower-casing, so "Solved" is unknown. A false result sets no exception and
// leaves out alone; the caller raises, since it knows the key or index to name.
bool disposition_code(const std::string& s, uint8_t& out) {
  if (s == "fixed") out = 0;
  else if (s == "solved") out = 1;
  else if (s == "considered") out = 2;
  else return false;
  return true;
}

// Absent: fixed. Exactly a bool: refused, since True/False cannot tell considered from fixed.
bool read_solve_disposition(const Settings& d, const char* key, uint8_t& out) {
  out = 0;
  PyObject* v = item(d, key);
  if (v == nullptr) return true;
  // This has to come before as_str, which would refuse a bool as well but only with a general type
  // message.
  if (PyBool_Check(v))
    return value_error(std::string("solve_for_flags[") + key +
                       "] is a bool; pass \"solved\", \"considered\" or \"fixed\" \u2014 True/False cannot say whether "
                       "an unsolved axis is considered (its uncertainty reaches the posterior) or fixed (it "
                       "contributes nothing)");
  std::string s;
  if (!as_str(v, s)) return key_failed(d, key);
  if (!disposition_code(s, out))
    return value_error(std::string("solve_for_flags[") + key + "]: unknown disposition " + debug_quoted(s) + kExpected);
  return true;
}

bool read_solve_for_flags(const Settings& d, SolveFor& sf) {
  // Replaces the whole value, including the mode that "solve_for" stored earlier in the chain. A
  // present section therefore overrides that choice, even when the section is empty.
  sf = SolveFor{3, 0, 0, 0, {0, 0, 0}};
  if (PyObject* v = item(d, "thrust"); v != nullptr) {
    if (PyUnicode_Check(v) || !PySequence_Check(v)) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence", type_name(v).c_str());
      return key_failed(d, "thrust");
    }
    std::vector<std::string> entries;
    const Py_ssize_t n = PySequence_Size(v);
    if (n < 0) return false;
    for (Py_ssize_t j = 0; j < n; ++j) {
      Ref e(PySequence_GetItem(v, j));
      std::string s;
      if (!e) return false;
      if (!as_str(e.get(), s)) return key_failed(d, "thrust");
      entries.push_back(std::move(s));
    }
    // This bound keeps the index into sf.thrust below within its three elements. Fewer entries are
    // allowed: ["solved"] leaves the codes 1, 0, 0.
    if (entries.size() > 3)
      return value_error("solve_for_flags['thrust'] has " + std::to_string(entries.size()) +
                         " entries but the engine's maximum is 3 \u2014 the 17-column wide budget is shared across "
                         "the state, Marsden, DT, AMRAT and thrust axes");
    for (std::size_t j = 0; j < entries.size(); ++j)
      if (!disposition_code(entries[j], sf.thrust[j]))
        return value_error("solve_for_flags['thrust'][" + std::to_string(j) + "]: unknown disposition " +
                           debug_quoted(entries[j]) + kExpected);
  }
  return read_solve_disposition(d, "marsden", sf.marsden) && read_solve_disposition(d, "dt", sf.dt) &&
         read_solve_disposition(d, "amrat", sf.amrat);
}

bool read_photometry(const Settings& d, std::optional<PhotometryConfig>& out) {
  // Settings gather in a local that starts from the defaults and reaches out only at the end. A
  // present but empty section thus still produces a PhotometryConfig, while an absent one leaves
  // the optional untouched.
  PhotometryConfig p;
  std::optional<std::string> model;
  if (!get_str(d, "model", model)) return false;
  if (model) {
    // "H", "honly" and "h_only" all give 1, and "HG12" gives 3. The codes 0 to 4 are the ones
    // photometry_gate_columns turns back into names.
    const std::string m = ascii_lower(*model);
    if (m == "auto") p.model = 0;
    else if (m == "h" || m == "honly" || m == "h_only") p.model = 1;
    else if (m == "hg") p.model = 2;
    else if (m == "hg12") p.model = 3;
    else if (m == "hg1g2") p.model = 4;
    else return value_error("unknown photometry model: " + m);
  }
  if (!get_f64(d, "sigma_lightcurve", p.sigma_lightcurve) || !get_bool(d, "include_rejected", p.include_rejected) ||
      !get_count(d, "max_irls_iterations", p.max_irls_iterations) || !get_f64(d, "huber_k", p.huber_k))
    return false;
  out = p;
  return true;
}

// Failures here do not name the key; the calling chain passes them to key_failed. The ids are all
// converted first, and out is replaced only if py_excluded_perturbers accepts the full list.
bool read_perturbers(PyObject* v, std::vector<Body>& out) {
  if (PyUnicode_Check(v) || !PySequence_Check(v)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence", type_name(v).c_str());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return false;
  std::vector<int32_t> ids;
  for (Py_ssize_t j = 0; j < n; ++j) {
    Ref e(PySequence_GetItem(v, j));
    if (!e) return false;
    Ref index(PyNumber_Index(e.get()));
    if (!index) return false;
    const long long x = PyLong_AsLongLong(index.get());
    int32_t id = 0;
    if ((x == -1 && PyErr_Occurred()) || !py::narrow_to_i32(x, id)) return false;
    ids.push_back(id);
  }
  auto bodies = py_excluded_perturbers(ids);
  if (!bodies) return false;
  out = std::move(*bodies);
  return true;
}

// The engine delivers a determined orbit in ICRF (a refined or evaluated one
// in its own frame) whatever the settings say: another frame asked for here
// would be ignored without a word, so it is refused with the way to get it.
bool frame_is_delivered(int32_t frame) {
  static constexpr const char* kNames[] = {"icrf", "eclipticj2000", "itrf93"};
  // Past this line frame is an index into kNames, so it must be 1 or 2 here. The codes must stay
  // in step with kFrameNames.
  if (frame == 0) return true;
  return value_error("config_dict['frame'] = '" + std::string(kNames[frame]) +
                     "' is not applied: a determined orbit is delivered in ICRF and a refined or evaluated one in "
                     "its own frame; pass its elements to _transform_coordinates with target_frame=" +
                     std::to_string(frame) + " for that frame");
}

// A fit is delivered in Cartesian, Keplerian or cometary elements: the engine
// refuses spherical ones, but only once the whole fit has run.
bool representation_is_delivered(int32_t representation) {
  if (representation != 3) return true;
  return value_error("config_dict['output_representation'] = 'spherical' is not a representation a fit is "
                     "delivered in (cartesian, keplerian or cometary); pass the fit's elements to "
                     "_transform_coordinates with target_rep=3 for spherical ones");
}

// Runs `read` on the section under `key` when it is present, then refuses
// the keys of the section that are not in `known`.
template <class F>
bool section(const Settings& dict, const char* key, std::initializer_list<const char*> known, F read) {
  // Stays null when the key is absent, and read is then not called. It must outlive s, which holds
  // only the bare pointer to the copied dict.
  Ref d;
  if (!get_dict(dict, key, known, d)) return false;
  if (!d) return true;
  const Settings s{d.get(), dict.key_path(key)};
  return read(s) && py::refuse_unknown_keys(s, known);
}

}  // namespace

// Builds the config in a local and returns it only when every link of the chain has succeeded, so
// a caller never receives a half-read one. The work is done on a copy, for the same reason as in
// read_layer.
std::optional<OdConfig> py_od_config_from_dict(PyObject* caller_dict) {
  const Ref copy = py::private_copy(caller_dict);
  if (!copy) return std::nullopt;
  const Settings dict{copy.get(), "config_dict"};
  OdConfig c;
  static constexpr std::pair<const char*, int32_t> kTiers[] = {{"approximate", 0}, {"basic", 1}, {"standard", 2}};
  // Several spellings share a code: "state" and "state_only" both give 0, and both
  // "state_and_nongrav" and "state_and_non_grav" give 1.
  static constexpr std::pair<const char*, int32_t> kSolveFor[] = {
      {"auto", 2}, {"state", 0}, {"state_only", 0}, {"state_and_nongrav", 1}, {"state_and_non_grav", 1}};
  static constexpr std::pair<const char*, int32_t> kRepresentations[] = {
      {"cartesian", 0}, {"keplerian", 1}, {"cometary", 2}, {"spherical", 3}};
  // A new key needs two edits: a reader in this chain, and its name in the list of its section or,
  // for a top-level key, in the final refuse_unknown_keys call. With the reader alone, the key
  // would be read and then refused as unknown.
  const bool ok =
      get_choice(dict, "force_model", kTiers, "unknown force_model: ", c.force_model) &&
      get_f64(dict, "epsilon", c.epsilon) && get_u64(dict, "max_light_time_iterations", c.max_light_time_iterations) &&
      get_u64(dict, "num_threads", c.num_threads) && get_choice(dict, "frame", kFrameNames, "unknown frame: ", c.frame) &&
      frame_is_delivered(c.frame) &&
      section(dict, "weighting", {"enabled", "preset", "default_sigma_arcsec", "sigma_policy", "additional_layers"},
              [&](const Settings& d) { return read_weighting(d, c.weighting); }) &&
      section(dict, "debiasing", {"enabled", "resolution", "bias_dat_path"},
              [&](const Settings& d) { return read_debiasing(d, c.debiasing); }) &&
      [&] {
        // read_perturbers gets the bare value, so the key is added here by key_failed, which also
        // supplies the false result that stops the chain.
        PyObject* v = item(dict, "excluded_perturbers_naif");
        return v == nullptr || read_perturbers(v, c.excluded_perturbers) ||
               key_failed(dict, "excluded_perturbers_naif");
      }() &&
      section(dict, "origin", {"mode", "naif_id"}, [&](const Settings& d) { return read_origin(d, c.origin); }) &&
      section(dict, "iod",
              {"max_triplet_attempts", "max_triplet_span_days", "opposition_gap_days", "max_iod_arc_days",
               "curvature_snr_threshold", "max_iod_fractional_sigma_a"},
              [&](const Settings& d) { return read_iod(d, c.iod); }) &&
      section(dict, "output_epoch", {"mode", "mjd_tdb"},
              [&](const Settings& d) { return read_output_epoch(d, c.output_epoch); }) &&
      get_count(dict, "max_iterations", c.max_iterations) && get_f64(dict, "convergence_tol", c.convergence_tol) &&
      get_bool(dict, "allow_arc_truncation", c.allow_arc_truncation) &&
      get_bool(dict, "coorbital_enabled", c.coorbital_enabled) &&
      get_choice(dict, "solve_for", kSolveFor, "unknown solve_for: ", c.solve_for.mode) &&
      section(dict, "solve_for_flags", {"thrust", "marsden", "dt", "amrat"},
              [&](const Settings& d) { return read_solve_for_flags(d, c.solve_for); }) &&
      get_bool(dict, "allow_unbracketed_maneuvers", c.allow_unbracketed_maneuvers) &&
      section(dict, "photometry", {"model", "sigma_lightcurve", "include_rejected", "max_irls_iterations", "huber_k"},
              [&](const Settings& d) { return read_photometry(d, c.photometry); }) &&
      section(dict, "auto_escalation", {"reduced_chi2", "at_ct_ratio", "min_arc_days", "min_n_obs"},
              [&](const Settings& d) {
                auto& a = c.auto_escalation;
                return get_f64(d, "reduced_chi2", a.reduced_chi2) && get_f64(d, "at_ct_ratio", a.at_ct_ratio) &&
                       get_f64(d, "min_arc_days", a.min_arc_days) && get_count(d, "min_n_obs", a.min_n_obs);
              }) &&
      section(dict, "acceptability",
              {"reduced_chi2", "rms_arcsec", "at_ct_ratio", "min_arc_days", "fractional_sigma_a"},
              [&](const Settings& d) {
                // Several key names here also occur under auto_escalation. Each section writes its
                // own block, so setting reduced_chi2 in one leaves the other unchanged.
                auto& a = c.acceptability;
                return get_f64(d, "reduced_chi2", a.reduced_chi2) && get_f64(d, "rms_arcsec", a.rms_arcsec) &&
                       get_f64(d, "at_ct_ratio", a.at_ct_ratio) && get_f64(d, "min_arc_days", a.min_arc_days) &&
                       get_f64(d, "fractional_sigma_a", a.fractional_sigma_a);
              }) &&
      get_bool(dict, "fit_station_biases", c.fit_station_biases) &&
      section(dict, "station_radec", {"sigma_prior_arcsec", "min_obs_per_station"},
              [&](const Settings& d) {
                return get_f64(d, "sigma_prior_arcsec", c.station_radec.sigma_prior_arcsec) &&
                       get_u64(d, "min_obs_per_station", c.station_radec.min_obs_per_station);
              }) &&
      get_bool(dict, "use_span_grouping", c.use_span_grouping) &&
      section(dict, "rejection",
              {"enabled", "kind", "chi2_base", "lambda", "max_threshold", "chi2_rej", "chi2_rec", "max_passes"},
              [&](const Settings& d) { return read_rejection(d, c.rejection); }) &&
      get_bool(dict, "auto_force_model", c.auto_force_model) &&
      get_choice(dict, "output_representation", kRepresentations, "unknown output_representation: ",
                 c.output_representation) &&
      representation_is_delivered(c.output_representation) &&
      py::refuse_unknown_keys(dict, {"force_model", "epsilon", "max_light_time_iterations", "num_threads", "frame",
                                     "weighting", "debiasing", "excluded_perturbers_naif", "origin", "iod",
                                     "output_epoch", "max_iterations", "convergence_tol", "allow_arc_truncation",
                                     "coorbital_enabled", "solve_for", "solve_for_flags",
                                     "allow_unbracketed_maneuvers", "photometry", "auto_escalation", "acceptability",
                                     "fit_station_biases", "station_radec", "use_span_grouping", "rejection",
                                     "auto_force_model", "output_representation"});
  if (!ok) return std::nullopt;
  return c;
}

}  // namespace korvanis
