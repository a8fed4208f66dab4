/*
 * Writes small DAF kernels to scratch paths, loads them into EphemerisData handles and checks what
 * the handles then answer, count and share. write_bpc and write_spk make segments whose values
 * stay constant in time, so an answer shows at once which file it came from. Several tests start
 * from empty_data and add loads step by step, because the order of the loads, and whether a copy
 * of the handle is alive, decides the outcome. The later tests turn to Earth orientation: the
 * window that loaded segments span, the role a kernel file has to fill, and the error texts when
 * it falls short.
 */
#include "kernels/ephemeris_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/daf_writer.h"
#include "text/fault.h"

namespace korvanis::kernels {
namespace {

namespace fs = std::filesystem;
using testing::DafWriter;

constexpr double kJ2000 = 51544.5;
const fs::path kFixtures = fs::path(KORVANIS_SOURCE_DIR) / "tests/kernels/readers/fixtures";

// Turns a Modified Julian Date into seconds past J2000, the time unit of the segments: et(51545.5)
// is 86400. No shift between time scales is applied, so the dates given to the helpers are already
// TDB.
double et(double mjd) { return (mjd - kJ2000) * 86400.0; }

// One constant-angle segment per window, for the pair (frame, reference).
fs::path write_bpc(const std::string& name, const std::vector<std::pair<double, double>>& windows, double angle = 0.1,
                   std::int32_t frame = 3000, std::int32_t reference = 17) {
  DafWriter writer(DafWriter::Kind::Pck);
  for (const auto& [start, end] : windows) {
    // One record spans the whole window, with its midpoint at init + length / 2 and its radius
    // length / 2. Each angle gets a single Chebyshev coefficient, the constant term, so the first
    // angle equals `angle` at any time inside the window and the rates are zero.
    const double init = et(start), length = et(end) - et(start);
    writer.add_pck(frame, reference, 2, init, init + length,
                   testing::type2_words(init, length, {{init + length / 2, length / 2, {angle}, {0.4}, {1.0}}}));
  }
  return writer.write(testing::scratch_path(name));
}

// A body at a fixed position relative to its centre over 1990-2030.
fs::path write_spk(const std::string& name, std::int32_t target, std::int32_t center, double x_km = 1.0e8) {
  DafWriter writer(DafWriter::Kind::Spk);
  // As in write_bpc, one record with one coefficient per axis: the position is (x_km, 0, 0) over
  // the whole span and the velocity is zero.
  const double init = et(47892.0), length = et(62502.0) - init;
  writer.add_spk(target, center, 1, 2, init, init + length,
                 testing::type2_words(init, length, {{init + length / 2, length / 2, {x_km}, {0.0}, {0.0}}}));
  return writer.write(testing::scratch_path(name));
}

// A handle with no SPK pairs and no GM values. Its bpc() stays null until a BPC load succeeds.
EphemerisData empty_data() { return EphemerisData(SPKSet{}, GmTable{}); }

TEST(EphemerisData, GenerationCountsSuccessfulLoadsOnly) {
  EphemerisData data = empty_data();
  EXPECT_EQ(data.generation(), 0u);
  // Two loads of different kinds go through the same counter, which takes it from 0 to 2.
  ASSERT_TRUE(data.load_spk(write_spk("gen.bsp", 2000001, 10)));
  ASSERT_TRUE(data.load_gravity_field_icgem(kGravityBodyEarth, kFixtures / "egm_small.gfc"));
  EXPECT_EQ(data.generation(), 2u);

  // Four failing loads follow: three of a file that does not exist and one of a text PCK handed to
  // the ICGEM reader. None may move the counter or leave anything behind, so the single SPK pair
  // and the Earth field stay, no Moon field appears and the BPC set is not created.
  const fs::path absent = testing::scratch_path("absent.bin");
  EXPECT_FALSE(data.load_spk(absent));
  EXPECT_FALSE(data.load_bpc(absent));
  EXPECT_FALSE(data.load_gravity_field_sha(kGravityBodyMoon, absent));
  EXPECT_FALSE(data.load_gravity_field_icgem(kGravityBodyEarth, kFixtures / "gm_small.tpc"));
  EXPECT_EQ(data.generation(), 2u);
  EXPECT_EQ(data.spk().pair_count(), 1u);
  EXPECT_EQ(data.bpc(), nullptr);
  EXPECT_EQ(data.gravity_fields().size(), 1u);
}

TEST(EphemerisData, LaterSpkFileAnswersWhereItCoversAndTheBaseElsewhere) {
  // The same file is read twice because absorbing it consumes the loaded object. `base` stays as
  // it was read and serves as the reference, while the other set goes into the handle that
  // receives the extra segment.
  const fs::path de405 = fs::path(KORVANIS_SAMPLE_DATA_DIR) / "de405.bsp";
  auto base_file = SPKSet::load_file(de405);
  ASSERT_TRUE(base_file) << base_file.error().to_string();
  const SPKSet base = spk_set_absorb_file(std::move(*base_file));
  auto data_file = SPKSet::load_file(de405);
  ASSERT_TRUE(data_file);
  EphemerisData data(spk_set_absorb_file(std::move(*data_file)), GmTable{});

  // Eight days of the Earth about the Earth-Moon barycentre, at a fixed point.
  DafWriter writer(DafWriter::Kind::Spk);
  const double init = et(60000.0), length = 8 * 86400.0;
  writer.add_spk(399, 3, 1, 2, init, init + length,
                 testing::type2_words(init, length, {{init + length / 2, length / 2, {1.0e3}, {2.0e3}, {3.0e3}}}));
  ASSERT_TRUE(data.load_spk(writer.write(testing::scratch_path("earth_8_days.bsp"))));
  // The new segment joins the list of the existing pair (399, 3) and does not replace it, hence
  // exactly one more than in the base.
  EXPECT_EQ(data.spk().find(399, 3)->segments.size(), base.find(399, 3)->segments.size() + 1);

  // The segment runs from MJD 60000 to 60008 and both ends belong to it. The velocity is zero
  // because the record holds constant terms only.
  for (const double mjd : {60000.0, 60004.0, 60008.0}) {
    EXPECT_EQ(data.spk().state(399, 3, mjd), (State{1.0e3, 2.0e3, 3.0e3, 0.0, 0.0, 0.0})) << mjd;
  }
  // Just outside the new segment the base has to answer again: 59999.99 is 864 seconds before its
  // start and 60008.01 is 864 seconds after its end. The states are compared exactly, so the extra
  // segment must not disturb the base's arithmetic, neither for the direct pair nor for the Earth
  // relative to 0, the solar system barycentre.
  for (const double mjd : {45000.0, 59999.99, 60008.01, 65000.0}) {
    ASSERT_TRUE(base.state(399, 3, mjd)) << mjd;
    EXPECT_EQ(data.spk().state(399, 3, mjd), base.state(399, 3, mjd)) << mjd;
    EXPECT_EQ(data.spk().state(399, 0, mjd), base.state(399, 0, mjd)) << mjd;
  }
}

TEST(EphemerisData, BuiltinEarthFieldReplacesTheEarlierOne) {
  EphemerisData data = empty_data();
  data.load_builtin_earth_gravity();
  // A weak pointer watches the first field without keeping it alive. Once the second load has put
  // a new field under the same key, expired() proves that the old one was released and not merely
  // hidden.
  std::weak_ptr<const GravityField> first = data.gravity_fields().at(kGravityBodyEarth);
  data.load_builtin_earth_gravity();
  EXPECT_EQ(data.gravity_fields().size(), 1u);
  EXPECT_TRUE(first.expired());
  EXPECT_NE(data.gravity_field(kGravityBodyEarth), nullptr);
  // A load that replaces a field counts like one that adds it, so the counter is 2 while the map
  // still has one entry.
  EXPECT_EQ(data.generation(), 2u);
}

TEST(EphemerisData, SpkLoadBesideACopyLeavesTheCopysSetAlone) {
  EphemerisData data = empty_data();
  // The copy shares the SPK set with `data` at this point. Loading an SPK beside it must therefore
  // give `data` a set of its own, so that readers of the copy keep seeing the set they started
  // with.
  const EphemerisData copy = data;
  ASSERT_TRUE(data.load_spk(write_spk("beside_copy.bsp", 2000002, 10)));
  EXPECT_TRUE(data.spk().contains(2000002, 10));
  EXPECT_FALSE(copy.spk().contains(2000002, 10));
  EXPECT_NE(data.spk_shared(), copy.spk_shared());
  // The GM table was not touched by the SPK load, so both handles still point to the same one.
  EXPECT_EQ(data.gm_shared(), copy.gm_shared());
  // The generation is shared, so force models made from the copy are stale.
  EXPECT_EQ(copy.generation(), 1u);
}

TEST(EphemerisData, BpcLoadCreatingTheSetSucceedsBesideCopies) {
  EphemerisData data = empty_data();
  // With no BPC set yet there is nothing to share, so the first load can create one for `data`
  // alone. The copy keeps its null set but sees the shared generation move to 1.
  EphemerisData copy = data;
  ASSERT_TRUE(data.load_bpc(write_bpc("first.bpc", {{50000.0, 51000.0}})));
  EXPECT_EQ(copy.generation(), 1u);
  EXPECT_EQ(copy.bpc(), nullptr);
  ASSERT_NE(data.bpc(), nullptr);

  // Now the set exists and a second holder shares it.
  EphemerisData holder = data;
  // BPC sets differ from SPK sets here: a set with a second holder is not cloned for the load,
  // which ends in a thrown InternalFault and not in a returned error. `holder` has to stay alive
  // across the call, since it is what makes the set shared.
  try {
    (void)data.load_bpc(write_bpc("second.bpc", {{51000.0, 52000.0}}));
    FAIL() << "expected an internal fault";
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "Cannot load BPC after Arc has been shared");
  }
  // The refused load leaves the counter at the value the first one gave it.
  EXPECT_EQ(data.generation(), 1u);
}

TEST(EphemerisData, LastLoadedBpcAnswersInTheOverlap) {
  EphemerisData data = empty_data();
  // The two windows overlap from 51000 to 52000, and their different angles, 0.1 and 0.2, tell
  // which file answered.
  ASSERT_TRUE(data.load_bpc(write_bpc("early.bpc", {{50000.0, 52000.0}}, 0.1)));
  ASSERT_TRUE(data.load_bpc(write_bpc("late.bpc", {{51000.0, 53000.0}}, 0.2)));
  const BpcSegmentList* list = data.bpc()->find(3000, 17);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->segments.size(), 2u);
  struct Case {
    double mjd;
    double phi;
  };
  // 50500 lies in the early file only, 51500 in both and 52500 in the late file only. At 51500 the
  // answer is 0.2, so the file loaded last wins.
  for (const Case& c : {Case{50500.0, 0.1}, Case{51500.0, 0.2}, Case{52500.0, 0.2}}) {
    auto angles = bpc_chebyshev_angles(*list, c.mjd);
    ASSERT_TRUE(angles);
    EXPECT_DOUBLE_EQ((*angles)[0], c.phi) << c.mjd;
  }
  // The window runs from the earliest start to the latest end over both segments.
  EXPECT_EQ(earth_orientation_window(data.bpc()), (MjdWindow{50000.0, 53000.0}));
}

