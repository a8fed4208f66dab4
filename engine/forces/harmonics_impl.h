// Definition of the spherical-harmonic acceleration, included only by the files
// that instantiate it (harmonics.cpp, harmonics_order3.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

#include "forces/harmonics.h"
#include "forces/jet_chain.h"
#include "math/jet.h"
#include "math/jet_vec3.h"

namespace korvanis::forces::detail {

using math::sqrt;

// What the field part needs of a node's model at one epoch, all plain doubles.
struct HarmonicsField {
  std::array<double, 9> q{};  // integration frame to body-fixed, row by row
  const double* c = nullptr;  // unnormalised C_nm at n(n+1)/2 + m
  const double* s = nullptr;  // unnormalised S_nm
  std::size_t degree = 0;     // N
  std::size_t order = 0;      // highest order with a non-zero coefficient, at most min(N, M)
  double radius_au = 0.0;
  double scale = 0.0;  // GM/R² in AU/day² per unit of the sums
};

// Faults unless the node's state slot indexes the perturber table.
void check_state_slot(const PerturberNode& node);

// Checks the node's model against its field and obtains the rotation at t
// (through the cache for a body rotation).
HarmonicsField prepare_harmonics(const PerturberNode& node, HarmonicsRotationCache& cache, double t);

// Working triangle of V or W, entry (n, m) at n(n+1)/2 + m. On plain numbers
// and small jets it lives in the frame up to degree 10 of the field (78
// entries) and on the heap above; a second- or third-order jet always takes
// half `k` (0 or 1) of the orbit's reusable triangle storage, so that neither
// the stack nor the allocator sees it per evaluation.
template <class S, std::size_t kFixed = 78>
class HarmonicsTriangle {
 public:
  static constexpr std::size_t kFixedEntries = kFixed;
  static constexpr bool kInStorage = sizeof(S) > 64;

  HarmonicsTriangle(std::size_t entries, std::vector<double>& storage, int k) {
    if constexpr (kInStorage) {
      static_assert(sizeof(S) % sizeof(double) == 0 && alignof(S) <= alignof(double));
      const std::size_t per = entries * (sizeof(S) / sizeof(double));
      p_ = reinterpret_cast<S*>(storage.data() + k * per);
    } else if (entries > kFixedEntries) {
      heap_.resize(entries);
      p_ = heap_.data();
    } else {
      p_ = fixed_.v;
    }
  }
  HarmonicsTriangle(const HarmonicsTriangle&) = delete;
  HarmonicsTriangle& operator=(const HarmonicsTriangle&) = delete;

  S& operator()(std::size_t n, std::size_t m) noexcept { return p_[n * (n + 1) / 2 + m]; }

