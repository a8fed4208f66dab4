// Storage order, construction, index faults, coefficient-wise arithmetic and the
// documented edge cases of the jets; the vectorised kernels against the scalar
// rules slot by slot.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "jet_testing.h"
#include "math/jet.h"
#include "text/fault.h"

namespace korvanis::math::testing {
namespace {

// A jet holds the value, N first partials, N(N+1)/2 second and N(N+1)(N+2)/6 third partials, up to
// its order. For N = 6 that is 1 + 6 + 21 + 56 = 84; for N = 9 it is 1 + 9 + 45 + 165 = 220.
static_assert(Jet1<6>::size == 7 && Jet1<17>::size == 18);
static_assert(Jet2<1>::size == 3 && Jet2<6>::size == 28 && Jet2<9>::size == 55);
static_assert(Jet3<6>::size == 84 && Jet3<9>::size == 220);
// The coefficients are the whole object, with no padding or extra fields.
static_assert(sizeof(Jet3<9>) == 220 * sizeof(double));
static_assert(std::is_trivially_copyable_v<Jet3<9>>);
static_assert(!jet_width_in_use<1, 8>);

TEST(JetLayout, PackedSlotsFollowTheLowerTriangleRowByRow) {
  // (0,0), (1,0), (1,1), (2,0), (2,1), (2,2), ...
  EXPECT_EQ(packed2_index(0, 0), 0);
  EXPECT_EQ(packed2_index(1, 0), 1);
  EXPECT_EQ(packed2_index(1, 1), 2);
  EXPECT_EQ(packed2_index(2, 0), 3);
  // Row i starts at i(i+1)/2, so (5, 5) is at 15 + 5 = 20.
  EXPECT_EQ(packed2_index(5, 5), 20);
  // (0,0,0), (1,0,0), (1,1,0), (1,1,1), (2,0,0), (2,1,0), (2,1,1), (2,2,0), (2,2,1), (2,2,2), (3,0,0)
  const std::array<std::array<int, 3>, 11> order = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {2, 0, 0}, {2, 1, 0},
                                                     {2, 1, 1}, {2, 2, 0}, {2, 2, 1}, {2, 2, 2}, {3, 0, 0}}};
  // The slot is i(i+1)(i+2)/6 + j(j+1)/2 + k for i ≥ j ≥ k. For (2, 1, 1) that is 4 + 1 + 1 = 6.
  for (int s = 0; s < 11; ++s) EXPECT_EQ(packed3_index(order[s][0], order[s][1], order[s][2]), s);
  // 120 + 36 + 8 = 164.
  EXPECT_EQ(packed3_index(8, 8, 8), 164);  // the last of 165 third partials
}

// x_i·x_j·x_k has one non-zero third partial, the multiplicity of the index
// set (6 for i = j = k, 2 for one repeated index, 1 otherwise), stored at the
// packed slot of the sorted triple and read through every permutation.
TEST(JetLayout, EachTripleProductLandsInItsPackedSlot) {
  using J = Jet3<6>;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j <= i; ++j)
      for (int k = 0; k <= j; ++k) {
        // With all variables at 0, the value and the lower partials of the product vanish, which
        // leaves one slot to look for.
        const J w = J::variable(0.0, i) * J::variable(0.0, j) * J::variable(0.0, k);
        // The loops keep i ≥ j ≥ k, so i == k already means that all three are equal.
        const double mult = i == k ? 6.0 : (i == j || j == k ? 2.0 : 1.0);
        const int slot = J::third_offset + packed3_index(i, j, k);
        // Checks the whole array, so a term written to a wrong slot is caught as well as a missing
        // one.
        for (int c = 0; c < J::size; ++c) EXPECT_EQ(w.coef[c], c == slot ? mult : 0.0) << i << j << k << " @" << c;
        for (auto [a, b, d] : {std::array{i, j, k}, std::array{i, k, j}, std::array{j, i, k}, std::array{j, k, i},
                               std::array{k, i, j}, std::array{k, j, i}})
          EXPECT_EQ(w.third(a, b, d), mult);
      }
  // Second partials: x_i·x_j at slot i(i+1)/2 + j, read in either order.
  using K = Jet2<9>;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j <= i; ++j) {
      const K w = K::variable(0.0, i) * K::variable(0.0, j);
      const int slot = K::hess_offset + packed2_index(i, j);
      for (int c = 0; c < K::size; ++c) EXPECT_EQ(w.coef[c], c == slot ? (i == j ? 2.0 : 1.0) : 0.0);
      EXPECT_EQ(w.hess(j, i), w.hess(i, j));
    }
}

