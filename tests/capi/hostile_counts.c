/* Arrays a hostile or careless host hands over: every export that takes an
 * array, as an argument or inside a record, with a count beside a NULL pointer
 * and with a count no memory could back (beside a real one-record array, so
 * that reading on would run past it). Each must be refused with -1 and a text
 * naming the field before anything is read, written or allocated; the result
 * records stay untouched and no file appears. Public header and shared library
 * only; nothing here propagates or fits. */
#define _POSIX_C_SOURCE 200809L

#include "korvanis.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "orbit_record.h"

/* Adjacent string literals are joined at compile time, so KORVANIS_SAMPLE_DATA_DIR has to expand
   to a quoted string, not to a bare path. */
static const char kDataDir[] = KORVANIS_SAMPLE_DATA_DIR "/datadir";
/* Relative name, so a written file would land in the working directory. The writer wrappers share
   it, which lets one access() test in hostile_arrays cover them, but two runs in the same
   directory would disturb each other. */
static const char kFile[] = "hostile_counts.out";
/* Filled together with the two handles by open_sample_system in main and released there at the
   end; the wrappers below just borrow them. */
static KorvanisContext* g_ctx;
static KorvanisBuiltSystem* g_handle;    /* Approximate, ICRF */
static KorvanisBuiltSystem* g_od_handle; /* Approximate, for orbit determination */

/* 2^60 and 2^40 entries: more bytes than an address space holds (2^40
 * observations of 264 bytes each are 264 TiB). */
#define HUGE_COUNT ((size_t)1 << 60)
/* Decimal spelling of HUGE_COUNT, pasted into the expected messages by literal concatenation, so
   the two must change together. The count also defeats a plain 64-bit size calculation: 2^60
   records of 16 bytes make 2^64 bytes, which wraps to 0. */
#define HUGE_TEXT "1152921504606846976"
/* 2^40 times 264 bytes is about 2.9e14, which still fits in 64 bits, so an overflow test alone
   would let this count through. The expected messages spell it out by hand as 1099511627776 and
   must follow a change made here. */
#define TERA_COUNT ((size_t)1 << 40)

/* Everything any export below reads, valid until a spoil changes it. */
typedef struct Inputs {
  /* Shared by several inputs: the orbit exports take its address, batch.orbits points at it, and
     records_huge borrows it as an arbitrary non-NULL address. Spoiling it therefore also spoils
     the batch. */
  COrbit orbit;
  size_t n_orbits;
  double epoch;
  size_t n_epochs;
  CPropagationOptions options;
  CObserverState observer;
  size_t n_observers;
  CEphemerisConfig ephemeris;
  COpticalObservation optical;
  size_t n_optical;
  CRadarObservation radar;
  size_t n_radar;
  COdConfig od;
  CUncertaintyMethod method;
  size_t n_methods;
  int32_t filter;
  /* Points at filter in this same struct after a reset, so a copy of Inputs would still refer to
     the original's value. */
  const int32_t* filter_naif;
  size_t n_filter;
  CPlannedObservation planned;
  size_t n_planned;
  CPlanConfig plan;
  const char* names[1];
  size_t n_names;
  size_t n_records;
  /* Untyped because the table writers take different record types; in C a void pointer converts to
     each of them without a cast. A reset leaves it NULL. */
  const void* records;
  /* Borrows orbit and batch_ids from this struct and owns nothing. */
  COrbitsBatch batch;
  const char* batch_ids[1];
} Inputs;

/* One static instance, because the wrappers and the spoils take no arguments and meet here. Static
   storage also keeps the pointers between its members valid from one case to the next. */
static Inputs g_in;
/* A real array of four entries for the cases that need a non-NULL pointer beside an impossible
   count. The NULL cases claim a length of 4 without setting the pointer. */
static const int32_t kExcluded[4] = {10, 299, 399, 301};

/* Rebuilds the baseline from which each case departs. The spoils are not undone afterwards, so
   this has to run before each of them. */
