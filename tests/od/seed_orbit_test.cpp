// The seed orbit from an initial orbit, and when a determination reuses the
// configured force model rather than building its own.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "coords/origin_shift.h"
#include "kernels/spk.h"
#include "od/seed_orbit.h"
#include "support/sample_systems.h"

namespace korvanis::od {
namespace {

// Two conversions are checked here, each fed from the one ephemeris of the shared sample context.
// An initial orbit state becomes a one-row orbit table about the barycentre, compared with the
// Sun's state read straight from the kernels. A configuration then yields a force model, either
// the handle it already carries or a new build. The handle is reused when its tier, encounter
// divisor and ephemeris data all match the request, so the last test spoils one of these at a time
// and compares pointers.
const kernels::EphemerisData& seed_context_data() { return *forces::testing::sample_context().ephemeris(); }

// The six components all differ in size, so a swapped axis or a position taken for a velocity
// would show in the comparisons below.
iod::IodState heliocentric_seed(time::Epoch epoch) {
  iod::IodState s;
  s.epoch = epoch;
  s.origin = coords::Origin::Sun;
  s.position = {1.5, -0.25, 0.125};
  s.velocity = {0.002, 0.011, -0.0005};
  return s;
}

TEST(SeedOrbit, MovedToTheBarycentreWithANominalCovariance) {
  // One epoch is given in TDB and the other in UTC: the row has to keep the scale it was given,
  // while the Sun's state is looked up at the TDB date of either.
  for (const time::Epoch epoch : {time::Epoch::tdb(60000.5), *time::Epoch::from_iso_utc("2020-06-01T12:00:00Z")}) {
    const iod::IodState state = heliocentric_seed(epoch);
    auto seed = iod_state_to_orbits(state, seed_context_data());
    ASSERT_TRUE(seed.has_value()) << seed.error();
    ASSERT_EQ(seed->size(), 1u);
    EXPECT_EQ(seed->ids()[0], "iod");
    EXPECT_FALSE(seed->object_ids()[0].has_value());
    const coords::Coordinate& row = seed->coordinates()[0];
    EXPECT_EQ(row.representation, coords::Representation::Cartesian);
    EXPECT_EQ(row.t, epoch);  // scale kept
    EXPECT_EQ(row.origin, coords::Origin::SolarSystemBarycenter);
    EXPECT_EQ(row.frame, coords::Frame::ICRF);
    // The Sun about the barycentre straight from the SPK segment (10 about 0),
    // km and km/s.
    const auto sun = coords::spk_state_between(coords::Origin::Sun, seed_context_data().spk(), epoch.mjd_tdb());
    ASSERT_TRUE(sun.has_value());
    constexpr double kSeedAuKm = 149597870.7;
    for (std::size_t k = 0; k < 3; ++k) {
      // Position about the Sun plus the Sun's position about the barycentre gives position about
      // the barycentre, so the shift is added. The tolerance is a few rounding steps of a number
      // near 1.5.
      EXPECT_NEAR(row.elements[k], state.position[k] + (*sun)[k] / kSeedAuKm, 1e-15);
      // The segment's km/s times 86400 s per day, divided by the km in one au, is au per day, the
      // unit of the state's velocity.
      EXPECT_NEAR(row.elements[k + 3], state.velocity[k] + (*sun)[k + 3] * 86400.0 / kSeedAuKm, 1e-17);
    }
    ASSERT_TRUE(row.covariance.has_value());
    // The covariance is diagonal: 1e-6 au² is a sigma of 0.001 au on each position component, and
    // 1e-10 is a sigma of 1e-5 au per day on each velocity component.
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j)
        EXPECT_EQ((*row.covariance)[i * 6 + j], i != j ? 0.0 : i < 3 ? 1e-6 : 1e-10) << i << "," << j;
    EXPECT_FALSE(row.extended_covariance.has_value());
    EXPECT_FALSE(seed->non_grav()[0].has_value());
  }
  // About the barycentre itself: unchanged.
  iod::IodState barycentric = heliocentric_seed(time::Epoch::tdb(60000.5));
  // The origin is already the target, so nothing may be added and the elements are compared
  // exactly.
  barycentric.origin = coords::Origin::SolarSystemBarycenter;
  auto seed = iod_state_to_orbits(barycentric, seed_context_data());
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->coordinates()[0].elements, (std::array<double, 6>{1.5, -0.25, 0.125, 0.002, 0.011, -0.0005}));
}

