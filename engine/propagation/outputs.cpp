/*
 * Turns what an integration run leaves behind into the lists its result reports. Rows and chain
 * entries are cut at a stop epoch, detections and detector events become typed records, start and
 * end records are paired into intervals, and dense steps are put in epoch order, with their
 * derivatives lowered where a caller wants less. The functions work on the vectors they are handed
 * and keep no state between calls, apart from the running count inside DenseStepBudget. Converted
 * records come out in the order of their events, so a caller that needs them by epoch sorts
 * afterwards, and the pairing reads them in the order given.
 */
#include "propagation/outputs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "forces/scalars.h"
#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::propagation {

using namespace integrators;  // the record kinds and dense steps

namespace {
// The direction comes from comparing stop with start, and equal values count as forward. With
// start 60000 and stop 60010, an epoch of 60010.0000000005 stays and 60010.1 goes; with start
// 60000 and stop 59990, 59989.9 goes. A NaN epoch fails either comparison and so is dropped.
bool kept(double e, double stop_tdb, double start_tdb) {
  return stop_tdb >= start_tdb ? e <= stop_tdb + 1e-9 : e >= stop_tdb - 1e-9;
}
}  // namespace

std::vector<bool> row_keep_mask(std::span<const EpochOutputRow> rows, double stop_tdb, double start_tdb) {
  std::vector<bool> mask;
  mask.reserve(rows.size());
  // The override word is tested first, so a row that carries one stays even when its epoch is NaN
  // or past the stop.
  for (const EpochOutputRow& row : rows)
    mask.push_back(row.override_word != 0 || kept(row.state.epoch.mjd_tdb(), stop_tdb, start_tdb));
  return mask;
}

// The mask is built from the chain's own epochs rather than taken from the rows, and the epoch
// alone decides here: no override word is consulted.
void mask_sensitivity_vector(SensitivityChain& chain, double stop_tdb, double start_tdb) {
  std::vector<bool> mask;
  mask.reserve(chain.epochs.size());
  for (const double e : chain.epochs) mask.push_back(kept(e, stop_tdb, start_tdb));
  chain.retain_rows(mask);
}

// Sorts small (epoch, index) pairs instead of the records themselves, so each epoch is computed
// once and each record is moved once, at the end.
void sort_event_records(std::vector<PropagationRecord>& records) {
  std::vector<std::pair<double, std::size_t>> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) keys.emplace_back(record_epoch_tdb(records[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    // A NaN compares false both ways, which breaks the strict ordering std::stable_sort requires,
    // so it must fault before the comparison. A list of one record is never compared and passes
    // through.
    if (std::isnan(a.first) || std::isnan(b.first)) fault("records cannot be ordered: an epoch is NaN");
    return a.first < b.first;
  });
  std::vector<PropagationRecord> out;
  out.reserve(records.size());
  // The indices are a permutation of the list, so no record is moved from twice.
  for (const auto& [key, i] : keys) out.push_back(std::move(records[i]));
  records = std::move(out);
}

namespace {
// The fields start at separate bits: the code's three characters fill the low 24, the asteroid
// number starts at bit 24 and the tag at bit 56. Two origins that hash alike cost time but not
// correctness, because the map still compares the keys for equality.
struct OriginHash {
  std::size_t operator()(const coords::Origin& o) const noexcept {
    const auto& c = o.observatory_code();
    return (static_cast<std::size_t>(o.tag()) << 56) ^ (static_cast<std::size_t>(o.asteroid_number()) << 24) ^
           (static_cast<std::size_t>(c[0]) << 16) ^ (static_cast<std::size_t>(c[1]) << 8) ^ c[2];
  }
};
}  // namespace

