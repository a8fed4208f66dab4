// The engine context on the sample data folder and its Standard-tier ICRF
// force model, made once per program.
#pragma once

#include <cstdlib>
#include <memory>

#include "data/context.h"
#include "forces/system.h"

namespace korvanis::bench {

inline const data::EngineContext& engine_context() {
  static const std::unique_ptr<data::EngineContext> context = [] {
    auto c = data::context_from_data_dir(KORVANIS_SAMPLE_DATA_DIR "/datadir", false, 2);
    if (!c) std::abort();
    return std::move(*c);
  }();
  return *context;
}

inline const forces::DynamicalSystem& standard_system() {
  static const std::unique_ptr<forces::BuiltSystemCore> core = [] {
    auto built = forces::build_dynamical_system_shared(*engine_context().ephemeris(), forces::ForceModelTier::Standard,
                                                       coords::Frame::ICRF);
    if (!built) std::abort();
    return std::make_unique<forces::BuiltSystemCore>(std::move(*built));
  }();
  return core->system;
}

}  // namespace korvanis::bench
