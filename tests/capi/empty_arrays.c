/* An array of count 0 is not read, so its pointer may be NULL: every export
 * that takes an array answers a count 0 the same, status and text, whether its
 * pointer is NULL or points at a record, and never with "null pointer
 * argument" (but for a session, which the header says needs observations); a
 * NULL pointer with a non-zero count is still refused. An empty copy is NULL
 * with count 0, an empty table a file, no state transformed nothing written.
 * Results of calls that succeed are released. Public header and shared library only,
 * on the sample data directory; nothing here integrates more than a day. */
#define _POSIX_C_SOURCE 200809L

#include "korvanis.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "orbit_record.h"

/* KORVANIS_SAMPLE_DATA_DIR must expand to a string literal, because it is joined to "/datadir" at
   compile time. */
static const char kDataDir[] = KORVANIS_SAMPLE_DATA_DIR "/datadir";
/* The case functions share one signature that carries only `null`, so context, handles and inputs
   sit at file scope. main fills them through make_inputs and open_sample_system before the first
   case runs, and nothing reassigns them while the cases run. */
static KorvanisContext* g_ctx;
static KorvanisBuiltSystem* g_handle;    /* Approximate, ICRF */
static KorvanisBuiltSystem* g_od_handle; /* Approximate, for orbit determination */

/* Static storage starts as all zero bytes, and make_inputs sets only what must differ from that.
   g_options, g_ephemeris and g_od are never assigned, so they go to the exports as all-zero
   structs. */
static COrbit g_orbit;
/* One day after the epoch 60000.0 of g_orbit, which keeps a propagation that does run within the
   one-day limit stated above. */
static double g_epoch = 60001.0;
static CPropagationOptions g_options;
static CObserverState g_observer;
static CEphemerisConfig g_ephemeris;
static COpticalObservation g_optical;
static COdConfig g_od;
static CUncertaintyMethod g_method;
static CPlannedObservation g_planned;
static CPlanConfig g_plan;
/* Arrays of one element, so that PICK(g_names) yields a pointer to a real entry in the run that
   does not pass NULL. */
static const char* g_names[1] = {"433"};
static const char* g_codes[1] = {"500"};

/* Has to run before the cases, which read these globals directly. The records must be plausible as
   well as non-NULL: in many cases one of them is passed with count 1 beside the empty array, and a
   bad value there could cause a refusal that has nothing to do with the empty array. */
static void make_inputs(void) {
  const double x[6] = {1.2, 0.0, 0.0, 0.0, 0.0157, 0.0};
  g_orbit = plain_orbit("sample", 60000.0, x, 0, 10);
  /* Four bytes are the three characters of the code and its terminator. */
  memcpy(g_observer.obs_code, "500", 4);
  g_observer.epoch_mjd_tdb = 60001.0;
  g_observer.state[0] = 1.0;
  g_observer.observing_night = -1;
  g_optical.obs_time = "2024-01-01T00:00:00Z";
  memcpy(g_optical.stn, "F51", 4);
  g_optical.ra = 10.0;
  g_optical.dec = -5.0;
  g_optical.perm_id = "433";
  g_method.tag = KORVANIS_UNCERTAINTY_FIRST_ORDER;
  /* This record is handed over only by plan_planned, and there with count 0, so its epoch ten days
     after the orbit's does not ask for a ten-day integration. */
  g_planned.epoch_mjd_tdb = 60010.0;
  g_planned.obs_code = "F51";
  g_plan.epsilon = 1e-9;
}

/* One call with the array of the case at count 0: NULL when `null`, else a real record. */
#define PICK(p) (null ? NULL : (p))

/* Pattern of the result cases: zero the result, call with count 0, release only on status 0,
   return the status. After a refusal no further export is called here, so the caller can still
   read the text of this very call through korvanis_last_error. */
static int32_t propagate_orbits(int null) {
  CPropagationResult out;
  memset(&out, 0, sizeof out);
  /* With null = 1 the export receives (NULL, 0), with null = 0 it receives (&g_orbit, 0).
     Everything else is identical in both runs, so a different answer can only come from the
     pointer having been looked at. */
  const int32_t s = korvanis_propagate(g_ctx, PICK(&g_orbit), 0, &g_epoch, 1, &g_options, &out);
  if (s == 0) korvanis_propagation_result_free(&out);
  return s;
}
/* The mirror of propagate_orbits: the orbit is real with count 1 and the epochs are the empty
   array. Emptying one array at a time keeps the rule for one from hiding what happens to the
   other. */
