/* Every export of the public header with each of its pointer arguments NULL in
 * turn, the others valid: the status and text the header gives (or no text
 * where it says none), nothing written through the other pointers, no crash.
 * An argument check that joins its tests with && where || belongs lets one
 * NULL through while the others are valid, so each pointer gets its own row.
 * Releases take NULL as a no-op, the session counts answer their NULL values,
 * and the counts that are no array lengths (a buffer's length, an index, a
 * number of components) are tried at their bound and one step either side.
 * Array counts at 0 and beyond memory are tests/capi/empty_arrays.c and
 * tests/capi/hostile_counts.c. Public header and shared library only. */
#define _POSIX_C_SOURCE 200809L

#include "korvanis.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "orbit_record.h"

static const char kDataDir[] = KORVANIS_SAMPLE_DATA_DIR "/datadir";
/* A real kernel path for the constructor and loader rows: with one argument NULL, the other has to
   be acceptable, so that a refusal can only come from the NULL. */
static const char kDe405[] = KORVANIS_SAMPLE_DATA_DIR "/datadir/de405.bsp";
/* A relative name, so it lands in the working directory. The table writers and the orbit files
   share it, and no call of the NULL table may leave it behind. The orbit readers get it too,
   though it does not exist then: they must refuse a NULL output before they try to open the path. */
static const char kFile[] = "null_arguments.out";
static const double kT0 = 60000.0;

/* Shared by all the rows and released at the end of main. Calls that could change the context or
   the session are made with one pointer NULL in the table, so a correct refusal leaves both as
   they were for the next row. */
static KorvanisContext* g_ctx;
static KorvanisBuiltSystem* g_handle;    /* Approximate, ICRF */
static KorvanisBuiltSystem* g_od_handle; /* Approximate, for orbit determination */
/* Holds the three observations of g_optical, so index 2 is the last valid one and 3 the first
   refused in the bounds table. It is never refined successfully, so its history stays empty, and
   the history cases count on that. */
static KorvanisSession* g_session;
static CPropagationResult g_result; /* one orbit with a covariance, one epoch, retained */

/* Valid inputs of every call. */
static COrbit g_orbit;
static double g_epoch = kT0 + 1.0;
/* Left all zero, as are g_ephemeris, g_od and the four table records: static storage starts
   zeroed, and these tests need only a readable record behind the pointer. */
static CPropagationOptions g_options;
static CObserverState g_observer;
static CEphemerisConfig g_ephemeris;
static COpticalObservation g_optical[3];
static CRadarObservation g_radar;
static COdConfig g_od;
static CUncertaintyMethod g_method;
static const int32_t g_filter = 399;
static CPlannedObservation g_planned;
static CPlanConfig g_plan;
static CoordinateState g_state;
static const char* g_names[1] = {"433"};
static double g_matrix[36];
static double g_mean[6];
static CEphemerisEntry g_entry;
static CEventRecord g_event;
static CFitSummary g_summary;
static CResidual g_residual;
static COrbitsBatch g_batch;
static const char* g_batch_ids[1] = {"sample"};
/* A small pipe-separated ADES text: a version line, the column names, then one optical record. It
   is well formed, so a refusal in the reader rows comes from the NULL and not from the parser. */
static const char kAdes[] =
    "# version=2017\n"
    "permID|stn|obsTime|ra|dec|astCat|mode\n"
    "433|F51|2024-01-01T00:00:00Z|10.0|-5.0|Gaia2|CCD\n";

/* Fills the inputs that a static initialiser does not. It has to run before main builds the
   session and the propagation, which read g_optical, g_od and g_orbit. */
static void make_inputs(void) {
  const double x[6] = {1.2, 0.0, 0.0, 0.0, 0.0157, 0.0};
  g_orbit = plain_orbit("sample", kT0, x, 0, 10);
  /* Entry 7 * i is the diagonal of a row-major 6x6 matrix: 0, 7 and 14 get the position variance
     1e-12 (a sigma of 1e-6), 21, 28 and 35 the velocity variance 1e-16 (a sigma of 1e-8). */
  for (int i = 0; i < 6; ++i) g_orbit.state.covariance[7 * i] = i < 3 ? 1e-12 : 1e-16;
  /* The covariance read-backs at orbit 0, epoch 0 are expected to succeed, and they need an input
     covariance to propagate. Without this flag the accepted cases of the bounds table would have
     nothing to return. */
  g_orbit.state.has_covariance = 1;
  /* Copied after the covariance is in place, so the transform rows get a state that carries one as
     well. */
  g_state = g_orbit.state;
  /* Four bytes: the three characters of the code and its NUL. */
  memcpy(g_observer.obs_code, "500", 4);
  g_observer.epoch_mjd_tdb = kT0 + 1.0;
  g_observer.state[0] = 1.0;
  g_observer.observing_night = -1;
  for (int i = 0; i < 3; ++i) g_optical[i] = f51_observation(i);
  g_radar = goldstone_doppler();
  g_radar.perm_id = "433";
  g_method.tag = KORVANIS_UNCERTAINTY_FIRST_ORDER;
  g_planned.epoch_mjd_tdb = kT0 + 10.0;
  g_planned.obs_code = "F51";
  g_planned.sigma_ra_arcsec = g_planned.sigma_dec_arcsec = 0.3;
  g_plan.epsilon = 1e-9;
  for (int i = 0; i < 6; ++i) {
    /* A diagonal of 1 to 6 with zeros elsewhere is symmetric and positive definite, a covariance
       that split_gaussian can really split. The bounds table relies on this for n = 1 and n = 2,
       which must succeed. */
    g_matrix[7 * i] = 1.0 + i;
    g_mean[i] = 0.1 * i;
  }
  g_batch.orbits = &g_orbit;
  /* The cast only drops the const that the record's field lacks. The batch points at static
     storage, so it must not be passed to korvanis_orbits_batch_free. */
  g_batch.orbit_ids = (char**)g_batch_ids;
  g_batch.count = 1;
}

