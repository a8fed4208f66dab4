// The ChaCha core against RFC 8439's block vectors, the seeded ChaCha12 stream
// against an independent Python implementation, and the normal sampler's
// distribution against SciPy's.
#include "math/random.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_output.h"

namespace {

using korvanis::math::ChaCha12;
using korvanis::math::chacha_block;
using korvanis::math::standard_normal;
using Words = std::array<std::uint32_t, 16>;

std::string reference(const std::string& args) {
  return korvanis::testing::python_output("tests/math/random/random_reference.py", args);
}

// RFC 8439 section 2.3.2 and appendix A.1 vector #1; the RFC's 32-bit counter
// and 96-bit nonce are this core's 64-bit counter and stream.
TEST(ChaChaBlock, TwentyRoundsGiveTheRfc8439Blocks) {
  std::array<std::uint32_t, 8> ramp;
  for (int i = 0; i < 8; ++i) {
    ramp[i] = static_cast<std::uint32_t>(4 * i) | static_cast<std::uint32_t>(4 * i + 1) << 8 |
              static_cast<std::uint32_t>(4 * i + 2) << 16 | static_cast<std::uint32_t>(4 * i + 3) << 24;
  }
  struct Case {
    std::array<std::uint32_t, 8> key;
    std::uint64_t counter, stream;
    Words block;
  };
  const Case cases[] = {
      {ramp, 0x09000000ULL << 32 | 1, 0x4a000000,
       {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204,
        0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de,
        0xe883d0cb, 0x4e3c50a2}},
      {{}, 0, 0,
       {0xade0b876, 0x903df1a0, 0xe56a5d40, 0x28bd8653, 0xb819d2bd, 0x1aed8da0, 0xccef36a8,
        0xc70d778b, 0x7c5941da, 0x8d485751, 0x3fe02477, 0x374ad8b8, 0xf4b8436a, 0x1ca11815,
        0x69b687c3, 0x8665eeb2}},
  };
  for (const Case& c : cases) EXPECT_EQ(chacha_block<20>(c.key, c.counter, c.stream), c.block);
}

TEST(ChaCha12, SeededStreamMatchesTheIndependentImplementation) {
  constexpr int kWords = 100;  // crosses six block boundaries
  for (std::uint64_t seed : {0ULL, 1ULL, 0x0123456789abcdefULL, ~0ULL}) {
    std::istringstream expected(reference("chacha " + std::to_string(seed) + " " + std::to_string(kWords)));
    ChaCha12 words = ChaCha12::from_seed(seed);
    ChaCha12 pairs = ChaCha12::from_seed(seed);
    for (int i = 0; i < kWords; i += 2) {
      std::uint32_t lo = 0, hi = 0;
      ASSERT_TRUE(expected >> lo >> hi) << "seed " << seed;
      EXPECT_EQ(words.next_u32(), lo) << "seed " << seed << " word " << i;
      EXPECT_EQ(words.next_u32(), hi) << "seed " << seed << " word " << i + 1;
      EXPECT_EQ(pairs.next_u64(), std::uint64_t{hi} << 32 | lo) << "seed " << seed << " pair " << i;
    }
  }
}

TEST(ChaCha12, EntropySeedsDiffer) {
  ChaCha12 a = ChaCha12::from_entropy();
  ChaCha12 b = ChaCha12::from_entropy();
  EXPECT_NE(a.next_u64() ^ a.next_u64(), b.next_u64() ^ b.next_u64());
}

std::vector<double> normals(std::uint64_t seed, std::size_t n) {
  ChaCha12 rng = ChaCha12::from_seed(seed);
  std::vector<double> z(n);
  for (double& v : z) v = standard_normal(rng);
  return z;
}

TEST(StandardNormal, SameSeedGivesTheSameStreamAndShorterRunsArePrefixes) {
  const std::vector<double> longer = normals(42, 5000);
  const std::vector<double> again = normals(42, 5000);
  const std::vector<double> shorter = normals(42, 1234);
  EXPECT_EQ(std::memcmp(longer.data(), again.data(), longer.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(longer.data(), shorter.data(), shorter.size() * sizeof(double)), 0);
  EXPECT_NE(normals(43, 1).front(), longer.front());
}

// One million draws of a fixed seed: the moments within five standard errors of
// the normal's, and SciPy's Kolmogorov-Smirnov and chi-square tests (the latter
// with cells out to the tails, which the ziggurat serves by its own method).
TEST(StandardNormal, DrawsFollowTheStandardNormal) {
  constexpr std::size_t kDraws = 1'000'000;
  const std::vector<double> z = normals(20240601, kDraws);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("korvanis_normals_" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(z.data(), sizeof(double), z.size(), f), z.size());
    std::fclose(f);
  }
  std::istringstream stats(reference("normal " + path.string()));
  std::filesystem::remove(path);
  double mean = 0, var = 0, skew = 0, kurt = 0, ks_p = 0, chi2_p = 0;
  ASSERT_TRUE(stats >> mean >> var >> skew >> kurt >> ks_p >> chi2_p);
  const double n = kDraws;
  EXPECT_LT(std::abs(mean), 5 * std::sqrt(1 / n));
  EXPECT_LT(std::abs(var - 1), 5 * std::sqrt(2 / n));
  EXPECT_LT(std::abs(skew), 5 * std::sqrt(6 / n));
  EXPECT_LT(std::abs(kurt), 5 * std::sqrt(24 / n));
  EXPECT_GT(ks_p, 1e-3);
  EXPECT_GT(chi2_p, 1e-3);
}

}  // namespace
