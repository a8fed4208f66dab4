// The per-epoch output records of an orbit's propagation, as far as the
// integrators fill them after a run: the capture records, which receive the
// standard deviation of the Jacobi constant (jacobi.h). The propagation code
// above adds its own kinds of record to the variant; this module owns the type
// so that it never has to include that code.
#pragma once

#include <optional>
#include <variant>

#include "coords/origin.h"
#include "time/epoch.h"

namespace korvanis::integrators {

// The object entered (start) or left (end) a body's capture region at `epoch`.
struct CaptureStartRecord {
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  std::optional<double> jacobi_constant_sigma;  // none until a covariance is mapped

  bool operator==(const CaptureStartRecord&) const = default;
};

struct CaptureEndRecord {
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  std::optional<double> jacobi_constant_sigma;

  bool operator==(const CaptureEndRecord&) const = default;
};

using PropagationRecord = std::variant<CaptureStartRecord, CaptureEndRecord>;

}  // namespace korvanis::integrators
