// The force models of the sample data directory (DE405 under DE440's names,
// the sixteen asteroids, the Earth-orientation kernels), built once per tier and
// frame for the force-model and integrator tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "data/context.h"
#include "forces/system.h"

namespace korvanis::forces::testing {

inline const data::EngineContext& sample_context() {
  static const std::unique_ptr<data::EngineContext> context = [] {
    auto c = data::context_from_data_dir(KORVANIS_SAMPLE_DATA_DIR "/datadir", false, 2);
    if (!c) {
      ADD_FAILURE() << c.error().to_string();
      std::abort();
    }
    return std::move(*c);
  }();
  return *context;
}

inline const DynamicalSystem& sample_system(ForceModelTier tier, coords::Frame frame = coords::Frame::ICRF) {
  static std::map<std::pair<ForceModelTier, coords::Frame>, std::unique_ptr<BuiltSystemCore>> systems;
  auto& slot = systems[{tier, frame}];
  if (!slot) {
    auto core = build_dynamical_system_shared(*sample_context().ephemeris(), tier, frame);
    if (!core) {
      ADD_FAILURE() << core.error().to_string();
      std::abort();
    }
    slot = std::make_unique<BuiltSystemCore>(std::move(*core));
  }
  return slot->system;
}

}  // namespace korvanis::forces::testing
