// The perturber-state cache: registration, the epoch ring, record reloads and
// their failures, the single-body queries, and the states themselves against
// python3-jplephem reading the sample data directory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "support/command_output.h"
#include "forces/perturber_states.h"
#include "forces/system.h"

namespace korvanis::forces {
namespace {

using coords::Frame;
using coords::Origin;
using testing::SyntheticPair;

DynamicalSystem sample_system(ForceModelTier tier, Frame frame = Frame::ICRF) {
  kernels::EphemerisData::GravityMap fields{
      {kernels::kGravityBodyEarth, std::make_shared<const kernels::GravityField>(kernels::GravityField::builtin_earth())}};
  auto s = build_dynamical_system(testing::sample_spk(), testing::gm_table(testing::sample_gm_entries()), tier, frame,
                                  fields, nullptr);
  if (!s) ADD_FAILURE() << s.error().message;
  return std::move(*s);
}

DynamicalSystem synthetic_system(std::shared_ptr<const kernels::SPKSet> spk, Frame frame = Frame::ICRF) {
  auto s = build_dynamical_system(std::move(spk), testing::gm_table(testing::synthetic_gm_entries()),
                                  ForceModelTier::Approximate, frame, {}, nullptr);
  if (!s) ADD_FAILURE() << s.error().message;
  return std::move(*s);
}

std::vector<NaifPair> registered_pairs(const ForceEvalWorkspace& w) {
  std::vector<NaifPair> out;
  for (std::size_t i = 0; i < w.registered_count(); ++i) {
    const std::uint64_t key = w.segment_key(i);
    out.push_back({static_cast<std::int32_t>(key >> 32), static_cast<std::int32_t>(key & 0xffffffffu)});
  }
  return out;
}

TEST(PerturberCache, RegistersOneRecordPerDistinctPair) {
  const std::vector<NaifPair> approximate = {{10, 0}, {199, 1}, {1, 0}, {299, 2}, {2, 0}, {399, 3}, {3, 0},
                                             {301, 3}, {4, 0},  {5, 0}, {6, 0},   {7, 0}, {8, 0},   {9, 0}};
  DynamicalSystem system = sample_system(ForceModelTier::Approximate);
  ForceEvalWorkspace w = system.workspace;
  EXPECT_FALSE(w.registered());
  ASSERT_TRUE(perturber_states_at(system, w, 60200.0));
  EXPECT_TRUE(w.registered());
  EXPECT_EQ(registered_pairs(w), approximate);
  EXPECT_FALSE(system.workspace.registered());  // the template is never written
  // The Earth and the Moon share (3, 0).
  EXPECT_EQ(w.body_chain(3).second, w.body_chain(4).second);
  EXPECT_EQ(w.body_chain(4).pair_count, 2u);

  DynamicalSystem standard = sample_system(ForceModelTier::Standard);
  ForceEvalWorkspace ws = standard.workspace;
  ASSERT_TRUE(perturber_states_at(standard, ws, 60200.0));
  std::vector<NaifPair> want = approximate;
  for (std::uint32_t n : kPerturbingAsteroids) want.push_back({static_cast<std::int32_t>(2000000 + n), 10});
  EXPECT_EQ(registered_pairs(ws), want);
  EXPECT_EQ(ws.registered_count(), 30u);
  EXPECT_EQ(ws.body_chain(11).second, 0u);  // Ceres reaches the barycentre through the Sun's record
}

using State6 = std::array<double, 6>;

korvanis::testing::StateTable jplephem_states(const std::vector<double>& epochs) {
  std::string args = "--spk " + (testing::kDataDir / "de440.bsp").string() + " --spk " +
                     (testing::kDataDir / "sb441-n16.bsp").string();
  for (double t : epochs) args += " --mjd " + std::to_string(t);
  return korvanis::testing::parse_state_table(
      korvanis::testing::python_output("tests/forces/perturber_states_reference.py", args));
}

// Epochs exactly representable in decimal, spread over the asteroid kernel's
// span, each leaving the records of the one before.
const std::vector<double> kEpochs = {40400.25, 51544.5, 58849.75, 60200.0, 60200.5, 66154.0625, 73000.125};

TEST(PerturberCache, StatesAgreeWithJplephemInBothFrames) {
  const auto reference = jplephem_states(kEpochs);
  ASSERT_EQ(reference.size(), 27u * 2 * kEpochs.size());
  for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    DynamicalSystem system = sample_system(ForceModelTier::Standard, frame);
    ForceEvalWorkspace w = system.workspace;
    for (double t : kEpochs) {
      auto s = perturber_states_at(system, w, t);
      ASSERT_TRUE(s) << s.error().to_string();
      const EpochSlot& slot = w.epoch_slot(*s);
      EXPECT_EQ(slot.epoch, t);
      auto check = [&](const PerturberNode& node) {
        const std::int32_t id = node.origin.naif_id();
        const State6& want = reference.at({id, static_cast<int>(frame), t});
        SCOPED_TRACE(node.name + " at " + std::to_string(t));
        for (int c = 0; c < 3; ++c) {
          // A few units in the last place of the km coordinates.
          EXPECT_NEAR(slot.positions[node.state_slot][c], want[c], 2e-15 * std::max(1.0, std::abs(want[c])));
          EXPECT_NEAR(slot.velocities[node.state_slot][c], want[c + 3], 1e-17);
        }
        // The direct query evaluates the segments' own states and agrees.
        auto direct = body_state_ssb_spk(system, node.origin, t);
        ASSERT_TRUE(direct);
        for (int c = 0; c < 3; ++c) {
          EXPECT_NEAR(direct->position[c], want[c], 2e-15 * std::max(1.0, std::abs(want[c])));
          EXPECT_NEAR(direct->velocity[c], want[c + 3], 1e-17);
        }
      };
      for (const PerturberNode& node : system.perturbers) {
        check(node);
        for (const PerturberNode& satellite : node.satellites) check(satellite);
      }
    }
  }
}

// Each vector path (the scalar one too, which a processor with AVX2 never
// takes by itself) against every body's state summed straight from its
// segments' single records: every lane of every group, positions with and
// without velocities, and the paths equal bit for bit.
TEST(PerturberCache, EveryVectorPathAgreesWithTheSegmentsOwnSums) {
  DynamicalSystem system = sample_system(ForceModelTier::Standard);
  struct Restore {
    ~Restore() { set_vector_level(VectorLevel::Avx512); }
  } restore;
  std::vector<std::vector<EpochSlot>> by_level;
  for (VectorLevel level : {VectorLevel::Scalar, VectorLevel::Avx2, VectorLevel::Avx512}) {
    if (set_vector_level(level) != level) continue;
    SCOPED_TRACE(static_cast<int>(level));
    std::vector<EpochSlot>& slots = by_level.emplace_back();
    for (VelocityMask velocities : {kAllVelocities, VelocityMask{0}}) {
      ForceEvalWorkspace w = system.workspace;
      for (double t : kEpochs) {
        auto s = perturber_states_at(system, w, t, velocities);
        ASSERT_TRUE(s) << s.error().to_string();
        const EpochSlot& slot = slots.emplace_back(w.epoch_slot(*s));
        auto check = [&](const PerturberNode& node) {
          SCOPED_TRACE(node.name + " at " + std::to_string(t));
          auto want = body_state_ssb_spk(system, node.origin, t);
          ASSERT_TRUE(want);
          for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(slot.positions[node.state_slot][c], want->position[c],
                        2e-15 * std::max(1.0, std::abs(want->position[c])));
            if (velocities != 0) {
              EXPECT_NEAR(slot.velocities[node.state_slot][c], want->velocity[c], 1e-17);
            }
          }
        };
        for (const PerturberNode& node : system.perturbers) {
          check(node);
          for (const PerturberNode& satellite : node.satellites) check(satellite);
        }
      }
    }
  }
  ASSERT_FALSE(by_level.empty());
  for (std::size_t l = 1; l < by_level.size(); ++l) {
    for (std::size_t k = 0; k < by_level[0].size(); ++k) {
      EXPECT_EQ(by_level[l][k].positions, by_level[0][k].positions) << l << " " << k;
      EXPECT_EQ(by_level[l][k].velocities, by_level[0][k].velocities) << l << " " << k;
    }
  }
}

