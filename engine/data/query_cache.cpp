/*
 * Keeps web-service answers on disk and finds them again by key. query_cache_key builds the key,
 * cache_file_name turns it into a file name, and both the store and the lookup go through that
 * name. A read that fails in any way is a miss and a failed write is dropped, so callers must be
 * able to do without the cache. The hit and store counters are plain integers in the caller's
 * QueryCache, so threads need separate objects or a lock.
 */
#include "data/query_cache.h"

#include <sys/stat.h>

#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include "data/http.h"
#include "data/io.h"
#include "data/json_object.h"
#include "text/utf8.h"

namespace korvanis::data {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Threads and processes may store one key at once: each writes a temporary of
// its own beside the file and renames it over, so readers see one whole entry.
void replace_file(const fs::path& target, std::string_view bytes) {
  auto temporary = detail::create_temporary(target, "tmp");
  if (!temporary) return;
  const auto written = temporary->writer.write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  const auto closed = temporary->writer.close();
  std::error_code ec;
  // Renamed only when every byte was written and the close succeeded; otherwise the temporary is
  // removed and an older entry stays.
  if (written && closed) fs::rename(temporary->path, target, ec);
  if (!written || !closed || ec) fs::remove(temporary->path, ec);
}

}  // namespace

QueryCache query_cache_open(const fs::path& dir) {
  // The error is ignored: without the directory, lookups miss and stores write nothing.
  std::error_code ec;
  fs::create_directories(dir, ec);
  QueryCache cache;
  cache.dir = dir;
  return cache;
}

// "horizons?id=499" becomes "horizons_id_499.json".
std::string cache_file_name(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 5);
  for (std::size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // One replacement per character: skip the continuation bytes of a multi-byte one.
    std::size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // A character cut off at the end must not carry the index past the key: a final lone 0xe2
    // announces 3 bytes but advances by 1.
    i += std::min(length, key.size() - i);
  }
  out += ".json";
  return out;
}

std::string query_cache_key(std::string_view service,
                            std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  std::string key(service);
  char separator = '?';
  // Gives "service?a=1&b=2". Parameter order is part of the key, so callers must keep it fixed.
  for (const auto& [name, value] : params) {
    key += separator;
    key += name;
    key += '=';
    key += detail::percent_encode(value);
    separator = '&';
  }
  constexpr std::size_t kLongestKey = 160;
  // A key of 160 bytes is kept and one of 161 is hashed, leaving the service's name plus 8 + 64 =
  // 72 bytes.
  if (key.size() <= kLongestKey) return key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(service) + "-sha256-" + detail::lowercase_hex({digest, length});
}

std::string CacheEntry::to_json() const {
  json o = json::object();
  o["key"] = key;
  o["response"] = response;
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  return o.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<CacheEntry> CacheEntry::parse(std::string_view text) {
  auto object = detail::parse_object(text);
  if (!object) return std::nullopt;
  auto key = object->find("key");
  auto response = object->find("response");
  // The response may be any JSON value, even null; only its presence is required.
  if (key == object->end() || !key->is_string() || response == object->end()) return std::nullopt;
  return CacheEntry{key->get<std::string>(), std::move(*response)};
}

std::optional<std::pair<json, std::chrono::nanoseconds>> CacheEntry::read_json(QueryCache& cache,
                                                                               std::string_view key) {
  // Affects lookups only; write_json still stores.
  if (cache.bypass) return std::nullopt;
  const fs::path path = cache.dir / cache_file_name(key);
  auto text = detail::read_file(path);
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  auto entry = parse(*text);
  // Keys that differ only in replaced characters share a file; the stored key tells them apart.
  if (!entry || entry->key != key) return std::nullopt;

  // Stays zero when stat fails or the file's time lies in the future, so such an entry counts as
  // new.
  std::chrono::nanoseconds age{0};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
#ifdef __APPLE__
    const auto& mtime = st.st_mtimespec;
#else
    const auto& mtime = st.st_mtim;
#endif
    auto modified = std::chrono::seconds(mtime.tv_sec) + std::chrono::nanoseconds(mtime.tv_nsec);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now > modified) age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified);
  }
  // An entry exactly as old as the limit is still returned.
  if (cache.max_age && age > *cache.max_age) return std::nullopt;
  ++cache.hits;
  return std::pair{std::move(entry->response), age};
}

void CacheEntry::write_json(QueryCache& cache, std::string_view key, const json& response) {
  CacheEntry entry{std::string(key), response};
  replace_file(cache.dir / cache_file_name(key), entry.to_json());
  // Counts every call, since replace_file does not report whether the entry was written.
  ++cache.stores;
}

}  // namespace korvanis::data
