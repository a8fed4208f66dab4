// Wire names, row parameter blocks and the debug texts of the orbit-file errors.
#include <gtest/gtest.h>

#include "orbit_files/row_params.h"
#include "orbit_files/wire_names.h"

namespace korvanis::orbit_files {
namespace {

using coords::Origin;

// Reads each text and, where an origin is expected, writes that origin out again. An empty origin
// means the text must be refused.
TEST(WireNames, OriginsReadAndWriteBack) {
  struct Case {
    const char* text;
    std::optional<Origin> origin;
    const char* written;  // null: written as `text`
  };
  // Names match by exact case: "Sun" is the body, while "sun" and "SUN" become observatory codes.
  // Asteroid numbers run from 1 to 999999. A plus sign or leading zeros are accepted on reading
  // but dropped on writing, so "Asteroid(000433)" comes back as "Asteroid(433)".
  const Case cases[] = {
      {"Sun", Origin::Sun, nullptr},
      {"sun", Origin::observatory("sun"), nullptr},
      {"SUN", Origin::observatory("SUN"), nullptr},
      {"500", Origin::observatory("500"), nullptr},
      {"MarsBarycenter", Origin::MarsBarycenter, nullptr},
      {"SolarSystemBarycenter", Origin::SolarSystemBarycenter, nullptr},
      {"Mars", std::nullopt, nullptr},
      {"Asteroid(1)", Origin::asteroid(1), nullptr},
      {"Asteroid(433)", Origin::asteroid(433), nullptr},
      {"Asteroid(+433)", Origin::asteroid(433), "Asteroid(433)"},
      {"Asteroid(000433)", Origin::asteroid(433), "Asteroid(433)"},
      {"Asteroid(999999)", Origin::asteroid(999999), nullptr},
      {"Asteroid(1000000)", std::nullopt, nullptr},
      {"Asteroid(0)", std::nullopt, nullptr},
      {"Asteroid(-5)", std::nullopt, nullptr},
      {"Asteroid()", std::nullopt, nullptr},
      {"Asteroid(+)", std::nullopt, nullptr},
      {"Asteroid( 433)", std::nullopt, nullptr},
      {"Asteroid(433", std::nullopt, nullptr},
      {"Asteroid(2147483648)", std::nullopt, nullptr},
      {"\xc3\xa9x", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_origin_name(c.text), c.origin);
    if (c.origin) {
      // Writes the expected origin, not the parsed one, so a parser failure does not hide a writer
      // failure.
      EXPECT_EQ(origin_wire_name(*c.origin), std::string(c.written ? c.written : c.text));
    }
  }
  // Origins whose text would not read back as themselves have no wire name.
  EXPECT_EQ(origin_wire_name(Origin::asteroid(0)), std::nullopt);
  // One past the largest number the parser accepts.
  EXPECT_EQ(origin_wire_name(Origin::asteroid(1000000)), std::nullopt);
  // Written as "Sun", this code would read back as the body and not as an observatory.
  EXPECT_EQ(origin_wire_name(Origin::observatory("Sun")), std::nullopt);
  EXPECT_EQ(origin_wire_name(Origin::observatory("\xc3\xa9x")), std::nullopt);
  // The field reader turns a failed parse into an error that carries the text as origin and leaves
  // frame empty.
  EXPECT_EQ(parse_origin_field("Mars").error().debug(), R"~(UnsupportedObserverFrame { frame: "", origin: "Mars" })~");
}

// Frames and time scales are matched by exact spelling, and an unknown one is refused with the
// text it was given.
TEST(WireNames, FramesTimeScalesAndCovDim) {
  EXPECT_EQ(parse_frame_name("EclipticJ2000"), coords::Frame::EclipticJ2000);
  EXPECT_EQ(parse_frame_name("icrf"), std::nullopt);
  EXPECT_EQ(parse_frame_field("J2000").error().debug(), R"~(UnsupportedObserverFrame { frame: "J2000", origin: "" })~");
  EXPECT_EQ(epoch_from_wire("UTC", 60000.5), (time::Epoch{60000.5, time::TimeScale::UTC}));
  // The error has no field for a time scale, so the text travels in frame behind a "time_scale="
  // prefix.
  EXPECT_EQ(epoch_from_wire("tdb", 1.0).error().debug(),
            R"~(UnsupportedObserverFrame { frame: "time_scale=tdb", origin: "" })~");
  EXPECT_EQ(epoch_from_wire("TT", 1.0).error().debug(),
            R"~(UnsupportedObserverFrame { frame: "time_scale=TT", origin: "" })~");
  // An absent value is valid and yields no dimension. The 16 below reads as dimension 6, 19 sets
  // the carrier flag, and 12 is refused with the orbit id.
  EXPECT_EQ(parse_cov_dim("a", std::nullopt)->dimension, std::nullopt);
  EXPECT_EQ(parse_cov_dim("a", 16)->dimension, 6);
  EXPECT_TRUE(parse_cov_dim("a", 19)->carrier);
  EXPECT_EQ(parse_cov_dim("a", 12).error().debug(), R"~(UnknownCovDim { orbit_id: "a", value: 12 })~");
}

TEST(WireNames, CovarianceNeedsAllTwentyOneCells) {
  std::array<Cell, 21> cells;
  // Cell k holds k + 1, so a value in the matrix tells which cell it came from.
  for (std::size_t k = 0; k < 21; ++k) cells[k] = 1.0 + static_cast<double>(k);
  const auto p = covariance_from_lower_triangle(cells);
  ASSERT_TRUE(p);
  // Cells run row by row through the lower triangle. Rows 0 to 4 take 1 + 2 + 3 + 4 + 5 = 15
  // cells, so row 5 starts at index 15, which holds 16. The same value must appear on both sides
  // of the diagonal.
  EXPECT_EQ((*p)[0 * 6 + 5], 16.0);  // cov_50 is the 16th cell
  EXPECT_EQ((*p)[5 * 6 + 0], 16.0);
  EXPECT_EQ((*p)[5 * 6 + 5], 21.0);
  // One missing cell voids the whole covariance; no partly filled matrix is returned.
  cells[7].reset();
  EXPECT_EQ(covariance_from_lower_triangle(cells), std::nullopt);
}

// A row with nothing set but its id. The quote and newline in the id make every expected text
// below check escaping as well.
WideRow row() {
  WideRow r;
  r.orbit_id = "K24\"a\nb";
  return r;
}

// Each case sets a few columns on a bare row and expects the first refusal that wide_row_params
// reaches. Where a row breaks several rules, the expected text fixes which check comes first.
TEST(RowParams, RefusalsInTheirOrderWithTheirTexts) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*set)(WideRow&);
    const char* text;
  };
  // The first row breaks three rules, and the variance without a DT is the one reported. In "phot
  // cov without system" the covariance text likewise wins over the h_mag one. Zero counts as set:
  // a slope2 of 0 is refused for HG and HG12, and a wide cell of 0 is refused too. The present and
  // absent lists keep column order.
  const Case cases[] = {
      {"variance before everything", [](WideRow& r) { r.non_grav_dt_variance = 1; r.ng[0] = 1; r.h_mag = 1; },
       R"~(DTVarianceWithoutDT { orbit_id: "K24\"a\nb" })~"},
      {"partial g", [](WideRow& r) { r.a1 = 1; r.ng[0] = 1; r.ng[1] = 1; },
       R"~(PartialGFunction { orbit_id: "K24\"a\nb", present: ["ng_alpha", "ng_r0"], absent: ["ng_m", "ng_n", "ng_k"] })~"},
      {"g without A", [](WideRow& r) { r.non_grav_dt = 1; for (auto& g : r.ng) g = 1; },
       R"~(GFunctionWithoutMarsdenCoefficients { orbit_id: "K24\"a\nb" })~"},
      {"phot cov without system", [](WideRow& r) { r.phot_cov[2] = 1; r.h_mag = 1; },
       R"~(InvalidPhotometricRow { orbit_id: "K24\"a\nb", phot_system: "<unset>", reason: "photometric covariance columns set without phot_system" })~"},
      {"slope without system", [](WideRow& r) { r.slope2 = 1; },
       R"~(InvalidPhotometricRow { orbit_id: "K24\"a\nb", phot_system: "<unset>", reason: "h_mag/slope1/slope2 set without phot_system" })~"},
      {"no h", [](WideRow& r) { r.phot_system = "hg"; r.slope1 = 0.15; },
       R"~(InvalidPhotometricRow { orbit_id: "K24\"a\nb", phot_system: "hg", reason: "phot_system is set but h_mag is missing" })~"},
      {"no slope1", [](WideRow& r) { r.phot_system = "hg"; r.h_mag = 0; },
       R"~(InvalidPhotometricRow { orbit_id: "K24\"a\nb", phot_system: "hg", reason: "phot_system is set but slope1 is missing" })~"},
      {"partial phot cov", [](WideRow& r) { r.phot_system = "hg"; r.h_mag = 0; r.slope1 = 0; for (int k = 0; k < 4; ++k) r.phot_cov[k] = 1; },
       R"~(InvalidPhotometricRow { orbit_id: "K24\"a\nb", phot_system: "hg", reason: "partial photometric covariance on disk (4/6 columns) — all six lower-triangle entries or none" })~"},
      {"hg1g2 without slope2", [](WideRow& r) { r.phot_system = "hg1g2"; r.h_mag = 0; r.slope1 = 0; },
       R"~(InvalidPhotometricRow { orbit_id: "K24\"a\nb", phot_system: "hg1g2", reason: "slope2 (G₂) is required for the HG1G2 model" })~"},
      {"hg12 with slope2", [](WideRow& r) { r.phot_system = "hg12"; r.h_mag = 0; r.slope1 = 0; r.slope2 = 0; },
       R"~(InvalidPhotometricRow { orbit_id: "K24\"a\nb", phot_system: "hg12", reason: "slope2 must be absent for the HG12 model (uses only G₁₂)" })~"},
      {"hg with slope2", [](WideRow& r) { r.phot_system = "hg"; r.h_mag = 0; r.slope1 = 0; r.slope2 = 0; },
       R"~(InvalidPhotometricRow { orbit_id: "K24\"a\nb", phot_system: "hg", reason: "slope2 must be absent for the HG model (uses only G)" })~"},
      {"upper case system", [](WideRow& r) { r.phot_system = "HG"; r.h_mag = 0; r.slope1 = 0; },
       R"~(UnknownPhaseFunction { orbit_id: "K24\"a\nb", phot_system: "HG" })~"},
      {"amrat alone", [](WideRow& r) { r.srp_amrat = 1; r.srp_amrat_variance = 1; },
       R"~(PartialSRP { orbit_id: "K24\"a\nb", present: ["srp_amrat", "srp_amrat_variance"], absent: ["srp_cr"] })~"},
      {"variance alone", [](WideRow& r) { r.srp_amrat_variance = 1; },
       R"~(PartialSRP { orbit_id: "K24\"a\nb", present: ["srp_amrat_variance"], absent: ["srp_amrat", "srp_cr"] })~"},
      {"cov_dim 19", [](WideRow& r) { r.cov_dim = 19; },
       R"~(WideCrossNotReadable { orbit_id: "K24\"a\nb", format: "CSV" })~"},
      {"wide cell", [](WideRow& r) { r.wide[18] = 0; },
       R"~(WideCrossNotReadable { orbit_id: "K24\"a\nb", format: "CSV" })~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new row for each case, so columns set by one cannot reach the next.
    WideRow r = row();
    c.set(r);
    const auto got = wide_row_params(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().debug(), c.text);
  }
}

