/*
 * Checks the reader of 80-column observation records on hand-made text: what the columns read as,
 * which texts are refused and in what exact words, and what is passed over with a warning. Fields
 * are laid over a good line at fixed columns, the text goes to read_mpc80_text, and the
 * observations or the error are compared. Several tests also send the text through
 * read_observations_text, which has to agree and only adds a prefix to errors. A satellite or
 * roving observation is two lines, 'S' then 's' or 'V' then 'v' in column 15, and reads as one.
 */
#include "observations/mpc80.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "observations/ades.h"
#include "observations/fixture_text.h"
#include "time/epoch.h"

namespace korvanis::observations {
namespace {

using testing::fixture;

// One 80-column line from its fields, so that refusal cases stay readable.
std::string line80(std::string_view des, char note2, std::string_view date, std::string_view ra,
                   std::string_view dec, std::string_view stn) {
  // Offsets here count from 0 and the format's columns from 1, so 14 is column 15 and 77 is column
  // 78. A field longer than its columns would write into the next one. Position lines use the ra
  // slot too: "1 -     nan" puts the unit digit in column 33 and the sign of X in column 35.
  std::string s(80, ' ');
  s.replace(0, des.size(), des);
  s[14] = note2;
  s.replace(15, date.size(), date);
  s.replace(32, ra.size(), ra);
  s.replace(44, dec.size(), dec);
  s.replace(77, stn.size(), stn);
  return s;
}

struct Expected {
  const char* perm_id;
  const char* prov_id;
  const char* trk_sub;
  const char* mode;
  const char* obs_time;
  double mag;  // NaN: absent
  const char* band;
  const char* ast_cat;
  const char* stn;
  const char* sys;
};

const double kNoMag = std::nan("");

// Fixture records, positions and expected rows are matched by index alone, so a record added to
// the fixture needs a row at the same place in both tables. The sizes are compared before the
// loop, as a missing row would otherwise be read past the end of an array.
TEST(Mpc80Reader, HandWrittenLinesAgreeWithAstropy) {
  const double positions[][2] = {
#include "mpc80_positions.inc"
  };
  const Expected expected[] = {
      {nullptr, "2019 AB12", nullptr, "CCD", "2019-03-05T12:33:46.080Z", 18.5, "V", "2MASS", "F51", nullptr},
      {"433", nullptr, nullptr, "CCD", "2023-01-06T10:39:00.000Z", 12.1, "G", "Gaia2", "568", nullptr},
      {"100345", nullptr, nullptr, "PHO", "1999-12-31T23:59:59.914Z", kNoMag, nullptr, nullptr, "675", nullptr},
      {"620000", "1995 XA", nullptr, "CCD", "1995-12-05T02:24:00.000Z", 20.1, "R", "Gaia3E", "703", nullptr},
      {nullptr, nullptr, "PLS2040", nullptr, "1960-09-24T09:51:00.288Z", kNoMag, "V", nullptr, "675", nullptr},
      {nullptr, "2007 TA418", nullptr, "CCD", "2024-02-29T12:00:00.000Z", 21.0, "w", "UCAC4", "G96", nullptr},
      {nullptr, "2024 AB1", nullptr, nullptr, "2024-01-15T06:00:00.000Z", 17.9, "V", "Gaia3", "C51", "ICRF_KM"},
      {nullptr, "2024 AC1", nullptr, "VID", "2024-01-16T18:00:00.000Z", kNoMag, nullptr, "Gaia1", "247", "WGS84"},
      {nullptr, "2024 AD1", nullptr, "CCD", "2024-01-31T02:24:00.000Z", kNoMag, nullptr, nullptr, "I41", nullptr},
  };
  auto read = read_mpc80_text(fixture("mpc80_lines.txt"));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read->size(), std::size(expected));
  ASSERT_EQ(std::size(positions), std::size(expected));
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("<none>"); };
  auto want = [](const char* v) { return v ? std::string(v) : std::string("<none>"); };
  for (std::size_t i = 0; i < read->size(); ++i) {
    const OpticalObservation& o = (*read)[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(opt(o.perm_id), want(e.perm_id));
    EXPECT_EQ(opt(o.prov_id), want(e.prov_id));
    EXPECT_EQ(opt(o.trk_sub), want(e.trk_sub));
    EXPECT_EQ(opt(o.mode), want(e.mode));
    EXPECT_EQ(o.obs_time, e.obs_time);
    EXPECT_EQ(opt(o.band), want(e.band));
    EXPECT_EQ(opt(o.ast_cat), want(e.ast_cat));
    EXPECT_EQ(o.stn, e.stn);
    EXPECT_EQ(opt(o.sys), want(e.sys));
    if (std::isnan(e.mag)) {
      EXPECT_FALSE(o.mag.has_value());
    } else {
      ASSERT_TRUE(o.mag.has_value());
      EXPECT_EQ(*o.mag, e.mag);
    }
    // Angles are in degrees. Near 360 neighbouring doubles lie about 6e-14 apart, so 1e-12 leaves
    // room for a few rounding steps in the conversion but not for a lost digit of the text.
    EXPECT_NEAR(o.ra, positions[i][0], 1e-12);
    EXPECT_NEAR(o.dec, positions[i][1], 1e-12);
    // Nothing beyond the 80-column fields (and a second line's position).
    EXPECT_FALSE(o.obs_id || o.trk_id || o.rms_ra || o.rms_dec || o.rms_corr || o.prog || o.notes || o.n_stars);
    EXPECT_EQ(o.pos1.has_value(), e.sys != nullptr);
    // Every time reads back as an ISO instant.
    EXPECT_TRUE(time::Epoch::from_iso_utc(o.obs_time).has_value()) << o.obs_time;
  }
  // Rows 6 and 7 are the satellite and roving records. Their numbers are compared exactly: the
  // reader must give the same double as the compiler makes of the literal.
  const OpticalObservation& sat = (*read)[6];
  EXPECT_EQ(sat.ctr, 399.0);
  EXPECT_EQ(sat.pos1, -1234.5678);
  EXPECT_EQ(sat.pos2, 234.5678);
  EXPECT_EQ(sat.pos3, 6000.0);
  const OpticalObservation& rover = (*read)[7];
  EXPECT_EQ(rover.ctr, 399.0);
  EXPECT_EQ(rover.pos1, 243.123456);
  EXPECT_EQ(rover.pos2, -33.123456);
  EXPECT_EQ(rover.pos3, 1234.0);
}

// 0.44375 of a day is 0.44375 * 1440 = 639 minutes, or 10:39. Were the time split into hours,
// minutes and seconds before rounding to milliseconds, a value a hair below that would give 10:38
// and 59.9999 seconds, which prints as 10:38:60.000.
TEST(Mpc80Reader, WholeMinuteFractionsNeverWriteSecondSixty) {
  // Each day fraction is a whole minute that binary arithmetic lands just below.
  const struct {
    const char* day;
    const char* time;
  } cases[] = {
      {"06.44375 ", "T10:39:00.000Z"}, {"05.1     ", "T02:24:00.000Z"}, {"05.7     ", "T16:48:00.000Z"},
      {"05.0     ", "T00:00:00.000Z"}, {"05.3     ", "T07:12:00.000Z"}, {"05.9     ", "T21:36:00.000Z"},
  };
  for (const auto& c : cases) {
    const std::string date = std::string("2023 01 ") + c.day;
    auto read = read_mpc80_text(line80("00433", 'C', date, "05 08 01.5", "+22 33 44.5", "568"));
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    const std::string& t = (*read)[0].obs_time;
    EXPECT_EQ(t.substr(10), c.time) << c.day;
  }
}

TEST(Mpc80Reader, Refusals) {
  const std::string ok = line80("00433", 'C', "2023 01 06.44375", "05 08 01.5", "+22 33 44.5", "568");
  auto with = [&](std::size_t col, std::string_view text) {
    std::string s = ok;
    s.replace(col - 1, text.size(), text);
    return s;
  };
  // Some values are out of range on their own, such as 60 minutes. Others fail only together: day
  // 31.0 is refused for April, and -90 00 00.01 has each part in range but lies a hundredth of an
  // arcsecond beyond the pole.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {with(16, "20x3"), "MPC 80-col line 1: bad year: '20x3'"},
      {with(21, "1x"), "MPC 80-col line 1: bad month: '1x'"},
      {with(24, "06.4437x "), "MPC 80-col line 1: bad day: '06.4437x '"},
      {with(24, "nan      "), "MPC 80-col line 1: bad day: 'nan      '"},
      {with(24, "-6.5     "), "MPC 80-col line 1: day out of range: '-6.5     '"},
      {with(21, "01 32.0     "), "MPC 80-col line 1: day out of range: '32.0     '"},
      {with(21, "04 31.0     "), "MPC 80-col line 1: day out of range: '31.0     '"},
      {with(33, "xx"), "MPC 80-col line 1: bad RA hours: 'xx'"},
      {with(36, "  "), "MPC 80-col line 1: bad RA minutes: '  '"},
      {with(39, "   nan"), "MPC 80-col line 1: bad RA seconds: '   nan'"},
      {with(46, "in"), "MPC 80-col line 1: bad Dec degrees: 'in'"},
      {with(49, "+x"), "MPC 80-col line 1: bad Dec minutes: '+x'"},
      {with(51, "   inf"), "MPC 80-col line 1: bad Dec seconds: '   inf'"},
      {with(1, "     "), "MPC 80-col line 1: no designation in columns 1-12"},
      {with(78, "   "), "MPC 80-col line 1: missing observatory code in columns 78-80"},
      {ok.substr(0, 56), "MPC 80-col line 1: missing observatory code in columns 78-80"},
      {"\n# c\n" + with(60, "\xC3\xA9"), "MPC 80-col line 3: non-ASCII character in columns 1-80"},
      // The smallest and largest bytes past ASCII, alone, in the first and last columns too.
      {with(60, "\x80"), "MPC 80-col line 1: non-ASCII character in columns 1-80"},
      {with(1, "\x80"), "MPC 80-col line 1: non-ASCII character in columns 1-80"},
      {with(80, "\xFF"), "MPC 80-col line 1: non-ASCII character in columns 1-80"},
      {ok + "\n" + with(15, "s"), "MPC 80-col line 2: satellite position line without its 'S' line"},
      {ok + "\n" + with(15, "v"), "MPC 80-col line 2: roving position line without its 'V' line"},
      // A first line without its position line would read as a ground
      // observation from the station's own site.
      {ok + "\n" + with(15, "S") + "\n" + ok, "MPC 80-col line 2: satellite observation line without its 's' line"},
      {ok + "\n# c\n" + with(15, "S") + "\n\n", "MPC 80-col line 3: satellite observation line without its 's' line"},
      {with(15, "V"), "MPC 80-col line 1: roving observation line without its 'v' line"},
      {with(15, "V") + "\n" + with(15, "s"), "MPC 80-col line 1: roving observation line without its 'v' line"},
      {with(15, "S") + "\n" + with(15, "R"), "MPC 80-col line 1: satellite observation line without its 's' line"},
      // Text past column 80 is no column of the record: cut off, F51EXTRA
      // would be F51.
      {with(78, "F51EXTRA"), "MPC 80-col line 1: text past column 80: 'EXTRA'"},
      {ok + "\r\n" + ok + "  x\r\n", "MPC 80-col line 2: text past column 80: '  x'"},
      // A character across column 80 is refused as such, never quoted from
      // its middle (which would put bytes that are no UTF-8 in the text).
      {ok.substr(0, 79) + "\xE2\x80\x8A" + "x", "MPC 80-col line 1: non-ASCII character in columns 1-80"},
      {with(15, "S") + "\n" + with(15, "s").replace(32, 1, "3"), "MPC 80-col line 2: bad position units: '3'"},
      {with(15, "S") + "\n" + line80("00433", 's', "2023 01 06.44375", "1 -     nan", "", "568"),
       "MPC 80-col line 2: bad satellite X: '-     nan  '"},
      {with(15, "V") + "\n" + line80("00433", 'v', "2023 01 06.44375", "  2x3.1", "", "247"),
       "MPC 80-col line 2: bad longitude: '2x3.1     '"},
      // Fields that read but name no date or direction.
      {with(16, "-001"), "MPC 80-col line 1: year out of range: '-001'"},
      {with(21, "13"), "MPC 80-col line 1: month out of range: '13'"},
      {with(21, " 0"), "MPC 80-col line 1: month out of range: ' 0'"},
      {with(16, "2026 02 32.5     "), "MPC 80-col line 1: day out of range: '32.5     '"},
      {with(16, "2026 02 29.5     "), "MPC 80-col line 1: day out of range: '29.5     '"},
      {with(16, "2026 04 31.0     "), "MPC 80-col line 1: day out of range: '31.0     '"},
      {with(24, "00.5     "), "MPC 80-col line 1: day out of range: '00.5     '"},
      {with(33, "24"), "MPC 80-col line 1: RA hours out of range: '24'"},
      {with(33, "-1"), "MPC 80-col line 1: RA hours out of range: '-1'"},
      {with(36, "60"), "MPC 80-col line 1: RA minutes out of range: '60'"},
      {with(39, "60.000"), "MPC 80-col line 1: RA seconds out of range: '60.000'"},
      {with(46, "95"), "MPC 80-col line 1: Dec degrees out of range: '95'"},
      {with(49, "60"), "MPC 80-col line 1: Dec minutes out of range: '60'"},
      {with(51, "  60.0"), "MPC 80-col line 1: Dec seconds out of range: '  60.0'"},
      {with(45, "-90 00 00.01"), "MPC 80-col line 1: Dec out of range: '-90 00 00.01'"},
      {with(15, "V") + "\n" + line80("00433", 'v', "2023 01 06.44375", "  243.1      -90.5", "", "247"),
       "MPC 80-col line 2: latitude out of range: '-90.5     '"},
      // A text of radar records alone reads no observation.
      {"# c\n" + with(15, "R") + "\n" + with(15, "r"),
       "MPC 80-col line 2: no observation read: every record is a radar record ('R' or 'r' in column 15), which "
       "this reader passes over"},
  };
  for (const auto& c : cases) {
    auto read = read_mpc80_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.message;
    EXPECT_EQ(read.error().to_string(), c.message);
    // The observation text reader passes the same text through its wrapper.
    auto wrapped = read_observations_text(c.text);
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(wrapped.error().to_string(), std::string("MPC80 parse error: ") + c.message);
  }
}

