// Orbit Parquet files written by DuckDB and parquet-wasm (fixtures/, from
// tests/oracles/write_orbit_fixtures.mjs) read with the values they were given.
#include <gtest/gtest.h>

#include "orbit_files/parquet.h"

namespace korvanis::orbit_files {
namespace {

// The value the script gave lower-triangle cell k = (i, j).
double cell(std::size_t k, std::size_t i, std::size_t j) {
  // k counts the cells of the lower triangle row by row from zero: (0,0) is k = 0 and gives 1e-8,
  // (1,0) is k = 1 and gives 1e-12, (1,1) is k = 2 and gives 3e-8. Apart from the zero case, no
  // two cells share a value, so a misplaced one shows.
  return i == j ? 1e-8 * static_cast<double>(k + 1) : 1e-12 * static_cast<double>(k);
}

TEST(OrbitParquetFixtures, OtherWritersFilesReadWithTheirValues) {
  for (const char* name : {"duckdb_orbits.parquet", "parquet_wasm_orbits.parquet"}) {
    SCOPED_TRACE(name);
    auto t = read_orbits_parquet(std::string(KORVANIS_SOURCE_DIR "/tests/orbit_files/fixtures/") + name);
    ASSERT_TRUE(t) << t.error().debug();
    ASSERT_EQ(t->size(), 3u);
    // The first element and the epoch grow by one with each row, so rows read in the wrong order
    // would fail.
    for (std::size_t r = 0; r < 3; ++r) {
      const auto& c = t->coordinates()[r];
      EXPECT_EQ(t->ids()[r], "orb" + std::to_string(r));
      EXPECT_EQ(c.elements, (std::array<double, 6>{1.0 + static_cast<double>(r), 0.5, -0.25, 0.001, 0.0125, -0.002}));
      EXPECT_EQ(c.t.mjd, 60000.5 + static_cast<double>(r));
    }
    EXPECT_EQ(t->object_ids()[0], "obj 0");
    EXPECT_EQ(t->object_ids()[1], std::nullopt);
    const auto& a = t->coordinates()[0];
    ASSERT_TRUE(a.covariance);
    EXPECT_FALSE(a.extended_covariance);
    // k advances with the inner loop and so follows the order of the cells in the file. Each cell
    // is checked twice, at (i, j) and at (j, i), because the reader fills the whole symmetric
    // matrix from the lower triangle.
    std::size_t k = 0;
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j <= i; ++j, ++k) {
        EXPECT_EQ((*a.covariance)[6 * i + j], cell(k, i, j));
        EXPECT_EQ((*a.covariance)[6 * j + i], cell(k, i, j));
      }
    }
    ASSERT_TRUE(t->photometry()[0]);
    EXPECT_EQ(t->photometry()[0]->h, 0.0);
    EXPECT_EQ(t->photometry()[0]->slope1, 0.15);

    const auto& b = t->coordinates()[1];
    EXPECT_EQ(b.frame, coords::Frame::EclipticJ2000);
    ASSERT_TRUE(b.extended_covariance);
    // `cross` has a row for each state element and three parameter columns, so cell (7, 2) is row
    // 2, column 7 - 6 = 1. Its k is 28 + 2 = 30, which gives 3e-11.
    EXPECT_EQ(b.extended_covariance->cross[3 * 2 + 1], cell(7 * 8 / 2 + 2, 7, 2));  // cov_72
    EXPECT_EQ(b.extended_covariance->params[3 * 2 + 2], cell(44, 8, 8));
    ASSERT_TRUE(t->non_grav()[1]);
    EXPECT_EQ(t->non_grav()[1]->a2, -2e-10);
    // The 3x3 parameter block is reachable from two places, the coordinates and the
    // non-gravitational parameters, and both must agree.
    EXPECT_EQ(t->non_grav()[1]->covariance, b.extended_covariance->params);
    const auto* carrier = t->wide_cross_covariance(1);
    ASSERT_NE(carrier, nullptr);
    ASSERT_EQ(carrier->state_param_cross.size(), 1u);
    EXPECT_EQ(carrier->state_param_cross[0].terms[5], 6e-11);

    const auto& c = t->coordinates()[2];
    EXPECT_EQ(c.t.scale, time::TimeScale::UTC);
    EXPECT_EQ(c.origin, coords::Origin::asteroid(433));
    EXPECT_FALSE(c.covariance);
  }
}

}  // namespace
}  // namespace korvanis::orbit_files
