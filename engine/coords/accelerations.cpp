/*
 * Sums the point-mass pull of the listed bodies on one body, together with its time derivative,
 * and for a station adds the terms of the Earth's rotation. Both routes meet in perturbed_body: a
 * body arrives with its own kernel state, a station with the Earth's state turned into AU. For a
 * station the checks come first, then the Earth's terms, and the orientation last, because only a
 * non-zero offset from the geocentre needs it. The first failure ends the sum and is returned as a
 * value; no partial acceleration gets out.
 */
#include "coords/accelerations.h"

#include <cmath>

#include "coords/orientation.h"
#include "coords/origin_shift.h"
#include "math/jet_vec3.h"
#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::coords {

namespace {

using Vec3 = std::array<double, 3>;

// Barycentric state of a body in AU, AU/day, rotated into `frame`. The frame is
// checked only after the kernel answered, so a missing body reports the kernel.
std::expected<State6, RecenterError> recentred_state(const kernels::SPKSet& spk, std::int32_t body, Frame frame,
                                                     double mjd_tdb) {
  // Centre 0 is the solar system barycentre, so the difference of two such states is free of any
  // common origin.
  auto km = spk.state(body, 0, mjd_tdb);
  if (!km) return std::unexpected(RecenterError{RecenterError::Spk{std::move(km.error())}});
  const State6 au = km_to_au(*km);
  switch (frame) {
    case Frame::ICRF:
      return au;
    case Frame::EclipticJ2000:
      return ecliptic_from_icrf(au);
    default:
      return std::unexpected(RecenterError{RecenterError::UnsupportedFrame{frame}});
  }
}

// The perturbers' terms on a body whose barycentric state `own` (AU, AU/day,
// in `frame`) is at hand.
std::expected<AccelerationJerk, BodyAccelerationError> perturbed_body(const kernels::SPKSet& spk,
                                                                     const PerturberGms& gms, std::int32_t body,
                                                                     Frame frame, double mjd_tdb, const State6& own) {
  using E = BodyAccelerationError;
  const std::int32_t self = canonical_body_id(body);
  // An empty table is reported before any perturber is read from the kernel. The error names the
  // first perturber that is not the body itself: 1 for body 10, and 10 for any other body.
  if (gms.table_empty) {
    return std::unexpected(E{E::MissingPerturberGm{body, self == kPerturberIds[0] ? kPerturberIds[1] : kPerturberIds[0]}});
  }

  Vec3 a{}, j{};
  for (std::size_t n = 0; n < kPerturberIds.size(); ++n) {
    const std::int32_t p = kPerturberIds[n];
    // Both ids are compared in canonical form: body 199 has self = 1, so perturber 1 is skipped.
    // Without this Mercury would meet itself at almost zero distance. The skip comes before the GM
    // test, so a body's own GM may be absent.
    if (canonical_body_id(p) == self) continue;
    const std::optional<double>& mu = gms.gm[n];
    if (!mu) return std::unexpected(E{E::MissingPerturberGm{body, p}});
    const auto other = recentred_state(spk, p, frame, mjd_tdb);
    if (!other) return std::unexpected(E{E::Recenter{other.error()}});

    Vec3 d, w;
    for (int i = 0; i < 3; ++i) {
      // The difference points from the body to the perturber, so a positive GM pulls along +d.
      // Swapping the operands would turn the attraction into repulsion.
      d[i] = (*other)[i] - own[i];
      w[i] = (*other)[i + 3] - own[i + 3];
    }
    const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double r = std::sqrt(r2);
    // A NaN separation is let through: it cannot be judged, and poisons the sum visibly.
    if (r < kPerturberFloorAu) return std::unexpected(E{E::PerturberTooClose{r, body, p}});
    const double inv_r3 = 1.0 / (r * r2);
    const double s = *mu * inv_r3;
    // The time derivative of mu d / r^3 is mu / r^3 (w - k d), with k = 3 (d.w) / r^2. For mu = 8,
    // d = (2, 0, 0), w = (1, 0, 0): r2 = 4, inv_r3 = 1/8, s = 1 and k = 1.5, which gives a = 2 and
    // j = 1 - 1.5 * 2 = -2 along x.
    const double k = 3.0 * (d[0] * w[0] + d[1] * w[1] + d[2] * w[2]) / r2;
    for (int i = 0; i < 3; ++i) {
      // The factors are multiplied in another order than in s * d[i], so substituting that product
      // can change the last bits of the sum.
      a[i] += *mu * d[i] * inv_r3;
      j[i] += s * (w[i] - k * d[i]);
    }
  }
  return AccelerationJerk{a[0], a[1], a[2], j[0], j[1], j[2]};
}

// A station on the Earth from the Earth's barycentric state (km, km/s) and,
// unless null, its angular velocity (rad/s, ICRF) at the station's epoch; the
// orientation is read when needed and not given.
std::expected<AccelerationJerk, ObserverError> station_on_earth(const ObserverState& observer,
                                                                const kernels::State& earth, const Vector3* spin_read,
                                                                const kernels::EphemerisData& data,
                                                                const PerturberGms& gms) {
  using O = ObserverError;
  const double m = observer.epoch.mjd_tdb();
  // On the planetary kernels the Earth's recentred state is the same sum of
  // 399 about 3 and 3 about 0 that earth_ssb_state makes.
  const auto earth_terms = perturbed_body(data.spk(), gms, 399, Frame::ICRF, m, km_to_au(earth));
  // The typed error is reduced to its text here: a missing GM, a kernel failure and a perturber
  // that is too close all reach the caller as SpkTranslation.
  if (!earth_terms) return std::unexpected(O{O::SpkTranslation{earth_terms.error().to_string()}});

  Vec3 rho;
  // The Earth's state is still in km and is divided down to AU, so rho is the station's offset
  // from the geocentre in AU, along ICRF axes.
  for (int i = 0; i < 3; ++i) rho[i] = observer.position[i] - earth[i] / kAuKm;
  // The geocentre rides on the Earth alone and needs no orientation.
  if (rho[0] == 0.0 && rho[1] == 0.0 && rho[2] == 0.0) return *earth_terms;

  Vector3 w;
  if (spin_read != nullptr) {
    w = *spin_read;
  } else {
    // The missing kernel is reported here, before earth_orientation_at is called. A caller that
    // passes a spin never gets this far and can do without the kernel.
    if (data.bpc() == nullptr) return std::unexpected(O{O::NoBPC{}});
    const auto orientation = earth_orientation_at(data.bpc(), observer.epoch);
    if (!orientation) return std::unexpected(orientation.error());
    w = orientation->w;
  }
  Vec3 spin;
  // From rad/s to rad/day, so that the products below come out in AU/day^2 and AU/day^3 and can be
  // added to the Earth's terms. The Earth's 7.292e-5 rad/s becomes about 6.30 rad/day.
  for (int i = 0; i < 3; ++i) spin[i] = w[i] * kDaySeconds;

  // Rigid rotation at a constant rate: velocity W x rho, acceleration W x (W x rho), jerk once more.
  const Vec3 c = math::jet_vec3_cross(spin, rho);
  const Vec3 d = math::jet_vec3_cross(spin, c);
  const Vec3 f = math::jet_vec3_cross(spin, d);
  AccelerationJerk out = *earth_terms;
  for (int i = 0; i < 3; ++i) {
    out[i] += d[i];
    out[i + 3] += f[i];
  }
  return out;
}

// What every station must be: carried by the Earth, barycentric ICRF.
std::expected<void, ObserverError> check_ground_station(const ObserverState& observer) {
  using O = ObserverError;
  // A space telescope is in free fall, not carried by the Earth.
  if (space_observatory(observer.code) != nullptr) return std::unexpected(O{O::SpaceTelescopeAcceleration{observer.code}});
  // station_on_earth subtracts the Earth's barycentric ICRF position from the observer's, so with
  // another frame or origin rho would not be an offset from the geocentre. The code test above
  // runs first, so a space telescope is reported as such whatever its frame.
  if (observer.frame != Frame::ICRF || observer.origin != Origin::SolarSystemBarycenter) {
    return std::unexpected(O{O::SpkTranslation{text::fill("ground_station_acceleration requires an ICRF/SSB observer, got {}/{}",
                                                          fmt_frame_debug(observer.frame),
                                                          fmt_origin_debug(observer.origin))}});
  }
  return {};
}

}  // namespace

