// Stumpff functions of second- and third-order jets, and the derivatives of the
// Stumpff functions they are composed with.
#include <cmath>

#include "math/kepler.h"
#include "math/kepler_internal.h"

namespace korvanis::math {

namespace {

using kepler_detail::kInvFact;
using kepler_detail::kSeriesThreshold;

inline void to_array(const StumpffValues<double>& s, double (&c)[6]) noexcept {
  c[0] = s.c0;
  c[1] = s.c1;
  c[2] = s.c2;
  c[3] = s.c3;
  c[4] = s.c4;
  c[5] = s.c5;
}

}  // namespace

void stumpff_derivatives(double psi, const StumpffValues<double>& values,
                         StumpffValues<double> (&derivatives)[3]) noexcept {
  double d[3][6];
  if (std::fabs(psi) < kSeriesThreshold) {
    // The m-th derivative of the seven-term series sum_j (-psi)^j/(k+2j)!:
    // sum_{j>=m} (-1)^j j!/(j-m)! psi^(j-m)/(k+2j)!, in Horner form.
    for (int m = 1; m <= 3; ++m) {
      for (int k = 0; k < 6; ++k) {
        double acc = 0.0;
        for (int j = 6; j >= m; --j) {
          double falling = 1.0;  // j!/(j-m)!
          for (int i = 0; i < m; ++i) falling *= j - i;
          const double coef = (j % 2 ? -falling : falling) * kInvFact[k + 2 * j];
          acc = acc * psi + coef;
        }
        d[m - 1][k] = acc;
      }
    }
  } else if (psi > 0.0 || psi < 0.0) {
    // x^k c_k(x^2) has the derivative x^(k-1) c_{k-1}(x^2) in x, hence
    // 2 psi c_k' = c_{k-1} - k c_k and c_0' = -c_1/2; differentiated m-1 times,
    // 2 psi c_k^(m) = c_{k-1}^(m-1) - (k + 2(m-1)) c_k^(m-1). Away from the series
    // region |psi| >= 0.1, so the division is safe; both trigonometric and
    // hyperbolic branches obey the same identities.
    double prev[6];
    to_array(values, prev);
    const double inv_2psi = 0.5 / psi;
    for (int m = 1; m <= 3; ++m) {
      d[m - 1][0] = -0.5 * prev[1];
      for (int k = 1; k < 6; ++k) d[m - 1][k] = (prev[k - 1] - (k + 2 * (m - 1)) * prev[k]) * inv_2psi;
      for (int k = 0; k < 6; ++k) prev[k] = d[m - 1][k];
    }
  } else {
    // NaN: the values at zero are constants.
    for (auto& row : d)
      for (double& x : row) x = 0.0;
  }
  for (int m = 0; m < 3; ++m) derivatives[m] = {d[m][0], d[m][1], d[m][2], d[m][3], d[m][4], d[m][5]};
}

template <int O, int N>
requires(O >= 2) StumpffValues<Jet<O, N>> stumpff_c2_c3(const Jet<O, N>& psi)
noexcept {
  const double x = psi.value();
  const StumpffValues<double> v = stumpff_c2_c3(x);
  StumpffValues<double> d[3];
  stumpff_derivatives(x, v, d);
  return {compose(psi, v.c0, d[0].c0, d[1].c0, d[2].c0), compose(psi, v.c1, d[0].c1, d[1].c1, d[2].c1),
          compose(psi, v.c2, d[0].c2, d[1].c2, d[2].c2), compose(psi, v.c3, d[0].c3, d[1].c3, d[2].c3),
          compose(psi, v.c4, d[0].c4, d[1].c4, d[2].c4), compose(psi, v.c5, d[0].c5, d[1].c5, d[2].c5)};
}

template StumpffValues<Jet2<1>> stumpff_c2_c3<2, 1>(const Jet2<1>&) noexcept;
template StumpffValues<Jet2<6>> stumpff_c2_c3<2, 6>(const Jet2<6>&) noexcept;
template StumpffValues<Jet2<9>> stumpff_c2_c3<2, 9>(const Jet2<9>&) noexcept;
template StumpffValues<Jet3<6>> stumpff_c2_c3<3, 6>(const Jet3<6>&) noexcept;
template StumpffValues<Jet3<9>> stumpff_c2_c3<3, 9>(const Jet3<9>&) noexcept;

}  // namespace korvanis::math