TEST(SeedOrbit, EpochOutsideTheKernelsIsAnError) {
  auto seed = iod_state_to_orbits(heliocentric_seed(time::Epoch::tdb(200000.0)), seed_context_data());
  ASSERT_FALSE(seed.has_value());
  // Only the start of the text is compared, as the rest comes from the failed lookup.
  EXPECT_EQ(seed.error().rfind("origin-SSB lookup for IOD orbit conversion: ", 0), 0u) << seed.error();
}

std::shared_ptr<const forces::BuiltSystemCore> prebuilt_core(const kernels::EphemerisData& data,
                                                             double divisor = 1000.0) {
  auto core = forces::build_dynamical_system_shared(data, forces::ForceModelTier::Standard,
                                                    coords::Frame::EclipticJ2000);
  EXPECT_TRUE(core.has_value());
  // The divisor is held both by the core and by the system inside it. Both are set before the core
  // becomes const, so that the two agree.
  core->encounter_timescale_divisor = divisor;
  core->system.encounter_timescale_divisor = divisor;
  return std::make_shared<const forces::BuiltSystemCore>(std::move(*core));
}

TEST(ResolveBuiltSystem, ReusedOnlyWhenItFits) {
  ODConfig config;
  // Nothing configured: a new system with the settings' key.
  auto fresh = resolve_od_built_system(config, seed_context_data());
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ((*fresh)->tier, forces::ForceModelTier::Standard);
  EXPECT_EQ((*fresh)->frame, coords::Frame::EclipticJ2000);
  EXPECT_EQ((*fresh)->encounter_timescale_divisor, 1000.0);
  // A fitting handle is shared, so two objects of a batch share one system.
  config.shared_force_model = *fresh;
  // This compares pointers, not contents: an equal but separately built system would fail.
  EXPECT_EQ(*resolve_od_built_system(config, seed_context_data()), *fresh);
  EXPECT_EQ(*resolve_od_built_system(config.clone(), seed_context_data()), *fresh);

  // Another divisor, another tier, another context's data: rebuilt, the
  // configured handle left as it was.
  const auto other_divisor = prebuilt_core(seed_context_data(), 500.0);
  // This handle has the right tier and data, so the divisor, 500 against the configured 1000, is
  // the one reason to rebuild.
  config.shared_force_model = other_divisor;
  auto rebuilt = resolve_od_built_system(config, seed_context_data());
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_NE(*rebuilt, other_divisor);
  EXPECT_EQ((*rebuilt)->encounter_timescale_divisor, 1000.0);
  EXPECT_EQ(other_divisor->encounter_timescale_divisor, 500.0);

  ODConfig basic = config;
  // The first system again fits in divisor and data, and only its Standard tier disagrees with the
  // Basic one asked for.
  basic.shared_force_model = *fresh;
  basic.force_model = forces::ForceModelTier::Basic;
  auto retiered = resolve_od_built_system(basic, seed_context_data());
  ASSERT_TRUE(retiered.has_value());
  EXPECT_EQ((*retiered)->tier, forces::ForceModelTier::Basic);

  auto file = kernels::SPKSet::load_file(std::string(KORVANIS_SAMPLE_DATA_DIR) + "/de405.bsp");
  ASSERT_TRUE(file.has_value());
  // The masses are those of the sample context and the SPK set is another one. No gravity field is
  // passed, which the Basic build below does without.
  const kernels::EphemerisData elsewhere(kernels::spk_set_absorb_file(std::move(*file)), seed_context_data().gm());
  basic.shared_force_model = *retiered;
  auto moved = resolve_od_built_system(basic, elsewhere);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_NE(*moved, *retiered);
  EXPECT_EQ((*moved)->system.spk, elsewhere.spk_shared());
  // A build that fails gives its text: the Standard tier wants the Earth's field.
  config.shared_force_model = *fresh;
  // The handle has the right tier but belongs to other data, so a build is tried. Its failure is
  // returned and the unfitting handle is not used as a fallback.
  auto refused = resolve_od_built_system(config, elsewhere);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Earth spherical harmonics requested but no gravity field provided. Load EGM2008 via EphemerisData or "
            "DataManager.");
}

}  // namespace
}  // namespace korvanis::od