/* Four poisoned areas that the outputs of a call point into: a refused call
 * leaves every byte as it was. */
#define OUT_BYTES 8192
static unsigned char g_out[4][OUT_BYTES];
/* A void pointer converts to any record pointer without a cast; only the outputs that are pointers
   to pointers, or to plain numbers, are cast at some calls. A wrapper with several outputs gives
   each its own place, so that a stray write shows whichever output it goes through. */
#define OUT(k) ((void*)g_out[k])

/* The pattern is not zero, so an output that was merely zeroed counts as written, too. */
static void poison(void) { memset(g_out, 0x5a, sizeof g_out); }
/* The array output of areas 0 and 1 cleared (a NULL pointer, a count 0), then as untouched. */
static int cleared(void) {
  void* array;
  size_t count;
  /* Copied out byte by byte, since the area is a char array and not a pointer or a size_t. An
     output the call never cleared still reads as 0x5a in every byte, which is neither NULL nor 0,
     so a skipped clearing is caught here. */
  memcpy(&array, g_out[0], sizeof array);
  memcpy(&count, g_out[1], sizeof count);
  if (array != NULL || count != 0) return 0;
  /* Only the bytes of the pointer and of the count get the pattern back. With 8-byte pointers,
     byte 8 of area 0 onward keeps whatever the call left there, and the untouched() that follows
     still finds a write past the two outputs. */
  memset(g_out[0], 0x5a, sizeof array);
  memset(g_out[1], 0x5a, sizeof count);
  return 1;
}
/* Looks at all 4 * 8192 bytes and not just at the size of a record, so a write beyond the end of
   an output shows as well. */
static int untouched(void) {
  for (size_t k = 0; k < 4; ++k)
    for (size_t i = 0; i < OUT_BYTES; ++i)
      if (g_out[k][i] != 0x5a) return 0;
  return 1;
}

/* The pointer argument of the row under test; A(i, p) is NULL for it. */
static int g_null;
/* The wrappers take no arguments and read g_null when they are called, which lets one function
   serve every row of its export. Setting g_null to -1 matches no index and makes all the pointers
   valid. */
#define A(i, p) (g_null == (i) ? NULL : (p))

/* ---- The exports, their pointer arguments numbered from 0 in order ---- */

static int32_t versions(void) { return korvanis_versions(A(0, OUT(0))); }
static int32_t missing_files(void) { return korvanis_missing_data_files(A(0, OUT(0))); }
static int32_t iso_to_mjd(void) { return korvanis_iso_to_mjd(A(0, "2024-01-01T00:00:00Z"), 0, A(1, OUT(0))); }
static int32_t mjd_to_iso(void) { return korvanis_mjd_to_iso(kT0, 0, A(0, OUT(0)), 64); }
static int32_t eigenvector(void) {
  return korvanis_eigenvector_max_6x6(A(0, g_matrix), A(1, OUT(0)), A(2, OUT(1)));
}
static int32_t split(void) {
  return korvanis_split_gaussian(A(0, g_mean), A(1, g_matrix), 3, A(2, OUT(0)), A(3, OUT(1)), A(4, OUT(2)));
}
/* A constructor's NULL result is -1 here, a handle 0 (and released). A NULL
 * data directory or data options are defaults, not refusals. */
static int32_t context_minimal(void) {
  /* The path of the second file is built in a local buffer, and both paths are valid unless A
     picks one. Should the constructor accept a NULL, the context is released here and the 0 shows
     up as a wrong status. */
  static char gm[4096];
  snprintf(gm, sizeof gm, "%s/datadir/gm_de440.tpc", KORVANIS_SAMPLE_DATA_DIR);
  KorvanisContext* c = korvanis_context_new_minimal(A(0, kDe405), A(1, gm));
  korvanis_context_free(c);
  return c == NULL ? -1 : 0;
}
static int32_t with_spk(void) { return korvanis_context_with_spk(A(0, g_ctx), A(1, kDe405)); }
static int32_t builtsystem_new(void) {
  return korvanis_builtsystem_new(A(0, g_ctx), 0, 0, A(1, (KorvanisBuiltSystem**)OUT(0)), 0.0);
}
static int32_t builtsystem_new_for_od(void) {
  return korvanis_builtsystem_new_for_od(A(0, g_ctx), 0, A(1, (KorvanisBuiltSystem**)OUT(0)));
}
static int32_t describe(void) { return korvanis_builtsystem_describe(A(0, g_handle), A(1, OUT(0))); }
static int32_t transform(void) {
  return korvanis_transform_coordinates(A(0, g_ctx), A(1, &g_state), 1, 1, 0, 10, A(2, OUT(0)));
}
static int32_t transform_single(void) {
  return korvanis_transform_coordinates_single(A(0, g_ctx), A(1, &g_state), 1, 0, 10, A(2, OUT(0)));
}
static int32_t observers(void) {
  return korvanis_get_observers(A(0, g_ctx), A(1, g_names), 1, A(2, &g_epoch), 1, 0, 0, A(3, OUT(0)));
}
static int32_t states(void) { return korvanis_get_states(A(0, g_ctx), 399, 10, A(1, &g_epoch), 1, 0, A(2, OUT(0))); }
static int32_t propagate(void) {
  return korvanis_propagate(A(0, g_ctx), A(1, &g_orbit), 1, A(2, &g_epoch), 1, A(3, &g_options), A(4, OUT(0)));
}
/* The handle comes first in the variants that run on a built system, so the context is pointer 1
   and every later number is one higher than in the plain export. The texts of the row have to
   shift with it. */
