// The lookup of an (orbit, epoch) of a finished propagation: the source kind of
// the epoch and, for a mixture epoch, the approach matched within half the
// grid's median spacing (at least half a day), on results built by hand.
#include "propagation/sample_epoch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "propagation/result.h"

namespace korvanis::propagation {
namespace {

constexpr std::uint64_t kMixture = 3;

// One orbit whose chain has `epochs`, every epoch of kind `kind`, and one
// approach mixture (one component carrying its index as weight) per entry of
// `approaches` (MJD TDB).
PropagationResult one_orbit(const std::vector<double>& epochs, std::uint64_t kind,
                            const std::vector<double>& approaches) {
  PropagationResult r;
  r.rows_per_orbit = {epochs.size()};
  OrbitSensitivityChain chain;
  chain.epochs = epochs;
  chain.stms.resize(epochs.size());
  chain.resolved_kinds.assign(epochs.size(), ResolvedKind{kind, 0});
  r.sensitivity.push_back(chain);
  std::vector<CloseApproachMixture> list;
  for (std::size_t i = 0; i < approaches.size(); ++i) {
    MixtureComponent c;
    c.weight = static_cast<double>(i);
    list.push_back({{c}, time::Epoch::tdb(approaches[i])});
  }
  r.mixtures.push_back(list);
  return r;
}

// The approach index a mixture epoch resolves to, or -1 without components.
int matched(const PropagationResult& r, std::size_t epoch) {
  const auto handle = resolve_sample_epoch(r, 0, epoch);
  EXPECT_TRUE(handle.has_value());
  if (!handle || !handle->components) return -1;
  EXPECT_EQ(handle->components->size(), 1u);
  return static_cast<int>((*handle->components)[0].weight);
}

TEST(SampleEpoch, MixtureEpochsMatchWithinHalfTheMedianSpacing) {
  struct Case {
    std::vector<double> grid;
    std::size_t epoch;
    double approach;
    bool matches;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 10}, 1, 1.5, true},  // spacings 1, 1, 8: tolerance 0.5, equal is accepted
      {{0, 1, 2, 10}, 1, 1.51, false},
      {{0, 4, 8}, 1, 6.0, true},  // spacing 4: tolerance 2
      {{0, 4, 8}, 1, 6.01, false},
      {{0, 1, 5, 6}, 2, 5.5, true},  // sorted spacings 1, 1, 4: tolerance 0.5
      {{0, 1, 5, 6}, 2, 5.6, false},
      {{0, 2, 10, 11, 30}, 2, 14.0, true},  // sorted 1, 2, 8, 19: the element at index 2, 8: tolerance 4
      {{0, 2, 10, 11, 30}, 2, 14.01, false},
      {{5}, 0, 5.5, true},  // one epoch: tolerance 0.5
      {{5}, 0, 5.51, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "epoch " << c.grid[c.epoch] << " approach " << c.approach);
    EXPECT_EQ(matched(one_orbit(c.grid, kMixture, {c.approach}), c.epoch), c.matches ? 0 : -1);
  }
}

TEST(SampleEpoch, TheNearestApproachWinsAndTheEarlierOnATie) {
  EXPECT_EQ(matched(one_orbit({0, 4, 8}, kMixture, {2.5, 5.0, 3.5}), 1), 2);
  EXPECT_EQ(matched(one_orbit({0, 4, 8}, kMixture, {NAN, 3.0, 5.0}), 1), 1);
  // An orbit without approaches keeps its mixture kind and reads no components.
  const PropagationResult none = one_orbit({0, 4, 8}, kMixture, {});
  const auto handle = resolve_sample_epoch(none, 0, 1);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->kind.code, kMixture);
  EXPECT_FALSE(handle->components.has_value());
}

TEST(SampleEpoch, OtherKindsResolveWithoutComponentsAndOutOfRangeGivesNothing) {
  const PropagationResult r = one_orbit({0, 4, 8}, 1, {4.0});
  const auto handle = resolve_sample_epoch(r, 0, 2);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->kind.code, 1u);
  EXPECT_EQ(handle->chain, &r.sensitivity[0]);
  EXPECT_EQ(handle->epoch_index, 2u);
  EXPECT_FALSE(handle->components.has_value());
  EXPECT_FALSE(resolve_sample_epoch(r, 0, 3).has_value());
  EXPECT_FALSE(resolve_sample_epoch(r, 1, 0).has_value());
  // A chain that carries no kinds reads every epoch at first order.
  PropagationResult bare = one_orbit({0, 4, 8}, 1, {});
  bare.sensitivity[0].resolved_kinds.clear();
  ASSERT_TRUE(resolve_sample_epoch(bare, 0, 2).has_value());
  EXPECT_EQ(resolve_sample_epoch(bare, 0, 2)->kind.code, 0u);
  EXPECT_FALSE(resolve_sample_epoch(bare, 0, 3).has_value());
}

}  // namespace
}  // namespace korvanis::propagation
