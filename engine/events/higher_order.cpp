/*
 * Extends the linear impact probability of a close approach with the curvature of the miss
 * distance and of the target plane over the six state variables. higher_order_possible_impact
 * takes the reported distance and its gradient, picks a Hessian, and passes both to
 * agm_gaussian_term for the corrected moments; the plane-based probability is preferred and the
 * distance-based one is the fallback. bifurcation_indicators is a separate path that tests the
 * fixed-time distance Hessian for near-singularity. Matrices over the state are 6 × 6 in row
 * order, so entry (i, j) sits at 6 * i + j.
 */
#include "events/higher_order.h"

#include <cmath>
#include <limits>

#include "events/geometry.h"
#include "events/impact_probability.h"
#include "math/linalg.h"

namespace korvanis::events {

// Copies the gradient into a vector, which bifurcation_indicators hands on to distance_hessian as
// a span.
template <class J>
std::vector<double> distance_gradient_jets(const DetectedCloseApproach<J>& ca) {
  const auto g = closest_approach_gradient(ca);
  return {g.begin(), g.end()};
}

namespace {

// A relative vector of the point as second-order jets over the six state
// variables: the values, with the jets' state partials of first and second
// order (their solved-parameter partials and third order left out).
template <class J>
std::array<math::Jet2<6>, 3> state_second_order(const std::array<double, 3>& values, const Vec3<J>& jets) {
  // Narrows jets over six or nine variables to the first six. Just the lower triangle is written,
  // yet the Hessians are later read for all (i, j), so this relies on hess(i, j) and hess(j, i)
  // naming the same entry.
  std::array<math::Jet2<6>, 3> out;
  for (int k = 0; k < 3; ++k) {
    out[k] = math::Jet2<6>(values[k]);
    for (int i = 0; i < 6; ++i) {
      out[k].grad(i) = jets[k].grad(i);
      for (int j = 0; j <= i; ++j) out[k].hess(i, j) = jets[k].hess(i, j);
    }
  }
  return out;
}

// tr(A P B P) for 6 × 6 matrices in row order.
double trace_product(const std::array<double, 36>& a, const std::array<double, 36>& p, const std::array<double, 36>& b) {
  // Forms A P and B P once and then sums the diagonal of their product, without building the full
  // product. Both must start at zero because the loop accumulates into them.
  math::Matrix<6> ap{}, bp{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      for (int k = 0; k < 6; ++k) {
        ap[6 * i + j] += a[6 * i + k] * p[6 * k + j];
        bp[6 * i + j] += b[6 * i + k] * p[6 * k + j];
      }
  double t = 0.0;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) t += ap[6 * i + k] * bp[6 * k + i];
  return t;
}

// The Hessian of the conic periapsis through a hit's surface entry over the
// state variables.
template <class J>
std::array<double, 36> entry_periapsis_hessian(const DetectedCloseApproach<J>& ca) {
  // Feeding jets to conic_periapsis carries the chain rule through it, so the second partials of
  // the periapsis are read straight off the result. higher_order_possible_impact calls this just
  // for approaches with an entry.
  const auto point = encounter_point(ca);
  const auto q = conic_periapsis(state_second_order<J>(*point.r, *point.r_jet),
                                 state_second_order<J>(*point.v, *point.v_jet), ca.gm);
  std::array<double, 36> h{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) h[6 * i + j] = q.hess(i, j);
  return h;
}

}  // namespace

template <class J>
std::optional<double> second_order_plane_probability(const DetectedCloseApproach<J>& ca, double radius,
                                                     std::span<const double> covariance,
                                                     const std::array<double, 36>& state_covariance) {
  // The linear plane supplies the axes, the mean, the covariance and the disc that are corrected
  // below. Without it there is nothing to correct, and the empty result makes
  // higher_order_possible_impact fall back to the distance expansion.
  const auto first = first_order_plane(ca, radius, covariance, true);
  if (!first) return std::nullopt;
  // The second partials of the plane, read on the approach before the body
  // bent it: near the body the state's second partials grow with the focusing
  // and their composition with the plane cancels to a small remainder that
  // their integration error swamps.
  const auto point = encounter_point(ca);
  const auto& leg = ca.approach;
  const auto plane = leg ? target_plane_vector(state_second_order<J>(leg->relative_position, leg->relative_position_jet),
                                               state_second_order<J>(leg->relative_velocity, leg->relative_velocity_jet),
                                               ca.gm)
                         : target_plane_vector(state_second_order<J>(*point.r, *point.r_jet),
                                               state_second_order<J>(*point.v, *point.v_jet), ca.gm);
  if (!plane) return std::nullopt;
  const auto b = scaled_impact_parameter(*plane, radius, ca.gm);
  // The Hessians of the two plane coordinates b·e₁, b·e₂.
  std::array<std::array<double, 36>, 2> h{};
  // The axes are plain numbers taken from the linear plane, held fixed while b varies, so the
  // second partials of b are simply projected on them.
  for (int a = 0; a < 2; ++a) {
    const auto& axis = a == 0 ? first->e1 : first->e2;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j)
        for (int k = 0; k < 3; ++k) h[a][6 * i + j] += axis[k] * b[k].hess(i, j);
  }
  std::array<double, 2> shift{};
  // The mean of the quadratic term, ½ tr(H P). A single curvature of 2 with variance 0.01 moves
  // the mean by 0.5 · 2 · 0.01 = 0.01.
  for (int a = 0; a < 2; ++a)
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 6; ++k) shift[a] += 0.5 * h[a][6 * i + k] * state_covariance[6 * k + i];
  const std::array<double, 2> mean{first->mean[0] + shift[0], first->mean[1] + shift[1]};
  // The quadratic terms add ½ tr(Hₐ P H_b P) to each covariance entry; the same curvature 2 and
  // variance 0.01 add 0.5 · 0.02² = 0.0002. Linear and quadratic parts do not mix, because the
  // third moments of a centred Gaussian are zero. The disc stays that of the linear plane.
  return disc_probability(mean, first->c11 + 0.5 * trace_product(h[0], state_covariance, h[0]),
                          first->c12 + 0.5 * trace_product(h[0], state_covariance, h[1]),
                          first->c22 + 0.5 * trace_product(h[1], state_covariance, h[1]), first->disc);
}

