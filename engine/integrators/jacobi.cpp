/*
 * Evaluates the Jacobi constant C_J of an object near a capturing body, and the spread a state
 * covariance gives it. The caller picks the primary, builds a JacobiFrame from the pair's states
 * at one epoch, then evaluates C_J with jets to get its gradient. That gradient turns the
 * covariance into a deviation, stored in the record the lookup finds.
 */
#include "integrators/jacobi.h"

#include <cmath>
#include <utility>

#include "math/jet_vec3.h"

namespace korvanis::integrators {

coords::Origin capture_primary(const coords::Origin& body) {
  return body == coords::Origin::Moon ? coords::Origin::Earth : coords::Origin::Sun;
}

JacobiFrame jacobi_frame(double gm_primary, const forces::PerturberState& primary, double gm_body,
                         const forces::PerturberState& body) {
  JacobiFrame f;
  f.gm_primary = gm_primary;
  f.gm_body = gm_body;
  const double mu = gm_primary + gm_body;
  Vec3<double> d;
  Vec3<double> w;
  for (int k = 0; k < 3; ++k) {
    f.primary_position[k] = primary.position[k];
    f.body_position[k] = body.position[k];
    f.barycentre[k] = (gm_primary * primary.position[k] + gm_body * body.position[k]) / mu;
    f.barycentre_velocity[k] = (gm_primary * primary.velocity[k] + gm_body * body.velocity[k]) / mu;
    d[k] = body.position[k] - primary.position[k];
    w[k] = body.velocity[k] - primary.velocity[k];
  }
  // The order d × w fixes the sign of the normal, and with it the sign of the rotation term in
  // jacobi_constant.
  const Vec3<double> h = math::jet_vec3_cross(d, w);
  const double h_norm = std::sqrt(math::jet_vec3_norm_squared(h));
  for (int k = 0; k < 3; ++k) f.normal[k] = h[k] / h_norm;
  const double inv_a = 2.0 / std::sqrt(math::jet_vec3_norm_squared(d)) - math::jet_vec3_norm_squared(w) / mu;
  // A hyperbolic pair has negative inv_a, and the absolute value keeps the root below real: mu =
  // 1, |d| = 1, |w|² = 3 gives inv_a = -1, a = 1, mean motion 1.
  const double a = std::abs(1.0 / inv_a);
  f.mean_motion = std::sqrt(mu / (a * a * a));
  return f;
}

template <class S>
S jacobi_constant(const JacobiFrame& frame, const Vec3<S>& x, const Vec3<S>& v) {
  using math::sqrt;
  Vec3<S> rho;
  Vec3<S> u;
  Vec3<S> to_primary;
  Vec3<S> to_body;
  for (int k = 0; k < 3; ++k) {
    rho[k] = x[k] - frame.barycentre[k];
    u[k] = v[k] - frame.barycentre_velocity[k];
    to_primary[k] = x[k] - frame.primary_position[k];
    to_body[k] = x[k] - frame.body_position[k];
  }
  const S r1 = sqrt(math::jet_vec3_norm_squared(to_primary));
  const S r2 = sqrt(math::jet_vec3_norm_squared(to_body));
  const S potential = frame.gm_primary / r1 + frame.gm_body / r2;
  const Vec3<S> l = math::jet_vec3_cross(rho, u);
  const S rotation = l[0] * frame.normal[0] + l[1] * frame.normal[1] + l[2] * frame.normal[2];
  return 2.0 * potential + (2.0 * frame.mean_motion) * rotation - math::jet_vec3_norm_squared(u);
}

// The template body is visible only here, so another scalar type needs its own instantiation or
// fails to link.
template double jacobi_constant<double>(const JacobiFrame&, const Vec3<double>&, const Vec3<double>&);
template math::Jet1<6> jacobi_constant<math::Jet1<6>>(const JacobiFrame&, const Vec3<math::Jet1<6>>&,
                                                      const Vec3<math::Jet1<6>>&);

double jacobi_constant_sigma(const std::array<double, 36>& covariance, const std::array<double, 6>& gradient) {
  double q = 0.0;
  for (int i = 0; i < 6; ++i) {
    // Both triangles are read, so the covariance must be filled in full.
    for (int j = 0; j < 6; ++j) q += covariance[6 * i + j] * gradient[i] * gradient[j];
  }
  return std::sqrt(std::abs(q));
}

PropagationRecord* find_capture_record(std::span<PropagationRecord> records, double t, const coords::Origin& body) {
  for (PropagationRecord& record : records) {
    const CaptureFields* capture = capture_fields(record);
    if (capture == nullptr || capture->body != body) continue;
    const auto tdb = capture->epoch.to_tdb();
    // The tolerance is about 8.6 microseconds, some 14 double spacings at MJD 60000.
    if (tdb && std::abs(tdb->mjd - t) < 1e-10) return &record;
  }
  return nullptr;
}

}  // namespace korvanis::integrators
