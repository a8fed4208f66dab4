/*
 * Turns the engine's fit, evaluation and photometry results into Python dicts, and reads a fit
 * dict back into an Orbit. Scalars go under prefixed keys, rows become parallel columns, and some
 * results become nested dicts. The writers share one convention: a value is made as a new
 * reference, set_item takes it over, and the && chain stops at the first failure with the Python
 * exception pending. fit_dict_to_orbit depends on the key names orbit_to_dict writes, so the two
 * have to change together.
 */
#include "od_result.h"

#include <cmath>
#include <limits>

#include "bindings.h"
#include "engine/text.h"
#include "orbit_dict.h"

namespace korvanis {

namespace {

using py::Ref;

// Marks a missing number in the radar float columns, and serves as the "key was absent" start
// value when optional floats are read back.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stores a new reference under `key`; a null value is the failure of its making.
using py::set_item;

// Returns a new reference, as set_item and list_of expect; handing over a borrowed Py_True would
// unbalance its reference count.
PyObject* py_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
PyObject* py_str(const char* s) { return PyUnicode_FromString(s); }

// Builds a list by calling make on each item. make must return a new reference, or null with an
// exception set. In the null case the partly filled list is released by its Ref and null goes up
// to set_item, which treats it as the failure.
template <class T, class F>
PyObject* list_of(const T& items, F make) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& x : items) {
    PyObject* v = make(x);
    if (v == nullptr) return nullptr;
    // PyList_SetItem steals the reference to v, so v must not be released here. The index stays in
    // range because the list was created with items.size() slots.
    PyList_SetItem(list.get(), i++, v);
  }
  return list.release();
}

template <class T>
PyObject* floats(const T& values) {
  return list_of(values, [](double v) { return PyFloat_FromDouble(v); });
}

// A missing text becomes None and is not skipped, so the list keeps one entry per row and lines up
// with the other columns.
PyObject* opt_str_list(const std::vector<std::optional<std::string>>& texts) {
  return list_of(texts, [](const std::optional<std::string>& t) { return t ? str_from(*t) : Py_NewRef(Py_None); });
}

}  // namespace

