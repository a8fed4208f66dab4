// BuiltSystem handles for C hosts: construction from a context (with the
// context's kernel manifest), description, release; and the check that the
// exports taking a handle run before they use it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "capi/builtsystem.h"
#include "capi/context_handle.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "data/context.h"
#include "data/context_error.h"
#include "data/context_system.h"
#include "korvanis.h"
#include "text/fault.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::capi {

namespace {

using forces::ForceModelTier;

// Shared by both foreign refusals in check_builtsystem: a different generation counter, and a
// current handle whose kernels are not the snapshot's.
constexpr std::string_view kForeign =
    "BuiltSystem was not built from this context's ephemeris data — rebuild the handle after loading a new context "
    "or any kernel";
constexpr std::string_view kAutoForceModel =
    "ODConfig::auto_force_model cannot be combined with a pre-built force-model handle: the fit re-picks its own "
    "force-model tier part-way through, and no frozen handle can follow it — the handle would be dropped mid-fit and "
    "every solve would reassemble the force model while this call reported success. Clear auto_force_model and "
    "freeze the handle at the tier you want, or drop the handle and call the one-shot entry point, which selects the "
    "tier freely.";

// Tier and frame codes as the interface takes them: compared as unsigned, so a
// negative code is out of range too.
std::int32_t builtsystem_new(const KorvanisContext* context, std::int32_t tier, std::int32_t frame,
                             double encounter_timescale_divisor, KorvanisBuiltSystem** out) {
  // Each refusal returns before *out is written, so the host's pointer changes only on success.
  // Null pointers get KORVANIS_INVALID_ARGUMENT; the refusals below get KORVANIS_OPERATION_FAILED.
  if (context == nullptr || out == nullptr) return refuse("null pointer argument", KORVANIS_INVALID_ARGUMENT);
  // Full is a known code, so it is answered before the range test, which would let it through.
  if (static_cast<std::uint32_t>(tier) == static_cast<std::uint32_t>(ForceModelTier::Full)) {
    return refuse(
        "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — "
        "pass 2 for Standard tier",
        KORVANIS_OPERATION_FAILED);
  }
  // A tier of -1 becomes 4294967295 in the comparison and is refused, while the message still
  // prints the signed -1.
  if (static_cast<std::uint32_t>(tier) > static_cast<std::uint32_t>(ForceModelTier::Full)) {
    return refuse(text::fill("unknown force model tier: {}", text::integer(tier)), KORVANIS_OPERATION_FAILED);
  }
  // Galactic's code serves as the upper bound, so a frame with a higher code is refused until this
  // test is changed.
  if (static_cast<std::uint32_t>(frame) > coords::frame_code(coords::Frame::Galactic)) {
    return refuse(data::fmt_context_error(data::ContextError::invalid_argument(
                      text::fill("unknown frame code: {}", text::integer(frame)))),
                  KORVANIS_OPERATION_FAILED);
  }

  // The argument checks come first because the next step hashes files; a bad code is refused
  // without that cost.
  const data::EngineContext& engine = engine_context(context);
  // Every file of the context is hashed once, under the context's manifest
  // lock; the system is built on the snapshot that manifest lists.
  auto manifested = engine.kernel_manifest_with_snapshot();
  if (!manifested) {
    return refuse("kernel manifest: " + data::fmt_context_error(manifested.error()), KORVANIS_OPERATION_FAILED);
  }
  // The checks above keep tier below Full and frame no higher than Galactic, so no negative or
  // oversized code reaches these narrowing casts.
  auto core = data::context_build_system(*manifested->ephemeris, static_cast<std::uint8_t>(tier),
                                         static_cast<std::uint8_t>(frame));
  if (!core) return refuse(data::fmt_context_error(core.error()), KORVANIS_OPERATION_FAILED);
  // A NaN is not above 0 either.
  if (encounter_timescale_divisor > 0.0) {
    // The divisor is kept in two places that must agree: describe reports the core's copy, and the
    // system carries its own. A divisor of 1000 overwrites both; 0, a negative value or NaN leaves
    // both as context_build_system set them.
    core->encounter_timescale_divisor = encounter_timescale_divisor;
    core->system.encounter_timescale_divisor = encounter_timescale_divisor;
  }
  *out = new KorvanisBuiltSystem{std::move(manifested->manifest),
                                 std::make_shared<const forces::BuiltSystemCore>(std::move(*core))};
  return KORVANIS_OK;
}

// A malloc'ed copy, "?" for a text holding a NUL; nullptr when memory runs out.
char* c_string_or_question_mark(std::string_view text) {
  // A C string ends at its first NUL, so the whole text is replaced rather than handed over cut
  // short.
  return try_c_string(text.find('\0') == std::string_view::npos ? text : std::string_view("?"));
}

// Works on a partly filled array too, provided the unset pointers are null, because std::free
// ignores a null pointer. The count must be the one the array was allocated with.
void free_entries(CKernelManifestEntry* entries, std::size_t count) {
  if (entries == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    std::free(entries[i].path);
    std::free(entries[i].sha256);
    std::free(entries[i].name);
  }
  std::free(entries);
}

// The C entries of a manifest; false (nothing left allocated) when memory runs out.
bool manifest_entries(const data::KernelManifest& manifest, CKernelManifestEntry*& out) {
  out = nullptr;
  // An empty manifest is a success with a null array. It is settled before std::calloc, which may
  // return null for a zero size and would then look like exhausted memory.
  if (manifest.empty()) return true;
  // Zeroed memory matters twice: fields that do not apply to an entry's source stay null or 0, and
  // free_entries can walk the array when filling stops half-way.
  auto* entries = static_cast<CKernelManifestEntry*>(std::calloc(manifest.size(), sizeof(CKernelManifestEntry)));
  if (entries == nullptr) return false;
  bool complete = true;
  for (std::size_t i = 0; i < manifest.size() && complete; ++i) {
    const data::KernelManifestEntry& from = manifest[i];
    CKernelManifestEntry& to = entries[i];
    to.kind = static_cast<std::uint32_t>(from.kind);
    // The host receives the position of the alternative in the source variant, so reordering the
    // alternatives would change the meaning of this code.
    to.provenance = static_cast<std::uint8_t>(from.source.index());
    if (const auto* file = std::get_if<data::KernelManifestEntry::File>(&from.source)) {
      to.path = c_string_or_question_mark(text::decode_lossy(file->path));
      to.sha256 = c_string_or_question_mark(file->sha256);
      to.bytes = file->size;
      // Both copies are attempted before the test. If only one succeeded, its pointer is already
      // in the entry and free_entries releases it.
      complete = to.path != nullptr && to.sha256 != nullptr;
    } else if (const auto* builtin = std::get_if<data::KernelManifestEntry::Builtin>(&from.source)) {
      to.name = c_string_or_question_mark(builtin->label);
      complete = to.name != nullptr;
    }
  }
  // The full size is passed even when the loop stopped early: with 5 entries and a failure at
  // index 2, entries 3 and 4 are still zero and cost nothing to free.
  if (!complete) {
    free_entries(entries, manifest.size());
    return false;
  }
  out = entries;
  return true;
}

// Builds both arrays first and fills the record last, so a refusal leaves *out untouched. On
// success the host owns the arrays and gives them back through
// korvanis_builtsystem_description_free.
std::int32_t describe(const KorvanisBuiltSystem* handle, CBuiltSystemDescription* out) {
  if (handle == nullptr || out == nullptr) return refuse("null pointer argument", KORVANIS_INVALID_ARGUMENT);
  const forces::BuiltSystemCore& core = *handle->core;
  if (core.tier == ForceModelTier::Full) {
    return refuse("Invalid argument: Full force-model tier is not available in this release",
                  KORVANIS_OPERATION_FAILED);
  }
  const std::vector<forces::PerturberNode>& perturbers = core.system.perturbers;
  // Stays null when there are no perturbers, so a null from std::calloc below can only mean that
  // memory ran out.
  std::int32_t* origins = nullptr;
  if (!perturbers.empty()) {
    origins = static_cast<std::int32_t*>(std::calloc(perturbers.size(), sizeof(std::int32_t)));
    if (origins == nullptr) return refuse("allocation failed for perturber origins", KORVANIS_ALLOCATION_FAILED);
    for (std::size_t i = 0; i < perturbers.size(); ++i) {
      const std::optional<std::int32_t> naif = perturbers[i].origin.try_naif_id();
      if (!naif) {
        // No owning object holds this array, so it is freed before fault is called. The
        // dereference after the block relies on fault not returning.
        std::free(origins);
        fault("a perturber of a built system has no NAIF id: " + perturbers[i].name);
      }
      origins[i] = *naif;
    }
  }
  CKernelManifestEntry* entries = nullptr;
  // On failure manifest_entries has already released its own memory, which leaves only the origins
  // to free.
  if (!manifest_entries(handle->manifest, entries)) {
    std::free(origins);
    return refuse("allocation failed for kernel manifest", KORVANIS_ALLOCATION_FAILED);
  }
  out->force_model = static_cast<std::uint32_t>(core.tier);
  out->frame = coords::frame_code(core.frame);
  out->encounter_timescale_divisor = core.encounter_timescale_divisor;
  // Both flags are derived from the tier rather than read from the system: Basic gives
  // relativistic without asteroids, Standard gives both, and another tier gives neither.
  out->relativistic = core.tier == ForceModelTier::Basic || core.tier == ForceModelTier::Standard;
  out->asteroids = core.tier == ForceModelTier::Standard;
  out->has_bpc = core.system.orientation != nullptr;
  out->perturber_origins = origins;
  out->perturber_origin_count = perturbers.size();
  out->kernels = entries;
  out->kernel_count = handle->manifest.size();
  return KORVANIS_OK;
}

}  // namespace

