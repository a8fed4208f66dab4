// Two-body motion in universal variables: the Stumpff functions and the solver of
// the universal Kepler equation.
//
// One formulation serves every eccentricity. The callers (two-body propagation,
// element conversions, the non-gravitational time delay, Lambert arcs, initial
// orbit determination) work in AU, days and AU^3/day^2; nothing here depends on
// the units.
//
// The solver iterates on plain doubles only. A caller that needs derivatives
// solves on the values and applies one Newton step in jet arithmetic, using the
// Stumpff functions of a jet argument below.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <string>

#include "math/jet.h"
#include "math/kepler_internal.h"

namespace korvanis::math {

// c0 ... c5 of one argument, in the argument's scalar type.
template <class S>
struct StumpffValues {
  S c0, c1, c2, c3, c4, c5;
};

// c_k(psi) = sum_{j>=0} (-psi)^j / (k+2j)!. Below |psi| = 0.1 the seven-term
// series, otherwise the closed forms through cos/sin (psi > 0) or cosh/sinh
// (psi < 0) and the recurrences c_{k+2} = (1/k! - c_k)/psi. A NaN argument gives
// the values at zero (with zero partials on jets). Branches follow the value;
// on jets each result carries dc_k/dpsi times psi's partials.
// Instantiated for double and Jet1 over 2, 4, 6, 7 and 9 to 17 variables.
template <class S>
StumpffValues<S> stumpff_c2_c3(const S& psi) noexcept;

// The same functions on a first-order jet argument, under the names its callers use.
template <int N>
inline StumpffValues<Jet1<N>> stumpff_jet(const Jet1<N>& psi) noexcept {
  return stumpff_c2_c3(psi);
}
template <int N>
inline StumpffValues<Jet1<N>> kepler_universal_jet(const Jet1<N>& psi) noexcept {
  return stumpff_c2_c3(psi);
}

// c2 and c3 alone, for the Kepler iterations that use no other: the same
// values (and on jets the same partials) as stumpff_c2_c3 gives them, at a
// third of its cost on the series branch, where short arcs spend their time.
template <class S>
struct StumpffPair {
  S c2, c3;
};

namespace kepler_detail {
// c2, c3 into c and their first derivatives into d, term for term as
// stumpff_c2_c3 forms them.
template <bool Derivatives>
inline void stumpff_pair_plain(double psi, double (&c)[2], double (&d)[2]) noexcept {
  if (std::fabs(psi) < kSeriesThreshold) {
    for (int i = 0; i < 2; ++i) {
      const int k = i + 2;
      double acc = kInvFact[k + 12];
      for (int j = 5; j >= 0; --j) acc = kInvFact[k + 2 * j] - psi * acc;
      c[i] = acc;
      if constexpr (Derivatives) {
        double dacc = 6.0 * kInvFact[k + 12];
        for (int j = 5; j >= 1; --j) dacc = j * kInvFact[k + 2 * j] - psi * dacc;
        d[i] = -dacc;
      }
    }
    return;
  }
  if (psi > 0.0 || psi < 0.0) {
    double s, sn, cs, ds;
    if (psi > 0.0) {
      s = std::sqrt(psi);
      sn = std::sin(s);
      cs = std::cos(s);
      ds = 0.5 / s;
    } else {
      s = std::sqrt(-psi);
      sn = std::sinh(s);
      cs = std::cosh(s);
      ds = -0.5 / s;
    }
    const double c1 = sn / s;
    c[0] = (1.0 - cs) / psi;
    c[1] = (1.0 - c1) / psi;
    if constexpr (Derivatives) {
      const double d0 = (psi > 0.0 ? -sn : sn) * ds;
      const double d1 = (cs - sn / s) * ds / s;
      d[0] = (-d0 - c[0]) / psi;
      d[1] = (-d1 - c[1]) / psi;
    }
    return;
  }
  c[0] = kInvFact[2];
  c[1] = kInvFact[3];
  if constexpr (Derivatives) d[0] = d[1] = 0.0;
}
}  // namespace kepler_detail

inline StumpffPair<double> stumpff_pair(double psi) noexcept {
  double c[2], d[2];
  kepler_detail::stumpff_pair_plain<false>(psi, c, d);
  return {c[0], c[1]};
}

template <int N>
inline StumpffPair<Jet1<N>> stumpff_pair(const Jet1<N>& psi) noexcept {
  double c[2], d[2];
  kepler_detail::stumpff_pair_plain<true>(psi.value(), c, d);
  return {compose(psi, c[0], d[0]), compose(psi, c[1], d[1])};
}

extern template StumpffValues<double> stumpff_c2_c3(const double&) noexcept;
extern template StumpffValues<Jet1<2>> stumpff_c2_c3(const Jet1<2>&) noexcept;
extern template StumpffValues<Jet1<4>> stumpff_c2_c3(const Jet1<4>&) noexcept;
extern template StumpffValues<Jet1<6>> stumpff_c2_c3(const Jet1<6>&) noexcept;
extern template StumpffValues<Jet1<9>> stumpff_c2_c3(const Jet1<9>&) noexcept;
extern template StumpffValues<Jet1<7>> stumpff_c2_c3(const Jet1<7>&) noexcept;
extern template StumpffValues<Jet1<10>> stumpff_c2_c3(const Jet1<10>&) noexcept;
extern template StumpffValues<Jet1<11>> stumpff_c2_c3(const Jet1<11>&) noexcept;
extern template StumpffValues<Jet1<12>> stumpff_c2_c3(const Jet1<12>&) noexcept;
extern template StumpffValues<Jet1<13>> stumpff_c2_c3(const Jet1<13>&) noexcept;
extern template StumpffValues<Jet1<14>> stumpff_c2_c3(const Jet1<14>&) noexcept;
extern template StumpffValues<Jet1<15>> stumpff_c2_c3(const Jet1<15>&) noexcept;
extern template StumpffValues<Jet1<16>> stumpff_c2_c3(const Jet1<16>&) noexcept;
extern template StumpffValues<Jet1<17>> stumpff_c2_c3(const Jet1<17>&) noexcept;

// The same functions of a second- or third-order jet. Each c_k is composed with
// its first three derivatives at psi's value, so the values are the double ones
// and every partial up to the jet's order follows. The derivatives are the
// termwise ones of the series below |psi| = 0.1, otherwise
// 2 psi c_k' = c_{k-1} - k c_k (with c_0' = -c_1/2) differentiated again; zero
// at NaN. Instantiated for Jet2 over 1, 6 and 9 variables and Jet3 over 6 and 9
// (kepler_jets.cpp).
template <int O, int N>
  requires(O >= 2)
StumpffValues<Jet<O, N>> stumpff_c2_c3(const Jet<O, N>& psi) noexcept;

extern template StumpffValues<Jet2<1>> stumpff_c2_c3<2, 1>(const Jet2<1>&) noexcept;
extern template StumpffValues<Jet2<6>> stumpff_c2_c3<2, 6>(const Jet2<6>&) noexcept;
extern template StumpffValues<Jet2<9>> stumpff_c2_c3<2, 9>(const Jet2<9>&) noexcept;
extern template StumpffValues<Jet3<6>> stumpff_c2_c3<3, 6>(const Jet3<6>&) noexcept;
extern template StumpffValues<Jet3<9>> stumpff_c2_c3<3, 9>(const Jet3<9>&) noexcept;

// d^m c_k / dpsi^m at psi for m = 1 .. 3, as above: derivatives[m - 1] holds
// the m-th derivatives of c0 ... c5. `values` must be stumpff_c2_c3(psi).
void stumpff_derivatives(double psi, const StumpffValues<double>& values,
                         StumpffValues<double> (&derivatives)[3]) noexcept;

// The failure of the universal-variable two-body machinery. The solver reports
// only NonConvergence; the two-body propagation adds the check of the Lagrange
// identity on its result. (Also known as the two-body error of the transforms.)
struct KeplerError {
  enum class Kind : std::uint32_t {
    NonConvergence = 0,             // residual: what remained when the solver gave up
    LagrangeInvariantViolated = 1,  // residual: |f*g_dot - f_dot*g - 1|
  };
  Kind kind = Kind::NonConvergence;
  std::uint32_t iterations = 0;  // the solver's evaluation counter at failure
  double residual = 0.0;

