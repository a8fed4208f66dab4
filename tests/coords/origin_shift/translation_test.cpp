// Origin translations through the per-call memo: the fixed SSB chains, the
// ring of four slots, and failures, on synthetic kernels whose segment
// evaluations are counted.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "coords/origin_shift.h"
#include "kernels_fixture.h"
#include "text/fault.h"

namespace korvanis::coords {
namespace {

using testing::CountedSet;
using testing::synthetic_set;

// Lies inside the default span 60000 to 60100 and also before 60050, where the failure test ends
// one segment early. It is off the midpoint, at s = (60030.5 - 60050) / 50 = -0.39, so the linear
// terms of the synthetic motion contribute to the states.
constexpr double kT = 60030.5;

// Holds the pairs that the chains tested below walk through, and no direct (399, 0) or (301, 0)
// that could stand in for a two-leg chain.
CountedSet full_set() {
  return synthetic_set({{10, 0}, {199, 1}, {1, 0}, {299, 2}, {2, 0}, {399, 3}, {3, 0}, {301, 3}, {4, 0}, {9, 0},
                        {2000001, 10}});
}

// Reads one pair straight from the set, giving expected values that don't pass through the chain
// code. The read goes through the counting segments too, so call it outside evaluations_of. EXPECT
// is used because ASSERT can't return from a function with a result.
kernels::State leg(const kernels::SPKSet& set, std::int32_t target, std::int32_t center, double mjd) {
  const auto* list = set.find(target, center);
  EXPECT_NE(list, nullptr) << target << " " << center;
  return list ? list->state(mjd).value() : kernels::State{};
}

// Evaluations a call makes: 0 when the memo answers.
template <class F>
std::int64_t evaluations_of(const CountedSet& set, F&& call) {
  // A difference is taken because the counter runs on for the life of the set, including the reads
  // made by leg.
  const std::int64_t before = set.evaluations();
  call();
  return set.evaluations() - before;
}

TEST(SsbChain, EachOriginSumsItsOwnPairs) {
  const CountedSet k = full_set();
  const struct {
    Origin origin;
    std::vector<std::pair<std::int32_t, std::int32_t>> chain;
  } cases[] = {
      {Origin::Sun, {{10, 0}}},
      {Origin::Mercury, {{199, 1}, {1, 0}}},
      {Origin::Venus, {{299, 2}, {2, 0}}},
      {Origin::Earth, {{399, 3}, {3, 0}}},
      {Origin::Moon, {{301, 3}, {3, 0}}},
      {Origin::MarsBarycenter, {{4, 0}}},
      {Origin::PlutoBarycenter, {{9, 0}}},
      {Origin::asteroid(1), {{2000001, 10}, {10, 0}}},
  };
  for (const auto& c : cases) {
    kernels::State want{};
    for (auto [t, ctr] : c.chain) {
      // Expected states stay in the kernel's own units; the conversion to AU and days belongs to
      // origin_offset_cached. No chain here has more than two legs, so the order of adding them
      // can't change the result and exact equality is fair.
      const kernels::State s = leg(k.set, t, ctr, kT);
      for (int i = 0; i < 6; ++i) want[i] += s[i];
    }
    std::expected<State6, TranslationError> got;
    // One evaluation per leg: Mercury costs 2, the Sun 1. A higher count would mean a leg is read
    // twice.
    EXPECT_EQ(evaluations_of(k, [&] { got = spk_state_between(c.origin, k.set, kT); }),
              static_cast<std::int64_t>(c.chain.size()))
        << fmt_origin_debug(c.origin);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, want) << fmt_origin_debug(c.origin);
  }
  // The barycentre needs no kernel at all.
  EXPECT_EQ(spk_state_between(Origin::SolarSystemBarycenter, kernels::SPKSet{}, kT), State6{});
}

TEST(SsbChain, OnlyTheChainsOwnPairsServe) {
  // (3, 399) would give the Earth by reversal and (399, 0) directly; neither is used.
  const CountedSet k = synthetic_set({{3, 399}, {399, 0}, {3, 0}, {10, 0}});
  const auto got = spk_state_between(Origin::Earth, k.set, kT);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "SPK missing segment for target=399, center=3");
  // The pair (3, 0) is present, yet nothing is evaluated, because the chain starts at (399, 3) and
  // stops there.
  EXPECT_EQ(k.evaluations(), 0);

