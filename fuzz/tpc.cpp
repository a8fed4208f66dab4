// Feeds arbitrary bytes to the text PCK reader: it must return entries or one of
// its errors, never fault, and its messages must stay valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kernels/tpc.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto entries = korvanis::kernels::parse_text_pck(in);
  if (!entries && !korvanis::text::is_utf8(entries.error().to_string())) std::abort();
  return 0;
}
