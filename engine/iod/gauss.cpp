#include "iod/gauss.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "coords/element_sets.h"
#include "coords/origin_shift.h"
#include "coords/transform_error.h"
#include "coords/twobody.h"
#include "iod/arcs.h"
#include "iod/vec.h"
#include "math/lambert.h"
#include "text/format.h"

namespace korvanis::iod {

Vec3<double> line_of_sight(double ra, double dec) {
  const double cd = std::cos(dec);
  return {cd * std::cos(ra), cd * std::sin(ra), std::sin(dec)};
}

std::vector<Triplet> select_triplets(std::span<const double> ra, std::span<const double> dec,
                                     std::span<const double> t, double max_span_days,
                                     std::uint64_t max_attempts) {
  const std::size_t n = t.size();
  std::vector<Triplet> triplets;
  if (n < 3 || max_attempts == 0) return triplets;
  for (std::size_t k = 0; k + 3 <= n; ++k) {
    std::size_t w = k + 2;
    while (w < n && !(std::fabs(t[w] - t[k]) > max_span_days)) ++w;
    const std::size_t last = w - 1;
    const std::size_t m = w - k;
    if (last < k + 2) continue;
    triplets.push_back({k, k + m / 2, last});
    if (m >= 5) {
      triplets.push_back({k, k + m / 4, last});
      triplets.push_back({k, k + 3 * m / 4, last});
      triplets.push_back({k + m / 4, k + m / 2, k + 3 * m / 4});
    }
  }
  std::sort(triplets.begin(), triplets.end());
  triplets.erase(std::unique(triplets.begin(), triplets.end()), triplets.end());

  std::vector<std::pair<double, Triplet>> scored;
  scored.reserve(triplets.size());
  for (const auto& tr : triplets) {
    const V3 li = line_of_sight(ra[tr[0]], dec[tr[0]]);
    const V3 lj = line_of_sight(ra[tr[1]], dec[tr[1]]);
    const V3 lk = line_of_sight(ra[tr[2]], dec[tr[2]]);
    scored.emplace_back(std::fabs(dot(li, cross(lj, lk))), tr);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  triplets.clear();
  for (std::size_t i = 0; i < scored.size() && i < max_attempts; ++i) triplets.push_back(scored[i].second);
  return triplets;
}

std::pair<double, double> lagrange_fg_by_projection(const V3& r2, const V3& v2, const V3& r) {
  const double a = dot(r2, r2), b = dot(v2, v2), m = dot(r2, v2);
  const double det = a * b - m * m;
  if (std::fabs(det) >= 1e-14 * std::fabs(a * b)) {
    const double rr = dot(r2, r), vr = dot(v2, r);
    return {(b * rr - m * vr) / det, (a * vr - m * rr) / det};
  }
  // The two axes with the largest |r2| + |v2| components, x before y before z on ties.
  double s[3];
  for (int i = 0; i < 3; ++i) s[i] = std::fabs(r2[i]) + std::fabs(v2[i]);
  int order[3] = {0, 1, 2};
  std::stable_sort(order, order + 3, [&](int x, int y) { return s[x] > s[y]; });
  const int u = order[0], w = order[1];
  const double det2 = r2[u] * v2[w] - r2[w] * v2[u];
  if (det2 == 0.0 || std::fabs(det2) < 1e-14 * std::fmax(std::fabs(r2[u] * v2[w]), std::fabs(r2[w] * v2[u]))) return {1.0, 0.0};
  return {(r[u] * v2[w] - r[w] * v2[u]) / det2, (r2[u] * r[w] - r2[w] * r[u]) / det2};
}

namespace {

std::expected<coords::CartesianCoordinates<double>, math::KeplerError> two_body(const V3& r, const V3& v, double dt,
                                                                               double mu) {
  coords::CartesianCoordinates<double> s;
  s.x = r[0], s.y = r[1], s.z = r[2], s.vx = v[0], s.vy = v[1], s.vz = v[2];
  return coords::propagate_two_body(s, dt, mu);
}

V3 position_of(const coords::CartesianCoordinates<double>& s) { return {s.x, s.y, s.z}; }
V3 velocity_of(const coords::CartesianCoordinates<double>& s) { return {s.vx, s.vy, s.vz}; }

// The improvement through Lambert arcs (when `limit` is positive) and the
// velocity at the middle epoch, from the first positions `pos` with ranges
// `rho` along the lines of sight `L`.
std::expected<GaussSolution, IodError> improve_gauss_solution(double mu, const V3 (&L)[3], const double (&D)[3][3],
                                                              double d0, const std::array<double, 3>& t,
                                                              const std::array<V3, 3>& R, V3 (&pos)[3],
                                                              double (&rho)[3], std::uint64_t limit,
                                                              const GaussConfig& config) {
  const double tau1 = t[0] - t[1], tau3 = t[2] - t[1];
  std::uint64_t counter = 0;
  bool converged = false;
  std::optional<V3> v2;
  while (counter < limit) {
    const auto arc =
        math::kepler_state_f64(pos[0], pos[2], 100, t[2] - t[0], mu, 1e-12, observed_arc(pos[0], pos[2]));
    if (!arc) {
      if (counter <= 2) {
        ++counter;
        continue;
      }
      break;
    }
    const auto at2 = two_body(pos[0], arc->v1, t[1] - t[0], mu);
    if (!at2) {
      if (counter <= 2) {
        ++counter;
        continue;
      }
      break;
    }
    v2 = velocity_of(*at2);
    const auto at1 = two_body(pos[1], *v2, tau1, mu);
    const auto at3 = at1 ? two_body(pos[1], *v2, tau3, mu) : at1;
    if (!at1 || !at3) {
      if (counter < 5) {
        ++counter;
        continue;
      }
      break;
    }
    const auto [f1, g1] = lagrange_fg_by_projection(pos[1], *v2, position_of(*at1));
    const auto [f3, g3] = lagrange_fg_by_projection(pos[1], *v2, position_of(*at3));
    const double d = f1 * g3 - f3 * g1;
    if (!(std::fabs(d) >= 1e-30)) return std::unexpected(IodError::degenerate());
    const double c1 = g3 / d, c3 = -g1 / d;
    rho[0] = (D[1][0] - c1 * D[0][0] - c3 * D[2][0]) / (c1 * d0);
    rho[1] = (D[1][1] - c1 * D[0][1] - c3 * D[2][1]) / d0;
    rho[2] = (D[1][2] - c1 * D[0][2] - c3 * D[2][2]) / (c3 * d0);
    if (!(rho[0] > 0.0 && rho[1] > 0.0 && rho[2] > 0.0)) return std::unexpected(IodError::negative_slant_range());
    const V3 previous = pos[1];
    for (int m = 0; m < 3; ++m) pos[m] = R[m] + rho[m] * L[m];
    ++counter;
    if (norm(pos[1] - previous) < config.tolerance) {
      converged = true;
      break;
    }
  }

  if (!v2) {
    v2 = herrick_gibbs_velocity(mu, t, {pos[0], pos[1], pos[2]});
    if (!v2) return std::unexpected(IodError::fg_not_converged(counter));
  }
  GaussSolution out;
  out.state.epoch = time::Epoch::tdb(t[1]);
  out.state.origin = config.origin;
  out.state.position = pos[1];
  out.state.velocity = *v2;
  out.iterations = counter;
  out.converged = converged;
  return out;
}

// B of the classical series f = 1 - mu tau^2 / (2 r^3), g = tau - mu tau^3 /
// (6 r^3), which carries the observer components D_12 and D_32.
double classical_b(double mu, const double (&D)[3][3], double d0, double tau1, double tau3) {
  const double tau = tau3 - tau1;
  return mu *
         (D[0][1] * (tau3 * tau3 - tau * tau) * tau3 / tau + D[2][1] * (tau * tau - tau1 * tau1) * tau1 / tau) /
         (6.0 * d0);
}

// The first ranges of the classical series at the distance r of the middle
// observation.
void classical_ranges(double mu, double r, const double (&D)[3][3], double d0, double tau1, double tau3,
                      double (&rho)[3]) {
  const double tau = tau3 - tau1;
  const double a1 = tau3 / tau, a3 = -tau1 / tau;
  const double u = mu / (6.0 * r * r * r);
  const double c1 = a1 * (1.0 + u * (tau * tau - tau3 * tau3));
  const double c3 = a3 * (1.0 + u * (tau * tau - tau1 * tau1));
  rho[0] = (D[1][0] - c1 * D[0][0] - c3 * D[2][0]) / (c1 * d0);
  rho[1] = (D[1][1] - c1 * D[0][1] - c3 * D[2][1]) / d0;
  rho[2] = (D[1][2] - c1 * D[0][2] - c3 * D[2][2]) / (c3 * d0);
}

}  // namespace

std::vector<double> positive_distance_roots(double A, double B, double E, double F) {
  auto rho_of = [&](double r) { return A + B / (r * r * r); };
  auto g = [&](double r) {
    const double rho = rho_of(r);
    return r * r - (rho * rho + 2.0 * rho * E + F);
  };
  std::vector<double> roots;
  constexpr int kSteps = 400;
  const double lo = std::log(1e-8), hi = std::log(100.0);
  double upper = std::exp(hi);
  double g_upper = g(upper);
  for (int k = kSteps - 1; k >= 0; --k) {
    const double lower = std::exp(lo + (hi - lo) * k / kSteps);
    const double g_lower = g(lower);
    if ((g_lower <= 0.0) != (g_upper <= 0.0)) {
      double a = lower, b = upper, ga = g_lower;
      for (int it = 0; it < 200 && b - a > 1e-15 * b; ++it) {
        const double m = 0.5 * (a + b);
        const double gm = g(m);
        if ((gm <= 0.0) == (ga <= 0.0)) a = m, ga = gm;
        else b = m;
      }
      const double root = 0.5 * (a + b);
      if (rho_of(root) > 0.0) roots.push_back(root);
    }
    upper = lower;
    g_upper = g_lower;
  }
  return roots;
}

// Herrick-Gibbs (Herrick, Astrodynamics, 1971; Vallado, 4th ed., algorithm
// 55): the Taylor series of r about t2 to fourth order with r'' = -mu r/|r|^3
// at each point gives the coefficients, whose gravity terms carry mu/12 (with
// mu/6 the velocity error grows as the square of the spacing, not the fourth
// power).
std::optional<V3> herrick_gibbs_velocity(double mu, const std::array<double, 3>& t, const std::array<V3, 3>& r) {
  const double d21 = t[1] - t[0], d32 = t[2] - t[1], d31 = t[2] - t[0];
  double rn[3];
  for (int m = 0; m < 3; ++m) {
    rn[m] = norm(r[m]);
    if (!(rn[m] >= 1e-30)) return std::nullopt;
  }
  const double k1 = -d32 * (1.0 / (d21 * d31) + mu / (12.0 * rn[0] * rn[0] * rn[0]));
  const double k2 = (d32 - d21) * (1.0 / (d21 * d32) + mu / (12.0 * rn[1] * rn[1] * rn[1]));
  const double k3 = d21 * (1.0 / (d32 * d31) + mu / (12.0 * rn[2] * rn[2] * rn[2]));
  return k1 * r[0] + k2 * r[1] + k3 * r[2];
}

std::expected<GaussSolution, IodError> gauss_iod(double mu, const std::array<double, 3>& ra,
                                                 const std::array<double, 3>& dec, const std::array<double, 3>& t,
                                                 const std::array<V3, 3>& R, const GaussConfig& config) {
  const V3 L[3] = {line_of_sight(ra[0], dec[0]), line_of_sight(ra[1], dec[1]), line_of_sight(ra[2], dec[2])};
  const V3 p[3] = {cross(L[1], L[2]), cross(L[0], L[2]), cross(L[0], L[1])};
  const double d0 = dot(L[0], p[0]);
  if (!(std::fabs(d0) >= 1e-15)) return std::unexpected(IodError::degenerate());
  double D[3][3];  // D[m][n] = R_m . p_n
  for (int m = 0; m < 3; ++m)
    for (int n = 0; n < 3; ++n) D[m][n] = dot(R[m], p[n]);

  const double tau1 = t[0] - t[1], tau3 = t[2] - t[1], tau = tau3 - tau1;
  const double a1 = tau3 / tau, a3 = -tau1 / tau;
  const double A = (D[1][1] - a1 * D[0][1] - a3 * D[2][1]) / d0;
  const double B = mu * (tau * tau - tau1 * tau3) / (6.0 * d0);
  // The B/r^3 correction is dropped when it would outweigh a positive A.
  auto rho2_of = [&](double r) {
    double q = B / (r * r * r);
    if (A > 0.0 && A < std::fabs(q)) q = 0.0;
    return A + q;
  };
  const double E = dot(L[1], R[1]), F = dot(R[1], R[1]);
  double r = std::fmax(norm(R[1]), 1.0);
  if (config.origin != Origin::Sun) {
    // About a planet the observer sits near the centre: A carries only the
    // parallax and the B/r^3 term is nearly the whole range, so the
    // fixed-point step r -> B/r^3 diverges and the drop rule would put the
    // object on the observer. There r is the largest root of Gauss's
    // eighth-degree polynomial r^2 = rho^2 + 2 rho E + F, rho = A + B/r^3,
    // with a positive range; the root at the observer (rho ~ 0) is the
    // spurious one. B is then the classical one, carrying the observer
    // components D_12 and D_32: about a body only the parallax fixes the
    // scale, and a B without them is off by that scale.
    const auto roots = positive_distance_roots(A, classical_b(mu, D, d0, tau1, tau3), E, F);
    if (roots.empty()) return std::unexpected(IodError::negative_slant_range());
    r = roots.front();
  }
  for (int it = 0; it < 100 && config.origin == Origin::Sun; ++it) {
    const double rho = rho2_of(r);
    const double s = rho * rho + 2.0 * rho * E + F;
    if (s <= 0.0) break;
    const double next = std::sqrt(s);
    if (std::fabs(next - r) < 1e-14) break;
    r = next;
  }
  double rho[3];
  if (config.origin == Origin::Sun) {
    rho[1] = rho2_of(r);
    rho[0] = (D[1][0] - a1 * D[0][0] - a3 * D[2][0]) / (a1 * d0);
    rho[2] = (D[1][2] - a1 * D[0][2] - a3 * D[2][2]) / (a3 * d0);
  } else {
    // About a body the outer ranges need the same mu/r^3 terms (the series
    // of f and g), or the near-constant observer cancels them to nothing.
    classical_ranges(mu, r, D, d0, tau1, tau3, rho);
  }
  if (!(rho[0] > 0.0 && rho[1] > 0.0 && rho[2] > 0.0)) return std::unexpected(IodError::negative_slant_range());
  V3 pos[3];
  for (int m = 0; m < 3; ++m) pos[m] = R[m] + rho[m] * L[m];

  // About a body the improvement through Lambert arcs does not contract: the
  // ranges are a small difference 1 - c1 - c3 scaled by the parallax, so
  // each pass magnifies the last one's error. The first estimate stands and
  // Herget refines it.
  const std::uint64_t limit = config.origin == Origin::Sun ? config.max_iterations : 0;
  return improve_gauss_solution(mu, L, D, d0, t, R, pos, rho, limit, config);
}

std::vector<GaussSolution> gauss_iod_all_roots(double mu, const std::array<double, 3>& ra,
                                               const std::array<double, 3>& dec, const std::array<double, 3>& t,
                                               const std::array<V3, 3>& R, const GaussConfig& config) {
  std::vector<GaussSolution> out;
  const V3 L[3] = {line_of_sight(ra[0], dec[0]), line_of_sight(ra[1], dec[1]), line_of_sight(ra[2], dec[2])};
  const V3 p[3] = {cross(L[1], L[2]), cross(L[0], L[2]), cross(L[0], L[1])};
  const double d0 = dot(L[0], p[0]);
  if (!(std::fabs(d0) >= 1e-15)) return out;
  double D[3][3];
  for (int m = 0; m < 3; ++m)
    for (int n = 0; n < 3; ++n) D[m][n] = dot(R[m], p[n]);
  const double tau1 = t[0] - t[1], tau3 = t[2] - t[1];
  const double tau = tau3 - tau1;
  const double A = (D[1][1] - tau3 / tau * D[0][1] + tau1 / tau * D[2][1]) / d0;
  const double E = dot(L[1], R[1]), F = dot(R[1], R[1]);
  for (const double r : positive_distance_roots(A, classical_b(mu, D, d0, tau1, tau3), E, F)) {
    double rho[3];
    classical_ranges(mu, r, D, d0, tau1, tau3, rho);
    if (!(rho[0] > 0.0 && rho[1] > 0.0 && rho[2] > 0.0)) continue;
    V3 pos[3];
    for (int m = 0; m < 3; ++m) pos[m] = R[m] + rho[m] * L[m];
    V3 first[3] = {pos[0], pos[1], pos[2]};
    double first_rho[3] = {rho[0], rho[1], rho[2]};
    // About the Sun the Lambert improvement contracts, as in gauss_iod. An
    // improvement that leaves the lines of sight (a range through zero)
    // still leaves the root's own first estimate, which a differential
    // correction can start from.
    const std::uint64_t limit = config.origin == Origin::Sun ? config.max_iterations : 0;
    auto solved = improve_gauss_solution(mu, L, D, d0, t, R, pos, rho, limit, config);
    if (!solved && limit > 0) solved = improve_gauss_solution(mu, L, D, d0, t, R, first, first_rho, 0, config);
    if (solved) out.push_back(std::move(*solved));
  }
  return out;
}

std::optional<double> ephemeris_has_origin(const kernels::GmTable& gm, const Origin& origin) {
  const auto id = origin.try_naif_id();
  if (!id) return std::nullopt;
  return gm.get(*id);
}

std::expected<OriginGaussResult, IodError> try_origin_gauss(const Origin& origin, std::span<const double> ra,
                                                            std::span<const double> dec, std::span<const double> t,
                                                            std::span<const V3> observer_sun,
                                                            const IodConfig& config,
                                                            const kernels::EphemerisData& ephemeris) {
  if (origin == Origin::Sun)
    return std::unexpected(
        IodError::all_methods_failed("try_origin_gauss called with Origin::Sun — use the heliocentric path instead"));
  const std::string name = coords::debug(origin);
  const auto gm = ephemeris_has_origin(ephemeris.gm(), origin);
  if (!gm) return std::unexpected(IodError::all_methods_failed(name + " GM not available"));
  OriginGaussResult out;
  out.gm = *gm;
  out.observer_positions.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto body = coords::transform_state_origin(ephemeris.spk(), origin, Origin::Sun, time::Epoch::tdb(t[i]),
                                                     coords::Frame::ICRF);
    if (!body)
      return std::unexpected(IodError::all_methods_failed(
          text::fill("{} state lookup: {}", name, coords::fmt_naif_origin_error(body.error()))));
    const auto& s = body->state;
    out.observer_positions.push_back(observer_sun[i] - V3{s[0], s[1], s[2]});
  }
  GaussConfig gauss = config.gauss;
  gauss.origin = origin;
  for (const auto& tr : select_triplets(ra, dec, t, config.max_triplet_span_days, config.max_triplet_attempts)) {
    auto solved = gauss_iod(*gm, {ra[tr[0]], ra[tr[1]], ra[tr[2]]}, {dec[tr[0]], dec[tr[1]], dec[tr[2]]},
                            {t[tr[0]], t[tr[1]], t[tr[2]]},
                            {out.observer_positions[tr[0]], out.observer_positions[tr[1]],
                             out.observer_positions[tr[2]]},
                            gauss);
    if (solved) {
      out.solution = *solved;
      out.triplet = tr;
      return out;
    }
  }
  return std::unexpected(IodError::all_methods_failed(name + "-centric Gauss failed on all triplets"));
}

}  // namespace korvanis::iod
