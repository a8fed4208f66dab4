// The wrapper's text and epoch conversions and the coordinate records, over
// the engine of this tree (the loader finds it in the build folder).
#ifdef KORVANIS_WRAPPER_OVER_ENGINE
#include <gtest/gtest.h>

#include <cmath>

#include "queries.h"
#include "wrapper.h"

namespace korvanis {
namespace {

// The result has two layers: the outer one tells whether the text could be converted, the inner
// one whether a directory was given at all. No directory is therefore a success with an empty
// inner value, not an error.
TEST(WrapperTexts, CacheDirectory) {
  auto absent = cache_dir_to_cstring(std::nullopt);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto given = cache_dir_to_cstring(std::string("/tmp/q"));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(**given, "/tmp/q");
  struct Case {
    std::string dir;
    const char* text;
  };
  // The explicit length 3 keeps the NUL and the byte after it; built from the bare literal, the
  // string would end at "a" and be accepted. The expected texts end in "(code -1)" because
  // display() adds the code to the message.
  for (const Case& c : {Case{std::string("a\0b", 3), "cache_dir contains a NUL byte (code -1)"},
                        Case{"bad\xff", "cache_dir is not valid UTF-8 (code -1)"}}) {
    auto r = cache_dir_to_cstring(c.dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(WrapperTexts, NameListsStopAtTheFirstNul) {
  const std::vector<std::string> ok{"2024 AA", "433", ""};
  auto r = designations_to_cstrings(ok);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, ok);
  // Two names are bad, and the messages below must name the third one, the first in list order. An
  // empty name, as in the list above, is no error.
  const std::vector<std::string> bad{"1", "2", std::string("3\0x", 3), std::string("4\0", 2)};
  auto d = designations_to_cstrings(bad);
  ASSERT_FALSE(d.has_value());
  // The message repeats the name with its NUL, so the expected string needs its length: 33 bytes
  // of text and 3 of name make 36. The object_id message below is two bytes shorter.
  EXPECT_EQ(d.error().message, std::string("designation contains a NUL byte: 3\0x", 36));
  EXPECT_EQ(d.error().code, -1);
  auto n = names_to_cstrings(bad);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message, std::string("object_id contains a NUL byte: 3\0x", 34));
}

// The scale code is 0 for UTC and 1 for TDB. Only the UTC path needs the engine, so the TDB checks
// can ask for exact equality.
TEST(WrapperEpochs, UtcGoesThroughTheEngineAndTdbPasses) {
  // TDB: unchanged, bit for bit.
  auto tdb = epoch_to_mjd_tdb(1, 60000.123456789);
  ASSERT_TRUE(tdb.has_value());
  EXPECT_EQ(*tdb, 60000.123456789);
  // UTC at MJD 60000 (2023): TT-UTC is 32.184 s + 37 leap seconds; |TDB-TT| < 1.7 ms.
  auto utc = epoch_to_mjd_tdb(0, 60000.0);
  ASSERT_TRUE(utc.has_value()) << utc.error().display();
  // The tolerance of 2 ms covers the TDB-TT term. Rounding is far below it: near 60000 days one
  // step of a double is about 6e-7 s.
  EXPECT_NEAR((*utc - 60000.0) * 86400.0, 69.184, 2e-3);
  // Entries are converted by their own scale and keep their order. The UTC entry must equal the
  // single conversion above exactly.
  auto list = epochs_to_mjd_tdb({Epoch{60000.0, 0}, Epoch::tdb(51544.5)});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0], *utc);
  EXPECT_EQ((*list)[1], 51544.5);
  // The first failing epoch ends the list with the engine's error.
  auto bad = epochs_to_mjd_tdb({Epoch::tdb(1.0), Epoch{NAN, 0}});
  ASSERT_FALSE(bad.has_value());
  // The engine chooses the code and the text, so the test asks only that both are present.
  EXPECT_NE(bad.error().code, 0);
  EXPECT_FALSE(bad.error().message.empty());
}

TEST(WrapperCoordinates, RecordsCarryEveryFieldBothWays) {
  // The fields get distinct values, so that a swapped or shifted copy shows up.
  CoordinateRow row;
  row.epoch_mjd_tdb = 60001.25;
  row.elements = {1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
  auto& cov = row.covariance.emplace();
  // Element i holds 100 + i, so the last one, index 35, must arrive as 135.
  for (std::size_t i = 0; i < 36; ++i) cov[i] = 100.0 + static_cast<double>(i);
  row.representation = 2;
  row.frame = 1;
  row.origin = Body{Body::Asteroid, 433};
  const CoordinateState c = coordinate_state_to_c(row);
  EXPECT_EQ(c.epoch_mjd_tdb, 60001.25);
  EXPECT_EQ(c.elements[5], 6.5);
  EXPECT_EQ(c.covariance[35], 135.0);
  EXPECT_EQ(c.has_covariance, 1);
  EXPECT_EQ(c.representation, 2);
  EXPECT_EQ(c.frame, 1);
  // The body is flattened to its NAIF id, 2000000 + 433, and must come back as the same asteroid.
  EXPECT_EQ(c.origin, 2000433);
  EXPECT_EQ(c.has_non_grav_cross, 0);
  auto back = coordinate_state_from_c(c);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->elements, row.elements);
  EXPECT_EQ(*back->covariance, cov);
  EXPECT_EQ(back->origin, row.origin);
  EXPECT_EQ(back->representation, 2);
  EXPECT_EQ(back->frame, 1);

  struct Bad {
    int32_t rep, frame, origin;
    const char* text;
  };
  // Each row has one bad code among three; 0, 0 and 10 are accepted values for the others. Origin
  // 3 is an id that Body::from_naif_id refuses.
  for (const Bad& b : {Bad{4, 0, 10, "unknown representation code: 4"}, Bad{-1, 0, 10, "unknown representation code: -1"},
                       Bad{0, 3, 10, "unknown frame code: 3"},
                       Bad{0, 0, 3, "C ABI returned unknown NAIF id for origin: 3"}}) {
    // Starting from a copy of the good record means the refusal can come only from the codes set
    // here.
    CoordinateState s = c;
    s.representation = b.rep;
    s.frame = b.frame;
    s.origin = b.origin;
    auto r = coordinate_state_from_c(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, b.text);
  }
}

TEST(WrapperObservers, RequestsKeepThreeByteCodesAndRefuseLonger) {
  ObserverState o;
  o.obs_code = "I41";
  o.epoch = 60000.0;
  o.epoch_scale = 0;
  o.origin = Body{Body::SolarSystemBarycenter, 0};
  o.state = {1, 2, 3, 4, 5, 6};
  ObserverState geocentre = o;
  geocentre.obs_code = "500";
  geocentre.epoch_scale = 1;
  geocentre.observing_night = 20260315;
  auto c = observer_requests_to_c({o, geocentre});
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // Comparing four bytes checks the terminator as well as the three letters.
  EXPECT_EQ(std::string((*c)[0].obs_code, 4), std::string("I41\0", 4));
  EXPECT_NEAR(((*c)[0].epoch_mjd_tdb - 60000.0) * 86400.0, 69.184, 2e-3);
  // A night that was not set is passed to the engine as -1.
  EXPECT_EQ((*c)[0].observing_night, -1);
  EXPECT_EQ((*c)[0].state[5], 6.0);
  EXPECT_EQ((*c)[1].epoch_mjd_tdb, 60000.0);
  EXPECT_EQ((*c)[1].observing_night, 20260315);
  for (const char* code : {"I41X", "ABCDE"}) {
    ObserverState bad = o;
    bad.obs_code = code;
    // The bad request comes second, so one refused code must fail the whole list even after a good
    // entry.
    auto r = observer_requests_to_c({geocentre, bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "observatory code \"" + std::string(code) +
                                     "\" is longer than 3 bytes; 4-character MPC codes are not yet supported by the "
                                     "engine's observatory registry");
  }
}

// A station code goes whole or not at all: a cut one would name another station.
TEST(WrapperTexts, StationCodes) {
  // The field starts full of 'x' so that padding has to be written: "F5" must leave two NUL bytes
  // behind it, not old contents.
  char field[4] = {'x', 'x', 'x', 'x'};
  ASSERT_TRUE(observatory_code_to_c("F5", field).has_value());
  EXPECT_EQ(std::string(field, 4), std::string("F5\0\0", 4));
  // An empty code is accepted and clears the four bytes, including the "F5" left by the call
  // before.
  ASSERT_TRUE(station_code_to_c("", field, "radar receiver code", "unused").has_value());
  EXPECT_EQ(std::string(field, 4), std::string(4, '\0'));
  struct Case {
    std::string code;
    std::string message;
  };
  // The label and the reason come from the caller, and the reason appears only for a code that is
  // too long. In "W\08" the escape ends before the 8, which is no octal digit, so the string is W,
  // NUL, 8: short enough, and refused for its NUL alone.
  for (const Case& c :
       {Case{"W84A", "radar receiver code \"W84A\" is longer than 3 bytes; why"},
        Case{std::string("W\08", 3), "radar receiver code \"" + std::string("W\08", 3) + "\" contains a NUL byte"},
        Case{std::string("\0", 1), "radar receiver code \"" + std::string("\0", 1) + "\" contains a NUL byte"}}) {
    char out[4] = {'F', '5', '1', '\0'};
    auto r = station_code_to_c(c.code, out, "radar receiver code", "why");
    ASSERT_FALSE(r.has_value()) << c.code;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(std::string(out, 4), std::string("F51\0", 4));  // a refused code leaves the field alone
  }
  // Reading stops at the first NUL or after four bytes, so a full field needs no terminator. A
  // byte that is not UTF-8 becomes U+FFFD instead of failing the read.
  const char full[4] = {'2', '5', '7', '9'}, cut[4] = {'2', '\0', '7', '9'}, bad[4] = {'A', '\xff', '\0', '\0'};
  EXPECT_EQ(station_code_from_c(full), "2579");
  EXPECT_EQ(station_code_from_c(cut), "2");
  EXPECT_EQ(station_code_from_c(bad), "A\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvanis
#endif