  static KeplerError non_convergence(std::uint32_t iterations, double residual) {
    return {Kind::NonConvergence, iterations, residual};
  }
  static KeplerError lagrange_invariant_violated(double residual, std::uint32_t iterations) {
    return {Kind::LagrangeInvariantViolated, iterations, residual};
  }

  // Bitwise on the residual, so that two NaN residuals compare equal.
  bool operator==(const KeplerError& o) const;
};
using TwoBodyError = KeplerError;

// The display text ("Newton-Raphson did not converge after ...").
std::string fmt_kepler_error(const KeplerError& error);
inline std::string to_string(const KeplerError& error) { return fmt_kepler_error(error); }
// `NonConvergence { iterations: 3, residual: NaN }`,
// `LagrangeInvariantViolated { residual: 1e-5, iterations: 7 }`.
std::string debug(const KeplerError& error);

struct KeplerSolution {
  StumpffValues<double> stumpff;  // at psi = alpha*chi^2 of the last evaluation
  double chi = 0.0;               // the universal anomaly
  double radius = 0.0;            // dF/dchi at the last evaluation: the orbital radius there
  std::uint32_t iterations = 0;   // evaluations counted (saturating)
};

// Solves F(chi) = sigma0 chi^2 c2 + (1 - r0 alpha) chi^3 c3 + r0 chi - sqrt(mu) dt = 0
// with alpha = 2/r0 - v0^2/mu and sigma0 = d0/sqrt(mu): Newton from
// |alpha| sqrt(mu) dt, then a bracket search and a Newton iteration kept inside
// the bracket when Newton runs off or does not settle. Never faults.
//   r0: |r|, v0: |v|, d0: r.v, dt: the signed step, mu: the gravitational parameter.
std::expected<KeplerSolution, KeplerError> solve_universal_kepler(double r0, double v0, double d0,
                                                                  double dt, double mu) noexcept;

}  // namespace korvanis::math
