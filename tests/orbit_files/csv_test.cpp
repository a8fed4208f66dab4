// The wide orbit CSV: exact written text, byte-identical round trips through
// the orbit table, and every refusal of the reader with its text.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "orbit_files/csv.h"
#include "orbit_files/parquet.h"
#include "orbit_files/row_params.h"
#include "sample_tables.h"

namespace korvanis::orbit_files {
namespace {

using coords::Coordinate;
using coords::Origin;
using coords::Representation;

// Holds the CSV writer and reader to literal texts as well as to each other, so that a mistake the
// two share can still show. Reading gives a table with the row parameters beside it, and a test
// that compares or rewrites those parameters first puts them into the table with
// attach_row_params. Refusals are compared by their debug text, so a reworded error fails here
// too. The tests share no state, and the last one alone touches the disk. The header below names
// the 82 columns of a Cartesian table in the order they are written.
constexpr const char* kCartesianHeader =
    "orbit_id,object_id,t,time_scale,x,y,z,vx,vy,vz,frame,origin,cov_dim,cov_00,cov_10,cov_11,cov_20,cov_21,"
    "cov_22,cov_30,cov_31,cov_32,cov_33,cov_40,cov_41,cov_42,cov_43,cov_44,cov_50,cov_51,cov_52,cov_53,cov_54,"
    "cov_55,cov_60,cov_61,cov_62,cov_63,cov_64,cov_65,cov_66,cov_70,cov_71,cov_72,cov_73,cov_74,cov_75,cov_76,"
    "cov_77,cov_80,cov_81,cov_82,cov_83,cov_84,cov_85,cov_86,cov_87,cov_88,covariance_representation,a1,a2,a3,"
    "non_grav_dt,non_grav_dt_variance,ng_alpha,ng_r0,ng_m,ng_n,ng_k,srp_amrat,srp_cr,srp_amrat_variance,"
    "phot_system,h_mag,slope1,slope2,phot_cov_00,phot_cov_10,phot_cov_11,phot_cov_20,phot_cov_21,phot_cov_22\n";

// Finds whole runs of cells in the written text, commas and line ends included, so a shifted
// column or a changed number spelling fails even where the reader would accept it.
TEST(OrbitCsv, HeaderAndEdgeCaseTexts) {
  auto t = table_of({state(Representation::Cartesian)});
  auto bytes = orbit_csv_bytes(t);
  ASSERT_TRUE(bytes);
  // The row fills the 12 columns up to origin, with object_id empty, and each of the 70 commas
  // opens one more empty cell: 12 + 70 = 82, the header's count. A new column changes both the
  // header and this number.
  EXPECT_EQ(*bytes, std::string(kCartesianHeader) + "o0,,60000.5,TDB,2.5,0.1,0.5,1.25,-0.75,3.0,ICRF,Sun" +
                        std::string(70, ',') + "\n");
  // A table without rows gives no bytes at all, not even a header.
  EXPECT_EQ(orbit_csv_bytes(table_of({}))->size(), 0u);

  const auto full = orbit_csv_bytes(full_table());
  ASSERT_TRUE(full);
  // Numbers: 1e16, 1e-5, 1e-6, -0, 1e15, 1e-300; quoted texts; H = 0 kept.
  EXPECT_NE(full->find("\ng,x,60005.5,TDB,1e16,0.00001,1e-6,-0.0,1000000000000000.0,-1e-300,ICRF,Sun,"),
            std::string::npos)
      << *full;
  EXPECT_NE(full->find("\nh,y,60006.5,TDB,-2.5,1.5,0.5,"), std::string::npos);
  // The writer spells non-finite numbers as the reader's number parser would.
  auto odd = table_of({state(Representation::Cartesian)});
  // The values are put in after the table is built. Such a row can be written but not read back:
  // RefusalsWithTheirTexts has the reader refuse a NaN x.
  odd.coordinates()[0].elements[0] = std::numeric_limits<double>::quiet_NaN();
  odd.coordinates()[0].elements[1] = -std::numeric_limits<double>::infinity();
  EXPECT_NE(orbit_csv_bytes(odd)->find("\no0,,60000.5,TDB,NaN,-inf,0.5,"), std::string::npos);
  // Quotes inside a quoted text are doubled, so the id 433, "Eros" takes three quotes at its end:
  // two for its own last quote and one that closes the field. The UTC date is written in its own
  // scale, and the 9 after the origin is cov_dim, the state with A1-A3.
  EXPECT_NE(full->find("\nc,\"433, \"\"Eros\"\"\",59000.25,UTC,2.5,0.1,0.5,1.25,-0.75,3.0,ICRF,Asteroid(433),9,"),
            std::string::npos);
  // An origin can need quoting as well as an id: the comma here belongs to the observatory code,
  // and unquoted it would push every later cell of the row one column to the right.
  EXPECT_NE(full->find("\n\"e,\"\"f\"\"\",,60004.5,TDB,2.5,0.1,0.5,1.25,-0.75,3.0,Galactic,\"I4,\","), std::string::npos);
  // The end of a row with radiation pressure and HG photometry. The seven commas after the slope
  // 0.15 stand for slope2, which HG does not use, and the six photometric covariance cells. H is
  // written as 0.0, since an empty cell would mean that there is none.
  EXPECT_NE(full->find(",0.01,1.2,0.04,hg,0.0,0.15,,,,,,,\n"), std::string::npos);
  // The columns of the wide cross covariance belong to the Parquet layout alone.
  EXPECT_EQ(full->find("wcs_"), std::string::npos);
}

// Writes, reads and writes again. Comparing bytes covers each column at once, and the number
// spelling with it, while the two checks at the end look at what the table holds in memory.
TEST(OrbitCsv, RoundTripIsByteIdentical) {
  const auto first = orbit_csv_bytes(full_table());
  ASSERT_TRUE(first);
  auto read = read_orbits_csv_text(*first);
  ASSERT_TRUE(read) << read.error().debug();
  // The parameters come back beside the table, not in it. Without this step the second text would
  // lack their cells and could not equal the first.
  for (std::size_t i = 0; i < read->params.size(); ++i) attach_row_params(read->table, i, read->params[i]);
  const auto second = orbit_csv_bytes(read->table);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // The A1-A3 covariance of a row without an extended one reads back as both copies.
  EXPECT_EQ(read->table.non_grav()[2]->covariance, (orbits::Matrix3{1e-18, 0, 0, 0, 2e-18, 0, 0, 0, 3e-18}));
  // The epoch keeps its UTC scale and its date; a reader that turned it into TDB would change
  // both.
  EXPECT_EQ(read->table.coordinates()[2].t, (time::Epoch{59000.25, time::TimeScale::UTC}));
}

// Ids of any length, far longer than a row's numbers, read back whole: the
// writer's room grows with them.
TEST(OrbitCsv, LongIdsRoundTrip) {
  // One character, a length past the numbers of a short row, and one far past them. The second row
  // is short, so leftovers of the long one would show in it.
  for (const std::size_t length : {1u, 200u, 5000u}) {
    SCOPED_TRACE(length);
    const std::string id(length, 'i'), object(length, 'o');
    auto table = orbits::Orbits::try_new({id, "short"}, {object, std::nullopt},
                                         {state(Representation::Cartesian), state(Representation::Cartesian)});
    ASSERT_TRUE(table);
    const auto bytes = orbit_csv_bytes(*table);
    ASSERT_TRUE(bytes) << bytes.error().debug();
    const auto read = read_orbits_csv_text(*bytes);
    ASSERT_TRUE(read) << read.error().debug();
    ASSERT_EQ(read->table.size(), 2u);
    EXPECT_EQ(read->table.ids()[0], id);
    EXPECT_EQ(read->table.object_ids()[0], object);
    EXPECT_EQ(read->table.ids()[1], "short");
    // An empty object_id cell reads as no id, not as an empty text.
    EXPECT_EQ(read->table.object_ids()[1], std::nullopt);
  }
}

// The columns stand in reverse order with an unknown one in front, so a reader that went by
// position would put wrong values into the state. Row a has the 21 state cells of its covariance;
// row b lacks the last of them.
TEST(OrbitCsv, ReaderTakesColumnsByNameAndDropsIncompleteCovariances) {
  // Reordered, an unknown column, CR line ends, cov_dim 9 with only the state cells.
  std::string text = "zz,vz,vy,vx,z,y,x,origin,frame,time_scale,t,orbit_id,cov_dim";
  // Names the lower triangle row by row, cov_00, cov_10, cov_11 up to cov_55: 1 + 2 + 3 + 4 + 5 +
  // 6 = 21 columns.
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j <= i; ++j) text += ",cov_" + std::to_string(i) + std::to_string(j);
  }
  // The header ends in a lone CR while the rows further down use CRLF, so line ends may be mixed
  // within one text. The origin 500 is no body's name and reads as an observatory code.
  text += "\r?,6,5,4,3,2,1,500,ICRF,TDB,60000,a,9";
  for (int k = 0; k < 21; ++k) text += ",1";
  // The second CRLF makes a blank line, which must not count as a row. This row leaves cov_dim
  // empty.
  text += "\r\n\r\n?,6,5,4,3,2,1,Sun,ICRF,TDB,60000,b,";
  // The last pass adds a comma without a value, so cov_55 is empty. One missing cell of 21 drops
  // the whole covariance instead of standing for zero.
  for (int k = 0; k < 21; ++k) text += k == 20 ? "," : ",1";
  auto read = read_orbits_csv_text(text);
  ASSERT_TRUE(read) << read.error().debug();
  ASSERT_EQ(read->table.size(), 2u);
  const auto& a = read->table.coordinates()[0];
  // The cells run from 6 down to 1 under vz to x, so 1 to 6 in the order x to vz shows that the
  // names were followed.
  EXPECT_EQ(a.elements, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(a.origin, Origin::observatory("500"));
  EXPECT_TRUE(a.covariance);
  // cov_dim says 9, but there are no columns for rows 6 to 8. The state block is kept and the
  // extended one left out, without an error.
  EXPECT_FALSE(a.extended_covariance);
  EXPECT_FALSE(read->table.coordinates()[1].covariance);
  // A header alone reads as no orbits; x and a/ma both present read as Cartesian.
  EXPECT_EQ(read_orbits_csv_text("x,vx,a,ma\n")->table.size(), 0u);
}

// Each case is a short text with one expected error. Where a text could be refused for more than
// one reason, the expected error also fixes which check comes first.
TEST(OrbitCsv, RefusalsWithTheirTexts) {
  const std::string head = "orbit_id,t,time_scale,x,y,z,vx,vy,vz,frame,origin";
  // A row that fits the header above. Most cases append a column to both or replace one cell, so
  // that the refusal comes from that change.
  const std::string good = "id,60000,TDB,1,2,3,4,5,6,ICRF,Sun";
  const std::string kepler = "orbit_id,t,time_scale,a,e,i,raan,ap,ma,frame,origin";
  std::string covariance_head, covariance_cells;
  // Zeros off the diagonal and 1e-8 on it, save for NaN in the last cell, cov_55. All 21 cells are
  // filled, so the covariance is not dropped as incomplete and its values get checked.
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j <= i; ++j) {
      covariance_head += ",cov_" + std::to_string(i) + std::to_string(j);
      covariance_cells += i != j ? ",0" : i == 5 ? ",NaN" : ",1e-8";
    }
  }
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"a,b\n1,2\n", R"~(UnsupportedObserverFrame { frame: "cannot infer orbit representation from CSV header", origin: "" })~"},
      {"\n\n", R"~(UnsupportedObserverFrame { frame: "cannot infer orbit representation from CSV header", origin: "" })~"},
      {"x,vx\n1,2\n", R"~(Csv("missing field `orbit_id`"))~"},
      {head + ",t\n" + good + ",1\n", R"~(Csv("duplicate field `t`"))~"},
      {head + "\n" + good + "\n" + good + ",7\n", R"~(Csv("line 3: found record with 12 fields, but the previous record has 11 fields"))~"},
      {head + ",object_id\n" + good + ",x\n" + good + "\n", R"~(Csv("line 3: found record with 11 fields, but the previous record has 12 fields"))~"},
      {head + "\nid,,TDB,1,2,3,4,5,6,ICRF,Sun\n", R"~(Csv("line 2: field `t`: cannot parse float from empty string"))~"},
      {head + "\nid,60000,TDB,1,2,3,4,5, 6,ICRF,Sun\n", R"~(Csv("line 2: field `vz`: invalid float literal"))~"},
      {head + ",cov_dim\n" + good + ",256\n", R"~(Csv("line 2: field `cov_dim`: number too large to fit in target type"))~"},
      {head + "\n\"id,60000\n", R"~(Csv("line 2: quoted field not closed"))~"},
      {head + "\n\"i\"d,60000,TDB,1,2,3,4,5,6,ICRF,Sun\n", R"~(Csv("line 2: character after a closing quote"))~"},
      {head + "\n\xff,60000,TDB,1,2,3,4,5,6,ICRF,Sun\n", R"~(Csv("line 2: field `orbit_id`: invalid utf-8 sequence of 1 bytes from index 0"))~"},
      {head + ",covariance_representation\n" + good + ",Cartesian\n",
       R"~(UnsupportedObserverFrame { frame: "covariance_representation 'Cartesian' does not match state 'cartesian'", origin: "" })~"},
      {head + ",srp_amrat,ng_alpha\n" + good + ",1,2\n", R"~(PartialGFunction { orbit_id: "id", present: ["ng_alpha"], absent: ["ng_r0", "ng_m", "ng_n", "ng_k"] })~"},
      {head + ",cov_dim,time_scale\n" + good + ",16,tdb\n", R"~(Csv("duplicate field `time_scale`"))~"},
      {head + ",cov_dim\n" + good + ",16\n", R"~(WideCrossNotReadable { orbit_id: "id", format: "CSV" })~"},
      {head + ",wcp_dt_amrat\n" + good + ",0\n", R"~(WideCrossNotReadable { orbit_id: "id", format: "CSV" })~"},
      {head + "\nid,60000,tdb,1,2,3,4,5,6,ICRF,Sun\n", R"~(UnsupportedObserverFrame { frame: "time_scale=tdb", origin: "" })~"},
      {head + "\nid,36933.5,UTC,1,2,3,4,5,6,ICRF,Sun\n",
       R"~(UnsupportedObserverFrame { frame: "time_scale=UTC: date MJD 36933.5 (UTC) is before 1960-01-01, where UTC is undefined", origin: "" })~"},
      {head + "\nid,NaN,UTC,1,2,3,4,5,6,ICRF,Sun\n",
       R"~(UnsupportedObserverFrame { frame: "time_scale=UTC: non-finite time value: MJD NaN (UTC)", origin: "" })~"},
      {head + "\nid,60000,TDB,1,2,3,4,5,6,J2000,Sun\n", R"~(UnsupportedObserverFrame { frame: "J2000", origin: "" })~"},
      {head + "\nid,60000,TDB,1,2,3,4,5,6,ICRF,Asteroid(0)\n", R"~(UnsupportedObserverFrame { frame: "", origin: "Asteroid(0)" })~"},
      {head + ",cov_dim\n" + good + ",7\n", R"~(UnknownCovDim { orbit_id: "id", value: 7 })~"},
      // Numbers that read but name no state, with the line and the element.
      {head + "\n" + good + "\nid2,60000,TDB,NaN,2,3,4,5,6,ICRF,Sun\n",
       R"~(UnsupportedObserverFrame { frame: "line 3: orbit \"id2\": invalid Cartesian state: x (element 0) is NaN", origin: "" })~"},
      {kepler + "\nid,60000,TDB,2.5,-0.5,0.1,0.2,0.3,0.4,ICRF,Sun\n",
       R"~(UnsupportedObserverFrame { frame: "line 2: orbit \"id\": invalid Keplerian state: e = -0.5 is negative", origin: "" })~"},
      {kepler + "\nid,60000,TDB,NaN,0.5,0.1,0.2,0.3,0.4,ICRF,Sun\n",
       R"~(UnsupportedObserverFrame { frame: "line 2: orbit \"id\": invalid Keplerian state: a (element 0) is NaN", origin: "" })~"},
      {kepler + "\nid,60000,TDB,2.5,1.5,0.1,0.2,0.3,0.4,ICRF,Sun\n",
       R"~(UnsupportedObserverFrame { frame: "line 2: orbit \"id\": invalid Keplerian state: a = 2.5 does not fit e = 1.5: a hyperbola (e > 1) has a < 0", origin: "" })~"},
      {"orbit_id,t,time_scale,q,e,i,raan,ap,tp,frame,origin\nid,60000,TDB,0,0.5,0.1,0.2,0.3,60000,ICRF,Sun\n",
       R"~(UnsupportedObserverFrame { frame: "line 2: orbit \"id\": invalid Cometary state: q = 0.0 is not positive", origin: "" })~"},
      // A UTC epoch whose TDB value overflows, and angles past their ranges.
      {head + "\nid,1e300,UTC,1,2,3,4,5,6,ICRF,Sun\n",
       R"~(UnsupportedObserverFrame { frame: "line 2: orbit \"id\": invalid Cartesian state: epoch MJD 1e300 (UTC) has no finite TDB value", origin: "" })~"},
      {kepler + "\nid,60000,TDB,2.5,0.5,10.59,0.2,0.3,0.4,ICRF,Sun\n",
       R"~(UnsupportedObserverFrame { frame: "line 2: orbit \"id\": invalid Keplerian state: i = 10.59 is not in [0, π]", origin: "" })~"},
      {kepler + "\nid,60000,TDB,2.5,0.5,-0.1,0.2,0.3,0.4,ICRF,Sun\n",
       R"~(UnsupportedObserverFrame { frame: "line 2: orbit \"id\": invalid Keplerian state: i = -0.1 is not in [0, π]", origin: "" })~"},
      {"orbit_id,t,time_scale,r,lon,lat,vr,vlon,vlat,frame,origin\nid,60000,TDB,1,0.5,1.6,0,0,0,ICRF,Sun\n",
       R"~(UnsupportedObserverFrame { frame: "line 2: orbit \"id\": invalid Spherical state: lat = 1.6 is not in [-π/2, π/2]", origin: "" })~"},
      {head + covariance_head + "\n" + good + covariance_cells + "\n",
       R"~(UnsupportedObserverFrame { frame: "line 2: orbit \"id\": invalid Cartesian state: covariance entry [5][5] is NaN", origin: "" })~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_orbits_csv_text(c.text);
    // Ends the test at the first text that is accepted, since there is no error to compare then.
    // The trace above names the text.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().debug(), c.error);
  }
}

