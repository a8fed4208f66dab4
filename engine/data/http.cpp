/*
 * Runs blocking HTTPS requests on libcurl, one fresh handle per call, in three forms: a HEAD for
 * change checks, a streamed GET for downloads and a capped fetch into memory. `new_handle` sets
 * the options they share, and each caller then adds its own time-outs and callbacks. HEAD and the
 * streamed GET pass header lines through `HeadParser`, which finds the final response among
 * redirects and interim answers. In the streamed GET, one state object on the stack links the
 * callbacks, and its time stamps tell the progress check which phase's limit applies.
 */
#include "data/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace korvanis::data::detail {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  // Concurrent first callers wait here until the one initialisation has finished, so no handle is
  // created before libcurl is ready.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Collects the header blocks of a transfer; with redirects followed only the last counts.
struct HeadParser {
  ResponseHead current;
  bool has_location = false;
  bool seen_content_length = false;
  bool seen_last_modified = false;

  // Returns true when `line` ends the head of a final response.
  bool feed(std::string_view line) {
    // A status line opens a new header block, so everything kept from the previous one is dropped.
    // After a 302 with a length of 150 and then a 200 without one, the length is empty, not 150.
    if (line.starts_with("HTTP/")) {
      current = ResponseHead{};
      has_location = seen_content_length = seen_last_modified = false;
      std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        long status = 0;
        // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404. Without a
        // space the status stays 0, and the block then counts as interim.
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          status = status * 10 + (line[i] - '0');
        }
        current.status = status;
      }
      return false;
    }
    if (trim(line).empty()) {
      if (current.status < 200) return false;                              // interim response
      // Only a redirect that names a location leads to another response. A 304, or a 3xx without
      // Location, is final and falls through.
      if (current.status >= 300 && current.status < 400 && has_location) return false;  // followed
      return true;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    // The first occurrence wins even when its value is unusable, because the flag is set before
    // parsing: "abc" followed by "10" leaves the length empty.
    if (iequals(name, "content-length") && !seen_content_length) {
      seen_content_length = true;
      current.content_length = parse_content_length(value);
    } else if (iequals(name, "last-modified") && !seen_last_modified) {
      seen_last_modified = true;
      if (is_header_text(value)) current.last_modified = std::string(value);
    } else if (iequals(name, "location")) {
      has_location = true;
    }
    return false;
  }
};

// libcurl's own writer puts a body on standard output; a handle that does not
// name its writer drops what arrives instead.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Handle = std::unique_ptr<CURL, CurlDeleter>;

Handle new_handle(const std::string& url, const std::optional<std::filesystem::path>& ca_bundle,
                  char* error_buffer) {
  global_init();
  Handle h(curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // curl keeps this pointer and may write to it while the handle lives, so callers declare the
  // buffer before the handle, which is then destroyed first.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // Makes a status of 400 or above a failed transfer, so callers need only look at the result
  // code.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are held to https as well; one pointing to plain http fails the transfer.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its time-outs, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "korvanis-data/0.1");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard_body);
  if (ca_bundle) curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle->c_str());
  return h;
}

std::string describe(CURLcode code, const char* error_buffer) {
  // The buffer is empty unless curl wrote a detail there, since callers zero it first; the generic
  // text for the code is the fallback.
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

// Shared by the callbacks of one `get`. The phase follows from the stamps: neither set means
// resolving or connecting, `connected` alone means waiting for the head, and `head_done` means
// receiving the body.
struct GetState {
  const HttpSettings* settings = nullptr;
  GetHandlers* handlers = nullptr;
  std::chrono::milliseconds body_timeout{};
  HeadParser parser;
  Clock::time_point start;
  std::optional<Clock::time_point> connected;
  std::optional<Clock::time_point> head_done;
  bool stopped_by_handler = false;
  std::string timeout;  // why the progress check gave up
  CURL* curl = nullptr;
};

std::size_t get_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<GetState*>(user);
  std::size_t n = size * count;
  // A head with a status of 400 or above never reaches `on_head`; curl fails that transfer itself.
  if (s->parser.feed(std::string_view(data, n)) && s->parser.current.status < 400) {
    s->head_done = Clock::now();
    if (s->handlers->on_head && !s->handlers->on_head(s->parser.current)) {
      s->stopped_by_handler = true;
      // Returning a count other than the one received makes curl abort the transfer, so the flag
      // is set first to tell this apart from a network error.
      return 0;
    }
  }
  return n;
}

