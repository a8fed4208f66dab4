// Feeds arbitrary bytes to the observatory-code loader: a registry of three-byte
// codes or a JSON error with a valid UTF-8 message, never a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kernels/observatory.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto registry = korvanis::kernels::load_observatory_codes(in);
  if (!registry) {
    if (!korvanis::text::is_utf8(registry.error().to_string())) std::abort();
    if (!korvanis::text::is_utf8(registry.error().debug())) std::abort();
  } else if (registry->size() > size) {
    std::abort();
  }
  return 0;
}