// Transposes the residual rows into one column per field, all of length n, and stores them in the
// caller's dict. The dict is touched only after every row has been read, so a failed epoch
// conversion adds no keys; a failure while storing can leave some behind.
bool py_residuals_to_dict(PyObject* dict, const std::vector<Residual>& rows) {
  const std::size_t n = rows.size();
  std::vector<std::string> obs_ids, obs_codes;
  std::vector<std::optional<std::string>> object_ids, ast_cats;
  std::vector<const char*> reasons, radar_kinds;
  std::vector<std::optional<uint32_t>> radar_dofs;
  std::vector<uint32_t> dofs;
  std::vector<uint8_t> selected;
  // The float columns in key order, from obs_epochs on; the radar ones last.
  enum F { epochs, ra, dec, chi2, prob, cov_ra, cov_dec, cov_corr, crit, thr, eff_thr, info_loss, cooks, lev,
           frac_info, along, cross, along_err, cross_err, pa, infl_loss, along_cross, r_res, r_chi2, r_prob, r_var,
           // Standing last, kFloatColumns equals the number of float columns, 26. The four radar
           // columns take 22 to 25, right before it.
           kFloatColumns };
  std::vector<double> f[kFloatColumns];
  for (auto* v : {&obs_ids, &obs_codes}) v->reserve(n);
  for (auto* v : {&object_ids, &ast_cats}) v->reserve(n);
  for (auto& v : f) v.reserve(n);
  reasons.reserve(n), radar_kinds.reserve(n), radar_dofs.reserve(n), dofs.reserve(n), selected.reserve(n);

  for (const Residual& r : rows) {
    // Row epochs may be in different time scales, so each is converted to MJD in TDB. An engine
    // error is turned into a Python exception before anything of this row is stored.
    auto mjd = epoch_to_mjd_tdb(r.epoch.scale, r.epoch.mjd);
    if (!mjd) {
      to_py_err(mjd.error());
      return false;
    }
    obs_ids.push_back(r.obs_id);
    object_ids.push_back(r.object_id);
    obs_codes.push_back(r.obs_code);
    ast_cats.push_back(r.ast_cat);
    // The order must match the enum from epochs to along_cross, since position alone decides the
    // column. There are 22 values and r_res is 22, so the loop below covers the array exactly. A
    // new field must be inserted at the same place in both.
    const double values[] = {*mjd, r.ra_residual_arcsec, r.dec_residual_arcsec, r.chi2, r.probability,
                             r.residual_cov_ra, r.residual_cov_dec, r.residual_cov_corr, r.rejection_criterion,
                             r.rejection_threshold, r.rejection_effective_threshold, r.rejection_information_loss,
                             r.cooks_distance, r.leverage, r.fractional_information, r.along_track_arcsec,
                             r.cross_track_arcsec, r.along_track_error_arcsec, r.cross_track_error_arcsec,
                             r.track_position_angle_deg, r.influence_information_loss,
                             r.along_cross_covariance_arcsec2};
    for (int k = 0; k < r_res; ++k) f[k].push_back(values[k]);
    dofs.push_back(r.dof);
    // Flags are kept as bytes because std::vector<bool> has no contiguous bool storage to hand to
    // an array.
    selected.push_back(r.selected ? 1 : 0);
    reasons.push_back(rejection_reason_name(r.rejection_reason));
    // Both branches push to all six radar columns. Leaving one out would shift every later row of
    // that column against the others.
    if (r.radar) {
      radar_kinds.push_back(r.radar->doppler ? "doppler" : "delay");
      radar_dofs.push_back(r.radar->dof);
      f[r_res].push_back(r.radar->residual);
      f[r_chi2].push_back(r.radar->chi2);
      f[r_prob].push_back(r.radar->probability);
      // A radar row without a variance shows NaN, the same mark as an optical row; radar_kinds
      // tells the two cases apart.
      f[r_var].push_back(r.radar->variance.value_or(kNaN));
    } else {
      // The null pointer becomes None when radar_kinds is turned into a list below.
      radar_kinds.push_back(nullptr);
      radar_dofs.push_back(std::nullopt);
      for (int k : {r_res, r_chi2, r_prob, r_var}) f[k].push_back(kNaN);
    }
  }

  // Moves the column out, so each index may be used once in the chain below; a second use would
  // find a moved-from vector.
  auto arr = [&](int k) { return py::f64_array(std::move(f[k])); };
  // The && order makes each column only after the previous one is stored, so no Python object is
  // created while an exception is pending.
  return set_item(dict, "obs_ids", str_list(obs_ids)) && set_item(dict, "object_ids", opt_str_list(object_ids)) &&
         set_item(dict, "obs_codes", str_list(obs_codes)) && set_item(dict, "ast_cats", opt_str_list(ast_cats)) &&
         set_item(dict, "obs_epochs", arr(epochs)) && set_item(dict, "ra_residuals", arr(ra)) &&
         set_item(dict, "dec_residuals", arr(dec)) && set_item(dict, "chi2s", arr(chi2)) &&
         set_item(dict, "dofs", py::u32_array(std::move(dofs))) && set_item(dict, "probabilities", arr(prob)) &&
         set_item(dict, "selecteds", py::bool_array(std::move(selected))) &&
         set_item(dict, "residual_cov_ras", arr(cov_ra)) && set_item(dict, "residual_cov_decs", arr(cov_dec)) &&
         set_item(dict, "residual_cov_corrs", arr(cov_corr)) &&
         set_item(dict, "rejection_reasons", list_of(reasons, py_str)) &&
         set_item(dict, "rejection_criterions", arr(crit)) && set_item(dict, "rejection_thresholds", arr(thr)) &&
         set_item(dict, "rejection_effective_thresholds", arr(eff_thr)) &&
         set_item(dict, "rejection_information_losses", arr(info_loss)) && set_item(dict, "cooks_distances", arr(cooks)) &&
         set_item(dict, "leverages", arr(lev)) && set_item(dict, "fractional_informations", arr(frac_info)) &&
         set_item(dict, "along_tracks", arr(along)) && set_item(dict, "cross_tracks", arr(cross)) &&
         set_item(dict, "along_track_errors", arr(along_err)) && set_item(dict, "cross_track_errors", arr(cross_err)) &&
         set_item(dict, "track_position_angles", arr(pa)) &&
         set_item(dict, "influence_information_losses", arr(infl_loss)) &&
         set_item(dict, "along_cross_covariances", arr(along_cross)) &&
         set_item(dict, "radar_kinds",
             list_of(radar_kinds, [](const char* k) { return k != nullptr ? py_str(k) : Py_NewRef(Py_None); })) &&
         set_item(dict, "radar_residuals", arr(r_res)) && set_item(dict, "radar_chi2s", arr(r_chi2)) &&
         set_item(dict, "radar_dofs",
             list_of(radar_dofs,
                     [](const std::optional<uint32_t>& d) {
                       // The count is an integer with no NaN to mark a gap, so this column is a
                       // list holding None for rows without radar data.
                       return d ? PyLong_FromUnsignedLong(*d) : Py_NewRef(Py_None);
                     })) &&
         set_item(dict, "radar_probabilities", arr(r_prob)) && set_item(dict, "radar_variances", arr(r_var));
}

bool py_fit_summary_to_dict(PyObject* dict, const FitSummary& s) {
  auto u = [](uint64_t v) { return PyLong_FromUnsignedLongLong(v); };
  auto d = [](double v) { return PyFloat_FromDouble(v); };
  // The counts go through the unsigned helper, but dof uses the signed conversion so that a
  // negative number of degrees of freedom keeps its sign.
  return set_item(dict, "summary_num_obs", u(s.num_obs)) && set_item(dict, "summary_num_selected", u(s.num_selected)) &&
         set_item(dict, "summary_num_rejected", u(s.num_rejected)) && set_item(dict, "summary_chi2", d(s.chi2)) &&
         set_item(dict, "summary_dof", PyLong_FromLongLong(s.dof)) &&
         set_item(dict, "summary_reduced_chi2", d(s.reduced_chi2)) && set_item(dict, "summary_rms_ra", d(s.rms_ra)) &&
         set_item(dict, "summary_rms_dec", d(s.rms_dec)) && set_item(dict, "summary_rms_combined", d(s.rms_combined)) &&
         set_item(dict, "summary_weighted_rms_ra", d(s.weighted_rms_ra)) &&
         set_item(dict, "summary_weighted_rms_dec", d(s.weighted_rms_dec)) &&
         set_item(dict, "summary_weighted_rms_combined", d(s.weighted_rms_combined)) &&
         set_item(dict, "summary_mean_ra", d(s.mean_ra)) && set_item(dict, "summary_mean_dec", d(s.mean_dec)) &&
         set_item(dict, "summary_std_ra", d(s.std_ra)) && set_item(dict, "summary_std_dec", d(s.std_dec)) &&
         set_item(dict, "summary_rms_along_track", d(s.rms_along_track)) &&
         set_item(dict, "summary_rms_cross_track", d(s.rms_cross_track));
}

