// Observer states: a registry site, a geodetic site, the geocentre and a
// space-based code against ERFA's Earth rotation and jplephem's DE405 Earth
// (stored table), the errors of each path, and local night dates.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "coords/observer.h"
#include "kernels/daf.h"
#include "support/daf_writer.h"
#include "time/iso.h"

namespace korvanis::coords {
namespace {

#include "observer_reference.inc"

constexpr double kDay = 86400.0;
constexpr double kJ2000 = 51544.5;
constexpr double kAu = 149597870.7;
constexpr double kMetreAu = 1e-3 / kAu;                  // 1 m in AU
constexpr double kMmPerSecondAuDay = 1e-6 / kAu * kDay;  // 1 mm/s in AU/day
const std::string kDir = KORVANIS_SAMPLE_DATA_DIR;

// The entries lead down different paths. 568 has parallax constants in Earth radii and becomes a
// ground site. 500 and 247 carry the same three zeros, yet 500 must resolve to the geocentre and
// 247 must be refused, so the zeros alone cannot decide. 250 and C51 have no constants and depend
// on a spacecraft kernel.
const char* kRegistry = R"({
  "568": {"Longitude": 204.5278, "cos": 0.94171, "sin": 0.33725, "Name": "Mauna Kea"},
  "500": {"Longitude": 0.0, "cos": 0.0, "sin": 0.0, "Name": "Geocentric"},
  "247": {"Longitude": 0.0, "cos": 0.0, "sin": 0.0, "Name": "Roving Observer"},
  "250": {"Name": "Hubble Space Telescope"},
  "C51": {"Name": "WISE"}
})";

// A circular low Earth orbit for the space telescope (km, km/s about the geocentre).
constexpr double kOrbitRadius = 6920.0;
constexpr double kOrbitRate = 2 * 3.14159265358979323846 / 5760.0;  // rad/s
constexpr double kInclination = 0.4974;
const double kEt0 = (60000.0 - kJ2000) * kDay;
std::array<double, 6> hst_state(double et) {
  const double a = kOrbitRate * (et - kEt0), c = std::cos(a), s = std::sin(a);
  const double ci = std::cos(kInclination), si = std::sin(kInclination);
  const double v = kOrbitRadius * kOrbitRate;
  return {kOrbitRadius * c, kOrbitRadius * s * ci, kOrbitRadius * s * si, -v * s, v * c * ci, v * c * si};
}

// Fits the orbit with 432 records of 1200 s, each covering 75 degrees of a turn, from MJD 59999 to
// 60005. The Errors test relies on that end: its query for code 250 at 60010 must fall outside the
// segment.
std::filesystem::path write_hst_spk() {
  testing::DafWriter w(testing::DafWriter::Kind::Spk);
  const double init = (59999.0 - kJ2000) * kDay, intlen = 1200.0;
  const std::size_t count = 6 * 72;
  auto position = [](double et) {
    const auto s = hst_state(et);
    return std::array<double, 3>{s[0], s[1], s[2]};
  };
  // Body -48 relative to the Earth's centre (399), in the J2000 frame (1), as data type 2. Because
  // the segment is geocentric, a barycentric state also needs the Earth's own legs from DE405.
  w.add_spk(-48, 399, 1, 2, init, init + count * intlen,
            testing::type2_words(init, intlen, testing::fit_records(init, intlen, count, 16, position)));
  return w.write(testing::scratch_path("hst.bsp"));
}

// Packs the stored rotation into an in-memory binary PCK: frame 3000 (ITRF93) against frame 17
// (ecliptic J2000), with one record per day. The coverage is short, MJD 60000 to 60004 as the
// coverage text in the Errors test spells out, so tests that need a real orientation have to stay
// inside it.
kernels::BpcSet erfa_earth_orientation() {
  testing::DafWriter w(testing::DafWriter::Kind::Pck);
  const double init = (KORVANIS_ORIENTATION_START_MJD - kJ2000) * kDay;
  w.add_pck(3000, 17, 2, init, init + KORVANIS_ORIENTATION_DAYS * kDay,
            testing::type2_words(init, kDay, kErfaEarthRecords));
  auto daf = kernels::DafFile::from_bytes(w.bytes());
  EXPECT_TRUE(daf);
  auto file = kernels::BpcSet::load_daf(std::move(*daf));
  EXPECT_TRUE(file);
  return kernels::bpc_set_absorb_file(std::move(*file));
}

