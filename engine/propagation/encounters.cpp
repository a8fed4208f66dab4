/*
 * Turns event records and dense caches into sampled encounters, then groups the samples into
 * series. Start and end records are paired into intervals, open ends are filled in, and
 * encounter_entries samples each interval with steps that follow the angular motion, or samples a
 * fixed-cadence window around an approach that no interval covers. Each sample is a state relative
 * to the encounter body, tagged with an encounter number. encounter_series relies on that number
 * and on entry order, since it joins only neighbouring entries with the same orbit, body and
 * number.
 */
#include "propagation/encounters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "coords/origin.h"
#include "coords/transform.h"
#include "integrators/dense_output.h"
#include "propagation/records.h"
#include "propagation/sensitivity.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::propagation {

namespace {

using integrators::PeriapsisRecord;

// The kinds with an encounter meaning: what a window or an interval adds as
// sample epochs and what a series carries.
bool is_encounter_event(const PropagationRecord& record) {
  const auto text = record_event_text(record);
  if (!text) return false;
  static constexpr std::string_view kinds[] = {"close_approach_start", "close_approach_end", "periapsis",
                                               "atmospheric_entry",    "atmospheric_exit",   "impact",
                                               "possible_impact",      "shadow_entry",       "shadow_exit"};
  return std::find(std::begin(kinds), std::end(kinds), *text) != std::end(kinds);
}

// The orbit's records of those kinds with lo <= epoch <= hi, in record order.
std::vector<const PropagationRecord*> events_in_window(std::span<const PropagationRecord> records,
                                                       const std::string& orbit, double lo, double hi) {
  // The result points into the caller's records, so it must not outlive them. Both bounds are
  // inclusive, and a NaN epoch fails the comparison and is left out.
  std::vector<const PropagationRecord*> out;
  for (const auto& r : records) {
    if (record_orbit_id(r) != orbit || !is_encounter_event(r)) continue;
    const double e = record_epoch_tdb(r);
    if (e >= lo && e <= hi) out.push_back(&r);
  }
  return out;
}

std::vector<double> event_epochs_in_window(std::span<const PropagationRecord> records, const std::string& orbit,
                                           double lo, double hi) {
  // Epochs come back ascending with duplicates kept, so two events at one epoch give two sample
  // epochs.
  std::vector<double> out;
  for (const auto* r : events_in_window(records, orbit, lo, hi)) out.push_back(record_epoch_tdb(*r));
  for (double e : out)
    if (std::isnan(e)) fault("an event record without an epoch cannot be ordered");
  std::stable_sort(out.begin(), out.end());
  return out;
}

// Start and end records of one orbit and one body paired with one depth
// counter; a missing start or end is none.
struct PairedInterval {
  // At least one of start and end is set in every interval that pair_records produces;
  // sampling_intervals depends on this when it reads the end of an interval without a start.
  std::string orbit;
  coords::Origin body = coords::Origin::SolarSystemBarycenter;
  std::optional<double> start;
  std::optional<double> end;
};

// Splits the records by orbit and body, sorts each group by epoch, then sweeps it with a depth
// counter so that nested or overlapping pairs merge into their outer interval. Records of other
// kinds or without a body are skipped, and groups keep the order in which they first appear.
std::vector<PairedInterval> pair_records(std::span<const PropagationRecord> records, IntervalRecords kind) {
  struct Item {
    double t;
    bool start;
  };
  struct Group {
    std::string orbit;
    coords::Origin body;
    std::vector<Item> items;
  };
  const bool capture = kind == IntervalRecords::Capture;
  std::vector<Group> groups;
  for (const auto& r : records) {
    const bool is_start = capture ? std::holds_alternative<integrators::CaptureStartRecord>(r)
                                  : std::holds_alternative<integrators::CloseApproachStartRecord>(r);
    const bool is_end = capture ? std::holds_alternative<integrators::CaptureEndRecord>(r)
                                : std::holds_alternative<integrators::CloseApproachEndRecord>(r);
    if (!is_start && !is_end) continue;
    const auto body = record_body(r);
    if (!body) continue;
    const std::string& orbit = record_orbit_id(r);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.orbit == orbit && coords::same_origin(g.body, *body);
    });
    if (it == groups.end()) {
      groups.push_back({orbit, *body, {}});
      it = groups.end() - 1;
    }
    const double t = record_epoch_tdb(r);
    // A NaN would break the strict ordering that the sort below requires.
    if (std::isnan(t)) fault("an encounter record without an epoch cannot be ordered");
    it->items.push_back({t, is_start});
  }
  std::vector<PairedInterval> out;
  for (auto& g : groups) {
    std::stable_sort(g.items.begin(), g.items.end(), [](const Item& a, const Item& b) {
      // At equal epochs a start goes before an end. Starts at 1 and 5 with ends at 5 and 9
      // therefore merge into one interval from 1 to 9 instead of splitting at 5.
      return a.t < b.t || (a.t == b.t && a.start && !b.start);
    });
    // Only the outermost start is remembered. Starts at 1 and 3 with ends at 5 and 8 raise the
    // depth to 2, the end at 5 lowers it to 1, and the end at 8 closes the interval 1 to 8.
    int depth = 0;
    std::optional<double> open;
    for (const Item& item : g.items) {
      if (item.start) {
        if (depth == 0) open = item.t;
        ++depth;
      } else if (depth >= 2) {
        --depth;
      } else {
        // Reached at depth 1, which closes the open interval, and at depth 0, where an end has no
        // start and is recorded with start set to none.
        out.push_back({g.orbit, g.body, open, item.t});
        open.reset();
        depth = 0;
      }
    }
    // Starts left unclosed give one interval without an end, from the outermost of them.
    if (open) out.push_back({g.orbit, g.body, open, std::nullopt});
  }
  return out;
}

