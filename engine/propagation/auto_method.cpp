/*
 * Decides how much uncertainty work an orbit needs, and whether its initial state coincides with a
 * perturber or lies inside a body. For the first, impacts are tested against a limit, and in the
 * regime analysis each close-approach window gets one metric, which sets both the row tags and the
 * events added to the caller's records. For the second, a search of the perturber tree yields an
 * overlap, from which an event record and rows read from the kernels can be made. No state is kept
 * between calls.
 */
#include "propagation/auto_method.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "forces/perturber_states.h"
#include "text/format.h"

namespace korvanis::propagation {

// The threshold is a percentage and ip_linear a fraction: 0.01 becomes a limit of 1e-4. Without
// impacts the answer is false.
bool auto_needs_second_pass(std::span<const events::PossibleImpact> impacts, const Auto& method) {
  const double limit = method.threshold_ip_skip / 100.0;
  for (const auto& ip : impacts)
    if (ip.ip_linear > limit) return true;
  return false;
}

// Two impacts in the window with nonlinearity 0.2 and 0.6 and probabilities 0.03 and 0.01 give
// (0.006 + 0.006) / 0.04 = 0.3.
double window_metric(const CloseApproachInterval& window, std::span<const events::PossibleImpact> impacts) {
  double weighted = 0.0, weights = 0.0;
  for (const auto& ip : impacts) {
    if (!(ip.body == window.body)) continue;
    const double t = ip.t_ca.mjd;
    // Both ends belong to the window. The negated form also drops an impact whose time is NaN.
    if (!(t >= window.start_tdb && t <= window.end_tdb)) continue;
    const double w = ip.nonlinearity.value_or(0.0);
    // This discards any sums gathered so far, so the order of the impacts matters when several
    // have ip_agm.
    if (ip.ip_agm) return w;
    // The floor keeps the weights positive, so impacts of zero probability still give a plain mean
    // instead of 0 / 0. fmax also turns a NaN probability into the floor.
    const double s = std::fmax(ip.ip_second_order.value_or(ip.ip_linear), 1e-30);
    weighted += w * s;
    weights += s;
  }
  return weights > 0.0 ? weighted / weights : 0.0;
}

// A metric equal to a threshold falls in the higher class.
std::uint8_t window_regime(double metric, const Auto& method) {
  if (metric < method.threshold_first) return 0;
  if (metric < method.threshold_mixture) return 1;
  return 3;
}

std::vector<std::uint8_t> auto_regime_analysis(std::vector<PropagationRecord>& records,
                                               std::span<const events::PossibleImpact> impacts,
                                               std::span<const EpochOutputRow> rows, const Auto& method,
                                               const std::string& orbit_id,
                                               const std::optional<std::string>& object_id) {
  sort_event_records(records);
  // The loop that adds events still reads these windows while `records` grows, so the intervals
  // must not refer into it.
  const auto windows = pair_close_approach_intervals(records);
  // Ranks: 0 < 1 < 2 < 3 < 4 = 5.
  const auto rank = [](std::uint8_t tag) { return tag >= 5 ? 4 : tag; };
  std::vector<std::uint8_t> tags(rows.size(), 0);
  std::vector<double> metrics;
  for (const auto& w : windows) metrics.push_back(window_metric(w, impacts));
  // A row in several windows takes the highest class, whatever their order. With class 1 on [10,
  // 20] and class 3 on [15, 25], a row at 12 gets 1 and one at 17 gets 3; a row outside both stays
  // 0.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const double t = rows[r].state.epoch.mjd;
    for (std::size_t k = 0; k < windows.size(); ++k) {
      if (!(t >= windows[k].start_tdb && t <= windows[k].end_tdb)) continue;
      const std::uint8_t regime = window_regime(metrics[k], method);
      if (rank(regime) > rank(tags[r])) tags[r] = regime;
    }
  }
  for (std::size_t k = 0; k < windows.size(); ++k) {
    const double m = metrics[k];
    // A NaN metric is not below the threshold, so it goes on to class 3 and gets events, in step
    // with the row tags.
    if (m < method.threshold_first) continue;
    const std::uint8_t regime = window_regime(m, method);
    // The pair brackets the metric: the threshold that was reached and the next one up, which is
    // infinite for the mixture class.
    const double crossed = regime == 1 ? method.threshold_first : method.threshold_mixture;
    const double next = regime == 1 ? method.threshold_mixture : std::numeric_limits<double>::infinity();
    // Each window gets its own pair, from 0 at the start and back to 0 at the end, even where
    // windows overlap. The events therefore describe windows one by one, not the sequence of row
    // tags.
    for (const auto& [t, from, to] : {std::tuple{windows[k].start_tdb, std::uint8_t{0}, regime},
                                      std::tuple{windows[k].end_tdb, regime, std::uint8_t{0}}}) {
      integrators::CovarianceRegimeChangeRecord e;
      e.previous_kind = from;
      e.resolved_kind = to;
      e.orbit_id = orbit_id;
      e.object_id = object_id;
      e.epoch = time::Epoch::tdb(t);
      e.kappa = m;
      e.threshold_below = crossed;
      e.threshold_above = next;
      records.emplace_back(std::move(e));
    }
  }
  sort_event_records(records);
  return tags;
}

