// The initial orbit itself against the orbit the observations were made from,
// before a differential correction could hide an error in it: the strategy's
// candidate and the refined state, component by component, for the six orbit
// kinds over five nights, an arc that determines each of them.
#include <gtest/gtest.h>

#include <cmath>

#include "iod/driver.h"
#include "iod/driver_inputs.h"
#include "iod/synthetic.h"

namespace korvanis::iod {
namespace {

using testing::kEpoch0;
using testing::kSigma;
using testing::State;

// The largest component error of `s` relative to the length of the truth's
// position and velocity at its epoch.
std::pair<double, double> relative_errors(const IodState& s, const State& truth) {
  const State t = testing::propagate(truth, s.epoch.mjd_tdb() - kEpoch0);
  double dr = 0, dv = 0;
  for (int k = 0; k < 3; ++k) {
    dr = std::fmax(dr, std::fabs(s.position[k] - t.r[k]));
    dv = std::fmax(dv, std::fabs(s.velocity[k] - t.v[k]));
  }
  return {dr / std::hypot(t.r[0], t.r[1], t.r[2]), dv / std::hypot(t.v[0], t.v[1], t.v[2])};
}

TEST(IodTruth, CandidateAndRefinedStateLieNearTheTruth) {
  std::uint64_t seed = 700;
  for (const auto& kind : testing::orbit_cases()) {
    SCOPED_TRACE(kind.name);
    const State truth = testing::truth_state(kind);
    const auto o = testing::observe(truth, testing::tracklets(5, 6.0, 3), kSigma, ++seed);
    const auto in = testing::as_input(o);
    const auto r = initial_orbit_determination(in.obs, in.observers, testing::ephemeris(), testing::half_arcsecond());
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    ASSERT_EQ(r->candidate.origin, Origin::Sun);
    ASSERT_EQ(r->state.origin, Origin::Sun);
    // Measured: at most 3e-3 of the position and velocity for the candidate
    // and 1.2e-3 after refinement; a component taken from another is off by
    // the order of the vector itself.
    const auto [candidate_r, candidate_v] = relative_errors(r->candidate, truth);
    EXPECT_LT(candidate_r, 0.02);
    EXPECT_LT(candidate_v, 0.02);
    const auto [state_r, state_v] = relative_errors(r->state, truth);
    EXPECT_LT(state_r, 0.01);
    EXPECT_LT(state_v, 0.01);
  }
}

}  // namespace
}  // namespace korvanis::iod