// The orbit's earliest output epoch, none without rows.
std::optional<double> first_row_epoch(std::span<const std::string> row_ids, std::span<const EpochState> rows,
                                      const std::string& orbit) {
  // Rows need not be sorted, hence the running minimum. A NaN in the orbit's first row would stay,
  // as no later epoch compares below it, so the caller checks that the result is finite.
  std::optional<double> first;
  for (std::size_t k = 0; k < row_ids.size() && k < rows.size(); ++k) {
    if (row_ids[k] != orbit) continue;
    const double t = rows[k].epoch.mjd_tdb();
    if (!first || t < *first) first = t;
  }
  return first;
}

// The first impact record (record order) of the orbit on the body.
const integrators::ImpactRecord* first_impact(std::span<const PropagationRecord> records, const std::string& orbit,
                                              const coords::Origin& body) {
  for (const auto& r : records) {
    const auto* impact = std::get_if<integrators::ImpactRecord>(&r);
    if (impact && impact->orbit_id == orbit && coords::same_origin(impact->body, body)) return impact;
  }
  return nullptr;
}

}  // namespace

// Rejects a cadence that cannot step forward and a window that would need too many samples. A span
// of 2 days at 0.5 days counts floor(4) + 1 = 5 samples. The negated comparison also refuses a NaN
// count.
std::expected<void, PropagationError> check_encounter_cadence(double cadence, double span) {
  if (!std::isfinite(cadence) || cadence <= 0.0) {
    return std::unexpected(PropagationError::OutputAssembly{
        "", text::fill("dense output cadence {} days is not a positive finite number", text::plain(cadence))});
  }
  const double n = std::floor(span / cadence) + 1.0;
  if (!(n <= static_cast<double>(kMaxEncounterSamples))) {
    return std::unexpected(PropagationError::OutputAssembly{
        "", text::fill("dense output window of {} days at a cadence of {} days needs {} samples, more than the "
                       "limit of {}",
                       text::plain(span), text::plain(cadence), text::plain(n), text::integer(kMaxEncounterSamples))});
  }
  return {};
}

// A missing start or end becomes the lowest or highest double, so the interval acts as unbounded
// in comparisons. These bounds suit membership tests, not sampling; sampling_intervals fills the
// gaps with real epochs instead.
std::vector<EncounterInterval> capture_intervals(std::span<const PropagationRecord> records) {
  constexpr double lowest = std::numeric_limits<double>::lowest();
  constexpr double highest = std::numeric_limits<double>::max();
  std::vector<EncounterInterval> out;
  for (auto& p : pair_records(records, IntervalRecords::Capture))
    out.push_back({std::move(p.orbit), p.body, p.start.value_or(lowest), p.end.value_or(highest)});
  return out;
}

// Only periapsis and possible-impact records can be dropped, and only when a capture of the same
// orbit and body contains their epoch. The 1e-9 day margin, about 86 microseconds, counts a record
// on the boundary as inside despite rounding.
bool keep_outside_capture(std::span<const EncounterInterval> captures, const PropagationRecord& record) {
  if (!std::holds_alternative<PeriapsisRecord>(record) &&
      !std::holds_alternative<integrators::PossibleImpactRecord>(record))
    return true;
  const auto body = record_body(record);
  if (!body) return true;
  const double t = record_epoch_tdb(record);
  return std::none_of(captures.begin(), captures.end(), [&](const EncounterInterval& c) {
    return c.orbit_id == record_orbit_id(record) && coords::same_origin(c.body, *body) && c.start - 1e-9 <= t &&
           t <= c.end + 1e-9;
  });
}

