// The sensitivity row store: pushes, permutation, append, row copies and the
// per-orbit cut, with each per-row list empty or full.
#include "propagation/sensitivity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "text/fault.h"

namespace korvanis::propagation {
namespace {

// Builds small chains of epoch rows and checks how their parallel lists stay aligned. A list of
// optional values stays empty until a row brings that kind of value, and from then on has one
// entry per row, blank where a row has none. A push records the shape current at that moment, so
// each test sets current_shape just before the rows it should mark. Later checks rely on the row
// order left by earlier calls.
Stm filled(double v) {
  Stm m{};
  m.fill(v);
  return m;
}

TEST(SensitivityChain, ListsAreEmptyOrFull) {
  SensitivityChain chain = SensitivityChain::with_capacity(0);
  EXPECT_FALSE(chain.stm_rows_any_nonzero(0, 0));
  chain.current_shape = SolvedShape{0, true, true, true, false, false};
  chain.push_epoch_stm_only(filled(1.0), 1.0);
  chain.push_epoch_nominal(2.0);
  EXPECT_TRUE(chain.stts.empty());
  EXPECT_TRUE(chain.stms_wide.empty());
  // The first wide row, at index 2, makes stms_wide grow from empty to three entries, with blanks
  // filled in for rows 0 and 1.
  chain.push_epoch_second_order_wide(filled(3.0), {}, Stt{}, SttWide{}, 3.0);
  ASSERT_EQ(chain.stms_wide.size(), 3u);
  EXPECT_FALSE(chain.stms_wide[0]);
  EXPECT_EQ(chain.stms_wide[2]->active_width, 9u);
  ASSERT_EQ(chain.stts_wide.size(), 3u);
  EXPECT_TRUE(chain.stts3.empty());
  EXPECT_EQ(chain.row_shapes[1], chain.current_shape);

  EXPECT_TRUE(chain.stm_rows_any_nonzero(0, 1));
  // The second argument is a count: only the nominal row 1 is looked at, although row 2 holds 3.0.
  EXPECT_FALSE(chain.stm_rows_any_nonzero(1, 1));
  // Rows 1 to 5 pass the end, so the answer is false for the whole range; it is not cut down to
  // the nonzero row 2.
  EXPECT_FALSE(chain.stm_rows_any_nonzero(1, 5));  // beyond the rows
  Stm nan{};
  nan[17] = NAN;
  chain.push_epoch_stm_only(nan, 4.0);
  EXPECT_TRUE(chain.stm_rows_any_nonzero(3, 1));
  // Negative zero compares equal to zero, so it must not count as a value, while the NaN above
  // must.
  Stm negative_zero{};
  negative_zero[0] = -0.0;
  chain.push_epoch_stm_only(negative_zero, 5.0);
  EXPECT_FALSE(chain.stm_rows_any_nonzero(4, 1));
}

TEST(SensitivityChain, PermutationAppendAndRowCopies) {
  SensitivityChain chain;
  chain.push_epoch_second_order(filled(1.0), Stt{}, 10.0);
  chain.current_shape = SolvedShape{2, false, false, false, true, true};
  chain.push_epoch_stm_only(filled(2.0), 5.0);
  const std::size_t swap[] = {1, 0};
  chain.apply_row_permutation(swap);
  EXPECT_EQ(chain.epochs, (std::vector<double>{5.0, 10.0}));
  EXPECT_EQ(chain.stms[0], filled(2.0));
  EXPECT_FALSE(chain.stts[0]);
  EXPECT_TRUE(chain.stts[1]);
  EXPECT_TRUE(chain.row_shapes[0]);
  EXPECT_FALSE(chain.row_shapes[1]);
  // Index 0 appears twice and row 1 would be lost, so the length alone is not enough to accept a
  // permutation.
  const std::size_t twice[] = {0, 0};
  EXPECT_THROW(chain.apply_row_permutation(twice), InternalFault);
  const std::size_t short_perm[] = {0};
  try {
    chain.apply_row_permutation(short_perm);
    ADD_FAILURE();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "permutation length must match rows");
  }

  SensitivityChain other;
  std::array<double, 102> wide{};
  wide[101] = 7.0;
  other.push_epoch_first_order(filled(4.0), wide, 13, 20.0);
  // Both sides need padding: stms_wide gains blanks for the two old rows, and stts gains one for
  // the appended row.
  chain.append(std::move(other));
  ASSERT_EQ(chain.rows(), 3u);
  ASSERT_EQ(chain.stms_wide.size(), 3u);
  EXPECT_FALSE(chain.stms_wide[1]);
  EXPECT_EQ(chain.stms_wide[2]->matrix[101], 7.0);
  ASSERT_EQ(chain.stts.size(), 3u);
  EXPECT_FALSE(chain.stts[2]);

  // Row 2's matrices overwrite those of row 0, but the epoch of row 0 stays 5.0.
  chain.move_row(2, 0);
  EXPECT_EQ(chain.stms[0], filled(4.0));
  EXPECT_TRUE(chain.stms_wide[0]);
  EXPECT_EQ(chain.epochs[0], 5.0);

  EXPECT_THROW(chain.set_resolved_kinds(repeat_resolved_kind(ResolvedKind{5, 0}, 2)), InternalFault);
  chain.set_resolved_kinds(repeat_resolved_kind(ResolvedKind{5, 0}, 3));
  EXPECT_EQ(chain.resolved_kinds[2], (ResolvedKind{5, 0}));
}

TEST(SensitivityChain, SliceForOrbit) {
  SensitivityChain chain;
  chain.push_epoch_stm_only(filled(1.0), 1.0);
  chain.push_epoch_stm_only(filled(2.0), 2.0);
  chain.current_shape = SolvedShape{1, false, false, false, false, false};
  chain.push_epoch_third_order(filled(3.0), Stt{}, Stt3{}, 3.0);
  const Stm sigma = filled(0.5);
  // Start 1 and count 2 select epochs 2.0 and 3.0. Row 1 has no shape, so the shape comes from row
  // 2.
  const OrbitSensitivityChain cut = slice_for_orbit(chain, 1, 2, sigma, coords::Frame::EclipticJ2000);
  EXPECT_EQ(cut.epochs, (std::vector<double>{2.0, 3.0}));
  EXPECT_EQ(cut.solved_shape, chain.current_shape);  // the first present shape
  EXPECT_EQ(cut.resolved_kinds, (std::vector<ResolvedKind>{{0, 0}, {0, 0}}));
  EXPECT_EQ(cut.stts3.size(), 2u);
  EXPECT_FALSE(cut.stts3[0]);
  EXPECT_EQ(cut.origin, coords::Origin::SolarSystemBarycenter);
  EXPECT_EQ(cut.frame, coords::Frame::EclipticJ2000);
  EXPECT_FALSE(slice_for_orbit(chain, 0, 2, std::nullopt, coords::Frame::ICRF).solved_shape);
  // A start equal to the row count is valid when the count is zero; below, 2 + 2 passes the three
  // rows and throws.
  EXPECT_TRUE(slice_for_orbit(chain, 3, 0, std::nullopt, coords::Frame::ICRF).epochs.empty());
  EXPECT_THROW(slice_for_orbit(chain, 2, 2, std::nullopt, coords::Frame::ICRF), InternalFault);

  try {
    check_sensitivity_layout({1, 2}, {Stm{}, Stm{}}, {std::nullopt}, {std::nullopt}, {}, {}, {}, std::nullopt,
                             coords::Frame::ICRF, coords::Origin::Sun);
    ADD_FAILURE();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "stms_wide length must match epochs");
  }
}

}  // namespace
}  // namespace korvanis::propagation
