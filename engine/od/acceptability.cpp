/*
 * Grades a fit by setting its statistics beside the configured thresholds.
 * assess_fit_acceptability takes the residual checks from residual_checks, adds those on
 * covariance, arc, selection and semi-major axis, and folds the flags into two verdicts; values
 * and thresholds are stored even when a check fails, so a report can show why. solved_dispositions
 * is independent of the grading and reads only the parameter layout. Nothing is kept between
 * calls.
 */
#include "od/acceptability.h"

#include <cmath>
#include <limits>

#include "coords/od_transform.h"
#include "math/constants.h"
#include "text/fault.h"

namespace korvanis::od {

namespace {
using math::kNaN;
bool finite(double x) { return std::isfinite(x); }
}  // namespace

ResidualChecks residual_checks(const FitStatistics& statistics, const Acceptability& th) {
  ResidualChecks c;
  c.reduced_chi2_value = statistics.reduced_chi2;
  c.reduced_chi2_threshold = th.reduced_chi2;
  // Meeting the threshold exactly passes. The finite test makes an infinite value fail even
  // against an infinite threshold.
  c.reduced_chi2_ok = finite(c.reduced_chi2_value) && th.reduced_chi2 >= c.reduced_chi2_value;

  const double ra = statistics.rms_ra, dec = statistics.rms_dec;
  // With RA at 0.3 and Dec NaN the value is 0.3; when both are NaN it stays NaN and the check
  // fails.
  c.rms_value_arcsec = std::isnan(ra) ? dec : std::isnan(dec) ? ra : std::max(ra, dec);
  c.rms_threshold_arcsec = th.rms_arcsec;
  c.rms_ok = finite(c.rms_value_arcsec) && th.rms_arcsec >= c.rms_value_arcsec;

  const double a = statistics.rms_along_track, b = statistics.rms_cross_track;
  // Taking the larger of the two quotients makes the ratio at least 1 whichever direction
  // dominates: 0.2 along and 0.5 across give 2.5.
  c.at_ct_ratio_value = (a > 0.0 && finite(a) && b > 0.0 && finite(b)) ? std::max(a / b, b / a) : kNaN;
  c.at_ct_ratio_threshold = th.at_ct_ratio;
  c.residual_isotropy_ok = std::isnan(c.at_ct_ratio_value) || c.at_ct_ratio_value == INFINITY ||
                           th.at_ct_ratio >= c.at_ct_ratio_value;
  return c;
}

FitAcceptability assess_fit_acceptability(double arc_days, double selected_arc_days, double trailing_gap_days,
                                          bool converged, const FitStatistics& statistics,
                                          const coords::StateCovariance& covariance,
                                          const coords::Coordinate& orbit_row, const ODConfig& config,
                                          const kernels::GmTable& gm_table) {
  const Acceptability& th = config.acceptability;
  FitAcceptability f;

  const ResidualChecks checks = residual_checks(statistics, th);
  f.reduced_chi2_value = checks.reduced_chi2_value;
  f.reduced_chi2_threshold = checks.reduced_chi2_threshold;
  f.reduced_chi2_ok = checks.reduced_chi2_ok;
  f.rms_value_arcsec = checks.rms_value_arcsec;
  f.rms_threshold_arcsec = checks.rms_threshold_arcsec;
  f.rms_ok = checks.rms_ok;
  f.at_ct_ratio_value = checks.at_ct_ratio_value;
  f.at_ct_ratio_threshold = checks.at_ct_ratio_threshold;
  f.residual_isotropy_ok = checks.residual_isotropy_ok;

  bool cov_ok = true;
  for (double v : covariance) cov_ok = cov_ok && finite(v);
  // The matrix is 6×6 row-major, so steps of 7 visit the diagonal (0, 7, up to 35). Each variance
  // must be strictly positive; a zero one fails the check.
  for (std::size_t i = 0; i < 6; ++i) cov_ok = cov_ok && covariance[i * 7] > 0.0;
  f.covariance_ok = cov_ok;

  f.arc_days_value = arc_days;
  f.arc_days_threshold = th.min_arc_days;
  f.arc_coverage_ok = finite(arc_days) && arc_days >= th.min_arc_days;

  // NaN stays in place when the conversion below yields nothing usable, and the check then fails.
  f.fractional_sigma_a_value = kNaN;
  f.fractional_sigma_a_threshold = th.fractional_sigma_a;
  coords::Coordinate row = orbit_row;
  // The row is a copy, given the covariance passed in and stripped of any extended one, so the
  // conversion starts from that 6×6 matrix and orbit_row stays untouched.
  row.covariance = covariance;
  row.extended_covariance.reset();
  if (auto kep = coords::transform_orbit_row(row, coords::Representation::Keplerian, row.frame, row.origin, gm_table);
      kep && kep->representation == coords::Representation::Keplerian && kep->covariance) {
    const double sma = kep->elements[0];
    const double var_a = (*kep->covariance)[0];
    // The divisor never drops below 1, so the sigma is relative for large orbits and absolute for
    // small ones: sigma 0.01 gives 0.004 at a = 2.5 but 0.01 at a = 0.5. The absolute value of the
    // axis serves hyperbolic orbits, where it is negative.
    f.fractional_sigma_a_value = std::sqrt(std::fabs(var_a)) / std::max(std::fabs(sma), 1.0);
  }
  f.fractional_sigma_a_ok = finite(f.fractional_sigma_a_value) && th.fractional_sigma_a >= f.fractional_sigma_a_value;

  // With no observations the fraction is defined as 1, which avoids 0/0.
  f.selection_fraction_value = statistics.num_obs == 0 ? 1.0
                                                       : static_cast<double>(statistics.num_selected) /
                                                             static_cast<double>(statistics.num_obs);
  f.selection_fraction_threshold = th.selection_fraction;
  f.selection_fraction_ok = f.selection_fraction_value >= th.selection_fraction;

  f.selected_arc_days_value = selected_arc_days;
  // A 30-day arc with 24 days selected gives 0.8. An arc of zero or non-finite length cannot be
  // divided by, so the fraction becomes 1 as long as the selected length is finite.
  if (finite(arc_days) && arc_days > 0.0) {
    f.selected_arc_fraction_value = selected_arc_days / arc_days;
  } else {
    f.selected_arc_fraction_value = finite(selected_arc_days) ? 1.0 : kNaN;
  }
  f.selected_arc_fraction_threshold = th.selected_arc_fraction;
  // Both the length and the fraction must hold: a selection covering the whole arc still fails
  // when it is shorter than min_arc_days.
  f.selected_arc_coverage_ok = finite(selected_arc_days) && selected_arc_days >= th.min_arc_days &&
                               finite(f.selected_arc_fraction_value) &&
                               f.selected_arc_fraction_value >= th.selected_arc_fraction;

  f.trailing_gap_days_value = trailing_gap_days;
  f.trailing_gap_threshold = th.trailing_gap_days;
  f.trailing_gap_ok = finite(trailing_gap_days) && th.trailing_gap_days >= trailing_gap_days;

  f.converged_ok = converged;
  f.radar_fit_ok.reset();
  // This verdict asks for convergence, good residuals and a usable covariance. fit_acceptable
  // builds on it, so it cannot be true when this one is false.
  f.extrapolation_acceptable = f.converged_ok && f.reduced_chi2_ok && f.rms_ok && f.residual_isotropy_ok &&
                               f.covariance_ok;
  f.fit_acceptable = f.extrapolation_acceptable && f.selected_arc_coverage_ok && f.selection_fraction_ok &&
                     f.fractional_sigma_a_ok && f.trailing_gap_ok;
  return f;
}

std::array<std::uint8_t, 6> solved_dispositions(const fit::ParamLayout& layout) {
  using orbits::ParameterIdentity;
  using orbits::ParameterKind;
  // Both counts bound the loops below over the layout's arrays, so they are checked before either
  // array is read.
  if (layout.n_considered > fit::kMaxParameterColumns || layout.n_thrust_slots > fit::kMaxThrustSegments) {
    fault("solved_dispositions: the layout holds more entries than a solve can");
  }
  const auto considers = [&layout](const ParameterIdentity& id) {
    for (std::size_t t = 0; t < layout.n_considered; ++t) {
      if (layout.considered[t].identity == id) return true;
    }
    return false;
  };
  std::array<std::uint8_t, 6> d{};
  // For these three groups a solved slot takes precedence over a considered entry. The Marsden
  // group counts as considered when marsden(0) is.
  d[0] = layout.marsden_slot ? 1 : considers(ParameterIdentity::marsden(0)) ? 2 : 0;
  d[1] = layout.dt_slot ? 1 : considers(ParameterIdentity::dt()) ? 2 : 0;
  d[2] = layout.amrat_slot ? 1 : considers(ParameterIdentity::amrat()) ? 2 : 0;
  for (std::size_t k = 0; k < layout.n_thrust_slots; ++k) {
    const std::uint64_t s = layout.thrust_slots[k].segment;
    // Segments 0 to 2 map to entries 3 to 5; a larger index would write past the end of the array.
    if (s > 2) fault("solved_dispositions: a thrust segment index above 2");
    d[3 + s] = 1;
  }
  // Must follow the loop over solved slots, because a considered segment replaces the 1 written
  // there with a 2. The other kinds were settled above and are skipped.
  for (std::size_t t = 0; t < layout.n_considered; ++t) {
    const ParameterIdentity& id = layout.considered[t].identity;
    if (id.kind() != ParameterKind::Thrust) continue;
    if (id.segment() > 2) fault("solved_dispositions: a thrust segment index above 2");
    d[3 + id.segment()] = 2;
  }
  return d;
}

}  // namespace korvanis::od
