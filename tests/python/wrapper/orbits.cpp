// The wrapper's orbit record against its C form: an orbit with a distinct
// value in every field goes to a COrbit and is read back from a batch as the
// engine hands one out, every field intact; then the refusals of both ways.
#ifdef KORVANIS_WRAPPER_OVER_ENGINE
#include "orbits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

namespace korvanis {
namespace {

// Fills an array with start, start + 1 and so on, so ramp<6>(600.0) holds 600 to 605. The starts
// in full_orbit are 100 apart and the longest array has 36 entries, so no two ramps share a value.
// A 6x6 ramp is not symmetric either ([0][1] is 101, [1][0] is 106), so a transposed copy would
// show up in the comparison.
template <std::size_t N>
std::array<double, N> ramp(double start) {
  std::array<double, N> a;
  std::iota(a.begin(), a.end(), start);
  return a;
}

// Shared starting point for the tests, which alter their own copy. orbit_to_c has to accept it
// unchanged, because the refusal cases break one part of it and expect the error for that part.
Orbit full_orbit() {
  Orbit o;
  o.orbit_id = "orb-1";
  o.object_id = "2024 AB";
  o.epoch = 60123.375;
  o.elements = {1.1, 0.2, 13.0, 44.0, 55.0, 66.0};
  o.representation = 1;
  o.frame = 1;
  // Asteroid 4 crosses to C as the single id 2000004, that is 2000000 plus the number.
  o.origin = Body{Body::Asteroid, 4};
  o.covariance = ramp<36>(100.0);
  o.non_grav_cross = ramp<18>(200.0);
  o.a1 = 1e-8, o.a2 = 2e-9, o.a3 = 3e-10;
  o.ng_alpha = 0.11, o.ng_r0 = 2.8, o.ng_m = 2.15, o.ng_n = 5.09, o.ng_k = 4.6;
  o.non_grav_dt = 12.5;
  o.non_grav_dt_variance = 0.75;
  o.non_grav_cov = ramp<9>(300.0);
  o.srp = Srp{0.013, 1.2, 4e-6};
  o.photometry = Photometry{1, 17.25, 0.31, 0.42};
  // A ramp would be refused here, since orbit_to_c checks this 3x3 matrix for symmetry. The
  // mirrored pairs are entries 1 and 3, 2 and 6, and 5 and 7.
  o.phot_covariance = {0.1, 0.01, 0.02, 0.01, 0.2, 0.03, 0.02, 0.03, 0.3};
  ThrustParams t;
  ThrustArc rtn;
  rtn.start_mjd_tdb = 60130.0, rtn.end_mjd_tdb = 60140.0, rtn.thrust_n = 0.09, rtn.mass_kg = 950.0;
  rtn.isp_s = 3100.0, rtn.steering_law = 0, rtn.alpha_rad = 0.4, rtn.beta_rad = -0.2, rtn.sharpness = 50.0;
  rtn.central_body = Body{Body::Earth, 0};
  ThrustArc fixed = rtn;
  // The second arc leaves this value out, to show that an absent optional crosses as NaN and comes
  // back absent.
  fixed.isp_s.reset();
  fixed.steering_law = 2, fixed.alpha_rad = 0.0, fixed.beta_rad = 0.0, fixed.direction = {0.6, 0.0, 0.8};
  fixed.central_body = Body{Body::Sun, 0};
  t.arcs = {rtn, fixed};
  t.dv_corrections = {{1e-7, 2e-7, 3e-7}, {4e-7, 5e-7, 6e-7}};
  // One 3x3 covariance for each of the two correction vectors above.
  t.correction_covariances = {ramp<9>(400.0), ramp<9>(500.0)};
  o.thrust = t;
  WideCross w;
  // The key fields are kind, index, segment and component. Index 1 of Marsden is A2, and the
  // thrust key below is thrust[1].z. Unused fields stay 0.
  w.state_param_cross[{ParamColumn::Marsden, 1, 0, 0}] = ramp<6>(600.0);
  w.state_param_cross[{ParamColumn::Thrust, 0, 1, 2}] = ramp<6>(700.0);
  w.param_pair_cross[{{ParamColumn::DT, 0, 0, 0}, {ParamColumn::AMRAT, 0, 0, 0}}] = 0.125;
  o.wide_cross = w;
  return o;
}

// Checks a few C fields directly, then relies on comparing the whole orbit after the return trip.
// The record and the batch refer into c, so c has to outlive both.
TEST(WrapperOrbits, EveryFieldCrossesBothWays) {
  const Orbit o = full_orbit();
  auto c = orbit_to_c(o);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  const COrbit& r = c->record;
  EXPECT_STREQ(r.orbit_id, "orb-1");
  EXPECT_EQ(r.state.origin, 2000004);
  EXPECT_EQ(r.thrust_arcs_len, 2u);
  EXPECT_TRUE(std::isnan(r.thrust_arcs[1].isp_s));
  EXPECT_EQ(r.state_param_cross_len, 2u);
  // Columns are written in key order, so the Marsden entry comes first and the thrust entry, kind
  // 3, second.
  EXPECT_EQ(r.state_param_cross[1].column.kind, 3);
  EXPECT_EQ(r.state_param_cross[1].column.segment, 1u);
  EXPECT_EQ(r.state_param_cross[1].column.component, 2u);
  EXPECT_EQ(r.phot_system, 1);

  // As the engine's readers hand a batch out: ids beside the records.
  char id[] = "batch-id", obj[] = "obj-9";
  // These ids differ from the record's own "orb-1" and "2024 AB", which shows that the returned id
  // lists come from the batch arrays and not from the records.
  char* ids[] = {id};
  char* objs[] = {obj};
  COrbitsBatch batch{const_cast<COrbit*>(&r), ids, objs, 1};
  auto back = orbits_from_c(batch);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->orbit_ids, std::vector<std::string>{"batch-id"});
  EXPECT_EQ(back->object_ids, std::vector<std::optional<std::string>>{"obj-9"});
  EXPECT_EQ(back->orbits.at(0), o);  // the non-gravitational covariance and thrust included