static void reset_inputs(void) {
  Inputs* in = &g_in;
  /* Many spoils set a count and nothing else. They rely on this clearing to leave the matching
     pointer NULL, as in excluded_null, so a pointer given a value further down needs a spoil that
     clears it again, as filter_null does. */
  memset(in, 0, sizeof *in);
  const double x[6] = {1.2, 0.0, 0.0, 0.0, 0.0157, 0.0};
  in->orbit = plain_orbit("sample", 60000.0, x, 1, 10);
  in->n_orbits = 1;
  in->epoch = 60001.0;
  in->n_epochs = 1;
  /* Four bytes take in the three characters and their terminating zero; the same holds for stn
     below. */
  memcpy(in->observer.obs_code, "500", 4);
  in->observer.epoch_mjd_tdb = 60001.0;
  in->observer.state[0] = 1.0;
  in->observer.observing_night = -1;
  in->n_observers = 1;
  in->optical.obs_time = "2024-01-01T00:00:00Z";
  memcpy(in->optical.stn, "F51", 4);
  in->optical.ra = 10.0;
  in->optical.dec = -5.0;
  in->optical.perm_id = "433";
  in->n_optical = 1;
  /* n_radar stays 0, so the determination exports receive a valid radar pointer with an empty
     count unless radar_huge raises it. */
  in->radar.obs_time = "2024-01-01T00:00:00Z";
  in->method.tag = KORVANIS_UNCERTAINTY_FIRST_ORDER;
  in->n_methods = 1;
  in->filter = 399;
  /* The pointer is real but n_filter stays 0, so the baseline filter is empty. filter_huge then
     needs to change the count alone, while filter_null must change both. */
  in->filter_naif = &in->filter;
  in->planned.epoch_mjd_tdb = 60010.0;
  in->planned.obs_code = "F51";
  in->n_planned = 1;
  in->plan.epsilon = 1e-9;
  in->names[0] = "433";
  in->n_names = 1;
  /* The batch refers to the orbit above instead of holding its own, which is how batch_thrust_null
     reaches the orbit writers by changing g_in.orbit. */
  in->batch.orbits = &in->orbit;
  in->batch_ids[0] = "sample";
  /* The cast drops const to match the record's field type; the strings behind it are literals and
     must not be modified. */
  in->batch.orbit_ids = (char**)in->batch_ids;
  in->batch.count = 1;
}

/* ---- The exports, each called with g_in and a poisoned result record ---- */

static unsigned char g_out[16384];

/* The wrappers share this argument-free shape so that a Case can hold any of them as a function
   pointer. g_out is plain bytes viewed as the export's own result type, which lets untouched()
   check different records in the same way. sound_inputs_pass calls this one too, expecting
   success. */
static int32_t propagate(void) {
  return korvanis_propagate(g_ctx, &g_in.orbit, g_in.n_orbits, &g_in.epoch, g_in.n_epochs, &g_in.options,
                            (CPropagationResult*)g_out);
}
/* Same inputs as propagate but through a prebuilt handle, so the argument checks of both entry
   points are exercised. */
static int32_t handle_propagate(void) {
  return korvanis_builtsystem_propagate(g_handle, g_ctx, &g_in.orbit, g_in.n_orbits, &g_in.epoch, g_in.n_epochs,
                                        &g_in.options, (CPropagationResult*)g_out);
}
static int32_t ephemeris(void) {
  return korvanis_generate_ephemeris(g_ctx, &g_in.orbit, g_in.n_orbits, &g_in.observer, g_in.n_observers,
                                     &g_in.ephemeris, (CEphemerisResult*)g_out);
}
static int32_t handle_ephemeris(void) {
  return korvanis_builtsystem_generate_ephemeris(g_handle, g_ctx, &g_in.orbit, g_in.n_orbits, &g_in.observer,
                                                 g_in.n_observers, &g_in.ephemeris, (CEphemerisResult*)g_out);
}
/* Three arrays with three counts go in, and the refusal must name the right one: observations,
   radar or initial_orbits. The spoils raise one count at a time so that the expected name is
   unambiguous. */
static int32_t determine(void) {
  return korvanis_determine(g_ctx, &g_in.optical, g_in.n_optical, &g_in.radar, g_in.n_radar, &g_in.orbit,
                            g_in.n_orbits, &g_in.od, (CDetermineResults*)g_out);
}
/* Uses g_od_handle, the handle opened for orbit determination, not g_handle; the refine and
   evaluate handle variants do the same. */