// Completes the paired intervals with epochs that can be sampled. A missing start becomes the
// orbit's first output row, and the interval is dropped if there is no such finite row or the end
// is not after it.
std::vector<EncounterInterval> sampling_intervals(std::span<const PropagationRecord> records, IntervalRecords kind,
                                                  std::span<const std::string> row_ids,
                                                  std::span<const EpochState> rows) {
  std::vector<EncounterInterval> out;
  for (auto& p : pair_records(records, kind)) {
    if (!p.start) {
      const auto first = first_row_epoch(row_ids, rows, p.orbit);
      if (!first || !std::isfinite(*first) || !(*p.end > *first)) continue;
      p.start = *first;
    }
    if (!p.end) {
      const auto* impact = first_impact(records, p.orbit, p.body);
      // With no end record, the interval stops at the orbit's first impact on the body, or one day
      // after the start: a start at 100 without an impact gives 100 to 101.
      p.end = impact ? impact->epoch.mjd_tdb() : *p.start + 1.0;
    }
    out.push_back({std::move(p.orbit), p.body, *p.start, *p.end});
  }
  return out;
}

// Steps from lo and accepts a last point up to half a cadence beyond hi. For 0 to 1 at 0.35 the
// count is floor(2.857 + 0.5) + 1 = 4, giving 0, 0.35, 0.70 and 1.05. The count is capped, so a
// tiny cadence cannot grow the grid without bound.
std::vector<double> cadence_grid(double lo, double hi, double cadence) {
  std::vector<double> grid;
  const double limit = hi + cadence / 2.0;
  if (!(lo <= limit)) return grid;
  const double count =
      std::min(std::floor((hi - lo) / cadence + 0.5) + 1.0, static_cast<double>(kMaxEncounterSamples) + 1.0);
  double t = lo;
  for (double k = 0.0; k < count && t <= limit; k += 1.0) {
    grid.push_back(t);
    const double next = t + cadence;
    if (next == t) break;  // the cadence is below the epochs' resolution
    t = next;
  }
  return grid;
}

// Walks from start to end, choosing each step from the state just sampled, so samples crowd
// together where the direction to the body turns quickly. The attempt limit also counts epochs
// without a state, which bounds the loop in every case.
std::vector<EncounterSample> adaptive_samples(
    double start, double end, integrators::FunctionRef<std::optional<EpochState>(double)> relative_state) {
  std::vector<EncounterSample> out;
  double t = start;
  for (std::size_t tried = 0; tried < kMaxIntervalAttempts && t <= end + 0.002; ++tried) {
    auto st = relative_state(t);
    if (!st) {
      // No state here means no geometry to size a step from, so the walk moves on by the largest
      // step.
      t += 8.0;
      continue;
    }
    const auto& e = st->elements;
    const double r2 = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    const double cx = e[1] * e[5] - e[2] * e[4], cy = e[2] * e[3] - e[0] * e[5], cz = e[0] * e[4] - e[1] * e[3];
    const double h = std::sqrt(cx * cx + cy * cy + cz * cz);
    // The ratio r2 / h is the inverse of the angular rate, so a step spans about 0.05 radian at
    // the current rate. With r = 0.01 au and a transverse speed of 0.01 au per day the ratio is 1
    // day and the step about 0.0503 days. The floor on h avoids a division by zero in purely
    // radial motion, and the clamp keeps steps between 0.002 and 8 days.
    const double step = std::clamp(0.05026548245743669 * r2 / std::max(h, 1e-30), 0.002, 8.0);
    out.push_back({t, std::move(*st)});
    t += step;
  }
  return out;
}

