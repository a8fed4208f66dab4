/*
 * Checks the reader that turns pipe-separated ADES text into optical and radar records. The tests
 * mostly hand a text to read_observations_text, assert that a value came back before they
 * dereference it, and then compare fields, warnings or the error text exactly. The last two tests
 * call the count parser and the header classifier directly. Line numbers in the expected messages
 * start at 1 and include blank, keyword and header lines, so a line inserted into a test text
 * shifts the numbers expected below it. The tests share no mutable state and can run in any order.
 */
#include "observations/ades.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "observations/fixture_text.h"

namespace korvanis::observations {
namespace {

using testing::fixture;

// Six rows of the fixture become records, in the order they are read: four optical and two radar.
// The size checks are ASSERTs because the indexing below would run past the vectors if a row were
// lost.
TEST(AdesReader, BlocksHeadersAndRowsOfThePublicExample) {
  auto read = read_observations_text(fixture("ades_blocks.psv"));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read->optical.size(), 4u);
  ASSERT_EQ(read->radar.size(), 2u);

  // An empty optional never equals a value, so EXPECT_EQ on an optional field also checks that the
  // field is present. Numbers are compared without tolerance: the parsed text must give the same
  // double as the literal here.
  const OpticalObservation& a = read->optical[0];
  EXPECT_FALSE(a.perm_id.has_value());
  EXPECT_EQ(a.prov_id, "2016 QL44");
  EXPECT_FALSE(a.trk_sub.has_value());
  EXPECT_EQ(a.mode, "CCD");
  EXPECT_EQ(a.stn, "568");
  EXPECT_EQ(a.obs_time, "2016-08-25T10:37:35.62Z");
  EXPECT_EQ(a.ra, 215.03325);
  EXPECT_EQ(a.dec, -23.66386);
  EXPECT_EQ(a.rms_ra, 0.109);
  EXPECT_EQ(a.rms_dec, 0.109);
  EXPECT_EQ(a.rms_corr, -0.25);
  EXPECT_EQ(a.ast_cat, "Gaia1");
  EXPECT_EQ(a.mag, 23.12);
  EXPECT_EQ(a.rms_mag, 0.08);
  EXPECT_EQ(a.band, "r");
  EXPECT_EQ(a.phot_cat, "Gaia1");
  EXPECT_EQ(a.n_stars, 12u);
  EXPECT_FALSE(a.notes.has_value());
  EXPECT_FALSE(a.remarks.has_value());

  // Cells are trimmed; extra cells beyond the header are ignored.
  const OpticalObservation& b = read->optical[1];
  // The comma in the remark does not split the cell.
  EXPECT_EQ(b.perm_id, "433");
  EXPECT_EQ(b.trk_sub, "t1");
  EXPECT_EQ(b.n_stars, 0u);  // -3 saturates
  EXPECT_EQ(b.notes, "K");
  EXPECT_EQ(b.remarks, "remark, with comma");
  EXPECT_FALSE(b.rms_ra.has_value());

  // A row shorter than its header leaves the missing columns absent.
  const OpticalObservation& c = read->optical[2];
  EXPECT_EQ(c.perm_id, "434");
  EXPECT_EQ(c.dec, 6.25);
  // An optional in a condition tests presence, not value: a star count of 0 that had been read
  // would count as true and fail this line.
  EXPECT_FALSE(c.rms_ra || c.mag || c.n_stars || c.remarks);

  // This record covers the optional columns that the first three leave unchecked, so a column
  // stored in the wrong member shows as a wrong number or string here.
  const OpticalObservation& d = read->optical[3];
  EXPECT_EQ(d.perm_id, "3200");
  EXPECT_EQ(d.stn, "C51");
  EXPECT_EQ(d.ctr, 399.0);
  EXPECT_EQ(d.pos1, -1234.5);
  EXPECT_EQ(d.pos2, 2345.25);
  EXPECT_EQ(d.pos3, -3456.125);
  EXPECT_EQ(d.sys, "ICRF_KM");
  EXPECT_EQ(d.prog, "01");
  EXPECT_EQ(d.obs_id, "obs1");
  EXPECT_EQ(d.trk_id, "trk1");
  EXPECT_EQ(d.obs_sub_id, "sub1");
  EXPECT_EQ(d.phot_ap, 1.5);
  EXPECT_EQ(d.log_snr, 1.25);
  EXPECT_EQ(d.seeing, 2.5);
  EXPECT_EQ(d.exp, 30.0);
  EXPECT_EQ(d.rms_fit, 0.125);

