/*
 * Builds evenly or logarithmically spaced grids and interpolates linearly between tabulated
 * points. The grid builders write both end values directly and compute only the inner ones, so
 * rounding cannot move the ends. The interpolation clamps first, then finds the bracketing
 * interval by binary search, which needs ascending abscissae.
 */
#include "math/grid.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "text/fault.h"

namespace korvanis::math {

std::vector<double> linspace(std::size_t n, double a, double b) {
  if (n < 2) fault("linspace: n must be at least 2, got " + std::to_string(n));
  std::vector<double> out(n);
  out[0] = a;
  const double last = static_cast<double>(n - 1);
  for (std::size_t i = 1; i + 1 < n; ++i) out[i] = (static_cast<double>(i) / last) * (b - a) + a;
  out[n - 1] = b;
  return out;
}

std::vector<double> logspace(std::size_t n, double a, double b) {
  if (n < 2) fault("logspace: n must be at least 2, got " + std::to_string(n));
  std::vector<double> out(n);
  const double la = std::log(a);
  const double lb = std::log(b);
  out[0] = a;
  const double last = static_cast<double>(n - 1);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    // Interpolates the logarithms: n = 3 from 1 to 100 gives exp(ln(100)/2) = 10 in the middle.
    out[i] = std::exp((static_cast<double>(i) / last) * (lb - la) + la);
  }
  out[n - 1] = b;
  return out;
}

double linear_clamped(std::span<const double> xs, std::span<const double> ys, double x) {
  if (xs.empty()) fault("linear_clamped: xs must be non-empty");
  // Checks ys only at the indices used, so a ys shorter than xs goes unnoticed until a lookup
  // needs a missing entry.
  const auto y_at = [&](std::size_t i) {
    if (i >= ys.size()) {
      fault("linear_clamped: index " + std::to_string(i) + " is beyond ys of length " +
            std::to_string(ys.size()));
    }
    return ys[i];
  };
  const std::size_t last = xs.size() - 1;
  if (last == 0 || x <= xs[0]) return y_at(0);
  if (x >= xs[last]) return y_at(last);
  // Largest i with xs[i] <= x, kept below the last index.
  const auto above = std::upper_bound(xs.begin(), xs.end(), x);
  std::size_t i = static_cast<std::size_t>(above - xs.begin());
  i = i == 0 ? 0 : i - 1;
  // With a NaN x both clamps fail and the search runs to the end; this cap keeps i + 1 inside xs.
  i = std::min(i, last - 1);
  const double x0 = xs[i];
  const double x1 = xs[i + 1];
  const double y0 = y_at(i);
  if (x1 == x0) return y0;
  const double y1 = y_at(i + 1);
  const double t = (x - x0) / (x1 - x0);
  return (1.0 - t) * y0 + t * y1;
}

}  // namespace korvanis::math
