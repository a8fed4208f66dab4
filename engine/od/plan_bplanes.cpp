/*
 * Finds an orbit's closest approach to a target body and computes one B-plane there for each
 * covariance given. The orbit is propagated once with partials and a dense trajectory, the nearest
 * periapsis record is picked, and the state transition matrix is read off the trajectory at that
 * instant. Each initial covariance is then rotated to the ecliptic if needed and mapped through
 * that matrix. Only the covariance differs between planes, so the planes share one geometry.
 */
#include "od/plan_bplanes.h"

#include <cmath>
#include <utility>

#include "coords/transform.h"
#include "events/b_plane.h"
#include "propagation/batch.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

// cos and sin of the J2000 obliquity 84381.448″ (IAU 1976), as the frame
// definition of EclipticJ2000 uses them.
constexpr double kCosObliquity = 0.9174820620691818;
constexpr double kSinObliquity = 0.39777715593191365;

// Φ = ∂(state at t)/∂(initial state) off the run's dense trajectory: the first
// six partials of each interpolated state component (an orbit that solves for
// parameters carries more columns after them).
std::optional<math::Matrix<6>> transition_matrix_at(const propagation::DenseCache& cache, coords::Frame frame,
                                                    double t) {
  return std::visit(
      [&](const auto& trajectory) -> std::optional<math::Matrix<6>> {
        // The empty alternative has no trajectory to dereference, so the check must be made at
        // compile time for the other branch to be discarded.
        if constexpr (std::is_same_v<std::decay_t<decltype(trajectory)>, std::monostate>) {
          return std::nullopt;
        } else {
          if (!trajectory) return std::nullopt;
          const auto record = trajectory->state_record_at(frame, coords::Origin::SolarSystemBarycenter, t);
          if (!record) return std::nullopt;
          math::Matrix<6> phi{};
          // coef[0] is the component's value and the partials start at coef[1], so Φ[i][j] comes
          // from coef[1 + j]; entry (2, 4) is state[2].coef[5], stored at 2 * 6 + 4 = 16.
          for (std::size_t i = 0; i < 6; ++i)
            for (std::size_t j = 0; j < 6; ++j) phi[i * 6 + j] = record->state[i].coef[1 + j];
          return phi;
        }
      },
      cache.trajectory);
}

}  // namespace

// Returns a pointer into `records`, valid only while they live, or null when no periapsis is about
// the target.
const integrators::PeriapsisRecord* closest_approach(std::span<const integrators::PropagationRecord> records,
                                                     const coords::Origin& target) {
  const integrators::PeriapsisRecord* closest = nullptr;
  for (const auto& record : records) {
    const auto* p = std::get_if<integrators::PeriapsisRecord>(&record);
    if (p == nullptr || !coords::same_origin(p->body, target)) continue;
    // NaN compares false with everything, so a NaN distance that came first would never be
    // displaced by a real one.
    if (std::isnan(p->distance_au)) fault("plan_close_approach_bplanes: finite CA distances");
    // Strict comparison: of two equal distances the earlier record stays.
    if (closest == nullptr || p->distance_au < closest->distance_au) closest = p;
  }
  return closest;
}

std::string FrameTransitionError::debug() const {
  if (const auto* u = std::get_if<UnsupportedFrameTransition>(&kind)) {
    return text::fill("UnsupportedFrameTransition { from: {}, to: {} }", coords::debug(u->from),
                      coords::debug(u->to));
  }
  return text::fill("WideThrustRotationUnsupported { active_width: {} }",
                    text::integer(std::get<WideThrustRotationUnsupported>(kind).active_width));
}

// An empty optional means the covariance is already ecliptic, which is distinct from the error for
// a frame that has no rotation here.
std::expected<std::optional<math::Matrix<6>>, FrameTransitionError> ecliptic_rotation(coords::Frame frame) {
  if (frame == coords::Frame::EclipticJ2000) return std::nullopt;
  if (frame != coords::Frame::ICRF) {
    return std::unexpected(FrameTransitionError{
        FrameTransitionError::UnsupportedFrameTransition{frame, coords::Frame::EclipticJ2000}});
  }
  math::Matrix<6> r{};
  // The same 3×3 rotation about x fills the position block (b = 0) and the velocity block (b = 3).
  // The cross blocks stay zero because the rotation is constant in time. The ICRF pole (0, 0, 1)
  // becomes about (0, 0.398, 0.917).
  for (std::size_t b = 0; b < 6; b += 3) {
    r[b * 6 + b] = 1.0;
    r[(b + 1) * 6 + b + 1] = kCosObliquity;
    r[(b + 1) * 6 + b + 2] = kSinObliquity;
    r[(b + 2) * 6 + b + 1] = -kSinObliquity;
    r[(b + 2) * 6 + b + 2] = kCosObliquity;
  }
  return r;
}

