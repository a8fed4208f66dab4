// The photometry block of a determination's configuration: which phase-curve
// model the photometric pass fits and how (Huber-weighted iteratively
// reweighted least squares). Absent from ODConfig means no photometric pass.
#pragma once

#include <cstdint>

namespace korvanis::observations {

struct PhotometrySettings {
  double sigma_lightcurve = 0.2;          // magnitudes, finite and >= 0
  std::uint64_t max_irls_iterations = 30;  // >= 1
  double huber_k = 1.5;                   // sigmas, > 0
  std::uint8_t model = 0;                 // 0 ladder, 1 H only, 2 HG, 3 HG12, 4 HG1G2
  bool include_rejected = false;

  bool operator==(const PhotometrySettings&) const = default;
};

}  // namespace korvanis::observations
