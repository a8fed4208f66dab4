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

// Hands hand-filled C records to optical_from_c and radar_from_c and checks either the engine
// values that come back or the exact error text. The two builders give records that convert, so a
// test changes just the fields it is about. The refusal tests run tables of lambdas and error
// texts: a lambda damages one record in an array of one or three, and at_record rewrites the index
// in the expected text to match the damaged place. Text members point at string literals, so the
// records own nothing and need no release.
constexpr double kNaNValue = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A record that converts with its optional parts absent. Value initialisation leaves text pointers
// null and numbers 0, but for the doubles below absence is NaN, so they must be set by hand.
COpticalObservation plain_optical() {
  COpticalObservation o{};
  // Four bytes take the three characters and the closing NUL; a fourth byte that is not NUL is
  // refused, as the F51X case shows.
  std::memcpy(o.stn, "F51", 4);
  o.obs_time = "2024-01-01T00:00:00Z";
  o.ra = 10.0;
  o.dec = -5.0;
  // A double left off this list would stay 0.0 and arrive as a present value. For rms_ra or
  // rms_dec that would be a refusal, since a sigma must be above 0.
  for (double* d : {&o.ctr, &o.pos1, &o.pos2, &o.pos3, &o.rms_ra, &o.rms_dec, &o.rms_corr, &o.mag, &o.rms_mag,
                    &o.phot_ap, &o.log_snr, &o.seeing, &o.exp, &o.rms_fit}) {
    *d = kNaNValue;
  }
  // With -7 the test below fails if the conversion takes just -1, and not negative counts in
  // general, as absent.
  o.n_stars = -7;
  return o;
}

// A delay record that converts. The Doppler pair may stay NaN because the conversion checks the
// pair that kind selects; changing kind to 1 without filling that pair gives the refusal "doppler
// must be finite, got NaN".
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
  // Neither 0 nor 1, the two values that stand for a present flag, so com arrives absent.
  r.com = 7;
  r.log_snr = kNaNValue;
  return r;
}

// Held without the record prefix, because the optical and radar tables put different ones before
// it. Day 45 and hour 99 are out of range too, so the text also pins the month as the field that
// is named.
const std::string kBadMonth =
    "obs_time \"2026-13-45T99:00:00Z\" is not a usable UTC instant: invalid calendar field: month 13 out of range "
    "1-12 in '2026-13-45T99:00:00Z'";

TEST(ObservationsFromC, AbsentFormsBecomeAbsentValues) {
  COpticalObservation records[2] = {plain_optical(), plain_optical()};
  // The third byte is a space and the fourth the NUL. The trailing space is dropped on the way in,
  // hence the plain W8 expected below.
  std::memcpy(records[1].stn, "W8 ", 4);
  records[1].remarks = "";
  records[1].n_stars = 0;
  const auto values = optical_from_c(records, 2);
  ASSERT_TRUE(values.has_value()) << values.error();
  EXPECT_EQ((*values)[0].stn, "F51");
  EXPECT_EQ((*values)[1].stn, "W8");
  std::memcpy(records[1].stn, "!~", 3);  // the ends of printable ASCII
  // Converts again because the change was made to the C record; values still holds the result of
  // the first call.
  EXPECT_EQ((*optical_from_c(records, 2))[1].stn, "!~");
  EXPECT_FALSE((*values)[1].remarks.has_value());
  EXPECT_FALSE((*values)[0].n_stars.has_value());
  // Zero is a count like another and stays present, while the -7 of records[0] does not.
  EXPECT_EQ((*values)[1].n_stars, 0u);
  EXPECT_FALSE((*values)[0].rms_ra.has_value());
  // Without own sigmas a correlation of 1 is a weighting matter, not a refusal.
  records[0].rms_corr = 1.0;
  EXPECT_EQ((*optical_from_c(records, 1))[0].rms_corr, 1.0);

  const CRadarObservation radar = plain_radar();
  const auto r = radar_from_c(&radar, 1);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE((*r)[0].com.has_value());
  // value comes from delay because kind says so; the NaN in doppler does not disturb a delay
  // record.
  EXPECT_EQ((*r)[0].value, 1234.5);
}

