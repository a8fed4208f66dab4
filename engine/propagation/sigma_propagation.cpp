// The sigma-point engine of a batch: the nominal batch with a reduced
// configuration, then per orbit with a state covariance one batch of its 2K+1
// sigma orbits, whose per-epoch sample covariance replaces the covariance of
// the nominal rows. The reported states, records and chains stay the nominal
// run's; each processed chain's epochs are marked as resolved by the cloud.
#include <cmath>
#include <limits>

#include "propagation/batch.h"
#include "propagation/enrichment.h"
#include "propagation/records.h"
#include "propagation/sigma_points.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::propagation {
namespace {

constexpr std::uint64_t kSigmaPointKind = 5;

// Both the nominal run and the cloud runs use this reduced copy. Sample retention is therefore
// read from the caller's configuration at the end, not from here.
PropagationConfig nominal_configuration(const PropagationConfig& config) {
  PropagationConfig c = config;
  c.uncertainty_method = FirstOrder{};
  c.diagnostics = DiagnosticsConfig{};
  c.sample_retention.reset();
  c.cache_integrator_steps = false;
  c.compute_stm = false;
  // Impact and AtmosphericEntry stops survive and any other stop condition is dropped.
  // propagate_sigma_points tests the same two events for stop_in_force, so the two lists must
  // change together.
  if (c.stop_condition && c.stop_condition->event != StopEvent::Impact &&
      c.stop_condition->event != StopEvent::AtmosphericEntry)
    c.stop_condition.reset();
  return c;
}

// The comparison is exact: -0.0 counts as zero, while a NaN counts as nonzero and so keeps its
// block.
bool any_nonzero(const std::array<double, 18>& cross) {
  for (double x : cross)
    if (x != 0.0) return true;
  return false;
}

// The ingredients of one orbit's set, then the set.
std::expected<SigmaPointSet, PropagationError> prepare_set(const orbits::Orbits& orbits, std::size_t i) {
  const std::string& id = orbits.ids()[i];
  const coords::Coordinate& coordinate = orbits.coordinates()[i];
  const auto& ng = orbits.non_grav()[i];
  const auto& srp = orbits.srp()[i];
  const auto& thrust = orbits.thrust()[i];
  // A column exists only where a variance is given. Parameters without one still reach the sigma
  // orbits through params below, but are not varied.
  const bool has_marsden = ng && ng->covariance;
  const bool has_dt = ng && ng->non_grav_dt_variance;
  const bool has_amrat = srp && srp->srp_amrat_variance;
  const std::size_t n_thrust = thrust ? thrust->correction_covariances.size() : 0;
  const ParamLayout layout = ParamLayout::make(has_marsden, has_dt, has_amrat, n_thrust);
  // Too wide a layout is refused before any block is placed, and the error ends the whole batch,
  // not just this orbit.
  if (layout.width > kMaxWide) {
    return std::unexpected(PropagationError::NotImplemented{text::fill(
        "orbit {}: solved-parameter width {} exceeds the maximum supported width {}; reduce the number of solved "
        "thrust-correction covariances",
        id, text::integer(layout.width), text::integer(kMaxWide))});
  }
  // Each block names its first column in the layout. The flag is true for a single variance and
  // false for a 3x3 matrix.
  std::vector<ParameterBlock> blocks;
  if (has_marsden && layout.marsden_slot) blocks.push_back({(*layout.marsden_slot)[0], false, *ng->covariance});
  if (has_dt && layout.dt_slot) blocks.push_back({*layout.dt_slot, true, {*ng->non_grav_dt_variance}});
  if (has_amrat && layout.amrat_slot) blocks.push_back({*layout.amrat_slot, true, {*srp->srp_amrat_variance}});
  for (std::size_t k = 0; k < layout.thrust_slots.size(); ++k)
    blocks.push_back({layout.thrust_slots[k][0], false, thrust->correction_covariances[k]});

  // A cross block of zeros is passed on as absent, and so is a carrier whose two lists are both
  // empty.
  std::optional<CrossBlock> cross;
  if (coordinate.extended_covariance && any_nonzero(coordinate.extended_covariance->cross))
    cross = coordinate.extended_covariance->cross;
  std::optional<orbits::WideCrossCovariance> carrier;
  if (const auto* c = orbits.wide_cross_covariance(i); c && (!c->state_param_cross.empty() || !c->param_pair_cross.empty()))
    carrier = *c;

  // The covariance is dereferenced without a test, so the caller must skip orbits that have none.
  auto joint = assemble_orbit_joint_covariance(id, *coordinate.covariance, layout, blocks, cross, carrier, std::nullopt);
  if (!joint) return std::unexpected(std::move(joint.error()));

  // The six state columns are active in every case, so entries below 6 are dropped from the
  // listing to avoid duplicates. A listing of 0-5, 6 and 8 gives K = 8 and thus 17 points.
  std::vector<std::size_t> active = {0, 1, 2, 3, 4, 5};
  if (layout.width >= 7) {
    auto listed = joint_active_columns(*joint, layout.width, id);
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (std::size_t c : *listed)
      if (c >= 6) active.push_back(c);
  }

  forces::OrbitParams params;
  params.non_grav = ng;
  params.srp = srp;
  params.thrust = thrust;
  const WideVector centre = nominal_wide_vector(coordinate.elements, layout, params);
  std::optional<orbits::Matrix3> marsden;
  if (ng && ng->covariance) marsden = *ng->covariance;
  return build_sigma_point_set(i, id, coordinate, layout, *joint, active, params, centre, marsden);
}

// Rows [first, first + count) of each orbit of a result, orbit-major.
std::vector<std::size_t> row_starts(const std::vector<std::uint64_t>& counts) {
  // Running sums with one extra entry, so that starts[k + 1] is also the end of orbit k. Counts
  // {3, 0, 2} give {0, 3, 3, 5}, where the middle orbit has an empty range.
  std::vector<std::size_t> starts(counts.size() + 1, 0);
  for (std::size_t k = 0; k < counts.size(); ++k) starts[k + 1] = starts[k] + counts[k];
  return starts;
}

}  // namespace

