// Newtonian point masses and the post-Newtonian correction of the Sun's field
// against an independent extended-precision NumPy evaluation of the textbook
// equations (tools/gen_point_mass_reference.py), closed forms, central
// differences and differences of first-order jets.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <vector>

#include "force_testing.h"
#include "forces/point_mass.h"
#include "forces/point_mass_impl.h"

namespace korvanis::forces {
namespace {

using namespace testing;

// The rows come from the included file as aggregate initialisers, so the field order here has to
// agree with the order written there. newtonian[k] belongs to bodies[k]; correction is one vector
// for the whole list.
struct ReferenceCase {
  const char* name;
  std::vector<PointMass> bodies;
  Vec3<double> r, v;
  std::vector<Vec3<double>> newtonian;  // per body, on r
  Vec3<double> correction;
};

// The table is built once, on the first call, and lives until the program ends, so references into
// it, such as those reference() returns, stay valid.
const std::vector<ReferenceCase>& reference_cases() {
  static const std::vector<ReferenceCase> cases = {
#include "point_mass_reference.inc"
  };
  return cases;
}

// Finds a case by its exact name. A name that is not in the table throws, which fails the calling
// test at once instead of letting it run on no data.
const ReferenceCase& reference(const std::string& name) {
  for (const auto& c : reference_cases())
    if (name == c.name) return c;
  throw std::runtime_error("no reference case " + name);
}

// Used as point minus body. jet_central_acceleration returns -GM d/|d|³, so d has to lead from the
// body to the point for the result to attract; swapped arguments would flip the sign.
Vec3<double> minus(const Vec3<double>& a, const Vec3<double>& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

TEST(PointMass, NewtonianTermsMatchIndependentReference) {
  for (const auto& c : reference_cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t k = 0; k < c.bodies.size(); ++k) {
      // Bodies are compared one at a time and not as a sum, so an error in a small body cannot
      // hide below the Sun's much larger term.
      const Vec3<double> a = jet_central_acceleration(minus(c.r, c.bodies[k].position), c.bodies[k].gm);
      EXPECT_LT(relative_error(a, c.newtonian[k]), 1e-15) << "body " << k;
    }
  }
}

TEST(PointMass, RelativisticCorrectionMatchesIndependentReference) {
  for (const auto& c : reference_cases()) {
    SCOPED_TRACE(c.name);
    const Vec3<double> a = point_mass_relativistic_acceleration(c.r, c.v, std::span<const PointMass>(c.bodies));
    EXPECT_LT(relative_error(a, c.correction), 2e-15);
    // The same evaluation on jets built from plain constants, with no input seeded. It checks that
    // the jet path reaches the reference by itself, within the same bound as the double path.
    const Vec3<Jet1<16>> j = point_mass_relativistic_acceleration(
        Vec3<Jet1<16>>{Jet1<16>(c.r[0]), Jet1<16>(c.r[1]), Jet1<16>(c.r[2])},
        Vec3<Jet1<16>>{Jet1<16>(c.v[0]), Jet1<16>(c.v[1]), Jet1<16>(c.v[2])}, std::span<const PointMass>(c.bodies));
    EXPECT_LT(relative_error({j[0].value(), j[1].value(), j[2].value()}, c.correction), 2e-15);
  }
}

// S = Σ μ_k/|R − r_k| on doubles and its gradient −Σ μ_k d_k/|d_k|³, against
// the closed forms summed here, for lists of every parity (the sum runs two
// bodies at a time and takes an odd one alone).
TEST(PointMass, InverseDistanceSumAndItsGradientOfEveryListLength) {
  // Six bodies give lengths 1 to 6, so both the paired path and the odd remainder run: n = 1 is a
  // lone body, n = 3 a pair plus one, n = 6 three pairs. The GMs span many orders of magnitude, as
  // they would with a Sun and its planets.
  const std::vector<PointMass> all = {
      {2.9591220828411956e-4, {0.01, -0.02, 0.005}, {}}, {1e-7, {0.7, -0.3, 0.2}, {}},
      {9e-10, {1.1, 0.4, -0.35}, {}},                    {2.8e-7, {-5.2, 0.3, 0.12}, {}},
      {4e-11, {0.9, 0.45, 0.6}, {}},                     {8.5e-8, {2.0, -9.1, -0.4}, {}},
  };
  const Vec3<double> r{0.95, 0.38, 0.41};
  for (std::size_t n = 1; n <= all.size(); ++n) {
    // A view of the first n bodies without a copy; the vector must not be resized while it is in
    // use.
    const std::span<const PointMass> list(all.data(), n);
    double sum = 0.0;
    Vec3<double> gradient{0.0, 0.0, 0.0};
    for (const PointMass& b : list) {
      const Vec3<double> d{r[0] - b.position[0], r[1] - b.position[1], r[2] - b.position[2]};
      const double dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      sum += b.gm / dist;
      for (int i = 0; i < 3; ++i) gradient[i] -= b.gm * d[i] / (dist * dist * dist);
    }
    // The distance to the first body is handed to the call ready-made. This is why the loop starts
    // at n = 1: an empty list has no first body to measure from.
    const Vec3<double> d0{r[0] - all[0].position[0], r[1] - all[0].position[1], r[2] - all[0].position[2]};
    const double rho = std::sqrt(d0[0] * d0[0] + d0[1] * d0[1] + d0[2] * d0[2]);
    Vec3<double> got{};
    EXPECT_NEAR(detail::inverse_distance_sum(r, rho, list, &got), sum, 1e-15 * sum) << n;
    // The gradient's error is measured against the length of the whole vector, since a single
    // component can be small through cancellation and would make a per-component relative bound
    // meaningless.
    const double scale = std::sqrt(gradient[0] * gradient[0] + gradient[1] * gradient[1] + gradient[2] * gradient[2]);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], gradient[i], 1e-14 * scale) << n << " " << i;
  }
}