TEST(PerturberCache, TheRingKeepsTheSixteenLatestEpochs) {
  DynamicalSystem system = sample_system(ForceModelTier::Approximate);
  ForceEvalWorkspace w = system.workspace;
  auto first = perturber_states_at(system, w, 60000.0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);
  const auto earth = w.epoch_slot(0).positions[3];

  // The same epoch again: the same slot, nothing filled.
  EXPECT_EQ(*perturber_states_at(system, w, 60000.0), 0u);
  EXPECT_EQ(w.ring_count(), 1u);
  EXPECT_EQ(w.ring_head(), 1u);

  for (int k = 1; k < 16; ++k) EXPECT_EQ(*perturber_states_at(system, w, 60000.0 + k * 0.125), std::size_t(k));
  EXPECT_EQ(w.ring_count(), 16u);
  // Every one of the sixteen is still found without filling.
  EXPECT_EQ(*perturber_states_at(system, w, 60000.0), 0u);
  EXPECT_EQ(*perturber_states_at(system, w, 60000.0 + 7 * 0.125), 7u);
  EXPECT_EQ(w.ring_head(), 0u);

  // A 17th epoch takes the first one's slot; the first then fills a new one.
  EXPECT_EQ(*perturber_states_at(system, w, 60002.0), 0u);
  EXPECT_EQ(w.epoch_slot(0).epoch, 60002.0);
  EXPECT_EQ(*perturber_states_at(system, w, 60000.0), 1u);
  EXPECT_EQ(w.epoch_slot(1).positions[3], earth);
  EXPECT_EQ(w.ring_count(), 16u);
}

