/*
 * Turns a directory of kernel files, or a pair of files, into an EngineContext, and adds SPK files
 * to a live one. Loading runs from path resolution through the readers into one EphemerisData,
 * while a parallel list records the source of each part; hashing later walks that list to make the
 * manifest. A failed step returns at once as a ContextError, and the context object is created
 * last, so a caller does not receive a half-loaded one. Threads then share the snapshot, the list
 * and the manifest, and code that needs both locks takes the manifest mutex before the snapshot
 * mutex.
 */
#include "data/context.h"

#include <utility>

#include "data/downloads.h"
#include "data/io.h"
#include "kernels/tpc.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::data {

namespace fs = std::filesystem;
using kernels::EarthRole;
using kernels::EphemerisData;
using kernels::EphemerisDataError;

namespace {

std::string path_text(const fs::path& path) { return path.string(); }

// SHA-256 and byte count of one kernel file, read in 8192-byte blocks.
std::expected<KernelManifestEntry::File, ContextError> hash_file(const fs::path& path) {
  auto digest = detail::digest_file(path, detail::DigestKind::Sha256, 8192);
  if (!digest) {
    const auto& [step, ec] = digest.error();
    if (step == detail::DigestFailure::Step::Init) fault("SHA-256 digest unavailable");
    const char* what = step == detail::DigestFailure::Step::Open ? "cannot open kernel file for hashing {}: {}"
                                                                 : "failed while hashing kernel file {}: {}";
    // The path goes into the message itself and the error's file field stays empty, so the
    // display, which would otherwise insert that field after its prefix, names the path once.
    return std::unexpected(ContextError::Io{ec, text::fill(what, path_text(path), ec.message())});
  }
  return KernelManifestEntry::File{path_text(path), std::move(digest->hex), digest->size};
}

// Returning a bare unexpected lets one helper serve functions whose success types differ, a
// context pointer or void.
std::unexpected<ContextError> load_failure(const EphemerisDataError& e) {
  return std::unexpected(context_error_from_load_error(e));
}

// The files of the tier, fetched or refreshed, or (offline) checked present.
std::expected<KernelPaths, ContextError> kernel_paths(DataManager& manager, bool refresh, Tier tier) {
  debias_archive_location(manager);
  if (refresh) {
    auto paths = ensure_data_files(manager, tier);
    if (!paths) return std::unexpected(refresh_failure(manager, tier, paths.error()));
    return std::move(*paths);
  }
  // The directory is checked before its contents, so an unusable directory is reported as such and
  // not as a long list of missing files.
  if (auto valid = validate_data_dir(manager.data_dir); !valid) {
    return std::unexpected(context_error_from_data_error(valid.error()));
  }
  std::vector<std::string> missing = missing_data_files(manager, tier);
  if (!missing.empty()) return std::unexpected(ContextError::MissingDataFiles{std::move(missing)});
  return KernelPaths::resolve(manager.data_dir);
}

}  // namespace

ContextError refresh_failure(const DataManager& manager, Tier tier, const DataError& error) {
  ContextError out = context_error_from_data_error(error);
  const bool directory_refused = error.is<InvalidDataDir>() || error.is<InvalidEnvironment>();
  // MissingFiles is left out because its names already sit in the converted error, where
  // missing_names() looks first. A refused directory has no contents worth listing. An HTTP
  // failure, by contrast, stays a DownloadFailed with the same text and gains the list of absent
  // files beside it.
  if (!directory_refused && !error.is<MissingFiles>()) {
    out.missing_after_refresh = missing_data_files(manager, tier);
  }
  return out;
}

std::string_view kernel_kind_name(KernelKind kind) {
  switch (kind) {
    case KernelKind::Spk: return "spk";
    case KernelKind::Bpc: return "bpc";
    case KernelKind::Tpc: return "tpc";
    case KernelKind::Gravity: return "gravity";
    case KernelKind::Obscodes: return "obscodes";
  }
  // Reached only by a value outside the enumerators, such as one cast from a raw byte. The switch
  // has no default, so a compiler can warn when a new kind lacks a name.
  fault("unknown kernel kind");
}