static int32_t handle_determine(void) {
  return korvanis_builtsystem_determine(g_od_handle, g_ctx, &g_in.optical, g_in.n_optical, &g_in.radar, g_in.n_radar,
                                        &g_in.orbit, g_in.n_orbits, &g_in.od, (CDetermineResults*)g_out);
}
/* Takes a single orbit without a count. The expected texts for its inner arrays therefore lack the
   "orbit 0: " prefix seen with exports that take an orbit array; evaluate and plan follow the same
   pattern. */
static int32_t refine(void) {
  return korvanis_refine(g_ctx, &g_in.orbit, &g_in.optical, g_in.n_optical, &g_in.od, (COdResult*)g_out);
}
static int32_t handle_refine(void) {
  return korvanis_builtsystem_refine(g_od_handle, g_ctx, &g_in.orbit, &g_in.optical, g_in.n_optical, &g_in.od,
                                     (COdResult*)g_out);
}
static int32_t evaluate(void) {
  return korvanis_evaluate(g_ctx, &g_in.orbit, &g_in.optical, g_in.n_optical, &g_in.od, (CEvaluateResult*)g_out);
}
static int32_t handle_evaluate(void) {
  return korvanis_builtsystem_evaluate(g_od_handle, g_ctx, &g_in.orbit, &g_in.optical, g_in.n_optical, &g_in.od,
                                       (CEvaluateResult*)g_out);
}
/* A session that comes into being is a failure here: -1 stands for NULL. */
static int32_t session(void) {
  KorvanisSession* s = korvanis_session_new(&g_in.optical, g_in.n_optical, &g_in.od);
  /* Runs on both outcomes, so a session created by mistake is released before the case is
     reported. On the expected refusal s is NULL here. */
  korvanis_session_free(s);
  return s == NULL ? -1 : 0;
}
/* The filter pointer and its count are not adjacent in this signature: the 60100.0 argument stands
   between them. b_planes has the same order. */
static int32_t impacts(void) {
  return korvanis_compute_impact_probabilities(g_ctx, &g_in.orbit, g_in.n_orbits, &g_in.method, g_in.n_methods,
                                               g_in.filter_naif, 60100.0, g_in.n_filter, (CImpactResult*)g_out);
}
static int32_t b_planes(void) {
  return korvanis_compute_b_planes(g_ctx, &g_in.orbit, g_in.n_orbits, &g_in.method, g_in.n_methods, g_in.filter_naif,
                                   60100.0, g_in.n_filter, (CBPlaneResult*)g_out);
}
static int32_t plan(void) {
  /* The third argument is a fixed NULL, with no count of its own among the inputs; the arrays
     under test are those inside the orbit, planned and the observatories in plan. */
  return korvanis_evaluate_plan(g_ctx, &g_in.orbit, NULL, &g_in.planned, g_in.n_planned, &g_in.plan,
                                (CPlanResult*)g_out);
}
static int32_t observers(void) {
  /* A local list stands in place of g_in.names, but its length is still taken from n_names. That
     is how names_huge serves this export as well, with obs_codes as the name in the message. */
  const char* codes[1] = {"F51"};
  return korvanis_get_observers(g_ctx, codes, g_in.n_names, &g_in.epoch, g_in.n_epochs, 0, 0, (CObserverResult*)g_out);
}
static int32_t states(void) {
  return korvanis_get_states(g_ctx, 399, 10, &g_in.epoch, g_in.n_epochs, 0, (CStateResult*)g_out);
}
static int32_t copy_optical(void) {
  COpticalObservation* copy = NULL;
  size_t n = 0;
  /* The status is saved so that the copy can be released before returning. hostile_arrays reads
     the last error after that release, so the refusal's text has to survive the free call below. */
  const int32_t status = korvanis_observations_from_array(&g_in.optical, g_in.n_optical, &copy, &n);
  korvanis_observations_free(copy, n);
  return status;
}
static int32_t copy_radar(void) {
  CRadarObservation* copy = NULL;
  size_t n = 0;
  const int32_t status = korvanis_radar_observations_from_array(&g_in.radar, g_in.n_radar, &copy, &n);
  korvanis_radar_observations_free(copy, n);
  return status;
}
/* Two counts can be spoilt here, n_names and n_epochs, and the messages call them names and
   times_mjd. A refusal has to come before any request, so these cases need no network. */
