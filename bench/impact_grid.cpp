// The impact-probability grid: encounters with the Earth and the Moon built
// from the B-plane outward (tests/capi/impact/grid_encounters.h), each started
// three days back and run through the C interface with every uncertainty
// method, against the engine's Monte Carlo with 2,500 samples (a standard
// error of at most 0.01). One benchmark per body and excess speed runs the aims
// b/R_eff 0, 0.01, 0.1, 0.3, 0.7, 1, 1.3 and 3 under spreads σ/R_eff 0.01,
// 0.03, 0.1, 0.3, 1 and 3, and prints a row per case: the Monte Carlo
// frequency and its standard error, then every probability the methods
// report. A value outside 0.02 plus three standard errors is marked with '!'.
// Counters: "cases", "disagreements" (values outside the rule; 0 is the
// verdict) and "worst_excess" (the largest |p − MC| less the allowance).
// Takes minutes per benchmark; pick one with --benchmark_filter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "grid_encounters.h"

namespace {

using namespace korvanis::testing::impact_grid;

constexpr double kAims[] = {0.0, 0.01, 0.1, 0.3, 0.7, 1.0, 1.3, 3.0};
constexpr double kSpreads[] = {0.01, 0.03, 0.1, 0.3, 1.0, 3.0};
constexpr std::uint64_t kSamples = 2500;

KorvanisContext* sample_context() {
  KorvanisContext* c = sample_data_context();
  if (c == nullptr) {
    std::fprintf(stderr, "%s\n", korvanis_last_error());
    std::abort();
  }
  return c;
}

void BM_ImpactGrid(benchmark::State& st) {
  const std::int32_t body = static_cast<std::int32_t>(st.range(0));
  const double v_inf = static_cast<double>(st.range(1));
  KorvanisContext* context = sample_context();
  int cases = 0, disagreements = 0;
  double worst = -1.0;
  for (auto _ : st) {
    for (double aim : kAims)
      for (double spread : kSpreads) {
        const GridCase c{body, v_inf, aim, spread};
        const auto e = make_encounter(context, c, 3.0, "grid");
        std::string line = "body " + std::to_string(body) + "  v_inf " + std::to_string(v_inf).substr(0, 4) +
                           "  b/R_eff " + std::to_string(aim).substr(0, 4) + "  sigma/R_eff " +
                           std::to_string(spread).substr(0, 4) + "  ";
        if (!e) {
          std::printf("%sno encounter: %s\n", line.c_str(), korvanis_last_error());
          ++disagreements;
          continue;
        }
        // A seed of the case's own, so that the cases' sampling errors are independent.
        const auto seed = static_cast<std::uint64_t>(cases + 1000 * body + 100 * static_cast<int>(v_inf));
        const GridResult r = run_grid_case(context, *e, body, kSamples, seed);
        ++cases;
        if (!r.error.empty() || std::isnan(r.mc)) {
          std::printf("%sfailed: %s\n", line.c_str(), r.error.empty() ? "no Monte Carlo row" : r.error.c_str());
          ++disagreements;
          continue;
        }
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "MC %.4f +- %.4f |", r.mc, r.standard_error);
        line += buffer;
        for (const Estimate& x : r.estimates) {
          if (std::isnan(x.p)) continue;
          const bool ok = agrees(x.p, r.mc, r.standard_error);
          worst = std::fmax(worst, std::fabs(x.p - r.mc) - 0.02 - 3.0 * r.standard_error);
          disagreements += !ok;
          std::snprintf(buffer, sizeof buffer, " %s %.4f%s;", x.method.c_str(), x.p, ok ? "" : "!");
          line += buffer;
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      }
  }
  st.counters["cases"] = cases;
  st.counters["disagreements"] = disagreements;
  st.counters["worst_excess"] = worst;
}

BENCHMARK(BM_ImpactGrid)
    ->ArgsProduct({{399, 301}, {3, 10, 30}})
    ->ArgNames({"body", "v_inf"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
