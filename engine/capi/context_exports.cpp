// Engine contexts for C hosts: construction from a data directory or from two
// kernel files, adding an SPK kernel, release, the default data directory and
// the download of a directory's data files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capi/context_error_report.h"
#include "capi/context_handle.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "data/catalogue.h"
#include "data/context.h"
#include "data/context_error.h"
#include "data/downloads.h"
#include "korvanis.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::capi {

namespace fs = std::filesystem;

namespace {

// The data tier the exports use when the host names none, and what downloads fetch.
constexpr data::Tier kStandardTier = 2;

// Read and written under the data lock.
data::DataSettings& settings_slot() {
  static data::DataSettings* settings = new data::DataSettings();
  return *settings;
}

// A copy of the settings, so that no lock is held while they are used.
data::DataSettings current_settings() {
  std::lock_guard lock(data_mutex());
  return settings_slot();
}

// A path argument, or the refusal text naming `argument` stored.
std::optional<fs::path> utf8_path(const char* bytes, std::string_view argument) {
  const std::string_view text(bytes);
  if (const auto valid = text::validate_utf8(text); !valid) {
    set_last_error(text::fill("invalid UTF-8 in {}: {}", argument, valid.error().to_string()));
    return std::nullopt;
  }
  return fs::path(std::string(text));
}

struct DirRequest {
  bool refresh = true;
  data::Tier tier = kStandardTier;
};

// Checks the options record: the refresh mode first, then the tier. Stores the
// refusal and returns nothing when either is out of range or FULL.
std::optional<DirRequest> decode_options(const CDataDirOptions& options) {
  if (options.refresh > KORVANIS_DATA_REFRESH_OFF) {
    set_last_error(text::fill(
        "unknown data-dir refresh mode: {} (expected {} = DEFAULT, {} = ON, or {} = OFF / strict offline)",
        text::integer(options.refresh), text::integer(KORVANIS_DATA_REFRESH_DEFAULT),
        text::integer(KORVANIS_DATA_REFRESH_ON), text::integer(KORVANIS_DATA_REFRESH_OFF)));
    return std::nullopt;
  }
  // Compared as unsigned, so negative tiers are out of range too.
  if (static_cast<std::uint32_t>(options.tier) > KORVANIS_DATA_TIER_FULL) {
    set_last_error(text::fill(
        "unknown data-dir tier: {} (expected {} = DEFAULT, {} = APPROXIMATE, {} = BASIC, or {} = STANDARD)",
        text::integer(options.tier), text::integer(KORVANIS_DATA_TIER_DEFAULT),
        text::integer(KORVANIS_DATA_TIER_APPROXIMATE), text::integer(KORVANIS_DATA_TIER_BASIC),
        text::integer(KORVANIS_DATA_TIER_STANDARD)));
    return std::nullopt;
  }
  if (options.tier == KORVANIS_DATA_TIER_FULL) {
    set_last_error(
        "data-dir tier FULL is not exposed at this ABI: the propagation surface has no Full force-model tier in "
        "this release, so its ~290 MB of spherical-harmonics kernels could be acquired but never integrated "
        "under. Pass KORVANIS_DATA_TIER_STANDARD (or 0 for the default).");
    return std::nullopt;
  }
  DirRequest request;
  request.refresh = options.refresh != KORVANIS_DATA_REFRESH_OFF;
  switch (options.tier) {
    case KORVANIS_DATA_TIER_APPROXIMATE: request.tier = 0; break;
    case KORVANIS_DATA_TIER_BASIC: request.tier = 1; break;
    default: request.tier = kStandardTier; break;
  }
  return request;
}

KorvanisContext* from_data_dir(const char* data_dir, const CDataDirOptions* options) {
  clear_missing_files();
  std::optional<fs::path> dir;
  if (data_dir != nullptr) {
    dir = utf8_path(data_dir, "data_dir");
    if (!dir) return nullptr;
  }
  DirRequest request;
  if (options != nullptr) {
    const std::optional<DirRequest> decoded = decode_options(*options);
    if (!decoded) return nullptr;
    request = *decoded;
  }
  auto context = data::context_from_data_dir(dir, request.refresh, request.tier, current_settings());
  if (!context) {
    // The status is a C-frame detail here: only the text and the missing names reach the host.
    report_context_error(context.error());
    return nullptr;
  }
  return to_handle(context->release());
}

}  // namespace

