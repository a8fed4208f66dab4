// Writing a fit covariance onto the delivered orbit: where each block goes,
// which cross terms are stored, and what the considered parameters add.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "od/fit_covariance.h"

namespace korvanis::od {
namespace {

using coords::kSolvedDim;
using orbits::ParameterIdentity;

orbits::Orbits table(bool non_grav, bool srp, int segments, bool old_cross) {
  coords::Coordinate row;
  auto t = orbits::Orbits::new_({"x"}, {row});
  if (non_grav) {
    orbits::NonGravParams ng;
    ng.covariance = orbits::Matrix3{};
    ng.non_grav_dt = 0.0;
    t->non_grav()[0] = ng;
  }
  if (srp) t->srp()[0] = orbits::SRPForceParams{};
  if (segments >= 0) {
    orbits::ThrustParams th;
    th.correction_covariances.resize(segments);
    t->set_thrust_params(0, th);
  }
  if (old_cross) {
    orbits::WideCrossCovariance w;
    orbits::insert_param_pair_cross(w.param_pair_cross, ParameterIdentity::dt(), ParameterIdentity::amrat(), 9.0);
    t->set_wide_cross_covariance(0, w);
  }
  return std::move(*t);
}

// Entry (i, j) = 1 + i + j/100 on the diagonal band, symmetric.
coords::SolvedCovariance package(std::uint64_t width) {
  coords::SolvedCovariance pc;
  pc.width = width;
  for (std::size_t i = 0; i < width; ++i) {
    for (std::size_t j = 0; j < width; ++j)
      pc.matrix[i * kSolvedDim + j] = 1.0 + std::min(i, j) + std::max(i, j) / 100.0;
  }
  return pc;
}

TEST(AttachFitCovariance, AbsentLeavesTheTableAndWidthSixDropsOldTerms) {
  orbits::Orbits t = table(true, false, -1, true);
  attach_fit_covariance(t, std::nullopt, nullptr);
  EXPECT_NE(t.wide_cross_covariance(0), nullptr);
  EXPECT_FALSE(t.coordinates()[0].covariance.has_value());

  attach_fit_covariance(t, package(6), nullptr);
  ASSERT_TRUE(t.coordinates()[0].covariance.has_value());
  EXPECT_EQ((*t.coordinates()[0].covariance)[5 * 6 + 5], 6.05);
  EXPECT_FALSE(t.coordinates()[0].extended_covariance.has_value());
  EXPECT_EQ(t.wide_cross_covariance(0), nullptr);
}

TEST(AttachFitCovariance, SolvedBlocksAndCrossTerms) {
  // Marsden 6..8, DT 9, AMRAT 10, thrust segment 1 at 11..13 (the orbit
  // declares two correction covariances).
  coords::SolvedCovariance pc = package(14);
  pc.marsden_slot = 6;
  pc.dt_slot = 9;
  pc.amrat_slot = 10;
  pc.n_thrust_segments = 1;
  pc.thrust_slots[0] = {11, 12, 13};
  pc.thrust_correction_index[0] = 1;
  pc.matrix[9 * kSolvedDim + 10] = pc.matrix[10 * kSolvedDim + 9] = -0.0;  // a DT-AMRAT term of −0.0 is not stored
  orbits::Orbits t = table(true, true, 2, false);
  attach_fit_covariance(t, pc, nullptr);

  EXPECT_EQ((*t.non_grav()[0]->covariance)[0], pc.matrix[6 * kSolvedDim + 6]);
  EXPECT_EQ(*t.non_grav()[0]->non_grav_dt_variance, pc.matrix[9 * kSolvedDim + 9]);
  EXPECT_EQ(*t.srp()[0]->srp_amrat_variance, pc.matrix[10 * kSolvedDim + 10]);
  EXPECT_EQ(t.thrust()[0]->correction_covariances[0], orbits::Matrix3{});
  EXPECT_EQ(t.thrust()[0]->correction_covariances[1][8], pc.matrix[13 * kSolvedDim + 13]);
  const auto& ext = t.coordinates()[0].extended_covariance;
  ASSERT_TRUE(ext.has_value());
  EXPECT_EQ(ext->cross[4 * 3 + 2], pc.matrix[4 * kSolvedDim + 8]);

  const orbits::WideCrossCovariance* w = t.wide_cross_covariance(0);
  ASSERT_NE(w, nullptr);
  // DT, AMRAT and three thrust axes against the state; no Marsden entry.
  ASSERT_EQ(w->state_param_cross.size(), 5u);
  EXPECT_EQ(w->state_param_cross[0].parameter, ParameterIdentity::dt());
  EXPECT_EQ(w->state_param_cross[4].parameter, ParameterIdentity::thrust(1, 2));
  // Pairs: no DT-AMRAT (−0.0), no Marsden-Marsden, no same-segment thrust pair.
  for (const auto& p : w->param_pair_cross) {
    EXPECT_FALSE(p.a == ParameterIdentity::dt() && p.b == ParameterIdentity::amrat());
    EXPECT_FALSE(p.a.kind() == orbits::ParameterKind::Marsden && p.b.kind() == orbits::ParameterKind::Marsden);
    EXPECT_FALSE(p.a.kind() == orbits::ParameterKind::Thrust && p.b.kind() == orbits::ParameterKind::Thrust);
  }
  // 3 Marsden × (DT, AMRAT, 3 thrust) + DT × 3 thrust + AMRAT × 3 thrust.
  EXPECT_EQ(w->param_pair_cross.size(), 15 + 3 + 3u);
}

TEST(AttachFitCovariance, MarsdenCrossZeroOrNaNAndWithoutNonGrav) {
  coords::SolvedCovariance pc = package(9);
  pc.marsden_slot = 6;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 6; j < 9; ++j) pc.matrix[i * kSolvedDim + j] = pc.matrix[j * kSolvedDim + i] = 0.0;
  }
  orbits::Orbits zero = table(true, false, -1, false);
  attach_fit_covariance(zero, pc, nullptr);
  EXPECT_FALSE(zero.coordinates()[0].extended_covariance.has_value());
  pc.matrix[2 * kSolvedDim + 7] = NAN;
  orbits::Orbits nan = table(true, false, -1, false);
  attach_fit_covariance(nan, pc, nullptr);
  EXPECT_TRUE(nan.coordinates()[0].extended_covariance.has_value());