static int32_t handle_propagate(void) {
  return korvanis_builtsystem_propagate(A(0, g_handle), A(1, g_ctx), A(2, &g_orbit), 1, A(3, &g_epoch), 1,
                                        A(4, &g_options), A(5, OUT(0)));
}
/* The export returns a string and no status, so a NULL string is turned into -1 to fit the table.
   A text returned by mistake is released before the wrapper reports 0. */
static int32_t warnings(void) {
  char* text = korvanis_propagation_warnings(A(0, &g_result));
  korvanis_string_free(text);
  return text == NULL ? -1 : 0;
}
static int32_t covariance_at(void) {
  return korvanis_propagation_covariance_at_cartesian(A(0, &g_result), 0, 0, A(1, OUT(0)));
}
static int32_t covariance_series(void) {
  return korvanis_propagation_covariance_series_cartesian(A(0, &g_result), 0,
                                                          A(1, (CTaggedCovarianceSeries**)OUT(0)));
}
static int32_t joint_at(void) { return korvanis_propagation_joint_at(A(0, &g_result), 0, 0, A(1, OUT(0))); }
static int32_t read_ades(void) {
  return korvanis_read_ades(A(0, kAdes), A(1, (COpticalObservation**)OUT(0)), A(2, (size_t*)OUT(1)),
                            A(3, (CRadarObservation**)OUT(2)), A(4, (size_t*)OUT(3)));
}
/* There are five outputs but only four areas, so the warnings pointer shares area 3 with the radar
   count. It sits 64 bytes in, well past the count at the start, and the two cannot overlap. */
static int32_t read_ades_warnings(void) {
  return korvanis_read_ades_with_warnings(A(0, kAdes), A(1, (COpticalObservation**)OUT(0)), A(2, (size_t*)OUT(1)),
                                          A(3, (CRadarObservation**)OUT(2)), A(4, (size_t*)OUT(3)),
                                          A(5, (char**)(g_out[3] + 64)));
}
/* The array pointer must go to area 0 and its count to area 1, here and in copy_radar: cleared()
   reads them from exactly these places. */
static int32_t copy_optical(void) {
  return korvanis_observations_from_array(A(0, g_optical), 1, A(1, (COpticalObservation**)OUT(0)),
                                          A(2, (size_t*)OUT(1)));
}
static int32_t copy_radar(void) {
  return korvanis_radar_observations_from_array(A(0, &g_radar), 1, A(1, (CRadarObservation**)OUT(0)),
                                                A(2, (size_t*)OUT(1)));
}
static int32_t refine(void) {
  return korvanis_refine(A(0, g_ctx), A(1, &g_orbit), A(2, g_optical), 3, A(3, &g_od), A(4, OUT(0)));
}
static int32_t handle_refine(void) {
  return korvanis_builtsystem_refine(A(0, g_od_handle), A(1, g_ctx), A(2, &g_orbit), A(3, g_optical), 3,
                                     A(4, &g_od), A(5, OUT(0)));
}
static int32_t evaluate(void) {
  return korvanis_evaluate(A(0, g_ctx), A(1, &g_orbit), A(2, g_optical), 3, A(3, &g_od), A(4, OUT(0)));
}
static int32_t handle_evaluate(void) {
  return korvanis_builtsystem_evaluate(A(0, g_od_handle), A(1, g_ctx), A(2, &g_orbit), A(3, g_optical), 3,
                                       A(4, &g_od), A(5, OUT(0)));
}
/* The radar observations and the initial orbits each have a count of 1 beside their pointer. It is
   the count above 0 that makes their NULL a refusal, and the refusal has a text of its own for
   each. */
static int32_t determine(void) {
  return korvanis_determine(A(0, g_ctx), A(1, g_optical), 3, A(2, &g_radar), 1, A(3, &g_orbit), 1, A(4, &g_od),
                            A(5, OUT(0)));
}
/* With seven pointers this is the longest argument list of the table, and it fills the texts of
   its row to MAX_POINTERS. */
static int32_t handle_determine(void) {
  return korvanis_builtsystem_determine(A(0, g_od_handle), A(1, g_ctx), A(2, g_optical), 3, A(3, &g_radar), 1,
                                        A(4, &g_orbit), 1, A(5, &g_od), A(6, OUT(0)));
}
static int32_t session_new(void) {
  KorvanisSession* s = korvanis_session_new(A(0, g_optical), 3, A(1, &g_od));
  korvanis_session_free(s);
  return s == NULL ? -1 : 0;
}
static int32_t session_mask(void) { return korvanis_session_mask(A(0, g_session), 0); }
static int32_t session_unmask(void) { return korvanis_session_unmask(A(0, g_session), 0); }
static int32_t session_unmask_all(void) { return korvanis_session_unmask_all(A(0, g_session)); }
static int32_t session_diff(void) { return korvanis_session_diff(A(0, g_session), 0, A(1, OUT(0))); }
/* Each row for this call has one pointer NULL, so no fit is ever added to the session; the history
   bounds further down expect it to be empty. */
