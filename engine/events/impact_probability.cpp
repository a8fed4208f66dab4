/*
 * Turns close approaches found on first-order jets into possible impacts and keyhole indicators.
 * close_approach_products_jet1 drives it: each approach passes the body filter, then a consistency
 * check, and only then are the requested products computed. For an impact, compute_ip_jet1 takes
 * the reported distance with its gradient, forms the spread from the covariance and hands both to
 * target_plane_probability, which comes back to disc_probability when a target plane exists.
 * Nothing is shared between approaches, so output order follows input order.
 */
#include "events/impact_probability.h"

#include <cmath>

#include "events/geometry.h"
#include "forces/perturber.h"
#include "forces/scalars.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::events {

namespace {

// The tolerance is 1e-10 of the distance, but never tighter than 1e-10 km, so a pass almost
// through the centre does not fault on rounding. The comparison is negated so that a NaN position
// faults too.
template <int N>
void check_consistent(const DetectedCloseApproach<math::Jet1<N>>& ca) {
  const auto& r = ca.relative_position;
  const double norm_km = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]) * kKmPerAu;
  const double distance_km = ca.distance_au * kKmPerAu;
  if (!(std::fabs(norm_km - distance_km) <= std::fmax(distance_km, 1.0) * 1e-10)) {
    fault(text::fill("DetectedCloseApproach<Jet1<{}>> field-consistency invariant violated: \u2016relative_position"
                     "\u2016 \u00b7 KM_PER_AU = {} but distance_km = {} (body = {}, t_ca = {})",
                     text::integer(N), text::plain(norm_km), text::plain(distance_km),
                     coords::fmt_origin_debug(ca.body), text::plain(ca.t_ca)));
  }
}

// The plane and quadratic-form sums index the span as i * N + j, so a wrong size must stop here: N
// = 6 needs exactly 36 entries.
template <int N>
void check_covariance(std::span<const double> covariance) {
  if (covariance.size() != static_cast<std::size_t>(N) * N) {
    fault(text::fill("impact probability over {} variables given a covariance of {} entries", text::integer(N),
                     text::integer(covariance.size())));
  }
}

// Gauss–Legendre nodes and weights of order 8 on [−1, 1] (Abramowitz and
// Stegun, Table 25.4).
constexpr std::array<double, 4> kLegendreNodes{0.1834346424956498, 0.5255324099163290, 0.7966664774136267,
                                               0.9602898564975363};
// Only the positive nodes are stored, and each weight serves a node and its mirror image; the four
// weights add up to 1, half the length of [−1, 1].
constexpr std::array<double, 4> kLegendreWeights{0.3626837833783620, 0.3137066458778873, 0.2223810344533745,
                                                 0.1012285362903763};
// Panels of the composite rule: the narrow spread spans at most twenty
// standard deviations, under one each.
constexpr int kDiscPanels = 48;

// A mass the quadrature puts over 1 is rounding (a Gaussian wholly inside the
// disc sums to 1 within a few ulps either side): no probability exceeds 1. A
// NaN stays NaN.
double at_most_one(double p) { return p > 1.0 ? 1.0 : p; }

// ∫ f over [a, b] by the composite rule.
template <class F>
double composite_legendre(F&& f, double a, double b) {
  const double width = (b - a) / kDiscPanels;
  double sum = 0.0;
  for (int k = 0; k < kDiscPanels; ++k) {
    const double mid = a + (k + 0.5) * width, half = 0.5 * width;
    for (std::size_t i = 0; i < kLegendreNodes.size(); ++i) {
      // half maps [−1, 1] onto the panel, so a constant f = 1 adds 2 · half = width per panel.
      sum += kLegendreWeights[i] * half * (f(mid - half * kLegendreNodes[i]) + f(mid + half * kLegendreNodes[i]));
    }
  }
  return sum;
}

}  // namespace