static int32_t propagate_epochs(int null) {
  CPropagationResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_propagate(g_ctx, &g_orbit, 1, PICK(&g_epoch), 0, &g_options, &out);
  if (s == 0) korvanis_propagation_result_free(&out);
  return s;
}
/* The same question put to the export that takes a built system. Its status need not equal that of
   the context export, since the cases are compared with themselves and not with each other. */
static int32_t handle_propagate_orbits(int null) {
  CPropagationResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_builtsystem_propagate(g_handle, g_ctx, PICK(&g_orbit), 0, &g_epoch, 1, &g_options, &out);
  if (s == 0) korvanis_propagation_result_free(&out);
  return s;
}
/* Orbit present, epochs empty, through the handle; the release follows the same success-only rule
   as in propagate_orbits. */
static int32_t handle_propagate_epochs(int null) {
  CPropagationResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_builtsystem_propagate(g_handle, g_ctx, &g_orbit, 1, PICK(&g_epoch), 0, &g_options, &out);
  if (s == 0) korvanis_propagation_result_free(&out);
  return s;
}
/* One real observer accompanies the empty orbit array, so a refusal cannot be blamed on missing
   observers. */
static int32_t ephemeris_orbits(int null) {
  CEphemerisResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_generate_ephemeris(g_ctx, PICK(&g_orbit), 0, &g_observer, 1, &g_ephemeris, &out);
  if (s == 0) korvanis_ephemeris_result_free(&out);
  return s;
}
/* One real orbit accompanies the empty observer array, the reverse of ephemeris_orbits. */
static int32_t ephemeris_observers(int null) {
  CEphemerisResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_generate_ephemeris(g_ctx, &g_orbit, 1, PICK(&g_observer), 0, &g_ephemeris, &out);
  if (s == 0) korvanis_ephemeris_result_free(&out);
  return s;
}
/* Handle counterpart of ephemeris_orbits; g_handle is the ICRF system and g_od_handle is kept for
   the orbit determination cases. */
static int32_t handle_ephemeris_orbits(int null) {
  CEphemerisResult out;
  memset(&out, 0, sizeof out);
  const int32_t s =
      korvanis_builtsystem_generate_ephemeris(g_handle, g_ctx, PICK(&g_orbit), 0, &g_observer, 1, &g_ephemeris, &out);
  if (s == 0) korvanis_ephemeris_result_free(&out);
  return s;
}
/* Handle counterpart of ephemeris_observers, with the orbit real and only the observer pointer
   varying. */
static int32_t handle_ephemeris_observers(int null) {
  CEphemerisResult out;
  memset(&out, 0, sizeof out);
  const int32_t s =
      korvanis_builtsystem_generate_ephemeris(g_handle, g_ctx, &g_orbit, 1, PICK(&g_observer), 0, &g_ephemeris, &out);
  if (s == 0) korvanis_ephemeris_result_free(&out);
  return s;
}
/* The two further arrays are (NULL, 0) in both runs, so the optical pointer is the only thing that
   varies. With every array empty there is nothing to fit, and answers() pins the resulting
   failure. */
static int32_t determine_optical(int null) {
  CDetermineResults out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_determine(g_ctx, PICK(&g_optical), 0, NULL, 0, NULL, 0, &g_od, &out);
  /* Released whatever the status, unlike the results above. The memset therefore matters after a
     failure too: the free has to meet a struct with defined contents. */
  korvanis_determine_results_free(&out);
  return s;
}
/* Uses g_od_handle, the system opened for orbit determination, and releases its result after a
   failure as well, as determine_optical does. */
static int32_t handle_determine_optical(int null) {
  CDetermineResults out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_builtsystem_determine(g_od_handle, g_ctx, PICK(&g_optical), 0, NULL, 0, NULL, 0, &g_od, &out);
  korvanis_determine_results_free(&out);
  return s;
}
/* Refinement starts from a given orbit, so g_orbit is passed as a real record and only the
   observations are empty. */
