// Propagation for C hosts: the two entry points, the release of their result,
// and the covariance queries that read a result's retained engine result.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/builtsystem.h"
#include "capi/context_handle.h"
#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "capi/orbit_conversion.h"
#include "capi/propagation_options.h"
#include "capi/propagation_result.h"
#include "capi/propagation_run.h"
#include "forces/system_key.h"
#include "propagation/readback.h"
#include "propagation/sample_epoch.h"
#include "text/fault.h"
#include "korvanis.h"
#include "text/format.h"

namespace korvanis::capi {

namespace {

using propagation::PropagationResult;
using propagation::TaggedCovariance;

// The refusal texts that two or more queries share, kept in one place so that the same failure
// reads the same whichever call reports it.
constexpr std::string_view kNoRetained = "propagation result carries no retained handle";
constexpr std::string_view kOutOfRange = "orbit or epoch index out of range";
constexpr std::string_view kOffGrid = "covariance-series epoch does not align with the propagated state grid";
// A thousand-millionth of a day is 86.4 microseconds. Doubles near MJD 60000 are about 7.3e-12
// days apart, so the limit allows roughly 137 representable steps: enough for rounding, far too
// little to match a neighbouring output epoch.
constexpr double kGridTolerance = 1e-9;  // days

// The lists of a request: each needs an entry, and every array of the
// arguments and records must be readable before anything is read for it.
std::optional<std::string> request_arrays_refusal(const COrbit* orbits, std::size_t n_orbits, const double* epochs,
                                                  std::size_t n_epochs, const CPropagationOptions& options) {
  // Both entry points let a null list through when its count is 0, so an empty request arrives
  // here and is refused by name rather than as a null pointer.
  if (n_orbits == 0) return std::string("orbit count is 0: a propagation needs at least one orbit");
  if (n_epochs == 0) return std::string("output epoch count is 0: a propagation needs at least one output epoch");
  // Runs only once both counts are known to be non-zero. It has to pass before the converters walk
  // the records, since they follow the pointers and lengths checked here.
  return ArrayCheck().orbits("orbits", orbits, n_orbits).array("epochs_mjd_tdb", epochs, n_epochs).options(options).refusal();
}

// The epochs as TDB instants, or the refusal's text.
std::expected<std::vector<time::Epoch>, std::string> epochs_from_c(const double* values, std::size_t count) {
  // Validation of the raw numbers is left to output_epochs_from_c; this step only adds the time
  // scale. Input order and count carry over, so output epoch k stays the host's k-th value.
  auto finite = output_epochs_from_c(values, count);
  if (!finite) return std::unexpected(std::move(finite.error()));
  std::vector<time::Epoch> out;
  out.reserve(count);
  for (double mjd : *finite) out.push_back(time::Epoch::tdb(mjd));
  return out;
}

// Converts orbits, then options, then epochs, and stops at the first refusal, so a request with
// several faults reports only the earliest. `out` is not touched until fill_propagation_result,
// which leaves the host's record as it was after any earlier failure.
std::int32_t propagate(const KorvanisContext* ctx, const COrbit* orbits, std::size_t n_orbits,
                       const double* epochs_mjd_tdb, std::size_t n_epochs, const CPropagationOptions* options,
                       CPropagationResult* out) {
  if (ctx == nullptr || (orbits == nullptr && n_orbits != 0) || (epochs_mjd_tdb == nullptr && n_epochs != 0) ||
      options == nullptr || out == nullptr) {
    return refuse("null pointer argument", KORVANIS_INVALID_ARGUMENT);
  }
  // This check dereferences `options`, so it has to follow the null test above.
  if (auto refused = request_arrays_refusal(orbits, n_orbits, epochs_mjd_tdb, n_epochs, *options)) {
    return refuse(*refused, KORVANIS_INVALID_ARGUMENT);
  }
  auto table = propagate_orbits_from_c_records(orbits, n_orbits);
  if (!table) return refuse(table.error(), KORVANIS_INVALID_ARGUMENT);
  auto request = propagation_options_from_c(*options);
  if (!request) return refuse(request.error(), KORVANIS_INVALID_ARGUMENT);
  auto epochs = epochs_from_c(epochs_mjd_tdb, n_epochs);
  if (!epochs) return refuse(epochs.error(), KORVANIS_INVALID_ARGUMENT);
  auto result = run_on_context(engine_context(ctx), table->orbits, *epochs, *request);
  // By this point the input has been accepted, so a failure of the run gets
  // KORVANIS_OPERATION_FAILED where the conversions above give KORVANIS_INVALID_ARGUMENT. Hosts
  // can tell a bad request from a failed run by the status alone.
  if (!result) return refuse(result.error(), KORVANIS_OPERATION_FAILED);
  // The engine result is moved, not copied, and must not be used after this line. The ids come
  // from the converted table, so the table has to outlive the call.
  return fill_propagation_result(std::move(*result), n_epochs, table->orbit_ids, table->object_ids, out);
}

// The same request as `propagate`, but run on a system the host built beforehand. The handle is
// checked twice: for its origin before the records are converted, and against the requested
// settings once the options are known. Refused orbit records and options return
// KORVANIS_OPERATION_FAILED here, while `propagate` returns KORVANIS_INVALID_ARGUMENT for them;
// refused epochs are invalid arguments in both.
std::int32_t builtsystem_propagate(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx,
                                   const COrbit* orbits, std::size_t n_orbits, const double* epochs_mjd_tdb,
                                   std::size_t n_epochs, const CPropagationOptions* options, CPropagationResult* out) {
  if (handle == nullptr || ctx == nullptr || (orbits == nullptr && n_orbits != 0) ||
      (epochs_mjd_tdb == nullptr && n_epochs != 0) || options == nullptr || out == nullptr) {
    return refuse("null pointer argument", KORVANIS_INVALID_ARGUMENT);
  }
  if (auto refused = request_arrays_refusal(orbits, n_orbits, epochs_mjd_tdb, n_epochs, *options)) {
    return refuse(*refused, KORVANIS_INVALID_ARGUMENT);
  }
  const data::EngineContext& context = engine_context(ctx);
  // The handle's own key cannot differ: this checks only where it comes from.
  const forces::BuiltSystemCore& core = *handle->core;
  const forces::SystemKey own{core.tier, core.frame, core.encounter_timescale_divisor};
  // Done ahead of the conversions so that a handle that does not belong with this context is
  // reported first, whatever else is wrong with the request.
  if (auto checked = check_builtsystem(context, *handle, HandleRequest{own}); !checked) {
    return report_handle_failure(checked.error());
  }
  auto table = propagate_orbits_from_c_records(orbits, n_orbits);
  if (!table) return refuse(table.error(), KORVANIS_OPERATION_FAILED);
  auto request = propagation_options_from_c(*options);
  if (!request) return refuse(request.error(), KORVANIS_OPERATION_FAILED);
  auto epochs = epochs_from_c(epochs_mjd_tdb, n_epochs);
  if (!epochs) return refuse(epochs.error(), KORVANIS_INVALID_ARGUMENT);
  const propagation::PropagationConfig& config = request->config;
  // Force model, frame and encounter timescale divisor are the three settings that make up the
  // key. They must agree with what the handle was built for, because the run below uses the
  // handle's system and not one built from the options.
  const forces::SystemKey key{config.force_model, config.frame, config.encounter_timescale_divisor};
  if (auto keyed = check_builtsystem(context, *handle, HandleRequest{key}); !keyed) {
    return report_handle_failure(keyed.error());
  }
  auto result = run_on_handle(*handle, table->orbits, *epochs, *request);
  // Failures of the run go through the same reporting as handle failures, so the status comes from
  // report_handle_failure rather than being fixed here as in `propagate`.
  if (!result) return report_handle_failure(builtsystem_propagation_failure(result.error()));
  return fill_propagation_result(std::move(*result), n_epochs, table->orbit_ids, table->object_ids, out);
}

// The C record holds the engine result as an untyped pointer. The cast is valid only if that
// pointer was stored as a RetainedPropagation; a null stays null, and each query tests for it
// before reading.
const RetainedPropagation* retained_of(const CPropagationResult& result) {
  return static_cast<const RetainedPropagation*>(result.retained);
}

// The C form of a tagged covariance at a row; the text when its origin has no
// NAIF id.
std::expected<CTaggedCovariance, std::string> tagged_to_c(const TaggedCovariance& t, double epoch,
                                                          const std::array<double, 6>& state) {
  // The C record names its origin by a NAIF number alone, so a covariance centred on an
  // observatory cannot be expressed and is refused before anything is filled.
  const std::optional<std::int32_t> origin = t.origin.try_naif_id();
  if (!origin) return std::unexpected(std::string("covariance basis origin is an observatory (no NAIF id)"));
  CTaggedCovariance c;
  // Zeroing first means that the optional parts need no else branch: without a seed or a mean
  // shift, their `has_` flags stay 0 and the matching values stay zero.
  std::memset(&c, 0, sizeof c);
  c.epoch_mjd_tdb = epoch;
  std::copy(state.begin(), state.end(), c.state);
  std::copy(t.matrix.begin(), t.matrix.end(), c.matrix);
  // The enumerator's number goes out unchanged, here and for `quality` below, so renumbering
  // either enum would change what C hosts read.
  c.kind = static_cast<std::uint8_t>(t.kind);
  if (t.mc_seed) {
    c.mc_seed = *t.mc_seed;
    c.has_mc_seed = 1;
  }
  // The read-back carries no input-side mean shift.
  if (t.mean_shift_prop) {
    std::copy(t.mean_shift_prop->begin(), t.mean_shift_prop->end(), c.mean_shift_prop);
    c.has_mean_shift_prop = 1;
  }
  c.quality = static_cast<std::uint8_t>(t.quality);
  const double nan = std::nan("");
  // One engine value feeds two C fields, and the quality code decides which. Codes 1 and 2 put it
  // in the eigenvalue field, code 3 in the kappa field. The field that does not apply is NaN, so
  // it cannot be mistaken for a measured 0; with any other code both are NaN.
  c.quality_min_eig = c.quality == 1 || c.quality == 2 ? t.quality_value : nan;
  c.quality_kappa_state = c.quality == 3 ? t.quality_value : nan;
  c.representation = 0;
  c.frame = coords::frame_code(t.frame);
  c.origin_naif_id = *origin;
  c.has_a1 = t.shape.has_a1 ? 1 : 0;
  c.has_a2 = t.shape.has_a2 ? 1 : 0;
  c.has_a3 = t.shape.has_a3 ? 1 : 0;
  c.thrust_segments = static_cast<std::int32_t>(t.shape.n_thrust_corr);
  // Six state elements, one for each scalar parameter solved for, and three per thrust segment.
  // With A1, A2 and A3 set, no DT or AMRAT, and two segments, the width is 6 + 3 + 0 + 6 = 15.
  c.solved_width = 6 + c.has_a1 + c.has_a2 + c.has_a3 + (t.shape.has_dt ? 1 : 0) + (t.shape.has_amrat ? 1 : 0) +
                   3 * c.thrust_segments;
  c.target_functional = 0;
  return c;
}

// Answers for a single epoch by resolving the retained sensitivity chain, then pairs the
// covariance with the propagated state row of the same index. `out` is written only after every
// check has passed.
std::int32_t covariance_at_cartesian(const CPropagationResult* result, std::size_t orbit_index,
                                     std::size_t epoch_index, CTaggedCovariance* out) {
  if (result == nullptr || out == nullptr) return refuse("null pointer argument", KORVANIS_INVALID_ARGUMENT);
  const RetainedPropagation* retained = retained_of(*result);
  if (retained == nullptr) return refuse(kNoRetained, KORVANIS_INVALID_ARGUMENT);
  const PropagationResult& engine = retained->result;
  const std::optional<propagation::Uncertainty> handle =
      propagation::resolve_sample_epoch(engine, orbit_index, epoch_index);
  // The order of the two tests matters, because the chain can be read only through a resolved
  // handle. The bound on `epoch_index` also covers the reads of `chain.epochs` further down.
  if (!handle || epoch_index >= handle->chain->epochs.size()) return refuse(kOutOfRange, KORVANIS_INDEX_OUT_OF_RANGE);
  const propagation::OrbitSensitivityChain& chain = *handle->chain;
  auto tagged = propagation::covariance_at_cartesian(*handle);
  if (!tagged) return refuse(tagged.error().to_string(), KORVANIS_NOT_RETAINED);
  // The orbit's own rows: the k-th stored epoch is its k-th row. A chain
  // epoch past the rows has no row to stand on.
  const std::optional<OrbitRows> rows = orbit_rows(engine, orbit_index);
  if (!rows || epoch_index >= rows->count) return refuse(kOffGrid, KORVANIS_ALLOCATION_FAILED);
  const propagation::EpochState& row = engine.states.coordinates[rows->first + epoch_index];
  // Written as a negated `<=` so that a NaN epoch on either side is refused; a plain `>` would be
  // false for NaN and let the row through.
  if (!(std::fabs(row.epoch.mjd_tdb() - chain.epochs[epoch_index]) <= kGridTolerance)) {
    return refuse(kOffGrid, KORVANIS_ALLOCATION_FAILED);
  }
  // The record is stamped with the chain's epoch, while the state comes from the row. The check
  // above keeps the two within the tolerance of each other.
  auto record = tagged_to_c(*tagged, chain.epochs[epoch_index], row.elements);
  if (!record) return refuse(record.error(), KORVANIS_NOT_RETAINED);
  *out = *record;
  return KORVANIS_OK;
}

// Builds the covariances of one orbit in two passes: the first collects an engine covariance for
// each chain epoch that has one, the second turns them into C records. Sampled epochs take the
// covariance stored on the state row, the others are resolved through the chain. Any refusal ends
// the whole call, so a host never receives a partly filled series.
std::int32_t covariance_series_cartesian(const CPropagationResult* result, std::size_t orbit_index,
                                         CTaggedCovarianceSeries** out) {
  if (result == nullptr || out == nullptr) return refuse("null pointer argument", KORVANIS_INVALID_ARGUMENT);
  *out = nullptr;
  const RetainedPropagation* retained = retained_of(*result);
  if (retained == nullptr) return refuse(kNoRetained, KORVANIS_INVALID_ARGUMENT);
  const PropagationResult& engine = retained->result;
  const std::size_t n_chains = engine.sensitivity.size();
  const std::size_t n_orbits = engine.rows_per_orbit.size();
  const std::optional<std::size_t> chain_index = propagation::chain_of_orbit(engine, orbit_index);
  // Tested before the plain range refusal because the index itself is valid here. With 2 chains
  // for 3 orbits, index 1 that finds no chain is refused as ambiguous, while index 5 falls through
  // to the out-of-range text below. Having no chains at all also falls through.
  if (!chain_index && n_chains != 0 && n_chains != n_orbits && orbit_index < n_orbits) {
    return refuse(text::fill("the result carries {} sensitivity chains for {} input orbits, so an orbit index does "
                             "not name the same orbit in both — covariance cannot be read back by index until they "
                             "agree",
                             text::integer(n_chains), text::integer(n_orbits)),
                  -10);
  }
  if (!chain_index) {
    return refuse(text::fill("orbit_index {} out of range (have {} sensitivity chains)", text::integer(orbit_index),
                             text::integer(n_chains)),
                  KORVANIS_OPERATION_FAILED);
  }
  const propagation::OrbitSensitivityChain& chain = engine.sensitivity[*chain_index];
  if (!chain.initial_covariance) {
    return refuse(propagation::SensitivityError(propagation::SensitivityError::NoInitialCovariance{}).to_string(),
                  KORVANIS_COMPUTATION_FAILED);
  }
  const std::optional<OrbitRows> rows = orbit_rows(engine, orbit_index);
  // An orbit without rows is treated as an empty block. The `count > 0` test below then keeps
  // `orbit_ids[first]` from being read, and the first chain epoch is refused for lack of a state
  // row.
  const std::size_t first = rows ? rows->first : 0;
  const std::size_t count = rows ? rows->count : 0;
  std::vector<double> incomplete;
  // Warnings name their orbit by id and not by index, so the id is taken from the orbit's first
  // row. The epochs gathered here are the ones at which a missing sigma-point covariance is
  // accepted.
  for (const propagation::PropagationWarning& w : engine.warnings) {
    const auto* cloud = std::get_if<propagation::PropagationWarning::SigmaPointCloudIncomplete>(&w.value);
    if (cloud != nullptr && count > 0 && cloud->orbit_id == engine.states.orbit_ids[first]) {
      incomplete.push_back(cloud->epoch_mjd_tdb);
    }
  }

  // Each entry keeps the chain index it came from: its row is that index's
  // row, whatever epochs were skipped before it.
  struct Entry {
    TaggedCovariance covariance;
    std::size_t slot;
  };
  // If epoch 1 of four is skipped, the entries are 0, 1, 2 but their slots are 0, 2, 3. Using the
  // entry position to find the row would pair later covariances with the wrong states.
  std::vector<Entry> entries;
  entries.reserve(chain.epochs.size());
  for (std::size_t e = 0; e < chain.epochs.size(); ++e) {
    const double epoch = chain.epochs[e];
    if (e >= count) {
      return refuse(text::fill("no state row for chain epoch {} MJD TDB — the orbit's row block is shorter than its "
                               "sensitivity chain",
                               text::plain(epoch)),
                    -11);
    }
    const double row_epoch = engine.states.coordinates[first + e].epoch.mjd_tdb();
    // The comparison is exact, stricter than the kGridTolerance used for a single epoch. A row
    // that is off by less than the tolerance is therefore accepted by covariance_at_cartesian but
    // refused here. A NaN epoch is refused as well, since NaN is unequal to itself.
    if (row_epoch != epoch) {
      return refuse(text::fill("the state row addressed for chain epoch {} MJD TDB is stamped {} instead — the "
                               "covariance and the epoch it would be labelled with come from different rows",
                               text::plain(epoch), text::plain(row_epoch)),
                    -11);
    }
    // An epoch beyond the end of `resolved_kinds` takes code 0 instead of reading past the list.
    const std::uint64_t kind = e < chain.resolved_kinds.size() ? chain.resolved_kinds[e].code : 0;
    if (kind == KORVANIS_COVARIANCE_SIGMA_POINT || kind == KORVANIS_COVARIANCE_MONTE_CARLO) {
      const auto& sample = engine.states.covariances[first + e];
      if (!sample) {
        // Fewer than two Monte Carlo samples reached the epoch (the others
        // failed, counted in MonteCarloSamplesFailed, or hit a body first).
        if (kind == KORVANIS_COVARIANCE_MONTE_CARLO) continue;
        // Matches on the exact double, so the warning must carry the same epoch value as the
        // chain. A near match counts as unexplained and ends in the refusal below.
        if (std::find(incomplete.begin(), incomplete.end(), epoch) != incomplete.end()) continue;
        return refuse(text::fill("no sample covariance on the propagated state at MJD {} (TDB), and no "
                                 "SigmaPointCloudIncomplete warning accounts for it — the sigma-point path either "
                                 "stores one or records why it could not, so this is an internal bookkeeping error",
                                 text::plain(epoch)),
                      -9);
      }
      // A sampled covariance is stored as a bare matrix, so its tag is put together here: kind and
      // seed from the resolved kind, frame, origin and solved shape from the chain. No mean shift
      // is set, so the C record reports none.
      TaggedCovariance t;
      t.matrix = *sample;
      if (kind == KORVANIS_COVARIANCE_MONTE_CARLO) {
        t.kind = propagation::CovarianceSourceKind::MonteCarlo;
        t.mc_seed = chain.resolved_kinds[e].payload;
      } else {
        t.kind = propagation::CovarianceSourceKind::SigmaPoint;
      }
      // The stored matrix comes without a quality verdict, so it is tested now. A matrix that
      // fails is still returned, marked as not positive semi-definite, and is not refused.
      const propagation::PsdCheck psd = propagation::check_psd_6x6(t.matrix);
      t.quality = psd.not_psd ? propagation::CovarianceQuality::NotPositiveSemidefinite
                              : propagation::CovarianceQuality::Ok;
      t.quality_value = psd.min_eigenvalue;
      t.frame = chain.frame;
      t.origin = chain.origin;
      if (chain.solved_shape) t.shape = *chain.solved_shape;
      entries.push_back({t, e});
      continue;
    }
    const std::optional<propagation::Uncertainty> handle = propagation::resolve_sample_epoch(engine, orbit_index, e);
    // `e` is within the chain and the orbit's chain was found above, so an empty handle means the
    // engine result contradicts itself. That is raised as a fault, not returned as a host error.
    if (!handle) fault(text::fill("covariance series: chain epoch {} of orbit {} resolves to no source",
                                  text::integer(e), text::integer(orbit_index)));
    auto tagged = propagation::covariance_at_cartesian(*handle);
    if (!tagged) {
      return refuse("uncertainty construction failed: " + tagged.error().to_string(), KORVANIS_NOT_RETAINED);
    }
    entries.push_back({*tagged, e});
  }

  // All conversions finish in a vector before any C memory is allocated, so a refusal in this loop
  // has nothing to release.
  std::vector<CTaggedCovariance> records;
  records.reserve(entries.size());
  for (const Entry& entry : entries) {
    if (entry.slot >= count) return KORVANIS_ALLOCATION_FAILED;
    const propagation::EpochState& row = engine.states.coordinates[first + entry.slot];
    const double epoch = chain.epochs[entry.slot];
    if (!(std::fabs(row.epoch.mjd_tdb() - epoch) <= kGridTolerance)) {
      return refuse(kOffGrid, KORVANIS_ALLOCATION_FAILED);
    }
    auto record = tagged_to_c(entry.covariance, epoch, row.elements);
    if (!record) return refuse(record.error(), KORVANIS_NOT_RETAINED);
    records.push_back(*record);
  }

  // Allocated with the C allocator because korvanis_tagged_covariance_series_free releases both
  // blocks with `std::free`; the two sides must change together.
  auto* series = static_cast<CTaggedCovarianceSeries*>(std::calloc(1, sizeof(CTaggedCovarianceSeries)));
  CTaggedCovariance* array = nullptr;
  // When every epoch was skipped there is nothing to allocate. The host then gets KORVANIS_OK with
  // a series whose count is 0 and whose `entries` is null, which is why the null test below looks
  // at the array only if there are records.
  if (!records.empty()) {
    array = static_cast<CTaggedCovariance*>(std::malloc(records.size() * sizeof(CTaggedCovariance)));
  }
  if (series == nullptr || (!records.empty() && array == nullptr)) {
    std::free(series);
    std::free(array);
    return refuse("allocation failed", KORVANIS_PANIC);
  }
  if (!records.empty()) std::memcpy(array, records.data(), records.size() * sizeof(CTaggedCovariance));
  series->entries = array;
  series->count = records.size();
  *out = series;
  return KORVANIS_OK;
}

// Reads the parameter cross terms stored beside one propagated state. A row that has neither block
// still succeeds, with the flag clear, null arrays and zero counts, so hosts must check those
// before reading. `out` is overwritten without freeing what it held; a reused record needs
// korvanis_orbit_covariance_free first.
std::int32_t joint_at(const CPropagationResult* result, std::size_t orbit_index, std::size_t epoch_index,
                      COrbitCovariance* out) {
  if (result == nullptr || out == nullptr) return refuse("null pointer argument", KORVANIS_INVALID_ARGUMENT);
  const RetainedPropagation* retained = retained_of(*result);
  if (retained == nullptr) return refuse(kNoRetained, KORVANIS_INVALID_ARGUMENT);
  const PropagationResult& engine = retained->result;
  const std::optional<OrbitRows> rows = orbit_rows(engine, orbit_index);
  if (!rows || epoch_index >= rows->count) return refuse(kOutOfRange, KORVANIS_INDEX_OUT_OF_RANGE);
  // The orbit-relative epoch becomes an index into the tables shared by all orbits: an orbit whose
  // rows start at 20 has its epoch 3 at row 23.
  const std::size_t r = rows->first + epoch_index;
  const propagation::States& states = engine.states;

  COrbitCovariance filled;
  std::memset(&filled, 0, sizeof filled);
  // The covariance lists may be shorter than the state rows, for instance empty when the run
  // carried no such terms. A row past their end counts as having none, so the size test must come
  // before the element is read.
  if (r < states.extended_covariances.size() && states.extended_covariances[r]) {
    const auto& cross = states.extended_covariances[r]->cross;
    std::copy(cross.begin(), cross.end(), filled.non_grav_cross);
    filled.has_non_grav_cross = 1;
  }
  if (r < states.wide_cross_covariances.size() && states.wide_cross_covariances[r]) {
    const orbits::WideCrossCovariance& wide = *states.wide_cross_covariances[r];
    const std::optional<CCrossArrays> arrays = covariance_to_c(wide);
    // Nothing else has been allocated at this point and `out` is still untouched, so the refusal
    // needs no clean-up.
    if (!arrays) {
      return refuse(text::fill("allocation failed for the {} wide cross-covariance arrays ({} state column(s), {} "
                               "parameter pair(s))",
                               "propagated state", text::integer(wide.state_param_cross.size()),
                               text::integer(wide.param_pair_cross.size())),
                    KORVANIS_NOT_RETAINED);
    }
    // Ownership of both arrays passes to the host with the record; korvanis_orbit_covariance_free
    // gives them back.
    filled.state_param_cross = arrays->state_param_cross;
    filled.n_state_param_cross = arrays->state_param_cross_len;
    filled.param_pair_cross = arrays->param_pair_cross;
    filled.n_param_pair_cross = arrays->param_pair_cross_len;
  }
  *out = filled;
  return KORVANIS_OK;
}

// Every warning's text form, one a line.
char* propagation_warnings(const CPropagationResult* result) {
  if (result == nullptr) {
    set_last_error("null pointer argument");
    return nullptr;
  }
  const RetainedPropagation* retained = retained_of(*result);
  if (retained == nullptr) {
    set_last_error(kNoRetained);
    return nullptr;
  }
  std::string lines;
  // The separator goes before each text except the first, so three warnings give two line breaks
  // and none at the end. A run without warnings yields an empty text, which keeps it distinct from
  // the null that signals an error.
  for (const propagation::PropagationWarning& w : retained->result.warnings) {
    if (!lines.empty()) lines += '\n';
    lines += w.to_string();
  }
  char* out = try_c_string(lines);
  if (out == nullptr) set_last_error("allocation failed for the warning text");
  return out;
}

}  // namespace

}  // namespace korvanis::capi

