/*
 * Decides from event records when a propagation may end early. A StopState is carried through
 * successive calls: the two finders store the first match in it, and stop_reached_in_leg then
 * tells whether that stop belongs to the forward or the backward leg. With a covariance, the match
 * alone does not finish the search, which goes on until the close approach at the same body ends.
 * Once done is set, the finders change nothing more. A separate mirrored search reports backward
 * events that did not stop the run.
 */
#include "propagation/stop.h"

#include <cmath>

namespace korvanis::propagation {

using namespace integrators;  // the record kinds

StopState StopState::start(const StopCondition& condition, double start_epoch_tdb, bool has_covariance) {
  StopState s;
  s.condition = condition;
  s.start_epoch_tdb = start_epoch_tdb;
  s.defer_to_encounter_end = has_covariance;
  return s;
}

namespace {
bool kind_matches(StopEvent event, const PropagationRecord& record) {
  switch (event) {
    case StopEvent::Impact:
      return std::holds_alternative<ImpactRecord>(record);
    case StopEvent::AtmosphericEntry:
      return std::holds_alternative<AtmosphericEntryRecord>(record);
    case StopEvent::Periapsis:
      return std::holds_alternative<PeriapsisRecord>(record);
    case StopEvent::CloseApproachStart:
      return std::holds_alternative<CloseApproachStartRecord>(record);
    case StopEvent::CloseApproachEnd:
      return std::holds_alternative<CloseApproachEndRecord>(record);
  }
  return false;
}

// The bound is strict: an event exactly at the threshold does not match.
bool after_threshold(const StopCondition& condition, double epoch_tdb) {
  return !condition.after_epoch || epoch_tdb > condition.after_epoch->mjd_tdb();
}

bool ends_encounter_of(const PropagationRecord& record, const std::optional<coords::Origin>& body) {
  const auto* end = std::get_if<CloseApproachEndRecord>(&record);
  return end != nullptr && body && end->body == *body;
}
}  // namespace

std::optional<PropagationRecord> stop_event_matches(const StopCondition& condition, const PropagationRecord& record) {
  if (!kind_matches(condition.event, record)) return std::nullopt;
  if (condition.body && record_body(record) != condition.body) return std::nullopt;
  if (!after_threshold(condition, record_epoch_tdb(record))) return std::nullopt;
  return record;
}

// Records must arrive in the order they are to be judged, since the first match wins. In the
// deferred case an impact in one call may be completed by a CloseApproachEndRecord in a later one.
// Further matches in between do not replace the stored record.
void find_stop_event_in_records(StopState& state, std::span<const PropagationRecord> records) {
  if (state.done || records.empty()) return;
  if (state.found) {
    for (const PropagationRecord& r : records)
      if (ends_encounter_of(r, state.found_body)) {
        state.done = true;
        return;
      }
    return;
  }
  for (const PropagationRecord& r : records) {
    if (!state.found) {
      auto match = stop_event_matches(state.condition, r);
      if (!match) continue;
      // A CloseApproachEnd condition is itself the end of the encounter, so there is nothing to
      // wait for even with a covariance.
      if (state.condition.event == StopEvent::CloseApproachEnd || !state.defer_to_encounter_end) {
        state.stop_record = std::move(match);
        state.done = true;
        return;
      }
      state.found = true;
      state.found_body = record_body(r);
      state.stop_record = std::move(match);
    } else if (ends_encounter_of(r, state.found_body)) {
      state.done = true;
      return;
    }
  }
}

// Turns a periapsis below the surface into an impact: a radius of 6378 km and a distance of 6000
// km match, equal values do not. A body without a known radius is skipped. In the deferred case
// this sets only found, and find_stop_event_in_records must see the encounter end before the state
// is done.
void find_stop_event_in_events(StopState& state, std::span<const PropagationRecord> periapses) {
  if (state.done || state.condition.event != StopEvent::Impact || periapses.empty()) return;
  for (const PropagationRecord& r : periapses) {
    const auto* p = std::get_if<PeriapsisRecord>(&r);
    if (p == nullptr) continue;
    if (!(p->body_radius_km && *p->body_radius_km > p->distance_km)) continue;
    if (state.condition.body && p->body != *state.condition.body) continue;
    if (!after_threshold(state.condition, p->epoch.mjd_tdb())) continue;
    ImpactRecord impact;
    impact.orbit_id = p->orbit_id;
    impact.body_name = p->body_name;
    impact.object_id = p->object_id;
    impact.epoch = p->epoch;
    impact.body = p->body;
    impact.relative_position = p->relative_position;
    impact.relative_velocity = p->relative_velocity;
    if (state.defer_to_encounter_end) {
      if (state.found) continue;
      state.found = true;
      state.found_body = p->body;
      state.stop_record = PropagationRecord(std::move(impact));
      continue;
    }
    state.stop_record = PropagationRecord(std::move(impact));
    state.done = true;
    return;
  }
}

// A stop at the start epoch counts as forward. With a start of 60000, a stop at 60000 or later
// belongs to the forward leg and one at 59999 to the backward leg. A finished state without a
// record stops either leg.
bool stop_reached_in_leg(const StopState& state, bool backward) {
  if (!state.done) return false;
  if (!state.stop_record) return true;
  const double e = record_epoch_tdb(*state.stop_record);
  return backward ? !(e >= state.start_epoch_tdb) : e >= state.start_epoch_tdb;
}

bool stop_reached_before_start(const StopState& state) { return stop_reached_in_leg(state, true); }

// The cursor moves past each record examined, so repeated calls yield successive matches. The
// condition is tested on the time-mirrored record, but the original is returned, with its own
// epoch.
std::optional<PropagationRecord> find_mirrored_stop_event(std::span<const PropagationRecord> records,
                                                          std::size_t& cursor, const StopState& state) {
  while (cursor < records.size()) {
    const PropagationRecord& r = records[cursor++];
    if (!(record_epoch_tdb(r) < state.start_epoch_tdb)) continue;
    if (stop_event_matches(state.condition, time_mirror_record(r))) return r;
  }
  return std::nullopt;
}

std::vector<PropagationWarning> collect_backward_trigger_warnings(std::span<const PropagationRecord> records,
                                                                  const std::string& orbit_id,
                                                                  const StopState& state) {
  const double applied = state.stop_record ? record_epoch_tdb(*state.stop_record) : NAN;
  std::vector<PropagationWarning> out;
  // Warnings arise only when the search is done and the applied stop is not before the start. With
  // a start of 60000 and a stop at 60005, a matching event at 59990 gives one warning with both
  // epochs. Without a stored record the applied epoch is NaN.
  if (!state.done || !(!state.stop_record || applied >= state.start_epoch_tdb)) return out;
  std::size_t cursor = 0;
  while (auto match = find_mirrored_stop_event(records, cursor, state)) {
    out.push_back(PropagationWarning::BackwardTriggerNotApplied{orbit_id, state.condition.event,
                                                                record_epoch_tdb(*match), applied});
  }
  return out;
}

}  // namespace korvanis::propagation