static int32_t refine_optical(int null) {
  COdResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_refine(g_ctx, &g_orbit, PICK(&g_optical), 0, &g_od, &out);
  if (s == 0) korvanis_od_result_free(&out);
  return s;
}
/* As refine_optical, through the orbit determination handle. */
static int32_t handle_refine_optical(int null) {
  COdResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_builtsystem_refine(g_od_handle, g_ctx, &g_orbit, PICK(&g_optical), 0, &g_od, &out);
  if (s == 0) korvanis_od_result_free(&out);
  return s;
}
/* Evaluation also takes a real orbit; with no observations there are no residuals to form, and the
   case only asks that both pointers lead to the same answer. */
static int32_t evaluate_optical(int null) {
  CEvaluateResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_evaluate(g_ctx, &g_orbit, PICK(&g_optical), 0, &g_od, &out);
  if (s == 0) korvanis_evaluate_result_free(&out);
  return s;
}
/* As evaluate_optical, through the orbit determination handle. */
static int32_t handle_evaluate_optical(int null) {
  CEvaluateResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_builtsystem_evaluate(g_od_handle, g_ctx, &g_orbit, PICK(&g_optical), 0, &g_od, &out);
  if (s == 0) korvanis_evaluate_result_free(&out);
  return s;
}
/* Orbits and methods become NULL together, both with count 0. A mismatch reported for this case
   therefore does not say which of the two pointers was read. */
static int32_t impacts_orbits(int null) {
  CImpactResult out;
  memset(&out, 0, sizeof out);
  const int32_t s =
      korvanis_compute_impact_probabilities(g_ctx, PICK(&g_orbit), 0, PICK(&g_method), 0, NULL, 60002.0, 0, &out);
  if (s == 0) korvanis_compute_impact_probabilities_result_free(&out);
  return s;
}
/* Shares its inputs with impacts_orbits, including the paired orbit and method pointers, so the
   two exports are held to the same rule. */
static int32_t b_planes_orbits(int null) {
  CBPlaneResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_compute_b_planes(g_ctx, PICK(&g_orbit), 0, PICK(&g_method), 0, NULL, 60002.0, 0, &out);
  if (s == 0) korvanis_compute_b_planes_result_free(&out);
  return s;
}
/* The NULL before the planned observations is the same in both runs and so plays no part in the
   comparison; only the pointer next to the 0 changes. */
static int32_t plan_planned(int null) {
  CPlanResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_evaluate_plan(g_ctx, &g_orbit, NULL, PICK(&g_planned), 0, &g_plan, &out);
  if (s == 0) korvanis_plan_result_free(&out);
  return s;
}
/* 399 and 10 are the NAIF ids of the Earth and the Sun. The ids are valid, so the epoch array is
   the only input that is empty. */
static int32_t states_epochs(int null) {
  CStateResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_get_states(g_ctx, 399, 10, PICK(&g_epoch), 0, 0, &out);
  if (s == 0) korvanis_state_result_free(&out);
  return s;
}
/* No codes but one epoch; observers_epochs covers the reverse, so each of the two arrays of this
   export is emptied on its own. */
static int32_t observers_codes(int null) {
  CObserverResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_get_observers(g_ctx, PICK(g_codes), 0, &g_epoch, 1, 0, 0, &out);
  if (s == 0) korvanis_observer_result_free(&out);
  return s;
}
/* One code but no epochs. */
static int32_t observers_epochs(int null) {
  CObserverResult out;
  memset(&out, 0, sizeof out);
  const int32_t s = korvanis_get_observers(g_ctx, g_codes, 1, PICK(&g_epoch), 0, 0, 0, &out);
  if (s == 0) korvanis_observer_result_free(&out);
  return s;
}
/* The web queries need at least one name; the answer comes before any request. */
static int32_t horizons_names(int null) {
  CEphemerisResult out;
  memset(&out, 0, sizeof out);
  return korvanis_query_horizons(PICK(g_names), 0, "500", &g_epoch, 1, NULL, &out);
}
static int32_t observations_names(int null) {
  COpticalObservation* found = NULL;
  size_t n = 0;
  return korvanis_query_observations(PICK(g_names), 0, NULL, &found, &n);
}
static int32_t radar_names(int null) {
  CRadarObservation* found = NULL;
  size_t n = 0;
  return korvanis_query_radar(PICK(g_names), 0, NULL, &found, &n);
}
static int32_t sbdb_names(int null) {
  COrbitsBatch out;
  memset(&out, 0, sizeof out);
  return korvanis_query_sbdb(PICK(g_names), 0, NULL, &out);
}

