// The registry a run builds: its order, one set of detectors per body even when
// the run is centred on a body, built once by the set-up or by the driver, and
// the refusal of a state of another detector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encounter_context.h"
#include "events/registry.h"
#include "text/fault.h"

namespace korvanis::events {
namespace {

using namespace testing;

// Cuts each type name after its last "::", so
// "pelmondrie::events::detectors::close_approach_zone::CloseApproachZone" becomes
// "CloseApproachZone". The names must contain a "::": without one, rfind returns npos and npos + 2
// wraps to 1, which would drop the first character.
std::vector<std::string> names(const EventRegistry<double>& registry) {
  std::vector<std::string> out;
  for (const auto& e : registry.entries()) {
    std::string n(e.detector->type_name());
    out.push_back(n.substr(n.rfind("::") + 2));
  }
  return out;
}

// The Sun rests at the origin and the Earth sits at distance 1 with about the circular speed of a
// one-year orbit (2π / 365.25 ≈ 0.0172). The records are listed Sun first, and the registry order
// expected below follows that.
EncounterContext<double> sun_and_earth() {
  EncounterContext<double> c;
  c.bodies = {{coords::Origin::Sun, kGmSun, {0, 0, 0}, {0, 0, 0}},
              {coords::Origin::Earth, kGmEarth, {1, 0, 0}, {0, 0.0172, 0}}};
  c.records = {encounter_record(coords::Origin::Sun, "Sun", kGmSun, INFINITY),
               encounter_record(coords::Origin::Earth, "Earth", kGmEarth, 0.01)};
  return c;
}

// One CentralPeriapse, then four detectors for the Sun and five for the Earth, whose extra one is
// Capture: 1 + 4 + 5 = 10. Other tests take their expected sizes from this list, so changing it
// moves them too.
const std::vector<std::string> kOrder = {"CentralPeriapse", "CloseApproachZone", "Atmosphere", "SurfaceImpact",
                                         "Shadow",          "Capture",           "CloseApproachZone", "Atmosphere",
                                         "SurfaceImpact",   "Shadow"};

// Builds the same bodies without a centre and centred on the Earth. The Earth is then both a
// listed body and the current origin, and must not receive a second set.
TEST(EventRegistry, CentralPeriapseFirstThenEachBodyOnceInForceModelOrder) {
  auto context = sun_and_earth();
  for (const auto centre : {std::optional<coords::Origin>(), std::optional(coords::Origin::Earth)}) {
    SCOPED_TRACE(centre ? "centred on the Earth" : "barycentric");
    context.origin = centre;
    EventRegistry<double> registry;
    integrators::build_event_registry(registry, context, 0);
    EXPECT_EQ(names(registry), kOrder);
  }
  // A current-origin body the encounter list lacks still gets its detectors.
  EventRegistry<double> registry;
  // first(1) leaves just the Sun in the list, so the Earth's five detectors can come from the
  // separate current-origin record alone.
  build_event_registry<double>(registry, std::span(context.records).first(1),
                               encounter_record(coords::Origin::Earth, "Earth", kGmEarth, 0.01), 0);
  EXPECT_EQ(names(registry), kOrder);
}

// An empty registry is a valid prepared result when detection is off, so the driver cannot take
// emptiness as a sign that the build is still due; registry_built carries that.
TEST(EventRegistry, SetUpBuildsOnlyWhenAskedAndTheDriverOnlyForAnUnpreparedState) {
  auto context = sun_and_earth();
  integrators::IntegratorConfig config;
  auto quiet = integrators::integrator_state_new<double>(config, context, "o", std::nullopt, {2, 0, 0}, {0, 0.01, 0});
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->registry.empty());
  config.detect_events = true;
  auto loud = integrators::integrator_state_new<double>(config, context, "o", std::nullopt, {2, 0, 0}, {0, 0.01, 0});
  ASSERT_TRUE(loud.has_value());
  EXPECT_EQ(loud->registry.size(), kOrder.size());