TEST(PointMass, EmptyListGivesExactZero) {
  const std::span<const PointMass> none;
  const Vec3<double> a = point_mass_relativistic_acceleration(Vec3<double>{1.2, -0.3, 0.1}, {0.01, 0.0, 0.002}, none);
  // Bits are compared because == would also accept -0.0.
  for (double x : a) EXPECT_TRUE(same_bits(x, 0.0));
  for_each_jet_scalar([&](auto j) {
    using J = decltype(j);
    // The partials of the inputs are seeded with nonzero columns, so a derivative leaking through
    // the empty sum would show in the coefficients.
    Inputs<6> in{{1.2, -0.3, 0.1, 0.01, 0.0, 0.002}, mixing_columns<6>(J::width, {1, 1, 1, 1, 1, 1}, 0.4)};
    const auto x = in.jets<J>(in.at());
    const Vec3<J> r = point_mass_relativistic_acceleration(Vec3<J>{x[0], x[1], x[2]}, Vec3<J>{x[3], x[4], x[5]}, none);
    for (const J& c : r)
      for (double coef : c.coef) EXPECT_TRUE(same_bits(coef, 0.0)) << "width " << J::width;
  });
}

// The Sun at rest at the origin and a body on a circular orbit of radius ρ at
// speed u = √(μ/ρ): the correction is radial, (μ/ρ²)·ε·(4μ/ρ − u²), outward.
TEST(PointMass, CircularOrbitCorrectionIsRadialAndOutward) {
  const double mu = 2.9591220828559115e-04;
  for (double rho : {0.3, 1.0, 2.7}) {
    // The longitude changes with the radius, 0.21, 0.7 and 1.89 rad, so the directions differ
    // between rounds. The velocity is at right angles to the position, which removes the terms in
    // r·v.
    const double lon = 0.7 * rho, u = std::sqrt(mu / rho);
    const Vec3<double> r{rho * std::cos(lon), rho * std::sin(lon), 0.0};
    const Vec3<double> v{-u * std::sin(lon), u * std::cos(lon), 0.0};
    const std::vector<PointMass> sun{{mu, {0, 0, 0}, {0, 0, 0}}};
    const Vec3<double> a = point_mass_relativistic_acceleration(r, v, std::span<const PointMass>(sun));
    // With u² = μ/ρ the bracket is 3μ/ρ, about 8.88e-4 at ρ = 1. It is positive, hence an outward
    // correction against the Sun's pull.
    const double magnitude = mu / (rho * rho) * kInvC2 * (4 * mu / rho - u * u);
    EXPECT_GT(magnitude, 0.0);
    const Vec3<double> expected{magnitude * std::cos(lon), magnitude * std::sin(lon), 0.0};
    EXPECT_LT(relative_error(a, expected), 1e-14) << "radius " << rho;
  }
}

