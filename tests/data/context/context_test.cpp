/*
 * Builds engine contexts from real files and checks what they hold, how building fails and what a
 * later load changes. Contexts come from the sample data directory, from a scratch directory of
 * symlinks in which chosen files are left out or replaced, or from just one SPK and one GM file.
 * The tests then compare the ordered kernel list, the snapshot with its generation count, and the
 * manifest of digests, which is computed on request and cached. The last test loads a further SPK
 * into a live context and follows the old snapshot, the cached force model and the cached manifest
 * through that load.
 */
#include "data/context.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "forces/system.h"
#include "support/command_output.h"
#include "support/daf_writer.h"
#include "support/sample_data.h"

namespace korvanis::data {
namespace {

namespace fs = std::filesystem;
using testing::DafWriter;
using testing::kDataDir;
using testing::kSample;

const fs::path kFixtures = fs::path(KORVANIS_SOURCE_DIR) / "tests/kernels/readers/fixtures";

// The names linked_dir links. Its skip list is matched against these exact strings, so a misspelt
// name would leave nothing out.
const std::array<const char*, 9> kStandardFiles = {
    "de440.bsp",       "gm_de440.tpc",      "earth_620120_sample.bpc", "earth_latest_high_prec.bpc",
    "earth_2025_sample_2126_predict.bpc", "moon_pa_de440_sample.bpc", "sb441-n16.bsp", "obscodes_extended.json",
    "bias.dat"};

// A fresh directory linking the sample files, minus `skip`.
fs::path linked_dir(const std::string& name, const std::vector<std::string>& skip = {}) {
  const fs::path dir = testing::scratch_path(name);
  // Links left by an earlier call with the same name would otherwise reappear despite the skip
  // list, or make create_symlink fail because the name exists. Removing a link does not touch the
  // file it points to.
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* file : kStandardFiles) {
    if (std::find(skip.begin(), skip.end(), file) != skip.end()) continue;
    // Writing to one of these names later would go through the link into the sample file. A test
    // that replaces a file therefore has to skip it here first.
    fs::create_symlink(kDataDir / file, dir / file);
  }
  return dir;
}

// An Earth-orientation kernel with constant angles over [start, end] MJD TDB.
void write_earth_bpc(const fs::path& path, double start_mjd, double end_mjd, std::int32_t frame = 3000,
                     std::int32_t reference = 17) {
  // Converts MJD to seconds past J2000, which is MJD 51544.5. For example, 37700.0 lies 13844.5
  // days before it and gives -1196164800 seconds.
  const double init = (start_mjd - 51544.5) * 86400.0;
  const double length = (end_mjd - start_mjd) * 86400.0;
  DafWriter writer(DafWriter::Kind::Pck);
  // A single record spans the whole window, centred on its midpoint with half the length as
  // radius. One coefficient per angle is what keeps the angles constant.
  writer.add_pck(frame, reference, 2, init, init + length,
                 testing::type2_words(init, length, {{init + length / 2, length / 2, {0.1}, {0.4}, {1.0}}}));
  writer.write(path);
}

// The tool prints the digest, then the file name; the first 64 characters are the hexadecimal
// digest. The quotes keep a path with spaces in one argument.
std::string sha256sum(const fs::path& path) {
  return testing::command_output("sha256sum '" + path.string() + "'").substr(0, 64);
}

// Returns null after recording the failure, so callers assert the result before using it.
std::unique_ptr<EngineContext> sample_context(Tier tier = 2) {
  auto context = context_from_data_dir(kDataDir, false, tier);
  if (!context) ADD_FAILURE() << context.error().to_string();
  return context ? std::move(*context) : nullptr;
}

// Tiers 0, 1 and 2 must give the same kernel list and the same snapshot contents.
TEST(EngineContext, BuildsFromTheSampleDirectoryOffline) {
  for (Tier tier : {Tier{0}, Tier{1}, Tier{2}}) {
    auto context = sample_context(tier);
    ASSERT_TRUE(context);
    const std::vector<KernelEntry> expected = {
        {KernelFile{kDataDir / "de440.bsp"}, KernelKind::Spk},
        {KernelFile{kDataDir / "earth_2025_sample_2126_predict.bpc"}, KernelKind::Bpc},
        {KernelFile{kDataDir / "gm_de440.tpc"}, KernelKind::Tpc},
        {KernelFile{kDataDir / "obscodes_extended.json"}, KernelKind::Obscodes},
        {KernelFile{kDataDir / "earth_620120_sample.bpc"}, KernelKind::Bpc},
        {KernelFile{kDataDir / "earth_latest_high_prec.bpc"}, KernelKind::Bpc},
        {KernelFile{kDataDir / "moon_pa_de440_sample.bpc"}, KernelKind::Bpc},
        {KernelFile{kDataDir / "sb441-n16.bsp"}, KernelKind::Spk},
        {KernelBuiltin{kBuiltinEarthGravityLabel}, KernelKind::Gravity},
    };
    // The comparison covers order as well as contents. bias.dat is among the standard files but is
    // not listed as a kernel, so eight files and the built-in field make nine entries.
    EXPECT_EQ(context->kernels(), expected);
    const auto& eph = *context->ephemeris();
    // Three orientation loads, the small-body SPK and the built-in Earth field.
    EXPECT_EQ(eph.generation(), 5u);
    EXPECT_TRUE(eph.spk().contains(399, 3));
    EXPECT_TRUE(eph.spk().contains(2000004, 10));
    ASSERT_NE(eph.bpc(), nullptr);
    EXPECT_NE(eph.bpc()->find(31008, 1), nullptr);
    EXPECT_TRUE(kernels::earth_orientation_coverage(eph.bpc()));
    ASSERT_NE(eph.observatory_registry(), nullptr);
    EXPECT_NE(eph.observatory_registry()->get("F51"), nullptr);
    EXPECT_TRUE(eph.gm().get(10));
    EXPECT_EQ(eph.gravity_fields().size(), 1u);
    EXPECT_NE(eph.gravity_field(kernels::kGravityBodyEarth), nullptr);
    // Building a context hashes nothing; the manifest appears in the cache only once it has been
    // requested.
    EXPECT_FALSE(context->cached_kernel_manifest());
  }
}

// At tier 3 the five gravity files take the place of the built-in Earth field at the end of the
// kernel list.
TEST(EngineContext, FullTierLoadsTheFiveGravityFiles) {
  const fs::path dir = linked_dir("full-tier");
  const std::array<const char*, 5> names = {"EGM2008.gfc", "jgmro_120f_sha.tab", "shgj180u.a01", "jggrx_0900d_sha.tab",
                                            "ggmes_100v08_sha.tab"};
  fs::create_symlink(kFixtures / "egm_small.gfc", dir / names[0]);
  // Four names share one small fixture. Finding five fields afterwards shows that files with equal
  // contents are still kept as separate fields.
  for (std::size_t i = 1; i < names.size(); ++i) fs::create_symlink(kFixtures / "mars_small_sha.tab", dir / names[i]);
  auto context = context_from_data_dir(dir, false, 3);
  ASSERT_TRUE(context) << context.error().to_string();
  const auto& kernels = (*context)->kernels();
  // Eight standard kernels and five gravity files, with no built-in entry, so the gravity files
  // start at index 8.
  ASSERT_EQ(kernels.size(), 13u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(kernels[8 + i], (KernelEntry{KernelFile{dir / names[i]}, KernelKind::Gravity}));
  }
  EXPECT_EQ((*context)->ephemeris()->gravity_fields().size(), 5u);
  // Three orientation loads, one small-body SPK and five gravity fields each raise the generation
  // by one: 3 + 1 + 5 = 9.
  EXPECT_EQ((*context)->ephemeris()->generation(), 9u);
}

TEST(EngineContext, StrictOfflineListsMissingFilesInCatalogueOrder) {
  struct Case {
    std::vector<std::string> removed;
    std::vector<std::string> reported;
  };
  // Files are removed in a mixed order, so the reported order cannot simply echo it. The
  // historical Earth kernel is reported under its catalogue name, earth_620120_260806.bpc,
  // although the directory normally holds the sample under another name.
  const Case cases[] = {
      {{"bias.dat"}, {"bias.dat"}},
      {{"bias.dat", "sb441-n16.bsp", "de440.bsp", "earth_620120_sample.bpc"},
       {"de440.bsp", "earth_620120_260806.bpc", "sb441-n16.bsp", "bias.dat"}},
      {{"obscodes_extended.json", "gm_de440.tpc"}, {"gm_de440.tpc", "obscodes_extended.json"}},
  };
  for (const auto& c : cases) {
    // Every case reuses the same directory name, which works because linked_dir starts from an
    // empty directory.
    auto context = context_from_data_dir(linked_dir("missing", c.removed), false, 2);
    ASSERT_FALSE(context);
    const auto* missing = context.error().get<ContextError::MissingDataFiles>();
    ASSERT_NE(missing, nullptr) << context.error().to_string();
    EXPECT_EQ(missing->names, c.reported);
  }
}

TEST(EngineContext, EarthFilesAreCheckedBeforeAnyOtherKernel) {
  // start and end are MJD TDB and go to write_earth_bpc. Each window breaks its role's requirement
  // at one end only: the historical file starts at 37700, after 37696, though its end passes
  // 55000; the high-precision file stops at 60309.9, just 0.1 day short of 60310; the predict file
  // ends at 96000 instead of 97200.
  struct Case {
    const char* file;
    double start, end;
    std::string text;
  };
  // The text names the file checked, before "covers only".
  const Case cases[] = {
      {"earth_620120_sample.bpc", 37700.0, 55016.0,
       "Earth kernel Historical — earth_620120_*.bpc (historical) — {file} covers only MJD TDB [37700.0, 55016.0] but "
       "must cover the deep past down to the mandate floor MJD TDB 37696 (1962-02-01) and up to MJD TDB 55000 "
       "(≈2009)"},
      {"earth_latest_high_prec.bpc", 54990.0, 60309.9,
       "Earth kernel HighPrecision — earth_latest_high_prec.bpc (high-precision, measured EOP) — {file} covers only "
       "MJD TDB [54990.0, 60309.9] but must span the measured near-present band MJD TDB [55000, 60310] (≈2009 to "
       "2024-01-01)"},
      {"earth_2025_sample_2126_predict.bpc", 60000.0, 96000.0,
       "Earth kernel Predict — earth_*_predict.bpc (long-term predict) — {file} covers only MJD TDB [60000.0, "
       "96000.0] but must reach the mandate horizon MJD TDB 97200 (2125-01-01)"},
  };
  for (const auto& c : cases) {
    // A broken planetary kernel shows that it was never opened.
    const fs::path dir = linked_dir("mandate", {c.file, "de440.bsp"});
    // Both names were skipped above, so these writes create new files in the scratch directory and
    // leave the samples alone.
    write_earth_bpc(dir / c.file, c.start, c.end);
    std::ofstream(dir / "de440.bsp") << "not a kernel";
    auto context = context_from_data_dir(dir, false, 2);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().code(), ContextError::Code::EarthKernelMandate);
    std::string text = c.text;
    // The scratch path is known only at run time, so the table carries a marker; 6 is the length
    // of "{file}".
    text.replace(text.find("{file}"), 6, (dir / c.file).string());
    EXPECT_EQ(context.error().to_string(), text);
  }
  // A file holding only Moon orientation carries no Earth segments.
  const fs::path dir = linked_dir("mandate-moon", {"earth_latest_high_prec.bpc"});
  // The window 50000 to 61000 would cover the required band from 55000 to 60310 if it counted, so
  // the frame is the only reason for the refusal.
  write_earth_bpc(dir / "earth_latest_high_prec.bpc", 50000.0, 61000.0, 31008, 1);
  auto context = context_from_data_dir(dir, false, 2);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().to_string(),
            "Earth kernel HighPrecision — earth_latest_high_prec.bpc (high-precision, measured EOP) — " +
                (dir / "earth_latest_high_prec.bpc").string() +
                " carries no Earth-orientation segments but must span the measured near-present band MJD TDB "
                "[55000, 60310] (≈2009 to 2024-01-01)");
}

