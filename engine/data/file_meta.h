// The metadata sidecar written beside every downloaded data file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "data/error.h"

namespace korvanis::data {

struct FileMeta {
  // A sidecar is a few hundred bytes; a larger file is refused when read.
  static constexpr std::uint64_t kSidecarBound = std::uint64_t{1} << 20;

  // The catalogue URL the file was downloaded from.
  std::string url;
  // Seconds since the Unix epoch when installation finished.
  std::uint64_t downloaded_at = 0;
  // Content-Length of the download response (size on the wire, before decompression).
  std::optional<std::uint64_t> content_length;
  // Last-Modified header of the download response, verbatim.
  std::optional<std::string> last_modified;
  // MD5 of the installed bytes, 32 lowercase hexadecimal digits.
  std::string md5;

  // Reads a sidecar: any JSON layout, unknown members ignored, `url`, `downloaded_at`
  // and `md5` required, a repeated member refused. Failures are `Io` errors.
  static std::expected<FileMeta, DataError> read_json(const std::filesystem::path& sidecar);
  static std::expected<FileMeta, std::string> parse(std::string_view text);

  // Two-space indented object, members in declaration order, no final newline.
  std::string to_json() const;
  // Writes `to_json()` over `sidecar`.
  std::expected<void, DataError> write_json(const std::filesystem::path& sidecar) const;

  bool operator==(const FileMeta&) const = default;
};

// "<dir>/<name>.meta.json" for the target "<dir>/<name>".
std::filesystem::path sidecar_path(const std::filesystem::path& target);

}  // namespace korvanis::data
