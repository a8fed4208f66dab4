// Second- and third-order jet kernels, compiled once for the widths in use.
//
// Each kernel walks the packed triangles row by row. For a fixed i the second
// partials (i, j) run over a contiguous range of j, and for a fixed pair (i, j)
// the third partials (i, j, k) run over a contiguous range of k; every operand
// of the Leibniz, quotient and composition rules is then either a broadcast
// scalar or a contiguous run (a gradient prefix or a row of the second
// partials). So each output row is computed in vector registers and stored once,
// with the terms added in the same order as the scalar rule.
#include <string>

#include "math/jet.h"
#include "text/fault.h"

namespace korvanis::math {
namespace jet_detail {
namespace {

std::string jet_name(int order, int width) {
  return "Jet" + std::to_string(order) + "<" + std::to_string(width) + ">";
}

}  // namespace

void variable_index_fault(int order, int width, int index) {
  fault(jet_name(order, width) + ": variable index " + std::to_string(index) + " out of range for " +
        std::to_string(width) + " variables");
}

void partial_index_fault(int order, int width, int i, int j, int k, int count) {
  std::string idx = std::to_string(i);
  if (count >= 2) idx += ", " + std::to_string(j);
  if (count >= 3) idx += ", " + std::to_string(k);
  fault(jet_name(order, width) + ": partial index (" + idx + ") out of range for " + std::to_string(width) +
        " variables");
}

}  // namespace jet_detail

// Leibniz rule, for every packed slot:
//   w = a·b
//   w_i = a_i·b + a·b_i
//   w_ij = a_ij·b + a·b_ij + a_i·b_j + a_j·b_i
//   w_ijk = a_ijk·b + a·b_ijk + a_i·b_jk + a_j·b_ik + a_k·b_ij + b_i·a_jk + b_j·a_ik + b_k·a_ij
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator*(const Jet<O, N>& a, const Jet<O, N>& b) noexcept {
  using namespace jet_detail;
  using J = Jet<O, N>;
  J w(uninit);
  const double a0 = a.coef[0], b0 = b.coef[0];
  const double* ag = a.data() + J::grad_offset;
  const double* bg = b.data() + J::grad_offset;
  const double* ah = a.data() + J::hess_offset;
  const double* bh = b.data() + J::hess_offset;
  double* wg = w.data() + J::grad_offset;
  double* wh = w.data() + J::hess_offset;

  w.coef[0] = a0 * b0;
  for_chunks<N>([&](int i, auto lanes) KORVANIS_JET_INLINE {
    constexpr int W = decltype(lanes)::count;
    store<W>(wg + i, load<W>(ag + i) * b0 + a0 * load<W>(bg + i));
  });
  for_index<N>([&](auto ic) KORVANIS_JET_INLINE {
    const int i = ic;
    const int r = packed2_size(i);
    const double ai = ag[i], bi = bg[i];
    for_row(succ(ic), [&](int j, auto lanes) KORVANIS_JET_INLINE {
      constexpr int W = decltype(lanes)::count;
      store<W>(wh + r + j,
               load<W>(ah + r + j) * b0 + a0 * load<W>(bh + r + j) + ai * load<W>(bg + j) + load<W>(ag + j) * bi);
    });
  });
  if constexpr (O == 3) {
    const double* at = a.data() + J::third_offset;
    const double* bt = b.data() + J::third_offset;
    double* wt = w.data() + J::third_offset;
    for_pairs<N>([&](auto ic, auto jc) KORVANIS_JET_INLINE {
      const int i = ic, j = jc;
      const int s = packed3_index(i, j, 0);
      const double ai = ag[i], bi = bg[i], aj = ag[j], bj = bg[j];
      const double* aik = ah + packed2_size(i);
      const double* bik = bh + packed2_size(i);
      const double* ajk = ah + packed2_size(j);
      const double* bjk = bh + packed2_size(j);
      const double aij = aik[j], bij = bik[j];
      for_row(succ(jc), [&](int k, auto lanes) KORVANIS_JET_INLINE {
        constexpr int W = decltype(lanes)::count;
        store<W>(wt + s + k, load<W>(at + s + k) * b0 + a0 * load<W>(bt + s + k) + ai * load<W>(bjk + k) +
                                 aj * load<W>(bik + k) + load<W>(ag + k) * bij + bi * load<W>(ajk + k) +
                                 bj * load<W>(aik + k) + load<W>(bg + k) * aij);
      });
    });
  }
  return w;
}

// h = f/g solved order by order from h·g = f:
//   h = f/g
//   h_i = (f_i − h·g_i)/g
//   h_ij = (f_ij − h·g_ij − h_i·g_j − h_j·g_i)/g
//   h_ijk = (f_ijk − h·g_ijk − h_i·g_jk − h_j·g_ik − h_k·g_ij − h_ij·g_k − h_ik·g_j − h_jk·g_i)/g
// The value is a true division (it must equal the plain double quotient); the
// partials are multiplied by 1/g, one division instead of one per slot.
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator/(const Jet<O, N>& f, const Jet<O, N>& g) noexcept {
  using namespace jet_detail;
  using J = Jet<O, N>;
  J h(uninit);
  const double g0 = g.coef[0];
  const double h0 = f.coef[0] / g0;
  const double inv = 1.0 / g0;
  const double* fg = f.data() + J::grad_offset;
  const double* gg = g.data() + J::grad_offset;
  const double* fh = f.data() + J::hess_offset;
  const double* gh = g.data() + J::hess_offset;
  double* hg = h.data() + J::grad_offset;
  double* hh = h.data() + J::hess_offset;

  h.coef[0] = h0;
  for_chunks<N>([&](int i, auto lanes) KORVANIS_JET_INLINE {
    constexpr int W = decltype(lanes)::count;
    store<W>(hg + i, (load<W>(fg + i) - h0 * load<W>(gg + i)) * inv);
  });
  for_index<N>([&](auto ic) KORVANIS_JET_INLINE {
    const int i = ic;
    const int r = packed2_size(i);
    const double hi = hg[i], gi = gg[i];
    for_row(succ(ic), [&](int j, auto lanes) KORVANIS_JET_INLINE {
      constexpr int W = decltype(lanes)::count;
      store<W>(hh + r + j, (load<W>(fh + r + j) - h0 * load<W>(gh + r + j) - hi * load<W>(gg + j) -
                            load<W>(hg + j) * gi) *
                               inv);
    });
  });
  if constexpr (O == 3) {
    const double* ft = f.data() + J::third_offset;
    const double* gt = g.data() + J::third_offset;
    double* ht = h.data() + J::third_offset;
    for_pairs<N>([&](auto ic, auto jc) KORVANIS_JET_INLINE {
      const int i = ic, j = jc;
      const int s = packed3_index(i, j, 0);
      const double hi = hg[i], gi = gg[i], hj = hg[j], gj = gg[j];
      const double* gik = gh + packed2_size(i);
      const double* hik = hh + packed2_size(i);
      const double* gjk = gh + packed2_size(j);
      const double* hjk = hh + packed2_size(j);
      const double hij = hik[j], gij = gik[j];
      for_row(succ(jc), [&](int k, auto lanes) KORVANIS_JET_INLINE {
        constexpr int W = decltype(lanes)::count;
        store<W>(ht + s + k, (load<W>(ft + s + k) - h0 * load<W>(gt + s + k) - hi * load<W>(gjk + k) -
                              hj * load<W>(gik + k) - load<W>(hg + k) * gij - hij * load<W>(gg + k) -
                              load<W>(hik + k) * gj - load<W>(hjk + k) * gi) *
                                 inv);
      });
    });
  }
  return h;
}

template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator/(double r, const Jet<O, N>& g) noexcept {
  return Jet<O, N>(r) / g;
}

// φ(u): value d0; first d1·u_i; second d2·u_i·u_j + d1·u_ij;
// third d3·u_i·u_j·u_k + d2·(u_ij·u_k + u_ik·u_j + u_jk·u_i) + d1·u_ijk.
template <int O, int N>
  requires(O >= 2)
Jet<O, N> compose(const Jet<O, N>& u, double d0, double d1, double d2, double d3) noexcept {
  using namespace jet_detail;
  using J = Jet<O, N>;
  J w(uninit);
  const double* ug = u.data() + J::grad_offset;
  const double* uh = u.data() + J::hess_offset;
  double* wg = w.data() + J::grad_offset;
  double* wh = w.data() + J::hess_offset;

  w.coef[0] = d0;
  for_chunks<N>([&](int i, auto lanes) KORVANIS_JET_INLINE {
    constexpr int W = decltype(lanes)::count;
    store<W>(wg + i, d1 * load<W>(ug + i));
  });
  for_index<N>([&](auto ic) KORVANIS_JET_INLINE {
    const int i = ic;
    const int r = packed2_size(i);
    const double t = d2 * ug[i];
    for_row(succ(ic), [&](int j, auto lanes) KORVANIS_JET_INLINE {
      constexpr int W = decltype(lanes)::count;
      store<W>(wh + r + j, t * load<W>(ug + j) + d1 * load<W>(uh + r + j));
    });
  });
  if constexpr (O == 3) {
    const double* ut = u.data() + J::third_offset;
    double* wt = w.data() + J::third_offset;
    for_pairs<N>([&](auto ic, auto jc) KORVANIS_JET_INLINE {
      const int i = ic, j = jc;
      const int s = packed3_index(i, j, 0);
      const double ui = ug[i], uj = ug[j];
      const double* uik = uh + packed2_size(i);
      const double* ujk = uh + packed2_size(j);
      const double uij = uik[j];
      const double t = d3 * ui * uj;
      for_row(succ(jc), [&](int k, auto lanes) KORVANIS_JET_INLINE {
        constexpr int W = decltype(lanes)::count;
        const Vec<W> uk = load<W>(ug + k);
        store<W>(wt + s + k,
                 t * uk + d2 * (uij * uk + load<W>(uik + k) * uj + load<W>(ujk + k) * ui) + d1 * load<W>(ut + s + k));
      });
    });
  }
  return w;
}

template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator+(const Jet<O, N>& a, const Jet<O, N>& b) noexcept {
  return jet_detail::add(a, b);
}
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator-(const Jet<O, N>& a, const Jet<O, N>& b) noexcept {
  return jet_detail::sub(a, b);
}
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator-(const Jet<O, N>& a) noexcept {
  return jet_detail::neg(a);
}
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator*(const Jet<O, N>& a, double r) noexcept {
  return jet_detail::mul(a, r);
}
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator*(double r, const Jet<O, N>& a) noexcept {
  return jet_detail::mul(a, r);
}
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator/(const Jet<O, N>& a, double r) noexcept {
  return jet_detail::div(a, r);
}

#define KORVANIS_JET_INSTANCE(O, N)                                                \
  template Jet<O, N> operator+(const Jet<O, N>&, const Jet<O, N>&) noexcept;       \
  template Jet<O, N> operator-(const Jet<O, N>&, const Jet<O, N>&) noexcept;       \
  template Jet<O, N> operator-(const Jet<O, N>&) noexcept;                         \
  template Jet<O, N> operator*(const Jet<O, N>&, double) noexcept;                 \
  template Jet<O, N> operator*(double, const Jet<O, N>&) noexcept;                 \
  template Jet<O, N> operator/(const Jet<O, N>&, double) noexcept;                 \
  template Jet<O, N> operator*(const Jet<O, N>&, const Jet<O, N>&) noexcept;       \
  template Jet<O, N> operator/(const Jet<O, N>&, const Jet<O, N>&) noexcept;       \
  template Jet<O, N> operator/(double, const Jet<O, N>&) noexcept;                 \
  template Jet<O, N> compose(const Jet<O, N>&, double, double, double, double) noexcept;
KORVANIS_JET_INSTANCE(2, 1)
KORVANIS_JET_INSTANCE(2, 6)
KORVANIS_JET_INSTANCE(2, 9)
KORVANIS_JET_INSTANCE(3, 6)
KORVANIS_JET_INSTANCE(3, 9)
#undef KORVANIS_JET_INSTANCE

}  // namespace korvanis::math