std::expected<PropagationResult, PropagationError> propagate_sigma_points(const forces::DynamicalSystem& system,
                                                                          const orbits::Orbits& orbits,
                                                                          std::span<const time::Epoch> epochs,
                                                                          const PropagationConfig& config,
                                                                          double n_sigma,
                                                                          std::uint64_t samples_per_plane) {
  // Written as a negated equality so that a NaN n_sigma is refused too.
  if (!(n_sigma == 1.0) || samples_per_plane != 8) {
    return std::unexpected(PropagationError::SigmaPointConstruction{
        "", text::fill("legacy shell parameters (n_sigma = {}, samples_per_plane = {}) are not supported by the "
                       "canonical 2N+1 sigma-point construction; use the defaults (1.0, 8)",
                       text::plain(n_sigma), text::integer(samples_per_plane))});
  }
  const PropagationConfig nominal_config = nominal_configuration(config);
  const bool stop_in_force = config.stop_condition && (config.stop_condition->event == StopEvent::Impact ||
                                                       config.stop_condition->event == StopEvent::AtmosphericEntry);
  const PropagationConfig cloud_config = nominal_config;

  auto nominal = propagate_orbits_with_events(orbits, epochs, system, nominal_config);
  if (!nominal) return nominal;
  if (system.orientation) enrich_events(*nominal, *system.orientation, nominal_config, epochs);
  // A reference into the value returned at the end: whatever the loop writes here is what the
  // caller receives.
  PropagationResult& result = *nominal;

  // Every set is built before the first cloud is propagated, so an orbit whose covariance cannot
  // be used fails the batch before that work is spent. Orbits without a covariance get no set and
  // keep their nominal rows.
  std::vector<SigmaPointSet> sets;
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    if (!orbits.coordinates()[i].covariance) continue;
    auto set = prepare_set(orbits, i);
    if (!set) return std::unexpected(std::move(set.error()));
    sets.push_back(std::move(*set));
  }
  if (sets.empty()) return nominal;

  std::vector<RetainedSampleSet> retained;
  for (const SigmaPointSet& set : sets) {
    const std::size_t i = set.orbit_index;
    if (i >= result.rows_per_orbit.size()) fault("the nominal run propagated every input orbit");
    const std::vector<std::size_t> starts = row_starts(result.rows_per_orbit);
    const std::size_t first = starts[i], count = result.rows_per_orbit[i];

    // Without a stop the cloud is asked for exactly the epochs of the nominal rows, which the
    // exact epoch match below relies on. With a stop in force it gets all requested epochs, and
    // only those that also have a nominal row are used.
    std::vector<time::Epoch> cloud_epochs;
    if (stop_in_force) {
      cloud_epochs.assign(epochs.begin(), epochs.end());
    } else {
      for (std::size_t e = first; e < first + count; ++e) cloud_epochs.push_back(result.states.coordinates[e].epoch);
    }
    // An orbit without output rows is passed over entirely: its chain is not marked and no samples
    // are retained for it.
    if (cloud_epochs.empty()) continue;

    auto cloud = propagate_orbits_with_events(set.cloud, cloud_epochs, system, cloud_config);
    if (!cloud) return std::unexpected(std::move(cloud.error()));
    if (system.orientation) enrich_events(*cloud, *system.orientation, cloud_config, cloud_epochs);
    const std::size_t n_exp = set.cloud.size();
    if (cloud->rows_per_orbit.size() < n_exp) fault("the cloud run propagated every sigma point");
    const std::vector<std::size_t> cloud_starts = row_starts(cloud->rows_per_orbit);

    // Track entry m of point n comes from cloud row cloud_starts[n] + m. The lookup of the sample
    // state below depends on this offset.
    std::vector<SigmaTrack> tracks(n_exp);
    std::vector<double> cutoff(n_exp, std::numeric_limits<double>::quiet_NaN());
    std::vector<bool> has_cutoff(n_exp, false);
    for (std::size_t n = 0; n < n_exp; ++n) {
      for (std::size_t r = cloud_starts[n]; r < cloud_starts[n + 1]; ++r) {
        const EpochState& st = cloud->states.coordinates[r];
        tracks[n].epochs.push_back(st.epoch.mjd_tdb());
        tracks[n].positions.push_back({st.elements[0], st.elements[1], st.elements[2]});
      }
      const std::string& sigma_id = set.cloud.ids()[n];
      // The records of all points share one list, so they are told apart by sigma id. Only impacts
      // set a cutoff, an atmospheric entry does not. Of several impacts the earliest epoch is
      // kept, and a NaN gives way to a later entry.
      for (const PropagationRecord& rec : cloud->records) {
        const auto* impact = std::get_if<integrators::ImpactRecord>(&rec);
        if (!impact || impact->orbit_id != sigma_id) continue;
        const double t = record_epoch_tdb(rec);
        if (!has_cutoff[n]) {
          cutoff[n] = t;
          has_cutoff[n] = true;
        } else if (std::isnan(cutoff[n]) || t < cutoff[n]) {
          cutoff[n] = t;
        }
      }
    }

    std::vector<WideVector> samples;
    samples.reserve(n_exp);
    for (std::size_t e = first; e < first + count; ++e) {
      const double t = result.states.coordinates[e].epoch.mjd_tdb();
      samples.clear();
      for (std::size_t n = 0; n < n_exp; ++n) {
        // Without a stop, a point with an impact contributes only where its cutoff is at or above
        // t: a cutoff of 60010.0 admits t = 60010.0 and drops 60010.5. The negated form also drops
        // a point whose cutoff is NaN.
        if (!stop_in_force && has_cutoff[n] && !(cutoff[n] >= t)) continue;
        const auto found = find_exact_epoch(tracks[n].epochs, t);
        if (!found) continue;
        // The copy supplies the point's parameter values from column 6 on. Its first six columns
        // still hold the starting elements and must be overwritten with the propagated Cartesian
        // state.
        WideVector s = set.points[n];
        const EpochState& st = cloud->states.coordinates[cloud_starts[n] + *found];
        for (std::size_t k = 0; k < 6; ++k) s[k] = st.elements[k];
        samples.push_back(s);
      }
      // One missing point voids the row, because the equal weights and the divisor 2K reproduce
      // the covariance only for the complete cloud. With 12 of 13 points, all three covariance
      // columns are cleared, so no value of the nominal run remains there, and the warning carries
      // both counts.
      if (samples.size() < n_exp) {
        result.states.covariances[e].reset();
        result.states.extended_covariances[e].reset();
        result.states.set_wide_cross_covariance(e, std::nullopt);
        result.warnings.push_back(
            PropagationWarning::SigmaPointCloudIncomplete{orbits.ids()[i], t, samples.size(), n_exp});
        continue;
      }
      CloudEpochStatistics stats = sigma_epoch_statistics(samples, set);
      // All three columns are written even when the extended or cross part is empty, so the row
      // never mixes cloud values with nominal ones.
      result.states.covariances[e] = stats.covariance;
      result.states.extended_covariances[e] = stats.extended;
      result.states.set_wide_cross_covariance(e, std::move(stats.cross));
    }

    // The table of chains may be shorter than the batch. The mark is repeated once per chain
    // epoch, also when some output rows were cleared above.
    if (i < result.sensitivity.size()) {
      OrbitSensitivityChain& chain = result.sensitivity[i];
      chain.resolved_kinds = repeat_resolved_kind(ResolvedKind{kSigmaPointKind, 0}, chain.epochs.size());
    }
    // The cutoff flags serve as the impacted flags of the retention, which keeps those points
    // first.
    if (config.sample_retention)
      retained.push_back(retain_sigma_samples(orbits.ids()[i], tracks, has_cutoff, *config.sample_retention));
  }
  // With nothing retained the field is left as the nominal run set it, not replaced by an empty
  // list.
  if (!retained.empty()) result.retained_samples = std::move(retained);
  return nominal;
}

}  // namespace korvanis::propagation
