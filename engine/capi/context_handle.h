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

// Serialises context construction, kernel addition and downloads across the
// process. Created on first use and never destroyed, so exports running while
// the process exits never meet a destroyed mutex.
std::mutex& data_mutex();

// The servers and HTTP settings the exports download with. Defaults to the
// public servers; an embedding program (or a test) may point them elsewhere.
// Both take the data lock, so do not call them while holding it.
data::DataSettings data_settings();
void set_data_settings(data::DataSettings settings);

}  // namespace korvanis::capi
