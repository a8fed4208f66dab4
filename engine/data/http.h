// The HTTPS requests of the data manager, on libcurl with certificate checks on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "data/settings.h"

namespace korvanis::data::detail {

// The headers of a final response that matter here. A header value counts only when
// it is printable ASCII (or tabs); the length must also read as an unsigned decimal.
struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> last_modified;
};

// The Content-Length rule: printable ASCII or tabs, an optional '+', decimal digits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);
bool is_header_text(std::string_view value);

// HEAD with the change-check time-outs; a failure (including a status of 400 or
// above) is the client's description.
std::expected<ResponseHead, std::string> head(const std::string& url, const HttpSettings& settings);

struct GetHandlers {
  // Called once with the final response's head; false stops the transfer.
  std::function<bool(const ResponseHead&)> on_head;
  // Called with each piece of the body; false stops the transfer.
  std::function<bool(std::span<const std::byte>)> on_body;
  // Polled while waiting; true stops the transfer.
  std::function<bool()> cancelled;
};

struct GetFailure {
  // Set when a handler stopped the transfer (its own error explains why).
  bool stopped_by_handler = false;
  std::string description;
};

// GET with the download time-outs: resolution, connection, request and response head,
// and `body_timeout` for the whole body.
std::expected<void, GetFailure> get(const std::string& url, const HttpSettings& settings,
                                    std::chrono::milliseconds body_timeout, GetHandlers& handlers);

// One exchange with a web service: GET of `url`, with `json_body` sent as an
// application/json body when given (the observation service wants one even on
// GET). Bounded by the settings' connect and total time-outs and body cap. Any
// failure, an HTTP status of 400 or above included, is the client's description.
std::expected<std::string, std::string> fetch_text(const std::string& url, const std::optional<std::string>& json_body,
                                                   const WebServiceSettings& settings);

// RFC 3986 percent-encoding of a query value: unreserved characters stay, every
// other byte becomes %XX.
std::string percent_encode(std::string_view value);

}  // namespace korvanis::data::detail
