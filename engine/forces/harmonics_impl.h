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
template <class S>
class HarmonicsTriangle {
 public:
  static constexpr std::size_t kFixedEntries = 78;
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

// Adds Qᵀ·(GM/R²)·(a_x, a_y, a_z) of the field at the body-centred position d.
template <class S>
void add_field_acceleration(Vec3<S>& out, const Vec3<S>& d, const HarmonicsField& f, std::vector<double>& storage) {
  const std::size_t big_n = f.degree;
  if (big_n < 2) return;  // no terms: the sums stay zero
  const std::size_t entries = (big_n + 2) * (big_n + 3) / 2;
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

  // V and W to degree N + 1 and order (highest non-zero order) + 1. W(n, 0) is
  // zero throughout. Row by row: the entries of one row depend only on the
  // rows above, so their recursions overlap instead of each column's running
  // through memory alone (each entry is the same expression either way).
  HarmonicsTriangle<S> vt(entries, storage, 0), wt(entries, storage, 1);
  const std::size_t top = f.order + 1;
  vt(0, 0) = rho;
  for (std::size_t n = 0; n <= big_n + 1; ++n) wt(n, 0) = S(0.0);
  for (std::size_t n = 1; n <= big_n + 1; ++n) {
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

}  // namespace korvanis::forces::detail

namespace korvanis::forces {

template <ForceScalar S>
void spherical_harmonics_acceleration(Vec3<S>& out, const PerturberNode& node, PerturberPositions positions,
                                      const Vec3<S>& r, const Vec3<double>& origin, HarmonicsRotationCache& cache,
                                      double t) {
  if constexpr (is_first_order_jet_v<S>) {
    using J3 = math::Jet1<3>;
    Vec3<J3> r3;
    for (int i = 0; i < 3; ++i) {
      r3[i] = J3(r[i].value());
      r3[i].coef[1 + i] = 1.0;
    }
    Vec3<J3> o3;
    detail::harmonics_core(o3, node, positions, r3, origin, cache, t);
    std::array<std::array<double, 3>, 3> jac;
    for (int i = 0; i < 3; ++i) {
      out[i] = S(o3[i].value());
      jac[i] = {o3[i].coef[1], o3[i].coef[2], o3[i].coef[3]};
    }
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
