/*
 * Keeps one process-wide determination function in a slot that is read and replaced under one
 * mutex. Readers get a copy, so a running determination holds no lock and a replacement affects
 * only later reads.
 */
#include "capi/session_determination.h"

#include <mutex>
#include <utility>

namespace korvanis::capi {

namespace {

// The engine's determination of one object.
// TODO(merge): call od::determine_object(active, {}, seed, context, config)
// once the object determination of the batch driver is in.
std::expected<od::ODResult, std::string> engine_determination(std::span<const observations::OpticalObservation>,
                                                              const std::optional<orbits::Orbits>&,
                                                              const data::EngineContext&, const od::ODConfig&) {
  return std::unexpected(std::string("the determination of one object is not available in this build"));
}

// A function-local static is built on first use, so calls made during static initialisation
// elsewhere find it ready.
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
  // The slot is never left empty, as calling an empty std::function throws. The move above leaves
  // its value unspecified, so this assignment must follow under the same lock.
  session_determination_slot() = determination ? std::move(determination) : SessionDetermination(engine_determination);
  return previous;
}

}  // namespace korvanis::capi