// LF, CRLF and lone CR line ends, with and without one after the last row,
// and blank lines of each kind: every row is read with its own values, no
// extra row appears, and a refused row is named by its own line number.
TEST(OrbitCsv, EveryLineEndReadsEveryRowOnce) {
  // Row r starts at epoch 60000 + r and holds the numbers 6r + 1 to 6r + 6, so no value occurs in
  // two rows and a row read twice or out of order is noticed.
  const std::string lines[] = {"orbit_id,t,time_scale,x,y,z,vx,vy,vz,frame,origin",
                               "a,60000,TDB,1,2,3,4,5,6,ICRF,Sun", "b,60001,TDB,7,8,9,10,11,12,ICRF,Sun",
                               "c,60002,TDB,13,14,15,16,17,18,ICRF,Sun"};
  // Three line ends, with or without a final one, with or without blank lines: twelve texts of the
  // same three orbits.
  for (const std::string end : {"\n", "\r\n", "\r"}) {
    for (const bool final_end : {false, true}) {
      for (const bool blank : {false, true}) {
        std::string text;
        for (std::size_t i = 0; i < 4; ++i) {
          text += lines[i];
          if (i < 3 || final_end) text += end;
          // Blank lines go after the header and after the last row. The second kind needs a final
          // line end, or the added one would merely end the row.
          if (blank && (i == 0 || (i == 3 && final_end))) text += end;
        }
        SCOPED_TRACE(::testing::Message() << "line end " << (end == "\n" ? "LF" : end == "\r" ? "CR" : "CRLF")
                                        << (final_end ? ", final" : "") << (blank ? ", blank lines" : ""));
        auto read = read_orbits_csv_text(text);
        ASSERT_TRUE(read) << read.error().debug();
        ASSERT_EQ(read->table.size(), 3u);
        for (std::size_t r = 0; r < 3; ++r) {
          EXPECT_EQ(read->table.ids()[r], std::string(1, static_cast<char>('a' + r)));
          EXPECT_EQ(read->table.coordinates()[r].t.mjd, 60000.0 + static_cast<double>(r));
          for (std::size_t k = 0; k < 6; ++k) {
            EXPECT_EQ(read->table.coordinates()[r].elements[k], static_cast<double>(6 * r + k + 1));
          }
        }
        // The last row refused: its line counts the header, the blank line and two rows.
        std::string bad = text;
        // Both texts have 14 characters, so just the x cell of row c changes. The text occurs
        // once, whatever the line ends are.
        bad.replace(bad.find("c,60002,TDB,13"), 14, "c,60002,TDB,xx");
        auto refused = read_orbits_csv_text(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().debug(), std::string(R"~(Csv("line )~") + (blank ? "5" : "4") +
                                               R"~(: field `x`: invalid float literal"))~");
      }
    }
  }
}