static int32_t session_refine(void) {
  return korvanis_session_refine(A(0, g_session), A(1, g_ctx), A(2, OUT(0)));
}
static int32_t session_history(void) { return korvanis_session_get_history(A(0, g_session), 0, A(1, OUT(0))); }
static int32_t impacts(void) {
  return korvanis_compute_impact_probabilities(A(0, g_ctx), A(1, &g_orbit), 1, A(2, &g_method), 1,
                                               A(3, &g_filter), kT0 + 2.0, 1, A(4, OUT(0)));
}
static int32_t b_planes(void) {
  return korvanis_compute_b_planes(A(0, g_ctx), A(1, &g_orbit), 1, A(2, &g_method), 1, A(3, &g_filter), kT0 + 2.0,
                                   1, A(4, OUT(0)));
}
/* A NULL orbit_id names the orbit "orbit_0": no refusal. */
static int32_t plan(void) {
  /* The orbit id is passed outside A and has no number: pointer 2 is the planned observation, not
     the id. */
  return korvanis_evaluate_plan(A(0, g_ctx), A(1, &g_orbit), "sample", A(2, &g_planned), 1, A(3, &g_plan),
                                A(4, OUT(0)));
}
static int32_t ephemeris(void) {
  return korvanis_generate_ephemeris(A(0, g_ctx), A(1, &g_orbit), 1, A(2, &g_observer), 1, A(3, &g_ephemeris),
                                     A(4, OUT(0)));
}
static int32_t handle_ephemeris(void) {
  return korvanis_builtsystem_generate_ephemeris(A(0, g_handle), A(1, g_ctx), A(2, &g_orbit), 1, A(3, &g_observer),
                                                 1, A(4, &g_ephemeris), A(5, OUT(0)));
}
/* Defines one wrapper per format and record type. The count is fixed at 1, so a NULL record array
   comes with a non-zero length, and that is the case kNullRecords describes. The path is tried as
   pointer 0 and the records as pointer 1. */
#define TABLE_WRITER(name, export, record)                                                  \
  static int32_t name(void) { return export(A(0, kFile), A(1, &record), 1); }
TABLE_WRITER(ephemeris_csv, korvanis_ephemeris_write_csv, g_entry)
TABLE_WRITER(ephemeris_json, korvanis_ephemeris_write_json, g_entry)
TABLE_WRITER(ephemeris_parquet, korvanis_ephemeris_write_parquet, g_entry)
TABLE_WRITER(events_csv, korvanis_events_write_csv, g_event)
TABLE_WRITER(events_json, korvanis_events_write_json, g_event)
TABLE_WRITER(events_parquet, korvanis_events_write_parquet, g_event)
TABLE_WRITER(summary_csv, korvanis_fit_summary_write_csv, g_summary)
TABLE_WRITER(summary_json, korvanis_fit_summary_write_json, g_summary)
TABLE_WRITER(summary_parquet, korvanis_fit_summary_write_parquet, g_summary)
TABLE_WRITER(residuals_csv, korvanis_residuals_write_csv, g_residual)
TABLE_WRITER(residuals_json, korvanis_residuals_write_json, g_residual)
TABLE_WRITER(residuals_parquet, korvanis_residuals_write_parquet, g_residual)
/* Web queries: every case is refused before a request is made. */
static int32_t horizons(void) {
  /* The bare NULL among the arguments is not numbered, so no row tries it, and the output is
     pointer 3. The same holds for the other web queries, whose numbering skips theirs. */
  return korvanis_query_horizons(A(0, g_names), 1, A(1, "500"), A(2, &g_epoch), 1, NULL, A(3, OUT(0)));
}
static int32_t horizons_vectors(void) {
  return korvanis_query_horizons_vectors(A(0, "399"), NULL, A(1, (double*)OUT(0)), A(2, (double*)OUT(1)), kT0);
}
static int32_t mpc_observations(void) {
  return korvanis_query_observations(A(0, g_names), 1, NULL, A(1, (COpticalObservation**)OUT(0)),
                                     A(2, (size_t*)OUT(1)));
}
static int32_t radar_query(void) {
  return korvanis_query_radar(A(0, g_names), 1, NULL, A(1, (CRadarObservation**)OUT(0)), A(2, (size_t*)OUT(1)));
}
static int32_t sbdb(void) { return korvanis_query_sbdb(A(0, g_names), 1, NULL, A(1, OUT(0))); }
static int32_t sbdb_warnings(void) {
  return korvanis_query_sbdb_with_warnings(A(0, g_names), 1, NULL, A(1, OUT(0)), A(2, (char**)OUT(1)));
}
/* For the readers, the NULL output has to be found before the path is opened: the file is absent,
   and a message about the missing file would not match the expected text. */
static int32_t orbits_read_csv(void) { return korvanis_orbits_read_csv(A(0, kFile), A(1, OUT(0))); }
/* For the writers, a NULL batch has to be refused before the file is created, since the loop over
   the table checks that no file has appeared. */
static int32_t orbits_write_csv(void) { return korvanis_orbits_write_csv(A(0, kFile), A(1, &g_batch)); }
static int32_t orbits_read_json(void) { return korvanis_orbits_read_json(A(0, kFile), A(1, OUT(0))); }
static int32_t orbits_write_json(void) { return korvanis_orbits_write_json(A(0, kFile), A(1, &g_batch)); }
static int32_t orbits_read_parquet(void) { return korvanis_orbits_read_parquet(A(0, kFile), A(1, OUT(0))); }
static int32_t orbits_write_parquet(void) { return korvanis_orbits_write_parquet(A(0, kFile), A(1, &g_batch)); }

/* ---- The table: per export the status and, per pointer, the text ---- */

#define MAX_POINTERS 7
/* The last error is left as it was (the header says "without a message"). */
static const char kSilent[] = "";
static const char kNull[] = "null pointer argument";
static const char kNullPath[] = "null path argument";
static const char kNullContext[] = "null context pointer";
static const char kNullResult[] = "null result_out pointer";
static const char kNullRadar[] = "radar pointer is null but num_radar > 0";
static const char kNullInitial[] = "initial_orbits pointer is null but num_initial_orbits > 0";
/* The 1 in this text and the next is the count that the wrappers pass, so a change of those counts
   changes the expected texts too. */
static const char kNullRecords[] = "records: non-zero length (1) with a null pointer";
static const char kNullFilter[] = "body_filter: non-zero length (1) with a null pointer";

/* One row stands for as many calls as it has texts. The position of a text is the index given to A
   in the wrapper, and the initialiser fills the unused places with NULL, which ends the list. */
