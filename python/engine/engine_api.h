// The engine's function table. The module does not link libkorvanis: the
// first engine call opens it (KORVANIS_LIB, else beside the module, else the
// build tree), binds all 100 exports in slot order and checks the ABI. Binding
// is all or nothing and the table never changes once loaded, so after the load
// a call costs one atomic read and one indirect call.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

#include "korvanis.h"
#include "korvanis_slots.h"

namespace korvanis {

// A failure that no caller can handle (the engine cannot be loaded): it unwinds
// the whole call and reaches Python as the BaseException-derived fault type.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EngineApi {
#define KORVANIS_SLOT_FIELD(index, name) decltype(&::name) name;
  KORVANIS_SLOTS(KORVANIS_SLOT_FIELD)
#undef KORVANIS_SLOT_FIELD
  void* handle;
};

namespace detail {
enum class LoadState : int { not_loaded, loading, failed, loaded };
extern std::atomic<LoadState> g_state;
extern EngineApi g_api;
const EngineApi& load_slow();
}  // namespace detail

// The loaded table; loads it on first use (or waits for the thread loading it).
// Throws Fault when the library cannot be opened, bound or its ABI differs;
// the next call then searches again, reading KORVANIS_LIB afresh.
inline const EngineApi& engine_api() {
  if (detail::g_state.load(std::memory_order_acquire) == detail::LoadState::loaded) return detail::g_api;
  return detail::load_slow();
}

}  // namespace korvanis
