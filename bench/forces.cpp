// Gravity terms of the force model as one right-hand-side evaluation spends
// them at the Standard tier: the Newtonian sum over the 27 point masses (Sun,
// planets, Moon, 16 asteroids) with the Sun's post-Newtonian correction over
// the 26-entry GM list, and the spherical harmonics of the Earth (degree and
// order 4, body rotation, with the Moon as satellite) and of the Sun (J2, fixed
// pole). Scalars: double, Jet1<6> (state) and Jet1<16> (state and ten force
// parameters). The "allocs" counter is the number of heap allocations per
// evaluation, which must be 0.
#include "allocation_counter.h"
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "data/context.h"
#include "forces/harmonics.h"
#include "forces/point_mass.h"
#include "kernels/gravity.h"

namespace {

using namespace korvanis::forces;
using korvanis::kernels::GravityField;
using korvanis::math::Jet1;

// GM (AU³/day²) and mean distance (AU) of the Standard-tier point masses in
// state-slot order: Sun, Mercury, Venus, Earth, Moon, the barycentres of Mars
// to Pluto, the 16 asteroids.
constexpr std::array<std::array<double, 2>, 27> kBodies{{
    {2.9591220828559115e-04, 0.0},   {4.9125474514508118e-11, 0.3871}, {7.2434524861627027e-10, 0.7233},
    {8.8876924451256340e-10, 1.0},   {1.0931894624024351e-11, 1.0026}, {9.5495351057792580e-11, 1.5237},
    {2.8253458420837780e-07, 5.2034}, {8.4597151856806587e-08, 9.5371}, {1.2920249167819693e-08, 19.1913},
    {1.5243589007842762e-08, 30.069}, {2.1750964648933581e-12, 39.482}, {1.3964518123081070e-13, 2.769},
    {3.0471146330043200e-14, 2.773},  {4.2823439677995011e-15, 2.669},  {3.8548000225257904e-14, 2.362},
    {2.5e-15, 2.386},                 {1.2542530761640810e-14, 2.4},    {4.5e-15, 2.644},
    {3.5e-15, 2.921},                 {2.5e-15, 2.568},                 {3.5e-15, 3.151},
    {2.0e-15, 3.141},                 {2.2e-15, 2.767},                 {2.4e-15, 2.588},
    {1.7e-15, 3.015},                 {5.8e-15, 2.638},                 {5.5e-15, 3.064},
}};

struct StandardSet {
  std::array<Vec3<double>, kMaxStateSlots> positions{};
  std::array<Vec3<double>, kMaxStateSlots> velocities{};
  std::vector<PointMass> gm_list;  // Sun first, the Earth carrying the Moon
  std::vector<PointTerm> points;   // the 27 Newtonian terms

  StandardSet() {
    for (std::size_t k = 0; k < kBodies.size(); ++k) {
      const double a = kBodies[k][1], lon = 0.37 + 2.399 * static_cast<double>(k);
      const double speed = a > 0 ? std::sqrt(kBodies[0][0] / a) : 1e-6;
      positions[k] = {a * std::cos(lon), a * std::sin(lon), 0.02 * a * std::sin(3 * lon)};
      velocities[k] = {-speed * std::sin(lon), speed * std::cos(lon), 0.0};
    }
    positions[0] = {-0.0071, 0.0023, 0.00015};
    positions[4] = {positions[3][0] + 0.0021, positions[3][1] - 0.0014, positions[3][2] + 0.0002};
    for (std::size_t k = 0; k < kBodies.size(); ++k) points.push_back({positions[k], kBodies[k][0]});
    for (std::size_t k = 0; k < kBodies.size(); ++k) {
      if (k == 4) continue;
      const double gm = k == 3 ? kBodies[3][0] + kBodies[4][0] : kBodies[k][0];
      gm_list.push_back({gm, positions[k], velocities[k]});
    }
  }
};

// The object's state with every partial set, as in the middle of a run.
template <class S>
Vec3<S> state_part(const Vec3<double>& v, double seed) {
  Vec3<S> out;
  for (int i = 0; i < 3; ++i) {
    if constexpr (std::is_same_v<S, double>) {
      out[i] = v[i];
    } else {
      out[i] = S(v[i]);
      for (int k = 0; k < S::width; ++k) out[i].coef[1 + k] = 0.1 * std::sin(1.7 * k + 2.3 * i + seed);
    }
  }
  return out;
}

template <class S>
void BM_PointMassesStandard(benchmark::State& state) {
  static const StandardSet set;
  Vec3<S> r = state_part<S>({1.12, -0.43, 0.08}, 0.1), v = state_part<S>({0.006, 0.014, -0.0011}, 0.9);
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
    Vec3<S> acc{S(0.0), S(0.0), S(0.0)};
    NewtonianSum<S> sum(r);
    sum.add(acc, std::span<const PointTerm>(set.points));
    sum.finish(acc);
    const Vec3<S> rel = point_mass_relativistic_acceleration(r, v, std::span<const PointMass>(set.gm_list));
    for (int i = 0; i < 3; ++i) acc[i] = acc[i] + rel[i];
    benchmark::DoNotOptimize(acc);
  }
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_PointMassesStandard<double>);
BENCHMARK(BM_PointMassesStandard<Jet1<6>>);
BENCHMARK(BM_PointMassesStandard<Jet1<16>>);