TEST(EphemerisData, ThreeEarthKernelsCoverTheMandate) {
  // The required span is MJD 37696 to 97200. The historical file has two segments that meet at
  // 45000, and the high-precision file takes over at 55000.
  const fs::path historical = write_bpc("hist.bpc", {{37000.0, 45000.0}, {45000.0, 55000.0}});
  const fs::path high = write_bpc("high.bpc", {{55000.0, 60310.0}});
  // This file starts 731 days after the high-precision one ends, at 61041 against 60310. The
  // coverage check below passes with that gap in place.
  const fs::path predict = write_bpc("predict.bpc", {{61041.0, 97200.0}});

  EphemerisData all = empty_data();
  // The files are loaded out of time order on purpose: coverage may not depend on the order in
  // which they arrive.
  for (const auto& f : {predict, historical, high}) ASSERT_TRUE(all.load_bpc(f));
  EXPECT_TRUE(earth_orientation_coverage(all.bpc()));

  EphemerisData two = empty_data();
  for (const auto& f : {historical, high}) ASSERT_TRUE(two.load_bpc(f));
  // The start of 37000 meets the limit of 37696, but the end of 60310 is short of 97200. The
  // message therefore names the predict kernel alone as likely missing.
  auto result = earth_orientation_coverage(two.bpc());
  ASSERT_FALSE(result);
  const auto* e = std::get_if<EphemerisDataError::EarthCoverageIncomplete>(&result.error().kind);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->loaded, (MjdWindow{37000.0, 60310.0}));
  EXPECT_EQ(result.error().to_string(),
            "Earth-orientation (BPC) coverage is incomplete: loaded MJD TDB [37000.000, 60310.000], required MJD TDB "
            "[37696.000, 97200.000]. The engine requires all three Earth kernels — historical (earth_620120_*.bpc), "
            "high-precision (earth_latest_high_prec.bpc), and long-term predict (earth_*_predict.bpc); likely "
            "missing: long-term predict (earth_*_predict.bpc)");

  // Without any orientation data, or with Moon orientation only.
  EXPECT_EQ(std::get<EphemerisDataError::EarthCoverageIncomplete>(earth_orientation_coverage(nullptr).error().kind)
                .loaded,
            std::nullopt);
  EphemerisData moon = empty_data();
  // Frame 31008 relative to 1 is the Moon's orientation. Its window, 30000 to 99000, would satisfy
  // the limits on both sides if it counted, so the "no segments loaded" text shows that it is left
  // out.
  ASSERT_TRUE(moon.load_bpc(write_bpc("moon.bpc", {{30000.0, 99000.0}}, 0.1, 31008, 1)));
  EXPECT_EQ(earth_orientation_coverage(moon.bpc()).error().to_string(),
            "Earth-orientation (BPC) coverage is incomplete: no Earth-orientation segments loaded, required MJD TDB "
            "[37696.000, 97200.000]. The engine requires all three Earth kernels — historical (earth_620120_*.bpc), "
            "high-precision (earth_latest_high_prec.bpc), and long-term predict (earth_*_predict.bpc); none are "
            "loaded");
}

