// The event record kinds and their file names, and the detail an event carries.
#include <gtest/gtest.h>

#include <memory>

#include "events/records.h"
#include "math/jet.h"

namespace korvanis::events {
namespace {

using integrators::EventKind;

// Each row goes through record_kind and then output_name, so an error in either mapping shows up
// as a wrong string. The exported name can differ from the kind's own: ZoneEntry gives
// "close_approach_start" and CloseApproach gives "periapsis".
TEST(EventRecords, EveryDetectorKindMapsToItsExportedName) {
  const struct {
    EventKind kind;
    const char* name;
  } cases[] = {{EventKind::ZoneEntry, "close_approach_start"}, {EventKind::ZoneExit, "close_approach_end"},
               {EventKind::CloseApproach, "periapsis"},         {EventKind::AtmosphericEntry, "atmospheric_entry"},
               {EventKind::AtmosphericExit, "atmospheric_exit"}, {EventKind::SurfaceImpact, "impact"},
               {EventKind::CaptureStart, "capture_start"},      {EventKind::CaptureEnd, "capture_end"},
               {EventKind::ShadowEntry, "shadow_entry"},        {EventKind::ShadowExit, "shadow_exit"},
               {EventKind::CentralPeriapse, "central_periapse"}};
  for (const auto& c : cases) {
    const auto name = output_name(record_kind(c.kind));
    // Stops the test on an empty optional, because the dereference below would be undefined;
    // c.name tells which row failed.
    ASSERT_TRUE(name.has_value()) << c.name;
    EXPECT_EQ(*name, c.name);
  }
  EXPECT_EQ(output_name(EventRecordKind::PossibleImpact), "possible_impact");
  EXPECT_EQ(output_name(EventRecordKind::CovarianceRegimeChange), "covariance_regime_change");
  EXPECT_EQ(output_name(EventRecordKind::EphemerisOverlap), "ephemeris_overlap");
  // Some record kinds have no exported name and give an empty optional, so callers have to test
  // the result before using it.
  EXPECT_FALSE(output_name(EventRecordKind::Keyhole).has_value());
  EXPECT_FALSE(output_name(EventRecordKind::Bifurcation).has_value());
}

TEST(EventRecords, DetailSurvivesCopiesAndIsReadByKind) {
  using J = math::Jet1<6>;
  integrators::PropagationEvent<J> event;
  // An event without a detail answers with a null pointer.
  EXPECT_EQ(detection_of<DetectedImpact>(event), nullptr);
  DetectedCloseApproach<J> ca;
  ca.body_name = "Earth";
  ca.body = coords::Origin::Earth;
  ca.distance_au = 1e-4;
  // Seeds partial 0 with one, so the copy must read back grad(0) as 1.0.
  ca.relative_position_jet[0] = J::variable(1e-4, 0);
  event.kind = EventKind::CloseApproach;
  event.detail = std::make_shared<const EventDetail<J>>(EventDetail<J>{ca});
  const integrators::PropagationEvent<J> copy = event;
  // Asking for a type other than the stored one gives null.
  EXPECT_EQ(detection_of<DetectedImpact>(copy), nullptr);
  const auto* got = detection_of<DetectedCloseApproach<J>>(copy);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->body, coords::Origin::Earth);
  EXPECT_EQ(got->relative_position_jet[0].grad(0), 1.0);
}

}  // namespace
}  // namespace korvanis::events