// |d| = 1 and GM = 1 give −d; the partials with respect to d are
// −(I − 3 d̂d̂ᵀ)/|d|³ on every jet order.
TEST(PointMass, CentralAccelerationClosedForms) {
  for (const Vec3<double>& d : {Vec3<double>{1, 0, 0}, Vec3<double>{0, -1, 0}, Vec3<double>{0.6, 0.0, -0.8}}) {
    const Vec3<double> a = jet_central_acceleration(d, 1.0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], -d[i], 1e-16);
  }
  const Vec3<double> d{0.3, -1.1, 0.45};
  const double gm = 0.7, n = std::hypot(d[0], d[1], d[2]);
  // The argument serves for its type alone: the lambda is instantiated for one jet type per call,
  // and the probe's value is never read.
  const auto check = [&](auto probe) {
    using J = decltype(probe);
    const Vec3<J> x{J::variable(d[0], 0), J::variable(d[1], 1), J::variable(d[2], 2)};
    const Vec3<J> a = jet_central_acceleration(x, gm);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(a[i].value(), -gm * d[i] / (n * n * n), 1e-15);
      for (int j = 0; j < J::width; ++j) {
        // Partials beyond the three seeded variables must vanish, hence the 0.0 for j of 3 and
        // more. For i = j = 0, n² = 1.5025, the bracket is 1 - 0.27/1.5025 = 0.8203 and the
        // partial about -0.3118.
        const double want = j < 3 ? -gm * ((i == j ? 1.0 : 0.0) - 3 * d[i] * d[j] / (n * n)) / (n * n * n) : 0.0;
        EXPECT_NEAR(a[i].grad(j), want, 1e-15) << J::order << "/" << J::width << " " << i << "," << j;
      }
    }
  };
  check(Jet1<6>());
  check(Jet1<16>());
  check(Jet2<6>());
  check(Jet3<9>());
}

// Zero displacement is not guarded: the division by |d|³ yields a non-finite value, on doubles and
// on jets alike. A caller that needs a finite result has to keep off the body's own position.
TEST(PointMass, CentralAccelerationAtZeroIsNotFinite) {
  const Vec3<double> a = jet_central_acceleration(Vec3<double>{0, 0, 0}, 1.0);
  for (double x : a) EXPECT_FALSE(std::isfinite(x));
  const Vec3<Jet1<6>> j = jet_central_acceleration(Vec3<Jet1<6>>{Jet1<6>::variable(0, 0), Jet1<6>::variable(0, 1),
                                                                 Jet1<6>::variable(0, 2)},
                                                   1.0);
  for (const auto& x : j) EXPECT_FALSE(std::isfinite(x.value()));
}

// The sum adds each term's value in call order exactly as the single terms do,
// one at a time or as a run, and its partials, folded in by finish(), are those
// of the single terms.
TEST(PointMass, NewtonianSumEqualsSumOfSingleTerms) {
  const auto& c = reference("standard set, near the earth");
  const auto run = [&](auto probe) {
    using S = decltype(probe);
    Inputs<3> in{c.r, mixing_columns<3>(width_of<S>(), {1e-2, 1e-2, 1e-2}, 0.9)};
    const auto x = seeded<S>(in);
    const Vec3<S> r{x[0], x[1], x[2]};
    Vec3<S> one_by_one{S(0.0), S(0.0), S(0.0)}, as_runs = one_by_one, single = one_by_one;
    // Two accumulators on the same point: sum is fed one body at a time, runs is fed spans. Both
    // must agree with single, which adds complete terms in the same order.
    NewtonianSum<S> sum(r), runs(r);
    std::vector<PointTerm> terms;
    for (std::size_t k = 0; k < c.bodies.size(); ++k) {
      sum.add(one_by_one, c.bodies[k].position, c.bodies[k].gm);
      terms.push_back({c.bodies[k].position, c.bodies[k].gm});
      const Vec3<double>& p = c.bodies[k].position;
      const Vec3<S> t = jet_central_acceleration(Vec3<S>{r[0] - p[0], r[1] - p[1], r[2] - p[2]}, c.bodies[k].gm);
      single = {single[0] + t[0], single[1] + t[1], single[2] + t[2]};
      // Five bodies are in at this point, and more follow. The later partials must still arrive,
      // and the first five must not be folded in twice.
      if (k == 4) sum.finish(one_by_one);  // a finish midway folds only what was added
    }
    sum.finish(one_by_one);
    // The repeated call has nothing pending and must leave the result as it is.
    sum.finish(one_by_one);
    // Runs of odd and even length.
    const std::span<const PointTerm> all(terms);
    // Runs of 5, then 10, then whatever is left. The case therefore needs at least 15 bodies,
    // because a subspan beginning past the end is undefined.
    runs.add(as_runs, all.first(5));
    runs.add(as_runs, all.subspan(5, 10));
    runs.add(as_runs, all.subspan(15));
    runs.finish(as_runs);
    for (const Vec3<S>* got : {&one_by_one, &as_runs}) {
      for (int i = 0; i < 3; ++i) {
        // Values must agree to the bit. First-order partials may differ by rounding, since
        // finish() folds them in separately, and are measured against the largest partial of the
        // same component. From order 2 up the coefficients must again be identical bits.
        EXPECT_TRUE(same_bits(math::value_of((*got)[i]), math::value_of(single[i])));
        if constexpr (!std::is_same_v<S, double>) {
          double scale = 0;
          for (int j = 0; j < S::width; ++j) scale = std::max(scale, std::fabs(single[i].grad(j)));
          for (int j = 0; j < S::width; ++j) EXPECT_NEAR((*got)[i].grad(j), single[i].grad(j), 1e-14 * scale);
          if constexpr (S::order >= 2) {
            for (int k = 0; k < S::size; ++k) EXPECT_TRUE(same_bits((*got)[i].coef[k], single[i].coef[k]));
          }
        }
      }
    }
  };
  // On a plain double the checks of partials are compiled out, so this call compares values only.
  run(0.0);
  for_each_jet_scalar(run);
}