std::size_t get_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<GetState*>(user);
  std::size_t n = size * count;
  // The bytes are reported as taken although they are dropped; returning 0 would end the transfer
  // at a redirect that carries a body.
  if (!s->head_done) return n;  // body of a response that is not the final one
  if (!s->handlers->on_body(std::span(reinterpret_cast<const std::byte*>(data), n))) {
    s->stopped_by_handler = true;
    return 0;
  }
  return n;
}

int get_prereq(void* user, char*, char*, int, int) {
  // curl calls this once a connection is ready and before it sends the request, again for each
  // redirect it follows, so every hop gets a new allowance for its head.
  static_cast<GetState*>(user)->connected = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::string seconds_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Per-phase time-outs; curl itself bounds only the connection phase.
int get_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl abort. Cancellation is tested first, so it wins over a time-out
  // that is due at the same poll.
  auto* s = static_cast<GetState*>(user);
  if (s->handlers->cancelled && s->handlers->cancelled()) {
    s->stopped_by_handler = true;
    return 1;
  }
  const auto now = Clock::now();
  const HttpSettings& t = *s->settings;
  if (s->head_done) {
    // Measured from the end of the head, not from the last piece received, so a body that is still
    // arriving is cut off too once the limit passes.
    if (now - *s->head_done > s->body_timeout) {
      s->timeout = "timed out receiving the response body after " + seconds_text(s->body_timeout);
      return 1;
    }
  } else if (s->connected) {
    // Sending and waiting share one allowance: limits of 10 s and 20 s give 30 s in total, however
    // the time is split.
    if (now - *s->connected > t.send + t.response_head) {
      s->timeout = "timed out waiting for the response head after " + seconds_text(t.send + t.response_head);
      return 1;
    }
  } else {
    curl_off_t resolved_us = 0;
    curl_easy_getinfo(s->curl, CURLINFO_NAMELOOKUP_TIME_T, &resolved_us);
    if (resolved_us == 0 && now - s->start > t.resolve) {
      s->timeout = "timed out resolving the host name after " + seconds_text(t.resolve);
      return 1;
    }
    // The connect limit starts when the name was resolved. With resolution done at 2 s and 11 s
    // elapsed, 9 s count against it.
    if (resolved_us > 0 && now - s->start - std::chrono::microseconds(resolved_us) > t.connect) {
      s->timeout = "timed out connecting after " + seconds_text(t.connect);
      return 1;
    }
  }
  return 0;
}

// The answer of one `fetch_text`, refused once it would pass the cap.
struct FetchState {
  std::string body;
  std::uint64_t cap = 0;
  bool over_cap = false;
};

std::size_t fetch_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<FetchState*>(user);
  std::size_t n = size * count;
  // Tested before appending, so the body never grows past the cap. With a cap of 10 and 8 bytes
  // held, a piece of 2 is accepted and a piece of 3 is refused.
  if (s->body.size() + n > s->cap) {
    s->over_cap = true;
    return 0;
  }
  s->body.append(data, n);
  return n;
}

std::size_t head_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* parser = static_cast<HeadParser*>(user);
  // The result is ignored because `head` reads the parser only after the transfer has ended.
  parser->feed(std::string_view(data, size * count));
  return size * count;
}

}  // namespace