// Returns a new dict, or null with the exception set. Scalars keep their own keys, while bands and
// gates are first split into columns so that entry k of each band_ or gate_ list describes the
// same band or gate.
PyObject* py_photometry_to_dict(const PhotometryResult& p) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  auto u = [](uint64_t v) { return PyLong_FromUnsignedLongLong(v); };
  BandColumns bands = photometry_band_columns(p.bands);
  GateColumns gates = photometry_gate_columns(p.gates);
  PyObject* o = d.get();
  // The covariance key is left out when there is none, so readers must test for the key and not
  // for None. The offsets, mean residuals and rms are moved into arrays and cannot be used again
  // afterwards.
  const bool ok =
      set_item(o, "h", PyFloat_FromDouble(p.h)) && set_item(o, "slope1", PyFloat_FromDouble(p.slope1)) &&
      set_item(o, "slope2", PyFloat_FromDouble(p.slope2)) && (!p.covariance || set_item(o, "covariance", floats(*p.covariance))) &&
      set_item(o, "model_used", py_str(photometry_model_name(p.model_used))) &&
      set_item(o, "reduced_chi2", PyFloat_FromDouble(p.reduced_chi2)) &&
      set_item(o, "constraint_active", py_bool(p.constraint_active)) && set_item(o, "n_mags_used", u(p.n_mags_used)) &&
      set_item(o, "n_mags_rejected_photometric", u(p.n_mags_rejected_photometric)) &&
      set_item(o, "n_obs_without_mags", u(p.n_obs_without_mags)) &&
      set_item(o, "n_mags_from_astrometric_selected", u(p.n_mags_from_astrometric_selected)) &&
      set_item(o, "n_mags_from_astrometric_rejected", u(p.n_mags_from_astrometric_rejected)) &&
      set_item(o, "alpha_min_deg", PyFloat_FromDouble(p.alpha_min_deg)) &&
      set_item(o, "alpha_max_deg", PyFloat_FromDouble(p.alpha_max_deg)) &&
      set_item(o, "alpha_span_deg", PyFloat_FromDouble(p.alpha_span_deg)) &&
      set_item(o, "n_mags_dropped_unconvertible", u(p.n_mags_dropped_unconvertible)) &&
      set_item(o, "dropped_bands", str_list(p.dropped_bands)) && set_item(o, "band", str_list(bands.names)) &&
      set_item(o, "band_n", list_of(bands.counts, u)) &&
      set_item(o, "band_offset_applied", py::f64_array(std::move(bands.offsets))) &&
      set_item(o, "band_mean_residual", py::f64_array(std::move(bands.mean_residuals))) &&
      set_item(o, "band_rms", py::f64_array(std::move(bands.rms))) && set_item(o, "gate_model", str_list(gates.models)) &&
      set_item(o, "gate_passed", list_of(gates.passed, [](bool b) { return py_bool(b); })) &&
      set_item(o, "gate_reason", str_list(gates.reasons));
  // Ownership passes to the caller only on success; otherwise the Ref frees the partly filled
  // dict.
  return ok ? d.release() : nullptr;
}

// Adds the checks as flat keys: "rms_ok" is stored as "acceptability_rms_ok". Verdicts go through
// b, measured values and thresholds through f.
bool acceptability_to_dict(PyObject* dict, const Acceptability& a) {
  const std::string p = "acceptability_";
  auto b = [&](const char* k, bool v) { return set_item(dict, p + k, py_bool(v)); };
  auto f = [&](const char* k, double v) { return set_item(dict, p + k, PyFloat_FromDouble(v)); };
  // The last link differs from the rest: radar_fit_ok is optional, and an empty one adds no key
  // and counts as success.
  return b("fit_acceptable", a.fit_acceptable) && b("extrapolation_acceptable", a.extrapolation_acceptable) &&
         b("converged_ok", a.converged_ok) && b("reduced_chi2_ok", a.reduced_chi2_ok) &&
         f("reduced_chi2_value", a.reduced_chi2_value) && f("reduced_chi2_threshold", a.reduced_chi2_threshold) &&
         b("rms_ok", a.rms_ok) && f("rms_value_arcsec", a.rms_value_arcsec) &&
         f("rms_threshold_arcsec", a.rms_threshold_arcsec) && b("residual_isotropy_ok", a.residual_isotropy_ok) &&
         f("at_ct_ratio_value", a.at_ct_ratio_value) && f("at_ct_ratio_threshold", a.at_ct_ratio_threshold) &&
         b("covariance_ok", a.covariance_ok) && b("arc_coverage_ok", a.arc_coverage_ok) &&
         f("arc_days_value", a.arc_days_value) && f("arc_days_threshold", a.arc_days_threshold) &&
         b("fractional_sigma_a_ok", a.fractional_sigma_a_ok) &&
         f("fractional_sigma_a_value", a.fractional_sigma_a_value) &&
         f("fractional_sigma_a_threshold", a.fractional_sigma_a_threshold) &&
         b("selection_fraction_ok", a.selection_fraction_ok) &&
         f("selection_fraction_value", a.selection_fraction_value) &&
         f("selection_fraction_threshold", a.selection_fraction_threshold) &&
         b("selected_arc_coverage_ok", a.selected_arc_coverage_ok) &&
         f("selected_arc_days_value", a.selected_arc_days_value) &&
         f("selected_arc_fraction_value", a.selected_arc_fraction_value) &&
         f("selected_arc_fraction_threshold", a.selected_arc_fraction_threshold) &&
         b("trailing_gap_ok", a.trailing_gap_ok) && f("trailing_gap_days_value", a.trailing_gap_days_value) &&
         f("trailing_gap_threshold", a.trailing_gap_threshold) &&
         (!a.radar_fit_ok || b("radar_fit_ok", *a.radar_fit_ok));
}

