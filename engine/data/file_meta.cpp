/*
 * Converts a file's download record to JSON text and back, and derives the sidecar's path from the
 * target's. Reading goes from a size-bounded file read through `parse`, which stops at the first
 * bad member; writing goes through `to_json`. I/O and parse failures both come back as I/O errors
 * that name the sidecar.
 */
#include "data/file_meta.h"

#include <fstream>
#include <sstream>

#include "data/json_object.h"
#include "data/io.h"

namespace korvanis::data {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::expected<FileMeta, std::string> FileMeta::parse(std::string_view text) {
  auto object = detail::parse_object(text);
  if (!object) return std::unexpected("not a single JSON object with distinct members");
  const json& o = *object;
  FileMeta meta;
  auto url = o.find("url");
  if (url == o.end() || !url->is_string()) return std::unexpected("missing or non-text url");
  meta.url = url->get<std::string>();
  auto at = o.find("downloaded_at");
  // The library stores an integer literal without a minus sign as unsigned, so 1700000000 passes
  // while -1, 5.0 and "5" are refused.
  if (at == o.end() || !at->is_number_unsigned()) return std::unexpected("missing or invalid downloaded_at");
  meta.downloaded_at = at->get<std::uint64_t>();
  // An absent member and an explicit null both mean "not known"; `to_json` writes null, so the
  // round trip depends on this. A present value of the wrong type fails the whole parse instead of
  // being dropped.
  if (auto cl = o.find("content_length"); cl != o.end() && !cl->is_null()) {
    if (!cl->is_number_unsigned()) return std::unexpected("invalid content_length");
    meta.content_length = cl->get<std::uint64_t>();
  }
  if (auto lm = o.find("last_modified"); lm != o.end() && !lm->is_null()) {
    if (!lm->is_string()) return std::unexpected("invalid last_modified");
    meta.last_modified = lm->get<std::string>();
  }
  auto md5 = o.find("md5");
  if (md5 == o.end() || !md5->is_string()) return std::unexpected("missing or non-text md5");
  meta.md5 = md5->get<std::string>();
  return meta;
}

std::expected<FileMeta, DataError> FileMeta::read_json(const fs::path& sidecar) {
  auto text = detail::read_file(sidecar, kSidecarBound);
  if (!text) return std::unexpected(DataError::io(sidecar.string() + ": " + text.error().message()));
  auto meta = parse(*text);
  if (!meta) return std::unexpected(DataError::io("invalid sidecar " + sidecar.string() + ": " + meta.error()));
  return *std::move(meta);
}

std::string FileMeta::to_json() const {
  json o = json::object();
  o["url"] = url;
  o["downloaded_at"] = downloaded_at;
  // Both arms are made json values so that the conditional has a single type.
  o["content_length"] = content_length ? json(*content_length) : json(nullptr);
  o["last_modified"] = last_modified ? json(*last_modified) : json(nullptr);
  o["md5"] = md5;
  // By default dump throws on bytes that are not valid UTF-8. With `replace` they become U+FFFD,
  // so writing cannot fail on them, but such a string does not read back equal.
  return o.dump(2, ' ', false, json::error_handler_t::replace);
}

std::expected<void, DataError> FileMeta::write_json(const fs::path& sidecar) const {
  if (auto written = detail::write_file(sidecar, to_json()); !written) {
    return std::unexpected(DataError::io(sidecar.string() + ": " + written.error().message()));
  }
  return {};
}

fs::path sidecar_path(const fs::path& target) {
  fs::path out = target;
  // The suffix is added to the full name instead of replacing its extension, so a.csv and a.txt in
  // one directory get separate sidecars, a.csv.meta.json and a.txt.meta.json.
  out.replace_filename(target.filename().string() + ".meta.json");
  return out;
}

}  // namespace korvanis::data