typedef struct Row {
  const char* export_name;
  int32_t (*call)(void);
  /* One status for the whole row: every pointer of an export is refused with the same value. */
  int32_t status;
  int clears; /* a NULL input leaves the array output NULL and its count 0, as the header says */
  const char* texts[MAX_POINTERS]; /* one per pointer argument, in order; NULL ends the list */
} Row;

/* When a row is added, its texts must match the A indices of the wrapper one for one. With a text
   too few the last pointer is never tried; with one too many, g_null matches no argument and the
   call runs with every pointer valid. */
static const Row kRows[] = {
    {"versions", versions, -1, 0, {"korvanis_versions: `out` is null"}},
    {"missing_data_files", missing_files, -1, 0, {kSilent}},
    {"iso_to_mjd", iso_to_mjd, -1, 0, {kNull, kNull}},
    {"mjd_to_iso", mjd_to_iso, -1, 0, {"null or zero-length output buffer"}},
    {"eigenvector_max_6x6", eigenvector, -1, 0, {kSilent, kSilent, kSilent}},
    {"split_gaussian", split, -1, 0, {kSilent, kSilent, kSilent, kSilent, kSilent}},
    {"context_new_minimal", context_minimal, -1, 0, {kNullPath, kNullPath}},
    {"context_with_spk", with_spk, -1, 0, {kNull, kNull}},
    {"builtsystem_new", builtsystem_new, -1, 0, {kNull, kNull}},
    {"builtsystem_new_for_od", builtsystem_new_for_od, -1, 0, {kNull, kNull}},
    {"builtsystem_describe", describe, -1, 0, {kNull, kNull}},
    {"transform_coordinates", transform, -1, 0, {kNullContext, kNull, kNull}},
    {"transform_coordinates_single", transform_single, -1, 0, {kNull, kNull, kNull}},
    {"get_observers", observers, -1, 0, {kNullContext, "null obs_codes pointer", "null epochs pointer", kNullResult}},
    {"get_states", states, -1, 0, {kNullContext, "null epochs pointer", kNullResult}},
    {"propagate", propagate, -1, 0, {kNull, kNull, kNull, kNull, kNull}},
    {"builtsystem_propagate", handle_propagate, -1, 0, {kNull, kNull, kNull, kNull, kNull, kNull}},
    {"propagation_warnings", warnings, -1, 0, {kNull}},
    {"propagation_covariance_at_cartesian", covariance_at, -1, 0, {kNull, kNull}},
    {"propagation_covariance_series_cartesian", covariance_series, -1, 0, {kNull, kNull}},
    {"propagation_joint_at", joint_at, -1, 0, {kNull, kNull}},
    {"read_ades", read_ades, -1, 0, {kNull, kNull, kNull, kNull, kNull}},
    {"read_ades_with_warnings", read_ades_warnings, -1, 0, {kNull, kNull, kNull, kNull, kNull, kNull}},
    {"observations_from_array", copy_optical, -1, 1,
     {"null input pointer with num > 0", "null output pointer", "null output pointer"}},
    {"radar_observations_from_array", copy_radar, -1, 1,
     {"null input pointer with num > 0", "null output pointer", "null output pointer"}},
    {"refine", refine, -1, 0, {kNull, kNull, kNull, kNull, kNull}},
    {"builtsystem_refine", handle_refine, -1, 0, {kNull, kNull, kNull, kNull, kNull, kNull}},
    {"evaluate", evaluate, -1, 0, {kNull, kNull, kNull, kNull, kNull}},
    {"builtsystem_evaluate", handle_evaluate, -1, 0, {kNull, kNull, kNull, kNull, kNull, kNull}},
    {"determine", determine, -1, 0, {kNull, kNull, kNullRadar, kNullInitial, kNull, kNull}},
    {"builtsystem_determine", handle_determine, -1, 0, {kNull, kNull, kNull, kNullRadar, kNullInitial, kNull, kNull}},
    {"session_new", session_new, -1, 0, {kNull, kNull}},
    {"session_mask", session_mask, -1, 0, {"null session"}},
    {"session_unmask", session_unmask, -1, 0, {"null session"}},
    {"session_unmask_all", session_unmask_all, -1, 0, {"null session"}},
    {"session_diff", session_diff, -1, 0, {kNull, kNull}},
    {"session_refine", session_refine, -1, 0, {kNull, kNull, kNull}},
    {"session_get_history", session_history, -1, 0, {kNull, kNull}},
    {"compute_impact_probabilities", impacts, -1, 0, {kNull, kNull, kNull, kNullFilter, kNull}},
    {"compute_b_planes", b_planes, -1, 0, {kNull, kNull, kNull, kNullFilter, kNull}},
    {"evaluate_plan", plan, -1, 0, {kNull, kNull, kNull, kNull, kNull}},
    {"generate_ephemeris", ephemeris, -1, 0, {kNull, kNull, kNull, kNull, kNull}},
    {"builtsystem_generate_ephemeris", handle_ephemeris, -1, 0, {kNull, kNull, kNull, kNull, kNull, kNull}},
    {"ephemeris_write_csv", ephemeris_csv, -1, 0, {kNullPath, kNullRecords}},
    {"ephemeris_write_json", ephemeris_json, -1, 0, {kNullPath, kNullRecords}},
    {"ephemeris_write_parquet", ephemeris_parquet, -1, 0, {kNullPath, kNullRecords}},
    {"events_write_csv", events_csv, -1, 0, {kNullPath, kNullRecords}},
    {"events_write_json", events_json, -1, 0, {kNullPath, kNullRecords}},
    {"events_write_parquet", events_parquet, -1, 0, {kNullPath, kNullRecords}},
    {"fit_summary_write_csv", summary_csv, -1, 0, {kNullPath, kNullRecords}},
    {"fit_summary_write_json", summary_json, -1, 0, {kNullPath, kNullRecords}},
    {"fit_summary_write_parquet", summary_parquet, -1, 0, {kNullPath, kNullRecords}},
    {"residuals_write_csv", residuals_csv, -1, 0, {kNullPath, kNullRecords}},
    {"residuals_write_json", residuals_json, -1, 0, {kNullPath, kNullRecords}},
    {"residuals_write_parquet", residuals_parquet, -1, 0, {kNullPath, kNullRecords}},
    {"query_horizons", horizons, -1, 0, {kNull, kNull, kNull, kNull}},
    {"query_horizons_vectors", horizons_vectors, -1, 0, {kNull, kNull, kNull}},
    {"query_observations", mpc_observations, -1, 0, {kNull, kNull, kNull}},
    {"query_radar", radar_query, -1, 0, {kNull, kNull, kNull}},
    {"query_sbdb", sbdb, -1, 0, {kNull, kNull}},
    {"query_sbdb_with_warnings", sbdb_warnings, -1, 0, {kNull, kNull, kNull}},
    {"orbits_read_csv", orbits_read_csv, -1, 0, {kNull, kNull}},
    {"orbits_write_csv", orbits_write_csv, -1, 0, {kNull, kNull}},
    {"orbits_read_json", orbits_read_json, -1, 0, {kNull, kNull}},
    {"orbits_write_json", orbits_write_json, -1, 0, {kNull, kNull}},
    {"orbits_read_parquet", orbits_read_parquet, -1, 0, {kNull, kNull}},
    {"orbits_write_parquet", orbits_write_parquet, -1, 0, {kNull, kNull}},
};