std::expected<void, HandleFailure> check_builtsystem(const data::EngineContext& context,
                                                     const KorvanisBuiltSystem& handle, const HandleRequest& request) {
  // Depends on the request alone, so it is answered before the context or the handle's core is
  // looked at.
  if (request.auto_force_model) {
    return std::unexpected(HandleFailure{KORVANIS_AUTO_FORCE_MODEL_WITH_HANDLE, std::string(kAutoForceModel)});
  }
  const forces::BuiltSystemCore& core = *handle.core;
  // One snapshot is held for the whole check, so the counter and the three kernel comparisons
  // refer to the same state even if a load lands meanwhile.
  const std::shared_ptr<const kernels::EphemerisData> snapshot = context.ephemeris();
  auto foreign = [] { return std::unexpected(HandleFailure{KORVANIS_FOREIGN_BUILTSYSTEM, std::string(kForeign)}); };
  if (core.generation != snapshot->generation_counter()) return foreign();
  // The same counter: the handle comes from this context. A load since the
  // snapshot it was built on makes it stale; a handle that is current must
  // hold this snapshot's very kernels.
  auto keyed = forces::check_system_key(core, request.key);
  // Staleness is reported ahead of the kernel comparison, because a load can replace the kernels
  // and a stale handle would then be called foreign. Mismatched key fields wait until that
  // comparison has passed.
  if (!keyed && std::holds_alternative<forces::StaleSystem>(keyed.error().kind)) {
    return std::unexpected(builtsystem_key_failure(keyed.error()));
  }
  // Identity of the shared objects is what counts here, not equal content.
  if (core.system.spk != snapshot->spk_shared() || core.system.gm_table != snapshot->gm_shared() ||
      core.system.orientation != snapshot->bpc_shared()) {
    return foreign();
  }
  // The handle is now known to be current and to hold this context's kernels, so what remains is a
  // difference in frame, force model or divisor.
  if (!keyed) return std::unexpected(builtsystem_key_failure(keyed.error()));
  return {};
}