// Each required column left out is named; the columns that name the
// representation (x and vx, a and ma) are left out in the other one.
TEST(OrbitCsv, EveryRequiredColumnLeftOutIsNamed) {
  const std::vector<std::string> cartesian = {"orbit_id", "t", "time_scale", "x", "y", "z", "vx", "vy", "vz", "frame",
                                              "origin"};
  const std::vector<std::string> keplerian = {"orbit_id", "t", "time_scale", "a", "e", "i", "raan", "ap", "ma", "frame",
                                              "origin"};
  // One set of cells serves both headers by position. The names left out of the test's lists, such
  // as object_id and the covariance columns, may be absent from a file.
  const std::vector<std::string> cells = {"id", "60000", "TDB", "2.5", "0.1", "0.2", "0.3", "0.4", "0.5", "ICRF", "Sun"};
  for (const auto* names : {&cartesian, &keplerian}) {
    for (std::size_t left_out = 0; left_out < names->size(); ++left_out) {
      const std::string& name = (*names)[left_out];
      // Without one of these the reader could not tell the representation, and would report that
      // instead of the missing name. Nine names remain for each representation, 18 texts in all.
      if (name == "x" || name == "vx" || name == "a" || name == "ma") continue;
      std::string head, row;
      for (std::size_t k = 0; k < names->size(); ++k) {
        // Header and row skip the same position, so the field counts still agree and the missing
        // name is the only thing wrong.
        if (k == left_out) continue;
        head += (head.empty() ? "" : ",") + (*names)[k];
        row += (row.empty() ? "" : ",") + cells[k];
      }
      auto read = read_orbits_csv_text(head + "\n" + row + "\n");
      ASSERT_FALSE(read) << name;
      EXPECT_EQ(read.error().debug(), "Csv(\"missing field `" + name + "`\")");
    }
  }
}

