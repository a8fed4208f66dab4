/* libkorvanis: C interface of the orbit engine.
 *
 * Every fallible export returns an int32 status (0 on success) or a pointer
 * (NULL on failure); the calling thread's last error text explains a failure.
 * Records are plain C structs owned by the caller; arrays and strings the
 * library hands out are released by the matching free function. */
#ifndef KORVANIS_H
#define KORVANIS_H

#include <stddef.h>
#include <stdint.h>

#if defined(KORVANIS_BUILDING_ENGINE)
#define KORVANIS_API __attribute__((visibility("default")))
#else
#define KORVANIS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A host must refuse a library whose ABI version is not the one it was built for. */
#define KORVANIS_ABI_VERSION 1000

KORVANIS_API int32_t korvanis_abi_version(void);

/* Record layouts are part of the ABI: every size and offset is checked at compile time. */
#ifdef __cplusplus
#define KORVANIS_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KORVANIS_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define KORVANIS_ASSERT_FIELD(type, field, offset) \
  KORVANIS_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " at offset " #offset)
#define KORVANIS_ASSERT_SIZE(type, size) KORVANIS_STATIC_ASSERT(sizeof(type) == (size), #type " is " #size " bytes")

/* ---- Status codes and the last error ------------------------------------
 * Statuses are the only negative values an export returns. A failing call
 * leaves its message in a slot of the calling thread; successful calls leave
 * it alone, and a few failures (noted at their functions) store nothing. */
#define KORVANIS_OK 0
#define KORVANIS_INVALID_ARGUMENT (-1)
#define KORVANIS_OPERATION_FAILED (-2)
#define KORVANIS_COMPUTATION_FAILED (-3)
#define KORVANIS_PROPAGATION_FAILED (-4)
#define KORVANIS_ALLOCATION_FAILED (-5)
#define KORVANIS_NOT_RETAINED (-7)
#define KORVANIS_INDEX_OUT_OF_RANGE (-8)
#define KORVANIS_FOREIGN_BUILTSYSTEM (-20)
#define KORVANIS_BUILTSYSTEM_FRAME_MISMATCH (-21)
#define KORVANIS_BUILTSYSTEM_FORCE_MODEL_MISMATCH (-22)
#define KORVANIS_BUILTSYSTEM_DIVISOR_MISMATCH (-23)
#define KORVANIS_BUILTSYSTEM_STALE (-24)
#define KORVANIS_AUTO_FORCE_MODEL_WITH_HANDLE (-25)
#define KORVANIS_PANIC (-99)

/* The calling thread's last failure message; "" on a thread that never failed.
 * Borrowed: valid until the thread's next failing call or its end. NULL only
 * when the slot cannot be read (a call during the thread's own teardown). */
KORVANIS_API const char* korvanis_last_error(void);

/* Releases a string the library returned as an owned result. NULL is a no-op. */
KORVANIS_API void korvanis_string_free(char* s);

/* ---- Versions and missing data files ------------------------------------ */

/* Component versions; each string is owned by the library until korvanis_versions_free. */
typedef struct CVersions {
  char* korvanis_core;
  char* pelmondrie;
  char* tarsk;
  char* fesko;
} CVersions;
KORVANIS_STATIC_ASSERT(sizeof(CVersions) == 32, "CVersions is 32 bytes");
KORVANIS_STATIC_ASSERT(offsetof(CVersions, korvanis_core) == 0, "CVersions.korvanis_core at 0");
KORVANIS_STATIC_ASSERT(offsetof(CVersions, pelmondrie) == 8, "CVersions.pelmondrie at 8");
KORVANIS_STATIC_ASSERT(offsetof(CVersions, tarsk) == 16, "CVersions.tarsk at 16");
KORVANIS_STATIC_ASSERT(offsetof(CVersions, fesko) == 24, "CVersions.fesko at 24");

/* Names of the data files the calling thread's last context construction or
 * download found missing, in catalogue order: under strict offline, the files
 * of the tier the directory lacks; with refresh, those it still lacks after a
 * download failed (the last error says why the download failed, for instance
 * "Data download failed: GET <url>: ..." on a machine without a network).
 * None when nothing was missing, or when the failure was not about files (a
 * refused argument, a path that is no directory, a kernel that does not
 * load). Each such call clears the list as it starts. Released by
 * korvanis_missing_data_files_free. */
typedef struct CMissingDataFiles {
  char** names; /* `count` names, or NULL when `count` is 0 */
  size_t count;
} CMissingDataFiles;
KORVANIS_STATIC_ASSERT(sizeof(CMissingDataFiles) == 16, "CMissingDataFiles is 16 bytes");
KORVANIS_STATIC_ASSERT(offsetof(CMissingDataFiles, names) == 0, "CMissingDataFiles.names at 0");
KORVANIS_STATIC_ASSERT(offsetof(CMissingDataFiles, count) == 8, "CMissingDataFiles.count at 8");

/* Four lines "<component padded to 14> <version>", no final line feed.
 * Release with korvanis_string_free; NULL on failure. */
KORVANIS_API char* korvanis_version_string(void);
/* 0 after filling all four fields; -1 on failure (`out` untouched). */
KORVANIS_API int32_t korvanis_versions(CVersions* out);
/* Releases the non-NULL fields and sets them to NULL; NULL record: no-op. */
KORVANIS_API void korvanis_versions_free(CVersions* versions);
/* 0 after copying the thread's list (the list itself stays); -1 for a NULL
 * `out` and -5 when the copy cannot be allocated, both without a message. */
KORVANIS_API int32_t korvanis_missing_data_files(CMissingDataFiles* out);
/* Releases the names and the array, then sets `names` NULL and `count` 0. */
KORVANIS_API void korvanis_missing_data_files_free(CMissingDataFiles* files);

/* ---- Time conversion -----------------------------------------------------
 * Scale codes: 0 UTC, 1 TDB. Timestamps are RFC 3339 in UTC
 * (YYYY-MM-DDThh:mm:ss[.frac] with 'Z', 'z' or "+00:00"). */
#define KORVANIS_SCALE_UTC 0
#define KORVANIS_SCALE_TDB 1

/* 0 with `*out` the MJD in `scale`; -1, -2 or -3 with `*out` untouched. */
KORVANIS_API int32_t korvanis_iso_to_mjd(const char* iso, int32_t scale, double* out);
/* 0 with the NUL-terminated UTC timestamp in `out` (at most nine fraction
 * digits); -1 for a bad buffer, scale or MJD (before 1960 or after the year
 * 9999, which a timestamp cannot hold), -2 when `out_len` is too small. */
KORVANIS_API int32_t korvanis_mjd_to_iso(double mjd, int32_t scale, char* out, size_t out_len);

/* ---- Gaussian split and 6x6 helpers --------------------------------------
 * Matrices are 36 doubles row by row, vectors 6 doubles. */

/* The eigenpair of a symmetric matrix (symmetry is not checked) whose
 * eigenvalue is the largest in magnitude; of +l and -l, the positive one.
 * -1 without a message when a pointer is NULL; -1 with one for a non-finite
 * entry or an eigenvalue beyond the double range (outputs untouched). */
KORVANIS_API int32_t korvanis_eigenvector_max_6x6(const double* matrix, double* eigenvalue_out,
                                                  double* eigenvector_out);
/* Splits N(mean, covariance) into `n` equally weighted components spread along
 * its direction of largest variance, keeping the total covariance. Outputs:
 * `n` weights, n*6 means, n*36 covariances. -1 on failure with the outputs
 * untouched (without a message for n = 0 or a NULL pointer), also for an `n`
 * whose arrays cannot be held in memory. */
KORVANIS_API int32_t korvanis_split_gaussian(const double* mean, const double* covariance, size_t n,
                                             double* weights_out, double* means_out,
                                             double* covariances_out);

/* ---- Engine contexts and data download -----------------------------------
 * Paths are NUL-terminated UTF-8. A NULL data directory means the default one:
 * $KORVANIS_DATA_DIR, else the platform's per-user data directory; a variable
 * that is set but empty or not UTF-8 is refused (-1, or NULL). Context
 * construction, korvanis_context_with_spk and korvanis_download_data are
 * serialised by one process-wide lock.
 *
 * Threads: any number of threads may use one context at once with
 * korvanis_get_states, korvanis_get_observers, korvanis_transform_coordinates,
 * korvanis_transform_coordinates_single, korvanis_propagate, the BuiltSystem
 * constructors and korvanis_builtsystem_propagate, while
 * korvanis_context_with_spk adds kernels to it. Each call reads the kernels
 * as they were when it began, for its whole length: a call in flight never
 * sees an addition, and the calls that begin after korvanis_context_with_spk
 * returns see it; a handle built before or during an addition is stale for
 * the calls that begin after it (-24). Only korvanis_context_free needs the
 * context to itself: no other call on it may be running or begin afterwards.
 *
 * Memory: every addition keeps its own copy of its file's segments until the
 * context is freed, even when the same file was added before (the sample
 * planetary kernel costs its 11 MB again each time). */

/* An engine context: loaded kernels and data, released by korvanis_context_free. */
typedef struct KorvanisContext KorvanisContext;

#define KORVANIS_DATA_REFRESH_DEFAULT 0
#define KORVANIS_DATA_REFRESH_ON 1
#define KORVANIS_DATA_REFRESH_OFF 2 /* strict offline: nothing is downloaded */

