// Checks of the partials of an acceleration that depends on the object's
// state and on solved force parameters: a point in N jet variables (the state
// with a column of partials per variable, each solved parameter the variable
// its OrbitParams index names), central differences of double evaluations for
// the first partials, differences of first-order jets for the second and
// third, and the jets' values against the double result bit for bit. Each
// column of partials is compared at the scale of that column, so that a small
// term's parameter is not drowned by the gravity of the state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "forces/force_testing.h"
#include "forces/orbit_params.h"
#include "math/jet.h"

namespace korvanis::forces::testing {

struct JetPoint {
  Vec3<double> r{}, v{};
  std::vector<std::array<double, 6>> columns;  // ∂(r, v)/∂x_j
  OrbitParams params;                          // values at the point, indices of the solved parameters
};

// The same point moved by h along variable j: the state along its column, the
// parameter whose index is j (or, along a direction, the three Marsden
// coefficients for j = 0) by h.
inline JetPoint shifted(const JetPoint& p, int j, double h) {
  JetPoint q = p;
  for (int k = 0; k < 3; ++k) {
    q.r[k] += h * p.columns[j][k];
    q.v[k] += h * p.columns[j][3 + k];
  }
  OrbitParams& o = q.params;
  const auto u = static_cast<std::uint32_t>(j);
  if (o.non_grav) {
    if (o.non_grav_param_indices) {
      const auto& idx = *o.non_grav_param_indices;
      if (idx[0] == u) o.non_grav->a1 += h;
      if (idx[1] == u) o.non_grav->a2 += h;
      if (idx[2] == u) o.non_grav->a3 += h;
    } else if (o.non_grav_direction && j == 0) {
      o.non_grav->a1 += h * (*o.non_grav_direction)[0];
      o.non_grav->a2 += h * (*o.non_grav_direction)[1];
      o.non_grav->a3 += h * (*o.non_grav_direction)[2];
    }
    if (o.dt_param_index == u) o.non_grav->non_grav_dt = *o.non_grav->non_grav_dt + h;
  }
  if (o.srp && o.amrat_param_index == u) o.srp->srp_amrat += h;
  if (o.thrust) {
    for (std::size_t k = 0; k < o.thrust_param_indices.size() && k < o.thrust->dv_corrections.size(); ++k)
      for (int c = 0; c < 3; ++c)
        if (o.thrust_param_indices[k][c] == u) o.thrust->dv_corrections[k][c] += h;
  }
  return q;
}

// The state of the point as scalars of type S: values, and for jets the
// columns of the first S::width variables.
template <class S>
void seed(const JetPoint& p, Vec3<S>& r, Vec3<S>& v) {
  for (int k = 0; k < 3; ++k) {
    if constexpr (std::is_same_v<S, double>) {
      r[k] = p.r[k];
      v[k] = p.v[k];
    } else {
      r[k] = S(p.r[k]);
      v[k] = S(p.v[k]);
      for (int j = 0; j < S::width && j < static_cast<int>(p.columns.size()); ++j) {
        r[k].coef[1 + j] = p.columns[j][k];
        v[k].coef[1 + j] = p.columns[j][3 + k];
      }
    }
  }
}

// f(params, r, v) -> Vec3<S>, generic over S.
template <class S, class F>
Vec3<S> evaluate(const JetPoint& p, F&& f) {
  Vec3<S> r, v;
  seed(p, r, v);
  return f(p.params, r, v);
}

// Columns j whose scale max_i |∂a_i/∂x_j| is 0 are skipped (a variable the
// acceleration does not depend on).
template <class J, class F>
void expect_first_partials(const JetPoint& p, F&& f, double h, double tol) {
  const Vec3<J> got = evaluate<J>(p, f);
  const Vec3<double> at = evaluate<double>(p, f);
  expect_values_identical(got, at, "value");
  for (int j = 0; j < J::width; ++j) {
    std::array<double, 3> ref{};
    for (int i = 0; i < 3; ++i) {
      const auto diff = [&](double s) {
        return (evaluate<double>(shifted(p, j, s), f)[i] - evaluate<double>(shifted(p, j, -s), f)[i]) / (2 * s);
      };
      ref[i] = (4 * diff(h / 2) - diff(h)) / 3;
    }
    const double scale = std::max({std::fabs(ref[0]), std::fabs(ref[1]), std::fabs(ref[2])});
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(got[i].grad(j), ref[i], tol * scale) << "component " << i << ", variable " << j;
  }
}

// Second (and third) partials of J against central differences of the first
// partials of J1 (at least as wide), per variable j at the scale of all
// partials of ∂a/∂x_j.
template <class J, class J1, class F>
void expect_higher_partials(const JetPoint& p, F&& f, double h, double tol) {
  static_assert(J1::order == 1 && J1::width >= J::width);
  constexpr int N = J::width;
  const Vec3<J> got = evaluate<J>(p, f);
  expect_values_identical(got, evaluate<double>(p, f), "value");
  const auto grad = [&](const JetPoint& q, int i, int j) { return evaluate<J1>(q, f)[i].grad(j); };
  for (int j = 0; j < N; ++j) {
    std::vector<double> ref2, jet2, ref3, jet3;
    std::vector<std::string> what2, what3;
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < N; ++k) {
        const auto d2 = [&](double s) { return (grad(shifted(p, k, s), i, j) - grad(shifted(p, k, -s), i, j)) / (2 * s); };
        ref2.push_back((4 * d2(h / 2) - d2(h)) / 3);
        jet2.push_back(got[i].hess(j, k));
        what2.push_back("component " + std::to_string(i) + ", variables " + std::to_string(j) + " " +
                        std::to_string(k));
        if constexpr (J::order >= 3) {
          for (int l = 0; l <= k; ++l) {
            const auto d3 = [&](double s) {
              return (grad(shifted(shifted(p, k, s), l, s), i, j) - grad(shifted(shifted(p, k, s), l, -s), i, j) -
                      grad(shifted(shifted(p, k, -s), l, s), i, j) + grad(shifted(shifted(p, k, -s), l, -s), i, j)) /
                     (4 * s * s);
            };
            ref3.push_back((4 * d3(h / 2) - d3(h)) / 3);
            jet3.push_back(got[i].third(j, k, l));
            what3.push_back(what2.back() + " " + std::to_string(l));
          }
        }
      }
    }
    const double s2 = max_abs(ref2);
    for (std::size_t q = 0; q < ref2.size(); ++q) EXPECT_NEAR(jet2[q], ref2[q], tol * s2) << what2[q];
    const double s3 = max_abs(ref3);
    for (std::size_t q = 0; q < ref3.size(); ++q) EXPECT_NEAR(jet3[q], ref3[q], tol * s3) << what3[q];
  }
}

}  // namespace korvanis::forces::testing
