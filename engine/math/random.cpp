#include "math/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "text/fault.h"

namespace korvanis::math {

namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Doornik's ZIGNOR tables: x[0] = V / f(R) is the width of the base layer (its
// rectangle plus the tail folded in), x[1] = R, x[i] the right edge of layer i,
// x[128] = 0; ratio[i] = x[i + 1] / x[i] is the part of layer i inside the curve.
constexpr int kLayers = 128;
constexpr double kR = 3.442619855899;
constexpr double kV = 9.91256303526217e-3;

struct Ziggurat {
  double x[kLayers + 1];
  double ratio[kLayers];

  Ziggurat() {
    double f = std::exp(-0.5 * kR * kR);
    x[0] = kV / f;
    x[1] = kR;
    x[kLayers] = 0.0;
    for (int i = 2; i < kLayers; ++i) {
      x[i] = std::sqrt(-2.0 * std::log(kV / x[i - 1] + f));
      f = std::exp(-0.5 * x[i] * x[i]);
    }
    for (int i = 0; i < kLayers; ++i) ratio[i] = x[i + 1] / x[i];
  }
};

const Ziggurat& ziggurat() {
  static const Ziggurat tables;
  return tables;
}

// A uniform real in (0, 1), for the logarithms of the tail.
double open_unit(ChaCha12& rng) {
  return (static_cast<double>(rng.next_u64() >> 11) + 0.5) * 0x1p-53;
}

}  // namespace

template <int Rounds>
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           std::uint64_t counter, std::uint64_t stream) {
  static_assert(Rounds % 2 == 0);
  const std::array<std::uint32_t, 16> input{
      0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,  // "expand 32-byte k"
      key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
      static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
      static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32)};
  std::array<std::uint32_t, 16> s = input;
  for (int r = 0; r < Rounds; r += 2) {
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) s[i] += input[i];
  return s;
}

template std::array<std::uint32_t, 16> chacha_block<12>(const std::array<std::uint32_t, 8>&,
                                                        std::uint64_t, std::uint64_t);
template std::array<std::uint32_t, 16> chacha_block<20>(const std::array<std::uint32_t, 8>&,
                                                        std::uint64_t, std::uint64_t);

ChaCha12::ChaCha12(const std::array<std::uint32_t, 8>& key, std::uint64_t stream)
    : key_(key), stream_(stream) {}

ChaCha12 ChaCha12::from_seed(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key;
  std::uint64_t state = seed;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t word = splitmix64(state);
    key[2 * i] = static_cast<std::uint32_t>(word);
    key[2 * i + 1] = static_cast<std::uint32_t>(word >> 32);
  }
  return ChaCha12(key);
}

ChaCha12 ChaCha12::from_entropy() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fault("the system entropy source failed: " + std::string(std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::array<std::uint32_t, 8> key;
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<std::uint32_t>(bytes[4 * i]) |
             static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
             static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
             static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
  }
  return ChaCha12(key);
}

void ChaCha12::refill() {
  block_ = chacha_block<12>(key_, counter_++, stream_);
  used_ = 0;
}

std::uint32_t ChaCha12::next_u32() {
  if (used_ == 16) refill();
  return block_[used_++];
}

std::uint64_t ChaCha12::next_u64() {
  const std::uint64_t low = next_u32();
  return low | static_cast<std::uint64_t>(next_u32()) << 32;
}

double ChaCha12::next_unit() { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

double standard_normal(ChaCha12& rng) {
  const Ziggurat& z = ziggurat();
  for (;;) {
    const std::uint64_t bits = rng.next_u64();
    const int i = static_cast<int>(bits & 0x7F);
    const double u = 2.0 * (static_cast<double>(bits >> 11) * 0x1p-53) - 1.0;
    // Inside the rectangle of the layer below the curve: accept at once.
    if (std::fabs(u) < z.ratio[i]) return u * z.x[i];
    if (i == 0) {
      // The tail beyond R (Marsaglia 1964): x = -ln(U1)/R, accepted when
      // -2 ln(U2) >= x², gives R + x distributed as the normal tail.
      double x, y;
      do {
        x = std::log(open_unit(rng)) / kR;
        y = std::log(open_unit(rng));
      } while (-2.0 * y < x * x);
      return u < 0.0 ? x - kR : kR - x;
    }
    // The wedge between the layer's inner and outer edges: a uniform height in
    // the layer, relative to the density at x, against the exact density.
    const double x = u * z.x[i];
    const double f0 = std::exp(-0.5 * (z.x[i] * z.x[i] - x * x));
    const double f1 = std::exp(-0.5 * (z.x[i + 1] * z.x[i + 1] - x * x));
    if (f1 + rng.next_unit() * (f0 - f1) < 1.0) return x;
  }
}

}  // namespace korvanis::math
