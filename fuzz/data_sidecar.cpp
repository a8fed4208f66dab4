// Readers of the data module's JSON records: download sidecars and query-cache entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/file_meta.h"
#include "data/query_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto meta = korvanis::data::FileMeta::parse(text)) {
    // What was read must write back and read again to the same record.
    auto again = korvanis::data::FileMeta::parse(meta->to_json());
    if (!again || !(*again == *meta)) __builtin_trap();
  }
  if (auto entry = korvanis::data::CacheEntry::parse(text)) (void)entry->to_json();
  return 0;
}