// Each way a kernel can fail to load must arrive as the matching context error with the path of
// the failing file in its text.
TEST(EngineContext, LoadFailuresBecomeContextErrors) {
  const fs::path dir = testing::scratch_path("minimal-bad");
  fs::create_directories(dir);
  // The file is long enough to be read, so the failure comes from its contents and is a DAF error,
  // not an I/O error.
  std::ofstream(dir / "garbage.bsp") << std::string(2048, 'x');
  std::ofstream(dir / "bad.tpc") << "KPL/FK\n";
  const fs::path spk = kSample / "de405.bsp";
  const fs::path gm = kSample / "gm_de405.tpc";
  struct Case {
    fs::path spk, gm;
    ContextError::Code code;
    std::string prefix;  // followed by the failing file's path and ": "
  };
  const Case cases[] = {
      {dir / "absent.bsp", gm, ContextError::Code::Io, "I/O error: "},
      {dir / "garbage.bsp", gm, ContextError::Code::Daf, "DAF error: "},
      {spk, dir / "absent.tpc", ContextError::Code::Io, "I/O error: "},
      {spk, dir / "bad.tpc", ContextError::Code::Tpc, "TPC error: "},
  };
  for (const auto& c : cases) {
    auto context = context_new_minimal(c.spk, c.gm);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().code(), c.code) << context.error().to_string();
    // The table does not say which file is at fault. A DAF error or the absent SPK points to the
    // SPK path, and in the other cases it is the GM path.
    const fs::path& failing = c.code == ContextError::Code::Daf || c.spk.filename() == "absent.bsp" ? c.spk : c.gm;
    // Only the start is compared, because what follows the path is the system's or the reader's
    // own message.
    EXPECT_TRUE(context.error().to_string().starts_with(c.prefix + failing.string() + ": "))
        << context.error().to_string();
  }
  EXPECT_EQ(context_new_minimal(spk, dir / "bad.tpc").error().to_string(),
            "TPC error: " + (dir / "bad.tpc").string() + ": TPC invalid header: expected KPL/PCK, got KPL/FK");

  // A malformed observatory list in a data directory.
  const fs::path bad_dir = linked_dir("bad-obscodes", {"obscodes_extended.json"});
  // The array is never closed, so this is a JSON syntax failure rather than a bad observatory
  // entry.
  std::ofstream(bad_dir / "obscodes_extended.json") << "[1, 2";
  auto context = context_from_data_dir(bad_dir, false, 2);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().code(), ContextError::Code::MalformedData);
  EXPECT_TRUE(context.error().to_string().starts_with(
      "Malformed data: " + (bad_dir / "obscodes_extended.json").string() + ": observatory code registry: "))
      << context.error().to_string();
}

