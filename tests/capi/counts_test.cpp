// The array rule every export applies before it reads anything: the count at
// the largest array and one past it, NULL beside a count, and the order in
// which a call's arrays are walked (tests/capi/hostile_counts.c takes every
// export through it).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "capi/counts.h"
#include "korvanis.h"

namespace korvanis::capi {
namespace {

TEST(ArrayRule, CountsUpToTheLargestArrayPass) {
  const std::int32_t ids[1] = {399};
  const std::size_t last = kLargestArrayBytes / sizeof(std::int32_t);
  EXPECT_EQ(array_refusal("ids", ids, last), std::nullopt);
  EXPECT_EQ(array_refusal("ids", ids, last + 1),
            "ids: length " + std::to_string(last + 1) + " cannot be held in memory");
  // A count whose byte size wraps around 2^64 is no small array.
  EXPECT_EQ(array_refusal("ids", ids, SIZE_MAX / sizeof(std::int32_t) + 2),
            "ids: length " + std::to_string(SIZE_MAX / sizeof(std::int32_t) + 2) + " cannot be held in memory");
  EXPECT_EQ(array_refusal("ids", static_cast<const std::int32_t*>(nullptr), 0), std::nullopt);
  EXPECT_EQ(array_refusal("ids", static_cast<const std::int32_t*>(nullptr), 3),
            "ids: non-zero length (3) with a null pointer");
}

TEST(ArrayRule, TheFirstRefusalWinsAndARefusedArrayIsNotWalkedInto) {
  COrbit orbit{};
  orbit.param_pair_cross_len = 2;  // NULL beside a count
  CPropagationOptions options{};
  options.n_excluded_perturbers = 1;

  // Past the largest array the records are never read, so their own arrays go unchecked.
  const std::size_t too_many = kLargestArrayBytes / sizeof(COrbit) + 1;
  EXPECT_EQ(ArrayCheck().orbits("orbits", &orbit, too_many).options(options).refusal(),
            "orbits: length " + std::to_string(too_many) + " cannot be held in memory");
  EXPECT_EQ(ArrayCheck().orbits("orbits", &orbit, 1).options(options).refusal(),
            "orbit 0: param_pair_cross: non-zero length (2) with a null pointer");
  orbit.param_pair_cross_len = 0;
  EXPECT_EQ(ArrayCheck().orbits("orbits", &orbit, 1).options(options).refusal(),
            "excluded_perturbers_naif: non-zero length (1) with a null pointer");
}

TEST(ArrayRule, ABatchMayOmitItsObjectIds) {
  COrbit orbit{};
  char id[] = "a";
  char* ids[1] = {id};
  COrbitsBatch batch{&orbit, ids, nullptr, 1};
  EXPECT_EQ(ArrayCheck().batch(batch).refusal(), std::nullopt);
  batch.orbit_ids = nullptr;
  EXPECT_EQ(ArrayCheck().batch(batch).refusal(), "orbit_ids: non-zero length (1) with a null pointer");
}

}  // namespace
}  // namespace korvanis::capi