kernels::SPKSet de405() {
  auto file = kernels::SPKSet::load_file(kDir + "/de405.bsp");
  EXPECT_TRUE(file) << file.error().to_string();
  return kernels::spk_set_absorb_file(std::move(*file));
}

kernels::ObservatoryRegistry registry() {
  auto r = kernels::load_observatory_codes(kRegistry);
  EXPECT_TRUE(r);
  return std::move(*r);
}

kernels::EphemerisData full_data() {
  kernels::EphemerisData data(de405(), kernels::GmTable(), erfa_earth_orientation(), registry());
  auto loaded = data.load_spk(write_hst_spk());
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  return data;
}

// References are in km and km/s while the state is in AU and AU/day, so both parts are divided by
// kAu and the velocity is also multiplied by kDay. The tolerance on an axis is 1 m in position and
// 1 mm/s in velocity.
void expect_state(const ObserverState& got, const std::array<double, 6>& want_km, const std::string& what) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(got.position[i], want_km[i] / kAu, kMetreAu) << what << " " << i;
    EXPECT_NEAR(got.velocity[i], want_km[i + 3] / kAu * kDay, kMmPerSecondAuDay) << what << " " << i;
  }
  EXPECT_EQ(got.frame, Frame::ICRF);
  EXPECT_EQ(got.origin, Origin::SolarSystemBarycenter);
}

std::array<double, 6> sum(const std::array<double, 6>& a, const std::array<double, 6>& b) {
  std::array<double, 6> s{};
  for (int i = 0; i < 6; ++i) s[i] = a[i] + b[i];
  return s;
}

// The four observers share the Earth's barycentric state, so a mismatch in all of them points to
// the ephemeris, and one in the two sites alone to the Earth rotation. Only the sites have a
// longitude, hence a night date; the geocentre and the spacecraft must report none.
TEST(ObserverState, SitesGeocentreAndSpacecraftAgreeWithReference) {
  const kernels::EphemerisData data = full_data();
  const Observer geodetic = Observer::from_geodetic("X07", KORVANIS_GEODETIC_SITE);
  for (const ObserverReferenceRow& row : kObserverReference) {
    const time::Epoch e = time::Epoch::tdb(row.mjd_tdb);
    const std::string at = " at " + std::to_string(row.mjd_tdb);

    auto site = observatory_state_at("568", e, data);
    ASSERT_TRUE(site) << site.error().to_string();
    expect_state(*site, sum(row.earth, row.site568), "568" + at);
    EXPECT_EQ(site->code, obs_code_from_text("568"));
    EXPECT_EQ(site->epoch, e);
    EXPECT_TRUE(site->night_date.has_value());

    auto geo = geodetic.state_at(e, data);
    ASSERT_TRUE(geo) << geo.error().to_string();
    expect_state(*geo, sum(row.earth, row.geodetic), "geodetic" + at);
    EXPECT_EQ(geo->code, obs_code_from_text("X07"));

    auto centre = Observer::by_code("500").state_at(e, data);
    ASSERT_TRUE(centre) << centre.error().to_string();
    expect_state(*centre, row.earth, "500" + at);
    EXPECT_EQ(centre->night_date, std::nullopt);

    auto hst = observatory_state_at("250", e, data);
    ASSERT_TRUE(hst) << hst.error().to_string();
    expect_state(*hst, sum(row.earth, hst_state((row.mjd_tdb - kJ2000) * kDay)), "250" + at);
    EXPECT_EQ(hst->night_date, std::nullopt);
    EXPECT_EQ(hst->code, obs_code_from_text("250"));
  }
}

TEST(ObserverState, NightDatesOfSitesFollowTheirLongitude) {
  const kernels::EphemerisData data = full_data();
  const Observer geodetic = Observer::from_geodetic("X07", KORVANIS_GEODETIC_SITE);
  // Mauna Kea (155.47 W) is still in the evening of the 24th; Cerro Pachon
  // (70.74 W) is past local noon of the 25th at the second epoch.
  EXPECT_EQ(observatory_state_at("568", time::Epoch::tdb(60000.1), data)->night_date, 20230224u);
  // Longitude 204.5278 is 155.4722 west, or -0.432 day: 60000.73 - 0.432 - 0.5 = 59999.80, whose
  // floor is MJD 59999, the 24th.
  EXPECT_EQ(observatory_state_at("568", time::Epoch::tdb(60000.73), data)->night_date, 20230224u);
  EXPECT_EQ(geodetic.state_at(time::Epoch::tdb(60000.1), data)->night_date, 20230224u);
  // Here the longitude is worth -0.197 day: 60000.73 - 0.197 - 0.5 = 60000.03, so the floor has
  // moved on to MJD 60000, the 25th.
  EXPECT_EQ(geodetic.state_at(time::Epoch::tdb(60000.73), data)->night_date, 20230225u);
}

