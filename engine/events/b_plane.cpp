#include "events/b_plane.h"

#include <cmath>

#include "events/geometry.h"
#include "text/format.h"

namespace korvanis::events {

namespace {

using V = std::array<double, 3>;
using detail::cross;
using detail::dot;
using detail::norm;
V scale(const V& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

constexpr double kKmPerAuSquared = 2.2379522917973916e16;

}  // namespace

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
  const double speed = norm(v), d = norm(r), h2 = dot(h, h);

  BPlane out;
  out.body_name = in.body_name;
  out.epoch = in.epoch;
  out.code = in.code;

  V s_hat, b;
  const double energy = 0.5 * speed * speed - (in.gm > 0.0 ? in.gm / d : 0.0);
  const bool hyperbolic = h2 > 0.0 && in.gm > 0.0 && energy > 0.0;
  if (hyperbolic) {
    const V vxh = cross(v, h);
    V e_vec;
    for (int i = 0; i < 3; ++i) e_vec[i] = vxh[i] / in.gm - r[i] / d;
    const double e = norm(e_vec);
    const V e_hat = scale(e_vec, 1.0 / e);
    const V h_hat = scale(h, 1.0 / std::sqrt(h2));
    const V he = cross(h_hat, e_hat);
    const double k = std::sqrt(std::fmax(e * e - 1.0, 0.0)) / e;
    for (int i = 0; i < 3; ++i) s_hat[i] = e_hat[i] / e + k * he[i];
    s_hat = scale(s_hat, 1.0 / norm(s_hat));
    const double v_inf = std::sqrt(2.0 * energy);
    const double b_len = std::sqrt(h2) / v_inf;
    b = scale(cross(s_hat, h_hat), b_len);
    out.b_magnitude = b_len;
    out.encounter_speed = v_inf;
  } else {
    s_hat = scale(v, 1.0 / speed);
    const double along = dot(r, s_hat);
    for (int i = 0; i < 3; ++i) b[i] = r[i] - along * s_hat[i];
    out.encounter_speed = speed;
  }
  V t_hat;
  const double sxy = std::sqrt(s_hat[0] * s_hat[0] + s_hat[1] * s_hat[1]);
  if (sxy > norm(s_hat) * 1e-14) {
    t_hat = {s_hat[1] / sxy, -s_hat[0] / sxy, 0.0};
  } else {
    const double syz = std::fmax(std::sqrt(s_hat[1] * s_hat[1] + s_hat[2] * s_hat[2]), 2.2250738585072014e-308);
    t_hat = {0.0, s_hat[2] / syz, -s_hat[1] / syz};
  }
  const V r_hat = cross(s_hat, t_hat);
  out.b_dot_t = dot(b, t_hat);
  out.b_dot_r = dot(b, r_hat);
  if (!hyperbolic) out.b_magnitude = std::sqrt(out.b_dot_t * out.b_dot_t + out.b_dot_r * out.b_dot_r);

  std::optional<double> radius;
  if (!in.use_caller_radius) radius = b_plane_body_radius(in.body_name);
  if (!radius && std::isfinite(in.radius) && in.radius > 0.0) radius = in.radius;
  if (!radius) {
    return std::unexpected(BPlaneError{text::fill("no radius is known for the body {} and none was given ({} km)",
                                                  text::quoted(in.body_name), text::plain(in.radius))});
  }
  out.radius_lookup = *radius;
  out.radius_used = in.report_imposed_radius ? in.reported_radius : *radius;

  if (in.covariance) {
    const auto& c = *in.covariance;
    double p[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) p[i][j] = c[i * 6 + j] * kKmPerAuSquared;
    const auto quad = [&](const V& a, const V& bb) {
      double s = 0.0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s += a[i] * p[i][j] * bb[j];
      return s;
    };
    out.has_covariance = true;
    out.sigma_tt = quad(t_hat, t_hat);
    out.sigma_tr = quad(t_hat, r_hat);
    out.sigma_rr = quad(r_hat, r_hat);
    const double tt = out.sigma_tt, tr = out.sigma_tr, rr = out.sigma_rr;
    out.ellipse_angle =
        std::fabs(tr) > std::sqrt(std::fabs(tt * rr)) * 1e-14 ? 0.5 * std::atan2(2.0 * tr, tt - rr) : 0.0;
    const double mean = (tt + rr) / 2.0;
    const double root = std::sqrt(std::fmax(tr * tr - tt * rr + mean * mean, 0.0));
    out.semi_major_3sigma = 3.0 * std::sqrt(mean + root);
    out.semi_minor_3sigma = 3.0 * std::sqrt(std::fmax(mean - root, 0.0));
  }
  return out;
}

}  // namespace korvanis::events
