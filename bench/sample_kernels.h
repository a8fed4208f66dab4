// The DE405 sample kernels the benchmarks run on, loaded once per program.
#pragma once

#include <cstdlib>

#include "kernels/gm_table.h"
#include "kernels/spk.h"
#include "kernels/tpc.h"

namespace korvanis::bench {

// The static is filled by the first call and handed out by reference afterwards. A kernel that
// fails to load ends the program there, so callers get a usable set and have no failure to test
// for.
inline const kernels::SPKSet& de405() {
  static const kernels::SPKSet set = [] {
    auto file = kernels::SPKSet::load_file(KORVANIS_SAMPLE_DATA_DIR "/de405.bsp");
    if (!file) std::abort();
    return kernels::spk_set_absorb_file(std::move(*file));
  }();
  return set;
}

inline const kernels::GmTable& de405_gm() {
  static const kernels::GmTable table = [] {
    auto entries = kernels::read_text_pck(KORVANIS_SAMPLE_DATA_DIR "/gm_de405.tpc");
    if (!entries) std::abort();
    return kernels::GmTable(std::move(*entries), kernels::kGmScaleAuDay);
  }();
  return table;
}

}  // namespace korvanis::bench
