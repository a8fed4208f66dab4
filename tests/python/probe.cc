// _korvanis_probe: a test-only extension over the module's own sources that
// exposes the dictionary helpers no module function reaches yet (the orbit
// dict reader, the wide-column writer, the plan ellipse writer, the epoch
// list), so that their rules are tested through Python as callers will meet
// them. Named .cc so that the test folder's C++ glob does not take it.
#include <cmath>

#include "args.h"
#include "bindings.h"
#include "orbit_columns.h"
#include "files_py.h"
#include "od_result.h"
#include "orbit_dict.h"
#include "propagate_py.h"

namespace korvanis {
namespace {

using py::Ref;

// Wraps single helpers as Python functions: each parses its arguments, calls the helper on C++
// values and turns the outcome into plain dicts, lists, tuples or arrays that a test can compare.
// A helper that fails ends the call with nullptr, which Python takes as a raised exception.
// References follow one scheme: a Ref owns an object until release() hands it to the caller,
// format code N passes a new reference into a container, and O lets the container take its own.
// The method table and module definition at the end make the functions importable.
PyObject* opt_float(const std::optional<double>& v) {
  return v ? PyFloat_FromDouble(*v) : Py_NewRef(Py_None);
}

// Gives a list of N floats, or None when the optional is empty. Either way the caller receives a
// new reference, so the result can go straight into an N slot of Py_BuildValue.
template <std::size_t N>
PyObject* opt_list(const std::optional<std::array<double, N>>& v) {
  if (!v) return Py_NewRef(Py_None);
  Ref list(PyList_New(N));
  // PyList_New(N) leaves its slots null, so each one must be filled before the list is handed out.
  // PyList_SetItem takes over the new float, which therefore needs no Ref.
  for (std::size_t i = 0; i < N; ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), PyFloat_FromDouble((*v)[i]));
  return list.release();
}

// The orbit of row 0 as a dict, its wide terms written back by the column writer.
PyObject* orbit_from_dict(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    auto o = read_orbit_dict(arg);
    if (!o) return nullptr;
    // The elements are always present, but opt_list accepts only an optional, so they are wrapped
    // in one first.
    std::optional<std::array<double, 6>> elements = o->elements;
    // Keys and values alternate and must match the format in order and type. The nested (ddddd)
    // takes the five g(r) numbers as one tuple under "ng". N consumes the new references from
    // opt_list and opt_float, while O suits the shared True and None objects. For orbit_id,
    // photometry and thrust only their presence is reported.
    Ref d(Py_BuildValue(
        "{s:d,s:i,s:N,s:N,s:i,s:i,s:i,s:d,s:d,s:d,s:(ddddd),s:N,s:N,s:N,s:N,s:O,s:O,s:O}", "epoch", o->epoch,
        "epoch_scale", o->epoch_scale, "elements", opt_list(elements), "covariance", opt_list(o->covariance),
        "representation", o->representation, "frame", o->frame, "origin", o->origin.naif_id(), "a1", o->a1, "a2",
        o->a2, "a3", o->a3, "ng", o->ng_alpha, o->ng_r0, o->ng_m, o->ng_n, o->ng_k, "non_grav_dt",
        opt_float(o->non_grav_dt), "non_grav_dt_variance", opt_float(o->non_grav_dt_variance), "non_grav_cov",
        opt_list(o->non_grav_cov), "srp",
        o->srp ? Py_BuildValue("(ddN)", o->srp->amrat, o->srp->cr, opt_float(o->srp->amrat_variance))
               : Py_NewRef(Py_None),
        "orbit_id", o->orbit_id ? Py_True : Py_None, "photometry", o->photometry ? Py_True : Py_None, "thrust",
        o->thrust ? Py_True : Py_None));
    if (!d) return nullptr;
    // The column writer works on batches, so the single orbit becomes a batch of one row. to_dict
    // is called on the moved object and adds its "orbit_" keys to the same dict, so cols must not
    // be used afterwards.
    WideColumns cols(1);
    cols.append(o->non_grav_cross, o->wide_cross);
    if (!std::move(cols).to_dict(d.get(), "orbit_")) return nullptr;
    return d.release();
  });
}