// The bounds belong to the ranges: i may be 0 or the double nearest π, lat may be plus or minus
// the double nearest π/2. Node, argument, anomaly and longitude have no range, so -7, 20, -30 and
// 9 rad are accepted as they stand.
TEST(OrbitCsv, AnglesAtTheEndsOfTheirRangesRead) {
  const std::string kepler = "orbit_id,t,time_scale,a,e,i,raan,ap,ma,frame,origin\n";
  const std::string spherical = "orbit_id,t,time_scale,r,lon,lat,vr,vlon,vlat,frame,origin\n";
  for (const std::string& text : {kepler + "id,60000,TDB,2.5,0.5,3.141592653589793,-7,20,-30,ICRF,Sun\n",
                                  kepler + "id,60000,TDB,2.5,0.5,0.0,0,0,0,ICRF,Sun\n",
                                  spherical + "id,60000,TDB,1,-9,1.5707963267948966,0,0,0,ICRF,Sun\n",
                                  spherical + "id,60000,TDB,1,9,-1.5707963267948966,0,0,0,ICRF,Sun\n"}) {
    auto read = read_orbits_csv_text(text);
    // What is streamed is evaluated only when the check fails, so the error is not asked for after
    // a good read.
    EXPECT_TRUE(read) << text << read.error().debug();
  }
}

