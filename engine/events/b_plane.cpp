/*
 * Projects a relative state onto the target plane of an encounter and, when a covariance is given,
 * maps it to a 3-sigma ellipse there. The state is converted to km and km/s first, and the plane
 * vector b, the axes T and R and the covariance gradients all work in those units. The axes are
 * built from the direction s, so they must follow the plane solution and precede the projections.
 * A missing radius is the one failure returned as an error.
 */
#include "events/b_plane.h"

#include <cmath>
#include <limits>

#include "events/geometry.h"
#include "events/target_plane.h"
#include "math/jet.h"
#include "text/format.h"

namespace korvanis::events {

namespace {

using V = std::array<double, 3>;
using detail::cross;
using detail::dot;
using detail::norm;
V scale(const V& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

// Square kilometres in one square AU, for the position block of the covariance.
constexpr double kKmPerAuSquared = 2.2379522917973916e16;


}  // namespace

// The match is exact and case-sensitive, so "earth" finds nothing and the caller's radius decides.
std::optional<double> b_plane_body_radius(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    double km;
  } kTable[] = {{"Sun", 695700.0}, {"Mercury", 2439.7}, {"Venus", 6051.8},   {"Earth", 6371.0},
                {"Moon", 1737.4},  {"Mars", 3389.5},    {"Jupiter", 69911.0}, {"Saturn", 58232.0}};
  for (const auto& row : kTable)
    if (row.name == name) return row.km;
  return std::nullopt;
}

std::expected<BPlane, BPlaneError> compute_b_plane(const BPlaneInput& in) {
  const V r = scale(in.relative_position, kKmPerAu);
  const V v = scale(in.relative_velocity, kKmPerAu / 86400.0);
  const V h = cross(r, v);
  // Without angular momentum the asymptote is the velocity's line.
  const double gm = dot(h, h) > 0.0 ? in.gm : 0.0;

  BPlane out;
  out.body_name = in.body_name;
  out.epoch = in.epoch;
  out.code = in.code;

  V s_hat, b;
  const auto plane = target_plane_vector(r, v, gm);
  if (plane) {
    s_hat = plane->s;
    b = plane->b;
    out.encounter_speed = plane->speed;
  } else {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Without a plane the NaN direction carries through the axes into the B components, while the
    // encounter speed falls back to the plain relative speed.
    s_hat = b = {nan, nan, nan};
    out.encounter_speed = norm(v);
  }
  const bool hyperbolic = plane && plane->hyperbolic;
  V t_hat;
  const double sxy = std::sqrt(s_hat[0] * s_hat[0] + s_hat[1] * s_hat[1]);
  // T is perpendicular to s and lies in the xy plane: s = (1, 0, 0) gives T = (0, -1, 0) and R =
  // (0, 0, -1). When s is along z that direction is undefined, so T is taken in the yz plane: s =
  // (0, 0, 1) gives T = (0, 1, 0) and R = (-1, 0, 0).
  if (sxy > norm(s_hat) * 1e-14) {
    t_hat = {s_hat[1] / sxy, -s_hat[0] / sxy, 0.0};
  } else {
    const double syz = std::fmax(std::sqrt(s_hat[1] * s_hat[1] + s_hat[2] * s_hat[2]), 2.2250738585072014e-308);
    t_hat = {0.0, s_hat[2] / syz, -s_hat[1] / syz};
  }
  const V r_hat = cross(s_hat, t_hat);
  out.b_dot_t = dot(b, t_hat);
  out.b_dot_r = dot(b, r_hat);
  out.b_magnitude = hyperbolic ? norm(b) : std::sqrt(out.b_dot_t * out.b_dot_t + out.b_dot_r * out.b_dot_r);

  // The table wins over the caller's radius unless use_caller_radius is set; the caller's value
  // counts only if finite and positive. With neither, the call fails, or goes on with 0 when
  // radius_optional is set.
  std::optional<double> radius;
  if (!in.use_caller_radius) radius = b_plane_body_radius(in.body_name);
  if (!radius && std::isfinite(in.radius) && in.radius > 0.0) radius = in.radius;
  if (!radius && !in.radius_optional) {
    return std::unexpected(BPlaneError{text::fill("no radius is known for the body {} and none was given ({} km)",
                                                  text::quoted(in.body_name), text::plain(in.radius))});
  }
  out.radius_lookup = radius.value_or(0.0);
  out.radius_used = in.report_imposed_radius ? in.reported_radius : out.radius_lookup;

  if (in.covariance) {
    const auto& c = *in.covariance;
    // Rows: the gradients of B·T and B·R over the relative state in km and
    // km/s, or the position projection alone.
    std::array<double, 6> gt{}, gr{};
    const bool mapped = in.map_state_covariance && plane;
    if (mapped) {
      using J = math::Jet1<6>;
      // Derivative slots 0 to 2 are the position and 3 to 5 the velocity, matching the
      // covariance's order. T and R are held constant in the gradients below.
      std::array<J, 3> rj, vj;
      for (int i = 0; i < 3; ++i) {
        rj[i] = J::variable(r[i], i);
        vj[i] = J::variable(v[i], 3 + i);
      }
      const auto bj = target_plane_vector(rj, vj, gm);
      for (int j = 0; j < 6 && bj; ++j)
        for (int i = 0; i < 3; ++i) {
          gt[j] += t_hat[i] * bj->b[i].grad(j);
          gr[j] += r_hat[i] * bj->b[i].grad(j);
        }
    } else {
      for (int i = 0; i < 3; ++i) {
        gt[i] = t_hat[i];
        gr[i] = r_hat[i];
      }
    }
    // The covariance in km and km/s over the rows' variables.
    const int n = mapped ? 6 : 3;
    const auto unit = [](int i) { return i < 3 ? kKmPerAu : kKmPerAu / 86400.0; };
    double p[6][6];
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) p[i][j] = i < 3 && j < 3 ? c[i * 6 + j] * kKmPerAuSquared : c[i * 6 + j] * unit(i) * unit(j);
    const auto quad = [&](const std::array<double, 6>& a, const std::array<double, 6>& bb) {
      double s = 0.0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) s += a[i] * p[i][j] * bb[j];
      return s;
    };
    out.has_covariance = true;
    out.sigma_tt = quad(gt, gt);
    out.sigma_tr = quad(gt, gr);
    out.sigma_rr = quad(gr, gr);
    const double tt = out.sigma_tt, tr = out.sigma_tr, rr = out.sigma_rr;
    // The angle runs from T towards R. For tt = rr = 2 and tr = 1 it is pi/4; mean is 2 and root
    // 1, so the semi-axes are 3 sqrt(3), about 5.196, and 3.
    out.ellipse_angle =
        std::fabs(tr) > std::sqrt(std::fabs(tt * rr)) * 1e-14 ? 0.5 * std::atan2(2.0 * tr, tt - rr) : 0.0;
    const double mean = (tt + rr) / 2.0;
    // The clamps at zero keep rounding from putting a negative number under a square root.
    const double root = std::sqrt(std::fmax(tr * tr - tt * rr + mean * mean, 0.0));
    out.semi_major_3sigma = 3.0 * std::sqrt(mean + root);
    out.semi_minor_3sigma = 3.0 * std::sqrt(std::fmax(mean - root, 0.0));
  }
  return out;
}

}  // namespace korvanis::events