// The six inputs are position, then velocity. Velocity columns are ten times smaller than position
// columns. Width sets the number of jet columns and leaves the base point alone, so the tests can
// compare results across widths.
Inputs<6> relativistic_inputs(const ReferenceCase& c, int width) {
  return {{c.r[0], c.r[1], c.r[2], c.v[0], c.v[1], c.v[2]},
          mixing_columns<6>(width, {1e-3, 1e-3, 1e-3, 1e-4, 1e-4, 1e-4}, 0.2)};
}

// Evaluates the correction from a flat array, x[0..2] as position and x[3..5] as velocity, on
// doubles and jets alike. The bodies stay plain doubles, so the partials are with respect to the
// moving point's state and not to the bodies.
template <class S>
Vec3<S> relativistic(const std::array<S, 6>& x, const ReferenceCase& c) {
  return point_mass_relativistic_acceleration(Vec3<S>{x[0], x[1], x[2]}, Vec3<S>{x[3], x[4], x[5]},
                                              std::span<const PointMass>(c.bodies));
}

TEST(PointMass, RelativisticPartialsMatchCentralDifferences) {
  for (const char* name : {"sun alone", "standard set, near the earth", "standard set, near the sun"}) {
    SCOPED_TRACE(name);
    const auto& c = reference(name);
    const auto check = [&](auto probe) {
      using J = decltype(probe);
      // The first lambda supplies plain double values to be differenced, the second the partials
      // carried by the jets. Both go through relativistic(), so they evaluate the same expression.
      expect_gradients_match_differences<6, J>(
          relativistic_inputs(c, J::width), [&](const std::array<double, 6>& x) { return relativistic(x, c); },
          [&](const std::array<J, 6>& x) { return relativistic(x, c); }, 1e-2, 1e-10);
    };
    check(Jet1<6>());
    check(Jet1<7>());
    check(Jet1<16>());
  }
}

// Higher partials are checked against differences of first-order jets, whose own partials the test
// above compares with differences of values. Differencing plain values two or three times would
// lose far more digits.
TEST(PointMass, RelativisticHigherPartialsMatchFirstOrderDifferences) {
  const auto& c = reference("standard set, near the sun");
  const auto check = [&](auto probe, auto first) {
    using J = decltype(probe);
    using J1 = decltype(first);
    expect_higher_partials_match_first_order<6, J, J1>(
        relativistic_inputs(c, J::width), [&](const std::array<J, 6>& x) { return relativistic(x, c); },
        [&](const std::array<J1, 6>& x) { return relativistic(x, c); }, 1e-2, 1e-7);
  };
  check(Jet2<1>(), Jet1<6>());
  check(Jet2<6>(), Jet1<6>());
  check(Jet2<9>(), Jet1<9>());
  check(Jet3<6>(), Jet1<6>());
  check(Jet3<9>(), Jet1<9>());
}

TEST(PointMass, JetValuesEqualDoubleResultBitForBit) {
  for (const auto& c : reference_cases()) {
    SCOPED_TRACE(c.name);
    // Width 0 asks for no columns, because a double evaluation needs just the base point. That
    // point must equal the one used with each jet width below, or a comparison of bits would mean
    // nothing.
    const Inputs<6> base = relativistic_inputs(c, 0);
    const Vec3<double> want = relativistic(base.at(), c);
    const Vec3<double> central = jet_central_acceleration(minus(c.r, c.bodies[0].position), c.bodies[0].gm);
    for_each_jet_scalar([&](auto probe) {
      using J = decltype(probe);
      const Inputs<6> in = relativistic_inputs(c, J::width);
      const auto x = in.jets<J>(in.at());
      expect_values_identical(relativistic(x, c), want, "relativistic");
      const Vec3<double>& p = c.bodies[0].position;
      expect_values_identical(jet_central_acceleration(Vec3<J>{x[0] - p[0], x[1] - p[1], x[2] - p[2]}, c.bodies[0].gm),
                              central, "central");
    });
  }
}

}  // namespace
}  // namespace korvanis::forces
