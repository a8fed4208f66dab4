/*
 * Samples a propagated trajectory, reads body states from the kernels and joins the two, adding
 * the central body's barycentric state to a sample taken about that body. An epoch without a state
 * is an ordinary empty result, while a failed body lookup goes to fault.
 */
#include "coords/body_state.h"

#include <algorithm>
#include <string>

#include "coords/accelerations.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::coords {

std::optional<DenseSample> dense_state_at(const DenseTrajectory& trajectory, double mjd_tdb) {
  const auto span = trajectory.span();
  if (!span) return std::nullopt;
  // A backward run may have the span (60100, 60000), which gives lo = 60000 and hi = 60100.
  const double lo = std::min(span->first, span->second);
  const double hi = std::max(span->first, span->second);
  // The test is negated as a whole because a NaN fails both comparisons and so ends up outside.
  if (!(mjd_tdb >= lo - kDenseEdgeTolerance && mjd_tdb <= hi + kDenseEdgeTolerance)) return std::nullopt;
  return trajectory.sample(mjd_tdb);
}

State6 body_state(const kernels::SPKSet& spk, std::int32_t target, std::int32_t center, Frame frame,
                  double mjd_tdb) {
  const auto fail = [&](const std::string& why) {
    fault(text::fill("body_state: could not place body {} relative to {} at MJD TDB {}: {}", text::integer(target),
                     text::integer(center), text::plain(mjd_tdb), why));
  };
  if (frame != Frame::ICRF && frame != Frame::EclipticJ2000) {
    fail(fmt_recenter_error(RecenterError{RecenterError::UnsupportedFrame{frame}}));
  }
  const auto km = spk.state(target, center, mjd_tdb);
  // The dereference below relies on `fail` not returning.
  if (!km) fail(km.error().to_string());
  const State6 icrf = km_to_au(*km);
  return frame == Frame::ICRF ? icrf : ecliptic_from_icrf(icrf);
}

std::optional<State6> body_state_checked(const DenseTrajectory& trajectory, const kernels::SPKSet& spk, Frame frame,
                                         double mjd_tdb) {
  const auto r = dense_state_at(trajectory, mjd_tdb);
  if (!r) return std::nullopt;
  if (!r->center) return r->state;
  // An observatory centre has no NAIF id: `naif_id` faults with its own text.
  const State6 b = body_state(spk, r->center->naif_id(), 0, frame, mjd_tdb);
  State6 out;
  // The sum needs both states in the same frame and in AU and AU/day.
  for (int i = 0; i < 6; ++i) out[i] = r->state[i] + b[i];
  return out;
}

}  // namespace korvanis::coords