PerturberGms perturber_gms(const kernels::GmTable& gm) {
  PerturberGms out;
  out.table_empty = gm.entries().empty();
  // Slot k belongs to kPerturberIds[k], the pairing that perturbed_body relies on. An absent GM is
  // no error here; it becomes one when a sum needs it.
  for (std::size_t k = 0; k < kPerturberIds.size(); ++k) out.gm[k] = gm.get(kPerturberIds[k]);
  return out;
}

std::string RecenterError::to_string() const { return fmt_recenter_error(*this); }
std::string BodyAccelerationError::to_string() const { return fmt_body_acceleration_error(*this); }

std::string fmt_recenter_error(const RecenterError& error) {
  // The visitor needs a lambda for each alternative of `kind`; adding an alternative without one
  // does not compile.
  return std::visit(
      Overloaded{
          [](const RecenterError::Spk& e) { return e.error.to_string(); },
          [](const RecenterError::UnsupportedFrame& e) {
            return text::fill(
                "frame {} is not supported for body re-centering — only ICRF and EclipticJ2000 have an implemented "
                "rotation; ITRF93/Galactic would need a non-constant transform",
                fmt_frame_debug(e.frame));
          },
      },
      error.kind);
}

std::string fmt_body_acceleration_error(const BodyAccelerationError& error) {
  return std::visit(
      Overloaded{
          [](const BodyAccelerationError::Recenter& e) { return fmt_recenter_error(e.error); },
          [](const BodyAccelerationError::MissingPerturberGm& e) {
            // The perturber's id fills the first and the last placeholder, the body's the middle
            // one: perturber 10 gives "perturber 10" and "BODY10_GM".
            return text::fill(
                "no GM for perturber {} while computing the barycentric acceleration of body {} — the loaded "
                "gravitational-parameter set does not cover the DE major bodies (expected a gm_de440.tpc-equivalent "
                "carrying BODY{}_GM)",
                text::integer(e.perturber), text::integer(e.body), text::integer(e.perturber));
          },
          [](const BodyAccelerationError::PerturberTooClose& e) {
            return text::fill(
                "perturber {} sits {} AU from body {}, below the {} AU floor — the two ids name the same point, so "
                "the body would perturb itself. Add the pair to `canonical_body_id` so the self-exclusion recognizes "
                "them as one body",
                text::integer(e.perturber), text::sci(e.separation, 3), text::integer(e.body),
                text::sci(kPerturberFloorAu, 0));
          },
      },
      error.kind);
}

