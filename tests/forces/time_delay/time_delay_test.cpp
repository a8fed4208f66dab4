// The non-gravitational time delay: delayed positions against an independent
// mpmath propagation by classical anomalies, partials of every order against
// differences of the order below, and the failures that the Marsden term
// reports.
#include "forces/time_delay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "coords/twobody.h"

namespace korvanis::forces {
namespace {

using math::Jet1;
using math::Jet2;
using math::Jet3;
constexpr double kMuSun = 0.00029591220828411956;

struct BackpropReference {
  const char* name;
  Vec3<double> r, v;
  double tau;
  Vec3<double> expected;
};
#include "backprop_reference.inc"

double norm(const Vec3<double>& a) { return std::sqrt(math::jet_vec3_norm_squared(a)); }

// The inputs in scaled variables u: position + L u[0..2], velocity + V u[3..5],
// DT + T u[dt] (so tau - T u[dt]). L, V and T are the case's |r|, |v| and one
// day, so that partials of every kind are of one magnitude and one relative
// tolerance fits them all.
struct Scaled {
  const BackpropReference& ref;
  int dt_index;  // -1: DT fixed
  double l = norm(ref.r), v = norm(ref.v), t = 1.0;

  template <class S, std::size_t M>
  std::expected<Vec3<S>, KeplerError> run(const std::array<double, M>& u) const {
    const auto input = [&](double value, int index, double scale) {
      const double shifted = value + scale * (index >= 0 && index < static_cast<int>(M) ? u[index] : 0.0);
      if constexpr (std::is_same_v<S, double>) {
        return shifted;
      } else {
        S x(shifted);
        if (index >= 0 && index < S::width) x.grad(index) = scale;
        return x;
      }
    };
    Vec3<S> r, w;
    for (int k = 0; k < 3; ++k) {
      r[k] = input(ref.r[k], k, l);
      w[k] = input(ref.v[k], 3 + k, v);
    }
    return kepler_dt_backprop(r, w, input(ref.tau, dt_index, -t), kMuSun);
  }
};

// (4 D(h/2) - D(h))/3 of the central difference D(h) = (f(u + h e_j) - f(u - h e_j))/2h.
template <std::size_t M, class F>
auto richardson(F f, int j, double h) {
  const auto central = [&](double step) {
    std::array<double, M> plus{}, minus{};
    plus[j] = step;
    minus[j] = -step;
    return std::pair{f(plus), f(minus)};
  };
  return std::pair{central(h), central(h / 2)};
}

TEST(KeplerDtBackprop, MatchesAnIndependentKeplerPropagation) {
  for (const auto& ref : kBackpropReferences) {
    SCOPED_TRACE(ref.name);
    const auto out = kepler_dt_backprop(ref.r, ref.v, ref.tau, kMuSun);
    ASSERT_TRUE(out.has_value()) << math::debug(out.error());
    for (int k = 0; k < 3; ++k) EXPECT_NEAR((*out)[k], ref.expected[k], 1e-13 * norm(ref.expected)) << k;
    // The Marsden term's entry, with DT fixed at -tau, returns the same position.
    const auto delayed = delayed_heliocentric_position(ref.r, ref.v, -ref.tau, kMuSun);
    ASSERT_TRUE(delayed.has_value()) << delayed.error();
    EXPECT_EQ(*delayed, *out);
  }
}

template <class J>
class JetValues : public ::testing::Test {};
using AllInstances = ::testing::Types<Jet1<6>, Jet1<7>, Jet1<9>, Jet1<10>, Jet1<11>, Jet1<12>, Jet1<13>, Jet1<14>,
                                      Jet1<15>, Jet1<16>, Jet1<17>, Jet2<6>, Jet2<9>, Jet3<6>, Jet3<9>>;
TYPED_TEST_SUITE(JetValues, AllInstances);

TYPED_TEST(JetValues, EqualTheDoubleRunBitForBit) {
  using J = TypeParam;
  for (const auto& ref : kBackpropReferences) {
    SCOPED_TRACE(ref.name);
    const Scaled s{ref, J::width > 6 ? 6 : -1};
    const auto plain = s.run<double>(std::array<double, 0>{});
    const auto jet = s.run<J>(std::array<double, 0>{});
    ASSERT_TRUE(plain.has_value() && jet.has_value());
    for (int k = 0; k < 3; ++k) EXPECT_EQ(jet->at(k).value(), plain->at(k)) << k;
  }
}

TEST(KeplerDtBackprop, FirstPartialsInStateAndDtMatchCentralDifferences) {
  for (const auto& ref : kBackpropReferences) {
    SCOPED_TRACE(ref.name);
    const Scaled s{ref, 6};
    const auto jet = s.run<Jet1<7>>(std::array<double, 0>{});
    ASSERT_TRUE(jet.has_value());
    const auto f = [&](const std::array<double, 7>& u) { return *s.run<double>(u); };
    for (int k = 0; k < 3; ++k) {
      double scale = 0.0;
      for (int j = 0; j < 7; ++j) scale = std::max(scale, std::fabs(jet->at(k).grad(j)));
      for (int j = 0; j < 7; ++j) {
        const auto [d1, d2] = richardson<7>(f, j, 1e-5);
        const double fd1 = (d1.first[k] - d1.second[k]) / 2e-5;
        const double fd2 = (d2.first[k] - d2.second[k]) / 1e-5;
        EXPECT_NEAR(jet->at(k).grad(j), (4.0 * fd2 - fd1) / 3.0, 1e-8 * scale) << "component " << k << ", d/du" << j;
      }
    }
  }
}

// Each partial of order m + 1 of the jet J against central differences of the
// order-m partials of the jet L (one order lower), in the 9 scaled variables
// (state, DT in column 6, two idle columns).
template <class J, class L>
void expect_next_order_matches_differences(const BackpropReference& ref) {
  const Scaled s{ref, 6};
  const auto jet = s.run<J>(std::array<double, 0>{});
  ASSERT_TRUE(jet.has_value());
  const auto f = [&](const std::array<double, 9>& u) { return *s.run<L>(u); };
  const double h = 1e-4;
  for (int k = 0; k < 3; ++k) {
    // The lower-order partial sliced by its indices: (i) for L first order, (i, m) for second.
    const auto lower = [](const L& x, int i, int m) {
      if constexpr (L::order == 1) {
        return x.grad(i);
      } else {
        return x.hess(i, m);
      }
    };
    const auto upper = [](const J& x, int i, int m, int j) {
      if constexpr (J::order == 2) {
        return x.hess(i, j);
      } else {
        return x.third(i, m, j);
      }
    };
    const int m_count = L::order == 1 ? 1 : 9;
    double scale = 0.0;
    for (int i = 0; i < 9; ++i)
      for (int m = 0; m < m_count; ++m)
        for (int j = 0; j < 9; ++j) scale = std::max(scale, std::fabs(upper(jet->at(k), i, m, j)));
    ASSERT_GT(scale, 0.0);
    for (int j = 0; j < 9; ++j) {
      const auto [d1, d2] = richardson<9>(f, j, h);
      for (int i = 0; i < 9; ++i)
        for (int m = 0; m < m_count; ++m) {
          const double fd1 = (lower(d1.first[k], i, m) - lower(d1.second[k], i, m)) / (2.0 * h);
          const double fd2 = (lower(d2.first[k], i, m) - lower(d2.second[k], i, m)) / h;
          EXPECT_NEAR(upper(jet->at(k), i, m, j), (4.0 * fd2 - fd1) / 3.0, 1e-5 * scale)
              << "component " << k << ", indices " << i << " " << m << " " << j;
        }
    }
  }
}

TEST(KeplerDtBackprop, SecondPartialsMatchDifferencesOfFirstOrderJets) {
  for (const auto& ref : kBackpropReferences) {
    SCOPED_TRACE(ref.name);
    expect_next_order_matches_differences<Jet2<9>, Jet1<9>>(ref);
  }
}

TEST(KeplerDtBackprop, ThirdPartialsMatchDifferencesOfSecondOrderJets) {
  for (const auto& ref : kBackpropReferences) {
    SCOPED_TRACE(ref.name);
    expect_next_order_matches_differences<Jet3<9>, Jet2<9>>(ref);
  }
}

TEST(KeplerDtBackprop, ZeroSolvedDtReturnsThePositionWithMinusTheVelocityInItsColumn) {
  const auto& ref = kBackpropReferences[3];
  Vec3<Jet1<7>> r, v;
  for (int k = 0; k < 3; ++k) {
    r[k] = Jet1<7>::variable(ref.r[k], k);
    v[k] = Jet1<7>::variable(ref.v[k], 3 + k);
  }
  const auto out = kepler_dt_backprop(r, v, -Jet1<7>::variable(0.0, 6), kMuSun);
  ASSERT_TRUE(out.has_value());
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(out->at(k).value(), ref.r[k]);
    EXPECT_EQ(out->at(k).grad(6), -ref.v[k]);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(out->at(k).grad(j), j == k ? 1.0 : 0.0);
  }
}

TEST(KeplerDtBackprop, DtColumnIsMinusTheVelocityAtTheDelayedEpochAndAbsentWhenDtIsFixed) {
  for (const auto& ref : kBackpropReferences) {
    SCOPED_TRACE(ref.name);
    const auto solved = Scaled{ref, 6}.run<Jet1<7>>(std::array<double, 0>{});
    const auto fixed = Scaled{ref, -1}.run<Jet1<7>>(std::array<double, 0>{});
    ASSERT_TRUE(solved.has_value() && fixed.has_value());
    const coords::CartesianCoordinates<double> start{
        time::Epoch::tdb(60000.0), ref.r[0],           ref.r[1], ref.r[2], ref.v[0], ref.v[1], ref.v[2],
        coords::Frame::ICRF,       coords::Origin::Sun};
    const auto moved = coords::propagate_two_body(start, ref.tau, kMuSun);
    ASSERT_TRUE(moved.has_value());
    const Vec3<double> velocity{moved->vx, moved->vy, moved->vz};
    for (int k = 0; k < 3; ++k) {
      // The column of the scaled DT variable: -1 day times the velocity.
      EXPECT_NEAR(solved->at(k).grad(6), -velocity[k], 1e-12 * norm(velocity));
      EXPECT_EQ(fixed->at(k).grad(6), 0.0);
      for (int j = 0; j < 6; ++j) EXPECT_EQ(fixed->at(k).grad(j), solved->at(k).grad(j));
    }
  }
}

TEST(KeplerDtBackprop, FullPeriodOfACircularOrbitReturnsThePosition) {
  const double r0 = 1.7;
  const double speed = std::sqrt(kMuSun / r0);
  const double period = 2.0 * std::numbers::pi * std::sqrt(r0 * r0 * r0 / kMuSun);
  const Vec3<double> r{r0 * 0.6, r0 * 0.8, 0.0};
  const Vec3<double> v{-speed * 0.8 * 0.9, speed * 0.6 * 0.9, speed * std::sqrt(1.0 - 0.81)};
  const auto out = kepler_dt_backprop(r, v, -period, kMuSun);
  ASSERT_TRUE(out.has_value());
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((*out)[k], r[k], 1e-12 * r0) << k;
}

TEST(KeplerDtBackprop, FailuresAreErrorsForASolvedAndForAFixedDt) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Failure {
    const char* name;
    Vec3<double> r, v;
    double dt;
    KeplerError::Kind kind;
    std::string text;
  };
  const Failure failures[] = {
      // 1e-30 AU from the Sun at 1 AU/day: the solver settles, but the phase of a
      // 100-day step on so small an orbit is beyond any double.
      {"outside the two-body domain",
       {1e-30, 0.0, 0.0},
       {0.0, 1.0, 0.0},
       100.0,
       KeplerError::Kind::LagrangeInvariantViolated,
       ""},
      // An infinite delay: Newton and the bracket search run away (1 + 1 + 256 evaluations).
      {"infinite delay",
       {1.0, 0.0, 0.0},
       {0.0, 0.01, 0.0},
       kInf,
       KeplerError::Kind::NonConvergence,
       "kepler-dt-backprop-nonconvergence[dt_days=inf;iterations=258;residual=NaN]: Kepler back-propagation to t-DT "
       "failed while DT is a solved-for parameter (dt = inf d; 258 iterations, residual NaN) \u2014 cannot silently "
       "fall back to unshifted g(r) mid-fit"},
      // At the Sun the solver accepts the zero step, but every coefficient is NaN:
      // a failure, never a NaN position.
      {"at the centre", {0.0, 0.0, 0.0}, {0.0, 0.01, 0.0}, 0.0, KeplerError::Kind::LagrangeInvariantViolated, ""},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const auto plain = kepler_dt_backprop(c.r, c.v, -c.dt, kMuSun);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().kind, c.kind) << math::debug(plain.error());
    const std::string expected =
        format_kepler_dt_backprop_nonconvergence(c.dt, plain.error().residual, plain.error().iterations);
    if (!c.text.empty()) {
      EXPECT_EQ(expected, c.text);
    }