// Holds at most one open start per body while walking the records once. Start A at 1, start B at
// 2, end B at 3 and end A at 4 give (B, 2, 3) and then (A, 1, 4).
std::vector<CloseApproachInterval> pair_close_approach_intervals(std::span<const PropagationRecord> records) {
  std::unordered_map<coords::Origin, double, OriginHash> open;
  std::vector<CloseApproachInterval> out;
  for (const PropagationRecord& r : records) {
    if (const auto* s = std::get_if<CloseApproachStartRecord>(&r)) {
      // Assigning rather than plain inserting lets the later start win: starts of A at 1 and 2
      // followed by an end at 3 give (A, 2, 3).
      open.insert_or_assign(s->body, s->epoch.mjd_tdb());
    } else if (const auto* e = std::get_if<CloseApproachEndRecord>(&r)) {
      const auto found = open.find(e->body);
      if (found == open.end()) continue;
      out.push_back({e->body, found->second, e->epoch.mjd_tdb()});
      // Closing the interval removes the start, so a second end of the same body finds nothing and
      // is dropped.
      open.erase(found);
    }
  }
  return out;
}

void extend_warnings(std::vector<PropagationWarning>& list, std::span<const PropagationWarning> warnings) {
  list.insert(list.end(), warnings.begin(), warnings.end());
}

// A warning is matched on both orbit and body. Entries of 2 and 3 searches for the same body,
// whether from two detectors of one run or from two runs, end as one warning with 5.
void note_unassessed_bodies(std::span<const std::pair<coords::Origin, std::uint64_t>> unassessed,
                            const std::string& orbit_id, std::vector<PropagationWarning>& warnings) {
  for (const auto& [body, searches] : unassessed) {
    // Points into the warnings list. The push_back below, which may reallocate that list, runs
    // only when this is null, so the pointer is never used after the list has moved.
    PropagationWarning::EventBodyUnassessed* found = nullptr;
    for (auto& w : warnings) {
      auto* u = std::get_if<PropagationWarning::EventBodyUnassessed>(&w.value);
      if (u && u->orbit_id == orbit_id && u->body == body) found = u;
    }
    if (found) {
      found->searches += searches;
    } else {
      warnings.push_back(PropagationWarning::EventBodyUnassessed{orbit_id, body, searches});
    }
  }
}

void extend_records(std::vector<PropagationRecord>& list, std::vector<PropagationRecord>&& more) {
  list.reserve(list.size() + more.size());
  for (PropagationRecord& r : more) list.push_back(std::move(r));
  // Leaves the source empty instead of full of moved-from records.
  more = {};
}

namespace {
// An engaged but empty filter makes the search return the end at once, so it rejects every body,
// while an absent filter accepts them all.
bool passes_filter(const CloseApproachContext& context, const coords::Origin& body) {
  if (!context.body_filter) return true;
  return std::find(context.body_filter->begin(), context.body_filter->end(), body) != context.body_filter->end();
}

// Copies one detection into a record, giving its distance in both AU and km. The body radius and
// the surface entry are set only when the detection carries them. The entry speed is the length of
// the entry's relative velocity, in that vector's own units with no conversion.
template <StateScalar S>
PeriapsisRecord periapsis_row(const CloseApproachContext& context, const events::DetectedCloseApproach<S>& d) {
  PeriapsisRecord row;
  if (d.impact_radius) row.body_radius_km = *d.impact_radius * kKmPerAu;
  row.orbit_id = context.orbit_id;
  row.body_name = d.body_name;
  row.object_id = context.object_id;
  row.epoch = time::Epoch::tdb(d.t_ca);
  row.body = d.body;
  row.distance_au = d.distance_au;
  row.distance_km = d.distance_au * kKmPerAu;
  row.relative_speed = d.relative_speed;
  row.relative_position = d.relative_position;
  row.relative_velocity = d.relative_velocity;
  if (d.entry) {
    const auto& v = d.entry->relative_velocity;
    row.surface_entry = integrators::SurfaceCrossing{time::Epoch::tdb(d.entry->t),
                                                     std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]),
                                                     d.entry->periapsis_au};
  }
  return row;
}
}  // namespace