// Takes a valid row through both steps: wide_row_params builds the blocks, then attach_row_params
// puts them on orbit 0 of an existing table.
TEST(RowParams, BlocksAndTheirAttachment) {
  WideRow r = row();
  // Only A2 is given. That is enough for a non-gravitational block, and the other coefficients and
  // the g-function values must then be filled in by default.
  r.a2 = 1e-12;
  r.phot_system = "hg1g2";
  r.h_mag = 0.0;  // H = 0 is a value
  r.slope1 = 0.2;
  r.slope2 = 0.3;
  // Cell k holds k, so the matrix checked below shows where each cell went.
  for (std::size_t k = 0; k < 6; ++k) r.phot_cov[k] = static_cast<double>(k);
  r.srp_amrat = 0.01;
  r.srp_cr = 1.2;
  auto p = wide_row_params(r);
  ASSERT_TRUE(p);
  coords::Coordinate c;
  c.covariance.emplace();
  // A symmetric parameter block placed on the coordinate. The row has no value for it, so it can
  // reach the non-gravitational block only through the table.
  c.extended_covariance = coords::ExtendedCovariance{{}, {1, 2, 3, 2, 4, 5, 3, 5, 6}};
  auto table = orbits::Orbits::new_({"a"}, {c});
  attach_row_params(*table, 0, *p);
  const auto& ng = table->non_grav()[0];
  ASSERT_TRUE(ng);
  // The unset A1 and A3 become 0.0, and the five unset g-function values become 1, 1, 2, 0 and 0.
  EXPECT_EQ((std::array{ng->a1, ng->a2, ng->a3, ng->ng_alpha, ng->ng_r0, ng->ng_m, ng->ng_n, ng->ng_k}),
            (std::array{0.0, 1e-12, 0.0, 1.0, 1.0, 2.0, 0.0, 0.0}));
  // The covariance comes from the coordinate's extended covariance, so the coordinates must be in
  // the table before the row parameters are attached.
  EXPECT_EQ(ng->covariance, c.extended_covariance->params);
  EXPECT_EQ(table->photometry()[0]->h, 0.0);
  // The lower triangle 0 / 1 2 / 3 4 5 is mirrored into the full matrix, giving a first row of 0,
  // 1, 3.
  EXPECT_EQ(table->photometry()[0]->covariance, (orbits::Matrix3{0, 1, 3, 1, 2, 4, 3, 4, 5}));
  EXPECT_EQ(table->srp()[0], (orbits::SRPForceParams{std::nullopt, 0.01, 1.2}));

  // A DT without any A coefficient gives no block.
  WideRow dt_only = row();
  dt_only.non_grav_dt = 3.0;
  auto q = wide_row_params(dt_only);
  ASSERT_TRUE(q);
  // Attaches to the same orbit again. The blocks from the first call must be cleared, not left
  // behind, even though the extended covariance is still on the coordinate.
  attach_row_params(*table, 0, *q);
  EXPECT_FALSE(table->non_grav()[0]);
  EXPECT_FALSE(table->photometry()[0]);
}

