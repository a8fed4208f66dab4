// The departure of element conversions from their linearisation over a
// covariance's spread, against NumPy with element conversions of its own
// (representation_nonlinearity_reference.py).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "coords/representation_nonlinearity.h"

namespace korvanis::coords {
namespace {

struct NonlinearityCase {
  std::string name;
  std::array<double, 6> state;
  std::array<double, 36> covariance;
  Representation representation;
  double nonlinearity;
};

const NonlinearityCase kNonlinearityCases[] = {
#include "representation_nonlinearity_cases.inc"
};

const kernels::GmTable& sun_gm() {
  static const kernels::GmTable table({{10, 132712440017.987}}, kernels::kGmScaleAuDay);
  return table;
}

Coordinate cartesian(const NonlinearityCase& c) {
  Coordinate row;
  row.t = time::Epoch::tdb(61000.0);
  row.origin = Origin::Sun;
  row.frame = Frame::ICRF;
  row.elements = c.state;
  row.covariance = c.covariance;
  return row;
}

TEST(RepresentationNonlinearity, AgainstNumPy) {
  for (const NonlinearityCase& c : kNonlinearityCases) {
    const auto got = representation_nonlinearity(cartesian(c), c.representation, sun_gm());
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_NEAR(*got, c.nonlinearity, 1e-4 * c.nonlinearity + 1e-7) << c.name << " " << debug(c.representation);
  }
}

// A spread of several AU along a radial line (position and velocity both on
// the x axis): the distance and radial speed follow it exactly and the angles
// stay zero, so the spherical conversion is linear over it; only the angles'
// differences wrap, never the distance's.
TEST(RepresentationNonlinearity, RadialSpreadIsLinearInSphericalElements) {
  Coordinate row;
  row.t = time::Epoch::tdb(61000.0);
  row.origin = Origin::Sun;
  row.frame = Frame::ICRF;
  row.elements = {10.0, 0.0, 0.0, 0.01, 0.0, 0.0};
  row.covariance = std::array<double, 36>{};
  (*row.covariance)[0] = 4.0;
  const auto got = representation_nonlinearity(row, Representation::Spherical, sun_gm());
  ASSERT_TRUE(got.has_value());
  EXPECT_LT(*got, 1e-9);
}

TEST(RepresentationNonlinearity, WhatCannotBeJudged) {
  const NonlinearityCase& c = kNonlinearityCases[0];
  Coordinate row = cartesian(c);
  EXPECT_EQ(representation_nonlinearity(row, Representation::Cartesian, sun_gm()), 0.0);
  // Twice the spread, four times the curvature's reach: twice the measure.
  Coordinate wide = row;
  for (double& v : *wide.covariance) v *= 4.0;
  EXPECT_NEAR(*representation_nonlinearity(wide, Representation::Keplerian, sun_gm()), 2.0 * c.nonlinearity,
              1e-3 * c.nonlinearity);
  Coordinate bare = row;
  bare.covariance.reset();
  EXPECT_FALSE(representation_nonlinearity(bare, Representation::Keplerian, sun_gm()).has_value());
  Coordinate negative = row;
  (*negative.covariance)[0] = -1.0;
  EXPECT_FALSE(representation_nonlinearity(negative, Representation::Keplerian, sun_gm()).has_value());
  Coordinate elements = row;
  elements.representation = Representation::Keplerian;
  EXPECT_FALSE(representation_nonlinearity(elements, Representation::Cometary, sun_gm()).has_value());
  // A spread that reaches through the Sun: a point that cannot be converted.
  Coordinate through = row;
  through.covariance = std::array<double, 36>{};
  for (std::size_t k = 0; k < 3; ++k) (*through.covariance)[k * 7] = 4.0;
  for (std::size_t k = 3; k < 6; ++k) (*through.covariance)[k * 7] = 1e-10;
  const auto broken = representation_nonlinearity(through, Representation::Keplerian, sun_gm());
  ASSERT_TRUE(broken.has_value());
  EXPECT_GT(*broken, kRepresentationNonlinearityLimit);
}

}  // namespace
}  // namespace korvanis::coords
