// Cost of the per-row geometry of an ephemeris: the direction with its 6x6
// Jacobian (direction_to_ra_dec on Jet1<6>, target at most 100 ns), the
// Hessians of the six sky coordinates (spherical_hessians on Jet2<6>, at most
// 1 us), the sky covariance of one row, and the magnitude with its sigma. The
// "allocs" counter is the heap allocations per iteration, which must be 0.
#include "allocation_counter.h"
#include <benchmark/benchmark.h>

#include <array>
#include <optional>

#include "coords/observable_maps.h"
#include "coords/observation_geometry.h"
#include "orbits/magnitude.h"

namespace {

using namespace korvanis;
using coords::CartesianCoordinates;
using J6 = math::Jet1<6>;

// A near-Earth object seen from a ground station (AU, AU/day, ICRF).
CartesianCoordinates<double> topocentric() {
  return {time::Epoch::tdb(60000.0), 0.021, -0.013, 0.008, 0.004, 0.011, -0.003, coords::Frame::ICRF,
          coords::Origin::observatory("568")};
}

void BM_DirectionToRaDec(benchmark::State& state) {
  auto c = coords::seeded_cartesian<J6>(topocentric());
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(c);
    auto s = coords::direction_to_ra_dec(c);
    benchmark::DoNotOptimize(s);
  }
  bench::report_allocations(state, before);
}
BENCHMARK(BM_DirectionToRaDec);

void BM_SphericalHessians(benchmark::State& state) {
  auto c = topocentric();
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(c);
    auto h = coords::spherical_hessians(c);
    benchmark::DoNotOptimize(h);
  }
  bench::report_allocations(state, before);
}
BENCHMARK(BM_SphericalHessians);

void BM_SkyCovarianceAndJacobian(benchmark::State& state) {
  auto c = topocentric();
  coords::Matrix6 stm{}, q{};
  for (int i = 0; i < 6; ++i) {
    stm[i * 6 + i] = 1.0;
    q[i * 6 + i] = 1e-10;
  }
  const std::optional<coords::Matrix6> covariance = q;
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(c);
    auto s = coords::sky_covariance_and_jacobian(coords::Frame::EclipticJ2000, coords::Frame::ICRF, c, stm,
                                                 coords::SkyCovarianceMode::Initial, covariance);
    benchmark::DoNotOptimize(s);
  }
  bench::report_allocations(state, before);
}
BENCHMARK(BM_SkyCovarianceAndJacobian);

void BM_MagnitudeWithSigma(benchmark::State& state) {
  const orbits::PhotometricParams p{orbits::Matrix3{0.09, 0, 0, 0, 0.01, 0, 0, 0, 0.01}, 17.2, 0.3, 0.4,
                                    orbits::PhotometricModel::HG1G2};
  std::array<double, 36> cov{};
  for (int i = 0; i < 6; ++i) cov[i * 6 + i] = 1e-10;
  const std::optional<std::array<double, 36>> state_cov = cov;
  const orbits::Vector3 object{1.1, 0.4, 0.1}, sun{0.0, 0.0, 0.0}, observer{0.2, 0.95, 0.4};
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    const double v = orbits::apparent_magnitude(p, 1.17, 1.09, 0.9);
    auto sigma = orbits::magnitude_variance(p, object, sun, observer, state_cov, 1.17, 1.09, 0.9);
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(sigma);
  }
  bench::report_allocations(state, before);
}
BENCHMARK(BM_MagnitudeWithSigma);

}  // namespace