#define KORVANIS_DATA_TIER_DEFAULT 0 /* STANDARD */
#define KORVANIS_DATA_TIER_APPROXIMATE 1
#define KORVANIS_DATA_TIER_BASIC 2
#define KORVANIS_DATA_TIER_STANDARD 3
#define KORVANIS_DATA_TIER_FULL 4 /* refused */

/* Options of korvanis_context_from_data_dir_with; read during the call only. */
typedef struct CDataDirOptions {
  uint8_t refresh; /* KORVANIS_DATA_REFRESH_* */
  int32_t tier;    /* KORVANIS_DATA_TIER_* */
} CDataDirOptions;
KORVANIS_STATIC_ASSERT(sizeof(CDataDirOptions) == 8, "CDataDirOptions is 8 bytes");
KORVANIS_STATIC_ASSERT(offsetof(CDataDirOptions, refresh) == 0, "CDataDirOptions.refresh at 0");
KORVANIS_STATIC_ASSERT(offsetof(CDataDirOptions, tier) == 4, "CDataDirOptions.tier at 4");

/* A context from a data directory, refreshing missing or stale files, at the
 * STANDARD tier. NULL on failure; when files were missing their names stay
 * readable through korvanis_missing_data_files, also when they could not be
 * downloaded. A refresh goes to the network (JPL, MPC) for every missing file
 * and asks whether files downloaded earlier changed: offline, pass options
 * with KORVANIS_DATA_REFRESH_OFF and a directory that holds every file. */
KORVANIS_API KorvanisContext* korvanis_context_from_data_dir(const char* data_dir);
/* As korvanis_context_from_data_dir with options; NULL options: refresh ON,
 * tier STANDARD. */
KORVANIS_API KorvanisContext* korvanis_context_from_data_dir_with(const char* data_dir,
                                                                  const CDataDirOptions* options);
/* A context from one planetary SPK file and one GM text kernel; never downloads. */
KORVANIS_API KorvanisContext* korvanis_context_new_minimal(const char* de440_path, const char* gm_path);
/* Adds one SPK file. Where its segments cover an epoch they answer for their
 * (target, center) pair, the later segment of the file where two overlap; the
 * kernels loaded before still answer outside that coverage. 0; -1 for a NULL
 * or non-UTF-8 argument; -2 when the file cannot be loaded. A failure leaves
 * the context with its previous kernels. Calls running on the context
 * meanwhile are neither blocked nor changed, and each addition holds its own
 * copy of the file (see Threads and Memory above). */
KORVANIS_API int32_t korvanis_context_with_spk(KorvanisContext* context, const char* spk_path);
/* Releases a context; NULL is a no-op. */
KORVANIS_API void korvanis_context_free(KorvanisContext* context);
/* The default data directory (nothing is created); release with
 * korvanis_string_free. NULL on failure. */
KORVANIS_API char* korvanis_default_data_dir(void);
/* Downloads every missing or stale file of the STANDARD tier into the
 * directory. 0; -1 for a non-UTF-8 path; otherwise the failure's status, with
 * the names of the files still missing readable through
 * korvanis_missing_data_files. */
KORVANIS_API int32_t korvanis_download_data(const char* data_dir);

/* ---- BuiltSystem handles ------------------------------------------------------
 * A handle freezes one force model built from a context's kernels, keyed by its
 * force-model tier, integration frame and encounter time-scale divisor, with
 * the context's kernel manifest (SHA-256 of every kernel file, computed once
 * per context). A handle belongs to the one context object it was built from:
 * calls that take a handle with a context refuse it when that is another
 * context (-20), even one opened on the same files (equal digests: the
 * manifest describes a handle, it does not match it to a context); when its
 * key differs from the call's (-21 frame, -22 force model, -23 divisor); when
 * its own context has loaded a kernel since the kernels it was built on
 * (-24), however the load and the construction overlapped; or with an
 * automatic force-model choice (-25).
 * A handle is immutable: any number of threads may use it at once. It keeps
 * the kernels it needs, so a handle and its context may be freed in either
 * order.
 *
 * Tier codes: 0 Approximate (Sun, planets, Moon, barycentres of Mars to
 * Pluto), 1 Basic (and the Sun's oblateness), 2 Standard (and sixteen
 * perturbing asteroids, the Earth's and Jupiter's harmonics); 3 Full is
 * refused. Frame codes as in CoordinateState; only 0 ICRF and 1 EclipticJ2000
 * can be integrated in. */

typedef struct KorvanisBuiltSystem KorvanisBuiltSystem;

/* One kernel of the manifest (40 bytes).
 * kind: 0 spk, 1 bpc, 2 tpc, 3 gravity, 4 obscodes.
 * provenance: 0 file (path, sha256 and bytes set), 1 in memory (nothing set),
 * 2 built in (name set); unset strings are NULL and unset bytes 0. Texts holding
 * a NUL byte read "?"; a path's invalid UTF-8 reads U+FFFD. */
typedef struct CKernelManifestEntry {
  uint32_t kind;
  uint8_t provenance;
  char* path;
  char* sha256;                  /* 64 lowercase hexadecimal digits */
  uint64_t bytes;                /* the file's length */
  char* name;
} CKernelManifestEntry;

/* What a handle holds (56 bytes); the arrays are the library's until
 * korvanis_builtsystem_description_free. */
typedef struct CBuiltSystemDescription {
  uint32_t force_model;          /* tier code 0-2 */
  uint32_t frame;                /* frame code */
  double encounter_timescale_divisor;
  uint8_t relativistic;          /* 1 for Basic and Standard */
  uint8_t asteroids;             /* 1 for Standard */
  uint8_t has_bpc;               /* 1 when the system orients the Earth from kernels */
  int32_t* perturber_origins;    /* NAIF ids of the top-level perturbers in order (the Moon rides with the Earth) */
  size_t perturber_origin_count;
  CKernelManifestEntry* kernels; /* in the context's kernel order */
  size_t kernel_count;
} CBuiltSystemDescription;

KORVANIS_ASSERT_SIZE(CKernelManifestEntry, 40);
KORVANIS_ASSERT_FIELD(CKernelManifestEntry, kind, 0);
KORVANIS_ASSERT_FIELD(CKernelManifestEntry, provenance, 4);
KORVANIS_ASSERT_FIELD(CKernelManifestEntry, path, 8);
KORVANIS_ASSERT_FIELD(CKernelManifestEntry, sha256, 16);
KORVANIS_ASSERT_FIELD(CKernelManifestEntry, bytes, 24);
KORVANIS_ASSERT_FIELD(CKernelManifestEntry, name, 32);

KORVANIS_ASSERT_SIZE(CBuiltSystemDescription, 56);
KORVANIS_ASSERT_FIELD(CBuiltSystemDescription, force_model, 0);
KORVANIS_ASSERT_FIELD(CBuiltSystemDescription, frame, 4);
KORVANIS_ASSERT_FIELD(CBuiltSystemDescription, encounter_timescale_divisor, 8);
KORVANIS_ASSERT_FIELD(CBuiltSystemDescription, relativistic, 16);
KORVANIS_ASSERT_FIELD(CBuiltSystemDescription, asteroids, 17);
KORVANIS_ASSERT_FIELD(CBuiltSystemDescription, has_bpc, 18);
KORVANIS_ASSERT_FIELD(CBuiltSystemDescription, perturber_origins, 24);
KORVANIS_ASSERT_FIELD(CBuiltSystemDescription, perturber_origin_count, 32);
KORVANIS_ASSERT_FIELD(CBuiltSystemDescription, kernels, 40);
KORVANIS_ASSERT_FIELD(CBuiltSystemDescription, kernel_count, 48);

/* A handle of the tier and frame from the context's current kernels. A
 * divisor above 0 replaces the default 1000 (0, negative and NaN keep it).
 * 0 with `*out` set; otherwise `*out` is untouched and the status is -1 for a
 * NULL argument, -2 for tier 3 or an unknown tier or frame code, a kernel file
 * that cannot be hashed ("kernel manifest: ..."), or a force model the kernels
 * cannot serve ("System build error: ..."; ITRF93 and Galactic among them). */
KORVANIS_API int32_t korvanis_builtsystem_new(const KorvanisContext* context, int32_t tier, int32_t frame,
                                              KorvanisBuiltSystem** out, double encounter_timescale_divisor);
/* The handle orbit determination takes: frame 1 (EclipticJ2000), divisor 1000. */
KORVANIS_API int32_t korvanis_builtsystem_new_for_od(const KorvanisContext* context, int32_t tier,
                                                     KorvanisBuiltSystem** out);
/* Releases a handle; NULL is a no-op. */
KORVANIS_API void korvanis_builtsystem_free(KorvanisBuiltSystem* handle);
/* 0 with `*out` filled (release with korvanis_builtsystem_description_free);
 * -1 for a NULL argument, -5 when an array cannot be allocated (`*out`
 * untouched). */
KORVANIS_API int32_t korvanis_builtsystem_describe(const KorvanisBuiltSystem* handle,
                                                   CBuiltSystemDescription* out);
/* Releases the arrays and their strings, then sets the four array fields to
 * NULL and 0 (the others stay); NULL is a no-op, and so is a second call. */
KORVANIS_API void korvanis_builtsystem_description_free(CBuiltSystemDescription* description);
/* ---- end of BuiltSystem handles --------------------------------------------- */

