/*
 * Feeds gravity model text and files to the ICGEM and SHADR readers and compares the resulting
 * fields, or the exact error texts, with what is expected. Accepted and rejected inputs stand in
 * tables whose rows hold a whole input, often a shared header plus a few coefficient lines, so the
 * line numbers in the messages follow from the header's length. The last tests construct fields
 * directly and check the built-in Earth model, the tables a field derives from its coefficients,
 * and the faults thrown for bad arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "kernels/gravity.h"
#include "reader_fixtures.h"
#include "text/fault.h"

namespace korvanis::kernels {
namespace {

using testing::kFixtures;
using testing::Rejected;
// Gives the slot of a degree and order in the triangular arrays. It needs no maximum degree, so
// one numbering serves tables of different sizes. An array up to degree n has (n + 1)(n + 2) / 2
// slots: 6 for degree 2 and 15 for degree 4.
constexpr auto idx = GravityField::index;

const std::string kIcgemHead =
    "begin_of_head\n"
    "modelname test\n"
    "radius 6378136.3\n"
    "earth_gravity_constant 3.986004415E+14\n"
    "max_degree 2\n"
    "end_of_head\n";

TEST(IcgemReader, ReadsHeaderAndCoefficientsUpToTheDegree) {
  auto field = GravityField::from_icgem_file(kFixtures / "egm_small.gfc");
  ASSERT_TRUE(field.has_value()) << field.error().to_string();
  EXPECT_EQ(field->name, "EGM-excerpt");
  // ICGEM files are in metres and m^3/s^2, while the field holds km and km^3/s^2. A radius of
  // 6378136.3 becomes 6378.1363, and a GM of 3.986004415E+14 becomes 398600.4415.
  EXPECT_DOUBLE_EQ(field->radius, 6378.1363);
  EXPECT_DOUBLE_EQ(field->gm, 398600.4415);
  // max_degree 2: the first degree-3 line ends the reading.
  EXPECT_EQ(field->max_degree, 2u);
  // The order comes from the coefficients stored, not from the header, and it limits the
  // unnormalised set checked at the end.
  EXPECT_EQ(field->max_order, 1u);
  ASSERT_EQ(field->cnm.size(), 6u);
  EXPECT_EQ(field->cnm[0], 1.0);
  EXPECT_EQ(field->cnm[idx(2, 0)], -0.484165143790815e-03);
  EXPECT_EQ(field->snm[idx(2, 0)], 0.0);
  EXPECT_EQ(field->cnm[idx(2, 1)], -0.206615509074176e-09);
  EXPECT_EQ(field->snm[idx(2, 1)], 0.138441389137979e-08);
  EXPECT_EQ(field->cnm[idx(2, 2)], 0.0);
  // Order 1 is the largest stored: (2, 2) stays out of the unnormalised set.
  EXPECT_DOUBLE_EQ(field->cnm_unnormalized[idx(2, 1)], -0.206615509074176e-09 * std::sqrt(5.0 / 3.0));
}

// One accepted input. `degree` and `order` are the maxima the field must report, and `cnm` lists
// just the slots worth checking.
struct IcgemCase {
  const char* name;
  std::string contents;
  std::size_t degree, order;
  std::vector<std::pair<std::size_t, double>> cnm;  // (slot, value)
};

TEST(IcgemReader, HeaderAndDataRules) {
  // Dropped lines must not raise the order: after "gfc 1 2" is ignored, the maximum comes from
  // "gfc 2 1". The order 18446744073709551615 is the largest 64-bit value; it parses, so it has to
  // be dropped before it can serve as an index. C00 is 1 unless the file sets it. A degree of 2190
  // is cut to 10, which makes the degree-11 line end the reading before its unreadable values
  // matter.
  const std::vector<IcgemCase> cases = {
      {"stop at degree beyond max_degree before reading its values", kIcgemHead + "gfc 2 2 1 2 0 0\ngfc 3 0 bad bad 0 0\n",
       2, 2, {{idx(2, 2), 1.0}}},
      {"only gfc lines count", kIcgemHead + "gfct 2 0 5 5 0 0\ncomment 2 0 5 5\ngfc 2 0 7 0 0 0\n", 2, 0,
       {{idx(2, 0), 7.0}}},
      {"later line of a slot wins", kIcgemHead + "gfc 2 0 7 0 0 0\ngfc 2 0 8 0 0 0\n", 2, 0, {{idx(2, 0), 8.0}}},
      {"order above degree is dropped", kIcgemHead + "gfc 1 2 9 9 0 0\ngfc 2 1 3 0 0 0\n", 2, 1,
       {{idx(2, 0), 0.0}, {idx(2, 1), 3.0}}},
      {"order far outside the arrays is dropped", kIcgemHead + "gfc 1 18446744073709551615 9 9 0 0\n", 2, 0,
       {{0, 1.0}}},
      {"C00 set by the file", kIcgemHead + "gfc 0 0 0.5 0 0 0\n", 2, 0, {{0, 0.5}}},
      {"degree capped at 10",
       "radius 1\ngravity_constant 1e9\nmax_degree +2190\nend_of_head\ngfc 10 10 4 0 0 0\ngfc 11 0 x x 0\n", 10, 10,
       {{idx(10, 10), 4.0}}},
      {"no norm, no name, no begin_of_head, lower-case d", "radius 1\ngravity_constant 1\nmax_degree 2\nend_of_head\n"
       "gfc 2 0 1.5d-3 0 0 0\n", 2, 0, {{idx(2, 0), 1.5e-3}}},
  };
  for (const auto& c : cases) {
    auto field = GravityField::from_icgem_text(c.contents);
    ASSERT_TRUE(field.has_value()) << c.name << ": " << field.error().to_string();
    EXPECT_EQ(field->max_degree, c.degree) << c.name;
    EXPECT_EQ(field->max_order, c.order) << c.name;
    for (auto [slot, value] : c.cnm) EXPECT_EQ(field->cnm[slot], value) << c.name << " slot " << slot;
  }
  // A header without modelname gives the name "unknown", and a max_degree of 0 is accepted.
  auto unnamed = GravityField::from_icgem_text("radius 1\ngravity_constant 1\nmax_degree 0\nend_of_head\n");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(unnamed->name, "unknown");
}

TEST(IcgemReader, RejectsMalformedFilesWithTheirMessages) {
  // Messages quote the trimmed line, and line numbers count blank lines too: after the six header
  // lines and an empty one, the bad line is number 8. Header values are parsed as they are met, so
  // a bad value is reported even when end_of_head or other fields are absent. A D exponent is
  // refused in the radius although data lines accept it. 18446744073709551616 is one more than 64
  // bits can hold.
  const std::vector<Rejected> cases = {
      {"begin_of_head\nradius 1\n", "Invalid header: end_of_head marker not found"},
      {"", "Invalid header: end_of_head marker not found"},
      {"\nradius 6378x\n", "Parse error at line 2: cannot parse radius\n  radius 6378x"},
      {"radius 6.4D+06\nend_of_head\n", "Parse error at line 1: cannot parse radius\n  radius 6.4D+06"},
      {"  gravity_constant   abc  \nend_of_head\n", "Parse error at line 1: cannot parse gravity constant\n  gravity_constant   abc"},
      {"max_degree -1\nend_of_head\n", "Parse error at line 1: cannot parse max_degree\n  max_degree -1"},
      {"max_degree 2.0\nend_of_head\n", "Parse error at line 1: cannot parse max_degree\n  max_degree 2.0"},
      {"max_degree 18446744073709551616\nend_of_head\n",
       "Parse error at line 1: cannot parse max_degree\n  max_degree 18446744073709551616"},
      {"gravity_constant 1\nmax_degree 2\nend_of_head\n", "Missing required header field: radius"},
      {"radius 1\nmax_degree 2\nend_of_head\n", "Missing required header field: gravity_constant"},
      {"radius 1\ngravity_constant 1\nend_of_head\n", "Missing required header field: max_degree"},
      {"radius 1\ngravity_constant 1\nmax_degree 2\nnorm unnormalized\nend_of_head\n",
       "Unsupported normalization: unnormalized (only \"fully_normalized\" is supported)"},
      {kIcgemHead + "gfc 2 0 1.0\n", "Parse error at line 7: gfc line requires at least 5 fields\n  gfc 2 0 1.0"},
      {kIcgemHead + "\n gfc x 0 1 0 0 0 \n", "Parse error at line 8: cannot parse degree\n  gfc x 0 1 0 0 0"},
      {kIcgemHead + "gfc 2 -1 1 0 0 0\n", "Parse error at line 7: cannot parse order\n  gfc 2 -1 1 0 0 0"},
      // The order is read even on the line that would stop the reading.
      {kIcgemHead + "gfc 3 x 1 0 0 0\n", "Parse error at line 7: cannot parse order\n  gfc 3 x 1 0 0 0"},
      {kIcgemHead + "gfc 2 0 1.0Dq 0 0 0\n", "Parse error at line 7: cannot parse C coefficient: 1.0Dq\n  gfc 2 0 1.0Dq 0 0 0"},
      {kIcgemHead + "gfc 2 0 1 0,0 0 0\n", "Parse error at line 7: cannot parse S coefficient: 0,0\n  gfc 2 0 1 0,0 0 0"},
  };
  for (const auto& c : cases) {
    auto field = GravityField::from_icgem_text(c.contents);
    ASSERT_FALSE(field.has_value()) << c.text;
    EXPECT_EQ(field.error().to_string(), c.text);
  }
}

const std::string kShadrHead =
    "3396.0, 42828.3719, 0.0, 120, 120, 1, 0.0, 0.0\n";

TEST(ShadrReader, ReadsHeaderAndCoefficients) {
  auto field = GravityField::from_pds_sha_file(kFixtures / "mars_small_sha.tab");
  ASSERT_TRUE(field.has_value()) << field.error().to_string();
  // The format supplies no name here, so the field is named after the file without its extension.
  EXPECT_EQ(field->name, "mars_small_sha");
  EXPECT_EQ(field->radius, 3396.0);
  EXPECT_EQ(field->gm, 4.2828371901284001e4);
  EXPECT_EQ(field->max_degree, 10u);  // 120 capped
  EXPECT_EQ(field->max_order, 2u);   // largest stored order
  EXPECT_EQ(field->cnm[idx(2, 0)], -8.7450547081305103e-04);
  EXPECT_EQ(field->snm[idx(2, 2)], 4.8939339089962300e-05);
  EXPECT_EQ(field->cnm[idx(3, 0)], -1.1888648e-05);
  EXPECT_EQ(field->snm[idx(3, 1)], 2.5081e-05);
  EXPECT_EQ(field->cnm[idx(4, 0)], 0.0);
}

TEST(ShadrReader, HeaderSearchAndDataRules) {
  struct Case {
    const char* name;
    std::string contents;
    double radius;
    std::size_t degree, order;
    std::vector<std::pair<std::size_t, double>> cnm;
  };
  // The header is the first line with eight comma-separated fields counted from a number. Text
  // before that number is passed over, so "R=.5e3" gives 500, and "4.d1a" is not mistaken for the
  // radius. In "name, 1, 2, ... 7" just seven fields follow the label, so the search goes on. D
  // exponents are accepted in the header, unlike in ICGEM. A line beyond the cap ends the reading
  // before its order is parsed, again unlike ICGEM, where a bad order on that line is an error.
  const std::vector<Case> cases = {
      {"label before the numbers", "PDS label text\nHEADER: 3396.0, 1.0, 0.0, 4, 4, 1, 0.0, 0.0\n2, 2, 5, 0\n", 3396.0,
       4, 2, {{idx(2, 2), 5.0}}},
      {"point started number", "R=.5e3, 1.0, 0.0, 3, 3, 1, 0, 0\n", 500.0, 3, 0, {}},
      {"signed point number", "x -.5, 1.0, 0.0, 3, 3, 1, 0, 0\n", -0.5, 3, 0, {}},
      {"a label with a digit, a point and an exponent letter", "release 4.d1a, 3396.0, 1.0, 0.0, 3, 3, 1, 0, 0\n", 3396.0, 3,
       0, {}},
      {"fortran exponents", "3.4D+03, 4.2D+04, 0, +3, +2, +1, 0, 0\n2, 0, 1.5D-3, 0.0D0\n", 3400.0, 3, 0,
       {{idx(2, 0), 1.5e-3}}},
      {"short lines before the header are passed over", "1.0, 2.0\nname, 1, 2, 3, 4, 5, 6, 7\n" + kShadrHead,
       3396.0, 10, 0, {}},
      {"order above the header's is skipped", "3396.0, 1, 0, 3, 1, 1, 0, 0\n2, 2, 9, 9\n2, 1, 3, 0\n", 3396.0, 3, 1,
       {{idx(2, 2), 0.0}, {idx(2, 1), 3.0}}},
      {"degree beyond the cap stops, fields unread", "3396.0, 1, 0, 2, 2, 1, 0, 0\n2, 0, 1, 0\n3, x, y, z\n", 3396.0, 2,
       0, {{idx(2, 0), 1.0}}},
      {"order above degree is dropped", "3396.0, 1, 0, 3, 3, 1, 0, 0\n1, 2, 9, 9\n", 3396.0, 3, 0, {{idx(2, 0), 0.0}}},
  };
  for (const auto& c : cases) {
    auto field = GravityField::from_pds_sha_text(c.contents, "test");
    // Text input has no file name, so the caller passes the field's name, here "test".
    ASSERT_TRUE(field.has_value()) << c.name << ": " << field.error().to_string();
    EXPECT_EQ(field->radius, c.radius) << c.name;
    EXPECT_EQ(field->max_degree, c.degree) << c.name;
    EXPECT_EQ(field->max_order, c.order) << c.name;
    for (auto [slot, value] : c.cnm) EXPECT_EQ(field->cnm[slot], value) << c.name << " slot " << slot;
  }
}

TEST(ShadrReader, RejectsMalformedFilesWithTheirMessages) {
  // A line is taken as the header from its leading number and field count, and its fields are
  // parsed afterwards; that is why "abc" is reported as a bad GM and not as a missing header. The
  // normalisation must be an integer, so 1.0 fails to parse, while 0 and -2 parse and are then
  // refused. D is turned into E before a coefficient is parsed: the message names 1.0Ex but still
  // quotes the line with 1.0Dx.
  const std::vector<Rejected> cases = {
      {"", "Invalid header: SHADR header not found"},
      {"1, 2, 3\nx, 1, 2, 3, 4, 5, 6, 7\n", "Invalid header: SHADR header not found"},
      {"3396.0, abc, 0.0, 120, 120, 1, 0.0, 0.0\n", "Invalid header: cannot parse GM: abc"},
      {"3396.0, 1.0, 0.0, 12.5, 120, 1, 0.0, 0.0\n", "Invalid header: cannot parse degree: 12.5"},
      {"3396.0, 1.0, 0.0, 120, -1, 1, 0.0, 0.0\n", "Invalid header: cannot parse order: -1"},
      {"3396.0, 1.0, 0.0, 120, 120, 1.0, 0.0, 0.0\n", "Invalid header: cannot parse normalization: 1.0"},
      {"3396.0, 1.0, 0.0, 120, 120, 0, 0.0, 0.0\n",
       "Unsupported normalization state: 0 (only 1 = fully normalized is supported)"},
      {"3396.0, 1.0, 0.0, 120, 120, -2, 0.0, 0.0\n",
       "Unsupported normalization state: -2 (only 1 = fully normalized is supported)"},
      {kShadrHead + "2, 1\n",
       "Parse error at line 2: coefficient line requires at least 4 comma-separated fields, got 2\n  2, 1"},
      {kShadrHead + "\n  -2, 0, 1, 0  \n", "Parse error at line 3: cannot parse degree\n  -2, 0, 1, 0"},
      {kShadrHead + "2, x, 1, 0\n", "Parse error at line 2: cannot parse order\n  2, x, 1, 0"},
      {kShadrHead + "2, 0, 1.0Dx, 0\n", "Parse error at line 2: cannot parse C coefficient: 1.0Ex\n  2, 0, 1.0Dx, 0"},
      {kShadrHead + "2, 0, 1, zero\n", "Parse error at line 2: cannot parse S coefficient: zero\n  2, 0, 1, zero"},
  };
  for (const auto& c : cases) {
    auto field = GravityField::from_pds_sha_text(c.contents, "test");
    ASSERT_FALSE(field.has_value()) << c.text;
    EXPECT_EQ(field.error().to_string(), c.text);
  }
}

TEST(GravityFiles, IoFailuresAndFileNames) {
  auto icgem = GravityField::from_icgem_file(kFixtures / "missing.gfc");
  ASSERT_FALSE(icgem.has_value());
  EXPECT_EQ(icgem.error().to_string(), "I/O error: No such file or directory");
  auto sha = GravityField::from_pds_sha_file(kFixtures / "missing.tab");
  ASSERT_FALSE(sha.has_value());
  EXPECT_EQ(sha.error().to_string(), "I/O error: No such file or directory");

  // The process id in the directory name keeps test processes running at the same time out of each
  // other's files.
  auto dir = std::filesystem::temp_directory_path() / ("korvanis_gravity_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Three names for the same contents. Only the last extension is removed, so "jgmro.sha.tab"
  // gives "jgmro.sha". The bytes ff fe are not valid UTF-8 and give "unknown". A name without an
  // extension is used whole.
  for (const char* file : {"jgmro.sha.tab", "\xff\xfe.tab", "noext"}) {
    std::ofstream(dir / file) << kShadrHead;
  }
  // Returns the error text when the load fails, so a failed comparison shows the cause.
  auto named = [&](const char* file) {
    auto field = GravityField::from_pds_sha_file(dir / file);
    return field ? field->name : field.error().to_string();
  };
  EXPECT_EQ(named("jgmro.sha.tab"), "jgmro.sha");
  EXPECT_EQ(named("\xff\xfe.tab"), "unknown");
  EXPECT_EQ(named("noext"), "noext");
  // Reading stops at the first line beyond the degree cap: a malformed tail
  // (here not even text) is never looked at.
  std::string tail(100000, '\xff');
  // The degree-3 line stands directly before the tail and is the last one that may be read. A
  // reader that fetched one more line would meet 100000 bytes that are not UTF-8.
  std::ofstream(dir / "large.gfc", std::ios::binary) << kIcgemHead << "gfc 2 0 1 0 0 0\ngfc 3 0 1 0 0 0\n" << tail;
  std::ofstream(dir / "large.tab", std::ios::binary) << "1.0, 1.0, 0, 2, 2, 1, 0, 0\n2, 0, 1, 0\n3, 0, 1, 0\n" << tail;
  auto large_icgem = GravityField::from_icgem_file(dir / "large.gfc");
  ASSERT_TRUE(large_icgem.has_value()) << large_icgem.error().to_string();
  EXPECT_EQ(large_icgem->cnm[idx(2, 0)], 1.0);
  auto large_sha = GravityField::from_pds_sha_file(dir / "large.tab");
  ASSERT_TRUE(large_sha.has_value()) << large_sha.error().to_string();
  EXPECT_EQ(large_sha->cnm[idx(2, 0)], 1.0);

  // The byte c3 opens a two-byte UTF-8 sequence that the newline breaks off. The numbers on the
  // line are good, so the failure comes from the text check and is reported as an I/O error.
  auto invalid = GravityField::from_icgem_text(kIcgemHead + "gfc 2 0 1 0 0 0 \xc3\n");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().to_string().starts_with("I/O error: "));
  std::filesystem::remove_all(dir);
}

TEST(GravityField, BuiltinEarthZonals) {
  GravityField earth = GravityField::builtin_earth();
  EXPECT_EQ(earth.name, "Earth zonals (J2-J4, JGM-3 / built-in)");
  EXPECT_EQ(earth.max_degree, 4u);
  EXPECT_EQ(earth.max_order, 0u);
  EXPECT_EQ(earth.radius, 6378.137);
  EXPECT_EQ(earth.gm, 398600.4415);
  ASSERT_EQ(earth.cnm.size(), 15u);
  EXPECT_EQ(earth.cnm[0], 1.0);
  // A normalised zonal is -J_n / sqrt(2n + 1). The divisors are sqrt(5), sqrt(7) and sqrt(9) = 3,
  // and the degree 3 and 4 values are positive because J3 and J4 are negative.
  EXPECT_EQ(earth.cnm[idx(2, 0)], -0.0010826358 / std::sqrt(5.0));
  EXPECT_EQ(earth.cnm[idx(3, 0)], 2.532e-06 / std::sqrt(7.0));
  EXPECT_EQ(earth.cnm[idx(4, 0)], 1.6199e-06 / 3.0);
  for (double s : earth.snm) EXPECT_EQ(s, 0.0);
  // Unnormalised zonals are -J_n again.
  EXPECT_DOUBLE_EQ(earth.cnm_unnormalized[idx(2, 0)], -0.0010826358);
  EXPECT_DOUBLE_EQ(earth.cnm_unnormalized[idx(3, 0)], 2.532e-06);
  EXPECT_DOUBLE_EQ(earth.cnm_unnormalized[idx(4, 0)], 1.6199e-06);
}

TEST(GravityField, DerivedTables) {
  // With every input coefficient at 1, the unnormalised arrays show the conversion factors
  // themselves.
  std::vector<double> ones(GravityField::triangle(10), 1.0);
  GravityField field("ones", 10, 2, ones, ones, 1.0, 1.0);
  // The recursion tables reach one degree past the field, to 11 for a field of degree 10, and the
  // sectoral table has one entry for each order from 0 to 11.
  ASSERT_EQ(field.legendre_a.size(), GravityField::triangle(11));
  ASSERT_EQ(field.legendre_b.size(), GravityField::triangle(11));
  ASSERT_EQ(field.sectoral.size(), 12u);
  EXPECT_EQ(field.sectoral[0], 0.0);
  // The entry for order m is sqrt((2m + 1) / (2m)): sqrt(3 / 2) for m = 1 and sqrt(23 / 22) for m
  // = 11.
  EXPECT_EQ(field.sectoral[1], 1.224744871391589);
  EXPECT_DOUBLE_EQ(field.sectoral[11], std::sqrt(23.0 / 22.0));
  // a(n, m) is sqrt((2n + 1)(2n - 1) / ((n - m)(n + m))), here sqrt(5 * 3 / 4). b(n, m) is
  // sqrt((2n + 1)(n + m - 1)(n - m - 1) / ((2n - 3)(n - m)(n + m))), here sqrt(5 / 4).
  EXPECT_DOUBLE_EQ(field.legendre_a[idx(2, 0)], std::sqrt(15.0 / 4.0));
  EXPECT_DOUBLE_EQ(field.legendre_b[idx(2, 0)], std::sqrt(5.0 / 4.0));
  // b vanishes at n = m + 1 through its factor n - m - 1. The zeros below are slots the recursion
  // does not read: the diagonal belongs to the sectoral table, and degree 1 is given as a start
  // value.
  EXPECT_EQ(field.legendre_b[idx(2, 1)], 0.0);
  EXPECT_EQ(field.legendre_a[idx(2, 2)], 0.0);
  EXPECT_EQ(field.legendre_a[idx(1, 0)], 0.0);

  // Unnormalising factors sqrt(delta (2n+1) (n-m)!/(n+m)!), up to order M only.
  EXPECT_DOUBLE_EQ(field.cnm_unnormalized[idx(2, 1)], std::sqrt(10.0 / 6.0));
  // 2 * 5 * 0! / 4! is 10 / 24. For (10, 2) the ratio 8! / 12! leaves 1 / (9 * 10 * 11 * 12).
  EXPECT_DOUBLE_EQ(field.snm_unnormalized[idx(2, 2)], std::sqrt(10.0 / 24.0));
  EXPECT_DOUBLE_EQ(field.cnm_unnormalized[idx(10, 2)], std::sqrt(2.0 * 21.0 / (9.0 * 10 * 11 * 12)));
  // Order 3 is above the field's maximum of 2, so the slot stays zero although the input
  // coefficient is 1.
  EXPECT_EQ(field.cnm_unnormalized[idx(3, 3)], 0.0);
  EXPECT_EQ(field.cnm_unnormalized[idx(0, 0)], 1.0);

  // The recursion with these tables reproduces the fully normalised Legendre
  // functions at sin(lat) = 0.3 (reference values from scipy.special.lpmv).
  const double t = 0.3, u = std::sqrt(1 - t * t);
  std::vector<double> p(GravityField::triangle(11), 0.0);
  // Degrees 0 and 1 start the recursion; the tables begin at degree 2.
  p[idx(0, 0)] = 1.0;
  p[idx(1, 0)] = std::sqrt(3.0) * t;
  p[idx(1, 1)] = std::sqrt(3.0) * u;
  // Orders run on the outside because the diagonal value of order m needs that of order m - 1 from
  // the pass before. Within an order the degree rises, since each value needs the two below it.
  for (std::size_t m = 0; m <= 11; ++m) {
    if (m >= 2) p[idx(m, m)] = field.sectoral[m] * u * p[idx(m - 1, m - 1)];
    for (std::size_t n = std::max<std::size_t>(m + 1, 2); n <= 11; ++n) {
      // At n = m + 1 there is no value two degrees below in this order, as n - 2 would be less
      // than m. For (2, 0) both terms count: 1.9365 * 0.3 * 0.5196 - 1.1180 * 1 gives -0.8162, the
      // first reference value.
      double below = n >= m + 2 ? p[idx(n - 2, m)] : 0.0;
      p[idx(n, m)] = field.legendre_a[idx(n, m)] * t * p[idx(n - 1, m)] - field.legendre_b[idx(n, m)] * below;
    }
  }
  // The points cover the separate paths: (9, 9) uses the sectoral table alone, (11, 10) takes one
  // step off the diagonal, and degree 11 reaches the extra row of the tables.
  const struct { std::size_t n, m; double value; } reference[] = {
      {2, 0, -0.8161648117874237}, {3, 1, -0.8500569833840553}, {5, 2, -1.693232157655515},
      {7, 0, -0.8678309247162967}, {9, 9, 1.7366631135214883},  {11, 3, -1.6166188663970282},
      {11, 10, 2.442396103611515},
  };
  for (auto r : reference) EXPECT_NEAR(p[idx(r.n, r.m)], r.value, 1e-13) << r.n << "," << r.m;
}

TEST(GravityField, InternalFaults) {
  // Runs the callable and returns the fault's text. "no fault" keeps a missing throw visible as an
  // ordinary text mismatch, and other exception types pass through.
  auto fault_text = [](auto&& make) {
    try {
      make();
    } catch (const InternalFault& e) {
      return std::string(e.what());
    }
    return std::string("no fault");
  };
  // Degree 2 needs 6 entries. This call gets cnm wrong and snm right, and the next one the
  // reverse, so each check is reached by itself.
  EXPECT_EQ(fault_text([] { GravityField("x", 2, 0, std::vector<double>(5), std::vector<double>(6), 1, 1); }),
            "cnm length 5 does not match expected 6 for degree 2");
  EXPECT_EQ(fault_text([] { GravityField("x", 2, 0, std::vector<double>(6), std::vector<double>(7), 1, 1); }),
            "snm length 7 does not match expected 6 for degree 2");
  // The terms are pairs of n and J_n. A valid first term does not hide the bad second one.
  EXPECT_EQ(fault_text([] { GravityField::from_terms("x", {{2, 1e-3}, {1, 1e-3}}, 1, 1); }),
            "J_n requires n >= 2, got n = 1");
}

}  // namespace
}  // namespace korvanis::kernels
