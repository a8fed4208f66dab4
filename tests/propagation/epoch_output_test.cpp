// Epoch output rows: the origin shift and the cross-covariance builders.
#include "propagation/epoch_output.h"

#include <gtest/gtest.h>

#include "forces/fixtures.h"
#include "integrators/dense_output.h"

namespace korvanis::propagation {
namespace {

using coords::Origin;

// The origin argument names the body the elements are measured from; the function adds that body's
// barycentric state and relabels the row. The Sun label on the input does not enter the sum, since
// the Earth case adds Earth's vector alone.
TEST(OriginShift, ToTheBarycentre) {
  const auto& spk = *forces::testing::sample_spk();
  EpochState state{time::Epoch::tdb(60000.5), Origin::Sun, {1e-3, 2e-3, 3e-3, 1e-4, 2e-4, 3e-4}, coords::Frame::ICRF};
  EpochState unchanged = state;
  shift_state_origin(unchanged, std::nullopt, spk);
  EXPECT_EQ(unchanged, state);
  // The barycentre has no offset from itself, so only the label changes and the elements stay bit
  // for bit the same.
  EpochState ssb = state;
  shift_state_origin(ssb, Origin::SolarSystemBarycenter, spk);
  EXPECT_EQ(ssb.elements, state.elements);
  EXPECT_EQ(ssb.origin, Origin::SolarSystemBarycenter);
  for (const coords::Frame frame : {coords::Frame::ICRF, coords::Frame::EclipticJ2000}) {
    EpochState earth = state;
    earth.frame = frame;
    shift_state_origin(earth, Origin::Earth, spk);
    // The body's state is looked up in the row's own frame; adding an ICRF vector to ecliptic
    // elements would mix axes.
    const auto body = integrators::spk_state_au(spk, 399, 0, frame, 60000.5);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(earth.elements[i], state.elements[i] + body[i]);
    EXPECT_EQ(earth.origin, Origin::SolarSystemBarycenter);
  }
  EpochState site = state;
  // An observatory cannot be shifted from here and throws.
  EXPECT_THROW(shift_state_origin(site, Origin::observatory("568"), spk), InternalFault);
}

// Symmetric, with each entry set by its indices: row 7, column 8 holds 0.01 * 16 = 0.16. Entries
// along a row differ, so a read from a wrong column shows up.
template <std::size_t N>
std::array<double, N * N> joint_of() {
  std::array<double, N * N> p{};
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j) p[i * N + j] = (i == j ? 2.0 : 0.0) + 0.01 * static_cast<double>(i + j + 1);
  return p;
}

// The state maps to itself and the parameter columns stay zero, so the mapped cross terms equal
// the initial ones and can be compared exactly.
template <std::size_t N>
std::array<double, 6 * N> identity_phi() {
  std::array<double, 6 * N> phi{};
  for (std::size_t i = 0; i < 6; ++i) phi[i * N + i] = 1.0;
  return phi;
}

TEST(CrossCovariance, ExtendedBlockWithAnIdentityMap) {
  const auto p0 = joint_of<9>();
  const auto ext = build_extended_covariance<9>(identity_phi<9>(), p0, {6, 7, 8});
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(ext.cross[i * 3 + j], p0[i * 9 + 6 + j]);
  // Entry 5 of the 3 by 3 parameter block is row 1, column 2, that is joint columns 7 and 8.
  EXPECT_EQ(ext.params[5], p0[7 * 9 + 8]);
  // The wide map has 17 columns per row whatever the solve size; packing must give the same blocks
  // as the nine-column build.
  std::array<double, 102> wide{};
  for (std::size_t i = 0; i < 6; ++i) wide[i * 17 + i] = 1.0;
  EXPECT_EQ(pack_extended_covariance(wide, p0), ext);
  // A general map: sum over k of Phi[i][k] P0[k][c].
  auto phi = identity_phi<9>();
  phi[2 * 9 + 8] = 0.5;
  const auto mapped = build_extended_covariance<9>(phi, p0, {6, 7, 8});
  // By numbers: 0.10 + 0.5 * 0.16 = 0.18.
  EXPECT_DOUBLE_EQ(mapped.cross[2 * 3 + 1], p0[2 * 9 + 7] + 0.5 * p0[8 * 9 + 7]);
}

TEST(CrossCovariance, WideCarrierPerLayout) {
  // With the three Marsden parameters alone there is no carrier; their cross terms belong to the
  // extended block above.
  EXPECT_FALSE(build_wide_cross_covariance<9>(identity_phi<9>(), joint_of<9>(), ParamLayout::make(true, false, false, 0)));

  const auto p7 = joint_of<7>();
  const auto amrat = build_wide_cross_covariance<7>(identity_phi<7>(), p7, ParamLayout::make(false, false, true, 0));
  ASSERT_TRUE(amrat);
  ASSERT_EQ(amrat->state_param_cross.size(), 1u);
  EXPECT_EQ(amrat->state_param_cross[0].parameter, orbits::ParameterIdentity::amrat());
  EXPECT_EQ(amrat->state_param_cross[0].terms[3], p7[3 * 7 + 6]);
  EXPECT_TRUE(amrat->param_pair_cross.empty());

  const auto p14 = joint_of<14>();
  const ParamLayout layout = ParamLayout::make(true, true, true, 1);
  auto carrier = build_wide_cross_covariance<14>(identity_phi<14>(), p14, layout);
  ASSERT_TRUE(carrier);
  // The Marsden parameters take up columns of the joint matrix but get no entry here.
  EXPECT_EQ(carrier->state_param_cross.size(), 5u);  // DT, AMRAT, three thrust axes
  // 8 identities: 28 pairs, less 3 Marsden pairs and 3 pairs inside the segment.
  EXPECT_EQ(carrier->param_pair_cross.size(), 22u);
  // Parameters are constant along the orbit, so each pair keeps its initial covariance. Looking
  // columns up by identity keeps the check independent of the entries' order.
  for (const auto& e : carrier->param_pair_cross)
    EXPECT_EQ(e.value, p14[*identity_column(layout, e.a) * 14 + *identity_column(layout, e.b)]);
  // A second build over the same carrier replaces rather than adds.
  const auto again = build_wide_cross_covariance<14>(identity_phi<14>(), p14, layout);
  orbits::WideCrossCovariance merged = *carrier;
  for (const auto& e : again->state_param_cross)
    orbits::insert_state_param_cross(merged.state_param_cross, e.parameter, e.terms);
  EXPECT_EQ(merged, *carrier);
}

}  // namespace
}  // namespace korvanis::propagation