/* ---- Orbit and coordinate records -------------------------------------------
 *
 * Layout: 64-bit little-endian, natural alignment; the offsets are part of the
 * interface and asserted below. Flag bytes count as set when non-zero (the
 * library writes 1 and 0). Matrices are row-major. Angles of the elements are
 * in degrees and angular rates in degrees/day; covariances use the units of
 * their elements. Texts are UTF-8, NUL-terminated. An array is a pointer with a
 * count: count 0 means no entries (the pointer is not read); a non-zero count
 * with a NULL pointer is refused, and so is a count whose entries could not
 * be held in memory, before anything is read or allocated for them. An absent
 * optional double is NaN. */


/* One state with its covariance (512 bytes).
 * representation: 0 Cartesian (x, y, z, vx, vy, vz), 1 Keplerian (a, e, i,
 *   raan, ap, ma), 2 Cometary (q, e, i, raan, ap, tp), 3 Spherical (r, lon,
 *   lat, vr, vlon, vlat); AU, AU/day, degrees, degrees/day, tp as MJD TDB.
 * covariance: its rows and columns follow the elements in exactly that order,
 *   in the same units (degrees, days): Keplerian (a, e, i, raan, ap, ma),
 *   cometary (q, e, i, raan, ap, tp). A covariance given in another order
 *   must be permuted first; JPL's small-body database, for one, lists
 *   cometary elements as (e, q, tp, node, peri, i). non_grav_cross follows
 *   the same row order.
 * frame: 0 ICRF, 1 EclipticJ2000, 2 ITRF93, 3 Galactic.
 * origin: NAIF id 0 (solar-system barycentre), 10 Sun, 199 Mercury, 299 Venus,
 *   399 Earth, 301 Moon, 4-9 barycentres of Mars to Pluto, 2000001-2999999
 *   numbered asteroids; nothing else is accepted. */
typedef struct CoordinateState {
  double epoch_mjd_tdb;          /* always TDB */
  double elements[6];
  double covariance[36];         /* 6x6 of elements */
  uint8_t has_covariance;
  int32_t representation;
  int32_t frame;
  int32_t origin;
  uint8_t has_non_grav_cross;
  double non_grav_cross[18];     /* 6x3: elements (rows) by A1, A2, A3 */
} CoordinateState;

/* One continuous-thrust arc (104 bytes). Only the steering fields of the arc's
 * own law are read. */
typedef struct CThrustArc {
  double start_mjd_tdb;
  double end_mjd_tdb;
  double thrust_n;               /* newtons */
  double mass_kg;                /* at the start of the arc */
  double isp_s;                  /* seconds; non-finite: no mass depletion */
  int32_t steering_law;          /* 0 ConstantRTN, 1 VelocityTangent, 2 InertialFixed */
  double alpha_rad;              /* ConstantRTN, in the orbital plane */
  double beta_rad;               /* ConstantRTN, out of the orbital plane */
  double direction[3];           /* InertialFixed */
  double sharpness;              /* 1/day, of the smooth switch at both ends */
  int32_t central_body;          /* NAIF id of the steering's reference body */
} CThrustArc;

/* Names one solved parameter (16 bytes). kind: 0 Marsden (index 0-2 for
 * A1-A3), 1 DT, 2 AMRAT, 3 thrust (segment into correction_covariances,
 * component 0 x, 1 y, 2 z). Fields the kind does not use must be 0. */
typedef struct CParamColumn {
  int32_t kind;
  uint32_t index;
  uint32_t segment;
  uint32_t component;
} CParamColumn;

/* Covariance of the six state elements with one parameter (64 bytes). */
typedef struct CStateParamCross {
  CParamColumn column;
  double values[6];
} CStateParamCross;

/* Covariance of two parameters (40 bytes); (a, b) and (b, a) are one term. */
typedef struct CParamPairCross {
  CParamColumn a;
  CParamColumn b;
  double value;
} CParamPairCross;

/* One orbit (912 bytes): a state, identifiers and the optional parameter blocks.
 * The orbits of one call (korvanis_propagate, korvanis_builtsystem_propagate)
 * share one element set: every state has the representation of the first
 * ("orbit {index}: mixed representations: expected Cartesian, got Keplerian"
 * otherwise); their frames, origins and epochs may differ.
 * Absent blocks: non-gravitational when non_grav_dt is non-finite, a1 = a2 =
 * a3 = 0, has_non_grav_cov clear and non_grav_dt_variance not finite and > 0
 * (a zeroed record therefore carries DT = 0: set non_grav_dt to NaN for none);
 * photometry when h_mag is 0 or non-finite or phot_system is not 0-2; radiation
 * pressure when has_srp is clear and srp_amrat = srp_cr = 0 with
 * srp_amrat_variance 0, NaN or infinite; thrust when all three counts are 0. */
typedef struct COrbit {
  CoordinateState state;
  const char *orbit_id;          /* may be NULL */
  const char *object_id;         /* may be NULL */
  double a1;                     /* AU/day^2, radial */
  double a2;                     /* AU/day^2, transverse */
  double a3;                     /* AU/day^2, normal */
  /* Marsden, Sekanina and Yeomans (1973): the acceleration is
   * g(r) (a1 r^ + a2 t^ + a3 n^), r the heliocentric distance (non_grav_dt
   * days earlier when set) and g(r) = ng_alpha (r/ng_r0)^-ng_m
   * (1 + (r/ng_r0)^ng_n)^-ng_k. All five fields 0, as in a zeroed record,
   * mean alpha 1, r0 1 AU, m 2, n 0, k 0: g = (1 AU / r)^2. Any other
   * values are used as given, so a law sets all five (the water-ice law:
   * 0.1112620426, 2.808, 2.15, 5.093, 4.6142). */
  double ng_alpha;
  double ng_r0;                  /* AU */
  double ng_m;
  double ng_n;
  double ng_k;
  double non_grav_dt;            /* days; non-finite: no DT */
  double non_grav_dt_variance;   /* days^2; only a finite value > 0 counts */
  uint8_t has_non_grav_cov;
  double non_grav_cov[9];        /* 3x3 of A1, A2, A3 */
  int32_t phot_system;           /* -1 none, 0 HG, 1 HG1G2, 2 HG12 */
  double h_mag;
  double slope1;                 /* G, G1 or G12 */
  double slope2;                 /* G2, read only for HG1G2 */
  const CThrustArc *thrust_arcs;
  size_t thrust_arcs_len;
  const double (*dv_corrections)[3];          /* AU/day, entry k for arc k */
  size_t dv_corrections_len;
  const double (*correction_covariances)[9];  /* 3x3 per correction */
  size_t correction_covariances_len;
  uint8_t has_srp;
  double srp_amrat;              /* m^2/kg */
  double srp_cr;
  double srp_amrat_variance;     /* (m^2/kg)^2; NaN or 0 for none */
  const CStateParamCross *state_param_cross;
  size_t state_param_cross_len;
  const CParamPairCross *param_pair_cross;
  size_t param_pair_cross_len;
  uint8_t has_phot_covariance;
  double phot_covariance[9];     /* 3x3 over (h_mag, slope1, slope2) */
} COrbit;

/* A list of orbits; the identifiers live here, not in the records. An empty
 * batch is all zero (32 bytes). */
typedef struct COrbitsBatch {
  COrbit *orbits;
  char **orbit_ids;
  char **object_ids;             /* entries may be NULL; on input the array may be NULL */
  size_t count;
} COrbitsBatch;

KORVANIS_ASSERT_SIZE(CoordinateState, 512);
KORVANIS_ASSERT_FIELD(CoordinateState, epoch_mjd_tdb, 0);
KORVANIS_ASSERT_FIELD(CoordinateState, elements, 8);
KORVANIS_ASSERT_FIELD(CoordinateState, covariance, 56);
KORVANIS_ASSERT_FIELD(CoordinateState, has_covariance, 344);
KORVANIS_ASSERT_FIELD(CoordinateState, representation, 348);
KORVANIS_ASSERT_FIELD(CoordinateState, frame, 352);
KORVANIS_ASSERT_FIELD(CoordinateState, origin, 356);
KORVANIS_ASSERT_FIELD(CoordinateState, has_non_grav_cross, 360);
KORVANIS_ASSERT_FIELD(CoordinateState, non_grav_cross, 368);

KORVANIS_ASSERT_SIZE(CThrustArc, 104);
KORVANIS_ASSERT_FIELD(CThrustArc, start_mjd_tdb, 0);
KORVANIS_ASSERT_FIELD(CThrustArc, end_mjd_tdb, 8);
KORVANIS_ASSERT_FIELD(CThrustArc, thrust_n, 16);
KORVANIS_ASSERT_FIELD(CThrustArc, mass_kg, 24);
KORVANIS_ASSERT_FIELD(CThrustArc, isp_s, 32);
KORVANIS_ASSERT_FIELD(CThrustArc, steering_law, 40);
KORVANIS_ASSERT_FIELD(CThrustArc, alpha_rad, 48);
KORVANIS_ASSERT_FIELD(CThrustArc, beta_rad, 56);
KORVANIS_ASSERT_FIELD(CThrustArc, direction, 64);
KORVANIS_ASSERT_FIELD(CThrustArc, sharpness, 88);
KORVANIS_ASSERT_FIELD(CThrustArc, central_body, 96);

KORVANIS_ASSERT_SIZE(CParamColumn, 16);
KORVANIS_ASSERT_FIELD(CParamColumn, kind, 0);
KORVANIS_ASSERT_FIELD(CParamColumn, index, 4);
KORVANIS_ASSERT_FIELD(CParamColumn, segment, 8);
KORVANIS_ASSERT_FIELD(CParamColumn, component, 12);

