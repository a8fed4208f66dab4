// A C context over the sample data directory (DE405 under DE440's names, the
// asteroids, the Earth-orientation kernels), offline, at the Standard tier:
// what a determination needs of its observers and perturbers.
#pragma once

#include "capi/sample_context.h"

namespace korvanis::testing {

inline ContextPtr data_dir_context() {
  const CDataDirOptions offline{KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  ContextPtr ctx(korvanis_context_from_data_dir_with((kSample / "datadir").c_str(), &offline));
  EXPECT_TRUE(ctx) << korvanis_last_error();
  return ctx;
}

}  // namespace korvanis::testing
