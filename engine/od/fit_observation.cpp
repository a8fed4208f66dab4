/*
 * Builds the placeholder row of an unused observation, orders rows by epoch, and reduces a row
 * list to statistics and warning texts. The functions hold no common state and meet only in the
 * row: the reason that the placeholder stores is what the warnings are later grouped by. The
 * statistics read selected rows only, and NaN stands for a value that has no data behind it.
 */
#include "od/fit_observation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

FitObservation FitObservation::excluded(const observations::WorkingObservation& observation,
                                        const std::optional<std::string>& ast_cat, fit::RejectionReason reason) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  FitObservation row;
  row.obs_id = observation.obs_id;
  row.obs_code = observation.stn;
  // Other kinds of observation leave ast_cat empty, whatever the caller passed.
  if (observation.is_optical()) row.ast_cat = ast_cat;
  row.epoch_mjd_tdb = observation.epoch.mjd_tdb();
  row.selected = false;
  row.ra_residual_arcsec = kNaN;
  row.dec_residual_arcsec = kNaN;
  row.chi2 = kNaN;
  // This count never reaches the totals of compute_fit_statistics, because the row is unselected
  // and its chi-square is not finite.
  row.dof = 2;
  row.probability = kNaN;
  row.rejection = fit::RejectionDecision{std::nullopt, std::nullopt, std::move(reason), kNaN, kNaN, false};
  return row;
}

void sort_fit_observations_by_epoch(std::vector<FitObservation>& rows) {
  // A NaN compares false with every epoch, which breaks the ordering that std::stable_sort
  // requires, so the whole list is checked before any row moves.
  for (const FitObservation& r : rows) {
    if (std::isnan(r.epoch_mjd_tdb)) fault("fit rows sort by epoch: a row has a NaN epoch");
  }
  std::stable_sort(rows.begin(), rows.end(), [](const FitObservation& a, const FitObservation& b) {
    return a.epoch_mjd_tdb < b.epoch_mjd_tdb;
  });
}

namespace {

struct AxisStats {
  double mean, rms, std, weighted_rms;
};

// One axis over the selected rows whose residual on it is finite.
template <class Residual, class Variance>
AxisStats axis_stats(const std::vector<const FitObservation*>& rows, Residual residual, Variance variance) {
  // Two passes are needed, since the deviations can only be summed once the mean is known. n
  // counts finite residuals and k those that also have a positive variance, so the weighted RMS
  // can be NaN while the plain one is defined.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0, sum_sq = 0.0, w_sum = 0.0;
  std::uint64_t n = 0, k = 0;
  for (const FitObservation* r : rows) {
    const double x = residual(*r);
    if (!std::isfinite(x)) continue;
    ++n;
    sum += x;
    sum_sq += x * x;
    if (r->residual_covariance) {
      const double v = variance(*r->residual_covariance);
      // The test is false for zero, negative and NaN variances alike, which keeps all of them out
      // of the division.
      if (v > 0.0) {
        w_sum += x * x / v;
        ++k;
      }
    }
  }
  if (n == 0) return {kNaN, kNaN, kNaN, kNaN};
  const double mean = sum / static_cast<double>(n);
  double dev = 0.0;
  for (const FitObservation* r : rows) {
    const double x = residual(*r);
    if (std::isfinite(x)) dev += (x - mean) * (x - mean);
  }
  // Residuals 1 and 3 give mean 2, RMS sqrt(10/2) = 2.236 and standard deviation sqrt(2/1) =
  // 1.414; with variances 1 and 9 the weighted RMS is sqrt((1 + 1)/2) = 1. A single residual has
  // no standard deviation, as n - 1 would be zero.
  return {mean, std::sqrt(sum_sq / static_cast<double>(n)),
          n > 1 ? std::sqrt(dev / static_cast<double>(n - 1)) : kNaN,
          k > 0 ? std::sqrt(w_sum / static_cast<double>(k)) : kNaN};
}

}  // namespace