TEST(Mpc80Reader, SkipsCommentsAndRadarButReadsIndentedHash) {
  const std::string ok = line80("00433", 'C', "2023 01 06.44375", "05 08 01.5", "+22 33 44.5", "568");
  std::string radar = ok;
  radar[14] = 'R';
  // These 24 characters cover columns 33-56, all of RA and Dec. An optical line would be refused
  // for them, so the read succeeds only if column 15 is looked at before the position.
  radar.replace(32, 24, "  this is not a position");
  std::string radar2 = radar;
  radar2[14] = 'r';
  std::vector<std::string> warnings;
  auto read = read_mpc80_text("#" + ok + "\r\n!x\n\n   \n" + radar + "\n" + radar2 + "\n" + ok, &warnings);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->size(), 1u);
  // What was passed over is said, in the observation text reader's set too.
  const std::vector<std::string> said{
      "2 radar lines ('R' or 'r' in column 15) passed over, the first at line 5: this reader takes optical "
      "positions only"};
  EXPECT_EQ(warnings, said);
  auto set = read_observations_text("#" + ok + "\r\n!x\n\n   \n" + radar + "\n" + radar2 + "\n" + ok);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->warnings, said);
  EXPECT_TRUE(read_observations_text(ok)->warnings.empty());
  // A blank before '#' makes it an observation line (here a bad one).
  auto indented = read_mpc80_text(" #" + ok.substr(2));
  // The two characters put in front replace the leading "00", so the columns stay in place and
  // only the designation, now " #433", is bad.
  ASSERT_FALSE(indented.has_value());
}

