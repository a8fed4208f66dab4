// Feeds arbitrary bytes to the debiasing-table grammar: a table holding every
// tile of its NSIDE, whose lookups give finite corrections, or an error, never
// a fault.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "observations/debias.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanis::observations;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto table = parse_debias_table(in);
  if (!table) return 0;
  const std::uint64_t tiles = 12ull * table->nside * table->nside;
  if (table->entries.size() != tiles * table->catalog_codes.size()) std::abort();
  const double directions[][2] = {{0.0, 1.5707963267948966}, {6.283185307179586, 0.0}, {1.0, -1.5707963267948966},
                                  {-2.0, 0.3}, {100.0, -0.7}};
  for (const auto& d : directions) {
    for (char code : table->catalog_codes) {
      auto c = debias_correction(*table, d[0], d[1], 60000.0, code);
      if (!c || !std::isfinite(c->ra_arcsec) || !std::isfinite(c->dec_arcsec)) std::abort();
    }
  }
  return 0;
}
