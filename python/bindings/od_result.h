// Orbit-determination results as Python values, with the interpreter lock
// held: the flat result dict of one fit (orbit keys under "orbit_", residual
// columns, "summary_" and "acceptability_" keys, solver statistics and a few
// nested dicts), and the pieces it is made of, which the evaluation entry
// also uses. Keys go in in a fixed order that callers may rely on. Every
// writer returns false (or null) with the Python exception set; a dict the
// writer created itself is released on failure, keys already written into a
// caller's dict stay there for the caller to discard.
#pragma once

#include "engine/od_records.h"
#include "py.h"

// The docstring paragraph of a fit dict, shared by _determine, _refine_single and Session.
#define KORVANIS_DOC_FIT_DICT \
  "The fit dict holds the orbit (\"orbit_orbit_id\", \"orbit_epoch\" in MJD TDB, \"orbit_representation\",\n" \
  "\"orbit_frame\" and \"orbit_origin\" (int codes), the elements under their own names: \"orbit_x\" ..\n" \
  "\"orbit_vz\" (AU, AU/day), \"orbit_a\" (AU), \"orbit_e\", \"orbit_i\", \"orbit_raan\", \"orbit_ap\",\n" \
  "\"orbit_ma\" (deg), \"orbit_q\" (AU), \"orbit_tp\" (MJD TDB); \"orbit_covariance\", a list of 36\n" \
  "floats (the 6x6 matrix row-major, over those elements in those units: deg for angles), \"orbit_a1\"\n" \
  "... \"orbit_a3\" (AU/day^2) ...), the residual columns (arcsec), the \"summary_*\" statistics, the\n" \
  "\"acceptability_*\" checks, \"iterations\", \"converged\", \"termination\", \"covariance\" (the same list of\n" \
  "36), \"covariance_representation\", \"force_model_used\", \"solve_for_used\", \"dispositions\",\n" \
  "\"warnings\" (also raised as UserWarning) and, when they apply, \"photometry\", \"solved_covariance\",\n" \
  "\"covariance_trust\". The orbit and residual writers (_write_orbits_csv, _write_residuals_csv, ...)\n" \
  "take a fit dict as it comes, and so do _refine_single, _evaluate_single and _evaluate_plan (as\n" \
  "orbit_dict) and _determine (as an initial orbit).\n"

namespace korvanis {

// The 35 residual columns, one entry per row, in row order.
bool py_residuals_to_dict(PyObject* dict, const std::vector<Residual>& rows);
// The 18 "summary_" keys.
bool py_fit_summary_to_dict(PyObject* dict, const FitSummary& summary);
// A new dict of the photometric fit (24 keys, 25 with "covariance").
PyObject* py_photometry_to_dict(const PhotometryResult& p);
// The 29 "acceptability_" keys, 30 with a radar verdict.
bool acceptability_to_dict(PyObject* dict, const Acceptability& a);
// The nine "station_bias_" columns, present even when empty.
bool station_biases_to_dict(PyObject* dict, const std::vector<StationBias>& biases);
// A new dict: matrix, width, the present slots, thrust_slots.
PyObject* solved_covariance_to_dict(const SolvedCovariance& s);
// The whole result of one fit; no "delivered" or "object_id" key.
PyObject* od_result_to_dict(const OdResult& r);
// The orbit of one fit dict (as od_result_to_dict writes it, or a _determine
// object), read through a private copy; `id` gets its non-empty
// "orbit_orbit_id" or else "object_id" ("" without either). Null with the
// Python exception set.
std::optional<Orbit> fit_dict_to_orbit(PyObject* dict, std::string& id);
// An evaluation: the residual columns followed by the summary keys.
PyObject* evaluate_result_to_dict(const EvaluateResult& r);

// The photometry fit's bands and model gates as parallel columns.
struct BandColumns {
  std::vector<std::string> names;
  std::vector<uint64_t> counts;
  std::vector<double> offsets, mean_residuals, rms;
};
struct GateColumns {
  std::vector<std::string> models;
  std::vector<bool> passed;
  std::vector<std::string> reasons;
};
BandColumns photometry_band_columns(const std::vector<PhotometryBand>& bands);
GateColumns photometry_gate_columns(const std::vector<PhotometryGate>& gates);

}  // namespace korvanis