// Covers '\r', "\r\n", "\n\r" and "\r\r\n", and a last line with and without an end. An odd pair
// may add an empty line, which is passed over, but no two records may run together. The byte order
// mark has to go before columns are counted: its three bytes are not ASCII and would shift the
// line.
TEST(Mpc80Reader, EveryLineEndAndAByteOrderMarkReadEveryRecord) {
  std::string lines[5];
  // Each line has its own day, 1 to 5, so a lost, doubled or joined line shows in obs_time and not
  // just in the count.
  for (int i = 0; i < 5; ++i) {
    lines[i] = line80("00433", 'C', "2023 01 0" + std::to_string(i + 1) + ".5", "05 08 01.5", "+22 33 44.5", "568");
  }
  const std::string cr = lines[0] + "\r" + lines[1] + "\r" + lines[2] + "\r" + lines[3] + "\r" + lines[4];
  const std::string mixed = "\xEF\xBB\xBF" + lines[0] + "\r\n" + lines[1] + "\n\r" + lines[2] + "   \r" + lines[3] +
                            "\r\r\n" + lines[4] + "\r";
  for (const std::string& text : {cr, mixed}) {
    auto read = read_observations_text(text);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    ASSERT_EQ(read->optical.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(read->optical[i].obs_time, "2023-01-0" + std::to_string(i + 1) + "T12:00:00.000Z");
      EXPECT_EQ(read->optical[i].stn, "568");
    }
    EXPECT_TRUE(read->warnings.empty());
  }
  // Lines are counted the same way in an error.
  auto bad = read_mpc80_text(lines[0] + "\r" + lines[1] + "\r" + lines[2].substr(0, 60));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "MPC 80-col line 3: missing observatory code in columns 78-80");
}