  // No object-id array: every object id is absent.
  batch.object_ids = nullptr;
  auto none = orbits_from_c(batch);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->object_ids[0].has_value());
}

// The a1 to a3 coefficients keep their defaults while other non-gravitational fields are set. A
// reader that took zero coefficients to mean that the whole model is absent would drop those
// fields.
TEST(WrapperOrbits, ZeroMarsdenCoefficientsHideNothing) {
  Orbit o;
  o.non_grav_dt = 3.0;
  o.ng_alpha = 0.5;
  o.non_grav_cov = ramp<9>(1.0);
  auto c = orbit_to_c(o);
  ASSERT_TRUE(c.has_value());
  COrbitsBatch batch{&c->record, nullptr, nullptr, 1};
  auto back = orbits_from_c(batch);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->orbits[0].non_grav_dt, 3.0);
  EXPECT_EQ(back->orbits[0].ng_alpha, 0.5);
  EXPECT_EQ(back->orbits[0].non_grav_cov, o.non_grav_cov);
  // A null orbit-id array still yields one entry per record, an empty string, so the lists keep
  // equal lengths.
  EXPECT_EQ(back->orbit_ids, std::vector<std::string>{""});
}

// Fixes how absence is spelled in C for each sort of field: empty strings for ids, null with
// length 0 for arrays, NaN for numbers, -1 for the photometric system and 0 for a presence flag.
TEST(WrapperOrbits, AbsentPartsAreEmptyStringsNullPointersAndNaN) {
  Orbit o;
  // Present but with empty maps, which must give the same null pointers as no cross terms.
  o.wide_cross = WideCross{};
  auto c = orbit_to_c(o);
  ASSERT_TRUE(c.has_value());
  const COrbit& r = c->record;
  EXPECT_STREQ(r.orbit_id, "");
  EXPECT_STREQ(r.object_id, "");
  EXPECT_EQ(r.thrust_arcs, nullptr);
  EXPECT_EQ(r.state_param_cross, nullptr);
  EXPECT_EQ(r.param_pair_cross_len, 0u);
  EXPECT_EQ(r.phot_system, -1);
  EXPECT_TRUE(std::isnan(r.h_mag) && std::isnan(r.non_grav_dt) && std::isnan(r.srp_amrat_variance));
  EXPECT_EQ(r.has_srp, 0);
}

TEST(WrapperOrbits, UtcEpochIsWrittenAsTdb) {
  Orbit o;
  // A double near 60000 days resolves about 6e-7 s, so rounding takes up almost none of the 2 ms
  // tolerance below.
  o.epoch = 60000.0;
  o.epoch_scale = 0;
  auto c = orbit_to_c(o);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // TT-UTC = 69.184 s in 2023; |TDB-TT| < 1.7 ms.
  EXPECT_NEAR((c->record.state.epoch_mjd_tdb - 60000.0) * 86400.0, 69.184, 2e-3);
}

