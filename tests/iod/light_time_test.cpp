// The light-time refinement of a Gauss state against an independent NumPy
// solution of the same nine equations (light_time_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <vector>

#include "coords/twobody.h"
#include "iod/light_time.h"
#include "support/command_output.h"

namespace korvanis::iod {
namespace {

using V3 = Vec3<double>;

// Each output row is a name followed by its numbers, read until the first token that is not a
// number. Rows repeating a name append to the same vector. A name without numbers gets no entry,
// so a later `at` on it throws.
std::map<std::string, std::vector<double>> reference() {
  std::map<std::string, std::vector<double>> out;
  std::istringstream in(korvanis::testing::python_output("tests/iod/light_time_reference.py"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string name;
    row >> name;
    double v;
    while (row >> v) out[name].push_back(v);
  }
  return out;
}

TEST(LightTime, AgreesWithIndependentSolution) {
  const auto ref = reference();
  ASSERT_EQ(ref.at("L").size(), 9u);
  std::array<V3, 3> L, R;
  std::array<double, 3> t;
  for (int m = 0; m < 3; ++m) {
    t[m] = ref.at("t")[m];
    for (int c = 0; c < 3; ++c) {
      // The reference stores the three vectors one after another, so component c of vector m sits
      // at 3m + c: m = 2, c = 1 reads element 7.
      L[m][c] = ref.at("L")[3 * m + c];
      R[m][c] = ref.at("R")[3 * m + c];
    }
  }
  IodState start;
  start.epoch = time::Epoch::tdb(t[1]);
  const auto& s = ref.at("start");
  start.position = {s[0], s[1], s[2]};
  start.velocity = {s[3], s[4], s[5]};
  const IodState out = refine_light_time(L, t, R, start, 50);
  // The epoch keeps the observation time t[1], although the refined position is where the object
  // was one light time earlier, at t[1] - tau_j. The propagation below therefore measures its
  // intervals between emission times, not from this epoch.
  EXPECT_EQ(out.epoch, start.epoch);
  EXPECT_EQ(out.origin, Origin::Sun);
  const auto& sol = ref.at("solution");
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(out.position[c], sol[c], 1e-10);
    EXPECT_NEAR(out.velocity[c], sol[3 + c], 1e-12);
  }
  // Light time of every observation from the refined state: tau_j directly,
  // tau_i and tau_k by iterating the emission time along its two-body arc.
  const double c_au = kSpeedOfLight;
  auto distance = [](const V3& a, const V3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
  };
  const double tau_j = distance(out.position, R[1]) / c_au;
  EXPECT_NEAR(tau_j, ref.at("tau")[1], 1e-12);
  coords::CartesianCoordinates<double> state;
  state.x = out.position[0], state.y = out.position[1], state.z = out.position[2];
  state.vx = out.velocity[0], state.vy = out.velocity[1], state.vz = out.velocity[2];
  for (int m : {0, 2}) {
    // The emission time depends on the distance, which depends on the emission time, so this is a
    // fixed-point iteration. Each pass shrinks the error by about the object's speed over that of
    // light, so 20 passes settle it from tau_j.
    double tau = tau_j;
    for (int k = 0; k < 20; ++k) {
      const auto p = coords::propagate_two_body(state, (t[m] - tau) - (t[1] - tau_j), kGmSun);
      ASSERT_TRUE(p.has_value());
      tau = distance({p->x, p->y, p->z}, R[m]) / c_au;
    }
    EXPECT_NEAR(tau, ref.at("tau")[m], 1e-12) << m;
  }
}

// The inputs deliberately disagree: from R[1] the object lies along (1.1, -1.3, -0.4), not along
// L[1] = (0, 1, 0). Exact equality thus shows that zero iterations return the state untouched, not
// that it already solved the equations.
TEST(LightTime, NoIterationsKeepTheGaussState) {
  IodState gauss;
  gauss.epoch = time::Epoch::tdb(60004.5);
  gauss.position = {2.1, -1.3, -0.4};
  gauss.velocity = {0.0052, 0.0081, 0.0021};
  const std::array<V3, 3> L{V3{1, 0, 0}, V3{0, 1, 0}, V3{0, 0, 1}};
  const std::array<V3, 3> R{V3{1, 0, 0}, V3{1, 0, 0}, V3{1, 0, 0}};
  EXPECT_EQ(refine_light_time(L, {60000, 60004.5, 60011}, R, gauss, 0), gauss);
}

}  // namespace
}  // namespace korvanis::iod