  // Both radar measurements share one record type: kind tells which of them value and rms hold.
  // The same member is thus checked once as a delay and once as a Doppler value.
  const RadarObservation& delay = read->radar[0];
  EXPECT_EQ(delay.kind, RadarKind::Delay);
  EXPECT_EQ(delay.value, 1234.5678901);
  EXPECT_EQ(delay.rms, 0.5);
  EXPECT_EQ(delay.trx, "253");
  EXPECT_EQ(delay.rcv, "253");
  EXPECT_EQ(delay.frq, 8560.0);
  // com has three states. True and false are checked in these two records, and absence in the test
  // with a table that has no com column.
  EXPECT_EQ(delay.com, true);
  EXPECT_EQ(delay.perm_id, "101955");
  EXPECT_EQ(delay.remarks, "delay");
  EXPECT_FALSE(delay.log_snr.has_value());
  const RadarObservation& doppler = read->radar[1];
  EXPECT_EQ(doppler.kind, RadarKind::Doppler);
  EXPECT_EQ(doppler.value, -1234.5);
  EXPECT_EQ(doppler.rms, 0.1);
  EXPECT_EQ(doppler.com, false);
  EXPECT_EQ(doppler.log_snr, 1.5);

  // The offset-astrometry table's row is said, not dropped in silence.
  EXPECT_EQ(read->warnings, std::vector<std::string>{"1 row under the header of line 28 passed over: the header has "
                                                     "neither ra and dec nor delay or doppler"});
}

// Sniffing looks for a marker at the start of some line, after optional white space: a known
// column name directly followed by '|', or one of the '# ' keyword lines. "permID |" fails because
// a blank stands before the bar, "provID" because the bar is missing, and "#version=2017" because
// no blank follows the hash. The marker need not be in the first line, as the case starting with
// "x" shows.
TEST(AdesReader, FormatSniffing) {
  const struct {
    const char* text;
    bool ades;
  } cases[] = {
      {"  \t trkSub|stn|obsTime|ra|dec\n", true},
      {"\xE2\x80\x83permID|stn\n", true},  // an em space before the marker
      {"permID |stn|obsTime|ra|dec\n", false},
      {"x\n# version=2022\n", true},
      {"# observatory\n", true},
      {"# observatorz\n", false},
      {"#version=2017\n", false},
      {"provID|", true},
      {"provID", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ades_text(c.text), c.ades) << c.text;

  // A version line and then 80-column lines: refused, not read as empty.
  const std::string mpc(
      "00433         C2023 01 06.44375 05 08 01.5  +22 33 44.5          12.1 GV     568");
  auto read = read_observations_text("# version=2017\n" + mpc + "\n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(),
            "PSV parse error: line 2: neither a table row nor a keyword line: ADES text cannot hold lines of another "
            "format");
  // The same record without the version line is read as the other format and gives one
  // observation. This shows that the refusal above comes from the mixture, not from a bad record.
  auto plain = read_observations_text(mpc);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->optical.size(), 1u);
}

TEST(AdesReader, HeadersBlocksAndPassedOverRows) {
  // Rows under a header of neither kind are passed over and said; a second
  // header replaces the first; "# observatory" after rows needs a new header,
  // and a '#' or '!' line of any form is never a row.
  const std::string text =
      "# version=2017\n"
      "#no blank after the hash|stn\n"
      "!x|y\n"
      "permID|stn|obsTime\n"
      "433|568|2020-01-01T00:00:00Z\n"
      "432|568|2020-01-01T00:00:00Z\n"
      " permID | stn | obsTime | ra | dec \n"
      "433|568|2020-01-01T00:00:00Z|1|2\n"
      "# observatory\n"
      "permID|stn|obsTime|ra|dec\n"
      "435|568|2020-01-01T00:00:00Z|3|4\n"
      "permID|trx|rcv|obsTime|doppler|rmsDoppler|frq\n"
      "436|253|253|2020-01-01T00:00:00Z|5|0.5|8560\n"
      "permID|stn|obsTime|dist|pa\n"
      "438|568|2020-01-01T00:00:00Z|1|2\n"
      "permID|stn|obsTime|ra|dec\n"
      "437|568|2020-01-01T00:00:00Z|6|7\n";
  auto read = read_observations_text(text);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read->optical.size(), 3u);
  EXPECT_EQ(read->optical[0].perm_id, "433");
  EXPECT_EQ(read->optical[1].perm_id, "435");
  EXPECT_EQ(read->optical[2].perm_id, "437");
  ASSERT_EQ(read->radar.size(), 1u);
  EXPECT_EQ(read->radar[0].perm_id, "436");
  const std::string why = " passed over: the header has neither ra and dec nor delay or doppler";
  EXPECT_EQ(read->warnings, (std::vector<std::string>{"2 rows under the header of line 4" + why,
                                                      "1 row under the header of line 14" + why}));

