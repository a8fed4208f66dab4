// Monte Carlo encounter statistics: how close each sample came to the bodies
// the nominal orbit approached, and the fraction that hit them.
//
// Each nominal close approach (a periapsis record of the nominal run) is one
// reference. A sample's close approach to a body is credited to the nominal
// approach of that body nearest to it in time (the earlier one on a tie), so a
// sample that meets the Earth twice feeds both encounters and not one merged
// minimum; per reference a sample contributes its smallest distance once.
//
// The impact probability is hits / (samples whose run succeeded): a sample
// that passes far from the body, and so detects no close approach, is evidence
// against an impact and counts in the divisor. Samples whose run failed are not
// in the divisor; their number is reported beside the estimate. Distances
// (mean, population spread) cover the samples that approached.
//
// A path that went below the body's surface (nominal or sample) counts by the
// periapsis of the relative two-body conic through its surface entry, and the
// nominal one is reported at that entry: its epoch and speed there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coords/origin.h"
#include "events/records.h"
#include "integrators/propagation_record.h"

namespace korvanis::propagation {

// One close approach that a sample's run detected.
struct SampleCloseApproach {
  std::optional<double> radius_au;  // the body's impact radius
  coords::Origin body = coords::Origin::Sun;
  double distance_au = 0.0;  // the conic periapsis through the surface entry, for a hit
  double t_ca = 0.0;         // MJD TDB
  bool operator==(const SampleCloseApproach&) const = default;
};

// What one sample's run gave: its close approaches in detection order, or a
// failure (and then no approaches); and its states at the requested epochs
// (forward list, then backward list), absent where the run did not get to.
// The states are emptied once they have been folded into the moments.
struct SampleRunOutcome {
  bool succeeded = false;  // the run toward the far epoch, which gives the approaches
  std::vector<SampleCloseApproach> approaches;
  std::vector<std::optional<std::array<double, 6>>> states;
  bool complete = false;  // every requested epoch reached
};

// The reference nominal approach of each sample close approach, or none when
// the nominal orbit never approached that body. Indexes `nominal`.
std::optional<std::size_t> nearest_nominal_approach(std::span<const integrators::PeriapsisRecord> nominal,
                                                    const SampleCloseApproach& approach);

// One PossibleImpact per nominal approach that has an impact radius and at
// least one contributing sample, in nominal order. `ip_mc` and `ip_linear` are
// hits / succeeded, `mc_n_samples` all drawn samples, `mc_n_failed` the failed
// ones.
std::vector<events::PossibleImpact> monte_carlo_encounter_statistics(
    std::span<const integrators::PeriapsisRecord> nominal, std::span<const SampleRunOutcome> samples,
    const std::string& orbit_id, const std::optional<std::string>& object_id);

}  // namespace korvanis::propagation
