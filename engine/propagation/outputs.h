// What a run's outputs go through after the run: the stop truncation of rows,
// cross carriers and sensitivities in lockstep, the epoch sort of records, the
// pairing of close-approach starts and ends, the conversion of detections and
// detector events into records, and the order and value form of kept dense
// steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "events/records.h"
#include "integrators/dense_step.h"
#include "integrators/events.h"
#include "math/jet.h"
#include "propagation/epoch_output.h"
#include "propagation/errors.h"
#include "propagation/records.h"
#include "propagation/sensitivity.h"
#include "text/fault.h"

namespace korvanis::propagation {

// Keep-mask of rows against a stop at T (MJD TDB) for a run from t0: a
// forward stop (T >= t0) keeps rows up to T + 1e-9 day, a backward one from
// T - 1e-9; rows with a non-zero override word stay; NaN epochs go.
std::vector<bool> row_keep_mask(std::span<const EpochOutputRow> rows, double stop_tdb, double start_tdb);

// The entries whose mask entry is true, in order; the mask must cover the list.
template <class T>
void retain_by_mask(std::vector<T>& list, const std::vector<bool>& mask) {
  if (mask.size() < list.size()) fault("mask length matches vector length");
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!mask[i]) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
}
inline void retain_rows_by_mask(std::vector<EpochOutputRow>& rows, const std::vector<bool>& mask) {
  retain_by_mask(rows, mask);
}
inline void retain_cross_carriers_by_mask(std::vector<std::optional<orbits::WideCrossCovariance>>& carriers,
                                          const std::vector<bool>& mask) {
  retain_by_mask(carriers, mask);
}

// The chain cut by the rule of row_keep_mask on its own epochs.
void mask_sensitivity_vector(SensitivityChain& chain, double stop_tdb, double start_tdb);

// Stable sort by MJD TDB of each record's epoch.
void sort_event_records(std::vector<PropagationRecord>& records);

struct CloseApproachInterval {
  coords::Origin body;
  double start_tdb = 0.0;
  double end_tdb = 0.0;
  bool operator==(const CloseApproachInterval&) const = default;
};
// Starts paired with the next end of the same body, in the order of the ends;
// a later start replaces an open one, unpaired ends and starts are dropped.
std::vector<CloseApproachInterval> pair_close_approach_intervals(std::span<const PropagationRecord> records);

void extend_warnings(std::vector<PropagationWarning>& list, std::span<const PropagationWarning> warnings);

// Adds the searches one run's detectors gave up for want of a body's state
// (per detector, as events::unassessed_bodies lists them) to the orbit's
// warnings: one EventBodyUnassessed per body, which later runs add to.
void note_unassessed_bodies(std::span<const std::pair<coords::Origin, std::uint64_t>> unassessed,
                            const std::string& orbit_id, std::vector<PropagationWarning>& warnings);
void extend_records(std::vector<PropagationRecord>& list, std::vector<PropagationRecord>&& more);

// Who a run's close-approach rows belong to and which bodies are reported
// (none: all; an empty list: none).
struct CloseApproachContext {
  std::optional<std::vector<coords::Origin>> body_filter;
  std::string orbit_id;
  std::optional<std::string> object_id;
};

// One periapsis record per detection that passes the body filter, after
// checking that its distance is the length of its relative position (a
// detector invariant; a violation is an internal fault).
template <integrators::StateScalar S>
std::vector<PropagationRecord> check_detected_close_approach(const CloseApproachContext& context,
                                                             std::vector<events::DetectedCloseApproach<S>> detections);

// The same rows without the check, appended to `rows` (the sample runs).
void append_close_approach_rows(const CloseApproachContext& context,
                                std::vector<events::DetectedCloseApproach<double>> detections,
                                std::vector<PropagationRecord>& rows);

// One output record per detector event (periapses skipped: they come from the
// detections), with km beside AU, illumination beside the shadow fraction and
// the epoch in TDB. An event without its detector's detail is skipped.
template <integrators::StateScalar S>
void events_to_output_records(std::span<const integrators::PropagationEvent<S>> events,
                              std::vector<PropagationRecord>& out);

// Dense steps sorted by start epoch (stable: insertion sort up to 20 steps,
// merge sort above) with the span they cover; an empty list spans
// (+inf, -inf). A NaN start epoch is an internal fault.
template <integrators::StateScalar S>
struct SortedDenseSteps {
  std::vector<integrators::DenseStep<S>> steps;
  double t_min = 0.0;
  double t_max = 0.0;
};
template <integrators::StateScalar S>
SortedDenseSteps<S> sort_dense_steps(std::vector<integrators::DenseStep<S>> steps);

// One second- or third-order jet dense step at first order over the same
// variables: every coefficient keeps its value and first partials, the header
// (origin, start, length, weight table) is copied; a boxed step gets a new box.
template <integrators::StateScalar S>
integrators::DenseStep<math::Jet1<S::width>> reduce_dense_step(const integrators::DenseStep<S>& step);

// Which dense steps a run keeps under its max_dense_steps budget B: the first
// 100 always, every one until half the budget is used, then a step only when
// it is no longer than a threshold (1 day at half the budget, falling linearly
// to 0.001 day at nine tenths and staying there) or when its start lies more
// than twice its length from the last kept start; none once B are kept. Long
// runs so keep a spread of steps and every short (encounter) step. A step
// length that is not a number is dropped once 100 steps are kept.
class DenseStepBudget {
 public:
  explicit DenseStepBudget(std::uint64_t limit = 0) noexcept : limit_(limit) {}
  bool wants(double t, double h) const noexcept;
  // Counts a kept step starting at t.
  void keep(double t) noexcept {
    ++kept_;
    last_ = t;
  }
  std::uint64_t kept() const noexcept { return kept_; }

 private:
  std::uint64_t limit_ = 0;
  std::uint64_t kept_ = 0;
  double last_ = -std::numeric_limits<double>::infinity();
};

// The value form of jet dense steps, sorted.
template <integrators::StateScalar S>
SortedDenseSteps<double> jet_dense_steps_to_values(const std::vector<integrators::DenseStep<S>>& steps);

}  // namespace korvanis::propagation
