#include "propagation/mc_retention.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvanis::propagation {
namespace {

using coords::Origin;

TEST(MonteCarloRetention, Choice) {
  struct Case {
    const char* name;
    std::vector<bool> impacted;
    std::uint64_t max_samples;
    std::vector<std::size_t> chosen;
  };
  const std::vector<bool> none(10, false);
  std::vector<bool> three(8, false);
  three[1] = three[4] = three[6] = true;
  // Impactors come first and are kept even beyond the maximum; the remaining places are spread
  // evenly over the others. Four of ten gives the whole parts of 0, 2.5, 5 and 7.5. With three
  // impactors and a maximum of 5, two places are left for the others 0, 2, 3, 5, 7, and positions
  // 0 and 2 give samples 0 and 3.
  const Case cases[] = {
      {"no hits, room for all", std::vector<bool>(4, false), 9, {0, 1, 2, 3}},
      {"impactors beyond the maximum", three, 2, {1, 4, 6}},
      {"ten others, four chosen", none, 4, {0, 2, 5, 7}},
      {"impactors first, then spread others", three, 5, {1, 4, 6, 0, 3}},
      {"nothing drawn", {}, 3, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_retained_samples(c.impacted, c.max_samples), c.chosen) << c.name;
}

TEST(MonteCarloRetention, EpochGridKeepsEveryStrideOfTheDistinctEpochs) {
  const std::vector<double> epochs = {5, 1, 3, 3, 9};
  // Sorted and without the repeated 3 the epochs are 1, 3, 5, 9; a stride of 2 takes 1 and 5. A
  // stride longer than the list still keeps the first epoch.
  EXPECT_EQ(retention_epoch_grid(epochs, 2), (std::vector<double>{1, 5}));
  EXPECT_EQ(retention_epoch_grid(epochs, 1), (std::vector<double>{1, 3, 5, 9}));
  EXPECT_EQ(retention_epoch_grid(epochs, 10), (std::vector<double>{1}));
}

TEST(MonteCarloRetention, SummaryKeepsTheClosestPerBodyInTimeOrder) {
  const double r = 1e-4;
  const std::vector<SampleCloseApproach> approaches = {
      {r, Origin::Earth, 5e-4, 130.0}, {std::nullopt, Origin::MarsBarycenter, 0.01, 120.0},
      {r, Origin::Earth, 5e-5, 140.0}, {r, Origin::Moon, 5e-5, 90.0}};
  const SampleSummary s = summarize_sample(approaches, 100.0);
  // Earth's approach at 130 gives way to the closer one at 140, leaving one encounter per body.
  // Mars has no radius and so cannot be hit.
  ASSERT_EQ(s.encounters.size(), 3u);
  EXPECT_EQ(s.encounters[0], (SampleEncounter{Origin::Moon, 90.0, 5e-5, true}));
  EXPECT_EQ(s.encounters[1], (SampleEncounter{Origin::MarsBarycenter, 120.0, 0.01, false}));
  EXPECT_EQ(s.encounters[2], (SampleEncounter{Origin::Earth, 140.0, 5e-5, true}));
  EXPECT_TRUE(s.impacted);
  // The Moon hit lies 10 days from t0, the Earth hit 40.
  EXPECT_EQ(s.impact_epoch, 90.0);  // nearest to t0 of the two hits
  EXPECT_TRUE(std::isnan(summarize_sample({}, 100.0).impact_epoch));
}

TEST(MonteCarloRetention, SetRunsBothLegsAndCutsAfterTheImpact) {
  const double t0 = 100.0;
  std::vector<WideVector> samples(3);
  // The first component carries the sample's index, so a returned row shows which sample it was
  // computed from.
  for (std::size_t i = 0; i < 3; ++i) samples[i][0] = static_cast<double>(i);
  std::vector<SampleRunOutcome> outcomes(3, SampleRunOutcome{true, {}});
  outcomes[2].approaches = {{1e-4, Origin::Earth, 1e-5, t0 + 10.0}};  // impacts at t0 + 10
  const std::vector<double> requested = {t0, t0 + 5.0, t0 + 10.0, t0 + 20.0, t0 - 3.0, t0 - 7.0};

  std::vector<std::pair<std::size_t, std::vector<double>>> calls;
  const RetainedLegRunner runner = [&](std::size_t index, const WideVector& sample, std::span<const double> grid)
      -> std::expected<std::vector<RetainedRow>, PropagationError> {
    calls.emplace_back(index, std::vector<double>(grid.begin(), grid.end()));
    std::vector<RetainedRow> rows;
    for (double t : grid) rows.push_back({t, {sample[0], t, 0.0}});
    return rows;
  };
  auto set = retain_monte_carlo_samples(samples, outcomes, t0, requested, SampleRetention{2, 1}, "o", 7, runner);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->seed, std::optional<std::uint64_t>(7));
  EXPECT_TRUE(set->monte_carlo);
  EXPECT_EQ(set->sample_count, 3u);
  ASSERT_EQ(set->samples.size(), 2u);
  // Sample 2 is the only impactor and so precedes sample 0; the name carries the original index,
  // not the place in the set.
  EXPECT_EQ(set->samples[0].name, "o__mc_2");
  // The rows of both legs are joined in ascending time, and t0 + 20 is dropped because it follows
  // the impact at t0 + 10. The row at the impact epoch itself stays.
  EXPECT_EQ(set->samples[0].epochs, (std::vector<double>{t0 - 7.0, t0 - 3.0, t0, t0 + 5.0, t0 + 10.0}));
  EXPECT_EQ(set->samples[0].positions[0][0], 2.0);
  ASSERT_EQ(set->samples[0].encounters.size(), 1u);
  EXPECT_TRUE(set->samples[0].encounters[0].hit);
  EXPECT_EQ(set->samples[1].name, "o__mc_0");
  EXPECT_EQ(set->samples[1].epochs.size(), 6u);
  // Two samples with two legs each. The forward grid holds t0 and still includes t0 + 20, so the
  // cut is made on the returned rows.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].second, (std::vector<double>{t0, t0 + 5.0, t0 + 10.0, t0 + 20.0}));
  EXPECT_EQ(calls[1].second, (std::vector<double>{t0 - 3.0, t0 - 7.0}));  // nearest first

  const RetainedLegRunner refusing = [](std::size_t, const WideVector&, std::span<const double>)
      -> std::expected<std::vector<RetainedRow>, PropagationError> {
    return std::unexpected(PropagationError::SampleOutOfDomain{"o", "x"});
  };
  // An error from the runner fails the whole set, whereas having no samples at all gives a valid
  // empty one.
  EXPECT_FALSE(retain_monte_carlo_samples(samples, outcomes, t0, requested, SampleRetention{1, 1}, "o", 7, refusing));
  auto empty = retain_monte_carlo_samples({}, {}, t0, requested, SampleRetention{1, 1}, "o", std::nullopt, runner);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->samples.empty());
  EXPECT_EQ(empty->sample_count, 0u);
}

}  // namespace
}  // namespace korvanis::propagation