/* A text the last error holds before each call, so that "no message" shows. */
static const char kBefore[] = "ISO parse failed";

/* A timestamp that cannot be parsed fails on purpose, which puts a known text into the last error.
   The status and mjd are of no interest. */
static void set_sentinel(void) {
  double mjd = 0.0;
  korvanis_iso_to_mjd("not a time", 0, &mjd);
}

/* Before each call the last error and the output areas are put into a known state; after it the
   status, the text, the areas and the file are compared with the row. Nothing carries over, so a
   failing row does not make the next ones fail. */
static void each_pointer_null_in_turn(void) {
  /* A file left by an earlier run would otherwise be taken for one written by the first row. */
  unlink(kFile);
  set_sentinel();
  char sentinel[512];
  /* Kept as a copy, because the calls under test may replace the last error. For a silent row, the
     text after the call must equal this one in full. */
  snprintf(sentinel, sizeof sentinel, "%s", KORVANIS_TEXT_OR_NULL(korvanis_last_error()));
  CHECK(starts_with(sentinel, kBefore), "sentinel text \"%s\"", sentinel);
  for (size_t r = 0; r < sizeof kRows / sizeof kRows[0]; ++r) {
    const Row* row = &kRows[r];
    /* The first test ends the loop for a row that fills all seven places and so has no closing
       NULL; the second ends it for the shorter ones. */
    for (int p = 0; p < MAX_POINTERS && row->texts[p] != NULL; ++p) {
      set_sentinel();
      poison();
      g_null = p;
      const int32_t status = row->call();
      /* Reset at once, so that no later use of A outside this loop picks up a NULL. */
      g_null = -1;
      const char* got = korvanis_last_error();
      /* kSilent is recognised by its address and not by its content. It stands for the sentinel,
         so a call that sets any other message fails the row. */
      const char* want = row->texts[p] == kSilent ? sentinel : row->texts[p];
      CHECK(status == row->status, "korvanis_%s, pointer %d NULL: status %d, want %d (%s)", row->export_name, p,
            (int)status, (int)row->status, KORVANIS_TEXT_OR_NULL(got));
      CHECK(same_text(got, want), "korvanis_%s, pointer %d NULL: last error \"%s\", want \"%s\"", row->export_name,
            p, KORVANIS_TEXT_OR_NULL(got), want);
      /* Only a NULL input (pointer 0) clears the outputs. With one of the output pointers NULL,
         the other area must stay as it was. This check comes before untouched() because cleared()
         restores the pattern on the bytes it has accepted. */
      if (row->clears && p == 0)
        CHECK(cleared(), "korvanis_%s, pointer %d NULL: the outputs were not cleared", row->export_name, p);
      CHECK(untouched(), "korvanis_%s, pointer %d NULL: an output was written", row->export_name, p);
      CHECK(access(kFile, F_OK) != 0, "korvanis_%s, pointer %d NULL: a file was written", row->export_name, p);
      /* Removes a file that a row did write, so that the failure is reported for that row alone. */
      unlink(kFile);
    }
  }
}

/* Releases take NULL and a zeroed record as no-ops; the session queries answer
 * NULL with the values the header gives. */