// Writes one column per field, in the order of biases. With no stations the keys are still
// written, each with an empty column, so readers need no test for their presence.
bool station_biases_to_dict(PyObject* dict, const std::vector<StationBias>& biases) {
  std::vector<std::string> codes;
  std::vector<uint64_t> n_obs;
  std::vector<double> ra, sigma_ra, dec, sigma_dec, significance;
  std::vector<std::optional<double>> timing, sigma_timing;
  for (const StationBias& b : biases) {
    codes.push_back(b.obs_code);
    n_obs.push_back(b.n_obs);
    ra.push_back(b.ra_arcsec);
    sigma_ra.push_back(b.sigma_ra_arcsec);
    dec.push_back(b.dec_arcsec);
    sigma_dec.push_back(b.sigma_dec_arcsec);
    timing.push_back(b.timing_sec);
    sigma_timing.push_back(b.sigma_timing_sec);
    significance.push_back(b.significance);
  }
  // The two timing columns are lists because a station may have no timing value; None marks that,
  // where the arrays next to them hold plain floats.
  auto opt = [](const std::optional<double>& v) { return v ? PyFloat_FromDouble(*v) : Py_NewRef(Py_None); };
  return set_item(dict, "station_bias_obs_codes", str_list(codes)) &&
         set_item(dict, "station_bias_n_obs", list_of(n_obs, [](uint64_t v) { return PyLong_FromUnsignedLongLong(v); })) &&
         set_item(dict, "station_bias_ra_arcsec", py::f64_array(std::move(ra))) &&
         set_item(dict, "station_bias_sigma_ra_arcsec", py::f64_array(std::move(sigma_ra))) &&
         set_item(dict, "station_bias_dec_arcsec", py::f64_array(std::move(dec))) &&
         set_item(dict, "station_bias_sigma_dec_arcsec", py::f64_array(std::move(sigma_dec))) &&
         set_item(dict, "station_bias_timing_sec", list_of(timing, opt)) &&
         set_item(dict, "station_bias_sigma_timing_sec", list_of(sigma_timing, opt)) &&
         set_item(dict, "station_bias_significance", py::f64_array(std::move(significance)));
}

// The matrix is stored as one flat row-major list with its width beside it. For a width of 2, rows
// (1, 2) and (3, 4) become 1, 2, 3, 4, and the entry at row i and column j sits at i * width + j.
PyObject* solved_covariance_to_dict(const SolvedCovariance& s) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  std::vector<double> flat;
  flat.reserve(s.width * s.width);
  for (const auto& row : s.matrix) flat.insert(flat.end(), row.begin(), row.end());
  auto u = [](uint64_t v) { return PyLong_FromUnsignedLongLong(v); };
  // An absent slot adds no key. The test is on the optional and not on the number, so slot 0 is
  // written like any other.
  auto slot = [&](const char* key, const std::optional<uint64_t>& v) { return !v || set_item(d.get(), key, u(*v)); };
  const bool ok = set_item(d.get(), "matrix", floats(flat)) && set_item(d.get(), "width", u(s.width)) &&
                  slot("marsden_slot", s.marsden_slot) && slot("dt_slot", s.dt_slot) &&
                  slot("amrat_slot", s.amrat_slot) &&
                  set_item(d.get(), "thrust_slots",
                      list_of(s.thrust_slots, [&](const std::array<uint64_t, 3>& t) { return list_of(t, u); }));
  return ok ? d.release() : nullptr;
}