TEST(ObserverState, UtcEpochIsKeptAndConverted) {
  const kernels::EphemerisData data = full_data();
  const time::Epoch utc{60001.5, time::TimeScale::UTC};
  auto a = observatory_state_at("568", utc, data);
  auto b = observatory_state_at("568", time::Epoch::tdb(utc.mjd_tdb()), data);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->epoch, utc);
  // Exact equality holds because both calls compute from the same TDB number; the results differ
  // only in the scale of the epoch they keep.
  EXPECT_EQ(a->position, b->position);
  EXPECT_EQ(a->night_date, 20230225u);  // floor(60001.5 - 0.43 - 0.5) = MJD 60000
}

// MJD 37000 lies below 37696, the lower end of the required Earth-orientation range. The loaded
// kernel does not reach it, yet the call must succeed with a warning, unlike epoch 60010 in the
// Errors test, which is refused.
TEST(ObserverState, BelowTheFloorUsesTheAnalyticEarthAndWarns) {
  const kernels::EphemerisData data = full_data();
  const time::Epoch e = time::Epoch::tdb(37000.0);
  ::testing::internal::CaptureStderr();
  auto site = observatory_state_at("568", e, data);
  // The capture ends before the first ASSERT, because a failed ASSERT returns from the test at
  // once and would leave stderr redirected.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(site) << site.error().to_string();
  EXPECT_EQ(printed.rfind("[pelmondrie] WARNING BPCFallbackToIAU: observer epoch MJD TDB = 37000.000 is below", 0),
            0u);
  const auto earth = *earth_ssb_state(data.spk(), 37000.0);
  const double lon = 204.5278 * 3.14159265358979323846 / 180;
  const Vector3 p{6378.137 * 0.94171 * std::cos(lon), 6378.137 * 0.94171 * std::sin(lon), 6378.137 * 0.33725};
  // Passing no orientation set yields the offset of the analytic rotation directly, which is the
  // value the full path should have fallen back to.
  const auto offset = *site_offset_icrf(nullptr, e, p, {});
  const EarthRotation iau = earth_rotation_iau(37000.0);
  for (int i = 0; i < 3; ++i) {
    const double rp = iau.r[3 * i] * p[0] + iau.r[3 * i + 1] * p[1] + iau.r[3 * i + 2] * p[2];
    EXPECT_NEAR(offset[i], rp, 1e-9);
    EXPECT_NEAR(site->position[i], (earth[i] + offset[i]) / kAu, 1e-15);
  }
  // The diurnal velocity of a site fixed on the Earth: w x (r p).
  EXPECT_NEAR(offset[3], -7.292115e-5 * offset[1], 1e-12);
  EXPECT_NEAR(offset[4], 7.292115e-5 * offset[0], 1e-12);
  // With w along z, w x r has no z part, so the zero is exact. The horizontal speed is about
  // 7.292115e-5 * 6006 = 0.438 km/s.
  EXPECT_EQ(offset[5], 0.0);
}

