// The definitions of the dense trajectory's members, for the files that
// instantiate it (dense_trajectory.cpp, dense_trajectory_jet1.cpp).
#pragma once

#include "integrators/dense_trajectory.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "coords/accelerations.h"
#include "integrators/dense_output.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::integrators {

namespace {

using coords::Frame;
using coords::kCosObliquity;
using coords::kSinObliquity;
using coords::kSpeedOfLightAuDay;

// Drops the value in coef[0] and keeps the partials behind it. state_jets_at and observe use this
// to hand out pure gradients; observe passes the values separately in value_1 and value_2.
template <class S>
S with_zero_value(S x) {
  x.coef[0] = 0.0;
  return x;
}

// Ecliptic of J2000 to ICRF about x.
template <class T>
void rotate_ecliptic_to_icrf(T& y, T& z) {
  // Both results are formed before either is stored, because z2 still needs the old y. T is a jet
  // for position and velocity and a plain double for the acceleration.
  const T y2 = y * kCosObliquity - z * kSinObliquity;
  const T z2 = y * kSinObliquity + z * kCosObliquity;
  y = y2;
  z = z2;
}

template <class S>
S dot_plain_jet(const std::array<double, 3>& u, const std::array<S, 3>& w) {
  return w[0] * u[0] + w[1] * u[1] + w[2] * u[2];
}

// (|W|^2 - (u.W)^2) / (2a): the second-order growth of |p + W| beyond u.W for
// p of length a along u.
template <class S>
S norm_second_order_term(const std::array<double, 3>& u, const std::array<S, 3>& w, double a) {
  // For u = (1, 0, 0), a = 100 and W = (0, 2, 0) this gives (4 - 0) * 0.005 = 0.02, and indeed |p
  // + W| = sqrt(10004) is about 100.02. A W along u gives zero. The length a must not be zero.
  const S uw = dot_plain_jet(u, w);
  return (math::jet_vec3_norm_squared(w) - uw * uw) * (0.5 / a);
}

// Rotates the partials with respect to the initial position and, separately,
// velocity from the trajectory frame into the parameter frame.
template <class S>
void rotate_state_partials(S& g, Frame from, Frame to) {
  if (from == to) return;
  double sign = 0.0;
  if (from == Frame::EclipticJ2000 && to == Frame::ICRF) sign = 1.0;
  if (from == Frame::ICRF && to == Frame::EclipticJ2000) sign = -1.0;
  if (sign == 0.0) return;
  // coef[0] is the value, so block 0 turns coef[2] and coef[3] (position y, z) and block 1 turns
  // coef[5] and coef[6] (velocity y, z). The x partials lie on the rotation axis and stay, as do
  // the partials of variables beyond the first six.
  for (int block = 0; block < 2; ++block) {
    double& y = g.coef[1 + 3 * block + 1];
    double& z = g.coef[1 + 3 * block + 2];
    const double y2 = kCosObliquity * y - sign * kSinObliquity * z;
    const double z2 = sign * kSinObliquity * y + kCosObliquity * z;
    y = y2;
    z = z2;
  }
}

}  // namespace

