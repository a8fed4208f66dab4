// The close-approach zone on hand-made straight steps past a resting Earth,
// where the minimum's place is known exactly: entry, minimum and exit in their
// steps and order, a capture start that takes over the zone flag, the nearer
// step end, a pass across the whole zone inside one step, a backward run.
#include <gtest/gtest.h>

#include "encounter_context.h"
#include "events/registry.h"

namespace korvanis::events {
namespace {

using namespace testing;
using integrators::DetectorOutcome;
using integrators::EventKind;
using integrators::PropagationEvent;

EncounterContext<double> resting_earth() {
  EncounterContext<double> c;
  c.bodies = {{coords::Origin::Earth, kGmEarth, {0, 0, 0}, {0, 0, 0}}};
  c.records = {encounter_record(coords::Origin::Earth, "Earth", kGmEarth, 0.001)};  // zone 0.003 AU
  return c;
}

std::vector<EventKind> kinds(const DetectorOutcome<double>& out) {
  if (const auto* one = std::get_if<PropagationEvent<double>>(&out)) return {one->kind};
  std::vector<EventKind> k;
  if (const auto* many = std::get_if<std::vector<PropagationEvent<double>>>(&out))
    for (const auto& e : *many) k.push_back(e.kind);
  return k;
}

const PropagationEvent<double>* find(const DetectorOutcome<double>& out, EventKind kind) {
  if (const auto* one = std::get_if<PropagationEvent<double>>(&out)) return one->kind == kind ? one : nullptr;
  if (const auto* many = std::get_if<std::vector<PropagationEvent<double>>>(&out))
    for (const auto& e : *many)
      if (e.kind == kind) return &e;
  return nullptr;
}

// Along x at 0.001 AU from the Earth, 0.001 AU a day.
std::array<double, 3> at(double x) { return {x * 1e-3, 1e-3, 0.0}; }

TEST(CloseApproachZone, EntryMinimumAndExitInTheirSteps) {
  auto context = resting_earth();
  LineSteps line{context, make_close_approach_zone<double>(context.records[0])};
  EXPECT_TRUE(kinds(line.step(at(-6), at(-5), 0, 1)).empty());  // sets the state
  EXPECT_EQ(kinds(line.step(at(-5), at(-2), 1, 1)), std::vector{EventKind::ZoneEntry});
  const auto out = line.step(at(-2), at(0.5), 2, 1);
  ASSERT_EQ(kinds(out), std::vector{EventKind::CloseApproach});
  const auto* ca = detection_of<DetectedCloseApproach<double>>(*find(out, EventKind::CloseApproach));
  EXPECT_NEAR(ca->t_ca, 2.8, 1e-12);
  EXPECT_NEAR(ca->distance_au, 1e-3, 1e-16);
  EXPECT_NEAR(ca->relative_position[0], 0.0, 1e-15);
  EXPECT_EQ(ca->nearer.t, 3.0);
  EXPECT_EQ(ca->other.t, 2.0);
  EXPECT_TRUE(kinds(line.step(at(0.5), at(2), 3, 1)).empty());
  const auto exit = line.step(at(2), at(4), 4, 1);
  ASSERT_EQ(kinds(exit), std::vector{EventKind::ZoneExit});
  const auto* z = detection_of<DetectedZoneCrossing>(*find(exit, EventKind::ZoneExit));
  EXPECT_EQ(z->t, 5.0);
  EXPECT_NEAR(z->distance, std::hypot(4e-3, 1e-3), 1e-18);
}

TEST(CloseApproachZone, ACaptureStartOfTheBodyTakesOverTheFlagButNotTheMinimum) {
  auto context = resting_earth();
  LineSteps line{context, make_close_approach_zone<double>(context.records[0])};
  PropagationEvent<double> capture;
  capture.kind = EventKind::CaptureStart;
  capture.body = coords::Origin::Earth;
  const std::vector<DetectorOutcome<double>> earlier = {integrators::NoEvent{}, capture};
  line.step(at(-6), at(-5), 0, 1);
  EXPECT_TRUE(kinds(line.step(at(-5), at(-1), 1, 1, earlier)).empty());
  // The minimum exactly halfway: the step end is the nearer state.
  const auto out = line.step(at(-1), at(1), 2, 1, earlier);
  ASSERT_EQ(kinds(out), std::vector{EventKind::CloseApproach});
  const auto* ca = detection_of<DetectedCloseApproach<double>>(*find(out, EventKind::CloseApproach));
  EXPECT_NEAR(ca->t_ca, 2.5, 1e-12);
  EXPECT_EQ(ca->nearer.t, 3.0);
  // Another body's capture changes nothing.
  auto other = capture;
  other.body = coords::Origin::Moon;
  const std::vector<DetectorOutcome<double>> moon = {std::vector{other}};
  EXPECT_EQ(kinds(line.step(at(1), at(4), 3, 1, moon)), std::vector{EventKind::ZoneExit});
}

TEST(CloseApproachZone, APassAcrossTheWholeZoneInOneStepIsNotAnEncounter) {
  auto context = resting_earth();
  LineSteps line{context, make_close_approach_zone<double>(context.records[0])};
  line.step(at(-6), at(-5), 0, 1);
  EXPECT_TRUE(kinds(line.step(at(-5), at(5), 1, 1)).empty());
}

TEST(CloseApproachZone, BackwardRunsReverseTheGate) {
  auto context = resting_earth();
  LineSteps line{context, make_close_approach_zone<double>(context.records[0])};
  // The same pass run from its end: time decreases, positions retrace.
  EXPECT_TRUE(kinds(line.step(at(6), at(4), 6, -1)).empty());
  EXPECT_EQ(kinds(line.step(at(4), at(2), 5, -1)), std::vector{EventKind::ZoneEntry});
  EXPECT_TRUE(kinds(line.step(at(2), at(0.5), 4, -1)).empty());
  const auto out = line.step(at(0.5), at(-2), 3, -1);
  ASSERT_EQ(kinds(out), std::vector{EventKind::CloseApproach});
  EXPECT_NEAR(detection_of<DetectedCloseApproach<double>>(*find(out, EventKind::CloseApproach))->t_ca, 2.8, 1e-12);
}

// A run that starts inside the zone is inside from its first step on each
// leg: no entry after the start, the exit where it leaves, and a minimum in
// the first step is found.
TEST(CloseApproachZone, ARunStartingInsideIsOneEncounterAcrossItsStart) {
  auto context = resting_earth();
  LineSteps forward{context, make_close_approach_zone<double>(context.records[0])};
  EXPECT_EQ(kinds(forward.step(at(-0.5), at(1), 0, 1)), std::vector{EventKind::CloseApproach});
  EXPECT_TRUE(kinds(forward.step(at(1), at(2), 1, 1)).empty());
  EXPECT_EQ(kinds(forward.step(at(2), at(4), 2, 1)), std::vector{EventKind::ZoneExit});
  LineSteps backward{context, make_close_approach_zone<double>(context.records[0])};
  EXPECT_TRUE(kinds(backward.step(at(-0.5), at(-2), 0, -1)).empty());
  EXPECT_EQ(kinds(backward.step(at(-2), at(-4), -1, -1)), std::vector{EventKind::ZoneExit});
  // Entering within the first step is an entry in that step.
  LineSteps entering{context, make_close_approach_zone<double>(context.records[0])};
  EXPECT_EQ(kinds(entering.step(at(-4), at(-2), 0, 1)), std::vector{EventKind::ZoneEntry});
}

}  // namespace
}  // namespace korvanis::events