template <StateScalar S>
std::vector<PropagationRecord> check_detected_close_approach(const CloseApproachContext& context,
                                                             std::vector<events::DetectedCloseApproach<S>> detections) {
  std::vector<PropagationRecord> out;
  for (const auto& d : detections) {
    // The filter runs before the check, so a detection of an unreported body cannot cause a fault.
    if (!passes_filter(context, d.body)) continue;
    const double dk = d.distance_au * kKmPerAu;
    const auto& p = d.relative_position;
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) * kKmPerAu;
    // Written as a negated "within tolerance" so that a NaN on either side faults too. The
    // tolerance is relative, with a floor of 1 km on the scale: at 400000 km it is 4e-5 km, and at
    // 0.5 km it is 1e-10 km.
    if (!(std::fabs(r - dk) <= 1e-10 * std::max(dk, 1.0))) {
      fault(text::fill(
          "DetectedCloseApproach<f64> field-consistency invariant violated: ‖relative_position‖ · KM_PER_AU = {} "
          "but distance_km = {} (body = {}, t_ca = {})",
          text::plain(r), text::plain(dk), coords::fmt_origin_debug(d.body), text::plain(d.t_ca)));
    }
    out.emplace_back(periapsis_row(context, d));
  }
  return out;
}

void append_close_approach_rows(const CloseApproachContext& context,
                                std::vector<events::DetectedCloseApproach<double>> detections,
                                std::vector<PropagationRecord>& rows) {
  for (const auto& d : detections)
    if (passes_filter(context, d.body)) rows.emplace_back(periapsis_row(context, d));
}