static int32_t horizons(void) {
  return korvanis_query_horizons(g_in.names, g_in.n_names, "500", &g_in.epoch, g_in.n_epochs, NULL,
                                 (CEphemerisResult*)g_out);
}
static int32_t mpc_observations(void) {
  COpticalObservation* found = NULL;
  size_t n = 0;
  return korvanis_query_observations(g_in.names, g_in.n_names, NULL, &found, &n);
}
static int32_t radar_query(void) {
  CRadarObservation* found = NULL;
  size_t n = 0;
  return korvanis_query_radar(g_in.names, g_in.n_names, NULL, &found, &n);
}
static int32_t sbdb(void) { return korvanis_query_sbdb(g_in.names, g_in.n_names, NULL, (COrbitsBatch*)g_out); }
/* Besides its hostile case, sound_inputs_pass uses this wrapper to write an empty table, so it
   must go on taking both pointer and count from g_in. */
static int32_t ephemeris_table(void) { return korvanis_ephemeris_write_csv(kFile, g_in.records, g_in.n_records); }
static int32_t event_table(void) { return korvanis_events_write_json(kFile, g_in.records, g_in.n_records); }
static int32_t summary_table(void) { return korvanis_fit_summary_write_parquet(kFile, g_in.records, g_in.n_records); }
static int32_t residual_table(void) { return korvanis_residuals_write_csv(kFile, g_in.records, g_in.n_records); }
static int32_t ephemeris_json(void) { return korvanis_ephemeris_write_json(kFile, g_in.records, g_in.n_records); }
static int32_t ephemeris_parquet(void) {
  return korvanis_ephemeris_write_parquet(kFile, g_in.records, g_in.n_records);
}
static int32_t event_csv(void) { return korvanis_events_write_csv(kFile, g_in.records, g_in.n_records); }
static int32_t event_parquet(void) { return korvanis_events_write_parquet(kFile, g_in.records, g_in.n_records); }
static int32_t summary_csv(void) { return korvanis_fit_summary_write_csv(kFile, g_in.records, g_in.n_records); }
static int32_t summary_json(void) { return korvanis_fit_summary_write_json(kFile, g_in.records, g_in.n_records); }
static int32_t residual_json(void) { return korvanis_residuals_write_json(kFile, g_in.records, g_in.n_records); }
static int32_t residual_parquet(void) {
  return korvanis_residuals_write_parquet(kFile, g_in.records, g_in.n_records);
}
static int32_t sbdb_warned(void) {
  /* The warnings pointer is placed in the upper half of g_out, 8192 bytes in, clear of the batch
     record at the start. One call to untouched() then shows whether either output was written. */
  char** warnings = (char**)(g_out + 8192);
  return korvanis_query_sbdb_with_warnings(g_in.names, g_in.n_names, NULL, (COrbitsBatch*)g_out, warnings);
}
/* The orbit writers take a batch with its own count and id arrays, so n_records and records play
   no part here; the batch_ spoils apply instead. */
static int32_t orbits_csv(void) { return korvanis_orbits_write_csv(kFile, &g_in.batch); }
static int32_t orbits_json(void) { return korvanis_orbits_write_json(kFile, &g_in.batch); }
static int32_t orbits_parquet(void) { return korvanis_orbits_write_parquet(kFile, &g_in.batch); }

/* ---- What each case spoils ---- */

static const CThrustArc kArc;
/* Leaves the pointer at the one real orbit, so an export that believed the count would read past
   it. */
static void orbits_huge(void) { g_in.n_orbits = HUGE_COUNT; }
static void orbits_tera(void) { g_in.n_orbits = TERA_COUNT; }
/* Sets the length alone and relies on plain_orbit leaving thrust_arcs NULL; the next four NULL
   spoils on the orbit work the same way. */
static void thrust_null(void) { g_in.orbit.thrust_arcs_len = 1; }
static void thrust_huge(void) {
  /* The zeroed static arc serves just as a non-NULL address, so that the length is what gets
     refused. SIZE_MAX appears in the expected text as 18446744073709551615, which assumes a 64-bit
     size_t. */
  g_in.orbit.thrust_arcs = &kArc;
  g_in.orbit.thrust_arcs_len = SIZE_MAX;
}
/* The small counts differ between several of these spoils (2, 3, 2 and 1 here) and reappear in the
   expected messages, so a text that reported some fixed number would not match. */
