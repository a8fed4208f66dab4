// The sample DE405 kernel, loaded once, and the epoch the transform tests
// place their states at.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>

#include "kernels/spk.h"

namespace korvanis::coords::testing {

inline constexpr double kEpoch = 60000.5;

inline const kernels::SPKSet& de405() {
  static const kernels::SPKSet* set = [] {
    auto file = kernels::SPKSet::load_file(std::string(KORVANIS_SAMPLE_DATA_DIR) + "/de405.bsp");
    if (!file) std::abort();
    return new kernels::SPKSet(kernels::spk_set_absorb_file(std::move(*file)));
  }();
  return *set;
}

}  // namespace korvanis::coords::testing
