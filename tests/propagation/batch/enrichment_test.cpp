// The event enrichment on the sample Earth-orientation kernels: geodetic fixes
// against ERFA's gc2gd on WGS84, one fix for one vector whatever the frame it
// is given in, and the warnings of the pass.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "batch_fixtures.h"
#include "propagation/enrichment.h"
#include "support/command_output.h"

namespace korvanis::propagation {
namespace {

using namespace testing;

const kernels::BpcSet& earth_orientation() {
  const auto& bpc = system().orientation;
  EXPECT_NE(bpc, nullptr);
  return *bpc;
}

std::array<double, 3> to_ecliptic(const std::array<double, 3>& v) {
  const double c = kernels::kCosObliquity, s = kernels::kSinObliquity;
  return {v[0], v[1] * c + v[2] * s, -v[1] * s + v[2] * c};
}

// Earth-relative ICRF positions (AU) of impact points from the equator to near
// the poles, in the atmosphere and just below the surface. (Far from the
// surface ERFA's closed form and the iteration part at the 1e-11 level.)
const std::array<double, 3> kPositions[] = {
    {4.2e-5, 1.0e-6, 1.0e-7}, {-2.0e-5, 3.0e-5, 2.2e-5}, {1e-7, -2e-7, -4.25e-5},
    {3.1e-5, -2.9e-5, 1.5e-6}, {2.0e-5, 1.0e-5, -3.55e-5}, {-4.0e-6, 2.0e-6, 4.22e-5},
};

TEST(Enrichment, GeodeticFixAgreesWithErfa) {
  const double t = kT0 + 0.37;
  std::ostringstream args;
  args.precision(17);
  std::vector<GeodeticFix> fixes;
  for (const auto& r : kPositions) {
    auto fix = geodetic_fix(earth_orientation(), 3000, 17, wgs84(), std::nullopt, t, r, {1e-4, 2e-4, -1e-4},
                            coords::Frame::ICRF);
    ASSERT_TRUE(fix.has_value());
    args << fix->position_km[0] << "," << fix->position_km[1] << "," << fix->position_km[2] << " ";
    fixes.push_back(*fix);
  }
  std::istringstream out(korvanis::testing::python_output("tests/propagation/batch/gc2gd_reference.py", args.str()));
  constexpr double deg = 57.29577951308232;
  for (const auto& fix : fixes) {
    double lat = 0, lon = 0, h = 0;
    out >> lat >> lon >> h;
    EXPECT_NEAR(fix.surface.latitude_deg / deg, lat, 1e-12);
    EXPECT_NEAR(fix.surface.longitude_deg / deg, lon, 1e-12);
    EXPECT_NEAR(fix.surface.altitude_km, h, 1e-9 * std::max(1.0, std::abs(h)));
  }
}

// The rates of a fix are those of its geodetic coordinates along the
// body-fixed path: central differences of ERFA's gc2gd at r ± v·dt, at an
// impact speed near the equator, at mid latitudes and 33 km from the pole.
TEST(Enrichment, GeodeticRatesAreTheDerivativesOfErfasCoordinates) {
  const double t = kT0 + 0.37;
  constexpr double dt = 1e-3;  // s: 16 m of path, far below the 33 km to the axis
  std::ostringstream args;
  args.precision(17);
  std::vector<GeodeticFix> fixes;
  for (const auto& r : kPositions) {
    auto fix = geodetic_fix(earth_orientation(), 3000, 17, wgs84(), std::nullopt, t, r, {0.004, -0.007, 0.005},
                            coords::Frame::ICRF);
    ASSERT_TRUE(fix.has_value());
    for (const double sign : {-1.0, 1.0}) {
      for (int i = 0; i < 3; ++i) args << (i ? "," : "") << fix->position_km[i] + sign * dt * fix->velocity_km_s[i];
      args << " ";
    }
    fixes.push_back(*fix);
  }
  std::istringstream out(korvanis::testing::python_output("tests/propagation/batch/gc2gd_reference.py", args.str()));
  constexpr double deg = 57.29577951308232;
  for (std::size_t k = 0; k < fixes.size(); ++k) {
    double lat[2], lon[2], h[2];
    for (int j = 0; j < 2; ++j) out >> lat[j] >> lon[j] >> h[j];
    const double lat_rate = (lat[1] - lat[0]) / (2 * dt) * deg;
    const double lon_rate = std::remainder(lon[1] - lon[0], 2 * M_PI) / (2 * dt) * deg;
    const double up = (h[1] - h[0]) / (2 * dt);
    const auto& s = fixes[k].surface;
    EXPECT_NEAR(s.latitude_rate_deg_s, lat_rate, 1e-6 * std::abs(lat_rate) + 1e-12) << k;
    EXPECT_NEAR(s.longitude_rate_deg_s, lon_rate, 1e-6 * std::abs(lon_rate) + 1e-12) << k;
    EXPECT_NEAR(s.vertical_speed_km_s, up, 1e-6 * std::abs(up) + 1e-9) << k;
  }
}

TEST(Enrichment, OneVectorGivesOneFixInEitherFrame) {
  const double t = kT0 + 0.37;
  for (const auto& r : kPositions) {
    const std::array<double, 3> v{1e-4, 2e-4, -1e-4};
    const auto icrf = geodetic_fix(earth_orientation(), 3000, 17, wgs84(), std::nullopt, t, r, v, coords::Frame::ICRF);
    const auto ecl = geodetic_fix(earth_orientation(), 3000, 17, wgs84(), std::nullopt, t, to_ecliptic(r),
                                  to_ecliptic(v), coords::Frame::EclipticJ2000);
    ASSERT_TRUE(icrf && ecl);
    EXPECT_NEAR(icrf->surface.latitude_deg, ecl->surface.latitude_deg, 1e-9);
    EXPECT_NEAR(icrf->surface.longitude_deg, ecl->surface.longitude_deg, 1e-9);
    EXPECT_NEAR(icrf->surface.altitude_km, ecl->surface.altitude_km, 1e-7);
  }
}

TEST(Enrichment, WarnsOnceForEpochsOutsideTheEarthOrientation) {
  const auto* list = earth_orientation().find(3000, 17);
  ASSERT_NE(list, nullptr);
  const double start = *std::min_element(list->starts.begin(), list->starts.end()) / 86400.0 + 51544.5;
  const double end = *std::max_element(list->ends.begin(), list->ends.end()) / 86400.0 + 51544.5;
  PropagationConfig config;
  PropagationResult inside;
  enrich_events(inside, earth_orientation(), config, tdb_epochs({start + 1.0, end - 1.0}));
  EXPECT_TRUE(inside.warnings.empty());
  PropagationResult outside;
  enrich_events(outside, earth_orientation(), config,
                tdb_epochs({start - 2.0, start + 1.0, end + 5.0, std::nan(""), start - 1.0}));
  ASSERT_EQ(outside.warnings.size(), 1u);
  const auto& w = std::get<PropagationWarning::BPCFallbackToIAU>(outside.warnings[0].value);
  EXPECT_EQ(w.sample_count, 3u);
  EXPECT_EQ(w.first_epoch_mjd_tdb, start - 2.0);
  EXPECT_EQ(w.last_epoch_mjd_tdb, end + 5.0);
  EXPECT_EQ(w.body, 3000);
  EXPECT_EQ(w.frame, 17);
}

TEST(Enrichment, ImpactsGetTheirSurfacePointAndOtherBodiesAreCountedOnce) {
  PropagationResult r;
  integrators::ImpactRecord hit;
  hit.orbit_id = "x";
  hit.body = coords::Origin::Earth;
  hit.epoch = time::Epoch::tdb(kT0 + 0.37);
  hit.relative_position = kPositions[0];
  r.records.push_back(hit);
  integrators::PeriapsisRecord mars;
  mars.orbit_id = "x";
  mars.body = coords::Origin::MarsBarycenter;
  mars.epoch = time::Epoch::tdb(kT0);
  r.records.push_back(mars);
  r.records.push_back(mars);
  enrich_events(r, earth_orientation(), PropagationConfig{}, tdb_epochs({kT0}));
  const auto& enriched = std::get<integrators::ImpactRecord>(r.records[0]);
  ASSERT_TRUE(enriched.impact_point.has_value());
  const auto fix = geodetic_fix(earth_orientation(), 3000, 17, wgs84(), std::nullopt, kT0 + 0.37, kPositions[0],
                                {0, 0, 0}, coords::Frame::ICRF);
  EXPECT_EQ(enriched.impact_point->latitude_deg, fix->surface.latitude_deg);
  ASSERT_EQ(r.warnings.size(), 1u);
  const auto& w = std::get<PropagationWarning::EnrichmentBodyNotInCatalog>(r.warnings[0].value);
  EXPECT_EQ(w.n_events, 2u);
}

}  // namespace
}  // namespace korvanis::propagation