static void corrections_null(void) { g_in.orbit.dv_corrections_len = 2; }
static void correction_covariances_null(void) { g_in.orbit.correction_covariances_len = 3; }
static void state_cross_null(void) { g_in.orbit.state_param_cross_len = 2; }
static void pair_cross_null(void) { g_in.orbit.param_pair_cross_len = 1; }
static void epochs_huge(void) { g_in.n_epochs = HUGE_COUNT; }
static void excluded_null(void) { g_in.options.n_excluded_perturbers = 4; }
/* This array sits one level deeper, inside events, and the expected name carries that path:
   events.body_filter_naif. */
static void filter_option_null(void) { g_in.options.events.n_body_filter = 2; }
static void excluded_option_huge(void) {
  g_in.options.excluded_perturbers_naif = kExcluded;
  g_in.options.n_excluded_perturbers = HUGE_COUNT;
}
static void observers_huge(void) { g_in.n_observers = HUGE_COUNT; }
/* The propagation options are nested in the ephemeris configuration, so the same field is expected
   under a longer name, propagation.excluded_perturbers_naif. */
static void ephemeris_excluded_null(void) { g_in.ephemeris.propagation.n_excluded_perturbers = 4; }
static void ephemeris_filter_null(void) { g_in.ephemeris.propagation.events.n_body_filter = 1; }
static void optical_tera(void) { g_in.n_optical = TERA_COUNT; }
static void radar_huge(void) { g_in.n_radar = HUGE_COUNT; }
static void od_excluded_null(void) { g_in.od.n_excluded_perturbers = 4; }
static void od_excluded_huge(void) {
  g_in.od.excluded_perturbers = kExcluded;
  g_in.od.n_excluded_perturbers = SIZE_MAX;
}
static void od_layers_null(void) {
  /* Weighting is switched on as well, so that the missing layers belong to a section in use and
     not to a disabled one. */
  g_in.od.weighting.enabled = 1;
  g_in.od.weighting.n_additional_layers = 2;
}
static void methods_huge(void) { g_in.n_methods = HUGE_COUNT; }
static void filter_null(void) {
  /* The reset points this at a real value, so the pointer has to be cleared here; raising the
     count alone would not give a NULL case. */
  g_in.filter_naif = NULL;
  g_in.n_filter = 2;
}
static void filter_huge(void) { g_in.n_filter = HUGE_COUNT; }
static void planned_huge(void) { g_in.n_planned = HUGE_COUNT; }
static void plan_observatories_null(void) { g_in.plan.n_observatories = 2; }
/* One spoil serves several exports, which name the array differently: names, designations or
   obs_codes. The expected text has to follow the export, not the field in g_in. */
static void names_huge(void) { g_in.n_names = HUGE_COUNT; }
static void records_null(void) { g_in.n_records = 3; }
static void records_huge(void) {
  /* An orbit is not the record type these writers expect. It does no harm as long as the count is
     refused before a record is read, and the case needs nothing but a non-NULL address. */
  g_in.records = &g_in.orbit;
  g_in.n_records = HUGE_COUNT;
}
static void batch_huge(void) { g_in.batch.count = HUGE_COUNT; }
/* The batch count stays 1 from the reset, which is why the expected text reports length 1. */
static void batch_ids_null(void) { g_in.batch.orbit_ids = NULL; }
static void batch_count_max(void) {
  /* Gives the optional-looking id array a real address too, so that the count is the single thing
     wrong and the message is expected to name orbits. */
  g_in.batch.object_ids = (char**)g_in.batch_ids;
  g_in.batch.count = SIZE_MAX;
}
/* Reaches the writers through batch.orbits. The length 5 sets its message apart from thrust_null,
   which uses 1. */
static void batch_thrust_null(void) { g_in.orbit.thrust_arcs_len = 5; }

typedef struct Case {
  /* Stored without the korvanis_ prefix, which the failure messages add. */
  const char* export_name;
  int32_t (*call)(void);
  /* Runs after reset_inputs and before the call, and changes g_in alone, so one spoil can be
     paired with several exports. */
  void (*spoil)(void);
  /* The full expected message, including the field path and the length as given by the caller. */
  const char* text;
} Case;

/* A new case needs a wrapper, a spoil and the exact text; the loop takes its bound from the array
   size. Failure messages print the zero-based index into this table, so inserting a row shifts the
   numbers of those after it. The same spoil can need different texts: optical_tera is reported as
   observations by determine but as obs by refine. */