/* One row per array argument, or per pair that is emptied together. A new export that takes an
   array needs a function of this shape and a row in kCases, otherwise nothing here exercises it. */
typedef struct Case {
  /* Printed after "korvanis_" in failure messages, so it starts with the export's name without
     that prefix. */
  const char* name;
  /* Called with 0 for a real record and with 1 for NULL. Returns the export's status, or -100 when
     the export reported success but left a wrong result behind. */
  int32_t (*call)(int null);
} Case;

/* Checks more than the status: the output is filled with a known byte beforehand, and any byte
   that changes turns the answer into -100. */
static int32_t transform_states(int null) {
  CoordinateState out[1];
  memset(out, 0x5a, sizeof out);
  const int32_t s = korvanis_transform_coordinates(g_ctx, PICK(&g_orbit.state), 0, 1, 0, 10, out);
  /* Looking through unsigned char is allowed for any object and covers padding bytes as well. If
     the export stored a single 0.0, its first byte would read 0x00 instead of 0x5a and the case
     would return -100. */
  const unsigned char* b = (const unsigned char*)out;
  for (size_t i = 0; i < sizeof out; ++i)
    if (b[i] != 0x5a) return -100; /* nothing may be written for no states */
  return s;
}
/* Both outputs start with values that are wrong for an empty copy, a non-NULL pointer and 7. An
   export that returned 0 without setting them would be caught, whereas starting from NULL and 0
   would hide it. */
static int32_t copy_optical(int null) {
  COpticalObservation* copy = (COpticalObservation*)&g_optical;
  size_t n = 7;
  const int32_t s = korvanis_observations_from_array(PICK(&g_optical), 0, &copy, &n);
  /* && binds tighter than ?:, so -100 is reserved for a success with wrong outputs. A refusal
     keeps its own status, and the outputs are then not judged. */
  return s == 0 && (copy != NULL || n != 0) ? -100 : s;
}
static int32_t copy_radar(int null) {
  /* The static record serves twice: as the real record for the run without NULL, and as the
     non-NULL starting value that the export has to replace. */
  static CRadarObservation radar;
  CRadarObservation* copy = &radar;
  size_t n = 7;
  const int32_t s = korvanis_radar_observations_from_array(PICK(&radar), 0, &copy, &n);
  return s == 0 && (copy != NULL || n != 0) ? -100 : s;
}
/* The constructor returns a pointer and no status, so NULL is mapped to -1 and a session to 0,
   which lets this case share the table with the others. */
static int32_t session_obs(int null) {
  KorvanisSession* s = korvanis_session_new(PICK(&g_optical), 0, &g_od);
  /* Reached with NULL when the session was refused, so the free has to accept NULL. It also has to
     leave the error text alone, because the callers read korvanis_last_error only after this
     function returns. */
  korvanis_session_free(s);
  return s == NULL ? -1 : 0;
}
static int32_t sbdb_warned(int null) {
  COrbitsBatch out;
  char* warnings = NULL;
  return korvanis_query_sbdb_with_warnings(PICK(g_names), 0, NULL, &out, &warnings);
}
/* A table without rows: the file is written (CSV with its header line alone). */
static const char kTable[] = "empty_arrays.table";
/* Defines a case function for one writer. The unlink comes first because all these cases share one
   path: without it, a file left by the previous writer would satisfy access() even if this export
   had written nothing. A success with no file gives -100; a refusal returns its own status
   unchanged. */
#define EMPTY_TABLE(name, export, record)                                                       \
  static int32_t name(int null) {                                                               \
    static record r;                                                                             \
    unlink(kTable);                                                                              \
    const int32_t s = export(kTable, PICK(&r), 0);                                               \
    return s == 0 && access(kTable, F_OK) != 0 ? -100 : s;                                       \
  }
/* Four record types in three formats give twelve functions. Each name defined here must also
   appear in kCases, or the function is never called. */
