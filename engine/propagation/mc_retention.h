// Retained Monte Carlo samples: every sample that hit a body plus evenly spread
// others up to the configured count, each re-run and recorded at every
// `epoch_stride`-th distinct requested epoch. The re-run itself is the
// caller's (a plain-number run per leg); this module chooses, lays out the
// epoch grid, cuts rows after an impact and assembles the set.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "propagation/config.h"
#include "propagation/errors.h"
#include "propagation/layout.h"
#include "propagation/mc_encounters.h"
#include "propagation/result.h"

namespace korvanis::propagation {

// One sample's encounters: its closest approach per body (a later record
// replaces the kept one only when strictly closer), sorted by t_ca; whether one
// is a hit, and the t_ca of the hit nearest to t0 (NaN without one).
struct SampleSummary {
  std::vector<SampleEncounter> encounters;
  double impact_epoch = 0.0;
  bool impacted = false;
};
SampleSummary summarize_sample(std::span<const SampleCloseApproach> approaches, double t0);

// The indices to retain: every impacting one in index order (even beyond
// `max_samples`), then k = max_samples - impacting others, the j-th being
// others[floor(j * (n_others / k))] when there are more others than k.
std::vector<std::size_t> choose_retained_samples(const std::vector<bool>& impacted, std::uint64_t max_samples);

// The distinct requested epochs in ascending order, every `stride`-th from the
// first (stride >= 1).
std::vector<double> retention_epoch_grid(std::span<const double> epochs, std::uint64_t stride);

// One recorded row of a retained sample.
struct RetainedRow {
  double epoch = 0.0;  // MJD TDB
  std::array<double, 3> position{};
};

// Drops the rows on the impact's side of t0 that lie farther from t0 than the
// impact epoch.
void cut_rows_after_impact(std::vector<RetainedRow>& rows, double t0, double impact_epoch);

// Runs one leg of sample `index` through `grid` (walked in the given order)
// and returns the rows reached; a failed step ends the leg quietly. The only
// error is the refusal of the sample's parameters.
using RetainedLegRunner = std::function<std::expected<std::vector<RetainedRow>, PropagationError>(
    std::size_t index, const WideVector& sample, std::span<const double> grid)>;

// The retained set of a Monte Carlo orbit; `requested` is the forward list
// followed by the backward list.
std::expected<RetainedSampleSet, PropagationError> retain_monte_carlo_samples(
    std::span<const WideVector> samples, std::span<const SampleRunOutcome> outcomes, double t0,
    std::span<const double> requested, const SampleRetention& retention, const std::string& orbit_id,
    std::optional<std::uint64_t> seed, const RetainedLegRunner& run_leg);

}  // namespace korvanis::propagation