// Every field holds a value of its own, so that a field filled from its
// neighbour shows.
TEST(ObservationsFromC, EveryFieldReachesItsOwnValue) {
  COpticalObservation c = plain_optical();
  c.perm_id = "perm";
  c.prov_id = "prov";
  c.trk_sub = "trksub";
  c.obs_id = "obsid";
  c.obs_sub_id = "obssub";
  c.trk_id = "trkid";
  std::memcpy(c.stn, "W84", 4);
  c.mode = "CCD";
  c.prog = "07";
  c.sys = "ICRF_KM";
  c.ctr = 399.0;
  c.pos1 = 1.5;
  c.pos2 = 2.5;
  c.pos3 = 3.5;
  c.obs_time = "2024-03-04T05:06:07.5Z";
  c.ra = 123.25;
  c.dec = -45.75;
  c.rms_ra = 0.11;
  c.rms_dec = 0.12;
  // Both sigmas are given here, so the correlation has to lie strictly between -1 and 1.
  c.rms_corr = 0.13;
  c.ast_cat = "Gaia3";
  c.mag = 19.5;
  c.rms_mag = 0.14;
  c.band = "G";
  c.phot_cat = "Gaia2";
  c.phot_ap = 4.5;
  c.log_snr = 5.5;
  c.seeing = 6.5;
  c.exp = 7.5;
  c.rms_fit = 0.15;
  c.n_stars = 17;
  c.notes = "K";
  c.remarks = "rem";
  const auto values = optical_from_c(&c, 1);
  ASSERT_TRUE(values.has_value()) << values.error();
  const observations::OpticalObservation& o = (*values)[0];
  EXPECT_EQ(o.perm_id, "perm");
  EXPECT_EQ(o.prov_id, "prov");
  EXPECT_EQ(o.trk_sub, "trksub");
  EXPECT_EQ(o.obs_id, "obsid");
  EXPECT_EQ(o.obs_sub_id, "obssub");
  EXPECT_EQ(o.trk_id, "trkid");
  EXPECT_EQ(o.stn, "W84");
  EXPECT_EQ(o.mode, "CCD");
  EXPECT_EQ(o.prog, "07");
  EXPECT_EQ(o.sys, "ICRF_KM");
  EXPECT_EQ(o.ctr, 399.0);
  EXPECT_EQ(o.pos1, 1.5);
  EXPECT_EQ(o.pos2, 2.5);
  EXPECT_EQ(o.pos3, 3.5);
  EXPECT_EQ(o.obs_time, "2024-03-04T05:06:07.5Z");
  EXPECT_EQ(o.ra, 123.25);
  EXPECT_EQ(o.dec, -45.75);
  // Comparing an optional with a plain number is true just when the optional holds that number, so
  // these checks also catch a value that went absent on the way.
  EXPECT_EQ(o.rms_ra, 0.11);
  EXPECT_EQ(o.rms_dec, 0.12);
  EXPECT_EQ(o.rms_corr, 0.13);
  EXPECT_EQ(o.ast_cat, "Gaia3");
  EXPECT_EQ(o.mag, 19.5);
  EXPECT_EQ(o.rms_mag, 0.14);
  EXPECT_EQ(o.band, "G");
  EXPECT_EQ(o.phot_cat, "Gaia2");
  EXPECT_EQ(o.phot_ap, 4.5);
  EXPECT_EQ(o.log_snr, 5.5);
  EXPECT_EQ(o.seeing, 6.5);
  EXPECT_EQ(o.exp, 7.5);
  EXPECT_EQ(o.rms_fit, 0.15);
  EXPECT_EQ(o.n_stars, 17u);
  EXPECT_EQ(o.notes, "K");
  EXPECT_EQ(o.remarks, "rem");

  // Both pairs are filled in both passes with different numbers, so a pair taken from the wrong
  // kind shows: a delay must give 11.5 with 0.25, a Doppler -12.5 with 0.75.
  for (std::uint8_t kind : {KORVANIS_RADAR_KIND_DELAY, KORVANIS_RADAR_KIND_DOPPLER}) {
    CRadarObservation r = plain_radar();
    r.perm_id = "perm";
    r.prov_id = "prov";
    r.trk_sub = "trksub";
    r.remarks = "rem";
    std::memcpy(r.trx, "253", 4);
    // Unlike in plain_radar the two stations differ, so a swap of trx and rcv shows.
    std::memcpy(r.rcv, "251", 4);
    r.kind = kind;
    r.delay = 11.5;
    r.rms_delay = 0.25;
    r.doppler = -12.5;
    r.rms_doppler = 0.75;
    r.frq = 2380.0;
    r.com = 0;
    r.log_snr = 1.25;
    const auto radar = radar_from_c(&r, 1);
    ASSERT_TRUE(radar.has_value()) << radar.error();
    const observations::RadarObservation& v = (*radar)[0];
    const bool delay = kind == KORVANIS_RADAR_KIND_DELAY;
    EXPECT_EQ(v.kind, delay ? observations::RadarKind::Delay : observations::RadarKind::Doppler);
    EXPECT_EQ(v.value, delay ? 11.5 : -12.5);
    EXPECT_EQ(v.rms, delay ? 0.25 : 0.75);
    EXPECT_EQ(v.perm_id, "perm");
    EXPECT_EQ(v.prov_id, "prov");
    EXPECT_EQ(v.trk_sub, "trksub");
    EXPECT_EQ(v.remarks, "rem");
    EXPECT_EQ(v.trx, "253");
    EXPECT_EQ(v.rcv, "251");
    EXPECT_EQ(v.obs_time, "2011-09-14T07:00:00Z");
    EXPECT_EQ(v.frq, 2380.0);
    // This compares the optional itself: an absent com would not equal false, so a 0 in the record
    // must arrive as a present false.
    EXPECT_EQ(v.com, false);
    EXPECT_EQ(v.log_snr, 1.25);
  }
}

