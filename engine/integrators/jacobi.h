// The Jacobi constant of an object about a primary and a body that orbit each
// other (Sun–planet, Earth–Moon), and the standard deviation of that constant
// that a capture record carries.
//
// The constant is the restricted three-body integral written with inertial
// vectors, so no rotating frame is built:
//   C_J = 2·(GM_p/r1 + GM_s/r2) + 2n·ĥ·(ρ × u) − |u|²,
// ρ, u the object's position and velocity about the pair's barycentre, r1, r2
// its distances to the primary and the body, ĥ the unit normal and n the mean
// motion of the pair's relative orbit (Szebehely, Theory of Orbits, 1967,
// ch. 1; the ĥ·(ρ × u) term is u·(ω × ρ) of the synodic velocity expanded).
// The pair's states enter as plain doubles: the derivatives of C_J are those of
// the object's state alone.
//
// After a run with a state covariance, `event_primary_geometry` maps the
// initial covariance through the gradient of C_J at every capture event and
// writes the standard deviation into the matching capture record. The state
// jets of an event carry derivatives with respect to the initial state in their
// first six partials; nothing else of a jet is read.
//
// Epochs MJD TDB; AU, AU/day, GM in AU³/day²; states in the integration frame,
// all relative to one origin.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <optional>
#include <span>
#include <variant>

#include "coords/origin.h"
#include "forces/perturber_states.h"
#include "integrators/events.h"
#include "integrators/point.h"
#include "integrators/propagation_record.h"
#include "math/jet.h"

namespace korvanis::integrators {

// The pair's geometry at one epoch, everything C_J needs besides the object.
struct JacobiFrame {
  double gm_primary = 0.0;
  double gm_body = 0.0;
  Vec3<double> primary_position{};
  Vec3<double> body_position{};
  Vec3<double> barycentre{};
  Vec3<double> barycentre_velocity{};
  Vec3<double> normal{};     // unit normal of the relative orbit, d × w / |d × w|
  double mean_motion = 0.0;  // rad/day, from the relative orbit's two-body energy
};

// The primary that a capture by `body` is measured against: the Earth for the
// Moon, the Sun for every other body.
coords::Origin capture_primary(const coords::Origin& body);

// The pair's barycentre, normal and mean motion n = √(μ/|A|³) with
// 1/A = 2/|d| − |w|²/μ. A degenerate pair (zero total GM, coincident bodies,
// parallel d and w) gives NaN members, never a fault.
JacobiFrame jacobi_frame(double gm_primary, const forces::PerturberState& primary, double gm_body,
                         const forces::PerturberState& body);

// C_J of the object at x, v. Instantiated for double and Jet1<6>.
template <class S>
S jacobi_constant(const JacobiFrame& frame, const Vec3<S>& x, const Vec3<S>& v);

// √|gᵀ P g| for the 6 × 6 covariance P in row order: the absolute value keeps
// a slightly indefinite covariance from giving NaN.
double jacobi_constant_sigma(const std::array<double, 36>& covariance, const std::array<double, 6>& gradient);

// The first capture record (start or end, either kind) at t within 1e-10 days
// for `body`; none when there is none. Records of other kinds are passed over. A record whose epoch cannot be had in
// TDB (a UTC epoch before 1960) matches nothing.
PropagationRecord* find_capture_record(std::span<PropagationRecord> records, double t, const coords::Origin& body);

// What the pass needs of the orbit's propagation context.
template <class C>
concept BodyStateSource = requires(C& c, const coords::Origin& body, double t) {
  { c.perturber_state(body, t) } -> std::same_as<std::optional<forces::PerturberState>>;
  { c.body_gm(body) } -> std::same_as<std::optional<double>>;
};

// Jets whose first six partials are the derivatives with respect to the initial state.
template <class S>
concept InitialStateJet = math::is_jet_v<S> && S::width >= 6;

// Writes the standard deviation of C_J into the capture record that matches
// each capture event (list order; the first matching record only). Nothing
// happens without a covariance. An event is skipped, silently, when it names
// no body, its epoch is not finite, a state or GM of the pair cannot be had,
// or the deviation is not finite (degenerate geometry, a non-finite
// covariance or jet); the records then stay as they were.
template <InitialStateJet S, BodyStateSource Context>
void event_primary_geometry(bool has_covariance, const std::array<double, 36>& covariance,
                            std::span<const PropagationEvent<S>> events, std::span<PropagationRecord> records,
                            Context& context) {
  if (!has_covariance || events.empty() || records.empty()) return;
  using J = math::Jet1<6>;
  for (const PropagationEvent<S>& event : events) {
    if (event.kind != EventKind::CaptureStart && event.kind != EventKind::CaptureEnd) continue;
    if (!event.body || !std::isfinite(event.t)) continue;
    const coords::Origin primary = capture_primary(*event.body);
    const auto primary_state = context.perturber_state(primary, event.t);
    const auto gm_primary = context.body_gm(primary);
    if (!primary_state || !gm_primary) continue;
    const auto body_state = context.perturber_state(*event.body, event.t);
    const auto gm_body = context.body_gm(*event.body);
    if (!body_state || !gm_body) continue;
    const JacobiFrame frame = jacobi_frame(*gm_primary, *primary_state, *gm_body, *body_state);

    Vec3<J> x;
    Vec3<J> v;
    for (int k = 0; k < 3; ++k) {
      for (auto [from, to] : {std::pair{&event.state[k], &x[k]}, std::pair{&event.state[3 + k], &v[k]}}) {
        std::array<double, 6> grad;
        for (int i = 0; i < 6; ++i) grad[i] = from->grad()[i];
        *to = J(from->value(), grad);
      }
    }
    const J cj = jacobi_constant<J>(frame, x, v);
    std::array<double, 6> gradient;
    for (int i = 0; i < 6; ++i) gradient[i] = cj.grad()[i];
    const double sigma = jacobi_constant_sigma(covariance, gradient);
    if (!std::isfinite(sigma)) continue;
    if (PropagationRecord* record = find_capture_record(records, event.t, *event.body)) {
      capture_fields(*record)->jacobi_constant_sigma = sigma;
    }
  }
}

}  // namespace korvanis::integrators