  // The asteroid's id is 2000000 + 5. Its second leg (10, 0) exists, but the first one is missing
  // and is the pair reported.
  const auto asteroid = spk_state_between(Origin::asteroid(5), k.set, kT);
  ASSERT_FALSE(asteroid);
  EXPECT_EQ(asteroid.error().to_string(), "SPK missing segment for target=2000005, center=10");
}

TEST(SsbChain, ObservatoriesHaveNoChain) {
  // Following the Earth's chain would drop the site's ~6378 km offset silently.
  const CountedSet k = full_set();
  const Origin site = Origin::observatory("703");
  const auto direct = spk_state_between(site, k.set, kT);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(std::holds_alternative<TranslationError::ObservatoryOrigin>(direct.error().kind));

  kernels::GmTable gm;
  // The site is tried as source, as target and as both. The last pair shows that equal origins are
  // no shortcut past the refusal.
  for (auto [from, to] : {std::pair{site, Origin::Sun}, {Origin::Sun, site}, {site, site}}) {
    TransformCache cache(gm, &k.set);
    const auto got = origin_offset_cached(cache, from, to, kT);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "Translation error: origin is MPC observatory \"703\", which has no NAIF ID and no SPK chain — resolve "
              "ground sites through Observer, not through the SPK chain");
    // With a fresh cache a stored result would land in slot 0, so an empty slot 0 means that
    // nothing was remembered.
    EXPECT_FALSE(cache.translation_slots[0].from);
  }
}

TEST(TranslationMemo, EarthFromSunIsTheEarthChainMinusTheSunChainInAu) {
  const CountedSet k = full_set();
  const kernels::State e1 = leg(k.set, 399, 3, kT), e2 = leg(k.set, 3, 0, kT), sun = leg(k.set, 10, 0, kT);
  State6 want;
  for (int i = 0; i < 3; ++i) {
    // The grouping matters for the exact comparison: sum the Earth's legs, subtract the Sun,
    // divide by the AU in km, and for velocities multiply by 86400 s per day last.
    want[i] = (e1[i] + e2[i] - sun[i]) / 149597870.7;
    want[i + 3] = (e1[i + 3] + e2[i + 3] - sun[i + 3]) / 149597870.7 * 86400.0;
  }
  kernels::GmTable gm;
  TransformCache cache(gm, &k.set);
  std::expected<State6, TransformError> first, again;
  // Three evaluations are the legs (399, 3), (3, 0) and (10, 0); the repeat is answered from the
  // memo with none.
  EXPECT_EQ(evaluations_of(k, [&] { first = origin_offset_cached(cache, Origin::Earth, Origin::Sun, kT); }), 3);
  EXPECT_EQ(evaluations_of(k, [&] { again = origin_offset_cached(cache, Origin::Earth, Origin::Sun, kT); }), 0);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, want);
  EXPECT_EQ(again.value(), first.value());
  // The reverse direction is a translation of its own.
  std::expected<State6, TransformError> reverse;
  EXPECT_EQ(evaluations_of(k, [&] { reverse = origin_offset_cached(cache, Origin::Sun, Origin::Earth, kT); }), 3);
  // Exact negation holds because rounding to nearest is symmetric: b - a is the negative of a - b
  // to the last bit.
  for (int i = 0; i < 6; ++i) EXPECT_EQ((*reverse)[i], -want[i]);
}

