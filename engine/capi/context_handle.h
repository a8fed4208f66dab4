// The engine context behind a C context handle, and the process-wide state the
// context and download exports share: the data lock and the data settings.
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

// Serialises context construction, kernel addition and downloads across the
// process. Created on first use and never destroyed, so exports running while
// the process exits never meet a destroyed mutex.
std::mutex& data_mutex();

// Sets the servers and HTTP settings the exports download with (by default the
// public servers), for an embedding program or a test that points them
// elsewhere. Takes the data lock, so do not call it while holding that.
void set_data_settings(data::DataSettings settings);

}  // namespace korvanis::capi