static const Case kCases[] = {
    /* The caller's orbit records and the arrays inside each. */
    {"propagate", propagate, orbits_huge, "orbits: length " HUGE_TEXT " cannot be held in memory"},
    {"propagate", propagate, thrust_null, "orbit 0: thrust_arcs: non-zero length (1) with a null pointer"},
    {"propagate", propagate, corrections_null, "orbit 0: dv_corrections: non-zero length (2) with a null pointer"},
    {"propagate", propagate, correction_covariances_null,
     "orbit 0: correction_covariances: non-zero length (3) with a null pointer"},
    {"propagate", propagate, state_cross_null, "orbit 0: state_param_cross: non-zero length (2) with a null pointer"},
    {"propagate", propagate, pair_cross_null, "orbit 0: param_pair_cross: non-zero length (1) with a null pointer"},
    {"propagate", propagate, epochs_huge, "epochs_mjd_tdb: length " HUGE_TEXT " cannot be held in memory"},
    {"propagate", propagate, excluded_null, "excluded_perturbers_naif: non-zero length (4) with a null pointer"},
    {"propagate", propagate, filter_option_null, "events.body_filter_naif: non-zero length (2) with a null pointer"},
    {"propagate", propagate, excluded_option_huge,
     "excluded_perturbers_naif: length " HUGE_TEXT " cannot be held in memory"},
    {"builtsystem_propagate", handle_propagate, orbits_huge, "orbits: length " HUGE_TEXT " cannot be held in memory"},
    {"builtsystem_propagate", handle_propagate, thrust_huge,
     "orbit 0: thrust_arcs: length 18446744073709551615 cannot be held in memory"},
    {"builtsystem_propagate", handle_propagate, excluded_null,
     "excluded_perturbers_naif: non-zero length (4) with a null pointer"},
    {"generate_ephemeris", ephemeris, orbits_huge, "orbits: length " HUGE_TEXT " cannot be held in memory"},
    {"generate_ephemeris", ephemeris, state_cross_null,
     "orbit 0: state_param_cross: non-zero length (2) with a null pointer"},
    {"generate_ephemeris", ephemeris, observers_huge, "observers: length " HUGE_TEXT " cannot be held in memory"},
    {"generate_ephemeris", ephemeris, ephemeris_excluded_null,
     "propagation.excluded_perturbers_naif: non-zero length (4) with a null pointer"},
    {"generate_ephemeris", ephemeris, ephemeris_filter_null,
     "propagation.events.body_filter_naif: non-zero length (1) with a null pointer"},
    {"builtsystem_generate_ephemeris", handle_ephemeris, orbits_huge,
     "orbits: length " HUGE_TEXT " cannot be held in memory"},
    {"builtsystem_generate_ephemeris", handle_ephemeris, ephemeris_excluded_null,
     "propagation.excluded_perturbers_naif: non-zero length (4) with a null pointer"},
    /* Observations and the determination configuration. */
    {"determine", determine, optical_tera, "observations: length 1099511627776 cannot be held in memory"},
    {"determine", determine, radar_huge, "radar: length " HUGE_TEXT " cannot be held in memory"},
    {"determine", determine, orbits_tera, "initial_orbits: length 1099511627776 cannot be held in memory"},
    {"determine", determine, pair_cross_null,
     "orbit 0: param_pair_cross: non-zero length (1) with a null pointer"},
    {"determine", determine, od_excluded_null, "excluded_perturbers: non-zero length (4) with a null pointer"},
    {"determine", determine, od_layers_null, "weighting.additional_layers: non-zero length (2) with a null pointer"},
    {"builtsystem_determine", handle_determine, optical_tera,
     "observations: length 1099511627776 cannot be held in memory"},
    {"builtsystem_determine", handle_determine, od_excluded_null,
     "excluded_perturbers: non-zero length (4) with a null pointer"},
    {"refine", refine, optical_tera, "obs: length 1099511627776 cannot be held in memory"},
    {"refine", refine, od_excluded_null, "excluded_perturbers: non-zero length (4) with a null pointer"},
    {"refine", refine, od_excluded_huge, "excluded_perturbers: length 18446744073709551615 cannot be held in memory"},
    {"refine", refine, thrust_null, "thrust_arcs: non-zero length (1) with a null pointer"},
    {"builtsystem_refine", handle_refine, od_layers_null,
     "weighting.additional_layers: non-zero length (2) with a null pointer"},
    {"evaluate", evaluate, od_excluded_null, "excluded_perturbers: non-zero length (4) with a null pointer"},
    {"evaluate", evaluate, correction_covariances_null,
     "correction_covariances: non-zero length (3) with a null pointer"},
    {"builtsystem_evaluate", handle_evaluate, optical_tera, "obs: length 1099511627776 cannot be held in memory"},
    {"session_new", session, optical_tera, "obs: length 1099511627776 cannot be held in memory"},
    {"session_new", session, od_excluded_null, "excluded_perturbers: non-zero length (4) with a null pointer"},
    {"session_new", session, od_layers_null, "weighting.additional_layers: non-zero length (2) with a null pointer"},
    {"observations_from_array", copy_optical, optical_tera, "obs: length 1099511627776 cannot be held in memory"},
    {"radar_observations_from_array", copy_radar, radar_huge, "obs: length " HUGE_TEXT " cannot be held in memory"},
    /* Impacts, plans, observers and states. */
    {"compute_impact_probabilities", impacts, orbits_huge, "orbits: length " HUGE_TEXT " cannot be held in memory"},
    {"compute_impact_probabilities", impacts, methods_huge, "methods: length " HUGE_TEXT " cannot be held in memory"},
    {"compute_impact_probabilities", impacts, filter_null, "body_filter: non-zero length (2) with a null pointer"},
    {"compute_b_planes", b_planes, filter_huge, "body_filter: length " HUGE_TEXT " cannot be held in memory"},
    {"compute_b_planes", b_planes, thrust_null, "orbit 0: thrust_arcs: non-zero length (1) with a null pointer"},
    {"evaluate_plan", plan, planned_huge, "planned: length " HUGE_TEXT " cannot be held in memory"},
    {"evaluate_plan", plan, plan_observatories_null, "observatories: non-zero length (2) with a null pointer"},
    {"evaluate_plan", plan, state_cross_null, "state_param_cross: non-zero length (2) with a null pointer"},
    {"get_observers", observers, names_huge, "obs_codes: length " HUGE_TEXT " cannot be held in memory"},
    {"get_observers", observers, epochs_huge, "epochs_mjd_tdb: length " HUGE_TEXT " cannot be held in memory"},
    {"get_states", states, epochs_huge, "epochs_mjd_tdb: length " HUGE_TEXT " cannot be held in memory"},
    /* Web queries: refused before any request is made. */
    {"query_horizons", horizons, names_huge, "names: length " HUGE_TEXT " cannot be held in memory"},
    {"query_horizons", horizons, epochs_huge, "times_mjd: length " HUGE_TEXT " cannot be held in memory"},
    {"query_observations", mpc_observations, names_huge, "designations: length " HUGE_TEXT " cannot be held in memory"},
    {"query_radar", radar_query, names_huge, "designations: length " HUGE_TEXT " cannot be held in memory"},
    {"query_sbdb", sbdb, names_huge, "names: length " HUGE_TEXT " cannot be held in memory"},
    {"query_sbdb_with_warnings", sbdb_warned, names_huge, "names: length " HUGE_TEXT " cannot be held in memory"},
    /* Files: nothing is written. */
    {"ephemeris_write_csv", ephemeris_table, records_null, "records: non-zero length (3) with a null pointer"},
    {"events_write_json", event_table, records_huge, "records: length " HUGE_TEXT " cannot be held in memory"},
    {"fit_summary_write_parquet", summary_table, records_null, "records: non-zero length (3) with a null pointer"},
    {"residuals_write_csv", residual_table, records_huge, "records: length " HUGE_TEXT " cannot be held in memory"},
    {"ephemeris_write_json", ephemeris_json, records_huge, "records: length " HUGE_TEXT " cannot be held in memory"},
    {"ephemeris_write_parquet", ephemeris_parquet, records_null, "records: non-zero length (3) with a null pointer"},
    {"events_write_csv", event_csv, records_null, "records: non-zero length (3) with a null pointer"},
    {"events_write_parquet", event_parquet, records_huge, "records: length " HUGE_TEXT " cannot be held in memory"},
    {"fit_summary_write_csv", summary_csv, records_huge, "records: length " HUGE_TEXT " cannot be held in memory"},
    {"fit_summary_write_json", summary_json, records_null, "records: non-zero length (3) with a null pointer"},
    {"residuals_write_json", residual_json, records_null, "records: non-zero length (3) with a null pointer"},
    {"residuals_write_parquet", residual_parquet, records_huge, "records: length " HUGE_TEXT " cannot be held in memory"},
    {"orbits_write_csv", orbits_csv, batch_huge, "orbits: length " HUGE_TEXT " cannot be held in memory"},
    {"orbits_write_json", orbits_json, batch_ids_null, "orbit_ids: non-zero length (1) with a null pointer"},
    {"orbits_write_parquet", orbits_parquet, batch_count_max,
     "orbits: length 18446744073709551615 cannot be held in memory"},
    {"orbits_write_json", orbits_json, batch_thrust_null,
     "orbit 0: thrust_arcs: non-zero length (5) with a null pointer"},
    {"orbits_write_parquet", orbits_parquet, batch_thrust_null,
     "orbit 0: thrust_arcs: non-zero length (5) with a null pointer"},
};

