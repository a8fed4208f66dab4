// Upper tail of the chi-square distribution.
#pragma once

#include <cstdint>

namespace korvanis::math {

// Probability that a chi-square variable with k degrees of freedom exceeds x:
// the regularised upper incomplete gamma function Q(k/2, x/2). NaN for a NaN x
// or k = 0; 1 for x <= 0; NaN for k < 0; 0 for x = +inf. Never fails.
double chi_square_survival(std::int64_t k, double x);

}  // namespace korvanis::math
