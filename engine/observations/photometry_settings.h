// The photometry block of an orbit-determination configuration: how the
// magnitudes of an object are fitted after its astrometric fit. A configuration
// without the block runs no photometric pass. The fit checks the values
// (fit/photometry.h); the C configuration conversion fills 0.2, 30 and 1.5 for
// a `sigma_lightcurve` <= 0, `max_irls_iterations` 0 and `huber_k` <= 0.
#pragma once

#include <cstdint>

namespace korvanis::observations {

// Which model the fit tries: the ladder of data-richness gates, or one model.
enum class PhotometryModelChoice : std::uint8_t { Ladder = 0, HOnly = 1, HG = 2, HG12 = 3, HG1G2 = 4 };

struct PhotometrySettings {
  double sigma_lightcurve = 0.2;  // mag, systematic scatter added to every row and to Var(H)
  std::uint64_t max_irls_iterations = 30;
  double huber_k = 1.5;  // Huber threshold, in sigmas
  PhotometryModelChoice model = PhotometryModelChoice::Ladder;
  bool include_rejected = false;  // also fit magnitudes of observations the astrometric fit rejected

  bool operator==(const PhotometrySettings&) const = default;
};

}  // namespace korvanis::observations