// Differentiating d² = r·r twice gives d H + g gᵀ = JᵀJ + Σ r ∂²r, solved here for H at a fixed
// time. So g must be the gradient of this same distance and d must not be zero; the callers divert
// approaches below 1e-30 first. For r = (x, 2, 0) at x = 0, s = 1 and g = 0 give a curvature of
// 1/2.
template <class J>
std::array<double, 36> distance_hessian(const DetectedCloseApproach<J>& ca, std::span<const double> g) {
  std::array<double, 36> h{};
  const double d = ca.distance_au;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += ca.relative_position[k] * ca.relative_position_jet[k].hess(i, j);
      for (int k = 0; k < 3; ++k) s += ca.relative_position_jet[k].grad(i) * ca.relative_position_jet[k].grad(j);
      h[6 * i + j] = (s - g[i] * g[j]) / d;
    }
  return h;
}

// Corrects the fixed-time Hessian for the shift of the closest-approach time with the state. Take
// r = (x + τ, 2, 0) at unit speed with no pull: the fixed-time curvature in x is 1/2, hut and htt
// are both 1/2, and 1/2 - (1/2)² / (1/2) = 0. That is right, since moving along the track changes
// when the minimum occurs but not its size.
template <class J>
std::array<double, 36> closest_approach_distance_hessian(const DetectedCloseApproach<J>& ca,
                                                         std::span<const double> g) {
  std::array<double, 36> h = distance_hessian(ca, g);
  const auto& r = ca.relative_position;
  const auto& v = ca.relative_velocity;
  const double d = ca.distance_au;
  // f(u, τ) = |r(u, t_ca + τ)|, stationary in τ at the approach: ∂²f/∂τ² =
  // (|v|² + r·a)/d with the body's pull a = −GM r/d³, ∂²f/∂u∂τ = (Jᵀv + Kᵀr)/d
  // (J, K the first partials of the relative position and velocity).
  const double v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  const double htt = (v2 - ca.gm / d) / d;
  // A curvature in time that is not positive means the point is no minimum over τ, so the
  // correction does not apply and the fixed-time Hessian is returned. The negated comparison also
  // catches NaN.
  if (!(htt > 0.0) || !std::isfinite(htt)) return h;
  std::array<double, 6> hut{};
  for (int i = 0; i < 6; ++i) {
    double s = 0.0;
    for (int k = 0; k < 3; ++k)
      s += ca.relative_position_jet[k].grad(i) * v[k] + r[k] * ca.relative_velocity_jet[k].grad(i);
    hut[i] = s / d;
  }
  // The minimum over τ: the Schur complement H − h hᵀ/∂²f/∂τ².
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) h[6 * i + j] -= hut[i] * hut[j] / htt;
  return h;
}