/* Scans the whole buffer, not the size of one record, so it needs no knowledge of the result type
   and also notices writes beyond it. It is meaningful only after g_out has been filled with 0x5a. */
static int untouched(void) {
  for (size_t i = 0; i < sizeof g_out; ++i)
    if (g_out[i] != 0x5a) return 0;
  return 1;
}

/* Every case refused with -1 and its text, the result as it was, no file. */
static void hostile_arrays(void) {
  /* A file left by an earlier run would make the access() check below fail. The return value is
     ignored because a missing file is the normal state. */
  unlink(kFile);
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const Case* c = &kCases[i];
    reset_inputs();
    c->spoil();
    /* The fill is non-zero on purpose: an export that cleared its result record before refusing
       would otherwise go unnoticed. */
    memset(g_out, 0x5a, sizeof g_out);
    const int32_t status = c->call();
    CHECK(status == -1, "case %zu, korvanis_%s: status %d (%s)", i, c->export_name, (int)status,
          KORVANIS_TEXT_OR_NULL(korvanis_last_error()));
    CHECK(same_text(korvanis_last_error(), c->text), "case %zu, korvanis_%s: last error \"%s\", want \"%s\"", i,
          c->export_name, KORVANIS_TEXT_OR_NULL(korvanis_last_error()), c->text);
    CHECK(untouched(), "case %zu, korvanis_%s: the result record was written", i, c->export_name);
    /* kFile is not removed between cases, so if several report a file, the first of them is the
       one to look at. */
    CHECK(access(kFile, F_OK) != 0, "case %zu, korvanis_%s: a file was written", i, c->export_name);
  }
}

