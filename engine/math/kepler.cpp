/*
 * Evaluates the Stumpff functions c0 to c5, with optional first derivatives, and uses them to
 * solve the universal Kepler equation for the anomaly chi. The solver first runs plain Newton. If
 * that leaves the finite range or does not settle, it searches outward from chi = 0 for a sign
 * change and then refines inside that bracket. Each trial evaluates only c2 and c3, and the full
 * set is built for the evaluation that is returned. Failures come back as a KeplerError value,
 * which the formatting functions here turn into text. No state is kept between calls.
 */
#include "math/kepler.h"
#include "math/kepler_internal.h"

#include <bit>
#include <cmath>
#include <limits>

#include "text/format.h"

namespace korvanis::math {

namespace {

using kepler_detail::kInvFact;
using kepler_detail::kSeriesThreshold;

// c_k(psi) into c, and dc_k/dpsi into d when d is given.
inline void stumpff_plain(double psi, double* c, double* d) noexcept {
  // Near zero the closed forms subtract nearly equal numbers and divide by a tiny psi, and at
  // exactly zero they would be 0/0. The series covers that range, zero included.
  if (std::fabs(psi) < kSeriesThreshold) {
    for (int k = 0; k < 6; ++k) {
      // 1/k! - psi (1/(k+2)! - psi (... - psi/(k+12)!)), seven terms.
      double acc = kInvFact[k + 12];
      // Horner form from the innermost term outward. The largest index read is k + 12 = 17, so the
      // table must reach 1/17!.
      for (int j = 5; j >= 0; --j) acc = kInvFact[k + 2 * j] - psi * acc;
      c[k] = acc;
      if (d) {
        // The termwise derivative: sum_{j=1..6} j (-1)^j psi^(j-1) / (k+2j)!.
        double dacc = 6.0 * kInvFact[k + 12];
        for (int j = 5; j >= 1; --j) dacc = j * kInvFact[k + 2 * j] - psi * dacc;
        d[k] = -dacc;
      }
    }
    return;
  }
  // Zero has already gone to the series, so only NaN fails both comparisons and falls through to
  // the end.
  if (psi > 0.0 || psi < 0.0) {
    double s, sn, cs, ds;
    if (psi > 0.0) {
      s = std::sqrt(psi);
      sn = std::sin(s);
      cs = std::cos(s);
      ds = 0.5 / s;  // ds/dpsi
    } else {
      s = std::sqrt(-psi);
      sn = std::sinh(s);
      cs = std::cosh(s);
      ds = -0.5 / s;
    }
    c[0] = cs;
    c[1] = sn / s;
    // Numerator and psi change sign together, so c2 stays positive on the hyperbolic side: psi =
    // -4 gives s = 2 and (1 - 3.762) / -4, about 0.69.
    c[2] = (1.0 - c[0]) / psi;
    c[3] = (1.0 - c[1]) / psi;
    // Each step up uses the value two places below, so c[2] and c[3] must be formed before c[4]
    // and c[5].
    c[4] = (kInvFact[2] - c[2]) / psi;
    c[5] = (kInvFact[3] - c[3]) / psi;
    if (d) {
      // d cos s = -sin s ds; d cosh s = sinh s ds (ds carries the sign).
      d[0] = (psi > 0.0 ? -sn : sn) * ds;
      d[1] = (cs - sn / s) * ds / s;
      // The recurrence c_k = (1/(k-2)! - c_{k-2}) / psi differentiated by the quotient rule. It
      // needs c[k] complete and d[k - 2] already set, hence ascending k.
      for (int k = 2; k < 6; ++k) d[k] = (-d[k - 2] - c[k]) / psi;
    }
    return;
  }
  // NaN: the values at zero, constant.
  for (int k = 0; k < 6; ++k) {
    c[k] = kInvFact[k];
    if (d) d[k] = 0.0;
  }
}

inline StumpffValues<double> stumpff_values(double psi) noexcept {
  double c[6];
  stumpff_plain(psi, c, nullptr);
  return {c[0], c[1], c[2], c[3], c[4], c[5]};
}

// Saturating evaluation counter.
inline void bump(std::uint32_t& n) noexcept {
  // Stops at the maximum instead of wrapping to zero, which would report a long run as a short
  // one.
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

inline bool finite(double x) noexcept { return std::isfinite(x); }

}  // namespace

template <class S>
StumpffValues<S> stumpff_c2_c3(const S& psi) noexcept {
  if constexpr (std::is_same_v<S, double>) {
    return stumpff_values(psi);
  } else {
    double c[6], d[6];
    // The branch is chosen by the value alone; the chain rule then carries dc_k/dpsi onto the
    // partials in compose.
    stumpff_plain(psi.value(), c, d);
    return {compose(psi, c[0], d[0]), compose(psi, c[1], d[1]), compose(psi, c[2], d[2]),
            compose(psi, c[3], d[3]), compose(psi, c[4], d[4]), compose(psi, c[5], d[5])};
  }
}

// The template body is visible only in this source file, so a new variable count needs a line here
// and a matching extern declaration in the header.
template StumpffValues<double> stumpff_c2_c3(const double&) noexcept;
template StumpffValues<Jet1<2>> stumpff_c2_c3(const Jet1<2>&) noexcept;
template StumpffValues<Jet1<4>> stumpff_c2_c3(const Jet1<4>&) noexcept;
template StumpffValues<Jet1<6>> stumpff_c2_c3(const Jet1<6>&) noexcept;
template StumpffValues<Jet1<9>> stumpff_c2_c3(const Jet1<9>&) noexcept;
template StumpffValues<Jet1<7>> stumpff_c2_c3(const Jet1<7>&) noexcept;
template StumpffValues<Jet1<10>> stumpff_c2_c3(const Jet1<10>&) noexcept;
template StumpffValues<Jet1<11>> stumpff_c2_c3(const Jet1<11>&) noexcept;
template StumpffValues<Jet1<12>> stumpff_c2_c3(const Jet1<12>&) noexcept;
template StumpffValues<Jet1<13>> stumpff_c2_c3(const Jet1<13>&) noexcept;
template StumpffValues<Jet1<14>> stumpff_c2_c3(const Jet1<14>&) noexcept;
template StumpffValues<Jet1<15>> stumpff_c2_c3(const Jet1<15>&) noexcept;
template StumpffValues<Jet1<16>> stumpff_c2_c3(const Jet1<16>&) noexcept;
template StumpffValues<Jet1<17>> stumpff_c2_c3(const Jet1<17>&) noexcept;

bool KeplerError::operator==(const KeplerError& o) const {
  // Comparing bits also makes 0.0 and -0.0 unequal, and NaN residuals match only when their bit
  // patterns do.
  return kind == o.kind && iterations == o.iterations &&
         std::bit_cast<std::uint64_t>(residual) == std::bit_cast<std::uint64_t>(o.residual);
}

std::string fmt_kepler_error(const KeplerError& error) {
  if (error.kind == KeplerError::Kind::NonConvergence) {
    return "Newton-Raphson did not converge after " + text::integer(error.iterations) +
           " iterations (residual: " + text::plain(error.residual) + ")";
  }
  return "Lagrange invariant f*g_dot - f_dot*g = 1 violated by " + text::plain(error.residual) +
         " (absolute) after " + text::integer(error.iterations) +
         " iterations \u2014 the universal anomaly converged, but the state it was solved for is "
         "outside the two-body domain (a very large |r| or |v| drives the Stumpff functions "
         "exponential and the identity dies to cancellation). From an iterative fit, reject the "
         "trial step; from an elements conversion, the orbit cannot be represented at this "
         "precision \u2014 re-examine the elements";
}

std::string debug(const KeplerError& error) {
  if (error.kind == KeplerError::Kind::NonConvergence) {
    return text::Record("NonConvergence")
        .field("iterations", error.iterations)
        .field("residual", error.residual)
        .str();
  }
  return text::Record("LagrangeInvariantViolated")
      .field("residual", error.residual)
      .field("iterations", error.iterations)
      .str();
}

namespace {

// The universal Kepler function and its derivative at one trial chi.
struct KeplerFunction {
  // Constants of one solve. The solver fills them by position in a braced list, so their order
  // matters. sqrt_mu_dt keeps the sign of dt.
  double r0, alpha, sigma0, one_minus_r0_alpha, sqrt_mu_dt;