TEST(EngineContext, MinimalContextHoldsTwoKernelsAndNothingElse) {
  auto context = context_new_minimal(kSample / "de405.bsp", kSample / "gm_de405.tpc");
  ASSERT_TRUE(context) << context.error().to_string();
  const std::vector<KernelEntry> expected = {{KernelFile{kSample / "de405.bsp"}, KernelKind::Spk},
                                             {KernelFile{kSample / "gm_de405.tpc"}, KernelKind::Tpc}};
  EXPECT_EQ((*context)->kernels(), expected);
  const auto& eph = *(*context)->ephemeris();
  // The two kernels belong to the first snapshot, so they do not count as loads and the generation
  // is still 0.
  EXPECT_EQ(eph.generation(), 0u);
  EXPECT_EQ(eph.bpc(), nullptr);
  EXPECT_EQ(eph.observatory_registry(), nullptr);
  EXPECT_TRUE(eph.gravity_fields().empty());
  EXPECT_TRUE(eph.spk().contains(301, 3));
}

// Checks the digests against an independent tool, and the order and kinds against the context's
// kernel list.
TEST(EngineContext, ManifestDigestsMatchSha256sum) {
  auto context = sample_context();
  ASSERT_TRUE(context);
  auto manifest = context->kernel_manifest();
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  ASSERT_EQ(manifest->size(), 9u);
  // The first eight entries are files; the ninth is the built-in field, which has a label but no
  // path, digest or size, and is compared separately below.
  for (std::size_t i = 0; i < 8; ++i) {
    const auto* file = std::get_if<KernelManifestEntry::File>(&(*manifest)[i].source);
    ASSERT_NE(file, nullptr);
    const fs::path path = std::get<KernelFile>(context->kernels()[i].source).path;
    EXPECT_EQ(file->path, path.string());
    EXPECT_EQ(file->sha256, sha256sum(path)) << path;
    EXPECT_EQ(file->size, fs::file_size(path));
    EXPECT_EQ((*manifest)[i].kind, context->kernels()[i].kind);
  }
  EXPECT_EQ((*manifest)[8], (KernelManifestEntry{KernelManifestEntry::Builtin{std::string(kBuiltinEarthGravityLabel)},
                                                 KernelKind::Gravity}));
  // The request leaves an equal copy in the cache.
  EXPECT_EQ(context->cached_kernel_manifest(), manifest);
}

