// Re-expression of a finished fit with a 17-parameter covariance in Keplerian
// and cometary elements, against J·P·Jᵀ with J from finite differences of the
// element conversion: the state block maps, the state × parameter block maps
// by J alone, and every parameter block passes unchanged. Spherical elements
// and a package whose width its matrix cannot hold are refused.
#include <gtest/gtest.h>

#include <cmath>

#include "coords/od_transform.h"
#include "fixtures.h"
#include "od/reconstruction.h"

namespace korvanis::od {
namespace {

// Row stride of the flattened solved matrices: entry (i, j) sits at i * F + j, so the last
// variance is at 16 * F + 16. State indices are 0 to 5, parameters start at 6.
constexpr std::size_t F = coords::kSolvedDim;
using testing::kGmSun;

// Holds the GM of body 10, the Sun, alone. That is enough because every row here is heliocentric;
// an empty table makes the element conversion fail, as the Cartesian and degenerate test shows.
kernels::GmTable sun_table() { return kernels::GmTable({{10, kGmSun}}, 1.0); }

// Both the fit under test and the finite-difference Jacobian start from this state, so J is taken
// at the same point. The orbit is bound, with eccentricity near 0.14 and inclination near 7°, away
// from the circular and planar cases where Keplerian angles lose their meaning.
coords::Coordinate state_row() {
  coords::Coordinate c;
  c.representation = coords::Representation::Cartesian;
  c.t = time::Epoch::tdb(60200.0);
  c.origin = coords::Origin::Sun;
  c.frame = coords::Frame::EclipticJ2000;
  c.elements = {1.1, 0.9, 0.12, -0.0085, 0.0102, 0.0011};
  return c;
}

// A symmetric positive-definite 17×17 with the scales of a fit's parameters.
coords::SolvedMatrix synthetic_covariance() {
  const std::array<double, F> scale = {1e-6, 1.2e-6, 8e-7, 1e-8, 2e-8, 9e-9,         // state
                                       1e-10, 2e-10, 5e-11, 0.3,                     // A1..A3, DT
                                       1e-3,                                         // AMRAT
                                       1e-7, 2e-7, 1e-7, 3e-7, 1e-7, 2e-7};          // two Δv triples
  // Lower-triangular factor L: only j <= i is filled, the rest stays zero.
  std::array<double, F * F> l{};
  std::uint64_t seed = 12345;
  for (std::size_t i = 0; i < F; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      // Unsigned arithmetic wraps modulo 2^64, which is well defined. With the fixed seed every
      // call returns the same matrix bit for bit, and the tests rely on that when they call this
      // function again for their expected values.
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // The top 53 bits divided by 2^53 lie in [0, 1), so u lies in [-0.5, 0.5).
      const double u = static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
      // Diagonal entries fall in [1, 1.5] and the others within ±0.3. A nonzero diagonal makes L
      // invertible, and that makes L·Lᵀ positive definite.
      l[i * F + j] = i == j ? 1.0 + std::fabs(u) : 0.6 * u;
    }
  }
  coords::SolvedMatrix c{};
  for (std::size_t i = 0; i < F; ++i) {
    for (std::size_t j = 0; j < F; ++j) {
      double acc = 0.0;
      for (std::size_t k = 0; k < F; ++k) acc += l[i * F + k] * l[j * F + k];
      // Scaling row and column by positive factors keeps the matrix positive definite and gives
      // each parameter its own magnitude. DT, with scale 0.3, gets a variance of at least 0.09,
      // while that of A1 is of order 1e-20.
      c[i * F + j] = acc * scale[i] * scale[j];
    }
  }
  return c;
}

// Builds a fit whose row covariance, state covariance, package and optional 9×9 block are all cut
// from one synthetic matrix, so they agree before the conversion. The flag decides whether the 9×9
// block is present beside the package.
ODResult fitted_result(bool with_nine) {
  const coords::SolvedMatrix c = synthetic_covariance();
  coords::Coordinate row = state_row();
  coords::StateCovariance p{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) p[i * 6 + j] = c[i * F + j];
  }
  row.covariance = p;
  auto table = orbits::Orbits::try_new({"K24A01B"}, {std::string("2024 AB")}, {row});
  orbits::NonGravParams ng;
  ng.a1 = 1e-9;
  // The variances put in the table here differ from those in the package. The identity has 1 for
  // A2 where the package has about 4e-20, so a block that is not written back shows up in the
  // checks.
  ng.covariance = orbits::Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1};
  ng.non_grav_dt = 0.0;
  ng.non_grav_dt_variance = 1.0;
  table->non_grav()[0] = ng;
  table->srp()[0] = orbits::SRPForceParams{0.01, 0.05, 1.3};
  orbits::ThrustParams thrust;
  thrust.arcs.resize(2);
  thrust.dv_corrections = {{0, 0, 0}, {0, 0, 0}};
  thrust.correction_covariances = {orbits::Matrix3{}, orbits::Matrix3{}};
  table->set_thrust_params(0, thrust);
  // An empty record, so the cross terms found after the conversion must come from the package.
  table->set_wide_cross_covariance(0, orbits::WideCrossCovariance{});

  // Slots are the row and column of each parameter in the matrix: state 0 to 5, A1 to A3 from 6,
  // DT 9, AMRAT 10, then two thrust triples up to 16. The third triple is filler, since the
  // segment count is 2.
  coords::SolvedCovariance package;
  package.marsden_slot = 6;
  package.dt_slot = 9;
  package.amrat_slot = 10;
  package.width = 17;
  package.n_thrust_segments = 2;
  package.thrust_slots = {{{11, 12, 13}, {14, 15, 16}, {0, 0, 0}}};
  package.thrust_correction_index = {0, 1, 0};
  package.matrix = c;

  ODResult result{.orbit = std::move(*table), .state_covariance = p};
  if (with_nine) {
    // Upper-left 9×9 corner: the state followed by A1 to A3, which sit directly behind it in slots
    // 6 to 8.
    coords::Covariance9 nine{};
    for (std::size_t i = 0; i < 9; ++i) {
      for (std::size_t j = 0; j < 9; ++j) nine[i * 9 + j] = c[i * F + j];
    }
    result.state_and_marsden_covariance = nine;
  }
  result.solved_covariance = package;
  return result;
}

