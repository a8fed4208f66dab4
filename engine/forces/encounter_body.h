// What the event detectors know of a body they watch: its size and shape, its
// encounter zone, its GM, name and origin, taken from a perturber node. The
// force model makes these records for the propagation context; the detectors
// keep their own copies.
//
// Units: AU and AU³/day²; radii from the body table in km divided by
// 149597870.7.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "coords/frame.h"
#include "coords/origin.h"
#include "forces/perturber.h"

namespace korvanis::forces {

// 6478.137 km: the Earth's radius plus 100 km of atmosphere; the impact radius
// of every body.
inline constexpr double kAtmosphereRadiusAu = 4.330367116649075e-05;

struct EncounterBody {
  std::optional<double> radius;  // mean radius, bodies of the table only
  // Stored for every body; present (the atmosphere exists) for the Earth only.
  double atmosphere_radius = kAtmosphereRadiusAu;
  bool has_atmosphere = false;
  // The node's Hill radius as stored; it is a sphere only when finite and positive.
  double sphere_radius = 0.0;
  bool has_sphere_radius = false;
  std::optional<double> equatorial_radius;  // the Earth and Mars
  std::optional<double> polar_radius;       // the Earth and Mars
  // Spin axis of an ellipsoid body in the integration frame: latitudes on its
  // surface are measured from its own equator, whatever the frame.
  std::optional<std::array<double, 3>> pole;
  std::string name;
  coords::Origin origin = coords::Origin::SolarSystemBarycenter;
  double gm = 0.0;
  double zone_radius = 0.0;

  bool operator==(const EncounterBody&) const = default;
};

// Zone radius from the sphere radius x: 0.387 AU for x infinite (either sign),
// min(3x, 0.5) AU for x > 0, otherwise 0.01 AU. The record of the current
// origin body uses min(3x, 0.5) for every finite x.
enum class ZoneRule : std::uint8_t { Encounter, CurrentOrigin };

// The record of one node (its satellites are not looked at).
EncounterBody encounter_body(const PerturberNode& node, coords::Frame frame, ZoneRule rule = ZoneRule::Encounter);

// Appends the record of `node`, then, depth first, those of its satellites.
void collect_encounter_bodies(const PerturberNode& node, coords::Frame frame, std::vector<EncounterBody>& out);

}  // namespace korvanis::forces
