/*
 * Runs a propagation through the C engine and turns its answer into checked wrapper values.
 * propagate_orbits drives the path: the orbits and the configuration are converted to C records,
 * the engine fills a result record, and read_propagation_result checks and reads it. The C records
 * hold pointers into wrapper storage, so that storage has to outlive the engine call. The filled
 * result then belongs to a PropagateResult, which keeps the rows in the engine's array and holds
 * events and mixture chains as copies. read_tagged_covariance stands apart from this path and
 * converts a single covariance record.
 */
#include "propagation.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "text.h"

namespace korvanis {

namespace {

// Marks a missing double: unset thresholds and step sizes cross to C as NaN, and a tagged
// covariance of quality 0 gets it as its quality_value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<int32_t> naif_ids(const std::vector<Body>& bodies) {
  std::vector<int32_t> out;
  out.reserve(bodies.size());
  for (const Body& b : bodies) out.push_back(b.naif_id());
  return out;
}

Error own(std::string message) { return Error::own(std::move(message)); }

// Cuts the flat component array into one group per epoch: group i is the k components starting at
// offset o. Offsets {0, 2} with counts {2, 1} and a total of 3 give groups of two and one. Each
// slice is checked against the total on its own; slices need not be adjacent or cover the whole
// array. The number c only labels error messages.
Result<MixtureChain> read_chain(const CMixtureRecord& m, std::size_t c) {
  const std::string chain = "mixture chain " + std::to_string(c) + ": ";
  MixtureChain out;
  out.orbit_id = engine_text(m.orbit_id);
  const std::size_t n = m.n_chains, total = m.n_components;
  // Without epochs the arrays are never read, so null pointers pass. With epochs, only the
  // component array may be null, and only when the total is 0, because the bounds checks below
  // then allow nothing but empty groups.
  if (n != 0) {
    const std::string tail = " with num_ca_epochs = " + std::to_string(n);
    if (m.ca_epochs_mjd_tdb == nullptr) return std::unexpected(own(chain + "null ca_epochs_mjd_tdb" + tail));
    if (m.component_counts == nullptr) return std::unexpected(own(chain + "null components_per_epoch" + tail));
    if (m.component_offsets == nullptr) return std::unexpected(own(chain + "null components_offset" + tail));
    if (total != 0 && m.components == nullptr)
      return std::unexpected(own(chain + "null components with num_components_total = " + std::to_string(total)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t o = m.component_offsets[i], k = m.component_counts[i];
    const std::string at = "components_offset[" + std::to_string(i) + "] = " + std::to_string(o);
    // An offset equal to the total passes here and is valid only with a count of 0, that is, for
    // an empty group at the end.
    if (o > total)
      return std::unexpected(own(chain + at + " exceeds num_components_total = " + std::to_string(total)));
    const std::string sum = at + " + components_per_epoch[" + std::to_string(i) + "] = " + std::to_string(k);
    // The sum is unsigned and wraps: o = 2 with k at the largest value gives 1, which would pass
    // the comparison with the total below.
    if (o + k < o) return std::unexpected(own(chain + sum + " overflows"));
    if (o + k > total)
      return std::unexpected(own(chain + sum + " exceeds num_components_total = " + std::to_string(total)));
    std::vector<MixtureComponent> group;
    // Reserving only after the bounds checks keeps a corrupt count from asking for a huge
    // allocation, since k is now at most the total.
    group.reserve(k);
    for (std::size_t j = o; j < o + k; ++j) {
      const CMixtureComponent& src = m.components[j];
      auto origin = Body::from_naif_id(src.origin_naif_id);
      if (!origin)
        return std::unexpected(own("C ABI returned unknown NAIF id for mixture component origin: " +
                                   std::to_string(src.origin_naif_id)));
      if (src.frame > 2) return std::unexpected(own("unknown frame code: " + std::to_string(src.frame)));
      MixtureComponent comp;
      comp.weight = src.weight;
      std::memcpy(comp.mean.data(), src.mean, sizeof src.mean);
      std::memcpy(comp.covariance.data(), src.covariance, sizeof src.covariance);
      comp.frame = static_cast<int32_t>(src.frame);
      comp.origin = *origin;
      group.push_back(comp);
    }
    out.groups.push_back(std::move(group));
  }
  if (n != 0) out.ca_epochs.assign(m.ca_epochs_mjd_tdb, m.ca_epochs_mjd_tdb + n);
  return out;
}

// Copies the texts and turns the engine's marker values into empty optionals: a negative periapsis
// count, or a kind code of 6 or more. An unknown body id also just leaves body empty, whereas an
// unknown origin in read_chain is an error, so reading an event cannot fail.
PropagateEvent read_event(const CEventRecord& e) {
  PropagateEvent out;
  out.event_type = engine_text(e.event_type);
  out.orbit_id = engine_text(e.orbit_id);
  out.object_id = engine_text(e.object_id);
  out.body = Body::from_naif_id(e.body_naif_id);
  if (e.n_periapses >= 0) out.n_periapses = e.n_periapses;
  if (e.previous_kind < 6) out.previous_kind = e.previous_kind;
  if (e.regime_resolved_kind < 6) out.resolved_kind = e.regime_resolved_kind;
  out.numbers = e;
  // The record was copied whole for its numbers, so its text pointers still lead into engine
  // memory. They are cleared so that an event holds no address that could outlive the result.
  out.numbers.event_type = out.numbers.orbit_id = out.numbers.object_id = out.numbers.body = nullptr;
  return out;
}

}  // namespace

// The options point into the two id vectors of the same heap object, so the caller keeps that
// object until the engine call returns. The vectors are filled before their addresses are taken
// and must not grow afterwards, as a reallocation would leave the options pointing at freed
// memory.
std::unique_ptr<PropagationOptionsC> propagation_config_to_c(const PropagationConfig& p) {
  auto out = std::make_unique<PropagationOptionsC>();
  out->excluded = naif_ids(p.excluded_perturbers);
  out->body_filter = naif_ids(p.events.body_filter);
  CPropagationOptions& c = out->options;
  c.force_model = static_cast<uint32_t>(p.force_model);
  c.n_excluded_perturbers = out->excluded.size();
  c.excluded_perturbers_naif = out->excluded.empty() ? nullptr : out->excluded.data();
  c.uncertainty_method = p.uncertainty_method.c;
  c.compute_stm = p.compute_stm ? 1 : 0;
  c.frame = static_cast<uint32_t>(p.frame);
  c.events.close_approaches = p.events.close_approaches;
  c.events.impacts = p.events.impacts;
  c.events.atmospheric = p.events.atmospheric;
  c.events.possible_impacts = p.events.possible_impacts;
  c.events.shadow_events = p.events.shadow_events;
  c.events.n_body_filter = out->body_filter.size();
  c.events.body_filter_naif = out->body_filter.empty() ? nullptr : out->body_filter.data();
  c.events.dense_output = p.events.dense_output;
  c.events.dense_output_cadence_days = p.events.dense_output_cadence_days;
  const auto& d = p.diagnostics;
  c.diagnostics.sensitivity = d.sensitivity;
  c.diagnostics.nonlinearity = d.nonlinearity;
  c.diagnostics.lyapunov = d.lyapunov;
  c.diagnostics.keyholes = d.keyholes;
  c.diagnostics.bifurcations = d.bifurcations;
  c.diagnostics.sample_stride = d.sample_stride;
  // NaN keeps an unset threshold distinct from one given as 0.0.
  c.diagnostics.sensitivity_threshold = d.sensitivity_threshold.value_or(kNaN);
  c.diagnostics.lyapunov_threshold = d.lyapunov_threshold.value_or(kNaN);
  c.diagnostics.nonlinearity_threshold = d.nonlinearity_threshold.value_or(kNaN);
  c.num_threads = p.num_threads;
  const auto& a = p.advanced;
  c.advanced.integrator = a.dop853 ? 1u : 0u;
  c.advanced.epsilon = a.epsilon;
  c.advanced.dt_initial = a.dt_initial.value_or(kNaN);
  c.advanced.dt_min = a.dt_min.value_or(kNaN);
  c.advanced.encounter_timescale_divisor = a.encounter_timescale_divisor;
  c.advanced.max_steps = a.max_steps;
  c.advanced.max_dense_steps = a.max_dense_steps;
  c.advanced.cache_integrator_steps = a.cache_integrator_steps;
  c.advanced.origin_switching.enabled = a.origin_switching ? 1 : 2;  // 2 is the engine's "off"
  c.advanced.origin_switching.hysteresis = a.hysteresis;
  c.ephemeris_overlap_policy = p.exclude_and_integrate ? 1u : 0u;
  return out;
}

// A moved-from result holds a null record and so calls nothing here. The engine's free runs first,
// while the box still exists; the unique_ptr member deletes the box itself after this body.
PropagateResult::~PropagateResult() {
  if (record_) engine_api().korvanis_propagation_result_free(record_.get());
}

Result<PropagateResult> read_propagation_result(std::unique_ptr<CPropagationResult> record, std::size_t n_orbits) {
  PropagateResult out;
  out.record_ = std::move(record);  // freed by `out` on every path
  const CPropagationResult& r = *out.record_;
  // r refers to this same record, so the loop below and later row_count() calls see 0 as well.
  if (r.rows == nullptr && r.n_rows != 0) out.record_->n_rows = 0;  // a null array holds no rows
  out.wide.reserve(r.n_rows);
  for (std::size_t i = 0; i < out.row_count(); ++i) {
    const CPropagationRow& row = r.rows[i];
    // The body found is dropped, since the row stays in the engine's array. The checks here
    // guarantee that a row of a returned result has a known origin, a frame of 0 to 2 and a kind
    // of 0 to 5.
    if (!Body::from_naif_id(row.origin_naif_id))
      return std::unexpected(own("C ABI returned unknown NAIF id for origin: " + std::to_string(row.origin_naif_id)));
    if (row.frame > 2) return std::unexpected(own("unknown frame code: " + std::to_string(row.frame)));
    if (row.resolved_kind >= 6)
      return std::unexpected(own("C ABI returned unknown covariance kind tag: " + std::to_string(row.resolved_kind)));
    auto wide = read_param_columns(row.state_param_cross, row.n_state_param_cross, row.param_pair_cross,
                                   row.n_param_pair_cross);
    if (!wide) return std::unexpected(std::move(wide.error()));
    // Pushed even when the row has no wide columns, so that wide[i] belongs to row(i).
    out.wide.push_back(std::move(*wide));
  }
  // A null event array means no events, whatever n_events says.
  if (r.events != nullptr) {
    out.events.reserve(r.n_events);
    for (std::size_t i = 0; i < r.n_events; ++i) out.events.push_back(read_event(r.events[i]));
  }
  std::size_t n_chains = 0;
  if (r.mixtures != nullptr) {
    n_chains = r.n_mixtures;
    out.chains.reserve(n_chains);
    for (std::size_t c = 0; c < n_chains; ++c) {
      auto chain = read_chain(r.mixtures[c], c);
      if (!chain) return std::unexpected(std::move(chain.error()));
      out.chains.push_back(std::move(*chain));
    }
  }
  // Callers can index chains by orbit in either case. With 3 orbits, no chains from the engine
  // become 3 empty ones, 3 chains are kept as read, and 2 are an error because they could not be
  // matched to their orbits.
  if (n_chains == 0) {
    out.chains.assign(n_orbits, MixtureChain{});
  } else if (n_chains != n_orbits) {
    return std::unexpected(own("C ABI returned " + std::to_string(n_chains) + " mixture chains for " +
                               std::to_string(n_orbits) +
                               " input orbits; the contract is one chain per orbit, or none at all when the run "
                               "produced no sensitivity data"));
  }
  return out;
}

// The first orbit that cannot be converted ends the call before the engine is reached. The number
// of orbits is passed on to the reader, which needs it to check the mixture chains.
Result<PropagateResult> propagate_orbits(const KorvanisContext* context, const KorvanisBuiltSystem* handle,
                                         const std::vector<Orbit>& orbits, const std::vector<double>& epochs,
                                         const PropagationConfig& config) {
  auto converted = orbits_to_c(orbits);
  if (!converted) return std::unexpected(std::move(converted.error()));
  std::vector<COrbit> records;
  records.reserve(converted->size());
  // The engine takes a contiguous array of COrbit, while converted interleaves each record with
  // its storage pointer. These are shallow copies that still point into that storage, so converted
  // must stay alive until the call returns.
  for (const OrbitC& c : *converted) records.push_back(c.record);
  const auto options = propagation_config_to_c(config);
  const EngineApi& api = engine_api();
  auto result = std::make_unique<CPropagationResult>();
  // Zeroed so that a field the engine leaves alone reads as null or 0, which the reader treats as
  // absent.
  std::memset(result.get(), 0, sizeof *result);
  const int32_t status =
      handle != nullptr
          ? api.korvanis_builtsystem_propagate(handle, context, records.data(), records.size(), epochs.data(),
                                               epochs.size(), &options->options, result.get())
          : api.korvanis_propagate(context, records.data(), records.size(), epochs.data(), epochs.size(),
                                   &options->options, result.get());
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  return read_propagation_result(std::move(result), orbits.size());
}

// Checks every code before copying anything: frame 0 to 2, quality 0 to 3, target functional 0 or
// 1, kind 0 to 5. Optional parts are governed by their has_ flags and not by their contents, so a
// seed of 0 or an all-zero mean shift still counts as present.
Result<TaggedCovariance> read_tagged_covariance(const CTaggedCovariance& c) {
  auto origin = Body::from_naif_id(c.origin_naif_id);
  if (!origin)
    return std::unexpected(
        own("C ABI returned unknown NAIF id for tagged-covariance origin: " + std::to_string(c.origin_naif_id)));
  if (c.frame > 2) return std::unexpected(own("unknown frame code: " + std::to_string(c.frame)));
  if (c.quality > 3)
    return std::unexpected(own("C ABI returned unknown covariance quality tag: " + std::to_string(c.quality)));
  if (c.target_functional > 1)
    return std::unexpected(
        own("C ABI returned unknown target functional tag: " + std::to_string(c.target_functional)));
  if (c.kind >= 6) return std::unexpected(own("C ABI returned unknown covariance kind tag: " + std::to_string(c.kind)));
  TaggedCovariance t;
  std::memcpy(t.state.data(), c.state, sizeof c.state);
  std::memcpy(t.matrix.data(), c.matrix, sizeof c.matrix);
  t.kind = c.kind;
  if (c.has_mc_seed != 0) t.mc_seed = c.mc_seed;
  if (c.has_mean_shift_prop != 0) {
    std::array<double, 6> v;
    std::memcpy(v.data(), c.mean_shift_prop, sizeof c.mean_shift_prop);
    t.mean_shift_prop = v;
  }
  if (c.has_mean_shift_input != 0) {
    std::array<double, 6> v;
    std::memcpy(v.data(), c.mean_shift_input, sizeof c.mean_shift_input);
    t.mean_shift_input = v;
  }
  t.quality = c.quality;
  // One field carries a different number for each quality: 3 takes the kappa value, 1 and 2 take
  // the smallest eigenvalue, and 0 has none and gets NaN. Read it only together with quality.
  t.quality_value = c.quality == 3 ? c.quality_kappa_state : c.quality != 0 ? c.quality_min_eig : kNaN;
  t.frame = static_cast<int32_t>(c.frame);
  t.origin = *origin;
  t.solves_a1 = c.has_a1 != 0, t.solves_a2 = c.has_a2 != 0, t.solves_a3 = c.has_a3 != 0;
  t.thrust_segments = c.thrust_segments;
  t.solved_width = static_cast<uint32_t>(c.solved_width);
  t.target_functional = c.target_functional;
  return t;
}

}  // namespace korvanis
