// Feeds arbitrary bytes to the orbit JSON reader: it must read or refuse, never
// fault, and what it reads must write back (the writer holds every value the
// reader can give) and read again into the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capi/orbit_conversion.h"
#include "capi/orbit_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanis::capi;
  auto read = read_orbit_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  auto written = orbit_json_bytes(*read);
  release_c_orbits_batch(*read);
  if (!written) std::abort();
  auto again = read_orbit_json_text(*written);
  if (!again) std::abort();
  auto rewritten = orbit_json_bytes(*again);
  release_c_orbits_batch(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
