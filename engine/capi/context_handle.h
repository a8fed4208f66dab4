// The engine context behind a C context handle, and the process-wide state the
// context and download exports share: the data settings and their lock.
#pragma once

#include <mutex>

#include "data/context.h"
#include "data/settings.h"
#include "korvanis.h"

namespace korvanis::capi {

// A handle is the context's own address: no wrapper to allocate or free.
inline KorvanisContext* to_handle(data::EngineContext* context) {
  return reinterpret_cast<KorvanisContext*>(context);
}
inline data::EngineContext* engine_context(KorvanisContext* handle) {
  return reinterpret_cast<data::EngineContext*>(handle);
}
inline const data::EngineContext& engine_context(const KorvanisContext* handle) {
  return *reinterpret_cast<const data::EngineContext*>(handle);
}

// Guards the data settings, and is held only to read or replace them: never
// while a kernel is read or a download runs, so that one slow or refused file
// cannot stall the context builds of other threads. Refreshes of data
// directories serialise themselves (`data::ensure_data_files`); kernel reading
// needs no process-wide lock, each build owning what it loads. Created on first
// use and never destroyed, so exports running while the process exits never
// meet a destroyed mutex.
std::mutex& data_mutex();

// Sets the servers and HTTP settings the exports download with (by default the
// public servers), for an embedding program or a test that points them
// elsewhere; builds and downloads already under way keep the settings they
// started with. Takes the data lock, so do not call it while holding that.
void set_data_settings(data::DataSettings settings);

}  // namespace korvanis::capi
