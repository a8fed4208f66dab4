/*
 * Does the plain-double arithmetic of a DOP853 attempt: it sums weighted slopes into stage points,
 * reduces the slopes to one error number and turns that number into a verdict and the next step
 * size. The sums run over every double of a jet, partials included, while the error sees six state
 * values. The one thing carried between attempts is facold, which control updates on acceptance.
 */
#include "integrators/dop853.h"

#include "integrators/lanes.h"

namespace korvanis::integrators::dop853_detail {

void combine(double* out, const double* base, const double* k, const int* idx, const double* f, int count,
             int m) noexcept {
  lanes::for_each(m, [&](int e, auto l) KORVANIS_JET_INLINE {
    constexpr int W = decltype(l)::count;
    using V = lanes::Vec<W>;
    V acc = lanes::load<W>(base + e);
    // idx picks whole runs of m doubles, so slopes with zero weight are never read.
    for (int t = 0; t < count; ++t) acc = acc + f[t] * lanes::load<W>(k + idx[t] * m + e);
    lanes::store<W>(out + e, acc);
  });
}

double error_norm(const double y0[6], const double y1[6], const double slope[12][6], double h, double rtol,
                  double atol) noexcept {
  const auto& b = kDop853B;
  const auto& er = kDop853Er;
  double e1_sum = 0.0, e2_sum = 0.0;
  for (int q = 0; q < 6; ++q) {
    const double sk = atol + rtol * std::fmax(std::fabs(y0[q]), std::fabs(y1[q]));
    const auto s = [&](int stage) { return slope[stage - 1][q]; };
    const double e1 = er[0] * s(1) + er[5] * s(6) + er[6] * s(7) + er[7] * s(8) + er[8] * s(9) + er[9] * s(10) +
                      er[10] * s(11) + er[11] * s(12);
    const double e2 = (b[0] - kDop853Bhh1) * s(1) + b[5] * s(6) + b[6] * s(7) + b[7] * s(8) +
                      (b[8] - kDop853Bhh2) * s(9) + b[9] * s(10) + b[10] * s(11) + (b[11] - kDop853Bhh3) * s(12);
    const double r1 = h * e1 / sk, r2 = h * e2 / sk;
    e1_sum += r1 * r1;
    e2_sum += r2 * r2;
  }
  const double s1 = std::sqrt(e1_sum / 6.0), s2 = std::sqrt(e2_sum / 6.0);
  // The third-order estimate damps the fifth-order one: s1 = 0.6 and s2 = 8 give d = 0.36 + 0.64 =
  // 1 and an error of 0.36. The zero test below avoids 0 / 0.
  const double d = s1 * s1 + 0.01 * s2 * s2;
  if (d == 0.0) return 0.0;
  return s1 * s1 / std::sqrt(d);
}

Control control(double err, double h, double enc, double dt_min, double beta, double safe, double fac1, double fac2,
                double& facold) noexcept {
  const double expo1 = 0.125 - 0.75 * beta;
  double floor = std::isnan(enc) ? dt_min : std::fmax(dt_min, std::fabs(enc));
  // The negated test also catches a NaN floor.
  if (!(floor >= 1e-30)) floor = 1e-30;
  const double size = std::fabs(h);
  // A NaN error fails this comparison and is handled as a rejection. Sizes returned are
  // magnitudes, without the sign of h.
  if (err <= 1.0) {
    double fac = fac2;
    if (err != 0.0) {
      fac = safe * std::pow(err, -expo1);
      if (facold > 0.0) fac *= std::pow(facold, beta);
      fac = std::fmin(fac2, std::fmax(fac1, fac));
    }
    facold = std::fmax(err, 1e-4);
    return {AttemptOutcome::Accepted, std::fmax(size * fac, floor)};
  }
  // With beta 0.04 and safe 0.9, an error of 10 gives 0.9 * 10^-0.095, about 0.72.
  const double fac = std::isnan(err) ? fac1 : std::fmax(fac1, safe * std::pow(err, -expo1));
  const double shrunk = size * fac;
  if (size <= floor + 1e-30 && shrunk < floor) return {AttemptOutcome::Failed, 0.0};
  return {AttemptOutcome::Rejected, std::fmax(shrunk, floor)};
}

}  // namespace korvanis::integrators::dop853_detail
