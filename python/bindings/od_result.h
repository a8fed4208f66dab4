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
  "The fit dict holds the orbit (\"orbit_orbit_id\", \"orbit_epoch\" in MJD TDB, \"orbit_representation\"\n" \
  "(str: \"cartesian\", \"keplerian\" or \"cometary\"), \"orbit_frame\" and \"orbit_origin\" (int: frame code\n" \
  "0 ICRF or 1 EclipticJ2000, origin NAIF id), the elements under their own names: \"orbit_x\" ..\n" \
  "\"orbit_vz\" (AU, AU/day), \"orbit_a\" (AU), \"orbit_e\", \"orbit_i\", \"orbit_raan\", \"orbit_ap\",\n" \
  "\"orbit_ma\" (deg), \"orbit_q\" (AU), \"orbit_tp\" (MJD TDB); \"orbit_covariance\", a list of 36\n" \
  "floats (the 6x6 matrix row-major, over those elements in those units: deg for angles); with a\n" \
  "non-gravitational model \"orbit_a1\" ... \"orbit_a3\" (AU/day^2) and its g(r) law \"orbit_ng_alpha\",\n" \
  "\"orbit_ng_r0\" (AU), \"orbit_ng_m\", \"orbit_ng_n\", \"orbit_ng_k\", where all five 0 stand for the\n" \
  "standard law alpha 1, r0 1 AU, m 2, n 0, k 0, g(r) = (1 AU / r)^2 (not for no force), as they do\n" \
  "wherever an orbit is read; ...), the residual columns (arcsec), the \"summary_*\" statistics, the\n" \
  "\"acceptability_*\" checks, \"iterations\", \"converged\", \"termination\", \"covariance\" (the same list of\n" \
  "36), \"covariance_representation\" (str, as \"orbit_representation\"), \"force_model_used\",\n" \
  "\"solve_for_used\", \"dispositions\", \"warnings\" (also raised as UserWarning) and, when they apply,\n" \
  "\"photometry\", \"solved_covariance\", \"covariance_trust\". \"covariance_trust\" is a dict whose\n" \
  "\"verdict\" is \"trusted\", \"encounter_intervenes\", \"weakly_determined_high_n\", \"poor_fit\",\n" \
  "\"statistics_inconsistent\", \"nonlinear_representation\" or \"multiple_solutions\".\n" \
  "\"weakly_determined_high_n\" says only that the fit solved more than the six state elements (A1-A3,\n" \
  "DT, area-to-mass or thrust corrections; \"solved_width\" counts them all) and met no close approach\n" \
  "or nonlinearity along its arc. Every such fit but a poor one gets it, right or wrong: it tests\n" \
  "nothing of the fit, and it stands in place of \"statistics_inconsistent\", \"nonlinear_representation\"\n" \
  "and \"multiple_solutions\", whose findings then come as warnings only. The orbit and residual writers\n" \
  "(_write_orbits_csv, _write_residuals_csv, ...) take a fit dict as it comes, and so do\n" \
  "_refine_single, _evaluate_single and _evaluate_plan (as orbit_dict) and _determine (as an initial\n" \
  "orbit).\n"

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