HandleFailure builtsystem_key_failure(const forces::SystemKeyError& error) {
  if (std::holds_alternative<forces::StaleSystem>(error.kind)) {
    return {KORVANIS_BUILTSYSTEM_STALE, "BuiltSystem is stale: " + error.to_string()};
  }
  // Indexed by the position of the alternative in mismatch.field, so the order here must follow
  // that variant: index 1, for example, gives the force model status. A new alternative needs a
  // new entry.
  static constexpr std::int32_t kFieldStatus[] = {KORVANIS_BUILTSYSTEM_FRAME_MISMATCH,
                                                  KORVANIS_BUILTSYSTEM_FORCE_MODEL_MISMATCH,
                                                  KORVANIS_BUILTSYSTEM_DIVISOR_MISMATCH};
  const auto& mismatch = std::get<forces::SystemKeyMismatch>(error.kind);
  return {kFieldStatus[mismatch.field.index()], "BuiltSystem key mismatch: " + error.to_string()};
}

HandleFailure builtsystem_propagation_failure(const propagation::PropagationError& error) {
  // Uses the same status and prefix as builtsystem_key_failure, so a host sees staleness in one
  // form whether the check or the run found it.
  if (std::holds_alternative<propagation::PropagationError::StaleEphemerisData>(error.value)) {
    return {KORVANIS_BUILTSYSTEM_STALE, "BuiltSystem is stale: " + error.to_string()};
  }
  return {KORVANIS_COMPUTATION_FAILED, "BuiltSystem propagation failed: " + error.to_string()};
}