// Appends to the list without clearing it, in the order of the events. Each case asks for the
// detection type that belongs to its kind; a null answer breaks out of the switch only, so the
// loop goes on with the next event.
template <StateScalar S>
void events_to_output_records(std::span<const PropagationEvent<S>> events, std::vector<PropagationRecord>& out) {
  for (const PropagationEvent<S>& event : events) {
    const time::Epoch epoch = time::Epoch::tdb(event.t);
    switch (event.kind) {
      case EventKind::ZoneEntry:
      case EventKind::ZoneExit: {
        const auto* z = events::detection_of<events::DetectedZoneCrossing>(event);
        if (z == nullptr) break;
        // Filled by position, so the order must follow the fields of CloseApproachFields: swapping
        // the two distances would still compile. A distance of 0.01 AU stands beside about 1.496
        // million km.
        const CloseApproachFields f{event.orbit_id, z->body_name, event.object_id, epoch,
                                    z->body,        z->distance,  z->distance * kKmPerAu};
        if (event.kind == EventKind::ZoneEntry) {
          out.emplace_back(CloseApproachStartRecord{f});
        } else {
          out.emplace_back(CloseApproachEndRecord{f});
        }
        break;
      }
      case EventKind::CloseApproach:
        break;  // periapsis rows come from the detections
      case EventKind::AtmosphericEntry: {
        const auto* a = events::detection_of<events::DetectedAtmosphereCrossing>(event);
        if (a == nullptr) break;
        AtmosphericEntryRecord r;
        r.orbit_id = event.orbit_id;
        r.body_name = a->body_name;
        r.object_id = event.object_id;
        r.epoch = epoch;
        r.body = a->body;
        r.distance_au = a->distance;
        r.relative_position = a->relative_position;
        r.relative_velocity = a->relative_velocity;
        out.emplace_back(std::move(r));
        break;
      }
      case EventKind::AtmosphericExit: {
        const auto* a = events::detection_of<events::DetectedAtmosphereCrossing>(event);
        if (a == nullptr) break;
        out.emplace_back(AtmosphericExitRecord{event.orbit_id, a->body_name, event.object_id, epoch, a->body,
                                               a->distance});
        break;
      }
      case EventKind::SurfaceImpact: {
        const auto* i = events::detection_of<events::DetectedImpact>(event);
        if (i == nullptr) break;
        out.emplace_back(ImpactRecord{event.orbit_id, i->body_name, event.object_id, epoch, i->body,
                                      i->relative_position, i->relative_velocity, std::nullopt});
        break;
      }
      case EventKind::CaptureStart:
      case EventKind::CaptureEnd: {
        const auto* c = events::detection_of<events::DetectedCapture<S>>(event);
        if (c == nullptr) break;
        CaptureFields f;
        f.epoch = epoch;
        f.body = c->body;
        // The three Jacobi constants come together or not at all; without them the fields keep
        // their defaults.
        if (c->jacobi) {
          f.jacobi_constant = c->jacobi->c_j;
          f.jacobi_constant_l1 = c->jacobi->c_j_l1;
          f.jacobi_constant_l2 = c->jacobi->c_j_l2;
        }
        f.orbit_id = event.orbit_id;
        f.body_name = c->body_name;
        f.object_id = event.object_id;
        f.distance_au = c->distance;
        f.distance_km = c->distance * kKmPerAu;
        f.two_body_energy = c->energy;
        f.relative_speed = c->relative_speed;
        if (event.kind == EventKind::CaptureStart) {
          out.emplace_back(CaptureStartRecord{f});
        } else {
          CaptureEndRecord end;
          // Assigns the shared part through the base class, so a field added to CaptureFields and
          // set above reaches both the start and the end record. The periapsis count belongs to
          // the end record alone.
          static_cast<CaptureFields&>(end) = f;
          end.n_periapses = c->counter;
          out.emplace_back(std::move(end));
        }
        break;
      }
      case EventKind::ShadowEntry:
      case EventKind::ShadowExit: {
        const auto* s = events::detection_of<events::DetectedShadowChange>(event);
        if (s == nullptr) break;
        // A shadow fraction of 0.25 is recorded with an illumination of 0.75.
        const ShadowFields f{event.orbit_id, s->body_name, event.object_id, epoch,
                             s->body,        s->fraction,  1.0 - s->fraction, s->shadow_kind};
        if (event.kind == EventKind::ShadowEntry) {
          out.emplace_back(ShadowEntryRecord{f});
        } else {
          out.emplace_back(ShadowExitRecord{f});
        }
        break;
      }
      case EventKind::CentralPeriapse: {
        const auto* p = events::detection_of<events::DetectedCentralPeriapse>(event);
        if (p == nullptr) break;
        out.emplace_back(CentralPeriapseRecord{event.orbit_id, event.object_id, epoch, 0, p->distance,
                                               p->distance * kKmPerAu});
        break;
      }
    }
  }
}

template <StateScalar S>
SortedDenseSteps<S> sort_dense_steps(std::vector<DenseStep<S>> steps) {
  // Checked before any comparison, since NaN would make the order below meaningless. Unlike the
  // check in sort_event_records, this one also catches a NaN in a list of one.
  for (const auto& s : steps)
    if (std::isnan(s.t_start())) fault("dense steps cannot be ordered: a start epoch is NaN");
  if (steps.size() >= 2 && steps.size() <= 20) {
    // Swaps only on a strictly later start, so steps with equal starts keep their order. Starts 3,
    // 1, 2 become 1, 3, 2 and then 1, 2, 3.
    for (std::size_t i = 1; i < steps.size(); ++i)
      for (std::size_t j = i; j > 0 && steps[j - 1].t_start() > steps[j].t_start(); --j) std::swap(steps[j - 1], steps[j]);
  } else if (steps.size() > 20) {
    std::stable_sort(steps.begin(), steps.end(),
                     [](const DenseStep<S>& a, const DenseStep<S>& b) { return a.t_start() < b.t_start(); });
  }
  SortedDenseSteps<S> out{std::move(steps), INFINITY, -INFINITY};
  for (const auto& s : out.steps) {
    // A backward step has a negative length, so its start is the later end: start 10 and length -2
    // cover 8 to 10.
    const double a = s.t_start(), b = s.t_start() + s.dt();
    // fmin and fmax return the other argument when one is NaN, so a step whose length is NaN still
    // contributes its start to the span.
    for (const double v : {std::fmin(a, b), std::fmax(a, b)}) {
      if (std::isnan(v)) continue;
      out.t_min = std::fmin(out.t_min, v);
      out.t_max = std::fmax(out.t_max, v);
    }
  }
  return out;
}