    Vec3<Jet1<7>> r, v;
    for (int k = 0; k < 3; ++k) {
      r[k] = Jet1<7>::variable(c.r[k], k);
      v[k] = Jet1<7>::variable(c.v[k], 3 + k);
    }
    const auto solved = delayed_heliocentric_position(r, v, Jet1<7>::variable(c.dt, 6), kMuSun);
    const auto fixed = delayed_heliocentric_position(r, v, Jet1<7>(c.dt), kMuSun);
    const auto fixed_plain = delayed_heliocentric_position(c.r, c.v, c.dt, kMuSun);
    ASSERT_FALSE(solved.has_value());
    ASSERT_FALSE(fixed.has_value());
    ASSERT_FALSE(fixed_plain.has_value());
    EXPECT_EQ(solved.error(), expected);
    EXPECT_EQ(fixed.error(), expected);
    EXPECT_EQ(fixed_plain.error(), expected);
  }
}

TEST(KeplerDtBackprop, NonConvergenceTextCarriesDtIterationsAndResidual) {
  EXPECT_EQ(format_kepler_dt_backprop_nonconvergence(12.5, 1e-7, 1000),
            "kepler-dt-backprop-nonconvergence[dt_days=12.5;iterations=1000;residual=0.0000001]: Kepler "
            "back-propagation to t-DT failed while DT is a solved-for parameter (dt = 12.5 d; 1000 iterations, "
            "residual 0.0000001) \u2014 cannot silently fall back to unshifted g(r) mid-fit");
}

}  // namespace
}  // namespace korvanis::forces