// d(elements)/d(state) by the five-point stencil on the plain conversion.
coords::StateJacobian finite_difference_jacobian(coords::Representation rep) {
  const kernels::GmTable gm = sun_table();
  const coords::Coordinate base = state_row();
  coords::StateJacobian j{};
  for (std::size_t c = 0; c < 6; ++c) {
    // Steps are 1e-4 for positions and 1e-6 for velocities, because the velocity components are
    // about a hundred times smaller than the positions.
    const double h = 1e-4 * (c < 3 ? 1.0 : 0.01);
    std::array<std::array<double, 6>, 4> f{};
    const double steps[4] = {2.0, 1.0, -1.0, -2.0};
    for (std::size_t s = 0; s < 4; ++s) {
      coords::Coordinate x = base;
      x.elements[c] += steps[s] * h;
      auto out = coords::transform_orbit_row(x, rep, x.frame, x.origin, gm);
      EXPECT_TRUE(out.has_value());
      f[s] = out->elements;
    }
    for (std::size_t r = 0; r < 6; ++r) {
      // The centre point has weight zero, so four evaluations suffice, and the error falls with
      // h^4. For f(x) = x around 0 the sum is -2h + 8h + 8h - 2h = 12h, which gives the slope 1.
      j[r * 6 + c] = (-f[0][r] + 8.0 * f[1][r] - 8.0 * f[2][r] + f[3][r]) / (12.0 * h);
    }
  }
  return j;
}

// Computes D·M·Dᵀ with D made of J in the state block and ones on the parameter diagonal. The
// whole product is summed without block shortcuts, so state, cross and parameter blocks all come
// from the same formula.
coords::SolvedMatrix map_by(const coords::StateJacobian& j, const coords::SolvedMatrix& m) {
  coords::SolvedMatrix d{};
  for (std::size_t i = 0; i < F; ++i) {
    for (std::size_t k = 0; k < F; ++k) {
      if (i < 6) {
        if (k < 6) d[i * F + k] = j[i * 6 + k];
      } else if (i == k) {
        d[i * F + k] = 1.0;
      }
    }
  }
  coords::SolvedMatrix out{};
  for (std::size_t a = 0; a < F; ++a) {
    for (std::size_t b = 0; b < F; ++b) {
      double acc = 0.0;
      for (std::size_t p = 0; p < F; ++p) {
        for (std::size_t q = 0; q < F; ++q) acc += d[a * F + p] * m[p * F + q] * d[b * F + q];
      }
      out[a * F + b] = acc;
    }
  }
  return out;
}

class Reconstruction : public ::testing::TestWithParam<std::tuple<coords::Representation, bool>> {};