// Turns each nine-number covariance into its own flat list. Unlike PyList_SetItem, PyList_Append
// takes its own reference, so the temporary Ref has to drop the one opt_list created.
PyObject* opt_array9_list(const std::vector<std::array<double, 9>>& v) {
  Ref list(PyList_New(0));
  for (const auto& m : v) PyList_Append(list.get(), Ref(opt_list(std::optional(m))).get());
  return list.release();
}

// Every field of a wrapper orbit, for comparing a whole record at once.
PyObject* orbit_fields(const Orbit& o) {
  std::optional<std::array<double, 6>> elements = o.elements;
  // Both branches below must fill this, because the final dict passes thrust.get() under format
  // code O, which needs a real object.
  Ref thrust;
  if (o.thrust) {
    // These two lists stay owned by their Refs, so the thrust dict takes them with O. The
    // covariance list is created inside the call and has no other owner, hence N.
    Ref arcs(PyList_New(0)), dv(PyList_New(0));
    for (const ThrustArc& a : o.thrust->arcs)
      PyList_Append(arcs.get(), Ref(Py_BuildValue("{s:d,s:d,s:d,s:d,s:N,s:i,s:d,s:d,s:(ddd),s:d,s:i}", "start",
                                                  a.start_mjd_tdb, "end", a.end_mjd_tdb, "thrust_n", a.thrust_n,
                                                  "mass_kg", a.mass_kg, "isp_s", opt_float(a.isp_s), "law",
                                                  a.steering_law, "alpha", a.alpha_rad, "beta", a.beta_rad,
                                                  "direction", a.direction[0], a.direction[1], a.direction[2],
                                                  "sharpness", a.sharpness, "body", a.central_body.naif_id()))
                                    .get());
    for (const auto& v : o.thrust->dv_corrections)
      PyList_Append(dv.get(), Ref(Py_BuildValue("(ddd)", v[0], v[1], v[2])).get());
    thrust = Ref(Py_BuildValue("{s:O,s:O,s:N}", "arcs", arcs.get(), "dv", dv.get(), "cov",
                               opt_array9_list(o.thrust->correction_covariances)));
  } else {
    // Ref gives back the reference it holds when it ends, so None needs a new reference of its own
    // here.
    thrust = Ref(Py_NewRef(Py_None));
  }
  // Photometry comes out as (system, h_mag, slope1, slope2) and srp as (amrat, cr, variance or
  // None), so their numbers can be compared. orbit_id and object_id still show only True or None.
  Ref d(Py_BuildValue(
      "{s:d,s:i,s:N,s:N,s:i,s:i,s:i,s:d,s:d,s:d,s:(ddddd),s:N,s:N,s:N,s:N,s:O,s:O,s:N,s:O}", "epoch", o.epoch,
      "epoch_scale", o.epoch_scale, "elements", opt_list(elements), "covariance", opt_list(o.covariance),
      "representation", o.representation, "frame", o.frame, "origin", o.origin.naif_id(), "a1", o.a1, "a2", o.a2,
      "a3", o.a3, "ng", o.ng_alpha, o.ng_r0, o.ng_m, o.ng_n, o.ng_k, "non_grav_dt", opt_float(o.non_grav_dt),
      "non_grav_dt_variance", opt_float(o.non_grav_dt_variance), "non_grav_cov", opt_list(o.non_grav_cov), "srp",
      o.srp ? Py_BuildValue("(ddN)", o.srp->amrat, o.srp->cr, opt_float(o.srp->amrat_variance)) : Py_NewRef(Py_None),
      "orbit_id", o.orbit_id ? Py_True : Py_None, "object_id", o.object_id ? Py_True : Py_None, "photometry",
      o.photometry ? Py_BuildValue("(iddd)", static_cast<int>(o.photometry->system), o.photometry->h_mag,
                                   o.photometry->slope1, o.photometry->slope2)
                   : Py_NewRef(Py_None),
      "thrust", thrust.get()));
  // The test for a null dict must come first, since the insertion needs a live one. The dict takes
  // its own reference to the value and the temporary Ref drops the other.
  if (!d || PyDict_SetItemString(d.get(), "phot_covariance", Ref(opt_list(o.phot_covariance)).get()) != 0)
    return nullptr;
  WideColumns cols(1);
  cols.append(o.non_grav_cross, o.wide_cross);
  if (!std::move(cols).to_dict(d.get(), "orbit_")) return nullptr;
  return d.release();
}