TEST(EngineContext, ManifestEntriesByProvenance) {
  const fs::path empty = testing::scratch_path("empty.bsp");
  // Creates a file of no bytes. It is still hashed like any other: size 0 and the SHA-256 of empty
  // input.
  std::ofstream(empty).flush();
  // One entry of each provenance. Only the file entry is given a digest and a size; the in-memory
  // and built-in ones pass through with their kind.
  auto manifest = hash_kernel_files({{KernelFile{empty}, KernelKind::Spk},
                                     {KernelInMemory{}, KernelKind::Bpc},
                                     {KernelBuiltin{"label"}, KernelKind::Gravity}});
  ASSERT_TRUE(manifest);
  const KernelManifest expected = {
      {KernelManifestEntry::File{empty.string(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0},
       KernelKind::Spk},
      {KernelManifestEntry::InMemory{}, KernelKind::Bpc},
      {KernelManifestEntry::Builtin{"label"}, KernelKind::Gravity},
  };
  EXPECT_EQ(*manifest, expected);
  EXPECT_EQ(kernel_kind_name(KernelKind::Obscodes), "obscodes");
  EXPECT_EQ(kernel_kind_name(KernelKind::Spk), "spk");
}

TEST(EngineContext, UnreadableKernelFailsTheManifestOnly) {
  const fs::path dir = testing::scratch_path("hashing");
  fs::create_directories(dir);
  // The test deletes this kernel, so it works on a copy instead of the sample.
  fs::copy_file(kSample / "gm_de405.tpc", dir / "gm.tpc", fs::copy_options::overwrite_existing);
  auto context = context_new_minimal(kSample / "de405.bsp", dir / "gm.tpc");
  ASSERT_TRUE(context);
  // The context has already parsed the file, so it stays usable; only hashing has to open the path
  // again.
  fs::remove(dir / "gm.tpc");
  auto manifest = (*context)->kernel_manifest();
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().code(), ContextError::Code::Io);
  EXPECT_EQ(manifest.error().to_string(),
            "I/O error: cannot open kernel file for hashing " + (dir / "gm.tpc").string() + ": No such file or directory");
  // A failure is not cached, so the next request tries again. The FIFO check below depends on
  // that.
  EXPECT_FALSE((*context)->cached_kernel_manifest());
  // Only a regular file is hashed: a FIFO in a kernel's place is refused at
  // once, rather than blocking the hash under the context's manifest lock.
  ASSERT_EQ(::mkfifo((dir / "gm.tpc").c_str(), 0600), 0);
  EXPECT_EQ((*context)->kernel_manifest().error().to_string(),
            "I/O error: cannot open kernel file for hashing " + (dir / "gm.tpc").string() +
                ": is a FIFO, not a regular file");
  // The same refusal reached without a context, this time with a directory as the kernel's path.
  auto read_failure = hash_kernel_files({{KernelFile{dir}, KernelKind::Spk}});
  ASSERT_FALSE(read_failure);
  EXPECT_EQ(read_failure.error().to_string(),
            "I/O error: cannot open kernel file for hashing " + dir.string() + ": is a directory, not a regular file");
}