// Propagates the covariance C to the state as P C P^T, with P the partials held in the record's
// jets. The product is taken as S R S^T, where R is the correlation matrix and S is P with its
// columns scaled by sigma, so variables of very different size enter the sums on a common scale.
template <class S>
StateCovarianceRecord<S> covariance_record_from_jets(
    const JetStateRecord<S>& record, const std::array<double, jet_variables<S> * jet_variables<S>>& covariance) {
  constexpr int W = jet_variables<S>;
  StateCovarianceRecord<S> out;
  out.epoch = record.epoch;
  out.scale = record.scale;
  out.origin = record.origin;
  out.frame = record.frame;
  std::array<double, W> sigma;
  // fmax turns a negative or NaN variance into zero, which keeps the square root real. Such a
  // variable then has zero scaled partials and adds nothing to the result.
  for (int i = 0; i < W; ++i) sigma[i] = std::sqrt(std::fmax(covariance[i * W + i], 0.0));
  std::array<double, 6 * W> scaled;  // S_ki = P_ki sigma_i
  for (int k = 0; k < 6; ++k) {
    out.state[k] = record.state[k].value();
    for (int i = 0; i < W; ++i) {
      const double p = record.state[k].grad(i);
      out.partials[k * W + i] = p;
      scaled[k * W + i] = p * sigma[i];
    }
    // The first six variables are the initial position and velocity, so the leading 6 x 6 block of
    // the partials is the state transition matrix.
    for (int i = 0; i < 6; ++i) out.stm[k * 6 + i] = record.state[k].grad(i);
  }
  std::array<double, W * W> correlation;
  for (int i = 0; i < W; ++i) {
    for (int j = 0; j < W; ++j) {
      const double ss = sigma[i] * sigma[j];
      // A variance of 4 and one of 9 with covariance 3 give 3 / (2 * 3) = 0.5. A zero sigma would
      // divide by zero, so its row and column, diagonal included, are set to 0.
      correlation[i * W + j] = ss > 0.0 ? covariance[i * W + j] / ss : 0.0;
    }
  }
  std::array<double, 6 * W> t{};  // T = S R
  for (int k = 0; k < 6; ++k) {
    for (int j = 0; j < W; ++j) {
      double sum = 0.0;
      for (int i = 0; i < W; ++i) sum += scaled[k * W + i] * correlation[i * W + j];
      t[k * W + j] = sum;
    }
  }
  for (int k = 0; k < 6; ++k) {
    for (int l = 0; l < 6; ++l) {
      double sum = 0.0;
      for (int j = 0; j < W; ++j) sum += t[k * W + j] * scaled[l * W + j];
      out.covariance[k * 6 + l] = sum;
    }
  }
  return out;
}

template <class S>
DenseTrajectory<S>::DenseTrajectory(std::vector<DenseStep<S>> steps, double t_first, double t_last,
                                    DenseSettings settings, std::shared_ptr<const kernels::GmTable> gm,
                                    const Covariance& covariance)
    : steps_(std::move(steps)),
      t_first_(t_first),
      t_last_(t_last),
      settings_(settings),
      gm_(std::move(gm)),
      covariance_(covariance) {
  // Sorted once here, so locate can hand the records to the step search in epoch order even when
  // the run went backwards in time.
  sort_dense_records_by_epoch(steps_);
}

template <class S>
std::optional<std::pair<const DenseStep<S>*, double>> DenseTrajectory<S>::locate(double t) const {
  if (steps_.empty()) return std::nullopt;
  const double lo = std::fmin(t_first_, t_last_), hi = std::fmax(t_first_, t_last_);
  // Written as a negated range test so that a NaN epoch fails it and yields no result. Epochs up
  // to kDenseEdgeDays outside the span still pass, which absorbs rounding at the ends.
  if (!(t >= lo - kDenseEdgeDays && t <= hi + kDenseEdgeDays)) return std::nullopt;
  const auto index = dense_step_index(steps_, t);
  if (!index) return std::nullopt;
  const DenseStep<S>& step = steps_[*index];
  // The pointer refers into steps_, so it must not outlive this trajectory. The second member is
  // the position within the step that the interpolators take.
  return std::pair{&step, dense_fraction(t, step.t_start(), step.dt())};
}

template <class S>
std::optional<JetStateRecord<S>> DenseTrajectory<S>::state_record_at(Frame frame, const coords::Origin& origin,
                                                                     double t) const {
  const auto hit = locate(t);
  if (!hit) return std::nullopt;
  const auto [step, s] = *hit;
  const Vec3<S> x = step->interpolate_a(s);
  const Vec3<S> v = step->interpolate_b(s);
  // The frame and origin are labels copied into the record; no rotation or shift is applied, so
  // the caller must pass those in which the steps were integrated.
  return JetStateRecord<S>{t, time::TimeScale::TDB, origin, {x[0], x[1], x[2], v[0], v[1], v[2]}, frame};
}

