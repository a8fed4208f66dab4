#include "propagation/mc_run.h"

#include <algorithm>
#include <cmath>

namespace korvanis::propagation {

double monte_carlo_run_end(double t0, std::span<const double> requested) {
  double far = t0;
  double reach = -1.0;
  for (double t : requested) {
    const double gap = std::abs(t - t0);
    if (gap >= reach) {
      far = t;
      reach = gap;
    }
  }
  return far >= t0 ? far + 1.0 : far - 1.0;
}

std::vector<SampleCloseApproach> sample_close_approaches(std::span<const integrators::PropagationEvent<double>> events,
                                                         const std::optional<std::vector<coords::Origin>>& filter) {
  std::vector<SampleCloseApproach> out;
  for (const auto& event : events) {
    const auto* ca = events::detection_of<events::DetectedCloseApproach<double>>(event);
    if (!ca) continue;
    if (filter && std::find(filter->begin(), filter->end(), ca->body) == filter->end()) continue;
    // A sample that went below the surface counts by the conic through its entry,
    // not by how deep the point mass let it fall.
    out.push_back(SampleCloseApproach{ca->impact_radius, ca->body,
                                      ca->entry ? ca->entry->periapsis_au : ca->distance_au, ca->t_ca});
  }
  return out;
}

}  // namespace korvanis::propagation
