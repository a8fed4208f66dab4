// The engine context: one instance's loaded data (an `EphemerisData`), the list
// of kernel files it came from, their digest manifest (computed on first use)
// and a single-slot cache of the orbit-determination force model. The C
// interface hands it out as a handle.
//
// Any number of threads may read a context while one adds an SPK to it. The
// loaded data is an immutable snapshot: each call takes one with `ephemeris()`
// and reads it for its whole length, and a load publishes a new snapshot in
// place of the old one, which lives on while a call still holds it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data/catalogue.h"
#include "data/context_error.h"
#include "data/settings.h"
#include "kernels/ephemeris_data.h"

namespace korvanis::forces {
struct BuiltSystemCore;
}

namespace korvanis::data {

// One byte; carried unchanged into the manifest and the C description of a system.
enum class KernelKind : std::uint8_t { Spk = 0, Bpc = 1, Tpc = 2, Gravity = 3, Obscodes = 4 };

// "spk", "bpc", "tpc", "gravity", "obscodes".
std::string_view kernel_kind_name(KernelKind kind);

// Label of the built-in Earth field in kernel lists.
inline constexpr std::string_view kBuiltinEarthGravityLabel = "Earth J2-J4 zonal harmonics (built-in)";

// Where a kernel came from; the alternatives' positions are the provenance
// codes (0 file, 1 in-memory, 2 built-in).
struct KernelFile {
  std::filesystem::path path;
  bool operator==(const KernelFile&) const = default;
};
struct KernelInMemory {
  bool operator==(const KernelInMemory&) const = default;
};
struct KernelBuiltin {
  std::string_view label;
  bool operator==(const KernelBuiltin&) const = default;
};
using KernelSource = std::variant<KernelFile, KernelInMemory, KernelBuiltin>;

struct KernelEntry {
  KernelSource source;
  KernelKind kind = KernelKind::Spk;
  bool operator==(const KernelEntry&) const = default;
};

struct KernelManifestEntry {
  struct File {
    std::string path;
    std::string sha256;  // 64 lowercase hexadecimal digits
    std::uint64_t size = 0;
    bool operator==(const File&) const = default;
  };
  struct InMemory {
    bool operator==(const InMemory&) const = default;
  };
  struct Builtin {
    std::string label;
    bool operator==(const Builtin&) const = default;
  };
  std::variant<File, InMemory, Builtin> source;
  KernelKind kind = KernelKind::Spk;
  bool operator==(const KernelManifestEntry&) const = default;
};
using KernelManifest = std::vector<KernelManifestEntry>;

// Digests every file of the list in order (8192-byte reads); the first file
// that cannot be opened or read ends the walk with an `Io` error.
std::expected<KernelManifest, ContextError> hash_kernel_files(const std::vector<KernelEntry>& kernels);

class EngineContext {
 public:
  EngineContext(std::vector<KernelEntry> kernels, kernels::EphemerisData ephemeris);
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  // A copy of the list, taken under the manifest mutex.
  std::vector<KernelEntry> kernels() const;
  // The current snapshot. A load swaps it and raises the generation under one
  // lock, so a generation read before taking the snapshot is never newer than
  // the snapshot's data.
  std::shared_ptr<const kernels::EphemerisData> ephemeris() const;

  // The stored manifest, computed and stored on the first call (under the
  // manifest mutex, held while hashing); each caller receives its own copy.
  std::expected<KernelManifest, ContextError> kernel_manifest() const;
  // The stored manifest, if any, without computing one.
  std::optional<KernelManifest> cached_kernel_manifest() const;
  // The manifest (as `kernel_manifest`) with the snapshot whose kernels it
  // lists: a load publishes its snapshot and its kernel entry together.
  struct ManifestedSnapshot {
    KernelManifest manifest;
    std::shared_ptr<const kernels::EphemerisData> ephemeris;
  };
  std::expected<ManifestedSnapshot, ContextError> kernel_manifest_with_snapshot() const;

  // The orbit-determination force model slot: the cached system with the
  // generation value read when it was stored. A system is valid only for the
  // snapshot it was built from, so a user compares the generation and the
  // identity of the kernels with the current snapshot's.
  struct OdSystem {
    std::shared_ptr<const forces::BuiltSystemCore> system;
    std::uint64_t generation = 0;
  };
  std::mutex& od_mutex() const { return od_mutex_; }
  // Access under `od_mutex()`.
  std::optional<OdSystem>& od_slot() const { return od_system_; }

 private:
  friend std::expected<void, ContextError> context_load_spk(EngineContext& context,
                                                            const std::filesystem::path& path);

  // Serialises loads, so that the kernel list follows the order of the snapshots.
  std::mutex load_mutex_;
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const kernels::EphemerisData> ephemeris_;
  // Guards the kernel list and the manifest; a load holds it while it publishes
  // its snapshot (taken before `snapshot_mutex_`).
  mutable std::mutex manifest_mutex_;
  std::vector<KernelEntry> kernels_;
  mutable std::optional<KernelManifest> manifest_;
  mutable std::mutex od_mutex_;
  mutable std::optional<OdSystem> od_system_;
};

// The context error of a failed refresh of the manager's directory. A refresh
// that failed on the way (a download, a write, the directory lock, a
// cancellation) also names the files of `tier` the directory still lacks, so
// that a host without a network learns what to supply; a directory refused as
// such names none.
ContextError refresh_failure(const DataManager& manager, Tier tier, const DataError& error);

// A context from a data directory (none: the default one). With `refresh`
// missing or stale files are downloaded first; without, the directory must
// already hold every file of the tier. `settings` serve the download servers
// and the default directory.
std::expected<std::unique_ptr<EngineContext>, ContextError> context_from_data_dir(
    const std::optional<std::filesystem::path>& data_dir, bool refresh, Tier tier,
    const DataSettings& settings = {});

// A context from one SPK file and one GM text kernel: no orientation, no
// registry, no gravity field.
std::expected<std::unique_ptr<EngineContext>, ContextError> context_new_minimal(const std::filesystem::path& spk_path,
                                                                                const std::filesystem::path& gm_path);

// Adds one SPK file: its segments answer where they cover, the earlier ones
// elsewhere. The cached force model is released first. Calls reading the
// context meanwhile finish on the snapshot they started with.
std::expected<void, ContextError> context_load_spk(EngineContext& context, const std::filesystem::path& path);

}  // namespace korvanis::data
