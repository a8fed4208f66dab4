// Observation text through the C interface: korvanis_read_ades hands back
// records that carry exactly what the engine's reader read (read back through
// the inbound conversion, every field compared), and values no record can hold
// are refused rather than cut.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "capi/observation_records.h"
#include "korvanis.h"
#include "observations/ades.h"
#include "observations/fixture_text.h"

namespace korvanis::capi {
namespace {

using observations::testing::fixture;

// Sends observation text through korvanis_read_ades and compares the records with what the
// engine's reader gives, or checks the refusal and its message. Read holds the outputs of one
// call: from() fills them, and the destructor gives each array back with its count. The pointers
// start null, and they may still be null at release, after a refusal or for a kind the text lacks.
// from() does not release earlier arrays, so a Read serves one call.
struct Read {
  COpticalObservation* optical = nullptr;
  std::size_t n_optical = 0;
  CRadarObservation* radar = nullptr;
  std::size_t n_radar = 0;
  ~Read() {
    korvanis_observations_free(optical, n_optical);
    korvanis_radar_observations_free(radar, n_radar);
  }
  int32_t from(const std::string& text) {
    return korvanis_read_ades(text.c_str(), &optical, &n_optical, &radar, &n_radar);
  }
};

TEST(ObservationText, RecordsCarryWhatTheReaderRead) {
  for (const char* name : {"ades_blocks.psv", "mpc80_lines.txt"}) {
    SCOPED_TRACE(name);
    const std::string text = fixture(name);
    const auto engine = observations::read_observations_text(text);
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    ASSERT_FALSE(engine->optical.empty());

    Read read;
    ASSERT_EQ(read.from(text), KORVANIS_OK) << korvanis_last_error();
    ASSERT_EQ(read.n_optical, engine->optical.size());
    ASSERT_EQ(read.n_radar, engine->radar.size());
    // No radar rows means a null pointer, not an empty array; comparing the two conditions covers
    // fixtures with and without radar.
    EXPECT_EQ(read.radar == nullptr, engine->radar.empty());

    const auto optical = optical_from_c(read.optical, read.n_optical);
    ASSERT_TRUE(optical.has_value()) << optical.error();
    EXPECT_EQ(*optical, engine->optical);
    const auto radar = radar_from_c(read.radar, read.n_radar);
    ASSERT_TRUE(radar.has_value()) << radar.error();
    EXPECT_EQ(*radar, engine->radar);
  }
}

TEST(ObservationText, AbsentValuesTakeTheRecordsAbsentForms) {
  Read read;
  ASSERT_EQ(read.from(fixture("ades_blocks.psv")), KORVANIS_OK) << korvanis_last_error();
  // Guards the index 2 used below.
  ASSERT_GE(read.n_optical, 3u);
  const COpticalObservation& sparse = read.optical[2];  // "434": no sigmas, no photometry
  EXPECT_EQ(sparse.prov_id, nullptr);
  EXPECT_TRUE(std::isnan(sparse.rms_ra));
  EXPECT_TRUE(std::isnan(sparse.mag));
  EXPECT_EQ(sparse.n_stars, -1);
  EXPECT_STREQ(sparse.stn, "568");
  ASSERT_EQ(read.n_radar, 2u);
  EXPECT_EQ(read.radar[0].kind, KORVANIS_RADAR_KIND_DELAY);
  // A radar record fills the pair of its own kind and leaves the other pair NaN.
  EXPECT_TRUE(std::isnan(read.radar[0].doppler));
  EXPECT_EQ(read.radar[0].com, 1);
  EXPECT_EQ(read.radar[1].kind, KORVANIS_RADAR_KIND_DOPPLER);
  EXPECT_TRUE(std::isnan(read.radar[1].rms_delay));
}

TEST(ObservationText, RadarOnlyTextGivesNoOpticalArray) {
  const std::string text =
      "permID|trx|rcv|obsTime|delay|rmsDelay|frq\n"
      "101955|253|253|2011-09-14T07:00:00Z|1234.5|0.5|8560\n";
  Read read;
  ASSERT_EQ(read.from(text), KORVANIS_OK) << korvanis_last_error();
  EXPECT_EQ(read.optical, nullptr);
  EXPECT_EQ(read.n_optical, 0u);
  EXPECT_EQ(read.n_radar, 1u);
}

TEST(ObservationText, CodesLongerThanTheRecordsAreRefused) {
  const std::string optical =
      "permID|stn|obsTime|ra|dec\n"
      "433|568|2016-08-25T11:00:00Z|10.5|5.25\n"
      "433|F51X|2016-08-25T11:30:00Z|10.5|5.25\n";
  Read read;
  // The first row is good, yet the whole call fails: the message names index 1 and no array is
  // handed out for row 0.
  EXPECT_EQ(read.from(optical), KORVANIS_OPERATION_FAILED);
  EXPECT_STREQ(korvanis_last_error(), "observation 1: stn \"F51X\" is longer than 3 bytes");
  EXPECT_EQ(read.optical, nullptr);

  const std::string radar =
      "permID|trx|rcv|obsTime|delay|rmsDelay|frq\n"
      "101955|253|2530|2011-09-14T07:00:00Z|1234.5|0.5|8560\n";
  Read again;
  EXPECT_EQ(again.from(radar), KORVANIS_OPERATION_FAILED);
  EXPECT_STREQ(korvanis_last_error(), "radar observation 0: rcv \"2530\" is longer than 3 bytes");
}

TEST(ObservationText, EngineTextsWithANulAreRefusedNotCut) {
  observations::OpticalObservation o;
  o.obs_time = "2016-08-25T11:00:00Z";
  o.stn = "568";
  // The length 12 is needed, as a plain literal would end at the NUL and give just "before". Six
  // characters come first, so the NUL is at index 6.
  o.remarks = std::string("before\0after", 12);
  // Calls the conversion directly, because text passed through c_str() in from() would end at the
  // NUL.
  const auto records = optical_to_c({o});
  ASSERT_FALSE(records.has_value());
  EXPECT_EQ(records.error(), "observation 0: remarks holds a NUL byte at index 6, which a C string cannot carry");
}

}  // namespace
}  // namespace korvanis::capi