std::expected<AccelerationJerk, BodyAccelerationError> barycentric_body_acceleration(const kernels::SPKSet& spk,
                                                                                    const kernels::GmTable& gm,
                                                                                    std::int32_t body, Frame frame,
                                                                                    double mjd_tdb) {
  // The body's own state is read before the GMs, so an unknown body or an unsupported frame is
  // reported ahead of a missing GM.
  const auto own = recentred_state(spk, body, frame, mjd_tdb);
  if (!own) return std::unexpected(BodyAccelerationError{BodyAccelerationError::Recenter{own.error()}});
  return perturbed_body(spk, perturber_gms(gm), body, frame, mjd_tdb, *own);
}

std::expected<AccelerationJerk, ObserverError> ground_station_acceleration(const ObserverState& observer,
                                                                          const kernels::EphemerisData& data) {
  if (auto ok = check_ground_station(observer); !ok) return std::unexpected(std::move(ok.error()));
  const auto earth = earth_ssb_state(data.spk(), observer.epoch.mjd_tdb());
  if (!earth) return std::unexpected(earth.error());
  // The null spin makes station_on_earth read the orientation itself, and only for a station away
  // from the geocentre.
  return station_on_earth(observer, *earth, nullptr, data, perturber_gms(data.gm()));
}

std::expected<AccelerationJerk, ObserverError> ground_station_acceleration(const EarthPlacement& placed,
                                                                          const kernels::EphemerisData& data) {
  return ground_station_acceleration(placed, data, perturber_gms(data.gm()));
}

std::expected<AccelerationJerk, ObserverError> ground_station_acceleration(const EarthPlacement& placed,
                                                                          const kernels::EphemerisData& data,
                                                                          const PerturberGms& gms) {
  if (auto ok = check_ground_station(placed.state); !ok) return std::unexpected(std::move(ok.error()));
  // Without a stored Earth state the plain overload reads it again, along with the GMs from
  // `data`. `gms` must therefore come from the same table, or the two paths would give different
  // results.
  if (!placed.earth) return ground_station_acceleration(placed.state, data);
  // The pointer refers into `placed`, which outlives the call. A placement that has the Earth's
  // state but no spin passes null, and the orientation is read if needed.
  return station_on_earth(placed.state, *placed.earth, placed.spin ? &*placed.spin : nullptr, data, gms);
}

}  // namespace korvanis::coords