namespace {
// A coefficient at a lower order: its value alone (T double), or its value and
// first partials (T a first-order jet over the same variables).
template <class T, StateScalar S>
T lowered(const S& x) {
  if constexpr (std::is_same_v<S, T>) {
    return x;
  } else if constexpr (std::is_same_v<T, double>) {
    return x.value();
  } else {
    // Starts from a constant, whose partials are zero, then copies the first partials;
    // higher-order terms are dropped. Both jets must have the same width, since partial j of one
    // becomes partial j of the other.
    T out = T::constant(x.value());
    for (int j = 0; j < T::width; ++j) out.grad()[j] = x.grad()[j];
    return out;
  }
}
template <class T, StateScalar S>
Vec3<T> lowered(const Vec3<S>& v) {
  return {lowered<T, S>(v[0]), lowered<T, S>(v[1]), lowered<T, S>(v[2])};
}
template <class T, StateScalar S, std::size_t K>
std::array<Vec3<T>, K> lowered(const std::array<Vec3<S>, K>& v) {
  std::array<Vec3<T>, K> out;
  for (std::size_t k = 0; k < K; ++k) out[k] = lowered<T, S>(v[k]);
  return out;
}

// The step with every coefficient lowered to T; the kind and header stay.
template <class T, StateScalar S>
DenseStep<T> lowered_step(const DenseStep<S>& step) {
  // Every alternative builds a DenseStep<T>, because std::visit needs one return type. A new
  // record kind needs its own branch here, with each coefficient lowered and each header field
  // copied.
  return std::visit(
      Overloaded{
          [](const Gr15DenseRecord<S>& r) {
            return DenseStep<T>(Gr15DenseRecord<T>{r.origin, r.t_start, r.dt, lowered<T, S>(r.x0),
                                                   lowered<T, S>(r.v0), lowered<T, S>(r.a0), lowered<T, S, 7>(r.b),
                                                   lowered<T, S>(r.csx), lowered<T, S>(r.csv)});
          },
          [](const HermiteDenseRecord<S>& r) {
            return DenseStep<T>(HermiteDenseRecord<T>{r.origin, r.t_start, r.dt, lowered<T, S>(r.x0),
                                                      lowered<T, S>(r.v0), lowered<T, S>(r.a0), lowered<T, S>(r.x1),
                                                      lowered<T, S>(r.v1), lowered<T, S>(r.a1)});
          },
          [](const Boxed<Dop853DenseRecord<S>>& b) {
            const auto& r = *b;
            return DenseStep<T>(std::make_unique<Dop853DenseRecord<T>>(Dop853DenseRecord<T>{
                r.origin, r.table, r.t_start, r.dt, lowered<T, S>(r.x0), lowered<T, S>(r.v0), lowered<T, S>(r.a0),
                lowered<T, S, 13>(r.kx), lowered<T, S, 13>(r.kv)}));
          },
          [](const Boxed<Dop853ExtendedRecord<S>>& b) {
            const auto& r = *b;
            return DenseStep<T>(std::make_unique<Dop853ExtendedRecord<T>>(Dop853ExtendedRecord<T>{
                r.origin, r.table, r.t_start, r.dt, lowered<T, S>(r.x0), lowered<T, S>(r.v0), lowered<T, S>(r.a0),
                lowered<T, S, 16>(r.kx), lowered<T, S, 16>(r.kv)}));
          },
      },
      step.record());
}

template <StateScalar S>
DenseStep<double> value_step(const DenseStep<S>& step) {
  return lowered_step<double, S>(step);
}
}  // namespace