std::mutex& data_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

void set_data_settings(data::DataSettings settings) {
  std::lock_guard lock(data_mutex());
  settings_slot() = std::move(settings);
}

}  // namespace korvanis::capi

using namespace korvanis::capi;
namespace data = korvanis::data;

extern "C" KorvanisContext* korvanis_context_from_data_dir(const char* data_dir) {
  return guard("korvanis_context_from_data_dir", static_cast<KorvanisContext*>(nullptr),
               [&] { return from_data_dir(data_dir, nullptr); });
}

extern "C" KorvanisContext* korvanis_context_from_data_dir_with(const char* data_dir,
                                                               const CDataDirOptions* options) {
  return guard("korvanis_context_from_data_dir_with", static_cast<KorvanisContext*>(nullptr),
               [&] { return from_data_dir(data_dir, options); });
}

extern "C" KorvanisContext* korvanis_context_new_minimal(const char* de440_path, const char* gm_path) {
  return guard("korvanis_context_new_minimal", static_cast<KorvanisContext*>(nullptr),
               [&]() -> KorvanisContext* {
                 clear_missing_files();
                 if (de440_path == nullptr || gm_path == nullptr) {
                   set_last_error("null path argument");
                   return nullptr;
                 }
                 const auto spk = utf8_path(de440_path, "de440_path");
                 if (!spk) return nullptr;
                 const auto gm = utf8_path(gm_path, "gm_path");
                 if (!gm) return nullptr;
                 auto context = data::context_new_minimal(*spk, *gm);
                 if (!context) {
                   // A loading error never names missing files: the text alone.
                   set_last_error(data::fmt_context_error(context.error()));
                   return nullptr;
                 }
                 return to_handle(context->release());
               });
}

extern "C" int32_t korvanis_context_with_spk(KorvanisContext* context, const char* spk_path) {
  return guard("korvanis_context_with_spk", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    if (context == nullptr || spk_path == nullptr) {
      set_last_error("null pointer argument");
      return KORVANIS_INVALID_ARGUMENT;
    }
    const auto path = utf8_path(spk_path, "spk_path");
    if (!path) return KORVANIS_INVALID_ARGUMENT;
    // No other call may use this context meanwhile (the interface's rule), and
    // the file is read without any process-wide lock.
    if (auto loaded = data::context_load_spk(*engine_context(context), *path); !loaded) {
      set_last_error("load_spk failed: " + data::fmt_context_error(loaded.error()));
      return KORVANIS_OPERATION_FAILED;
    }
    return KORVANIS_OK;
  });
}

extern "C" void korvanis_context_free(KorvanisContext* context) {
  guard_silent([&] { delete engine_context(context); });
}

extern "C" char* korvanis_default_data_dir(void) {
  return guard("korvanis_default_data_dir", static_cast<char*>(nullptr), []() -> char* {
    const auto manager = data::default_data_dir();
    if (!manager) {
      set_last_error(manager.error().to_string());
      return nullptr;
    }
    const std::string& dir = manager->data_dir.native();
    if (!korvanis::text::is_utf8(dir)) {
      set_last_error("default data dir contains non-UTF-8 bytes");
      return nullptr;
    }
    if (dir.find('\0') != std::string::npos) {
      set_last_error("default data dir contains an embedded NUL byte");
      return nullptr;
    }
    return c_string(dir);
  });
}

extern "C" int32_t korvanis_download_data(const char* data_dir) {
  return guard("korvanis_download_data", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    clear_missing_files();
    std::optional<std::filesystem::path> dir;
    if (data_dir != nullptr) {
      dir = utf8_path(data_dir, "data_dir");
      if (!dir) return KORVANIS_INVALID_ARGUMENT;
    }
    const data::DataSettings settings = current_settings();
    auto manager = dir ? data::DataManager(*dir, settings) : data::default_data_dir(settings);
    if (!manager) return report_context_error(data::context_error_from_data_error(manager.error()));
    data::debias_archive_location(*manager);
    // Only the files matter here; their resolved paths are dropped.
    auto paths = data::ensure_data_files(*manager, kStandardTier);
    if (!paths) return report_context_error(data::refresh_failure(*manager, kStandardTier, paths.error()));
    return KORVANIS_OK;
  });
}
