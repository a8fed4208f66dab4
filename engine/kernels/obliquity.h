// The obliquity of the J2000 ecliptic (84381.448"), which relates the ICRF to
// the ecliptic frame of kernels written in ECLIPJ2000 (NAIF frame 17).
#pragma once

namespace korvanis::kernels {

// Every ICRF <-> EclipticJ2000 rotation uses these two literals. The sine is one
// unit in the last place away from sin(84381.448") computed in doubles; results
// must match that choice, so neither is recomputed.
inline constexpr double kCosObliquity = 0.9174820620691818;
inline constexpr double kSinObliquity = 0.39777715593191365;

}  // namespace korvanis::kernels