// The offending record alone, first or last of three: a check whose loop
// starts one late or stops one early lets it through.
struct Place {
  // n is the number of records converted and at the index of the damaged one, so at must stay
  // below n.
  std::size_t n, at;
};
constexpr Place kPlaces[] = {{1, 0}, {3, 0}, {3, 2}};

// `error` with its record index, written there as `written`, set to `at`.
std::string at_record(std::string error, std::string_view written, std::size_t at) {
  const std::size_t k = error.find(written);
  // Some refusals carry no index, such as "null obs_time pointer in observation". They do not
  // contain the prefix and are expected unchanged at all places.
  if (k == std::string::npos) return error;
  std::string now(written);
  // The digit is third from the end, before the colon and the space. In "observation 1: " of 15
  // characters it sits at index 12, and at = 2 gives "observation 2: ". A sample index in the
  // tables must therefore have one digit.
  now.replace(now.size() - 3, 1, std::to_string(at));
  return error.replace(k, written.size(), now);
}

TEST(ObservationsFromC, OpticalRefusalsNameRecordAndField) {
  // spoil damages a record in place, and error is the full text expected, with index 1 written as
  // the sample.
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
      {[](auto& o) { o.rms_ra = kInf; }, "observation 1: rms_ra must be finite and > 0 (NaN for none), got inf"},
      {[](auto& o) { o.rms_dec = -0.1; }, "observation 1: rms_dec must be finite and > 0 (NaN for none), got -0.1"},
      {[](auto& o) { o.rms_corr = 1.5; }, "observation 1: rms_corr must lie in [-1, 1] (NaN for none), got 1.5"},
      {[](auto& o) { o.rms_corr = -kInf; }, "observation 1: rms_corr must lie in [-1, 1] (NaN for none), got -inf"},
      // Values every fit refuses are refused where the record enters.
      {[](auto& o) { o.ra = 400.0; }, "observation 1: ra must lie in [0, 360) degrees, got 400"},
      {[](auto& o) { o.ra = 360.0; }, "observation 1: ra must lie in [0, 360) degrees, got 360"},
      {[](auto& o) { o.ra = -10.0; }, "observation 1: ra must lie in [0, 360) degrees, got -10"},
      {[](auto& o) { o.dec = 95.0; }, "observation 1: dec must lie in [-90, 90] degrees, got 95"},
      {[](auto& o) { o.dec = -90.5; }, "observation 1: dec must lie in [-90, 90] degrees, got -90.5"},
      {[](auto& o) { o.obs_time = "2026-13-45T99:00:00Z"; }, "observation 1: " + kBadMonth},
      {[](auto& o) { o.obs_time = "1950-01-01T00:00:00Z"; },
       "observation 1: obs_time \"1950-01-01T00:00:00Z\" is not a usable UTC instant: date 1950-01-01T00:00:00Z is "
       "before 1960-01-01, where UTC is undefined"},
      {[](auto& o) { std::memcpy(o.stn, "\0\0\0", 4); }, "observation 1: stn \"\" must be 1 to 3 printable ASCII characters"},
      {[](auto& o) { std::memcpy(o.stn, "F\t1", 4); }, "observation 1: stn \"F\\t1\" must be 1 to 3 printable ASCII characters"},
      {[](auto& o) { std::memcpy(o.stn, "F5\x7f", 4); },
       "observation 1: stn \"F5\\u{7f}\" must be 1 to 3 printable ASCII characters"},
      {[](auto& o) { o.rms_ra = 0.0; }, "observation 1: rms_ra must be finite and > 0 (NaN for none), got 0"},
      {[](auto& o) { o.rms_dec = 0.0; }, "observation 1: rms_dec must be finite and > 0 (NaN for none), got 0"},
      {[](auto& o) {
         // A correlation of -1 passes the closed range [-1, 1]; it is the presence of both sigmas
         // that makes the bounds open. Leaving either sigma out here would remove the reason for
         // the refusal.
         o.rms_ra = 0.3;
         o.rms_dec = 0.4;
         o.rms_corr = -1.0;
       },
       "observation 1: rms_corr must lie in (-1, 1) when rms_ra and rms_dec are given, got -1"},
      {[](auto& o) {
         o.rms_ra = 0.3;
         o.rms_dec = 0.4;
         o.rms_corr = 1.0;
       },
       "observation 1: rms_corr must lie in (-1, 1) when rms_ra and rms_dec are given, got 1"},
  };
  for (const Case& c : cases) {
    for (const Place& p : kPlaces) {
      // A new array for each place, so damage from one round cannot reach the next. The copies
      // share their text pointers, which spoil replaces without writing through them.
      std::vector<COpticalObservation> records(p.n, plain_optical());
      c.spoil(records[p.at]);
      const auto values = optical_from_c(records.data(), p.n);
      const std::string error = at_record(c.error, "observation 1: ", p.at);
      // Has to be an ASSERT: error() may not be called on a result that holds a value, so the test
      // must stop here if the record was accepted.
      ASSERT_FALSE(values.has_value()) << error;
      EXPECT_EQ(values.error(), error);
    }
  }
}