  // No NonGravParams: nothing written there, no extended covariance, but the
  // Marsden pair terms with AMRAT are still stored.
  coords::SolvedCovariance with_amrat = package(10);
  with_amrat.marsden_slot = 6;
  with_amrat.amrat_slot = 9;
  orbits::Orbits bare = table(false, false, -1, false);
  attach_fit_covariance(bare, with_amrat, nullptr);
  EXPECT_FALSE(bare.non_grav()[0].has_value());
  EXPECT_FALSE(bare.coordinates()[0].extended_covariance.has_value());
  ASSERT_NE(bare.wide_cross_covariance(0), nullptr);
  EXPECT_EQ(bare.wide_cross_covariance(0)->param_pair_cross.size(), 3u);
}

TEST(AttachFitCovariance, ConsideredParameters) {
  coords::SolvedCovariance pc = package(7);
  pc.amrat_slot = 6;
  ConsiderCovariance cc;
  cc.n_considered = 5;
  for (std::uint32_t i = 0; i < 3; ++i) cc.considered[i] = ParameterIdentity::marsden(i);
  cc.considered[3] = ParameterIdentity::dt();
  cc.considered[4] = std::nullopt;  // an empty entry is skipped
  std::array<double, fit::kMaxSolvedWidth * fit::kMaxParameterColumns> b{};
  for (std::size_t r = 0; r < 7; ++r) {
    for (std::size_t t = 0; t < 4; ++t) b[r * 11 + t] = 0.1 * (r + 1) + t;
  }
  cc.solved_cross = b;
  cc.solved_cross_rows = 7;
  cc.considered_block[3 * 11 + 0] = 0.5;  // K[DT][A1] is not stored: only later entries pair with DT
  cc.considered_block[0 * 11 + 3] = 0.25;  // K[A1][DT]: A1 is a Marsden entry, skipped

  orbits::Orbits t = table(true, true, -1, false);
  attach_fit_covariance(t, pc, &cc);
  const auto& ext = t.coordinates()[0].extended_covariance;
  ASSERT_TRUE(ext.has_value());
  EXPECT_EQ(ext->cross[5 * 3 + 2], b[5 * 11 + 2]);  // from B, not from the solved matrix
  const orbits::WideCrossCovariance* w = t.wide_cross_covariance(0);
  ASSERT_NE(w, nullptr);
  // State terms of AMRAT (solved) and DT (considered, from B).
  ASSERT_EQ(w->state_param_cross.size(), 2u);
  EXPECT_EQ(w->state_param_cross[0].parameter, ParameterIdentity::dt());
  EXPECT_EQ(w->state_param_cross[0].terms[1], b[1 * 11 + 3]);
  // The DT × AMRAT pair from B's AMRAT row.
  ASSERT_EQ(w->param_pair_cross.size(), 1u);
  EXPECT_EQ(w->param_pair_cross[0].value, b[6 * 11 + 3]);

  // Considered A1..A3 without B: no extended covariance, no fallback.
  cc.solved_cross.reset();
  orbits::Orbits no_b = table(true, true, -1, false);
  coords::SolvedCovariance marsden = package(9);
  marsden.marsden_slot = 6;
  attach_fit_covariance(no_b, marsden, &cc);
  EXPECT_FALSE(no_b.coordinates()[0].extended_covariance.has_value());
}

