#include "forces/encounter_body.h"

#include "forces/system.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace korvanis::forces {

namespace {

constexpr double kKmPerAu = 149597870.7;

// Radii (km) of the Sun to the Pluto barycentre, by origin code 1 to 11, as the
// detectors' body table holds them: the Sun's IAU 2015 nominal radius, the
// Earth's WGS-84 equatorial radius, the planets' radii for their barycentres.
constexpr std::array<double, 11> kMeanRadiusKm{695700.0, 2439.4,  6051.8,  6378.137, 1737.4, 3389.5,
                                               71492.0,  60330.0, 25559.0, 24764.0,  1188.3};

// Equatorial and polar radii (AU): the Earth's WGS-84 ellipsoid (6378.137 km,
// 6356.752314245179 km) and Mars's IAU ellipsoid (3396.19 km, 3376.2 km).
constexpr double kEarthEquatorialAu = 4.26352124542639e-05;
constexpr double kEarthPolarAu = 4.249226465925347e-05;
constexpr double kMarsEquatorialAu = 2.2702127938776873e-05;
constexpr double kMarsPolarAu = 2.2568503042202726e-05;

double zone_radius(double x, ZoneRule rule) {
  if (std::isinf(x)) return 0.387;
  if (rule == ZoneRule::CurrentOrigin || x > 0.0) return std::min(3.0 * x, 0.5);
  return 0.01;
}

}  // namespace

EncounterBody encounter_body(const PerturberNode& node, coords::Frame frame, ZoneRule rule) {
  EncounterBody body;
  const auto code = static_cast<std::uint8_t>(node.origin.tag());
  if (code >= 1 && code <= kMeanRadiusKm.size()) body.radius = kMeanRadiusKm[code - 1] / kKmPerAu;
  const bool earth = origins_match(node.origin, coords::Origin::Earth);
  if (earth) {
    body.equatorial_radius = kEarthEquatorialAu;
    body.polar_radius = kEarthPolarAu;
  } else if (origins_match(node.origin, coords::Origin::MarsBarycenter)) {
    body.equatorial_radius = kMarsEquatorialAu;
    body.polar_radius = kMarsPolarAu;
  }
  if (body.equatorial_radius) body.pole = fixed_pole(node.origin, frame);
  body.has_atmosphere = earth;
  body.sphere_radius = node.hill_radius;
  body.has_sphere_radius = std::isfinite(node.hill_radius) && node.hill_radius > 0.0;
  body.name = node.name;
  body.origin = node.origin;
  body.gm = node.gm;
  body.zone_radius = zone_radius(node.hill_radius, rule);
  return body;
}

void collect_encounter_bodies(const PerturberNode& node, coords::Frame frame, std::vector<EncounterBody>& out) {
  out.push_back(encounter_body(node, frame));
  for (const PerturberNode& satellite : node.satellites) collect_encounter_bodies(satellite, frame, out);
}

}  // namespace korvanis::forces