std::expected<KernelManifest, ContextError> hash_kernel_files(const std::vector<KernelEntry>& kernels) {
  KernelManifest manifest;
  manifest.reserve(kernels.size());
  for (const KernelEntry& entry : kernels) {
    // Starts as in-memory, which is what remains when neither branch below matches. The entry
    // therefore still appears, and the manifest keeps the length and order of the kernel list.
    KernelManifestEntry out{KernelManifestEntry::InMemory{}, entry.kind};
    if (const auto* file = std::get_if<KernelFile>(&entry.source)) {
      auto hashed = hash_file(file->path);
      if (!hashed) return std::unexpected(std::move(hashed.error()));
      out.source = std::move(*hashed);
    } else if (const auto* builtin = std::get_if<KernelBuiltin>(&entry.source)) {
      // The list holds only a view of the label; the manifest takes its own copy of the text, so
      // it does not depend on the storage behind the view.
      out.source = KernelManifestEntry::Builtin{std::string(builtin->label)};
    }
    manifest.push_back(std::move(out));
  }
  return manifest;
}

// The data moves into a shared const object, so a later load has to replace the pointer and cannot
// edit what readers already hold.
EngineContext::EngineContext(std::vector<KernelEntry> kernels, EphemerisData ephemeris)
    : ephemeris_(std::make_shared<const EphemerisData>(std::move(ephemeris))), kernels_(std::move(kernels)) {}

// Returned by value because a load may append to the vector and move its storage, which would
// leave a reference dangling.
std::vector<KernelEntry> EngineContext::kernels() const {
  std::lock_guard lock(manifest_mutex_);
  return kernels_;
}

// The lock covers just the pointer copy. The returned pointer then keeps its snapshot alive, even
// after a load has published another.
std::shared_ptr<const EphemerisData> EngineContext::ephemeris() const {
  std::lock_guard lock(snapshot_mutex_);
  return ephemeris_;
}

// Takes no lock of its own: the call below locks the manifest mutex, and a std::mutex must not be
// locked twice by one thread.
std::expected<KernelManifest, ContextError> EngineContext::kernel_manifest() const {
  auto stored = kernel_manifest_with_snapshot();
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(stored->manifest);
}

// Empty before the first successful computation and again after each successful context_load_spk.
std::optional<KernelManifest> EngineContext::cached_kernel_manifest() const {
  std::lock_guard lock(manifest_mutex_);
  return manifest_;
}

std::expected<EngineContext::ManifestedSnapshot, ContextError> EngineContext::kernel_manifest_with_snapshot() const {
  std::lock_guard lock(manifest_mutex_);
  if (!manifest_) {
    auto computed = hash_kernel_files(kernels_);
    // Nothing is stored on failure, so the next call hashes the files again from the start.
    if (!computed) return std::unexpected(std::move(computed.error()));
    manifest_ = std::move(*computed);
  }
  // The manifest mutex is still held while ephemeris() takes the snapshot mutex, the same order as
  // in context_load_spk. Reversing it in one place could deadlock the two.
  return ManifestedSnapshot{*manifest_, ephemeris()};
}

