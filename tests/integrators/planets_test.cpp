// Venus, the Mars barycentre and the Jupiter barycentre as test particles: each
// is set aside from the perturbers, started from its DE405 state and carried ten
// years at the Approximate tier with Gauss-Radau at the default tolerance. The
// end states must stay near DE405 (whose own model has more in it: the full
// post-Newtonian sums, the asteroids, the Moon's librations) and within metres
// of an independent model of the same forces (planets_reference.py).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

#include "coords/origin.h"
#include "data/context.h"
#include "forces/propagation_context.h"
#include "integrators/driver.h"
#include "support/sample_systems.h"

namespace korvanis::integrators {
namespace {

constexpr double kAuKm = 149597870.7;
constexpr double kAuM = kAuKm * 1000.0;

struct Reference {
  coords::Origin body;
  double t0, t1;
  std::array<double, 6> start, end;
};
constexpr Reference kReference[] = {
#include "integrators/planets_reference.inc"
};

const forces::DynamicalSystem& approximate_system() {
  return forces::testing::sample_system(forces::ForceModelTier::Approximate);
}

// Barycentric ICRF state (AU, AU/day) of a NAIF body from the sample DE405.
std::array<double, 6> de405_state(std::int32_t naif, double t) {
  static const auto spk = [] {
    auto file = kernels::SPKSet::load_file(KORVANIS_SAMPLE_DATA_DIR "/de405.bsp");
    if (!file) std::abort();
    return kernels::spk_set_absorb_file(std::move(*file));
  }();
  const auto s = spk.state_relative_to_ssb(naif, t);
  EXPECT_TRUE(s.has_value());
  if (!s) return {};
  std::array<double, 6> y;
  for (int i = 0; i < 3; ++i) {
    y[i] = (*s)[i] / kAuKm;
    y[i + 3] = (*s)[i + 3] * 86400.0 / kAuKm;
  }
  return y;
}

double distance_m(const std::array<double, 3>& a, const std::array<double, 6>& b) {
  double s = 0.0;
  for (int i = 0; i < 3; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s) * kAuM;
}

// The end position of `body` carried from the table's start to its end with
// itself set aside from the perturbers.
std::optional<std::array<double, 3>> propagate(const Reference& ref, const coords::Origin& body,
                                               const IntegratorConfig& config) {
  forces::OrbitParams params;
  params.excluded_perturbers = {body};
  auto context = forces::PropagationContext::create(approximate_system(), params);
  if (!context) return std::nullopt;
  const Vec3<double> x{ref.start[0], ref.start[1], ref.start[2]};
  const Vec3<double> v{ref.start[3], ref.start[4], ref.start[5]};
  auto state = integrator_state_new<double>(config, *context, "planet", std::nullopt, {x[0], x[1], x[2]},
                                            {v[0], v[1], v[2]});
  auto start = evaluate_force_model<double>(ref.t0, x, v, *context);
  if (!state || !start) return std::nullopt;
  const auto run = step_adaptive(*state, *start, *context, StepOptions{}, ref.t1);
  EXPECT_TRUE(run.has_value()) << to_string(run.error());
  if (!run || run->point.t != ref.t1) return std::nullopt;
  return std::array<double, 3>{run->point.x[0], run->point.x[1], run->point.x[2]};
}

TEST(Planets, TestParticlesFollowDe405AndTheReferenceModelForTenYears) {
  struct Case {
    coords::Origin body;
    std::int32_t naif;
    double de405_km;  // bound on the distance from DE405 after ten years
  };
  // The first step of the Jupiter barycentre starts at the 100-day cap and its
  // error asks for about a quarter of it (thousands of times the tolerance):
  // kept, that step alone put the end about 100 m from the reference model;
  // redone at the size its error asks for, the run ends centimetres from it.
  const Case cases[] = {{coords::Origin::Venus, 299, 5.0},
                        {coords::Origin::MarsBarycenter, 4, 15.0},
                        {coords::Origin::JupiterBarycenter, 5, 25.0}};
  ASSERT_EQ(std::size(kReference), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const Reference& ref = kReference[k];
    ASSERT_EQ(ref.body, c.body);
    SCOPED_TRACE(c.naif);
    const auto y0 = de405_state(c.naif, ref.t0);
    // The table starts where the engine's kernel reader does.
    EXPECT_LT(distance_m({y0[0], y0[1], y0[2]}, ref.start), 1e-5);

    const auto end = propagate(ref, c.body, IntegratorConfig{});
    ASSERT_TRUE(end.has_value());
    const double from_de405 = distance_m(*end, de405_state(c.naif, ref.t1));
    const double from_reference = distance_m(*end, ref.end);
    EXPECT_LT(from_de405, c.de405_km * 1000.0);
    EXPECT_LT(from_reference, 10.0);
  }
}

}  // namespace
}  // namespace korvanis::integrators