namespace {

// The fitted elements are in the output representation: each set goes under
// its own names (those of the orbit files), so Keplerian a, e, i never read
// as a position.
constexpr const char* kElementKeys[4][6] = {
    {"orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz"},
    {"orbit_a", "orbit_e", "orbit_i", "orbit_raan", "orbit_ap", "orbit_ma"},
    {"orbit_q", "orbit_e", "orbit_i", "orbit_raan", "orbit_ap", "orbit_tp"},
    {"orbit_r", "orbit_lon", "orbit_lat", "orbit_vr", "orbit_vlon", "orbit_vlat"}};

bool orbit_to_dict(PyObject* d, const OdResult& r) {
  const Orbit& o = r.orbit;
  auto f = [&](const char* k, double v) { return set_item(d, k, PyFloat_FromDouble(v)); };
  // The mask keeps the index within the four rows of kElementKeys: 0 to 3 pass unchanged, and a
  // larger code wraps around instead of reading past the table.
  const auto rep = static_cast<std::size_t>(o.representation & 3);
  const char* const* names = kElementKeys[rep];
  // The covariance comes from the result and not from the orbit inside it, so orbit_covariance and
  // the plain covariance key hold the same numbers.
  if (!(set_item(d, "orbit_orbit_id", py_str("")) && set_item(d, "orbit_object_id", py_str("")) && f("orbit_epoch", o.epoch) &&
        set_item(d, "orbit_representation", py_str(kRepresentationNames[rep])) && f(names[0], o.elements[0]) &&
        f(names[1], o.elements[1]) && f(names[2], o.elements[2]) && f(names[3], o.elements[3]) &&
        f(names[4], o.elements[4]) && f(names[5], o.elements[5]) && set_item(d, "orbit_frame", PyLong_FromLong(o.frame)) &&
        set_item(d, "orbit_origin", PyLong_FromLong(o.origin.naif_id())) &&
        set_item(d, "orbit_covariance", floats(r.covariance))))
    return false;
  // A NaN counts as set: only three exact zeros mean "no non-gravitational model".
  if (!(o.a1 == 0.0 && o.a2 == 0.0 && o.a3 == 0.0)) {
    // The time delay, its variance and the covariance are written only inside this branch, so they
    // appear only together with the three coefficients. Each optional one is left out when empty.
    if (!(f("orbit_a1", o.a1) && f("orbit_a2", o.a2) && f("orbit_a3", o.a3) && f("orbit_ng_alpha", o.ng_alpha) &&
          f("orbit_ng_r0", o.ng_r0) && f("orbit_ng_m", o.ng_m) && f("orbit_ng_n", o.ng_n) &&
          f("orbit_ng_k", o.ng_k) && (!o.non_grav_dt || f("orbit_non_grav_dt", *o.non_grav_dt)) &&
          (!o.non_grav_dt_variance || f("orbit_non_grav_dt_variance", *o.non_grav_dt_variance)) &&
          (!o.non_grav_cov || set_item(d, "orbit_non_grav_cov", floats(*o.non_grav_cov)))))
      return false;
  }
  // The area-to-mass value and its coefficient always appear as a pair, which fit_dict_to_orbit
  // relies on: once it finds the first, it requires the second.
  if (o.srp && !(f("orbit_srp_amrat", o.srp->amrat) && f("orbit_srp_cr", o.srp->cr) &&
                 (!o.srp->amrat_variance || f("orbit_srp_amrat_variance", *o.srp->amrat_variance))))
    return false;
  // A table of one row for this single orbit. to_dict consumes it and adds the orbit_ prefix,
  // which fit_dict_to_orbit takes off again.
  WideColumns wide(1);
  wide.append(o.non_grav_cross, o.wide_cross);
  return std::move(wide).to_dict(d, "orbit_");
}

// A float under `key` of a fit dict: absent leaves `out` as it is, unless required.
bool fit_float(PyObject* d, const char* key, bool required, double& out) {
  PyObject* v = PyDict_GetItemString(d, key);
  if (v == nullptr) return !required || py::value_error("the fit dict has no '" + std::string(key) + "' key");
  const double x = PyFloat_AsDouble(v);
  // The comma expression adds the key to a pending TypeError and then yields false. -1.0 on its
  // own is a valid value, hence the second test.
  if (x == -1.0 && PyErr_Occurred()) return py::prefix_type_error("'" + std::string(key) + "': "), false;
  out = x;
  return true;
}

// N floats under `key` (a list as the fit dict holds them, or any sequence).
template <std::size_t N>
bool fit_floats(PyObject* d, const char* key, std::optional<std::array<double, N>>& out) {
  PyObject* v = PyDict_GetItemString(d, key);
  if (v == nullptr) return true;
  // Makes a list of its own from any sequence, so the length tested below cannot change if
  // converting an element runs Python code. A str is turned away explicitly because it counts as a
  // sequence.
  const Ref items(PySequence_Check(v) && !PyUnicode_Check(v) ? PySequence_List(v) : nullptr);
  if (!items) {
    // Making the list may have left an exception; it is cleared so that every wrong type ends in
    // the same ValueError.
    PyErr_Clear();
    return py::value_error("'" + std::string(key) + "' must be a list of " + std::to_string(N) + " floats");
  }
  if (PyList_Size(items.get()) != static_cast<Py_ssize_t>(N))
    return py::value_error("'" + std::string(key) + "' has " + std::to_string(PyList_Size(items.get())) +
                           " values, not " + std::to_string(N));
  // out becomes set before its numbers are converted, so a bad element leaves it partly filled.
  // Callers must discard the result when this returns false.
  auto& m = out.emplace();
  for (std::size_t i = 0; i < N; ++i) {
    m[i] = PyFloat_AsDouble(PyList_GetItem(items.get(), static_cast<Py_ssize_t>(i)));
    if (m[i] == -1.0 && PyErr_Occurred()) return py::prefix_type_error("'" + std::string(key) + "': "), false;
  }
  return true;
}

// There is no optional form: a missing key is an error. The value is read as a C long, whose width
// depends on the platform, and is then narrowed with a range check.
bool fit_int(PyObject* d, const char* key, int32_t& out) {
  PyObject* v = PyDict_GetItemString(d, key);
  if (v == nullptr) return py::value_error("the fit dict has no '" + std::string(key) + "' key");
  const long x = PyLong_AsLong(v);
  if (x == -1 && PyErr_Occurred()) return py::prefix_type_error("'" + std::string(key) + "': "), false;
  return py::narrow_to_i32(x, out);
}

// The set of keys depends on the verdict, so readers must look at "verdict" first. The branches
// run from the verdicts with the fewest details to the one that carries an event.
PyObject* trust_to_dict(const CovarianceTrust& t) {
  // Indexed directly by the verdict, so the order must follow the enumerators of CovarianceTrust.
  static constexpr const char* kVerdicts[] = {"trusted",
                                              "encounter_intervenes",
                                              "weakly_determined_high_n",
                                              "poor_fit",
                                              "statistics_inconsistent",
                                              "nonlinear_representation",
                                              "multiple_solutions"};
  Ref d(PyDict_New());
  if (!d || !set_item(d.get(), "verdict", py_str(kVerdicts[t.verdict]))) return nullptr;
  if (t.verdict == CovarianceTrust::trusted || t.verdict == CovarianceTrust::poor_fit ||
      t.verdict == CovarianceTrust::statistics_inconsistent || t.verdict == CovarianceTrust::multiple_solutions) {
    return d.release();
  }
  if (t.verdict == CovarianceTrust::nonlinear_representation) {
    if (!set_item(d.get(), "nonlinearity", PyFloat_FromDouble(t.nonlinearity)) ||
        !set_item(d.get(), "threshold", PyFloat_FromDouble(t.threshold))) {
      return nullptr;
    }
    return d.release();
  }
  // Reached only by verdicts that the two branches above did not return for; all of these carry
  // the solved width.
  if (!set_item(d.get(), "solved_width", PyLong_FromUnsignedLong(t.solved_width))) return nullptr;
  if (t.verdict == CovarianceTrust::weakly_determined_high_n) return d.release();
  Ref e(PyDict_New());
  if (!e) return nullptr;
  // The event takes one of two forms, named by "kind": high nonlinearity with its measure and
  // threshold, or a close approach with its body and distance. Both give the epoch.
  const bool ok =
      t.high_nonlinearity
          ? set_item(e.get(), "kind", py_str("high_nonlinearity")) &&
                set_item(e.get(), "epoch_mjd_tdb", PyFloat_FromDouble(t.epoch_mjd_tdb)) &&
                set_item(e.get(), "nonlinearity", PyFloat_FromDouble(t.nonlinearity)) &&
                set_item(e.get(), "threshold", PyFloat_FromDouble(t.threshold))
          : set_item(e.get(), "kind", py_str("close_approach")) && set_item(e.get(), "body", str_from(t.body)) &&
                set_item(e.get(), "epoch_mjd_tdb", PyFloat_FromDouble(t.epoch_mjd_tdb)) &&
                set_item(e.get(), "distance_au", PyFloat_FromDouble(t.distance_au));
  // e.release() is evaluated only if everything before it succeeded, and set_item then takes the
  // reference. On an earlier failure e still owns the event and frees it.
  if (!ok || !set_item(d.get(), "second_order_recoverable", py_bool(t.second_order_recoverable)) ||
      !set_item(d.get(), "event", e.release()))
    return nullptr;
  return d.release();
}

// Writes the codes as words through disposition_name. thrust is a list with one word per axis, in
// the order of the engine's array.
PyObject* dispositions_to_dict(const Dispositions& s) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  const bool ok = set_item(d.get(), "marsden", py_str(disposition_name(s.marsden))) &&
                  set_item(d.get(), "dt", py_str(disposition_name(s.dt))) &&
                  set_item(d.get(), "amrat", py_str(disposition_name(s.amrat))) &&
                  set_item(d.get(), "thrust", list_of(s.thrust, [](uint8_t x) { return py_str(disposition_name(x)); }));
  return ok ? d.release() : nullptr;
}