// Treats the distance as d + g·x + ½ xᵀH x with x Gaussian of covariance P, and derives its mean,
// variance and third cumulant from traces of powers of H P. The probability is then that of a
// value between -radius and radius.
GaussianTerm agm_gaussian_term(const std::array<double, 6>& g, const std::array<double, 36>& h,
                               const std::array<double, 36>& p, double d, double radius, double sigma) {
  GaussianTerm out;
  // a holds H P and a2 its square; the cube is not formed, since its trace follows from the
  // entries of a2 and a.
  math::Matrix<6> a{}, a2{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      double s = 0.0;
      for (int k = 0; k < 6; ++k) s += h[6 * i + k] * p[6 * k + j];
      a[6 * i + j] = s;
    }
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      double s = 0.0;
      for (int k = 0; k < 6; ++k) s += a[6 * i + k] * a[6 * k + j];
      a2[6 * i + j] = s;
    }
  double tr1 = 0.0, tr2 = 0.0, tr3 = 0.0;
  for (int i = 0; i < 6; ++i) {
    // The diagonal entry (i, i) of a 6 × 6 matrix in row order sits at 6 i + i = 7 i.
    tr1 += a[7 * i];
    tr2 += a2[7 * i];
    for (int k = 0; k < 6; ++k) tr3 += a2[6 * i + k] * a[6 * k + i];
  }
  out.mean = d + tr1 / 2.0;
  // The linear part comes from the caller's sigma, not from g and p, so it can include parameters
  // beyond the six state variables. The clamp on the next line keeps rounding from sending a
  // negative value to the square root.
  const double var = sigma * sigma + tr2 / 2.0;
  out.sigma = std::sqrt(std::fmax(var, 0.0));
  // The shift of the mean in units of the linear sigma: tr1 = 0.02 with sigma = 0.1 gives 0.1.
  out.nonlinearity = sigma > 1e-30 ? std::fabs(tr1) / 2.0 / sigma : 0.0;
  if (out.sigma > 1e-30) {
    const auto pg = math::mat6_mul_vec6(p, g);
    const auto hpg = math::mat6_mul_vec6(h, pg);
    double pghpg = 0.0;
    for (int i = 0; i < 6; ++i) pghpg += pg[i] * hpg[i];
    // The third cumulant, 3 gᵀP H P g + tr((H P)³), divided by the cube of the corrected sigma.
    out.skewness = (3.0 * pghpg + tr3) / (out.sigma * out.sigma * out.sigma);
    // The normal distribution function with its first skewness correction. This series is not
    // confined to [0, 1] and need not increase with z, so the difference of two values is clamped
    // below.
    const auto f = [&](double z) {
      const double phi = std::exp(-z * z / 2.0) / 2.5066282746310002;
      return normal_cdf(z) - (out.skewness / 6.0) * (z * z - 1.0) * phi;
    };
    const double z1 = (radius - out.mean) / out.sigma, z2 = (-radius - out.mean) / out.sigma;
    out.probability = std::fmin(1.0, std::fmax(0.0, f(z1) - f(z2)));
  } else {
    // With practically no spread the outcome is decided by the mean alone, and a mean equal to the
    // radius counts as a miss.
    out.skewness = 0.0;
    out.probability = out.mean < radius ? 1.0 : 0.0;
  }
  return out;
}