// The two halves of the above.
// The 27 terms as one run, or one add() per term.
template <class S, bool OneByOne>
void BM_NewtonianSum27(benchmark::State& state) {
  static const StandardSet set;
  Vec3<S> r = state_part<S>({1.12, -0.43, 0.08}, 0.1);
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    Vec3<S> acc{S(0.0), S(0.0), S(0.0)};
    NewtonianSum<S> sum(r);
    if constexpr (OneByOne) {
      for (const PointTerm& p : set.points) sum.add(acc, p.position, p.gm);
    } else {
      sum.add(acc, std::span<const PointTerm>(set.points));
    }
    sum.finish(acc);
    benchmark::DoNotOptimize(acc);
  }
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_NewtonianSum27<double, false>);
BENCHMARK(BM_NewtonianSum27<Jet1<6>, false>);
BENCHMARK(BM_NewtonianSum27<Jet1<16>, false>);
BENCHMARK(BM_NewtonianSum27<double, true>);
BENCHMARK(BM_NewtonianSum27<Jet1<6>, true>);

template <class S>
void BM_RelativisticCorrection26(benchmark::State& state) {
  static const StandardSet set;
  Vec3<S> r = state_part<S>({1.12, -0.43, 0.08}, 0.1), v = state_part<S>({0.006, 0.014, -0.0011}, 0.9);
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
    const Vec3<S> rel = point_mass_relativistic_acceleration(r, v, std::span<const PointMass>(set.gm_list));
    benchmark::DoNotOptimize(rel);
  }
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_RelativisticCorrection26<double>);
BENCHMARK(BM_RelativisticCorrection26<Jet1<6>>);
BENCHMARK(BM_RelativisticCorrection26<Jet1<16>>);

// EGM2008-like normalised coefficients of the Earth to degree and order 4.
std::shared_ptr<const GravityField> earth_field() {
  const std::size_t n = GravityField::triangle(4);
  std::vector<double> c(n, 0.0), s(n, 0.0);
  const auto set = [&](std::size_t deg, std::size_t ord, double cv, double sv) {
    c[GravityField::index(deg, ord)] = cv;
    s[GravityField::index(deg, ord)] = sv;
  };
  set(0, 0, 1.0, 0.0);
  set(2, 0, -4.84165143790815e-4, 0.0);
  set(2, 1, -2.06615509074176e-10, 1.38441389137979e-9);
  set(2, 2, 2.43938357328313e-6, -1.40027370385934e-6);
  set(3, 0, 9.57161207093473e-7, 0.0);
  set(3, 1, 2.03046201047864e-6, 2.48200415856872e-7);
  set(3, 2, 9.04787894809528e-7, -6.19005475177618e-7);
  set(3, 3, 7.21321757121568e-7, 1.41434926192941e-6);
  set(4, 0, 5.39965866638991e-7, 0.0);
  set(4, 1, -5.36157389388867e-7, -4.73567346518086e-7);
  set(4, 2, 3.50501623962649e-7, 6.62480026275829e-7);
  set(4, 3, 9.90856766672321e-7, -2.00956723567452e-7);
  set(4, 4, -1.88519633023033e-7, 3.08803882149194e-7);
  return std::make_shared<GravityField>("EGM2008 to 4", 4, 4, std::move(c), std::move(s), 6378.1363, 398600.4415);
}

