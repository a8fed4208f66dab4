// Evenly spaced grids and clamped piecewise-linear interpolation.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace korvanis::math {

// n values from a to b, evenly spaced; the ends are a and b exactly.
// Callers handle a single value themselves: n < 2 is an internal fault.
std::vector<double> linspace(std::size_t n, double a, double b);

// n values from a to b, evenly spaced in the logarithm; the ends are a and b
// exactly (the inner values are NaN when a or b is not positive).
// n < 2 is an internal fault.
std::vector<double> logspace(std::size_t n, double a, double b);

// The piecewise-linear function through (xs, ys) at x, xs ascending, clamped
// to the end ordinates outside [xs.front(), xs.back()]. An empty xs, or a
// bracketing index beyond the end of ys, is an internal fault.
double linear_clamped(std::span<const double> xs, std::span<const double> ys, double x);

}  // namespace korvanis::math