  // Radar rows alone beside a passed-over table are a reading, not "nothing read".
  auto radar = read_observations_text(
      "permID|stn|obsTime|deltaRA|deltaDec\n433|568|2020-01-01T00:00:00Z|1|2\n"
      "permID|trx|rcv|obsTime|doppler|rmsDoppler|frq\n436|253|253|2020-01-01T00:00:00Z|5|0.5|8560\n");
  // One readable row is enough to turn the passed-over table into a warning. The last case of the
  // Refusals test has nothing but such a table and gets an error instead.
  ASSERT_TRUE(radar.has_value()) << radar.error().to_string();
  EXPECT_EQ(radar->radar.size(), 1u);
  EXPECT_EQ(radar->warnings, std::vector<std::string>{"1 row under the header of line 1" + why});
}

TEST(AdesReader, ColumnsTheReaderDoesNotKnowAreIgnoredNotFatal) {
  // Standard fields outside the reader's list and names of no standard alike:
  // every row is read, and only the non-standard names are said.
  const std::string text =
      "# version=2022\n"
      "permID|stn|obsTime|disc|uncTime|deprecated|ra|dec|myNote\n"
      "433|568|2020-01-01T00:00:00Z|*|0.01|1|10.5|-5.25|a\n"
      "434|F51|2020-01-02T00:00:00Z||||11.5|6.25|b\n"
      "# observatory\n"
      "stnX|permID|stn|obsTime|ra|dec\n"
      "q|435|568|2020-01-03T00:00:00Z|12|7\n";
  // An ignored column must still hold its place. In the row of 434 the cells four to six are empty
  // and belong to disc, uncTime and deprecated; dropping those names from the header without their
  // positions would look for ra in an empty cell instead of finding 11.5 in the seventh.
  auto read = read_observations_text(text);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read->optical.size(), 3u);
  EXPECT_EQ(read->optical[1].stn, "F51");
  EXPECT_EQ(read->optical[1].ra, 11.5);
  EXPECT_EQ(read->optical[1].dec, 6.25);
  EXPECT_EQ(read->optical[2].perm_id, "435");
  // The cell 'a' under myNote must not end up in a field with a similar purpose.
  EXPECT_FALSE(read->optical[0].notes || read->optical[0].remarks);
  // Unknown names are reported once per header, at the header's own line, and not again for the
  // rows below it.
  EXPECT_EQ(read->warnings, (std::vector<std::string>{"line 2: columns that are not ADES fields ignored: 'myNote'",
                                                      "line 6: columns that are not ADES fields ignored: 'stnX'"}));
  // Two name lists are at work: the names the standard has, and the smaller set of fields the
  // reader knows. uncTime is in the first but not in the second, so its column is skipped without
  // a warning; myNote is not in the first, so it is named.
  EXPECT_TRUE(is_standard_ades_name("uncTime"));
  EXPECT_FALSE(is_ades_field_name("uncTime"));
  EXPECT_FALSE(is_standard_ades_name("myNote"));
}