bool is_header_text(std::string_view value) {
  // Unsigned, so that bytes from 0x80 up compare as large values whether or not plain char is
  // signed. An empty value passes.
  for (unsigned char c : value) {
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!is_header_text(value)) return std::nullopt;
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  // An empty value or a lone '+' gives no length, not zero.
  if (value.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `out` cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly the largest 64-bit value and passes, while 6 is refused.
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

std::expected<ResponseHead, std::string> head(const std::string& url, const HttpSettings& settings) {
  char error_buffer[CURL_ERROR_SIZE] = {};
  Handle h = new_handle(url, settings.ca_bundle, error_buffer);
  if (!h) return std::unexpected("could not create an HTTP client");
  CURL* c = h.get();
  HeadParser parser;
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.check_connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.check_total.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &head_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &parser);
  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) return std::unexpected(describe(code, error_buffer));
  return parser.current;
}

std::expected<void, GetFailure> get(const std::string& url, const HttpSettings& settings,
                                    std::chrono::milliseconds body_timeout, GetHandlers& handlers) {
  char error_buffer[CURL_ERROR_SIZE] = {};
  Handle h = new_handle(url, settings.ca_bundle, error_buffer);
  if (!h) return std::unexpected(GetFailure{false, "could not create an HTTP client"});
  CURL* c = h.get();
  GetState state;
  state.settings = &settings;
  state.handlers = &handlers;
  state.body_timeout = body_timeout;
  state.curl = c;
  // curl's connection limit also covers name resolution, so it gets the sum of both;
  // `get_progress` applies the two limits separately.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((settings.resolve + settings.connect).count()));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 1024L * 1024L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &get_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &get_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &get_prereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &state);
  // curl does not call the progress callback unless this is 0, and without it neither cancellation
  // nor the per-phase limits would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &get_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);
  state.start = Clock::now();
  CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) return {};
  GetFailure failure;
  failure.stopped_by_handler = state.stopped_by_handler;
  // After a time-out curl reports only that a callback aborted the transfer, so the text recorded
  // by `get_progress` takes precedence.
  failure.description = state.timeout.empty() ? describe(code, error_buffer) : state.timeout;
  return std::unexpected(std::move(failure));
}

std::expected<std::string, std::string> fetch_text(const std::string& url, const std::optional<std::string>& json_body,
                                                   const WebServiceSettings& settings) {
  char error_buffer[CURL_ERROR_SIZE] = {};
  Handle h = new_handle(url, settings.ca_bundle, error_buffer);
  if (!h) return std::unexpected("could not create an HTTP client");
  CURL* c = h.get();
  FetchState state;
  state.cap = settings.max_body_bytes;
  // curl reads 0 as "use the default" here and as "no limit" for the total, so a setting of zero
  // is raised to 1 ms to stay a limit.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, settings.connect.count())));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, settings.total.count())));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &fetch_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  // A declared length over the cap is refused before any of the body arrives.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_body_bytes));
  struct curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr, &curl_slist_free_all);
  if (json_body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // curl keeps the list by pointer, so it must stay alive until the transfer has ended; the
    // owner frees it on every return path.
    header_list.reset(headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->c_str());
    // The explicit size sends the body whole even if it holds a zero byte. The text itself is not
    // copied by curl, so `json_body` must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    // Setting a body switches curl to POST; this puts GET back as the method while the body is
    // still sent.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  }
  CURLcode code = curl_easy_perform(c);
  const std::string limit = "answer body exceeds the limit of " + std::to_string(settings.max_body_bytes) + " bytes";
  // Checked before the general failure, because a body refused by `fetch_body` would otherwise
  // show up as a mere write error.
  if (state.over_cap || code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(limit);
  if (code != CURLE_OK) return std::unexpected(describe(code, error_buffer));
  return std::move(state.body);
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  // Unsigned, so that the shift below yields an index from 0 to 15: byte 0xE9 gives 14 and 9,
  // hence "%E9", and a space gives "%20".
  for (unsigned char ch : value) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace korvanis::data::detail
