/*
 * Helpers for a determination: deciding from the first orbit row whether the object is held by the
 * Earth, walking observation indices for an arc, and choosing the epoch at which a covariance is
 * delivered. The functions hold no state; the index walks advance a cursor the caller owns, so
 * successive calls continue where the last one stopped. Epochs travel as plain MJD TDB doubles in
 * observation order, so an index into them is also an index into the observations. Unusable data
 * comes back as false, none or NaN, while a broken calling rule raises a fault.
 */
#include "od/helpers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "coords/origin_shift.h"
#include "coords/od_transform.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

bool is_earth_bound(const orbits::Orbits& orbit, const kernels::SPKSet& spk, const kernels::GmTable& gm_table) {
  if (orbit.empty()) fault("is_earth_bound: the orbit table has no rows");
  coords::Coordinate row = orbit.coordinates()[0];
  // The test needs the state alone, so both covariances are dropped from this local copy before
  // the transform.
  row.covariance.reset();
  row.extended_covariance.reset();
  if (row.representation != coords::Representation::Cartesian) {
    auto cart = coords::transform_orbit_row(row, coords::Representation::Cartesian, row.frame, row.origin, gm_table);
    if (!cart) return false;
    row = std::move(*cart);
  }
  const coords::Origin ssb = coords::Origin::SolarSystemBarycenter;
  std::array<double, 6> s = row.elements;
  // Object, Earth and Sun must share one centre and one frame before they are subtracted. The
  // shift is the state of the row's origin about the barycentre, so adding it re-centres the
  // object.
  if (!(row.origin == ssb)) {
    auto shift = coords::transform_state_origin(spk, row.origin, ssb, row.t, row.frame);
    if (!shift) return false;
    for (std::size_t i = 0; i < 6; ++i) s[i] += shift->state[i];
  }
  const double t = row.t.mjd_tdb();
  const auto gm_e = gm_table.get(399);
  const auto gm_s = gm_table.get(10);
  if (!gm_e || !gm_s) return false;
  const time::Epoch at = time::Epoch::tdb(t);
  auto earth = coords::transform_state_origin(spk, coords::Origin::Earth, ssb, at, row.frame);
  if (!earth) return false;
  auto sun = coords::transform_state_origin(spk, coords::Origin::Sun, ssb, at, row.frame);
  if (!sun) return false;
  const auto& e = earth->state;
  const auto& su = sun->state;
  const double d_es = std::hypot(e[0] - su[0], e[1] - su[1], e[2] - su[2]);
  // The Earth has about 1/333000 of the Sun's GM, so the cube root is near 0.01 and the limit is
  // about 0.03 AU at a distance of 1 AU.
  const double hill = 3.0 * d_es * std::cbrt(*gm_e / (3.0 * *gm_s));
  const double r = std::hypot(s[0] - e[0], s[1] - e[1], s[2] - e[2]);
  // Negated so that a NaN distance also answers false.
  if (!(r < hill)) return false;
  const double dvx = s[3] - e[3], dvy = s[4] - e[4], dvz = s[5] - e[5];
  const double v2 = dvx * dvx + dvy * dvy + dvz * dvz;
  return *gm_e / r > 0.5 * v2;
}

std::optional<std::pair<coords::CartesianCoordinates<double>, std::array<double, 36>>> stalled_state_of(
    const fit::DetermineError& error) {
  const auto* nc = std::get_if<fit::DetermineError::NotConverged>(&error.kind);
  // A fit can fail to converge without leaving a stalled state, so both are tested before the
  // values are copied out.
  if (!nc || !nc->stalled) return std::nullopt;
  return std::pair((*nc->stalled)->state, (*nc->stalled)->state_cov);
}

OdFailure origin_failure_as_od_failure(const coords::BodyStateError& error) {
  // Classification reads the rendered text, so changing the wording of the error can change its
  // class.
  return OdFailure::DifferentialCorrection{fit::classify_coverage_failure(error.to_string())};
}

