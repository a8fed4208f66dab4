// Propagation of a determination's orbit over an interval with the
// determination's own force model, and the covariance gate read from it.
//
// `propagate_for_od` turns the configuration and an already built force
// model into one request of the propagation front end (FirstOrder, no
// diagnostics, close approaches detected, encounter cadence 1/288 day) with
// the two ends of the interval as its target epochs, and keeps only what its
// callers read: the records and the state rows. A failure reaches the caller
// as the propagation error's text, which the caller classifies.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "forces/system.h"
#include "integrators/propagation_record.h"
#include "kernels/ephemeris_data.h"
#include "od/config.h"
#include "od/helpers.h"
#include "orbits/orbits.h"
#include "propagation/epoch_output.h"

namespace korvanis::od {

struct ODPropagation {
  std::vector<integrators::PropagationRecord> records;  // sorted by epoch
  std::vector<propagation::EpochState> states;          // in the result's order
};

// `orbit` from `first` to `last` (MJD TDB) on `system`; the request takes the
// tier, frame and divisor of `system`, so that it always matches it, and the
// excluded perturbers and tolerance of `config`. Never builds a force model.
std::expected<ODPropagation, std::string> propagate_for_od(const orbits::Orbits& orbit,
                                                           const forces::BuiltSystemCore& system,
                                                           const ODConfig& config, double first, double last);

// The same as one task of the process-wide pool, which holds its own
// reference to `system` and releases it when done.
std::expected<ODPropagation, std::string> propagate_over_arc(const orbits::Orbits& orbit, double first, double last,
                                                             const ODConfig& config,
                                                             std::shared_ptr<const forces::BuiltSystemCore> system);

// Propagation's refusal of an orbit whose state at its epoch (row 0, any
// representation) lies below the surface of a body of `system` that `config`
// does not exclude, with its text; none when it lies outside every body or
// cannot be placed (the fit then says why). A fit from such a state steps
// through the body's interior for seconds before it fails.
std::optional<std::string> start_inside_body(const orbits::Orbits& orbit, const forces::BuiltSystemCore& system,
                                             const kernels::EphemerisData& data, const ODConfig& config);

// The records as the covariance gate reads them: kind, orbit id and epoch,
// in record order.
std::vector<GateRecord> gate_event_epochs(std::span<const integrators::PropagationRecord> records);

// The covariance gate on a propagation's records, which it releases.
std::optional<double> covariance_gate_on_result(std::string_view orbit_id, std::span<const double> epochs_tdb,
                                                ODPropagation result);

}  // namespace korvanis::od
