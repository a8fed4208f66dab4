// The data manager: brings a data directory up to date for one tier.
//
// Missing catalogue files are downloaded, files that may change upstream are
// re-checked with HEAD, and every download is installed by renaming a temporary
// file beside its target, with a metadata sidecar recording where it came from.
// A refresh holds an advisory lock on the directory, so processes sharing one
// directory take turns instead of interleaving their downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "data/catalogue.h"
#include "data/error.h"
#include "data/file_meta.h"
#include "data/settings.h"

namespace korvanis::data {

// Refreshes `manager.data_dir` for `tier` and resolves its kernel paths; the first
// error ends the refresh (files installed before it stay). Refreshes in one
// process run one at a time: a process-wide mutex is held for the whole call.
std::expected<KernelPaths, DataError> ensure_data_files(const DataManager& manager, Tier tier);

// Whether the server reports a different length or modification stamp than `meta`
// records; `Http` when the HEAD request fails.
std::expected<bool, DataError> check_stale(const std::string& url, const FileMeta& meta,
                                           const HttpSettings& settings);

struct InstallRequest {
  std::string url;
  std::string name;
  bool gunzip = false;
  std::optional<std::string> archive_member;
  std::filesystem::path target;
  std::filesystem::path sidecar;
  CancelFlag cancel;
  // Expected length in bytes, which sets the body time-out.
  std::optional<std::uint64_t> expected_length;
};

// Downloads one file, unpacks it as asked, installs it over `target` and writes its sidecar.
std::expected<void, DataError> install_file(const InstallRequest& request, const HttpSettings& settings);

// Chunk sources and sinks of `copy_chunks`: a reader returns the bytes it put into
// the buffer (0 at the end), both report failures as messages.
using ChunkReader = std::function<std::expected<std::size_t, std::string>(std::span<std::byte>)>;
using ChunkWriter = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

// Copies a byte stream in 1 MiB chunks, checking the cancellation flag before each.
std::expected<void, DataError> copy_chunks(const ChunkReader& reader, const ChunkWriter& writer,
                                           const CancelFlag& cancel);

// The time allowed for a download's body: without an expected length the long
// first-download limit, else length / minimum rate in whole seconds, at least the floor.
std::chrono::milliseconds body_timeout(std::optional<std::uint64_t> expected_length, const HttpSettings& settings);

// "  {name} ({MB:.1} MB)\n", the size line of a download with a Content-Length.
std::string size_line(const std::string& name, std::uint64_t content_length);

// Where the per-user cache location links to the data directory, when a home is known.
std::optional<std::filesystem::path> cache_link_location();

}  // namespace korvanis::data
