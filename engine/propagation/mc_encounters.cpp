/*
 * Turns the close approaches of many sample runs into one impact record per nominal approach. Each
 * sample approach is first matched to a nominal one, each sample is then reduced to its closest
 * approach per match, and only then are distances and hits added up. That order keeps a sample
 * from counting twice for one reference, so hits never exceed succeeded runs. The final pass turns
 * these sums into mean, spread and probability.
 */
#include "propagation/mc_encounters.h"

#include <cmath>

#include "propagation/records.h"

namespace korvanis::propagation {

std::optional<std::size_t> nearest_nominal_approach(std::span<const integrators::PeriapsisRecord> nominal,
                                                    const SampleCloseApproach& approach) {
  const std::int32_t id = approach.body.naif_id();
  std::optional<std::size_t> best;
  // Means nothing until best is set, which is why the test below checks best first.
  double best_gap = 0.0;
  for (std::size_t i = 0; i < nominal.size(); ++i) {
    if (nominal[i].body.naif_id() != id) continue;
    const double gap = std::abs(nominal[i].epoch.mjd_tdb() - approach.t_ca);
    // The strict comparison keeps the lower index on equal gaps: nominal epochs 100 and 110 with
    // t_ca 105 give index 0.
    if (!best || gap < best_gap) {
      best = i;
      best_gap = gap;
    }
  }
  return best;
}

std::vector<events::PossibleImpact> monte_carlo_encounter_statistics(
    std::span<const integrators::PeriapsisRecord> nominal, std::span<const SampleRunOutcome> samples,
    const std::string& orbit_id, const std::optional<std::string>& object_id) {
  struct Reference {
    std::vector<double> distances;
    std::uint64_t hits = 0;
  };
  std::vector<Reference> refs(nominal.size());
  std::uint64_t succeeded = 0;

  // Points into the current sample's approaches, one slot per nominal approach, and must be
  // cleared for each sample.
  std::vector<const SampleCloseApproach*> closest(nominal.size());
  for (const SampleRunOutcome& sample : samples) {
    if (!sample.succeeded) continue;
    ++succeeded;
    std::fill(closest.begin(), closest.end(), nullptr);
    for (const SampleCloseApproach& approach : sample.approaches) {
      const auto ref = nearest_nominal_approach(nominal, approach);
      if (!ref) continue;
      const SampleCloseApproach*& kept = closest[*ref];
      if (!kept || approach.distance_au < kept->distance_au) kept = &approach;
    }
    for (std::size_t i = 0; i < nominal.size(); ++i) {
      if (!closest[i]) continue;
      refs[i].distances.push_back(closest[i]->distance_au);
      // A distance equal to the radius is no hit, and an approach without a radius adds its
      // distance only.
      if (closest[i]->radius_au && *closest[i]->radius_au > closest[i]->distance_au) ++refs[i].hits;
    }
  }

  std::vector<events::PossibleImpact> out;
  for (std::size_t i = 0; i < nominal.size(); ++i) {
    const integrators::PeriapsisRecord& n = nominal[i];
    const Reference& ref = refs[i];
    // Skipped approaches leave no gap in the output, so its indices need not match nominal. A
    // non-empty distance list also implies a succeeded run, so neither divisor below is zero.
    if (!n.body_radius_km || ref.distances.empty()) continue;
    const double m = static_cast<double>(ref.distances.size());
    double sum = 0.0;
    for (double d : ref.distances) sum += d;
    const double mean = sum / m;
    double squares = 0.0;
    for (double d : ref.distances) squares += (d - mean) * (d - mean);
    // Distances 1 and 3 give mean 2, squares 2 and spread 1; a single distance gives 0.
    const double sd = std::sqrt(squares / m);
    const double ok = static_cast<double>(succeeded);
    const double p = static_cast<double>(ref.hits) / ok;
    const double radius_au = *n.body_radius_km / kKmPerAu;

    events::PossibleImpact r;
    r.mean_distance_second_order_au = mean;
    r.ip_mc = p;
    // Half-width of the 95% normal approximation: 10 hits in 100 runs give 1.96 * 0.03 = 0.0588.
    // It is zero when p is 0 or 1.
    r.mc_confidence_interval = 1.96 * std::sqrt(p * (1.0 - p) / ok);
    r.mc_n_samples = samples.size();
    r.mc_n_impacts = ref.hits;
    r.mc_n_failed = samples.size() - succeeded;
    r.orbit_id = orbit_id;
    r.body_name = n.body_name;
    r.object_id = object_id;
    // A nominal path that hits is reported where it crossed the surface.
    const auto& entry = n.surface_entry;
    r.t_ca = entry ? entry->epoch : n.epoch;
    r.body = n.body;
    r.distance_au = entry ? entry->periapsis_au : n.distance_au;
    r.distance_km = r.distance_au * kKmPerAu;
    r.effective_radius_au = radius_au;
    r.effective_radius_km = radius_au * kKmPerAu;
    r.sigma_distance_au = sd;
    r.sigma_distance_km = sd * kKmPerAu;
    r.ip_linear = p;
    r.relative_velocity_au_day = entry ? entry->relative_speed : n.relative_speed;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvanis::propagation