std::expected<std::unique_ptr<EngineContext>, ContextError> context_from_data_dir(
    const std::optional<fs::path>& data_dir, bool refresh, Tier tier, const DataSettings& settings) {
  // An explicit directory always yields a value here, since only the default lookup can fail;
  // whether the directory is usable is settled in kernel_paths.
  auto chosen = data_dir ? DataManager(*data_dir, settings) : default_data_dir(settings);
  if (!chosen) return std::unexpected(context_error_from_data_error(chosen.error()));
  DataManager& manager = *chosen;
  auto resolved = kernel_paths(manager, refresh, tier);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const KernelPaths& paths = *resolved;

  // Every Earth file against its role before any other kernel is read; the
  // checked files go into the orientation set as they are.
  auto historical = kernels::load_earth_bpc_role(paths.earth_historical, EarthRole::Historical);
  if (!historical) return load_failure(historical.error());
  auto high_prec = kernels::load_earth_bpc_role(paths.earth_high_prec, EarthRole::HighPrecision);
  if (!high_prec) return load_failure(high_prec.error());
  auto predict = kernels::load_earth_bpc_role(paths.earth_predict, EarthRole::Predict);
  if (!predict) return load_failure(predict.error());

  auto planets = kernels::SPKSet::load_file(paths.de440);
  if (!planets) {
    // The set's own error does not name its file, so the path is attached here. The load_* members
    // of EphemerisData used further down return a complete error that passes through as it is.
    return load_failure(EphemerisDataError{EphemerisDataError::Spk{std::move(planets.error())}, paths.de440});
  }
  auto gm = kernels::read_text_pck(paths.gm_de440);
  if (!gm) return load_failure(EphemerisDataError{EphemerisDataError::Gm{std::move(gm.error())}, paths.gm_de440});
  auto obscodes_text = detail::read_file(paths.obscodes, kernels::kObservatoryListSizeBound);
  if (!obscodes_text) {
    // A failed read is wrapped as the registry's Io alternative, which the conversion recognises
    // and reports as an I/O error instead of malformed data.
    return load_failure(EphemerisDataError{
        EphemerisDataError::ObservatoryCodes{
            kernels::ObservatoryRegistryError{kernels::ObservatoryRegistryError::Io{obscodes_text.error()}}},
        paths.obscodes});
  }
  auto registry = kernels::load_observatory_codes(*obscodes_text);
  if (!registry) {
    return load_failure(
        EphemerisDataError{EphemerisDataError::ObservatoryCodes{std::move(registry.error())}, paths.obscodes});
  }

  // The Earth files enter as predict, then historical, then high precision, and the kernel list
  // below names them in that same order.
  EphemerisData ephemeris(kernels::spk_set_absorb_file(std::move(*planets)),
                          kernels::GmTable(std::move(*gm), kernels::kGmScaleAuDay),
                          kernels::bpc_set_absorb_file(std::move(*predict)), std::move(*registry));
  ephemeris.add_bpc(std::move(*historical));
  ephemeris.add_bpc(std::move(*high_prec));
  // Each file has already passed its own role check; this one looks at the three together, before
  // the Moon orientation file joins the set.
  if (auto covered = kernels::earth_orientation_coverage(ephemeris.bpc()); !covered) {
    return load_failure(covered.error());
  }
  if (auto loaded = ephemeris.load_bpc(paths.moon_pa); !loaded) return load_failure(loaded.error());
  if (auto loaded = ephemeris.load_spk(paths.sb441_n16); !loaded) return load_failure(loaded.error());

  std::vector<KernelEntry> kernels = {
      {KernelFile{paths.de440}, KernelKind::Spk},
      {KernelFile{paths.earth_predict}, KernelKind::Bpc},
      {KernelFile{paths.gm_de440}, KernelKind::Tpc},
      {KernelFile{paths.obscodes}, KernelKind::Obscodes},
      {KernelFile{paths.earth_historical}, KernelKind::Bpc},
      {KernelFile{paths.earth_high_prec}, KernelKind::Bpc},
      {KernelFile{paths.moon_pa}, KernelKind::Bpc},
      {KernelFile{paths.sb441_n16}, KernelKind::Spk},
  };
  // Tier 3 reads five gravity files and ends with 8 + 5 = 13 list entries. Any other tier uses the
  // built-in Earth field and ends with 8 + 1 = 9.
  if (tier == 3) {
    if (auto loaded = ephemeris.load_gravity_field_icgem(kernels::kGravityBodyEarth, paths.egm2008); !loaded) {
      return load_failure(loaded.error());
    }
    // The pairs point into paths, which outlives the loop, and tie each file to the body it
    // describes. A swapped pair would load one body's field under another.
    const std::pair<const fs::path*, std::uint8_t> fields[] = {
        {&paths.mars_gravity, kernels::kGravityBodyMarsBarycenter},
        {&paths.venus_gravity, kernels::kGravityBodyVenus},
        {&paths.moon_gravity, kernels::kGravityBodyMoon},
        {&paths.mercury_gravity, kernels::kGravityBodyMercury},
    };
    for (const auto& [path, body] : fields) {
      if (auto loaded = ephemeris.load_gravity_field_sha(body, *path); !loaded) return load_failure(loaded.error());
    }
    for (const fs::path* path :
         {&paths.egm2008, &paths.mars_gravity, &paths.venus_gravity, &paths.moon_gravity, &paths.mercury_gravity}) {
      kernels.push_back({KernelFile{*path}, KernelKind::Gravity});
    }
  } else {
    ephemeris.load_builtin_earth_gravity();
    // The label is a constant with static storage, so the view kept in the entry stays valid for
    // the life of the program.
    kernels.push_back({KernelBuiltin{kBuiltinEarthGravityLabel}, KernelKind::Gravity});
  }
  return std::make_unique<EngineContext>(std::move(kernels), std::move(ephemeris));
}