 private:
  union Raw {
    S v[kInStorage ? 1 : kFixedEntries];
    Raw() {}
  } fixed_;
  std::vector<S> heap_;
  S* p_ = nullptr;
};

template <class S>
inline Vec3<S> relative_to(const Vec3<S>& r, const Vec3<double>& body, const Vec3<double>& origin) noexcept {
  const Vec3<double> q{body[0] - origin[0], body[1] - origin[1], body[2] - origin[2]};
  return {r[0] - q[0], r[1] - q[1], r[2] - q[2]};
}

// The factors (2n - 1)/(n - m) and (n + m - 1)/(n - m) of the recursion for
// n up to 11 (fields to degree 10), each the same division as at run time.
struct CunninghamFactors {
  static constexpr std::size_t kRows = 12;
  std::array<std::array<double, kRows>, kRows> a{}, b{};
};
inline constexpr CunninghamFactors kCunninghamFactors = [] {
  CunninghamFactors f;
  for (std::size_t n = 1; n < CunninghamFactors::kRows; ++n)
    for (std::size_t m = 0; m < n; ++m) {
      f.a[n][m] = static_cast<double>(2 * n - 1) / static_cast<double>(n - m);
      f.b[n][m] = static_cast<double>(n + m - 1) / static_cast<double>(n - m);
    }
  return f;
}();

// The named jets of one field evaluation; for large jets they sit after the
// two triangles in the orbit's storage.
template <class S>
struct FieldLocals {
  Vec3<S> p;
  S r, rho, sigma, xp, yp, zp, rho2, ax, ay, az, bx, by, bz;
};

// A 3×3 matrix, row by row: jac[i][j] = ∂a_i/∂d_j.
using Jacobian3 = std::array<std::array<double, 3>, 3>;

// Adds the field's Jacobian Qᵀ·(GM/R³)·J·Q, J the partials of the sums
// (a_x, a_y, a_z) of the acceleration with respect to the scaled body-fixed
// position: the sums' own formulas with each V(n+1, k), W(n+1, k) replaced by
// its gradient, which Cunningham's relations (Montenbruck and Gill eq. 3.33,
// written for one function) give from V and W one degree and order further.
// J is the Hessian of the potential: its upper triangle is formed, and
// mirrored.
template <class Triangle>
void add_field_jacobian(Jacobian3& jac, Triangle& vt, Triangle& wt, const HarmonicsField& f) {
  using G = std::array<double, 3>;
  // Gradients of V(n+1, k) and W(n+1, k) for k up to the highest order + 1;
  // beyond degree 10 on the heap, as the triangles are.
  constexpr std::size_t kFixedOrders = CunninghamFactors::kRows;
  std::array<G, kFixedOrders> fixed_v, fixed_w;
  std::vector<G> heap_v, heap_w;
  G* gv = fixed_v.data();
  G* gw = fixed_w.data();
  if (f.order + 2 > kFixedOrders) {
    heap_v.resize(f.order + 2);
    heap_w.resize(f.order + 2);
    gv = heap_v.data();
    gw = heap_w.data();
  }
  double xx = 0.0, xy = 0.0, xz = 0.0, yy = 0.0, yz = 0.0, zz = 0.0;
  for (std::size_t n = 2; n <= f.degree; ++n) {
    const std::size_t m_end = n < f.order ? n : f.order;
    const std::size_t p = n + 1;
    const double pp = static_cast<double>(p);
    // W(p, 0) is zero, and so is its gradient.
    gv[0] = {-vt(p + 1, 1), -wt(p + 1, 1), -(pp + 1.0) * vt(p + 1, 0)};
    gw[0] = {0.0, 0.0, 0.0};
    for (std::size_t k = 1; k <= m_end + 1; ++k) {
      const double f2 = static_cast<double>((p - k + 2) * (p - k + 1));
      const double down = static_cast<double>(p - k + 1);
      gv[k] = {0.5 * (-vt(p + 1, k + 1) + f2 * vt(p + 1, k - 1)), 0.5 * (-wt(p + 1, k + 1) - f2 * wt(p + 1, k - 1)),
               -down * vt(p + 1, k)};
      gw[k] = {0.5 * (-wt(p + 1, k + 1) + f2 * wt(p + 1, k - 1)), 0.5 * (vt(p + 1, k + 1) + f2 * vt(p + 1, k - 1)),
               -down * wt(p + 1, k)};
    }
    for (std::size_t m = 0; m <= m_end; ++m) {
      const std::size_t idx = n * (n + 1) / 2 + m;
      const double c = f.c[idx], s = f.s[idx];
      if (c == 0.0 && s == 0.0) continue;
      if (m == 0) {
        // ∂a_x = −c∇V(p,1), ∂a_y = −c∇W(p,1), ∂a_z = −(n+1)c∇V(p,0).
        xx -= gv[1][0] * c, xy -= gv[1][1] * c, xz -= gv[1][2] * c;
        yy -= gw[1][1] * c, yz -= gw[1][2] * c;
        zz -= gv[0][2] * (static_cast<double>(n + 1) * c);
        continue;
      }
      const double fac = static_cast<double>((n - m + 1) * (n - m + 2));
      const double down = static_cast<double>(n - m + 1);
      const G &v_up = gv[m + 1], &w_up = gw[m + 1], &v_dn = gv[m - 1], &w_dn = gw[m - 1];
      const auto ax = [&](int i) {
        return (-(v_up[i] * c) - w_up[i] * s + (v_dn[i] * c + w_dn[i] * s) * fac) * 0.5;
      };
      const auto ay = [&](int i) {
        return (-(w_up[i] * c) + v_up[i] * s + (-(w_dn[i] * c) + v_dn[i] * s) * fac) * 0.5;
      };
      xx += ax(0), xy += ax(1), xz += ax(2);
      yy += ay(1), yz += ay(2);
      zz += (-(gv[m][2] * c) - gw[m][2] * s) * down;
    }
  }
  // ∂/∂d = (1/R)·∂/∂(scaled position), the scale GM/R², then Qᵀ J Q.
  const double k = f.scale / f.radius_au;
  const auto& q = f.q;
  const Jacobian3 j{{{xx, xy, xz}, {xy, yy, yz}, {xz, yz, zz}}};
  Jacobian3 jq;  // J Q
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) jq[a][b] = k * (j[a][0] * q[b] + j[a][1] * q[3 + b] + j[a][2] * q[6 + b]);
  for (int a = 0; a < 3; ++a)
    for (int b = a; b < 3; ++b) {
      const double e = q[a] * jq[0][b] + q[3 + a] * jq[1][b] + q[6 + a] * jq[2][b];
      jac[a][b] += e;
      if (b != a) jac[b][a] += e;
    }
}

