// The readers of the engine's orbit-determination records: the codes that
// fail a read (and name what failed), the codes that fold into a default, the
// record's own conventions for absent values, and counts that would read past
// the record's fixed arrays. Field-by-field copying is checked through the
// Python dicts on the stand-in engine's canned records.
#ifdef KORVANIS_WRAPPER_OVER_ENGINE
#include "od_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

namespace korvanis {
namespace {

// A minimal valid record: Cartesian heliocentric ICRF state with its covariance.
std::unique_ptr<COdResult> base() {
  auto r = std::make_unique<COdResult>();
  // Zero is a usable default for most codes: Cartesian, the first frame, fixed dispositions, no
  // solved covariance and null text pointers. The lines below set the fields where zero would mean
  // something else.
  std::memset(r.get(), 0, sizeof(COdResult));
  r->orbit.origin_naif_id = 10;
  r->orbit.has_covariance = 1;
  // For these two fields 0 is a real value, a failed radar check and a count of no iterations, so
  // their absence needs the markers 255 and -1.
  r->acceptability.radar_fit_ok = 255;
  r->final_solve_iterations = -1;
  return r;
}

// Each call starts from a new base record, so changes do not add up between cases. The record is
// freed on return, so what the tests inspect must be the reader's own copies.
Result<OdResult> read(const std::function<void(COdResult&)>& change) {
  auto r = base();
  change(*r);
  return od_result_from_c(*r);
}

TEST(OdRecords, RefusedCodesFailTheReadNamingTheValue) {
  // Disposition slot 1 is dt, while slots 4 and 5 are thrust[1] and thrust[2]. With slots 0 and 5
  // both bad, the message must name slot 5. The counts are tried one past their limits, 21 against
  // 20 and 4 against 3, and a negative count is refused as well.
  const struct {
    std::function<void(COdResult&)> change;
    const char* message;
  } cases[] = {
      {[](COdResult& r) { r.orbit.origin_naif_id = 2000000; }, "C ABI returned unknown NAIF id for origin: 2000000"},
      {[](COdResult& r) { r.orbit.frame = 3; }, "unknown frame code: 3"},
      {[](COdResult& r) { r.dispositions[4] = 3; },
       "the engine returned 3 for the thrust[1] disposition, which is not fixed (0), solved (1) or considered (2)"},
      // Thrust segments are checked before the named parameters.
      {[](COdResult& r) { r.dispositions[0] = 7, r.dispositions[5] = 4; },
       "the engine returned 4 for the thrust[2] disposition, which is not fixed (0), solved (1) or considered (2)"},
      {[](COdResult& r) { r.dispositions[1] = 255; },
       "the engine returned 255 for the dt disposition, which is not fixed (0), solved (1) or considered (2)"},
      // Counts past the record's fixed arrays come only from a faulty engine.
      {[](COdResult& r) { r.has_solved_covariance = 1, r.solved_width = 21; },
       "the engine reported 21 solved columns, but its record holds at most 20"},
      {[](COdResult& r) { r.has_solved_covariance = 1, r.n_thrust_slots = 4; },
       "the engine reported 4 thrust slot triples, but its record holds at most 3"},
      {[](COdResult& r) { r.n_thrust_delta = 4; },
       "the engine reported 4 thrust delta-v segments, but its record holds at most 3"},
      {[](COdResult& r) { r.n_thrust_correction_covariances = -1; },
       "the engine reported -1 thrust correction covariances, but its record holds at most 3"},
  };
  for (const auto& c : cases) {
    auto r = read(c.change);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    // The refusals share the code -1, so the message is what names the field and the value.
    EXPECT_EQ(r.error().code, -1);
  }
}

TEST(OdRecords, AFitInAnotherRepresentationReadsAsOneOrbitInIt) {
  // State and covariance share the output representation in the record.
  auto kep = read([](COdResult& r) {
    r.covariance_representation = 1;
    r.orbit.state[2] = 12.5;
    r.orbit.covariance[7] = 2.5;
  });
  ASSERT_TRUE(kep) << kep.error().message;
  EXPECT_EQ(kep->orbit.representation, 1);
  EXPECT_EQ(kep->covariance_representation, 1u);
  EXPECT_EQ(kep->orbit.elements[2], 12.5);
  ASSERT_TRUE(kep->orbit.covariance);
  EXPECT_EQ((*kep->orbit.covariance)[7], 2.5);
  // Codes end at 3; with 4 the whole read fails instead of falling back to Cartesian.
  auto unknown = read([](COdResult& r) { r.covariance_representation = 4; });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown representation code: 4");
}

TEST(OdRecords, OriginsAndAbsentValuesFollowTheRecordsConventions) {
  // The fields mark absence in different ways. NaN stands for a missing gn_step_qnorm, whereas 0.0
  // in mu_final and 0 in final_solve_iterations are values and must come through as such.
  auto r = read([](COdResult& c) {
    c.orbit.origin_naif_id = 2000001;
    c.gn_step_qnorm = std::nan("");
    c.mu_final = 0.0;
    c.final_solve_iterations = 0;
    c.acceptability.radar_fit_ok = 1;
    c.has_stall_delivery = -1;  // the engine's record of an undelivered object
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->orbit.origin, (Body{Body::Asteroid, 1}));
  EXPECT_FALSE(r->gn_step_qnorm);
  EXPECT_EQ(r->mu_final, 0.0);
  EXPECT_EQ(r->final_solve_iterations, 0);
  // Comparing with true checks presence and value together; EXPECT_TRUE on the optional would also
  // pass for a failed check.
  EXPECT_EQ(r->acceptability.radar_fit_ok, true);
  // The flag cannot be read as plain true or false: -1 is nonzero, yet no stall delivery exists.
  EXPECT_FALSE(r->stall_delivery);
  // This and the next line rest on the zeros of base(): verdict 0 and termination 0 both mean that
  // nothing was reported.
  EXPECT_FALSE(r->covariance_trust);
  EXPECT_FALSE(r->termination);
  EXPECT_FALSE(r->dv_frame);  // no thrust segment
  // 255 is "no radar verdict"; 0 is a failed radar check, not an absent one.
  EXPECT_FALSE(read([](COdResult&) {})->acceptability.radar_fit_ok);
  // An empty optional does not equal false, so this line fails if 0 is taken for an absent
  // verdict.
  EXPECT_EQ(read([](COdResult& c) { c.acceptability.radar_fit_ok = 0; })->acceptability.radar_fit_ok, false);
  EXPECT_FALSE(read([](COdResult&) {})->final_solve_iterations);
}

TEST(OdRecords, StopCodesFoldUnknownValues) {
  // Codes 1 to 8 have names. Above 8 both fields read as unrecognized, but at 0 or below they
  // part: the fit's own termination is absent, while the underlying stop of a stall has no absent
  // form and folds to unrecognized.
  const struct {
    int32_t code;
    std::optional<Termination> termination;
    Termination underlying;
  } cases[] = {
      {-1, std::nullopt, Termination::unrecognized},
      {0, std::nullopt, Termination::unrecognized},
      {1, Termination::gradient_tolerance, Termination::gradient_tolerance},
      {7, Termination::stalled_delivered, Termination::stalled_delivered},
      {8, Termination::schur_step_tolerance, Termination::schur_step_tolerance},
      {9, Termination::unrecognized, Termination::unrecognized},
      {42, Termination::unrecognized, Termination::unrecognized},
  };
  for (const auto& c : cases) {
    // The same code goes into both fields, and has_stall_delivery must be 1 or there would be no
    // underlying stop to look at.
    auto r = read([&](COdResult& rec) {
      rec.termination = c.code;
      rec.has_stall_delivery = 1;
      rec.stall_underlying_stop = c.code;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->termination, c.termination) << c.code;
    EXPECT_EQ(r->stall_delivery->underlying_stop, c.underlying) << c.code;
  }
  // The printable names are checked at the last known code and at the fallback.
  EXPECT_STREQ(termination_name(Termination::schur_step_tolerance), "schur_step_tolerance");
  EXPECT_STREQ(termination_name(Termination::unrecognized), "unrecognized");
}

TEST(OdRecords, ExplicitLayoutsTakeTheirFlagsFromTheSolvedSlots) {
  auto r = read([](COdResult& c) {
    // With code 3 the mode is explicit and the flags follow from the slots: -1 means not solved,
    // so dt is on and marsden and amrat are off.
    c.solve_for_used = 3;
    c.has_solved_covariance = 1;
    c.solved_width = 12;
    c.marsden_slot = -1, c.dt_slot = 6, c.amrat_slot = -1;
    // Three triples are written below but only two are announced. The third, 13 to 15, must be
    // left out, and its thrust flag must stay false.
    c.n_thrust_slots = 2;
    for (int s = 0; s < 3; ++s)
      for (int a = 0; a < 3; ++a) c.thrust_slots[s][a] = 7 + 3 * s + a;
    // Each cell holds its own index, so a wrong stride shows in the value. Row 11, column 11 must
    // give 11 * 20 + 11 = 231; a reader that packed rows to the solved width of 12 would give 143.
    for (int i = 0; i < 400; ++i) c.solved_covariance[i] = i;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->solve_for_used.mode, SolveForUsed::explicit_);
  EXPECT_FALSE(r->solve_for_used.marsden);
  EXPECT_TRUE(r->solve_for_used.dt);
  EXPECT_FALSE(r->solve_for_used.amrat);
  EXPECT_EQ(r->solve_for_used.thrust, (std::array<bool, 3>{true, true, false}));
  const SolvedCovariance& s = *r->solved_covariance;
  ASSERT_EQ(s.matrix.size(), 12u);
  EXPECT_EQ(s.matrix[11].size(), 12u);
  EXPECT_EQ(s.matrix[11][11], 11 * 20 + 11);  // the record's stride is 20
  EXPECT_EQ(s.thrust_slots, (std::vector<std::array<uint64_t, 3>>{{7, 8, 9}, {10, 11, 12}}));
  // These codes do not fail the read but fold into automatic mode, unlike an unknown frame or
  // origin.
  for (int32_t code : {2, -1, 4}) {
    EXPECT_EQ(read([&](COdResult& c) { c.solve_for_used = code; })->solve_for_used.mode, SolveForUsed::auto_);
  }
}

TEST(OdRecords, TrustVerdictsAndTheirEvents) {
  // Verdict 0 and the first value past the known ones, 8, both read as no verdict at all.
  EXPECT_FALSE(read([](COdResult& c) { c.covariance_trust_verdict = 8; })->covariance_trust);
  EXPECT_FALSE(read([](COdResult& c) { c.covariance_trust_verdict = 0; })->covariance_trust);
  // The verdicts whose reason is among the warnings carry nothing else.
  const std::pair<int32_t, CovarianceTrust::Verdict> bare[] = {{5, CovarianceTrust::statistics_inconsistent},
                                                               {7, CovarianceTrust::multiple_solutions}};
  // The record gets a nonlinearity of 0.7 although these verdicts do not use it; the reader must
  // leave it at 0.0 so that it is not taken for part of the verdict.
  for (const auto& [code, verdict] : bare) {
    auto r = read([code](COdResult& c) {
      c.covariance_trust_verdict = code;
      c.covariance_trust_nonlinearity = 0.7;
    });
    EXPECT_EQ(r->covariance_trust->verdict, verdict) << code;
    EXPECT_EQ(r->covariance_trust->nonlinearity, 0.0) << code;
  }
  // Verdict 6 does carry the nonlinearity and its threshold, without an event kind being set.
  auto representation = read([](COdResult& c) {
    c.covariance_trust_verdict = 6;
    c.covariance_trust_nonlinearity = 2.5;
    c.covariance_trust_threshold = 0.5;
  });
  EXPECT_EQ(representation->covariance_trust->verdict, CovarianceTrust::nonlinear_representation);
  EXPECT_EQ(representation->covariance_trust->nonlinearity, 2.5);
  EXPECT_EQ(representation->covariance_trust->threshold, 0.5);
  auto poor = read([](COdResult& c) {
    c.covariance_trust_verdict = 4;
    c.covariance_trust_solved_width = 6;
  });
  EXPECT_EQ(poor->covariance_trust->verdict, CovarianceTrust::poor_fit);
  // The width comes from covariance_trust_solved_width, a field separate from the solved_width
  // that sizes the matrix.
  auto weak = read([](COdResult& c) {
    c.covariance_trust_verdict = 3;
    c.covariance_trust_solved_width = 17;
  });
  EXPECT_EQ(weak->covariance_trust->verdict, CovarianceTrust::weakly_determined_high_n);
  EXPECT_EQ(weak->covariance_trust->solved_width, 17u);
  // Verdict 2 needs the event kind to tell its cause: 2 is high nonlinearity, with epoch, value
  // and threshold, and 1 is a close approach, which names a body.
  auto nonlinear = read([](COdResult& c) {
    c.covariance_trust_verdict = 2;
    c.covariance_trust_event_kind = 2;
    c.covariance_trust_epoch_mjd_tdb = 61000.5;
    c.covariance_trust_nonlinearity = 0.3;
    c.covariance_trust_threshold = 0.1;
  });
  const CovarianceTrust& t = *nonlinear->covariance_trust;
  EXPECT_TRUE(t.high_nonlinearity);
  EXPECT_EQ(t.epoch_mjd_tdb, 61000.5);
  EXPECT_EQ(t.nonlinearity, 0.3);
  EXPECT_EQ(t.threshold, 0.1);
  // A close approach whose body text is null names the empty body.
  auto approach = read([](COdResult& c) { c.covariance_trust_verdict = 2, c.covariance_trust_event_kind = 1; });
  EXPECT_FALSE(approach->covariance_trust->high_nonlinearity);
  EXPECT_EQ(approach->covariance_trust->body, "");
}

TEST(OdRecords, ResidualsKeepEveryEngineReasonCode) {
  CResidual rows[8];
  std::memset(rows, 0, sizeof rows);
  // -1 and 17 lie outside the named codes and share the name "not_evaluated", but the number
  // itself must survive, so the two can still be told apart.
  const int32_t codes[] = {11, 12, 13, 14, 15, 16, -1, 17};
  const char* names[] = {"missing_jacobian", "spacecraft_kernel_missing", "observer_construction_failed",
                         "never_absorbed", "per_observation_site_required", "invalid_weight", "not_evaluated",
                         "not_evaluated"};
  for (int i = 0; i < 8; ++i) rows[i].rejection_reason = codes[i];
  // The literal is split because a hex escape takes in every hex digit that follows, and a and b
  // are hex digits.
  char bad[] = "\xff" "ab";
  char empty[] = "";
  // An empty object_id or ast_cat reads as absent. The obs_id of this row is still null from the
  // memset and reads as empty text, since that field has no absent form.
  rows[0].object_id = empty;
  rows[0].ast_cat = empty;
  rows[1].obs_id = bad;
  // The two bytes are followed by zeros and read as "XY"; the next line writes a code of four
  // bytes, which must come back whole.
  std::memcpy(rows[1].obs_code, "XY", 2);
  std::memcpy(rows[2].obs_code, "2530", 4);
  rows[3].has_radar = 1;
  rows[3].radar_kind = 7;  // anything but Doppler is a delay
  rows[3].radar_variance = 0.25;
  rows[4].has_radar = 1;
  rows[4].radar_kind = KORVANIS_RADAR_KIND_DOPPLER;
  // A variance of NaN reads as absent, while the measurement itself is kept.
  rows[4].radar_variance = std::nan("");
  auto got = read_residuals(rows, 8);
  ASSERT_EQ(got.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(got[i].rejection_reason, codes[i]);
    EXPECT_STREQ(rejection_reason_name(got[i].rejection_reason), names[i]);
  }
  EXPECT_FALSE(got[0].object_id);
  EXPECT_FALSE(got[0].ast_cat);
  EXPECT_EQ(got[0].obs_id, "");
  EXPECT_EQ(got[1].obs_id, "\xEF\xBF\xBD" "ab");
  EXPECT_EQ(got[1].obs_code, "XY");
  EXPECT_EQ(got[2].obs_code, "2530");
  // The record's epoch is TDB by definition, so the reader sets the scale to 1.
  EXPECT_EQ(got[3].epoch.scale, 1);
  EXPECT_FALSE(got[3].radar->doppler);
  EXPECT_EQ(got[3].radar->variance, 0.25);
  EXPECT_TRUE(got[4].radar->doppler);
  EXPECT_FALSE(got[4].radar->variance);
  EXPECT_FALSE(got[5].radar);
  // A null array gives no rows, whatever the count says; reading by the count would follow the
  // null pointer.
  EXPECT_TRUE(read_residuals(nullptr, 3).empty());
}

TEST(OdRecords, DetermineEntriesFailuresAndWarnings) {
  auto entries = std::make_unique<CDetermineEntry[]>(3);
  std::memset(entries.get(), 0, 3 * sizeof(CDetermineEntry));
  // The entries only point at these arrays, so they must stay in scope for both reads. They are
  // arrays rather than literals because a string literal cannot be bound to a pointer to non-const
  // char.
  char id[] = "obj", message[] = "no arc", unmatched[] = "orbit-9";
  entries[0].object_id = id;
  entries[0].status = 0;  // undelivered with status 0: a code no failure has
  entries[0].error = message;
  entries[1].status = 10;
  entries[2].delivered = 1;
  entries[2].status = 99;  // not read for a delivered entry
  // The record is copied out of a temporary that is freed at the end of this line.
  entries[2].result = *base();
  // A null warning keeps its place as an empty text, so the list does not get shorter.
  char* warnings[] = {unmatched, nullptr};
  // The struct refers to the entries and does not copy them, so the frame changed further down is
  // seen by the second read without rebuilding it.
  CDetermineResults c{entries.get(), 3, warnings, 2};
  auto r = read_determine_results(c);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->entries.size(), 3u);
  // Status values outside 1 to 9 are named by their number, as "unknown_0" and "unknown_10" just
  // beyond each end.
  EXPECT_EQ(r->entries[0].failure.kind_name(), "unknown_0");
  EXPECT_EQ(r->entries[0].failure.object_id, "obj");
  EXPECT_EQ(r->entries[0].failure.message, "no arc");
  EXPECT_EQ(r->entries[1].failure.kind_name(), "unknown_10");
  EXPECT_TRUE(r->entries[2].delivered);
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"orbit-9", ""}));
  for (int32_t s = 1; s <= 9; ++s) {
    static const char* kinds[] = {"observation_conversion", "observer_construction", "unsupported_coordinate_system",
                                  "earth_orientation_coverage", "iod", "od", "duplicate_obs_ids", "radar_only",
                                  "non_grav_not_recovered"};
    // The names start at status 1, hence the shift by one: status 6 is kinds[5], "od".
    EXPECT_EQ((DetermineFailure{"", "", s}.kind_name()), kinds[s - 1]);
  }
  // One bad delivered entry fails the whole read.
  entries[2].result.orbit.frame = 9;
  EXPECT_EQ(read_determine_results(c).error().message, "unknown frame code: 9");
  // A null array is no entries.
  EXPECT_TRUE(read_determine_results(CDetermineResults{nullptr, 5, nullptr, 4})->entries.empty());
}

}  // namespace
}  // namespace korvanis
#endif