KORVANIS_ASSERT_SIZE(CStateParamCross, 64);
KORVANIS_ASSERT_FIELD(CStateParamCross, column, 0);
KORVANIS_ASSERT_FIELD(CStateParamCross, values, 16);

KORVANIS_ASSERT_SIZE(CParamPairCross, 40);
KORVANIS_ASSERT_FIELD(CParamPairCross, a, 0);
KORVANIS_ASSERT_FIELD(CParamPairCross, b, 16);
KORVANIS_ASSERT_FIELD(CParamPairCross, value, 32);

KORVANIS_ASSERT_SIZE(COrbit, 912);
KORVANIS_ASSERT_FIELD(COrbit, state, 0);
KORVANIS_ASSERT_FIELD(COrbit, orbit_id, 512);
KORVANIS_ASSERT_FIELD(COrbit, object_id, 520);
KORVANIS_ASSERT_FIELD(COrbit, a1, 528);
KORVANIS_ASSERT_FIELD(COrbit, a2, 536);
KORVANIS_ASSERT_FIELD(COrbit, a3, 544);
KORVANIS_ASSERT_FIELD(COrbit, ng_alpha, 552);
KORVANIS_ASSERT_FIELD(COrbit, ng_r0, 560);
KORVANIS_ASSERT_FIELD(COrbit, ng_m, 568);
KORVANIS_ASSERT_FIELD(COrbit, ng_n, 576);
KORVANIS_ASSERT_FIELD(COrbit, ng_k, 584);
KORVANIS_ASSERT_FIELD(COrbit, non_grav_dt, 592);
KORVANIS_ASSERT_FIELD(COrbit, non_grav_dt_variance, 600);
KORVANIS_ASSERT_FIELD(COrbit, has_non_grav_cov, 608);
KORVANIS_ASSERT_FIELD(COrbit, non_grav_cov, 616);
KORVANIS_ASSERT_FIELD(COrbit, phot_system, 688);
KORVANIS_ASSERT_FIELD(COrbit, h_mag, 696);
KORVANIS_ASSERT_FIELD(COrbit, slope1, 704);
KORVANIS_ASSERT_FIELD(COrbit, slope2, 712);
KORVANIS_ASSERT_FIELD(COrbit, thrust_arcs, 720);
KORVANIS_ASSERT_FIELD(COrbit, thrust_arcs_len, 728);
KORVANIS_ASSERT_FIELD(COrbit, dv_corrections, 736);
KORVANIS_ASSERT_FIELD(COrbit, dv_corrections_len, 744);
KORVANIS_ASSERT_FIELD(COrbit, correction_covariances, 752);
KORVANIS_ASSERT_FIELD(COrbit, correction_covariances_len, 760);
KORVANIS_ASSERT_FIELD(COrbit, has_srp, 768);
KORVANIS_ASSERT_FIELD(COrbit, srp_amrat, 776);
KORVANIS_ASSERT_FIELD(COrbit, srp_cr, 784);
KORVANIS_ASSERT_FIELD(COrbit, srp_amrat_variance, 792);
KORVANIS_ASSERT_FIELD(COrbit, state_param_cross, 800);
KORVANIS_ASSERT_FIELD(COrbit, state_param_cross_len, 808);
KORVANIS_ASSERT_FIELD(COrbit, param_pair_cross, 816);
KORVANIS_ASSERT_FIELD(COrbit, param_pair_cross_len, 824);
KORVANIS_ASSERT_FIELD(COrbit, has_phot_covariance, 832);
KORVANIS_ASSERT_FIELD(COrbit, phot_covariance, 840);

KORVANIS_ASSERT_SIZE(COrbitsBatch, 32);
KORVANIS_ASSERT_FIELD(COrbitsBatch, orbits, 0);
KORVANIS_ASSERT_FIELD(COrbitsBatch, orbit_ids, 8);
KORVANIS_ASSERT_FIELD(COrbitsBatch, object_ids, 16);
KORVANIS_ASSERT_FIELD(COrbitsBatch, count, 24);

/* ---- end of orbit and coordinate records ---------------------------------- */

/* ---- Coordinate transforms and orbit batches --------------------------------
 * Transforms take states in any representation, frame and origin (codes as in
 * CoordinateState) and return them in one target representation, frame and
 * origin, covariances and the A1-A3 cross block carried along. An origin change
 * reads the context's SPK kernels; a change of representation or frame alone
 * needs none. */

/* Transforms `n` states into `out` (room for `n` records). 0; -1 for a NULL
 * context, NULL arrays with n > 0, an `n` whose arrays cannot be held in memory
 * or an unknown target code; -2 when a state is refused or fails to transform
 * (the text names its index); -5 when memory runs out. All or nothing: `out`
 * is written only on success. n = 0 returns 0 without reading anything. */
KORVANIS_API int32_t korvanis_transform_coordinates(const KorvanisContext* context, const CoordinateState* states,
                                                    size_t n, int32_t representation, int32_t frame,
                                                    int32_t origin, CoordinateState* out);
/* One state. 0; -1 for a NULL argument, an unknown target code or a refused
 * state; -2 when the transform fails. `out` is written only on success.
 * Both transforms refuse (the text naming the element) a state with a
 * non-finite epoch, element or flagged covariance or cross entry; elements
 * outside their set (Keplerian e < 0, a <= 0 for e < 1, a >= 0 for e > 1,
 * e = 1; cometary q <= 0 or e < 0; spherical r <= 0); and a state without
 * elements of the target set (zero position, velocity or angular momentum for
 * Keplerian and cometary, zero position for spherical). */
KORVANIS_API int32_t korvanis_transform_coordinates_single(const KorvanisContext* context,
                                                           const CoordinateState* state, int32_t representation,
                                                           int32_t frame, int32_t origin, CoordinateState* out);

/* Releases a batch the library filled (identifiers, records and every array a
 * record points to) and zeroes it; NULL or an empty batch is a no-op, so a
 * second call does nothing. Never pass a batch the caller assembled. */
KORVANIS_API void korvanis_orbits_batch_free(COrbitsBatch* batch);
/* ---- end of coordinate transforms and orbit batches ------------------------ */

/* ---- Observer and state queries ---------------------------------------------
 *
 * Positions straight from a context's kernels, without propagation. Frame
 * codes: 0 ICRF, 1 EclipticJ2000 (2 ITRF93 and 3 Galactic are refused by the
 * queries that cannot produce them). NAIF ids: 0, 10, 199, 299, 399, 301, 4-9
 * and 2000001-2999999 (numbered asteroids); 1, 2 and 3 are refused. */

/* One observatory at one epoch (80 bytes). */
typedef struct CObserverState {
  char obs_code[4];              /* three code characters and a NUL */
  double epoch_mjd_tdb;
  double state[6];               /* x, y, z (AU), vx, vy, vz (AU/day) */
  int32_t observing_night;       /* YYYYMMDD of the local evening; -1 when none */
  uint32_t frame;
  int32_t origin_naif_id;
} CObserverState;

/* Caller-allocated; the array is the library's (NULL when empty). */
typedef struct CObserverResult {
  CObserverState *observers;
  size_t count;
} CObserverResult;

/* One body state (64 bytes). */
typedef struct CState {
  double epoch_mjd_tdb;
  double state[6];               /* AU, AU/day */
  uint32_t frame;
  int32_t center_naif_id;
} CState;

/* Caller-allocated; the array is the library's (NULL when empty). */
typedef struct CStateResult {
  CState *states;
  size_t count;
} CStateResult;

KORVANIS_ASSERT_SIZE(CObserverState, 80);
KORVANIS_ASSERT_FIELD(CObserverState, obs_code, 0);
KORVANIS_ASSERT_FIELD(CObserverState, epoch_mjd_tdb, 8);
KORVANIS_ASSERT_FIELD(CObserverState, state, 16);
KORVANIS_ASSERT_FIELD(CObserverState, observing_night, 64);
KORVANIS_ASSERT_FIELD(CObserverState, frame, 68);
KORVANIS_ASSERT_FIELD(CObserverState, origin_naif_id, 72);

KORVANIS_ASSERT_SIZE(CObserverResult, 16);
KORVANIS_ASSERT_FIELD(CObserverResult, observers, 0);
KORVANIS_ASSERT_FIELD(CObserverResult, count, 8);

KORVANIS_ASSERT_SIZE(CState, 64);
KORVANIS_ASSERT_FIELD(CState, epoch_mjd_tdb, 0);
KORVANIS_ASSERT_FIELD(CState, state, 8);
KORVANIS_ASSERT_FIELD(CState, frame, 56);
KORVANIS_ASSERT_FIELD(CState, center_naif_id, 60);

KORVANIS_ASSERT_SIZE(CStateResult, 16);
KORVANIS_ASSERT_FIELD(CStateResult, states, 0);
KORVANIS_ASSERT_FIELD(CStateResult, count, 8);


/* The states of each observatory code at each epoch (MJD TDB), code by code
 * and epoch by epoch within a code, about the origin in the frame (0 or 1).
 * 0 with `*out` filled; otherwise `*out` is untouched and the status is -1 for
 * a refused argument (a non-finite epoch among them), the context failure's
 * status (-1, -2, ...; the kernels' text names the epoch asked for), -5 when the
 * array cannot be allocated (also for counts too large for memory), or -99. */
KORVANIS_API int32_t korvanis_get_observers(const KorvanisContext *ctx, const char *const *obs_codes,
                                            size_t n_codes, const double *epochs_mjd_tdb, size_t n_epochs,
                                            uint32_t frame, int32_t origin_naif_id, CObserverResult *out);