// The width stays the same, so column j means the same variable before and after.
template <StateScalar S>
DenseStep<math::Jet1<S::width>> reduce_dense_step(const DenseStep<S>& step) {
  return lowered_step<math::Jet1<S::width>, S>(step);
}

bool DenseStepBudget::wants(double t, double h) const noexcept {
  // Tested first, so a limit of 50 stops at 50 although the next line would accept 100, and a
  // limit of zero keeps nothing and never reaches the division below.
  if (kept_ >= limit_) return false;
  if (kept_ < 100) return true;
  const double rho = static_cast<double>(kept_) / static_cast<double>(limit_);
  double tau = std::numeric_limits<double>::infinity();
  if (rho >= 0.5) {
    // With a limit of 1000 and 700 kept, rho is 0.7, s is 0.5 and tau is 0.5005 day.
    const double s = std::min(1.0, std::max(0.0, (rho - 0.5) / 0.4));
    tau = std::max(0.001, 0.001 * s + (1.0 - s));
  }
  // Under that threshold a step of 2 days is kept only if it starts more than 4 days from the last
  // kept start. The absolute values make the test work in both time directions. Nothing is counted
  // here; the caller reports a kept step through keep.
  return std::fabs(h) <= tau || std::fabs(t - last_) > 2.0 * std::fabs(h);
}

// The jet steps are left as they were; the sort works on the new value copies.
template <StateScalar S>
SortedDenseSteps<double> jet_dense_steps_to_values(const std::vector<DenseStep<S>>& steps) {
  std::vector<DenseStep<double>> out;
  out.reserve(steps.size());
  for (const DenseStep<S>& s : steps) out.push_back(value_step(s));
  return sort_dense_steps(std::move(out));
}

// The template bodies live here and not in the header, so each scalar used elsewhere must be
// instantiated below or its callers fail to link.
template std::vector<PropagationRecord> check_detected_close_approach<double>(
    const CloseApproachContext&, std::vector<events::DetectedCloseApproach<double>>);
template void events_to_output_records<double>(std::span<const PropagationEvent<double>>,
                                               std::vector<PropagationRecord>&);
template SortedDenseSteps<double> sort_dense_steps<double>(std::vector<DenseStep<double>>);

#define KORVANIS_OUTPUTS_JET(T)                                                                                 \
  template std::vector<PropagationRecord> check_detected_close_approach<T>(                                   \
      const CloseApproachContext&, std::vector<events::DetectedCloseApproach<T>>);                            \
  template void events_to_output_records<T>(std::span<const PropagationEvent<T>>,                             \
                                            std::vector<PropagationRecord>&);                                 \
  template SortedDenseSteps<T> sort_dense_steps<T>(std::vector<DenseStep<T>>);                                 \
  template SortedDenseSteps<double> jet_dense_steps_to_values<T>(const std::vector<DenseStep<T>>&);
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_OUTPUTS_JET)
template DenseStep<math::Jet1<6>> reduce_dense_step<math::Jet2<6>>(const DenseStep<math::Jet2<6>>&);
// Reduction is instantiated only from second and third order, at widths 6 and 9.
template DenseStep<math::Jet1<9>> reduce_dense_step<math::Jet2<9>>(const DenseStep<math::Jet2<9>>&);
template DenseStep<math::Jet1<6>> reduce_dense_step<math::Jet3<6>>(const DenseStep<math::Jet3<6>>&);
template DenseStep<math::Jet1<9>> reduce_dense_step<math::Jet3<9>>(const DenseStep<math::Jet3<9>>&);
KORVANIS_OUTPUTS_JET(math::Jet2<6>)
KORVANIS_OUTPUTS_JET(math::Jet2<9>)
KORVANIS_OUTPUTS_JET(math::Jet3<6>)
KORVANIS_OUTPUTS_JET(math::Jet3<9>)
#undef KORVANIS_OUTPUTS_JET

}  // namespace korvanis::propagation
