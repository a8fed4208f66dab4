// The encounter output of a batch: the capture and close-approach intervals
// paired from an orbit's start and end records, the samples of the orbit's
// dense cache around each close approach (on the cadence) and inside each
// interval (with an adaptive step), and the encounter series they are grouped
// into.
//
// Intervals pair the records of one orbit and one body with one depth counter:
// nested starts close at the last end. What the records leave open is closed
// by two rules, one per use. The capture filter of the records takes an open
// end as the most negative or positive finite double. Sampling needs finite
// intervals: one still open at the end of the records ends at the orbit's
// first impact on that body or, without one, a day after its start; an end
// without a start opens at the orbit's first output epoch (no interval when it
// is not later than that).
//
// Every sampling loop is bounded by the evaluations it tries, found or not, so
// no interval and no cadence can keep it running. Samples are evaluated on
// the orbit's own dense cache by a binary search of its steps. Epochs are MJD
// TDB; states AU and AU/day relative to the encounter's body (about the
// barycentre when the configuration asks), in the system's frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "forces/system.h"
#include "integrators/events.h"
#include "integrators/propagation_record.h"
#include "kernels/spk.h"
#include "propagation/config.h"
#include "propagation/dense.h"
#include "propagation/epoch_output.h"
#include "propagation/errors.h"
#include "propagation/result.h"

namespace korvanis::propagation {

// The most encounter samples one window may ask for; a cadence that would
// need more is refused rather than run.
inline constexpr std::uint64_t kMaxEncounterSamples = 1000000;

// The refusal of a dense-output cadence that is not a positive finite number,
// or that would take more than kMaxEncounterSamples samples over `span` days.
std::expected<void, PropagationError> check_encounter_cadence(double cadence, double span);

struct EncounterInterval {
  std::string orbit_id;
  coords::Origin body = coords::Origin::SolarSystemBarycenter;
  double start = 0.0;
  double end = 0.0;
  bool operator==(const EncounterInterval&) const = default;
};

// The capture intervals of the record filter (open ends at the finite
// extremes of double).
std::vector<EncounterInterval> capture_intervals(std::span<const PropagationRecord> records);

// False for a periapsis or possible-impact record that lies inside a capture
// interval of its orbit and body, widened by 1e-9 day at both ends.
bool keep_outside_capture(std::span<const EncounterInterval> captures, const PropagationRecord& record);

enum class IntervalRecords : std::uint8_t { Capture, CloseApproach };

// The finite intervals to sample from the capture or close-approach records;
// `row_ids` and `rows` are the batch's output rows (for an orbit's first
// output epoch).
std::vector<EncounterInterval> sampling_intervals(std::span<const PropagationRecord> records, IntervalRecords kind,
                                                  std::span<const std::string> row_ids,
                                                  std::span<const EpochState> rows);

// The cadence grid of a close-approach window: lo, lo + cadence, ... (by
// repeated addition) while at most hi + cadence/2, never more epochs than
// exact arithmetic gives, floor((hi - lo) / cadence + 1/2) + 1 (at most
// kMaxEncounterSamples + 1), and ending where an addition no longer moves the
// epoch (a cadence below the epochs' resolution yields lo alone). Empty when
// lo is past hi + cadence/2.
std::vector<double> cadence_grid(double lo, double hi, double cadence);

// The most evaluations the adaptive sampling of one interval tries.
inline constexpr std::size_t kMaxIntervalAttempts = 50000;

struct EncounterSample {
  double t = 0.0;
  EpochState state;  // relative to the interval's body
};

// Adaptive samples from `start` while the epoch is at most end + 0.002 day:
// after a sample the step is the time the body-relative motion needs for
// 1/125 of a turn, (2π/125) |r|² / |r × v| clamped to [0.002, 8] days; after
// an epoch without a state, 8 days. At most kMaxIntervalAttempts evaluations.
std::vector<EncounterSample> adaptive_samples(
    double start, double end, integrators::FunctionRef<std::optional<EpochState>(double)> relative_state);

// The body's barycentric state (AU, AU/day) in `frame` from the kernels; an
// observatory has no kernel state (internal fault).
std::expected<std::array<double, 6>, kernels::SpkError> body_barycentric_state(const kernels::SPKSet& spk,
                                                                                const coords::Origin& body, double t,
                                                                                coords::Frame frame);

// The state of an orbit's dense cache at t relative to `body`, none where the
// cache has no step or the kernels no body state.
std::optional<EpochState> dense_state_relative_to(const DenseCache& cache, const coords::Origin& body, double t,
                                                  const kernels::SPKSet& spk, coords::Frame frame);

// One sample of an encounter: its orbit, body and encounter number (one per
// window or interval), its body-relative state and transition block.
struct EncounterEntry {
  double t = 0.0;
  coords::Origin body = coords::Origin::SolarSystemBarycenter;
  EpochState state;
  std::string orbit_id;
  std::uint64_t number = 0;
  std::optional<DenseEvaluationBlock> block;
};

// The samples around every surviving close approach of the batch and inside
// every interval longer than 0.001 day, each orbit on its own cache (an orbit
// without one gives none). Fails only on a cadence that could not finish.
std::expected<std::vector<EncounterEntry>, PropagationError> encounter_entries(
    std::span<const integrators::PeriapsisRecord> approaches, std::span<const PropagationRecord> records,
    std::span<const std::string> row_ids, std::span<const EpochState> rows,
    const std::unordered_map<std::string, const DenseCache*>& caches, const PropagationConfig& config,
    const forces::DynamicalSystem& system);

// What the series read beside their entries.
struct EncounterLookup {
  const std::unordered_map<std::string, std::optional<std::string>>& object_ids;  // by orbit id
  std::span<const PropagationRecord> records;
  const std::unordered_map<std::string, std::array<double, 36>>& initial_covariance;  // Σ₀ by orbit id
  const PropagationConfig& config;
  const forces::DynamicalSystem& system;
};

// The entries cut into runs of one orbit, body and encounter number, one
// series each.
std::vector<EncounterSeries> encounter_series(std::span<const EncounterEntry> entries, const EncounterLookup& lookup);

}  // namespace korvanis::propagation