  // The iterations need c2 and c3 only; the full set is formed once, for the
  // evaluation that is returned.
  struct Eval {
    double psi;
    StumpffPair<double> st;
    double f, r;
    StumpffValues<double> all() const noexcept { return stumpff_values(psi); }
  };

  Eval operator()(double chi) const noexcept {
    const double chi2 = chi * chi;
    const double psi = alpha * chi2;
    const StumpffPair<double> st = stumpff_pair(psi);
    const double chi3 = chi2 * chi;
    const double f = sigma0 * chi2 * st.c2 + one_minus_r0_alpha * chi3 * st.c3 + r0 * chi - sqrt_mu_dt;
    // The derivative of f with respect to chi, using c1 = 1 - psi c3. At chi = 0 it reduces to r0,
    // while f reduces to -sqrt_mu_dt.
    const double r = one_minus_r0_alpha * chi2 * st.c2 + sigma0 * chi * (1.0 - psi * st.c3) + r0;
    return {psi, st, f, r};
  }
};

// An absolute bound on the Newton step in chi, not on the value of F.
constexpr double kNewtonTolerance = 1e-14;
constexpr std::uint32_t kMaxNewton = 1000;
constexpr int kMaxBracketAttempts = 256;
constexpr std::uint32_t kMaxRefinement = 1000;
constexpr double kTwoPowMinus52 = 2.220446049250313e-16;
constexpr double kTwoPowMinus49 = 1.7763568394002505e-15;

}  // namespace

std::expected<KeplerSolution, KeplerError> solve_universal_kepler(double r0, double v0, double d0,
                                                                  double dt, double mu) noexcept {
  const double sqrt_mu = std::sqrt(mu);
  const double alpha = 2.0 / r0 - v0 * v0 / mu;
  const KeplerFunction fn{r0, alpha, d0 / sqrt_mu, 1.0 - r0 * alpha, sqrt_mu * dt};
  std::uint32_t n = 1;

  // Newton from the elliptic first guess.
  double chi = std::fabs(alpha) * sqrt_mu * dt;
  for (;;) {
    const auto ev = fn(chi);
    const double delta = ev.f / ev.r;
    const double next = chi - delta;
    // The returned chi includes the final step, while the Stumpff values and radius belong to the
    // point before it, less than the tolerance away. A NaN delta fails this test and is caught by
    // the finite check below.
    if (std::fabs(delta) < kNewtonTolerance) return KeplerSolution{ev.all(), next, ev.r, n};
    if (!finite(next)) break;
    chi = next;
    if (n >= kMaxNewton) {
      n = kMaxNewton;
      break;
    }
    ++n;
  }

  // With no time step the root is chi = 0, and the search below needs a nonzero dt to give it a
  // direction.
  if (dt == 0.0) {
    const auto ev = fn(0.0);
    return KeplerSolution{ev.all(), 0.0, ev.r, n};
  }

  // Bracket search from chi = 0, where F = -sqrt(mu) dt, in the direction of dt.
  const bool forward = dt > 0.0;
  const auto other_sign = [forward](double f) { return forward ? f > 0.0 : f < 0.0; };
  const auto same_sign = [forward](double f) { return forward ? f < 0.0 : f > 0.0; };
  bump(n);
  double h = std::fmax(std::fabs(alpha), 1.0 / r0) * sqrt_mu * std::fabs(dt);
  // Also catches NaN, since the comparison is then false. A zero step would never leave the
  // starting point.
  if (!(finite(h) && h > 0.0)) h = 1.0;
  double a = 0.0;
  double b = 0.0;
  bool bracketed = false;
  for (int attempt = 0; attempt < kMaxBracketAttempts; ++attempt) {
    b = forward ? a + h : a - h;
    if (!finite(b)) {
      // Overshot into overflow: retry from the same a with half the step. These retries use up the
      // same attempt limit as the outward steps.
      h *= 0.5;
      bump(n);
      continue;
    }
    const auto ev = fn(b);
    if (!finite(ev.f)) {
      h *= 0.5;
      bump(n);
      continue;
    }
    // An exact root has neither sign, so the bracket test would miss it and the search would walk
    // past.
    if (ev.f == 0.0) return KeplerSolution{ev.all(), b, ev.r, n};
    if (other_sign(ev.f)) {
      bracketed = true;
      break;
    }
    // No crossing yet, so the tested point becomes the near end and the step doubles: from a = 0
    // and h = 1, a forward search tries 1, 3, 7.
    a = b;
    h *= 2.0;
    bump(n);
  }
  // The residual is NaN because no bracket means no refinement step to report.
  if (!bracketed) return std::unexpected(KeplerError::non_convergence(n, std::nan("")));

  // Newton kept inside the bracket [a (sign of F(0)), b (other sign)].
  chi = 0.5 * (a + b);
  double delta = std::nan("");
  for (std::uint32_t it = 0; it < kMaxRefinement; ++it) {
    bump(n);
    const auto ev = fn(chi);
    if (ev.f == 0.0) return KeplerSolution{ev.all(), chi, ev.r, n};
    delta = ev.f / ev.r;
    const bool delta_finite = finite(delta);
    if (delta_finite && std::fabs(delta) < kNewtonTolerance) return KeplerSolution{ev.all(), chi - delta, ev.r, n};
    // Replacing the end that has the same sign as F(chi) keeps the sign change between a and b.
    if (same_sign(ev.f)) {
      a = chi;
    } else {
      b = chi;
    }
    // For negative dt the search runs downward and a lies above b, so the ends are sorted before
    // use.
    const double lo = std::fmin(a, b);
    const double hi = std::fmax(a, b);
    const double step = chi - delta;
    // A Newton step on or outside the ends, or a non-finite one, is replaced by the midpoint: with
    // ends 3 and 7, a step to 7.5 becomes 5.
    chi = (delta_finite && lo < step && step < hi) ? step : 0.5 * (a + b);
    if (std::fmax(std::fabs(lo), std::fabs(hi)) * kTwoPowMinus52 >= hi - lo) {
      // The bracket has collapsed to rounding: accept chi if F vanishes to the
      // rounding of its own terms.
      const auto fin = fn(chi);
      const double chi2 = chi * chi;
      // The sum of the magnitudes of F's four terms. Cancellation among them can leave an error
      // proportional to this sum, so F is judged against it, with a margin of eight times 2^-52.
      const double scale = std::fabs(fn.sqrt_mu_dt) + std::fabs(r0 * chi) + std::fabs(fn.sigma0 * chi2 * fin.st.c2) +
                           std::fabs(fn.one_minus_r0_alpha * (chi2 * chi) * fin.st.c3);
      if (std::fabs(fin.f) <= scale * kTwoPowMinus49) return KeplerSolution{fin.all(), chi, fin.r, n};
      return std::unexpected(KeplerError::non_convergence(n, fin.f / fin.r));
    }
  }
  // Refinement limit reached. The residual is the last Newton step in chi, not F itself, and may
  // be non-finite.
  return std::unexpected(KeplerError::non_convergence(n, delta));
}

}  // namespace korvanis::math
