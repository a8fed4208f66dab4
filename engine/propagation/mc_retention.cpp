/*
 * Picks which Monte Carlo samples to keep and builds their recorded tracks. Every sample is
 * summarized first, because the choice needs the full count of impacts. The requested epochs are
 * thinned to a grid and split at t0 into two legs, each walking away from t0. Each chosen sample
 * then runs its non-empty legs through the caller's runner, and its rows are merged by epoch, cut
 * at the impact and stored with its encounters.
 */
#include "propagation/mc_retention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::propagation {

SampleSummary summarize_sample(std::span<const SampleCloseApproach> approaches, double t0) {
  std::vector<const SampleCloseApproach*> kept;
  // The kept pointers refer into the caller's approaches, so nothing is copied until the
  // encounters are built.
  for (const SampleCloseApproach& a : approaches) {
    const std::int32_t id = a.body.naif_id();
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto* k) { return k->body.naif_id() == id; });
    if (it == kept.end())
      kept.push_back(&a);
    else if (a.distance_au < (*it)->distance_au)
      *it = &a;
  }
  SampleSummary out;
  out.impact_epoch = std::numeric_limits<double>::quiet_NaN();
  for (const SampleCloseApproach* k : kept) {
    const bool hit = k->radius_au && *k->radius_au > k->distance_au;
    out.encounters.push_back(SampleEncounter{k->body, k->t_ca, k->distance_au, hit});
    if (!hit) continue;
    // The first hit must be taken through the impacted flag, since no comparison with the initial
    // NaN is true. With t0 = 100, a hit at 105 replaces one at 90, as 5 < 10.
    if (!out.impacted || std::abs(k->t_ca - t0) < std::abs(out.impact_epoch - t0)) out.impact_epoch = k->t_ca;
    out.impacted = true;
  }
  std::stable_sort(out.encounters.begin(), out.encounters.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.t_ca, b.t_ca) == std::strong_ordering::less;
  });
  return out;
}

std::vector<std::size_t> choose_retained_samples(const std::vector<bool>& impacted, std::uint64_t max_samples) {
  std::vector<std::size_t> hits, others;
  for (std::size_t i = 0; i < impacted.size(); ++i) (impacted[i] ? hits : others).push_back(i);
  // The subtraction is unsigned and would wrap when hits exceed the limit: limit 5 with 8 hits
  // gives k = 0, and all 8 stay.
  const std::uint64_t k = max_samples > hits.size() ? max_samples - hits.size() : 0;
  std::vector<std::size_t> out = hits;
  if (k > 0 && !others.empty()) {
    if (others.size() <= k) {
      out.insert(out.end(), others.begin(), others.end());
    } else {
      // Here the ratio exceeds 1, so the picks are distinct: 7 others with k = 3 give positions 0,
      // 2 and 4.
      const double ratio = static_cast<double>(others.size()) / static_cast<double>(k);
      for (std::uint64_t j = 0; j < k; ++j)
        out.push_back(others[static_cast<std::size_t>(static_cast<double>(j) * ratio)]);
    }
  }
  return out;
}

std::vector<double> retention_epoch_grid(std::span<const double> epochs, std::uint64_t stride) {
  // A zero stride would never advance the grid loop below.
  if (stride == 0) fault("assertion failed: step != 0");
  std::vector<double> sorted(epochs.begin(), epochs.end());
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return std::strong_order(a, b) == std::strong_ordering::less; });
  // Duplicates go before the stride is applied, so they use up no step: 3, 1, 2, 1, 4 with stride
  // 2 gives 1 and 3. The last epoch is not necessarily kept.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<double> grid;
  for (std::size_t i = 0; i < sorted.size(); i += stride) grid.push_back(sorted[i]);
  return grid;
}

void cut_rows_after_impact(std::vector<RetainedRow>& rows, double t0, double impact_epoch) {
  const bool forward = impact_epoch >= t0;
  const double reach = std::abs(impact_epoch - t0);
  std::erase_if(rows, [&](const RetainedRow& r) {
    // With t0 = 100 and an impact at 110, a row at 111 goes, while rows at 110 and 95 stay.
    return (r.epoch >= t0) == forward && std::abs(r.epoch - t0) > reach;
  });
}

std::expected<RetainedSampleSet, PropagationError> retain_monte_carlo_samples(
    std::span<const WideVector> samples, std::span<const SampleRunOutcome> outcomes, double t0,
    std::span<const double> requested, const SampleRetention& retention, const std::string& orbit_id,
    std::optional<std::uint64_t> seed, const RetainedLegRunner& run_leg) {
  std::vector<SampleSummary> summaries;
  summaries.reserve(samples.size());
  std::vector<bool> impacted;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::span<const SampleCloseApproach> approaches;
    // A sample without an outcome has no encounters, so it can only be chosen among the
    // non-impacting ones.
    if (i < outcomes.size()) approaches = outcomes[i].approaches;
    summaries.push_back(summarize_sample(approaches, t0));
    impacted.push_back(summaries.back().impacted);
  }

  const std::vector<double> grid = retention_epoch_grid(requested, retention.epoch_stride);
  std::vector<double> forward, backward;
  for (double t : grid) (t >= t0 ? forward : backward).push_back(t);
  // For t0 = 100, the grid 90, 95, 100, 105 splits into forward 100, 105 and backward 95, 90.
  std::reverse(backward.begin(), backward.end());

  RetainedSampleSet set;
  set.seed = seed;
  set.orbit_id = orbit_id;
  set.sample_count = samples.size();
  set.monte_carlo = true;
  for (std::size_t index : choose_retained_samples(impacted, retention.max_samples)) {
    std::vector<RetainedRow> rows;
    for (const std::vector<double>* leg : {&forward, &backward}) {
      if (leg->empty()) continue;
      auto got = run_leg(index, samples[index], *leg);
      // One refused sample discards the whole set, including samples already assembled.
      if (!got) return std::unexpected(std::move(got.error()));
      rows.insert(rows.end(), got->begin(), got->end());
    }
    // Backward rows were appended after the forward ones in descending order, so the merged track
    // needs sorting.
    std::stable_sort(rows.begin(), rows.end(), [](const RetainedRow& a, const RetainedRow& b) {
      return std::strong_order(a.epoch, b.epoch) == std::strong_ordering::less;
    });
    const SampleSummary& summary = summaries[index];
    // A hit can carry a NaN t_ca, which gives no epoch to cut at.
    if (summary.impacted && !std::isnan(summary.impact_epoch)) cut_rows_after_impact(rows, t0, summary.impact_epoch);
    RetainedSample sample;
    // The name uses the index among all drawn samples, not the position in the retained set.
    sample.name = text::fill("{}__mc_{}", orbit_id, text::integer(index));
    for (const RetainedRow& r : rows) {
      sample.epochs.push_back(r.epoch);
      sample.positions.push_back(r.position);
    }
    sample.encounters = summary.encounters;
    set.samples.push_back(std::move(sample));
  }
  return set;
}

}  // namespace korvanis::propagation
