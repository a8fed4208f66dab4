// Every free export of the C interface, each with records of none, one and
// several entries that own library allocations (texts, arrays inside arrays),
// as the library fills them. The checked build's leak check at exit sees an
// entry a free function passes over (a loop starting one late, a count of one
// taken for none); a double free or a wild free fails at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <type_traits>

#include "capi/error_state.h"
#include "korvanis.h"

namespace korvanis::capi::every_free {
namespace {

// A zeroed heap array of n elements, as the library allocates them (NULL for none).
template <class P>
void give(P*& p, std::size_t n) {
  using T = std::remove_const_t<P>;
  // Zeroed memory matters: a pointer or count that a builder below leaves alone reads as null or
  // 0, a state the free functions must accept. The explicit null for n = 0 avoids calloc(0), which
  // may return either null or a block that would itself need freeing.
  p = n == 0 ? nullptr : static_cast<T*>(std::calloc(n, sizeof(T)));
}

// The array and each text in it are separate allocations, so a free function has to release n
// texts and then the array. With n = 0 the result is null and the loop never touches it.
char** texts(std::size_t n) {
  char** t = nullptr;
  give(t, n);
  for (std::size_t i = 0; i < n; ++i) t[i] = c_string("text");
  return t;
}

// This free function takes a bare pointer and a count, not a record. Nothing is left to inspect
// afterwards, so the leak check alone judges the result.
void free_optical(std::size_t n) {
  COpticalObservation* obs = nullptr;
  give(obs, n);
  for (std::size_t i = 0; i < n; ++i) {
    obs[i].obs_time = c_string("2024-01-01T00:00:00Z");
    obs[i].perm_id = c_string("433");
    obs[i].obs_id = c_string("id");
    obs[i].remarks = c_string("r");
  }
  // The array passes to the library here. obs still holds the old address afterwards, so it must
  // not be read or freed again.
  korvanis_observations_free(obs, n);
}

void free_radar(std::size_t n) {
  CRadarObservation* obs = nullptr;
  give(obs, n);
  for (std::size_t i = 0; i < n; ++i) {
    obs[i].obs_time = c_string("2024-01-01T00:00:00Z");
    obs[i].perm_id = c_string("433");
    obs[i].remarks = c_string("r");
  }
  korvanis_radar_observations_free(obs, n);
}

// Three parallel arrays share the single batch.count, and each orbit owns five more arrays with
// lengths of their own. A release therefore has to go through the orbits before it drops the array
// that holds them.
void free_orbits_batch(std::size_t n) {
  COrbitsBatch batch{};
  give(batch.orbits, n);
  batch.orbit_ids = texts(n);
  batch.object_ids = texts(n);
  batch.count = n;
  for (std::size_t i = 0; i < n; ++i) {
    COrbit& o = batch.orbits[i];
    // The assignment inside the call stores the length and passes the same value on as the size,
    // so the two cannot drift apart. The inner lengths stay at 2 or 1 whatever n is.
    give(o.thrust_arcs, o.thrust_arcs_len = 2);
    give(o.dv_corrections, o.dv_corrections_len = 2);
    give(o.correction_covariances, o.correction_covariances_len = 2);
    give(o.state_param_cross, o.state_param_cross_len = 1);
    give(o.param_pair_cross, o.param_pair_cross_len = 1);
  }
  korvanis_orbits_batch_free(&batch);
  EXPECT_EQ(batch.orbits, nullptr);
  EXPECT_EQ(batch.orbit_ids, nullptr);
  EXPECT_EQ(batch.object_ids, nullptr);
  EXPECT_EQ(batch.count, 0u);
  // The first call left null pointers and a count of 0, so this one must find nothing to release.
  // If a pointer had stayed behind, it would be freed twice here.
  korvanis_orbits_batch_free(&batch);
}

// The record has three lists, each of whose entries owns further allocations, plus object_ids. No
// separate count is set for object_ids; it is as long as rows.
void free_propagation(std::size_t n) {
  CPropagationResult r{};
  give(r.rows, r.n_rows = n);
  r.object_ids = texts(n);
  for (std::size_t i = 0; i < n; ++i) {
    give(r.rows[i].state_param_cross, r.rows[i].n_state_param_cross = 1);
    give(r.rows[i].param_pair_cross, r.rows[i].n_param_pair_cross = 1);
  }
  give(r.events, r.n_events = n);
  for (std::size_t i = 0; i < n; ++i) {
    r.events[i].event_type = c_string("close_approach");
    r.events[i].orbit_id = c_string("a");
    r.events[i].object_id = c_string("");
    r.events[i].body = c_string("Earth");
  }
  give(r.mixtures, r.n_mixtures = n);
  for (std::size_t i = 0; i < n; ++i) {
    CMixtureRecord& m = r.mixtures[i];
    m.orbit_id = c_string("a");
    // These four arrays belong to one mixture record, and no lengths are stored for them here.
    // They hold plain zeroed data, so releasing each block by its pointer is enough.
    give(m.ca_epochs_mjd_tdb, 1);
    give(m.component_counts, 1);
    give(m.component_offsets, 1);
    give(m.components, 2);
  }
  korvanis_propagation_result_free(&r);
  const CPropagationResult zero{};
  // Comparing the whole record covers each pointer and count without naming them. It works because
  // this function fills nothing but lists and their counts; a scalar set above would survive the
  // free and fail the comparison.
  EXPECT_EQ(std::memcmp(&r, &zero, sizeof zero), 0);
  korvanis_propagation_result_free(&r);
}

// Here the record itself is on the heap and the free function releases it together with its
// entries. That is why s is neither inspected nor passed a second time: it dangles after the call.
void free_covariance_series(std::size_t n) {
  CTaggedCovarianceSeries* s = nullptr;
  give(s, 1);
  give(s->entries, s->count = n);
  korvanis_tagged_covariance_series_free(s);
}

// The two arrays are independent, each with its own count. The record stays on the stack, so it
// can be checked and freed again.
void free_orbit_covariance(std::size_t n) {
  COrbitCovariance c{};
  give(c.state_param_cross, c.n_state_param_cross = n);
  give(c.param_pair_cross, c.n_param_pair_cross = n);
  korvanis_orbit_covariance_free(&c);
  EXPECT_EQ(c.state_param_cross, nullptr);
  EXPECT_EQ(c.n_param_pair_cross, 0u);
  korvanis_orbit_covariance_free(&c);
}

// Taking the pointer and the count by reference lets the orbit determination and evaluation
// records share this builder. Each row gets three texts of its own, so three rows make nine texts
// and one array.
void fill_residuals(CResidual*& rows, std::size_t& count, std::size_t n) {
  give(rows, count = n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].obs_id = c_string("o");
    rows[i].object_id = c_string("x");
    rows[i].ast_cat = c_string("Gaia2");
  }
}

// Fills each list of the record with n entries, including those in the nested photometry and orbit
// members, whose memory is released through the outer record. Both free_od and free_determine
// build on it.
void fill_od(COdResult& r, std::size_t n) {
  fill_residuals(r.residuals, r.n_residuals, n);
  give(r.station_biases, r.n_station_biases = n);
  for (std::size_t i = 0; i < n; ++i) r.station_biases[i].obs_code = c_string("F51");
  give(r.photometry.bands, r.photometry.n_bands = n);
  for (std::size_t i = 0; i < n; ++i) r.photometry.bands[i].band = c_string("V");
  give(r.photometry.gates, r.photometry.n_gates = n);
  for (std::size_t i = 0; i < n; ++i) r.photometry.gates[i].gate_reason = c_string("too few");
  r.photometry.dropped_bands = texts(r.photometry.n_dropped_bands = n);
  // A single text has no count, so its pointer alone says whether it is there. Tying it to n lets
  // the empty case cover a null text as well.
  r.covariance_trust_body = n == 0 ? nullptr : c_string("Earth");
  r.warnings = texts(r.n_warnings = n);
  give(r.orbit.state_param_cross, r.orbit.n_state_param_cross = n);
  give(r.orbit.param_pair_cross, r.orbit.n_param_pair_cross = n);
}

void free_od(std::size_t n) {
  COdResult r{};
  fill_od(r, n);
  korvanis_od_result_free(&r);
  EXPECT_EQ(r.residuals, nullptr);
  EXPECT_EQ(r.warnings, nullptr);
  korvanis_od_result_free(&r);
}

// The nesting multiplies: with n = 3 there are three entries of three residuals with three texts
// each, 27 residual texts in all, besides the other lists. An inner loop that stops early
// therefore leaks.
void free_determine(std::size_t n) {
  CDetermineResults r{};
  give(r.entries, r.n_entries = n);
  for (std::size_t i = 0; i < n; ++i) {
    fill_od(r.entries[i].result, n);
    // Both texts are set next to a filled result, so the release may not treat an error and a
    // result as alternatives.
    r.entries[i].object_id = c_string("2024 AB");
    r.entries[i].error = c_string("IOD failed");
  }
  r.warnings = texts(r.n_warnings = n);
  korvanis_determine_results_free(&r);
  EXPECT_EQ(r.entries, nullptr);
  EXPECT_EQ(r.n_warnings, 0u);
  korvanis_determine_results_free(&r);
}

void free_evaluate(std::size_t n) {
  CEvaluateResult r{};
  fill_residuals(r.residuals, r.n_residuals, n);
  korvanis_evaluate_result_free(&r);
  EXPECT_EQ(r.residuals, nullptr);
  korvanis_evaluate_result_free(&r);
}

void free_plan(std::size_t n) {
  CPlanResult r{};
  // This text is set even when n is 0, so the release must not return early just because the lists
  // are empty.
  r.orbit_id = c_string("orbit");
  give(r.candidates, r.n_candidates = n);
  for (std::size_t i = 0; i < n; ++i) {
    r.candidates[i].obs_code = c_string("253");
    // Each candidate owns a list of texts with its own count; with n = 3 that makes nine texts
    // under three candidates.
    r.candidates[i].radar_provenance = texts(r.candidates[i].n_radar_provenance = n);
  }
  give(r.ephemeris, r.n_ephemeris = n);
  give(r.bplanes, r.n_bplanes = n);
  for (std::size_t i = 0; i < n; ++i) r.bplanes[i].body = c_string("Earth");
  korvanis_plan_result_free(&r);
  EXPECT_EQ(r.candidates, nullptr);
  EXPECT_EQ(r.n_bplanes, 0u);
  korvanis_plan_result_free(&r);
}

void free_ephemeris(std::size_t n) {
  CEphemerisResult r{};
  give(r.entries, r.n_entries = n);
  for (std::size_t i = 0; i < n; ++i) r.entries[i].orbit_id = c_string("orbit");
  give(r.sensitivity_rows, r.n_sensitivity_rows = n);
  for (std::size_t i = 0; i < n; ++i) {
    CSensitivityRow& s = r.sensitivity_rows[i];
    s.orbit_id = c_string("orbit");
    s.object_id = c_string("object");
    // Each row owns both blocks at a fixed size, whatever n is. No length is stored for them here,
    // so only the pointers lead to them.
    give(s.jacobian, 36);
    give(s.hessian, 216);
  }
  r.warnings = texts(r.n_warnings = n);
  korvanis_ephemeris_result_free(&r);
  const CEphemerisResult zero{};
  // No scalar is set above, so a fully released record must equal a zero one byte for byte.
  EXPECT_EQ(std::memcmp(&r, &zero, sizeof zero), 0);
  korvanis_ephemeris_result_free(&r);
}

void free_impacts(std::size_t n) {
  CImpactResult r{};
  give(r.records, r.count = n);
  for (std::size_t i = 0; i < n; ++i) {
    r.records[i].orbit_id = c_string("a");
    r.records[i].object_id = c_string("b");
    r.records[i].body = c_string("Earth");
  }
  korvanis_compute_impact_probabilities_result_free(&r);
  EXPECT_EQ(r.records, nullptr);
  EXPECT_EQ(r.count, 0u);
  korvanis_compute_impact_probabilities_result_free(&r);
}

void free_b_planes(std::size_t n) {
  CBPlaneResult r{};
  give(r.records, r.count = n);
  for (std::size_t i = 0; i < n; ++i) r.records[i].body = c_string("Earth");
  korvanis_compute_b_planes_result_free(&r);
  EXPECT_EQ(r.records, nullptr);
  EXPECT_EQ(r.count, 0u);
  korvanis_compute_b_planes_result_free(&r);
}

// The observers are given no allocations of their own, so one block is all there is to release.
void free_observers(std::size_t n) {
  CObserverResult r{};
  give(r.observers, r.count = n);
  korvanis_observer_result_free(&r);
  EXPECT_EQ(r.observers, nullptr);
  korvanis_observer_result_free(&r);
}

void free_states(std::size_t n) {
  CStateResult r{};
  give(r.states, r.count = n);
  korvanis_state_result_free(&r);
  EXPECT_EQ(r.states, nullptr);
  korvanis_state_result_free(&r);
}

void free_missing_files(std::size_t n) {
  CMissingDataFiles f{};
  // The count is assigned within the call, so it always equals the length of the names array.
  f.names = texts(f.count = n);
  korvanis_missing_data_files_free(&f);
  EXPECT_EQ(f.names, nullptr);
  EXPECT_EQ(f.count, 0u);
  korvanis_missing_data_files_free(&f);
}

// Two lists with separate counts: the origins are a flat array, while each kernel owns three
// texts.
void free_description(std::size_t n) {
  CBuiltSystemDescription d{};
  give(d.perturber_origins, d.perturber_origin_count = n);
  give(d.kernels, d.kernel_count = n);
  for (std::size_t i = 0; i < n; ++i) {
    d.kernels[i].path = c_string("de.bsp");
    d.kernels[i].sha256 = c_string("00");
    d.kernels[i].name = c_string("de");
  }
  korvanis_builtsystem_description_free(&d);
  EXPECT_EQ(d.kernels, nullptr);
  EXPECT_EQ(d.perturber_origin_count, 0u);
  korvanis_builtsystem_description_free(&d);
}

// Records of no list: the fields are all filled whatever the count.
void free_versions(std::size_t) {
  CVersions v{c_string("1"), c_string("2"), c_string("3"), c_string("4")};
  korvanis_versions_free(&v);
  // Two of the four pointers are checked directly; a text left unreleased in the others shows up
  // as a leak.
  EXPECT_EQ(v.korvanis_core, nullptr);
  EXPECT_EQ(v.fesko, nullptr);
  korvanis_versions_free(&v);
}

void free_string(std::size_t) { korvanis_string_free(c_string("text")); }

// Handles: the null handle is a no-op; handles made by the library are
// freed by the tests that make them.
void free_handles(std::size_t) {
  korvanis_context_free(nullptr);
  korvanis_builtsystem_free(nullptr);
  korvanis_session_free(nullptr);
}

TEST(EveryFree, ReleasesRecordsOfNoneOneAndSeveralEntries) {
  // The last row stands for three handle functions at once, since they share one runner. A new
  // free function needs a runner and a row here, and a line in the null test below.
  const struct {
    const char* name;
    std::function<void(std::size_t)> run;
  } cases[] = {
      {"korvanis_observations_free", free_optical},
      {"korvanis_radar_observations_free", free_radar},
      {"korvanis_orbits_batch_free", free_orbits_batch},
      {"korvanis_propagation_result_free", free_propagation},
      {"korvanis_tagged_covariance_series_free", free_covariance_series},
      {"korvanis_orbit_covariance_free", free_orbit_covariance},
      {"korvanis_od_result_free", free_od},
      {"korvanis_determine_results_free", free_determine},
      {"korvanis_evaluate_result_free", free_evaluate},
      {"korvanis_plan_result_free", free_plan},
      {"korvanis_ephemeris_result_free", free_ephemeris},
      {"korvanis_compute_impact_probabilities_result_free", free_impacts},
      {"korvanis_compute_b_planes_result_free", free_b_planes},
      {"korvanis_observer_result_free", free_observers},
      {"korvanis_state_result_free", free_states},
      {"korvanis_missing_data_files_free", free_missing_files},
      {"korvanis_builtsystem_description_free", free_description},
      {"korvanis_versions_free", free_versions},
      {"korvanis_string_free", free_string},
      {"korvanis_context_free, korvanis_builtsystem_free, korvanis_session_free", free_handles},
  };
  for (const auto& c : cases) {
    // Three is the smallest count with a first, a middle and a last entry, so a loop that skips
    // either end or stops after one is noticed. Twenty runners at three counts give 60 runs.
    for (std::size_t n : {0u, 1u, 3u}) {
      // The checks sit inside the runners, so without this trace a failure would not say which
      // count was in use.
      SCOPED_TRACE(::testing::Message() << c.name << " with " << n << " entries");
      c.run(n);
    }
  }
}

// The null record is no fault for any free function.
TEST(EveryFree, NullRecordsAreNoOps) {
  // The count of 3 is deliberate: with 0 the loop would not run and the null pointer would go
  // untested.
  korvanis_observations_free(nullptr, 3);
  korvanis_radar_observations_free(nullptr, 3);
  korvanis_orbits_batch_free(nullptr);
  korvanis_propagation_result_free(nullptr);
  korvanis_tagged_covariance_series_free(nullptr);
  korvanis_orbit_covariance_free(nullptr);
  korvanis_od_result_free(nullptr);
  korvanis_determine_results_free(nullptr);
  korvanis_evaluate_result_free(nullptr);
  korvanis_plan_result_free(nullptr);
  korvanis_ephemeris_result_free(nullptr);
  korvanis_compute_impact_probabilities_result_free(nullptr);
  korvanis_compute_b_planes_result_free(nullptr);
  korvanis_observer_result_free(nullptr);
  korvanis_state_result_free(nullptr);
  korvanis_missing_data_files_free(nullptr);
  korvanis_builtsystem_description_free(nullptr);
  korvanis_versions_free(nullptr);
  korvanis_string_free(nullptr);
}

}  // namespace
}  // namespace korvanis::capi::every_free
