// The per-epoch work of a run's outputs: the extended covariance of a width-9
// row (allocation-free), the wide cross-covariance carrier of a width-17 row,
// and the joint-covariance check of a full 17-wide joint, with the allocations
// per call.
#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "propagation/epoch_output.h"
#include "propagation/joint.h"

namespace {

using namespace korvanis::propagation;

template <std::size_t N>
std::array<double, N * N> joint() {
  // Symmetric, since the added term depends on i + j alone, and positive definite, since the 2 on
  // the diagonal outweighs the rest of its row: p[0][0] = 2.01, p[0][1] = 0.005, and for N = 17
  // the off-diagonal entries of a row sum to less than 0.025.
  std::array<double, N * N> p{};
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j) p[i * N + j] = (i == j ? 2.0 : 0.0) + 0.01 / static_cast<double>(1 + i + j);
  return p;
}

template <std::size_t N>
std::array<double, 6 * N> phi() {
  std::array<double, 6 * N> m{};
  // Arbitrary values, not a propagated matrix; none is zero, from 1 down to 1/102 for N = 17.
  for (std::size_t i = 0; i < 6 * N; ++i) m[i] = 1.0 / static_cast<double>(i + 1);
  return m;
}

void BM_ExtendedCovarianceWidth9(benchmark::State& state) {
  const auto p = joint<9>();
  const auto m = phi<9>();
  // Read after the inputs are built, so that their construction lies before the baseline.
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(build_extended_covariance<9>(m, p, {6, 7, 8}));
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_ExtendedCovarianceWidth9);

void BM_WideCrossCovarianceWidth17(benchmark::State& state) {
  const auto p = joint<17>();
  const auto m = phi<17>();
  // Has to agree with the width 17 given as template argument below.
  const ParamLayout layout = ParamLayout::make(true, true, true, 2);
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(build_wide_cross_covariance<17>(m, p, layout));
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_WideCrossCovarianceWidth17);

void BM_CheckJointCovariance17(benchmark::State& state) {
  const auto p = joint<17>();
  JointMatrix j{};
  // The 17 × 17 = 289 values go in contiguously from the front, rows 17 apart; anything beyond
  // them keeps the zero from the initialisation.
  std::copy(p.begin(), p.end(), j.begin());
  const ParamLayout layout = ParamLayout::make(true, true, true, 2);
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(check_joint_covariance("o", j, layout));
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_CheckJointCovariance17);

}  // namespace