TEST(TranslationMemo, RingKeepsTheFourMostRecentMisses) {
  const CountedSet k = full_set();
  kernels::GmTable gm;
  TransformCache cache(gm, &k.set);
  const std::pair<Origin, Origin> pairs[] = {
      {Origin::Earth, Origin::Sun},   {Origin::Moon, Origin::Sun},   {Origin::Mercury, Origin::Sun},
      {Origin::Earth, Origin::SolarSystemBarycenter}, {Origin::Moon, Origin::Earth}, {Origin::Sun, Origin::Earth},
  };
  // The first five misses write slots 0, 1, 2, 3 and 0 again. After the sixth, below, the slots
  // hold pairs 4, 5, 2 and 3, and slot 2 is the next to be overwritten.
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(origin_offset_cached(cache, pairs[i].first, pairs[i].second, kT));
  EXPECT_EQ(cache.translation_slots[0].from, pairs[4].first);  // the fifth overwrote slot 0
  EXPECT_EQ(cache.translation_slots[0].to, pairs[4].second);
  EXPECT_EQ(cache.translation_next, 1u);
  ASSERT_TRUE(origin_offset_cached(cache, pairs[5].first, pairs[5].second, kT));
  EXPECT_EQ(cache.translation_slots[1].from, pairs[5].first);  // the sixth slot 1
  EXPECT_EQ(cache.translation_next, 2u);

  // Third and fourth still answer, without reordering; first and second are gone.
  const auto evals = [&](std::size_t i) {
    // ASSERT_TRUE needs a function returning void, which the inner lambda is; the outer one
    // returns the count.
    return evaluations_of(k, [&] { ASSERT_TRUE(origin_offset_cached(cache, pairs[i].first, pairs[i].second, kT)); });
  };
  EXPECT_EQ(evals(2), 0);
  EXPECT_EQ(evals(3), 0);
  EXPECT_EQ(cache.translation_next, 2u);
  // Pair 0 was overwritten, so it is computed again into slot 2, which drops pair 2 although that
  // one was hit a moment ago. Replacement follows the order of storing, not of use.
  EXPECT_EQ(evals(0), 3);  // Earth (2 legs) and Sun (1)
  EXPECT_EQ(cache.translation_slots[2].from, pairs[0].first);
  EXPECT_EQ(evals(3), 0);
  EXPECT_EQ(evals(1), 3);  // overwrote slot 3, which held the fourth
  // Pair 1 took slot 3 and moved the counter back to 0, so pair 3 is a miss now. It costs the two
  // Earth legs.
  EXPECT_EQ(evals(3), 2);  // Earth chain only: the SSB has none
}