TEST(AdesReader, RecordListsAreSizedByRowsNotLines) {
  // One record among a million blank or short lines: room for that record.
  const std::string optical = "permID|stn|obsTime|ra|dec\n433|568|2020-01-01T00:00:00Z|1|2\n" +
                              std::string(1000000, '\n') + std::string(1000, ' ') + "\n";
  // The text has over a million lines but one data row. A reservation made from the line count
  // would hold memory for a million records, which the capacity check below would show. The line
  // of 1000 blanks is there so that a non-empty line is not taken for a row either.
  auto read = read_observations_text(optical);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->optical.size(), 1u);
  // The standard lets reserve allot more than it was asked for, so this equality also relies on
  // the library allotting just the requested room.
  EXPECT_EQ(read->optical.capacity(), 1u);
  const std::string radar = "permID|trx|rcv|obsTime|delay|rmsDelay|frq\n\n" + std::string(500000, '\n') +
                            "101955|253|253|2011-09-14T07:00:00Z|1234.5|0.5|8560\n" + std::string(500000, '\n') +
                            "101955|253|253|2011-09-14T07:10:00Z|1234.5|0.5|8560\n";
  // The two radar rows lie half a million blank lines apart, so the count has to come from the
  // whole table and not from its first stretch.
  read = read_observations_text(radar);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->radar.size(), 2u);
  EXPECT_EQ(read->radar.capacity(), 2u);
}