double disc_probability(const std::array<double, 2>& mean, double c11, double c12, double c22, double radius) {
  // Principal axes: `wide` along the larger spread, `narrow` across it.
  const double half_trace = 0.5 * (c11 + c22);
  // The eigenvalues are half_trace ± root. With c11 = 4, c22 = 1, c12 = 0: half_trace = 2.5, root
  // = 1.5, large = 4, small = 4/4 = 1.
  const double root = std::hypot(0.5 * (c11 - c22), c12);
  const double large = half_trace + root;
  const double det = c11 * c22 - c12 * c12;
  // Dividing the determinant by the large eigenvalue avoids subtracting two nearly equal numbers
  // when the ellipse is very thin; the test avoids 0/0 for a zero covariance.
  const double small = large > 0.0 ? det / large : 0.0;
  // The half angle always picks the axis of larger spread: c11 = 1, c22 = 4, c12 = 0 gives
  // atan2(0, −3)/2 = π/2, the second axis.
  const double angle = 0.5 * std::atan2(2.0 * c12, c11 - c22);
  const std::array<double, 2> wide{std::cos(angle), std::sin(angle)}, narrow{-wide[1], wide[0]};
  const double sw = std::sqrt(std::fmax(large, 0.0)), sn = std::sqrt(std::fmax(small, 0.0));
  const double mw = mean[0] * wide[0] + mean[1] * wide[1];
  const double mn = mean[0] * narrow[0] + mean[1] * narrow[1];
  if (!(sw > 1e-30)) return std::hypot(mean[0], mean[1]) < radius ? 1.0 : 0.0;
  // The mass along the wide axis inside the chord at x across it.
  const auto chord = [&](double h) { return normal_cdf((h - mw) / sw) - normal_cdf((-h - mw) / sw); };
  // The Gaussian has collapsed onto a line at distance mn from the centre, so one chord holds the
  // answer: R = 5 and mn = 3 give a half-length of 4.
  if (!(sn > 1e-30)) return std::fabs(mn) < radius ? chord(std::sqrt(radius * radius - mn * mn)) : 0.0;
  const double lo = std::fmax(-radius, mn - 10.0 * sn), hi = std::fmin(radius, mn + 10.0 * sn);
  // Empty when the strip misses the disc: R = 1, mn = 3, sn = 0.1 give lo = 2 and hi = 1.
  if (!(lo < hi)) return 0.0;
  const auto density = [&](double x) {
    const double z = (x - mn) / sn;
    return std::exp(-0.5 * z * z) / (2.5066282746310002 * sn);
  };
  // On so thin a strip the two arcsine limits below nearly coincide and their difference loses
  // digits, so integrate in x directly. The clamp under the root guards against rounding at the
  // rim.
  if (hi - lo < 1e-6 * radius) {
    const auto at = [&](double x) { return density(x) * chord(std::sqrt(std::fmax(radius * radius - x * x, 0.0))); };
    return at_most_one(composite_legendre(at, lo, hi));
  }
  // x = R sin θ: the chord R cos θ is smooth up to the rim.
  const auto at = [&](double theta) {
    const double c = std::cos(theta);
    // The last factor, radius * c, is dx/dθ from the substitution.
    return density(radius * std::sin(theta)) * chord(radius * c) * radius * c;
  };
  return at_most_one(
      composite_legendre(at, std::asin(std::fmax(-1.0, lo / radius)), std::asin(std::fmin(1.0, hi / radius))));
}

template <int N>
LinearImpactProbability compute_ip_jet1(const DetectedCloseApproach<math::Jet1<N>>& ca, double radius,
                                        std::span<const double> covariance) {
  check_covariance<N>(covariance);
  LinearImpactProbability out;
  const double d = ca.distance_au;
  // At zero distance r/d has no direction, so a path without a surface entry counts as a certain
  // hit, with sigma and gradient left at zero. With an entry the conic periapsis supplies the
  // distance instead.
  if (d < 1e-30 && !ca.entry) {
    out.ip_linear = 1.0;
    return out;
  }
  double n2 = 0.0;
  for (int k = 0; k < 3; ++k) n2 += (ca.relative_position[k] / d) * (ca.relative_position[k] / d);
  if (d >= 1e-30 && std::fabs(n2 - 1.0) > 1e-10) {
    fault(text::fill("compute_ip_jet1: r_hat is not unit-norm (\u2016r_hat\u2016\u00b2 = {} \u2260 1) \u2014 "
                     "ca.relative_position and ca.distance_au are inconsistent at the CA detector level "
                     "(ca.t_ca = {}, body = {})",
                     text::plain(n2), text::plain(ca.t_ca), coords::fmt_origin_debug(ca.body)));
  }
  const auto [distance, g] = reported_distance(ca);
  out.sigma = std::sqrt(std::fmax(quadratic_form(g, covariance), 0.0));
  // The distance and sigma matter only when no target plane can be formed; otherwise the
  // probability comes from the impact parameter.
  out.ip_linear = target_plane_probability(ca, radius, covariance, distance, out.sigma);
  for (int i = 0; i < 6 && i < N; ++i) out.gradient[i] = g[i];
  return out;
}