// An absent covariance representation is accepted. One that is present must equal the state's text
// exactly, so a capital letter alone is a mismatch.
TEST(RowParams, CovarianceRepresentationIsExact) {
  EXPECT_TRUE(check_covariance_representation("keplerian", std::nullopt));
  EXPECT_TRUE(check_covariance_representation("keplerian", "keplerian"));
  EXPECT_EQ(check_covariance_representation("keplerian", "Keplerian").error().debug(),
            R"~(UnsupportedObserverFrame { frame: "covariance_representation 'Keplerian' does not match state 'keplerian'", origin: "" })~");
}

// Checks the debug layout: a variant without fields prints just its name, one with fields prints
// them in braces, and a wrapped table error prints in parentheses inside the outer name.
TEST(OrbitErrors, TableErrorsRenderStructurally) {
  using orbits::OrbitsError;
  EXPECT_EQ(OrbitsError(OrbitsError::Empty{}).debug(), "Empty");
  EXPECT_EQ(OrbitsError(OrbitsError::LengthMismatch{3, 2}).debug(), "LengthMismatch { ids: 3, coords: 2 }");
  EXPECT_EQ(OrbitParquetError(OrbitParquetError::OrbitsError{OrbitsError(OrbitsError::MixedRepresentation{
                                  coords::Representation::Cartesian, coords::Representation::Keplerian})})
                .debug(),
            "OrbitsError(MixedRepresentation { expected: Cartesian, got: Keplerian })");
  // An optional number prints as None or Some(6). The Parquet and the general error type share
  // this layout.
  EXPECT_EQ(OrbitParquetError(OrbitParquetError::CarrierWithoutCovDim{"x", std::nullopt}).debug(),
            R"~(CarrierWithoutCovDim { orbit_id: "x", cov_dim: None })~");
  EXPECT_EQ(OrbitIoError(OrbitIoError::CarrierWithoutCovDim{"x", 6}).debug(),
            R"~(CarrierWithoutCovDim { orbit_id: "x", cov_dim: Some(6) })~");
  EXPECT_EQ(OrbitParquetError(OrbitParquetError::UnknownRepresentation{}).debug(), "UnknownRepresentation");
}

}  // namespace
}  // namespace korvanis::orbit_files