/* The unspoilt inputs pass the checks: a table of records written from a
 * non-NULL pointer with count 0 is an empty table, and the plain orbit
 * propagates. */
static void sound_inputs_pass(void) {
  /* Needed because the last hostile case leaves its spoilt thrust length in g_in. */
  reset_inputs();
  /* Zeroes replace the 0x5a pattern because the record goes to its free function whatever
     propagate returns; after a failure, poisoned bytes would be taken for pointers. */
  memset(g_out, 0, sizeof g_out);
  CHECK(propagate() == 0, "plain propagation: %s", korvanis_last_error());
  korvanis_propagation_result_free((CPropagationResult*)g_out);
  /* n_records is still 0 from the reset, so the writer gets a valid pointer with an empty count
     and has no record to read. */
  g_in.records = &g_in.orbit;
  CHECK(ephemeris_table() == 0, "empty table: %s", korvanis_last_error());
  unlink(kFile);
}

int main(void) {
  /* The cases pass the context and both handles to the library, so without them nothing further is
     run. */
  if (open_sample_system(kDataDir, &g_ctx, &g_handle, &g_od_handle) != 0) return failures;

  /* The hostile cases come first, so the sound run afterwards also shows that the context still
     works after the long series of refusals. */
  hostile_arrays();
  sound_inputs_pass();

  korvanis_builtsystem_free(g_od_handle);
  korvanis_builtsystem_free(g_handle);
  korvanis_context_free(g_ctx);
  /* The failure count becomes the exit status, so 0 tells the test runner that the checks held. */
  return failures;
}
