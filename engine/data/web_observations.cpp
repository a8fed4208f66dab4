// The MPC observation client and the small-body radar astrometry client: both
// answer with tables of measurements that become one JSON row each.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "data/http.h"
#include "data/web_clients.h"
#include "text/format.h"
#include "text/parse.h"

namespace korvanis::data {

namespace {

using WebJson = nlohmann::json;

// ADES members that are numbers, though the service may send them as text.
constexpr std::array<std::string_view, 18> kAdesNumericMembers = {
    "ra",  "dec",   "rmsra", "rmsdec", "rmscorr", "mag",     "rmsmag",  "pos1",    "pos2",
    "pos3", "ctr", "photap", "exp",    "seeing",  "rmsfit", "rmstime", "precra", "precdec"};

// Changes only members that are text: "123.5" becomes 123.5 and "nan" becomes null. Members that
// are already numbers stay as they are.
void normalise_ades_row(WebJson& row) {
  if (!row.is_object()) return;
  for (std::string_view name : kAdesNumericMembers) {
    auto it = row.find(name);
    if (it == row.end() || !it->is_string()) continue;
    auto value = text::parse_double(it->get_ref<const std::string&>());
    // Text that is no number stays text. `ades_row_refusal` then passes over it, because it checks
    // numbers only.
    if (!value) continue;
    if (std::isfinite(*value)) {
      *it = *value;
    } else {
      *it = nullptr;
    }
  }
}

// Why a normalised row's numbers cannot be handed on, or none: each number
// member lies within its quantity's range (ADES: ra 0 to 360, dec -90 to 90,
// uncertainties positive, a correlation within -1 to 1, a count of stars).
std::optional<std::string> ades_row_refusal(const WebJson& row) {
  // Expects a row that `normalise_ades_row` has already treated; before that, a number sent as
  // text would escape the ranges. Something other than an object has no members to check and is
  // let through unchanged.
  if (!row.is_object()) return std::nullopt;
  struct Range {
    std::string_view name;
    double lo, hi;
    bool open_lo;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static constexpr std::array<Range, 6> kRanges = {{{"ra", 0.0, 360.0, false},
                                                   {"dec", -90.0, 90.0, false},
                                                   {"rmsra", 0.0, kInf, true},
                                                   {"rmsdec", 0.0, kInf, true},
                                                   {"rmsmag", 0.0, kInf, true},
                                                   {"rmscorr", -1.0, 1.0, false}}};
  for (const Range& r : kRanges) {
    auto it = row.find(r.name);
    // Absent, null and text members are not errors here, so a row may lack any of these
    // quantities.
    if (it == row.end() || !it->is_number()) continue;
    const double v = it->get<double>();
    // `open_lo` refuses the lower bound too: an uncertainty of 0 fails, while a correlation of
    // exactly -1 or an RA of exactly 360 passes.
    if (!std::isfinite(v) || v < r.lo || v > r.hi || (r.open_lo && v == r.lo)) {
      return std::string(r.name) + " " + text::plain(v) + " is out of its range";
    }
  }
  if (auto n = row.find("nstars"); n != row.end() && n->is_number_integer()) {
    // The JSON library keeps signed and unsigned integers apart, so each is read in its own type
    // and a huge count cannot wrap before the comparison. 2147483647 passes; 2147483648 and -1 do
    // not.
    const bool fits = n->is_number_unsigned() ? n->get<std::uint64_t>() <= INT32_MAX
                                              : n->get<std::int64_t>() >= 0 && n->get<std::int64_t>() <= INT32_MAX;
    if (!fits) return "nstars " + n->dump() + " is out of its range";
  }
  return std::nullopt;
}

MpcQueryError mpc_error(MpcQueryError::Kind kind, std::string text) { return MpcQueryError{kind, std::move(text)}; }

}  // namespace

// Only the first element of the top-level array is read, and an "error" member in it wins over any
// rows beside it. One refused row fails the whole answer, with its index counted from 0 in the
// message.
std::expected<std::vector<WebJson>, MpcQueryError> mpc_rows(const WebJson& document, std::string_view designation) {
  using Kind = MpcQueryError::Kind;
  const std::string des(designation);
  if (!document.is_array()) return std::unexpected(mpc_error(Kind::UnexpectedResponse, "expected top-level JSON array"));
  // An empty top-level array is an error, whereas an empty ADES_DF array below is a valid answer
  // with no rows.
  if (document.empty()) return std::unexpected(mpc_error(Kind::Api, des + ": no results returned"));
  const WebJson& first = document.front();
  if (first.is_object()) {
    if (auto e = first.find("error"); e != first.end()) {
      return std::unexpected(mpc_error(Kind::Api, des + ": " + (e->is_string() ? e->get<std::string>() : "unknown error")));
    }
  }
  // `find` is called only on an object; otherwise the end iterator stands in, and the `is_object`
  // test in the next condition stops before it is used.
  auto frame = first.is_object() ? first.find("ADES_DF") : first.end();
  if (!first.is_object() || frame == first.end() || !frame->is_array()) {
    return std::unexpected(mpc_error(Kind::UnexpectedResponse, des + ": missing or invalid ADES_DF field"));
  }
  std::vector<WebJson> rows;
  rows.reserve(frame->size());
  for (const WebJson& element : *frame) {
    // Normalises a copy, so the document stays as it was received. That is the form that gets
    // stored, and a cached answer therefore goes through the same conversion and checks on every
    // read.
    rows.push_back(element);
    normalise_ades_row(rows.back());
    if (auto refused = ades_row_refusal(rows.back())) {
      return std::unexpected(mpc_error(Kind::UnexpectedResponse, des + ": row " + std::to_string(rows.size() - 1) + ": " + *refused));
    }
  }
  return rows;
}

// Designations are handled one after another, and their rows are joined in that order. The base
// address is read once, so a settings change during the call does not split it between two
// servers.
std::expected<std::vector<WebJson>, MpcQueryError> query_mpc_observations(std::span<const std::string> designations,
                                                                       QueryCache* cache, PendingStores* pending) {
  using Kind = MpcQueryError::Kind;
  std::vector<WebJson> rows;
  const std::string base = web_service_settings().observations;
  for (const std::string& des : designations) {
    if (auto refusal = name_refusal(des)) return std::unexpected(mpc_error(Kind::Api, des + ": designation " + *refusal));
    // Serialised, never pasted: the designation is a JSON string whatever it holds.
    WebJson body = WebJson::object();
    body["desigs"] = WebJson::array({des});
    body["output_format"] = WebJson::array({"ADES_DF"});
    // The key is written out separately from the body. A parameter added to the body must be added
    // here too, or answers cached for the old request would be returned for the new one.
    const std::string key = query_cache_key("mpc-get-obs", {{"desigs", des}, {"output_format", "ADES_DF"}});
    auto answer = detail::web_answer(cache, key, base + "/api/get-obs", body.dump());
    // Keeps apart an answer that was not JSON and an exchange that failed, so the caller can tell
    // the two by `kind`.
    if (!answer) return std::unexpected(mpc_error(answer.error().bad_json ? Kind::Json : Kind::Http, answer.error().text));
    auto these = mpc_rows(answer->document, des);
    if (!these) return std::unexpected(std::move(these.error()));
    detail::store_answer(cache, key, *answer, pending);
    for (WebJson& row : *these) rows.push_back(std::move(row));
  }
  return rows;
}

// A "code" member marks a refusal by the service and wins over any data. An answer without a
// "data" array means no measurements and gives no rows, but data without "fields" is an error,
// since its values could not be named.
std::expected<std::vector<WebJson>, QueryError> radar_rows(const WebJson& document, std::string_view designation) {
  if (document.is_object() && !document.empty()) {
    if (auto code = document.find("code"); code != document.end()) {
      auto message = document.find("message");
      std::string text = std::string(designation) + ": " +
                         (message != document.end() && message->is_string() ? message->get<std::string>()
                                                                            : "unknown API error") +
                         " (code " + code->dump() + ")";
      return std::unexpected(QueryError{QueryError::Api{std::move(text)}});
    }
  }
  std::vector<WebJson> rows;
  if (!document.is_object()) return rows;
  auto data = document.find("data");
  if (data == document.end() || !data->is_array()) return rows;
  auto fields = document.find("fields");
  if (fields == document.end() || !fields->is_array()) {
    return std::unexpected(QueryError{QueryError::MissingField{"sb_radar", "fields"}});
  }
  std::vector<std::string> names;
  for (const WebJson& f : *fields) {
    if (f.is_string()) names.push_back(f.get<std::string>());
  }
  for (const WebJson& values : *data) {
    if (!values.is_array()) continue;
    WebJson row = WebJson::object();
    // Pairs names and values up to the shorter of the two lists. Fields ["des", "epoch"] with
    // values ["433", "1975-01-23", "x"] give a row of two members, and the "x" is dropped.
    const std::size_t n = std::min(names.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) row[names[i]] = values[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

// Works like `query_mpc_observations`, except that the designation travels in the address. It is
// percent-encoded there, while the cache key takes it as given.
std::expected<std::vector<WebJson>, QueryError> query_sb_radar(std::span<const std::string> designations,
                                                            QueryCache* cache, PendingStores* pending) {
  std::vector<WebJson> rows;
  const std::string base = web_service_settings().radar_astrometry;
  for (const std::string& des : designations) {
    if (auto refusal = name_refusal(des)) {
      return std::unexpected(QueryError{QueryError::Api{des + ": designation " + *refusal}});
    }
    const std::string key = query_cache_key("sb_radar", {{"des", des}});
    auto answer = detail::web_answer(cache, key, base + "/sb_radar.api?des=" + detail::percent_encode(des));
    if (!answer) {
      return std::unexpected(detail::query_error(answer.error()));
    }
    auto these = radar_rows(answer->document, des);
    if (!these) return std::unexpected(std::move(these.error()));
    // An answer without measurements (`{}` among them) may be a passing fault
    // of the service: it is asked again next time rather than kept.
    if (!these->empty()) detail::store_answer(cache, key, *answer, pending);
    for (WebJson& row : *these) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace korvanis::data
