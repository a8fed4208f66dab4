// The J2000 obliquity of the ecliptic as the two stored values every
// ICRF <-> EclipticJ2000 rotation uses (the sine is one unit in the last place
// below the library sine of 84381.448 arcseconds, and is used as stored).
#pragma once

namespace korvanis::kernels {

inline constexpr double kCosObliquity = 0.9174820620691818;
inline constexpr double kSinObliquity = 0.39777715593191365;

}  // namespace korvanis::kernels