// Returns a small nested dict that od_result_to_dict stores only when the fit carries a stall
// record.
PyObject* stall_to_dict(const StallDelivery& s) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  const bool ok = set_item(d.get(), "underlying_stop", py_str(termination_name(s.underlying_stop))) &&
                  set_item(d.get(), "gn_qnorm", PyFloat_FromDouble(s.gn_qnorm)) &&
                  set_item(d.get(), "convergence_tol", PyFloat_FromDouble(s.convergence_tol)) &&
                  set_item(d.get(), "optical_reduced_chi2", PyFloat_FromDouble(s.optical_reduced_chi2));
  return ok ? d.release() : nullptr;
}

// A missing row becomes None in its place, so the position in the list still identifies the entry.
template <std::size_t N>
PyObject* optional_rows(const std::vector<std::optional<std::array<double, N>>>& rows) {
  return list_of(rows, [](const std::optional<std::array<double, N>>& r) { return r ? floats(*r) : Py_NewRef(Py_None); });
}

}  // namespace

// Collects the whole fit in one dict: the flat groups come first, written straight into it by
// their helpers, then the single values and the nested dicts. Optional results that are empty add
// no key at all, so a reader has to test for the key. A nested builder that fails returns null,
// which set_item reports as the failure that ends the chain.
PyObject* od_result_to_dict(const OdResult& r) {
  static constexpr const char* kForceModels[] = {"approximate", "basic", "standard"};
  // Indexed by dv_frame without a bound, so that code must be 0, 1 or 2 whenever it is set.
  static constexpr const char* kFrames[] = {"icrf", "eclipticj2000", "itrf93"};
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  auto f = [&](const char* k, double v) { return set_item(d, k, PyFloat_FromDouble(v)); };
  auto u = [&](const char* k, uint64_t v) { return set_item(d, k, PyLong_FromUnsignedLongLong(v)); };
  // Out-of-range codes are handled per field: the covariance representation is masked to 0 to 3,
  // and a force model of 3 or more is named like code 2. The two thrust lists are left out when
  // empty, while warnings is always written.
  const bool ok =
      orbit_to_dict(d, r) && py_residuals_to_dict(d, r.residuals) && py_fit_summary_to_dict(d, r.summary) &&
      acceptability_to_dict(d, r.acceptability) && u("iterations", r.iterations) &&
      f("update_norm", r.update_norm) && set_item(d, "converged", py_bool(r.converged)) &&
      (!r.termination || set_item(d, "termination", py_str(termination_name(*r.termination)))) &&
      (!r.gn_step_qnorm || f("gn_step_qnorm", *r.gn_step_qnorm)) && (!r.mu_final || f("mu_final", *r.mu_final)) &&
      u("accepted_steps", r.accepted_steps) &&
      (!r.final_solve_iterations ||
       set_item(d, "final_solve_iterations", PyLong_FromLongLong(*r.final_solve_iterations))) &&
      set_item(d, "covariance", floats(r.covariance)) &&
      set_item(d, "covariance_representation", py_str(kRepresentationNames[r.covariance_representation & 3])) &&
      (!r.covariance_9x9 || set_item(d, "covariance_9x9", floats(*r.covariance_9x9))) &&
      (!r.non_grav_delta || set_item(d, "non_grav_delta", floats(*r.non_grav_delta))) &&
      u("rejection_passes", r.rejection_passes) && u("num_oppositions_fit", r.num_oppositions_fit) &&
      set_item(d, "force_model_used", py_str(kForceModels[r.force_model_used < 3 ? r.force_model_used : 2])) &&
      set_item(d, "solve_for_used", py_str(solve_for_name(r.solve_for_used.mode))) &&
      station_biases_to_dict(d, r.station_biases) &&
      (!r.solved_covariance || set_item(d, "solved_covariance", solved_covariance_to_dict(*r.solved_covariance))) &&
      (!r.dt_delta || f("dt_delta", *r.dt_delta)) && (!r.amrat_delta || f("amrat_delta", *r.amrat_delta)) &&
      (r.thrust_delta_m_per_s.empty() || set_item(d, "thrust_delta_m_per_s", optional_rows(r.thrust_delta_m_per_s))) &&
      (r.thrust_correction_covariances.empty() ||
       set_item(d, "thrust_correction_covariances", optional_rows(r.thrust_correction_covariances))) &&
      set_item(d, "dispositions", dispositions_to_dict(r.dispositions)) && set_item(d, "warnings", str_list(r.warnings)) &&
      (!r.dv_frame || set_item(d, "dv_frame", py_str(kFrames[*r.dv_frame]))) &&
      (!r.photometry || set_item(d, "photometry", py_photometry_to_dict(*r.photometry))) &&
      (!r.covariance_trust || set_item(d, "covariance_trust", trust_to_dict(*r.covariance_trust))) &&
      (!r.stall_delivery || set_item(d, "stall_delivery", stall_to_dict(*r.stall_delivery)));
  return ok ? dict.release() : nullptr;
}