// A note with no mode of its own, such as 'P' or 'X', leaves mode absent and is no error. Case
// matters: 'E' gives CCD and 'e' gives none.
TEST(Mpc80Reader, ObservationNotesBecomeModes) {
  const struct {
    char note;
    const char* mode;  // nullptr: absent
  } cases[] = {{'A', "PHO"}, {'C', "CCD"}, {'E', "CCD"}, {'H', "CCD"}, {'O', "CCD"}, {'c', "CCD"},
               {'M', "MIC"}, {'T', "MER"}, {'N', "VID"}, {'V', "VID"}, {'n', "VID"}, {'P', nullptr},
               {'e', nullptr}, {'B', nullptr}, {'X', nullptr}, {'x', nullptr}, {' ', nullptr}};
  const std::string rover = line80("00433", 'v', "2023 01 06.44375", "  243.1      -33.1      100", "", "247");
  for (const auto& c : cases) {
    std::string text = line80("00433", c.note, "2023 01 06.44375", "05 08 01.5", "+22 33 44.5", "568");
    // 'V' is the one note here that needs a second line and would be refused without it; 'N' and
    // 'n' also give VID but stand alone. The size of 1 below shows that the pair makes one
    // observation.
    if (c.note == 'V') text += "\n" + rover;
    auto read = read_mpc80_text(text);
    ASSERT_TRUE(read.has_value()) << c.note << ": " << read.error().to_string();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].mode.value_or("<none>"), c.mode ? c.mode : "<none>") << c.note;
  }
}

