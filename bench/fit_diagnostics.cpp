// The per-pass arithmetic of the rejection loop: influence diagnostics of a
// converged pass (one allocation, the result list), the ADAPTIVE gate over
// their information losses, and the equilibrated inverse of a 17-wide normal
// matrix.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "allocation_counter.h"
#include "fit/covariance.h"
#include "fit/influence.h"
#include "fit/rejection.h"

namespace korvanis::bench {
namespace {

// Parallel arrays, one entry per observation, with n the sum of their information matrices, so h,
// w and n must be built together.
struct Pass {
  std::vector<fit::ObservationRows> h;
  std::vector<fit::Weight2> w;
  std::vector<fit::Residual2> r;
  math::Matrix<6> n{};
};

// The generator starts from a fixed seed, so a given count yields the same pass on every run and
// timings stay comparable.
Pass synthetic_pass(std::size_t count) {
  Pass p;
  std::uint64_t seed = 42;
  for (std::size_t i = 0; i < count; ++i) {
    fit::ObservationRows h{};
    for (std::size_t k = 0; k < 12; ++k) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // The top 53 bits over 2^53 give a value in [0, 1), so entries lie in [-500, 500).
      h[k] = (static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5) * 1e3;
    }
    // Symmetric and positive definite: 4e10 * 3e10 far exceeds 1e9 squared.
    const fit::Weight2 w{4e10, 1e9, 1e9, 3e10};
    p.h.push_back(h);
    p.w.push_back(w);
    p.r.push_back({1e-6 * std::cos(static_cast<double>(i)), -2e-6 * std::sin(static_cast<double>(i))});
    const auto a = fit::observation_information(h, w);
    for (std::size_t k = 0; k < 36; ++k) p.n[k] += a[k];
  }
  return p;
}

void BM_InfluenceDiagnostics(benchmark::State& state) {
  const Pass p = synthetic_pass(static_cast<std::size_t>(state.range(0)));
  // Read after the pass is built, so its growing vectors are not counted.
  const long before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(fit::influence_diagnostics(p.h, p.w, p.r, p.n));
  report_allocations(state, before);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InfluenceDiagnostics)->Arg(100)->Arg(1000);

// The diagnostics are computed once before the loop, so only the gate's decisions are timed.
void BM_AdaptiveGate(benchmark::State& state) {
  const Pass p = synthetic_pass(static_cast<std::size_t>(state.range(0)));
  const auto diagnostics = fit::influence_diagnostics(p.h, p.w, p.r, p.n);
  if (!diagnostics) {
    state.SkipWithError("singular normal matrix");
    return;
  }
  const auto& influence = *diagnostics;
  std::vector<double> chi2(influence.size());
  // Spreads chi2 in steps of 0.01; with 1000 observations it runs from 0 to 9.99 and the modulus
  // never wraps.
  for (std::size_t i = 0; i < chi2.size(); ++i) chi2[i] = 0.01 * static_cast<double>(i % 1500);
  for (auto _ : state) benchmark::DoNotOptimize(fit::adaptive_rejection_decisions(chi2, influence, fit::AdaptiveGate{}));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AdaptiveGate)->Arg(1000);

void BM_InvertNormalMatrix17(benchmark::State& state) {
  fit::NormalMatrix<17> a{};
  for (std::size_t i = 0; i < 17; ++i) {
    // Entry (i, j) carries the factor 10^(i/4) * 10^(j/4), which keeps the matrix symmetric but
    // badly scaled: the diagonal grows from 20 to 2e9. Without that factor the diagonal dominates,
    // as row 0's other entries sum to about 2.4.
    for (std::size_t j = 0; j < 17; ++j) a[i * 17 + j] = (i == j ? 20.0 : 1.0 / (1.0 + i + j)) * std::pow(10.0, (i + j) / 4.0);
  }
  const long before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(fit::invert_normal_matrix<17>(a));
  report_allocations(state, before);
}
BENCHMARK(BM_InvertNormalMatrix17);

}  // namespace
}  // namespace korvanis::bench
