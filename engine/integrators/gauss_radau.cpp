// The flat kernels of the Gauss-Radau step: each walks the doubles of its
// vectors once, carrying the per-double recurrence in registers.
#include "integrators/gauss_radau.h"

#include "integrators/lanes.h"

namespace korvanis::integrators::radau_detail {

// Every weight here is a plain double and the result is linear in b_prev, so the partials of a jet
// go through the same recurrence as its values. The other kernels rely on this too.
void predict(double* b, double* g, const double* b_prev, double q, int m) noexcept {
  // With no usable step ratio, b_prev is not read. Both outputs must still be cleared, because the
  // workspace keeps the coefficients of the step before.
  if (q == 0.0) {
    for (int i = 0; i < 7 * m; ++i) b[i] = 0.0;
    for (int i = 0; i < 7 * m; ++i) g[i] = 0.0;
    return;
  }
  double qk[7];
  // qk[k] is q^(k+1), as b_k multiplies s^(k+1): q = 0.5 gives 0.5, 0.25, 0.125 and so on.
  qk[0] = q;
  for (int k = 1; k < 7; ++k) qk[k] = qk[k - 1] * q;
  lanes::for_each(m, [&](int e, auto l) KORVANIS_JET_INLINE {
    constexpr int W = decltype(l)::count;
    using V = lanes::Vec<W>;
    V prev[7], bk[7], gk[7];
    for (int j = 0; j < 7; ++j) prev[j] = lanes::load<W>(b_prev + j * m + e);
    for (int k = 0; k < 7; ++k) {
      // With only b_prev_1 = 1 and q = 0.5, this gives b0 = 2 * 0.5 = 1 and b1 = 1 * 0.25,
      // matching (1 + 0.5 s')^2 - 1 = s' + 0.25 s'^2. The constant is dropped because the new
      // step's a0 carries it.
      V t = prev[6] * kRadauBinomials[6][k];
      for (int j = 5; j >= k; --j) t = t + prev[j] * kRadauBinomials[j][k];
      bk[k] = t * qk[k];
      lanes::store<W>(b + k * m + e, bk[k]);
    }
    gk[6] = bk[6];
    // Back substitution through K^T: g_j needs g_{j+1} to g_6, so j must run downwards. The unit
    // diagonal spares a division.
    for (int j = 5; j >= 0; --j) {
      V t = bk[j];
      for (int n = j + 1; n < 7; ++n) t = t - kRadauK[n][j] * gk[n];
      gk[j] = t;
    }
    for (int k = 0; k < 7; ++k) lanes::store<W>(g + k * m + e, gk[k]);
  });
}

void position(double* x, const double* x0, const double* v0, const double* a0, const double* b, const double* cs,
              double s, double dt, int m) noexcept {
  // Each factor is the ratio of neighbouring double-integral denominators (k+2)(k+3), times s: b6
  // over b5 gives 56/72 = 7/9.
  const double f[9] = {7.0 * s / 9.0, 3.0 * s / 4.0, 5.0 * s / 7.0, 2.0 * s / 3.0, 3.0 * s / 5.0,
                       s / 2.0,       s / 3.0,       s * dt / 2.0,  s * dt};
  lanes::for_each(m, [&](int e, auto l) KORVANIS_JET_INLINE {
    constexpr int W = decltype(l)::count;
    using V = lanes::Vec<W>;
    V u = lanes::load<W>(b + 5 * m + e) + f[0] * lanes::load<W>(b + 6 * m + e);
    for (int k = 4; k >= 0; --k) u = lanes::load<W>(b + k * m + e) + f[5 - k] * u;
    u = lanes::load<W>(a0 + e) + f[6] * u;
    u = lanes::load<W>(v0 + e) + f[7] * u;
    u = f[8] * u;
    // The compensation comes off the small increment before x0 is added, where less of it is lost
    // to rounding.
    if (cs) u = u - lanes::load<W>(cs + e);
    lanes::store<W>(x + e, lanes::load<W>(x0 + e) + u);
  });
}

void velocity(double* v, const double* v0, const double* a0, const double* b, const double* cs, double s, double dt,
              int m) noexcept {
  // A single integral has denominators k+2, hence 7/8 for b6 over b5.
  const double f[8] = {7.0 * s / 8.0, 6.0 * s / 7.0, 5.0 * s / 6.0, 4.0 * s / 5.0,
                       3.0 * s / 4.0, 2.0 * s / 3.0, s / 2.0,       s * dt};
  lanes::for_each(m, [&](int e, auto l) KORVANIS_JET_INLINE {
    constexpr int W = decltype(l)::count;
    using V = lanes::Vec<W>;
    V u = lanes::load<W>(b + 5 * m + e) + f[0] * lanes::load<W>(b + 6 * m + e);
    for (int k = 4; k >= 0; --k) u = lanes::load<W>(b + k * m + e) + f[5 - k] * u;
    u = lanes::load<W>(a0 + e) + f[6] * u;
    u = f[7] * u;
    if (cs) u = u - lanes::load<W>(cs + e);
    lanes::store<W>(v + e, lanes::load<W>(v0 + e) + u);
  });
}

void acceleration(double* a, const double* a0, const double* b, double s, int m) noexcept {
  lanes::for_each(m, [&](int e, auto l) KORVANIS_JET_INLINE {
    constexpr int W = decltype(l)::count;
    using V = lanes::Vec<W>;
    V u = lanes::load<W>(b + 6 * m + e);
    for (int k = 5; k >= 0; --k) u = lanes::load<W>(b + k * m + e) + s * u;
    lanes::store<W>(a + e, lanes::load<W>(a0 + e) + s * u);
  });
}

void correct(double* d, double* g, double* b, const double* a0, const double* an, int n, int m) noexcept {
  // Row n of the reciprocals: 1/(h_n - h_{n-1}), ..., 1/(h_n - h_0).
  const double* r = kRadauReciprocals.data() + n * (n - 1) / 2;
  const double* kn = kRadauK[n - 1].data();
  // d_0 is a0 at the first node of every iteration.
  const double* d_old[7];
  // From node 2 on, d holds the differences left by node n-1, so the nodes must be visited in
  // order from 1 to 7.
  for (int k = 0; k < n; ++k) d_old[k] = (k == 0 && n == 1) ? a0 : d + k * m;
  lanes::for_each(m, [&](int e, auto l) KORVANIS_JET_INLINE {
    constexpr int W = decltype(l)::count;
    using V = lanes::Vec<W>;
    V prev = lanes::load<W>(an + e);
    for (int k = 1; k <= n; ++k) {
      // The old difference shares its slot with the store below, so it must be read first.
      const V next = (prev - lanes::load<W>(d_old[k - 1] + e)) * r[k - 1];
      lanes::store<W>(d + (k - 1) * m + e, prev);
      prev = next;
    }
    lanes::store<W>(d + n * m + e, prev);
    double* gn = g + (n - 1) * m + e;
    const V delta = prev - lanes::load<W>(gn);
    lanes::store<W>(gn, prev);
    // g_{n-1} multiplies s(s - h1)...(s - h_{n-1}), which reaches only b_0 to b_{n-1}. Adding the
    // change keeps b = K^T g without a full sum.
    for (int j = 0; j < n; ++j) lanes::store<W>(b + j * m + e, lanes::load<W>(b + j * m + e) + kn[j] * delta);
  });
}

void close(double* x_new, double* v_new, double* csx, double* csv, const double* x0, const double* v0,
           const double* a0, const double* b, double dt, int m) noexcept {
  const double dt2 = dt * dt;
  // Coefficients of b6 ... b0 and a0.
  const double cx[8] = {dt2 / 72.0, dt2 / 56.0, dt2 / 42.0, dt2 / 30.0, dt2 / 20.0, dt2 / 12.0, dt2 / 6.0, dt2 / 2.0};
  const double cv[8] = {dt / 8.0, dt / 7.0, dt / 6.0, dt / 5.0, dt / 4.0, dt / 3.0, dt / 2.0, dt};
  lanes::for_each(m, [&](int e, auto l) KORVANIS_JET_INLINE {
    constexpr int W = decltype(l)::count;
    using V = lanes::Vec<W>;
    V sx = lanes::load<W>(x0 + e), cx_run = lanes::load<W>(csx + e);
    V sv = lanes::load<W>(v0 + e), cv_run = lanes::load<W>(csv + e);
    const auto add = [](V& sum, V& comp, V term) KORVANIS_JET_INLINE {
      const V y = term - comp;
      const V t = sum + y;
      // Recovers what rounding added to the sum: 1e16 + 1 stays 1e16 and leaves comp = -1, so a
      // following 1 enters as 2. Algebraic reassociation would reduce this to zero.
      comp = (t - sum) - y;
      sum = t;
    };
    for (int k = 6; k >= 0; --k) {
      const V bk = lanes::load<W>(b + k * m + e);
      add(sx, cx_run, cx[6 - k] * bk);
      add(sv, cv_run, cv[6 - k] * bk);
    }
    const V a = lanes::load<W>(a0 + e);
    add(sx, cx_run, cx[7] * a);
    // Reads v0 afresh, since sv already contains the b terms of the new velocity.
    add(sx, cx_run, dt * lanes::load<W>(v0 + e));
    add(sv, cv_run, cv[7] * a);
    lanes::store<W>(x_new + e, sx);
    lanes::store<W>(csx + e, cx_run);
    lanes::store<W>(v_new + e, sv);
    lanes::store<W>(csv + e, cv_run);
  });
}

}  // namespace korvanis::integrators::radau_detail
