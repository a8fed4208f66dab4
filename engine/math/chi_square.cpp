#include "math/chi_square.h"

#include <cmath>
#include <limits>

#include "math/constants.h"

namespace korvanis::math {
namespace {

// ln Γ(s) by the Lanczos approximation with g = 7 and nine coefficients;
// accurate to about 1e-15 for s >= 1/2, which covers every k >= 1.
double ln_gamma(double s) {
  static constexpr double c[9] = {0.9999999999998099,     676.5203681218851,    -1259.1392167224028,
                                  771.3234287776531,      -176.6150291621406,   12.507343278686905,
                                  -0.13857109526572012,   9.984369578019572e-6, 1.5056327351493116e-7};
  const double z = s - 1.0;
  const double t = z + 7.5;
  double a = c[0];
  for (int m = 1; m <= 8; ++m) a += c[m] / (z + static_cast<double>(m));
  return 0.5 * std::log(kTwoPi) + (z + 0.5) * std::log(t) - t + std::log(a);
}

}  // namespace

double chi_square_survival(std::int64_t k, double x) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(x) || k == 0) return nan;
  if (x <= 0.0) return 1.0;
  if (k < 0) return nan;
  // The prefactor below would be exp(inf − inf); the tail beyond infinity is empty.
  if (std::isinf(x)) return 0.0;

  const double s = static_cast<double>(k) / 2.0;
  const double y = x / 2.0;
  if (y == 0.0) return 1.0;

  const double e = std::exp(s * std::log(y) - y - ln_gamma(s));

  if (y < s + 1.0) {
    // Series of the lower function P(s, y).
    double term = 1.0 / s;
    double sum = term;
    for (int m = 1; m <= 199; ++m) {
      term = term * y / (s + static_cast<double>(m));
      sum = sum + term;
      if (std::fabs(term) < std::fabs(sum) * 1e-15) break;
    }
    return 1.0 - e * sum;
  }

  // Continued fraction of Q(s, y) by the modified Lentz method.
  constexpr double tiny = 1e-30;
  double b = y - s + 1.0;
  double v = std::fabs(b) < tiny ? 1.0 / tiny : 1.0 / b;
  double u = b + 1.0 / tiny;
  if (std::fabs(u) < tiny) u = tiny;
  double f = tiny * u * v;
  for (int m = 1; m <= 199 && std::fabs(u * v - 1.0) >= 1e-15; ++m) {
    const double md = static_cast<double>(m);
    const double am = -md * (md - s);
    b += 2.0;
    const double denominator = b + am * v;
    v = std::fabs(denominator) < tiny ? 1.0 / tiny : 1.0 / denominator;
    u = b + am / u;
    if (std::fabs(u) < tiny) u = tiny;
    f = f * u * v;
  }
  return e * f;
}

}  // namespace korvanis::math
