// Impacts and atmosphere crossings: impactors propagated back in closed form
// from chosen points of the Earth's ellipsoid and the Moon's sphere are found at
// those points; atmosphere entry and exit 100 km above the ellipsoid against
// Brent's root on the closed-form conic; high-latitude crossings measured
// against the surface along their own direction; a body that goes missing
// inside the step is left unassessed.
#include <gtest/gtest.h>

#include <cmath>

#include "encounter_context.h"
#include "events/geometry.h"
#include "events/registry.h"

namespace korvanis::events {
namespace {

using namespace testing;
using integrators::EventKind;

constexpr double kSinEps = 0.39777715593191365, kCosEps = 0.9174820620691818;
constexpr double kEarthA = 6378.137, kEarthB = 6356.752314245179;  // km
constexpr double kMoonR = 1737.4;
// The body rests at the barycentre: with it moving, the absolute coordinates
// grow to a thousand times the body-relative ones, and their rounding stalls
// Gauss-Radau's error control near the surface.
const std::array<double, 3> kBodyV = {0.0, 0.0, 0.0};

struct Target {
  coords::Origin origin;
  const char* name;
  double gm;
  double a, b;  // km
};
const Target kEarth{coords::Origin::Earth, "Earth", kGmEarth, kEarthA, kEarthB};
const Target kMoon{coords::Origin::Moon, "Moon", kGmMoon, kMoonR, kMoonR};

EncounterContext<double> system_of(const Target& target) {
  EncounterContext<double> c;
  c.bodies = {{target.origin, target.gm, {0, 0, 0}, kBodyV}};
  c.records = {encounter_record(target.origin, target.name, target.gm, 0.01)};
  return c;
}

// Equatorial to ecliptic J2000 (the detectors read relative vectors as ecliptic).
std::array<double, 3> to_ecliptic(const std::array<double, 3>& q) {
  return {q[0], q[1] * kCosEps + q[2] * kSinEps, -q[1] * kSinEps + q[2] * kCosEps};
}

// The point of the ellipsoid at geodetic latitude and longitude (degrees), km,
// with its outward normal and east direction, all ecliptic.
struct SurfacePoint {
  std::array<double, 3> p, up, east;
};
SurfacePoint surface_point(const Target& t, double lat_deg, double lon_deg) {
  const double lat = lat_deg * M_PI / 180, lon = lon_deg * M_PI / 180;
  const double e2 = 1.0 - (t.b * t.b) / (t.a * t.a);
  const double n = t.a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
  const std::array<double, 3> p = {n * std::cos(lat) * std::cos(lon), n * std::cos(lat) * std::sin(lon),
                                   n * (1.0 - e2) * std::sin(lat)};
  const std::array<double, 3> up = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
  const std::array<double, 3> east = {-std::sin(lon), std::cos(lon), 0.0};
  return {to_ecliptic(p), to_ecliptic(up), to_ecliptic(east)};
}

// The ellipsoid's radius along r (ecliptic), from the geocentric latitude ψ:
// ab / sqrt(b² cos²ψ + a² sin²ψ).
double ellipsoid_radius_km(const Target& t, const std::array<double, 3>& r) {
  const double z = r[1] * kSinEps + r[2] * kCosEps;
  const double s = z / std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  return t.a * t.b / std::sqrt(t.b * t.b * (1 - s * s) + t.a * t.a * s * s);
}

// The barycentric start `before` days ahead of the body-relative state y at T.
std::array<double, 6> start_from(const std::array<double, 6>& y, double gm, double t_event, double before) {
  const auto rel = kepler(y, -before, gm);
  const double t = t_event - before;
  return {rel[0] + kBodyV[0] * t, rel[1] + kBodyV[1] * t, rel[2] + kBodyV[2] * t,
          rel[3] + kBodyV[0],     rel[4] + kBodyV[1],     rel[5] + kBodyV[2]};
}

TEST(SurfaceImpact, ImpactorsAreFoundWhereTheyWereAimed) {
  const double t_hit = kT0 + 2.0;
  for (const Target* target : {&kEarth, &kMoon}) {
    for (const double lat : {0.0, 45.0, -45.0, 80.0, -80.0}) {
      SCOPED_TRACE(std::string(target->name) + " latitude " + std::to_string(lat));
      const auto sp = surface_point(*target, lat, 37.0);
      // 15 km/s, 40 degrees from the vertical, heading east and down.
      const double speed = 15.0 * kKm * 86400.0, c = std::cos(0.7), s = std::sin(0.7);
      std::array<double, 6> y;
      for (int i = 0; i < 3; ++i) {
        y[i] = sp.p[i] * kKm;
        y[3 + i] = speed * (-c * sp.up[i] + s * sp.east[i]);
      }
      auto context = system_of(*target);
      const auto d = drive(context, t_hit - 1.5, start_from(y, target->gm, t_hit, 1.5), t_hit + 0.005);
      const auto impacts = events_of(d.run, EventKind::SurfaceImpact);
      ASSERT_EQ(impacts.size(), 1u);
      const auto* hit = detection_of<DetectedImpact>(*impacts[0]);
      ASSERT_NE(hit, nullptr);
      EXPECT_NEAR(hit->t, t_hit, 1e-7);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(hit->relative_position[i] / kKm, sp.p[i], 1e-3) << i;
      EXPECT_EQ(hit->body, target->origin);

      // Atmosphere: the Earth's boundary is 100 km above the ellipsoid, the
      // Moon's its surface, crossed together with the impact.
      const auto entries = events_of(d.run, EventKind::AtmosphericEntry);
      ASSERT_EQ(entries.size(), 1u);
      const auto* entry = detection_of<DetectedAtmosphereCrossing>(*entries[0]);
      ASSERT_NE(entry, nullptr);
      const double offset = target == &kEarth ? 100.0 : 0.0;
      const auto height = [&](double t) {
        const auto r = kepler(y, t - t_hit, target->gm);
        const std::array<double, 3> x = {r[0], r[1], r[2]};
        return norm(x) / kKm - ellipsoid_radius_km(*target, x) - offset;
      };
      const double t_entry = target == &kEarth ? brent(height, t_hit - 0.01, t_hit, 1e-12) : t_hit;
      EXPECT_NEAR(entry->t, t_entry, 1e-7);
      EXPECT_NEAR(entry->distance / kKm, ellipsoid_radius_km(*target, entry->relative_position) + offset, 1e-3);
      ASSERT_TRUE(entry->flight_path_angle.has_value());
      EXPECT_LT(*entry->flight_path_angle, 0.0);
    }
  }
}

TEST(Atmosphere, AGrazingPassEntersAndLeavesAHundredKilometresAboveTheEllipsoid) {
  const double t_peri = kT0 + 1.0;
  for (const double lat : {10.0, 75.0, -60.0}) {
    SCOPED_TRACE("latitude " + std::to_string(lat));
    const auto sp = surface_point(kEarth, lat, 120.0);
    const double r_p = (norm(sp.p) + 50.0) * kKm;  // 50 km above the ellipsoid
    const double speed = 11.5 * kKm * 86400.0;
    std::array<double, 6> y;
    const double u = norm(sp.up);
    for (int i = 0; i < 3; ++i) {
      y[i] = r_p * sp.p[i] / norm(sp.p);
      y[3 + i] = speed * sp.east[i];
    }
    (void)u;
    auto context = system_of(kEarth);
    const auto d = drive(context, t_peri - 1.0, start_from(y, kGmEarth, t_peri, 1.0), t_peri + 1.0);
    EXPECT_EQ(events_of(d.run, EventKind::SurfaceImpact).size(), 0u);
    const auto entries = events_of(d.run, EventKind::AtmosphericEntry);
    const auto exits = events_of(d.run, EventKind::AtmosphericExit);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(exits.size(), 1u);
    const auto height = [&](double t) {
      const auto r = kepler(y, t - t_peri, kGmEarth);
      const std::array<double, 3> x = {r[0], r[1], r[2]};
      return norm(x) / kKm - ellipsoid_radius_km(kEarth, x) - 100.0;
    };
    EXPECT_NEAR(entries[0]->t, brent(height, t_peri - 0.02, t_peri, 1e-12), 1e-7);
    EXPECT_NEAR(exits[0]->t, brent(height, t_peri, t_peri + 0.02, 1e-12), 1e-7);
    const auto* out = detection_of<DetectedAtmosphereCrossing>(*exits[0]);
    ASSERT_NE(out, nullptr);
    EXPECT_GT(*out->flight_path_angle, 0.0);
  }
}

std::array<double, 3> scaled(const std::array<double, 3>& u, double km) {
  return {u[0] * km * kKm, u[1] * km * kKm, u[2] * km * kKm};
}

TEST(SurfaceImpact, HighLatitudeCrossingsAreMeasuredAlongTheirOwnDirection) {
  // Near the pole the surface lies 21 km below the equatorial radius: a step end
  // 8 km above the polar surface is above ground, though below a.
  const auto sp = surface_point(kEarth, 85.0, 10.0);
  const auto up = sp.p;
  const double r_surface = norm(sp.p);
  ASSERT_LT(r_surface + 8.0, kEarthA);
  auto context = system_of(kEarth);
  LineSteps line{context, make_surface_impact<double>(context.records[0])};
  EXPECT_TRUE(std::holds_alternative<integrators::NoEvent>(
      line.step(scaled(up, 1.0 + 40.0 / r_surface), scaled(up, 1.0 + 8.0 / r_surface), 0.0, 1e-4)));
  const auto out = line.step(scaled(up, 1.0 + 8.0 / r_surface), scaled(up, 1.0 - 8.0 / r_surface), 1e-4, 1e-4);
  const auto* event = std::get_if<integrators::PropagationEvent<double>>(&out);
  ASSERT_NE(event, nullptr);
  const auto* hit = detection_of<DetectedImpact>(*event);
  ASSERT_NE(hit, nullptr);
  EXPECT_NEAR(hit->t, 1.5e-4, 1e-12);
  EXPECT_NEAR(hit->distance / kKm, r_surface, 1e-6);
}

TEST(SurfaceImpact, AChordThroughTheSurfaceBetweenTwoStepEndsIsAnImpact) {
  // Both ends 300 km above the equator; the chord's midpoint 200 km below.
  const auto sp = surface_point(kEarth, 0.0, 0.0);
  const std::array<double, 3> up = {sp.up[0], sp.up[1], sp.up[2]};
  const std::array<double, 3> east = sp.east;
  const double depth = kEarthA - 200.0;
  const double half = std::sqrt((kEarthA + 300.0) * (kEarthA + 300.0) - depth * depth);
  std::array<double, 3> a, b;
  for (int i = 0; i < 3; ++i) {
    a[i] = (depth * up[i] - half * east[i]) * kKm;
    b[i] = (depth * up[i] + half * east[i]) * kKm;
  }
  auto context = system_of(kEarth);
  LineSteps line{context, make_surface_impact<double>(context.records[0])};
  std::array<double, 3> before;
  for (int i = 0; i < 3; ++i) before[i] = a[i] - (b[i] - a[i]);
  line.step(before, a, 0.0, 0.01);
  const auto out = line.step(a, b, 0.01, 0.01);
  const auto* event = std::get_if<integrators::PropagationEvent<double>>(&out);
  ASSERT_NE(event, nullptr);
  const auto* hit = detection_of<DetectedImpact>(*event);
  ASSERT_NE(hit, nullptr);
  // Entry where the chord meets the surface: half - sqrt(a² - depth²) along it.
  const double entry = (half - std::sqrt(kEarthA * kEarthA - depth * depth)) / (2.0 * half);
  EXPECT_NEAR(hit->t, 0.01 + entry * 0.01, 1e-12);
  EXPECT_NEAR(hit->distance / kKm, kEarthA, 1e-6);
}

TEST(SurfaceImpact, ABodyMissingInsideTheStepIsLeftUnassessed) {
  const double t_hit = kT0 + 2.0;
  const auto sp = surface_point(kEarth, 30.0, 0.0);
  const double speed = 15.0 * kKm * 86400.0;
  std::array<double, 6> y;
  for (int i = 0; i < 3; ++i) {
    y[i] = sp.p[i] * kKm;
    y[3 + i] = speed * (-0.8 * sp.up[i] + 0.6 * sp.east[i]);
  }
  auto context = system_of(kEarth);
  const auto start = start_from(y, kGmEarth, t_hit, 1.5);
  const auto probe = drive(context, t_hit - 1.5, start, t_hit + 0.005);
  const auto impacts = events_of(probe.run, EventKind::SurfaceImpact);
  ASSERT_EQ(impacts.size(), 1u);
  // The states on both sides of the impact's step, but none inside it.
  const auto& steps = *probe.run.dense;
  const auto& s = steps[*integrators::dense_step_index(steps, impacts[0]->t)];
  context.missing_body = coords::Origin::Earth;
  context.missing_from = s.t_start() + 1e-12;
  context.missing_to = s.t_start() + s.dt() - 1e-12;
  const auto d = drive(context, t_hit - 1.5, start, t_hit + 0.005);
  EXPECT_EQ(events_of(d.run, EventKind::SurfaceImpact).size(), 0u);
  EXPECT_EQ(events_of(d.run, EventKind::AtmosphericEntry).size(), 1u);  // in an earlier step
  // Both searches for the crossing give up: the impact's and the close-approach
  // zone's, which places the encounter's surface entry.
  const auto unassessed = unassessed_bodies(d.state.registry);
  ASSERT_EQ(unassessed.size(), 2u);
  for (const auto& [body, searches] : unassessed) {
    EXPECT_EQ(body, coords::Origin::Earth);
    EXPECT_EQ(searches, 1u);
  }
}

}  // namespace
}  // namespace korvanis::events