TEST(JetLayout, ConstantsAndVariables) {
  const auto c = Jet3<9>::constant(2.5);
  EXPECT_EQ(c.value(), 2.5);
  for (int k = 1; k < Jet3<9>::size; ++k) EXPECT_EQ(c.coef[k], 0.0);
  const auto v = Jet2<6>::variable(-1.5, 4);
  EXPECT_EQ(v.value(), -1.5);
  // Variable 4 has its unit partial in slot 5, since slot 0 is the value.
  for (int k = 1; k < Jet2<6>::size; ++k) EXPECT_EQ(v.coef[k], k == 5 ? 1.0 : 0.0);
  const Jet1<3> g(0.5, {1.0, 2.0, 3.0});
  EXPECT_EQ(g.value(), 0.5);
  EXPECT_EQ(g.grad(2), 3.0);
  EXPECT_EQ(value_of(g), 0.5);
  // On a plain double value_of returns the number itself, so generic code can call it on either
  // kind.
  EXPECT_EQ(value_of(0.25), 0.25);
}

template <class F>
void expect_fault(F f, const std::string& text) {
  try {
    f();
    // Reached only if f returns normally. An exception of another type is not caught here and
    // fails the test by itself.
    ADD_FAILURE() << "no fault, expected: " << text;
  } catch (const InternalFault& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(JetLayout, IndexOutsideTheWidthIsAnInternalFault) {
  expect_fault([] { (void)Jet1<6>::variable(1.0, 6); }, "Jet1<6>: variable index 6 out of range for 6 variables");
  expect_fault([] { (void)Jet3<9>::variable(1.0, -1); }, "Jet3<9>: variable index -1 out of range for 9 variables");
  const Jet3<6> x = Jet3<6>::variable(1.0, 0);
  expect_fault([&] { (void)x.grad(6); }, "Jet3<6>: partial index (6) out of range for 6 variables");
  // One bad index is enough for the fault, and the text quotes all the indices as given.
  expect_fault([&] { (void)x.hess(0, 6); }, "Jet3<6>: partial index (0, 6) out of range for 6 variables");
  expect_fault([&] { (void)x.third(2, 7, 1); }, "Jet3<6>: partial index (2, 7, 1) out of range for 6 variables");
  Jet2<1> y;
  // The writable accessor checks its indices too. With a single variable, index 1 is already
  // outside.
  expect_fault([&] { y.hess(1, 0) = 1.0; }, "Jet2<1>: partial index (1, 0) out of range for 1 variables");
}

TEST(JetArithmetic, RealOperandsActOnTheValueOrOnEveryCoefficient) {
  using J = Jet3<6>;
  const auto x = variables_at_origin<J>();
  const J u = inner<J, 6>(x, 0.7, 0.0);
  const J plus = u + 2.0, minus = u - 2.0, rminus = 2.0 - u, times = u * 3.0, over = u / 4.0;
  const J lplus = 2.0 + u, ltimes = 3.0 * u, neg = -u, scaled = u.scale(3.0);
  for (int k = 0; k < J::size; ++k) {
    // Adding or subtracting a real touches slot 0 alone, while a real factor scales every slot. In
    // 2 − u the partials change sign as well.
    const double a = u.coef[k];
    EXPECT_EQ(plus.coef[k], k == 0 ? a + 2.0 : a);
    EXPECT_EQ(lplus.coef[k], k == 0 ? 2.0 + a : a);
    EXPECT_EQ(minus.coef[k], k == 0 ? a - 2.0 : a);
    EXPECT_EQ(rminus.coef[k], k == 0 ? 2.0 - a : -a);
    EXPECT_EQ(neg.coef[k], -a);
    EXPECT_EQ(times.coef[k], a * 3.0);
    EXPECT_EQ(ltimes.coef[k], 3.0 * a);
    EXPECT_EQ(scaled.coef[k], a * 3.0);
    // Partials may differ from a true division by a few units in the last place, as a product with
    // the reciprocal would; the value itself is held to the exact quotient after the loop.
    EXPECT_DOUBLE_EQ(over.coef[k], a / 4.0);
  }
  EXPECT_EQ(over.value(), u.value() / 4.0);
  // Runs the compound operators in a circle back to u: 2u, 2u − 0.5, 4u − 1, 2u − 0.5, then times
  // u and divided by u, minus u, plus 0.5. The result is close rather than equal because the steps
  // round.
  J acc = u;
  acc += u;
  acc -= 0.5;
  acc *= 2.0;
  acc /= 2.0;
  acc *= u;
  acc /= u;
  acc -= u;
  acc += 0.5;
  for (int k = 0; k < J::size; ++k) EXPECT_NEAR(acc.coef[k], u.coef[k], 1e-14);
}

// The value part of any jet computation is the plain double computation.
TEST(JetArithmetic, ValuesEqualThePlainDoubleComputation) {
  // A generic lambda, so the same expression runs on doubles and on jets, with the function
  // overloads picked by argument type.
  const auto f = [](auto x, auto y) {
    const auto r2 = x * x + y * y;
    const auto k = powf(r2, -1.5) * -2.9591220828559104e-4;
    const auto [s, c] = sincos(y / x);
    return (x * k + sqrt(r2) * s - c / 3.0 + atan2(y, x) + asin(y * 0.5) + ln(r2) + exp(-x) + cosh(y)) / (1.0 - x);
  };
  // Read at run time, so that the compiler cannot fold the double computation
  // with its own correctly rounded functions.
  volatile double x0 = 0.9, y0 = -0.4;
  const double want = f(double{x0}, double{y0});
  // The variables sit at different indices in each jet; neither the order, the width nor the index
  // may change a bit of the value.
  EXPECT_EQ(value_of(f(Jet1<2>::variable(x0, 0), Jet1<2>::variable(y0, 1))), want);
  EXPECT_EQ(value_of(f(Jet2<6>::variable(x0, 0), Jet2<6>::variable(y0, 5))), want);
  EXPECT_EQ(value_of(f(Jet3<9>::variable(x0, 3), Jet3<9>::variable(y0, 8))), want);
}

TEST(JetArithmetic, DocumentedEdgeCases) {
  using J = Jet3<6>;
  // x0·x1: value x0·x1, grad (x1, x0, 0...), the (1, 0) partial 1, all else 0.
  const J p = J::variable(3.0, 0) * J::variable(5.0, 1);
  EXPECT_EQ(p.value(), 15.0);
  EXPECT_EQ(p.grad(0), 5.0);
  EXPECT_EQ(p.grad(1), 3.0);
  // Starts after the value and the two non-zero first partials.
  for (int k = 1 + 2; k < J::size; ++k)
    EXPECT_EQ(p.coef[k], k == J::hess_offset + packed2_index(1, 0) ? 1.0 : 0.0) << k;
  // Slots hold plain partial derivatives, not Taylor coefficients: the second derivative of x² is
  // stored as 2, not 1.
  EXPECT_EQ((J::variable(3.0, 0) * J::variable(3.0, 0)).hess(0, 0), 2.0);
  // x0³ at 2 by two products: 8, 12, 12, 6.
  const J x = J::variable(2.0, 0);
  const J cube = x * x * x;
  EXPECT_EQ(cube.value(), 8.0);
  EXPECT_EQ(cube.grad(0), 12.0);
  EXPECT_EQ(cube.hess(0, 0), 12.0);
  EXPECT_EQ(cube.third(0, 0, 0), 6.0);
  const Jet1<6> x1 = Jet1<6>::variable(2.0, 0);
  EXPECT_EQ((x1 * x1 * x1).grad(0), 12.0);
  // Quotients: constants give a constant, f/f gives 1 with zero partials.
  const J q = J(3.0) / J(4.0);
  EXPECT_EQ(q.value(), 0.75);
  for (int k = 1; k < J::size; ++k) EXPECT_EQ(q.coef[k], 0.0);
  const J f = inner<J, 6>(variables_at_origin<J>(), 1.3, 0.2);
  const J one = f / f;
  // A number divided by itself is exactly 1, but the partials come from differences of rounded
  // products, so they are only near zero.
  EXPECT_EQ(one.value(), 1.0);
  for (int k = 1; k < J::size; ++k) EXPECT_NEAR(one.coef[k], 0.0, 1e-14);
  // sqrt of x at 4: 2, 1/4, −1/32, 3/256.
  const J s = sqrt(J::variable(4.0, 2));
  EXPECT_EQ(s.value(), 2.0);
  EXPECT_EQ(s.grad(2), 0.25);
  EXPECT_EQ(s.hess(2, 2), -1.0 / 32.0);
  // The derivatives are 1/(2√x), −x^(−3/2)/4 and 3x^(−5/2)/8; at 4 the last is 3/(8·32) = 3/256.
  // These are exact in binary, so == is enough.
  EXPECT_EQ(s.third(2, 2, 2), 3.0 / 256.0);
  // powf(x, 3) at 0: 0, 0, 0, 6 (the factor u^0 is 1).
  const J c = powf(J::variable(0.0, 1), 3.0);
  EXPECT_EQ(c.value(), 0.0);
  EXPECT_EQ(c.grad(1), 0.0);
  EXPECT_EQ(c.hess(1, 1), 0.0);
  // The third derivative is 3·2·1·u^0, so it depends on the power 0^0 being 1.
  EXPECT_EQ(c.third(1, 1, 1), 6.0);
  // sin of x at 0: 0, 1, 0, −1.
  const J sn = sin(J::variable(0.0, 5));
  EXPECT_EQ(sn.value(), 0.0);
  EXPECT_EQ(sn.grad(5), 1.0);
  EXPECT_EQ(sn.hess(5, 5), 0.0);
  EXPECT_EQ(sn.third(5, 5, 5), -1.0);
}

// Nothing is checked: out-of-domain arguments give inf or NaN coefficients.
TEST(JetArithmetic, OutOfDomainArgumentsGiveInfOrNaN) {
  using J = Jet2<6>;
  const J z = J::variable(0.0, 0);
  // The first derivative 1/(2√u) divides by zero at 0.
  EXPECT_TRUE(std::isinf(sqrt(z).grad(0)));
  EXPECT_TRUE(std::isnan(sqrt(J::variable(-1.0, 0)).value()));
  EXPECT_TRUE(std::isinf(ln(z).value()));
  // The derivative of acos takes the root of 1 − 1.5² = −1.25, which is NaN.
  EXPECT_TRUE(std::isnan(acos(Jet1<6>::variable(1.5, 0)).grad(0)));
  const J inf = J::variable(1.0, 1) / J(0.0);
  EXPECT_TRUE(std::isinf(inf.value()));
  EXPECT_TRUE(std::isnan(inf.grad(1)));  // (1 − inf·0)/0
  // |u| at 0 and at NaN has zero first partials.
  EXPECT_EQ(abs(Jet1<6>::variable(0.0, 2)).grad(2), 0.0);
  // NaN compares neither above nor below zero, so it falls in with the zero case.
  EXPECT_EQ(abs(Jet1<6>::variable(std::numeric_limits<double>::quiet_NaN(), 2)).grad(2), 0.0);
  EXPECT_EQ(abs(Jet1<6>::variable(-3.0, 2)).grad(2), -1.0);
}

// The scalar rules, slot by slot through the accessors, in the order the kernels
// add their terms: the vectorised kernels must give the same bits.
template <class J>
J rule_product(const J& a, const J& b) {
  constexpr int N = J::width;
  J w;
  const double a0 = a.value(), b0 = b.value();
  w.value() = a0 * b0;
  // Floating-point addition is not associative, so regrouping the terms here could change the last
  // bit and break the comparison with the kernels.
  for (int i = 0; i < N; ++i) w.grad(i) = a.grad(i) * b0 + a0 * b.grad(i);
  // With if constexpr, the second-order code is not instantiated for jets of order 1.
  if constexpr (J::order >= 2)
    for (int i = 0; i < N; ++i)
      for (int j = 0; j <= i; ++j)
        w.hess(i, j) = a.hess(i, j) * b0 + a0 * b.hess(i, j) + a.grad(i) * b.grad(j) + a.grad(j) * b.grad(i);
  // Two terms pair a value with a third partial, and six pair a first partial of one factor with a
  // second partial of the other, one for each choice of the lone index. For x²·x at 2 only the
  // last three count: 1·2 each, 6 in all.
  if constexpr (J::order >= 3)
    for (int i = 0; i < N; ++i)
      for (int j = 0; j <= i; ++j)
        for (int k = 0; k <= j; ++k)
          w.third(i, j, k) = a.third(i, j, k) * b0 + a0 * b.third(i, j, k) + a.grad(i) * b.hess(j, k) +
                             a.grad(j) * b.hess(i, k) + a.grad(k) * b.hess(i, j) + b.grad(i) * a.hess(j, k) +
                             b.grad(j) * a.hess(i, k) + b.grad(k) * a.hess(i, j);
  return w;
}

template <class J>
J rule_quotient(const J& f, const J& g) {
  // Differentiates f = h·g and solves for the newest partial of h. Each order needs the lower
  // partials of h, so value, first, second and third must be filled in that order.
  constexpr int N = J::width;
  J h;
  // The value is a direct division, not f·inv, so it has the bits of the plain double quotient;
  // the partials use the reciprocal.
  const double g0 = g.value(), inv = 1.0 / g0, h0 = f.value() / g0;
  h.value() = h0;
  for (int i = 0; i < N; ++i) h.grad(i) = (f.grad(i) - h0 * g.grad(i)) * inv;
  // For 1/x at 2, h0 = 0.5 and the first partial is −0.5·0.5 = −0.25. The second is then (0.25 +
  // 0.25)·0.5 = 0.25, which equals 2/x³.
  if constexpr (J::order >= 2)
    for (int i = 0; i < N; ++i)
      for (int j = 0; j <= i; ++j)
        h.hess(i, j) =
            (f.hess(i, j) - h0 * g.hess(i, j) - h.grad(i) * g.grad(j) - h.grad(j) * g.grad(i)) * inv;
  if constexpr (J::order >= 3)
    for (int i = 0; i < N; ++i)
      for (int j = 0; j <= i; ++j)
        for (int k = 0; k <= j; ++k)
          h.third(i, j, k) = (f.third(i, j, k) - h0 * g.third(i, j, k) - h.grad(i) * g.hess(j, k) -
                              h.grad(j) * g.hess(i, k) - h.grad(k) * g.hess(i, j) - h.hess(i, j) * g.grad(k) -
                              h.hess(i, k) * g.grad(j) - h.hess(j, k) * g.grad(i)) *
                             inv;
  return h;
}

template <class J>
J rule_compose(const J& u, double d0, double d1, double d2, double d3) {
  // The chain rule for w = F(u), where d0 to d3 are the value and the first three derivatives of F
  // at the value of u. An order 1 jet uses d0 and d1 only.
  constexpr int N = J::width;
  J w;
  w.value() = d0;
  for (int i = 0; i < N; ++i) w.grad(i) = d1 * u.grad(i);
  if constexpr (J::order >= 2)
    for (int i = 0; i < N; ++i)
      for (int j = 0; j <= i; ++j) w.hess(i, j) = d2 * u.grad(i) * u.grad(j) + d1 * u.hess(i, j);
  // The three middle terms split the indices into a pair and a single one. For sin at 0 the d
  // values are 0, 1, 0, −1, and with u a plain variable only the first term is left, giving −1.
  if constexpr (J::order >= 3)
    for (int i = 0; i < N; ++i)
      for (int j = 0; j <= i; ++j)
        for (int k = 0; k <= j; ++k)
          w.third(i, j, k) = d3 * u.grad(i) * u.grad(j) * u.grad(k) +
                             d2 * (u.hess(i, j) * u.grad(k) + u.hess(i, k) * u.grad(j) + u.hess(j, k) * u.grad(i)) +
                             d1 * u.third(i, j, k);
  return w;
}

template <class J>
void expect_same_bits(const J& got, const J& want) {
  // Compares with ==, without a margin, so a NaN on either side fails while 0.0 and −0.0 count as
  // equal.
  for (int k = 0; k < J::size; ++k) EXPECT_EQ(got.coef[k], want.coef[k]) << "coefficient " << k;
}

template <class J>
void check_kernels_against_rules() {
  // The failing lines are the same for all instantiations, so the trace names the jet type.
  SCOPED_TRACE(std::string("Jet") + std::to_string(J::order) + "<" + std::to_string(J::width) + ">");
  const auto x = variables_at_origin<J>();
  const J a = inner<J, J::width>(x, 0.8, 0.0);
  const J b = inner<J, J::width>(x, -1.6, 0.53);
  expect_same_bits(a * b, rule_product(a, b));
  expect_same_bits(a / b, rule_quotient(a, b));
  // The four numbers need not belong to a real function, because compose only combines them; being
  // all different, they expose a swapped derivative.
  expect_same_bits(compose(a, 0.3, -1.25, 0.7, 2.5), rule_compose(a, 0.3, -1.25, 0.7, 2.5));
}

TEST(JetKernels, AgreeBitForBitWithTheScalarRules) {
  check_kernels_against_rules<Jet1<6>>();
  check_kernels_against_rules<Jet1<17>>();
  check_kernels_against_rules<Jet2<1>>();
  check_kernels_against_rules<Jet2<6>>();
  check_kernels_against_rules<Jet2<9>>();
  check_kernels_against_rules<Jet3<6>>();
  check_kernels_against_rules<Jet3<9>>();
}

}  // namespace
}  // namespace korvanis::math::testing