/* The state of the target relative to the center at each epoch (MJD TDB), in
 * the frame (0, 1 or 3). 0 with `*out` filled; otherwise `*out` is untouched and
 * the status is -1 for a refused argument (a non-finite epoch among them), -2
 * when the kernels cannot answer (naming the epoch asked for),
 * -5 when the array cannot be allocated (also for an `n_epochs` too large for
 * memory), or -99. */
KORVANIS_API int32_t korvanis_get_states(const KorvanisContext *ctx, int32_t target_naif_id, int32_t center_naif_id,
                                         const double *epochs_mjd_tdb, size_t n_epochs, uint32_t frame,
                                         CStateResult *out);

/* Release the array and zero the record; NULL and zeroed records are no-ops. */
KORVANIS_API void korvanis_observer_result_free(CObserverResult *result);
KORVANIS_API void korvanis_state_result_free(CStateResult *result);
/* ---- end of observer and state queries ------------------------------------ */

/* ---- Propagation ---------------------------------------------------------------
 *
 * korvanis_propagate carries a batch of orbit records to a list of output
 * epochs (MJD TDB), with their covariances, transition matrices and the events
 * met on the way; korvanis_builtsystem_propagate does the same on a pre-built
 * handle. The result record keeps the whole engine result behind `retained`,
 * so the covariance queries below can read it back without propagating again.
 * Everything a result points to is the library's until
 * korvanis_propagation_result_free. */

/* Uncertainty method codes of CUncertaintyMethod.tag. */
#define KORVANIS_UNCERTAINTY_FIRST_ORDER 0
#define KORVANIS_UNCERTAINTY_SECOND_ORDER 1
#define KORVANIS_UNCERTAINTY_SIGMA_POINT 2
#define KORVANIS_UNCERTAINTY_MONTE_CARLO 3
#define KORVANIS_UNCERTAINTY_AUTO 4
#define KORVANIS_UNCERTAINTY_GAUSSIAN_MIXTURE 5

/* CovarianceKind codes of rows, events and tagged covariances; 255 in an event
 * record means "not applicable". */
#define KORVANIS_COVARIANCE_FIRST_ORDER 0
#define KORVANIS_COVARIANCE_SECOND_ORDER 1
#define KORVANIS_COVARIANCE_THIRD_ORDER 2
#define KORVANIS_COVARIANCE_MIXTURE 3
#define KORVANIS_COVARIANCE_MONTE_CARLO 4
#define KORVANIS_COVARIANCE_SIGMA_POINT 5

/* The method and its knobs (88 bytes); only the selected method's fields are
 * read, and their ranges are checked by the propagation itself. AUTO always
 * uses 1.0 sigma and 8 samples per plane for its sigma points.
 * SIGMA_POINT accepts exactly n_sigma 1.0 with samples_per_plane 8 (the
 * 2N+1 points of the unscented transform); any other pair, the zeros of a
 * zeroed record among them, fails the propagation (korvanis_propagate: -2,
 * "Propagation error: Sigma-point construction failed for orbit ...: legacy
 * shell parameters ..."). */
typedef struct CUncertaintyMethod {
  uint8_t tag;                       /* KORVANIS_UNCERTAINTY_* */
  double n_sigma;                    /* SIGMA_POINT: 1.0 */
  uint64_t samples_per_plane;        /* SIGMA_POINT: 8 */
  uint64_t n_samples;                /* MONTE_CARLO */
  uint8_t has_seed;                  /* MONTE_CARLO: 0 draws a seed from the system */
  uint64_t seed;                     /* MONTE_CARLO when has_seed */
  double threshold_first;            /* AUTO */
  double threshold_mixture;          /* AUTO; the threshold of GAUSSIAN_MIXTURE */
  double threshold_ip_skip;          /* AUTO */
  uint64_t gmm_max_depth;            /* AUTO and GAUSSIAN_MIXTURE */
  uint64_t gmm_components_per_split; /* AUTO and GAUSSIAN_MIXTURE */
} CUncertaintyMethod;

/* Any of the five flags turns the encounter detectors on: whichever is set,
 * an encounter is reported by its close_approach_start, periapsis and
 * close_approach_end records (CEventRecord); possible_impacts adds the
 * possible_impact records. */
typedef struct CEventOptions {
  uint8_t close_approaches;          /* close approaches (reported whichever flag is set) */
  uint8_t impacts;
  uint8_t atmospheric;               /* atmospheric entry and exit */
  uint8_t possible_impacts;          /* with their impact probabilities */
  uint8_t shadow_events;
  size_t n_body_filter;
  /* The only bodies whose events are reported, from every detector; count 0:
   * all. Whatever it names, an "impact" (the later rows ride on the body hit)
   * and an "ephemeris_overlap" (the rows are that body's) are reported. */
  const int32_t* body_filter_naif;
  uint8_t dense_output;
  double dense_output_cadence_days;  /* 0, negative or NaN: 1/288 day */
} CEventOptions;

typedef struct CDiagnosticsOptions {
  uint8_t sensitivity;
  uint8_t nonlinearity;
  uint8_t lyapunov;
  uint8_t keyholes;
  uint8_t bifurcations;
  uint64_t sample_stride;            /* every n-th epoch; 0 means 1 */
  double sensitivity_threshold;      /* set when finite */
  double lyapunov_threshold;         /* set when finite */
  double nonlinearity_threshold;     /* set when finite */
} CDiagnosticsOptions;

typedef struct COriginSwitching {
  uint8_t enabled;                   /* 2 switches it off; every other value leaves it on */
  double hysteresis;                 /* 0, negative or NaN: 0.2 */
} COriginSwitching;

typedef struct CAdvancedOptions {
  uint32_t integrator;               /* 1 DOP853; anything else Gauss-Radau 15 */
  double epsilon;                    /* tolerance in (0, 1e-3]; 0, negative or NaN: 1e-9; above 1e-3 or inf refused */
  double dt_initial;                 /* days; 0 or non-finite: unset; negative refused */
  /* Days; 0 or non-finite: unset; negative, or above 100 (the largest step),
   * refused. Steps it keeps although their error estimate asked for less are
   * counted in a StepsAboveTolerance warning (korvanis_propagation_warnings). */
  double dt_min;
  double encounter_timescale_divisor;/* 0, negative or NaN: 1000 */
  uint64_t max_steps;                /* 0: 10,000,000 */
  uint64_t max_dense_steps;          /* 0: 100,000 */
  uint8_t cache_integrator_steps;
  COriginSwitching origin_switching;
} CAdvancedOptions;

/* A propagation request (296 bytes). A zero-filled record is valid:
 * Approximate tier, ICRF, first order, no transition matrices, no events, the
 * process-wide worker pool, Gauss-Radau 15 at 1e-9.
 * force_model: 0 Approximate, 1 Basic, 2 Standard (3 Full and above refused).
 * frame: 0-3 (2 ITRF93 and 3 Galactic pass here but cannot be integrated in).
 * NAIF ids of the two lists: 0, 10, 199, 299, 399, 301, 4-9, 2000001-2999999;
 * either list with a non-zero count and a NULL pointer, or a count no array
 * could have, is refused.
 * num_threads: 0 uses the process-wide pool; a larger count than the CPUs the
 * process may run on (its affinity mask: taskset, cpusets) is lowered to that
 * number (results do not depend on it).
 * ephemeris_overlap_policy: 0 answer from the kernels, 1 integrate without
 * the overlapped body. */
typedef struct CPropagationOptions {
  uint32_t force_model;
  size_t n_excluded_perturbers;
  const int32_t* excluded_perturbers_naif;
  CUncertaintyMethod uncertainty_method;
  uint8_t compute_stm;
  uint32_t frame;
  CEventOptions events;
  CDiagnosticsOptions diagnostics;
  uint64_t num_threads;
  CAdvancedOptions advanced;
  uint32_t ephemeris_overlap_policy;
} CPropagationOptions;

KORVANIS_ASSERT_SIZE(CUncertaintyMethod, 88);
KORVANIS_ASSERT_FIELD(CUncertaintyMethod, tag, 0);
KORVANIS_ASSERT_FIELD(CUncertaintyMethod, n_sigma, 8);
KORVANIS_ASSERT_FIELD(CUncertaintyMethod, samples_per_plane, 16);
KORVANIS_ASSERT_FIELD(CUncertaintyMethod, n_samples, 24);
KORVANIS_ASSERT_FIELD(CUncertaintyMethod, has_seed, 32);
KORVANIS_ASSERT_FIELD(CUncertaintyMethod, seed, 40);
KORVANIS_ASSERT_FIELD(CUncertaintyMethod, threshold_first, 48);
KORVANIS_ASSERT_FIELD(CUncertaintyMethod, threshold_mixture, 56);
KORVANIS_ASSERT_FIELD(CUncertaintyMethod, threshold_ip_skip, 64);
KORVANIS_ASSERT_FIELD(CUncertaintyMethod, gmm_max_depth, 72);
KORVANIS_ASSERT_FIELD(CUncertaintyMethod, gmm_components_per_split, 80);

