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
