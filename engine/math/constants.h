// Numeric constants that many modules of the engine use alike.
#pragma once

#include <limits>
#include <numbers>

namespace korvanis::math {

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;
// One degree in radians.
inline constexpr double kDegree = std::numbers::pi / 180.0;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace korvanis::math