// Has only a text to go on, so it does not single out a stale handle as the propagation version
// does.
HandleFailure builtsystem_ephemeris_failure(std::string_view text) {
  return {KORVANIS_COMPUTATION_FAILED, "BuiltSystem ephemeris generation failed: " + std::string(text)};
}

// Stores the message before the status is returned, so the host can read the text that goes with
// the code.
std::int32_t report_handle_failure(const HandleFailure& failure) {
  set_last_error(failure.message);
  return failure.status;
}

}  // namespace korvanis::capi

using namespace korvanis::capi;

// The body runs inside guard, since an exception must not escape into a C host. Note that out
// comes before the divisor here but last in builtsystem_new.
extern "C" int32_t korvanis_builtsystem_new(const KorvanisContext* context, int32_t tier, int32_t frame,
                                            KorvanisBuiltSystem** out, double encounter_timescale_divisor) {
  return guard("korvanis_builtsystem_new", int32_t{KORVANIS_PANIC},
               [&] { return builtsystem_new(context, tier, frame, encounter_timescale_divisor, out); });
}

// Only the tier is left to the host. The divisor is positive, so builtsystem_new stores it over
// the value the system was built with.
extern "C" int32_t korvanis_builtsystem_new_for_od(const KorvanisContext* context, int32_t tier,
                                                   KorvanisBuiltSystem** out) {
  // The key orbit determination fits under: EclipticJ2000, divisor 1000.
  return guard("korvanis_builtsystem_new", int32_t{KORVANIS_PANIC},
               [&] { return builtsystem_new(context, tier, 1, 1000.0, out); });
}

// Deleting null does nothing. The handle gives up its share of the core, which lives on while
// another shared_ptr holds it; the handle itself must not be used or freed again.
extern "C" void korvanis_builtsystem_free(KorvanisBuiltSystem* handle) {
  guard_silent([&] { delete handle; });
}

extern "C" int32_t korvanis_builtsystem_describe(const KorvanisBuiltSystem* handle, CBuiltSystemDescription* out) {
  return guard("korvanis_builtsystem_describe", int32_t{KORVANIS_PANIC}, [&] { return describe(handle, out); });
}

// Frees the arrays but not the record, which belongs to the host. A refused describe writes
// nothing, so a record passed here after a refusal must have been zeroed by the host beforehand.
extern "C" void korvanis_builtsystem_description_free(CBuiltSystemDescription* description) {
  guard_silent([&] {
    if (description == nullptr) return;
    std::free(description->perturber_origins);
    free_entries(description->kernels, description->kernel_count);
    // Clearing the pointers and counts makes a second call on the same record harmless. It has to
    // follow free_entries, which needs the old count.
    description->perturber_origins = nullptr;
    description->perturber_origin_count = 0;
    description->kernels = nullptr;
    description->kernel_count = 0;
  });
}