// A bare CR in a text is quoted, or a reader would end the line there.
TEST(OrbitCsv, TextWithABareCarriageReturnIsQuoted) {
  auto t = *orbits::Orbits::try_new({"a\rb"}, {"c\rd"}, {state(Representation::Cartesian)});
  const auto bytes = orbit_csv_bytes(t);
  ASSERT_TRUE(bytes);
  // The CR stays in the quoted field as it is, with no escape, and the reader must not take it for
  // the end of a row.
  EXPECT_NE(bytes->find("\n\"a\rb\",\"c\rd\",60000.5,"), std::string::npos) << *bytes;
  auto read = read_orbits_csv_text(*bytes);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(read->table.ids()[0], "a\rb");
  EXPECT_EQ(read->table.object_ids()[0], "c\rd");
}

// The five g(r) cells are left empty only for the inverse-square law itself: a
// shape that differs in any one member keeps all five, through either file.
TEST(OrbitFiles, GFunctionDifferingInOneMemberSurvivesBothWriters) {
  const orbits::NonGravParams law;  // alpha 1, r0 1, m 2, n 0, k 0
  // Ties the predicate to the struct's own defaults. If the two drifted apart, a default shape
  // would be written out, or another one lost.
  ASSERT_TRUE(default_g_function(law));
  for (std::size_t member = 0; member < 5; ++member) {
    SCOPED_TRACE(member);
    auto t = table_of({state(Representation::Cartesian)});
    // a1 is set so that the row has a parameter that is not zero besides the shape under test.
    orbits::NonGravParams ng;
    ng.a1 = 1e-9;
    // Each pass moves one member by 0.5 from the defaults, for instance m from 2 to 2.5 or k from
    // 0 to 0.5. A predicate that forgot a member would leave the cells empty, and the default
    // would come back.
    double* shape[] = {&ng.ng_alpha, &ng.ng_r0, &ng.ng_m, &ng.ng_n, &ng.ng_k};
    *shape[member] += 0.5;
    t.non_grav()[0] = ng;

    auto csv = read_orbits_csv_text(*orbit_csv_bytes(t));
    ASSERT_TRUE(csv) << csv.error().debug();
    // Needed for the CSV alone: the Parquet reader below returns a table that already has its
    // parameters.
    attach_row_params(csv->table, 0, csv->params[0]);
    ASSERT_TRUE(csv->table.non_grav()[0]);
    EXPECT_EQ(*csv->table.non_grav()[0], ng);

    auto parquet = read_orbits_parquet_bytes(*orbit_parquet_bytes(t));
    ASSERT_TRUE(parquet) << parquet.error().debug();
    ASSERT_TRUE(parquet->non_grav()[0]);
    EXPECT_EQ(*parquet->non_grav()[0], ng);
  }
}