// orbits_from_columns(columns, photometry): the shared orbit-column reader
// over a dict of argument values (absent keys are omitted arguments), one
// dict of fields per orbit. Photometry columns are read when `photometry`.
PyObject* orbits_from_columns(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* a = nullptr;
    int with_phot = 0;
    // O! refuses anything but a dict, and p accepts any object and stores its truth value, which
    // is why with_phot is an int.
    if (!PyArg_ParseTuple(args, "O!p", &PyDict_Type, &a, &with_phot)) return nullptr;
    // The lookup returns a borrowed pointer, or null for a missing key. A key that holds None is
    // different: it reaches the reader as the None object.
    auto get = [&](const char* key) { return PyDict_GetItemString(a, key); };
    OrbitColumns c;
    using py::Dtype;
    // The chain stops at the first column that cannot be read, so with several bad columns the
    // exception is the one for the earliest in this order.
    if (!c.epochs.acquire("epochs", get("epochs"), 1) || !c.elements.acquire("elements", get("elements"), 2) ||
        !c.covariances.acquire("covariances", get("covariances"), 3) ||
        !read_flag_column("has_covariance", get("has_covariance"), c.has_covariance) ||
        !read_code_column("representations", get("representations"), CodeKind::representation, c.representations) ||
        !read_code_column("frames", get("frames"), CodeKind::frame, c.frames) ||
        !c.origins.acquire("origins", get("origins"), 1, Dtype::i32) || !c.a1s.acquire("a1s", get("a1s"), 1) ||
        !c.a2s.acquire("a2s", get("a2s"), 1) || !c.a3s.acquire("a3s", get("a3s"), 1))
      return nullptr;
    // These ten columns share one type and rank, so a table of names and targets replaces ten
    // calls. The pointers lead into c, which must stay in place while the loop runs.
    const std::pair<const char*, py::F64Array*> f64s[] = {
        {"ng_alphas", &c.ng_alphas}, {"ng_r0s", &c.ng_r0s}, {"ng_ms", &c.ng_ms}, {"ng_ns", &c.ng_ns},
        {"ng_ks", &c.ng_ks}, {"non_grav_dts", &c.non_grav_dts}, {"non_grav_dt_variances", &c.non_grav_dt_variances},
        {"srp_amrat", &c.srp_amrat}, {"srp_cr", &c.srp_cr}, {"srp_amrat_variance", &c.srp_amrat_variance}};
    for (const auto& [name, arr] : f64s)
      if (!acquire_optional(*arr, name, get(name), 1)) return nullptr;
    // The two flag columns differ in type: has_srp is read as u8 and has_non_grav_cov as boolean.
    // A test must build its arrays to match.
    if (!acquire_optional(c.has_srp, "has_srp", get("has_srp"), 1, Dtype::u8) ||
        !acquire_optional(c.has_non_grav_cov, "has_non_grav_cov", get("has_non_grav_cov"), 1, Dtype::boolean) ||
        !acquire_optional(c.non_grav_cov, "non_grav_cov", get("non_grav_cov"), 3) ||
        !read_float_rows_arg("non_grav_cross", get("non_grav_cross"), c.wide.non_grav_cross) ||
        !read_str_rows_arg("wide_columns", get("wide_columns"), c.wide.wide_columns) ||
        !read_float_rows_arg("wide_state", get("wide_state"), c.wide.wide_state) ||
        !read_str_rows_arg("wide_pair_a", get("wide_pair_a"), c.wide.wide_pair_a) ||
        !read_str_rows_arg("wide_pair_b", get("wide_pair_b"), c.wide.wide_pair_b) ||
        !read_float_rows_arg("wide_pair_value", get("wide_pair_value"), c.wide.wide_pair_value))
      return nullptr;
    // Without the flag, c.photometry stays empty and the photometry keys are not looked up at all.
    // With it, phot_h, phot_slope1 and phot_system go through the plain readers, while
    // phot_slope2, has_phot_cov and phot_cov go through acquire_optional.
    if (with_phot) {
      auto& p = c.photometry.emplace();
      if (!p.h.acquire("phot_h", get("phot_h"), 1) || !p.slope1.acquire("phot_slope1", get("phot_slope1"), 1) ||
          !read_code_column("phot_system", get("phot_system"), CodeKind::phot_system, p.system) ||
          !acquire_optional(p.slope2, "phot_slope2", get("phot_slope2"), 1) ||
          !acquire_optional(p.has_cov, "has_phot_cov", get("has_phot_cov"), 1, Dtype::boolean) ||
          !acquire_optional(p.cov, "phot_cov", get("phot_cov"), 3))
        return nullptr;
    }
    // The arcs are read against the number of orbits, which c.count() takes from c, so this has to
    // follow the columns above.
    if (!read_thrust_arcs(get("thrust_arcs"), c.count(), c.thrust)) return nullptr;
    auto orbits = py_orbits_from_columns(c);
    if (!orbits) return nullptr;
    Ref list(PyList_New(0));
    for (const Orbit& o : *orbits) {
      Ref d(orbit_fields(o));
      // orbit_fields returns null on failure, so d is tested before it is appended. The list then
      // keeps its own reference and the Ref drops the other at the end of each pass.
      if (!d || PyList_Append(list.get(), d.get()) != 0) return nullptr;
    }
    return list.release();
  });
}