template <class J>
std::optional<PossibleImpact> higher_order_possible_impact(const DetectedCloseApproach<J>& ca,
                                                           std::span<const double> covariance,
                                                           const std::array<double, 36>& state_covariance,
                                                           const std::string& orbit_id,
                                                           const std::optional<std::string>& object_id) {
  if (!ca.impact_radius) return std::nullopt;
  const double radius = *ca.impact_radius;
  PossibleImpact p = possible_impact_of(ca, radius, orbit_id, object_id);
  // At zero distance the gradient and Hessian of the distance are undefined, so the pass through
  // the centre is reported as certain in the linear field and the expansion is skipped. With an
  // entry the periapsis Hessian is used instead, and the calculation goes on.
  if (ca.distance_au < 1e-30 && !ca.entry) {
    p.ip_linear = 1.0;
    return p;
  }
  const auto [distance, g] = reported_distance(ca);
  // Rounding can make the quadratic form slightly negative, which the clamp turns into zero before
  // the square root.
  const double sigma = std::sqrt(std::fmax(quadratic_form(g, covariance), 0.0));
  p.ip_linear = target_plane_probability(ca, radius, covariance, distance, sigma);
  p.sigma_distance_au = sigma;
  p.sigma_distance_km = sigma * kKmPerAu;
  for (int i = 0; i < 6; ++i) p.gradient[i] = g[i];
  // The Hessian has to belong to the same quantity as the reported distance and gradient: the
  // conic periapsis for a hit with an entry, the minimum over time otherwise.
  const auto h = ca.entry ? entry_periapsis_hessian(ca) : closest_approach_distance_hessian(ca, std::span<const double>(g));
  const GaussianTerm t = agm_gaussian_term(p.gradient, h, state_covariance, distance, radius, sigma);
  p.distance_hessian = h;
  // The plane result wins when it exists. The distance expansion is computed in either case,
  // because the nonlinearity, mean, sigma and skewness stored below come from it.
  p.ip_second_order = second_order_plane_probability(ca, radius, covariance, state_covariance).value_or(t.probability);
  p.nonlinearity = t.nonlinearity;
  p.mean_distance_second_order_au = t.mean;
  p.sigma_distance_second_order_au = t.sigma;
  p.skewness = t.skewness;
  return p;
}

