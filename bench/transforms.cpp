// Batches of 10,000 coordinate states with covariances through the transform
// engine (degrees in and out, the jet path): Cartesian heliocentric ICRF into
// Keplerian ecliptic elements about the same origin, and into barycentric
// Cartesian states (one SPK evaluation per distinct epoch, memoised). Items per
// second are transforms per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "coords/transform.h"
#include "sample_kernels.h"

namespace {

using namespace korvanis;
using coords::Coordinate;
using coords::Frame;
using coords::Origin;
using coords::Representation;

using bench::de405;
using bench::de405_gm;

// Main-belt-like states at `epochs` distinct epochs, each with a covariance.
std::vector<Coordinate> batch(bool covariance, int epochs) {
  std::mt19937_64 rng(2026);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Coordinate> out(10000);
  for (std::size_t k = 0; k < out.size(); ++k) {
    Coordinate& c = out[k];
    c.t = time::Epoch::tdb(60000.0 + static_cast<double>(k % epochs));
    const double r = 2.5 + 0.5 * u(rng), phase = 3.14159 * u(rng);
    c.elements = {r * std::cos(phase), r * std::sin(phase), 0.1 * u(rng),
                  -0.011 * std::sin(phase), 0.011 * std::cos(phase), 0.001 * u(rng)};
    if (covariance) {
      coords::StateCovariance p{};
      for (int i = 0; i < 6; ++i) p[i * 7] = i < 3 ? 1e-16 : 1e-20;
      c.covariance = p;
    }
  }
  return out;
}

void run(benchmark::State& state, Representation r, Origin o, bool covariance) {
  const auto in = batch(covariance, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = coords::transform_coordinates_batch(de405_gm(), de405(), in, r, Frame::EclipticJ2000, o);
    if (!out) state.SkipWithError("transform failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

void BM_BatchToKeplerianWithCovariance(benchmark::State& s) { run(s, Representation::Keplerian, Origin::Sun, true); }
void BM_BatchToBarycentricWithCovariance(benchmark::State& s) {
  run(s, Representation::Cartesian, Origin::SolarSystemBarycenter, true);
}
void BM_BatchToKeplerianPlain(benchmark::State& s) { run(s, Representation::Keplerian, Origin::Sun, false); }

BENCHMARK(BM_BatchToKeplerianWithCovariance)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchToBarycentricWithCovariance)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchToKeplerianPlain)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
