// The grading of a converged fit against the configuration's thresholds, and
// the dispositions a fit reports for its parameter groups.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "coords/coordinate.h"
#include "fit/param_layout.h"
#include "kernels/gm_table.h"
#include "od/config.h"
#include "od/fit_observation.h"

namespace korvanis::od {

// Every comparison with a NaN fails. `arc_coverage_ok` is reported but enters
// neither verdict.
struct FitAcceptability {
  bool fit_acceptable = false;
  bool extrapolation_acceptable = false;
  bool converged_ok = false;
  bool reduced_chi2_ok = false;
  double reduced_chi2_value = 0.0, reduced_chi2_threshold = 0.0;
  bool rms_ok = false;
  double rms_value_arcsec = 0.0, rms_threshold_arcsec = 0.0;
  bool residual_isotropy_ok = false;
  double at_ct_ratio_value = 0.0, at_ct_ratio_threshold = 0.0;
  bool covariance_ok = false;
  bool arc_coverage_ok = false;
  double arc_days_value = 0.0, arc_days_threshold = 0.0;
  bool fractional_sigma_a_ok = false;
  double fractional_sigma_a_value = 0.0, fractional_sigma_a_threshold = 0.0;
  bool selection_fraction_ok = false;
  double selection_fraction_value = 0.0, selection_fraction_threshold = 0.0;
  bool selected_arc_coverage_ok = false;
  double selected_arc_days_value = 0.0, selected_arc_fraction_value = 0.0, selected_arc_fraction_threshold = 0.0;
  bool trailing_gap_ok = false;
  double trailing_gap_days_value = 0.0, trailing_gap_threshold = 0.0;
  std::optional<bool> radar_fit_ok;  // never formed here
};

// The three checks of a fit's residuals against their thresholds: the reduced
// chi-square, the larger of the RA and Dec RMS (the other when one is NaN),
// and the along/cross-track RMS ratio, which passes when it cannot be formed
// (either RMS zero or not finite) or is infinite.
struct ResidualChecks {
  double reduced_chi2_value = 0.0, reduced_chi2_threshold = 0.0;
  bool reduced_chi2_ok = false;
  double rms_value_arcsec = 0.0, rms_threshold_arcsec = 0.0;
  bool rms_ok = false;
  double at_ct_ratio_value = 0.0, at_ct_ratio_threshold = 0.0;
  bool residual_isotropy_ok = false;
};
ResidualChecks residual_checks(const FitStatistics& statistics, const Acceptability& thresholds);

// `orbit_row` is the fitted Cartesian orbit; `covariance` its 6×6 state
// covariance (row-major), used also for the relative σa through a Keplerian
// conversion with `gm_table`.
FitAcceptability assess_fit_acceptability(double arc_days, double selected_arc_days, double trailing_gap_days,
                                          bool converged, const FitStatistics& statistics,
                                          const coords::StateCovariance& covariance,
                                          const coords::Coordinate& orbit_row, const ODConfig& config,
                                          const kernels::GmTable& gm_table);

// Marsden, DT, AMRAT, thrust segment 0, 1, 2: 0 fixed, 1 solved, 2 considered
// (a considered entry overrides a solved one of the same thrust segment).
std::array<std::uint8_t, 6> solved_dispositions(const fit::ParamLayout& layout);

}  // namespace korvanis::od