// Adds Qᵀ·(GM/R²)·(a_x, a_y, a_z) of the field at the body-centred position d.
// kJacobian (plain doubles only) also adds the field's ∂a/∂d to *jac: the
// same relations applied to the sums of the acceleration, from the solid
// harmonics one degree and one order further. The acceleration is the same,
// bit for bit, either way.
template <class S, bool kJacobian = false>
void add_field_acceleration(Vec3<S>& out, const Vec3<S>& d, const HarmonicsField& f, std::vector<double>& storage,
                            Jacobian3* jac = nullptr) {
  static_assert(!kJacobian || std::is_same_v<S, double>);
  using Triangle = std::conditional_t<kJacobian, HarmonicsTriangle<S, 91>, HarmonicsTriangle<S>>;
  const std::size_t big_n = f.degree;
  if (big_n < 2) return;  // no terms: the sums stay zero
  constexpr std::size_t extra = kJacobian ? 1 : 0;
  const std::size_t entries = (big_n + 2 + extra) * (big_n + 3 + extra) / 2;
  [[maybe_unused]] std::conditional_t<HarmonicsTriangle<S>::kInStorage, char, std::optional<FieldLocals<S>>> on_stack;
  FieldLocals<S>* locals;
  if constexpr (HarmonicsTriangle<S>::kInStorage) {
    const std::size_t need = (2 * entries * sizeof(S) + sizeof(FieldLocals<S>)) / sizeof(double);
    if (storage.size() < need) storage.resize(need);
    locals = reinterpret_cast<FieldLocals<S>*>(storage.data() + 2 * entries * (sizeof(S) / sizeof(double)));
  } else {
    locals = &on_stack.emplace();
  }
  auto& [p, r, rho, sigma, xp, yp, zp, rho2, ax, ay, az, bx, by, bz] = *locals;
  const auto& q = f.q;
  // p = Q·d and r = |p|, one term per statement (few live jet temporaries).
  for (int i = 0; i < 3; ++i) {
    p[i] = d[0] * q[3 * i];
    p[i] = p[i] + d[1] * q[3 * i + 1];
    p[i] = p[i] + d[2] * q[3 * i + 2];
  }
  r = p[0] * p[0];
  r = r + p[1] * p[1];
  r = r + p[2] * p[2];
  r = sqrt(r);
  rho = f.radius_au / r;
  sigma = rho / r;
  xp = sigma * p[0], yp = sigma * p[1], zp = sigma * p[2];
  rho2 = rho * rho;

  // V and W to degree N + 1 and order (highest non-zero order) + 1, one more
  // of each for a Jacobian. W(n, 0) is zero throughout. Row by row: the entries of one row depend only on the
  // rows above, so their recursions overlap instead of each column's running
  // through memory alone (each entry is the same expression either way).
  Triangle vt(entries, storage, 0), wt(entries, storage, 1);
  const std::size_t top = f.order + 1 + extra;
  vt(0, 0) = rho;
  for (std::size_t n = 0; n <= big_n + 1 + extra; ++n) wt(n, 0) = S(0.0);
  for (std::size_t n = 1; n <= big_n + 1 + extra; ++n) {
    const bool tabled = n < CunninghamFactors::kRows;
    const std::size_t m_end = n - 1 < top ? n - 1 : top;
    for (std::size_t m = 0; m <= m_end; ++m) {
      const double a = tabled ? kCunninghamFactors.a[n][m]
                              : static_cast<double>(2 * n - 1) / static_cast<double>(n - m);
      if (n == m + 1) {
        vt(n, m) = (zp * vt(n - 1, m)) * a;
        if (m > 0) wt(n, m) = (zp * wt(n - 1, m)) * a;
      } else {
        const double b = tabled ? kCunninghamFactors.b[n][m]
                                : static_cast<double>(n + m - 1) / static_cast<double>(n - m);
        vt(n, m) = (zp * vt(n - 1, m)) * a - (rho2 * vt(n - 2, m)) * b;
        if (m > 0) wt(n, m) = (zp * wt(n - 1, m)) * a - (rho2 * wt(n - 2, m)) * b;
      }
    }
    if (n == 1 && top >= 1) {
      vt(1, 1) = xp * vt(0, 0);
      wt(1, 1) = yp * vt(0, 0);
    } else if (n > 1 && n <= top) {
      const double k = static_cast<double>(2 * n - 1);
      const S& v = vt(n - 1, n - 1);
      const S& w = wt(n - 1, n - 1);
      vt(n, n) = (xp * v - yp * w) * k;
      wt(n, n) = (xp * w + yp * v) * k;
    }
  }

  ax = S(0.0), ay = S(0.0), az = S(0.0);
  for (std::size_t n = 2; n <= big_n; ++n) {
    const std::size_t m_end = n < f.order ? n : f.order;
    for (std::size_t m = 0; m <= m_end; ++m) {
      const std::size_t idx = n * (n + 1) / 2 + m;
      const double c = f.c[idx], s = f.s[idx];
      if (c == 0.0 && s == 0.0) continue;  // adds nothing
      if (m == 0) {
        ax = ax - vt(n + 1, 1) * c;
        ay = ay - wt(n + 1, 1) * c;
        az = az - vt(n + 1, 0) * (static_cast<double>(n + 1) * c);
      } else {
        const double fac = static_cast<double>((n - m + 1) * (n - m + 2));
        const S& v_up = vt(n + 1, m + 1);
        const S& w_up = wt(n + 1, m + 1);
        const S& v_dn = vt(n + 1, m - 1);
        const S& w_dn = wt(n + 1, m - 1);
        // Term by term, in the order of the expressions
        //   ax += (v_up·(−c) − w_up·s + (v_dn·c + w_dn·s)·fac)·0.5,
        //   ay += (w_up·(−c) + v_up·s + (w_dn·(−c) + v_dn·s)·fac)·0.5,
        //   az += (V(n+1, m)·(−c) − W(n+1, m)·s)·(n − m + 1),
        // so that few jets are live at once.
        S up = v_up * -c;
        up = up - w_up * s;
        S dn = v_dn * c;
        dn = dn + w_dn * s;
        dn = dn * fac;
        up = up + dn;
        ax = ax + up * 0.5;
        up = w_up * -c;
        up = up + v_up * s;
        dn = w_dn * -c;
        dn = dn + v_dn * s;
        dn = dn * fac;
        up = up + dn;
        ay = ay + up * 0.5;
        up = vt(n + 1, m) * -c;
        up = up - wt(n + 1, m) * s;
        az = az + up * static_cast<double>(n - m + 1);
      }
    }
  }

  bx = ax * f.scale, by = ay * f.scale, bz = az * f.scale;
  for (int i = 0; i < 3; ++i) {
    ax = bx * q[i];  // ax, ay: free again
    ax = ax + by * q[3 + i];
    ax = ax + bz * q[6 + i];
    out[i] = out[i] + ax;
  }
  if constexpr (kJacobian) add_field_jacobian(*jac, vt, wt, f);
}