// method(code, knobs...): the C record's fields as a dict.
PyObject* method(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    MethodKnobs k;
    PyObject* seed = nullptr;
    // The format letters follow the order of the targets: a code, two counts, the seed object,
    // four doubles and four counts. K does no overflow check, so a Python -1 arrives as 2^64 - 1.
    // The seed is taken as an object because K could not accept None.
    if (!PyArg_ParseTuple(args, "iKKOddddKKKK", &k.code, &k.samples_per_plane, &k.n_samples, &seed, &k.n_sigma,
                          &k.threshold, &k.threshold_first, &k.threshold_mixture, &k.max_depth,
                          &k.components_per_split, &k.gmm_max_depth, &k.gmm_components_per_split))
      return nullptr;
    // None leaves k.seed as it was built, which keeps "no seed" distinct from a seed of 0; the
    // result shows the difference in has_seed.
    if (seed != Py_None) k.seed = PyLong_AsUnsignedLongLong(seed);
    // This knob is not an argument of the probe. It gets a fixed value, so that a test can look
    // for 7e-13 under threshold_ip_skip.
    k.threshold_ip_skip = 7e-13;
    auto m = uncertainty_method_from_args(k);
    if (!m) return nullptr;
    // c refers into m, so m has to live until the dict is built.
    const CUncertaintyMethod& c = m->c;
    // The knobs threshold, max_depth and components_per_split have no key of their own here; a
    // test can see them only through the fields that the conversion fills.
    return Py_BuildValue("{s:i,s:d,s:K,s:K,s:i,s:K,s:d,s:d,s:d,s:K,s:K}", "tag", c.tag, "n_sigma", c.n_sigma,
                         "samples_per_plane", c.samples_per_plane, "n_samples", c.n_samples, "has_seed", c.has_seed,
                         "seed", c.seed, "threshold_first", c.threshold_first, "threshold_mixture",
                         c.threshold_mixture, "threshold_ip_skip", c.threshold_ip_skip, "gmm_max_depth",
                         c.gmm_max_depth, "gmm_components_per_split", c.gmm_components_per_split);
  });
}

// orbit_index(text): the position an engine orbit name stands for, or None.
PyObject* orbit_index(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    std::string text;
    if (!py::unicode_to_utf8(arg, text)) return nullptr;
    auto k = orbit_index_from_id(text);
    // The test is on the optional and not on the number, so position 0 comes back as 0 and not as
    // None.
    return k ? PyLong_FromUnsignedLongLong(*k) : Py_NewRef(Py_None);
  });
}

// Reads a one-dimensional array and returns one (mjd, scale) tuple per epoch, so a test can check
// the scale code given to each value as well as the value.
PyObject* tdb_epochs(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    py::F64Array a;
    if (!a.acquire("epochs", arg, 1)) return nullptr;
    Ref list(PyList_New(0));
    for (const Epoch& e : py_tdb_epochs_from_array(a)) {
      Ref v(Py_BuildValue("(di)", e.mjd, e.scale));
      if (!v || PyList_Append(list.get(), v.get()) != 0) return nullptr;
    }
    return list.release();
  });
}