// Reads the body's state about the solar system barycentre (NAIF id 0) and converts it from km and
// km/s to au and au per day; 30 km/s becomes about 0.0173. A body without a NAIF id is a fault,
// while a failed kernel lookup is returned as an error.
std::expected<std::array<double, 6>, kernels::SpkError> body_barycentric_state(const kernels::SPKSet& spk,
                                                                                const coords::Origin& body, double t,
                                                                                coords::Frame frame) {
  const auto naif = body.try_naif_id();
  if (!naif) fault(text::fill("Observatory {} does not have a NAIF ID", coords::fmt_origin_debug(body)));
  auto s = spk.state(*naif, 0, t);
  if (!s) return std::unexpected(s.error());
  std::array<double, 6> out{};
  for (int k = 0; k < 3; ++k) {
    out[k] = (*s)[k] / kKmPerAu;
    out[3 + k] = (*s)[3 + k] / kKmPerAu * 86400.0;
  }
  if (frame == coords::Frame::EclipticJ2000) {
    for (int base : {0, 3}) {
      // The rotation is about the x axis, so x stays as it is. Both old values are saved first
      // because each new component needs the two of them.
      const double y = out[base + 1], z = out[base + 2];
      out[base + 1] = y * coords::kCosObliquity + z * coords::kSinObliquity;
      out[base + 2] = -y * coords::kSinObliquity + z * coords::kCosObliquity;
    }
  }
  return out;
}

// Both states are taken in the same frame and about the barycentre, so a plain subtraction gives
// the relative state. None results if either the cache or the kernel has no state at t.
std::optional<EpochState> dense_state_relative_to(const DenseCache& cache, const coords::Origin& body, double t,
                                                  const kernels::SPKSet& spk, coords::Frame frame) {
  auto st = dense_barycentric_state_at(cache, t, spk, frame);
  if (!st) return std::nullopt;
  const auto b = body_barycentric_state(spk, body, t, frame);
  if (!b) return std::nullopt;
  for (int k = 0; k < 6; ++k) st->elements[k] -= (*b)[k];
  st->origin = body;
  return st;
}