template <class S>
void harmonics_core(Vec3<S>& out, const PerturberNode& node, PerturberPositions positions, const Vec3<S>& r,
                    const Vec3<double>& origin, HarmonicsRotationCache& cache, double t) {
  out = {S(0.0), S(0.0), S(0.0)};
  check_state_slot(node);
  Vec3<S> d = relative_to(r, positions[node.state_slot], origin);
  add_central_acceleration(out, d, node.gm);
  if (node.harmonics) add_field_acceleration(out, d, prepare_harmonics(node, cache, t), cache.triangles);
  for (const PerturberNode& satellite : node.satellites) {
    check_state_slot(satellite);
    d = relative_to(r, positions[satellite.state_slot], origin);
    add_central_acceleration(out, d, satellite.gm);
  }
}

// The same on plain doubles, with the node's Jacobian with respect to r
// added to jac: the central terms' f·I + g·d dᵀ from the quotients
// add_central_acceleration forms (central_term), and the field's. The
// acceleration is harmonics_core's bit for bit.
inline void harmonics_core_with_jacobian(Vec3<double>& out, Jacobian3& jac, const PerturberNode& node,
                                         PerturberPositions positions, const Vec3<double>& r,
                                         const Vec3<double>& origin, HarmonicsRotationCache& cache, double t) {
  out = {0.0, 0.0, 0.0};
  check_state_slot(node);
  Vec3<double> d = relative_to(r, positions[node.state_slot], origin);
  const auto central = [&](double gm) {
    Vec3<double> a;
    std::array<double, 6> j;
    central_term<true>(d, gm, a, j);
    for (int i = 0; i < 3; ++i) out[i] = out[i] + a[i];
    const Jacobian3 full{{{j[0], j[1], j[3]}, {j[1], j[2], j[4]}, {j[3], j[4], j[5]}}};
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) jac[i][k] += full[i][k];
  };
  central(node.gm);
  if (node.harmonics) {
    add_field_acceleration<double, true>(out, d, prepare_harmonics(node, cache, t), cache.triangles, &jac);
  }
  for (const PerturberNode& satellite : node.satellites) {
    check_state_slot(satellite);
    d = relative_to(r, positions[satellite.state_slot], origin);
    central(satellite.gm);
  }
}

}  // namespace korvanis::forces::detail