KORVANIS_ASSERT_SIZE(CPropagationOptions, 296);
KORVANIS_ASSERT_FIELD(CPropagationOptions, force_model, 0);
KORVANIS_ASSERT_FIELD(CPropagationOptions, n_excluded_perturbers, 8);
KORVANIS_ASSERT_FIELD(CPropagationOptions, excluded_perturbers_naif, 16);
KORVANIS_ASSERT_FIELD(CPropagationOptions, uncertainty_method, 24);
KORVANIS_ASSERT_FIELD(CPropagationOptions, compute_stm, 112);
KORVANIS_ASSERT_FIELD(CPropagationOptions, frame, 116);
KORVANIS_ASSERT_FIELD(CPropagationOptions, events.close_approaches, 120);
KORVANIS_ASSERT_FIELD(CPropagationOptions, events.shadow_events, 124);
KORVANIS_ASSERT_FIELD(CPropagationOptions, events.n_body_filter, 128);
KORVANIS_ASSERT_FIELD(CPropagationOptions, events.body_filter_naif, 136);
KORVANIS_ASSERT_FIELD(CPropagationOptions, events.dense_output, 144);
KORVANIS_ASSERT_FIELD(CPropagationOptions, events.dense_output_cadence_days, 152);
KORVANIS_ASSERT_FIELD(CPropagationOptions, diagnostics.sensitivity, 160);
KORVANIS_ASSERT_FIELD(CPropagationOptions, diagnostics.bifurcations, 164);
KORVANIS_ASSERT_FIELD(CPropagationOptions, diagnostics.sample_stride, 168);
KORVANIS_ASSERT_FIELD(CPropagationOptions, diagnostics.sensitivity_threshold, 176);
KORVANIS_ASSERT_FIELD(CPropagationOptions, diagnostics.lyapunov_threshold, 184);
KORVANIS_ASSERT_FIELD(CPropagationOptions, diagnostics.nonlinearity_threshold, 192);
KORVANIS_ASSERT_FIELD(CPropagationOptions, num_threads, 200);
KORVANIS_ASSERT_FIELD(CPropagationOptions, advanced.integrator, 208);
KORVANIS_ASSERT_FIELD(CPropagationOptions, advanced.epsilon, 216);
KORVANIS_ASSERT_FIELD(CPropagationOptions, advanced.dt_initial, 224);
KORVANIS_ASSERT_FIELD(CPropagationOptions, advanced.dt_min, 232);
KORVANIS_ASSERT_FIELD(CPropagationOptions, advanced.encounter_timescale_divisor, 240);
KORVANIS_ASSERT_FIELD(CPropagationOptions, advanced.max_steps, 248);
KORVANIS_ASSERT_FIELD(CPropagationOptions, advanced.max_dense_steps, 256);
KORVANIS_ASSERT_FIELD(CPropagationOptions, advanced.cache_integrator_steps, 264);
KORVANIS_ASSERT_FIELD(CPropagationOptions, advanced.origin_switching.enabled, 272);
KORVANIS_ASSERT_FIELD(CPropagationOptions, advanced.origin_switching.hysteresis, 280);
KORVANIS_ASSERT_FIELD(CPropagationOptions, ephemeris_overlap_policy, 288);

/* One output state (2576 bytes): Cartesian, AU and AU/day, in the requested
 * frame, about the solar-system barycentre (origin_naif_id is 0 whatever the
 * input orbit's origin), and so is its covariance. To re-centre a row on a
 * body, pass it as a Cartesian CoordinateState to
 * korvanis_transform_coordinates_single with the body's NAIF id as the target
 * origin (10 for the Sun, 399 for the Earth), or subtract the body's state
 * from korvanis_get_states; examples/main.c does the first. Absent blocks are
 * zero with their flag 0. The transition matrix is
 * d(state)/d(initial state), element (i, j) at 6i + j; the tensor element
 * (i, a, b) at 36i + 6a + b. */
typedef struct CPropagationRow {
  double epoch_mjd_tdb;
  double state[6];
  int32_t origin_naif_id;
  uint32_t frame;
  double covariance[36];
  uint8_t has_covariance;
  double stm[36];
  uint8_t has_stm;
  double stt[216];
  uint8_t has_stt;
  uint8_t resolved_kind;             /* KORVANIS_COVARIANCE_*; 0 without uncertainty */
  uint64_t has_non_grav_cross;
  double non_grav_cross[18];         /* 6x3: state (rows) by A1, A2, A3 */
  CStateParamCross* state_param_cross;
  size_t n_state_param_cross;
  CParamPairCross* param_pair_cross;
  size_t n_param_pair_cross;
} CPropagationRow;

/* One event (304 bytes). A field that does not apply to the kind is NaN, 255
 * (the two kind bytes) or -1 (n_periapses). event_type: "close_approach_start",
 * "close_approach_end", "periapsis", "atmospheric_entry", "atmospheric_exit",
 * "impact", "possible_impact", "covariance_regime_change", "capture_start",
 * "capture_end", "shadow_entry", "shadow_exit", "lagrange_point_l1_entry" ...
 * "lagrange_point_l5_exit", "ephemeris_overlap", "central_periapse" (whose
 * body is NULL). Distances AU (and km), velocities AU/day.
 *
 * An encounter with a body is a passage through its encounter zone, a sphere
 * of three Hill radii (at most 0.5 AU; 0.01 AU for a body without one): about
 * 0.030 AU (4.5 million km) for the Earth, 0.0012 AU (185,000 km) for the
 * Moon. It gives these records, in epoch order:
 * - "close_approach_start" and "close_approach_end": the zone is entered and
 *   left. Both are reported at the end of the integration step that crossed
 *   the zone's radius, with the distance there, which lies beyond the radius
 *   in the direction of travel by up to a step's length (hundreds of
 *   thousands of km at the Earth); their relative velocity and relative_x
 *   ... relative_vz are not computed (NaN). A run that starts or ends inside
 *   a zone has no start or no end record for it.
 * - "periapsis": the close approach, at the epoch of the least distance to
 *   the body's centre, with distance_au/km, relative_velocity_au_day and the
 *   body-relative state relative_x ... relative_vz.
 * - "possible_impact": at the same epoch as each periapsis of a body with a
 *   radius (the Sun, planets and the Moon) when events.possible_impacts is set
 *   and the orbit has a covariance, however far the miss: sigma_distance_au
 *   and ip_linear (and the other probabilities the method computes). An
 *   ip_linear of 0 is the usual value: the miss lies many sigmas outside the
 *   body. */
typedef struct CEventRecord {
  char* event_type;
  char* orbit_id;
  char* object_id;                   /* "" when the input record had none */
  char* body;
  int32_t body_naif_id;
  double epoch_mjd_tdb;
  double distance_au;
  double distance_km;
  double relative_velocity_au_day;
  uint8_t previous_kind;
  uint8_t regime_resolved_kind;
  double kappa;
  double threshold_below;
  double threshold_above;
  double two_body_energy;
  double jacobi_constant;
  double jacobi_constant_sigma;
  double jacobi_constant_l1;
  double jacobi_constant_l2;
  int32_t n_periapses;
  double impact_latitude_deg;
  double impact_longitude_deg;
  double impact_altitude_km;
  double shadow_fraction;
  double illumination;
  double relative_x, relative_y, relative_z;
  double relative_vx, relative_vy, relative_vz;
  double effective_radius_au;
  double effective_radius_km;
  double sigma_distance_au;
  double ip_linear;
  double ip_second_order;
  double nonlinearity;
  double ip_agm;
  double ip_mc;
} CEventRecord;

/* One Gaussian of a retained mixture (352 bytes). */
typedef struct CMixtureComponent {
  double weight;
  double mean[6];
  double covariance[36];
  uint32_t frame;
  int32_t origin_naif_id;
} CMixtureComponent;

/* The retained mixtures of one input orbit (56 bytes), chain after chain. */
typedef struct CMixtureRecord {
  char* orbit_id;
  double* ca_epochs_mjd_tdb;         /* one close-approach epoch per chain */
  size_t n_chains;
  size_t* component_counts;
  size_t* component_offsets;         /* first component of each chain in `components` */
  CMixtureComponent* components;
  size_t n_components;
} CMixtureRecord;

/* A propagation result (64 bytes), caller-allocated. Rows are orbit-major in
 * input order, each orbit's rows by epoch; object_ids[r] names row r's orbit. */
typedef struct CPropagationResult {
  CPropagationRow* rows;
  size_t n_rows;
  char** object_ids;
  CEventRecord* events;              /* sorted by epoch */
  size_t n_events;
  CMixtureRecord* mixtures;
  size_t n_mixtures;
  void* retained;                    /* the engine result; never NULL after success */
} CPropagationResult;

KORVANIS_ASSERT_SIZE(CPropagationRow, 2576);
KORVANIS_ASSERT_FIELD(CPropagationRow, epoch_mjd_tdb, 0);
KORVANIS_ASSERT_FIELD(CPropagationRow, state, 8);
KORVANIS_ASSERT_FIELD(CPropagationRow, origin_naif_id, 56);
KORVANIS_ASSERT_FIELD(CPropagationRow, frame, 60);
KORVANIS_ASSERT_FIELD(CPropagationRow, covariance, 64);
KORVANIS_ASSERT_FIELD(CPropagationRow, has_covariance, 352);
KORVANIS_ASSERT_FIELD(CPropagationRow, stm, 360);
KORVANIS_ASSERT_FIELD(CPropagationRow, has_stm, 648);
KORVANIS_ASSERT_FIELD(CPropagationRow, stt, 656);
KORVANIS_ASSERT_FIELD(CPropagationRow, has_stt, 2384);
KORVANIS_ASSERT_FIELD(CPropagationRow, resolved_kind, 2385);
KORVANIS_ASSERT_FIELD(CPropagationRow, has_non_grav_cross, 2392);
KORVANIS_ASSERT_FIELD(CPropagationRow, non_grav_cross, 2400);
KORVANIS_ASSERT_FIELD(CPropagationRow, state_param_cross, 2544);
KORVANIS_ASSERT_FIELD(CPropagationRow, n_state_param_cross, 2552);
KORVANIS_ASSERT_FIELD(CPropagationRow, param_pair_cross, 2560);
KORVANIS_ASSERT_FIELD(CPropagationRow, n_param_pair_cross, 2568);

