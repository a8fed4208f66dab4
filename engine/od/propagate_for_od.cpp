/*
 * Runs a determination's orbit through the propagation front end and reduces the events it meets
 * to a covariance gate. propagate_for_od makes the request, and propagate_over_arc wraps the same
 * call in a pool task that shares ownership of the force model. The records then go through
 * gate_event_epochs to covariance_gate, with the propagation freed in between. start_inside_body
 * stands apart: it tests the starting state against the bodies' radii without propagating.
 */
#include "od/propagate_for_od.h"

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "coords/transform.h"
#include "forces/encounter_body.h"
#include "parallel/pool.h"
#include "propagation/auto_method.h"
#include "propagation/batch.h"
#include "propagation/errors.h"
#include "propagation/records.h"

namespace korvanis::od {

namespace {

// Five minutes: the encounter sampling of the determination's propagations.
constexpr double kOdEncounterCadenceDays = 1.0 / 288.0;

GateRecord::Kind gate_kind(const integrators::PropagationRecord& record) {
  using K = GateRecord::Kind;
  // A record type not named below becomes Other, so a new alternative in the record variant
  // compiles without a change here and reaches the gate as Other.
  return std::visit(
      [](const auto& r) {
        using R = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::is_same_v<R, integrators::PeriapsisRecord>) return K::PeriapsisPassage;
        if constexpr (std::is_same_v<R, integrators::CloseApproachStartRecord>) return K::CloseApproachStart;
        if constexpr (std::is_same_v<R, integrators::CloseApproachEndRecord>) return K::CloseApproachEnd;
        if constexpr (std::is_same_v<R, integrators::NonlinearityThresholdRecord>) return K::NonlinearityThreshold;
        if constexpr (std::is_same_v<R, integrators::SensitivityThresholdRecord>) return K::SensitivityThreshold;
        if constexpr (std::is_same_v<R, integrators::LyapunovThresholdRecord>) return K::LyapunovThreshold;
        return K::Other;
      },
      record);
}

}  // namespace

std::expected<ODPropagation, std::string> propagate_for_od(const orbits::Orbits& orbit,
                                                           const forces::BuiltSystemCore& system,
                                                           const ODConfig& config, double first, double last) {
  propagation::PropagationConfig request;
  request.force_model = system.tier;
  request.frame = system.frame;
  request.encounter_timescale_divisor = system.encounter_timescale_divisor;
  request.excluded_perturbers = config.excluded_perturbers;
  request.epsilon = config.epsilon;
  request.uncertainty_method = propagation::FirstOrder{};
  request.diagnostics = propagation::DiagnosticsConfig{};
  request.events.close_approaches = true;
  request.events.dense_output_cadence_days = kOdEncounterCadenceDays;
  request.events.body_filter.reset();
  const std::array<time::Epoch, 2> epochs{time::Epoch::tdb(first), time::Epoch::tdb(last)};
  auto result = propagation::propagate_batch(system, orbit, epochs, request);
  if (!result) return std::unexpected(result.error().to_string());
  // Only these two parts are moved out; whatever else the result holds is destroyed on return.
  return ODPropagation{std::move(result->records), std::move(result->states.coordinates)};
}

std::expected<ODPropagation, std::string> propagate_over_arc(const orbits::Orbits& orbit, double first, double last,
                                                             const ODConfig& config,
                                                             std::shared_ptr<const forces::BuiltSystemCore> system) {
  // orbit, config and the interval are captured by reference, which relies on run returning only
  // once the task has finished. The force model pointer is moved in instead and must not be null;
  // mutable is what allows the reset below.
  return parallel::global_pool().run([&, held = std::move(system)]() mutable {
    auto out = propagate_for_od(orbit, *held, config, first, last);
    // The reference is dropped inside the task, after its last use, so if it is the last one the
    // model is freed here and not when the closure is destroyed.
    held.reset();
    return out;
  });
}

std::optional<std::string> start_inside_body(const orbits::Orbits& orbit, const forces::BuiltSystemCore& system,
                                             const kernels::EphemerisData& data, const ODConfig& config) {
  // Row 0 and its id are read without a further check below, so an empty set has to leave here.
  if (orbit.empty()) return std::nullopt;
  const coords::Coordinate& row = orbit.coordinates()[0];
  const coords::Origin& ssb = coords::Origin::SolarSystemBarycenter;
  coords::TransformCache cache = coords::transform_cache_for(data.gm(), data.spk(), std::span(&row, 1), ssb);
  // The state is brought to the force model's own frame and the barycentre, the same frame in
  // which the bodies are collected, so that the distances compare like with like.
  const auto moved =
      coords::transform_coordinate_state(row, coords::Representation::Cartesian, system.system.frame, ssb, cache);
  if (!moved) return std::nullopt;
  const coords::Coordinate& cart = moved->coordinate;
  const double t0 = cart.t.mjd_tdb();
  std::vector<forces::EncounterBody> bodies;
  // Excluded perturbers are still collected here; the exclusion list is applied by the search that
  // follows.
  for (const forces::PerturberNode& node : system.system.perturbers) {
    forces::collect_encounter_bodies(node, system.system.frame, bodies);
  }
  const auto inside =
      propagation::find_enclosing_body(system.system, bodies, config.excluded_perturbers, cart.elements, t0);
  if (!inside) return std::nullopt;
  using propagation::kKmPerAu;
  // Distances arrive in AU and are reported in km: 4.0e-5 AU becomes about 5984 km. Building the
  // propagation's own error type gives this refusal the same wording as one from a real run.
  const propagation::PropagationError refused = propagation::PropagationError::StartsInsideBody{
      orbit.ids()[0], inside->name, t0, inside->distance_au * kKmPerAu, inside->radius_au * kKmPerAu};
  return refused.to_string();
}

std::vector<GateRecord> gate_event_epochs(std::span<const integrators::PropagationRecord> records) {
  std::vector<GateRecord> out;
  out.reserve(records.size());
  for (const integrators::PropagationRecord& r : records) {
    // Each record yields one entry, Other included, so positions in the output match those in the
    // input.
    out.push_back(GateRecord{gate_kind(r), propagation::record_orbit_id(r), propagation::record_epoch_slot(r)});
  }
  return out;
}

// result is taken by value so that it can be freed here; a caller that moves it in avoids holding
// a second copy. orbit_id and epochs_tdb are views and must not point into it.
std::optional<double> covariance_gate_on_result(std::string_view orbit_id, std::span<const double> epochs_tdb,
                                                ODPropagation result) {
  const std::vector<GateRecord> records = gate_event_epochs(result.records);
  // Assigning an empty value gives the memory back before the gate runs, where clear() would keep
  // the vectors' capacity. The order requires that the gate records hold nothing pointing into the
  // propagation.
  result = ODPropagation{};
  return covariance_gate(records, orbit_id, epochs_tdb);
}

}  // namespace korvanis::od