// Divides by the distance, so the caller must keep d at 1e-30 or above. It reads the closest
// approach even for a path that hits, unlike the possible impact, which then reports the conic
// periapsis.
template <int N>
KeyholeIndicator keyhole_indicator(const DetectedCloseApproach<math::Jet1<N>>& ca, const std::string& orbit_id,
                                   std::span<const double> covariance, const std::array<double, 36>& state_covariance) {
  check_covariance<N>(covariance);
  KeyholeIndicator k;
  k.orbit_id = orbit_id;
  k.body = ca.body;
  k.t_ca = ca.t_ca;
  k.distance_au = ca.distance_au;
  const double d = ca.distance_au;
  const double r = ca.impact_radius.value_or(0.0);
  k.radius_sq_over_distance_au = ca.impact_radius ? r * r / d : 0.0;
  k.radius_sq_over_distance_km = k.radius_sq_over_distance_au * kKmPerAu;
  const auto g = closest_approach_gradient(ca);
  double g2 = 0.0, q = 0.0;
  for (int i = 0; i < 6 && i < N; ++i) {
    k.state_gradient[i] = g[i];
    g2 += g[i] * g[i];
    for (int j = 0; j < 6 && j < N; ++j) q += g[i] * state_covariance[i * 6 + j] * g[j];
  }
  // With ‖g‖ = 100, √q = 1e-5 and d = 5e-4 the ratio is 1e-3 / 5e-4 = 2, which raises the flag.
  k.keyhole_ratio = std::sqrt(g2) * std::sqrt(std::fmax(q, 0.0)) / d;
  k.keyhole_flag = k.keyhole_ratio > 1.0;
  return k;
}

// An absent filter and an empty list are opposites: the first keeps every body, the second none.
bool body_filter_admits(const std::optional<std::vector<coords::Origin>>& filter, const coords::Origin& body) {
  if (!filter) return true;
  for (const auto& o : *filter)
    if (forces::origins_match(o, body)) return true;
  return false;
}

template <int N>
CloseApproachProducts close_approach_products_jet1(std::span<const DetectedCloseApproach<math::Jet1<N>>> approaches,
                                                   const CloseApproachRequest& request) {
  CloseApproachProducts out;
  for (const auto& ca : approaches) {
    if (!body_filter_admits(request.body_filter, ca.body)) continue;
    // Checked after the filter, so an inconsistent record for an excluded body raises no fault.
    check_consistent(ca);
    if (request.possible_impacts && ca.impact_radius) {
      const double radius = *ca.impact_radius;
      const auto ip = compute_ip_jet1(ca, radius, request.covariance);
      PossibleImpact p = possible_impact_of(ca, radius, request.orbit_id, request.object_id);
      p.sigma_distance_au = ip.sigma;
      p.sigma_distance_km = ip.sigma * kKmPerAu;
      p.ip_linear = ip.ip_linear;
      p.gradient = ip.gradient;
      out.possible_impacts.push_back(std::move(p));
    }
    // This guard protects the divisions by d in keyhole_indicator; the possible impact above needs
    // none, since compute_ip_jet1 handles a zero distance itself.
    if (request.keyholes && ca.distance_au >= 1e-30) {
      out.keyhole_indicators.push_back(
          keyhole_indicator(ca, request.orbit_id, request.covariance, request.state_covariance));
    }
  }
  return out;
}

#define KORVANIS_IP_INSTANCE(T) KORVANIS_IP_WIDTH(T::width)
#define KORVANIS_IP_WIDTH(N)                                                                                     \
  template LinearImpactProbability compute_ip_jet1<N>(const DetectedCloseApproach<math::Jet1<N>>&, double,      \
                                                      std::span<const double>);                                  \
  template KeyholeIndicator keyhole_indicator<N>(const DetectedCloseApproach<math::Jet1<N>>&, const std::string&, \
                                                 std::span<const double>, const std::array<double, 36>&);        \
  template CloseApproachProducts close_approach_products_jet1<N>(                                               \
      std::span<const DetectedCloseApproach<math::Jet1<N>>>, const CloseApproachRequest&);
// The template bodies live in this source file, so callers elsewhere can link only to the widths
// instantiated here.
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_IP_INSTANCE)

}  // namespace korvanis::events