template <class S>
std::optional<CovarianceAndStm<S>> DenseTrajectory<S>::state_and_stm_at(Frame frame, const coords::Origin& origin,
                                                                        double t) const {
  const auto record = state_record_at(frame, origin, t);
  if (!record) return std::nullopt;
  const auto c = covariance_record_from_jets(*record, covariance_);
  return CovarianceAndStm<S>{c.covariance, c.stm};
}

template <class S>
std::optional<std::array<S, 6>> DenseTrajectory<S>::state_jets_at(Frame frame, const coords::Origin& origin,
                                                                  double t) const {
  const auto record = state_record_at(frame, origin, t);
  if (!record) return std::nullopt;
  std::array<S, 6> out;
  for (int k = 0; k < 6; ++k) out[k] = with_zero_value(record->state[k]);
  return out;
}

template <class S>
std::array<S, DenseTrajectory<S>::kVariables + 1> DenseTrajectory<S>::jets_from_partials() const {
  std::array<S, kVariables + 1> out{};
  for (int i = 0; i < kVariables; ++i) {
    // Row i of the stored matrix becomes the partials of jet i. The loop stops at kVariables, so
    // the extra last entry keeps its initial value.
    for (int j = 0; j < kVariables; ++j) out[i].coef[1 + j] = covariance_[i * kVariables + j];
  }
  return out;
}

// Gives the state at emission epoch t_e twice: once at fixed epoch, and once with the epoch moving
// by eta as the light time responds to the variables. The order matters: shift to the barycentre,
// rotate to ICRF, then linearise, because station is subtracted from a barycentric ICRF position.
template <class S>
std::optional<ApparentState<S>> DenseTrajectory<S>::apparent_state(Frame trajectory_frame, const coords::Origin& origin,
                                                                   const kernels::SPKSet& spk, double t_e,
                                                                   const std::array<double, 3>& station) const {
  const auto hit = locate(t_e);
  if (!hit) return std::nullopt;
  const auto [step, s] = *hit;

  // The state and (values only) the acceleration.
  Vec3<S> r = step->interpolate_a(s);
  Vec3<S> v = step->interpolate_b(s);
  const Vec3<S> a_jet = step->interpolate_c(s);
  std::array<double, 3> a{math::value_of(a_jet[0]), math::value_of(a_jet[1]), math::value_of(a_jet[2])};

  // Barycentric.
  if (const auto naif = step->origin()) {
    // A step with an origin is relative to that body. The body's state is requested in the
    // trajectory frame, so it must be added before the rotation to ICRF below.
    const auto body = spk_state_au(spk, *naif, 0, trajectory_frame, t_e);
    static const kernels::GmTable no_gm;
    const auto acc =
        coords::barycentric_body_acceleration(spk, gm_ ? *gm_ : no_gm, *naif, trajectory_frame, t_e);
    // The acceleration enters the second-order light-time terms, so a bodycentric value cannot
    // stand in for the barycentric one.
    if (!acc) {
      fault(text::fill("jet_state_and_rate_at_ssb: could not accelerate encounter body {} at MJD TDB {}: {}. The "
                       "step is bodycentric, so its rate is relative to that body and cannot be published as SSB "
                       "without it.",
                       text::integer(*naif), text::plain(t_e), acc.error().to_string()));
    }
    // The body's motion does not depend on the variables, so these sums move the values and leave
    // the partials as they were.
    for (int i = 0; i < 3; ++i) {
      r[i] = r[i] + body[i];
      v[i] = v[i] + body[i + 3];
      a[i] += (*acc)[i];
    }
  }

  // ICRF.
  if (trajectory_frame == Frame::EclipticJ2000) {
    rotate_ecliptic_to_icrf(r[1], r[2]);
    rotate_ecliptic_to_icrf(v[1], v[2]);
    rotate_ecliptic_to_icrf(a[1], a[2]);
  }

  // The light-time partials about the nominal geometry.
  std::array<double, 3> u, v_val;
  double d2 = 0.0;
  for (int i = 0; i < 3; ++i) {
    u[i] = math::value_of(r[i]) - station[i];
    v_val[i] = math::value_of(v[i]);
    d2 += u[i] * u[i];
  }
  // u becomes the unit vector from the station to the object. The distance d must not be zero,
  // since it divides here and in the second-order term.
  const double d = std::sqrt(d2);
  for (double& x : u) x /= d;
  // From c tau = |r(t_e) - station| with the reception epoch held fixed, a change eta of t_e
  // satisfies -c eta = u.dr + (u.v) eta. Hence the divisor c + u.v.
  const double b = kSpeedOfLightAuDay + u[0] * v_val[0] + u[1] * v_val[1] + u[2] * v_val[2];
  std::array<S, 3> dr, dv;
  for (int i = 0; i < 3; ++i) {
    dr[i] = r[i] - math::value_of(r[i]);
    dv[i] = v[i] - v_val[i];
  }
  // With c about 173.14 AU per day and the object at rest, a displacement of 0.017314 AU away from
  // the station gives eta1 = -0.0001 day: the light must leave earlier.
  const S eta1 = dot_plain_jet(u, dr) * (-1.0 / b);
  std::array<S, 3> w;
  // The first-order displacement including the motion during eta1; its part across u supplies the
  // curvature of the distance.
  for (int i = 0; i < 3; ++i) w[i] = dr[i] + eta1 * v_val[i];
  const double ua = u[0] * a[0] + u[1] * a[1] + u[2] * a[2];
  // Collects the second-order terms: acceleration over eta1, the velocity change over eta1 and the
  // curvature of the distance. All factors have zero value, so for first-order jets this adds
  // nothing.
  const S eta2 =
      ((eta1 * eta1) * (0.5 * ua) + eta1 * dot_plain_jet(u, dv) + norm_second_order_term(u, w, d)) * (-1.0 / b);
  const S eta = eta1 + eta2;
  const S half_eta2 = (eta * eta) * 0.5;
  ApparentState<S> out{{t_e, time::TimeScale::TDB, origin, {}, Frame::ICRF},
                       {t_e, time::TimeScale::TDB, origin, {}, Frame::ICRF},
                       eta};
  // eta has zero value, so shifted and fixed agree in their values and differ in their partials.
  for (int i = 0; i < 3; ++i) {
    out.shifted.state[i] = r[i] + eta * v[i] + half_eta2 * a[i];
    out.shifted.state[i + 3] = v[i] + eta * a[i];
    out.fixed.state[i] = r[i];
    out.fixed.state[i + 3] = v[i];
  }
  return out;
}

