/*
 * Checks the star-catalogue debiasing from sky position to corrected position. A table text is
 * parsed into tiles of entries, debias_correction picks the entry by HEALPix tile and catalogue
 * code and returns offsets in arcseconds, and apply_debias subtracts them from a position in
 * radians. One list of reference cells serves both the pixel test and the table lookups. The file
 * tests at the end write tables into a directory of their own, because a table that was read once
 * stays cached for its directory.
 */
#include "observations/debias.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <unistd.h>

#include "data/debias_default.h"
#include "observations/healpix.h"

namespace korvanis::observations {
namespace {

namespace fs = std::filesystem;

// The included list fills this struct by position, so the member order must not change. Angles are
// in radians, and dec comes before ra here while debias_correction takes ra first. The pixel
// number holds for the given depth alone.
struct Cell {
  unsigned depth;
  double dec;
  double ra;
  std::int64_t pixel;
};

const Cell kCells[] = {
#include "healpix_cells.inc"
};

TEST(Healpix, NestedPixelsAgreeWithHealpy) {
  for (const Cell& c : kCells) {
    // The pixel function takes the colatitude, measured from the north pole, so the declination is
    // subtracted from pi/2.
    EXPECT_EQ(healpix_nested_pixel(c.depth, 1.5707963267948966 - c.dec, c.ra), c.pixel)
        << "depth " << c.depth << " dec " << c.dec << " ra " << c.ra;
  }
}

// A table at `nside` with six codes whose entry for tile t, column c holds
// (t, c, 1000 + t, -(c + 1)) so that a lookup names its tile.
std::string table_text(std::uint32_t nside, std::size_t tiles_missing = 0) {
  std::ostringstream s;
  s << "! EFCC2020 debiasing, synthetic\n! NSIDE= " << nside << "\n! A B C D U V\n";
  // A HEALPix grid has 12 * nside * nside tiles; the ull suffix makes the product 64 bits wide.
  const std::uint64_t tiles = 12ull * nside * nside - tiles_missing;
  for (std::uint64_t t = 0; t < tiles; ++t) {
    // Four numbers form one entry and six entries one line. Tile 3, column 4 is written as "3 4
    // 1003 -5".
    for (int c = 0; c < 6; ++c) s << ' ' << t << ' ' << c << ' ' << 1000 + t << ' ' << -(c + 1);
    s << '\n';
  }
  return s.str();
}

TEST(DebiasTable, LookupsUseTheHealpyCells) {
  // nside is two to the power of depth, so these tables have 12, 48 and 768 tiles.
  for (unsigned depth : {0u, 1u, 3u}) {
    auto table = parse_debias_table(table_text(1u << depth));
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    ASSERT_EQ(table->nside, 1u << depth);
    for (const Cell& c : kCells) {
      if (c.depth != depth) continue;
      // 51544.5 is the epoch 2000.0, where the proper motions add nothing; otherwise the 1000 + t
      // in the third place would shift the result. 'U' is the fifth code, column 4, which is why
      // dec_arcsec must be 4.
      auto corr = debias_correction(*table, c.ra, c.dec, 51544.5, 'U');
      ASSERT_TRUE(corr.has_value());
      EXPECT_EQ(corr->ra_arcsec, static_cast<double>(c.pixel)) << c.dec << " " << c.ra;
      EXPECT_EQ(corr->dec_arcsec, 4.0);
    }
  }
}

TEST(DebiasTable, LookupsAtNside64) {
  DebiasTable table;
  table.nside = 64;
  table.catalog_codes = {'A', 'B', 'C', 'D', 'U', 'V'};
  // The order of the loops is the storage order: the entry of tile t and column c lies at t * 6 +
  // c. Tile numbers reach 49151, which a float holds exactly, so the lookup can be compared
  // without tolerance. With both proper motions zero the date has no effect.
  for (std::uint32_t t = 0; t < 12 * 64 * 64; ++t) {
    for (int c = 0; c < 6; ++c) table.entries.push_back(DebiasEntry{static_cast<float>(t), 0.5f, 0.0f, 0.0f});
  }
  for (const Cell& c : kCells) {
    if (c.depth != 6) continue;
    auto corr = debias_correction(table, c.ra, c.dec, 60000.0, 'V');
    ASSERT_TRUE(corr.has_value());
    EXPECT_EQ(corr->ra_arcsec, static_cast<double>(c.pixel)) << c.dec << " " << c.ra;
  }
}

TEST(DebiasTable, CorrectionAndItsApplication) {
  DebiasTable table;
  table.nside = 1;
  table.catalog_codes = {'A', 'B', 'C', 'D', 'E', 'F'};
  table.entries.assign(12 * 6, DebiasEntry{0.5f, -0.25f, 10.0f, -20.0f});
  // Ten Julian years after 2000.0: proper motions add 0.1 and -0.2 arcsec.
  const double mjd = 51544.5 + 3652.5;
  // The motions are in thousandths of an arcsecond per year: 10 * 10 years gives 0.1 and -20 * 10
  // gives -0.2. The results are 0.5 + 0.1 = 0.6 and -0.25 - 0.2 = -0.45.
  auto c = debias_correction(table, 1.0, 0.5, mjd, 'C');
  ASSERT_TRUE(c.has_value());
  EXPECT_NEAR(c->ra_arcsec, 0.6, 1e-15);
  EXPECT_NEAR(c->dec_arcsec, -0.45, 1e-15);
  EXPECT_FALSE(debias_correction(table, 1.0, 0.5, mjd, 'Z').has_value());
  EXPECT_FALSE(debias_correction(table, std::nan(""), 0.5, mjd, 'C').has_value());
  // Eighteen entries leave tiles 0 to 2. The point near the south pole falls in tile 8, whose
  // entries would start at index 48, so the lookup has to check the index before it reads.
  table.entries.resize(6 * 3);  // tiles beyond the entries give nothing
  EXPECT_FALSE(debias_correction(table, 0.0, -1.5, mjd, 'A').has_value());

  const double arc = 4.84813681109536e-6;
  const DebiasedPosition p = apply_debias(1.0, 0.5, DebiasCorrection{0.6, -0.45});
  // The correction is subtracted, so the negative one raises the declination. The RA part is
  // divided by cos(dec), since the offset is measured along the sky and a step in RA shrinks
  // towards the poles.
  EXPECT_DOUBLE_EQ(p.ra, 1.0 - 0.6 * arc / std::cos(0.5));
  EXPECT_DOUBLE_EQ(p.dec, 0.5 + 0.45 * arc);
  // 1.5707 lies past the limit of about 1.57062, where dividing by the tiny cosine would blow up
  // the RA shift.
  const DebiasedPosition pole = apply_debias(1.0, 1.5707, DebiasCorrection{0.6, -0.45});
  EXPECT_EQ(pole.ra, 1.0);
  // The limit is 0.01 degree short of either pole: RA is left alone at it and
  // corrected one step inside it.
  EXPECT_NEAR(kDebiasPoleLimit, std::numbers::pi / 2 - 0.01 * std::numbers::pi / 180, 1e-15);
  for (const double sign : {1.0, -1.0}) {
    EXPECT_EQ(apply_debias(1.0, sign * kDebiasPoleLimit, DebiasCorrection{0.6, -0.45}).ra, 1.0);
    // nextafter towards 0 gives the neighbouring double with smaller magnitude; the sign then
    // mirrors it to the southern side.
    const double inside = sign * std::nextafter(kDebiasPoleLimit, 0.0);
    EXPECT_EQ(apply_debias(1.0, inside, DebiasCorrection{0.6, -0.45}).ra, 1.0 - 0.6 * arc / std::cos(inside));
  }
}

TEST(DebiasTable, Grammar) {
  const std::string row24 = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24\n";
  std::string rows;
  for (int t = 0; t < 12; ++t) rows += row24;
  // No blank after '=', NUL lines, comments between rows, a later NSIDE line.
  const std::string text = "\n!NSIDE=4 is a comment\n! L Q U V W X\n! NSIDE=1\n! A B C D E F\n! G H I J K L\n" +
                           rows.substr(0, 5 * row24.size()) + std::string(1, '\0') + "\n! c\n" +
                           rows.substr(5 * row24.size()) + "! NSIDE=1\n";
  // The NUL is added through std::string(1, '\0') because a C string literal would end at it.
  auto table = parse_debias_table(text);
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  // The code line counts once an NSIDE line has been accepted, and the first one wins: "L Q U V W
  // X" comes too early and "G H I J K L" too late. "!NSIDE=4" has no blank after the mark and is a
  // mere comment, otherwise 192 tiles would be expected instead of 12.
  EXPECT_EQ(table->catalog_codes, (std::vector<char>{'A', 'B', 'C', 'D', 'E', 'F'}));
  ASSERT_EQ(table->entries.size(), 72u);
  EXPECT_EQ(table->entries[1], (DebiasEntry{5, 6, 7, 8}));
}

// A leading plus sign is part of a number; a second sign is not.
TEST(DebiasTable, SignedNumbers) {
  const std::string row24 = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24\n";
  std::string text = "! NSIDE=1\n! A B C D E F\n+1 -2 +0.5 +3e-1 +5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 +24\n";
  for (int t = 1; t < 12; ++t) text += row24;
  auto table = parse_debias_table(text);
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  // The signs stand at the first, middle and last values of the row, so entries 0, 1 and 5 are the
  // ones that show a sign lost or a value shifted.
  EXPECT_EQ(table->entries[0], (DebiasEntry{1.0f, -2.0f, 0.5f, 0.3f}));
  EXPECT_EQ(table->entries[1], (DebiasEntry{5, 6, 7, 8}));
  EXPECT_EQ(table->entries[5], (DebiasEntry{21, 22, 23, 24}));
}

TEST(DebiasTable, Refusals) {
  const std::string row24 = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24\n";
  const std::string head = "! NSIDE=1\n! A B C D E F\n";
  std::string rows11;
  for (int t = 0; t < 11; ++t) rows11 += row24;
  // NSIDE must be a power of two within a limit: 48 fails the first condition and 1073741824,
  // which is 2 to the 30th, the second. Bad numbers are reported before the number of values in
  // the line, so "1 2 nan 4" complains about nan and not about four values. 1e39 is refused
  // because it exceeds the range of a float.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"! A B C D E F\n" + row24, "invalid debiasing table: data line before catalog codes header"},
      {"!NSIDE=1\n! A B C D E F\n", "invalid debiasing table: missing NSIDE header"},
      {"! NSIDE=sixty-four\n", "invalid debiasing table: invalid NSIDE"},
      {"! NSIDE=0\n", "invalid debiasing table: invalid NSIDE"},
      {"! NSIDE=48\n", "invalid debiasing table: invalid NSIDE"},
      {"! NSIDE=1073741824\n", "invalid debiasing table: invalid NSIDE"},
      {"! NSIDE=-1\n", "invalid debiasing table: invalid NSIDE"},
      {"! NSIDE=1\n" + row24, "invalid debiasing table: data line before catalog codes header"},
      {"! NSIDE=1\n! A B C D E\n" + row24, "invalid debiasing table: data line before catalog codes header"},
      {"! NSIDE=1\n! A B C D E FF\n" + row24, "invalid debiasing table: data line before catalog codes header"},
      {head, "invalid debiasing table: no data tiles found"},
      {"! NSIDE=1\n! comment only\n", "invalid debiasing table: no data tiles found"},
      {head + "1 2 3x 4\n", "invalid debiasing table: bad float: 3x"},
      {head + "1 2 nan 4\n", "invalid debiasing table: bad float: nan"},
      {head + "1 2 +-3 4\n", "invalid debiasing table: bad float: +-3"},
      {head + "1 2 ++3 4\n", "invalid debiasing table: bad float: ++3"},
      {head + "1 2 + 4\n", "invalid debiasing table: bad float: +"},
      {head + "1 2 1e39 4\n", "invalid debiasing table: bad float: 1e39"},
      {head + rows11 + "1 2 3\n" + row24, "invalid debiasing table: line 14: expected 24 values, got 3"},
      {head + rows11, "invalid debiasing table: expected 12 tiles for NSIDE 1, got 11"},
      {head + rows11 + row24 + row24, "invalid debiasing table: expected 12 tiles for NSIDE 1, got 13"},
      {"! NSIDE=2\n! A B C D E F\n" + rows11 + row24, "invalid debiasing table: expected 48 tiles for NSIDE 2, got 12"},
      {head + "\xff\n", "debiasing I/O error: line 3: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto table = parse_debias_table(c.text);
    ASSERT_FALSE(table.has_value()) << c.message;
    EXPECT_EQ(table.error().to_string(), c.message);
  }
}

// Gives a test an empty directory whose path contains the process id and the test name, so
// parallel runs do not meet in the same files.
class DebiasFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // One directory per test: tables read well stay cached by directory.
    dir_ = fs::temp_directory_path() / ("korvanis_debias_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(DebiasFiles, ReadFromFilesAndCachedOnlyWhenRead) {
  auto missing = load_debias_table(dir_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DebiasError::Kind::Io);
  // The message has to name the file that was looked for.
  EXPECT_NE(missing.error().to_string().find("bias.dat"), std::string::npos);

  // A failure is not remembered: the file that appears next is read.
  std::ofstream(dir_ / "bias.dat", std::ios::binary) << table_text(2);
  auto read = load_debias_table(dir_);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ((*read)->nside, 2u);
  EXPECT_EQ((*read)->entries.size(), 48u * 6);
  // Once read, the table is shared.
  std::ofstream(dir_ / "bias.dat", std::ios::binary) << "garbage";
  // The file now holds garbage, so a second reading would fail; success together with the same
  // address shows that the cached table was returned.
  auto again = load_debias_table(dir_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), read->get());

