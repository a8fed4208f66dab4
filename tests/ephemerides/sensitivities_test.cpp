// The partials and covariances of ephemeris rows against finite differences of
// the whole ephemeris (propagation, light time and geometry redone for each
// perturbed initial state or parameter), the Hessians of a second-order run
// against differences of the first-order Jacobians, and a trajectory
// integrated in the ecliptic against one integrated in the ICRF.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "coords/observable_maps.h"
#include "ephemeris_fixtures.h"

namespace korvanis::ephemerides {
namespace {

using namespace testing;

const std::vector<ObserverRequest>& two_requests() {
  static const std::vector<ObserverRequest> r = {request("568", time::Epoch::tdb(kT0 + 8.2)),
                                                 request("500", time::Epoch::tdb(kT0 + 10.4))};
  return r;
}

// Rows of one orbit with initial state component `column` (column 6: Marsden
// A1) shifted by `step`.
EphemerisResult shifted(const coords::Coordinate& state, const std::optional<orbits::NonGravParams>& ng,
                        std::size_t column, double step, const EphemerisConfig& c) {
  coords::Coordinate s = state;
  std::optional<orbits::NonGravParams> p = ng;
  if (column < 6) {
    s.elements[column] += step;
  } else {
    p->a1 += step;
  }
  auto o = table({"x"}, {s});
  o.non_grav()[0] = p;
  return run(o, two_requests(), c);
}

// Observable q of row k, RA differences taken across the wrap.
double difference(const EphemerisResult& plus, const EphemerisResult& minus, std::size_t k, int q) {
  const double d = plus.rows.sky_states[k].elements[q] - minus.rows.sky_states[k].elements[q];
  return q == 1 ? std::remainder(d, 2.0 * std::numbers::pi) : d;
}

struct Case {
  const char* name;
  coords::Coordinate state;
  std::optional<orbits::NonGravParams> ng;
};

// Columns 0-5 the initial Cartesian state, column 6 A1 (wide orbits); the sky
// covariance equals J P Jᵀ with the J of central differences.
TEST(EphemerisSensitivities, JacobiansAndSkyCovariancesAreThoseOfTheWholeEphemeris) {
  orbits::NonGravParams ng;
  ng.a1 = 1e-9;
  ng.a2 = -2e-10;
  ng.covariance = orbits::Matrix3{1e-20, 0, 0, 0, 1e-21, 0, 0, 0, 1e-21};
  coords::Coordinate close = propagation::testing::earth_approach(0.08, 0.002, 0.03, {1.0, 0.3, 0.1});
  close.covariance = propagation::testing::diagonal_covariance(1e-7, 1e-9);
  const std::vector<Case> cases = {{"main-belt", main_belt(), std::nullopt},
                                   {"close near-Earth", close, std::nullopt},
                                   {"near-Earth with A1-A3", near_earth(), ng}};
  const EphemerisConfig c = config();
  for (const Case& x : cases) {
    SCOPED_TRACE(x.name);
    auto o = table({"x"}, {x.state});
    o.non_grav()[0] = x.ng;
    const EphemerisResult nominal = run(o, two_requests(), c);
    ASSERT_EQ(nominal.size(), 2u);
    const std::size_t width = x.ng ? 9 : 6;
    // Joint initial covariance over the state and A1-A3.
    std::vector<double> p(width * width, 0.0);
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) p[i * width + j] = (*x.state.covariance)[i * 6 + j];
    if (x.ng)
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) p[(6 + i) * width + 6 + j] = (*x.ng->covariance)[i * 3 + j];
    // One column of J per parameter, A2 and A3 (columns 7, 8) excepted: they
    // keep the engine's partials, which take the path A1's take.
    std::vector<std::array<std::array<double, 17>, 6>> fd(2);
    const std::size_t differenced = std::min<std::size_t>(width, 7);
    for (std::size_t column = 0; column < differenced; ++column) {
      const double step = column < 3 ? 1e-5 : column < 6 ? 1e-7 : 1e-8;
      const EphemerisResult plus = shifted(x.state, x.ng, column, step, c);
      const EphemerisResult minus = shifted(x.state, x.ng, column, -step, c);
      for (std::size_t k = 0; k < 2; ++k)
        for (int q = 0; q < 6; ++q) fd[k][q][column] = difference(plus, minus, k, q) / (2.0 * step);
    }
    ASSERT_EQ(nominal.chains.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(::testing::Message() << "row " << k);
      // Chains are ordered by code: "500" before "568".
      const ObservableSensitivityChain& chain = nominal.chains[k == 0 ? 1 : 0];
      ASSERT_TRUE(chain.jacobians[0].has_value());
      const Matrix6& jac = *chain.jacobians[0];
      EXPECT_EQ(chain.jacobians_wide[0].has_value(), x.ng.has_value());
      std::array<std::array<double, 17>, 6> engine{};
      for (int q = 0; q < 6; ++q) {
        for (std::size_t j = 0; j < 6; ++j) engine[q][j] = jac[q * 6 + j];
        if (!x.ng) continue;
        const WideJacobian& wide = **chain.jacobians_wide[0];
        EXPECT_EQ(wide.active_width, width);
        for (std::size_t j = 0; j < 17; ++j) {
          if (j < 6) {
            EXPECT_EQ(wide.matrix[q * 17 + j], jac[q * 6 + j]);
          } else if (j < width) {
            engine[q][j] = wide.matrix[q * 17 + j];
          } else {
            EXPECT_EQ(wide.matrix[q * 17 + j], 0.0);
          }
        }
        for (std::size_t j = differenced; j < width; ++j) fd[k][q][j] = engine[q][j];
      }
      for (int q = 0; q < 6; ++q) {
        double scale = 0.0;
        for (std::size_t j = 0; j < 6; ++j) scale = std::fmax(scale, std::fabs(engine[q][j]));
        for (std::size_t j = 0; j < differenced; ++j) {
          const double column_scale = j < 6 ? scale : std::fabs(engine[q][j]);
          EXPECT_NEAR(fd[k][q][j], engine[q][j], 1e-6 * column_scale) << "observable " << q << " column " << j;
        }
      }
      // J P Jᵀ with the differenced J.
      ASSERT_TRUE(nominal.rows.sky_covariances[k].has_value());
      const Matrix6& cov = *nominal.rows.sky_covariances[k];
      for (int q = 0; q < 6; ++q)
        for (int r = 0; r < 6; ++r) {
          double want = 0.0;
          for (std::size_t a = 0; a < width; ++a)
            for (std::size_t b = 0; b < width; ++b) want += fd[k][q][a] * p[a * width + b] * fd[k][r][b];
          EXPECT_NEAR(cov[q * 6 + r], want, 1e-6 * std::sqrt(cov[q * 7] * cov[r * 7])) << q << ", " << r;
        }
    }
  }
}

