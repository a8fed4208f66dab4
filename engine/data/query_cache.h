// On-disk cache of web-service responses, one JSON file per query key.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace korvanis::data {

struct QueryCache {
  std::filesystem::path dir;
  // Entries older than this are not returned; none: any age.
  std::optional<std::chrono::nanoseconds> max_age;
  std::uint64_t hits = 0;
  std::uint64_t stores = 0;
  // Every lookup misses.
  bool bypass = false;
};

// Opens a cache on `dir`, creating it (and its parents) when possible; never fails.
QueryCache query_cache_open(const std::filesystem::path& dir);

// The file name of a key: ASCII letters, digits, '-', '.' and '_' kept, every other
// character (a multi-byte one counted once) replaced by '_', then ".json".
std::string cache_file_name(std::string_view key);

// The key of one web-service request: the service's name, '?', then every
// parameter as name=value (values percent-encoded) joined by '&', so that
// answers of different services or parameters never share an entry. A key
// longer than 160 bytes (a Horizons list of epochs) becomes the service's name,
// "-sha256-" and the SHA-256 of the full key, so that its file name stays valid.
std::string query_cache_key(std::string_view service,
                            std::initializer_list<std::pair<std::string_view, std::string_view>> params);

struct CacheEntry {
  std::string key;
  nlohmann::ordered_json response;

  // Two members, `key` then `response`, indented by two spaces; no final newline.
  std::string to_json() const;
  // Both members required, unknown ones ignored, repeated ones and trailing text refused.
  static std::optional<CacheEntry> parse(std::string_view text);

  // The lookup: the stored response of `key` and its age, or none. An entry stored
  // under a different key that shares the file name is a miss.
  static std::optional<std::pair<nlohmann::ordered_json, std::chrono::nanoseconds>> read_json(QueryCache& cache,
                                                                                              std::string_view key);
  // The store: writes the entry to a temporary beside the key's file and
  // renames it over that file; failures are dropped.
  static void write_json(QueryCache& cache, std::string_view key, const nlohmann::ordered_json& response);
};

}  // namespace korvanis::data