// Packed numbers by the format's rules: a letter for the ten-thousands
// (A-Z 10-35, a-z 36-61), '~' and four base-62 digits from 620000, plain
// digits as they stand.
TEST(Mpc80Reader, PackedPermanentNumbers) {
  // "A0345" is 10 * 10000 + 345 = 100345. Digits after '~' run 0-9, A-Z, a-z, so "~AZaz" is 10 *
  // 62^3 + 35 * 62^2 + 36 * 62 + 61 = 2520113, and 620000 more gives 3140113. "z9999" and "~zzzz"
  // are the last numbers of their two forms.
  const struct {
    const char* packed;
    const char* number;
  } cases[] = {{"00433", "433"},     {"  433", "433"},       {"A0345", "100345"}, {"Z9999", "359999"},
               {"a0001", "360001"},  {"z9999", "619999"},    {"~0001", "620001"}, {"~000a", "620036"},
               {"~AZaz", "3140113"}, {"~zzzz", "15396335"}};
  for (const auto& c : cases) {
    auto read = read_mpc80_text(line80(c.packed, 'C', "2023 01 06.44375", "05 08 01.5", "+22 33 44.5", "568"));
    ASSERT_TRUE(read.has_value()) << c.packed << ": " << read.error().to_string();
    EXPECT_EQ((*read)[0].perm_id.value_or("<none>"), c.number) << c.packed;
  }
}

