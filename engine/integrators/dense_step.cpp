/*
 * Evaluates step interpolants as weighted sums: the weights depend only on the fraction s and the
 * step length, so they are computed once and applied to all m doubles of a state. Runge-Kutta
 * records use weights or weight_derivatives, then weighted_sum; Hermite records use
 * hermite_weights, then combine6.
 */
#include "integrators/dense_step.h"

#include "integrators/lanes.h"

namespace korvanis::integrators::dense_detail {

void weighted_sum(double* out, const double* base, double scale, const double* k, const double* w, int count,
                  int m) noexcept {
  lanes::for_each(m, [&](int e, auto l) KORVANIS_JET_INLINE {
    constexpr int W = decltype(l)::count;
    using V = lanes::Vec<W>;
    // The sum is seeded with term 0, so count must be at least 1.
    V acc = w[0] * lanes::load<W>(k + e);
    for (int j = 1; j < count; ++j) acc = acc + w[j] * lanes::load<W>(k + j * m + e);
    // Without a base, scale goes unused: an acceleration differentiates the velocity sum by time,
    // and d/dt = (1/dt) d/ds cancels its factor dt.
    if (base) acc = lanes::load<W>(base + e) + scale * acc;
    lanes::store<W>(out + e, acc);
  });
}

void combine6(double* out, const double* const in[6], const double c[6], int m) noexcept {
  lanes::for_each(m, [&](int e, auto l) KORVANIS_JET_INLINE {
    constexpr int W = decltype(l)::count;
    using V = lanes::Vec<W>;
    V acc = c[0] * lanes::load<W>(in[0] + e);
    for (int i = 1; i < 6; ++i) acc = acc + c[i] * lanes::load<W>(in[i] + e);
    lanes::store<W>(out + e, acc);
  });
}

void weights(double* w, const double* table, int count, int degree, double s) noexcept {
  for (int j = 0; j < count; ++j) {
    const double* row = table + j * (degree + 1);
    double v = row[degree];
    // The row 1, 2, 3 at s = 0.5 gives 3, then 3.5, then 2.75.
    for (int k = degree - 1; k >= 0; --k) v = v * s + row[k];
    w[j] = v;
  }
}

void weight_derivatives(double* w, const double* table, int count, int degree, double s) noexcept {
  for (int j = 0; j < count; ++j) {
    const double* row = table + j * (degree + 1);
    double v = degree * row[degree];
    // Ends at k = 1 because the constant term has no derivative; the same row gives 6, then 5.
    for (int k = degree - 1; k >= 1; --k) v = v * s + k * row[k];
    w[j] = v;
  }
}

void hermite_weights(double c[6], int order, double s, double h) noexcept {
  const double s2 = s * s, s3 = s2 * s, s4 = s3 * s, s5 = s4 * s;
  if (order == 0) {
    const double h2 = h * h;
    // At s = 0 only c[0] is nonzero and at s = 1 only c[3], both 1, so the curve meets both end
    // positions.
    c[0] = 1.0 - 10.0 * s3 + 15.0 * s4 - 6.0 * s5;
    c[1] = (s - 6.0 * s3 + 8.0 * s4 - 3.0 * s5) * h;
    c[2] = (s2 / 2.0 - 3.0 * s3 / 2.0 + 3.0 * s4 / 2.0 - s5 / 2.0) * h2;
    c[3] = 10.0 * s3 - 15.0 * s4 + 6.0 * s5;
    c[4] = (-4.0 * s3 + 7.0 * s4 - 3.0 * s5) * h;
    c[5] = (s3 / 2.0 - s4 + s5 / 2.0) * h2;
  } else if (order == 1) {
    // Each time derivative divides by h once more, so h must not be zero here.
    c[0] = (-30.0 * s2 + 60.0 * s3 - 30.0 * s4) / h;
    c[1] = 1.0 - 18.0 * s2 + 32.0 * s3 - 15.0 * s4;
    c[2] = (s - 9.0 * s2 / 2.0 + 6.0 * s3 - 5.0 * s4 / 2.0) * h;
    c[3] = (30.0 * s2 - 60.0 * s3 + 30.0 * s4) / h;
    c[4] = -12.0 * s2 + 28.0 * s3 - 15.0 * s4;
    c[5] = (3.0 * s2 / 2.0 - 4.0 * s3 + 5.0 * s4 / 2.0) * h;
  } else {
    const double h2 = h * h;
    c[0] = (-60.0 * s + 180.0 * s2 - 120.0 * s3) / h2;
    c[1] = (-36.0 * s + 96.0 * s2 - 60.0 * s3) / h;
    c[2] = 1.0 - 9.0 * s + 18.0 * s2 - 10.0 * s3;
    c[3] = (60.0 * s - 180.0 * s2 + 120.0 * s3) / h2;
    c[4] = (-24.0 * s + 84.0 * s2 - 60.0 * s3) / h;
    c[5] = 3.0 * s - 12.0 * s2 + 10.0 * s3;
  }
}

}  // namespace korvanis::integrators::dense_detail
