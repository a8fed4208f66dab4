// Radar sensitivities re-expressed between the ICRF and the J2000 ecliptic:
// the rotation against python3-erfa, the round trip, what does not turn
// (x components, parameter columns, texts, epochs), the zeroed columns past a
// row's width, the same-frame copy and the refused frame pairs.
#include "ephemerides/observable_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "support/command_output.h"
#include "text/fault.h"

namespace korvanis::ephemerides::observable_frame_test {
namespace {

using coords::Frame;
using coords::Origin;
// Checks the re-expression of radar partials in another frame against a batch that mixes present,
// absent and partly filled rows. Each test starts from a fresh sample batch, converts it, and
// compares either the flattened list of 3-vectors that must turn or the fields that must stay as
// they were. Tolerances scale with the length of each vector, because delay and Doppler partials
// differ by six orders of magnitude. This constant is the number of columns in a wide row,
// whatever width the row declares.
constexpr std::size_t kColumns = 17;

// Three epochs: a full geometry row, an absent one, another full one; wide
// rows of width 17, 6 (with stale values past the width) and absent. Values
// span the magnitudes of delay (s/AU) and Doppler (Hz per AU/day) partials.
RadarSensitivityChain sample_batch() {
  // The fixed seed makes every call return the same batch, so tests can build it again and still
  // compare like with like.
  std::mt19937_64 gen(35);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  RadarSensitivityChain b;
  b.orbit_id = "2024 YR4";
  b.transmitter_code = "253";
  b.receiver_code = "251";
  b.epochs = {60000.25, 60001.5, 60002.75};
  b.object_id = "3200";
  b.basis_origin = Origin::Sun;
  b.basis_frame = Frame::ICRF;
  for (int e = 0; e < 3; ++e) {
    std::array<double, 12> g;
    // Entries 0 to 5 are the delay partials, scaled by 1e3, and 6 to 11 the Doppler ones, scaled
    // by 1e9.
    for (int k = 0; k < 12; ++k) g[k] = u(gen) * (k < 6 ? 1e3 : 1e9);
    b.jacobians.push_back(e == 1 ? std::nullopt : std::optional(g));
  }
  for (std::uint64_t width : {17u, 6u}) {
    RadarWidePartials w;
    // All 17 columns are filled whatever the width, which is what leaves nonzero stale values in
    // columns 6 to 16 of the row of width 6.
    for (std::size_t r = 0; r < 2; ++r)
      for (std::size_t k = 0; k < kColumns; ++k) w.pairs[k][r] = u(gen) * (r == 0 ? 1e3 : 1e9);
    w.width = width;
    b.jacobians_wide.push_back(w);
  }
  b.jacobians_wide.push_back(std::nullopt);
  return b;
}

// Every 3-vector the rotation turns, in a fixed order: the four of each
// geometry row, then position and velocity partials of each wide row.
std::vector<std::array<double, 3>> turned_vectors(const RadarSensitivityChain& b) {
  // Absent rows are skipped, so the sample batch gives 16 vectors: four from each of two geometry
  // rows and four from each of two wide rows. Two batches can be compared by index only if the
  // same rows are present in both.
  std::vector<std::array<double, 3>> out;
  for (const auto& g : b.jacobians) {
    if (!g) continue;
    // Vector v starts at entry 3v: for v = 2 these are entries 6, 7 and 8, the position part of
    // the Doppler partials.
    for (int v = 0; v < 4; ++v) out.push_back({(*g)[3 * v], (*g)[3 * v + 1], (*g)[3 * v + 2]});
  }
  for (const auto& w : b.jacobians_wide) {
    if (!w) continue;
    for (std::size_t r = 0; r < 2; ++r)
      for (std::size_t v = 0; v < 2; ++v) {
        const auto& p = w->pairs;
        // Wide rows are indexed by column first and observable second, so v = 1 with r = 1
        // collects columns 3, 4 and 5 of Doppler.
        out.push_back({p[3 * v][r], p[3 * v + 1][r], p[3 * v + 2][r]});
      }
  }
  return out;
}

// The Euclidean norm, used to scale tolerances: a rotation mixes components, so the rounding error
// of a small one follows the size of the whole vector.
double length(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

TEST(ObservableFrame, IcrfToEclipticTurnsEveryVectorAsErfaDoes) {
  const RadarSensitivityChain icrf = sample_batch();
  const auto ecliptic = express_observables_in_frame(icrf, Frame::EclipticJ2000, Origin::Earth);
  ASSERT_TRUE(ecliptic.has_value());
  const auto before = turned_vectors(icrf);
  const auto after = turned_vectors(*ecliptic);
  ASSERT_EQ(after.size(), before.size());
  std::ostringstream args;
  // Seventeen significant digits carry a double through text unchanged, so the reference script
  // turns exactly the same vectors.
  args.precision(17);
  for (const auto& v : before) args << v[0] << ' ' << v[1] << ' ' << v[2] << ' ';
  std::istringstream reference(
      korvanis::testing::python_output("tests/ephemerides/obliquity_reference.py", args.str()));
  for (std::size_t i = 0; i < before.size(); ++i) {
    std::array<double, 3> expected{};
    ASSERT_TRUE(reference >> expected[0] >> expected[1] >> expected[2]) << "vector " << i;
    // The rotation is about the x axis, which the two frames share, so x must come back bit for
    // bit, not merely close.
    EXPECT_EQ(after[i][0], before[i][0]) << "vector " << i;
    // For a vector of length 1000 this allows 1e-12 in each component.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(after[i][c], expected[c], 1e-15 * length(before[i])) << i << ' ' << c;
  }
}

TEST(ObservableFrame, RoundTripReturnsTheStartingValues) {
  const RadarSensitivityChain icrf = sample_batch();
  const auto there = express_observables_in_frame(icrf, Frame::EclipticJ2000, Origin::SolarSystemBarycenter);
  ASSERT_TRUE(there.has_value());
  EXPECT_EQ(there->basis_frame, Frame::EclipticJ2000);
  // The origin is the same on both legs, so the frame is all that changes on the way there and
  // back.
  const auto back = express_observables_in_frame(*there, Frame::ICRF, Origin::SolarSystemBarycenter);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->basis_frame, Frame::ICRF);
  const auto start = turned_vectors(icrf);
  const auto end = turned_vectors(*back);
  ASSERT_EQ(end.size(), start.size());
  // Two rotations are applied here, yet the allowance is the same 1e-15 of the vector's length as
  // for one.
  for (std::size_t i = 0; i < start.size(); ++i)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(end[i][c], start[i][c], 1e-15 * length(start[i])) << i << ' ' << c;
}

TEST(ObservableFrame, ParameterColumnsTextsAndEpochsDoNotTurnAndColumnsPastTheWidthAreZero) {
  const RadarSensitivityChain icrf = sample_batch();
  const auto out = express_observables_in_frame(icrf, Frame::EclipticJ2000, Origin::Earth);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->orbit_id, icrf.orbit_id);
  EXPECT_EQ(out->transmitter_code, icrf.transmitter_code);
  EXPECT_EQ(out->receiver_code, icrf.receiver_code);
  EXPECT_EQ(out->object_id, icrf.object_id);
  EXPECT_EQ(out->epochs, icrf.epochs);
  EXPECT_EQ(out->basis_origin, Origin::Earth);  // a label: no value moved for it
  ASSERT_EQ(out->jacobians.size(), 3u);
  EXPECT_FALSE(out->jacobians[1].has_value());
  ASSERT_EQ(out->jacobians_wide.size(), 3u);
  EXPECT_FALSE(out->jacobians_wide[2].has_value());
  // Only the first two wide entries hold a value; the third is absent, as checked above, and must
  // not be dereferenced.
  for (std::size_t e = 0; e < 2; ++e) {
    const RadarWidePartials& in = *icrf.jacobians_wide[e];
    const RadarWidePartials& w = *out->jacobians_wide[e];
    EXPECT_EQ(w.width, in.width);
    for (std::size_t r = 0; r < 2; ++r)
      for (std::size_t k = 6; k < kColumns; ++k) {
        // The loop starts at column 6, past the state columns that turn. Entry 0 has width 17, so
        // its columns 6 to 16 must match the input; entry 1 has width 6, so the same columns must
        // be zero although the input holds stale values there.
        const double expected = k < in.width ? in.pairs[k][r] : 0.0;
        EXPECT_EQ(w.pairs[k][r], expected) << "entry " << e << " observable " << r << " column " << k;
      }
  }
}

TEST(ObservableFrame, SameFrameIsACopyWithTheGivenOrigin) {
  // ITRF93 and Galactic are in the list because the same-frame case needs no rotation, so it
  // succeeds even for frames that are refused when paired with another.
  for (Frame f : {Frame::ICRF, Frame::EclipticJ2000, Frame::ITRF93, Frame::Galactic}) {
    RadarSensitivityChain in = sample_batch();
    in.basis_frame = f;
    const auto out = express_observables_in_frame(in, f, Origin::Moon);
    ASSERT_TRUE(out.has_value());
    RadarSensitivityChain expected = in;
    expected.basis_origin = Origin::Moon;
    // The whole chain is compared, so the zeroing of columns past the width belongs to the
    // rotating path and does not happen here.
    EXPECT_EQ(*out, expected) << coords::fmt_frame_debug(f);  // stale columns past the width kept too
  }
}

TEST(ObservableFrame, OtherFramePairsAreRefusedNamingBoth) {
  struct Case {
    Frame from, to;
    const char* text;
  };
  const Case cases[] = {
      {Frame::ICRF, Frame::ITRF93, "Unsupported frame rotation: ICRF → ITRF93"},
      {Frame::ITRF93, Frame::EclipticJ2000, "Unsupported frame rotation: ITRF93 → EclipticJ2000"},
      {Frame::Galactic, Frame::ICRF, "Unsupported frame rotation: Galactic → ICRF"},
      {Frame::EclipticJ2000, Frame::Galactic, "Unsupported frame rotation: EclipticJ2000 → Galactic"},
      {Frame::ITRF93, Frame::Galactic, "Unsupported frame rotation: ITRF93 → Galactic"},
  };
  for (const Case& c : cases) {
    RadarSensitivityChain in = sample_batch();
    in.basis_frame = c.from;
    // Kept to show at the end of the loop that a refused call leaves its input as it was.
    const RadarSensitivityChain copy = in;
    const auto out = express_observables_in_frame(in, c.to, Origin::Sun);
    ASSERT_FALSE(out.has_value()) << c.text;
    // The error must hold this very alternative; get_if gives null for any other, hence the ASSERT
    // before the frames are read.
    const auto* e = std::get_if<coords::TransformError::UnsupportedFrameRotation>(&out.error().kind);
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->from, c.from);
    EXPECT_EQ(e->to, c.to);
    EXPECT_EQ(out.error().to_string(), c.text);
    EXPECT_EQ(in, copy);
  }
}

TEST(ObservableFrame, AWideRowWiderThanTheColumnBudgetIsAFault) {
  RadarSensitivityChain in = sample_batch();
  // One more than the 17 columns a row can store. The width is checked against storage by a thrown
  // fault, unlike an unsupported frame pair, which comes back as an error value.
  in.jacobians_wide[1]->width = 18;
  EXPECT_THROW((void)express_observables_in_frame(in, Frame::EclipticJ2000, Origin::Sun), InternalFault);
}

}  // namespace
}  // namespace korvanis::ephemerides::observable_frame_test