TEST_P(Reconstruction, SeventeenParameterCovarianceIsJPJtWithParametersUnchanged) {
  const auto [rep, with_nine] = GetParam();
  const coords::SolvedMatrix c = synthetic_covariance();
  auto got = reconstruct_single_orbit(fitted_result(with_nine), rep, sun_table());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(got->solved_covariance.has_value());
  const coords::SolvedMatrix want = map_by(finite_difference_jacobian(rep), c);
  const coords::SolvedMatrix& m = got->solved_covariance->matrix;
  for (std::size_t i = 0; i < F; ++i) {
    for (std::size_t j = 0; j < F; ++j) {
      // Product of the two standard deviations, which turns the tolerance into an error in
      // correlation. A fixed absolute bound could not serve entries that differ by many orders of
      // magnitude.
      const double scale = std::sqrt(want[i * F + i] * want[j * F + j]);
      if (i >= 6 && j >= 6) {
        EXPECT_EQ(m[i * F + j], c[i * F + j]) << i << "," << j;  // carried unchanged
      } else {
        // The bound of 1e-8 leaves room for the truncation and rounding error of the difference
        // quotient in the expected matrix.
        EXPECT_NEAR(m[i * F + j], want[i * F + j], 1e-8 * scale) << i << "," << j;
      }
    }
  }
  // Written back: state covariance, the parameters' own blocks and their cross terms.
  const orbits::Orbits& table = got->orbit;
  const coords::Coordinate& row = table.coordinates()[0];
  EXPECT_EQ(row.representation, rep);
  EXPECT_EQ(got->output_representation, rep);
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ((*row.covariance)[i * 6 + j], m[i * F + j]);
    EXPECT_EQ(got->state_covariance[i * 6 + i], m[i * F + i]);
  }
  // Element 4 of a row-major 3×3 is (1, 1), the variance of A2, whose slot is 6 + 1 = 7.
  EXPECT_EQ((*table.non_grav()[0]->covariance)[4], c[7 * F + 7]);
  EXPECT_EQ(*table.non_grav()[0]->non_grav_dt_variance, c[9 * F + 9]);
  EXPECT_EQ(*table.srp()[0]->srp_amrat_variance, c[10 * F + 10]);
  // Element 8 is (2, 2), the last axis of the second arc, in slot 14 + 2 = 16.
  EXPECT_EQ(table.thrust()[0]->correction_covariances[1][8], c[16 * F + 16]);
  ASSERT_TRUE(row.extended_covariance.has_value());
  // The cross block has three columns per state component, so 2 * 3 + 1 pairs the third position
  // component with A2 in slot 7.
  EXPECT_EQ(row.extended_covariance->cross[2 * 3 + 1], m[2 * F + 7]);
  const orbits::WideCrossCovariance* cross = table.wide_cross_covariance(0);
  ASSERT_NE(cross, nullptr);
  // A1 to A3 keep their cross terms in the extended covariance, which leaves 17 - 6 - 3 = 8
  // entries here.
  EXPECT_EQ(cross->state_param_cross.size(), 8u);  // DT, AMRAT and six thrust axes
  EXPECT_EQ(cross->state_param_cross[1].parameter, orbits::ParameterIdentity::amrat());
  EXPECT_EQ(cross->state_param_cross[1].terms[3], m[3 * F + 10]);
  EXPECT_EQ(table.object_ids()[0], std::optional<std::string>("2024 AB"));
  if (with_nine) {
    ASSERT_TRUE(got->state_and_marsden_covariance.has_value());
    for (std::size_t i = 0; i < 9; ++i) {
      for (std::size_t j = 0; j < 9; ++j) {
        // Agreement is asked to rounding level and not bit for bit, so the 9×9 block may be mapped
        // by a product of its own.
        EXPECT_NEAR((*got->state_and_marsden_covariance)[i * 9 + j], m[i * F + j],
                    1e-14 * std::sqrt(m[i * F + i] * m[j * F + j]));
      }
    }
  } else {
    EXPECT_FALSE(got->state_and_marsden_covariance.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(KeplerianAndCometary, Reconstruction,
                         ::testing::Combine(::testing::Values(coords::Representation::Keplerian,
                                                              coords::Representation::Cometary),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           // GoogleTest needs a distinct name for each of the four combinations,
                           // so the suffix tells the two covariance forms apart.
                           return coords::debug(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "WithMarsdenBlock" : "PackageOnly");
                         });

TEST(ReconstructionRefusals, CartesianAndDegenerate) {
  ODResult same = reconstruct_single_orbit(fitted_result(true), coords::Representation::Cartesian, sun_table()).value();
  EXPECT_EQ(same.output_representation, coords::Representation::Cartesian);
  // Exact equality: a conversion to the representation the fit already has must leave the
  // covariance without even rounding changes.
  EXPECT_EQ(same.solved_covariance->matrix, synthetic_covariance());

  // The table has no GM for the Sun, so Keplerian elements cannot be formed and the error must
  // carry the requested target.
  auto degenerate = reconstruct_single_orbit(fitted_result(true), coords::Representation::Keplerian, kernels::GmTable());
  ASSERT_FALSE(degenerate.has_value());
  const auto* d = std::get_if<fit::DetermineError::DegenerateRepresentation>(&degenerate.error().kind);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->target, coords::Representation::Keplerian);
}

// Spherical is refused before anything else is looked at, with or without the
// 9×9 block, even for a table that holds no orbit.
TEST(ReconstructionRefusals, SphericalIsNotAnOutputRepresentation) {
  for (const bool with_nine : {true, false}) {
    auto got = reconstruct_single_orbit(fitted_result(with_nine), coords::Representation::Spherical, sun_table());
    ASSERT_FALSE(got.has_value());
    // Pins the position of this alternative in the variant. Inserting or reordering error kinds
    // ahead of it breaks this check even if the type still matches.
    EXPECT_EQ(got.error().kind.index(), 34u);
    const auto* e = std::get_if<fit::DetermineError::UnsupportedOutputRepresentation>(&got.error().kind);
    ASSERT_NE(e, nullptr) << got.error().to_string();
    EXPECT_EQ(e->representation, coords::Representation::Spherical);
    EXPECT_EQ(got.error().to_string(),
              "output representation Spherical is not supported for OD — use Cartesian, Keplerian, or Cometary");
  }
  ODResult empty = fitted_result(false);
  // With no row 0 to read, the refusal can come only from a check made before the table is
  // accessed.
  empty.orbit = *orbits::Orbits::try_new({}, {}, {});
  auto got = reconstruct_single_orbit(std::move(empty), coords::Representation::Spherical, sun_table());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<fit::DetermineError::UnsupportedOutputRepresentation>(got.error().kind));
}

