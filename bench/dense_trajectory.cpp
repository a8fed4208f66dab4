// Sampling a dense trajectory of Jet1<16> Gauss-Radau steps (a main-belt-like
// orbit, 400 one-day steps): one state with its partials, one state covariance
// through the transition blocks, and one optical observable with its
// light-time partials, at epochs spread over the run; with the allocations per
// sample (none expected).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "integrators/dense_trajectory.h"
#include "integrators/gauss_radau.h"
#include "math/jet.h"

namespace {

using namespace korvanis::integrators;
using korvanis::coords::Frame;
using korvanis::coords::Origin;
using J16 = korvanis::math::Jet1<16>;

constexpr double kMu = 0.00029591220828411956;
constexpr int kSteps = 400;

// Point-mass attraction, a = -mu x / r^3, where r2 * sqrt(r2) gives r^3. Since the arithmetic is
// on jets, the partials of the acceleration follow from the same expression. Time and velocity do
// not enter.
struct TwoBody {
  std::expected<void, std::string> operator()(double, const Vec3<J16>& x, const Vec3<J16>&, Vec3<J16>& a) const {
    using korvanis::math::sqrt;
    const J16 r2 = korvanis::math::jet_vec3_norm_squared(x);
    const J16 f = J16(-kMu) / (r2 * sqrt(r2));
    for (int i = 0; i < 3; ++i) a[i] = x[i] * f;
    return {};
  }
};

// Integrated once, on the first call, and shared by the benchmarks below. Each calls it before
// reading the allocation counter, so the allocations of the build are not charged to the samples.
const DenseTrajectory<J16>& trajectory() {
  static const DenseTrajectory<J16> traj = [] {
    // Speed at perihelion, v^2 = mu (1 + e) / q with e = 0.2 and q = 2, hence a semi-major axis of
    // 2.5. The velocity is tilted 0.3 rad out of the xy plane.
    const double q = 2.0, vp = std::sqrt(kMu * 1.2 / q);
    const std::array<double, 6> y = {q, 0.0, 0.0, 0.0, vp * std::cos(0.3), vp * std::sin(0.3)};
    TrajectoryPoint<J16> p;
    // Seeds derivative slots 0 to 2 with position and 3 to 5 with velocity; the other ten of the
    // sixteen get no seed.
    for (int i = 0; i < 3; ++i) p.x[i] = J16::variable(y[i], i), p.v[i] = J16::variable(y[i + 3], i + 3);
    TwoBody rhs;
    (void)rhs(0.0, p.x, p.v, p.a);
    auto st = std::make_unique<Gr15State<J16>>();
    auto ws = std::make_unique<Gr15Workspace<J16>>();
    std::vector<DenseStep<J16>> steps;
    for (int n = 0; n < kSteps; ++n) {
      (void)gauss_radau_15_step(*st, p, rhs, 1.0, *ws);
      // Recorded before the step is closed, so it holds the state and the csx and csv from the
      // start of the step, together with this step's coefficients.
      steps.emplace_back(Gr15DenseRecord<J16>{std::nullopt, p.t, 1.0, p.x, p.v, p.a, ws->b(), st->csx, st->csv});
      Vec3<J16> csx = st->csx, csv = st->csv;
      TrajectoryPoint<J16> next;
      gauss_radau_15_close(p, ws->b(), 1.0, csx, csv, next.x, next.v);
      next.t = p.t + 1.0;
      (void)rhs(next.t, next.x, next.v, next.a);
      // Carries the coefficients, csx, csv and step length over to the next step. Without this
      // each step would start from the state left by an earlier one.
      st->b = ws->b(), st->csx = csx, st->csv = csv, st->dt_last = 1.0;
      p = next;
    }
    DenseTrajectory<J16>::Covariance cov{};
    // Diagonal of a 16 x 16 matrix in row order, at 0, 17, up to 255.
    for (int i = 0; i < 16; ++i) cov[i * 16 + i] = 1e-10;
    return DenseTrajectory<J16>(std::move(steps), 0.0, kSteps, DenseSettings{}, nullptr, cov);
  }();
  return traj;
}

// Epochs spread over the run by a fixed irrational stride.
double epoch(std::size_t n) { return std::fmod(0.5 + 0.6180339887498949 * n * 97.0, kSteps - 1.0); }

void BM_StateRecord(benchmark::State& state) {
  const auto& traj = trajectory();
  std::size_t n = 0;
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    // The epoch moves on by about 59.95 days per sample and wraps at 399 (0.5, 60.45, then 21.1 at
    // n = 7), so successive samples fall in different steps.
    benchmark::DoNotOptimize(traj.state_record_at(Frame::ICRF, Origin::SolarSystemBarycenter, epoch(n++)));
  }
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_StateRecord);

void BM_StateCovariance(benchmark::State& state) {
  const auto& traj = trajectory();
  std::size_t n = 0;
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(traj.state_and_stm_at(Frame::ICRF, Origin::SolarSystemBarycenter, epoch(n++)));
  }
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_StateCovariance);

void BM_OpticalObservation(benchmark::State& state) {
  const auto& traj = trajectory();
  const korvanis::kernels::SPKSet spk;
  OpticalRequest request;
  request.light_time = 0.009;
  request.observer.position = {0.3, -0.93, 0.02};
  request.observer.velocity = {0.0163, 0.0052, -0.0001};
  request.observer.code = {'5', '0', '0'};
  std::size_t n = 0;
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    // The observer's time is later than the sampled epoch by the light time, so the light leaves
    // the body near `epoch(n)`, inside the run.
    request.observer.epoch = korvanis::time::Epoch::tdb(epoch(n++) + request.light_time);
    benchmark::DoNotOptimize(traj.observe(Frame::ICRF, Frame::ICRF, Origin::SolarSystemBarycenter, spk, request));
  }
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_OpticalObservation);

}  // namespace