using korvanis::capi::guard;
using korvanis::capi::guard_silent;

// The body runs inside `guard`, as in the other exports that return a value, because a C++
// exception must not cross into a C caller.
extern "C" int32_t korvanis_propagate(const KorvanisContext* ctx, const COrbit* orbits, size_t n_orbits,
                                        const double* epochs_mjd_tdb, size_t n_epochs,
                                        const CPropagationOptions* options, CPropagationResult* out) {
  return guard("korvanis_propagate", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::propagate(ctx, orbits, n_orbits, epochs_mjd_tdb, n_epochs, options, out);
  });
}

extern "C" int32_t korvanis_builtsystem_propagate(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx,
                                                    const COrbit* orbits, size_t n_orbits,
                                                    const double* epochs_mjd_tdb, size_t n_epochs,
                                                    const CPropagationOptions* options, CPropagationResult* out) {
  return guard("korvanis_builtsystem_propagate", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::builtsystem_propagate(handle, ctx, orbits, n_orbits, epochs_mjd_tdb, n_epochs, options,
                                                 out);
  });
}

// Releases what the record refers to, not the record itself, which belongs to the host. The
// covariance, joint and warning queries read the retained engine result through this record, so
// they have to come before this call.
extern "C" void korvanis_propagation_result_free(CPropagationResult* result) {
  if (result != nullptr) korvanis::capi::release_propagation_result(*result);
}

