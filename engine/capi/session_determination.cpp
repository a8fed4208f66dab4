#include "capi/session_determination.h"

#include <memory>
#include <mutex>
#include <utility>

#include "od/determine.h"

namespace korvanis::capi {

namespace {

// The engine's determination of one object, on one snapshot of the context's
// data (the session's force model, when built over another, is not used).
std::expected<od::ODResult, std::string> engine_determination(
    std::span<const observations::OpticalObservation> active, const std::optional<orbits::Orbits>& seed,
    const data::EngineContext& context, const od::ODConfig& config) {
  const std::shared_ptr<const kernels::EphemerisData> snapshot = context.ephemeris();
  auto result = od::determine_object(active, {}, seed ? &*seed : nullptr, *snapshot, config);
  if (!result) return std::unexpected(od::od_failure_message(result.error()));
  return std::move(*result);
}

std::mutex& session_determination_mutex() {
  static std::mutex m;
  return m;
}

SessionDetermination& session_determination_slot() {
  static SessionDetermination d = engine_determination;
  return d;
}

}  // namespace

SessionDetermination session_determination() {
  std::lock_guard lock(session_determination_mutex());
  return session_determination_slot();
}

SessionDetermination set_session_determination(SessionDetermination determination) {
  std::lock_guard lock(session_determination_mutex());
  SessionDetermination previous = std::move(session_determination_slot());
  session_determination_slot() = determination ? std::move(determination) : SessionDetermination(engine_determination);
  return previous;
}

}  // namespace korvanis::capi