// Approaches outside every interval are handled first, then the close-approach intervals, then the
// captures, and the entries keep that order. Approaches and intervals share one running number. An
// orbit without a cache yields no entries.
std::expected<std::vector<EncounterEntry>, PropagationError> encounter_entries(
    std::span<const PeriapsisRecord> approaches, std::span<const PropagationRecord> records,
    std::span<const std::string> row_ids, std::span<const EpochState> rows,
    const std::unordered_map<std::string, const DenseCache*>& caches, const PropagationConfig& config,
    const forces::DynamicalSystem& system) {
  const double cadence = config.events.dense_output_cadence_days;
  const kernels::SPKSet& spk = *system.spk;
  const auto captures = sampling_intervals(records, IntervalRecords::Capture, row_ids, rows);
  std::vector<EncounterInterval> intervals;
  for (auto& iv : sampling_intervals(records, IntervalRecords::CloseApproach, row_ids, rows)) {
    // A close-approach interval whose midpoint lies in a capture of the same orbit and body is
    // dropped, so the stretch is not sampled twice. An approach from 10 to 20 has its midpoint at
    // 15 and gives way to a capture from 12 to 19.
    const double mid = (iv.start + iv.end) / 2.0;
    const bool inside = std::any_of(captures.begin(), captures.end(), [&](const EncounterInterval& c) {
      return c.orbit_id == iv.orbit_id && coords::same_origin(c.body, iv.body) && mid >= c.start && mid <= c.end;
    });
    if (!inside) intervals.push_back(std::move(iv));
  }
  intervals.insert(intervals.end(), captures.begin(), captures.end());

  std::vector<EncounterEntry> out;
  std::uint64_t number = 0;
  const auto cache_of = [&](const std::string& orbit) -> const DenseCache* {
    const auto it = caches.find(orbit);
    return it == caches.end() ? nullptr : it->second;
  };
  // Reads number by reference, so entries carry its value at the time of the call; the increments
  // must stay where they are relative to these calls.
  const auto add = [&](const DenseCache& cache, const std::string& orbit, const coords::Origin& body, double t,
                       EpochState state) {
    out.push_back({t, body, std::move(state), orbit, number, dense_evaluation_block_at(cache, system.frame, t)});
  };

  for (const auto& ca : approaches) {
    const double tca = ca.epoch.mjd_tdb();
    const bool covered = std::any_of(intervals.begin(), intervals.end(), [&](const EncounterInterval& iv) {
      return iv.orbit_id == ca.orbit_id && tca >= iv.start && tca <= iv.end;
    });
    if (covered) continue;
    // The window is one day to either side unless the nearest enclosing start or end record of
    // this orbit and body replaces that side. For an approach at 100 with a start at 99.7 and no
    // end, it runs from 99.7 to 101.
    double lo = tca - 1.0, hi = tca + 1.0;
    double best_lo = -std::numeric_limits<double>::infinity(), best_hi = std::numeric_limits<double>::infinity();
    for (const auto& r : records) {
      if (record_orbit_id(r) != ca.orbit_id) continue;
      const auto body = record_body(r);
      if (!body || !coords::same_origin(*body, ca.body)) continue;
      const double e = record_epoch_tdb(r);
      if (std::holds_alternative<integrators::CloseApproachStartRecord>(r) && e <= tca && e > best_lo) best_lo = e;
      if (std::holds_alternative<integrators::CloseApproachEndRecord>(r) && e >= tca && e < best_hi) best_hi = e;
    }
    if (std::isfinite(best_lo)) lo = best_lo;
    if (std::isfinite(best_hi)) hi = best_hi;
    // Checked before the grid is built; a failure ends the whole call and discards the entries
    // gathered so far.
    if (auto ok = check_encounter_cadence(cadence, hi - lo); !ok) return std::unexpected(ok.error());
    std::vector<double> grid = cadence_grid(lo, hi, cadence);
    const auto events = event_epochs_in_window(records, ca.orbit_id, lo, hi);
    // Grid points within 1e-9 day of an event give way to the event's own epoch, so the event is
    // sampled exactly and without a near duplicate.
    std::erase_if(grid, [&](double t) {
      return std::any_of(events.begin(), events.end(), [&](double e) { return std::abs(t - e) <= 1e-9; });
    });
    grid.insert(grid.end(), events.begin(), events.end());
    std::stable_sort(grid.begin(), grid.end());
    if (const DenseCache* cache = cache_of(ca.orbit_id)) {
      for (double t : grid)
        if (auto st = dense_state_relative_to(*cache, ca.body, t, spk, system.frame))
          add(*cache, ca.orbit_id, ca.body, t, std::move(*st));
    }
    // Advances even when nothing was added, so numbers can have gaps but are not reused.
    ++number;
  }

  for (const auto& iv : intervals) {
    // Intervals shorter than 0.001 day, 86.4 seconds, are skipped and use up no number. The
    // negated test also skips a NaN length.
    if (!(iv.end - iv.start >= 0.001)) continue;
    const DenseCache* cache = cache_of(iv.orbit_id);
    double end = iv.end;
    const integrators::ImpactRecord* impact = nullptr;
    for (const auto& r : records) {
      const auto* ir = std::get_if<integrators::ImpactRecord>(&r);
      if (!ir || ir->orbit_id != iv.orbit_id || !coords::same_origin(ir->body, iv.body)) continue;
      const double e = record_epoch_tdb(r);
      // The first impact in record order that falls inside the interval cuts the sampling short at
      // its epoch.
      if (e >= iv.start && e <= iv.end) {
        impact = ir;
        end = e;
        break;
      }
    }
    auto relative = [&](double t) -> std::optional<EpochState> {
      if (cache == nullptr) return std::nullopt;
      return dense_state_relative_to(*cache, iv.body, t, spk, system.frame);
    };
    // Starting before the cache's span would cost a blind hop of 8 days in adaptive_samples. With
    // an interval from 100 and a cache from 103, the walk would try 100 and then 108 and miss the
    // days between.
    const double from = cache == nullptr ? iv.start : std::max(iv.start, cache->steps.t_min);
    std::vector<EncounterSample> samples = adaptive_samples(from, end, relative);
    auto events = event_epochs_in_window(records, iv.orbit_id, iv.start, end);
    // The impact gets its own entry below, built from the record, so its epoch is removed here to
    // avoid a second one.
    if (impact) std::erase_if(events, [&](double e) { return std::abs(e - end) <= 1e-9; });
    std::erase_if(samples, [&](const EncounterSample& s) {
      return std::any_of(events.begin(), events.end(), [&](double e) { return std::abs(s.t - e) <= 1e-9; });
    });
    for (double e : events)
      if (auto st = relative(e)) samples.push_back({e, std::move(*st)});
    // Events were appended after the adaptive samples, so time order has to be restored before
    // entries are made.
    std::stable_sort(samples.begin(), samples.end(),
                     [](const EncounterSample& a, const EncounterSample& b) { return a.t < b.t; });
    ++number;
    if (cache == nullptr) continue;
    for (auto& s : samples) add(*cache, iv.orbit_id, iv.body, s.t, std::move(s.state));
    if (impact) {
      // The state at impact comes from the record's relative position and velocity, not from
      // interpolation.
      EpochState st{time::Epoch::tdb(end), iv.body, {}, system.frame};
      for (int k = 0; k < 3; ++k) {
        st.elements[k] = impact->relative_position[k];
        st.elements[3 + k] = impact->relative_velocity[k];
      }
      add(*cache, iv.orbit_id, iv.body, end, st);
    }
  }
  return out;
}

