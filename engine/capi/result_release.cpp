// The free functions of the determination, evaluation, plan and ephemeris
// result records.
#include "capi/result_release.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "capi/residual_rows.h"

namespace korvanis::capi {

namespace {

// Frees `count` texts and their array, then zeroes both.
void free_texts(char**& texts, std::size_t& count) noexcept {
  // The null test guards the loop as well as the free: a null array with a nonzero count is never
  // indexed, yet its count still ends at 0.
  if (texts != nullptr) {
    for (std::size_t i = 0; i < count; ++i) std::free(texts[i]);
    std::free(texts);
  }
  texts = nullptr;
  count = 0;
}

// Frees an array after `each` released what its elements own, then zeroes both.
template <class T, class Each>
void free_array(T*& array, std::size_t& count, Each each) noexcept {
  // `each` runs on every element while the array still exists. With count 2 the order is
  // each(array[0]), each(array[1]), free(array); freeing the array first would lose the pointers
  // its elements own.
  if (array != nullptr) {
    for (std::size_t i = 0; i < count; ++i) each(array[i]);
    std::free(array);
  }
  array = nullptr;
  count = 0;
}

}  // namespace

// Shared by the single-result free and by each entry of the determination results. It takes a
// reference and frees only what the record points to, so the record's own storage stays with its
// holder.
void drop_od_result(COdResult& r) noexcept {
  // The pointer and count are passed by value, so the record's own fields must be cleared here;
  // otherwise a second release would free the rows again.
  free_residual_rows(r.residuals, r.n_residuals);
  r.residuals = nullptr;
  r.n_residuals = 0;
  // The lambda leaves obs_code as it is, because the array holding it is freed right after the
  // loop.
  free_array(r.station_biases, r.n_station_biases, [](CStationBias& b) { std::free(b.obs_code); });
  free_array(r.photometry.bands, r.photometry.n_bands, [](CPhotometryBand& b) { std::free(b.band); });
  free_array(r.photometry.gates, r.photometry.n_gates, [](CPhotometryGate& g) { std::free(g.gate_reason); });
  free_texts(r.photometry.dropped_bands, r.photometry.n_dropped_bands);
  std::free(r.covariance_trust_body);
  r.covariance_trust_body = nullptr;
  free_texts(r.warnings, r.n_warnings);
  // An empty lambda marks elements with nothing of their own to release; only the array is freed.
  // An owned pointer added to such an element needs its free here.
  free_array(r.orbit.state_param_cross, r.orbit.n_state_param_cross, [](CStateParamCross&) {});
  free_array(r.orbit.param_pair_cross, r.orbit.n_param_pair_cross, [](CParamPairCross&) {});
}

}  // namespace korvanis::capi

extern "C" void korvanis_od_result_free(COdResult* result) {
  if (result != nullptr) korvanis::capi::drop_od_result(*result);
}

extern "C" void korvanis_determine_results_free(CDetermineResults* results) {
  if (results == nullptr) return;
  korvanis::capi::free_array(results->entries, results->n_entries, [](CDetermineEntry& e) {
    korvanis::capi::drop_od_result(e.result);
    std::free(e.object_id);
    std::free(e.error);
    e.object_id = nullptr;
    e.error = nullptr;
  });
  korvanis::capi::free_texts(results->warnings, results->n_warnings);
}

extern "C" void korvanis_evaluate_result_free(CEvaluateResult* result) {
  if (result == nullptr) return;
  korvanis::capi::free_residual_rows(result->residuals, result->n_residuals);
  result->residuals = nullptr;
  result->n_residuals = 0;
}

extern "C" void korvanis_plan_result_free(CPlanResult* result) {
  if (result == nullptr) return;
  std::free(result->orbit_id);
  result->orbit_id = nullptr;
  // Candidates nest one level deeper: each owns an array of texts, which must go before the
  // candidate array that holds its pointer and count.
  korvanis::capi::free_array(result->candidates, result->n_candidates, [](CPlanCandidate& c) {
    std::free(c.obs_code);
    korvanis::capi::free_texts(c.radar_provenance, c.n_radar_provenance);
  });
  korvanis::capi::free_array(result->ephemeris, result->n_ephemeris, [](CPlanEphemerisRow&) {});
  korvanis::capi::free_array(result->bplanes, result->n_bplanes, [](CBPlaneRecord& b) { std::free(b.body); });
}

extern "C" void korvanis_ephemeris_result_free(CEphemerisResult* result) {
  if (result == nullptr) return;
  korvanis::capi::free_array(result->entries, result->n_entries, [](CEphemerisEntry& e) { std::free(e.orbit_id); });
  korvanis::capi::free_array(result->sensitivity_rows, result->n_sensitivity_rows, [](CSensitivityRow& s) {
    std::free(s.orbit_id);
    std::free(s.object_id);
    std::free(s.jacobian);
    std::free(s.hessian);
  });
  korvanis::capi::free_texts(result->warnings, result->n_warnings);
  // Must come last, since it wipes the pointers the frees above read. It clears the scalar fields
  // too, whereas the other result frees reset only pointers and counts.
  std::memset(result, 0, sizeof *result);
}