// One bad row fails the whole read, even when good rows come before it; no partial result is
// returned.
TEST(AdesReader, Refusals) {
  const std::string optical = "# version=2017\npermID|stn|obsTime|ra|dec|rmsRA|nStars|rmsDec|rmsCorr\n";
  // After the four cells of stations come delay, rmsDelay, doppler, rmsDoppler, frq and com.
  // "|1|0.5|||0|1" is therefore a delay of 1 with uncertainty 0.5, no Doppler pair, frequency 0
  // and com 1, and it fails on the frequency alone.
  const std::string radar = "# version=2017\npermID|trx|rcv|obsTime|delay|rmsDelay|doppler|rmsDoppler|frq|com\n";
  const std::string t = "2020-01-01T00:00:00Z";
  const std::string at = "1|568|" + t;
  const std::string stations = "1|253|253|" + t;
  // Each case should break one rule, because the read stops at one error and its message is
  // compared whole. Where several cells are missing, as in "|||", the order of the checks decides
  // the message: stn is named, not obsTime or ra. A quoted value is the trimmed cell, so " 1.5x "
  // appears as '1.5x'.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {optical + "|||", "line 3: missing required field 'stn'"},
      {optical + "1|568||1|2", "line 3: missing required field 'obsTime'"},
      {optical + at + "||2", "line 3: missing required field 'ra'"},
      {optical + at + "|1", "line 3: missing required field 'dec'"},
      {optical + at + "|1|2\n\n" + at + "| 1.5x |2", "line 5: cannot parse '1.5x' as float for 'ra'"},
      {optical + at + "|nan|2", "line 3: cannot parse 'nan' as float for 'ra'"},
      {optical + at + "|1|-inf", "line 3: cannot parse '-inf' as float for 'dec'"},
      {optical + at + "|1|2|NaN", "line 3: cannot parse 'NaN' as float for 'rmsRA'"},
      {optical + at + "|1|2||x", "line 3: cannot parse 'x' as integer for 'nStars'"},
      // The C record holds the count as an int32: refused here, at its line.
      {optical + at + "|1|2||99999999999",
       "line 3: invalid value '99999999999' for 'nStars': a star count must not exceed 2147483647"},
      {optical + at + "|1|2||2147483648",
       "line 3: invalid value '2147483648' for 'nStars': a star count must not exceed 2147483647"},
      // Values that read but name nothing real.
      {optical + at + "|1| 95 ", "line 3: invalid value '95' for 'dec': declination must lie in [-90, 90] degrees"},
      {optical + at + "|1|-90.000001",
       "line 3: invalid value '-90.000001' for 'dec': declination must lie in [-90, 90] degrees"},
      {optical + at + "|360|2", "line 3: invalid value '360' for 'ra': right ascension must lie in [0, 360) degrees"},
      {optical + at + "|-0.5|2",
       "line 3: invalid value '-0.5' for 'ra': right ascension must lie in [0, 360) degrees"},
      {optical + "1|568|2026-13-45T99:00:00Z|1|2",
       "line 3: invalid value '2026-13-45T99:00:00Z' for 'obsTime': month 13 out of range 1-12"},
      {optical + "1|568|2026-02-29T12:00:00Z|1|2",
       "line 3: invalid value '2026-02-29T12:00:00Z' for 'obsTime': day 29 out of range 1-28 for 2026-02"},
      {optical + "1|568|2026-02-28T24:00:00Z|1|2",
       "line 3: invalid value '2026-02-28T24:00:00Z' for 'obsTime': hour 24 out of range 0-23"},
      {optical + "1|568|t|1|2",
       "line 3: invalid value 't' for 'obsTime': missing UTC designator (timestamps must end in 'Z', 'z', or "
       "'+00:00')"},
      {optical + at + "|1|2|0", "line 3: invalid value '0' for 'rmsRA': an uncertainty must be positive"},
      {optical + at + "|1|2|||-0.3", "line 3: invalid value '-0.3' for 'rmsDec': an uncertainty must be positive"},
      {optical + at + "|1|2||||1.5", "line 3: invalid value '1.5' for 'rmsCorr': a correlation must lie in [-1, 1]"},
      {radar + stations + "|1|0.5|||0|1", "line 3: invalid value '0' for 'frq': a frequency must be positive"},
      {radar + stations + "|1|-0.5|||8560|1",
       "line 3: invalid value '-0.5' for 'rmsDelay': an uncertainty must not be negative"},
      {radar + stations + "|||1|-0.1|8560|1",
       "line 3: invalid value '-0.1' for 'rmsDoppler': an uncertainty must not be negative"},
      {radar + "1|253|253|2011-09-14 07:00:00|1|0.5|||8560|1",
       "line 3: invalid value '2011-09-14 07:00:00' for 'obsTime': missing UTC designator (timestamps must end in "
       "'Z', 'z', or '+00:00')"},
      {radar + stations + "|1|0.5|||8560|yes", "line 3: cannot parse 'yes' as integer for 'com'"},
      {radar + stations + "|1|0.5|2|0.1|8560|1",
       "line 3: radar record has both a delay and a Doppler value (only one is allowed)"},
      {radar + stations + "|||||8560|1", "line 3: radar record has neither a delay nor a Doppler value"},
      {radar + stations + "|||1.0||8560|1", "line 3: missing required field 'rmsDoppler'"},
      {radar + stations + "|1.0||||8560|1", "line 3: missing required field 'rmsDelay'"},
      {radar + "1||253|" + t + "|1|0.5|||8560|1", "line 3: missing required field 'trx'"},
      {radar + "1|253||" + t + "|1|0.5|||8560|1", "line 3: missing required field 'rcv'"},
      {radar + "1|253|253||1|0.5|||8560|1", "line 3: missing required field 'obsTime'"},
      {radar + stations + "|1|0.5||||1", "line 3: missing required field 'frq'"},
      {radar + stations + "|inf|0.5|||8560|1", "line 3: cannot parse 'inf' as float for 'delay'"},
      {radar + stations + "|1|0.5|||nan|1", "line 3: cannot parse 'nan' as float for 'frq'"},
      // Rows that would be lost: without a header, or among lines of another format.
      {"# version=2017\n" + at + "|1|2\npermID|stn|obsTime|ra|dec\n",
       "line 2: data row without a table header (a header row must follow each '# observatory' line)"},
      {optical + at + "|1|2\n# observatory\n! mpcCode 568\n" + at + "|1|2\n",
       "line 6: data row without a table header (a header row must follow each '# observatory' line)"},
      {optical + at + "|1|2\n     K19A12B  C2019 03 05.52345 12 30 15.123-05 45 12.34         18.5 VL     F51\n",
       "line 4: neither a table row nor a keyword line: ADES text cannot hold lines of another format"},
      {"# version=2017\n\npermID|stn|obsTime|deltaRA|deltaDec\n" + at + "|1|2\n" + at + "|1|2\n",
       "line 4: no observation read: every data row lies under a header with neither ra and dec nor delay or "
       "doppler"},
  };
  for (const auto& c : cases) {
    auto read = read_observations_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.message;
    EXPECT_EQ(read.error().to_string(), std::string("PSV parse error: ") + c.message);
  }
  // These errors are built by hand, since their wording does not depend on a text. The
  // initialisers are positional and several members are strings, so swapping two of those members
  // would still compile and show up only in the messages.
  EXPECT_EQ((ObservationParseError{ObservationParseError::Kind::NoDataHeader, 0, "", "", ""}.to_string()),
            "no data table header found");
  EXPECT_EQ((ObservationParseError{ObservationParseError::Kind::Io, 0, "", "disk on fire", ""}.to_string()),
            "I/O error: disk on fire");
  // The member order differs from the struct above: the detail text comes second here and fourth
  // there.
  EXPECT_EQ((Mpc80Error{Mpc80Error::Kind::Io, "disk on fire", 0}.to_string()), "MPC 80-col I/O error: disk on fire");
}