TEST(PerturberCache, ANoCoverageErrorLeavesTheRingAlone) {
  DynamicalSystem system = synthetic_system(testing::standard_synthetic_spk());
  ForceEvalWorkspace w = system.workspace;

  // Before registration: nothing registered, so the next call tries again.
  auto early = perturber_states_at(system, w, 59999.0);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().to_string(), "No SPK segment covers epoch MJD TDB 59999 for target=10, center=0");
  EXPECT_FALSE(w.registered());
  EXPECT_EQ(w.ring_count(), 0u);

  ASSERT_TRUE(perturber_states_at(system, w, 60010.0));
  ASSERT_TRUE(perturber_states_at(system, w, 60020.0));
  auto late = perturber_states_at(system, w, 60100.5);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "No SPK segment covers epoch MJD TDB 60100.5 for target=10, center=0");
  EXPECT_EQ(w.ring_count(), 2u);
  EXPECT_EQ(w.ring_head(), 2u);
  EXPECT_EQ(*perturber_states_at(system, w, 60020.0), 1u);
}

// The Sun's records last 10 days; Mercury's kernel ends on day 15. Leaving the
// window for day 50 reloads the Sun's record and then fails on Mercury's: the
// Sun's record is already the day-50 one, so a later epoch inside the old
// window must not be served from it.
TEST(PerturberCache, AReloadThatFailsPartwayForgetsTheOldWindow) {
  auto spk = testing::standard_synthetic_spk([](SyntheticPair& p) {
    if (p.pair == NaifPair{10, 0}) p.record_days = 10.0;
    if (p.pair == NaifPair{199, 1}) {
      p.end_mjd = 60015.0;
      p.record_days = 15.0;
    }
    return true;
  });
  DynamicalSystem system = synthetic_system(spk);
  ForceEvalWorkspace w = system.workspace;
  ASSERT_TRUE(perturber_states_at(system, w, 60005.0));
  EXPECT_EQ(w.window_lower(), kernels::et_from_mjd(60000.0));
  EXPECT_EQ(w.window_upper(), kernels::et_from_mjd(60010.0));

  auto failed = perturber_states_at(system, w, 60050.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "No SPK segment covers epoch MJD TDB 60050 for target=199, center=1");
  EXPECT_GT(w.window_lower(), w.window_upper());

  auto s = perturber_states_at(system, w, 60007.0);
  ASSERT_TRUE(s);
  auto sun = spk->state(10, 0, 60007.0);
  ASSERT_TRUE(sun);
  EXPECT_NEAR(w.epoch_slot(*s).positions[0][0], (*sun)[0] / 149597870.7, 1e-15);
  EXPECT_EQ(w.window_upper(), kernels::et_from_mjd(60010.0));
}