extern "C" int32_t korvanis_propagation_covariance_at_cartesian(const CPropagationResult* result,
                                                                  size_t orbit_index, size_t epoch_index,
                                                                  CTaggedCovariance* out) {
  return guard("korvanis_propagation_covariance_at_cartesian", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::covariance_at_cartesian(result, orbit_index, epoch_index, out);
  });
}

extern "C" int32_t korvanis_propagation_covariance_series_cartesian(const CPropagationResult* result,
                                                                      size_t orbit_index,
                                                                      CTaggedCovarianceSeries** out) {
  return guard("korvanis_propagation_covariance_series_cartesian", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::covariance_series_cartesian(result, orbit_index, out);
  });
}

extern "C" char* korvanis_propagation_warnings(const CPropagationResult* result) {
  return guard("korvanis_propagation_warnings", static_cast<char*>(nullptr),
               [&] { return korvanis::capi::propagation_warnings(result); });
}

extern "C" int32_t korvanis_propagation_joint_at(const CPropagationResult* result, size_t orbit_index,
                                                   size_t epoch_index, COrbitCovariance* out) {
  return guard("korvanis_propagation_joint_at", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::joint_at(result, orbit_index, epoch_index, out);
  });
}

// Frees the array and then the series that points to it; in the reverse order the pointer would be
// read from freed memory. The series itself was allocated by the library, so the host's pointer is
// dangling afterwards. A null `entries` from an empty series is accepted by `std::free`.
extern "C" void korvanis_tagged_covariance_series_free(CTaggedCovarianceSeries* series) {
  if (series == nullptr) return;
  std::free(series->entries);
  std::free(series);
}

extern "C" void korvanis_orbit_covariance_free(COrbitCovariance* covariance) {
  if (covariance == nullptr) return;
  std::free(covariance->state_param_cross);
  std::free(covariance->param_pair_cross);
  // The record is the host's and outlives this call, unlike a covariance series. Clearing the
  // pointers and counts makes it read as empty, and a second call then only frees nulls.
  covariance->state_param_cross = nullptr;
  covariance->n_state_param_cross = 0;
  covariance->param_pair_cross = nullptr;
  covariance->n_param_pair_cross = 0;
}
