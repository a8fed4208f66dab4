/*
 * Replays a determined orbit over the span of its epoch and observations and labels its covariance
 * by what the trajectory meets on the way. The records of that propagation are scanned first, and
 * a close approach or periapsis outranks a nonlinearity crossing. Without either, the propagated
 * states are measured against the encounter zones of the force model, and after that the number of
 * solved parameters decides. The verdict is written to the result once, at the end.
 */
#include "od/covariance_trust.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "coords/body_state.h"
#include "forces/encounter_body.h"
#include "od/propagate_for_od.h"
#include "od/seed_orbit.h"
#include "propagation/records.h"

namespace korvanis::od {

namespace {

using Trust = CovarianceTrust;

// The event distances of a propagation come from the records that carry one.
const integrators::CloseApproachFields* approach_fields(const integrators::PropagationRecord& record) {
  // Both record types convert to the same fields base, so the caller reads body and distance
  // without caring which end of the approach it holds.
  if (const auto* s = std::get_if<integrators::CloseApproachStartRecord>(&record)) return s;
  if (const auto* e = std::get_if<integrators::CloseApproachEndRecord>(&record)) return e;
  return nullptr;
}

// Holds its own copy of the body name, so it does not depend on the record it was taken from.
struct KeptApproach {
  std::string body;
  double epoch = 0.0;
  double distance = 0.0;
};

// NaN takes no part: the other value wins.
double min_ignoring_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double max_ignoring_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

// The flag beside `n` is set only for exactly six solved parameters.
Trust verdict_of(std::variant<Trust::CloseApproach, Trust::HighNonlinearity> event, std::uint32_t n) {
  return Trust{Trust::EncounterIntervenes{n, n == 6, std::move(event)}};
}

}  // namespace

// Every early return leaves `covariance_trust` as the caller passed it in.
void assess_covariance_trust(ODResult& result, std::span<const observations::WorkingObservation> observations,
                             const kernels::EphemerisData& data, const ODConfig& config) {
  if (observations.empty() || result.orbit.coordinates().empty()) return;

  // The span starts from the orbit's epoch, so it covers that epoch even outside the observations:
  // epoch 60100 with observations from 59990 to 60005 gives 59990 to 60100.
  double lo = result.orbit.coordinates()[0].t.mjd_tdb();
  double hi = lo;
  for (const observations::WorkingObservation& o : observations) {
    const double t = o.epoch.mjd_tdb();
    if (std::isnan(t)) continue;
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  const std::uint32_t n =
      result.solved_covariance ? static_cast<std::uint32_t>(result.solved_covariance->width) : 6u;
  const std::string orbit_id = result.orbit.ids().empty() ? std::string() : result.orbit.ids()[0];

  auto system = resolve_od_built_system(config, data);
  if (!system) return;
  auto propagated = propagate_for_od(result.orbit, **system, config, lo, hi);
  if (!propagated) return;
  // Both bounds need the old `lo`, which the next line overwrites.
  const double first = lo;
  lo = min_ignoring_nan(first, hi);
  hi = max_ignoring_nan(first, hi);

  // The records: the closest approach wins (the first of equals), then the
  // earliest nonlinearity crossing.
  std::optional<KeptApproach> approach;
  std::optional<Trust::HighNonlinearity> nonlinear;
  for (const integrators::PropagationRecord& record : propagated->records) {
    if (propagation::record_orbit_id(record) != orbit_id) continue;
    const double t = propagation::record_epoch_slot(record).mjd_tdb();
    if (t < lo || t > hi) continue;
    const std::string* body = nullptr;
    double distance = 0.0;
    if (const auto* fields = approach_fields(record)) {
      body = &fields->body_name;
      distance = fields->distance_au;
    } else if (const auto* periapsis = std::get_if<integrators::PeriapsisRecord>(&record)) {
      body = &periapsis->body_name;
      distance = periapsis->distance_au;
    } else if (const auto* crossing = std::get_if<integrators::NonlinearityThresholdRecord>(&record)) {
      // Kept apart from the approaches, since a crossing has no body or distance to compete with.
      if (!nonlinear || t < nonlinear->epoch_mjd_tdb) nonlinear = Trust::HighNonlinearity{t, crossing->value, crossing->threshold};
      continue;
    } else {
      continue;
    }
    // The strict comparison keeps the earlier record on a tie: distances 0.02, 0.01, 0.01 leave
    // the second.
    if (!approach || distance < approach->distance) approach = KeptApproach{*body, t, distance};
  }

  std::optional<Trust> trust;
  if (approach) {
    trust = verdict_of(Trust::CloseApproach{std::move(approach->body), approach->epoch, approach->distance}, n);
  } else if (nonlinear) {
    trust = verdict_of(*nonlinear, n);
  } else {
    // No event in the records: the ends of the arc against every encounter
    // zone, in each row's own origin and frame.
    const forces::BuiltSystemCore& core = **system;
    std::vector<forces::EncounterBody> bodies;
    for (const forces::PerturberNode& node : core.system.perturbers) {
      forces::collect_encounter_bodies(node, core.system.frame, bodies);
    }
    std::optional<KeptApproach> nearest;
    for (const propagation::EpochState& row : propagated->states) {
      const double t = row.epoch.mjd_tdb();
      const std::int32_t center = row.origin.naif_id();
      for (const forces::EncounterBody& body : bodies) {
        // Asked for relative to the row's own centre, frame and epoch, so that the positions can
        // be subtracted directly.
        const coords::State6 b = coords::body_state(data.spk(), body.origin.naif_id(), center, row.frame, t);
        const double d = std::hypot(row.elements[0] - b[0], row.elements[1] - b[1], row.elements[2] - b[2]);
        // A body counts only inside its own zone: at 0.02 from a body with radius 0.01 and 0.3
        // from one with radius 0.5, the second is kept although it is farther.
        if (d < body.zone_radius && (!nearest || d < nearest->distance)) nearest = KeptApproach{body.name, t, d};
      }
    }
    if (nearest) {
      trust = verdict_of(Trust::CloseApproach{std::move(nearest->body), nearest->epoch, nearest->distance}, n);
    } else if (n <= 6) {
      trust = Trust{Trust::Trusted{n, n == 6}};
    } else {
      trust = Trust{Trust::WeaklyDeterminedHighN{n}};
    }
  }
  result.covariance_trust = std::move(trust);  // releases the previous body name
}

}  // namespace korvanis::od