// Each case makes a fresh full orbit, spoils it and expects orbit_to_c to return the matching
// message. The end of the test covers values that lie close to a refusal but must pass.
TEST(WrapperOrbits, Refusals) {
  struct Case {
    void (*change)(Orbit&);
    // A std::string and not a char pointer, because two expected messages contain a NUL. Their
    // lengths are given explicitly: 30 characters of text plus the 3 of "a\0b" make 33.
    std::string text;
  };
  // The NaN case also breaks symmetry at entry 1, which comes before entry 5, yet expects the NaN
  // message: finiteness is checked over the whole matrix before symmetry. Negative zero counts as
  // a zero h_mag.
  const Case cases[] = {
      {[](Orbit& o) { o.orbit_id = std::string("a\0b", 3); }, std::string("orbit_id contains a NUL byte: a\0b", 33)},
      {[](Orbit& o) { o.object_id = std::string("\0", 1); }, std::string("object_id contains a NUL byte: \0", 32)},
      {[](Orbit& o) { o.photometry->h_mag = -0.0; }, "photometry was attached with h_mag = 0.0"},
      {[](Orbit& o) { (*o.phot_covariance)[5] = NAN, (*o.phot_covariance)[1] = 1.0; },
       "photometric covariance entry [1][2] (slope1\u2013slope2) is NaN, not a finite number."},
      {[](Orbit& o) { (*o.phot_covariance)[3] = 0.01 * (1 + 1e-11); },
       "photometric covariance is not symmetric: [0][1] = 0.01 (H\u2013slope1) but [1][0] = 0.0100000000001. It is a covariance"},
  };
  for (const Case& c : cases) {
    Orbit o = full_orbit();
    c.change(o);
    auto r = orbit_to_c(o);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Compares just the start of the message, as some messages go on after the listed text.
    EXPECT_EQ(r.error().message.substr(0, c.text.size()), c.text);
    EXPECT_EQ(r.error().code, -1);
  }
  // The accepting side of the symmetry tolerance: a relative difference of 1e-13 passes, while the
  // 1e-11 above is refused.
  Orbit near = full_orbit();
  (*near.phot_covariance)[3] = 0.01 * (1 + 1e-13);
  // NaN is accepted for h_mag, whereas zero is refused.
  near.photometry->h_mag = NAN;
  EXPECT_TRUE(orbit_to_c(near).has_value());
}

// Starts from one valid record and corrupts a code in the record, an arc or a cross term,
// expecting orbits_from_c to name the bad value. Arc numbers in the messages count from 0.
TEST(WrapperOrbits, RecordsReadBackAreChecked) {
  auto good = orbit_to_c(full_orbit());
  ASSERT_TRUE(good.has_value());
  struct Case {
    void (*change)(COrbit&, CThrustArc*, CStateParamCross*);
    const char* text;
  };
  // The origin 2000000 would be asteroid number 0, which is refused although 2000004 is valid. The
  // cases index a[1] and s[0], so they need the two arcs and two cross terms of full_orbit.
  const Case cases[] = {
      {[](COrbit& c, CThrustArc*, CStateParamCross*) { c.state.frame = 3; }, "unknown frame code: 3"},
      {[](COrbit& c, CThrustArc*, CStateParamCross*) { c.state.representation = 4; }, "unknown representation code: 4"},
      {[](COrbit& c, CThrustArc*, CStateParamCross*) { c.state.origin = 2000000; },
       "C ABI returned unknown NAIF id for origin: 2000000"},
      {[](COrbit&, CThrustArc* a, CStateParamCross*) { a[1].steering_law = 3; },
       "thrust arc 1: unknown steering_law tag 3"},
      {[](COrbit&, CThrustArc* a, CStateParamCross*) { a[0].central_body = 499; },
       "thrust arc 0: unknown central_body NAIF id 499"},
      {[](COrbit&, CThrustArc*, CStateParamCross* s) { s[0].column.kind = -2; },
       "the engine returned an unknown parameter-column kind -2"},
  };
  for (const Case& c : cases) {
    // This copy is shallow: its pointers still lead to the arrays of good. The arrays are
    // therefore copied too, or one case's damage would carry over into the next.
    COrbit r = good->record;
    std::vector<CThrustArc> arcs(r.thrust_arcs, r.thrust_arcs + r.thrust_arcs_len);
    std::vector<CStateParamCross> cross(r.state_param_cross, r.state_param_cross + r.state_param_cross_len);
    c.change(r, arcs.data(), cross.data());
    // Points the record at the altered copies. Without this the reader would see the intact arrays
    // and the arc and column cases would not fail.
    r.thrust_arcs = arcs.data();
    r.state_param_cross = cross.data();
    COrbitsBatch batch{&r, nullptr, nullptr, 1};
    auto back = orbits_from_c(batch);
    ASSERT_FALSE(back.has_value()) << c.text;
    EXPECT_EQ(back.error().message, c.text);
  }
}