// The Earth-orientation segments of the sample data directory.
std::shared_ptr<const korvanis::kernels::BpcSet> earth_orientation() {
  static const std::unique_ptr<korvanis::data::EngineContext> context = [] {
    auto c = korvanis::data::context_from_data_dir(KORVANIS_SAMPLE_DATA_DIR "/datadir", false, 2);
    if (!c) std::abort();
    return std::move(*c);
  }();
  return context->ephemeris()->bpc_shared();
}

PerturberNode earth_node() {
  PerturberNode earth;
  earth.name = "Earth";
  earth.origin = korvanis::coords::Origin::Earth;
  earth.gm = kBodies[3][0];
  earth.state_slot = 3;
  BodyRotation model;
  model.frame = korvanis::coords::Frame::ICRF;
  model.body = korvanis::coords::Origin::Earth;
  model.field = earth_field();
  model.degree = 4;
  model.order_limit = 4;
  model.orientation = earth_orientation();
  earth.harmonics = model;
  PerturberNode moon;
  moon.name = "Moon";
  moon.origin = korvanis::coords::Origin::Moon;
  moon.gm = kBodies[4][0];
  moon.state_slot = 4;
  earth.satellites.push_back(moon);
  return earth;
}

PerturberNode sun_node() {
  PerturberNode sun;
  sun.name = "Sun";
  sun.origin = korvanis::coords::Origin::Sun;
  sun.gm = kBodies[0][0];
  sun.state_slot = 0;
  FixedPole model;
  model.frame = korvanis::coords::Frame::ICRF;
  model.pole = {0.12235349347232782, -0.42307208364764326, 0.8977971010607901};
  model.field = std::make_shared<GravityField>(GravityField::from_terms("Sun", {{2, 2.246e-07}}, 695700.0,
                                                                        1.32712440041279419e11));
  model.degree = 2;
  model.order_limit = 0;
  sun.harmonics = model;
  return sun;
}

// The object 1.5 Earth radii from the Earth, integrated about the Earth; the
// epoch stays (rotation from the cache) or moves on each call (rotation read
// anew from the orientation segments).
template <class S, bool NewEpoch>
void BM_HarmonicsEarthDegree4(benchmark::State& state) {
  static const StandardSet set;
  static const PerturberNode earth = earth_node();
  const Vec3<double> origin = set.positions[3];
  Vec3<S> r = state_part<S>({4.1e-5, -3.3e-5, 2.2e-5}, 0.4);
  HarmonicsRotationCache cache;
  double t = 60000.0;
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    Vec3<S> out;
    spherical_harmonics_acceleration(out, earth, PerturberPositions(set.positions), r, origin, cache, t);
    benchmark::DoNotOptimize(out);
    if constexpr (NewEpoch) t += 0.001;
  }
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_HarmonicsEarthDegree4<double, false>);
BENCHMARK(BM_HarmonicsEarthDegree4<Jet1<6>, false>);
BENCHMARK(BM_HarmonicsEarthDegree4<Jet1<16>, false>);
BENCHMARK(BM_HarmonicsEarthDegree4<double, true>);
BENCHMARK(BM_HarmonicsEarthDegree4<Jet1<6>, true>);

// The object at 0.3 AU from the Sun, barycentric integration.
template <class S>
void BM_HarmonicsSunJ2(benchmark::State& state) {
  static const StandardSet set;
  static const PerturberNode sun = sun_node();
  Vec3<S> r = state_part<S>({0.21, -0.19, 0.05}, 0.4);
  HarmonicsRotationCache cache;
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    Vec3<S> out;
    spherical_harmonics_acceleration(out, sun, PerturberPositions(set.positions), r, Vec3<double>{0, 0, 0}, cache,
                                     60000.0);
    benchmark::DoNotOptimize(out);
  }
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_HarmonicsSunJ2<double>);
BENCHMARK(BM_HarmonicsSunJ2<Jet1<6>>);
BENCHMARK(BM_HarmonicsSunJ2<Jet1<16>>);

}  // namespace
