/*
 * Propagates a table of orbits to the requested epochs and assembles one result from the outcomes.
 * A request enters through propagate_batch, which refuses unsupported combinations and picks the
 * sigma-point engine or propagate_orbits_with_events; the latter runs propagate_orbit_job per
 * orbit. The merge lays rows out orbit by orbit in several parallel arrays and a sensitivity chain
 * that share one row index, so a step that reorders or rewrites rows must keep them aligned. Later
 * steps depend on earlier ones: records are cut at impacts before rows are rewritten, and the
 * arrays and caches are moved into the result last.
 */
#include "propagation/batch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>

#include "coords/origin.h"
#include "coords/transform.h"
#include "events/impact_probability.h"
#include "parallel/pool.h"
#include "propagation/auto_method.h"
#include "propagation/enrichment.h"
#include "propagation/guards.h"
#include "propagation/outputs.h"
#include "propagation/readback.h"
#include "propagation/records.h"
#include "propagation/resolved_kinds.h"
#include "propagation/uncertainty.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::propagation {

namespace {

using integrators::PeriapsisRecord;

bool same_body(const coords::Origin& a, const coords::Origin& b) { return coords::same_origin(a, b); }

// Stable de-duplication of neighbours in epoch order: same orbit and body
// within 1e-6 day keep the nearer (the earlier on a tie).
template <class T, class Epoch, class Key, class Distance>
void deduplicate(std::vector<T>& list, Epoch epoch, Key key, Distance distance) {
  // A list of one returns before the epoch check, so a lone entry without an epoch passes; there
  // is nothing to order it against.
  if (list.size() < 2) return;
  // NaN compares false with everything, which breaks the strict weak ordering std::stable_sort
  // requires, so it is refused before the sort.
  for (const auto& x : list)
    if (std::isnan(epoch(x))) fault("a close approach without an epoch cannot be ordered");
  std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return epoch(a) < epoch(b); });
  std::size_t i = 0;
  // The index stays put after a merge, so the survivor is compared with the next entry too. With
  // epochs 10.0, 10.0000006 and 10.0000012, a nearer second entry replaces the first and then also
  // meets the third, 6e-7 day away; if the first is nearer it survives, and the third, 1.2e-6 day
  // away, stays separate.
  while (i + 1 < list.size()) {
    T& a = list[i];
    T& b = list[i + 1];
    if (key(a, b) && std::abs(epoch(a) - epoch(b)) < 1e-6) {
      // The strict comparison keeps the earlier entry when both distances are equal.
      if (distance(b) < distance(a)) a = std::move(b);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i + 1));
    } else {
      ++i;
    }
  }
}

}  // namespace

std::expected<OrbitPropagationResult, PropagationError> propagate_orbit_job(const orbits::Orbits& orbits,
                                                                            const PropagationConfig& config,
                                                                            std::span<const double> times,
                                                                            const forces::DynamicalSystem& system,
                                                                            std::size_t i) {
  // Checked before the table's columns are indexed with i below.
  if (i >= orbits.size()) fault("orbit index beyond the orbit table");
  const std::string& orbit_id = orbits.ids()[i];
  const coords::Coordinate& input = orbits.coordinates()[i];
  const std::optional<std::string> object_id = orbits.object_ids()[i];
  // Collects what is particular to this orbit, plus the exclusions of the request, into one
  // parameter set. It is moved into the context, so params must not be read after the create call.
  forces::OrbitParams params;
  params.non_grav = orbits.non_grav()[i];
  params.srp = orbits.srp()[i];
  params.excluded_perturbers = config.excluded_perturbers;
  params.thrust = orbits.thrust()[i];
  if (const auto* carrier = orbits.wide_cross_covariance(i)) params.wide_cross_covariance = *carrier;
  auto context = forces::PropagationContext::create(system, std::move(params));
  if (!context) {
    // The dispatcher's own refusals of the same parameters, as it would word them.
    if (context.error().kind == forces::OrbitParamsError::Kind::NonGravIndicesAndDirection) {
      return std::unexpected(PropagationError{PropagationError::NonGravIndicesAndDirection{}});
    }
    // Other refusals carry the orbit id in their text, since the batch returns a bare error
    // without an index.
    return std::unexpected(PropagationError::NotImplemented{text::fill("orbit {}: {}", orbit_id,
                                                                       context.error().to_string())});
  }
  const auto& gm = *system.gm_table;
  // Auto is given two passes over the same orbit and context: a copy of the configuration switched
  // to FirstOrder, and the caller's own configuration, which still holds Auto. They are passed as
  // callables that capture locals by reference, so they must be run before this function returns.
  if (const auto* method = std::get_if<Auto>(&config.uncertainty_method)) {
    PropagationConfig first = config;
    first.uncertainty_method = FirstOrder{};
    const auto pass = [&](const PropagationConfig& c) {
      return propagate_orbit_with_uncertainty(orbit_id, object_id, input, times, *context, gm, c);
    };
    return run_auto_passes(*method, [&] { return pass(first); }, [&] { return pass(config); });
  }
  return propagate_orbit_with_uncertainty(orbit_id, object_id, input, times, *context, gm, config);
}