static void releases_and_queries_take_null(void) {
  korvanis_string_free(NULL);
  korvanis_versions_free(NULL);
  korvanis_missing_data_files_free(NULL);
  korvanis_context_free(NULL);
  korvanis_builtsystem_free(NULL);
  korvanis_builtsystem_description_free(NULL);
  korvanis_orbits_batch_free(NULL);
  korvanis_observer_result_free(NULL);
  korvanis_state_result_free(NULL);
  korvanis_propagation_result_free(NULL);
  korvanis_tagged_covariance_series_free(NULL);
  korvanis_orbit_covariance_free(NULL);
  /* The count of 3 goes with a NULL array: the release has to look at the pointer before it walks
     the elements. */
  korvanis_observations_free(NULL, 3);
  korvanis_radar_observations_free(NULL, 3);
  korvanis_od_result_free(NULL);
  korvanis_determine_results_free(NULL);
  korvanis_evaluate_result_free(NULL);
  korvanis_session_free(NULL);
  korvanis_compute_impact_probabilities_result_free(NULL);
  korvanis_compute_b_planes_result_free(NULL);
  korvanis_plan_result_free(NULL);
  korvanis_ephemeris_result_free(NULL);
  /* An all-zero record holds only NULL pointers and zero counts, so there is nothing to release in
     it. Missing from the calls below are the releases of objects that the library hands out by
     pointer (strings, contexts, handles, sessions, series and observation arrays): a static area
     is no such object and cannot be given to them. */
  memset(g_out, 0, sizeof g_out);
  korvanis_versions_free(OUT(0));
  korvanis_missing_data_files_free(OUT(0));
  korvanis_builtsystem_description_free(OUT(0));
  korvanis_orbits_batch_free(OUT(0));
  korvanis_observer_result_free(OUT(0));
  korvanis_state_result_free(OUT(0));
  korvanis_propagation_result_free(OUT(0));
  korvanis_orbit_covariance_free(OUT(0));
  korvanis_od_result_free(OUT(0));
  korvanis_determine_results_free(OUT(0));
  korvanis_evaluate_result_free(OUT(0));
  korvanis_compute_impact_probabilities_result_free(OUT(0));
  korvanis_compute_b_planes_result_free(OUT(0));
  korvanis_plan_result_free(OUT(0));
  korvanis_ephemeris_result_free(OUT(0));
  /* Runs over the whole area and not just one record, since the records released above differ in
     size. */
  for (size_t i = 0; i < OUT_BYTES; ++i) CHECK(g_out[0][i] == 0, "a release wrote byte %zu of a zeroed record", i);
  CHECK(korvanis_session_n_observations(NULL) == 0, "n_observations(NULL)");
  CHECK(korvanis_session_n_masked(NULL) == 0, "n_masked(NULL)");
  CHECK(korvanis_session_n_active(NULL) == 0, "n_active(NULL)");
  CHECK(korvanis_session_history_len(NULL) == 0, "history_len(NULL)");
  /* The answer for no session is 255, outside the 0 and 1 of a yes or no; masked_index relies on
     the same value for an index out of range. */
  CHECK(korvanis_session_is_masked(NULL, 0) == 255, "is_masked(NULL)");
}

/* ---- Counts that are no array lengths, at the bound and one step either side ---- */

static size_t g_iso_len; /* the timestamp's length without its NUL */

static int32_t iso_buffer(size_t len) { return korvanis_mjd_to_iso(kT0, 0, OUT(0), len); }
/* The outputs hold 8192 bytes each, so the huge count must be refused before the first component
   is written. */
static int32_t split_components(size_t n) {
  return korvanis_split_gaussian(g_mean, g_matrix, n, OUT(0), OUT(1), OUT(2));
}
/* An accepted index really masks the observation. The table then unmasks the same index 2, which
   leaves the session as it was. */
static int32_t mask_index(size_t i) { return korvanis_session_mask(g_session, i); }
static int32_t unmask_index(size_t i) { return korvanis_session_unmask(g_session, i); }
/* The query has no status, so its 255 becomes -1 and any real answer, masked or not, becomes 0. */
static int32_t masked_index(size_t i) { return korvanis_session_is_masked(g_session, i) == 255 ? -1 : 0; }
static int32_t history_index(size_t i) { return korvanis_session_get_history(g_session, i, OUT(0)); }
static int32_t diff_index(size_t i) { return korvanis_session_diff(g_session, i, OUT(0)); }
/* The pairs of wrappers for orbit and epoch vary one index and hold the other at 0, so a refusal
   belongs to the index under test. */
static int32_t covariance_orbit(size_t i) {
  return korvanis_propagation_covariance_at_cartesian(&g_result, i, 0, OUT(0));
}
static int32_t covariance_epoch(size_t i) {
  return korvanis_propagation_covariance_at_cartesian(&g_result, 0, i, OUT(0));
}
static int32_t joint_orbit(size_t i) { return korvanis_propagation_joint_at(&g_result, i, 0, OUT(0)); }
static int32_t joint_epoch(size_t i) { return korvanis_propagation_joint_at(&g_result, 0, i, OUT(0)); }
/* The series is allocated by the library, so it goes into a local pointer and is released here in
   either case; after a refusal that pointer is normally still NULL, which the release accepts. */
static int32_t series_orbit(size_t i) {
  CTaggedCovarianceSeries* series = NULL;
  const int32_t status = korvanis_propagation_covariance_series_cartesian(&g_result, i, &series);
  korvanis_tagged_covariance_series_free(series);
  return status;
}

/* A refused case leaves the outputs alone; an accepted one is released here. */
static void release_accepted(int32_t (*call)(size_t)) {
  /* The call is recognised by its function pointer. Only the results that need a release of their
     own are listed; a new wrapper whose accepted output owns memory has to be added here. */
  if (call == history_index) korvanis_od_result_free(OUT(0));
  if (call == joint_orbit || call == joint_epoch) korvanis_orbit_covariance_free(OUT(0));
}

typedef struct Bound {
  const char* what;
  int32_t (*call)(size_t);
  size_t value;
  int32_t status;
  const char* text; /* of a refusal; NULL: none is set */
} Bound;

/* The table mixes refused and accepted values of each count. It is built at run time because the
   timestamp's length, and the texts that quote it, are known only after the first call below. */
