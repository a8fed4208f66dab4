// Orbits given as parallel per-orbit columns, the form _propagate,
// _generate_ephemeris, _compute_b_planes and _compute_impact_probabilities
// take them in, read into wrapper Orbits; plus the small per-row readers those
// functions share (radiation pressure, photometric covariance, thrust objects)
// and the uncertainty-method record built from a method code and its knobs.
//
// Every length and shape is checked, naming its column, before any entry is
// read: a short column would otherwise be read past its end, and a long list
// of cross terms would silently pair one orbit's terms with another's. All of
// this runs with the interpreter lock held and returns false (or nullopt) with
// the Python exception set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvanis.h"
#include "orbit_dict.h"
#include "engine/orbits.h"
#include "engine/propagation.h"
#include "py.h"

namespace korvanis {

// The photometric columns; taken by _propagate and _generate_ephemeris only.
struct PhotometryColumns {
  py::F64Array h, slope1;
  std::vector<int32_t> system;  // one code per orbit; negative = no photometry
  py::F64Array slope2;          // optional: 0.0 when absent
  py::Array has_cov;            // optional bool
  py::F64Array cov;             // optional N x 3 x 3
};

// Views over the caller's arrays (any strides) and the converted columns.
// Optional arrays are left unacquired when the argument is absent or None.
// The flags and codes are taken in the forms the module's results give them:
// has_covariance as bool or uint8, representations and frames as int32 codes
// or as the orbit readers' names.
struct OrbitColumns {
  py::F64Array epochs, elements, covariances;
  std::vector<uint8_t> has_covariance;
  std::vector<int32_t> representations, frames;
  py::Array origins;  // int32
  py::F64Array a1s, a2s, a3s;
  py::F64Array ng_alphas, ng_r0s, ng_ms, ng_ns, ng_ks;
  py::F64Array non_grav_dts, non_grav_dt_variances;
  py::Array has_srp;  // uint8
  py::F64Array srp_amrat, srp_cr, srp_amrat_variance;
  py::Array has_non_grav_cov;  // bool
  py::F64Array non_grav_cov;
  WideColumnRows wide;
  std::optional<PhotometryColumns> photometry;
  // One entry per orbit when thrust objects were given (read_thrust_arcs).
  std::optional<std::vector<std::optional<ThrustParams>>> thrust;

  std::size_t count() const { return static_cast<std::size_t>(epochs.shape(0)); }
};

// The codes of a per-orbit column given as a 1-D int32 array of codes or as a
// sequence of the names the orbit readers give ("keplerian", "ecliptic_j2000",
// "HG", None for no photometry); an unknown name is a ValueError naming the
// entry, anything else a TypeError naming the argument.
enum class CodeKind { representation, frame, phot_system };
bool read_code_column(const char* name, PyObject* obj, CodeKind kind, std::vector<int32_t>& out);
// A flag column given as a 1-D bool or uint8 array.
bool read_flag_column(const char* name, PyObject* obj, std::vector<uint8_t>& out);
// A column of text (ids, names): a sequence (not a str) of str, None reading as "".
bool read_text_column(const char* name, PyObject* obj, std::vector<std::string>& out);

// A per-orbit column of `length` entries where epochs has n (py::same_length).
bool per_orbit_length(const char* name, std::size_t length, std::size_t n);
// The same for an array, whose further dimensions hold `dim` entries each (one
// orbit's 6 elements, 6x6 or 3x3 block); dim 0 for a 1-D column.
bool per_orbit_block(const char* name, const py::Array& a, std::size_t n, Py_ssize_t dim = 0);

// Every per-orbit column of the seven state arguments against the length of
// epochs (the one check of py::same_length), with the inner shapes of elements
// and covariances; false with ValueError naming the first column that differs.
bool check_state_shapes(const OrbitColumns& c);

// An optional array argument: null or None leaves `out` unacquired.
bool acquire_optional(py::Array& out, const char* name, PyObject* obj, int ndim, py::Dtype dtype);
bool acquire_optional(py::F64Array& out, const char* name, PyObject* obj, int ndim);

// The seven state arguments ("epochs" .. "origins", in the entries' order) from `a` on.
bool read_state_columns(PyObject* const* a, OrbitColumns& cols);
// The thirteen optional non-gravitational and radiation-pressure arguments
// ("ng_alphas" .. "non_grav_cov", in the entries' order) from `a` on.
bool read_non_grav_columns(PyObject* const* a, OrbitColumns& cols);
// The six wide-column arguments ("non_grav_cross" .. "wide_pair_value") from `a` on.
bool read_wide_columns(PyObject* const* a, WideColumnRows& wide);

// The thrust objects of `thrust_arcs` (None: no orbit has thrust), one per orbit.
bool read_thrust_arcs(PyObject* thrust_arcs, std::size_t n, std::optional<std::vector<std::optional<ThrustParams>>>& out);

// The orbits of rows 0..n-1 (n = length of epochs), ids absent, epochs TDB.
std::optional<std::vector<Orbit>> py_orbits_from_columns(const OrbitColumns& columns);

// Radiation pressure of one row; absent without has_srp or with has_srp[row] == 0.
std::optional<Srp> py_srp_at(const py::Array& has_srp, const py::F64Array& amrat, const py::F64Array& cr,
                             const py::F64Array& amrat_variance, std::size_t row);
// A method code and every knob a caller has; only the method's own knobs are kept.
struct MethodKnobs {
  int32_t code = 0;
  uint64_t samples_per_plane = 8, n_samples = 1000;
  std::optional<uint64_t> seed;
  double n_sigma = 1.0, threshold = 1.0;
  double threshold_first = 0.1, threshold_mixture = 10.0, threshold_ip_skip = 1e-12;
  uint64_t max_depth = 3, components_per_split = 3, gmm_max_depth = 3, gmm_components_per_split = 3;
};

// Nullopt with ValueError for a code outside 0..5.
std::optional<UncertaintyMethodConfig> uncertainty_method_from_args(const MethodKnobs& knobs);
// The twelve method knobs of the propagation and ephemeris entries, read from
// their argument vector starting at "gm_threshold" (omitted ones keep the
// defaults); false with the Python error set.
bool read_method_knobs(PyObject* const* a, MethodKnobs& knobs);
// ValueError unless a per-method knob column has one entry per method tag.
bool check_method_column_alignment(const char* name, std::size_t len, std::size_t n_tags);

// The method table of the impact and B-plane functions: one row per method,
// every method applied to every orbit.
struct MethodColumns {
  std::vector<int32_t> tags;
  std::vector<double> sigma_n_sigma;
  std::vector<uint64_t> sigma_samples_per_plane, mc_n_samples;
  std::vector<std::optional<uint64_t>> mc_seed;
  std::vector<double> gm_threshold;
  std::vector<uint64_t> gm_max_depth, gm_components_per_split;
  std::vector<double> auto_threshold_first, auto_threshold_mixture, auto_threshold_ip_skip;
  std::vector<uint64_t> auto_gmm_max_depth, auto_gmm_components_per_split;
};
// Every knob column aligned with the tags (checked in argument order before
// any row is read), then one method per tag; nullopt with ValueError.
std::optional<std::vector<UncertaintyMethodConfig>> parse_impact_method_columns(const MethodColumns& columns);

}  // namespace korvanis
