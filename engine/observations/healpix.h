// HEALPix nested pixel of a direction (Górski et al. 2005, ApJ 622, 759).
//
// Written here after the reference C++ library's `loc2pix` in the nested
// scheme, step for step (including its use of sin(theta) within 0.01 rad of
// the poles), so that cells agree with that library's to the last bit of the
// inputs. Debian's C library cannot serve: its only archive also holds FITS map
// I/O and drags CFITSIO into every program that links it.
#pragma once

#include <cstdint>

namespace korvanis::observations {

// Largest depth (log2 NSIDE) whose pixel numbers fit 64 bits.
inline constexpr unsigned kHealpixMaxDepth = 29;

// Nested pixel at `depth` (NSIDE = 2^depth <= 2^29) of the direction at
// colatitude `theta` in [0, pi] and longitude `phi` (radians, any value;
// taken modulo 2 pi).
std::int64_t healpix_nested_pixel(unsigned depth, double theta, double phi);

}  // namespace korvanis::observations
