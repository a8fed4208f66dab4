// What a determination checks and derives from its inputs before any fit: the
// reported uncertainties that become weights, the verdict of an observer that
// could not be built, and the catalogue letter of a reference star catalogue.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "coords/observer.h"
#include "coords/observer_error.h"
#include "fit/errors.h"
#include "fit/rejection.h"
#include "observations/records.h"
#include "od/failure.h"

namespace korvanis::od {

// Scans the optical records in order. A record that reports both rmsRA and
// rmsDec must have each finite and strictly positive (RA first), and a
// reported rmsCorr beside them must be finite and strictly inside (−1, 1):
// anything else would reach a weight matrix that is not positive definite.
// The first offender gives `InvalidObservationUncertainty` with its row and
// first present identifier (permID, provID, trkSub, obsID, obsSubID, trkID).
std::optional<fit::DetermineError> check_reported_sigmas(std::span<const observations::OpticalObservation> records);

// The same for the rms of radar measurements (each finite and strictly positive).
std::optional<fit::DetermineError> check_radar_sigmas(std::span<const observations::RadarObservation> records);

// An observer failure either stops the object (no Earth-orientation kernels,
// or kernels that do not cover the epochs) or sets one observation aside with
// a verdict.
std::variant<fit::RejectionReason, OdFailure> classify_observer_error(coords::ObserverError error);

// The observer of one working observation, or the verdict that sets the
// observation aside, or the failure that stops the object.
std::variant<coords::ObserverState, fit::RejectionReason, OdFailure> equip_observer(const coords::Observer& observer,
                                                                                    const time::Epoch& epoch,
                                                                                    const kernels::EphemerisData& data);

// The MPC letter of an ADES star-catalogue name (exact, case-sensitive), or −1.
int mpc_catalogue_code(std::string_view name);

}  // namespace korvanis::od
