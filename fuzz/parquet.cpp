// Feeds arbitrary bytes to the Parquet reader: it must refuse or read, never
// read out of bounds, and what it reads must be whole: every column holds one
// value per row. Tight limits keep a few bytes from claiming gigabytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parquet/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanis::parquet;
  ReadLimits limits;
  limits.max_rows = 1 << 16;
  limits.max_cells = 1 << 18;
  limits.max_bytes = 1 << 22;
  limits.max_page_bytes = 1 << 22;
  auto table = read_table(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (!table) return 0;
  for (std::size_t c = 0; c < table->columns.size(); ++c) {
    const Column& col = table->columns[c];
    std::size_t n = 0;
    switch (table->fields[c].physical) {
      case Physical::Float:
      case Physical::Double: n = col.reals.size(); break;
      case Physical::ByteArray:
      case Physical::FixedLenByteArray: n = col.offsets.size() - 1; break;
      default: n = col.ints.size(); break;
    }
    if (n != table->rows || (!col.present.empty() && col.present.size() != table->rows)) std::abort();
  }
  return 0;
}