// Raises what a call given a BuiltSystem raises for a wrapper error (code, message).
PyObject* guard_error(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    int code = 0;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "is", &code, &message)) return nullptr;
    // Only the message and the code come from the test; the other error fields are empty or zero.
    // The result is returned directly, as the converter both sets the exception and supplies the
    // return value.
    return od_error_to_py_err(Error{message, {}, code, 0, {}});
  });
}

// The photometry projections of a fixed fit: two bands and three gates.
PyObject* photometry_columns(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    // The numbers within each band all differ, and so do those of the two bands, so a swapped
    // column or row shows up in the result.
    BandColumns b = photometry_band_columns({{"G", 12, 0.25, -0.01, 0.3}, {"r", 3, -0.5, 0.02, 0.125}});
    GateColumns g = photometry_gate_columns({{"ok", true, 1}, {"few", false, 4}, {"", true, 0}});
    Ref counts(PyList_New(0)), passed(PyList_New(0));
    for (uint64_t n : b.counts) PyList_Append(counts.get(), Ref(PyLong_FromUnsignedLongLong(n)).get());
    // Py_True and Py_False are borrowed here and the list takes its own reference, so no Ref is
    // needed, unlike for the new integers above.
    for (bool p : g.passed) PyList_Append(passed.get(), p ? Py_True : Py_False);
    // counts and passed still belong to their Refs and go in with O. The arrays and string lists
    // are new objects and go in with N. The double vectors are moved out, so b's numeric columns
    // are spent afterwards.
    return Py_BuildValue("{s:N,s:O,s:N,s:N,s:N,s:N,s:O,s:N}", "band", str_list(b.names), "band_n", counts.get(),
                         "band_offset_applied", py::f64_array(std::move(b.offsets)), "band_mean_residual",
                         py::f64_array(std::move(b.mean_residuals)), "band_rms", py::f64_array(std::move(b.rms)),
                         "gate_model", str_list(g.models), "gate_passed", passed.get(), "gate_reason",
                         str_list(g.reasons));
  });
}

// extract(kind, value) runs one argument extractor and returns what it read;
// an omitted argument is passed as the probe's own `omitted` marker.
PyObject* extract(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* kind = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_ParseTuple(args, "sO", &kind, &value)) return nullptr;
    const std::string k = kind;
    std::string text;
    // The marker becomes a null pointer, the form in which an extractor meets an argument that was
    // not given, while None stays an object. The type check comes first so that other values are
    // not put through the text conversion, which could leave an exception set.
    if (PyUnicode_Check(value) && py::unicode_to_utf8(value, text) && text == "<omitted>") value = nullptr;
    auto ints = [](const auto& v) {
      Ref list(PyList_New(0));
      for (const auto& x : v) {
        Ref item;
        // The choice is made at compile time from the element type: optional elements, as in the
        // "seed" kind, give None when empty, and plain integers take the other branch.
        if constexpr (requires { x.has_value(); }) item = Ref(x ? PyLong_FromUnsignedLongLong(*x) : Py_NewRef(Py_None));
        else item = Ref(PyLong_FromLongLong(static_cast<long long>(x)));
        PyList_Append(list.get(), item.get());
      }
      return list.release();
    };
    if (k == "vec") {
      std::vector<double> v;
      if (!extract_vec_arg("method_sigma_n_sigma", value, v)) return nullptr;
      return py::f64_array(std::move(v));
    }
    if (k == "u64") {
      std::vector<uint64_t> v;
      if (!extract_u64_list_arg("method_mc_n_samples", value, v)) return nullptr;
      return ints(v);
    }
    if (k == "seed") {
      std::vector<std::optional<uint64_t>> v;
      if (!extract_method_mc_seed(value, v)) return nullptr;
      return ints(v);
    }
    if (k == "tags") {
      std::vector<int32_t> v;
      if (!extract_method_tags(value, v)) return nullptr;
      return ints(v);
    }
    if (k == "threads") {
      std::optional<uint64_t> v;
      if (!extract_num_threads(value, v)) return nullptr;
      // An unset thread count returns None, so a test can tell it from an explicit number.
      return v ? PyLong_FromUnsignedLongLong(*v) : Py_NewRef(Py_None);
    }
    if (k == "method") {
      int32_t v;
      if (!extract_uncertainty_method(value, v)) return nullptr;
      return PyLong_FromLong(v);
    }
    if (k == "arcs") {
      // There are two levels of absence: the outer optional is empty when there is no list at all,
      // the inner one when a single orbit has no arcs. They come back as None and as a None item
      // in the list.
      std::optional<std::vector<std::optional<Ref>>> v;
      if (!extract_thrust_arcs(value, v)) return nullptr;
      if (!v) Py_RETURN_NONE;
      Ref list(PyList_New(0));
      for (auto& x : *v) PyList_Append(list.get(), x ? x->get() : Py_None);
      return list.release();
    }
    if (k == "three") {
      std::array<double, 3> v;
      if (!extract_f64_sequence(value, v)) return nullptr;
      return Py_BuildValue("(ddd)", v[0], v[1], v[2]);
    }
    // Every kind not handled above ends here, with the value read as a list of integer ids.
    // "excluded" and "filter" select their own helpers and any other text goes to
    // py_body_filter_arg, so a misspelt kind is not reported.
    std::vector<int32_t> ids;
    if (!extract_method_tags(value, ids)) return nullptr;
    auto b = k == "excluded" ? py_excluded_perturbers(ids)
             : k == "filter" ? py_body_filter_from_config(ids)
                             : py_body_filter_arg(ids);
    if (!b) return nullptr;
    // The bodies are turned back into NAIF ids in the order the helper gave them, so a test can
    // compare both the content and the order.
    std::vector<int32_t> back;
    for (const Body& body : *b) back.push_back(body.naif_id());
    return ints(back);
  });
}


