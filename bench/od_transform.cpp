// One heliocentric ICRF Cartesian state into ecliptic Keplerian elements on the
// orbit-determination path: plain, with the Jacobian asked for, and with a
// solved 17x17 covariance carried along. Each call builds its own cache and
// should allocate nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "allocation_counter.h"
#include "coords/od_transform.h"

namespace {

using namespace korvanis;
using coords::Coordinate;
using coords::Frame;
using coords::Origin;
using coords::Representation;

const kernels::GmTable& gm() {
  static const kernels::GmTable table({{10, 132712440017.987}}, kernels::kGmScaleAuDay);
  return table;
}

Coordinate state() {
  Coordinate c;
  c.t = time::Epoch::tdb(60000.5);
  c.origin = Origin::Sun;
  c.frame = Frame::ICRF;
  c.elements = {2.1183424716, -1.5419712937, -0.7707361458, 0.0061263544, 0.0072917214, 0.0021466930};
  return c;
}

void BM_OdTransform(benchmark::State& st) {
  const bool want_jacobian = st.range(0) != 0;
  const Coordinate c = state();
  const long before = bench::g_allocations.load();
  for (auto _ : st) {
    auto r = coords::transform_orbit_state(c, Representation::Keplerian, Frame::EclipticJ2000, Origin::Sun, gm(),
                                           want_jacobian);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->jacobian);
  }
  bench::report_allocations(st, before);
}
BENCHMARK(BM_OdTransform)->Arg(0)->Arg(1)->ArgName("jacobian");

void BM_OdTransformSolved(benchmark::State& st) {
  const Coordinate c = state();
  coords::SolvedMatrix m{};
  for (std::size_t i = 0; i < coords::kSolvedDim; ++i) m[i * (coords::kSolvedDim + 1)] = 1e-16;
  const long before = bench::g_allocations.load();
  for (auto _ : st) {
    auto r = coords::transform_orbit_row_with_covariance(c, Representation::Keplerian, Frame::EclipticJ2000,
                                                         Origin::Sun, gm(), m);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->matrix);
  }
  bench::report_allocations(st, before);
}
BENCHMARK(BM_OdTransformSolved);

}  // namespace