KORVANIS_ASSERT_SIZE(CEventRecord, 304);
KORVANIS_ASSERT_FIELD(CEventRecord, event_type, 0);
KORVANIS_ASSERT_FIELD(CEventRecord, orbit_id, 8);
KORVANIS_ASSERT_FIELD(CEventRecord, object_id, 16);
KORVANIS_ASSERT_FIELD(CEventRecord, body, 24);
KORVANIS_ASSERT_FIELD(CEventRecord, body_naif_id, 32);
KORVANIS_ASSERT_FIELD(CEventRecord, epoch_mjd_tdb, 40);
KORVANIS_ASSERT_FIELD(CEventRecord, distance_au, 48);
KORVANIS_ASSERT_FIELD(CEventRecord, distance_km, 56);
KORVANIS_ASSERT_FIELD(CEventRecord, relative_velocity_au_day, 64);
KORVANIS_ASSERT_FIELD(CEventRecord, previous_kind, 72);
KORVANIS_ASSERT_FIELD(CEventRecord, regime_resolved_kind, 73);
KORVANIS_ASSERT_FIELD(CEventRecord, kappa, 80);
KORVANIS_ASSERT_FIELD(CEventRecord, threshold_below, 88);
KORVANIS_ASSERT_FIELD(CEventRecord, threshold_above, 96);
KORVANIS_ASSERT_FIELD(CEventRecord, two_body_energy, 104);
KORVANIS_ASSERT_FIELD(CEventRecord, jacobi_constant, 112);
KORVANIS_ASSERT_FIELD(CEventRecord, jacobi_constant_sigma, 120);
KORVANIS_ASSERT_FIELD(CEventRecord, jacobi_constant_l1, 128);
KORVANIS_ASSERT_FIELD(CEventRecord, jacobi_constant_l2, 136);
KORVANIS_ASSERT_FIELD(CEventRecord, n_periapses, 144);
KORVANIS_ASSERT_FIELD(CEventRecord, impact_latitude_deg, 152);
KORVANIS_ASSERT_FIELD(CEventRecord, impact_longitude_deg, 160);
KORVANIS_ASSERT_FIELD(CEventRecord, impact_altitude_km, 168);
KORVANIS_ASSERT_FIELD(CEventRecord, shadow_fraction, 176);
KORVANIS_ASSERT_FIELD(CEventRecord, illumination, 184);
KORVANIS_ASSERT_FIELD(CEventRecord, relative_x, 192);
KORVANIS_ASSERT_FIELD(CEventRecord, relative_vz, 232);
KORVANIS_ASSERT_FIELD(CEventRecord, effective_radius_au, 240);
KORVANIS_ASSERT_FIELD(CEventRecord, effective_radius_km, 248);
KORVANIS_ASSERT_FIELD(CEventRecord, sigma_distance_au, 256);
KORVANIS_ASSERT_FIELD(CEventRecord, ip_linear, 264);
KORVANIS_ASSERT_FIELD(CEventRecord, ip_second_order, 272);
KORVANIS_ASSERT_FIELD(CEventRecord, nonlinearity, 280);
KORVANIS_ASSERT_FIELD(CEventRecord, ip_agm, 288);
KORVANIS_ASSERT_FIELD(CEventRecord, ip_mc, 296);

KORVANIS_ASSERT_SIZE(CMixtureComponent, 352);
KORVANIS_ASSERT_FIELD(CMixtureComponent, mean, 8);
KORVANIS_ASSERT_FIELD(CMixtureComponent, covariance, 56);
KORVANIS_ASSERT_FIELD(CMixtureComponent, frame, 344);
KORVANIS_ASSERT_FIELD(CMixtureComponent, origin_naif_id, 348);

KORVANIS_ASSERT_SIZE(CMixtureRecord, 56);
KORVANIS_ASSERT_FIELD(CMixtureRecord, ca_epochs_mjd_tdb, 8);
KORVANIS_ASSERT_FIELD(CMixtureRecord, n_chains, 16);
KORVANIS_ASSERT_FIELD(CMixtureRecord, component_counts, 24);
KORVANIS_ASSERT_FIELD(CMixtureRecord, component_offsets, 32);
KORVANIS_ASSERT_FIELD(CMixtureRecord, components, 40);
KORVANIS_ASSERT_FIELD(CMixtureRecord, n_components, 48);

KORVANIS_ASSERT_SIZE(CPropagationResult, 64);
KORVANIS_ASSERT_FIELD(CPropagationResult, n_rows, 8);
KORVANIS_ASSERT_FIELD(CPropagationResult, object_ids, 16);
KORVANIS_ASSERT_FIELD(CPropagationResult, events, 24);
KORVANIS_ASSERT_FIELD(CPropagationResult, n_events, 32);
KORVANIS_ASSERT_FIELD(CPropagationResult, mixtures, 40);
KORVANIS_ASSERT_FIELD(CPropagationResult, n_mixtures, 48);
KORVANIS_ASSERT_FIELD(CPropagationResult, retained, 56);

/* Propagates `n_orbits` records to `n_epochs` output epochs (MJD TDB, each
 * finite). A propagation needs at least one orbit and one epoch: every pointer
 * is read whatever the counts, and a count of 0 is refused like one too large
 * for memory. 0 with `*out` filled (release with
 * korvanis_propagation_result_free); otherwise `*out` is untouched and the
 * status is:
 * -1 for a NULL argument, a count of 0 or beyond memory, a non-finite epoch, a
 *    refused option, or a refused orbit record ("orbit {index}: ..."): a
 *    non-finite epoch, element or entry, elements outside their set (as the
 *    transforms check them: e = 1, a > 0 with e > 1, ...), or a flagged
 *    covariance that is no covariance: an entry whose square overflows, a
 *    negative variance, mirror entries that differ by more than 1e-12 of
 *    sqrt(var_i var_j), or a correlation matrix with an eigenvalue below
 *    -1e-9; the text names the entry;
 * -2 when the force model cannot be built or the propagation fails
 *    ("Propagation error: ..."), among them an initial state below the surface
 *    of a body of the force model (naming the body and the distance; a state
 *    within 1000 km and 100 m/s of a perturber is that perturber instead, as
 *    ephemeris_overlap_policy says), and a failure of the integrator on the
 *    way to an output epoch (naming that epoch);
 * -5 when the result cannot be allocated; -99 for an internal fault. */
KORVANIS_API int32_t korvanis_propagate(const KorvanisContext* ctx, const COrbit* orbits, size_t n_orbits,
                                        const double* epochs_mjd_tdb, size_t n_epochs,
                                        const CPropagationOptions* options, CPropagationResult* out);
/* As korvanis_propagate on a handle built from `ctx`: -1 for a NULL argument,
 * a count of 0 or beyond memory (checked first) or a non-finite epoch; -20
 * for a handle of another context; -21/-22/-23 for a key that differs from the
 * options' frame, tier or divisor; -24 for a stale handle; -3 for any other
 * propagation failure ("BuiltSystem propagation failed: ..."); a refused orbit
 * record or option is -2 here. */
KORVANIS_API int32_t korvanis_builtsystem_propagate(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx,
                                                    const COrbit* orbits, size_t n_orbits,
                                                    const double* epochs_mjd_tdb, size_t n_epochs,
                                                    const CPropagationOptions* options, CPropagationResult* out);
/* Releases everything the result points to and zeroes it; NULL and zeroed
 * records are no-ops, so a second call does nothing. */
KORVANIS_API void korvanis_propagation_result_free(CPropagationResult* result);
/* What the propagation could not do completely without failing, one warning a
 * line in the form Name { field: value, ... }, "" when there is none; among
 * them StepsAboveTolerance { orbit_id, steps, dt_min_days, epsilon }: steps
 * that the minimum step (advanced.dt_min, or the one derived from the orbit)
 * forced although their error estimate exceeded the tolerance, so that orbit
 * is not held to it. Release with
 * korvanis_string_free. NULL for a NULL result or one without `retained`
 * (last error set), or when the text cannot be allocated. */
KORVANIS_API char* korvanis_propagation_warnings(const CPropagationResult* result);

/* ---- Covariance read-back on a propagation result ----------------------------
 * Orbit indices count the input orbits; epoch indices count that orbit's rows
 * (its stored epochs). The queries only read the result. */

/* A Cartesian covariance with its source (528 bytes). quality: 0 nothing to
 * remark, 1 not positive semidefinite and 2 flagged by its smallest eigenvalue
 * (in quality_min_eig), 3 strongly nonlinear (the index in
 * quality_kappa_state); the unused value is NaN. */
typedef struct CTaggedCovariance {
  double epoch_mjd_tdb;
  double state[6];                   /* the row's state, AU and AU/day */
  double matrix[36];
  uint8_t kind;                      /* KORVANIS_COVARIANCE_* */
  uint64_t mc_seed;
  uint8_t has_mc_seed;
  double mean_shift_input[6];
  uint8_t has_mean_shift_input;
  double mean_shift_prop[6];
  uint8_t has_mean_shift_prop;
  uint8_t quality;
  double quality_min_eig;
  uint32_t representation;           /* always 0 (Cartesian) */
  uint32_t frame;
  int32_t origin_naif_id;
  uint8_t has_a1, has_a2, has_a3;    /* solved Marsden parameters */
  int32_t thrust_segments;
  int32_t solved_width;              /* 6 + solved parameters */
  uint8_t target_functional;         /* 0 */
  double quality_kappa_state;
} CTaggedCovariance;