// The parts in which the file dict's orbit (one row) and the propagation
// columns' orbit differ, as a list of names: empty when nothing was lost on
// the way from one dict to the other. Photometry travels in columns of its
// own there, so it is compared apart.
PyObject* file_orbit_differences(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *file_dict = nullptr, *columns = nullptr;
    if (!PyArg_ParseTuple(args, "O!O!", &PyDict_Type, &file_dict, &PyDict_Type, &columns)) return nullptr;
    auto batch = orbit_batch_from_dict(file_dict);
    if (!batch) return nullptr;
    // PyErr_Format sets the exception and returns null, so its result can be returned as it is.
    if (batch->orbits.size() != 1) return PyErr_Format(PyExc_ValueError, "one orbit expected");
    auto o = read_orbit_dict(columns);
    if (!o) return nullptr;
    const Orbit& f = batch->orbits[0];
    std::vector<std::string> diff;
    // Adds a name for each failed comparison and carries on, so one call reports all differing
    // parts in the order of the checks below.
    auto check = [&](bool same, const char* name) {
      if (!same) diff.emplace_back(name);
    };
    // Comparisons are exact, with no tolerance, so a last-digit change on the way counts as a
    // difference. A NaN on both sides does too, as NaN is not equal to itself. Orbit and object
    // ids are not compared, so an empty list says nothing about them.
    check(f.epoch == o->epoch && f.epoch_scale == o->epoch_scale, "epoch");
    check(f.elements == o->elements, "elements");
    check(f.representation == o->representation && f.frame == o->frame && f.origin == o->origin, "codes");
    check(f.covariance == o->covariance, "covariance");
    check(f.non_grav_cross == o->non_grav_cross, "non_grav_cross");
    check(f.a1 == o->a1 && f.a2 == o->a2 && f.a3 == o->a3, "marsden");
    check(f.ng_alpha == o->ng_alpha && f.ng_r0 == o->ng_r0 && f.ng_m == o->ng_m && f.ng_n == o->ng_n &&
              f.ng_k == o->ng_k,
          "g(r)");
    check(f.non_grav_dt == o->non_grav_dt && f.non_grav_dt_variance == o->non_grav_dt_variance, "dt");
    check(f.non_grav_cov == o->non_grav_cov, "non_grav_cov");
    check(f.srp == o->srp, "srp");
    check(f.wide_cross == o->wide_cross, "wide");
    check(f.thrust == o->thrust, "thrust");
    return str_list(diff);
  });
}

