// The random stream of Monte Carlo sampling: a ChaCha12 generator and a
// standard normal sampler over it.
//
// ChaCha (D. J. Bernstein, "ChaCha, a variant of Salsa20", 2008) with 12 rounds,
// in its original layout: 4 constant words ("expand 32-byte k"), 8 key words,
// a 64-bit block counter (words 12 and 13, low word first) and a 64-bit stream
// number (words 14 and 15, low word first). RFC 8439 uses the same core with 20
// rounds and splits the last four words into a 32-bit counter and a 96-bit
// nonce; its block vectors are this core's with counter = word 12 | word 13 << 32.
//
// The stream is the output words of blocks 0, 1, 2, ... in order. A 32-bit draw
// takes the next word; a 64-bit draw takes the next two, the first as the low
// half. Nothing else consumes words, so a shorter run of draws is always a
// prefix of a longer one from the same seed, and the stream is the same on every
// machine (only integer arithmetic, little-endian word order by definition).
//
// A generator belongs to one caller at a time (no locking).
#pragma once

#include <array>
#include <cstdint>

namespace korvanis::math {

// One ChaCha block of `Rounds` rounds (12 or 20): the 16 output words, the
// input added word by word after the rounds.
template <int Rounds>
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           std::uint64_t counter, std::uint64_t stream);

class ChaCha12 {
 public:
  // Key words in ChaCha order; the stream starts at block 0.
  explicit ChaCha12(const std::array<std::uint32_t, 8>& key, std::uint64_t stream = 0);

  // The key from a 64-bit seed: four successive outputs of SplitMix64 (Steele,
  // Lea and Flood, "Fast splittable pseudorandom number generators", OOPSLA
  // 2014; increment 0x9E3779B97F4A7C15, mixer 0xBF58476D1CE4E5B9 /
  // 0x94D049BB133111EB with shifts 30, 27, 31) started from the seed, each
  // split into two key words, low half first; stream 0. SplitMix64 spreads
  // neighbouring seeds (0, 1, 2, ...) to unrelated keys.
  static ChaCha12 from_seed(std::uint64_t seed);

  // The key from 32 bytes of the operating system's entropy (getrandom),
  // read as eight little-endian words; stream 0. A failing entropy source is an
  // internal fault.
  static ChaCha12 from_entropy();

  std::uint32_t next_u32();
  std::uint64_t next_u64();

  // A uniform real in [0, 1): the top 53 bits of a 64-bit draw times 2^-53.
  double next_unit();

 private:
  void refill();

  std::array<std::uint32_t, 8> key_;
  std::uint64_t stream_;
  std::uint64_t counter_ = 0;  // the next block to generate
  std::array<std::uint32_t, 16> block_{};
  int used_ = 16;  // words of block_ already handed out
};

// A standard normal deviate (mean 0, variance 1) from the generator.
//
// Doornik's ZIGNOR (J. A. Doornik, "An Improved Ziggurat Method to Generate
// Normal Random Samples", 2005): the ziggurat of Marsaglia and Tsang (J. Stat.
// Softw. 5(8), 2000) with 128 layers, R = 3.442619855899 and layer area
// V = 9.91256303526217e-3, the layer index and the abscissa taken from
// disjoint bits of one 64-bit draw (bits 0-6 and the top 53), the wedges
// decided against the exact density and the tail beyond R by Marsaglia's
// exponential method. The result is exactly normal up to the rounding of the
// tables; about 1.04 draws of 64 bits per deviate.
double standard_normal(ChaCha12& rng);

}  // namespace korvanis::math
