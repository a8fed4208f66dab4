// Orbit determination of a batch of objects for C hosts: the caller's optical
// and radar records, optional initial orbits and one configuration, on the
// context's cached force model or on a BuiltSystem handle. One entry per
// object comes back in ascending designation order; the call fails only when
// no orbit at all was delivered.
//
// Initial orbits are matched to objects by the record's object id, else its
// orbit id; only a record whose ids name no object falls back to its position
// among the designations in order of first appearance, and says so in the
// warnings: entries come out sorted, so a position alone would hand one
// object another's orbit without a trace.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capi/builtsystem.h"
#include "capi/c_text.h"
#include "capi/context_handle.h"
#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "capi/observation_records.h"
#include "capi/od_config.h"
#include "capi/od_prebuilt.h"
#include "capi/od_result_record.h"
#include "capi/orbit_conversion.h"
#include "data/context.h"
#include "data/determine.h"
#include "korvanis.h"
#include "od/failure.h"
#include "text/format.h"

namespace korvanis::capi {

namespace {

// The designation the batch driver groups by: permID, else provID, else trkSub.
template <class Record>
const std::optional<std::string>& batch_designation_of(const Record& r) {
  if (r.perm_id) return r.perm_id;
  if (r.prov_id) return r.prov_id;
  return r.trk_sub;
}

std::optional<std::string> orbit_record_id(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

struct InitialOrbits {
  std::map<std::string, orbits::Orbits> map;
  std::vector<std::string> warnings;
};

// The key of each initial-orbit record: its object id when that names an
// observed object, else its orbit id when that does; a record whose ids name
// no observed object keeps its object id, else its orbit id (and is reported
// unmatched by the batch). Only records naming nothing take the designation at
// their position in first-appearance order ("orbit_{i}" past its end), with
// a warning. A later record for the same object replaces an earlier one.
std::expected<InitialOrbits, std::int32_t> match_initial_orbits(
    const COrbit* records, std::size_t count, const std::vector<observations::OpticalObservation>& optical,
    const std::vector<observations::RadarObservation>& radar) {
  std::vector<std::string> first_appearance;
  std::set<std::string> observed;
  for (const auto& r : optical) {
    const auto& id = batch_designation_of(r);
    if (id && observed.insert(*id).second) first_appearance.push_back(*id);
  }
  for (const auto& r : radar) {
    if (const auto& id = batch_designation_of(r)) observed.insert(*id);
  }

  InitialOrbits out;
  std::map<std::string, std::size_t> taken_by;
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string> object_id = orbit_record_id(records[i].object_id);
    const std::optional<std::string> orbit_id = orbit_record_id(records[i].orbit_id);
    std::string key;
    if (object_id && observed.contains(*object_id)) {
      key = *object_id;
    } else if (orbit_id && observed.contains(*orbit_id)) {
      key = *orbit_id;
    } else if (object_id) {
      key = *object_id;
    } else if (orbit_id) {
      key = *orbit_id;
    } else if (i < first_appearance.size()) {
      key = first_appearance[i];
      out.warnings.push_back(text::fill("initial orbit {} names no observed object: matched by position to {}",
                                        text::integer(i), key));
    } else {
      key = text::fill("orbit_{}", text::integer(i));
    }
    auto table = od_orbits_from_c_records(records[i], key);
    if (!table) return std::unexpected(refuse(text::fill("initial orbit {}: {}", text::integer(i), table.error())));
    if (const auto earlier = taken_by.find(key); earlier != taken_by.end()) {
      out.warnings.push_back(text::fill("initial orbit {} replaces initial orbit {} for {}", text::integer(i),
                                        text::integer(earlier->second), key));
    }
    taken_by[key] = i;
    out.map.insert_or_assign(key, std::move(*table));
  }
  return out;
}

// A text as a library-owned C string; empty or NUL-holding texts are NULL.
char* entry_text_or_null(std::string_view text) {
  auto copy = owned_text_or_null("text", text);
  return copy ? *copy : nullptr;
}

struct EntryAllocationFailure {
  std::string message;
};

// Fills `out` from the batch's output. An allocation failure (or a record
// conversion that could not allocate) throws EntryAllocationFailure after
// everything already placed in `out` stays reachable from it for release.
std::size_t fill_results(const od::DetermineBatchOutput& batch, const std::vector<std::string>& warnings,
                         CDetermineResults& out, std::vector<std::string>& failures) {
  const std::size_t n = batch.object_ids.size();
  std::size_t delivered = 0;
  if (n > 0) {
    if (!fits_in_memory(n, sizeof(CDetermineEntry))) throw std::bad_alloc();
    auto* entries = static_cast<CDetermineEntry*>(std::calloc(n, sizeof(CDetermineEntry)));
    if (entries == nullptr) throw std::bad_alloc();
    out.entries = entries;
    out.n_entries = n;
    for (std::size_t k = 0; k < n; ++k) entries[k].result = empty_od_result();
  }
  for (std::size_t k = 0; k < n; ++k) {
    CDetermineEntry& e = out.entries[k];
    const std::string& id = batch.object_ids[k];
    e.object_id = entry_text_or_null(id);
    const auto& r = batch.results[k];
    if (!r) {
      const std::string message = od::od_failure_message(r.error());
      e.status = r.error().status();
      e.error = entry_text_or_null(message);
      failures.push_back(text::fill("{}: {}", id, message));
      continue;
    }
    auto written = od_result_to_c(*r, id, e.result);
    if (!written) {
      if (written.error().status == KORVANIS_ALLOCATION_FAILED) throw EntryAllocationFailure{written.error().message};
      e.status = 6;
      e.error = entry_text_or_null(written.error().message);
      failures.push_back(text::fill("{}: {}", id, written.error().message));
      continue;
    }
    e.delivered = 1;
    e.status = 0;
    ++delivered;
  }
  if (!warnings.empty()) {
    auto* texts = static_cast<char**>(std::calloc(warnings.size(), sizeof(char*)));
    if (texts == nullptr) throw std::bad_alloc();
    out.warnings = texts;
    out.n_warnings = warnings.size();
    for (std::size_t i = 0; i < warnings.size(); ++i) texts[i] = entry_text_or_null(warnings[i]);
  }
  return delivered;
}

std::int32_t determine_entry(const KorvanisContext* ctx, const COpticalObservation* observations,
                             std::size_t num_observations, const CRadarObservation* radar, std::size_t num_radar,
                             const COrbit* initial_orbits, std::size_t num_initial_orbits, const COdConfig* config,
                             CDetermineResults* out, const KorvanisBuiltSystem* const* handle) {
  if (ctx == nullptr || (observations == nullptr && num_observations != 0) || config == nullptr || out == nullptr) {
    return refuse("null pointer argument");
  }
  if (num_radar > 0 && radar == nullptr) return refuse("radar pointer is null but num_radar > 0");
  if (num_initial_orbits > 0 && initial_orbits == nullptr) {
    return refuse("initial_orbits pointer is null but num_initial_orbits > 0");
  }
  if (auto refused = ArrayCheck()
                         .array("observations", observations, num_observations)
                         .array("radar", radar, num_radar)
                         .orbits("initial_orbits", initial_orbits, num_initial_orbits)
                         .config(*config)
                         .refusal()) {
    return refuse(*refused);
  }
  auto optical = optical_from_c(observations, num_observations);
  if (!optical) return refuse(optical.error());
  auto echoes = radar_from_c(radar, num_radar);
  if (!echoes) return refuse(echoes.error());
  auto od_config = od_config_from_c(*config);
  if (!od_config) return refuse(od_config.error());

  const data::EngineContext& context = engine_context(ctx);
  if (handle != nullptr) {
    if (auto checked = check_prebuilt_system(context, *handle, *od_config); !checked) {
      return report_handle_failure(checked.error());
    }
  }
  auto initial = match_initial_orbits(initial_orbits, num_initial_orbits, *optical, *echoes);
  if (!initial) return initial.error();

  auto batch = data::determine_batch(context, *optical, *echoes, num_initial_orbits > 0 ? &initial->map : nullptr,
                                     *od_config);
  if (!batch) return refuse("orbit determination failed: " + batch.error(), KORVANIS_COMPUTATION_FAILED);

  std::vector<std::string> warnings = std::move(initial->warnings);
  if (batch->dropped_records > 0) {
    warnings.push_back(text::fill(
        "{} observation record(s) without a designation (permID, provID or trkSub) belong to no object and were "
        "left out",
        text::integer(batch->dropped_records)));
  }
  for (const std::string& key : batch->unmatched_orbit_ids) {
    warnings.push_back(text::fill("initial orbit {} matches no observed object and was not used", key));
  }

  // Built aside and moved into `out` whole: an allocation failure releases
  // what was built and leaves the caller's record untouched.
  CDetermineResults results;
  std::memset(&results, 0, sizeof results);
  std::vector<std::string> failures;
  std::size_t delivered = 0;
  try {
    delivered = fill_results(*batch, warnings, results, failures);
  } catch (const EntryAllocationFailure& failure) {
    korvanis_determine_results_free(&results);
    return refuse(failure.message, KORVANIS_ALLOCATION_FAILED);
  } catch (const std::bad_alloc&) {
    korvanis_determine_results_free(&results);
    return refuse("allocation failed for the determination results", KORVANIS_ALLOCATION_FAILED);
  }
  *out = results;
  if (delivered > 0) return KORVANIS_OK;
  return refuse(od::no_orbits_delivered_message(results.n_entries, failures), KORVANIS_PROPAGATION_FAILED);
}

}  // namespace

}  // namespace korvanis::capi

using namespace korvanis::capi;

extern "C" int32_t korvanis_determine(const KorvanisContext* ctx, const COpticalObservation* observations,
                                      size_t num_observations, const CRadarObservation* radar, size_t num_radar,
                                      const COrbit* initial_orbits, size_t num_initial_orbits,
                                      const COdConfig* config, CDetermineResults* out) {
  return guard("korvanis_determine", int32_t{KORVANIS_PANIC}, [&] {
    return determine_entry(ctx, observations, num_observations, radar, num_radar, initial_orbits,
                           num_initial_orbits, config, out, nullptr);
  });
}

extern "C" int32_t korvanis_builtsystem_determine(const KorvanisBuiltSystem* system, const KorvanisContext* ctx,
                                                  const COpticalObservation* observations, size_t num_observations,
                                                  const CRadarObservation* radar, size_t num_radar,
                                                  const COrbit* initial_orbits, size_t num_initial_orbits,
                                                  const COdConfig* config, CDetermineResults* out) {
  return guard("korvanis_builtsystem_determine", int32_t{KORVANIS_PANIC}, [&] {
    return determine_entry(ctx, observations, num_observations, radar, num_radar, initial_orbits,
                           num_initial_orbits, config, out, &system);
  });
}
