// The BuiltSystem handle behind the C interface, and the check that every
// export taking a handle runs before it uses it.
//
// A handle is immutable and shared by any number of threads. It does not refer
// to its context: it belongs to a context while it holds that context's current
// kernels (the shared SPK set, GM table, orientation set and generation
// counter), and a load into the context makes it stale.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "data/context.h"
#include "forces/system.h"
#include "forces/system_key.h"
#include "korvanis.h"
#include "propagation/errors.h"

// The handle type the C header declares opaque.
struct KorvanisBuiltSystem {
  korvanis::data::KernelManifest manifest;  // the context's manifest at build time, this handle's own copy
  std::shared_ptr<const korvanis::forces::BuiltSystemCore> core;
};

namespace korvanis::capi {

// What a call through a handle asks of it.
struct HandleRequest {
  forces::SystemKey key;
  bool auto_force_model = false;  // the call would pick its own tier as it goes
};

// A refused handle: the status and the text to store.
struct HandleFailure {
  std::int32_t status = KORVANIS_COMPUTATION_FAILED;
  std::string message;
};

// In this order: an automatic force model (-25); a handle from another
// context's data (-20: another generation counter); a stale handle (-24: a
// load into the context since the snapshot it was built on, however the
// build and the load interleaved); a current handle that does not hold this
// context's kernels (-20); a key that differs in frame (-21), force model
// (-22) or divisor (-23).
std::expected<void, HandleFailure> check_builtsystem(const data::EngineContext& context,
                                                     const KorvanisBuiltSystem& handle, const HandleRequest& request);

// The statuses of a stale handle (-24) and of the key fields (-21 to -23).
HandleFailure builtsystem_key_failure(const forces::SystemKeyError& error);
// Any other failure of a propagation (or of an ephemeris generation) through a
// handle: -3 with the failure's text. A load that lands between the handle
// check and the run makes the engine find the handle stale: -24, as the check
// would have said a moment later.
HandleFailure builtsystem_propagation_failure(const propagation::PropagationError& error);
HandleFailure builtsystem_ephemeris_failure(std::string_view text);

// Stores the text and returns the status.
std::int32_t report_handle_failure(const HandleFailure& failure);

}  // namespace korvanis::capi
