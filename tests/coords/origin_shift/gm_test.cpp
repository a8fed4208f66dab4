// GMs of origins through the per-call memo, and the barycentre's summed GM.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "coords/origin_shift.h"
#include "kernels/gm_table.h"
#include "text/fault.h"

namespace korvanis::coords {
namespace {

// DE405's values (km^3/s^2).
const kernels::GmEntries kDe405{
    {10, 132712440017.987}, {199, 22032.080}, {299, 324858.599}, {399, 398600.433}, {301, 4902.801},
    {4, 42828.314},         {5, 126712767.858}, {6, 37940626.061}, {7, 5794549.007}, {8, 6836534.064},
    {9, 981.601},           {2000001, 62.6284},
};

// Exact comparisons below rest on this being one multiplication of the raw entry by the factor the
// tables are built with; splitting or regrouping it could change the last bit.
double scaled(double km3s2) { return km3s2 * kernels::kGmScaleAuDay; }

TEST(OriginGm, BodiesComeFromTheTableInAuPerDay) {
  const kernels::GmTable table(kDe405, kernels::kGmScaleAuDay);
  TransformCache cache(table);
  EXPECT_EQ(origin_gm(cache, Origin::Sun), scaled(132712440017.987));
  EXPECT_EQ(origin_gm(cache, Origin::Moon), scaled(4902.801));
  EXPECT_EQ(origin_gm(cache, Origin::asteroid(1)), scaled(62.6284));
  // k^2 of the Gaussian constant, to what separates the kilometre values' AU from ours.
  EXPECT_NEAR(origin_gm(cache, Origin::Sun).value(), 0.01720209895 * 0.01720209895, 1e-9 * 2.96e-4);
}

TEST(OriginGm, BarycentreSumsTheMajorBodiesInOrder) {
  const kernels::GmTable table(kDe405, kernels::kGmScaleAuDay);
  TransformCache cache(table);
  // Starting from -0.0 leaves the first term untouched, since -0.0 + x is x even when x is -0.0.
  // The ids follow a fixed order because floating-point addition is not associative and the check
  // is exact. The asteroid entry 2000001 is in the table but stays out of the sum.
  double want = -0.0;
  for (std::int32_t id : {10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9}) want += scaled(kDe405.at(id));
  EXPECT_EQ(origin_gm(cache, Origin::SolarSystemBarycenter), want);
  EXPECT_EQ(cache.gm_slots[0].origin, Origin::SolarSystemBarycenter);
}

TEST(OriginGm, BarycentreCases) {
  const double sun = 132712440017.987;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The fallback to the Sun takes its entry as it stands, whatever its sign: -2 + 1 = -1 is not
  // positive, so the answer is the Sun's own -2. With 399 alone at -1 there is no Sun entry to
  // fall back to, and the lookup fails.
  const struct {
    const char* name;
    kernels::GmEntries entries;
    std::optional<double> want;  // none: MissingGravitationalParameter { origin: Sun }
  } cases[] = {
      {"only the Sun: a sum of one term", {{10, sun}}, scaled(sun)},
      {"an id 0 entry answers directly", {{0, 5.0}, {10, sun}}, scaled(5.0)},
      {"missing bodies are skipped", {{10, sun}, {5, 126712767.858}}, scaled(sun) + scaled(126712767.858)},
      {"a non-positive sum falls back to the Sun", {{10, -2.0}, {399, 1.0}}, scaled(-2.0)},
      {"a NaN sum falls back to the Sun", {{10, 3.0}, {399, nan}}, scaled(3.0)},
      {"an empty table", {}, std::nullopt},
      {"no positive sum and no Sun", {{399, -1.0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh table and cache per case keep a remembered barycentre value from answering the next
    // one.
    const kernels::GmTable table(c.entries, kernels::kGmScaleAuDay);
    TransformCache cache(table);
    const auto got = origin_gm(cache, Origin::SolarSystemBarycenter);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), "No gravitational parameter found for origin Sun") << c.name;
      // An unmoved counter shows that a failed lookup takes no slot.
      EXPECT_EQ(cache.gm_next, 0u) << c.name;
    }
  }
}

TEST(OriginGm, MissingOrigins) {
  const kernels::GmTable table(kDe405, kernels::kGmScaleAuDay);
  TransformCache cache(table);
  // The observatory code is printed as its bytes: '7', '0', '3' are 55, 48, 51.
  const std::pair<Origin, std::string> cases[] = {
      {Origin::observatory("703"), "No gravitational parameter found for origin Observatory([55, 48, 51])"},
      {Origin::asteroid(4), "No gravitational parameter found for origin Asteroid(4)"},
  };
  for (const auto& [origin, text] : cases) {
    const auto got = origin_gm(cache, origin);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), text);
  }
  const kernels::GmTable empty;
  TransformCache none(empty);
  EXPECT_EQ(origin_gm(none, Origin::Earth).error().to_string(), "No gravitational parameter found for origin Earth");
  for (const auto& slot : cache.gm_slots) EXPECT_FALSE(slot.origin);
}

TEST(OriginGm, MemoIsARingOfFourThatAnswersBeforeTheTable) {
  const kernels::GmTable table(kDe405, kernels::kGmScaleAuDay);
  TransformCache cache(table);
  // Five different origins for four slots: Sun, Earth, Moon and the barycentre fill 0 to 3, then
  // Venus wraps round to 0 and leaves the counter at 1.
  const Origin order[] = {Origin::Sun, Origin::Earth, Origin::Moon, Origin::SolarSystemBarycenter, Origin::Venus};
  for (const Origin& o : order) ASSERT_TRUE(origin_gm(cache, o));
  EXPECT_EQ(cache.gm_slots[0].origin, Origin::Venus);  // the fifth overwrote slot 0
  EXPECT_EQ(cache.gm_slots[1].origin, Origin::Earth);
  EXPECT_EQ(cache.gm_next, 1u);

  // A remembered value answers without the table; a hit does not move the ring.
  cache.gm_slots[2].gm = 42.0;
  EXPECT_EQ(origin_gm(cache, Origin::Moon), 42.0);
  EXPECT_EQ(cache.gm_next, 1u);
  // The Sun was dropped and comes back from the table into slot 1.
  EXPECT_EQ(origin_gm(cache, Origin::Sun), scaled(132712440017.987));
  EXPECT_EQ(cache.gm_slots[1].origin, Origin::Sun);
  EXPECT_EQ(cache.gm_next, 2u);

  // The slots now hold Venus, Sun, Moon and the barycentre, so Mercury misses and needs a slot to
  // be stored in. Index 9 lies outside 0 to 3 and must raise a fault instead of writing past the
  // array.
  cache.gm_next = 9;
  EXPECT_THROW((void)origin_gm(cache, Origin::Mercury), InternalFault);
}

}  // namespace
}  // namespace korvanis::coords