// The Sun's kernel changes from 12 to 3 coefficients halfway: the longer
// record's higher terms must not survive into the shorter one, which is then
// summed beside Jupiter's 12-coefficient record.
TEST(PerturberCache, AShorterRecordReplacesALongerOneWhole) {
  std::vector<SyntheticPair> pairs;
  for (const NaifPair& pair : testing::standard_pairs()) {
    if (pair == NaifPair{10, 0}) {
      pairs.push_back({pair, 60000.0, 60050.0, 50.0, 12});
      pairs.push_back({pair, 60050.0, 60100.0, 50.0, 3});
    } else if (pair == NaifPair{5, 0}) {
      pairs.push_back({pair, 60000.0, 60100.0, 100.0, 12});
    } else {
      pairs.push_back({pair});
    }
  }
  auto spk = testing::synthetic_spk(pairs);
  DynamicalSystem system = synthetic_system(spk);
  ForceEvalWorkspace w = system.workspace;
  for (double t : {60020.0, 60070.0, 60030.0}) {
    SCOPED_TRACE(t);
    auto s = perturber_states_at(system, w, t);
    ASSERT_TRUE(s) << s.error().to_string();
    auto sun = spk->state(10, 0, t);
    ASSERT_TRUE(sun);
    auto jupiter = spk->state(5, 0, t);
    ASSERT_TRUE(jupiter);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(w.epoch_slot(*s).positions[0][c], (*sun)[c] / 149597870.7, 1e-15);
      EXPECT_NEAR(w.epoch_slot(*s).velocities[0][c], (*sun)[c + 3] / 149597870.7 * 86400.0, 1e-19);
      EXPECT_NEAR(w.epoch_slot(*s).positions[6][c], (*jupiter)[c] / 149597870.7, 1e-15);
    }
  }
}

TEST(PerturberCache, RowsFollowTheIntegrationFrame) {
  const auto spk = testing::standard_synthetic_spk();
  DynamicalSystem icrf = synthetic_system(spk, Frame::ICRF);
  DynamicalSystem ecliptic = synthetic_system(spk, Frame::EclipticJ2000);
  ForceEvalWorkspace a = icrf.workspace, b = ecliptic.workspace;
  const EpochSlot& p = a.epoch_slot(*perturber_states_at(icrf, a, 60030.0));
  const EpochSlot& q = b.epoch_slot(*perturber_states_at(ecliptic, b, 60030.0));
  const double c = 0.9174820620691818, s = 0.39777715593191365;
  using Rows = std::array<std::array<double, 3>, kMaxStateSlots> EpochSlot::*;
  for (Rows rows : {&EpochSlot::positions, &EpochSlot::velocities}) {
    const auto& e = (p.*rows)[3];
    const auto& f = (q.*rows)[3];
    EXPECT_EQ(f[0], e[0]);
    EXPECT_EQ(f[1], c * e[1] + s * e[2]);
    EXPECT_EQ(f[2], -s * e[1] + c * e[2]);
  }
}

// Velocities are formed only where asked for; a later call at a cached epoch
// adds the missing ones, even after the records have moved on to another
// interval, and every state equals that of a fill with every velocity.
TEST(PerturberCache, VelocitiesOnlyWhereAskedAndAddedLater) {
  DynamicalSystem system = sample_system(ForceModelTier::Standard, Frame::EclipticJ2000);
  ForceEvalWorkspace full = system.workspace, lean = system.workspace;
  const double t = 60512.3125, later = 60580.0;  // beyond every record holding t
  const EpochSlot& want = full.epoch_slot(*perturber_states_at(system, full, t));
  const std::uint32_t every = (1u << system.slot_count) - 1;
  EXPECT_EQ(want.velocities_filled, every);

  const std::size_t s = *perturber_states_at(system, lean, t, VelocityMask{1} << 0);
  const EpochSlot& got = lean.epoch_slot(s);
  EXPECT_EQ(got.positions, want.positions);
  EXPECT_TRUE(got.velocities_filled & 1u);
  EXPECT_NE(got.velocities_filled, every);  // the Sun's pair and no more
  EXPECT_EQ(got.velocities[0], want.velocities[0]);

  ASSERT_TRUE(perturber_states_at(system, lean, later, 0));
  EXPECT_EQ(*perturber_states_at(system, lean, t, VelocityMask{1} << 11), s);  // Ceres
  EXPECT_EQ(got.velocities[11], want.velocities[11]);
  EXPECT_EQ(*perturber_states_at(system, lean, t), s);
  EXPECT_EQ(got.velocities_filled, every);
  EXPECT_EQ(got.velocities, want.velocities);
  EXPECT_EQ(got.positions, want.positions);
  // Bits of slots without a body ask for nothing.
  EXPECT_EQ(*perturber_states_at(system, lean, t, kAllVelocities), s);
}

