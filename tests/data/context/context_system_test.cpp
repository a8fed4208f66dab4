// Force models from a context: the fresh build behind BuiltSystem handles and
// the orbit-determination system cached per key and snapshot.
#include "data/context_system.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "data/context.h"
#include "forces/system.h"
#include "od/config.h"
#include "support/sample_data.h"

namespace korvanis::data {
namespace {

namespace fs = std::filesystem;
using coords::Frame;
using forces::BuiltSystemCore;
using forces::ForceModelTier;
using testing::kDataDir;
using testing::kSample;

std::unique_ptr<EngineContext> minimal() {
  auto context = context_new_minimal(kSample / "de405.bsp", kSample / "gm_de405.tpc");
  EXPECT_TRUE(context) << context.error().to_string();
  return context ? std::move(*context) : nullptr;
}

std::optional<EngineContext::OdSystem> slot(const EngineContext& context) {
  std::lock_guard lock(context.od_mutex());
  return context.od_slot();
}

void put(const EngineContext& context, std::shared_ptr<const BuiltSystemCore> system, std::uint64_t generation) {
  std::lock_guard lock(context.od_mutex());
  context.od_slot() = EngineContext::OdSystem{std::move(system), generation};
}

od::ODConfig config(ForceModelTier tier) { return od::ODConfig{tier, nullptr}; }

TEST(ContextBuildSystem, BuildsOnTheCurrentSnapshot) {
  auto context = context_from_data_dir(kDataDir, false, 2);
  ASSERT_TRUE(context) << context.error().to_string();
  const auto snapshot = (*context)->ephemeris();
  auto core = context_build_system(**context, 2, 1);
  ASSERT_TRUE(core) << core.error().to_string();
  EXPECT_EQ(core->tier, ForceModelTier::Standard);
  EXPECT_EQ(core->frame, Frame::EclipticJ2000);
  EXPECT_EQ(core->encounter_timescale_divisor, 1000.0);
  EXPECT_EQ(core->system.spk, snapshot->spk_shared());
  EXPECT_EQ(core->system.gm_table, snapshot->gm_shared());
  EXPECT_EQ(core->system.orientation, snapshot->bpc_shared());
  EXPECT_EQ(core->generation, snapshot->generation_counter());
  EXPECT_EQ(core->built_generation, snapshot->generation());
}

TEST(ContextBuildSystem, BuilderRefusalsAreSystemBuildErrors) {
  auto context = minimal();
  ASSERT_TRUE(context);
  struct Case {
    std::uint8_t tier, frame;
    std::string text;
  };
  for (const Case& c : {
           Case{2, 0, "System build error: No GM for Asteroid 3 (Juno) (NAIF 2000003)"},
           Case{1, 2, "System build error: ITRF93 is not a valid integration frame"},
           // Codes outside the tables reach the builder as they are, and it refuses them.
           Case{9, 0, "System build error: unknown force-model tier 9 (want 0 to 3)"},
           Case{0, 7, "System build error: frame code 7 is not a valid integration frame"},
       }) {
    SCOPED_TRACE(c.text);
    auto core = context_build_system(*context, c.tier, c.frame);
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().code(), ContextError::Code::SystemBuild);
    EXPECT_EQ(core.error().to_string(), c.text);
  }
}

TEST(ResolveOdSystem, OneSystemPerKeySharedUntilTheKeyOrTheKernelsChange) {
  auto context = minimal();
  ASSERT_TRUE(context);
  const EngineContext& ctx = *context;

  const od::ODConfig first = resolve_od_system(ctx, config(ForceModelTier::Approximate));
  ASSERT_TRUE(first.shared_force_model);
  const auto approximate = first.shared_force_model;
  EXPECT_EQ(approximate->tier, ForceModelTier::Approximate);
  EXPECT_EQ(approximate->frame, Frame::EclipticJ2000);
  EXPECT_EQ(approximate->encounter_timescale_divisor, 1000.0);
  EXPECT_EQ(approximate->system.encounter_timescale_divisor, 1000.0);
  ASSERT_TRUE(slot(ctx));
  EXPECT_EQ(slot(ctx)->system, approximate);
  EXPECT_EQ(slot(ctx)->generation, 0u);

  // The same key: the cached system, not a copy.
  EXPECT_EQ(resolve_od_system(ctx, config(ForceModelTier::Approximate)).shared_force_model, approximate);

  // A configuration with a system of its own keeps it; the cache is not consulted.
  od::ODConfig own = config(ForceModelTier::Basic);
  own.shared_force_model = std::make_shared<const BuiltSystemCore>();
  EXPECT_EQ(resolve_od_system(ctx, own).shared_force_model, own.shared_force_model);
  EXPECT_EQ(slot(ctx)->system, approximate);

  // Another tier replaces the cached system; the earlier one lives on with its holders.
  const auto basic = resolve_od_system(ctx, config(ForceModelTier::Basic)).shared_force_model;
  ASSERT_TRUE(basic);
  EXPECT_NE(basic, approximate);
  EXPECT_EQ(basic->tier, ForceModelTier::Basic);
  EXPECT_EQ(slot(ctx)->system, basic);

  // A failed build is dropped: no system, and the cache keeps what it held.
  for (auto tier : {ForceModelTier::Standard, static_cast<ForceModelTier>(9)}) {
    const od::ODConfig failed = resolve_od_system(ctx, config(tier));
    EXPECT_FALSE(failed.shared_force_model);
    EXPECT_EQ(failed.force_model, tier);
    EXPECT_EQ(slot(ctx)->system, basic);
  }
  EXPECT_EQ(resolve_od_system(ctx, config(ForceModelTier::Basic)).shared_force_model, basic);
}

TEST(ResolveOdSystem, ASystemOfAnotherSnapshotOrDivisorIsRebuilt) {
  auto context = minimal();
  ASSERT_TRUE(context);
  EngineContext& ctx = *context;
  const auto before = resolve_od_system(ctx, config(ForceModelTier::Basic)).shared_force_model;
  ASSERT_TRUE(before);

  // The load empties the cache and raises the generation to 1.
  ASSERT_TRUE(context_load_spk(ctx, kDataDir / "sb441-n16.bsp"));
  EXPECT_FALSE(slot(ctx));
  const auto after = resolve_od_system(ctx, config(ForceModelTier::Basic)).shared_force_model;
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->built_generation, 1u);
  EXPECT_EQ(after->system.spk, ctx.ephemeris()->spk_shared());
  EXPECT_EQ(slot(ctx)->generation, 1u);

  // The old system put back, under its own generation or under the current
  // one, is still not the current snapshot's: rebuilt either way.
  for (std::uint64_t generation : {0u, 1u}) {
    SCOPED_TRACE(generation);
    put(ctx, before, generation);
    const auto rebuilt = resolve_od_system(ctx, config(ForceModelTier::Basic)).shared_force_model;
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt, before);
    EXPECT_EQ(rebuilt->system.spk, ctx.ephemeris()->spk_shared());
  }

  // The key divisor must equal 1000 exactly; a NaN never does.
  for (double divisor : {250.0, std::nan("")}) {
    SCOPED_TRACE(divisor);
    BuiltSystemCore core = *slot(ctx)->system;
    core.encounter_timescale_divisor = divisor;
    const auto odd = std::make_shared<const BuiltSystemCore>(std::move(core));
    put(ctx, odd, 1);
    const auto rebuilt = resolve_od_system(ctx, config(ForceModelTier::Basic)).shared_force_model;
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt, odd);
    EXPECT_EQ(rebuilt->encounter_timescale_divisor, 1000.0);
  }
}

}  // namespace
}  // namespace korvanis::data