// Rebuilds an Orbit from a dict as od_result_to_dict writes it, and puts its identifier into id.
// The representation must be known before the elements, because it selects their key names.
// Returns null with the Python exception set on failure, in which case id may already have
// changed.
std::optional<Orbit> fit_dict_to_orbit(PyObject* caller_dict, std::string& id) {
  const Ref copy = py::private_copy(caller_dict);
  if (!copy) return std::nullopt;
  PyObject* d = copy.get();
  Orbit o;
  id.clear();
  // The later key wins when both hold text: "fit-1" under orbit_orbit_id and "A" under object_id
  // give "A". An empty text does not overwrite an earlier one, and values that are not str are
  // skipped without an error.
  for (const char* key : {"orbit_orbit_id", "object_id"})
    if (PyObject* v = PyDict_GetItemString(d, key); v != nullptr && PyUnicode_Check(v)) {
      std::string s;
      if (!py::unicode_to_utf8(v, s)) return std::nullopt;
      if (!s.empty()) id = std::move(s);
    }
  PyObject* rep = PyDict_GetItemString(d, "orbit_representation");
  std::string rep_name;
  // Three failures meet here. If decoding the text raised, that exception is kept; a missing key
  // or a value that is not a str has none pending and gets the ValueError.
  if (rep == nullptr || !PyUnicode_Check(rep) || !py::unicode_to_utf8(rep, rep_name))
    return PyErr_Occurred() ? std::nullopt
                            : (py::value_error("the fit dict has no 'orbit_representation' str"), std::nullopt);
  // -1 marks "no name matched" and is refused below, before the value is used as an index into
  // kElementKeys.
  o.representation = -1;
  for (int k = 0; k < 4; ++k)
    if (ascii_lower(rep_name) == kRepresentationNames[k]) o.representation = k;
  if (o.representation < 0) return py::value_error("unknown representation '" + rep_name + "'"), std::nullopt;
  // The origin is read as a plain number first, because only from_naif_id can tell whether it
  // names a known body.
  int32_t origin = 0;
  if (!fit_float(d, "orbit_epoch", true, o.epoch) || !fit_int(d, "orbit_frame", o.frame) ||
      !fit_int(d, "orbit_origin", origin))
    return std::nullopt;
  if (o.frame < 0 || o.frame > 2) return py::value_error("unknown frame code " + std::to_string(o.frame)), std::nullopt;
  auto body = Body::from_naif_id(origin);
  if (!body) return py::value_error("unknown NAIF id for origin: " + std::to_string(origin)), std::nullopt;
  o.origin = *body;
  // The keys follow the representation: code 1 asks for orbit_a to orbit_ma, code 0 for orbit_x to
  // orbit_vz. All six are required, so elements stored under another set's names are reported as
  // missing.
  for (std::size_t k = 0; k < 6; ++k)
    if (!fit_float(d, kElementKeys[o.representation][k], true, o.elements[k])) return std::nullopt;
  std::optional<std::array<double, 9>> ng_cov;
  // Everything in this group except the covariances is a plain float that keeps the default of a
  // new Orbit when its key is absent. The covariances stay empty in that case, but if present must
  // hold exactly 36 and 9 numbers.
  if (!fit_floats<36>(d, "orbit_covariance", o.covariance) || !fit_float(d, "orbit_a1", false, o.a1) ||
      !fit_float(d, "orbit_a2", false, o.a2) || !fit_float(d, "orbit_a3", false, o.a3) ||
      !fit_float(d, "orbit_ng_alpha", false, o.ng_alpha) || !fit_float(d, "orbit_ng_r0", false, o.ng_r0) ||
      !fit_float(d, "orbit_ng_m", false, o.ng_m) || !fit_float(d, "orbit_ng_n", false, o.ng_n) ||
      !fit_float(d, "orbit_ng_k", false, o.ng_k) || !fit_floats<9>(d, "orbit_non_grav_cov", o.non_grav_cov))
    return std::nullopt;
  // Starting from NaN lets one test cover both cases: an absent key and a stored NaN or infinity
  // each leave the delay unset.
  double x = kNaN;
  if (!fit_float(d, "orbit_non_grav_dt", false, x)) return std::nullopt;
  if (std::isfinite(x)) o.non_grav_dt = x;
  // x has to be reset, or an absent variance key would leave the delay just read to be taken as
  // the variance.
  x = kNaN;
  if (!fit_float(d, "orbit_non_grav_dt_variance", false, x)) return std::nullopt;
  // A variance must also be positive, so a stored 0.0 reads back as no variance.
  if (std::isfinite(x) && x > 0.0) o.non_grav_dt_variance = x;
  // This key alone decides whether the orbit has a radiation-pressure term. Once it is there,
  // orbit_srp_cr becomes required, while the variance stays optional and follows the same
  // positive-and-finite rule as above.
  if (PyDict_GetItemString(d, "orbit_srp_amrat") != nullptr) {
    Srp srp{kNaN, kNaN, std::nullopt};
    double variance = kNaN;
    if (!fit_float(d, "orbit_srp_amrat", true, srp.amrat) || !fit_float(d, "orbit_srp_cr", true, srp.cr) ||
        !fit_float(d, "orbit_srp_amrat_variance", false, variance))
      return std::nullopt;
    if (std::isfinite(variance) && variance > 0.0) srp.amrat_variance = variance;
    o.srp = srp;
  }
  // The six cross-covariance lists, one entry each, under their orbit-dict names.
  const Ref unprefixed(PyDict_New());
  // Holds the same value objects under names without the orbit_ prefix, the form read_wide_columns
  // expects. PyDict_SetItemString takes its own reference, so the borrowed v needs no release.
  if (!unprefixed) return std::nullopt;
  for (const char* key : {"non_grav_cross", "wide_columns", "wide_state", "wide_pair_a", "wide_pair_b",
                          "wide_pair_value"})
    if (PyObject* v = PyDict_GetItemString(d, ("orbit_" + std::string(key)).c_str());
        v != nullptr && PyDict_SetItemString(unprefixed.get(), key, v) != 0)
      return std::nullopt;
  // The columns are read as a table and must describe exactly one orbit; row 0 is then split into
  // the non-gravitational cross terms and the wide ones. This mirrors the one-row WideColumns in
  // orbit_to_dict.
  auto wide = read_wide_columns(unprefixed.get());
  if (!wide || !py_wide_columns_at(*wide, 1) || !py_non_grav_cov_at(*wide, 0, o.non_grav_cross) ||
      !py_tags_values_at(*wide, 0, o.wide_cross))
    return std::nullopt;
  return o;
}

