// Feeds arbitrary bytes to the text readers: number parsing, UTF-8 validation,
// lossy decoding and the quoted form must never fault and must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/format.h"
#include "text/parse.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace korvanis::text;
  auto valid = validate_utf8(in);
  std::string lossy = decode_lossy(in);
  if (valid.has_value() != (lossy == in)) std::abort();
  if (!is_utf8(lossy) || !is_utf8(quoted(in))) std::abort();
  if (auto x = parse_double(in)) {
    auto back = parse_double(debug(*x));
    if (!back || (*back != *x && *back == *back)) std::abort();
  }
  (void)parse_i64(in);
  (void)parse_u32(in);
  return 0;
}
