// The Earth-bound test of an automatically chosen origin, the covariance gate
// that picks the delivery epoch, and the small helpers the determination core
// hands work to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "coords/coordinate.h"
#include "coords/transform_error.h"
#include "fit/errors.h"
#include "kernels/gm_table.h"
#include "kernels/spk.h"
#include "observations/records.h"
#include "od/failure.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// True when row 0 of `orbit` is held by the Earth: within three Hill-type
// radii 3·d_ES·cbrt(GM_E / 3GM_S) of it and bound to it (GM_E/r > v²/2,
// strict). A row in any representation is first expressed in Cartesian
// elements, and the Earth and Sun states are taken in the row's own frame.
// Every failure answers false. A table without rows is an internal fault.
bool is_earth_bound(const orbits::Orbits& orbit, const kernels::SPKSet& spk, const kernels::GmTable& gm_table);

// The state and covariance of the stalled fit of a `NotConverged` error; none
// for any other error.
std::optional<std::pair<coords::CartesianCoordinates<double>, std::array<double, 36>>> stalled_state_of(
    const fit::DetermineError& error);

// The per-object failure of an origin shift that could not be made: a
// differential-correction failure holding the classified text.
OdFailure origin_failure_as_od_failure(const coords::BodyStateError& error);

// Index walks of the arc selection: from `*cursor` up to `end`, skipping the
// indices in `skip`, the next index whose epoch is strictly later (after) or
// strictly earlier (before) than `bound`; the cursor moves past every index
// examined. An index beyond `epochs_tdb` is an internal fault.
std::optional<std::size_t> next_index_after(std::size_t* cursor, std::size_t end, std::span<const double> epochs_tdb,
                                            const std::unordered_set<std::size_t>& skip, double bound);
std::optional<std::size_t> next_index_before(std::size_t* cursor, std::size_t end, std::span<const double> epochs_tdb,
                                             const std::unordered_set<std::size_t>& skip, double bound);

// Earliest and latest of the finite epochs; both NaN without one.
std::pair<double, double> finite_epoch_bounds(std::span<const double> epochs);

// Epochs of the observations in MJD TDB, in input order.
std::vector<double> observation_epochs_tdb(std::span<const observations::WorkingObservation> observations);

// "{:.2}" of the value, or "n/a".
std::string optional_real_text(std::optional<double> value);

// A record of the propagation over the observation arc as the covariance gate
// reads it.
struct GateRecord {
  enum class Kind : std::uint8_t {
    PeriapsisPassage,
    CloseApproachStart,
    CloseApproachEnd,
    NonlinearityThreshold,
    SensitivityThreshold,
    LyapunovThreshold,
    Other,
  };
  Kind kind = Kind::Other;
  std::string orbit_id;
  time::Epoch epoch;
};

// Splits the observation span at the epochs of this orbit's periapsis
// passages, close-approach starts and ends and nonlinearity crossings strictly
// inside it, and returns the middle of the observations of the piece holding
// the most of them (ties keep the earlier piece). None without a finite epoch.
std::optional<double> covariance_gate(std::span<const GateRecord> records, std::string_view orbit_id,
                                      std::span<const double> epochs_tdb);

}  // namespace korvanis::od