TEST(ObservationsFromC, RadarRefusalsNameRecordAndField) {
  // The same arrangement as for the optical table, but with 0 as the sample index, which must
  // agree with the prefix handed to at_record below.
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
      {[](auto& r) { r.rms_delay = kNaNValue; }, "radar observation 0: rms_delay must be finite and > 0, got NaN"},
      {[](auto& r) { r.kind = 1; }, "radar observation 0: doppler must be finite, got NaN"},
      {[](auto& r) { r.frq = kInf; }, "radar observation 0: frq must be finite and > 0, got inf"},
      {[](auto& r) { r.remarks = "\xff"; }, "invalid UTF-8 in radar remarks: invalid utf-8 sequence of 1 bytes from index 0"},
      {[](auto& r) { r.rms_delay = 0.0; }, "radar observation 0: rms_delay must be finite and > 0, got 0"},
      {[](auto& r) {
         // doppler must be made finite first. plain_radar leaves it NaN, and the value is reported
         // ahead of its sigma, so the zero sigma would not be the error seen.
         r.kind = 1;
         r.doppler = 1.0;
         r.rms_doppler = 0.0;
       },
       "radar observation 0: rms_doppler must be finite and > 0, got 0"},
      {[](auto& r) { r.frq = 0.0; }, "radar observation 0: frq must be finite and > 0, got 0"},
      {[](auto& r) { r.obs_time = "2026-13-45T99:00:00Z"; }, "radar observation 0: " + kBadMonth},
      {[](auto& r) { std::memcpy(r.rcv, "", 1); }, "radar observation 0: rcv \"\" must be 1 to 3 printable ASCII characters"},
  };
  for (const Case& c : cases) {
    for (const Place& p : kPlaces) {
      std::vector<CRadarObservation> records(p.n, plain_radar());
      c.spoil(records[p.at]);
      const auto values = radar_from_c(records.data(), p.n);
      const std::string error = at_record(c.error, "radar observation 0: ", p.at);
      ASSERT_FALSE(values.has_value()) << error;
      EXPECT_EQ(values.error(), error);
    }
  }
}

}  // namespace
}  // namespace korvanis::capi