  // The file reader streams in blocks: a table larger than one block with
  // CRLF line ends and no final line feed reads like its text.
  std::string big = table_text(16);
  std::string crlf;
  // Puts a CR before each line feed. The two pop_back calls then take off the last LF and its CR,
  // in that order.
  for (char ch : big) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  crlf.pop_back();
  crlf.pop_back();
  std::ofstream(dir_ / "bias_hires.dat", std::ios::binary) << crlf;
  // The 3072 rows make more than 250,000 bytes, so values and CR LF pairs can fall across a block
  // border. Comparing all entries with the parsed text shows a value cut in two there.
  auto hires = read_debias_table(dir_, "bias_hires.dat");
  ASSERT_TRUE(hires.has_value()) << hires.error().to_string();
  auto from_text = parse_debias_table(big);
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(hires->entries, from_text->entries);

  // The directory itself is passed as the file name. This must be an I/O error and not an empty
  // table.
  auto directory = read_debias_table(dir_.parent_path(), dir_.filename().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, DebiasError::Kind::Io);
}

TEST_F(DebiasFiles, DefaultDirectory) {
  std::ofstream(dir_ / "bias.dat", std::ios::binary) << table_text(1);
  ::setenv("KORVANIS_DATA_DIR", dir_.c_str(), 1);
  // The variable is set before the call because the default directory is taken from it.
  auto table = data::load_default_debias_table();
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  ASSERT_NE(table->get(), nullptr);
  EXPECT_EQ((*table)->nside, 1u);
  ::setenv("KORVANIS_DATA_DIR", (dir_ / "none").c_str(), 1);
  // The variable now points to a directory that does not exist. An error here shows that it is
  // looked up again and that the table cached for the first directory is not handed out for
  // another. The variable belongs to the whole process, so it is removed at the end for the tests
  // that follow.
  auto none = data::load_default_debias_table();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, DebiasError::Kind::Io);
  ::unsetenv("KORVANIS_DATA_DIR");
}

}  // namespace
}  // namespace korvanis::observations