namespace {

template <class Accept>
std::optional<std::size_t> next_index(std::size_t* cursor, std::size_t end, std::span<const double> epochs,
                                      const std::unordered_set<std::size_t>& skip, Accept accept) {
  while (*cursor < end) {
    // The cursor advances before any test, so a skipped, rejected or returned index is not offered
    // again. With epochs 1, 2, 3, 4, cursor 0, bound 2 and index 2 in `skip`, the later walk
    // returns 3 and leaves the cursor at 4.
    const std::size_t i = (*cursor)++;
    if (i >= epochs.size()) fault("arc selection: an observation index beyond the observation list");
    if (skip.contains(i)) continue;
    if (accept(epochs[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> next_index_after(std::size_t* cursor, std::size_t end, std::span<const double> epochs_tdb,
                                            const std::unordered_set<std::size_t>& skip, double bound) {
  // A NaN epoch compares false and is passed over, here and in the earlier walk.
  return next_index(cursor, end, epochs_tdb, skip, [bound](double t) { return t > bound; });
}

std::optional<std::size_t> next_index_before(std::size_t* cursor, std::size_t end, std::span<const double> epochs_tdb,
                                             const std::unordered_set<std::size_t>& skip, double bound) {
  return next_index(cursor, end, epochs_tdb, skip, [bound](double t) { return t < bound; });
}

std::pair<double, double> finite_epoch_bounds(std::span<const double> epochs) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const double t : epochs) {
    if (!std::isfinite(t)) continue;
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  // The limits stay crossed only when no epoch was finite; a single finite epoch becomes both
  // ends.
  if (lo > hi) return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  return {lo, hi};
}

std::vector<double> observation_epochs_tdb(std::span<const observations::WorkingObservation> observations) {
  std::vector<double> out;
  out.reserve(observations.size());
  for (const auto& o : observations) out.push_back(o.epoch.mjd_tdb());
  return out;
}

std::string optional_real_text(std::optional<double> value) {
  return value ? text::fixed(*value, 2) : std::string("n/a");
}

std::optional<double> covariance_gate(std::span<const GateRecord> records, std::string_view orbit_id,
                                      std::span<const double> epochs_tdb) {
  if (epochs_tdb.empty()) return std::nullopt;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (double x : epochs_tdb) {
    // If all epochs are NaN, `lo` stays above `hi`, the one piece holds nothing and the result is
    // none.
    if (std::isnan(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  std::vector<double> breaks;
  breaks.reserve(4);
  for (const GateRecord& r : records) {
    using K = GateRecord::Kind;
    const bool gating = r.kind == K::PeriapsisPassage || r.kind == K::CloseApproachStart ||
                        r.kind == K::CloseApproachEnd || r.kind == K::NonlinearityThreshold;
    if (!gating || r.orbit_id != orbit_id) continue;
    const double t = r.epoch.mjd_tdb();
    // A break on an end of the span would only add a piece of zero width.
    if (lo < t && t < hi) breaks.push_back(t);
  }
  std::stable_sort(breaks.begin(), breaks.end());
  std::vector<double> bounds;
  bounds.push_back(lo);
  bounds.insert(bounds.end(), breaks.begin(), breaks.end());
  bounds.push_back(hi);
  std::optional<double> gated;
  std::size_t best = 0;
  for (std::size_t p = 0; p + 1 < bounds.size(); ++p) {
    const double a = bounds[p], b = bounds[p + 1];
    std::size_t count = 0;
    double smallest = std::numeric_limits<double>::infinity(), largest = -smallest;
    for (double x : epochs_tdb) {
      // Both ends are included, so an observation exactly on a break counts in both pieces, and a
      // span of one epoch still holds its observations. For epochs 0, 1, 2, 10 and a break at 5
      // the pieces hold three and one, and the gate is (0 + 2) / 2 = 1.
      if (a <= x && x <= b) {
        ++count;
        smallest = std::min(smallest, x);
        largest = std::max(largest, x);
      }
    }
    if (count > 0 && (!gated || count > best)) {
      best = count;
      gated = (smallest + largest) / 2.0;
    }
  }
  return gated;
}

}  // namespace korvanis::od