// One table is made unwritable in three ways, which are removed one after another, so each call
// reports the next refusal. The file on disk is looked at only after the last of them.
TEST(OrbitCsv, WriterRefusalsLeaveTheFileAlone) {
  const auto dir = std::filesystem::path(KORVANIS_BINARY_DIR) / "orbit_csv_writer";
  std::filesystem::create_directories(dir);
  const auto path = dir / "kept.csv";
  { std::ofstream(path) << "kept"; }
  auto t = table_of({state(Representation::Cartesian), state(Representation::Cartesian)});
  orbits::WideCrossCovariance empty;
  t.set_wide_cross_covariance(0, empty);  // an empty carrier is written normally
  ASSERT_TRUE(orbit_csv_bytes(t));
  orbits::WideCrossCovariance wide;
  // A single term between DT and AMRAT is enough to make the carrier more than an empty one.
  orbits::insert_param_pair_cross(wide.param_pair_cross, orbits::ParameterIdentity::dt(),
                                  orbits::ParameterIdentity::amrat(), 1.0);
  t.set_wide_cross_covariance(0, wide);
  t.set_thrust_params(1, orbits::ThrustParams{});
  // Row 0 has its carrier at this point too, yet the thrust parameters of row 1 are named: they
  // are reported first, whatever the row order.
  EXPECT_EQ(write_orbit_table_csv(path, t).error().debug(), R"~(ThrustParamsNotWritable { orbit_id: "o1", format: "CSV" })~");
  t.set_thrust_params(1, std::nullopt);
  EXPECT_EQ(write_orbit_table_csv(path, t).error().debug(), R"~(WideCrossNotWritable { orbit_id: "o0" })~");
  t.set_wide_cross_covariance(0, std::nullopt);
  // The reader refuses Asteroid(0) in the same form, so the number of an asteroid is checked on
  // the way out as well as on the way in.
  t.coordinates()[1].origin = Origin::asteroid(1000000);
  EXPECT_EQ(write_orbit_table_csv(path, t).error().debug(),
            R"~(UnsupportedObserverFrame { frame: "", origin: "Asteroid(1000000)" })~");
  std::ifstream in(path);
  std::string kept;
  in >> kept;
  // The old content is still there after three refused writes. A writer that opened the file
  // before its checks were done would have emptied it.
  EXPECT_EQ(kept, "kept");
  // rfind with position 0 asks whether the text starts this way. Code 2 is the system's "no such
  // file"; the words after it are left out of the comparison.
  EXPECT_EQ(read_orbits_csv(dir / "missing.csv").error().debug().rfind("Io(Os { code: 2, ", 0), 0u);
}

}  // namespace
}  // namespace korvanis::orbit_files
