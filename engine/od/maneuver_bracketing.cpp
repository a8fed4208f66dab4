/*
 * Decides before a fit which solved thrust triples the data can constrain, and separately writes
 * out the names of a layout's considered parameters. The check spans an interval over the orbit
 * epoch and the observations and compares burn windows with it; a miss either ends the check with
 * an error or, if allowed, sets three flags and goes on.
 */
#include "od/maneuver_bracketing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

// Flags the three solved columns of thrust triple k.
void flag_thrust_triple(UnidentifiableMask& mask, const fit::ParamLayout& layout, std::size_t k) {
  // Columns 0 to 5 are the state and have no flag, so column 6 lands at index 0 and column 16 at
  // index 10.
  for (const std::uint64_t column : layout.thrust_slots[k].columns) mask[column - 6] = true;
}

}  // namespace

std::expected<UnidentifiableMask, fit::DetermineError> check_maneuver_bracketing(
    const fit::ParamLayout& layout, const orbits::Orbits& orbit, std::span<const double> epochs_mjd_tdb,
    bool allow_unbracketed_maneuvers) {
  using D = fit::DetermineError;
  UnidentifiableMask mask{};
  const std::size_t n_triples = static_cast<std::size_t>(layout.n_thrust_slots);
  // With no solved triple the orbit needs neither a thrust block nor a finite epoch, so this comes
  // first.
  if (n_triples == 0) return mask;
  if (orbit.empty() || !orbit.thrust()[0]) return std::unexpected(D::ThrustParamsMissing{});
  const double orbit_epoch = orbit.coordinates()[0].t.mjd_tdb();
  // A NaN epoch would seed both ends of the interval, and no later comparison could replace it.
  if (!std::isfinite(orbit_epoch)) return std::unexpected(D::NotSingleOrbit{});
  const std::vector<orbits::ThrustArc>& arcs = orbit.thrust()[0]->arcs;

  // Without observations no window counts as bracketed, even one that holds the orbit epoch. The
  // error names segment 0, with NaN ends when no segment is declared.
  if (epochs_mjd_tdb.empty()) {
    if (allow_unbracketed_maneuvers) {
      for (std::size_t k = 0; k < n_triples; ++k) flag_thrust_triple(mask, layout, k);
      return mask;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double start = arcs.empty() ? nan : arcs[0].start_mjd_tdb;
    const double end = arcs.empty() ? nan : arcs[0].end_mjd_tdb;
    return std::unexpected(D::ManeuverNotBracketed{0, start, end});
  }

  // The arc the fit sees spans the orbit epoch and every observation; the
  // comparisons skip NaN epochs.
  double arc_start = orbit_epoch;
  double arc_end = orbit_epoch;
  for (const double t : epochs_mjd_tdb) {
    if (t < arc_start) arc_start = t;
    if (t > arc_end) arc_end = t;
  }
  const std::size_t n_checked = std::min(n_triples, arcs.size());
  // Closed intervals overlap when each starts no later than the other ends. For orbit epoch 100
  // and observations from 110 to 150 the interval is 100 to 150: a window from 90 to 100 passes,
  // one from 151 to 152 does not.
  for (std::size_t k = 0; k < n_checked; ++k) {
    // A NaN window end fails both comparisons: unbracketed.
    const bool bracketed = arcs[k].start_mjd_tdb <= arc_end && arcs[k].end_mjd_tdb >= arc_start;
    if (bracketed) continue;
    if (!allow_unbracketed_maneuvers) {
      return std::unexpected(D::ManeuverNotBracketed{k, arcs[k].start_mjd_tdb, arcs[k].end_mjd_tdb});
    }
    flag_thrust_triple(mask, layout, k);
  }
  return mask;
}

std::string considered_axes_text(const fit::ParamLayout& layout) {
  // Checked first, so the loop reads no entry past the limit.
  if (layout.n_considered > fit::kMaxParameterColumns) {
    fault(text::fill("considered_axes_text: {} considered entries, at most {}", text::integer(layout.n_considered),
                     text::integer(fit::kMaxParameterColumns)));
  }
  std::string out;
  for (std::size_t i = 0; i < layout.n_considered; ++i) {
    if (i > 0) out += ", ";
    out += orbits::fmt_parameter_identity(layout.considered[i].identity);
  }
  return out;
}

}  // namespace korvanis::od
