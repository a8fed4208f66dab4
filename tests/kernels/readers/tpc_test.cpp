/*
 * Checks the text PCK reader, from raw lines through GM entries to a scaled lookup table, along
 * with the line and white-space helpers. Most parser tests build their contents in memory and call
 * parse_text_pck, while read_text_pck is run on fixture paths. A line that does not form a GM
 * assignment is ignored, a malformed assignment fails the whole parse, and contents that yield no
 * GM are an error too. The LineReaders tests compare the file and in-memory readers line by line
 * and hold the white-space functions to the Unicode property.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "kernels/gm_table.h"
#include "kernels/tpc.h"
#include "kernels/tpc_lines.h"
#include "support/unicode_space.h"
#include "reader_fixtures.h"

namespace korvanis::kernels {
namespace {

using testing::kFixtures;
using testing::Rejected;

std::string header_and_data(const std::string& body) { return "KPL/PCK\n\\begindata\n" + body; }

TEST(TextPck, ReadsGmAssignmentsOfDataBlocksOnly) {
  auto entries = read_text_pck(kFixtures / "gm_small.tpc");
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  GmEntries expected{{10, 1.32712440041279419e11},
                     {3, 4.03503235502259306e5},
                     {399, 3.98600435436e5},  // the later block replaces the first value
                     {301, 4.902800118e3},
                     {2000001, 62.6284}};
  EXPECT_EQ(*entries, expected);  // BODY499_GM sits in a text block; RADII is another keyword
}

TEST(TextPck, TableScalesToAuPerDay) {
  // Converts km^3/s^2 to au^3/day^2: the seconds in a day squared, over the kilometres in an
  // astronomical unit cubed, about 2.23e-15.
  EXPECT_DOUBLE_EQ(kGmScaleAuDay, 86400.0 * 86400.0 / (149597870.7 * 149597870.7 * 149597870.7));
  auto entries = parse_text_pck(header_and_data("BODY399_GM = ( 3.98600435436E+05 )\n"));
  ASSERT_TRUE(entries.has_value());
  GmTable table(*entries, kGmScaleAuDay);
  ASSERT_TRUE(table.get(399).has_value());
  // Exact equality holds only if the table multiplies the parsed value once by this very double.
  EXPECT_EQ(*table.get(399), 398600.435436 * 2.2297247205467538e-15);
  // The tolerance is about ten units in the last place of a value near 8.9e-10.
  EXPECT_NEAR(*table.get(399), 8.887692445123495e-10, 1e-24);
  // A body without an entry gives an empty result, not a zero GM.
  EXPECT_FALSE(table.get(10).has_value());
}

// An empty expected list stands for a refusal: the parse must then fail with the "holds no GM"
// error, not return an empty list.
struct Accepted {
  const char* name;
  std::string contents;
  GmEntries expected;
};

TEST(TextPck, AcceptsAndIgnoresLines) {
  // BODY may start inside a longer word, as in XBODY5_GM, but only its first occurrence on the
  // line is tried, so BODY_X hides the BODY399_GM after it. The marker \begindata is ten bytes
  // long, so \begindataXYZ still opens a data block and \begindat does not.
  const std::vector<Accepted> cases = {
      {"fortran exponent", header_and_data("BODY10_GM = ( 1.32712440041D+11 )\n"), {{10, 1.32712440041e11}}},
      {"lower-case exponent", header_and_data("BODY10_GM = ( 1.5d2 )\n"), {{10, 150.0}}},
      {"small body id", header_and_data("BODY2000001_GM = ( 62.6 )\n"), {{2000001, 62.6}}},
      {"text before BODY", header_and_data("XBODY5_GM=(7)\n"), {{5, 7.0}}},
      {"later assignment wins", header_and_data("BODY399_GM = ( 1 )\nBODY399_GM = ( 2 )\n"), {{399, 2.0}}},
      {"no parentheses", header_and_data("BODY399_GM = 3.986E+05\n"), {}},
      {"parentheses reversed", header_and_data("BODY399_GM = ) 3.986E+05 (\n"), {}},
      {"radii keyword", header_and_data("BODY399_RADII = ( 6378.1 6378.1 6356.8 )\n"), {}},
      {"GM continued by L", header_and_data("BODY399_GML = ( 1.0 )\n"), {}},
      {"GM continued by L after blanks", header_and_data("BODY399_GM L = ( 1.0 )\n"), {}},
      {"GM continued by underscore", header_and_data("BODY399_GM_SIGMA = ( 1.0 )\n"), {}},
      {"no digits", header_and_data("BODY_GM = ( 1.0 )\n"), {}},
      {"first BODY decides", header_and_data("BODY_X BODY399_GM = ( 1.0 )\n"), {}},
      {"text block", "KPL/PCK\nBODY399_GM = ( 1.0 )\n\\begindata\n\\begintext\nBODY3_GM = ( 2 )\n", {}},
      {"marker compared on ten bytes", "KPL/PCK\n\\begindataXYZ\nBODY3_GM = ( 2 )\n", {{3, 2.0}}},
      {"short marker ignored", "KPL/PCK\n\\begindat\nBODY3_GM = ( 2 )\n", {}},
      {"header line only", "KPL/PCK\n", {}},
      {"empty file", "", {}},
      {"header after blanks, CRLF endings",
       "\r\n   \r\n  KPL/PCK \r\n\\begindata\r\n  BODY399_GM = ( 4 )\r\n",
       {{399, 4.0}}},
      {"no final line feed", header_and_data("BODY3_GM = ( 2 )"), {{3, 2.0}}},
  };
  for (const auto& c : cases) {
    auto entries = parse_text_pck(c.contents);
    if (c.expected.empty()) {
      // Nothing to build a context on.
      ASSERT_FALSE(entries.has_value()) << c.name;
      EXPECT_EQ(entries.error().to_string(), "TPC holds no GM: no BODYnnn_GM assignment in a \\begindata block")
          << c.name;
      continue;
    }
    ASSERT_TRUE(entries.has_value()) << c.name << ": " << entries.error().to_string();
    EXPECT_EQ(*entries, c.expected) << c.name;
  }
}

TEST(TextPck, RejectsMalformedContentsWithItsMessages) {
  // The first line that is not blank must be the header, and blank lines still count towards the
  // reported number. The id 2147483648 is one more than a signed 32-bit integer holds. The echoed
  // line keeps its blanks but loses its CR. The value 1D-310 is above zero but below the smallest
  // normal double, about 2.2e-308, and is refused with the others.
  const std::vector<Rejected> cases = {
      {"KPL/FK\n\\begindata\n", "TPC invalid header: expected KPL/PCK, got KPL/FK"},
      {"\n  \n   KPL/FK   \nKPL/PCK\n", "TPC invalid header: expected KPL/PCK, got KPL/FK"},
      {"BODY399_GM = ( 1 )\n", "TPC invalid header: expected KPL/PCK, got BODY399_GM = ( 1 )"},
      {"KPL/PCK\n\n\\begindata\nBODY99999999999_GM = ( 1.0 )\n",
       "TPC parse error at line 4: cannot parse NAIF ID: 99999999999\n  line: BODY99999999999_GM = ( 1.0 )"},
      // The id is read before the parentheses are looked for.
      {header_and_data("BODY2147483648_GM = 1.0\n"),
       "TPC parse error at line 3: cannot parse NAIF ID: 2147483648\n  line: BODY2147483648_GM = 1.0"},
      {header_and_data("  BODY399_GM = ( 3.986E+05 4.0E+05 )  \n"),
       "TPC parse error at line 3: cannot parse GM value: 3.986E+05 4.0E+05\n  line:   BODY399_GM = ( 3.986E+05 4.0E+05 )  "},
      {header_and_data("BODY399_GM = ( 1.0D+x )\r\n"),
       "TPC parse error at line 3: cannot parse GM value: 1.0D+x\n  line: BODY399_GM = ( 1.0D+x )"},
      {header_and_data("BODY3_GM = ( 2 ) )\n"),  // first "(" to last ")"
       "TPC parse error at line 3: cannot parse GM value: 2 )\n  line: BODY3_GM = ( 2 ) )"},
      {header_and_data("BODY399_GM = ( )\n"), "TPC parse error at line 3: cannot parse GM value: \n  line: BODY399_GM = ( )"},
      // GMs the engine cannot divide by or take the root of, even when a later line would replace them.
      {header_and_data("BODY10_GM = ( -1.32712440041D+11 )\n"),
       "TPC parse error at line 3: BODY10_GM = -132712440041.0 is not a finite positive GM\n"
       "  line: BODY10_GM = ( -1.32712440041D+11 )"},
      {header_and_data("BODY3_GM = ( 2 )\nBODY399_GM = ( NaN )\nBODY399_GM = ( 4 )\n"),
       "TPC parse error at line 4: BODY399_GM = NaN is not a finite positive GM\n  line: BODY399_GM = ( NaN )"},
      {header_and_data("BODY301_GM = ( 0.0 )\n"),
       "TPC parse error at line 3: BODY301_GM = 0.0 is not a finite positive GM\n  line: BODY301_GM = ( 0.0 )"},
      {header_and_data("BODY301_GM = ( -0 )\n"),
       "TPC parse error at line 3: BODY301_GM = -0.0 is not a finite positive GM\n  line: BODY301_GM = ( -0 )"},
      {header_and_data("BODY5_GM = ( inf )\n"),
       "TPC parse error at line 3: BODY5_GM = inf is not a finite positive GM\n  line: BODY5_GM = ( inf )"},
      {header_and_data("BODY5_GM = ( 1D-310 )\n"),
       "TPC parse error at line 3: BODY5_GM = 1e-310 is not a finite positive GM\n  line: BODY5_GM = ( 1D-310 )"},
  };
  for (const auto& c : cases) {
    auto entries = parse_text_pck(c.contents);
    ASSERT_FALSE(entries.has_value()) << c.text;
    EXPECT_EQ(entries.error().to_string(), c.text);
  }
}

TEST(TextPck, InvalidUtf8IsAnIoError) {
  // The stray byte follows a complete assignment, so the GM could be read; the encoding alone
  // makes the parse fail.
  auto entries = parse_text_pck(header_and_data("BODY3_GM = ( 2 ) \xff\n"));
  ASSERT_FALSE(entries.has_value());
  auto* io = std::get_if<TpcError::Io>(&entries.error().kind);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error, std::errc::illegal_byte_sequence);
  EXPECT_TRUE(entries.error().to_string().starts_with("TPC I/O error: "));
}

TEST(TextPck, MissingFileIsAnIoError) {
  auto entries = read_text_pck(kFixtures / "no_such_file.tpc");
  ASSERT_FALSE(entries.has_value());
  auto* io = std::get_if<TpcError::Io>(&entries.error().kind);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(entries.error().to_string(), "TPC I/O error: No such file or directory");

  // A directory must also end as an Io error; its code and message are left open here.
  auto directory = read_text_pck(kFixtures);
  ASSERT_FALSE(directory.has_value());
  EXPECT_NE(std::get_if<TpcError::Io>(&directory.error().kind), nullptr);
}

// The buffered file reader must give the same lines as the in-memory one, also
// when lines and CRLF pairs straddle its 8 KiB buffer.
TEST(LineReaders, FileAndMemoryAgreeAcrossBufferBoundaries) {
  std::string contents;
  // Odd lengths end in CRLF and even ones in LF, so both endings are mixed in one file. The
  // 20000-byte line is longer than two whole buffers and has to be pieced together from several
  // reads.
  for (std::size_t len : {0, 1, 8190, 8191, 8192, 8193, 20000, 3, 16383}) {
    contents += std::string(len, 'x') + (len % 2 ? "\r\n" : "\n");
  }
  contents += "\r\rlast";
  // The process id keeps test processes running at the same time from sharing the file.
  auto path = std::filesystem::temp_directory_path() / ("korvanis_lines_" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(path, std::ios::binary) << contents;

  std::vector<std::string> from_file, from_memory;
  std::string line;
  auto file = FileLines::open(path, kTextPckSizeBound);
  ASSERT_TRUE(file.has_value());
  // An error from next ends the loop just as the end of input does, so the loop itself does not
  // report a failed read.
  while (auto more = file->next(line)) {
    if (!*more) break;
    from_file.push_back(line);
  }
  TextLines memory(contents);
  while (auto more = memory.next(line)) {
    if (!*more) break;
    from_memory.push_back(line);
  }
  // Removed before the assertions below, since a failing ASSERT would return and leave the file
  // behind.
  std::filesystem::remove(path);
  // Nine terminated lines and the unterminated last one. Without this count, two readers that both
  // stopped early would still agree.
  ASSERT_EQ(from_file.size(), 10u);
  EXPECT_EQ(from_file, from_memory);
  EXPECT_EQ(from_file[3], std::string(8191, 'x'));
  // A CR is dropped only as part of a CRLF pair; these two are content.
  EXPECT_EQ(from_file[9], "\r\rlast");
}

TEST(LineReaders, TrimsUnicodeWhiteSpace) {
  // The ends hold a no-break space, an em space, an ideographic space and a vertical tab, while
  // the blank between a and b stays.
  EXPECT_EQ(trim("\xC2\xA0 \t a b \xE2\x80\x83\xE3\x80\x80\v"), "a b");
  EXPECT_EQ(trim("\xC2\xA0"), "");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");  // é is not white space
  std::vector<std::string_view> fields;
  // The literal is split because a hex escape would otherwise take in the digit 2 that follows it.
  split_whitespace("gfc\xE2\x80\xA8" "2  0\t", [&](std::string_view f) { fields.push_back(f); });
  EXPECT_EQ(fields, (std::vector<std::string_view>{"gfc", "2", "0"}));
}

// Unicode's White_Space property (PropList.txt), every code point as a
// separator, a leading and a trailing character.
TEST(LineReaders, WhiteSpaceIsUnicodesWhiteSpaceProperty) {
  int mismatches = 0;
  korvanis::testing::for_each_code_point([&](char32_t c) {
    // Stops after ten failures, so that one broken range does not flood the log.
    if (mismatches >= 10) return;
    const std::string w = korvanis::testing::utf8(c);
    const bool space = korvanis::testing::unicode_white_space(c);
    std::vector<std::string_view> fields;
    // The fields are views into this string, so it has to outlive them.
    const std::string line = "p" + w + "q";
    split_whitespace(line, [&](std::string_view f) { fields.push_back(f); });
    // whitespace_at returns the byte length of the white space at an offset, or 0: for U+2003 it
    // gives 3. find_whitespace returns a byte offset, here 2, just after "ab".
    const bool right = whitespace_at("a" + w + "b", 1) == (space ? w.size() : 0) &&
                       trim(w + "x" + w) == (space ? "x" : w + "x" + w) &&
                       find_whitespace("ab" + w) == (space ? 2 : std::string_view::npos) &&
                       fields.size() == (space ? 2u : 1u);
    if (!right) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << (space ? " (white space)" : "");
      ++mismatches;
    }
  });
  // A sequence cut short at the end of the text is not white space.
  for (const char* cut : {"\xC2", "\xE2\x80", "\xE3\x80", "\xE1\x9A"}) EXPECT_EQ(whitespace_at(cut, 0), 0u);
}

}  // namespace
}  // namespace korvanis::kernels
