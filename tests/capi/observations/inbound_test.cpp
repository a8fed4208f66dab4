// Caller records entering the engine: every refusal names the record and the
// field, and the absent forms (NULL or empty texts, NaN, negative n_stars)
// become absent values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "capi/observation_records.h"
#include "korvanis.h"

namespace korvanis::capi {
namespace {

constexpr double kNaNValue = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

COpticalObservation plain_optical() {
  COpticalObservation o{};
  std::memcpy(o.stn, "F51", 4);
  o.obs_time = "2024-01-01T00:00:00Z";
  o.ra = 10.0;
  o.dec = -5.0;
  for (double* d : {&o.ctr, &o.pos1, &o.pos2, &o.pos3, &o.rms_ra, &o.rms_dec, &o.rms_corr, &o.mag, &o.rms_mag,
                    &o.phot_ap, &o.log_snr, &o.seeing, &o.exp, &o.rms_fit}) {
    *d = kNaNValue;
  }
  o.n_stars = -7;
  return o;
}

CRadarObservation plain_radar() {
  CRadarObservation r{};
  std::memcpy(r.trx, "253", 4);
  std::memcpy(r.rcv, "253", 4);
  r.obs_time = "2011-09-14T07:00:00Z";
  r.kind = KORVANIS_RADAR_KIND_DELAY;
  r.delay = 1234.5;
  r.rms_delay = 0.5;
  r.doppler = r.rms_doppler = kNaNValue;
  r.frq = 8560.0;
  r.com = 7;
  r.log_snr = kNaNValue;
  return r;
}

TEST(ObservationsFromC, AbsentFormsBecomeAbsentValues) {
  COpticalObservation records[2] = {plain_optical(), plain_optical()};
  std::memcpy(records[1].stn, "W8 ", 4);
  records[1].remarks = "";
  records[1].n_stars = 0;
  const auto values = optical_from_c(records, 2);
  ASSERT_TRUE(values.has_value()) << values.error();
  EXPECT_EQ((*values)[0].stn, "F51");
  EXPECT_EQ((*values)[1].stn, "W8");
  EXPECT_FALSE((*values)[1].remarks.has_value());
  EXPECT_FALSE((*values)[0].n_stars.has_value());
  EXPECT_EQ((*values)[1].n_stars, 0u);
  EXPECT_FALSE((*values)[0].rms_ra.has_value());

  const CRadarObservation radar = plain_radar();
  const auto r = radar_from_c(&radar, 1);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE((*r)[0].com.has_value());
  EXPECT_EQ((*r)[0].value, 1234.5);
}

TEST(ObservationsFromC, OpticalRefusalsNameRecordAndField) {
  struct Case {
    std::function<void(COpticalObservation&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& o) { o.obs_time = nullptr; }, "null obs_time pointer in observation"},
      {[](auto& o) { o.obs_time = "2024\xff"; }, "invalid UTF-8 in obs_time: invalid utf-8 sequence of 1 bytes from index 4"},
      {[](auto& o) { std::memcpy(o.stn, "F51X", 4); }, "observation 1: stn is longer than 3 bytes (its fourth byte is not NUL)"},
      {[](auto& o) { o.band = "\xc3"; }, "invalid UTF-8 in band: incomplete utf-8 byte sequence from index 0"},
      {[](auto& o) { o.ra = kNaNValue; }, "observation 1: ra must be finite, got NaN"},
      {[](auto& o) { o.dec = -kInf; }, "observation 1: dec must be finite, got -inf"},
      {[](auto& o) { o.rms_ra = kInf; }, "observation 1: rms_ra must be finite and >= 0 (NaN for none), got inf"},
      {[](auto& o) { o.rms_dec = -0.1; }, "observation 1: rms_dec must be finite and >= 0 (NaN for none), got -0.1"},
      {[](auto& o) { o.rms_corr = 1.5; }, "observation 1: rms_corr must lie in [-1, 1] (NaN for none), got 1.5"},
      {[](auto& o) { o.rms_corr = -kInf; }, "observation 1: rms_corr must lie in [-1, 1] (NaN for none), got -inf"},
  };
  for (const Case& c : cases) {
    COpticalObservation records[2] = {plain_optical(), plain_optical()};
    c.spoil(records[1]);
    const auto values = optical_from_c(records, 2);
    ASSERT_FALSE(values.has_value()) << c.error;
    EXPECT_EQ(values.error(), c.error);
  }
}

TEST(ObservationsFromC, RadarRefusalsNameRecordAndField) {
  struct Case {
    std::function<void(CRadarObservation&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& r) { r.obs_time = nullptr; }, "null obs_time pointer in radar observation"},
      {[](auto& r) { std::memcpy(r.trx, "2530", 4); }, "radar observation 0: trx is longer than 3 bytes (its fourth byte is not NUL)"},
      {[](auto& r) { r.kind = 2; },
       "unsupported radar kind = 2 (expected KORVANIS_RADAR_KIND_DELAY = 0 or KORVANIS_RADAR_KIND_DOPPLER = 1)"},
      {[](auto& r) { r.delay = kNaNValue; }, "radar observation 0: delay must be finite, got NaN"},
      {[](auto& r) { r.rms_delay = kNaNValue; }, "radar observation 0: rms_delay must be finite and >= 0, got NaN"},
      {[](auto& r) { r.kind = 1; }, "radar observation 0: doppler must be finite, got NaN"},
      {[](auto& r) { r.frq = kInf; }, "radar observation 0: frq must be finite, got inf"},
      {[](auto& r) { r.remarks = "\xff"; }, "invalid UTF-8 in radar remarks: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    CRadarObservation record = plain_radar();
    c.spoil(record);
    const auto values = radar_from_c(&record, 1);
    ASSERT_FALSE(values.has_value()) << c.error;
    EXPECT_EQ(values.error(), c.error);
  }
}

}  // namespace
}  // namespace korvanis::capi
