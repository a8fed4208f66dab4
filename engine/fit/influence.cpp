/*
 * Measures how strongly each observation pins down a six-element state, from its partials, weight
 * and residuals and a shared normal matrix. The normal matrix is inverted and its log determinant
 * taken once, ahead of the loop. Each observation's information matrix then gives a trace against
 * the inverse and is subtracted from the normal matrix to see what remains without it. Its
 * two-by-two hat matrix supplies the leverage and the correction of its residuals. Records follow
 * the input order, and no observation's result depends on another's record.
 */
#include "fit/influence.h"

#include <cmath>
#include <limits>
#include <utility>

#include "text/fault.h"

namespace korvanis::fit {

math::Matrix<6> observation_information(const ObservationRows& h, const Weight2& w) {
  std::array<double, 12> wh{};
  for (std::size_t k = 0; k < 6; ++k) {
    wh[k] = w[0] * h[k] + w[1] * h[6 + k];
    wh[6 + k] = w[2] * h[k] + w[3] * h[6 + k];
  }
  math::Matrix<6> a{};
  for (std::size_t j = 0; j < 6; ++j) {
    for (std::size_t k = 0; k < 6; ++k) a[j * 6 + k] = h[j] * wh[k] + h[6 + j] * wh[6 + k];
  }
  return a;
}

ObservationRows rows_times_covariance(const ObservationRows& h, const math::Matrix<6>& p) {
  ObservationRows b{};
  for (std::size_t a = 0; a < 2; ++a) {
    for (std::size_t c = 0; c < 6; ++c) {
      double acc = 0.0;
      for (std::size_t k = 0; k < 6; ++k) acc += h[a * 6 + k] * p[k * 6 + c];
      b[a * 6 + c] = acc;
    }
  }
  return b;
}

double log_abs_determinant(const math::Matrix<6>& m) {
  math::Matrix<6> a = m;
  double sum = 0.0;
  for (std::size_t k = 0; k < 6; ++k) {
    std::size_t pivot = k;
    double best = std::fabs(a[k * 6 + k]);
    for (std::size_t r = k + 1; r < 6; ++r) {
      const double v = std::fabs(a[r * 6 + k]);
      if (v > best) {
        best = v;
        pivot = r;
      }
    }
    // The limit is absolute and not scaled to the matrix, so a tiny but regular matrix can also
    // end here.
    if (best < 1e-300) return -std::numeric_limits<double>::infinity();
    if (pivot != k) {
      for (std::size_t c = 0; c < 6; ++c) std::swap(a[k * 6 + c], a[pivot * 6 + c]);
    }
    const double d = a[k * 6 + k];
    // Summing logs keeps the product of six pivots from overflowing or underflowing, and using
    // magnitudes makes the sign flips from row swaps irrelevant.
    sum += std::log(std::fabs(d));
    for (std::size_t i = k + 1; i < 6; ++i) {
      const double f = a[i * 6 + k] / d;
      // Column k below the pivot keeps its old values, because later steps read just the columns
      // after k.
      for (std::size_t c = k + 1; c < 6; ++c) a[i * 6 + c] -= f * a[k * 6 + c];
    }
  }
  return sum;
}

std::optional<std::vector<ObservationInfluence>> influence_diagnostics(std::span<const ObservationRows> h,
                                                                       std::span<const Weight2> w,
                                                                       std::span<const Residual2> r,
                                                                       const math::Matrix<6>& n) {
  if (h.size() != w.size()) fault("influence_diagnostics: the rows and the weights differ in length");
  if (h.size() != r.size()) fault("influence_diagnostics: the rows and the residuals differ in length");
  const auto p_opt = math::invert_6x6(n);
  // No record can be formed without the inverse, so a singular normal matrix gives no list at all
  // instead of a partly filled one.
  if (!p_opt) return std::nullopt;
  const math::Matrix<6>& p = *p_opt;
  const double log_det_n = log_abs_determinant(n);
  constexpr double kInf = std::numeric_limits<double>::infinity();

  std::vector<ObservationInfluence> out(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) {
    const ObservationRows& hi = h[i];
    const Weight2& wi = w[i];
    ObservationInfluence& rec = out[i];
    rec.information = observation_information(hi, wi);
    const ObservationRows b = rows_times_covariance(hi, p);
    std::array<double, 4> s{};
    for (std::size_t a = 0; a < 2; ++a) {
      for (std::size_t c = 0; c < 2; ++c) {
        double acc = 0.0;
        // Row c of H P against row a of H gives the entry (c, a) of H P Hᵀ; it equals (a, c)
        // because P is symmetric.
        for (std::size_t k = 0; k < 6; ++k) acc += hi[a * 6 + k] * b[c * 6 + k];
        s[a * 2 + c] = acc;
      }
    }
    double frac = 0.0;
    for (std::size_t j = 0; j < 6; ++j) {
      // Mathematically the same number as the leverage, reached through the 6×6 matrices. Over all
      // observations these traces add up to trace(P N) = 6, provided n is the sum of their
      // information matrices.
      for (std::size_t k = 0; k < 6; ++k) frac += p[j * 6 + k] * rec.information[k * 6 + j];
    }
    rec.fractional_information = frac;
    // M rows: M[0] = S00·W[0] + S10·W[1], M[1] = S01·W[0] + S11·W[1].
    rec.hat = {s[0] * wi[0] + s[2] * wi[2], s[0] * wi[1] + s[2] * wi[3],  //
               s[1] * wi[0] + s[3] * wi[2], s[1] * wi[1] + s[3] * wi[3]};
    rec.leverage = rec.hat[0] + rec.hat[3];

    math::Matrix<6> down{};
    for (std::size_t k = 0; k < 36; ++k) down[k] = n[k] - rec.information[k];
    const double log_det_down = log_abs_determinant(down);
    // An observation whose removal halves the determinant scores ln 2, about 0.693. If what
    // remains is singular, the state cannot be solved without this observation, and the loss is
    // infinite.
    rec.information_loss = std::isfinite(log_det_down) ? log_det_n - log_det_down : kInf;

    const double r0 = r[i][0], r1 = r[i][1];
    // Tested before the inversion, so a residual norm below 1e-15 gives zero even where I − M is
    // singular.
    if (r0 * r0 + r1 * r1 < 1e-30) {
      rec.cooks_distance = 0.0;
    } else {
      const math::Matrix<2> i_minus_m{1.0 - rec.hat[0], -rec.hat[1], -rec.hat[2], 1.0 - rec.hat[3]};
      const auto q = math::invert_2x2(i_minus_m);
      if (!q) {
        rec.cooks_distance = kInf;
      } else {
        // Multiplying by (I − M)⁻¹ turns the residuals of the full fit into those the observation
        // would have had in a linear fit made without it.
        const double u0 = (*q)[0] * r0 + (*q)[1] * r1;
        const double u1 = (*q)[2] * r0 + (*q)[3] * r1;
        std::array<double, 4> t{};
        for (std::size_t a = 0; a < 2; ++a) {
          for (std::size_t c = 0; c < 2; ++c) t[a * 2 + c] = s[a * 2 + 0] * wi[c * 2 + 0] + s[a * 2 + 1] * wi[c * 2 + 1];
        }
        rec.cooks_distance = (u0 * (u0 * t[0] + u1 * t[2]) + u1 * (u0 * t[1] + u1 * t[3])) / 6.0;
      }
    }
  }
  return out;
}

}  // namespace korvanis::fit