TEST(EngineContext, LoadSpkPublishesANewSnapshotBesideHeldOnes) {
  auto context = context_new_minimal(kSample / "de405.bsp", kSample / "gm_de405.tpc");
  ASSERT_TRUE(context);
  EngineContext& ctx = **context;
  // Fills the manifest cache first, so that finding it empty after the load shows the load cleared
  // it.
  ASSERT_TRUE(ctx.kernel_manifest());
  const fs::path extra = kDataDir / "sb441-n16.bsp";

  // A snapshot held across the load, as a running call or a built system holds
  // it, and a cached force model, which the load itself releases.
  const std::shared_ptr<const kernels::EphemerisData> held = ctx.ephemeris();
  auto core = forces::build_dynamical_system_shared(*held, forces::ForceModelTier::Approximate, coords::Frame::ICRF);
  ASSERT_TRUE(core) << core.error().message;
  const auto cached = std::make_shared<const forces::BuiltSystemCore>(std::move(*core));
  {
    // The inner scope releases the lock before the load, which empties this slot itself.
    std::lock_guard lock(ctx.od_mutex());
    ctx.od_slot() = EngineContext::OdSystem{cached, 0};
  }
  ASSERT_TRUE(context_load_spk(ctx, extra));
  EXPECT_FALSE(ctx.od_slot());
  // The pointer in this test is the only one left, so the context has let go of the system. The
  // system itself stays valid and still uses the SPK of the held snapshot.
  EXPECT_EQ(cached.use_count(), 1);
  EXPECT_EQ(cached->system.spk, held->spk_shared());
  EXPECT_EQ(ctx.kernels().back(), (KernelEntry{KernelFile{extra}, KernelKind::Spk}));
  EXPECT_EQ(ctx.kernels().size(), 3u);
  const auto now = ctx.ephemeris();
  EXPECT_NE(now, held);
  EXPECT_EQ(now->generation(), 1u);
  EXPECT_TRUE(now->spk().contains(2000001, 10));
  // The held snapshot keeps its kernels and sees the raised generation.
  EXPECT_FALSE(held->spk().contains(2000001, 10));
  // The generation went from 0 to 1 for the old snapshot too, which is how its holder can tell
  // that newer kernels exist.
  EXPECT_EQ(held->generation(), 1u);
  // Equal addresses show that the GM table, which an SPK load does not change, is shared by both
  // snapshots and not copied.
  EXPECT_EQ(&held->gm(), &now->gm());
  EXPECT_FALSE(ctx.cached_kernel_manifest());
  auto manifest = ctx.kernel_manifest();
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->size(), 3u);

  // A failed load changes nothing.
  auto failed = context_load_spk(ctx, kDataDir / "absent.bsp");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ContextError::Code::Io);
  EXPECT_EQ(ctx.kernels().size(), 3u);
  // The same pointer as before, so no new snapshot was published, not even one with equal
  // contents.
  EXPECT_EQ(ctx.ephemeris(), now);
  EXPECT_EQ(now->generation(), 1u);
  // The manifest still describes the loaded kernels, so the failed load leaves it cached, unlike
  // the successful one above.
  EXPECT_TRUE(ctx.cached_kernel_manifest());
}

}  // namespace
}  // namespace korvanis::data