TEST(EphemerisData, EachEarthFileAgainstItsRole) {
  using R = EarthRole;
  struct Case {
    R role;
    double start, end;
    bool passes;
  };
  // Each role has its own limits. Historical must start by 37696 and last to 55000, so a start of
  // 37696.5 or an end of 54999 fails. HighPrecision must span 55000 to 60310. Predict is judged by
  // its end: a start at 61041 passes, while a start as early as 20000 does not make up for an end
  // at 97199.
  const Case cases[] = {
      {R::Historical, 37696.0, 55000.0, true},     {R::Historical, 37696.5, 55000.0, false},
      {R::Historical, 37000.0, 54999.0, false},    {R::HighPrecision, 55000.0, 60310.0, true},
      {R::HighPrecision, 55000.0, 60309.9, false}, {R::HighPrecision, 55000.1, 61000.0, false},
      {R::Predict, 61041.0, 97200.0, true},        {R::Predict, 20000.0, 97199.0, false},
  };
  for (const auto& c : cases) {
    const fs::path file = write_bpc("role.bpc", {{c.start, c.end}});
    auto result = load_earth_bpc_role(file, c.role);
    EXPECT_EQ(result.has_value(), c.passes) << earth_role_name(c.role) << " " << c.start << " " << c.end;
    // A rejected file is reported with the role asked for and the window actually found, not the
    // window required.
    if (!result) {
      const auto* e = std::get_if<EphemerisDataError::EarthKernelRole>(&result.error().kind);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->role, c.role);
      EXPECT_EQ(e->loaded, (MjdWindow{c.start, c.end}));
    }
  }
  // The file misses the required end by 0.1 day. Its path is part of the message, so the expected
  // text is put together from hp.string().
  const fs::path hp = write_bpc("hp.bpc", {{55000.0, 60309.9}});
  EXPECT_EQ(load_earth_bpc_role(hp, R::HighPrecision).error().to_string(),
            "Earth-orientation kernel " + hp.string() +
                " for the HighPrecision role [earth_latest_high_prec.bpc (high-precision, "
            "measured EOP)] is insufficient: loaded MJD TDB [55000.000, 60309.900]; it must span the measured "
            "near-present band MJD TDB [55000, 60310] (≈2009 to 2024-01-01). The engine requires all three Earth "
            "kernels — assemble the handle via EphemerisData::load_with_earth_kernels (or "
            "KernelPaths::load_ephemeris_for_tier)");

  // The file reads correctly but holds no Earth segments, which is a role error without a window
  // for each of the three roles.
  const fs::path moon = write_bpc("moon-only.bpc", {{30000.0, 99000.0}}, 0.1, 31008, 1);
  for (R role : {R::Historical, R::HighPrecision, R::Predict}) {
    auto result = load_earth_bpc_role(moon, role);
    ASSERT_FALSE(result);
    EXPECT_EQ(std::get<EphemerisDataError::EarthKernelRole>(result.error().kind).loaded, std::nullopt);
  }
  EXPECT_EQ(load_earth_bpc_role(moon, R::Predict).error().to_string(),
            "Earth-orientation kernel " + moon.string() +
                " for the Predict role [earth_*_predict.bpc (long-term predict)] is insufficient: "
            "no Earth-orientation segments in that file; it must reach the mandate horizon MJD TDB 97200 "
            "(2125-01-01). The engine requires all three Earth kernels — assemble the handle via "
            "EphemerisData::load_with_earth_kernels (or KernelPaths::load_ephemeris_for_tier)");

  // A file that cannot be opened is a different kind of error: the DAF error is passed on as Bpc,
  // and no role is judged.
  auto absent = load_earth_bpc_role(testing::scratch_path("absent.bpc"), R::Historical);
  ASSERT_FALSE(absent);
  const auto* bpc = std::get_if<EphemerisDataError::Bpc>(&absent.error().kind);
  ASSERT_NE(bpc, nullptr);
  EXPECT_EQ(bpc->error.kind, DafError::Kind::Io);
}