namespace {

// One series from a run of entries of one orbit, body and encounter number.
EncounterSeries build_encounter_series(std::span<const EncounterEntry> run, const EncounterLookup& lookup) {
  // Expects entries in time order, because the first and last of them set the series' epochs and
  // the window from which its event records are copied.
  EncounterSeries series;
  if (run.empty()) return series;
  const std::string& label = run.front().orbit_id;
  series.orbit_id = label;
  series.body = run.front().body;
  series.first_epoch = run.front().state.epoch.mjd_tdb();
  series.last_epoch = run.back().state.epoch.mjd_tdb();
  if (const auto it = lookup.object_ids.find(label); it != lookup.object_ids.end()) series.object_id = it->second;
  for (const auto* r : events_in_window(lookup.records, label, series.first_epoch, series.last_epoch))
    series.records.push_back(*r);
  sort_event_records(series.records);

  const auto sigma = lookup.initial_covariance.find(label);
  const bool has_sigma = sigma != lookup.initial_covariance.end();
  SensitivityChain chain;
  std::vector<std::string> labels;
  std::vector<EpochState> states;
  std::vector<std::optional<std::array<double, 36>>> covariances;
  for (const EncounterEntry& e : run) {
    std::optional<std::array<double, 36>> covariance;
    // Sensitivities need both an evaluation block and an initial covariance. Without either, the
    // row keeps its state with an empty covariance, so the three lists stay aligned while the
    // chain may have fewer rows.
    if (e.block && has_sigma) {
      covariance = covariance_congruence_6x6(sigma->second, e.block->stm);
      chain.push_epoch_second_order(e.block->stm, e.block->stt, e.state.epoch.mjd_tdb());
    }
    labels.push_back(e.orbit_id);
    states.push_back(e.state);
    covariances.push_back(covariance);
  }
  const coords::Frame frame = lookup.system.frame;
  const bool at_barycentre = series.body == coords::Origin::SolarSystemBarycenter;
  // Entries hold states relative to the body; when the configuration asks for barycentric series,
  // the body's state is added back. The transition matrices need no change, since the body's
  // motion does not depend on the orbit's initial state.
  const bool moved = !at_barycentre && lookup.config.events.encounter_series_barycentric;
  if (moved) {
    for (EpochState& st : states) {
      // A body the encounter was sampled against has a kernel state.
      const auto b = body_barycentric_state(*lookup.system.spk, series.body, st.epoch.mjd_tdb(), frame);
      if (!b) fault(text::fill("no barycentric state of the encounter body at MJD TDB {}", text::plain(st.epoch.mjd_tdb())));
      for (int k = 0; k < 6; ++k) st.elements[k] += (*b)[k];
      st.origin = coords::Origin::SolarSystemBarycenter;
    }
  }
  if (chain.rows() > 0) {
    // The row count is read before the chain's vectors are moved out below.
    const std::size_t n = chain.rows();
    series.sensitivity = check_sensitivity_layout(
        std::move(chain.epochs), std::move(chain.stms), {}, std::move(chain.stts), {}, {}, {},
        has_sigma ? std::optional<Stm>(sigma->second) : std::nullopt, frame,
        moved || at_barycentre ? coords::Origin::SolarSystemBarycenter : series.body);
    series.sensitivity->resolved_kinds = repeat_resolved_kind(ResolvedKind{1, 0}, n);
  }
  series.states = States::make(std::move(labels), std::move(states), std::move(covariances));
  return series;
}

}  // namespace

// Cuts the entries into runs of equal orbit, body and number, one series per run. Numbers 0, 0, 1
// for one orbit and body give two series. Equal entries that are not adjacent would end up in
// separate series, so the order from encounter_entries must be kept.
std::vector<EncounterSeries> encounter_series(std::span<const EncounterEntry> entries, const EncounterLookup& lookup) {
  std::vector<EncounterSeries> out;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    while (j < entries.size() && entries[j].orbit_id == entries[i].orbit_id &&
           coords::same_origin(entries[j].body, entries[i].body) && entries[j].number == entries[i].number)
      ++j;
    out.push_back(build_encounter_series(entries.subspan(i, j - i), lookup));
    i = j;
  }
  return out;
}

}  // namespace korvanis::propagation
