/*
 * Finds the epochs at which light or a radar signal left or met an object, by iterating on states
 * sampled from its propagated trajectory. solve_light_time samples through ObjectSampler, corrects
 * the delay with newton_step and, for an ephemeris, falls back to a linear step when the iteration
 * gives no answer. solve_radar_legs works backwards in time: the receiver is placed first, the
 * bounce epoch follows from it and the transmit epoch from the bounce, so each leg needs the one
 * before. MovingStation spares the up leg a new placement at every pass.
 */
#include "ephemerides/light_time.h"

#include <cmath>
#include <limits>

#include "coords/observation_geometry.h"
#include "text/format.h"

namespace korvanis::ephemerides {

namespace {

// An iterate this many times farther than the geometric distance ends the iteration.
constexpr double kDivergenceGuard = 10.0;

// Also leaves s - o in d, because newton_step needs the vector and its length from the same
// sample.
double distance_from(const coords::State6& s, const coords::Vector3& o, std::array<double, 3>& d) {
  for (int i = 0; i < 3; ++i) d[i] = s[i] - o[i];
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// One Newton step of tau - rho/c from tau, with d and v at the sampled epoch.
double newton_step(double tau, const std::array<double, 3>& d, double rho, const coords::State6& s) {
  // The divisor below is the derivative of tau - rho/c by tau: a larger tau samples an earlier
  // epoch, so rho changes by -d.v/rho per day of tau. For an object receding at 0.0173 AU/day it
  // is about 1.0001.
  const double dv = d[0] * s[3] + d[1] * s[4] + d[2] * s[5];
  return tau - (tau - rho / coords::kSpeedOfLightAuDay) / (1.0 + dv / (rho * coords::kSpeedOfLightAuDay));
}

// `where` is joined directly to "MJD", so a non-empty one must end in a space.
propagation::LightTimeError out_of_coverage(std::string_view where, double epoch) {
  return propagation::LightTimeError::Propagation{
      text::fill("ephemeris trajectory out of coverage at {}MJD TDB {}", where, text::plain(epoch))};
}

// The labels are fixed here, so s must already be barycentric ICRF, as ObjectSampler::at returns
// it.
StateRecord emission_state(double epoch, const coords::State6& s) {
  return StateRecord{time::Epoch::tdb(epoch), coords::Origin::SolarSystemBarycenter, s, coords::Frame::ICRF};
}

// A transmitter placed at an epoch with its motion there (none where it has
// none), followed to nearby epochs by its Taylor series.
struct MovingStation {
  coords::ObserverState state;
  // An error here does not fail the placement: at() then moves the station in a straight line, and
  // solve_radar_legs hands the error to its caller.
  std::expected<coords::AccelerationJerk, coords::ObserverError> motion;

  static std::expected<MovingStation, std::string> place(const coords::Observer& station, double t_tdb,
                                                         const kernels::EphemerisData& data,
                                                         const coords::PerturberGms& gms) {
    auto placed = station.place_on_earth(time::Epoch::tdb(t_tdb), data);
    if (!placed) return std::unexpected(placed.error().to_string());
    coords::check_observer_state(placed->state);
    // Must run before the next line, which moves the state out of *placed.
    auto motion = coords::ground_station_acceleration(*placed, data, gms);
    return MovingStation{std::move(placed->state), std::move(motion)};
  }

  double epoch() const { return state.epoch.mjd; }

  // Position and velocity at t, with the acceleration and jerk there.
  coords::State6 at(double t, coords::AccelerationJerk& motion_at) const {
    const double dt = t - epoch();
    coords::State6 s;
    // Without a motion the velocity is held. The zeros in motion_at only fill the output, so a
    // caller must test `motion` before using them.
    if (!motion) {
      motion_at = {};
      for (int i = 0; i < 3; ++i) {
        s[i] = state.position[i] + state.velocity[i] * dt;
        s[i + 3] = state.velocity[i];
      }
      return s;
    }
    const coords::AccelerationJerk& m = *motion;
    for (int i = 0; i < 3; ++i) {
      const double a = m[i], j = m[i + 3];
      // Nested form of p + v dt + a dt^2/2 + j dt^3/6, and below it the derivative. With p = 1, v
      // = 2, a = 6, j = 6 and dt = 0.1 the position is 1.231 and the velocity 2.63.
      s[i] = state.position[i] + dt * (state.velocity[i] + dt * (0.5 * a + dt * (j / 6.0)));
      s[i + 3] = state.velocity[i] + dt * (a + dt * (0.5 * j));
      motion_at[i] = a + dt * j;
      motion_at[i + 3] = j;
    }
    return s;
  }
};

}  // namespace

std::optional<coords::State6> ObjectSampler::at(double t) const {
  const auto s = propagation::dense_barycentric_state_at(*cache_, t, *spk_, frame_);
  if (!s) return std::nullopt;
  return frame_ == coords::Frame::EclipticJ2000 ? coords::icrf_from_ecliptic(s->elements) : s->elements;
}

std::expected<OpticalLightTime, propagation::LightTimeError> solve_light_time(const ObjectSampler& sampler, double t,
                                                                              const coords::Vector3& observer,
                                                                              std::uint64_t max_iterations,
                                                                              double tolerance, LightTimeUse use) {
  using propagation::LightTimeError;
  const bool ephemeris = use == LightTimeUse::Ephemeris;
  const auto uncovered = [&](bool at_t, double epoch) {
    return ephemeris ? out_of_coverage(at_t ? "observer epoch " : "", epoch)
                     : LightTimeError::Propagation{
                           text::fill("trajectory out of coverage at MJD TDB {}", text::plain(epoch))};
  };
  // Sampled even when no iteration is allowed: rho0 scales the divergence test, tau0 starts the
  // iteration, and the state itself feeds the one-step solution.
  const auto at_t = sampler.at(t);
  if (!at_t) return std::unexpected(uncovered(true, t));
  std::array<double, 3> d;
  const double rho0 = distance_from(*at_t, observer, d);
  const double tau0 = rho0 / coords::kSpeedOfLightAuDay;
  double tau = tau0;
  // Stays infinite if no pass runs, which is the change NoConvergence then reports.
  double change = std::numeric_limits<double>::infinity();
  for (std::uint64_t pass = 0; pass < max_iterations; ++pass) {
    const double epoch = t - tau;
    const auto s = sampler.at(epoch);
    if (!s) return std::unexpected(uncovered(false, epoch));
    const double rho = distance_from(*s, observer, d);
    // Tested before the Newton step, so a runaway sample never yields a new tau. With rho0 = 0.01
    // AU the limit is 0.1 AU; an ephemeris then leaves the loop for the one-step solution.
    if (rho > kDivergenceGuard * rho0) {
      if (ephemeris) break;
      return std::unexpected(LightTimeError::Diverged{pass + 1, rho / rho0});
    }
    const double next = newton_step(tau, d, rho, *s);
    change = std::fabs(next - tau);
    // The state is the one sampled at t - tau, not sampled again at t - next; the two epochs
    // differ by less than the tolerance. The comparison is strict, so a zero tolerance is never
    // met.
    if (tolerance > change) return OpticalLightTime{next, emission_state(epoch, *s)};
    tau = next;
  }
  if (!ephemeris) return std::unexpected(LightTimeError::NoConvergence{max_iterations, change});
  // The one-step solution about t.
  coords::State6 linear = *at_t;
  // Only the position moves; the velocity stays that at t. At 1 AU tau0 is about 0.005776 day, so
  // 0.01 AU/day shifts the position by about 0.0000578 AU. No further sample is taken, so this
  // path cannot run out of coverage.
  for (int i = 0; i < 3; ++i) linear[i] = (*at_t)[i] - tau0 * (*at_t)[i + 3];
  const double rho = distance_from(linear, observer, d);
  return OpticalLightTime{newton_step(tau0, d, rho, *at_t), emission_state(t - tau0, linear)};
}

std::expected<coords::ObserverState, std::string> place_station(const coords::Observer& station, double t_tdb,
                                                                const kernels::EphemerisData& data) {
  auto state = station.place_at(time::Epoch::tdb(t_tdb), data);
  if (!state) return std::unexpected(state.error().to_string());
  coords::check_observer_state(*state);
  return std::move(*state);
}

std::expected<RadarLegs, propagation::LightTimeError> solve_radar_legs(const ObjectSampler& sampler,
                                                                       const coords::Observer& transmitter,
                                                                       const coords::Observer& receiver, double t_r,
                                                                       const kernels::EphemerisData& data,
                                                                       const coords::PerturberGms& gms,
                                                                       std::uint64_t max_iterations, double tolerance,
                                                                       std::string_view coverage_prefix) {
  using propagation::LightTimeError;
  const auto rx = place_station(receiver, t_r, data);
  if (!rx) return std::unexpected(LightTimeError::Propagation{rx.error()});
  if (max_iterations == 0) {
    return std::unexpected(LightTimeError::NoConvergence{0, std::numeric_limits<double>::infinity()});
  }
  // coverage_prefix is joined without a separator, so the caller supplies any space after it.
  const auto sample = [&](double t) -> std::expected<coords::State6, LightTimeError> {
    auto s = sampler.at(t);
    if (!s) {
      return std::unexpected(LightTimeError::Propagation{
          text::fill("{}trajectory out of coverage at MJD TDB {}", coverage_prefix, text::plain(t))});
    }
    return *s;
  };
  std::array<double, 3> d;
  RadarLegs out;
  // Down leg.
  double t = t_r;
  bool converged = false;
  double change = 0.0;
  // The first pass samples at t_r itself: for an object 1 AU from the receiver the first change is
  // about 0.005776 day, and later passes shrink it.
  for (std::uint64_t k = 0; k < max_iterations && !converged; ++k) {
    const auto x = sample(t);
    if (!x) return std::unexpected(x.error());
    const double next = t_r - distance_from(*x, rx->position, d) / coords::kSpeedOfLightAuDay;
    change = std::fabs(next - t);
    converged = change < tolerance;
    // Assigned on the converging pass too, so the leg ends on the newest iterate, not on the epoch
    // last sampled.
    t = next;
  }
  if (!converged) return std::unexpected(LightTimeError::NoConvergence{max_iterations, change});
  out.t_bounce = t;
  // The loop's last sample belongs to the previous iterate, so the object is sampled again at the
  // final epoch. The up leg holds this state fixed.
  const auto x_b = sample(out.t_bounce);
  if (!x_b) return std::unexpected(x_b.error());
  out.bounce_state = *x_b;
  // Up leg, from the down leg's light time back from the bounce.
  constexpr double kReplaceAfter = 1e-6;  // day
  // With reception at 60000.01 and the bounce at 60000.00, the search starts at 59999.99.
  t = out.t_bounce - (t_r - out.t_bounce);
  auto tx = MovingStation::place(transmitter, t, data, gms);
  if (!tx) return std::unexpected(LightTimeError::Propagation{tx.error()});
  coords::AccelerationJerk motion;
  converged = false;
  for (std::uint64_t k = 0; k < max_iterations && !converged; ++k) {
    // An iterate 4e-7 day from the placement keeps the series; one 3e-6 day away places the
    // station again, and the series then starts from that epoch.
    if (std::fabs(t - tx->epoch()) > kReplaceAfter) {
      tx = MovingStation::place(transmitter, t, data, gms);
      if (!tx) return std::unexpected(LightTimeError::Propagation{tx.error()});
    }
    const coords::State6 s = tx->at(t, motion);
    const double next =
        out.t_bounce - distance_from(out.bounce_state, {s[0], s[1], s[2]}, d) / coords::kSpeedOfLightAuDay;
    change = std::fabs(next - t);
    converged = change < tolerance;
    t = next;
  }
  if (!converged) return std::unexpected(LightTimeError::NoConvergence{max_iterations, change});
  out.t_transmit = t;
  if (tx->motion) {
    // Evaluated before tx->state is moved from, since at() reads it. The other fields keep their
    // values from the placement; epoch, position and velocity are overwritten for t.
    const coords::State6 s = tx->at(t, motion);
    out.transmitter = std::move(tx->state);
    out.transmitter.epoch = time::Epoch::tdb(t);
    for (int i = 0; i < 3; ++i) {
      out.transmitter.position[i] = s[i];
      out.transmitter.velocity[i] = s[i + 3];
    }
    out.transmitter_motion = motion;
  } else {
    // The straight line served only the iteration, so the final state comes from a real placement,
    // which can itself fail.
    if (tx->epoch() != t) tx = MovingStation::place(transmitter, t, data, gms);
    if (!tx) return std::unexpected(LightTimeError::Propagation{tx.error()});
    out.transmitter = std::move(tx->state);
    out.transmitter_motion = std::move(tx->motion);
  }
  out.receiver = *rx;
  return out;
}

}  // namespace korvanis::ephemerides
