// The settings, errors and cached exchange that every web-service client shares.
#include <mutex>
#include <utility>

#include "data/http.h"
#include "data/web_clients.h"
#include "text/json_depth.h"
#include "text/overloaded.h"

namespace korvanis::data {

namespace {

// A function-local static is built on first use, with initialization guarded by the language, so
// the order in which source files are initialized does not matter.
std::mutex& web_settings_mutex() {
  static std::mutex m;
  return m;
}

// The reference is to shared state: hold web_settings_mutex for as long as it is used.
WebServiceSettings& web_settings_slot() {
  static WebServiceSettings s;
  return s;
}

}  // namespace

// Returns a copy made under the lock, so a caller works on a consistent snapshot, and a later
// set_web_service_settings does not alter a request under way.
WebServiceSettings web_service_settings() {
  std::lock_guard lock(web_settings_mutex());
  return web_settings_slot();
}

void set_web_service_settings(WebServiceSettings settings) {
  std::lock_guard lock(web_settings_mutex());
  web_settings_slot() = std::move(settings);
}

std::optional<std::string> name_refusal(std::string_view name) {
  // Reading bytes as unsigned matters for UTF-8: 0xC3 is 195 and passes, while as a signed char it
  // would be -61 and count as below 0x20. An empty name is accepted.
  for (unsigned char c : name) {
    if (c == '\'' || c == '"') return std::string("holds a quote");
    if (c < 0x20 || c == 0x7f) return std::string("holds a control character");
  }
  return std::nullopt;
}

std::string QueryError::to_string() const {
  // There is no catch-all handler, so a new alternative in `kind` fails to compile until it gets
  // its own text.
  return std::visit(Overloaded{
                        [](const Http& e) { return "HTTP error: " + e.text; },
                        [](const Json& e) { return "JSON error: " + e.text; },
                        [](const MissingField& e) { return e.source + ": missing field '" + e.field + "'"; },
                        [](const Api& e) { return "API error: " + e.text; },
                        [](const OrbitTable& e) { return "Orbits error: " + e.text; },
                    },
                    kind);
}

std::string MpcQueryError::to_string() const {
  switch (kind) {
    case Kind::Http: return "HTTP error: " + text;
    case Kind::Json: return "JSON error: " + text;
    case Kind::UnexpectedResponse: return "unexpected response: " + text;
    case Kind::Api: return "API error: " + text;
  }
  return text;
}

// Keeps a pointer to the cache, which must therefore outlive the commit.
void PendingStores::hold(QueryCache& cache, std::string key, nlohmann::ordered_json document) {
  entries_.push_back(Entry{&cache, std::move(key), std::move(document)});
}

void PendingStores::commit() {
  for (Entry& e : entries_) CacheEntry::write_json(*e.cache, e.key, e.document);
  // Clearing makes a second commit write nothing twice.
  entries_.clear();
}

namespace detail {

std::expected<WebAnswer, WebFailure> web_answer(QueryCache* cache, const std::string& key, const std::string& url,
                                                const std::optional<std::string>& json_body,
                                                std::optional<std::chrono::milliseconds> max_total) {
  if (cache != nullptr) {
    // A hit is marked as not fresh, which stops store_answer from writing it back.
    if (auto stored = CacheEntry::read_json(*cache, key)) return WebAnswer{nlohmann::json(stored->first), false};
  }
  WebServiceSettings settings = web_service_settings();
  // The caller's limit can only shorten the configured total: with 60 s configured, 10 s gives 10
  // s and 90 s leaves 60 s.
  if (max_total && *max_total < settings.total) settings.total = *max_total;
  auto body = fetch_text(url, json_body, settings);
  if (!body) return std::unexpected(WebFailure{false, std::move(body.error())});
  auto document = parse_answer(*body);
  // The flag set here lets query_error tell an unreadable answer from a failed exchange.
  if (!document) return std::unexpected(WebFailure{true, std::move(document.error())});
  return WebAnswer{std::move(*document), true};
}

std::expected<nlohmann::json, std::string> parse_answer(std::string_view body) {
  // Nesting is checked on the raw text, so a refused body is never built into a document.
  if (auto refused = text::json_nesting_refusal(body)) return std::unexpected(std::move(*refused));
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

QueryError query_error(const WebFailure& failure) {
  if (failure.bad_json) return QueryError{QueryError::Json{failure.text}};
  return QueryError{QueryError::Http{failure.text}};
}

void store_answer(QueryCache* cache, const std::string& key, const WebAnswer& answer, PendingStores* pending) {
  if (cache == nullptr || !answer.fresh) return;
  if (pending != nullptr) {
    pending->hold(*cache, key, nlohmann::ordered_json(answer.document));
  } else {
    CacheEntry::write_json(*cache, key, nlohmann::ordered_json(answer.document));
  }
}

}  // namespace detail

}  // namespace korvanis::data
