/*
 * Decides whether a built system may still serve a call, and words the refusal when it may not.
 * check_system_key returns at the first difference it finds, and the error carries both the frozen
 * and the requested value. The two formatters need nothing but that error, so the text can be made
 * later, without the system at hand.
 */
#include "forces/system_key.h"

#include <atomic>

#include "text/fault.h"
#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::forces {

std::string SystemKeyMismatch::field_text() const {
  // The visit must handle each alternative of the variant: a new key field without its own lambda
  // here does not compile.
  return std::visit(
      Overloaded{
          [](const FrameField& f) {
            return text::fill("frame: the BuiltSystem was built in {} but the call's config.frame is {}",
                              coords::debug(f.built), coords::debug(f.requested));
          },
          [](const TierField& f) {
            return text::fill("force model: the BuiltSystem was built at {} but the call's config requests {}",
                              force_model_tier_name(f.built), force_model_tier_name(f.requested));
          },
          [](const DivisorField& f) {
            return text::fill(
                "encounter_timescale_divisor: the BuiltSystem froze {} but the call's config requests {}",
                text::plain(f.built), text::plain(f.requested));
          },
      },
      field);
}

std::string SystemKeyError::to_string() const {
  if (const auto* stale = std::get_if<StaleSystem>(&kind)) {
    return text::fill(
        "stale ephemeris data: the BuiltSystem was built at generation {} but its source EphemerisData is now at "
        "generation {} (a load_* mutated it after the handle was built). Rebuild the handle so it sees the current "
        "kernels.",
        text::integer(stale->built_generation), text::integer(stale->current_generation));
  }
  // Reached only when the kind is not StaleSystem, so std::get cannot throw while the variant has
  // just these two alternatives.
  return text::fill("BuiltSystem key mismatch ({}); rebuild the handle for the new force model / frame / divisor.",
                    std::get<SystemKeyMismatch>(kind).field_text());
}

std::expected<void, SystemKeyError> check_system_key(const BuiltSystemCore& core, const SystemKey& key) {
  if (!core.generation) fault("built system without a generation counter");
  // Loaded once, so the generation compared is also the one reported: built at 3 with the counter
  // at 4 prints 3 and 4, even if another load follows.
  const std::uint64_t now = core.generation->load(std::memory_order_seq_cst);
  if (now != core.built_generation) return std::unexpected(SystemKeyError{StaleSystem{core.built_generation, now}});
  auto mismatch = [](auto field) { return std::unexpected(SystemKeyError{SystemKeyMismatch{field}}); };
  if (core.frame != key.frame) return mismatch(SystemKeyMismatch::FrameField{core.frame, key.frame});
  if (core.tier != key.tier) return mismatch(SystemKeyMismatch::TierField{core.tier, key.tier});
  // There is no tolerance: 1000.0 against 1000.5 is refused like any other difference.
  if (!(core.encounter_timescale_divisor == key.encounter_timescale_divisor)) {
    return mismatch(SystemKeyMismatch::DivisorField{core.encounter_timescale_divisor, key.encounter_timescale_divisor});
  }
  return {};
}

}  // namespace korvanis::forces