TEST(TranslationMemo, EpochsMatchByBitPatternAndHitsNeedNoKernels) {
  const CountedSet k = full_set();
  kernels::GmTable gm;
  TransformCache cache(gm, &k.set);
  // The neighbouring double is 2^-37 day away, about 0.6 microseconds. A comparison with a
  // tolerance would take both epochs for one and return the wrong offset.
  const double next = std::nextafter(kT, 1e9);
  EXPECT_EQ(evaluations_of(k, [&] { ASSERT_TRUE(origin_offset_cached(cache, Origin::Earth, Origin::Sun, kT)); }), 3);
  EXPECT_EQ(evaluations_of(k, [&] { ASSERT_TRUE(origin_offset_cached(cache, Origin::Earth, Origin::Sun, next)); }), 3);
  const State6 at_t = cache.translation_slots[0].offset, at_next = cache.translation_slots[1].offset;

  // Without kernels a miss can't be computed, so the next two successes must come from the memo.
  cache.spk = nullptr;
  EXPECT_EQ(origin_offset_cached(cache, Origin::Earth, Origin::Sun, kT), at_t);
  EXPECT_EQ(origin_offset_cached(cache, Origin::Earth, Origin::Sun, next), at_next);
  // This epoch was never stored, so the lookup gets as far as asking for the missing kernels,
  // fails, and leaves the counter at 2.
  const auto missing = origin_offset_cached(cache, Origin::Earth, Origin::Sun, kT + 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Origin translation Earth → Sun requires SPK data but none was provided");
  EXPECT_EQ(cache.translation_next, 2u);
}

TEST(TranslationMemo, EqualOriginsEvaluateBothChains) {
  const CountedSet k = full_set();
  kernels::GmTable gm;
  TransformCache cache(gm, &k.set);
  std::expected<State6, TransformError> got;
  // The Moon's two legs are read once for each side, 4 in all; the zero comes from the
  // subtraction, and the result takes a slot like any other.
  EXPECT_EQ(evaluations_of(k, [&] { got = origin_offset_cached(cache, Origin::Moon, Origin::Moon, kT); }), 4);
  EXPECT_EQ(got, State6{});
  EXPECT_EQ(cache.translation_next, 1u);
}

TEST(TranslationMemo, FailuresReportTheFirstFailingPairAndLeaveTheMemo) {
  // (3, 0) ends at 60050 while (399, 3) runs on; (301, 3) is absent.
  const CountedSet k = synthetic_set({{399, 3, 60000, 60100}, {3, 0, 60000, 60050}, {10, 0, 60000, 60100}});
  kernels::GmTable gm;
  TransformCache cache(gm, &k.set);
  const double late = 60075.25;
  // The counts show how far a call gets. Earth to Sun at the late epoch reads (399, 3) and then
  // finds (3, 0) uncovered, which costs no evaluation: 1. Sun to Earth reads (10, 0) and (399, 3)
  // first: 2. The chain of the first origin is walked before that of the second.
  const struct {
    Origin from, to;
    double epoch;
    std::int64_t evaluations;
    std::string text;
  } cases[] = {
      {Origin::Earth, Origin::Sun, late, 1,
       "Translation error: SPK evaluation error: No SPK segment covers epoch MJD TDB 60075.25 for target=3, center=0"},
      // The second chain is not reached when the first fails.
      {Origin::Moon, Origin::Sun, kT, 0, "Translation error: SPK missing segment for target=301, center=3"},
      {Origin::Sun, Origin::Moon, kT, 1, "Translation error: SPK missing segment for target=301, center=3"},
      {Origin::Sun, Origin::Earth, late, 2,
       "Translation error: SPK evaluation error: No SPK segment covers epoch MJD TDB 60075.25 for target=3, center=0"},
  };
  for (const auto& c : cases) {
    std::expected<State6, TransformError> got;
    EXPECT_EQ(evaluations_of(k, [&] { got = origin_offset_cached(cache, c.from, c.to, c.epoch); }), c.evaluations)
        << c.text;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.text);
  }
  const auto failed = origin_offset_cached(cache, Origin::Earth, Origin::Sun, late);
  const auto& first = std::get<TransformError::Translation>(failed.error().kind);
  // Checks the nested error as a value as well as text: callers can unwrap the translation error,
  // then the kernel error, and still find the epoch, target and center.
  EXPECT_EQ(std::get<TranslationError::Spk>(first.error.kind).error, kernels::SpkError::no_coverage(late, 3, 0));
  // All the failures above ran on this one cache, so empty slots and a zero counter cover them
  // together.
  for (const auto& slot : cache.translation_slots) EXPECT_FALSE(slot.from);
  EXPECT_EQ(cache.translation_next, 0u);
}

TEST(TranslationMemo, SlotCounterOutsideTheRingIsAnInternalFault) {
  const CountedSet k = full_set();
  kernels::GmTable gm;
  TransformCache cache(gm, &k.set);
  // The first index past the four slots. Kernels and origins are valid here, so the fault can only
  // come from the counter.
  cache.translation_next = 4;
  EXPECT_THROW((void)origin_offset_cached(cache, Origin::Earth, Origin::Sun, kT), InternalFault);
}

}  // namespace
}  // namespace korvanis::coords