  const auto p = integrators::evaluate_force_model<double>(kT0, {2, 0, 0}, {0, 0.01, 0}, context);
  ASSERT_TRUE(p.has_value());
  for (auto* state : {&*quiet, &*loud}) {
    const std::size_t before = state->registry.size();
    // The second call would show a repeated build as growth. Both calls start from the same point
    // p, with targets one and two days after kT0.
    for (int call = 0; call < 2; ++call) {
      ASSERT_TRUE(integrators::step_adaptive(*state, *p, context, {}, kT0 + 1.0 + call).has_value());
      EXPECT_EQ(state->registry.size(), before);
    }
  }
  integrators::IntegratorState<double> unprepared;
  unprepared = std::move(*integrators::integrator_state_new<double>({}, context, "o", std::nullopt, {2, 0, 0},
                                                                    {0, 0.01, 0}));
  // The default config left the registry empty at set-up; clearing this flag is what makes the
  // driver fill it on the next step.
  unprepared.registry_built = false;
  context.origin = coords::Origin::Earth;  // the driver's build is centred: still once per body
  ASSERT_TRUE(integrators::step_adaptive(unprepared, *p, context, {}, kT0 + 1.0).has_value());
  EXPECT_EQ(unprepared.registry.size(), kOrder.size());
}

TEST(EventRegistry, CloseApproachZonesForTheAllowedBodiesOnceEach) {
  auto context = sun_and_earth();
  // The Moon is added to the records but not to context.bodies, which is enough for it to get a
  // zone.
  context.records.push_back(encounter_record(coords::Origin::Moon, "Moon", kGmMoon, 0.0));
  // Takes the config by value, so the flag set here does not leak into the caller's copy. It
  // returns the zone bodies in registry order, which the comparisons rely on, and the total size,
  // which shows whether other detectors were added.
  const auto zones = [&](integrators::IntegratorConfig config) {
    config.detect_close_approaches = true;
    auto state = integrators::integrator_state_new<double>(config, context, "o", std::nullopt, {2, 0, 0},
                                                           {0, 0.01, 0});
    std::vector<coords::Origin> out;
    for (const auto& e : state->registry.entries())
      if (e.detector->type_name() == "pelmondrie::events::detectors::close_approach_zone::CloseApproachZone")
        out.push_back(std::get<integrators::BodyTarget>(e.detector->target()).origin);
    return std::pair{out, state->registry.size()};
  };
  const std::vector<coords::Origin> earth_moon = {coords::Origin::Earth, coords::Origin::Moon};
  integrators::IntegratorConfig config;
  EXPECT_EQ(zones(config), std::pair(earth_moon, std::size_t{2}));  // never the Sun
  // Exclusion applies with no body list given, and below it also wins over a list that names the
  // body.
  config.excluded_perturbers = {coords::Origin::Earth};
  EXPECT_EQ(zones(config).first, std::vector{coords::Origin::Moon});
  config.close_approach_bodies = std::vector{coords::Origin::Earth};
  EXPECT_TRUE(zones(config).first.empty());  // the one listed body is excluded
  config.excluded_perturbers.clear();
  // An empty list admits no body, unlike an unset one, which admits those not excluded.
  config.close_approach_bodies = std::vector<coords::Origin>{};
  EXPECT_TRUE(zones(config).first.empty());
  // With the standard detectors (the Sun's zone among them) each body's zone
  // is watched once.
  config.close_approach_bodies.reset();
  config.detect_events = true;
  const auto both = zones(config);
  EXPECT_EQ(both.first, (std::vector{coords::Origin::Sun, coords::Origin::Earth, coords::Origin::Moon}));
  // The Moon adds five detectors to the ten of kOrder, making 15; zones registered twice would
  // push the total higher.
  EXPECT_EQ(both.second, kOrder.size() + 5);
}

TEST(EventRegistry, OriginSwitchCandidatesSkipTheSunAndBodiesWithoutAPositiveGm) {
  auto context = sun_and_earth();
  auto records = context.records;
  // A zero GM and a NaN one are both turned away. NaN needs care because it compares false with
  // everything: a test for gm <= 0 would let it through, while !(gm > 0) rejects it.
  records.push_back(encounter_record(coords::Origin::asteroid(1), "Ceres", 0.0, 0.01));
  records.push_back(encounter_record(coords::Origin::Moon, "Moon", NAN, 0.01));
  EventRegistry<double> registry;
  register_origin_switch_detectors<double>(registry, records, 0.1);
  // Four records go in and the Earth alone remains; the size must hold before entry 0 is read.
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.entries()[0].detector->type_name(),
            "pelmondrie::events::detectors::origin_switch_zone::OriginSwitchZone");
  const auto target = registry.entries()[0].detector->target();
  EXPECT_EQ(std::get<integrators::BodyTarget>(target).origin, coords::Origin::Earth);
}

TEST(EventRegistry, ADetectorRefusesAnotherDetectorsState) {
  auto context = sun_and_earth();
  EventRegistry<double> registry;
  integrators::build_event_registry(registry, context, 0);
  auto& entries = registry.entries();
  // Every detector has a state type of its own, and a scalar type makes another.
  for (std::size_t i = 1; i < 5; ++i) {
    // Compares neighbours from entry 1 to entry 5, which by kOrder are five different detector
    // kinds.
    EXPECT_FALSE(entries[i].detector->state_type_id() == entries[i + 1].detector->state_type_id());
  }
  EXPECT_FALSE(make_shadow<double>(context.records[1])->state_type_id() ==
               make_shadow<math::Jet1<6>>(context.records[1])->state_type_id());

  integrators::TrajectoryPoint<double> a, b;
  a.x = {2, 0, 0};
  b.t = 1.0;
  b.x = {2, 0.01, 0};
  integrators::HermiteDenseRecord<double> record;
  // The record has to describe the same step as a and b: it runs from a.x to b.x, and dt is 1.0 to
  // match b.t.
  record.x0 = a.x;
  record.x1 = b.x;
  record.dt = 1.0;
  const integrators::DenseStep<double> dense(record);
  auto body_state = [&](const coords::Origin& o, double t) { return context.perturber_state(o, t); };
  auto gm = [&](const coords::Origin& o) { return context.find_perturber(o); };
  const std::optional<coords::Origin> origin;
  const integrators::EventStepContext<double> ctx{origin, a, b, dense, body_state, gm, {}, 0.0, 1.0, 1.0, 0.0};
  try {
    // Hands the CloseApproachZone at index 1 the state of the Atmosphere at index 2. Any
    // reordering of the registry must keep these two entries of different kinds.
    entries[1].detector->evaluate(ctx, *entries[2].state);
    // Reached when evaluate returns without throwing.
    FAIL() << "no fault";
  } catch (const InternalFault& f) {
    // The exact wording is compared, so rewording the fault message means updating this string.
    EXPECT_STREQ(f.what(), "state type matches event type by registry construction");
  }
}

}  // namespace
}  // namespace korvanis::events