// An evaluation has no fitted orbit, so only the residual columns and the summary are written,
// under the same keys as in a fit dict. The short-circuit keeps the helpers from running on a null
// dict.
PyObject* evaluate_result_to_dict(const EvaluateResult& r) {
  Ref dict(PyDict_New());
  if (!dict || !py_residuals_to_dict(dict.get(), r.residuals) || !py_fit_summary_to_dict(dict.get(), r.summary))
    return nullptr;
  return dict.release();
}

// Splits the bands into parallel vectors: index k in each of them belongs to bands[k]. An empty
// input gives empty vectors.
BandColumns photometry_band_columns(const std::vector<PhotometryBand>& bands) {
  BandColumns c;
  for (const PhotometryBand& b : bands) {
    c.names.push_back(b.band);
    c.counts.push_back(b.n);
    c.offsets.push_back(b.offset_applied);
    c.mean_residuals.push_back(b.mean_residual);
    c.rms.push_back(b.rms);
  }
  return c;
}

// Works like photometry_band_columns, with the model code turned into its name on the way.
GateColumns photometry_gate_columns(const std::vector<PhotometryGate>& gates) {
  static constexpr const char* kModels[] = {"auto", "honly", "hg", "hg12", "hg1g2"};
  GateColumns c;
  for (const PhotometryGate& g : gates) {
    // Codes 0 to 4 index the table, and larger ones fall back to "auto" so that the lookup stays
    // within its five entries.
    c.models.push_back(g.model < 5 ? kModels[g.model] : "auto");
    c.passed.push_back(g.passed);
    c.reasons.push_back(g.reason);
  }
  return c;
}

}  // namespace korvanis