// Counterpart to the refusals: it fixes which ends of the ranges are closed. Right ascension takes
// 0 but not 360, declination takes both -90 and 90, and a correlation takes both -1 and 1.
TEST(AdesReader, ValuesAtTheEdgesOfTheirDomainsAreRead) {
  // Times before UTC began and a real leap second are instants; whether a
  // determination can use them is for it to say.
  auto read = read_observations_text(
      "permID|stn|obsTime|ra|dec|rmsCorr|rmsRA\n"
      "1|568|1950-01-01T00:00:00Z|0|90|-1|0.001\n"
      "2|568|2016-12-31T23:59:60.5Z|359.999999|-90|1|1e-9\n"
      "3|568|2024-02-29T23:59:59.999+00:00|180|0|0|1\n"
      "permID|trx|rcv|obsTime|delay|rmsDelay|doppler|rmsDoppler|frq\n"
      "4|253|253|2011-09-14T07:00:00Z|1|0|||1e-3\n"
      "4|253|253|2011-09-14T07:00:00Z|||-1|0|8560\n");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read->optical.size(), 3u);
  EXPECT_EQ(read->optical[0].dec, 90.0);
  EXPECT_EQ(read->optical[1].ra, 359.999999);
  EXPECT_EQ(read->optical[1].dec, -90.0);
  // The time is kept as written, with second 60.5. It is checked but not rewritten, so a leap
  // second is not rolled over into the next minute.
  EXPECT_EQ(read->optical[1].obs_time, "2016-12-31T23:59:60.5Z");
  EXPECT_EQ(read->optical[0].rms_corr, -1.0);
  EXPECT_EQ(read->optical[1].rms_corr, 1.0);
  ASSERT_EQ(read->radar.size(), 2u);
  // Zero is allowed for a radar uncertainty, whereas the Refusals test expects 0 in rmsRA to be
  // rejected. The two rules differ on purpose in their messages too: "must not be negative"
  // against "must be positive".
  EXPECT_EQ(read->radar[0].rms, 0.0);
  EXPECT_EQ(read->radar[1].rms, 0.0);
  EXPECT_TRUE(read->warnings.empty());
}

TEST(AdesReader, LineEndsByteOrderMarkAndAbsentCom) {
  // A text of lone CRs reads row by row, not as one keyword line; a byte-order
  // mark before the first header is no part of it.
  const std::string rows[] = {"permID|stn|obsTime|ra|dec|nStars", "433|568|2020-01-01T00:00:00Z|1|2|2147483647",
                              "434|568|2020-01-02T00:00:00Z|3|4|",
                              "permID|trx|rcv|obsTime|delay|rmsDelay|frq",
                              "101955|253|251|2011-09-14T07:00:00Z|12.5|0.5|8560"};
  std::string cr = "# version=2017";
  // The separator goes before each row, so the text has no line end after its last row; the second
  // variant below adds one.
  for (const std::string& r : rows) cr += "\r" + r;
  // "# version=2017" has 14 characters and its CR is the 15th, so substr(15) starts at "permID".
  // The byte-order mark then stands directly before the header, where leaving it in place would
  // spoil the first column name.
  for (const std::string& text : {cr, "\xEF\xBB\xBF" + cr + "\r", "\xEF\xBB\xBF" + cr.substr(15)}) {
    auto read = read_observations_text(text);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    ASSERT_EQ(read->optical.size(), 2u);
    // This is the largest count the reader accepts; the Refusals test expects 2147483648 to be
    // rejected.
    EXPECT_EQ(read->optical[0].n_stars, 2147483647u);
    EXPECT_EQ(read->optical[1].dec, 4.0);
    ASSERT_EQ(read->radar.size(), 1u);
    EXPECT_EQ(read->radar[0].rcv, "251");
    // No com column: not said, so absent, not false.
    EXPECT_FALSE(read->radar[0].com.has_value());
  }
  // Lines are numbered the same way in an error.
  auto bad = read_observations_text(cr + "\r101955|253|251|2011-09-14T07:00:00Z|x|0.5|8560");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "PSV parse error: line 7: cannot parse 'x' as float for 'delay'");
}

