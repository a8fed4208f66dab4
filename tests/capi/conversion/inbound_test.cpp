/*
 * Checks how C orbit records become the internal orbit table through the propagate, ephemeris,
 * impact, orbit-determination and batch conversions. A test starts from blank records, sets a few
 * fields, and inspects either the resulting table or the text of the refusal. The conversions
 * refuse the same faulty records but differ in where row ids come from, whether photometry is read
 * and how an error is prefixed, and those differences are what the tests pin down. Records carry
 * element angles in degrees and the table carries radians, so expected values are scaled by pi /
 * 180.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "capi/orbit_conversion.h"
#include "fixtures.h"

namespace korvanis::capi {
namespace {

using testing::blank_orbit;
using testing::kNaN;
using testing::kPi;

std::vector<std::string> ids_of(const orbits::Orbits& table) {
  // Copies the ids into a plain vector so that EXPECT_EQ can compare them with a literal list.
  return {table.ids().begin(), table.ids().end()};
}

TEST(InboundConversionTest, PropagateVariantNamesRowsFromTheRecords) {
  std::vector<COrbit> records(5, blank_orbit());
  records[0].orbit_id = "2024 YR4";
  records[0].object_id = "Apophis";
  records[1].orbit_id = "bad \xff id";  // replaced, not refused
  records[2].orbit_id = "";
  // records[3] and [4] carry no ids at all
  records[4].object_id = "";
  const auto r = propagate_orbits_from_c_records(records.data(), records.size());
  ASSERT_TRUE(r.has_value()) << r.error();
  // A null or empty id is replaced by "orbit_" and the row index, not by a count of the ids
  // generated so far: row 2 is the first to need one and still becomes orbit_2. The byte 0xff
  // cannot occur in UTF-8 and turns into U+FFFD, which is EF BF BD when encoded.
  const std::vector<std::string> ids = {"2024 YR4", "bad \xEF\xBF\xBD id", "orbit_2", "orbit_3", "orbit_4"};
  EXPECT_EQ(r->orbit_ids, ids);
  EXPECT_EQ(ids_of(r->orbits), ids);
  // Object ids get no generated name. A null one and an empty one both come back as the empty
  // string, so this list does not tell them apart.
  EXPECT_EQ(r->object_ids, (std::vector<std::string>{"Apophis", "", "", "", ""}));
  // The object ids travel beside the table, not in it.
  for (const auto& object_id : r->orbits.object_ids()) EXPECT_FALSE(object_id.has_value());
}

TEST(InboundConversionTest, GeneratedIdsIgnoreTheRecordsIds) {
  std::vector<COrbit> records(3, blank_orbit());
  for (auto& r : records) r.orbit_id = "given";
  const auto table = impact_orbits_from_c_records(records.data(), records.size());
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_EQ(ids_of(*table), (std::vector<std::string>{"orbit_0", "orbit_1", "orbit_2"}));
  // This variant takes one record and the row id as an argument, so the record's own "given" is
  // ignored here too.
  const auto od = od_orbits_from_c_records(records[0], "initial");
  ASSERT_TRUE(od.has_value()) << od.error();
  EXPECT_EQ(ids_of(*od), std::vector<std::string>{"initial"});
}

// The ephemeris names its rows by the records' ids, so they must differ.
TEST(InboundConversionTest, EphemerisIdsAreTheRecordsOwnAndUnique) {
  std::vector<COrbit> records(4, blank_orbit());
  records[0].orbit_id = "2024 YR4";
  records[1].orbit_id = nullptr;
  records[2].orbit_id = "";
  records[3].orbit_id = "bad \xff id";
  const auto table = ephemeris_orbits_from_c_records(records.data(), records.size());
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_EQ(ids_of(*table), (std::vector<std::string>{"2024 YR4", "orbit_1", "orbit_2", "bad \xEF\xBF\xBD id"}));
  // Row 3 now repeats row 0. The message names the later row first and then the earlier one that
  // already holds the id.
  records[3].orbit_id = "2024 YR4";
  auto repeated = ephemeris_orbits_from_c_records(records.data(), records.size());
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(), "orbit 3: orbit_id \"2024 YR4\" is also that of orbit 0; give each orbit its own id");
  // Uniqueness covers generated ids as well: row 2 has an empty id and becomes orbit_2, which then
  // collides with the same text given explicitly in row 3.
  records[3].orbit_id = "orbit_2";
  repeated = ephemeris_orbits_from_c_records(records.data(), records.size());
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(), "orbit 3: orbit_id \"orbit_2\" is also that of orbit 2; give each orbit its own id");
}

TEST(InboundConversionTest, ZeroRecordsGiveAnEmptyTableWithoutReading) {
  // A null pointer is acceptable as long as the count is zero; the same pointer with a non-zero
  // count is refused.
  const auto p = propagate_orbits_from_c_records(nullptr, 0);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->orbits.empty());
  EXPECT_TRUE(p->orbit_ids.empty() && p->object_ids.empty());
  EXPECT_TRUE(ephemeris_orbits_from_c_records(nullptr, 0)->empty());
  EXPECT_TRUE(impact_orbits_from_c_records(nullptr, 0)->empty());
  const COrbitsBatch empty{nullptr, nullptr, nullptr, 0};
  EXPECT_TRUE(orbits_from_c_batch(empty)->empty());
}

// Each case spoils one record; every variant except the single-record one
// sees the same refusal behind its own prefix.
struct Refusal {
  const char* name;
  // Applied to a blank record, so a case needs to set just the fields that provoke its refusal.
  std::function<void(COrbit&)> spoil;
  // The message without "orbit N: ", which the test adds from the position of the spoiled record.
  std::string text;
  // An empty text means that a single record cannot cause the refusal, and the check is then
  // skipped.
  std::string od_text;  // through the orbit-determination variant (first record spoiled)
};

// The last text of a case shows which stage refused the record in the orbit-determination variant:
// faults in the state gain "orbit conversion: ", faults in the cross-covariance arrays gain "orbit
// push: ", and thrust and SRP faults have no prefix.
std::vector<Refusal> refusals() {
  return {
      {"frame", [](COrbit& r) { r.state.frame = 7; }, "Invalid argument: unknown frame code: 7",
       "orbit conversion: Invalid argument: unknown frame code: 7"},
      {"origin", [](COrbit& r) { r.state.origin = 2000000; }, "Invalid argument: unknown NAIF ID: 2000000",
       "orbit conversion: Invalid argument: unknown NAIF ID: 2000000"},
      {"representation", [](COrbit& r) { r.state.representation = -1; },
       "Invalid argument: unknown representation code: -1",
       "orbit conversion: Invalid argument: unknown representation code: -1"},
      {"mixed", [](COrbit& r) { r.state.representation = 0; }, "mixed representations: expected Keplerian, got Cartesian",
       ""},
      {"state cross null",
       [](COrbit& r) { r.state_param_cross_len = 2; }, "state_param_cross: non-zero length (2) with a null pointer",
       "orbit push: state_param_cross: non-zero length (2) with a null pointer"},
      {"pair cross null", [](COrbit& r) { r.param_pair_cross_len = 1; },
       "param_pair_cross: non-zero length (1) with a null pointer",
       "orbit push: param_pair_cross: non-zero length (1) with a null pointer"},
      {"thrust arcs null", [](COrbit& r) { r.thrust_arcs_len = 3; },
       "thrust_arcs: non-zero length (3) with a null pointer", "thrust_arcs: non-zero length (3) with a null pointer"},
      {"corrections without arcs",
       [](COrbit& r) {
         // Static because the record keeps a pointer to the array and is converted after this
         // lambda has returned.
         static const double dv[1][3] = {{1, 2, 3}};
         r.dv_corrections = dv;
         r.dv_corrections_len = 1;
       },
       "dv_corrections / correction_covariances supplied without any thrust_arcs",
       "dv_corrections / correction_covariances supplied without any thrust_arcs"},
      {"steering law",
       [](COrbit& r) {
         // Static for the same reason as the corrections above. Repeated calls write the same
         // values, so sharing the array between cases does no harm.
         static CThrustArc arcs[2] = {};
         // Both arcs name the Sun (NAIF 10) and arc 0 keeps steering tag 0, which leaves tag 5 on
         // arc 1 as the fault to be found. The message counts arcs from zero.
         arcs[0].central_body = 10;
         arcs[1].central_body = 10;
         arcs[1].steering_law = 5;
         r.thrust_arcs = arcs;
         r.thrust_arcs_len = 2;
       },
       "thrust arc 1: unknown steering_law tag 5", "thrust arc 1: unknown steering_law tag 5"},
      {"srp", [](COrbit& r) { r.has_srp = 1, r.srp_amrat = 0.01, r.srp_cr = 0.0; },
       "srp_cr must be finite and > 0 (radiation-pressure coefficient); got 0",
       "srp_cr must be finite and > 0 (radiation-pressure coefficient); got 0"},
      {"srp fields without flag", [](COrbit& r) { r.srp_amrat = kNaN; },
       "has_srp = 0 but SRP fields (srp_amrat / srp_cr / srp_amrat_variance) are set — set has_srp = 1 to apply "
       "the SRP slot, or clear the fields",
       "has_srp = 0 but SRP fields (srp_amrat / srp_cr / srp_amrat_variance) are set — set has_srp = 1 to apply "
       "the SRP slot, or clear the fields"},
  };
}

// Each refusal with the offending record alone, first or last of three: a
// check whose loop starts one late or stops one early lets it through.
TEST(InboundConversionTest, RefusalsCarryTheirVariantsPrefix) {
  // A batch of n records in which the one at index "at" is spoiled.
  struct Place {
    std::size_t n, at;
  };
  const std::vector<Place> places{{1, 0}, {3, 0}, {3, 2}};
  // A representation is mixed only after a record of another one.
  const std::vector<Place> after_another{{2, 1}, {3, 2}};
  for (const Refusal& c : refusals()) {
    // The name is a const char*, so one side is made a std::string to compare text instead of
    // addresses. The mixed case needs an unspoiled Keplerian record in front of the spoiled one:
    // alone or in first place, a Cartesian record would itself set the expected representation.
    for (const Place& place : c.name == std::string("mixed") ? after_another : places) {
      SCOPED_TRACE(::testing::Message() << c.name << ", orbit " << place.at << " of " << place.n);
      std::vector<COrbit> records(place.n, blank_orbit());
      c.spoil(records[place.at]);
      // For the frame case at {3, 2} this gives "orbit 2: Invalid argument: unknown frame code:
      // 7".
      const std::string want = "orbit " + std::to_string(place.at) + ": " + c.text;
      const auto p = propagate_orbits_from_c_records(records.data(), place.n);
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error(), want);
      // The two functions share a signature, so the list can hold them as function pointers and
      // one loop body serves both.
      for (const auto& convert : {ephemeris_orbits_from_c_records, impact_orbits_from_c_records}) {
        const auto t = convert(records.data(), place.n);
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error(), want);
      }
      // There are three ids whatever the number of records; the batch's count limits the
      // conversion to the first place.n. The pointers in ids refer to the storage of these
      // strings, so names must stay unchanged while ids is in use.
      std::vector<std::string> names{"a", "b", "c"};
      std::vector<char*> ids;
      for (std::string& n : names) ids.push_back(n.data());
      const auto b = orbits_from_c_batch(COrbitsBatch{records.data(), ids.data(), nullptr, place.n});
      ASSERT_FALSE(b.has_value());
      // An array the record cannot back is refused with the batch's pointers.
      const bool unreadable = c.text.ends_with("with a null pointer");
      // Three cases count as null pointers, those that give a length without an array: state
      // cross, pair cross and thrust arcs. The others are faults in the record's values.
      EXPECT_EQ(b.error().kind, unreadable ? BatchRefusal::Kind::NullPointer : BatchRefusal::Kind::Record);
      EXPECT_EQ(b.error().text, want);
      if (!c.od_text.empty()) {
        // The spoiled record is passed on its own, so the error has no row number to report.
        const auto od = od_orbits_from_c_records(records[place.at], "orbit_0");
        ASSERT_FALSE(od.has_value());
        EXPECT_EQ(od.error(), c.od_text);
      }
    }
  }
}

TEST(InboundConversionTest, OnlyEphemerisAndBatchVariantsReadPhotometry) {
  COrbit r = blank_orbit();
  r.phot_system = 0;
  r.h_mag = 15.0;
  r.has_phot_covariance = 1;
  r.phot_covariance[1] = 0.5;  // [0][1] without its mirror
  const std::string refusal =
      "orbit 0: photometric covariance is not symmetric: [0][1] = 0.5 (H-slope1) but [1][0] = 0. It is a covariance "
      "over (H, slope1, slope2), and the orbit file formats store only its lower triangle, so an asymmetric matrix "
      "cannot round-trip — mirror the term you meant onto both sides.";
  // Variants that leave photometry out accept the record although its photometric covariance is
  // asymmetric, and the row ends up without a photometry block.
  const auto p = propagate_orbits_from_c_records(&r, 1);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_FALSE(p->orbits.photometry()[0].has_value());
  ASSERT_TRUE(impact_orbits_from_c_records(&r, 1).has_value());
  ASSERT_TRUE(od_orbits_from_c_records(r, "x").has_value());
  EXPECT_EQ(ephemeris_orbits_from_c_records(&r, 1).error(), refusal);
  char id[] = "x";
  char* ids[] = {id};
  EXPECT_EQ(orbits_from_c_batch(COrbitsBatch{&r, ids, nullptr, 1}).error().text, refusal);

  // Index 3 is row 1, column 0 of the row-major 3x3 matrix, the mirror of index 1. With both set
  // to 0.5 the matrix is symmetric and the block is accepted.
  r.phot_covariance[3] = 0.5;
  const auto e = ephemeris_orbits_from_c_records(&r, 1);
  ASSERT_TRUE(e.has_value()) << e.error();
  ASSERT_TRUE(e->photometry()[0].has_value());
  EXPECT_EQ(e->photometry()[0]->h, 15.0);
}

TEST(InboundConversionTest, BatchChecksIdentifiersFirstAndUnprefixed) {
  std::vector<COrbit> records(2, blank_orbit());
  records[1].state.frame = 7;  // never reached
  // The byte 0xff cannot start a UTF-8 sequence, so it is invalid at index 0. The byte 0xe2
  // announces three bytes but only two are there, so the text breaks off inside the character that
  // starts at index 2.
  char good[] = "a", bad[] = "\xff", incomplete[] = "ok\xe2\x82";
  char* orbit_ids[] = {good, bad};
  // Ids in the batch's own arrays must be valid UTF-8; they are refused where the propagate and
  // ephemeris variants would replace the bad byte in a record's id.
  EXPECT_EQ(orbits_from_c_batch(COrbitsBatch{records.data(), orbit_ids, nullptr, 2}).error().text,
            "invalid UTF-8 in orbit_id[1]: invalid utf-8 sequence of 1 bytes from index 0");
  char* orbit_ids_ok[] = {good, good};
  char* object_ids[] = {nullptr, incomplete};
  // The frame of record 1 is still 7, so this error also shows that object ids are checked before
  // the records are decoded.
  EXPECT_EQ(orbits_from_c_batch(COrbitsBatch{records.data(), orbit_ids_ok, object_ids, 2}).error().text,
            "invalid UTF-8 in object_id[1]: incomplete utf-8 byte sequence from index 2");

  records[1].state.frame = 0;
  char object[] = "Ceres";
  // A null entry in object_ids is allowed and gives a row without an object id, whereas a null
  // entry in orbit_ids is refused.
  char* object_ids_ok[] = {nullptr, object};
  const auto t = orbits_from_c_batch(COrbitsBatch{records.data(), orbit_ids_ok, object_ids_ok, 2});
  ASSERT_TRUE(t.has_value()) << t.error().text;
  EXPECT_FALSE(t->object_ids()[0].has_value());
  EXPECT_EQ(t->object_ids()[1], "Ceres");
}

TEST(InboundConversionTest, BatchRefusesNullPointersBeforeReadingAnything) {
  COrbit record = blank_orbit();
  char id[] = "a";
  char* ids[] = {id, nullptr};
  struct Case {
    COrbitsBatch batch;
    std::string text;
  };
  // The order of the checks matters to these cases. In the first, ids[1] is null as well, yet the
  // orbits array is the one reported. In the last, the count is 2 although a single record exists,
  // so the null id has to be found before record 1 is read.
  const Case cases[] = {
      {{nullptr, ids, nullptr, 2}, "orbits: non-zero length (2) with a null pointer"},
      {{&record, nullptr, nullptr, 1}, "orbit_ids: non-zero length (1) with a null pointer"},
      // the second id is NULL: refused before the first record is decoded
      {{&record, ids, nullptr, 2}, "orbit_ids[1]: null pointer"},
  };
  for (const Case& c : cases) {
    const auto r = orbits_from_c_batch(c.batch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, BatchRefusal::Kind::NullPointer);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(InboundConversionTest, AnglesBecomeRadiansWithTheirCovarianceAndCrossTerms) {
  COrbit r = blank_orbit(1);
  r.state.elements[2] = 90.0;
  r.state.has_covariance = 1;
  // With every input equal to one, each converted entry is simply its own scale factor: [1][2]
  // becomes d and [2][3] becomes d * d.
  for (int i = 0; i < 36; ++i) r.state.covariance[i] = 1.0;
  r.state.has_non_grav_cross = 1;
  for (int i = 0; i < 18; ++i) r.state.non_grav_cross[i] = 1.0;
  r.has_non_grav_cov = 1;
  for (int i = 0; i < 9; ++i) r.non_grav_cov[i] = 2.0;
  // A column is written as {kind, index, segment, component}. Here {1, 0, 0, 0} is dt and {0, 2,
  // 0, 0} is the Marsden parameter with index 2, and the pair is given in descending order on
  // purpose.
  const CStateParamCross state_cross[] = {{{1, 0, 0, 0}, {1, 1, 1, 1, 1, 1}}};
  const CParamPairCross pair_cross[] = {{{1, 0, 0, 0}, {0, 2, 0, 0}, 3.0}};
  r.state_param_cross = state_cross;
  r.state_param_cross_len = 1;
  r.param_pair_cross = pair_cross;
  r.param_pair_cross_len = 1;
  const auto t = impact_orbits_from_c_records(&r, 1);
  ASSERT_TRUE(t.has_value()) << t.error();
  const coords::Coordinate& c = t->coordinates()[0];
  const double d = kPi / 180.0;
  EXPECT_EQ(c.elements[0], 2.5);
  EXPECT_EQ(c.elements[1], 0.1);
  EXPECT_DOUBLE_EQ(c.elements[2], kPi / 2);
  // The first two Keplerian elements are not angles and keep their scale; the other four are
  // multiplied by d.
  const double s[6] = {1, 1, d, d, d, d};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) EXPECT_DOUBLE_EQ((*c.covariance)[6 * i + j], s[i] * s[j]) << i << "," << j;
    // Only the state side of the cross block is scaled, so an entry takes one factor s[i] where
    // the state covariance takes two. The parameter block checked below takes none.
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(c.extended_covariance->cross[3 * i + k], s[i]);
  }
  EXPECT_EQ(c.extended_covariance->params, (std::array<double, 9>{2, 2, 2, 2, 2, 2, 2, 2, 2}));
  const orbits::WideCrossCovariance* wide = t->wide_cross_covariance(0);
  ASSERT_NE(wide, nullptr);
  ASSERT_EQ(wide->state_param_cross.size(), 1u);
  EXPECT_EQ(wide->state_param_cross[0].parameter, orbits::ParameterIdentity::dt());
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(wide->state_param_cross[0].terms[i], s[i]);
  ASSERT_EQ(wide->param_pair_cross.size(), 1u);
  EXPECT_EQ(wide->param_pair_cross[0].a, orbits::ParameterIdentity::marsden(2));  // stored in ascending order
  EXPECT_EQ(wide->param_pair_cross[0].value, 3.0);                              // not scaled
}

TEST(InboundConversionTest, CometaryTimeOfPeriapsisIsNotAnAngle) {
  COrbit r = blank_orbit(2);
  // Treated as degrees, this value would come out as about 1049.35 instead of staying 60123.5.
  r.state.elements[5] = 60123.5;
  const auto t = ephemeris_orbits_from_c_records(&r, 1);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->coordinates()[0].elements[5], 60123.5);
  EXPECT_DOUBLE_EQ(t->coordinates()[0].elements[4], 30.0 * kPi / 180.0);
}

TEST(InboundConversionTest, OrbitsFromCoordsLeavesEveryBlockAbsent) {
  coords::Coordinate a, b;
  b.representation = coords::Representation::Keplerian;
  const auto mixed = orbits::Orbits::new_({"a", "b"}, {a, b});
  ASSERT_FALSE(mixed.has_value());
  // The first row sets the expected representation and the first row that differs is reported as
  // the one found.
  EXPECT_EQ(mixed.error(), orbits::OrbitsError(orbits::OrbitsError::MixedRepresentation{
                               coords::Representation::Cartesian, coords::Representation::Keplerian}));
  // One id for two coordinates: the mismatch holds the number of ids first and the number of
  // coordinates second.
  EXPECT_EQ(orbits::Orbits::new_({"a"}, {a, a}).error(),
            orbits::OrbitsError(orbits::OrbitsError::LengthMismatch{1, 2}));
  const auto t = orbits::Orbits::new_({"a", "b"}, {a, a});
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->object_ids()[1].has_value());
  EXPECT_FALSE(t->non_grav()[1] || t->photometry()[1] || t->thrust()[1] || t->srp()[1]);
  EXPECT_EQ(t->wide_cross_covariance(1), nullptr);
}

}  // namespace
}  // namespace korvanis::capi