// Covers the length check in make, the C form of a two-orbit batch and its return trip. The C
// batch is reached through c, which must stay alive while b is in use.
TEST(WrapperOrbits, BatchesKeepTheirListsAligned) {
  EXPECT_EQ(OrbitBatch::make({Orbit{}, Orbit{}}, {"a"}, {std::nullopt, std::nullopt}).error().message,
            "orbits, orbit_ids, and object_ids must have the same length");
  ASSERT_TRUE(OrbitBatch::make({}, {}, {}).has_value());
  auto batch = OrbitBatch::make({full_orbit(), Orbit{}}, {"first", "second"}, {"obj", std::nullopt});
  ASSERT_TRUE(batch.has_value());
  auto c = orbit_batch_to_c(*batch);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  const COrbitsBatch& b = (*c)->batch;
  ASSERT_EQ(b.count, 2u);
  EXPECT_STREQ(b.orbit_ids[1], "second");
  EXPECT_STREQ(b.object_ids[0], "obj");
  // One absent object id is a null entry inside the array, unlike a null array, which makes them
  // all absent.
  EXPECT_EQ(b.object_ids[1], nullptr);
  EXPECT_EQ(b.orbits[0].thrust_arcs_len, 2u);
  auto back = orbits_from_c(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->orbit_ids, batch->orbit_ids);
  EXPECT_EQ(back->object_ids, batch->object_ids);
  // make accepts an id with a NUL inside; the refusal comes from the conversion to C.
  auto bad = OrbitBatch::make({Orbit{}}, {std::string("x\0", 2)}, {std::nullopt});
  EXPECT_FALSE(orbit_batch_to_c(*bad).has_value());
}

// Parses tags to columns and prints columns back as labels, then checks refusals, escaping and
// ordering.
TEST(WrapperOrbits, ParameterTags) {
  struct Case {
    const char* tag;
    ParamColumn column;
    const char* label;
  };
  // The label is the normal form, not the input: "+007" reads as segment 7 and prints as 7. The
  // largest segment is 2^64 - 1; one more is among the refused tags below.
  const Case cases[] = {
      {"A1", {ParamColumn::Marsden, 0, 0, 0}, "A1"},
      {"A3", {ParamColumn::Marsden, 2, 0, 0}, "A3"},
      {"DT", {ParamColumn::DT, 0, 0, 0}, "DT"},
      {"AMRAT", {ParamColumn::AMRAT, 0, 0, 0}, "AMRAT"},
      {"thrust[+007].y", {ParamColumn::Thrust, 0, 7, 1}, "thrust[7].y"},
      {"thrust[18446744073709551615].z", {ParamColumn::Thrust, 0, 18446744073709551615ull, 2},
       "thrust[18446744073709551615].z"},
  };
  for (const Case& c : cases) {
    auto p = parse_param_tag(c.tag);
    ASSERT_TRUE(p.has_value()) << c.tag;
    EXPECT_EQ(*p, c.column) << c.tag;
    EXPECT_EQ(wide_column_label(*p), c.label);
  }
  // The refused tags cover wrong case, an index out of range, a missing, negative or overflowing
  // segment, a missing dot, a wrong or extra letter, empty text and a trailing space.
  for (const char* bad : {"a1", "A4", "thrust[].x", "thrust[-1].x", "thrust[1]x", "thrust[1].w", "thrust[1].xy",
                          "thrust[18446744073709551616].x", "", "DT "}) {
    auto p = parse_param_tag(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().message, "unknown parameter-column tag \"" + std::string(bad) +
                                     "\"; expected A1/A2/A3, DT, AMRAT, or thrust[<segment>].<x|y|z>");
  }
  // Special characters in a refused tag are escaped in the message. The 41 characters compared are
  // 29 of text and 12 of quoted, escaped tag.
  EXPECT_EQ(parse_param_tag("a\"\n\x01").error().message.substr(0, 41),
            "unknown parameter-column tag \"a\\\"\\n\\u{1}\"");
  // A component outside 0 to 2 prints as "?" instead of failing.
  EXPECT_EQ(wide_column_label({ParamColumn::Thrust, 0, 0, 5}), "thrust[0].?");
  // Orders: kind first, then index, segment and component.
  EXPECT_LT((ParamColumn{ParamColumn::Marsden, 2, 0, 0}), (ParamColumn{ParamColumn::DT, 0, 0, 0}));
  EXPECT_LT((ParamColumn{ParamColumn::Thrust, 0, 0, 2}), (ParamColumn{ParamColumn::Thrust, 0, 1, 0}));
}

}  // namespace
}  // namespace korvanis
#endif
