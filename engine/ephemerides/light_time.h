// Light-time solutions against a propagated trajectory: the epoch at which the
// light received at t left the object (optical), and the two legs of a radar
// echo.
//
// Optical: Newton's method on f(tau) = tau - |r(t - tau) - o| / c, started from
// the geometric light time tau0 = |r(t) - o| / c, each pass sampling the
// trajectory once: tau' = tau - f(tau) / (1 + d.v / (rho c)), d = r(t - tau) - o.
// It ends when |tau' - tau| falls below the tolerance (the light time is tau').
// When no iteration is allowed, the iterations run out, or an iterate's
// distance exceeds ten times the geometric one (a trajectory that passes close
// to the observer), an ephemeris takes the one-step solution about t instead:
// r_lin = r(t) - tau0 v(t), d = r_lin - o, the same Newton step from tau0, and
// the state {t - tau0, r_lin, v(t)}; that is no failure, and the only failure
// is a sample outside the trajectory. Orbit determination's shared trajectory
// fails there instead (NoConvergence, Diverged), since a fit must not compare
// an observation with a prediction of another kind.
//
// Epochs MJD TDB, AU, AU/day, days; states barycentric ICRF. Speed of light
// 173.1446326742403 AU/day (observation_geometry.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "coords/accelerations.h"
#include "coords/frame.h"
#include "coords/observer.h"
#include "coords/origin_shift.h"
#include "ephemerides/result.h"
#include "kernels/ephemeris_data.h"
#include "kernels/spk.h"
#include "propagation/dense.h"
#include "propagation/observable_errors.h"

namespace korvanis::ephemerides {

// The object's barycentric ICRF state from a run's dense cache whose steps are
// in `frame` (ICRF or EclipticJ2000). Borrows the cache and the kernels.
class ObjectSampler {
 public:
  ObjectSampler(const propagation::DenseCache& cache, const kernels::SPKSet& spk, coords::Frame frame) noexcept
      : cache_(&cache), spk_(&spk), frame_(frame) {}
  // None where the cache has no state (outside it, in a gap, at NaN).
  std::optional<coords::State6> at(double t) const;

 private:
  const propagation::DenseCache* cache_;
  const kernels::SPKSet* spk_;
  coords::Frame frame_;
};

struct OpticalLightTime {
  double light_time = 0.0;  // day
  StateRecord state;        // the object at emission (t - light time): TDB, barycentric, ICRF
};

// Who asks, and so what a light time that does not converge gives and how a
// sample outside the trajectory reads.
enum class LightTimeUse : std::uint8_t {
  // The one-step solution; "ephemeris trajectory out of coverage at observer
  // epoch MJD TDB {t}" at t, "ephemeris trajectory out of coverage at MJD TDB
  // {epoch}" at an iterate.
  Ephemeris,
  // NoConvergence or Diverged (with the 1-based pass); "trajectory out of
  // coverage at MJD TDB {epoch}" at t and at an iterate.
  SharedTrajectory,
};

// The light time of light received at t (MJD TDB) by an observer at `observer`
// (barycentric ICRF, AU); a sample outside the trajectory fails with the
// Propagation variant.
std::expected<OpticalLightTime, propagation::LightTimeError> solve_light_time(
    const ObjectSampler& sampler, double t, const coords::Vector3& observer, std::uint64_t max_iterations,
    double tolerance, LightTimeUse use = LightTimeUse::Ephemeris);

// A station at an MJD TDB (Observer::place_at), or the observer error's text.
// The state is barycentric ICRF (an internal fault otherwise).
std::expected<coords::ObserverState, std::string> place_station(const coords::Observer& station, double t_tdb,
                                                                const kernels::EphemerisData& data);

// The two legs of a radar echo received at t_r (MJD TDB): the bounce epoch
// t_b = t_r - |X(t_b) - R(t_r)| / c and the transmit epoch t_t = t_b -
// |X(t_b) - T(t_t)| / c, each by fixed-point iteration to a change below the
// tolerance, the down leg from t_r, the up leg from t_b less the down leg's
// light time. The receiver is placed once. The transmitter is placed with its
// acceleration and jerk (ground_station_acceleration) near its epoch and
// follows its Taylor series from there, placed again once an iterate is more
// than 1e-6 day (86 ms) from the placement: over that span the series' first
// neglected term (the Earth's spin to the fourth power times its radius) moves
// a ground station by 4e-16 m, and the state at t_t differs from a placement
// there no more than placements at nearby epochs differ among themselves
// (their kernel seconds are good to 6e-8 s, 2 mm at the Earth's speed). The
// acceleration at t_t comes from the same series, the jerk is held. Where
// the motion cannot be had (a space-based transmitter), the transmitter moves
// along its velocity between iterates and is placed at t_t itself, and the
// motion's failure there is kept. Plain iterations, no guard: an echo's legs
// are short next to the object's distance from the Sun, so the map contracts
// by v/c.
struct RadarLegs {
  double t_bounce = 0.0;
  double t_transmit = 0.0;
  coords::State6 bounce_state{};      // the object at t_b, barycentric ICRF
  coords::ObserverState receiver;     // at t_r (TDB), without night date
  coords::ObserverState transmitter;  // at t_t, without night date
  // Its acceleration and jerk at t_t, or why it has none.
  std::expected<coords::AccelerationJerk, coords::ObserverError> transmitter_motion;
};

// `gms` are the perturbers' GMs of `data` (coords::perturber_gms), read once
// by the caller for all its echoes.
// Failures, as light-time errors: a station that cannot be placed (the
// observer error's text), no iteration allowed (NoConvergence {0, inf}, after
// the receiver is placed), an iteration that runs out (NoConvergence with the
// last change), and a sample outside the trajectory ("{coverage_prefix}
// trajectory out of coverage at MJD TDB {epoch}").
std::expected<RadarLegs, propagation::LightTimeError> solve_radar_legs(const ObjectSampler& sampler,
                                                                       const coords::Observer& transmitter,
                                                                       const coords::Observer& receiver, double t_r,
                                                                       const kernels::EphemerisData& data,
                                                                       const coords::PerturberGms& gms,
                                                                       std::uint64_t max_iterations, double tolerance,
                                                                       std::string_view coverage_prefix);

}  // namespace korvanis::ephemerides
