// Feeds arbitrary bytes to the DAF container and to the SPK and binary-PCK
// loaders, then evaluates whatever loaded: nothing may crash, read out of
// bounds or fault on file contents.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/bpc.h"
#include "kernels/daf.h"
#include "kernels/spk.h"

namespace {

using namespace korvanis::kernels;

// Epochs inside and around what a loaded segment claims to cover.
std::vector<double> probe_epochs(double start, double end) {
  std::vector<double> out = {51544.5, 0.0, -1e300, 1e300, NAN};
  for (double et : {start, end, 0.5 * (start + end), start - 1.0, end + 1.0}) {
    out.push_back(et / 86400.0 + 51544.5);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);

  if (auto spk = DafFile::from_bytes(bytes)) {
    if (auto file = SPKSet::load_daf(std::move(*spk))) {
      const SPKSet set = spk_set_absorb_file(std::move(*file));
      for (const auto& [key, list] : set.lists()) {
        for (std::size_t i = 0; i < list.segments.size(); ++i) {
          for (double mjd : probe_epochs(list.starts[i], list.ends[i])) {
            (void)list.segments[i]->state_at(mjd);
            (void)set.state(list.target, list.center, mjd);
            (void)set.state(list.center, list.target, mjd);
            (void)set.state_relative_to_ssb(list.target, mjd);
            if (dynamic_cast<const ChebyshevSegment*>(list.segments[i].get()) != nullptr) {
              (void)list.segments[i]->resolve_record(mjd);
            }
          }
        }
      }
    }
  }

  if (auto pck = DafFile::from_bytes(bytes)) {
    if (auto file = BpcSet::load_daf(std::move(*pck))) {
      const BpcSet set = bpc_set_absorb_file(std::move(*file));
      for (const auto& [key, list] : set.lists()) {
        for (std::size_t i = 0; i < list.segments.size(); ++i) {
          for (double mjd : probe_epochs(list.starts[i], list.ends[i])) {
            (void)bpc_chebyshev_angles(list, mjd);
          }
        }
      }
    }
  }
  return 0;
}