TEST(PerturberCache, AWorkspaceCopyIsIndependent) {
  DynamicalSystem system = sample_system(ForceModelTier::Basic);
  ForceEvalWorkspace w = system.workspace;
  ASSERT_TRUE(perturber_states_at(system, w, 60000.0));
  ForceEvalWorkspace copy = w;
  ASSERT_TRUE(perturber_states_at(system, copy, 61000.0));
  EXPECT_EQ(w.ring_count(), 1u);
  EXPECT_EQ(copy.ring_count(), 2u);
  EXPECT_TRUE(std::isnan(w.epoch_slot(1).epoch));
  EXPECT_NE(w.segment(0).mid, copy.segment(0).mid);
  copy.harmonics.slots[3].node_slot = 6;
  EXPECT_EQ(w.harmonics.slots[3].node_slot, -1);
}

TEST(PerturberStateAt, RelativeToTheCurrentOrigin) {
  DynamicalSystem system = sample_system(ForceModelTier::Standard);
  ForceEvalWorkspace w = system.workspace;
  const double t = 60200.25;
  const kernels::SPKSet& spk = *system.spk;
  auto geocentric_moon = perturber_state_at(system, Origin::Moon, Origin::Earth, w, t);
  ASSERT_TRUE(geocentric_moon);
  auto want = spk.state(301, 399, t);
  ASSERT_TRUE(want);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(geocentric_moon->position[c], (*want)[c] / 149597870.7, 1e-16);
    EXPECT_NEAR(geocentric_moon->velocity[c], (*want)[c + 3] / 149597870.7 * 86400.0, 1e-17);
  }
  // The Moon is a satellite, not a top-level node: no shift.
  auto ssb_ceres = body_state_ssb_spk(system, Origin::asteroid(1), t);
  auto from_moon = perturber_state_at(system, Origin::asteroid(1), Origin::Moon, w, t);
  ASSERT_TRUE(ssb_ceres && from_moon);
  EXPECT_EQ(from_moon->position, ssb_ceres->position);
  // No origin: barycentric; the barycentre itself is zero, or minus the origin.
  EXPECT_EQ(perturber_state_at(system, Origin::asteroid(1), std::nullopt, w, t)->position, ssb_ceres->position);
  EXPECT_EQ(perturber_state_at(system, Origin::SolarSystemBarycenter, std::nullopt, w, t)->position,
            (std::array<double, 3>{}));
  auto barycentre = perturber_state_at(system, Origin::SolarSystemBarycenter, Origin::JupiterBarycenter, w, t);
  const EpochSlot& slot = w.epoch_slot(*perturber_states_at(system, w, t));
  ASSERT_TRUE(barycentre);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(barycentre->velocity[c], -slot.velocities[6][c]);
  EXPECT_FALSE(perturber_state_at(system, Origin::SolarSystemBarycenter, Origin::Moon, w, t));
  EXPECT_FALSE(body_state_ssb_spk(system, Origin::SolarSystemBarycenter, t));
  // Beyond the kernels, or for a body without kernels: none.
  EXPECT_FALSE(perturber_state_at(system, Origin::Earth, Origin::Sun, w, 20000.0));
  EXPECT_FALSE(body_state_ssb_spk(system, Origin::asteroid(5), t));
}

TEST(CollectPerturberGms, TheSunFirstThenEveryTopLevelNode) {
  DynamicalSystem system = sample_system(ForceModelTier::Standard);
  ForceEvalWorkspace w = system.workspace;
  const EpochSlot& slot = w.epoch_slot(*perturber_states_at(system, w, 60200.0));
  std::array<PointMassItem, kMaxStateSlots> items{};
  ASSERT_EQ(collect_perturber_gms(system, slot, items), 26u);
  EXPECT_EQ(items[0][0], system.sun_gm);
  EXPECT_EQ(items[0][1], slot.positions[0][0]);
  const PerturberNode& earth = system.perturbers[3];
  EXPECT_EQ(items[3][0], earth.gm + earth.satellites[0].gm);
  EXPECT_EQ(items[3][3], slot.positions[3][2]);
  EXPECT_EQ(items[3][6], slot.velocities[3][2]);
  EXPECT_EQ(items[25][0], system.perturbers[25].gm);
  EXPECT_EQ(items[25][4], slot.velocities[26][0]);

  // Without a precomputed list the same list is made from the nodes.
  system.gm_list_len = 0;
  std::array<PointMassItem, kMaxStateSlots> again{};
  ASSERT_EQ(collect_perturber_gms(system, slot, again), 26u);
  EXPECT_EQ(again, items);
}

}  // namespace
}  // namespace korvanis::forces