// Fails as a whole: one orbit's error, or an inconsistency found while merging, returns an error
// and no partial result. An empty orbit table is not an error; it passes through the merge with
// zero rows.
std::expected<PropagationResult, PropagationError> propagate_orbits_with_events(
    const orbits::Orbits& orbits, std::span<const time::Epoch> epochs, const forces::DynamicalSystem& system,
    const PropagationConfig& config) {
  if (epochs.empty()) return std::unexpected(PropagationError::EmptyTimes{});
  if (config.frame != system.frame)
    return std::unexpected(PropagationError::FrameMismatch{system.frame, config.frame});
  // The cadence is checked only when dense output is on, so an unusable value does no harm in a
  // request that ignores it.
  if (config.events.dense_output) {
    if (auto ok = check_encounter_cadence(config.events.dense_output_cadence_days, 0.0); !ok) return std::unexpected(ok.error());
  }
  std::vector<double> times;
  times.reserve(epochs.size());
  for (const auto& e : epochs) times.push_back(e.mjd_tdb());

  const std::size_t n = orbits.size();
  using Slot = std::expected<OrbitPropagationResult, PropagationError>;
  // Slot o holds the outcome of input orbit o. A single orbit runs on the calling thread and needs
  // no pool, so a pool that cannot be created fails only batches of two or more.
  std::vector<Slot> slots;
  auto job = [&](std::size_t i) { return propagate_orbit_job(orbits, config, times, system, i); };
  if (n == 1) {
    slots.push_back(job(0));
  } else if (n > 1) {
    auto pool = parallel::batch_pool(config.num_threads);
    if (!pool) return std::unexpected(PropagationError::ThreadPool{pool.error()});
    slots = pool->get().map(n, job);
  }

  // Merge in input order.
  std::vector<std::string> row_ids;
  std::vector<EpochState> coordinates;
  std::vector<std::optional<std::array<double, 36>>> covariances;
  std::vector<std::optional<coords::ExtendedCovariance>> extended;
  std::vector<std::optional<orbits::WideCrossCovariance>> borders;
  const std::size_t capacity = n * times.size();
  row_ids.reserve(capacity);
  coordinates.reserve(capacity);
  covariances.reserve(capacity);
  extended.reserve(capacity);
  borders.reserve(capacity);
  PropagationResult result;
  SensitivityChain chain;
  std::vector<PeriapsisRecord> approaches;
  std::vector<events::PossibleImpact> impacts;
  std::vector<PropagationRecord> records;
  std::unordered_map<std::string, std::array<double, 36>> initial_covariance;
  std::unordered_map<std::string, InitialJoint> initial_joint;
  std::unordered_map<std::string, EventJets> event_jets;
  std::unordered_map<std::string, std::vector<ResolvedKind>> resolved_kinds;
  // Caches, mixtures and the sampled flags are indexed by input orbit, unlike the maps above,
  // which are keyed by orbit id and would mix two orbits of the same name.
  std::vector<std::optional<DenseCache>> caches(n);
  std::vector<std::vector<CloseApproachMixture>> mixtures(n);
  std::vector<bool> sampled(n, false);  // rows with Monte Carlo covariances
  // Failures are looked for before anything is merged, in input order, so with several failing
  // orbits the one earliest in the table is reported, whichever finished first.
  for (auto& slot : slots)
    if (!slot) return std::unexpected(slot.error());
  for (std::size_t o = 0; o < n; ++o) {
    OrbitPropagationResult& r = *slots[o];
    const std::size_t rows = r.rows.size();
    // A copy, because the id strings are moved out of the rows below. It is empty when the orbit
    // delivered no rows, and the per-id data is then skipped.
    const std::string label = rows ? r.rows[0].orbit_id : std::string();
    std::vector<std::size_t> perm(rows);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    // perm[k] is the old index of the row that goes to position k: epochs 30, 10, 20 give perm =
    // 1, 2, 0. Equal epochs keep their order, and strong_order is a total order even over NaN, so
    // the comparator stays valid.
    std::stable_sort(perm.begin(), perm.end(), [&](std::size_t a, std::size_t b) {
      return std::strong_order(r.rows[a].state.epoch.mjd_tdb(), r.rows[b].state.epoch.mjd_tdb()) < 0;
    });
    // A sorted permutation is the identity, so rows already in epoch order skip the reordering and
    // its length checks.
    if (!std::is_sorted(perm.begin(), perm.end())) {
      // A length of zero means the orbit carries no such data and is accepted; any other length
      // must equal the row count, or the permutation would pair data with the wrong rows.
      auto mismatch = [&](std::size_t len, const char* what) -> std::optional<PropagationError> {
        if (len == 0 || len == rows) return std::nullopt;
        return PropagationError::OutputAssembly{
            label, text::fill("{} rows ({}) do not match state rows ({}); cannot reorder the output coherently", what,
                              text::integer(len), text::integer(rows))};
      };
      if (auto e = mismatch(r.chain.rows(), "sensitivity")) return std::unexpected(*e);
      if (auto e = mismatch(r.method_tags.size(), "resolved-kind")) return std::unexpected(*e);
      if (auto e = mismatch(r.cross_carriers.size(), "wide border")) return std::unexpected(*e);
      if (r.chain.rows() == rows) r.chain.apply_row_permutation(perm);
      if (r.method_tags.size() == rows) {
        std::vector<std::uint8_t> tags;
        for (std::size_t k : perm) tags.push_back(r.method_tags[k]);
        r.method_tags = std::move(tags);
      }
      std::vector<EpochOutputRow> sorted_rows;
      std::vector<std::optional<orbits::WideCrossCovariance>> sorted_borders;
      // Moving out of the old rows is sound because a permutation names each index once. The
      // borders follow the same order, so both vectors still match by index.
      for (std::size_t k : perm) {
        sorted_rows.push_back(std::move(r.rows[k]));
        if (!r.cross_carriers.empty()) sorted_borders.push_back(std::move(r.cross_carriers[k]));
      }
      r.rows = std::move(sorted_rows);
      if (!r.cross_carriers.empty()) r.cross_carriers = std::move(sorted_borders);
    }
    // Repeated outside the reordering branch because the merge below indexes the borders by row
    // even when the rows were already in order.
    if (!r.cross_carriers.empty() && r.cross_carriers.size() != rows) {
      return std::unexpected(PropagationError::OutputAssembly{
          label, text::fill("wide border rows ({}) do not match state rows ({}); cannot assemble the output coherently",
                            text::integer(r.cross_carriers.size()), text::integer(rows))});
    }
    // These counts are the only record of where one orbit's block ends and the next begins; the
    // sensitivity split below walks the merged rows with them.
    result.rows_per_orbit.push_back(rows);
    for (std::size_t k = 0; k < rows; ++k) {
      row_ids.push_back(std::move(r.rows[k].orbit_id));
      coordinates.push_back(r.rows[k].state);
      covariances.push_back(r.rows[k].covariance);
      extended.push_back(r.rows[k].extended);
      // A row without a border still gets an empty entry, so borders keeps the same index as
      // row_ids.
      borders.push_back(r.cross_carriers.empty() ? std::nullopt : std::move(r.cross_carriers[k]));
    }
    if (!label.empty()) {
      if (r.event_jets) {
        // Appends, where the two assignments below overwrite: orbits with the same id end up
        // sharing these entries. The duplicate-id check further down refuses the cases where that
        // matters.
        auto& jets = event_jets[label];
        jets.epochs.insert(jets.epochs.end(), r.event_jets->epochs.begin(), r.event_jets->epochs.end());
        for (auto& s : r.event_jets->states) jets.states.push_back(std::move(s));
      }
      if (r.initial_covariance) initial_covariance[label] = *r.initial_covariance;
      if (r.initial_joint) initial_joint[label] = *r.initial_joint;
      if (!r.method_tags.empty()) {
        auto& kinds = resolved_kinds[label];
        for (auto kind : resolved_kinds_from_tags(r.method_tags)) {
          // A Monte Carlo epoch names the seed of its samples.
          if (r.monte_carlo_seed && kind.code == static_cast<std::uint64_t>(CovarianceSourceKind::MonteCarlo))
            kind.payload = *r.monte_carlo_seed;
          kinds.push_back(kind);
        }
      }
    }
    // Appended in the same orbit order as the rows, so chain row k belongs to row_ids[k].
    chain.append(std::move(r.chain));
    for (auto& p : r.periapses)
      if (auto* pr = std::get_if<PeriapsisRecord>(&p)) approaches.push_back(std::move(*pr));
    for (auto& p : r.possible_impacts) impacts.push_back(std::move(p));
    for (auto& rec : r.records) records.push_back(std::move(rec));
    extend_warnings(result.warnings, r.warnings);
    for (auto& x : r.keyhole_indicators) result.keyhole_indicators.push_back(std::move(x));
    for (auto& x : r.bifurcation_indicators) result.bifurcation_indicators.push_back(std::move(x));
    caches[o] = std::move(r.dense_cache);
    mixtures[o] = std::move(r.mixtures);
    sampled[o] = r.monte_carlo_seed.has_value();
    result.object_ids.push_back(orbits.object_ids()[o]);
    // The stop record kept is that of the first orbit in input order that has one, not the
    // earliest in time.
    if (!result.stop_record && r.stop_record) result.stop_record = r.stop_record;
    if (r.retained_samples) {
      if (!result.retained_samples) result.retained_samples.emplace();
      result.retained_samples->push_back(std::move(*r.retained_samples));
    }
  }

  // Batch event work: duplicates, records, order, impact cut-off.
  deduplicate(
      approaches, [](const PeriapsisRecord& r) { return r.epoch.mjd_tdb(); },
      [](const PeriapsisRecord& a, const PeriapsisRecord& b) {
        return a.orbit_id == b.orbit_id && same_body(a.body, b.body);
      },
      [](const PeriapsisRecord& r) { return r.distance_au; });
  deduplicate(
      impacts, [](const events::PossibleImpact& r) { return r.t_ca.mjd_tdb(); },
      [](const events::PossibleImpact& a, const events::PossibleImpact& b) {
        return a.orbit_id == b.orbit_id && same_body(a.body, b.body);
      },
      [](const events::PossibleImpact& r) { return r.distance_au; });
  // An approach closer than the body's radius is below its surface and is not reported as an
  // approach: with a radius of 6000 km, 5900 km is left out and 6100 km is kept. Without a known
  // radius it is kept. The approaches list itself is untouched, since the encounter samples still
  // use it.
  for (const auto& ca : approaches)
    if (!(ca.body_radius_km && *ca.body_radius_km > ca.distance_km)) records.push_back(ca);
  for (const auto& p : impacts) records.push_back(possible_impact_record(p));
  sort_event_records(records);
  // Impact epochs are copied out before records are erased, so that the cut-off below does not
  // depend on the list it is changing.
  std::vector<std::pair<std::string, double>> impacted;
  for (const auto& r : records)
    if (std::holds_alternative<integrators::ImpactRecord>(r)) impacted.emplace_back(record_orbit_id(r), record_epoch_tdb(r));
  // Strictly earlier, so an event at the very epoch of an impact survives, and so does the orbit's
  // first impact itself. With impacts at 100 and 105, the one at 105 is removed and the one at 100
  // stays.
  auto after_impact = [&](const std::string& orbit, double t) {
    return std::any_of(impacted.begin(), impacted.end(),
                       [&](const auto& p) { return p.first == orbit && p.second < t; });
  };
  std::erase_if(records, [&](const PropagationRecord& r) {
    return !std::holds_alternative<integrators::PossibleImpactRecord>(r) &&
           after_impact(record_orbit_id(r), record_epoch_tdb(r));
  });

  // Encounter samples, each orbit on its own cache.
  std::vector<EncounterEntry> entries;
  if (config.events.dense_output && !approaches.empty()) {
    // Holds pointers into caches, which must not be resized or moved from while the map is in use;
    // the cache is handed to the result only at the end.
    std::unordered_map<std::string, const DenseCache*> by_label;
    for (std::size_t o = 0; o < n; ++o)
      if (caches[o]) by_label.emplace(orbits.ids()[o], &*caches[o]);
    // Runs before the post-impact rows are rewritten, so the samples see the coordinates as they
    // were propagated.
    auto made = encounter_entries(approaches, records, row_ids, coordinates, by_label, config, system);
    if (!made) return std::unexpected(made.error());
    entries = std::move(*made);
  }

  // Post-impact rows: the impact point moves with the body it hit.
  if (!impacted.empty()) {
    // The site stays where it hit in the body's own axes when the kernels
    // orient that body; otherwise the inertial offset is kept.
    struct Site {
      coords::Origin body = coords::Origin::SolarSystemBarycenter;
      double t = 0.0;
      // AU and AU/day relative to the body: the impact point, at rest on it.
      std::array<double, 6> offset{};
      std::optional<std::array<double, 3>> fixed;  // body-fixed position, AU
    };
    // The cut-off has already removed an orbit's later impacts, so the site stored is that of its
    // earliest one.
    std::unordered_map<std::string, Site> sites;
    for (const auto& r : records) {
      const auto* ir = std::get_if<integrators::ImpactRecord>(&r);
      if (!ir) continue;
      // The impact speed ends at the impact: the site moves with the body.
      Site s{ir->body, record_epoch_tdb(r), {}, std::nullopt};
      // Only the position is copied. The velocity half of the offset stays zero, which leaves the
      // site at rest relative to the body.
      for (int k = 0; k < 3; ++k) s.offset[k] = ir->relative_position[k];
      if (system.orientation) {
        // Without a rotation at the impact epoch, fixed stays empty and later rows use the
        // inertial offset. Otherwise the row-major matrix m turns the offset into body axes, f =
        // m·offset.
        if (const auto rot = body_rotation(*system.orientation, ir->body, s.t, system.frame)) {
          std::array<double, 3> f{};
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) f[i] += rot->m[i * 3 + j] * s.offset[j];
          s.fixed = f;
        }
      }
      sites[ir->orbit_id] = s;
    }
    // Index of the latest row at or before the impact, per orbit id. Rows are in epoch order
    // within an orbit, so it is complete before the first later row needs it.
    std::unordered_map<std::string, std::size_t> last_before;
    for (std::size_t k = 0; k < row_ids.size(); ++k) {
      const auto it = sites.find(row_ids[k]);
      if (it == sites.end()) continue;
      const double t = coordinates[k].epoch.mjd_tdb();
      // A row exactly at the impact epoch keeps its propagated state; only later rows are
      // replaced.
      if (t <= it->second.t) {
        last_before[row_ids[k]] = k;
        continue;
      }
      // The body is looked up at the row's own epoch, not the impact's, so the site travels with
      // it. A failed lookup fails the batch.
      const auto b = body_barycentric_state(*system.spk, it->second.body, t, system.frame);
      if (!b) return std::unexpected(PropagationError::Spk{b.error()});
      EpochState st{time::Epoch::tdb(t), coords::Origin::SolarSystemBarycenter, {}, system.frame};
      std::array<double, 6> offset = it->second.offset;
      if (it->second.fixed) {
        // If the body cannot be oriented at this epoch, the inertial offset loaded above remains
        // in use.
        const auto rot = body_rotation(*system.orientation, it->second.body, t, system.frame);
        if (rot) {
          // r = mᵀ·r_bf and, the site being at rest in the body's axes, v = dmᵀ·r_bf.
          const auto& f = *it->second.fixed;
          // The index j * 3 + i reads the matrix transposed, undoing the rotation made at impact.
          // With m rows (0,1,0), (-1,0,0), (0,0,1), an offset (1,0,0) became f = (0,-1,0); if m is
          // unchanged, m[3]·f[1] = (-1)(-1) gives back x = 1.
          for (int i = 0; i < 3; ++i) {
            offset[i] = 0.0;
            offset[3 + i] = 0.0;
            for (int j = 0; j < 3; ++j) {
              offset[i] += rot->m[j * 3 + i] * f[j];
              offset[3 + i] += rot->dm[j * 3 + i] * f[j];
            }
          }
        }
      }
      for (int c = 0; c < 6; ++c) st.elements[c] = (*b)[c] + offset[c];
      // The replaced row is barycentric whatever origin it had before, because the body's
      // barycentric state was added to the offset.
      coordinates[k] = st;
      const auto lb = last_before.find(row_ids[k]);
      // A row after impact takes the covariance of the last row at or before it, or none if the
      // orbit has no such row.
      covariances[k] = lb == last_before.end() ? std::nullopt : covariances[lb->second];
      // The chain is touched only when its rows match the output rows; a mismatch is left for the
      // check below to report.
      if (lb != last_before.end() && chain.rows() == row_ids.size()) chain.move_row(lb->second, k);
    }
    std::erase_if(entries, [&](const EncounterEntry& e) { return after_impact(e.orbit_id, e.t); });
  }

  // Per-orbit sensitivity series.
  if (chain.rows() != row_ids.size()) {
    // The split below takes row ranges out of the chain by output index, so with unequal counts it
    // would hand one orbit another's derivatives.
    return std::unexpected(PropagationError::OutputAssembly{
        "", text::fill("sensitivity rows ({}) do not match delivered state rows ({}); cannot split the chains per orbit",
                       text::integer(chain.rows()), text::integer(row_ids.size()))});
  }
  // series and jets grow together, one entry per orbit that delivered rows. Orbits without rows
  // are skipped, so their index can differ from the input index.
  std::vector<OrbitSensitivityChain> series;
  std::vector<std::optional<EventJets>> jets;
  std::vector<bool> has_sensitivity(n, false);
  // First merged row of the current orbit. With row counts 3, 0, 2 the blocks start at 0 and 3,
  // and series ends up with two entries.
  std::size_t k = 0;
  for (std::size_t o = 0; o < n; ++o) {
    const std::size_t count = result.rows_per_orbit[o];
    if (count == 0) continue;
    const std::string& id = orbits.ids()[o];
    if (row_ids[k] != id) {
      return std::unexpected(PropagationError::OutputAssembly{
          id, text::fill("row block at index {} belongs to orbit_id {}, not to input orbit {} ({}); the output rows are "
                         "not orbit-major in input order",
                         text::integer(k), row_ids[k], text::integer(o), id)});
    }
    // A block whose state transition matrices are all zero carries no derivatives. Sampled orbits
    // are taken regardless, so that their epochs still get their resolved kinds.
    if (chain.stm_rows_any_nonzero(k, count) || sampled[o]) {
      has_sensitivity[o] = true;
      const auto cov = initial_covariance.find(id);
      series.push_back(slice_for_orbit(chain, k, count,
                                       cov == initial_covariance.end() ? std::nullopt
                                                                       : std::optional<Stm>(cov->second),
                                       system.frame));
      if (const auto joint = initial_joint.find(id); joint != initial_joint.end())
        series.back().initial_joint = joint->second;
      const auto kinds = resolved_kinds.find(id);
      attach_resolved_kinds(series.back(),
                            kinds == resolved_kinds.end() ? std::span<const ResolvedKind>()
                                                          : std::span<const ResolvedKind>(kinds->second),
                            k, count, id, result.warnings);
      mark_mixture_kinds(series.back(), mixtures[o]);
      const auto ej = event_jets.find(id);
      jets.push_back(ej == event_jets.end() ? std::nullopt : std::optional<EventJets>(ej->second));
    } else {
      // An empty chain and an empty jets entry hold this orbit's place, so later orbits keep
      // matching positions in both lists.
      series.push_back(OrbitSensitivityChain{});
      series.back().frame = system.frame;
      jets.push_back(std::nullopt);
    }
    k += count;
  }
  // Orbits sharing an id would share their per-orbit data (Σ₀, impact sites,
  // encounter caches), whether or not they carry sensitivities.
  std::unordered_map<std::string, std::size_t> first_index;
  for (std::size_t o = 0; o < n; ++o) {
    const auto [it, fresh] = first_index.emplace(orbits.ids()[o], o);
    if (fresh) continue;
    const bool impacted_id = std::any_of(impacted.begin(), impacted.end(),
                                         [&](const auto& p) { return p.first == orbits.ids()[o]; });
    const bool sharing = has_sensitivity[it->second] || has_sensitivity[o] || impacted_id ||
                         (config.events.dense_output && (caches[it->second] || caches[o]));
    // Names the first holder of the id and the repeat: ids A, B, A report indices 0 and 2.
    if (sharing) return std::unexpected(PropagationError::DuplicateOrbitId{it->second, o, orbits.ids()[o]});
  }
  // Either left empty or filled with one entry per input orbit, with an empty one for orbits that
  // have no mixture, so the index is the orbit's.
  if (std::any_of(mixtures.begin(), mixtures.end(), [](const auto& m) { return !m.empty(); })) {
    for (auto& m : mixtures) {
      result.mixtures.push_back(m.empty() ? std::nullopt : std::optional(std::move(m)));
    }
  }
  // Published only if some orbit carries sensitivities; a batch of placeholders alone leaves both
  // fields unset.
  if (std::any_of(has_sensitivity.begin(), has_sensitivity.end(), [](bool b) { return b; })) {
    result.sensitivity = std::move(series);
    result.event_jets = std::move(jets);
  }

  // Capture intervals hide the approaches and possible impacts inside them.
  const auto captures = capture_intervals(records);
  if (!captures.empty())
    std::erase_if(records, [&](const PropagationRecord& r) { return !keep_outside_capture(captures, r); });
  if (!entries.empty()) {
    std::unordered_map<std::string, std::optional<std::string>> object_ids;
    for (std::size_t o = 0; o < n; ++o) object_ids[orbits.ids()[o]] = orbits.object_ids()[o];
    // Built while records still include bodies the filter will drop, and before they are moved
    // into the result.
    result.encounter_series =
        encounter_series(entries, EncounterLookup{object_ids, records, initial_covariance, config, system});
  }

  // The body filter names the only bodies whose events are reported, whichever
  // detector found them. Two kinds stay whatever it names, since the rows
  // depend on them: an impact (every later row rides on the body hit) and an
  // ephemeris overlap (the rows are the overlapped body's).
  if (const auto& filter = config.events.body_filter) {
    std::erase_if(records, [&](const PropagationRecord& r) {
      if (std::holds_alternative<integrators::ImpactRecord>(r) ||
          std::holds_alternative<integrators::EphemerisOverlapRecord>(r)) {
        return false;
      }
      const auto body = record_body(r);
      // A record that names no body is kept, since the filter has nothing to test it against.
      return body && !events::body_filter_admits(filter, *body);
    });
  }

  // The row vectors are moved from here on; work that reads ids or coordinates must come earlier.
  // The loop below therefore counts rows by borders, which is still intact.
  result.states = States::with_extended_covariances(std::move(row_ids), std::move(coordinates), std::move(covariances),
                                                    std::move(extended));
  for (std::size_t row = 0; row < borders.size(); ++row)
    if (borders[row]) result.states.set_wide_cross_covariance(row, std::move(borders[row]));
  result.records = std::move(records);
  // The result has room for one cache, so a batch returns that of the first orbit in input order
  // that has one.
  for (auto& c : caches) {
    if (c) {
      result.dense_cache = std::move(c);
      break;
    }
  }
  return result;
}

