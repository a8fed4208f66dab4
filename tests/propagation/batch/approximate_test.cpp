// A near-Earth and a main-belt orbit carried one year at the Approximate tier
// by the batch (first-order jets, default tolerance) against an independent
// model of the same forces under SciPy's DOP853 (orbits_reference.py): the end
// positions must agree within 10 m.
#include <gtest/gtest.h>

#include <cmath>

#include "batch_fixtures.h"

namespace korvanis::propagation {
namespace {

using namespace testing;

struct Reference {
  const char* name;
  double t0, t1;
  std::array<double, 6> start, end;
};
constexpr Reference kReference[] = {
#include "orbits_reference.inc"
};

TEST(ApproximateTier, OneYearAgreesWithTheIndependentModel) {
  for (const auto& ref : kReference) {
    coords::Coordinate c;
    c.representation = coords::Representation::Cartesian;
    c.t = time::Epoch::tdb(ref.t0);
    c.origin = coords::Origin::SolarSystemBarycenter;
    c.frame = coords::Frame::ICRF;
    c.elements = ref.start;
    c.covariance = diagonal_covariance(1e-7, 1e-9);
    PropagationConfig config;
    config.force_model = forces::ForceModelTier::Approximate;
    auto r = propagate_orbits_with_events(table({ref.name}, {c}), tdb_epochs({ref.t1}),
                                          system(forces::ForceModelTier::Approximate), config);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->states.size(), 1u);
    const auto& got = r->states.coordinates[0].elements;
    double d = 0.0;
    for (int i = 0; i < 3; ++i) d += std::pow((got[i] - ref.end[i]) * kKm * 1000.0, 2);
    EXPECT_LT(std::sqrt(d), 10.0) << ref.name;
  }
}

}  // namespace
}  // namespace korvanis::propagation