EMPTY_TABLE(ephemeris_csv, korvanis_ephemeris_write_csv, CEphemerisEntry)
EMPTY_TABLE(ephemeris_json, korvanis_ephemeris_write_json, CEphemerisEntry)
EMPTY_TABLE(ephemeris_parquet, korvanis_ephemeris_write_parquet, CEphemerisEntry)
EMPTY_TABLE(events_csv, korvanis_events_write_csv, CEventRecord)
EMPTY_TABLE(events_json, korvanis_events_write_json, CEventRecord)
EMPTY_TABLE(events_parquet, korvanis_events_write_parquet, CEventRecord)
EMPTY_TABLE(summary_csv, korvanis_fit_summary_write_csv, CFitSummary)
EMPTY_TABLE(summary_json, korvanis_fit_summary_write_json, CFitSummary)
EMPTY_TABLE(summary_parquet, korvanis_fit_summary_write_parquet, CFitSummary)
EMPTY_TABLE(residuals_csv, korvanis_residuals_write_csv, CResidual)
EMPTY_TABLE(residuals_json, korvanis_residuals_write_json, CResidual)
EMPTY_TABLE(residuals_parquet, korvanis_residuals_write_parquet, CResidual)

static const Case kCases[] = {
    {"propagate, orbits", propagate_orbits},
    {"propagate, epochs", propagate_epochs},
    {"builtsystem_propagate, orbits", handle_propagate_orbits},
    {"builtsystem_propagate, epochs", handle_propagate_epochs},
    {"generate_ephemeris, orbits", ephemeris_orbits},
    {"generate_ephemeris, observers", ephemeris_observers},
    {"builtsystem_generate_ephemeris, orbits", handle_ephemeris_orbits},
    {"builtsystem_generate_ephemeris, observers", handle_ephemeris_observers},
    {"determine, observations", determine_optical},
    {"builtsystem_determine, observations", handle_determine_optical},
    {"refine, obs", refine_optical},
    {"builtsystem_refine, obs", handle_refine_optical},
    {"evaluate, obs", evaluate_optical},
    {"builtsystem_evaluate, obs", handle_evaluate_optical},
    {"compute_impact_probabilities, orbits and methods", impacts_orbits},
    {"compute_b_planes, orbits and methods", b_planes_orbits},
    {"evaluate_plan, planned", plan_planned},
    {"get_states, epochs", states_epochs},
    {"get_observers, codes", observers_codes},
    {"get_observers, epochs", observers_epochs},
    {"query_horizons, names", horizons_names},
    {"query_observations, designations", observations_names},
    {"query_radar, designations", radar_names},
    {"query_sbdb, names", sbdb_names},
    {"query_sbdb_with_warnings, names", sbdb_warned},
    {"transform_coordinates, states", transform_states},
    {"observations_from_array, obs", copy_optical},
    {"radar_observations_from_array, obs", copy_radar},
    {"session_new, obs", session_obs},
    {"ephemeris_write_csv, records", ephemeris_csv},
    {"ephemeris_write_json, records", ephemeris_json},
    {"ephemeris_write_parquet, records", ephemeris_parquet},
    {"events_write_csv, records", events_csv},
    {"events_write_json, records", events_json},
    {"events_write_parquet, records", events_parquet},
    {"fit_summary_write_csv, records", summary_csv},
    {"fit_summary_write_json, records", summary_json},
    {"fit_summary_write_parquet, records", summary_parquet},
    {"residuals_write_csv, records", residuals_csv},
    {"residuals_write_json, records", residuals_json},
    {"residuals_write_parquet, records", residuals_parquet},
};

/* Runs each case twice and compares the two answers with each other, not with a fixed status. An
   export may therefore accept or refuse an empty array, as long as the pointer makes no
   difference; answers() pins the actual values for a selection of them. */