// Unicode spaces of three bytes are trimmed at a cell's end and make a line
// blank, as the ASCII ones do.
TEST(AdesReader, WideSpacesAreWhiteSpace) {
  // The second and last lines consist of one wide space. If they did not count as blank, each
  // would be neither a row nor a keyword line and the read would fail. The space after the 2 would
  // likewise keep dec from parsing as a number.
  auto read = read_observations_text(
      "permID|stn|obsTime|ra|dec\n\xE3\x80\x80\n433|568\xE2\x80\x83|2020-01-01T00:00:00Z|1|2\xE2\x80\xAF\n\xE2\x80\x83\n");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read->optical.size(), 1u);
  EXPECT_EQ(read->optical[0].stn, "568");
  EXPECT_EQ(read->optical[0].dec, 2.0);
}

// The count is read as a number and then fitted into 32 unsigned bits: the fraction is cut off, so
// 12.7 gives 12, values below zero and nan give 0, and anything too large gives 4294967295.
TEST(AdesReader, CountField) {
  const struct {
    const char* cell;
    std::uint32_t n;
  } cases[] = {{"12", 12}, {"+12", 12}, {" 12.0 ", 12}, {"12.7", 12}, {"-3", 0}, {"nan", 0},
               {"4294967295", 4294967295u}, {"4294967296", 4294967295u}, {"1e30", 4294967295u}};
  for (const auto& c : cases) {
    // The 7 is the line number, used for the error text alone. Results above 2147483647 pass here,
    // so the stricter star-count limit seen in the Refusals test is not applied by this function.
    auto n = parse_count_field(c.cell, 7);
    ASSERT_TRUE(n.has_value()) << c.cell;
    EXPECT_EQ(*n, c.n) << c.cell;
  }
  // An empty cell is an error here, although a table row may leave its nStars cell empty. A bare
  // sign or trailing characters also fail: "12x" is not read as 12.
  for (const char* bad : {"", "+", "x", "12x"}) {
    auto n = parse_count_field(bad, 7);
    ASSERT_FALSE(n.has_value()) << bad;
    // The message starts directly with the line; the "PSV parse error: " prefix appears on errors
    // from read_observations_text.
    EXPECT_EQ(n.error().to_string(), "line 7: cannot parse '" + std::string(bad) + "' as integer for 'nStars'");
  }
}

// Optical is decided first and needs both ra and dec, so a delay column beside them changes
// nothing. With ra alone, a doppler column makes the table radar; dec alone leaves it in neither
// kind, and its rows are passed over.
TEST(AdesReader, HeaderKinds) {
  using N = std::vector<std::string_view>;
  EXPECT_EQ(classify_ades_header(N{"stn", "ra", "dec", "delay"}), AdesTableKind::Optical);
  EXPECT_EQ(classify_ades_header(N{"stn", "ra", "doppler"}), AdesTableKind::Radar);
  EXPECT_EQ(classify_ades_header(N{"stn", "delay"}), AdesTableKind::Radar);
  EXPECT_EQ(classify_ades_header(N{"stn", "dec"}), AdesTableKind::Other);
  // Names are matched with their case: "rmsdist" is known and "rmsDist" is not.
  EXPECT_TRUE(is_ades_field_name("rmsdist"));
  EXPECT_FALSE(is_ades_field_name("rmsDist"));
  EXPECT_TRUE(is_ades_field_name("shapeOcc"));
}

}  // namespace
}  // namespace korvanis::observations