std::expected<std::unique_ptr<EngineContext>, ContextError> context_new_minimal(const fs::path& spk_path,
                                                                                const fs::path& gm_path) {
  auto spk = kernels::SPKSet::load_file(spk_path);
  if (!spk) return load_failure(EphemerisDataError{EphemerisDataError::Spk{std::move(spk.error())}, spk_path});
  auto gm = kernels::read_text_pck(gm_path);
  if (!gm) return load_failure(EphemerisDataError{EphemerisDataError::Gm{std::move(gm.error())}, gm_path});
  // Built without Earth files or a registry, and no coverage check follows, so the absence of
  // orientation data is not an error here.
  EphemerisData ephemeris(kernels::spk_set_absorb_file(std::move(*spk)),
                          kernels::GmTable(std::move(*gm), kernels::kGmScaleAuDay));
  std::vector<KernelEntry> kernels = {{KernelFile{spk_path}, KernelKind::Spk}, {KernelFile{gm_path}, KernelKind::Tpc}};
  return std::make_unique<EngineContext>(std::move(kernels), std::move(ephemeris));
}

std::expected<void, ContextError> context_load_spk(EngineContext& context, const fs::path& path) {
  // Held to the end, file read included, so a second load waits until this one has published or
  // failed.
  std::lock_guard load(context.load_mutex_);
  {
    // The inner scope frees this mutex before the slow file read. The slot is emptied even if the
    // read then fails, whereas the snapshot, list and manifest stay untouched in that case.
    // Another thread may refill the slot meanwhile from the old snapshot, which is why its users
    // compare generations.
    std::lock_guard lock(context.od_mutex_);
    context.od_system_.reset();
  }
  // Read outside the snapshot lock: readers wait only for the merge and the swap.
  auto file = kernels::SPKSet::load_file(path);
  if (!file) return load_failure(EphemerisDataError{EphemerisDataError::Spk{std::move(file.error())}, path});
  // The snapshot and the kernel list change under the manifest lock, so that a
  // manifest is never paired with the other one's snapshot.
  std::lock_guard manifest(context.manifest_mutex_);
  {
    std::lock_guard lock(context.snapshot_mutex_);
    // Works on a copy, because the published object is const and may be in use by readers.
    EphemerisData next = *context.ephemeris_;
    next.add_spk(std::move(*file));
    context.ephemeris_ = std::make_shared<const EphemerisData>(std::move(next));
  }
  context.kernels_.push_back({KernelFile{path}, KernelKind::Spk});
  // The stored manifest lacks the new file. After a load into a context of two files the list has
  // three entries, and the next manifest call hashes all three again.
  context.manifest_.reset();
  return {};
}

}  // namespace korvanis::data