// Every considered entry pairs with each later one: K[t][u] for u > t, the
// neighbouring entry included, and never K[u][t].
TEST(AttachFitCovariance, ConsideredEntriesPairWithEachLaterOne) {
  coords::SolvedCovariance pc = package(7);
  pc.amrat_slot = 6;
  ConsiderCovariance cc;
  cc.n_considered = 3;
  cc.considered[0] = ParameterIdentity::dt();
  cc.considered[1] = ParameterIdentity::thrust(0, 0);
  cc.considered[2] = ParameterIdentity::thrust(1, 2);
  cc.considered_block[0 * 11 + 1] = 0.7;
  cc.considered_block[0 * 11 + 2] = 0.3;
  cc.considered_block[1 * 11 + 2] = 0.4;
  cc.considered_block[1 * 11 + 0] = 5.0;  // below the diagonal: not read
  cc.considered_block[2 * 11 + 1] = 6.0;
  orbits::Orbits t = table(true, true, -1, false);
  attach_fit_covariance(t, pc, &cc);
  const orbits::WideCrossCovariance* w = t.wide_cross_covariance(0);
  ASSERT_NE(w, nullptr);
  const auto value = [w](const ParameterIdentity& a, const ParameterIdentity& b) -> std::optional<double> {
    for (const orbits::ParamPairCross& p : w->param_pair_cross) {
      if ((p.a == a && p.b == b) || (p.a == b && p.b == a)) return p.value;
    }
    return std::nullopt;
  };
  EXPECT_EQ(w->param_pair_cross.size(), 3u);
  EXPECT_EQ(value(ParameterIdentity::dt(), ParameterIdentity::thrust(0, 0)), std::optional(0.7));
  EXPECT_EQ(value(ParameterIdentity::dt(), ParameterIdentity::thrust(1, 2)), std::optional(0.3));
  EXPECT_EQ(value(ParameterIdentity::thrust(0, 0), ParameterIdentity::thrust(1, 2)), std::optional(0.4));
}

}  // namespace
}  // namespace korvanis::od
