#include "coords/elements.h"

#include <cmath>

#include "coords/observation_geometry.h"
#include "coords/twobody.h"
#include "math/constants.h"

namespace korvanis::coords {

namespace {

using math::kTwoPi;
constexpr double kEquatorialGuard = 1e-30;  // on |node vector|
constexpr double kCircularGuard = 1e-15;    // on e

using math::value_of;

// tan is not among the jet functions; d tan u = (1 + tan^2 u) du.
inline double tan_of(double u) { return std::tan(u); }
template <int N>
inline math::Jet1<N> tan_of(const math::Jet1<N>& u) {
  const double t = std::tan(u.value());
  return compose(u, t, 1.0 + t * t);
}

// A cosine pushed outside [-1, 1] by rounding is clamped; the clamped value is a
// constant (no partials).
template <class S>
inline S clamp_unit(const S& c) {
  if (value_of(c) > 1.0) return S(1.0);
  if (value_of(c) < -1.0) return S(-1.0);
  return c;
}

// An angle from atan2 moved into [0, 2pi).
template <class S>
inline S wrap_positive(const S& angle) {
  return value_of(angle) < 0.0 ? angle + kTwoPi : angle;
}

template <class S>
inline S dot3(const std::array<S, 3>& u, const std::array<S, 3>& w) {
  return u[0] * w[0] + u[1] * w[1] + u[2] * w[2];
}
template <class S>
inline S norm3(const std::array<S, 3>& u) {
  return math::sqrt(dot3(u, u));
}

// q from a and e; |a| carries partial -1 for a < 0 (0 at a = 0).
template <class S>
inline S periapsis_distance(const S& a, const S& e) {
  return value_of(a) > 0.0 ? a * (1.0 - e) : math::abs(a) * (e - 1.0);
}
// n = sqrt(mu / |a|^3).
template <class S>
inline S mean_motion(const S& a, double mu) {
  const S aa = math::abs(a);
  return math::sqrt(mu / (aa * aa * aa));
}

// The periapsis state (q along P, vp along Q) propagated by dt.
template <class S>
std::expected<CartesianCoordinates<S>, KeplerError> from_periapsis(const S& q, const S& e, const S& i, const S& raan,
                                                                   const S& ap, const S& dt, double mu,
                                                                   const time::Epoch& t, Frame frame,
                                                                   const Origin& origin) {
  const S vp = math::sqrt((1.0 + e) * mu / q);
  const S zero(0.0);
  const auto pos = rotation_partials_for_elements<S>({q, zero, zero}, raan, i, ap);
  const auto vel = rotation_partials_for_elements<S>({zero, vp, zero}, raan, i, ap);
  CartesianCoordinates<S> peri{time::Epoch::tdb(0.0), pos[0], pos[1], pos[2], vel[0], vel[1], vel[2], frame, origin};
  auto moved = propagate_two_body(peri, dt, mu);
  if (!moved) return std::unexpected(moved.error());
  moved->t = t;
  return *moved;
}

// P and Q, the unit vectors towards periapsis and 90 degrees ahead in the orbit
// plane: the first two columns of Rz(raan) Rx(i) Rz(ap).
template <class S>
struct PerifocalAxes {
  std::array<S, 3> p, q;
};
template <class S>
PerifocalAxes<S> perifocal_axes(const S& raan, const S& i, const S& ap) {
  const auto [so, co] = math::sincos(raan);
  const auto [si, ci] = math::sincos(i);
  const auto [sw, cw] = math::sincos(ap);
  return {{co * cw - so * sw * ci, so * cw + co * sw * ci, sw * si},
          {-(co * sw) - so * cw * ci, -(so * sw) + co * cw * ci, cw * si}};
}

// Kepler's equation is solved directly away from e = 1. Closer to the parabola
// x - e sin x loses the digits of (1 - e) x, and the universal-variable path
// from periapsis keeps them.
constexpr double kNearParabolic = 0.05;  // on |e - 1|
constexpr int kKeplerIterations = 60;

// The solved anomaly x with sin x and cos x (sinh x and cosh x on a hyperbola).
struct KeplerSolution {
  double x, s, c;
};

// E - e sin E = m (e < 1, |m| <= pi) or e sinh H - H = m (e > 1) on values, by
// Halley's method from the starting values of Danby (1987), which converge for
// every e and m. Once a step is below 1e-7 the error left is far below an ulp
// (the method is cubic), and the functions at the last iterate follow from those
// at the previous one by the addition theorems with the step's own series: no
// further evaluation. On failure the error carries the last residual.
inline std::expected<KeplerSolution, KeplerError> solve_kepler_equation(double m, double e) {
  const bool elliptic = e < 1.0;
  double x = elliptic ? m + std::copysign(0.85 * e, m) : std::copysign(std::log(2.0 * std::fabs(m) / e + 1.8), m);
  double f = NAN;
  for (int it = 0; it < kKeplerIterations; ++it) {
    const auto [s, c] = elliptic ? math::sincos(x) : math::sinh_cosh(x);
    const double fp = elliptic ? 1.0 - e * c : e * c - 1.0;
    f = elliptic ? x - e * s - m : e * s - x - m;
    const double d = -f / (fp - 0.5 * f * (e * s) / fp);
    x += d;
    if (!std::isfinite(x)) break;
    if (std::fabs(d) <= 1e-7) {
      const double half_d2 = 0.5 * d * d;
      if (elliptic) return KeplerSolution{x, s - s * half_d2 + c * d, c - c * half_d2 - s * d};
      return KeplerSolution{x, s + s * half_d2 + c * d, c + c * half_d2 + s * d};
    }
  }
  return std::unexpected(KeplerError::non_convergence(kKeplerIterations, f));
}

// A function of the solved anomaly in S, from its value and slope: on jets the
// anomaly takes the partials of the implicit solution from one Newton step at
// the converged value, which is kept, so that jet values equal the doubles.
template <class S>
S anomaly_in(double x0, const S& newton_step) {
  if constexpr (math::is_jet_v<S>) {
    S x = S(x0) - newton_step;
    x.value() = x0;
    return x;
  } else {
    return x0;
  }
}
template <class S>
S function_of(const S& x, double value, double slope) {
  if constexpr (math::is_jet_v<S>) {
    return compose(x, value, slope);
  } else {
    return value;
  }
}

// Elliptic and hyperbolic orbits from the eccentric (hyperbolic) anomaly in the
// perifocal frame (Battin 1999, sections 4.3 and 4.5).
template <class S>
std::expected<CartesianCoordinates<S>, KeplerError> from_anomaly(const KeplerianCoordinates<S>& k, double mu) {
  const bool elliptic = value_of(k.e) < 1.0;
  // The mean anomaly of an ellipse is reduced to [-pi, pi] by whole turns, with
  // 2 pi in two parts (Cody and Waite 1980): the high part has 32 bits, so that
  // turns * high is exact below 2^21 turns, and the sum is 2 pi to 1e-26.
  constexpr double kTwoPiHigh = 6.2831853069365025, kTwoPiLow = 2.430840202602477e-10;
  S m = k.ma;
  if (elliptic) {
    const double turns = std::nearbyint(value_of(k.ma) / kTwoPi);
    m = (k.ma - turns * kTwoPiHigh) - turns * kTwoPiLow;
  }
  const auto sol = solve_kepler_equation(value_of(m), value_of(k.e));
  if (!sol) return std::unexpected(sol.error());
  const auto [x0, s0, c0] = *sol;
  S xp, yp, vxp, vyp;
  if (elliptic) {
    S x(0.0);
    if constexpr (math::is_jet_v<S>) x = anomaly_in(x0, (x0 - k.e * s0 - m) / (1.0 - k.e * c0));
    const S s = function_of(x, s0, c0), c = function_of(x, c0, -s0);
    const S b = math::sqrt((1.0 - k.e) * (1.0 + k.e));
    const S r = k.a * (1.0 - k.e * c);
    const S vr = math::sqrt(mu * k.a) / r;
    xp = k.a * (c - k.e);
    yp = k.a * b * s;
    vxp = -(vr * s);
    vyp = vr * b * c;
  } else {
    const S aa = -k.a;
    S x(0.0);
    if constexpr (math::is_jet_v<S>) x = anomaly_in(x0, (k.e * s0 - x0 - m) / (k.e * c0 - 1.0));
    const S s = function_of(x, s0, c0), c = function_of(x, c0, s0);
    const S b = math::sqrt((k.e - 1.0) * (k.e + 1.0));
    const S r = aa * (k.e * c - 1.0);
    const S vr = math::sqrt(mu * aa) / r;
    xp = aa * (k.e - c);
    yp = aa * b * s;
    vxp = -(vr * s);
    vyp = vr * b * c;
  }
  const auto [p, q] = perifocal_axes(k.raan, k.i, k.ap);
  CartesianCoordinates<S> out{k.t, {}, {}, {}, {}, {}, {}, k.frame, k.origin};
  out.x = p[0] * xp + q[0] * yp;
  out.y = p[1] * xp + q[1] * yp;
  out.z = p[2] * xp + q[2] * yp;
  out.vx = p[0] * vxp + q[0] * vyp;
  out.vy = p[1] * vxp + q[1] * vyp;
  out.vz = p[2] * vxp + q[2] * vyp;
  return out;
}

}  // namespace

std::string fmt_unsupported_frame_rotation(const UnsupportedFrameRotation& error) {
  return "Unsupported frame rotation: " + fmt_frame_debug(error.from) + " \u2192 " + fmt_frame_debug(error.to);
}

template <class S>
std::array<S, 3> rotation_partials_for_elements(const std::array<S, 3>& p, const S& raan, const S& i, const S& ap) {
  const auto [so, co] = math::sincos(raan);
  const auto [si, ci] = math::sincos(i);
  const auto [sw, cw] = math::sincos(ap);
  const S r00 = co * cw - so * sw * ci;
  const S r01 = -(co * sw) - so * cw * ci;
  const S r02 = so * si;
  const S r10 = so * cw + co * sw * ci;
  const S r11 = -(so * sw) + co * cw * ci;
  const S r12 = -(co * si);
  const S r20 = sw * si;
  const S r21 = cw * si;
  const S r22 = ci;
  return {r00 * p[0] + r01 * p[1] + r02 * p[2], r10 * p[0] + r11 * p[1] + r12 * p[2],
          r20 * p[0] + r21 * p[1] + r22 * p[2]};
}

template <class S>
std::expected<CartesianCoordinates<S>, KeplerError> keplerian_to_cartesian(const KeplerianCoordinates<S>& k,
                                                                           double mu) {
  const double a = value_of(k.a), e = value_of(k.e);
  if (std::fabs(e - 1.0) > kNearParabolic && ((a > 0.0 && e < 1.0) || (a < 0.0 && e > 1.0))) {
    return from_anomaly(k, mu);
  }
  const S q = periapsis_distance(k.a, k.e);
  const S dt = k.ma / mean_motion(k.a, mu);
  return from_periapsis(q, k.e, k.i, k.raan, k.ap, dt, mu, k.t, k.frame, k.origin);
}

template <class S>
std::expected<CartesianCoordinates<S>, KeplerError> cometary_to_cartesian(const CometaryCoordinates<S>& c,
                                                                          double mu) {
  const S dt = c.t.mjd_tdb() - c.tp;
  return from_periapsis(c.q, c.e, c.i, c.raan, c.ap, dt, mu, c.t, c.frame, c.origin);
}

template <class S>
CartesianCoordinates<S> spherical_to_cartesian(const SphericalCoordinates<S>& s) {
  const auto [sl, cl] = math::sincos(s.lat);
  const auto [so, co] = math::sincos(s.lon);
  const S rcl = s.r * cl;
  const S radial = cl * s.vr - s.r * sl * s.vlat;  // d(r cos lat)/dt
  const S along = s.r * cl * s.vlon;
  CartesianCoordinates<S> c{s.t, {}, {}, {}, {}, {}, {}, s.frame, s.origin};
  c.x = rcl * co;
  c.y = rcl * so;
  c.z = s.r * sl;
  c.vx = co * radial - so * along;
  c.vy = co * along + so * radial;
  c.vz = cl * (s.r * s.vlat) + sl * s.vr;
  return c;
}

namespace {

// The Keplerian set, with the true anomaly (or the angle that replaces it) and
// |h|^2 for the cometary conversion.
template <class S>
KeplerianCoordinates<S> keplerian_and_anomaly(const CartesianCoordinates<S>& c, double mu, S& nu, S& h2) {
  const std::array<S, 3> rv{c.x, c.y, c.z};
  const std::array<S, 3> vv{c.vx, c.vy, c.vz};
  const S r = norm3(rv);
  const S v = norm3(vv);
  const auto h = jet_cross_product(rv, vv);
  const std::array<S, 2> n{-h[1], h[0]};  // z x h; its z component is 0
  const S v2 = v * v;
  const S rdotv = dot3(rv, vv);
  const S radial_coef = v2 - mu / r;
  const std::array<S, 3> ev{(radial_coef * rv[0] - rdotv * vv[0]) / mu, (radial_coef * rv[1] - rdotv * vv[1]) / mu,
                            (radial_coef * rv[2] - rdotv * vv[2]) / mu};
  const S e = norm3(ev);
  h2 = dot3(h, h);
  const S hn = math::sqrt(h2);
  const S nn = math::sqrt(n[0] * n[0] + n[1] * n[1]);
  const bool inclined = value_of(nn) > kEquatorialGuard;
  const bool eccentric = value_of(e) > kCircularGuard;

  KeplerianCoordinates<S> k{c.t, {}, {}, {}, {}, {}, {}, c.frame, c.origin};
  k.a = -mu / (2.0 * (v2 / 2.0 - mu / r));
  k.e = e;
  k.i = math::acos(h[2] / hn);
  k.raan = inclined ? wrap_positive(math::atan2(n[1], n[0])) : S(0.0);

  if (eccentric && inclined) {
    k.ap = math::acos(clamp_unit((n[0] * ev[0] + n[1] * ev[1]) / (nn * e)));
    if (value_of(ev[2]) < 0.0) k.ap = kTwoPi - k.ap;
  } else if (eccentric) {
    k.ap = wrap_positive(math::atan2(ev[1], ev[0]));  // longitude of periapsis
  } else {
    k.ap = S(0.0);
  }

  if (eccentric) {
    nu = wrap_positive(math::atan2(rdotv * hn / (r * e * mu), dot3(ev, rv) / (r * e)));
  } else if (inclined) {
    nu = math::acos(clamp_unit((n[0] * rv[0] + n[1] * rv[1]) / (nn * r)));  // argument of latitude
    if (value_of(c.z) < 0.0) nu = kTwoPi - nu;
  } else {
    nu = wrap_positive(math::atan2(c.y, c.x));  // true longitude
  }

  const S half = nu / 2.0;
  if (value_of(e) < 1.0) {
    const auto [sh, ch] = math::sincos(half);
    const S ecc_anomaly = 2.0 * math::atan2(math::sqrt(1.0 - e) * sh, math::sqrt(1.0 + e) * ch);
    k.ma = ecc_anomaly - e * math::sin(ecc_anomaly);
  } else {
    const S t = math::sqrt((e - 1.0) / (e + 1.0)) * tan_of(half);
    const S hyp_anomaly = math::ln((1.0 + t) / (1.0 - t));
    k.ma = e * math::sinh(hyp_anomaly) - hyp_anomaly;
  }
  return k;
}

// atan(sqrt(z))/sqrt(z) for z > 0, artanh(sqrt(-z))/sqrt(-z) for z < 0: the
// factor that turns tan(nu/2) into the universal anomaly, with its series near 0.
template <class S>
S anomaly_factor(const S& z) {
  const double zv = value_of(z);
  if (std::fabs(zv) < 0.1) {
    // sum_j (-z)^j / (2j + 1); 17 terms reach below 1e-17 at |z| = 0.1.
    S acc(1.0 / 33.0);
    for (int j = 15; j >= 0; --j) acc = 1.0 / (2.0 * j + 1.0) - z * acc;
    return acc;
  }
  if (zv > 0.0) {
    const S w = math::sqrt(z);
    return math::atan2(w, S(1.0)) / w;
  }
  const S w = math::sqrt(-z);
  return math::ln((1.0 + w) / (1.0 - w)) / (2.0 * w);
}

}  // namespace

template <class S>
KeplerianCoordinates<S> cartesian_to_keplerian(const CartesianCoordinates<S>& c, double mu) {
  S nu, h2;
  return keplerian_and_anomaly(c, mu, nu, h2);
}

template <class S>
CometaryCoordinates<S> cartesian_to_cometary(const CartesianCoordinates<S>& c, double mu) {
  S nu, h2;
  const auto k = keplerian_and_anomaly(c, mu, nu, h2);
  const S& e = k.e;
  CometaryCoordinates<S> out{k.t, {}, e, k.i, k.raan, k.ap, {}, k.frame, k.origin};
  // q = h^2 / (mu (1 + e)) keeps its digits as e -> 1, where a(1 - e) has none.
  const S q = h2 / (mu * (1.0 + e));
  out.q = q;
  // The universal anomaly from periapsis: chi = 2 sqrt(q/(1+e)) D Phi(z) with
  // D = tan(nu/2) and z = (1-e)/(1+e) D^2 (sqrt(a) E on an ellipse, sqrt(-a) F
  // on a hyperbola, sqrt(2q) D on the parabola); then the time since periapsis
  // from the universal Kepler equation started at periapsis.
  const S d = tan_of(nu / 2.0);
  const S chi = 2.0 * math::sqrt(q / (1.0 + e)) * d * anomaly_factor((1.0 - e) / (1.0 + e) * (d * d));
  const S alpha = (1.0 - e) / q;
  const S chi2 = chi * chi;
  const auto st = math::stumpff_c2_c3(S(alpha * chi2));
  // The nearest periapsis, before or after: continuous across e = 1, where the
  // previous periapsis of a barely bound orbit recedes without limit.
  const S since = (q * chi + e * (chi2 * chi) * st.c3) / std::sqrt(mu);
  out.tp = c.t.mjd_tdb() - since;
  return out;
}

template <class S>
CometaryCoordinates<S> keplerian_to_cometary(const KeplerianCoordinates<S>& k, double mu) {
  CometaryCoordinates<S> c{k.t, {}, k.e, k.i, k.raan, k.ap, {}, k.frame, k.origin};
  c.q = periapsis_distance(k.a, k.e);
  c.tp = k.t.mjd_tdb() - k.ma / mean_motion(k.a, mu);
  return c;
}

template <class S>
SphericalCoordinates<S> cartesian_to_spherical(const CartesianCoordinates<S>& c) {
  return direction_to_ra_dec(c);
}

template <class S>
std::expected<CartesianCoordinates<S>, UnsupportedFrameRotation> rotate_state_frame(const CartesianCoordinates<S>& c,
                                                                                     Frame target) {
  if (target == c.frame) return c;
  double sin_sign;
  if (c.frame == Frame::ICRF && target == Frame::EclipticJ2000) {
    sin_sign = 1.0;
  } else if (c.frame == Frame::EclipticJ2000 && target == Frame::ICRF) {
    sin_sign = -1.0;
  } else {
    return std::unexpected(UnsupportedFrameRotation{c.frame, target});
  }
  // y' = cos e y + s sin e z, z' = -s sin e y + cos e z, with s = +1 into the ecliptic.
  const double ce = kCosObliquity;
  const double se = sin_sign * kSinObliquity;
  CartesianCoordinates<S> out = c;
  out.y = ce * c.y + se * c.z;
  out.z = -se * c.y + ce * c.z;
  out.vy = ce * c.vy + se * c.vz;
  out.vz = -se * c.vy + ce * c.vz;
  out.frame = target;
  return out;
}

#define KORVANIS_ELEMENTS_INSTANCE(S)                                                                            \
  template std::expected<CartesianCoordinates<S>, KeplerError> keplerian_to_cartesian(                          \
      const KeplerianCoordinates<S>&, double);                                                                   \
  template std::expected<CartesianCoordinates<S>, KeplerError> cometary_to_cartesian(                           \
      const CometaryCoordinates<S>&, double);                                                                    \
  template CartesianCoordinates<S> spherical_to_cartesian(const SphericalCoordinates<S>&);                       \
  template KeplerianCoordinates<S> cartesian_to_keplerian(const CartesianCoordinates<S>&, double);               \
  template CometaryCoordinates<S> cartesian_to_cometary(const CartesianCoordinates<S>&, double);                 \
  template CometaryCoordinates<S> keplerian_to_cometary(const KeplerianCoordinates<S>&, double);                 \
  template SphericalCoordinates<S> cartesian_to_spherical(const CartesianCoordinates<S>&);                       \
  template std::expected<CartesianCoordinates<S>, UnsupportedFrameRotation> rotate_state_frame(                 \
      const CartesianCoordinates<S>&, Frame);                                                                    \
  template std::array<S, 3> rotation_partials_for_elements(const std::array<S, 3>&, const S&, const S&, const S&);
KORVANIS_ELEMENTS_INSTANCE(double)
KORVANIS_ELEMENTS_INSTANCE(math::Jet1<6>)
#undef KORVANIS_ELEMENTS_INSTANCE

}  // namespace korvanis::coords
