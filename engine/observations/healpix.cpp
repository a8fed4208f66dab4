/*
 * Maps a direction to one of 12 base faces and integer coordinates ix, iy inside it. Directions
 * with |cos theta| up to 2/3 take the equatorial branch, the rest the polar one. Both end in
 * xyf2nest, which packs face and coordinates into the pixel number.
 */
#include "observations/healpix.h"

#include <algorithm>
#include <cmath>

namespace korvanis::observations {

namespace {

constexpr double kInvHalfPi = 0.6366197723675813430755350534900574;
constexpr double kTwoThirds = 2.0 / 3.0;

// v1 modulo v2 in [0, v2).
double fmodulo(double v1, double v2) {
  if (v1 >= 0) return v1 < v2 ? v1 : std::fmod(v1, v2);
  const double tmp = std::fmod(v1, v2) + v2;
  // A tiny negative v1 can round up to v2 itself, which would leave the half-open range.
  return tmp == v2 ? 0.0 : tmp;
}

// Interleaves the low 32 bits of x with zeros: bit k moves to bit 2k.
std::uint64_t spread_bits(std::uint64_t x) {
  x &= 0xffffffffULL;
  x = (x | (x << 16)) & 0x0000ffff0000ffffULL;
  x = (x | (x << 8)) & 0x00ff00ff00ff00ffULL;
  x = (x | (x << 4)) & 0x0f0f0f0f0f0f0f0fULL;
  x = (x | (x << 2)) & 0x3333333333333333ULL;
  x = (x | (x << 1)) & 0x5555555555555555ULL;
  return x;
}

std::int64_t xyf2nest(unsigned depth, std::int64_t ix, std::int64_t iy, std::int64_t face) {
  // ix fills the even bits, iy the odd ones: depth 1, face 4, ix 1, iy 0 gives 16 + 1 = 17.
  return (face << (2 * depth)) + static_cast<std::int64_t>(spread_bits(static_cast<std::uint64_t>(ix))) +
         static_cast<std::int64_t>(spread_bits(static_cast<std::uint64_t>(iy)) << 1);
}

}  // namespace

std::int64_t healpix_nested_pixel(unsigned depth, double theta, double phi) {
  const std::int64_t nside = std::int64_t{1} << depth;
  const double z = std::cos(theta);
  const bool have_sth = theta < 0.01 || theta > 3.14159 - 0.01;
  const double sth = have_sth ? std::sin(theta) : 0.0;
  const double za = std::fabs(z);
  const double tt = fmodulo(phi * kInvHalfPi, 4.0);
  const double ns = static_cast<double>(nside);
  if (za <= kTwoThirds) {
    const double temp1 = ns * (0.5 + tt);
    const double temp2 = ns * (z * 0.75);
    const auto jp = static_cast<std::int64_t>(temp1 - temp2);
    const auto jm = static_cast<std::int64_t>(temp1 + temp2);
    const std::int64_t ifp = jp >> depth;
    const std::int64_t ifm = jm >> depth;
    // Equal strips give faces 4 to 7, strip 4 wrapping to face 4; otherwise z > 0 makes ifp
    // smaller, a northern face.
    const std::int64_t face = ifp == ifm ? (ifp | 4) : (ifp < ifm ? ifp : ifm + 8);
    const std::int64_t ix = jm & (nside - 1);
    const std::int64_t iy = nside - (jp & (nside - 1)) - 1;
    return xyf2nest(depth, ix, iy, face);
  }
  const int ntt = std::min(3, static_cast<int>(tt));
  const double tp = tt - ntt;
  // Near a pole 1 - za loses digits to cancellation, so sin(theta) replaces it through 1 - z^2 =
  // sin^2(theta).
  const double tmp = (za < 0.99 || !have_sth) ? ns * std::sqrt(3.0 * (1.0 - za)) : ns * sth / std::sqrt((1.0 + za) / 3.0);
  std::int64_t jp = static_cast<std::int64_t>(tp * tmp);
  std::int64_t jm = static_cast<std::int64_t>((1.0 - tp) * tmp);
  // Just above za = 2/3, tmp is close to nside, and rounding can reach nside, one past the face's
  // last cell.
  jp = std::min(jp, nside - 1);
  jm = std::min(jm, nside - 1);
  return z >= 0 ? xyf2nest(depth, nside - jm - 1, nside - jp - 1, ntt) : xyf2nest(depth, jp, jm, ntt + 8);
}

}  // namespace korvanis::observations