static void count_zero_reads_no_pointer(void) {
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const Case* c = &kCases[i];
    /* The run with a real record goes first and serves as the reference for the NULL run. */
    const int32_t with_record = c->call(0);
    char text[2048];
    /* Copied out because the second call may replace the text behind korvanis_last_error. The text
       of the second run needs no copy, since no further case is called before it is compared. */
    snprintf(text, sizeof text, "%s", KORVANIS_TEXT_OR_NULL(korvanis_last_error()));
    const int32_t with_null = c->call(1);
    const char* null_text = KORVANIS_TEXT_OR_NULL(korvanis_last_error());
    CHECK(with_null == with_record, "korvanis_%s: status %d with NULL, %d with a record (%s)", c->name,
          (int)with_null, (int)with_record, null_text);
    /* Texts are compared only when the call failed. After a success korvanis_last_error may still
       hold the message of an earlier case, which says nothing about this one. */
    CHECK(with_record == 0 || same_text(null_text, text), "korvanis_%s: \"%s\" with NULL, \"%s\" with a record",
          c->name, null_text, text);
    /* A session needs observations: its refusal of none is "null pointer argument", as the header says. */
    if (c->call != session_obs)
      CHECK(with_null == 0 || !same_text(null_text, "null pointer argument"), "korvanis_%s: %s", c->name, null_text);
  }
  /* The path is relative, so the tables went to the working directory. Each table case removes its
     predecessor's file when it starts, and this removes the last one. */
  unlink(kTable);
}

/* The answers that count 0 gives: an empty result where the export has one to
 * give, the export's own rule where it needs entries. */
static void answers(void) {
  /* The pairwise comparison would also pass if both runs gave the same wrong answer, so concrete
     statuses and texts are fixed here. Each CHECK_LAST_ERROR must directly follow the call it
     belongs to, since another export call in between could change the text. */
  CHECK(propagate_orbits(1) == -1, "propagate without orbits");
  CHECK_LAST_ERROR("orbit count is 0: a propagation needs at least one orbit");
  CHECK(determine_optical(1) != 0, "determine without observations");
  /* Only the start of the message is fixed; the 0 in it shows that no object was attempted. */
  CHECK_LAST_ERROR_PREFIX("orbit determination delivered no orbits (0 object(s) attempted)");
  CHECK(transform_states(1) == 0, "no states to transform: %s", korvanis_last_error());
  /* && stops at the first failure, so the text printed belongs to the copy that failed and not to
     a later call. */
  CHECK(copy_optical(1) == 0 && copy_radar(1) == 0, "copies of no observations: %s", korvanis_last_error());
  /* Called with 0, that is with a real record, and still refused as a null pointer: for a session
     the count alone decides. This is why the loop above exempts session_obs from its last check. */
  CHECK(session_obs(0) == -1, "session without observations");
  CHECK_LAST_ERROR("null pointer argument");
  CHECK(ephemeris_parquet(1) == 0 && residuals_json(1) == 0, "tables without rows: %s", korvanis_last_error());
  CHECK(sbdb_names(1) == -1, "sbdb without names");
  CHECK_LAST_ERROR("at least one object_id is required");
  CStateResult states;
  /* Filled with a non-zero pattern, unlike in states_epochs, so the count of 0 checked below must
     have been written by the call and cannot be left over from a memset. */
  memset(&states, 0x5a, sizeof states);
  CHECK(korvanis_get_states(g_ctx, 399, 10, NULL, 0, 0, &states) == 0, "no epochs: %s", korvanis_last_error());
  CHECK(states.count == 0, "no epochs: %zu states", (size_t)states.count);
  korvanis_state_result_free(&states);
  /* A non-zero count with NULL is still refused. */
  CPropagationResult out;
  /* The counterpart of propagate_orbits(1): the same NULL with count 1 instead of 0. The epoch and
     options are valid, so the refusal can only concern the orbits. */
  CHECK(korvanis_propagate(g_ctx, NULL, 1, &g_epoch, 1, &g_options, &out) == -1, "NULL orbits, count 1");
  CHECK_LAST_ERROR("null pointer argument");
  CHECK(korvanis_get_observers(g_ctx, g_codes, 1, NULL, 2, 0, 0, (CObserverResult*)&out) == -1, "NULL epochs");
  /* This export names the pointer it refuses, so the text differs from the general one checked
     above. */
  CHECK_LAST_ERROR("null epochs pointer");
}

int main(void) {
  /* Comes before the system is opened and needs no context, as it only fills plain structs. */
  make_inputs();
  if (open_sample_system(kDataDir, &g_ctx, &g_handle, &g_od_handle) != 0) return failures;

  count_zero_reads_no_pointer();
  answers();

  /* The handles go before the context that was passed along with them in the calls above. */
  korvanis_builtsystem_free(g_od_handle);
  korvanis_builtsystem_free(g_handle);
  korvanis_context_free(g_ctx);
  return failures;
}
