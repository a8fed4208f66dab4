// Cost of the jet operations that carry every derivative of the engine:
// sum, product, quotient, sqrt and sin per order and width, the point-mass
// term −μ·x/r³ on first-order jets, and (when Ceres is available) the same
// operations on ceres::Jet<double, 6> side by side. The "allocs" counter is
// the number of heap allocations per iteration, which must be 0.
#include "allocation_counter.h"
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "math/jet.h"

#ifdef KORVANIS_HAVE_CERES
#include <ceres/jet.h>
#endif

namespace {

using namespace korvanis::math;

// A jet with every coefficient set, so that no kernel works on zeros.
template <class J>
J filled(double v) {
  // The constructor sets the value coefficient to v, and the loop below starts at 1 so that it
  // leaves this one alone.
  J x(v);
  // k % 7 + 1 stays within 1 to 7, so no coefficient can come out zero; odd k are positive and
  // even k negative. For example k = 1 gives 0.02, k = 6 gives -0.07 and k = 7 gives 0.01.
  for (int k = 1; k < J::size; ++k) x.coef[k] = 0.01 * static_cast<double>(k % 7 + 1) * (k % 2 ? 1.0 : -1.0);
  return x;
}

// The operands come by value, so each benchmark works on its own mutable copies. Passing them
// through DoNotOptimize on every pass makes the compiler assume that they may have changed;
// without that it could compute op once and hoist it out of the loop.
template <class T, class Op>
void run_binary(benchmark::State& state, T a, T b, Op op) {
  // Read after the operands exist and right before the loop, so that building them is not counted
  // as an allocation of the operation.
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    T c = op(a, b);
    benchmark::DoNotOptimize(c);
  }
  korvanis::bench::report_allocations(state, before);
}

// Same scheme as run_binary, for functions of one jet.
template <class T, class Op>
void run_unary(benchmark::State& state, T a, Op op) {
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    T c = op(a);
    benchmark::DoNotOptimize(c);
  }
  korvanis::bench::report_allocations(state, before);
}

template <class J>
void BM_sum(benchmark::State& s) {
  run_binary(s, filled<J>(0.7), filled<J>(1.3), [](const J& a, const J& b) { return a + b; });
}
template <class J>
void BM_product(benchmark::State& s) {
  run_binary(s, filled<J>(0.7), filled<J>(1.3), [](const J& a, const J& b) { return a * b; });
}
template <class J>
void BM_quotient(benchmark::State& s) {
  run_binary(s, filled<J>(0.7), filled<J>(1.3), [](const J& a, const J& b) { return a / b; });
}
// The operand is well above zero because the derivatives of sqrt divide by the root.
template <class J>
void BM_sqrt(benchmark::State& s) {
  run_unary(s, filled<J>(1.3), [](const J& a) { return sqrt(a); });
}
template <class J>
void BM_sin(benchmark::State& s) {
  run_unary(s, filled<J>(0.7), [](const J& a) { return sin(a); });
}

// The last line has no semicolon since each use supplies it. A jet type is a single macro argument
// only while it holds no top-level comma: Jet1<6> works, but a type with two template arguments
// would need an alias first.
#define JET_BENCHES(J)                \
  BENCHMARK_TEMPLATE(BM_sum, J);      \
  BENCHMARK_TEMPLATE(BM_product, J);  \
  BENCHMARK_TEMPLATE(BM_quotient, J); \
  BENCHMARK_TEMPLATE(BM_sqrt, J);     \
  BENCHMARK_TEMPLATE(BM_sin, J)

JET_BENCHES(Jet1<6>);
JET_BENCHES(Jet1<9>);
JET_BENCHES(Jet1<17>);
JET_BENCHES(Jet2<6>);
JET_BENCHES(Jet2<9>);
JET_BENCHES(Jet3<6>);
JET_BENCHES(Jet3<9>);

// −μ·x/r³ for a position of jets: r⁻³ as one function of r², then three products.
template <class T, class Pow>
std::array<T, 3> point_mass(const std::array<T, 3>& x, double mu, Pow pow) {
  // With the position used below, r2 = 0.81 + 0.16 + 0.01 = 0.98, r⁻³ is about 1.0308 and k about
  // -3.050e-4, so the first component is about -2.745e-4.
  const T r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
  const T k = pow(r2) * -mu;
  return {x[0] * k, x[1] * k, x[2] * k};
}

void BM_point_mass_Jet1_6(benchmark::State& state) {
  using J = Jet1<6>;
  // Only variables 0 to 2 are seeded, one per coordinate, although the jet is six wide.
  std::array<J, 3> x = {J::variable(0.9, 0), J::variable(-0.4, 1), J::variable(0.1, 2)};
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    // The power is handed in as a callable because the two jet libraries name it differently;
    // point_mass itself stays the same for both, which keeps the comparison fair.
    auto a = point_mass(x, 2.959122082855911e-4, [](const J& r2) { return powf(r2, -1.5); });
    benchmark::DoNotOptimize(a);
  }
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_point_mass_Jet1_6);

#ifdef KORVANIS_HAVE_CERES
using CJ = ceres::Jet<double, 6>;

CJ ceres_filled(double v) {
  CJ x(v);
  // Ceres keeps the value apart from v, so the index is shifted by one against filled: v[k] gets
  // what filled puts in coef[k + 1]. For example v[0] = 0.02 and v[5] = -0.07.
  for (int k = 0; k < 6; ++k) x.v[k] = 0.01 * static_cast<double>((k + 1) % 7 + 1) * (k % 2 ? -1.0 : 1.0);
  return x;
}

void BM_ceres_sum(benchmark::State& s) {
  run_binary(s, ceres_filled(0.7), ceres_filled(1.3), [](const CJ& a, const CJ& b) { return CJ(a + b); });
}
void BM_ceres_product(benchmark::State& s) {
  run_binary(s, ceres_filled(0.7), ceres_filled(1.3), [](const CJ& a, const CJ& b) { return CJ(a * b); });
}
void BM_ceres_quotient(benchmark::State& s) {
  run_binary(s, ceres_filled(0.7), ceres_filled(1.3), [](const CJ& a, const CJ& b) { return CJ(a / b); });
}
void BM_ceres_sqrt(benchmark::State& s) {
  run_unary(s, ceres_filled(1.3), [](const CJ& a) { return CJ(ceres::sqrt(a)); });
}
void BM_ceres_sin(benchmark::State& s) {
  run_unary(s, ceres_filled(0.7), [](const CJ& a) { return CJ(ceres::sin(a)); });
}
void BM_ceres_point_mass(benchmark::State& state) {
  // The second constructor argument is the derivative slot set to one, matching the seeding of the
  // Jet1<6> case.
  std::array<CJ, 3> x = {CJ(0.9, 0), CJ(-0.4, 1), CJ(0.1, 2)};
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    auto a = point_mass(x, 2.959122082855911e-4, [](const CJ& r2) { return CJ(ceres::pow(r2, -1.5)); });
    benchmark::DoNotOptimize(a);
  }
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_ceres_sum);
BENCHMARK(BM_ceres_product);
BENCHMARK(BM_ceres_quotient);
BENCHMARK(BM_ceres_sqrt);
BENCHMARK(BM_ceres_sin);
BENCHMARK(BM_ceres_point_mass);
#endif

}  // namespace
