// The error of an orbit's run when the integrator gives up, and the reading of
// the one force-model failure that has a typed error of its own: the two-body
// back-propagation to t - DT that did not converge (its text is written by
// forces::format_kepler_dt_backprop_nonconvergence).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "integrators/driver_error.h"
#include "propagation/errors.h"

namespace korvanis::propagation {

struct KeplerDtNonConvergence {
  double dt_days = 0.0;
  double residual = 0.0;
  std::uint32_t iterations = 0;
};

// The bracketed head "kepler-dt-backprop-nonconvergence[k=v;k=v;k=v]" read
// back: the keys dt_days, residual and iterations in any order, each present
// (the last occurrence decides), no other key; whatever follows "]" is
// ignored. None when the text is not such a head.
std::optional<KeplerDtNonConvergence> parse_kepler_dt_backprop_nonconvergence(std::string_view text);

// A force-model failure met on the way to a requested output epoch, with that
// epoch named after its text: the failure itself names only the epoch the
// integrator had reached (the edge of the kernels' coverage, say). Other
// failures are returned unchanged.
integrators::DriverError toward_requested_epoch(integrators::DriverError error, double requested_mjd_tdb);

// KeplerDtBackprop when the failure is a force-model text with that head,
// else Integration holding the integrator's error unchanged.
PropagationError propagation_error_from_integration(const std::string& orbit_id, integrators::DriverError error);

}  // namespace korvanis::propagation