// Appends to both output vectors without clearing them. An approach that passes the filter and the
// distance test yields an indicator, while a record is added just for a fold or a cusp.
template <class J>
void bifurcation_indicators(std::span<const DetectedCloseApproach<J>> approaches,
                            const std::optional<std::vector<coords::Origin>>& body_filter,
                            const std::string& orbit_id, const std::optional<std::string>& object_id, bool enabled,
                            std::vector<BifurcationIndicator>& indicators,
                            std::vector<integrators::PropagationRecord>& records) {
  if (!enabled) return;
  for (const auto& ca : approaches) {
    if (!body_filter_admits(body_filter, ca.body) || ca.distance_au < 1e-30) continue;
    const auto g = distance_gradient_jets(ca);
    // This is the Hessian at the fixed time t_ca, without the time correction of
    // closest_approach_distance_hessian.
    const auto h = distance_hessian(ca, g);
    math::Matrix<3> b{};
    // Takes the upper-left block, the second partials over the first three state variables.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) b[3 * i + j] = h[6 * i + j];
    BifurcationIndicator ind;
    ind.orbit_id = orbit_id;
    ind.body = ca.body;
    ind.t_ca = ca.t_ca;
    ind.hessian_det = b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) +
                      b[2] * (b[3] * b[7] - b[4] * b[6]);
    ind.eigenvalues = math::eigenvalues_3x3_symmetric(b);
    const double l0 = std::fabs(ind.eigenvalues[0]), l2 = std::fabs(ind.eigenvalues[2]);
    // Compares the first and last eigenvalues by magnitude, so it depends on the order in which
    // eigenvalues_3x3_symmetric returns them. A vanishing last one gives infinity, which passes
    // the cusp test below.
    ind.condition_ratio = l2 > 1e-30 ? l0 / l2 : std::numeric_limits<double>::infinity();
    // The determinant is measured against the cube of the first eigenvalue, which makes the test
    // independent of scale: l0 = 2 flags a determinant below 8e-10 in magnitude. The floor of
    // 1e-30 keeps the threshold above zero, so an all-zero block still counts as a fold.
    ind.fold = std::fmax(l0 * l0 * l0, 1e-30) * 1e-10 > std::fabs(ind.hessian_det);
    ind.cusp = ind.condition_ratio > 1e6;
    if (ind.fold || ind.cusp) {
      integrators::BifurcationRecord r;
      r.orbit_id = orbit_id;
      r.body_name = ca.body_name;
      r.kind = ind.fold && ind.cusp ? "fold+cusp" : (ind.fold ? "fold" : "cusp");
      r.object_id = object_id;
      r.epoch = time::Epoch::tdb(ca.t_ca);
      r.body = ca.body;
      r.value_1 = ind.hessian_det;
      r.value_2 = ind.condition_ratio;
      records.emplace_back(std::move(r));
    }
    // The move comes last because the record above still reads the determinant and the ratio from
    // ind.
    indicators.push_back(std::move(ind));
  }
}

// The template bodies live in this source file, so other sources can link only against the jet
// types instantiated below. A new template meant for use elsewhere needs its line in this list,
// and a new jet type needs its own use of the macro.
#define KORVANIS_HIGHER_ORDER_EVENTS(J)                                                                              \
  template std::vector<double> distance_gradient_jets(const DetectedCloseApproach<J>&);                              \
  template std::array<double, 36> distance_hessian(const DetectedCloseApproach<J>&, std::span<const double>);       \
  template std::array<double, 36> closest_approach_distance_hessian(const DetectedCloseApproach<J>&,                \
                                                                     std::span<const double>);                      \
  template std::optional<double> second_order_plane_probability(const DetectedCloseApproach<J>&, double,             \
                                                                std::span<const double>,                             \
                                                                const std::array<double, 36>&);                      \
  template std::optional<PossibleImpact> higher_order_possible_impact(                                               \
      const DetectedCloseApproach<J>&, std::span<const double>, const std::array<double, 36>&, const std::string&,   \
      const std::optional<std::string>&);                                                                            \
  template void bifurcation_indicators(std::span<const DetectedCloseApproach<J>>,                                    \
                                       const std::optional<std::vector<coords::Origin>>&, const std::string&,        \
                                       const std::optional<std::string>&, bool, std::vector<BifurcationIndicator>&, \
                                       std::vector<integrators::PropagationRecord>&);
KORVANIS_HIGHER_ORDER_EVENTS(math::Jet2<6>)
KORVANIS_HIGHER_ORDER_EVENTS(math::Jet2<9>)
KORVANIS_HIGHER_ORDER_EVENTS(math::Jet3<6>)
KORVANIS_HIGHER_ORDER_EVENTS(math::Jet3<9>)
#undef KORVANIS_HIGHER_ORDER_EVENTS

}  // namespace korvanis::events