static void counts_at_their_bounds(void) {
  char iso[64];
  CHECK(korvanis_mjd_to_iso(kT0, 0, iso, sizeof iso) == 0, "%s", korvanis_last_error());
  /* strlen leaves out the NUL while out_len counts it. For a timestamp of 23 characters, say, a
     length of 23 would be refused with "need 24 bytes, got 23", and 24 would be the first length
     accepted. */
  g_iso_len = strlen(iso);
  char need[80], got_len[80], got_one[80];
  snprintf(need, sizeof need, "buffer too small: need %zu bytes (incl. NUL), got %zu", g_iso_len + 1, g_iso_len);
  snprintf(got_one, sizeof got_one, "buffer too small: need %zu bytes (incl. NUL), got 1", g_iso_len + 1);
  snprintf(got_len, sizeof got_len, "%s", "null or zero-length output buffer");
  /* 2^60, the number spelled out in the expected text. At six doubles or 48 bytes for each mean,
     the size would be 48 * 2^60 = 3 * 2^64 bytes, which wraps to exactly 0 in 64-bit arithmetic:
     an unchecked product would look like a tiny request. */
  const size_t huge = (size_t)1 << 60;
  /* The entries run in order on the same session and result. Index 0 is already out of bounds for
     the history and the diff, as nothing has been refined; the single orbit and epoch of g_result
     make 1 the first bad index there. */
  const Bound bounds[] = {
      {"mjd_to_iso out_len", iso_buffer, 0, -1, got_len},
      {"mjd_to_iso out_len", iso_buffer, 1, -2, got_one},
      {"mjd_to_iso out_len", iso_buffer, g_iso_len, -2, need},
      {"mjd_to_iso out_len", iso_buffer, g_iso_len + 1, 0, NULL},
      {"split_gaussian n", split_components, 0, -1, NULL},
      {"split_gaussian n", split_components, 1, 0, NULL},
      {"split_gaussian n", split_components, 2, 0, NULL},
      {"split_gaussian n", split_components, huge, -1,
       "split_gaussian failed: n = 1152921504606846976 components cannot be held in memory"},
      {"session_mask index", mask_index, 2, 0, NULL},
      {"session_mask index", mask_index, 3, -1, "mask index 3 out of bounds (session has 3 observations)"},
      {"session_unmask index", unmask_index, 2, 0, NULL},
      {"session_unmask index", unmask_index, 3, -1, "unmask index 3 out of bounds (session has 3 observations)"},
      {"session_is_masked index", masked_index, 2, 0, NULL},
      {"session_is_masked index", masked_index, 3, -1, NULL},
      {"session_get_history index", history_index, 0, -1, "history index 0 out of bounds (history has 0)"},
      {"session_diff prior_idx", diff_index, 0, -1, "prior_idx 0 out of bounds (history has 0)"},
      {"covariance_at orbit_index", covariance_orbit, 0, 0, NULL},
      {"covariance_at orbit_index", covariance_orbit, 1, -8, NULL},
      {"covariance_at epoch_index", covariance_epoch, 0, 0, NULL},
      {"covariance_at epoch_index", covariance_epoch, 1, -8, NULL},
      {"joint_at orbit_index", joint_orbit, 0, 0, NULL},
      {"joint_at orbit_index", joint_orbit, 1, -8, NULL},
      {"joint_at epoch_index", joint_epoch, 0, 0, NULL},
      {"joint_at epoch_index", joint_epoch, 1, -8, NULL},
      {"covariance_series orbit_index", series_orbit, 0, 0, NULL},
      {"covariance_series orbit_index", series_orbit, 1, -2, "orbit_index 1 out of range (have 1 sensitivity chains)"},
  };
  for (size_t i = 0; i < sizeof bounds / sizeof bounds[0]; ++i) {
    const Bound* b = &bounds[i];
    set_sentinel();
    poison();
    const int32_t status = b->call(b->value);
    const char* got = korvanis_last_error();
    CHECK(status == b->status, "%s %zu: status %d, want %d (%s)", b->what, b->value, (int)status, (int)b->status,
          KORVANIS_TEXT_OR_NULL(got));
    /* A given text must match in full. Without one, an accepted call and any split_gaussian case
       must leave the sentinel in place, while the other refusals without a text are checked by
       status and outputs only. */
    if (b->text != NULL)
      CHECK(same_text(got, b->text), "%s %zu: last error \"%s\", want \"%s\"", b->what, b->value,
            KORVANIS_TEXT_OR_NULL(got), b->text);
    else if (status == 0 || b->call == split_components)
      CHECK(starts_with(got, kBefore), "%s %zu: a text was set: %s", b->what, b->value, KORVANIS_TEXT_OR_NULL(got));
    /* This includes the buffers that are too short: not even part of the timestamp may be written. */
    if (status != 0) CHECK(untouched(), "%s %zu: an output was written on refusal", b->what, b->value);
    /* Has to come before the next poison(), which would overwrite the pointers in area 0 that the
       release needs. */
    if (status == 0) release_accepted(b->call);
  }
}

int main(void) {
  /* Static storage starts at 0, which A would take as "pointer 0 is NULL"; -1 selects none. */
  g_null = -1;
  make_inputs();
  if (open_sample_system(kDataDir, &g_ctx, &g_handle, &g_od_handle) != 0) return failures;
  g_session = korvanis_session_new(g_optical, 3, &g_od);
  CHECK(g_session != NULL, "session: %s", korvanis_last_error());
  /* One orbit at one epoch, kept for the whole run: the warnings, covariance and joint read-backs
     of both tables draw on this result, so it is made before any test. */
  CHECK(korvanis_propagate(g_ctx, &g_orbit, 1, &g_epoch, 1, &g_options, &g_result) == 0, "propagation: %s",
        korvanis_last_error());

  /* The NULL table comes first, as its refusals should leave the session and the result unchanged;
     the bounds come last, since they include calls that succeed and alter the session. */
  each_pointer_null_in_turn();
  releases_and_queries_take_null();
  counts_at_their_bounds();

  /* The context goes last, after the result, the session and the handles that were used with it. */
  korvanis_propagation_result_free(&g_result);
  korvanis_session_free(g_session);
  korvanis_builtsystem_free(g_od_handle);
  korvanis_builtsystem_free(g_handle);
  korvanis_context_free(g_ctx);
  return failures;
}