namespace korvanis::forces {

template <ForceScalar S>
void spherical_harmonics_acceleration(Vec3<S>& out, const PerturberNode& node, PerturberPositions positions,
                                      const Vec3<S>& r, const Vec3<double>& origin, HarmonicsRotationCache& cache,
                                      double t) {
  if constexpr (is_first_order_jet_v<S>) {
    // The values on plain doubles, with the term's 3×3 Jacobian chained onto
    // the object's gradients.
    const Vec3<double> rv{r[0].value(), r[1].value(), r[2].value()};
    Vec3<double> a;
    detail::Jacobian3 jac{};
    detail::harmonics_core_with_jacobian(a, jac, node, positions, rv, origin, cache, t);
    for (int i = 0; i < 3; ++i) out[i] = S(a[i]);
    detail::chain_gradients<false>(out, jac, std::array<const S*, 3>{&r[0], &r[1], &r[2]});
  } else {
    detail::harmonics_core(out, node, positions, r, origin, cache, t);
  }
}

// The explicit instantiation of one scalar type, used by the translation units
// that split the scalar list (third order apart, for compile time).
#define KORVANIS_FORCES_HARMONICS_INSTANCE(T)                                                                 \
  template void spherical_harmonics_acceleration<T>(Vec3<T>&, const PerturberNode&, PerturberPositions,        \
                                                    const Vec3<T>&, const Vec3<double>&, HarmonicsRotationCache&, \
                                                    double);

}  // namespace korvanis::forces