propagation::PropagationConfig plan_close_approach_settings(const propagation::PropagationConfig& caller) {
  propagation::PropagationConfig c = caller;
  // First-order partials are what transition_matrix_at reads as Φ.
  c.uncertainty_method = propagation::FirstOrder{};
  c.compute_stm = true;
  c.diagnostics = {};
  // Drops the caller's event settings; the reset must come before the switches below or it would
  // clear them.
  c.events = {};
  c.events.close_approaches = true;
  c.events.dense_output = true;
  // Five minutes, as a fraction of a day.
  c.events.dense_output_cadence_days = 1.0 / 288.0;
  c.origin_switching = true;
  c.origin_switch_hysteresis = 0.2;
  c.encounter_timescale_divisor = 1000.0;
  c.max_steps = 10000000;
  c.max_dense_steps = 100000;
  c.frame = coords::Frame::EclipticJ2000;
  return c;
}

std::expected<std::optional<std::vector<events::BPlane>>, PlanBPlaneError> plan_close_approach_bplanes(
    const forces::BuiltSystemCore& built, const orbits::Orbits& orbit, const propagation::PropagationConfig& settings,
    std::span<const time::Epoch> epochs, const coords::Origin& target, coords::Frame frame,
    std::span<const math::Matrix<6>> covariances) {
  // The frame is checked before anything runs: no propagation for a plan
  // whose covariances cannot reach the ecliptic.
  const auto rotation = ecliptic_rotation(frame);
  if (!rotation) return std::unexpected(PlanBPlaneError{rotation.error().debug()});

  const propagation::PropagationConfig config = plan_close_approach_settings(settings);
  auto run = propagation::propagate_batch(built, orbit, epochs, config);
  if (!run) return std::unexpected(PlanBPlaneError{run.error().to_string()});

  const integrators::PeriapsisRecord* closest = closest_approach(run->records, target);
  // No approach in the span is a normal outcome, not an error.
  if (closest == nullptr) return std::nullopt;

  const double t_ca = closest->epoch.mjd_tdb();
  std::optional<math::Matrix<6>> phi;
  if (run->dense_cache) phi = transition_matrix_at(*run->dense_cache, config.frame, t_ca);
  if (!phi) {
    return std::unexpected(PlanBPlaneError{
        text::fill("no state transition matrix at the close approach to {} (MJD TDB {}): the propagation kept no "
                   "dense trajectory over it",
                   closest->body_name, text::plain(t_ca))});
  }

  events::BPlaneInput input;
  input.relative_position = closest->relative_position;
  input.relative_velocity = closest->relative_velocity;
  input.body_name = closest->body_name;
  input.epoch = t_ca;
  input.gm = kPlanBPlaneGm;
  // A body without a tabulated radius compares with the one its detector used.
  input.radius = closest->body_radius_km.value_or(std::nan(""));

  std::vector<events::BPlane> planes;
  planes.reserve(covariances.size());
  for (const math::Matrix<6>& p : covariances) {
    // The rotation has to come before Φ, which is expressed in the ecliptic frame the run used.
    const math::Matrix<6> ecliptic = *rotation ? math::covariance_congruence_6x6(**rotation, p) : p;
    input.covariance = math::covariance_congruence_6x6(*phi, ecliptic);
    auto plane = events::compute_b_plane(input);
    // One failed plane discards those already computed, so a returned list always matches
    // `covariances` index for index.
    if (!plane) return std::unexpected(PlanBPlaneError{"B-plane failed: " + plane.error().text});
    planes.push_back(std::move(*plane));
  }
  return planes;
}

}  // namespace korvanis::od