TEST(ObserverState, Errors) {
  const kernels::EphemerisData data = full_data();
  const kernels::EphemerisData no_registry(de405(), kernels::GmTable(), erfa_earth_orientation());
  const kernels::EphemerisData no_bpc(de405(), kernels::GmTable(), std::nullopt, registry());
  const time::Epoch e = time::Epoch::tdb(60001.0);
  const std::string no_bpc_text =
      "BPC (Earth orientation) data not loaded in EphemerisData — a site with a real geocentric offset cannot be "
      "placed or accelerated without it (the diurnal term is ~85% of a ground station's barycentric "
      "acceleration). Build the handle with `EphemerisData::load`, which loads `earth_latest_high_prec.bpc` "
      "alongside the SPK, rather than `load_minimal`";
  const std::string space_tail =
      ". pelmondrie resolves a space-based observer only from a kernel the caller has already loaded and never "
      "fetches or substitutes one — load the mission's SPK (EphemerisData::load_spk, or SPKSet::load_file_filtered "
      "for a kernel that also bundles planetary segments) before constructing observers for this code";
  struct Case {
    const kernels::EphemerisData* data;
    Observer observer;
    double mjd;
    std::string text;
  };
  // 270 is absent from kRegistry and still gets the roving text, so that refusal does not depend
  // on the registry. 56 and 5680 have the wrong length and 691 the right one, but the three share
  // one message. C51 is registered with no kernel loaded, 250 has a kernel that ends at 60005, and
  // 568 at 60010 is past the orientation data.
  const Case cases[] = {
      {&no_registry, Observer::by_code("568"), 60001.0, "observatory code registry not loaded in EphemerisData"},
      {&data, Observer::by_code("247"), 60001.0,
       "obs code 247 (Roving Observer) has no fixed site: MPC publishes no planetodetic constants for it because "
       "the observer's position travels with each observation. Build it with Observer::from_geodetic from the "
       "longitude/latitude/altitude in the observation record (ADES carries them per observation) — there is no "
       "registry entry to look up and no defensible default"},
      {&data, Observer::by_code("270"), 60001.0,
       "obs code 270 (Unistellar Network, Roving Observer) has no fixed site: MPC publishes no planetodetic "
       "constants for it because the observer's position travels with each observation. Build it with "
       "Observer::from_geodetic from the longitude/latitude/altitude in the observation record (ADES carries them "
       "per observation) — there is no registry entry to look up and no defensible default"},
      {&data, Observer::by_code("56"), 60001.0, "unknown observatory code: 56"},
      {&data, Observer::by_code("5680"), 60001.0, "unknown observatory code: 5680"},
      {&data, Observer::by_code("691"), 60001.0, "unknown observatory code: 691"},
      {&no_bpc, Observer::by_code("568"), 60001.0, no_bpc_text},
      {&no_bpc, Observer::from_geodetic("X07", 10.0, 20.0, 30.0), 60001.0, no_bpc_text},
      {&data, Observer::by_code("C51"), 60001.0,
       "no usable SPK ephemeris for obs code C51 (WISE, NAIF id -163) at this epoch: no loaded SPK has any segment "
       "for this NAIF body — either the mission kernel was never loaded, or a body on the chain to the barycenter "
       "is absent" + space_tail},
      {&data, Observer::by_code("250"), 60010.0,
       "no usable SPK ephemeris for obs code 250 (HST, NAIF id -48) at this epoch: a segment for this NAIF body "
       "exists but none covers the observation epoch (check the mission kernel's span, then the planetary "
       "ephemeris legs the barycentric chain walks through)" + space_tail},
      {&data, Observer::by_code("568"), 60010.0,
       "Earth-orientation (BPC) coverage cannot serve observer epoch MJD TDB = 60010: loaded MJD TDB "
       "[60000.000, 60004.000], required MJD TDB [37696.000, 97200.000]. One of the three required Earth kernels "
       "is missing/truncated (likely missing: historical (earth_620120_*.bpc) and long-term predict "
       "(earth_*_predict.bpc)); assemble the handle via EphemerisData::load_with_earth_kernels (or "
       "KernelPaths::load_ephemeris_for_tier), not a single-BPC load"},
  };
  for (const Case& c : cases) {
    auto s = c.observer.state_at(time::Epoch::tdb(c.mjd), *c.data);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().to_string(), c.text);
  }
  // The geocentre needs no orientation; an Earth outside the planetary kernel is an SPK failure.
  EXPECT_TRUE(Observer::by_code("500").state_at(e, no_bpc));
  auto far = Observer::by_code("500").state_at(time::Epoch::tdb(120000.0), data);
  ASSERT_FALSE(far);
  EXPECT_TRUE(std::holds_alternative<ObserverError::SpkTranslation>(far.error().kind));
  EXPECT_EQ(far.error().to_string().rfind("SPK translation error: ", 0), 0u);
  // The failure is expected on the leg from the Earth (399) to the Earth-Moon barycentre (3), so
  // the same query made directly on the SPK set supplies the inner text that the observer error
  // must wrap unchanged.
  auto far_error = data.spk().state(399, 3, 120000.0);
  ASSERT_FALSE(far_error);
  EXPECT_EQ(far.error().to_string(), "SPK translation error: " + far_error.error().to_string());
}

// by_code hands its text back verbatim, even when it is padded or unregistered.
TEST(Observer, CodeStrings) {
  EXPECT_EQ(observer_code_string(Observer::by_code("568")), "568");
  EXPECT_EQ(observer_code_string(Observer::by_code(" 56 ")), " 56 ");
  EXPECT_EQ(observer_code_string(Observer::from_geodetic("X07", 0, 0, 0)), "X07");
  // The leading space is dropped, and the byte 0xFF, which is not valid UTF-8, becomes U+FFFD,
  // written as the three bytes EF BF BD.
  EXPECT_EQ(observer_code_string(Observer::from_geodetic(" X\xff", 0, 0, 0)), "X\xEF\xBF\xBD");
  // A short code is padded to three bytes with NULs, and they stay in the string. The explicit
  // length is needed because a plain literal would end at the first NUL.
  EXPECT_EQ(observer_code_string(Observer::from_geodetic("Z", 0, 0, 0)), std::string("Z\0\0", 3));
}