/* Library-allocated; release with korvanis_tagged_covariance_series_free. */
typedef struct CTaggedCovarianceSeries {
  CTaggedCovariance* entries;
  size_t count;
} CTaggedCovarianceSeries;

/* The cross-covariance blocks of one row (184 bytes), caller-allocated. */
typedef struct COrbitCovariance {
  uint64_t has_non_grav_cross;
  double non_grav_cross[18];         /* 6x3: state by A1, A2, A3 */
  CStateParamCross* state_param_cross;
  size_t n_state_param_cross;
  CParamPairCross* param_pair_cross;
  size_t n_param_pair_cross;
} COrbitCovariance;

KORVANIS_ASSERT_SIZE(CTaggedCovariance, 528);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, state, 8);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, matrix, 56);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, kind, 344);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, mc_seed, 352);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, has_mc_seed, 360);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, mean_shift_input, 368);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, has_mean_shift_input, 416);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, mean_shift_prop, 424);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, has_mean_shift_prop, 472);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, quality, 473);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, quality_min_eig, 480);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, representation, 488);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, frame, 492);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, origin_naif_id, 496);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, has_a1, 500);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, has_a3, 502);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, thrust_segments, 504);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, solved_width, 508);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, target_functional, 512);
KORVANIS_ASSERT_FIELD(CTaggedCovariance, quality_kappa_state, 520);

KORVANIS_ASSERT_SIZE(CTaggedCovarianceSeries, 16);
KORVANIS_ASSERT_FIELD(CTaggedCovarianceSeries, count, 8);

KORVANIS_ASSERT_SIZE(COrbitCovariance, 184);
KORVANIS_ASSERT_FIELD(COrbitCovariance, non_grav_cross, 8);
KORVANIS_ASSERT_FIELD(COrbitCovariance, state_param_cross, 152);
KORVANIS_ASSERT_FIELD(COrbitCovariance, n_state_param_cross, 160);
KORVANIS_ASSERT_FIELD(COrbitCovariance, param_pair_cross, 168);
KORVANIS_ASSERT_FIELD(COrbitCovariance, n_param_pair_cross, 176);

/* The covariance of one orbit at one of its epochs. 0 with `*out` filled;
 * -1 for a NULL argument or a result without `retained`, -8 for an orbit
 * without sensitivity data or an epoch index beyond the epochs of its chain
 * (an epoch without a resolved kind reads at first order), -7 when the epoch's
 * covariance cannot be computed here (no initial
 * covariance, or a Monte Carlo or sigma-point epoch, whose sample covariance
 * lives on the row and in the series), -5 when the row's epoch is off the
 * chain's, -99. */
KORVANIS_API int32_t korvanis_propagation_covariance_at_cartesian(const CPropagationResult* result,
                                                                  size_t orbit_index, size_t epoch_index,
                                                                  CTaggedCovariance* out);
/* Every epoch of one orbit, each entry paired with the row of its own epoch
 * (a sigma-point epoch whose cloud was incomplete is left out). `*out` is
 * set to NULL first, then to a new series on 0. Statuses: -1 as above, -2
 * orbit index out of range, -3 no initial covariance, -5 row off the grid, -7
 * a covariance that cannot be computed, -9 a sigma-point row without its
 * sample covariance, -10 sensitivity data that do not match the orbits, -11 a
 * chain longer than the orbit's rows or not on their epochs, -99. */
KORVANIS_API int32_t korvanis_propagation_covariance_series_cartesian(const CPropagationResult* result,
                                                                      size_t orbit_index,
                                                                      CTaggedCovarianceSeries** out);
/* The cross-covariance blocks of one row. 0 with `*out` filled (release the
 * arrays with korvanis_orbit_covariance_free); -1, -8 as above; -7 when the
 * arrays cannot be allocated; -99. */
KORVANIS_API int32_t korvanis_propagation_joint_at(const CPropagationResult* result, size_t orbit_index,
                                                   size_t epoch_index, COrbitCovariance* out);
/* NULL is a no-op; frees the entries and the series block. */
KORVANIS_API void korvanis_tagged_covariance_series_free(CTaggedCovarianceSeries* series);
/* NULL is a no-op; frees the two arrays and zeroes their pointers and counts. */
KORVANIS_API void korvanis_orbit_covariance_free(COrbitCovariance* covariance);
/* ---- end of propagation ------------------------------------------------------ */

/* ---- result tables ------------------------------------------------------------
 * Ephemeris entries, events, fit summaries and residuals written as CSV, JSON
 * or Parquet files with the same columns in each format. Every writer takes
 * (path, records, n): a NUL-terminated UTF-8 path and n records (NULL or 0 is
 * a table without rows). It builds the whole file first, writes it to a
 * temporary beside `path` and renames it over, so a failure leaves an existing
 * file as it was. Statuses: 0; -1 "null path argument" or "invalid UTF-8 in
 * path: ..."; -2 when the file cannot be written ("csv create: ",
 * "csv write: ", "create: ", "json write: ", "parquet write: ", ...) or a value
 * has no form in the format (an infinity in JSON, a count past INT64_MAX);
 * -99 "panic in I/O". JSON writes NaN (an absent value) as null. */

/* One fitted object's summary, filled by the caller (184 bytes). NULL texts
 * count as empty; flag bytes are true when non-zero. */
typedef struct CFitSummary {
  const char* object_id;
  const char* status;
  uint8_t converged;
  int32_t iterations;
  uint64_t n_obs;
  uint64_t n_selected;
  double rms_ra_arcsec;
  double rms_dec_arcsec;
  double reduced_chi2;
  uint8_t fit_acceptable;
  uint8_t extrapolation_acceptable;
  uint8_t selection_fraction_ok;
  double selection_fraction;
  double selection_fraction_threshold;
  uint8_t selected_arc_coverage_ok;
  double selected_arc_days;
  double selected_arc_fraction;
  double selected_arc_fraction_threshold;
  uint8_t trailing_gap_ok;
  double trailing_gap_days;
  double trailing_gap_threshold_days;
  uint8_t fractional_sigma_a_ok;
  double fractional_sigma_a;
  double fractional_sigma_a_threshold;
  int32_t solve_for_width;
  const char* error;
} CFitSummary;

KORVANIS_ASSERT_SIZE(CFitSummary, 184);
KORVANIS_ASSERT_FIELD(CFitSummary, converged, 16);
KORVANIS_ASSERT_FIELD(CFitSummary, iterations, 20);
KORVANIS_ASSERT_FIELD(CFitSummary, n_obs, 24);
KORVANIS_ASSERT_FIELD(CFitSummary, fit_acceptable, 64);
KORVANIS_ASSERT_FIELD(CFitSummary, selection_fraction_ok, 66);
KORVANIS_ASSERT_FIELD(CFitSummary, selected_arc_coverage_ok, 88);
KORVANIS_ASSERT_FIELD(CFitSummary, trailing_gap_ok, 120);
KORVANIS_ASSERT_FIELD(CFitSummary, fractional_sigma_a_ok, 144);
KORVANIS_ASSERT_FIELD(CFitSummary, solve_for_width, 168);
KORVANIS_ASSERT_FIELD(CFitSummary, error, 176);

/* The ephemeris entry (800 bytes) and residual (272 bytes) records are read
 * by their documented layouts; they are declared with their producers. */
struct CEphemerisEntry;
struct CResidual;

KORVANIS_API int32_t korvanis_ephemeris_write_csv(const char* path, const struct CEphemerisEntry* records, size_t n);
KORVANIS_API int32_t korvanis_ephemeris_write_json(const char* path, const struct CEphemerisEntry* records, size_t n);
KORVANIS_API int32_t korvanis_ephemeris_write_parquet(const char* path, const struct CEphemerisEntry* records,
                                                      size_t n);
KORVANIS_API int32_t korvanis_events_write_csv(const char* path, const CEventRecord* records, size_t n);
KORVANIS_API int32_t korvanis_events_write_json(const char* path, const CEventRecord* records, size_t n);
KORVANIS_API int32_t korvanis_events_write_parquet(const char* path, const CEventRecord* records, size_t n);
KORVANIS_API int32_t korvanis_fit_summary_write_csv(const char* path, const CFitSummary* records, size_t n);
KORVANIS_API int32_t korvanis_fit_summary_write_json(const char* path, const CFitSummary* records, size_t n);
KORVANIS_API int32_t korvanis_fit_summary_write_parquet(const char* path, const CFitSummary* records, size_t n);
/* Residual CSV always has its header and writes numbers positionally ("2",
 * "0.0000001"); residual JSON orders each object's members by name. */
KORVANIS_API int32_t korvanis_residuals_write_csv(const char* path, const struct CResidual* records, size_t n);
KORVANIS_API int32_t korvanis_residuals_write_json(const char* path, const struct CResidual* records, size_t n);
KORVANIS_API int32_t korvanis_residuals_write_parquet(const char* path, const struct CResidual* records, size_t n);
/* ---- end of result tables ----------------------------------------------------- */

#undef KORVANIS_ASSERT_FIELD
#undef KORVANIS_ASSERT_SIZE

#ifdef __cplusplus
}
#endif

#endif /* KORVANIS_H */
