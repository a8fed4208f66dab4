// Feeds arbitrary bytes to the wide orbit CSV reader: it must read or refuse,
// never fault, and what it reads must be whole: one parameter block per orbit,
// and every block attaches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orbit_files/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanis::orbit_files;
  auto read = read_orbits_csv_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) {
    (void)read.error().debug();
    return 0;
  }
  if (read->params.size() != read->table.size()) std::abort();
  for (std::size_t i = 0; i < read->params.size(); ++i) attach_row_params(read->table, i, read->params[i]);
  // A table read from the format writes back to it.
  if (!orbit_csv_bytes(read->table)) std::abort();
  return 0;
}