// A package without the 9×9 block must have a width its 17×17 matrix holds,
// the state and up to eleven parameters: 6 and 17 convert, 5 and 18 do not.
TEST(ReconstructionRefusals, APackageAloneNeedsAWidthItsMatrixHolds) {
  struct Case {
    std::uint64_t width;
    bool ok;
  };
  for (const Case& c : {Case{5, false}, Case{6, true}, Case{17, true}, Case{18, false}, Case{0, false}}) {
    for (const auto rep : {coords::Representation::Keplerian, coords::Representation::Cometary}) {
      ODResult result = fitted_result(false);
      // Only the width changes; the slots still point up to 16. Width 6 therefore describes a
      // state without parameters and must still convert.
      result.solved_covariance->width = c.width;
      auto got = reconstruct_single_orbit(std::move(result), rep, sun_table());
      ASSERT_EQ(got.has_value(), c.ok) << c.width << " " << (got ? "" : got.error().to_string());
      if (c.ok) {
        EXPECT_EQ(got->solved_covariance->width, c.width);
        EXPECT_EQ(got->orbit.coordinates()[0].representation, rep);
        // A successful result holds no error, so the checks on the error below must not run for
        // it.
        continue;
      }
      EXPECT_EQ(got.error().kind.index(), 23u);
      const auto* e = std::get_if<fit::DetermineError::UnsupportedSolvedWidth>(&got.error().kind);
      ASSERT_NE(e, nullptr) << got.error().to_string();
      EXPECT_EQ(e->width, c.width);
    }
  }
}

TEST(ReconstructionRefusals, OnlyAStateCovarianceConvertsTheRowAlone) {
  ODResult result = fitted_result(false);
  // Leaves the row's covariance and the 6×6 state covariance as the only uncertainty, although the
  // table still carries the empty cross record set by fitted_result.
  result.solved_covariance.reset();
  auto got = reconstruct_single_orbit(std::move(result), coords::Representation::Keplerian, sun_table());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->solved_covariance.has_value());
  EXPECT_FALSE(got->state_and_marsden_covariance.has_value());
  EXPECT_TRUE(got->orbit.coordinates()[0].covariance.has_value());
  // The row's own cross terms are not carried over.
  EXPECT_EQ(got->orbit.wide_cross_covariance(0), nullptr);
}

}  // namespace
}  // namespace korvanis::od