// Each Hessian slice of a second-order run, against central differences of
// the sky Jacobian at the row's topocentric state.
TEST(EphemerisSensitivities, SecondOrderHessiansAreDifferencesOfTheJacobian) {
  const EphemerisResult r = run(table({"x"}, {near_earth()}), two_requests(), config(propagation::SecondOrder{}));
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r.chains.size(), 2u);
  for (const ObservableSensitivityChain& chain : r.chains) {
    SCOPED_TRACE(chain.obs_code);
    const std::size_t k = chain.obs_code == "568" ? 0 : 1;
    ASSERT_TRUE(chain.hessians[0].has_value());
    const Hessian& h = **chain.hessians[0];
    const auto& lt = r.rows.light_time_states[k]->elements;
    const ObserverRequest& o = *r.rows.observers[k];
    std::array<double, 6> topo{};
    for (int i = 0; i < 3; ++i) {
      topo[i] = lt[i] - o.position()[i];
      topo[i + 3] = lt[i + 3] - o.velocity()[i];
    }
    auto jacobian_at = [&](const std::array<double, 6>& x) {
      return coords::sky_jacobian(coords::CartesianCoordinates<double>{
          o.epoch(), x[0], x[1], x[2], x[3], x[4], x[5], coords::Frame::ICRF, coords::Origin::SolarSystemBarycenter});
    };
    const double position = std::hypot(topo[0], topo[1], topo[2]);
    const double velocity = std::hypot(topo[3], topo[4], topo[5]);
    for (int j = 0; j < 6; ++j) {
      const double step = 1e-5 * (j < 3 ? position : velocity);
      auto plus = topo, minus = topo;
      plus[j] += step;
      minus[j] -= step;
      const Matrix6 jp = jacobian_at(plus), jm = jacobian_at(minus);
      for (int q = 0; q < 6; ++q) {
        double scale = 0.0;
        for (int i = 0; i < 36; ++i) scale = std::fmax(scale, std::fabs(h[q * 36 + i]));
        for (int i = 0; i < 6; ++i) {
          EXPECT_NEAR(h[q * 36 + i * 6 + j], (jp[q * 6 + i] - jm[q * 6 + i]) / (2.0 * step), 1e-6 * scale)
              << "observable " << q << " (" << i << ", " << j << ")";
        }
      }
    }
  }
  // A first-order run carries none.
  const EphemerisResult first = run(table({"x"}, {near_earth()}), two_requests(), config());
  for (const auto& chain : first.chains) EXPECT_FALSE(chain.hessians[0].has_value());
}

// An orbit given in the ICRF and integrated in the ecliptic: rows, Jacobians
// (against the ICRF initial state) and covariances agree with an ICRF run to
// the integrations' own differences.
TEST(EphemerisSensitivities, AnEclipticIntegrationGivesTheIcrfRows) {
  const auto o = table({"x"}, {main_belt()});
  EphemerisConfig ecliptic = config();
  ecliptic.propagation.frame = coords::Frame::EclipticJ2000;
  const EphemerisResult a = run(o, two_requests(), config());
  const EphemerisResult b = run(o, two_requests(), ecliptic);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    for (int q = 0; q < 6; ++q)
      EXPECT_NEAR(a.rows.sky_states[k].elements[q], b.rows.sky_states[k].elements[q], 1e-11) << q;
    for (int i = 0; i < 36; ++i) {
      const Matrix6& ca = *a.rows.sky_covariances[k];
      EXPECT_NEAR(ca[i], (*b.rows.sky_covariances[k])[i], 1e-8 * std::sqrt(ca[(i / 6) * 7] * ca[(i % 6) * 7]));
      const Matrix6& sa = *a.rows.state_covariances[k];
      EXPECT_NEAR(sa[i], (*b.rows.state_covariances[k])[i], 1e-8 * std::sqrt(sa[(i / 6) * 7] * sa[(i % 6) * 7]));
    }
  }
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(a.chains[c].basis_frame, coords::Frame::ICRF);
    EXPECT_EQ(b.chains[c].basis_frame, coords::Frame::ICRF);
    const Matrix6& ja = *a.chains[c].jacobians[0];
    const Matrix6& jb = *b.chains[c].jacobians[0];
    for (int i = 0; i < 36; ++i) EXPECT_NEAR(ja[i], jb[i], 1e-8 * std::fabs(ja[(i / 6) * 6]) + 1e-12) << i;
  }
}

}  // namespace
}  // namespace korvanis::ephemerides