// Column 12 is blank here, where a packed provisional designation has its order letter, as the B
// of K24A01B. The text is then kept in trk_sub without its blanks, neither unpacked nor refused.
TEST(Mpc80Reader, PackedDesignationWithoutOrderLetterIsATracklet) {
  auto read = read_mpc80_text(line80("     K19A12 ", 'C', "2023 01 06.44375", "05 08 01.5", "+22 33 44.5", "568"));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_FALSE((*read)[0].prov_id.has_value());
  EXPECT_FALSE((*read)[0].perm_id.has_value());
  EXPECT_EQ((*read)[0].trk_sub, "K19A12");
}

// 29 February is read in 2024 and in 2000, a century year divisible by 400. The latest time,
// 0.999999 of a day, is 86399.9136 s and rounds to 23:59:59.914 without reaching the next day.
// Year 0 is read, while Refusals has -001 turned away.
TEST(Mpc80Reader, DaysOfEveryMonthLengthAreRead) {
  const struct {
    const char* date;
    const char* iso;
  } cases[] = {
      {"2024 02 29.5     ", "2024-02-29T12:00:00.000Z"}, {"2000 02 29.0     ", "2000-02-29T00:00:00.000Z"},
      {"2026 02 28.75    ", "2026-02-28T18:00:00.000Z"}, {"2026 04 30.25    ", "2026-04-30T06:00:00.000Z"},
      {"2026 12 31.999999", "2026-12-31T23:59:59.914Z"}, {"0000 01 01.0     ", "0000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    // The position sits at both upper limits: the pole itself is allowed, and 23 59 59.999 is
    // about 0.000004 degrees short of 360, a gap that rounding may not close.
    auto read = read_mpc80_text(line80("00433", 'C', c.date, "23 59 59.999", "+90 00 00.00", "568"));
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ((*read)[0].obs_time, c.iso);
    EXPECT_EQ((*read)[0].dec, 90.0);
    EXPECT_LT((*read)[0].ra, 360.0);
  }
}

TEST(Mpc80Reader, SatellitePositionsOfEveryDecimalCountMatchTheCLibrary) {
  // A position field holds up to nine decimals after its sign, ten without
  // one; each count is read as the C library reads the same text.
  const std::string first =
      "     K24A01B  S2024 01 15.25000 10 00 00.00 +10 00 00.0          17.9 VW     C51";
  const std::string second =
      "     K24A01B  s2024 01 15.25000 2 - 1234.5678 +  234.5678 + 6000.0000        C51";
  for (const char* value : {"7", "0.5", "0.25", "0.125", "0.9876", "0.98765", "0.987654", "0.9876543", "0.98765432",
                            ".987654321", "23.4567891", "1.2345678", ".9876543219", "0.987654321", "12345678901"}) {
    std::string field(value);
    // Values of up to ten characters get a sign and then blanks up to the field's eleven columns:
    // "7" becomes '-', nine blanks and '7'. Those of eleven characters fill the sign's column too
    // and read as positive.
    const bool signed_value = field.size() < 11;
    if (signed_value) field = "-" + std::string(10 - field.size(), ' ') + field;
    std::string s = second;
    s.replace(34, 11, field);
    auto read = read_mpc80_text(first + "\n" + s);
    ASSERT_TRUE(read.has_value()) << value << ": " << read.error().to_string();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].sys, "ICRF_AU");
    // Equal to the last bit, not merely near: multiplying by 1 or -1 rounds nothing, so a
    // difference can only come from how the text was converted.
    EXPECT_EQ((*read)[0].pos1, (signed_value ? -1.0 : 1.0) * std::strtod(value, nullptr)) << value;
    EXPECT_EQ((*read)[0].pos2, 234.5678);
  }
}

