/*
 * Solves for a Sun-centred state and three ranges at once from three sight lines. The given state
 * is propagated to the outer epochs to get starting ranges. Each pass then carries jets to the
 * outer emission times, stacks three position residuals per observation and subtracts the solved
 * step from all nine unknowns, so the next pass's time offsets already use the new ranges.
 */
#include "iod/light_time.h"

#include <cmath>

#include "coords/twobody.h"
#include "iod/vec.h"
#include "math/linalg.h"

namespace korvanis::iod {

namespace {
using J9 = math::Jet1<9>;
}  // namespace

IodState refine_light_time(const std::array<V3, 3>& L, const std::array<double, 3>& t,
                           const std::array<V3, 3>& R, const IodState& gauss, std::uint64_t iterations) {
  coords::CartesianCoordinates<double> start;
  start.x = gauss.position[0], start.y = gauss.position[1], start.z = gauss.position[2];
  start.vx = gauss.velocity[0], start.vy = gauss.velocity[1], start.vz = gauss.velocity[2];
  double rho[3];
  rho[1] = norm(gauss.position - R[1]);
  for (int m : {0, 2}) {
    const auto moved = coords::propagate_two_body(start, t[m] - t[1], kGmSun);
    // If the propagation fails, the middle position stands in, so the outer range still has a
    // starting value.
    const V3 p = moved ? V3{moved->x, moved->y, moved->z} : gauss.position;
    rho[m] = norm(p - R[m]);
  }
  if (iterations == 0) return gauss;

  double x[6] = {gauss.position[0], gauss.position[1], gauss.position[2],
                 gauss.velocity[0], gauss.velocity[1], gauss.velocity[2]};
  const double inv_c = 1.0 / kSpeedOfLight;
  for (std::uint64_t it = 0; it < iterations; ++it) {
    coords::JetState9 state;
    state.t = time::Epoch::tdb(t[1]);
    state.x = J9::variable(x[0], 0), state.y = J9::variable(x[1], 1), state.z = J9::variable(x[2], 2);
    state.vx = J9::variable(x[3], 3), state.vy = J9::variable(x[4], 4), state.vz = J9::variable(x[5], 5);
    // Emission-time offsets from the middle observation's emission time.
    auto offset = [&](int m) {
      J9 d((t[m] - rho[m] * inv_c) - (t[1] - rho[1] * inv_c));
      // A longer outer range makes that emission earlier, while a longer middle range widens the
      // offset; hence the opposite signs in slots 6 + m and 7.
      d.grad(6 + m) = -inv_c;
      d.grad(7) = inv_c;
      return d;
    };
    const auto at_i = coords::propagate_two_body_jet9(state, offset(0), kGmSun);
    const auto at_k = at_i ? coords::propagate_two_body_jet9(state, offset(2), kGmSun) : at_i;
    if (!at_i || !at_k) {
      if (it <= 4) continue;
      break;
    }
    // Residuals r(t_m) - R_m - rho_m L_m with rho_m the variable 6 + m.
    math::Matrix<9> jac{};
    math::Vector<9> res{};
    const coords::JetState9* states[3] = {&*at_i, &state, &*at_k};
    for (int m = 0; m < 3; ++m) {
      const J9 pos[3] = {states[m]->x, states[m]->y, states[m]->z};
      for (int c = 0; c < 3; ++c) {
        const int row = 3 * m + c;
        res[row] = pos[c].value() - R[m][c] - rho[m] * L[m][c];
        for (int v = 0; v < 9; ++v) jac[row * 9 + v] = pos[c].grad(v);
        // Subtracting instead of assigning keeps the range derivative that the emission-time
        // offset has already put into this column.
        jac[row * 9 + 6 + m] -= L[m][c];
      }
    }
    const auto step = math::solve_9x9(jac, res);
    if (!step) break;
    for (int v = 0; v < 6; ++v) x[v] -= (*step)[v];
    for (int m = 0; m < 3; ++m) rho[m] = std::fmax(rho[m] - (*step)[6 + m], kRangeFloor);
  }
  IodState out = gauss;
  out.epoch = time::Epoch::tdb(t[1]);
  out.position = {x[0], x[1], x[2]};
  out.velocity = {x[3], x[4], x[5]};
  return out;
}

}  // namespace korvanis::iod