// The orbit-determination calls on the stand-in engine (any non-null
// context serves it), each result read and written as a dict: od_call(kind,
// n) with kind "refine", "evaluate" or "determine" (n initial orbits, none
// for n < 0), or one of them after "system_" for the BuiltSystem form.
PyObject* od_call(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* kind = nullptr;
    int n = 0;
    if (!PyArg_ParseTuple(args, "si", &kind, &n)) return nullptr;
    // Only the addresses of these two bytes matter: they give distinct, non-null pointers. They
    // must not be read as real context or system objects.
    static char context_stand_in, handle_stand_in;
    const auto* ctx = reinterpret_cast<const KorvanisContext*>(&context_stand_in);
    COdConfig config{};
    std::string k = kind;
    // "system_" + kind: the same call through a BuiltSystem handle.
    const KorvanisBuiltSystem* system = nullptr;
    if (k.starts_with("system_")) {
      system = reinterpret_cast<const KorvanisBuiltSystem*>(&handle_stand_in);
      // "system_" has seven characters, so "system_refine" becomes "refine" and the branches below
      // serve both forms; only the system pointer differs.
      k = k.substr(7);
    }
    // This call and evaluate use one default orbit and a null pointer with count zero, and ignore
    // n.
    if (k == "refine") {
      auto r = refine(system, ctx, Orbit{}, nullptr, 0, config);
      return r ? od_result_to_dict(*r) : to_py_err(r.error());
    }
    if (k == "evaluate") {
      auto r = evaluate(system, ctx, Orbit{}, nullptr, 0, config);
      return r ? evaluate_result_to_dict(*r) : to_py_err(r.error());
    }
    std::optional<std::vector<Orbit>> orbits;
    // n = 0 gives an empty list that is present, which differs from the absent list of a negative
    // n; n = 2 gives two default orbits. Any kind other than "refine" and "evaluate" reaches this
    // point.
    if (n >= 0) orbits = std::vector<Orbit>(static_cast<std::size_t>(n));
    auto r = determine(system, ctx, nullptr, 0, nullptr, 0, orbits, config);
    // An error of the whole call raises. The failure of one entry does not: it becomes a dict with
    // kind, message and status in the loop below, next to the delivered results.
    if (!r) return to_py_err(r.error());
    Ref entries(PyList_New(0));
    if (!entries) return nullptr;
    for (const DetermineEntry& e : r->entries) {
      Ref item(e.delivered ? od_result_to_dict(*e.delivered)
                           : Py_BuildValue("{s:N,s:N,s:i}", "kind", str_from(e.failure.kind_name()), "message",
                                           str_from(e.failure.message), "status", e.failure.status));
      if (!item || !PyDict_Check(item.get())) return nullptr;
      // The object id is added to both forms of entry, so a test can match a failure to its object
      // as well as a result.
      if (PyDict_SetItemString(item.get(), "object_id", Ref(str_from(e.object_id)).get()) != 0 ||
          PyList_Append(entries.get(), item.get()) != 0)
        return nullptr;
    }
    return Py_BuildValue("{s:O,s:N}", "entries", entries.get(), "warnings", str_list(r->warnings));
  });
}

// The flag must fit how a function uses its second parameter: METH_VARARGS passes a tuple for
// PyArg_ParseTuple, METH_O the single argument itself, and METH_NOARGS nothing. The null entry
// marks the end of the table and has to stay last.
PyMethodDef kProbeFunctions[] = {
    {"file_orbit_differences", file_orbit_differences, METH_VARARGS, nullptr},
    {"extract", extract, METH_VARARGS, nullptr},
    {"od_call", od_call, METH_VARARGS, nullptr},
    {"guard_error", guard_error, METH_VARARGS, nullptr},
    {"photometry_columns", photometry_columns, METH_NOARGS, nullptr},
    {"orbit_from_dict", orbit_from_dict, METH_O, nullptr},
    {"orbits_from_columns", orbits_from_columns, METH_VARARGS, nullptr},
    {"method", method, METH_VARARGS, nullptr},
    {"orbit_index", orbit_index, METH_O, nullptr},
    {"tdb_epochs", tdb_epochs, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// The module keeps pointers to this definition and to the table, so both need static lifetime. The
// 0 is the size of per-module state, which the probe does not use.
PyModuleDef kProbe = {PyModuleDef_HEAD_INIT, "_korvanis_probe", "", 0, kProbeFunctions,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace korvanis

// Python finds this function by name, PyInit_ followed by the module name, so renaming the module
// means changing both. extern "C" keeps the name unmangled, and default visibility exports it even
// when the build hides symbols.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__korvanis_probe() {
  return PyModule_Create(&korvanis::kProbe);
}