TEST(Mpc80Reader, RecordListIsSizedByRecordsNotLines) {
  const std::string ok = line80("00433", 'C', "2023 01 06.44375", "05 08 01.5", "+22 33 44.5", "568");
  std::string radar = ok;
  radar[14] = 'R';
  const std::string text = ok + std::string(1000000, '\n') + "# " + std::string(100, 'x') + "\n" + radar + "\n" + ok;
  auto read = read_mpc80_text(text);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->size(), 2u);
  // Over a million lines hold two observations. Space has to be set aside for those alone:
  // counting lines, or the radar record, would give more than 2.
  EXPECT_EQ(read->capacity(), 2u);
}

// The one-character catalogue codes, cell by cell from the MPC's table; no
// other character names a catalogue.
TEST(Mpc80Reader, EveryCatalogueCodeNamesItsCatalogue) {
  const struct {
    char code;
    const char* name;
  } table[] = {{'A', "AC"}, {'B', "SAO1984"}, {'C', "SAO"}, {'D', "AGK3"}, {'E', "FK4"}, {'F', "ACRS"}, {'G', "LickGas"}, {'H', "Ida93"}, {'I', "Perth70"}, {'J', "COSMOS"}, {'K', "Yale"}, {'L', "2MASS"}, {'M', "GSC2.3"}, {'N', "SDSS7"}, {'O', "SSTRC1"}, {'P', "MPOSC3"}, {'Q', "CMC15"}, {'R', "SSTRC4"}, {'S', "URAT1"}, {'T', "URAT2"}, {'U', "Gaia1"}, {'V', "Gaia2"}, {'W', "Gaia3"}, {'X', "Gaia3E"}, {'Y', "UCAC5"}, {'Z', "ATLAS2"}, {'a', "USNOA1"}, {'b', "USNOSA1"}, {'c', "USNOA2"}, {'d', "USNOSA2"}, {'e', "UCAC1"}, {'f', "Tyc1"}, {'g', "Tyc2"}, {'h', "GSC1.0"}, {'i', "GSC1.1"}, {'j', "GSC1.2"}, {'k', "GSC2.2"}, {'l', "ACT"}, {'m', "GSCACT"}, {'n', "SDSS8"}, {'o', "USNOB1"}, {'p', "PPM"}, {'q', "UCAC4"}, {'r', "UCAC2"}, {'s', "USNOB2"}, {'t', "PPMXL"}, {'u', "UCAC3"}, {'v', "NOMAD"}, {'w', "CMC14"}, {'x', "Hip2"}, {'y', "Hip1"}, {'z', "GSC"}};
  ASSERT_EQ(std::size(table), 52u);
  for (const auto& row : table) EXPECT_EQ(mpc_catalogue_name(row.code), row.name) << row.code;
  // '@' and '[' are the neighbours of A-Z in ASCII, '`' and '{' those of a-z, so a range check
  // that is off by one is caught. Failures print the number because '\0' has no visible form.
  for (const char other : {'@', '[', '`', '{', '0', '9', ' ', '\0', '~'}) {
    EXPECT_EQ(mpc_catalogue_name(other), std::nullopt) << int(other);
  }
}

TEST(Mpc80Reader, CatalogueNames) {
  EXPECT_EQ(mpc_catalogue_name('A'), "AC");
  EXPECT_EQ(mpc_catalogue_name('Z'), "ATLAS2");
  EXPECT_EQ(mpc_catalogue_name('a'), "USNOA1");
  EXPECT_EQ(mpc_catalogue_name('z'), "GSC");
  EXPECT_EQ(mpc_catalogue_name('V'), "Gaia2");
  EXPECT_EQ(mpc_catalogue_name('['), std::nullopt);
  EXPECT_EQ(mpc_catalogue_name(' '), std::nullopt);
}