FitStatistics compute_fit_statistics(std::span<const FitObservation> rows, std::uint64_t n_solved) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  FitStatistics s;
  s.num_obs = rows.size();
  std::vector<const FitObservation*> work;
  for (const FitObservation& r : rows) {
    if (r.selected) work.push_back(&r);
  }
  s.num_selected = work.size();
  s.num_rejected = s.num_obs - s.num_selected;

  // Negative zero is the exact identity of floating-point addition, so an empty sum keeps the
  // default value of the field.
  double chi2 = -0.0;
  std::uint64_t measured = 0;
  for (const FitObservation* r : work) {
    if (std::isfinite(r->chi2)) {
      chi2 += r->chi2;
      measured += r->dof;
    }
  }
  s.chi2 = chi2;
  // The counts are unsigned, so the comparison prevents a wrap below zero. Five two-component rows
  // and 6 solved parameters leave 10 - 6 = 4; three such rows leave 0, and the reduced chi-square
  // is then NaN.
  s.dof = measured > n_solved ? measured - n_solved : 0;
  s.reduced_chi2 = s.dof > 0 ? chi2 / static_cast<double>(s.dof) : kNaN;

  const auto ra = axis_stats(
      work, [](const FitObservation& r) { return r.ra_residual_arcsec; },
      [](const std::array<double, 4>& c) { return c[0]; });
  const auto dec = axis_stats(
      work, [](const FitObservation& r) { return r.dec_residual_arcsec; },
      [](const std::array<double, 4>& c) { return c[3]; });
  s.mean_ra = ra.mean;
  s.rms_ra = ra.rms;
  s.std_ra = ra.std;
  s.weighted_rms_ra = ra.weighted_rms;
  s.mean_dec = dec.mean;
  s.rms_dec = dec.rms;
  s.std_dec = dec.std;
  s.weighted_rms_dec = dec.weighted_rms;

  // Each finite component is a sample of its own, so a row with residuals 3 and 4 gives sqrt(25/2)
  // = 3.54 and not the length 5. A row finite on one axis only still contributes that axis.
  double sum_sq = 0.0, w_sum = 0.0;
  std::uint64_t n = 0, k = 0;
  for (const FitObservation* r : work) {
    const double xs[2] = {r->ra_residual_arcsec, r->dec_residual_arcsec};
    for (int axis = 0; axis < 2; ++axis) {
      const double x = xs[axis];
      if (!std::isfinite(x)) continue;
      sum_sq += x * x;
      ++n;
      if (r->residual_covariance) {
        const double v = (*r->residual_covariance)[axis == 0 ? 0 : 3];
        if (v > 0.0) {
          w_sum += x * x / v;
          ++k;
        }
      }
    }
  }
  s.rms_combined = n > 0 ? std::sqrt(sum_sq / static_cast<double>(n)) : kNaN;
  s.weighted_rms_combined = k > 0 ? std::sqrt(w_sum / static_cast<double>(k)) : kNaN;

  // Rows without a track residual are left out of the divisor as well as the sums.
  double at = 0.0, ct = 0.0;
  std::uint64_t t = 0;
  for (const FitObservation* r : work) {
    if (!r->track) continue;
    at += r->track->along_track_arcsec * r->track->along_track_arcsec;
    ct += r->track->cross_track_arcsec * r->track->cross_track_arcsec;
    ++t;
  }
  s.rms_along_track = t > 0 ? std::sqrt(at / static_cast<double>(t)) : kNaN;
  s.rms_cross_track = t > 0 ? std::sqrt(ct / static_cast<double>(t)) : kNaN;
  return s;
}

namespace {

bool sets_aside(fit::RejectionReason::Kind kind) {
  using Kind = fit::RejectionReason::Kind;
  switch (kind) {
    case Kind::UnsupportedObservatory:
    case Kind::SpacecraftKernelMissing:
    case Kind::PerObservationSiteRequired:
    case Kind::ObserverConstructionFailed:
    case Kind::RadarObservationsUnsupported:
    case Kind::OccultationObservationsUnsupported:
      return true;
    // A kind added to the enumeration stays out of the warnings until it is listed above.
    default:
      return false;
  }
}

std::string counted(std::size_t n, std::string_view word) {
  return text::fill("{} {}{}", text::integer(n), word, n == 1 ? "" : "s");
}

}  // namespace

std::vector<std::string> set_aside_warnings(std::span<const FitObservation> rows, std::size_t total) {
  // One warning in the making; stations holds distinct codes, while count includes repeated rows
  // of the same station.
  struct Group {
    fit::RejectionReason::Kind kind;
    std::size_t count = 0;
    std::vector<std::string> stations;
  };
  std::vector<Group> groups;
  for (const FitObservation& row : rows) {
    if (!row.rejection || !sets_aside(row.rejection->reason.kind)) continue;
    auto group = std::ranges::find(groups, row.rejection->reason.kind, &Group::kind);
    // Inserting may reallocate the vector, so the iterator is replaced by the one that insert
    // returns. Appending keeps the order of first appearance.
    if (group == groups.end()) group = groups.insert(groups.end(), Group{row.rejection->reason.kind, 0, {}});
    ++group->count;
    if (std::ranges::find(group->stations, row.obs_code) == group->stations.end()) {
      group->stations.push_back(row.obs_code);
    }
  }
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const Group& g : groups) {
    // With 12 stations and a limit of 10, ten are named and the text ends in "and 2 more".
    const std::size_t listed = std::min(g.stations.size(), kSetAsideStationsListed);
    std::string stations;
    for (std::size_t i = 0; i < listed; ++i) {
      if (i > 0) stations += ", ";
      stations += g.stations[i];
    }
    if (listed < g.stations.size()) {
      stations += text::fill(" and {} more", text::integer(g.stations.size() - listed));
    }
    // The reason is rebuilt from the kind alone because a group can merge rows whose details
    // differ.
    out.push_back(text::fill("{} of {} set aside: {} ({}: {})", text::integer(g.count),
                             counted(total, "observation"), fit::RejectionReason{g.kind, {}}.name(),
                             counted(g.stations.size(), "station"), stations));
  }
  return out;
}

}  // namespace korvanis::od
