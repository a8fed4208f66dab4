// Moving states between origins: the translation between two origins from the
// SPK kernels, the GM of a central body, and the state of one origin seen from
// another in a requested frame.
//
// Every coordinate transform carries a `TransformCache` for the length of one
// call, so that a batch of states at one epoch or about one origin evaluates
// each SPK chain and each GM sum once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "coords/frame.h"
#include "coords/origin.h"
#include "coords/transform_error.h"
#include "kernels/gm_table.h"
#include "kernels/spk.h"
#include "time/epoch.h"

namespace korvanis::coords {

// Position (AU) then velocity (AU/day), or km and km/s where stated.
using State6 = std::array<double, 6>;

// km, km/s -> AU, AU/day in the one order every consumer uses: positions
// divided by the AU, velocities divided by the AU and then multiplied by the day.
inline constexpr double kAuKm = 149597870.7;
inline constexpr double kDaySeconds = 86400.0;
State6 km_to_au(const State6& km);
// ICRF -> EclipticJ2000 of position and velocity with the stored obliquity constants.
State6 ecliptic_from_icrf(const State6& icrf);
// EclipticJ2000 -> ICRF: the transpose of the same rotation.
State6 icrf_from_ecliptic(const State6& ecliptic);

// The per-call memo of coordinate transforms. It borrows the GM table and the
// kernel set and owns nothing; it belongs to one thread for one call. The
// memos are rings of four slots: the four most recent distinct misses are kept,
// the oldest is overwritten, and a hit does not reorder them.
struct TransformCache {
  struct GmSlot {
    std::optional<Origin> origin;  // none: empty slot
    double gm = 0.0;
  };
  struct TranslationSlot {
    std::optional<Origin> from;  // none: empty slot
    Origin to = Origin::SolarSystemBarycenter;
    double epoch = 0.0;  // MJD TDB, matched by bit pattern
    State6 offset{};
  };

  // `spk` may be null when the caller expects no origin change.
  explicit TransformCache(const kernels::GmTable& gm_table, const kernels::SPKSet* spk = nullptr)
      : gm_table(gm_table), spk(spk) {}

  std::array<GmSlot, 4> gm_slots{};
  std::array<TranslationSlot, 4> translation_slots{};
  const kernels::GmTable& gm_table;
  const kernels::SPKSet* spk;
  unsigned gm_next = 0;           // slot the next new GM overwrites
  unsigned translation_next = 0;  // slot the next new translation overwrites
};

// State of `from` relative to `to` at an MJD TDB, in AU and AU/day in the
// kernels' frame (ICRF). Answers from the memo when it can, even without a
// kernel set; otherwise evaluates both SSB chains and remembers the result.
// Observatory origins are refused: they have no chain of their own.
std::expected<State6, TransformError> origin_offset_cached(TransformCache& cache, const Origin& from,
                                                           const Origin& to, double epoch);

// State of an origin relative to the SSB in km and km/s, as the sum of its
// fixed chain of (target, center) pairs; only those pairs are looked up, never
// their reverses or other routes. Observatory origins are refused.
std::expected<State6, TranslationError> spk_state_between(const Origin& origin, const kernels::SPKSet& spk,
                                                          double epoch);

// GM of an origin in AU^3/day^2, remembered in the cache. The SSB's GM, unless
// the table holds id 0, is the sum of the Sun's, the planets' and the Moon's.
std::expected<double, TransformError> origin_gm(TransformCache& cache, const Origin& origin);

// The state of one origin seen from another, as `transform_state_origin` answers it.
struct BodyState {
  time::Epoch t;  // the requested epoch, time scale unchanged
  Origin origin;  // the center
  State6 state;   // AU, AU/day in `frame`
  Frame frame;
};

// Refuses observatory origins (which have no NAIF id) and ITRF93 (which needs
// Earth orientation), in that order; Galactic passes.
std::expected<void, BodyStateError> check_origin_naif_ids(const Origin& target, const Origin& center, Frame frame);

// State of `target` relative to `center` at `t`, straight from the kernels
// (direct pair, reversed pair or through the barycentre), rotated into `frame`.
// Nothing is remembered between calls.
std::expected<BodyState, BodyStateError> transform_state_origin(const kernels::SPKSet& spk, const Origin& target,
                                                                const Origin& center, time::Epoch t, Frame frame);

}  // namespace korvanis::coords