// Every numeric column of the three line kinds, each given a malformed
// number of its width (two points, a sign inside, a letter, a blank inside,
// blanks alone): each is refused with its column's name and text, and a
// malformed magnitude reads as none.
TEST(Mpc80Reader, MalformedNumbersInEveryNumericColumn) {
  // Takes the line by value and returns the changed copy, so the good lines below stay as they are
  // for the next case. col counts from 1.
  auto put = [](std::string s, std::size_t col, std::string_view text) { return s.replace(col - 1, text.size(), text); };
  const std::string obs = put(line80("00433", 'C', "2023 01 06.44375", "05 08 01.5", "+22 33 44.5", "568"), 66, "17.9 V");
  const std::string sat1 = "     K24A01B  S2024 01 15.25000 10 00 00.00 +10 00 00.0          17.9 VW     C51";
  const std::string sat2 = "     K24A01B  s2024 01 15.25000 2 - 1234.5678 +  234.5678 + 6000.0000        C51";
  const std::string rov1 = put(put(obs, 15, "V"), 78, "247");
  const std::string rov2 =
      put(put(put(line80("00433", 'v', "2023 01 06.44375", "", "", "247"), 35, "243.1"), 46, "+10.5"), 57, "12");
  enum Line { kObservation, kSatellite, kRoving };
  const struct {
    Line line;
    std::size_t col, width;
    const char* name;  // nullptr: the magnitude, absent when malformed
  } columns[] = {
      {kObservation, 16, 4, "year"},         {kObservation, 21, 2, "month"},
      {kObservation, 24, 9, "day"},          {kObservation, 33, 2, "RA hours"},
      {kObservation, 36, 2, "RA minutes"},   {kObservation, 39, 6, "RA seconds"},
      {kObservation, 46, 2, "Dec degrees"},  {kObservation, 49, 2, "Dec minutes"},
      {kObservation, 51, 6, "Dec seconds"},  {kObservation, 66, 5, nullptr},
      {kSatellite, 35, 11, "satellite X"},   {kSatellite, 47, 11, "satellite Y"},
      {kSatellite, 59, 11, "satellite Z"},   {kRoving, 35, 10, "longitude"},
      {kRoving, 46, 10, "latitude"},         {kRoving, 57, 5, "altitude"},
  };
  // The unchanged lines read, with their magnitude.
  for (const std::string& text : {obs, sat1 + "\n" + sat2, rov1 + "\n" + rov2}) {
    // Guards the cases that follow: were a good line refused already, the refusals below would
    // prove nothing about the spoiled column.
    auto read = read_mpc80_text(text);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ((*read)[0].mag, 17.9);
  }
  for (const auto& c : columns) {
    // Two columns cannot hold the longer texts, so they have their own list. With five narrow
    // columns of four texts and eleven others of six, that makes 86 cases.
    std::vector<std::string> bad = c.width == 2 ? std::vector<std::string>{"..", "1-", "1a", "  "}
                                                : std::vector<std::string>{"1..5", "1-5", "1+5", "1a5", "1 5", ""};
    for (std::string field : bad) {
      // Fills the full width so that nothing of the good number is left behind: "1a5" over "17.9 "
      // becomes "1a5  ". The empty text becomes blanks alone.
      field.resize(c.width, ' ');
      std::string text;
      switch (c.line) {
        case kObservation: text = put(obs, c.col, field); break;
        case kSatellite: text = sat1 + "\n" + put(sat2, c.col, field); break;
        case kRoving: text = rov1 + "\n" + put(rov2, c.col, field); break;
      }
      SCOPED_TRACE(::testing::Message() << "columns " << c.col << "-" << c.col + c.width - 1 << ": '" << field << "'");
      auto read = read_mpc80_text(text);
      // A malformed magnitude costs only itself: the observation is still read, so there is no
      // message to compare.
      if (c.name == nullptr) {
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_FALSE((*read)[0].mag.has_value());
        continue;
      }
      ASSERT_FALSE(read.has_value());
      const std::string message = std::string("MPC 80-col line ") + (c.line == kObservation ? "1" : "2") + ": bad " +
                                  c.name + ": '" + field + "'";
      EXPECT_EQ(read.error().to_string(), message);
      auto wrapped = read_observations_text(text);
      ASSERT_FALSE(wrapped.has_value());
      EXPECT_EQ(wrapped.error().to_string(), "MPC80 parse error: " + message);
    }
  }
}

}  // namespace
}  // namespace korvanis::observations
