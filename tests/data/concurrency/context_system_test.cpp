// Force models and manifests of one context used by several threads at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/context.h"
#include "data/context_system.h"
#include "od/config.h"
#include "support/daf_writer.h"

namespace korvanis::data {
namespace {

namespace fs = std::filesystem;

const fs::path kSample = KORVANIS_SAMPLE_DATA_DIR;

// A failed build is recorded here and returned as null, so each caller asserts the pointer before
// using it.
std::unique_ptr<EngineContext> minimal() {
  auto context = context_new_minimal(kSample / "de405.bsp", kSample / "gm_de405.tpc");
  EXPECT_TRUE(context) << context.error().to_string();
  return context ? std::move(*context) : nullptr;
}

TEST(OdSystemConcurrency, FitsStartingTogetherShareOneBuild) {
  auto context = minimal();
  ASSERT_TRUE(context);
  constexpr int kThreads = 8;
  // Sized before any thread starts, so each thread writes its own element without a lock and
  // nothing reallocates under it.
  std::vector<std::shared_ptr<const forces::BuiltSystemCore>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      got[t] = resolve_od_system(*context, od::ODConfig{forces::ForceModelTier::Basic, nullptr}).shared_force_model;
    });
  }
  for (auto& thread : threads) thread.join();
  // Checked first, because eight null pointers would also compare equal and pass the loop below.
  ASSERT_TRUE(got[0]);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]) << "thread " << t;
}

TEST(OdSystemConcurrency, AManifestAlwaysListsTheKernelsOfItsSnapshot) {
  auto context = minimal();
  ASSERT_TRUE(context);
  // One small file per load, each with a body of its own.
  constexpr int kLoads = 12;
  std::vector<fs::path> files;
  for (int i = 0; i < kLoads; ++i) {
    testing::DafWriter writer(testing::DafWriter::Kind::Spk);
    const double start = 0.0, length = 86400.0;
    writer.add_spk(2000100 + i, 10, 1, 2, start, start + length,
                   testing::type2_words(start, length, {{start + length / 2, length / 2, {1.0e6}, {0.0}, {0.0}}}));
    files.push_back(writer.write(testing::scratch_path("manifest_race_" + std::to_string(i) + ".bsp")));
  }

  std::thread loader([&] {
    for (const fs::path& file : files) EXPECT_TRUE(context_load_spk(*context, file));
  });
  constexpr int kReaders = 4;
  // One counter per reader, read only after the joins, so the counts need no lock.
  std::vector<int> mismatched(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < 200; ++round) {
        auto both = context->kernel_manifest_with_snapshot();
        // A fatal assertion returns from the lambda alone: it ends this reader's rounds while the
        // other threads run on.
        ASSERT_TRUE(both) << both.error().to_string();
        std::size_t loaded = 0;
        for (int i = 0; i < kLoads; ++i) loaded += both->ephemeris->spk().contains(2000100 + i, 10) ? 1 : 0;
        // The minimal context starts with two kernels, so a snapshot holding five of the new
        // bodies must come with a manifest of 7 entries. A manifest and a snapshot taken on
        // different sides of a load would differ by at least one.
        if (both->manifest.size() != 2 + loaded) ++mismatched[r];
      }
    });
  }
  loader.join();
  for (auto& reader : readers) reader.join();
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(mismatched[r], 0) << "reader " << r;
  // Two initial kernels and twelve loads make 14 entries.
  EXPECT_EQ(context->kernel_manifest()->size(), 2u + kLoads);
}

}  // namespace
}  // namespace korvanis::data
