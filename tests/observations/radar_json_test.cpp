/*
 * Checks how one JSON record of a radar service becomes a radar observation, and which records
 * give none. The record tests start from the good record of base(), change some members and look
 * at the optional that radar_observations_from_json returns, which is empty on refusal. The units
 * choose between delay and Doppler, and radar_station_code is checked on its own for the codes
 * behind the station numbers.
 */
#include "observations/radar_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvanis::observations {
namespace {

using nlohmann::json;

json base() {
  return json::parse(R"({"des": "2001 FO32", "units": "us", "value": 12345678.9, "sigma": 0.5, "xmit": -14,
                         "rcvr": -14, "epoch": "2001-03-30 08:00:00", "freq": 8560, "bp": "C", "other": [1]})");
}

TEST(RadarServiceReader, DelayRecord) {
  auto o = radar_observations_from_json(base());
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->kind, RadarKind::Delay);
  // Microseconds become seconds: 12345678.9 / 1e6 = 12.3456789, compared within rounding. The
  // sigma is not scaled and stays 0.5.
  EXPECT_DOUBLE_EQ(o->value, 12.3456789);
  EXPECT_EQ(o->rms, 0.5);
  EXPECT_EQ(o->trx, "253");
  EXPECT_EQ(o->rcv, "253");
  EXPECT_EQ(o->obs_time, "2001-03-30T08:00:00Z");
  EXPECT_EQ(o->frq, 8560.0);
  EXPECT_EQ(o->com, true);
  EXPECT_EQ(o->perm_id, "2001 FO32");
  EXPECT_FALSE(o->log_snr || o->prov_id || o->trk_sub || o->remarks);
}

TEST(RadarServiceReader, FieldVariants) {
  struct Case {
    const char* patch;  // merged over the base record
    bool read;
  };
  // merge_patch removes a member whose patch is null, so the "freq" null case tests a record
  // without one. Numbers may be text with blanks around them, but not nan or infinity. A station
  // must be an integer: -14.0 is refused while "-14" is read.
  const Case cases[] = {
      {R"({"units": "ms"})", false},
      {R"({"units": "US"})", false},
      {R"({"units": 1})", false},
      {R"({"xmit": -14.0})", false},
      {R"({"xmit": "-14"})", true},
      {R"({"xmit": " +13 "})", false},  // station 13 is not in the table
      {R"({"xmit": -3})", false},
      {R"({"rcvr": "-"})", false},
      {R"({"rcvr": -38})", true},
      {R"({"value": "nan"})", false},
      {R"({"sigma": "inf"})", false},
      {R"({"freq": "-Infinity"})", false},
      {R"({"freq": " 2380.0 "})", true},
      {R"({"freq": null})", false},
      {R"({"epoch": 5})", false},
      {R"({"value": true})", false},
  };
  for (const Case& c : cases) {
    json record = base();
    record.merge_patch(json::parse(c.patch));
    EXPECT_EQ(radar_observations_from_json(record).has_value(), c.read) << c.patch;
  }
  EXPECT_FALSE(radar_observations_from_json(json::array()).has_value());
  json no_value = base();
  no_value.erase("value");
  EXPECT_FALSE(radar_observations_from_json(no_value).has_value());
}

TEST(RadarServiceReader, DopplerAndOptionalFields) {
  json record = base();
  record.merge_patch(json::parse(R"({"units": "Hz", "value": "-1234.5", "bp": "CP", "des": 2001,
                                     "epoch": "2001-03-30T08:00:00", "rcvr": -1})"));
  // Hertz are kept unscaled. "CP" is neither "C" nor "P", and a numeric designation is no text, so
  // com and perm_id stay absent while the record is still read.
  auto o = radar_observations_from_json(record);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->kind, RadarKind::Doppler);
  EXPECT_EQ(o->value, -1234.5);
  EXPECT_FALSE(o->com.has_value());
  EXPECT_FALSE(o->perm_id.has_value());
  EXPECT_EQ(o->obs_time, "2001-03-30T08:00:00Z");
  EXPECT_EQ(o->rcv, "251");
  record["bp"] = "P";
  EXPECT_EQ(radar_observations_from_json(record)->com, false);
  record.erase("bp");
  EXPECT_FALSE(radar_observations_from_json(record)->com.has_value());
  // A mode that is not a text says nothing of the mode.
  for (const json& bp : {json(7), json(nullptr), json::array({"C"}), json::object({{"C", true}})}) {
    // Assigned and not merged, so that null stays in the record as a value.
    record["bp"] = bp;
    const auto read = radar_observations_from_json(record);
    ASSERT_TRUE(read.has_value()) << bp.dump();
    EXPECT_FALSE(read->com.has_value()) << bp.dump();
  }
}

TEST(RadarServiceReader, StationTable) {
  const std::pair<std::int64_t, const char*> table[] = {{-1, "251"},  {-2, "254"},  {-9, "256"}, {-13, "252"},
                                                         {-14, "253"}, {-25, "257"}, {-38, "255"}};
  for (const auto& [n, code] : table) EXPECT_EQ(radar_station_code(n), code);
  EXPECT_EQ(radar_station_code(0), std::nullopt);
}

}  // namespace
}  // namespace korvanis::observations
