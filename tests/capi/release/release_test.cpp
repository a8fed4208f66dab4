// The result free functions release every library allocation inside a record
// once (the sanitizer build sees a leak or a double free) and zero what they
// freed, so a second call does nothing; the other fields keep their values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "capi/error_state.h"
#include "korvanis.h"

namespace korvanis::capi {
namespace {

// Zeroed memory lets the tests fill a few members and leave the rest as null pointers and zero
// counts. Each call in these tests asks for at least one element.
template <class T>
T* block(std::size_t n) {
  return static_cast<T*>(std::calloc(n, sizeof(T)));
}

char** texts(std::size_t n) {
  char** t = block<char*>(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = c_string("text");
  return t;
}

// The entries are filled unevenly on purpose: the first residual has only obs_id, the second only
// ast_cat, and the first gate has no reason. The release must step over null texts and still reach
// the later ones.
void fill_od_result(COdResult& r) {
  r.residuals = block<CResidual>(2);
  r.residuals[0].obs_id = c_string("a");
  r.residuals[1].ast_cat = c_string("Gaia2");
  r.n_residuals = 2;
  r.station_biases = block<CStationBias>(1);
  r.station_biases[0].obs_code = c_string("F51");
  r.n_station_biases = 1;
  r.photometry.bands = block<CPhotometryBand>(1);
  r.photometry.bands[0].band = c_string("V");
  r.photometry.n_bands = 1;
  r.photometry.gates = block<CPhotometryGate>(2);
  r.photometry.gates[1].gate_reason = c_string("too few");
  r.photometry.n_gates = 2;
  r.photometry.dropped_bands = texts(2);
  r.photometry.n_dropped_bands = 2;
  r.covariance_trust_body = c_string("Earth");
  r.warnings = texts(3);
  r.n_warnings = 3;
  r.orbit.state_param_cross = block<CStateParamCross>(1);
  r.orbit.n_state_param_cross = 1;
  r.orbit.param_pair_cross = block<CParamPairCross>(1);
  r.orbit.n_param_pair_cross = 1;
  // A plain value that owns nothing. It shows later whether the release cleared more than it
  // freed.
  r.iterations = 7;
}

// Takes a record filled by fill_od_result and then released: the pointers and counts looked at
// must be cleared, while iterations must still be 7.
void expect_released(const COdResult& r) {
  EXPECT_EQ(r.residuals, nullptr);
  EXPECT_EQ(r.n_residuals, 0u);
  EXPECT_EQ(r.station_biases, nullptr);
  EXPECT_EQ(r.photometry.bands, nullptr);
  EXPECT_EQ(r.photometry.gates, nullptr);
  EXPECT_EQ(r.photometry.dropped_bands, nullptr);
  EXPECT_EQ(r.photometry.n_dropped_bands, 0u);
  EXPECT_EQ(r.covariance_trust_body, nullptr);
  EXPECT_EQ(r.warnings, nullptr);
  EXPECT_EQ(r.orbit.state_param_cross, nullptr);
  EXPECT_EQ(r.orbit.n_param_pair_cross, 0u);
  EXPECT_EQ(r.iterations, 7);
}

// The record is allocated by the test, and the library releases only what is inside it. So it can
// still be read after the call, and the test frees it last.
TEST(ResultRelease, OdResultIsReleasedOnce) {
  auto* r = block<COdResult>(1);
  fill_od_result(*r);
  korvanis_od_result_free(r);
  expect_released(*r);
  korvanis_od_result_free(r);
  korvanis_od_result_free(nullptr);
  std::free(r);
}

// The two entries differ: the first has a full result and an object id, the second only an error
// text over a zeroed result. The release has to handle both kinds in one list.
TEST(ResultRelease, DetermineResultsReleaseEveryEntry) {
  CDetermineResults results{};
  results.entries = block<CDetermineEntry>(2);
  results.n_entries = 2;
  fill_od_result(results.entries[0].result);
  results.entries[0].object_id = c_string("2024 AB");
  results.entries[1].error = c_string("IOD failed: too few observations");
  results.warnings = texts(1);
  results.n_warnings = 1;
  korvanis_determine_results_free(&results);
  EXPECT_EQ(results.entries, nullptr);
  EXPECT_EQ(results.n_entries, 0u);
  EXPECT_EQ(results.warnings, nullptr);
  korvanis_determine_results_free(&results);
  korvanis_determine_results_free(nullptr);
}

TEST(ResultRelease, EvaluatePlanAndEphemerisResults) {
  CEvaluateResult evaluate{};
  evaluate.residuals = block<CResidual>(1);
  evaluate.residuals[0].object_id = c_string("x");
  evaluate.n_residuals = 1;
  // Set so that the check after the free can tell clearing the residuals from wiping the whole
  // record.
  evaluate.statistics.num_obs = 5;
  korvanis_evaluate_result_free(&evaluate);
  EXPECT_EQ(evaluate.residuals, nullptr);
  EXPECT_EQ(evaluate.statistics.num_obs, 5u);
  korvanis_evaluate_result_free(&evaluate);

  CPlanResult plan{};
  plan.orbit_id = c_string("orbit");
  plan.candidates = block<CPlanCandidate>(2);
  plan.candidates[0].obs_code = c_string("253");
  // Only the first candidate has provenance texts. The second keeps a null list with count 0 and a
  // null obs_code, which the release must accept.
  plan.candidates[0].radar_provenance = texts(2);
  plan.candidates[0].n_radar_provenance = 2;
  plan.n_candidates = 2;
  plan.ephemeris = block<CPlanEphemerisRow>(3);
  plan.n_ephemeris = 3;
  plan.bplanes = block<CBPlaneRecord>(2);
  // The text sits in the second record while the first has none, so stopping at the first null
  // body would leak it.
  plan.bplanes[1].body = c_string("Earth");
  plan.n_bplanes = 2;
  plan.prior_log_det = -4.0;
  korvanis_plan_result_free(&plan);
  EXPECT_EQ(plan.orbit_id, nullptr);
  EXPECT_EQ(plan.candidates, nullptr);
  EXPECT_EQ(plan.n_ephemeris, 0u);
  EXPECT_EQ(plan.bplanes, nullptr);
  EXPECT_EQ(plan.n_bplanes, 0u);
  EXPECT_EQ(plan.prior_log_det, -4.0);
  korvanis_plan_result_free(&plan);

  CEphemerisResult ephemeris{};
  ephemeris.entries = block<CEphemerisEntry>(2);
  ephemeris.entries[1].orbit_id = c_string("orbit");
  ephemeris.n_entries = 2;
  ephemeris.sensitivity_rows = block<CSensitivityRow>(1);
  ephemeris.sensitivity_rows[0].jacobian = block<double>(36);
  ephemeris.sensitivity_rows[0].hessian = block<double>(216);
  ephemeris.sensitivity_rows[0].orbit_id = c_string("orbit");
  ephemeris.n_sensitivity_rows = 1;
  ephemeris.warnings = texts(1);
  ephemeris.n_warnings = 1;
  korvanis_ephemeris_result_free(&ephemeris);
  // Unlike the two records above, this one has no scalar set, so the whole of it can be compared
  // with zero.
  const CEphemerisResult zero{};
  EXPECT_EQ(std::memcmp(&ephemeris, &zero, sizeof zero), 0);
  korvanis_ephemeris_result_free(&ephemeris);
  korvanis_ephemeris_result_free(nullptr);
}

}  // namespace
}  // namespace korvanis::capi