std::expected<PropagationResult, PropagationError> propagate_batch(const forces::BuiltSystemCore& built,
                                                                   const orbits::Orbits& orbits,
                                                                   std::span<const time::Epoch> epochs,
                                                                   const PropagationConfig& config) {
  if (auto ok = check_built_system(built, config.frame, config.force_model, config.encounter_timescale_divisor); !ok)
    return std::unexpected(ok.error());
  const auto& m = config.uncertainty_method;
  const auto& d = config.diagnostics;
  const bool sampling = draws_samples(m);
  // Sampling methods carry no derivatives, so diagnostics built on them are refused up front. Auto
  // does not count as sampling here and passes these checks.
  if (sampling) {
    if (d.sensitivity) return std::unexpected(PropagationError::DiagnosticRequires{{"sensitivity", "Jet1 or higher (AD-based propagation)"}});
    if (d.lyapunov) return std::unexpected(PropagationError::DiagnosticRequires{{"lyapunov", "Jet1 or higher (AD-based propagation)"}});
    if (d.keyholes) return std::unexpected(PropagationError::DiagnosticRequires{{"keyholes", "Jet1 or higher (AD-based propagation)"}});
  }
  // Nonlinearity and bifurcations need second derivatives, which rules out FirstOrder as well as
  // sampling.
  if (sampling || std::holds_alternative<FirstOrder>(m)) {
    if (d.nonlinearity) return std::unexpected(PropagationError::DiagnosticRequires{{"nonlinearity", "Jet2 or higher"}});
    if (d.bifurcations) return std::unexpected(PropagationError::DiagnosticRequires{{"bifurcations", "Jet2 or higher"}});
  }
  if (config.sample_retention) {
    if (!sampling) {
      return std::unexpected(PropagationError::UnsupportedSampleRetention{text::fill(
          "sample_retention was set but the uncertainty method ({}) draws no samples; retention is only supported for "
          "SigmaPoint and MonteCarlo. Remove sample_retention or select a sampling method.",
          debug_text(m))});
    }
    // A zero bound is refused instead of being read as unlimited or as no retention.
    if (config.sample_retention->max_samples == 0 || config.sample_retention->epoch_stride == 0) {
      return std::unexpected(PropagationError::UnsupportedSampleRetention{
          text::fill("sample_retention bounds must be >= 1 (got max_samples = {}, epoch_stride = {})",
                     text::integer(config.sample_retention->max_samples),
                     text::integer(config.sample_retention->epoch_stride))});
    }
  } else if (std::holds_alternative<ThirdOrder>(m) &&
             (d.sensitivity || d.nonlinearity || d.lyapunov || d.keyholes || d.bifurcations)) {
    // Reached only without sample retention, but a ThirdOrder request with retention has already
    // been refused above because it draws no samples.
    return std::unexpected(PropagationError::NotImplemented{
        "DiagnosticsConfig flags (sensitivity/nonlinearity/lyapunov/keyholes/bifurcations) are not wired through the "
        "ThirdOrder propagation path. Use SecondOrder if you need the diagnostic timeseries."});
  }
  const auto* sp = std::get_if<SigmaPoint>(&m);
  auto result = sp ? propagate_sigma_points(built.system, orbits, epochs, config, sp->n_sigma, sp->samples_per_plane)
                   : propagate_orbits_with_events(orbits, epochs, built.system, config);
  // Enrichment edits the finished result in place, whichever engine made it, and is skipped after
  // a failure or when the system has no orientation data.
  if (result && built.system.orientation) enrich_events(*result, *built.system.orientation, config, epochs);
  return result;
}

}  // namespace korvanis::propagation