TEST(Observer, GeodeticSiteOnTheEquatorAndMeridian) {
  // At latitude 0, longitude 0, altitude 0 the site is a along ITRF93 x.
  const kernels::BpcSet set = erfa_earth_orientation();
  const time::Epoch e = time::Epoch::tdb(60002.0);
  auto eo = earth_orientation_at(&set, e);
  ASSERT_TRUE(eo);
  const kernels::EphemerisData data(de405(), kernels::GmTable(), erfa_earth_orientation(), registry());
  auto s = Observer::from_geodetic("000", 0.0, 0.0, 0.0).state_at(e, data);
  auto earth = earth_ssb_state(data.spk(), 60002.0);
  ASSERT_TRUE(s && earth);
  for (int i = 0; i < 3; ++i) {
    // Rotating (a, 0, 0) picks out the first column of the row-major matrix, at indices 0, 3 and
    // 6. The tolerance is 1e-6 km, or 1 mm.
    EXPECT_NEAR(s->position[i] * kAu - (*earth)[i], 6378.137 * eo->r[3 * i], 1e-6);
  }
}

TEST(LocalNightDate, Table) {
  using time::TimeScale;
  // Dates are packed as year * 10000 + month * 100 + day in 32 bits. The last day of year 429496
  // packs to 4294961231, below the limit of 4294967295; the next day would need 4294970101.
  const std::int64_t last_day = time::day_number(429496, 12, 31);
  struct Case {
    TimeScale scale;
    double mjd, longitude;
    std::optional<std::uint32_t> date;
  };
  // The night date is that of floor(UTC MJD + east longitude / 360 - 0.5), with longitudes above
  // 180 first taken as west. For 204.5278 at 60370.95 this is 60370.95 - 0.432 - 0.5 = 60370.02,
  // so 1 March. Longitude 179.9 adds 0.49972 day and falls just short of day 60000; 0.001 day
  // later it is past it. In the TDB rows, 60 s after noon is 9.184 s before noon in UTC, and 80 s
  // is 10.816 s after it.
  const Case cases[] = {
      {TimeScale::UTC, 60370.4, 204.5278, 20240229u},
      {TimeScale::UTC, 60370.95, 204.5278, 20240301u},
      // Local noon starts the next night date.
      {TimeScale::UTC, 60000.4999, 0.0, 20230224u},
      {TimeScale::UTC, 60000.5, 0.0, 20230225u},
      // Either side of the date line: 180 is east, anything beyond is west.
      {TimeScale::UTC, 60000.0, 180.0, 20230225u},
      {TimeScale::UTC, 60000.0, 180.5, 20230224u},
      {TimeScale::UTC, 60000.0, -180.0, 20230224u},
      {TimeScale::UTC, 60000.0, 359.9, 20230224u},
      {TimeScale::UTC, 60000.0, 179.9, 20230224u},
      {TimeScale::UTC, 60000.001, 179.9, 20230225u},
      // TDB goes through UTC first: 69.184 s later than UTC here.
      {TimeScale::TDB, 60000.5 + 60.0 / 86400.0, 0.0, 20230224u},
      {TimeScale::TDB, 60000.5 + 80.0 / 86400.0, 0.0, 20230225u},
      {TimeScale::TDB, NAN, 0.0, std::nullopt},
      // A NaN epoch or longitude has no night, not the date of day 0.
      {TimeScale::UTC, NAN, 0.0, std::nullopt},
      {TimeScale::UTC, 60000.0, NAN, std::nullopt},
      {TimeScale::UTC, static_cast<double>(last_day) + 0.5, 0.0, 4294961231u},
      {TimeScale::UTC, static_cast<double>(last_day) + 1.5, 0.0, std::nullopt},  // would wrap
      {TimeScale::UTC, -700000.0, 0.0, std::nullopt},                             // year -58
      {TimeScale::UTC, 1e300, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_night_date(c.scale, c.mjd, c.longitude), c.date) << c.mjd << " " << c.longitude;
  }
}

}  // namespace
}  // namespace korvanis::coords
