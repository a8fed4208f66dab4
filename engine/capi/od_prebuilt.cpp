/*
 * Derives the expected key from the configuration itself, has check_builtsystem match the handle
 * against it, and attaches the handle's force model only after acceptance.
 */
#include "capi/od_prebuilt.h"

#include <string>

namespace korvanis::capi {

std::expected<void, HandleFailure> check_prebuilt_system(const data::EngineContext& context,
                                                         const KorvanisBuiltSystem* handle, od::ODConfig& config) {
  // Must come first, because the check below dereferences the handle.
  if (handle == nullptr) return std::unexpected(HandleFailure{KORVANIS_INVALID_ARGUMENT, "null pointer argument"});
  const HandleRequest request{od::od_system_key(config), config.auto_force_model};
  if (auto checked = check_builtsystem(context, *handle, request); !checked) return checked;
  config.shared_force_model = handle->core;
  return {};
}

}  // namespace korvanis::capi