template <class S>
ObservationSample<S> DenseTrajectory<S>::observe(Frame trajectory_frame, Frame parameter_frame,
                                                 const coords::Origin& origin, const kernels::SPKSet& spk,
                                                 const ObservationRequest& request) const {
  const auto* optical = std::get_if<OpticalRequest>(&request);
  const auto* radar = std::get_if<RadarRequest>(&request);
  ObservationSample<S> out;
  out.radar_request = radar ? 1 : 0;

  // 1-2: the evaluation epoch and its step.
  double tau = 0.0;
  // No light-time iteration takes place here; the light time in the request fixes t_e and must
  // already belong to the nominal orbit.
  if (optical) {
    tau = optical->light_time;
    const auto tdb = optical->observer.epoch.to_tdb();
    // A failed time conversion becomes NaN, which carries into t_e and makes locate return
    // nothing, so the sample comes back without an observation.
    const double t_obs = tdb ? tdb->mjd : std::nan("");
    out.timing = {tau, t_obs, t_obs, 0.0};
    out.t_e = t_obs - tau;
  } else {
    tau = radar->light_time;
    out.timing = {radar->echo_1, tau, radar->echo_2, radar->t_rx};
    out.t_e = radar->t_rx - tau;
  }
  const double t_e = out.t_e;
  const std::array<double, 3> station =
      optical ? optical->observer.position
              : std::array<double, 3>{radar->receiver[0], radar->receiver[1], radar->receiver[2]};
  // 3-6: the barycentric ICRF state at t_e with its light-time partials.
  const auto apparent = apparent_state(trajectory_frame, origin, spk, t_e, station);
  // An epoch outside the trajectory returns the sample with its timing, t_e and request type
  // filled in and the remaining fields at their defaults.
  if (!apparent) return out;
  if (optical) coords::check_observer_state(optical->observer);
  const JetStateRecord<S>& shifted = apparent->shifted;
  const JetStateRecord<S>& fixed = apparent->fixed;
  const S& eta = apparent->eta;

  if (optical) {
    // 7: right ascension and declination of the shifted state; rates of the fixed one.
    const auto topo = coords::direction_to_ra_dec(coords::topocentric_from_aberrated(shifted, optical->observer));
    const auto rates = coords::direction_to_ra_dec(coords::topocentric_from_aberrated(fixed, optical->observer));
    out.kind = SampleKind::Optical;
    out.value_1 = topo.lon.value();
    out.value_2 = topo.lat.value();
    out.gradient_1 = with_zero_value(topo.lon);
    out.gradient_2 = with_zero_value(topo.lat);
    out.aux_1 = rates.vlon.value();
    out.aux_2 = rates.vlat.value();
  } else {
    // 8: the transmit epoch moves by xi with the bounce epoch: the up-leg light
    // time c (t_b - t_t) = |X(t_b) - P(t_t)| linearised about the nominal
    // geometry, with its second-order term; the transmitter follows its
    // second-order Taylor motion about the nominal transmit epoch.
    const auto& tx = radar->transmitter;
    std::array<double, 3> u_up;
    double d_up2 = 0.0;
    for (int i = 0; i < 3; ++i) {
      // The up-leg direction runs from the transmitter at its nominal transmit epoch to the bounce
      // point.
      u_up[i] = math::value_of(shifted.state[i]) - tx[i];
      d_up2 += u_up[i] * u_up[i];
    }
    const double d_up = std::sqrt(d_up2);
    for (double& x : u_up) x /= d_up;
    const double denominator = kSpeedOfLightAuDay - (u_up[0] * tx[3] + u_up[1] * tx[4] + u_up[2] * tx[5]);
    std::array<S, 3> dx;
    for (int i = 0; i < 3; ++i) dx[i] = shifted.state[i] - math::value_of(shifted.state[i]);
    // Solves c (eta - xi) = u_up.(dx - xi v_tx) for xi. dx comes from the shifted state, so it
    // already holds the object's motion over eta.
    const S xi1 = (eta * kSpeedOfLightAuDay - dot_plain_jet(u_up, dx)) * (1.0 / denominator);
    std::array<S, 3> w_up;
    for (int i = 0; i < 3; ++i) w_up[i] = dx[i] - xi1 * tx[i + 3];
    const S xi = xi1 - norm_second_order_term(u_up, w_up, d_up) * (1.0 / denominator);
    const S half_xi2 = (xi * xi) * 0.5;
    std::array<S, 6> transmitter, receiver;
    for (int i = 0; i < 3; ++i) {
      transmitter[i] = xi * tx[i + 3] + half_xi2 * radar->transmitter_acceleration[i] + tx[i];
      transmitter[i + 3] = xi * radar->transmitter_acceleration[i] + half_xi2 * radar->transmitter_jerk[i] + tx[i + 3];
      // The reception epoch is fixed, so the receiver enters as constants without partials.
      receiver[i] = S(radar->receiver[i]);
      receiver[i + 3] = S(radar->receiver[i + 3]);
    }
    const auto trip = coords::radar_round_trip(shifted.state, transmitter, receiver, radar->sun, radar->frequency);
    out.kind = SampleKind::Radar;
    out.value_1 = trip.delay.value();
    out.value_2 = trip.doppler.value();
    out.gradient_1 = with_zero_value(trip.delay);
    out.gradient_2 = with_zero_value(trip.doppler);
  }

  // 9: initial-state partials in the parameter frame.
  rotate_state_partials(out.gradient_1, trajectory_frame, parameter_frame);
  rotate_state_partials(out.gradient_2, trajectory_frame, parameter_frame);
  return out;
}

}  // namespace korvanis::integrators
