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
 * download found missing (none when it found all, or failed otherwise); each
 * such call clears the list as it starts. Released by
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
 * korvanis_transform_coordinates_single and the BuiltSystem constructors,
 * while korvanis_context_with_spk adds kernels to it. Each call reads the
 * kernels as they were when it began, for its whole length: a call in flight
 * never sees an addition, and the calls that begin after
 * korvanis_context_with_spk returns see it. Only
 * korvanis_context_free needs the context to itself: no other call on it may
 * be running or begin afterwards. */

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
 * readable through korvanis_missing_data_files. */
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
 * meanwhile are neither blocked nor changed (see Threads above). */
KORVANIS_API int32_t korvanis_context_with_spk(KorvanisContext* context, const char* spk_path);
/* Releases a context; NULL is a no-op. */
KORVANIS_API void korvanis_context_free(KorvanisContext* context);
/* The default data directory (nothing is created); release with
 * korvanis_string_free. NULL on failure. */
KORVANIS_API char* korvanis_default_data_dir(void);
/* Downloads every missing or stale file of the STANDARD tier into the
 * directory. 0; -1 for a non-UTF-8 path; otherwise the failure's status, with
 * the missing names readable through korvanis_missing_data_files. */
KORVANIS_API int32_t korvanis_download_data(const char* data_dir);

/* ---- BuiltSystem handles ------------------------------------------------------
 * A handle freezes one force model built from a context's kernels, keyed by its
 * force-model tier, integration frame and encounter time-scale divisor, with
 * the context's kernel manifest (SHA-256 of every kernel file, computed once
 * per context). Calls that take a handle with a context refuse it when it was
 * built from other data (-20), when its key differs from the call's (-21
 * frame, -22 force model, -23 divisor), when the context has loaded a kernel
 * since it was built (-24), or with an automatic force-model choice (-25).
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
 * count: count 0 means no entries (the pointer is not read), a non-zero count
 * with a NULL pointer is refused. An absent optional double is NaN. */


/* One state with its covariance (512 bytes).
 * representation: 0 Cartesian (x, y, z, vx, vy, vz), 1 Keplerian (a, e, i,
 *   raan, ap, ma), 2 Cometary (q, e, i, raan, ap, tp), 3 Spherical (r, lon,
 *   lat, vr, vlon, vlat); AU, AU/day, degrees, degrees/day, tp as MJD TDB.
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
  double ng_alpha;               /* g(r) normalisation; all five 0: the defaults */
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
 * a refused argument, the context failure's status (-1, -2, ...), -5 when the
 * array cannot be allocated (also for counts too large for memory), or -99. */
KORVANIS_API int32_t korvanis_get_observers(const KorvanisContext *ctx, const char *const *obs_codes,
                                            size_t n_codes, const double *epochs_mjd_tdb, size_t n_epochs,
                                            uint32_t frame, int32_t origin_naif_id, CObserverResult *out);

/* The state of the target relative to the center at each epoch (MJD TDB), in
 * the frame (0, 1 or 3). 0 with `*out` filled; otherwise `*out` is untouched and
 * the status is -1 for a refused argument, -2 when the kernels cannot answer,
 * -5 when the array cannot be allocated (also for an `n_epochs` too large for
 * memory), or -99. */
KORVANIS_API int32_t korvanis_get_states(const KorvanisContext *ctx, int32_t target_naif_id, int32_t center_naif_id,
                                         const double *epochs_mjd_tdb, size_t n_epochs, uint32_t frame,
                                         CStateResult *out);

/* Release the array and zero the record; NULL and zeroed records are no-ops. */
KORVANIS_API void korvanis_observer_result_free(CObserverResult *result);
KORVANIS_API void korvanis_state_result_free(CStateResult *result);
/* ---- end of observer and state queries ------------------------------------ */

#undef KORVANIS_ASSERT_FIELD
#undef KORVANIS_ASSERT_SIZE

#ifdef __cplusplus
}
#endif

#endif /* KORVANIS_H */