namespace {

// Depth-first search: a node is tested before its satellites, and those before the next node, so
// the first match wins even if a later body is closer. `out` is written only on a match.
const forces::PerturberNode* first_overlap(const forces::DynamicalSystem& system,
                                           const std::vector<forces::PerturberNode>& nodes,
                                           const std::array<double, 6>& y, double t0, EphemerisOverlap& out) {
  for (const forces::PerturberNode& node : nodes) {
    if (const auto s = forces::body_state_ssb_spk(system, node.origin, t0)) {
      double dr = 0.0, dv = 0.0;
      for (int i = 0; i < 3; ++i) {
        dr += (y[i] - s->position[i]) * (y[i] - s->position[i]);
        dv += (y[3 + i] - s->velocity[i]) * (y[3 + i] - s->velocity[i]);
      }
      dr = std::sqrt(dr), dv = std::sqrt(dv);
      // Both limits must hold: a state passing close to a body at a different velocity is not that
      // body.
      if (dr < kOverlapPositionAu && dv < kOverlapVelocityAuDay) {
        out = {node.origin, node.name, dr, dv};
        return &node;
      }
    }
    // Reached also when the kernels gave no state for the node itself, so its satellites are still
    // tried.
    if (const auto* hit = first_overlap(system, node.satellites, y, t0, out)) return hit;
  }
  return nullptr;
}

}  // namespace

std::optional<EphemerisOverlap> find_ephemeris_overlap(const forces::DynamicalSystem& system,
                                                       const std::array<double, 6>& state_ssb, double t0) {
  EphemerisOverlap out;
  if (!first_overlap(system, system.perturbers, state_ssb, t0, out)) return std::nullopt;
  return out;
}

std::optional<EnclosingBody> find_enclosing_body(const forces::DynamicalSystem& system,
                                                 std::span<const forces::EncounterBody> bodies,
                                                 std::span<const coords::Origin> excluded,
                                                 const std::array<double, 6>& state_ssb, double t0) {
  for (const forces::EncounterBody& body : bodies) {
    // The negated comparison rejects a NaN radius along with zero and negative ones.
    if (!body.radius || !(*body.radius > 0.0)) continue;
    // Below the polar radius of an ellipsoid is below its surface everywhere.
    const double radius = body.polar_radius ? std::fmin(*body.radius, *body.polar_radius) : *body.radius;
    if (std::any_of(excluded.begin(), excluded.end(),
                    [&](const coords::Origin& o) { return forces::origins_match(o, body.origin); })) {
      continue;
    }
    const auto s = forces::body_state_ssb_spk(system, body.origin, t0);
    if (!s) continue;
    double dr = 0.0;
    for (int i = 0; i < 3; ++i) dr += (state_ssb[i] - s->position[i]) * (state_ssb[i] - s->position[i]);
    dr = std::sqrt(dr);
    // The smaller radius makes the test strict: a state between the polar and the larger radius is
    // not reported. The first match in list order is returned, not the deepest.
    if (dr < radius) return EnclosingBody{body.name, dr, radius};
  }
  return std::nullopt;
}

// t0 should be the epoch given to find_ephemeris_overlap, since the distance and speed were
// measured there.
PropagationRecord ephemeris_overlap_record(const EphemerisOverlap& overlap, const std::string& orbit_id,
                                           const std::optional<std::string>& object_id, double t0) {
  integrators::EphemerisOverlapRecord r;
  r.orbit_id = orbit_id;
  r.body_name = overlap.name;
  r.object_id = object_id;
  r.epoch = time::Epoch::tdb(t0);
  r.body = overlap.body;
  r.distance_au = overlap.distance_au;
  r.relative_speed = overlap.relative_speed;
  return r;
}

std::expected<KernelAnswer, std::string> answer_from_kernels(const forces::DynamicalSystem& system,
                                                             const EphemerisOverlap& overlap,
                                                             std::span<const double> epochs_tdb,
                                                             const std::string& orbit_id, coords::Frame frame) {
  KernelAnswer out;
  for (const double t : epochs_tdb) {
    const auto s = forces::body_state_ssb_spk(system, overlap.body, t);
    // One epoch without a state fails the whole answer, and the rows already built are dropped.
    if (!s) {
      return std::unexpected(text::fill("ephemeris overlap with {}: the kernels give no state of it at MJD TDB {}",
                                        overlap.name, text::plain(t)));
    }
    EpochOutputRow row;
    row.orbit_id = orbit_id;
    row.state.epoch = time::Epoch::tdb(t);
    // The frame is only a label here: position and velocity are copied without rotation, so it
    // must name the axes in which the kernel states are given.
    row.state.frame = frame;
    for (int i = 0; i < 3; ++i) {
      row.state.elements[i] = s->position[i];
      row.state.elements[3 + i] = s->velocity[i];
    }
    out.rows.push_back(std::move(row));
    // Pushed together with the row, so that entry i of the chain belongs to row i.
    out.chain.push_epoch_nominal(t);
  }
  return out;
}

}  // namespace korvanis::propagation
