// Values the orbit-determination tests share.
#pragma once

namespace korvanis::od::testing {

// The Sun's GM (AU^3/day^2) of the tests' GM tables.
inline constexpr double kGmSun = 2.9591220828411956e-4;

}  // namespace korvanis::od::testing