TEST(EphemerisData, LoadErrorTexts) {
  using E = EphemerisDataError;
  struct Case {
    E error;
    std::string text;
  };
  // The errors are built by hand, so no file is needed. Json and UnknownObservatory print their
  // payload quoted and escaped. The EarthKernelRole row carries no path, and its text runs
  // straight from "kernel" to "for the". Loaded windows print with three decimals, as 37696.250,
  // while the role limits print as whole numbers.
  const Case cases[] = {
      {E{E::Spk{DafError::invalid_format("bad")}}, "failed to load SPK: Invalid Format: bad"},
      {E{E::Bpc{DafError::decode("short")}}, "failed to load BPC: Decode Error: short"},
      {E{E::Gm{TpcError{TpcError::InvalidHeader{"KPL/FK"}}}},
       "failed to load GM: TPC invalid header: expected KPL/PCK, got KPL/FK"},
      {E{E::ObservatoryCodes{ObservatoryRegistryError{ObservatoryRegistryError::Json{"eof \"x\""}}}},
       "failed to load observatory codes: Json(\"eof \\\"x\\\"\")"},
      {E{E::ObservatoryCodes{ObservatoryRegistryError{ObservatoryRegistryError::MissingField{"568", "cos"}}}},
       "failed to load observatory codes: MissingField { code: \"568\", field: \"cos\" }"},
      {E{E::ObservatoryCodes{ObservatoryRegistryError{ObservatoryRegistryError::UnknownObservatory{"Z99"}}}},
       "failed to load observatory codes: UnknownObservatory(\"Z99\")"},
      {E{E::IcgemGravityField{IcgemError{IcgemError::UnsupportedNormalization{"unnormalized"}}}},
       "failed to load ICGEM gravity field: Unsupported normalization: unnormalized (only \"fully_normalized\" is "
       "supported)"},
      {E{E::PdsShaGravityField{PdsShaError{GravityParse{4, "bad degree", "x,y"}}}},
       "failed to load PDS SHA gravity field: Parse error at line 4: bad degree\n  x,y"},
      {E{E::EarthCoverageIncomplete{37696.0, 97200.0, MjdWindow{40000.0, 90000.0}}},
       "Earth-orientation (BPC) coverage is incomplete: loaded MJD TDB [40000.000, 90000.000], required MJD TDB "
       "[37696.000, 97200.000]. The engine requires all three Earth kernels — historical (earth_620120_*.bpc), "
       "high-precision (earth_latest_high_prec.bpc), and long-term predict (earth_*_predict.bpc); likely missing: "
       "historical (earth_620120_*.bpc) and long-term predict (earth_*_predict.bpc)"},
      {E{E::EarthKernelRole{EarthRole::Historical, MjdWindow{37696.25, 55000.0}}},
       "Earth-orientation kernel for the Historical role [earth_620120_*.bpc (historical)] is insufficient: loaded "
       "MJD TDB [37696.250, 55000.000]; it must cover the deep past down to the mandate floor MJD TDB 37696 "
       "(1962-02-01) and up to MJD TDB 55000 (≈2009). The engine requires all three Earth kernels — assemble the "
       "handle via EphemerisData::load_with_earth_kernels (or KernelPaths::load_ephemeris_for_tier)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(EphemerisData, MissingRoleGuessFromTheWindowEnds) {
  struct Case {
    std::optional<MjdWindow> window;
    const char* missing;
    const char* coverage;
  };
  const double nan = std::nan("");
  // Each end of the window is held against its own limit. 40000 is later than 37696 and points to
  // the historical file; 97199.5 is half a day short of 97200 and points to the predict file,
  // while a start of exactly 37696 is accepted. With 37000 to 98000 both ends are good, so only a
  // gap inside the span is left as an explanation.
  const Case cases[] = {
      {std::nullopt, "none are loaded", "no Earth-orientation segments loaded, required MJD TDB [37696.000, 97200.000]"},
      {MjdWindow{40000.0, 90000.0},
       "likely missing: historical (earth_620120_*.bpc) and long-term predict (earth_*_predict.bpc)",
       "loaded MJD TDB [40000.000, 90000.000], required MJD TDB [37696.000, 97200.000]"},
      {MjdWindow{40000.0, 98000.0}, "likely missing: historical (earth_620120_*.bpc)",
       "loaded MJD TDB [40000.000, 98000.000], required MJD TDB [37696.000, 97200.000]"},
      {MjdWindow{37696.0, 97199.5}, "likely missing: long-term predict (earth_*_predict.bpc)",
       "loaded MJD TDB [37696.000, 97199.500], required MJD TDB [37696.000, 97200.000]"},
      {MjdWindow{37000.0, 98000.0}, "the loaded span has an interior gap",
       "loaded MJD TDB [37000.000, 98000.000], required MJD TDB [37696.000, 97200.000]"},
      {MjdWindow{nan, 90000.0}, "the loaded span has an interior gap",
       "loaded MJD TDB [NaN, 90000.000], required MJD TDB [37696.000, 97200.000]"},
  };
  // Both formatters get the same window and limits. One guesses the missing files, the other
  // prints the numbers as they are.
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_missing_earth_kernel_roles(c.window, kEarthMandateStart, kEarthMandateEnd), c.missing);
    EXPECT_EQ(fmt_earth_orientation_coverage(c.window, kEarthMandateStart, kEarthMandateEnd), c.coverage);
  }
}

}  // namespace
}  // namespace korvanis::kernels
