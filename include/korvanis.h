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
 * it alone, and a few failures (noted at their functions) store nothing.
 * Memory that runs out anywhere in a call is -5 ("out of memory in <export>"),
 * never -99; a size no memory could hold is -1. */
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
 * serialised by one process-wide lock. A refresh reports its progress
 * ("Downloading {file}...", sizes) and warnings as whole lines on standard
 * error; the library writes nothing to standard output.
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
 * be held in memory (more than 2^48 bytes). Every export checks every array it
 * is given, as an argument or inside a record (the orbits' parameter arrays,
 * the options' and configurations' lists), before it reads or allocates
 * anything for them, and refuses with -1: "{field}: non-zero length ({count})
 * with a null pointer" or "{field}: length {count} cannot be held in memory",
 * the field named as in its record ("orbit 2: thrust_arcs",
 * "weighting.additional_layers"). An absent optional double is NaN. */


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
 * a refused argument (a non-finite epoch among them, an input array no memory
 * could hold), the context failure's status (-1, -2, ...; the kernels' text
 * names the epoch asked for), -5 when the array cannot be allocated (also for
 * n_codes x n_epochs states too many for memory), or -99. */
KORVANIS_API int32_t korvanis_get_observers(const KorvanisContext *ctx, const char *const *obs_codes,
                                            size_t n_codes, const double *epochs_mjd_tdb, size_t n_epochs,
                                            uint32_t frame, int32_t origin_naif_id, CObserverResult *out);

/* The state of the target relative to the center at each epoch (MJD TDB), in
 * the frame (0, 1 or 3). 0 with `*out` filled; otherwise `*out` is untouched and
 * the status is -1 for a refused argument (a non-finite epoch among them), -2
 * when the kernels cannot answer (naming the epoch asked for), -5 when the
 * array cannot be allocated (also for `n_epochs` states too many for memory;
 * an epoch array no memory could hold is -1), or -99. */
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
 * shell parameters ...").
 * MONTE_CARLO draws n_samples initial states (and solved parameters) from an
 * orbit's covariance and integrates each through the output epochs: each row
 * of the orbit carries the sample covariance (divisor n - 1) of the samples'
 * states at its epoch, resolved_kind KORVANIS_COVARIANCE_MONTE_CARLO and no
 * transition matrix; the samples' close approaches give the impact
 * probabilities. A sample whose integration failed (counted in a
 * MonteCarloSamplesFailed warning) is left out from where it failed, one that
 * hit a body from its hit on; a row that fewer than two samples reached has
 * no covariance, and so has every row of an orbit whose covariance cannot be
 * sampled (MonteCarloCovarianceNotSampled). The draws depend on the seed
 * alone, not on num_threads. An orbit without a covariance is propagated as
 * by FIRST_ORDER. */
typedef struct CUncertaintyMethod {
  uint8_t tag;                       /* KORVANIS_UNCERTAINTY_* */
  double n_sigma;                    /* SIGMA_POINT: 1.0 */
  uint64_t samples_per_plane;        /* SIGMA_POINT: 8 */
  uint64_t n_samples;                /* MONTE_CARLO: at least 2 (fewer are refused, -1) */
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
 * a list with count 0 is empty whatever its pointer; a non-zero count with a
 * NULL pointer, or a count no array could have, is refused.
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
 *   body-relative state relative_x ... relative_vz. A periapsis below the
 *   surface is not reported: the "impact" (the crossing of the surface, with
 *   its body-relative state too) stands for that encounter.
 * - "possible_impact": at the same epoch as each periapsis of a body with a
 *   radius (the Sun, planets and the Moon) when events.possible_impacts is set
 *   and the orbit has a covariance, however far the miss: sigma_distance_au
 *   and ip_linear (and the other probabilities the method computes; under
 *   MONTE_CARLO, ip_linear holds the sample fraction, as ip_mc does). An
 *   ip_linear of 0 is the usual value: the miss lies many sigmas outside the
 *   body. A path that goes below the surface is reported at its surface
 *   entry instead (the epoch and relative velocity of its "impact"), its
 *   distance the periapsis of the relative two-body conic through the entry
 *   (below the radius), and its probabilities are taken there: the path
 *   beyond runs through the body's point mass. */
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
  uint64_t mc_seed;                  /* MONTE_CARLO: the seed of the draws */
  uint8_t has_mc_seed;               /* 1 for every MONTE_CARLO entry */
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
 * (a sigma-point epoch whose cloud was incomplete, and a Monte Carlo epoch
 * that fewer than two samples reached, are left out); a sigma-point or Monte
 * Carlo entry is the row's sample covariance. `*out` is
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

/* ---- Observations -------------------------------------------------------------
 *
 * Optical and radar astrometry as fixed records. Texts are NUL-terminated
 * UTF-8; an absent text is NULL (an empty text counts as absent), an absent
 * double NaN. In arrays the library returns, every text and the array are the
 * library's, released by the matching free function. Station codes are at
 * most 3 bytes, NUL-padded: a longer code (a non-NUL fourth byte) is refused
 * wherever a record enters. A text with a NUL byte cannot reach the library
 * through a C string; a text from the engine that holds one is refused where
 * the library would write it. */

#define KORVANIS_RADAR_KIND_DELAY 0
#define KORVANIS_RADAR_KIND_DOPPLER 1

/* One optical observation (264 bytes), ADES field names and units: ra, dec in
 * degrees, rms_ra, rms_dec in arcseconds. Required: stn (1 to 3 printable
 * ASCII characters), obs_time (an ISO-8601 UTC instant from 1960 on that the
 * time scales can hold, e.g. not a leap second), ra within [0, 360) and dec
 * within [-90, 90]. rms_ra and rms_dec are NaN or finite and > 0; rms_corr is
 * NaN or within [-1, 1], strictly inside when rms_ra and rms_dec are both
 * given. Each record is checked where it enters a computation (determine,
 * refine, evaluate, session creation): the first refused one fails the call
 * with -1 (NULL for a session), naming its index and field. */
typedef struct COpticalObservation {
  const char* perm_id;
  const char* prov_id;
  const char* trk_sub;
  const char* obs_id;
  const char* obs_sub_id;
  const char* trk_id;
  char stn[4];                       /* observatory code, at most 3 bytes */
  const char* mode;
  const char* prog;
  const char* sys;                   /* coordinate system of pos1..pos3 */
  double ctr;
  double pos1;
  double pos2;
  double pos3;
  const char* obs_time;              /* ISO-8601 UTC */
  double ra;
  double dec;
  double rms_ra;
  double rms_dec;
  double rms_corr;
  const char* ast_cat;
  double mag;
  double rms_mag;
  const char* band;
  const char* phot_cat;
  double phot_ap;
  double log_snr;
  double seeing;
  double exp;
  double rms_fit;
  int32_t n_stars;                   /* negative: absent (the library writes -1) */
  const char* notes;
  const char* remarks;
} COpticalObservation;

/* One radar measurement (112 bytes): a delay (seconds, rms in microseconds)
 * or a Doppler shift (hertz) as `kind` says; the other pair is not read and
 * is written as NaN. frq (MHz) is required, finite and > 0; the value of the
 * kind is finite and its rms finite and > 0; trx, rcv and obs_time as stn and
 * obs_time above, checked where the record enters a determination. com: 0
 * false, 1 true, other (the library writes 255) absent. */
typedef struct CRadarObservation {
  const char* perm_id;
  const char* prov_id;
  const char* trk_sub;
  char trx[4];                       /* transmitter code, at most 3 bytes */
  char rcv[4];                       /* receiver code, at most 3 bytes */
  const char* obs_time;              /* ISO-8601 UTC */
  uint8_t kind;                      /* KORVANIS_RADAR_KIND_* */
  double delay;
  double rms_delay;
  double doppler;
  double rms_doppler;
  double frq;
  uint8_t com;
  double log_snr;
  const char* remarks;
} CRadarObservation;

KORVANIS_ASSERT_SIZE(COpticalObservation, 264);
KORVANIS_ASSERT_FIELD(COpticalObservation, prov_id, 8);
KORVANIS_ASSERT_FIELD(COpticalObservation, trk_sub, 16);
KORVANIS_ASSERT_FIELD(COpticalObservation, obs_id, 24);
KORVANIS_ASSERT_FIELD(COpticalObservation, obs_sub_id, 32);
KORVANIS_ASSERT_FIELD(COpticalObservation, trk_id, 40);
KORVANIS_ASSERT_FIELD(COpticalObservation, stn, 48);
KORVANIS_ASSERT_FIELD(COpticalObservation, mode, 56);
KORVANIS_ASSERT_FIELD(COpticalObservation, prog, 64);
KORVANIS_ASSERT_FIELD(COpticalObservation, sys, 72);
KORVANIS_ASSERT_FIELD(COpticalObservation, ctr, 80);
KORVANIS_ASSERT_FIELD(COpticalObservation, pos1, 88);
KORVANIS_ASSERT_FIELD(COpticalObservation, pos2, 96);
KORVANIS_ASSERT_FIELD(COpticalObservation, pos3, 104);
KORVANIS_ASSERT_FIELD(COpticalObservation, obs_time, 112);
KORVANIS_ASSERT_FIELD(COpticalObservation, ra, 120);
KORVANIS_ASSERT_FIELD(COpticalObservation, dec, 128);
KORVANIS_ASSERT_FIELD(COpticalObservation, rms_ra, 136);
KORVANIS_ASSERT_FIELD(COpticalObservation, rms_dec, 144);
KORVANIS_ASSERT_FIELD(COpticalObservation, rms_corr, 152);
KORVANIS_ASSERT_FIELD(COpticalObservation, ast_cat, 160);
KORVANIS_ASSERT_FIELD(COpticalObservation, mag, 168);
KORVANIS_ASSERT_FIELD(COpticalObservation, rms_mag, 176);
KORVANIS_ASSERT_FIELD(COpticalObservation, band, 184);
KORVANIS_ASSERT_FIELD(COpticalObservation, phot_cat, 192);
KORVANIS_ASSERT_FIELD(COpticalObservation, phot_ap, 200);
KORVANIS_ASSERT_FIELD(COpticalObservation, log_snr, 208);
KORVANIS_ASSERT_FIELD(COpticalObservation, seeing, 216);
KORVANIS_ASSERT_FIELD(COpticalObservation, exp, 224);
KORVANIS_ASSERT_FIELD(COpticalObservation, rms_fit, 232);
KORVANIS_ASSERT_FIELD(COpticalObservation, n_stars, 240);
KORVANIS_ASSERT_FIELD(COpticalObservation, notes, 248);
KORVANIS_ASSERT_FIELD(COpticalObservation, remarks, 256);

KORVANIS_ASSERT_SIZE(CRadarObservation, 112);
KORVANIS_ASSERT_FIELD(CRadarObservation, trx, 24);
KORVANIS_ASSERT_FIELD(CRadarObservation, rcv, 28);
KORVANIS_ASSERT_FIELD(CRadarObservation, obs_time, 32);
KORVANIS_ASSERT_FIELD(CRadarObservation, kind, 40);
KORVANIS_ASSERT_FIELD(CRadarObservation, delay, 48);
KORVANIS_ASSERT_FIELD(CRadarObservation, rms_delay, 56);
KORVANIS_ASSERT_FIELD(CRadarObservation, doppler, 64);
KORVANIS_ASSERT_FIELD(CRadarObservation, rms_doppler, 72);
KORVANIS_ASSERT_FIELD(CRadarObservation, frq, 80);
KORVANIS_ASSERT_FIELD(CRadarObservation, com, 88);
KORVANIS_ASSERT_FIELD(CRadarObservation, log_snr, 96);
KORVANIS_ASSERT_FIELD(CRadarObservation, remarks, 104);

/* Reads a whole observation text, ADES pipe-separated or MPC 80-column, into
 * two library arrays in input order (NULL with count 0 when empty). 0; -1 for
 * a NULL argument or text that is not UTF-8; -2 "ADES parse error: ..." naming
 * the bad line and field: a value outside its domain (ra, dec, an obsTime
 * that names no instant, a non-positive rmsRA or rmsDec, ...), an ADES data
 * row without a header, a line of another format inside ADES text, a text in
 * which every row was passed over (below), an 80-column satellite or roving
 * line without its partner line or with text past column 80; or
 * "observation {index}: ..." for a value no record can hold (a station code
 * longer than 3 bytes); -5 when the text's records or an array cannot be
 * allocated; -99. The outputs are written only on success: on every failure
 * they hold what the caller passed and nothing stays allocated. Lines end at
 * LF, CR LF or a lone CR; a UTF-8 byte-order mark at the start is skipped. ADES columns the reader does not know are ignored; rows
 * of ADES tables with neither ra and dec nor delay or doppler (offset
 * astrometry) and 80-column radar lines are passed over, which
 * korvanis_read_ades_with_warnings reports. */
KORVANIS_API int32_t korvanis_read_ades(const char* text, COpticalObservation** out_obs, size_t* out_num_obs,
                                        CRadarObservation** out_radar, size_t* out_num_radar);
/* As korvanis_read_ades, and says what the reader passed over: on success
 * *out_warnings is NULL when nothing was, else one warning a line ("2 rows
 * under the header of line 14 passed over: ...", "line 2: columns that are not
 * ADES fields ignored: 'myNote'", "3 radar lines ... passed over ..."), released
 * with korvanis_string_free. -1 when out_warnings is NULL; -5 "allocation
 * failed for observation warnings". On failure *out_warnings is untouched. */
KORVANIS_API int32_t korvanis_read_ades_with_warnings(const char* text, COpticalObservation** out_obs,
                                                      size_t* out_num_obs, CRadarObservation** out_radar,
                                                      size_t* out_num_radar, char** out_warnings);
/* Deep copies of caller arrays, field by field (texts duplicated, padding not
 * copied); records are checked where they enter a computation, not here. The
 * outputs are set to NULL and 0 first. Count 0 (whatever the pointer): 0 with
 * nothing allocated. -1 for a NULL output ("null output pointer") or a NULL
 * array with a count ("null input pointer with num > 0") or a count beyond
 * memory; -5 when the copy cannot be allocated; -99. */
KORVANIS_API int32_t korvanis_observations_from_array(const COpticalObservation* obs, size_t num,
                                                      COpticalObservation** out, size_t* out_num);
KORVANIS_API int32_t korvanis_radar_observations_from_array(const CRadarObservation* obs, size_t num,
                                                            CRadarObservation** out, size_t* out_num);
/* Release arrays the library returned (texts first); NULL or count 0 is a no-op. */
KORVANIS_API void korvanis_observations_free(COpticalObservation* obs, size_t num);
KORVANIS_API void korvanis_radar_observations_free(CRadarObservation* obs, size_t num);
/* ---- end of observations ------------------------------------------------------ */

/* ---- Orbit determination records ------------------------------------------------
 *
 * The configuration record of every determination entry point, the result
 * record of one fitted object and its residual rows. Offsets are asserted
 * below. In result records every pointer and text is the library's, released
 * by the record's free function; an absent double is NaN unless a field says
 * otherwise, and an empty text (or one the library could not copy) is NULL. */

#define KORVANIS_WEIGHTING_PRESET_NONE 0
#define KORVANIS_WEIGHTING_PRESET_VFCC2017 1
#define KORVANIS_WEIGHTING_PRESET_NEODYS 2
#define KORVANIS_WEIGHTING_LAYER_OBSERVATORY_RULE 0
#define KORVANIS_WEIGHTING_LAYER_NIGHTLY_DEWEIGHTING 1
#define KORVANIS_REJECTION_KIND_ADAPTIVE 0
#define KORVANIS_REJECTION_KIND_CMC2003 1

/* One extra weighting layer (56 bytes). OBSERVATORY_RULE: obs_code (at most 3
 * bytes, NUL-padded, printable ASCII), the sigmas (arcsec), an optional MJD
 * TDB window (a non-finite bound is open) and a scale > 0. NIGHTLY_DEWEIGHTING:
 * max_gap_days > 0, every other field zero (epochs may be NaN). */
typedef struct COdWeightingLayer {
  int32_t kind;                      /* KORVANIS_WEIGHTING_LAYER_* */
  char obs_code[4];
  double sigma_ra_arcsec;
  double sigma_dec_arcsec;
  double start_epoch_mjd_tdb;
  double end_epoch_mjd_tdb;
  double scale;
  double max_gap_days;
} COdWeightingLayer;

typedef struct COdWeighting {
  uint8_t enabled;                   /* 0: no station weighting at all */
  uint8_t preset;                    /* KORVANIS_WEIGHTING_PRESET_* */
  double default_sigma_arcsec;       /* preset NONE only; 0: 1.0 */
  int32_t sigma_policy;              /* 0 default only, 1 floor; negative: the preset's */
  const COdWeightingLayer* additional_layers;
  size_t n_additional_layers;        /* 0 (whatever the pointer): none */
} COdWeighting;

typedef struct COdDebiasing {
  uint8_t enabled;
  int32_t table_id;                  /* 0 EFCC2020 */
  int32_t resolution;                /* 0 standard (bias.dat), 1 high (bias_hires.dat) */
  const char* bias_dat_path;         /* a file in the table's folder, whatever its name (a
                                        folder's own path looks in its parent); NULL: the
                                        default data directory (KORVANIS_DATA_DIR, else the
                                        per-user one).
                                        Either way the resolution's file is read, and one that
                                        is missing or does not read refuses the configuration
                                        with the table's own error: no fit runs without the
                                        correction it asked for */
} COdDebiasing;

typedef struct COdOrigin {
  int32_t policy;                    /* 0 automatic, 1 explicit */
  int32_t explicit_naif;
} COdOrigin;

typedef struct COdIod {
  int32_t max_triplet_attempts;      /* 0: 10 */
  double max_triplet_span_days;      /* not > 0: 30 */
  double opposition_gap_days;        /* 0 or NaN: 90; negative: no splitting */
  double max_iod_arc_days;           /* not > 0: 30 */
  double curvature_snr_threshold;    /* not > 0: 3 */
  double max_iod_fractional_sigma_a; /* not > 0: 1.0 */
} COdIod;

typedef struct COdOutputEpoch {
  int32_t mode;                      /* 0 mid-arc, 1 last observation, 2 explicit, 3 IOD epoch */
  double mjd_tdb;                    /* mode 2: finite */
} COdOutputEpoch;

typedef struct COdAutoEscalation {
  double reduced_chi2;               /* not > 0: 10 */
  double at_ct_ratio;                /* not > 0: 3 */
  double min_arc_days;               /* not > 0: 30 */
  int32_t min_n_obs;                 /* 0: 50 */
} COdAutoEscalation;

typedef struct COdAcceptabilityThresholds {
  double reduced_chi2;               /* not > 0: 3 */
  double rms_arcsec;                 /* not > 0: 1.0 */
  double at_ct_ratio;                /* not > 0: 3 */
  double min_arc_days;               /* not > 0: 7 */
  double fractional_sigma_a;         /* not > 0: 0.1 */
} COdAcceptabilityThresholds;

typedef struct COdStationRadec {
  double sigma_prior_arcsec;         /* not > 0: 0.3 */
  uint64_t min_obs_per_station;      /* 0: 5 */
} COdStationRadec;

typedef struct COdRejection {
  uint8_t enabled;
  uint8_t kind;                      /* KORVANIS_REJECTION_KIND_* */
  double chi2_base;                  /* ADAPTIVE; not > 0: 9.21 */
  double lambda;                     /* ADAPTIVE; negative or NaN: 1.0 */
  double max_threshold;              /* ADAPTIVE; not > 0: 100 */
  double chi2_rej;                   /* CMC2003; not > 0: 8 */
  double chi2_rec;                   /* CMC2003; not > 0: 7; below chi2_rej */
  int32_t max_passes;                /* 0: 4; negative refused */
} COdRejection;

/* Dispositions (solve_for 3): 0 fixed, 1 solved, 2 considered. */
typedef struct COdSolveForFlags {
  uint8_t marsden;
  uint8_t dt;
  uint8_t amrat;
  uint8_t thrust_dispositions[3];
} COdSolveForFlags;

typedef struct COdPhotometry {
  int32_t model;                     /* 0 automatic ladder, 1 H, 2 HG, 3 HG12, 4 HG1G2 */
  double sigma_lightcurve;           /* not > 0: 0.2 mag */
  uint8_t include_rejected;
  int32_t max_irls_iterations;       /* 0: 30 */
  double huber_k;                    /* not > 0: 1.5 */
} COdPhotometry;

/* The orbit-determination configuration (424 bytes). A zero-filled record is
 * valid: Approximate tier, no weighting, no debiasing, automatic origin,
 * mid-arc epoch, state-only fit, no rejection, no photometry, Cartesian.
 * Numbers left at 0 (or not > 0) take the defaults noted; a non-finite
 * tolerance, a negative iteration or pass count and a thread or light-time
 * count beyond 1024 are refused. NAIF ids: 0, 10, 199, 299, 399, 301, 4-9,
 * 2000001-2999999. A list with count 0 is empty whatever its pointer. */
typedef struct COdConfig {
  int32_t force_model;               /* 0 Approximate, 1 Basic, 2 Standard */
  double epsilon;                    /* tolerance in (0, 1e-3]; not > 0: 1e-9; above 1e-3 or inf refused */
  uint64_t max_light_time_iterations; /* 0: 3 */
  uint64_t num_threads;              /* 0: the process-wide pool */
  int32_t frame;                     /* not read: in every output_representation
                                        (Keplerian and Cometary elements
                                        included) the delivered orbit is in the
                                        frame its record's frame code names:
                                        ICRF (0, equatorial) for a determination
                                        from observations; a refined or
                                        evaluated orbit keeps its own frame */
  COdWeighting weighting;
  COdDebiasing debiasing;
  size_t n_excluded_perturbers;
  const int32_t* excluded_perturbers;
  COdOrigin origin;
  COdIod iod;
  COdOutputEpoch output_epoch;
  int32_t max_iterations;            /* 0: 100 */
  double convergence_tol;            /* 0: 1e-5; negative or NaN refused */
  int8_t allow_arc_truncation;       /* negative: 1 */
  int8_t coorbital_enabled;          /* negative: 1 */
  int32_t solve_for;                 /* 0 state, 1 state and Marsden, 2 automatic, 3 solve_for_flags */
  COdAutoEscalation auto_escalation;
  COdAcceptabilityThresholds acceptability;
  uint8_t fit_station_biases;
  COdStationRadec station_radec;
  uint8_t use_span_grouping;
  COdRejection rejection;
  uint8_t auto_force_model;
  int32_t output_representation;     /* 0 Cartesian, 1 Keplerian, 2 Cometary, 3 Spherical */
  COdSolveForFlags solve_for_flags;
  uint8_t allow_unbracketed_maneuvers;
  uint8_t has_photometry;
  COdPhotometry photometry;
} COdConfig;

KORVANIS_ASSERT_SIZE(COdWeightingLayer, 56);
KORVANIS_ASSERT_FIELD(COdWeightingLayer, obs_code, 4);
KORVANIS_ASSERT_FIELD(COdWeightingLayer, sigma_ra_arcsec, 8);
KORVANIS_ASSERT_FIELD(COdWeightingLayer, sigma_dec_arcsec, 16);
KORVANIS_ASSERT_FIELD(COdWeightingLayer, start_epoch_mjd_tdb, 24);
KORVANIS_ASSERT_FIELD(COdWeightingLayer, end_epoch_mjd_tdb, 32);
KORVANIS_ASSERT_FIELD(COdWeightingLayer, scale, 40);
KORVANIS_ASSERT_FIELD(COdWeightingLayer, max_gap_days, 48);

KORVANIS_ASSERT_SIZE(COdConfig, 424);
KORVANIS_ASSERT_FIELD(COdConfig, epsilon, 8);
KORVANIS_ASSERT_FIELD(COdConfig, max_light_time_iterations, 16);
KORVANIS_ASSERT_FIELD(COdConfig, num_threads, 24);
KORVANIS_ASSERT_FIELD(COdConfig, frame, 32);
KORVANIS_ASSERT_FIELD(COdConfig, weighting.enabled, 40);
KORVANIS_ASSERT_FIELD(COdConfig, weighting.preset, 41);
KORVANIS_ASSERT_FIELD(COdConfig, weighting.default_sigma_arcsec, 48);
KORVANIS_ASSERT_FIELD(COdConfig, weighting.sigma_policy, 56);
KORVANIS_ASSERT_FIELD(COdConfig, weighting.additional_layers, 64);
KORVANIS_ASSERT_FIELD(COdConfig, weighting.n_additional_layers, 72);
KORVANIS_ASSERT_FIELD(COdConfig, debiasing.enabled, 80);
KORVANIS_ASSERT_FIELD(COdConfig, debiasing.table_id, 84);
KORVANIS_ASSERT_FIELD(COdConfig, debiasing.resolution, 88);
KORVANIS_ASSERT_FIELD(COdConfig, debiasing.bias_dat_path, 96);
KORVANIS_ASSERT_FIELD(COdConfig, n_excluded_perturbers, 104);
KORVANIS_ASSERT_FIELD(COdConfig, excluded_perturbers, 112);
KORVANIS_ASSERT_FIELD(COdConfig, origin.policy, 120);
KORVANIS_ASSERT_FIELD(COdConfig, origin.explicit_naif, 124);
KORVANIS_ASSERT_FIELD(COdConfig, iod.max_triplet_attempts, 128);
KORVANIS_ASSERT_FIELD(COdConfig, iod.max_triplet_span_days, 136);
KORVANIS_ASSERT_FIELD(COdConfig, iod.opposition_gap_days, 144);
KORVANIS_ASSERT_FIELD(COdConfig, iod.max_iod_arc_days, 152);
KORVANIS_ASSERT_FIELD(COdConfig, iod.curvature_snr_threshold, 160);
KORVANIS_ASSERT_FIELD(COdConfig, iod.max_iod_fractional_sigma_a, 168);
KORVANIS_ASSERT_FIELD(COdConfig, output_epoch.mode, 176);
KORVANIS_ASSERT_FIELD(COdConfig, output_epoch.mjd_tdb, 184);
KORVANIS_ASSERT_FIELD(COdConfig, max_iterations, 192);
KORVANIS_ASSERT_FIELD(COdConfig, convergence_tol, 200);
KORVANIS_ASSERT_FIELD(COdConfig, allow_arc_truncation, 208);
KORVANIS_ASSERT_FIELD(COdConfig, coorbital_enabled, 209);
KORVANIS_ASSERT_FIELD(COdConfig, solve_for, 212);
KORVANIS_ASSERT_FIELD(COdConfig, auto_escalation.reduced_chi2, 216);
KORVANIS_ASSERT_FIELD(COdConfig, auto_escalation.at_ct_ratio, 224);
KORVANIS_ASSERT_FIELD(COdConfig, auto_escalation.min_arc_days, 232);
KORVANIS_ASSERT_FIELD(COdConfig, auto_escalation.min_n_obs, 240);
KORVANIS_ASSERT_FIELD(COdConfig, acceptability.reduced_chi2, 248);
KORVANIS_ASSERT_FIELD(COdConfig, acceptability.rms_arcsec, 256);
KORVANIS_ASSERT_FIELD(COdConfig, acceptability.at_ct_ratio, 264);
KORVANIS_ASSERT_FIELD(COdConfig, acceptability.min_arc_days, 272);
KORVANIS_ASSERT_FIELD(COdConfig, acceptability.fractional_sigma_a, 280);
KORVANIS_ASSERT_FIELD(COdConfig, fit_station_biases, 288);
KORVANIS_ASSERT_FIELD(COdConfig, station_radec.sigma_prior_arcsec, 296);
KORVANIS_ASSERT_FIELD(COdConfig, station_radec.min_obs_per_station, 304);
KORVANIS_ASSERT_FIELD(COdConfig, use_span_grouping, 312);
KORVANIS_ASSERT_FIELD(COdConfig, rejection.enabled, 320);
KORVANIS_ASSERT_FIELD(COdConfig, rejection.kind, 321);
KORVANIS_ASSERT_FIELD(COdConfig, rejection.chi2_base, 328);
KORVANIS_ASSERT_FIELD(COdConfig, rejection.lambda, 336);
KORVANIS_ASSERT_FIELD(COdConfig, rejection.max_threshold, 344);
KORVANIS_ASSERT_FIELD(COdConfig, rejection.chi2_rej, 352);
KORVANIS_ASSERT_FIELD(COdConfig, rejection.chi2_rec, 360);
KORVANIS_ASSERT_FIELD(COdConfig, rejection.max_passes, 368);
KORVANIS_ASSERT_FIELD(COdConfig, auto_force_model, 376);
KORVANIS_ASSERT_FIELD(COdConfig, output_representation, 380);
KORVANIS_ASSERT_FIELD(COdConfig, solve_for_flags.marsden, 384);
KORVANIS_ASSERT_FIELD(COdConfig, solve_for_flags.dt, 385);
KORVANIS_ASSERT_FIELD(COdConfig, solve_for_flags.amrat, 386);
KORVANIS_ASSERT_FIELD(COdConfig, solve_for_flags.thrust_dispositions, 387);
KORVANIS_ASSERT_FIELD(COdConfig, allow_unbracketed_maneuvers, 390);
KORVANIS_ASSERT_FIELD(COdConfig, has_photometry, 391);
KORVANIS_ASSERT_FIELD(COdConfig, photometry.model, 392);
KORVANIS_ASSERT_FIELD(COdConfig, photometry.sigma_lightcurve, 400);
KORVANIS_ASSERT_FIELD(COdConfig, photometry.include_rejected, 408);
KORVANIS_ASSERT_FIELD(COdConfig, photometry.max_irls_iterations, 412);
KORVANIS_ASSERT_FIELD(COdConfig, photometry.huber_k, 416);

/* Rejection codes of CResidual.rejection_reason (-1: no decision recorded). */
#define KORVANIS_REJECTION_ACCEPTED 0
#define KORVANIS_REJECTION_CHI_SQUARED 1
#define KORVANIS_REJECTION_SIGMA_CLIP 2
#define KORVANIS_REJECTION_COOKS_DISTANCE 3
#define KORVANIS_REJECTION_ADAPTIVE 4
#define KORVANIS_REJECTION_UNSUPPORTED_OBSERVATORY 5
#define KORVANIS_REJECTION_CMC2003 6
#define KORVANIS_REJECTION_RADAR_OBSERVATIONS_UNSUPPORTED 7
#define KORVANIS_REJECTION_OCCULTATION_OBSERVATIONS_UNSUPPORTED 8
#define KORVANIS_REJECTION_OUTSIDE_ARC 9
#define KORVANIS_REJECTION_NON_FINITE_CHI2 10
#define KORVANIS_REJECTION_MISSING_JACOBIAN 11
#define KORVANIS_REJECTION_SPACECRAFT_KERNEL_MISSING 12
#define KORVANIS_REJECTION_OBSERVER_CONSTRUCTION_FAILED 13
#define KORVANIS_REJECTION_NEVER_ABSORBED 14
#define KORVANIS_REJECTION_PER_OBSERVATION_SITE_REQUIRED 15
#define KORVANIS_REJECTION_INVALID_WEIGHT 16

/* One fit observation (272 bytes). Residuals in arcsec; the groups (residual
 * covariance, rejection decision, influence, track decomposition, radar) are
 * NaN when absent. residual_cov_corr is the correlation, NaN when the
 * variances do not give one. */
typedef struct CResidual {
  char* obs_id;
  char* object_id;                   /* NULL outside a batch determination */
  char obs_code[4];
  char* ast_cat;
  double epoch_mjd_tdb;
  double ra_residual_arcsec;
  double dec_residual_arcsec;
  double chi2;
  int32_t dof;
  double probability;
  uint8_t selected;
  double residual_cov_ra;
  double residual_cov_dec;
  double residual_cov_corr;
  int32_t rejection_reason;          /* KORVANIS_REJECTION_*; -1 none */
  double rejection_criterion;
  double rejection_threshold;
  double rejection_effective_threshold;
  double rejection_information_loss;
  double cooks_distance;
  double leverage;
  double fractional_information;
  double along_track_arcsec;
  double cross_track_arcsec;
  double along_track_error_arcsec;
  double cross_track_error_arcsec;
  double track_position_angle_deg;
  double influence_information_loss;
  double along_cross_covariance_arcsec2;
  double radar_residual;
  double radar_chi2;
  double radar_probability;
  double radar_variance;
  int32_t radar_dof;
  uint8_t has_radar;
  uint8_t radar_kind;                /* KORVANIS_RADAR_KIND_*; 0 for optical rows */
} CResidual;

/* Fit statistics (144 bytes); reduced_chi2 is NaN when dof is 0. */
typedef struct CFitStatistics {
  uint64_t num_obs;
  uint64_t num_selected;
  uint64_t num_rejected;
  double chi2;
  int64_t dof;
  double reduced_chi2;
  double rms_ra;
  double rms_dec;
  double rms_combined;
  double weighted_rms_ra;
  double weighted_rms_dec;
  double weighted_rms_combined;
  double mean_ra;
  double mean_dec;
  double std_ra;
  double std_dec;
  double rms_along_track;
  double rms_cross_track;
} CFitStatistics;

/* One fitted station bias (80 bytes); arcsec, seconds. */
typedef struct CStationBias {
  char* obs_code;
  uint64_t n_obs;
  double ra_arcsec;
  double sigma_ra_arcsec;
  double dec_arcsec;
  double sigma_dec_arcsec;
  uint8_t has_timing;
  double timing_sec;
  double sigma_timing_sec;
  double significance;
} CStationBias;

typedef struct CPhotometryBand {
  char* band;
  uint64_t band_n;
  double band_offset_applied;
  double band_mean_residual;
  double band_rms;
} CPhotometryBand;

typedef struct CPhotometryGate {
  int32_t gate_model;                /* as photometry.model_used */
  uint8_t gate_passed;
  char* gate_reason;
} CPhotometryGate;

/* The acceptability verdict: each value and threshold belongs to the flag
 * before it. radar_fit_ok: 255 when the fit has no radar verdict. */
typedef struct CAcceptability {
  uint8_t fit_acceptable;
  uint8_t extrapolation_acceptable;
  uint8_t converged_ok;
  uint8_t reduced_chi2_ok;
  double reduced_chi2_value;
  double reduced_chi2_threshold;
  uint8_t rms_ok;
  double rms_value_arcsec;
  double rms_threshold_arcsec;
  uint8_t residual_isotropy_ok;
  double at_ct_ratio_value;
  double at_ct_ratio_threshold;
  uint8_t covariance_ok;
  uint8_t arc_coverage_ok;
  double arc_days_value;
  double arc_days_threshold;
  uint8_t fractional_sigma_a_ok;
  double fractional_sigma_a_value;
  double fractional_sigma_a_threshold;
  uint8_t selection_fraction_ok;
  double selection_fraction_value;
  double selection_fraction_threshold;
  uint8_t selected_arc_coverage_ok;
  double selected_arc_days_value;
  double selected_arc_fraction_value;
  double selected_arc_fraction_threshold;
  uint8_t trailing_gap_ok;
  double trailing_gap_days_value;
  double trailing_gap_threshold;
  uint8_t radar_fit_ok;
} CAcceptability;

/* The photometric fit; all zero (not NaN) without one. */
typedef struct CPhotometryFit {
  double h;
  double slope1;                     /* G, G12 or G1 */
  double slope2;                     /* G2 of HG1G2 */
  uint8_t has_covariance;
  double covariance[9];              /* h, slope1, slope2 */
  int32_t model_used;                /* 1 H, 2 HG, 3 HG12, 4 HG1G2 */
  double reduced_chi2;
  uint8_t constraint_active;
  uint64_t n_mags_used;
  uint64_t n_mags_rejected_photometric;
  uint64_t n_obs_without_mags;
  uint64_t n_mags_from_astrometric_selected;
  uint64_t n_mags_from_astrometric_rejected;
  double alpha_min_deg;
  double alpha_max_deg;
  double alpha_span_deg;
  CPhotometryBand* bands;
  size_t n_bands;
  CPhotometryGate* gates;
  size_t n_gates;
  uint64_t n_mags_dropped_unconvertible;
  char** dropped_bands;
  size_t n_dropped_bands;
} CPhotometryFit;

/* Solver stop codes of COdResult.termination and stall_underlying_stop. */
#define KORVANIS_STOP_GRADIENT_TOLERANCE 1
#define KORVANIS_STOP_STEP_TOLERANCE 2
#define KORVANIS_STOP_COST_TOLERANCE 3
#define KORVANIS_STOP_MAX_ITERATIONS 4
#define KORVANIS_STOP_DAMPING_EXHAUSTED 5
#define KORVANIS_STOP_INNER_TRIALS_EXHAUSTED 6
#define KORVANIS_STOP_STALLED_DELIVERED 7
#define KORVANIS_STOP_SCHUR_STEP_TOLERANCE 8
#define KORVANIS_STOP_UNRECOGNIZED 9

/* One fitted object (8192 bytes), released with korvanis_od_result_free.
 * `orbit` holds the fitted state at the output epoch with its 6x6 covariance
 * (no transition matrices), in the representation the configuration asked
 * for and `covariance_representation` names; angles and their covariance rows
 * and columns are degrees there and in `covariance`, `covariance_9x9` and
 * `solved_covariance`. The covariance-trust and stall fields are flat because
 * the record interleaves them with others. */
typedef struct COdResult {
  CPropagationRow orbit;
  CResidual* residuals;
  size_t n_residuals;
  CFitStatistics statistics;
  int32_t iterations;
  double update_norm;
  uint8_t converged;                 /* 0: the solver met no convergence criterion (see termination) */
  double covariance[36];
  int32_t covariance_representation; /* 0 Cartesian, 1 Keplerian, 2 Cometary, 3 Spherical */
  uint8_t has_covariance_9x9;
  double covariance_9x9[81];         /* state and A1-A3; zero when absent */
  uint8_t has_non_grav_delta;
  double non_grav_delta[3];
  uint8_t has_orbit_non_grav;        /* 0: every orbit_* field through the DT variance is 0 */
  double orbit_a1;
  double orbit_a2;
  double orbit_a3;
  double orbit_ng_alpha;             /* the five g(r) constants: all 0 for the standard law */
  double orbit_ng_r0;
  double orbit_ng_m;
  double orbit_ng_n;
  double orbit_ng_k;
  uint8_t has_orbit_non_grav_dt;
  double orbit_non_grav_dt;
  uint8_t has_orbit_non_grav_cov;
  double orbit_non_grav_cov[9];
  uint8_t has_orbit_non_grav_dt_variance;
  double orbit_non_grav_dt_variance;
  uint32_t rejection_passes;
  uint32_t num_oppositions_fit;
  int32_t force_model_used;
  int32_t solve_for_used;            /* 0 state only, 1 state and Marsden, 2 auto, 3 explicit */
  CAcceptability acceptability;
  CStationBias* station_biases;
  size_t n_station_biases;
  uint8_t has_solved_covariance;
  double solved_covariance[400];     /* 20x20; the solved block top-left, the rest 0 */
  uint32_t solved_width;
  int32_t marsden_slot;              /* -1 when not solved, as the other slots */
  int32_t dt_slot;
  int32_t amrat_slot;
  int32_t thrust_slots[3][3];
  uint32_t n_thrust_slots;
  uint8_t has_dt_delta;
  double dt_delta;
  uint8_t has_amrat_delta;
  double amrat_delta;
  int32_t n_thrust_delta;
  double thrust_delta_m_per_s[3][3];
  int32_t dv_frame;                  /* 0 ICRF, 1 EclipticJ2000, 2 ITRF93 */
  uint8_t has_photometry;
  CPhotometryFit photometry;
  uint8_t has_orbit_srp;
  double orbit_srp_amrat;
  double orbit_srp_cr;
  uint8_t has_orbit_srp_amrat_variance;
  double orbit_srp_amrat_variance;
  int32_t covariance_trust_verdict;  /* 0 not assessed, 1 trusted, 2 encounter intervenes,
                                        3 weakly determined: the fit solved more than the six state elements and
                                        met no encounter along its arc; given right or wrong, it tests nothing of
                                        the fit and stands in place of 5, 6 and 7, whose findings are then
                                        warnings only,
                                        4 poor fit: no degrees of freedom, or a reduced chi-square that is not finite
                                        or exceeds the acceptability limit (a warning says which),
                                        5 statistics inconsistent: the fit's rejections, chi-square, a station's mean
                                        residual or a station bias contradict the observations' declared
                                        uncertainties, so the covariance understates the uncertainty (a warning
                                        says which),
                                        6 nonlinear representation: the covariance, delivered in elements, does not
                                        map linearly from the Cartesian one over its own spread (nonlinearity and
                                        threshold below),
                                        7 multiple solutions: another orbit, outside this one's covariance, fits the
                                        same observations as well (a warning says which) */
  int32_t covariance_trust_event_kind; /* verdict 2: 1 close approach, 2 high nonlinearity */
  double covariance_trust_epoch_mjd_tdb;
  double covariance_trust_distance_au;
  double covariance_trust_nonlinearity; /* verdict 2 high nonlinearity, and verdict 6 */
  double covariance_trust_threshold;
  char* covariance_trust_body;
  uint32_t covariance_trust_solved_width;
  uint8_t covariance_trust_second_order_recoverable;
  uint8_t dispositions[6];           /* Marsden, DT, AMRAT, thrust 0-2: 0 fixed, 1 solved, 2 considered */
  int32_t n_thrust_correction_covariances;
  double thrust_correction_covariances[3][9]; /* (AU/day)^2 */
  char** warnings;                   /* dropped prior cross terms; observations set aside, per reason */
  size_t n_warnings;
  int32_t termination;               /* KORVANIS_STOP_* */
  int32_t accepted_steps;
  int32_t final_solve_iterations;    /* -1 when absent */
  int32_t has_stall_delivery;
  int32_t stall_underlying_stop;
  double gn_step_qnorm;
  double mu_final;
  double stall_gn_qnorm;
  double stall_convergence_tol;
  double stall_optical_reduced_chi2;
} COdResult;

/* One object of a batch determination (8224 bytes). status: 0 delivered,
 * 1-9 the failure kinds (error holds the text). */
typedef struct CDetermineEntry {
  char* object_id;
  uint8_t delivered;
  COdResult result;
  char* error;
  int32_t status;
} CDetermineEntry;

/* Caller-allocated; release with korvanis_determine_results_free. */
typedef struct CDetermineResults {
  CDetermineEntry* entries;
  size_t n_entries;
  char** warnings;
  size_t n_warnings;
} CDetermineResults;

/* The residuals of an orbit as it stands (160 bytes); release with
 * korvanis_evaluate_result_free. */
typedef struct CEvaluateResult {
  CResidual* residuals;
  size_t n_residuals;
  CFitStatistics statistics;
} CEvaluateResult;

KORVANIS_ASSERT_SIZE(CResidual, 272);
KORVANIS_ASSERT_FIELD(CResidual, object_id, 8);
KORVANIS_ASSERT_FIELD(CResidual, obs_code, 16);
KORVANIS_ASSERT_FIELD(CResidual, ast_cat, 24);
KORVANIS_ASSERT_FIELD(CResidual, epoch_mjd_tdb, 32);
KORVANIS_ASSERT_FIELD(CResidual, ra_residual_arcsec, 40);
KORVANIS_ASSERT_FIELD(CResidual, dec_residual_arcsec, 48);
KORVANIS_ASSERT_FIELD(CResidual, chi2, 56);
KORVANIS_ASSERT_FIELD(CResidual, dof, 64);
KORVANIS_ASSERT_FIELD(CResidual, probability, 72);
KORVANIS_ASSERT_FIELD(CResidual, selected, 80);
KORVANIS_ASSERT_FIELD(CResidual, residual_cov_ra, 88);
KORVANIS_ASSERT_FIELD(CResidual, residual_cov_dec, 96);
KORVANIS_ASSERT_FIELD(CResidual, residual_cov_corr, 104);
KORVANIS_ASSERT_FIELD(CResidual, rejection_reason, 112);
KORVANIS_ASSERT_FIELD(CResidual, rejection_criterion, 120);
KORVANIS_ASSERT_FIELD(CResidual, rejection_threshold, 128);
KORVANIS_ASSERT_FIELD(CResidual, rejection_effective_threshold, 136);
KORVANIS_ASSERT_FIELD(CResidual, rejection_information_loss, 144);
KORVANIS_ASSERT_FIELD(CResidual, cooks_distance, 152);
KORVANIS_ASSERT_FIELD(CResidual, leverage, 160);
KORVANIS_ASSERT_FIELD(CResidual, fractional_information, 168);
KORVANIS_ASSERT_FIELD(CResidual, along_track_arcsec, 176);
KORVANIS_ASSERT_FIELD(CResidual, cross_track_arcsec, 184);
KORVANIS_ASSERT_FIELD(CResidual, along_track_error_arcsec, 192);
KORVANIS_ASSERT_FIELD(CResidual, cross_track_error_arcsec, 200);
KORVANIS_ASSERT_FIELD(CResidual, track_position_angle_deg, 208);
KORVANIS_ASSERT_FIELD(CResidual, influence_information_loss, 216);
KORVANIS_ASSERT_FIELD(CResidual, along_cross_covariance_arcsec2, 224);
KORVANIS_ASSERT_FIELD(CResidual, radar_residual, 232);
KORVANIS_ASSERT_FIELD(CResidual, radar_chi2, 240);
KORVANIS_ASSERT_FIELD(CResidual, radar_probability, 248);
KORVANIS_ASSERT_FIELD(CResidual, radar_variance, 256);
KORVANIS_ASSERT_FIELD(CResidual, radar_dof, 264);
KORVANIS_ASSERT_FIELD(CResidual, has_radar, 268);
KORVANIS_ASSERT_FIELD(CResidual, radar_kind, 269);

KORVANIS_ASSERT_SIZE(CFitStatistics, 144);
KORVANIS_ASSERT_FIELD(CFitStatistics, num_selected, 8);
KORVANIS_ASSERT_FIELD(CFitStatistics, num_rejected, 16);
KORVANIS_ASSERT_FIELD(CFitStatistics, chi2, 24);
KORVANIS_ASSERT_FIELD(CFitStatistics, dof, 32);
KORVANIS_ASSERT_FIELD(CFitStatistics, reduced_chi2, 40);
KORVANIS_ASSERT_FIELD(CFitStatistics, rms_ra, 48);
KORVANIS_ASSERT_FIELD(CFitStatistics, rms_dec, 56);
KORVANIS_ASSERT_FIELD(CFitStatistics, rms_combined, 64);
KORVANIS_ASSERT_FIELD(CFitStatistics, weighted_rms_ra, 72);
KORVANIS_ASSERT_FIELD(CFitStatistics, weighted_rms_dec, 80);
KORVANIS_ASSERT_FIELD(CFitStatistics, weighted_rms_combined, 88);
KORVANIS_ASSERT_FIELD(CFitStatistics, mean_ra, 96);
KORVANIS_ASSERT_FIELD(CFitStatistics, mean_dec, 104);
KORVANIS_ASSERT_FIELD(CFitStatistics, std_ra, 112);
KORVANIS_ASSERT_FIELD(CFitStatistics, std_dec, 120);
KORVANIS_ASSERT_FIELD(CFitStatistics, rms_along_track, 128);
KORVANIS_ASSERT_FIELD(CFitStatistics, rms_cross_track, 136);

KORVANIS_ASSERT_SIZE(CStationBias, 80);
KORVANIS_ASSERT_FIELD(CStationBias, n_obs, 8);
KORVANIS_ASSERT_FIELD(CStationBias, ra_arcsec, 16);
KORVANIS_ASSERT_FIELD(CStationBias, sigma_ra_arcsec, 24);
KORVANIS_ASSERT_FIELD(CStationBias, dec_arcsec, 32);
KORVANIS_ASSERT_FIELD(CStationBias, sigma_dec_arcsec, 40);
KORVANIS_ASSERT_FIELD(CStationBias, has_timing, 48);
KORVANIS_ASSERT_FIELD(CStationBias, timing_sec, 56);
KORVANIS_ASSERT_FIELD(CStationBias, sigma_timing_sec, 64);
KORVANIS_ASSERT_FIELD(CStationBias, significance, 72);

KORVANIS_ASSERT_SIZE(CPhotometryBand, 40);
KORVANIS_ASSERT_FIELD(CPhotometryBand, band_n, 8);
KORVANIS_ASSERT_FIELD(CPhotometryBand, band_offset_applied, 16);
KORVANIS_ASSERT_FIELD(CPhotometryBand, band_mean_residual, 24);
KORVANIS_ASSERT_FIELD(CPhotometryBand, band_rms, 32);

KORVANIS_ASSERT_SIZE(CPhotometryGate, 16);
KORVANIS_ASSERT_FIELD(CPhotometryGate, gate_passed, 4);
KORVANIS_ASSERT_FIELD(CPhotometryGate, gate_reason, 8);

KORVANIS_ASSERT_SIZE(COdResult, 8192);
KORVANIS_ASSERT_FIELD(COdResult, residuals, 2576);
KORVANIS_ASSERT_FIELD(COdResult, n_residuals, 2584);
KORVANIS_ASSERT_FIELD(COdResult, statistics, 2592);
KORVANIS_ASSERT_FIELD(COdResult, iterations, 2736);
KORVANIS_ASSERT_FIELD(COdResult, update_norm, 2744);
KORVANIS_ASSERT_FIELD(COdResult, converged, 2752);
KORVANIS_ASSERT_FIELD(COdResult, covariance, 2760);
KORVANIS_ASSERT_FIELD(COdResult, covariance_representation, 3048);
KORVANIS_ASSERT_FIELD(COdResult, has_covariance_9x9, 3052);
KORVANIS_ASSERT_FIELD(COdResult, covariance_9x9, 3056);
KORVANIS_ASSERT_FIELD(COdResult, has_non_grav_delta, 3704);
KORVANIS_ASSERT_FIELD(COdResult, non_grav_delta, 3712);
KORVANIS_ASSERT_FIELD(COdResult, has_orbit_non_grav, 3736);
KORVANIS_ASSERT_FIELD(COdResult, orbit_a1, 3744);
KORVANIS_ASSERT_FIELD(COdResult, orbit_a2, 3752);
KORVANIS_ASSERT_FIELD(COdResult, orbit_a3, 3760);
KORVANIS_ASSERT_FIELD(COdResult, orbit_ng_alpha, 3768);
KORVANIS_ASSERT_FIELD(COdResult, orbit_ng_r0, 3776);
KORVANIS_ASSERT_FIELD(COdResult, orbit_ng_m, 3784);
KORVANIS_ASSERT_FIELD(COdResult, orbit_ng_n, 3792);
KORVANIS_ASSERT_FIELD(COdResult, orbit_ng_k, 3800);
KORVANIS_ASSERT_FIELD(COdResult, has_orbit_non_grav_dt, 3808);
KORVANIS_ASSERT_FIELD(COdResult, orbit_non_grav_dt, 3816);
KORVANIS_ASSERT_FIELD(COdResult, has_orbit_non_grav_cov, 3824);
KORVANIS_ASSERT_FIELD(COdResult, orbit_non_grav_cov, 3832);
KORVANIS_ASSERT_FIELD(COdResult, has_orbit_non_grav_dt_variance, 3904);
KORVANIS_ASSERT_FIELD(COdResult, orbit_non_grav_dt_variance, 3912);
KORVANIS_ASSERT_FIELD(COdResult, rejection_passes, 3920);
KORVANIS_ASSERT_FIELD(COdResult, num_oppositions_fit, 3924);
KORVANIS_ASSERT_FIELD(COdResult, force_model_used, 3928);
KORVANIS_ASSERT_FIELD(COdResult, solve_for_used, 3932);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.fit_acceptable, 3936);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.extrapolation_acceptable, 3937);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.converged_ok, 3938);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.reduced_chi2_ok, 3939);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.reduced_chi2_value, 3944);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.reduced_chi2_threshold, 3952);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.rms_ok, 3960);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.rms_value_arcsec, 3968);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.rms_threshold_arcsec, 3976);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.residual_isotropy_ok, 3984);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.at_ct_ratio_value, 3992);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.at_ct_ratio_threshold, 4000);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.covariance_ok, 4008);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.arc_coverage_ok, 4009);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.arc_days_value, 4016);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.arc_days_threshold, 4024);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.fractional_sigma_a_ok, 4032);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.fractional_sigma_a_value, 4040);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.fractional_sigma_a_threshold, 4048);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.selection_fraction_ok, 4056);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.selection_fraction_value, 4064);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.selection_fraction_threshold, 4072);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.selected_arc_coverage_ok, 4080);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.selected_arc_days_value, 4088);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.selected_arc_fraction_value, 4096);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.selected_arc_fraction_threshold, 4104);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.trailing_gap_ok, 4112);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.trailing_gap_days_value, 4120);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.trailing_gap_threshold, 4128);
KORVANIS_ASSERT_FIELD(COdResult, acceptability.radar_fit_ok, 4136);
KORVANIS_ASSERT_FIELD(COdResult, station_biases, 4144);
KORVANIS_ASSERT_FIELD(COdResult, n_station_biases, 4152);
KORVANIS_ASSERT_FIELD(COdResult, has_solved_covariance, 4160);
KORVANIS_ASSERT_FIELD(COdResult, solved_covariance, 4168);
KORVANIS_ASSERT_FIELD(COdResult, solved_width, 7368);
KORVANIS_ASSERT_FIELD(COdResult, marsden_slot, 7372);
KORVANIS_ASSERT_FIELD(COdResult, dt_slot, 7376);
KORVANIS_ASSERT_FIELD(COdResult, amrat_slot, 7380);
KORVANIS_ASSERT_FIELD(COdResult, thrust_slots, 7384);
KORVANIS_ASSERT_FIELD(COdResult, n_thrust_slots, 7420);
KORVANIS_ASSERT_FIELD(COdResult, has_dt_delta, 7424);
KORVANIS_ASSERT_FIELD(COdResult, dt_delta, 7432);
KORVANIS_ASSERT_FIELD(COdResult, has_amrat_delta, 7440);
KORVANIS_ASSERT_FIELD(COdResult, amrat_delta, 7448);
KORVANIS_ASSERT_FIELD(COdResult, n_thrust_delta, 7456);
KORVANIS_ASSERT_FIELD(COdResult, thrust_delta_m_per_s, 7464);
KORVANIS_ASSERT_FIELD(COdResult, dv_frame, 7536);
KORVANIS_ASSERT_FIELD(COdResult, has_photometry, 7540);
KORVANIS_ASSERT_FIELD(COdResult, photometry.h, 7544);
KORVANIS_ASSERT_FIELD(COdResult, photometry.slope1, 7552);
KORVANIS_ASSERT_FIELD(COdResult, photometry.slope2, 7560);
KORVANIS_ASSERT_FIELD(COdResult, photometry.has_covariance, 7568);
KORVANIS_ASSERT_FIELD(COdResult, photometry.covariance, 7576);
KORVANIS_ASSERT_FIELD(COdResult, photometry.model_used, 7648);
KORVANIS_ASSERT_FIELD(COdResult, photometry.reduced_chi2, 7656);
KORVANIS_ASSERT_FIELD(COdResult, photometry.constraint_active, 7664);
KORVANIS_ASSERT_FIELD(COdResult, photometry.n_mags_used, 7672);
KORVANIS_ASSERT_FIELD(COdResult, photometry.n_mags_rejected_photometric, 7680);
KORVANIS_ASSERT_FIELD(COdResult, photometry.n_obs_without_mags, 7688);
KORVANIS_ASSERT_FIELD(COdResult, photometry.n_mags_from_astrometric_selected, 7696);
KORVANIS_ASSERT_FIELD(COdResult, photometry.n_mags_from_astrometric_rejected, 7704);
KORVANIS_ASSERT_FIELD(COdResult, photometry.alpha_min_deg, 7712);
KORVANIS_ASSERT_FIELD(COdResult, photometry.alpha_max_deg, 7720);
KORVANIS_ASSERT_FIELD(COdResult, photometry.alpha_span_deg, 7728);
KORVANIS_ASSERT_FIELD(COdResult, photometry.bands, 7736);
KORVANIS_ASSERT_FIELD(COdResult, photometry.n_bands, 7744);
KORVANIS_ASSERT_FIELD(COdResult, photometry.gates, 7752);
KORVANIS_ASSERT_FIELD(COdResult, photometry.n_gates, 7760);
KORVANIS_ASSERT_FIELD(COdResult, photometry.n_mags_dropped_unconvertible, 7768);
KORVANIS_ASSERT_FIELD(COdResult, photometry.dropped_bands, 7776);
KORVANIS_ASSERT_FIELD(COdResult, photometry.n_dropped_bands, 7784);
KORVANIS_ASSERT_FIELD(COdResult, has_orbit_srp, 7792);
KORVANIS_ASSERT_FIELD(COdResult, orbit_srp_amrat, 7800);
KORVANIS_ASSERT_FIELD(COdResult, orbit_srp_cr, 7808);
KORVANIS_ASSERT_FIELD(COdResult, has_orbit_srp_amrat_variance, 7816);
KORVANIS_ASSERT_FIELD(COdResult, orbit_srp_amrat_variance, 7824);
KORVANIS_ASSERT_FIELD(COdResult, covariance_trust_verdict, 7832);
KORVANIS_ASSERT_FIELD(COdResult, covariance_trust_event_kind, 7836);
KORVANIS_ASSERT_FIELD(COdResult, covariance_trust_epoch_mjd_tdb, 7840);
KORVANIS_ASSERT_FIELD(COdResult, covariance_trust_distance_au, 7848);
KORVANIS_ASSERT_FIELD(COdResult, covariance_trust_nonlinearity, 7856);
KORVANIS_ASSERT_FIELD(COdResult, covariance_trust_threshold, 7864);
KORVANIS_ASSERT_FIELD(COdResult, covariance_trust_body, 7872);
KORVANIS_ASSERT_FIELD(COdResult, covariance_trust_solved_width, 7880);
KORVANIS_ASSERT_FIELD(COdResult, covariance_trust_second_order_recoverable, 7884);
KORVANIS_ASSERT_FIELD(COdResult, dispositions, 7885);
KORVANIS_ASSERT_FIELD(COdResult, n_thrust_correction_covariances, 7892);
KORVANIS_ASSERT_FIELD(COdResult, thrust_correction_covariances, 7896);
KORVANIS_ASSERT_FIELD(COdResult, warnings, 8112);
KORVANIS_ASSERT_FIELD(COdResult, n_warnings, 8120);
KORVANIS_ASSERT_FIELD(COdResult, termination, 8128);
KORVANIS_ASSERT_FIELD(COdResult, accepted_steps, 8132);
KORVANIS_ASSERT_FIELD(COdResult, final_solve_iterations, 8136);
KORVANIS_ASSERT_FIELD(COdResult, has_stall_delivery, 8140);
KORVANIS_ASSERT_FIELD(COdResult, stall_underlying_stop, 8144);
KORVANIS_ASSERT_FIELD(COdResult, gn_step_qnorm, 8152);
KORVANIS_ASSERT_FIELD(COdResult, mu_final, 8160);
KORVANIS_ASSERT_FIELD(COdResult, stall_gn_qnorm, 8168);
KORVANIS_ASSERT_FIELD(COdResult, stall_convergence_tol, 8176);
KORVANIS_ASSERT_FIELD(COdResult, stall_optical_reduced_chi2, 8184);

KORVANIS_ASSERT_SIZE(CDetermineEntry, 8224);
KORVANIS_ASSERT_FIELD(CDetermineEntry, delivered, 8);
KORVANIS_ASSERT_FIELD(CDetermineEntry, result, 16);
KORVANIS_ASSERT_FIELD(CDetermineEntry, error, 8208);
KORVANIS_ASSERT_FIELD(CDetermineEntry, status, 8216);

KORVANIS_ASSERT_SIZE(CDetermineResults, 32);
KORVANIS_ASSERT_FIELD(CDetermineResults, n_entries, 8);
KORVANIS_ASSERT_FIELD(CDetermineResults, warnings, 16);
KORVANIS_ASSERT_FIELD(CDetermineResults, n_warnings, 24);

KORVANIS_ASSERT_SIZE(CEvaluateResult, 160);
KORVANIS_ASSERT_FIELD(CEvaluateResult, n_residuals, 8);
KORVANIS_ASSERT_FIELD(CEvaluateResult, statistics, 16);
/* Releases every array and text the library allocated inside the record (the
 * orbit row's cross-covariance arrays included) and zeroes their pointers and
 * counts; the other fields keep their values. NULL is a no-op, so is a second call. */
KORVANIS_API void korvanis_od_result_free(COdResult* result);
/* Per entry the result's arrays, object_id and error, then the entries and the
 * warnings; every pointer and count ends zero. NULL is a no-op. */
KORVANIS_API void korvanis_determine_results_free(CDetermineResults* results);
/* The residual rows; the statistics are left as they are. NULL is a no-op. */
KORVANIS_API void korvanis_evaluate_result_free(CEvaluateResult* result);

/* Refines one orbit record (with its covariance as the prior) against the
 * observations and writes the fitted object into out. Status 0 means a fit was
 * delivered, not that it is good: a solve that stops without meeting a
 * convergence criterion (out->termination says why) is delivered too, with
 * out->converged 0. Read out->converged and out->acceptability.fit_acceptable
 * first; out->warnings says which observations were set aside unfitted.
 * 0; -1 "null pointer argument" or a refused record or configuration; -3
 * "refine failed: {}" (the orbit must be Cartesian and carry a covariance, and
 * a state inside a body of the force model is refused at once with
 * propagation's text) or a result that cannot be written; -5 an allocation
 * failure; -99. The handle form also returns the
 * handle statuses (-1 for a NULL handle, -20 to -25). out is written only on
 * success; release it with korvanis_od_result_free. */
KORVANIS_API int32_t korvanis_refine(const KorvanisContext* ctx, const COrbit* orbit, const COpticalObservation* obs,
                                     size_t n_obs, const COdConfig* config, COdResult* out);
KORVANIS_API int32_t korvanis_builtsystem_refine(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx,
                                                 const COrbit* orbit, const COpticalObservation* obs, size_t n_obs,
                                                 const COdConfig* config, COdResult* out);
/* The residual rows and statistics of an orbit record as it stands (any
 * representation, no fit). Statuses as refine, with "evaluate failed: {}". */
KORVANIS_API int32_t korvanis_evaluate(const KorvanisContext* ctx, const COrbit* orbit, const COpticalObservation* obs,
                                       size_t n_obs, const COdConfig* config, CEvaluateResult* out);
KORVANIS_API int32_t korvanis_builtsystem_evaluate(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx,
                                                   const COrbit* orbit, const COpticalObservation* obs, size_t n_obs,
                                                   const COdConfig* config, CEvaluateResult* out);
/* Determines every object of the optical (and radar) records: one entry per
 * designation (permID, else provID, else trkSub), in ascending byte order.
 * An initial orbit serves the object its object_id names, else the one its
 * orbit_id names; a record naming none takes the designation at its position
 * in order of first appearance, with a warning. 0 when an orbit was
 * delivered; -4 when none was (out holds the entries and must be freed); -1
 * for a NULL argument or a refused record or configuration; -3 when the batch
 * could not run; -5 an allocation failure (out untouched); the handle form
 * also -20 to -25; -99. Release out with korvanis_determine_results_free. */
KORVANIS_API int32_t korvanis_determine(const KorvanisContext* ctx, const COpticalObservation* observations,
                                        size_t num_observations, const CRadarObservation* radar, size_t num_radar,
                                        const COrbit* initial_orbits, size_t num_initial_orbits,
                                        const COdConfig* config, CDetermineResults* out);
KORVANIS_API int32_t korvanis_builtsystem_determine(const KorvanisBuiltSystem* system, const KorvanisContext* ctx,
                                                    const COpticalObservation* observations,
                                                    size_t num_observations, const CRadarObservation* radar,
                                                    size_t num_radar, const COrbit* initial_orbits,
                                                    size_t num_initial_orbits, const COdConfig* config,
                                                    CDetermineResults* out);
/* ---- end of orbit determination records ----------------------------------------- */

/* ---- Sessions ------------------------------------------------------------------
 *
 * A session keeps one object's observations (copied at creation, never
 * changed), a mask byte per observation and the history of its fits. One
 * thread at a time may use a session. Indices address the observations in
 * creation order.
 * The history keeps every successful refit whole for the life of the session
 * (its orbit and covariances, one residual row per active observation, its
 * summaries), so memory grows by about one COdResult per refit and nothing is
 * dropped: a host that refits many times frees the session, and opens a new
 * one, to release it.
 * Every session export holds the session for the length of its call. A call
 * that arrives while another holds it (from another thread: a refine runs for
 * seconds) is refused and the session is left as it is, with the last error
 * "session is in use by another call: a session serves one thread at a time":
 * the status exports give -1, the counts SIZE_MAX, korvanis_session_is_masked
 * 255, and korvanis_session_free frees nothing (free it again once the other
 * call has returned). */

typedef struct KorvanisSession KorvanisSession;

/* The latest fit against an earlier one (40 bytes): deltas are latest minus prior. */
typedef struct CSessionDiff {
  double reduced_chi2_delta;
  int64_t iterations_delta;
  int64_t n_observations_delta;
  double update_norm_current;
  double update_norm_prior;
} CSessionDiff;

/* A new session over n_obs observations, all active, with an empty history;
 * NULL on failure with the last error: "null pointer argument" (obs or config
 * NULL, or n_obs 0), a refused observation ("observation {index}: {field}
 * ...", or the text of the field's own check) or configuration (naming the
 * field), or "panic in korvanis_session_new". */
KORVANIS_API KorvanisSession* korvanis_session_new(const COpticalObservation* obs, size_t n_obs,
                                                   const COdConfig* config);
/* NULL is a no-op; a session in use is kept (see above). */
KORVANIS_API void korvanis_session_free(KorvanisSession* session);
/* Counts; 0 for NULL, SIZE_MAX while another call holds the session. */
KORVANIS_API size_t korvanis_session_n_observations(const KorvanisSession* session);
KORVANIS_API size_t korvanis_session_n_masked(const KorvanisSession* session);
KORVANIS_API size_t korvanis_session_n_active(const KorvanisSession* session);
/* 0; -1 "null session" or "mask index {i} out of bounds (session has {n}
 * observations)" (unmask likewise); -99. Masking twice is not an error. */
KORVANIS_API int32_t korvanis_session_mask(KorvanisSession* session, size_t index);
KORVANIS_API int32_t korvanis_session_unmask(KorvanisSession* session, size_t index);
KORVANIS_API int32_t korvanis_session_unmask_all(KorvanisSession* session);
/* 1 masked, 0 active, 255 for NULL, an index beyond the observations or a
 * session another call holds. */
KORVANIS_API uint8_t korvanis_session_is_masked(const KorvanisSession* session, size_t index);
/* Fits kept so far; 0 for NULL, SIZE_MAX while another call holds the session. */
KORVANIS_API size_t korvanis_session_history_len(const KorvanisSession* session);
/* The latest fit against fit prior_idx. 0; -1 "null pointer argument" or
 * "prior_idx {i} out of bounds (history has {n})"; -99. */
KORVANIS_API int32_t korvanis_session_diff(const KorvanisSession* session, size_t prior_idx, CSessionDiff* out);
/* Refits the object on the active observations, seeded by the latest fit's
 * Cartesian elements whatever output_representation delivers (the first
 * refit starts from initial orbit determination), keeps the fit in the
 * history and writes it into out (release with korvanis_od_result_free).
 * 0; -1 "null pointer argument"; -2 "session.refine failed: {}" (history and
 * mask unchanged); -3 or -5 when the kept fit cannot be written; -99. */
KORVANIS_API int32_t korvanis_session_refine(KorvanisSession* session, const KorvanisContext* ctx, COdResult* out);
/* Fit `index` of the history (0 the oldest) as a fresh record. 0; -1 "null
 * pointer argument" or "history index {i} out of bounds (history has {n})";
 * -3 or -5 when it cannot be written; -99. */
KORVANIS_API int32_t korvanis_session_get_history(const KorvanisSession* session, size_t index, COdResult* out);

KORVANIS_ASSERT_SIZE(CSessionDiff, 40);
KORVANIS_ASSERT_FIELD(CSessionDiff, iterations_delta, 8);
KORVANIS_ASSERT_FIELD(CSessionDiff, n_observations_delta, 16);
KORVANIS_ASSERT_FIELD(CSessionDiff, update_norm_current, 24);
KORVANIS_ASSERT_FIELD(CSessionDiff, update_norm_prior, 32);
/* ---- end of sessions ------------------------------------------------------------ */


/* ---- Impact probabilities and B-planes --------------------------------------------
 *
 * For each uncertainty method in turn, the orbits are propagated to one end
 * epoch (Standard tier, EclipticJ2000, events on) and the possible-impact
 * events (impact probabilities) or encounters (B-planes: each periapsis, and
 * the surface entry of each path that hits) of that run become rows, all
 * rows of the first method first, each in event (epoch) order. Rows and
 * their texts are the library's, released by the free functions. */

/* One possible impact of one orbit under one method (560 bytes). A value the
 * method did not produce is NaN (a count 0), with one exception: a
 * MONTE_CARLO record's ip_linear holds the sample fraction, as ip_mc does, not
 * a linear probability. The impact geometry is NaN unless the event carries
 * it. effective_radius_au/km is the body's radius (the Earth's WGS-84
 * equatorial radius, 6378.137 km); the probabilities are taken on the
 * B-plane inside the capture radius that gravitational focusing makes of it.
 * No probability exceeds 1. */
typedef struct CImpactRecord {
  uint8_t method_tag;                /* the caller's CUncertaintyMethod.tag */
  char* orbit_id;                    /* "orbit_{index}" of the caller's array */
  char* object_id;                   /* "" when the orbit has none */
  char* body;
  int32_t body_naif_id;
  double epoch_mjd_tdb;
  double miss_distance_au;
  double miss_distance_km;
  double effective_radius_au;
  double effective_radius_km;
  double sigma_distance_au;
  double sigma_distance_km;
  double ip_linear;
  double relative_velocity_au_day;
  double ip_second_order;
  double nonlinearity;
  double ip_agm;
  double ip_mc;
  uint64_t mc_n_samples;
  uint64_t mc_n_impacts;
  double impact_latitude_deg;
  double impact_longitude_deg;
  double impact_altitude_km;
  double mc_confidence_interval;
  double mean_distance_second_order_au;
  double sigma_distance_second_order_au;
  double skewness;
  double gradient[6];                /* of the miss distance over the six state components */
  double distance_hessian[36];       /* all NaN when absent */
  uint64_t agm_components;
} CImpactRecord;

/* One encounter of one orbit under one method (128 bytes); km, km/s: its
 * periapsis, or the surface entry of a path that hits (the two-body B-plane
 * is the same anywhere along the pass). The covariance is the orbit's state
 * covariance at that epoch carried through the Jacobian of B, so that the
 * ellipse is B's own and ip_linear its Gaussian's mass inside
 * effective_radius_km, the capture radius: body_radius_km (the body's mean
 * radius, the Earth's 6371.0 km) enlarged by gravitational focusing at
 * v_inf_km_s. The impact records take the Earth's equatorial radius, so their
 * ip_linear for the same encounter differs slightly. The covariance, ellipse
 * and ip_linear are NaN when the orbit has no covariance (ip_linear also for
 * a body without a radius). */
typedef struct CBPlaneRecord {
  uint8_t method_tag;                /* the caller's CUncertaintyMethod.tag */
  int32_t orbit_index;               /* index of the orbit in the caller's array */
  char* body;
  double epoch_mjd_tdb;
  double b_dot_t_km;
  double b_dot_r_km;
  double b_mag_km;
  double v_inf_km_s;
  double effective_radius_km;
  double body_radius_km;             /* 0 for a body without a tabulated radius */
  double cov_tt_km2;
  double cov_tr_km2;
  double cov_rr_km2;
  double semi_major_3sig_km;
  double semi_minor_3sig_km;
  double ellipse_angle_rad;
  double ip_linear;
} CBPlaneRecord;

/* Caller-allocated; `records` is NULL when there are no rows. */
typedef struct CImpactResult {
  CImpactRecord* records;
  size_t count;
} CImpactResult;

typedef struct CBPlaneResult {
  CBPlaneRecord* records;
  size_t count;
} CBPlaneResult;

KORVANIS_ASSERT_SIZE(CImpactRecord, 560);
KORVANIS_ASSERT_FIELD(CImpactRecord, orbit_id, 8);
KORVANIS_ASSERT_FIELD(CImpactRecord, object_id, 16);
KORVANIS_ASSERT_FIELD(CImpactRecord, body, 24);
KORVANIS_ASSERT_FIELD(CImpactRecord, body_naif_id, 32);
KORVANIS_ASSERT_FIELD(CImpactRecord, epoch_mjd_tdb, 40);
KORVANIS_ASSERT_FIELD(CImpactRecord, miss_distance_au, 48);
KORVANIS_ASSERT_FIELD(CImpactRecord, miss_distance_km, 56);
KORVANIS_ASSERT_FIELD(CImpactRecord, effective_radius_au, 64);
KORVANIS_ASSERT_FIELD(CImpactRecord, effective_radius_km, 72);
KORVANIS_ASSERT_FIELD(CImpactRecord, sigma_distance_au, 80);
KORVANIS_ASSERT_FIELD(CImpactRecord, sigma_distance_km, 88);
KORVANIS_ASSERT_FIELD(CImpactRecord, ip_linear, 96);
KORVANIS_ASSERT_FIELD(CImpactRecord, relative_velocity_au_day, 104);
KORVANIS_ASSERT_FIELD(CImpactRecord, ip_second_order, 112);
KORVANIS_ASSERT_FIELD(CImpactRecord, nonlinearity, 120);
KORVANIS_ASSERT_FIELD(CImpactRecord, ip_agm, 128);
KORVANIS_ASSERT_FIELD(CImpactRecord, ip_mc, 136);
KORVANIS_ASSERT_FIELD(CImpactRecord, mc_n_samples, 144);
KORVANIS_ASSERT_FIELD(CImpactRecord, mc_n_impacts, 152);
KORVANIS_ASSERT_FIELD(CImpactRecord, impact_latitude_deg, 160);
KORVANIS_ASSERT_FIELD(CImpactRecord, impact_longitude_deg, 168);
KORVANIS_ASSERT_FIELD(CImpactRecord, impact_altitude_km, 176);
KORVANIS_ASSERT_FIELD(CImpactRecord, mc_confidence_interval, 184);
KORVANIS_ASSERT_FIELD(CImpactRecord, mean_distance_second_order_au, 192);
KORVANIS_ASSERT_FIELD(CImpactRecord, sigma_distance_second_order_au, 200);
KORVANIS_ASSERT_FIELD(CImpactRecord, skewness, 208);
KORVANIS_ASSERT_FIELD(CImpactRecord, gradient, 216);
KORVANIS_ASSERT_FIELD(CImpactRecord, distance_hessian, 264);
KORVANIS_ASSERT_FIELD(CImpactRecord, agm_components, 552);

KORVANIS_ASSERT_SIZE(CBPlaneRecord, 128);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, orbit_index, 4);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, body, 8);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, epoch_mjd_tdb, 16);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, b_dot_t_km, 24);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, b_dot_r_km, 32);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, b_mag_km, 40);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, v_inf_km_s, 48);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, effective_radius_km, 56);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, body_radius_km, 64);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, cov_tt_km2, 72);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, cov_tr_km2, 80);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, cov_rr_km2, 88);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, semi_major_3sig_km, 96);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, semi_minor_3sig_km, 104);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, ellipse_angle_rad, 112);
KORVANIS_ASSERT_FIELD(CBPlaneRecord, ip_linear, 120);

KORVANIS_ASSERT_SIZE(CImpactResult, 16);
KORVANIS_ASSERT_FIELD(CImpactResult, count, 8);

KORVANIS_ASSERT_SIZE(CBPlaneResult, 16);
KORVANIS_ASSERT_FIELD(CBPlaneResult, count, 8);
/* ctx, orbits (n_orbits records), methods (n_methods >= 1), an optional body
 * filter (NAIF ids as in CEventOptions; count 0 or NULL: every body) and the
 * end epoch (MJD TDB, finite). 0 with `*out` filled; otherwise `*out` is
 * untouched and the status is -1 (a NULL argument, no methods, a refused
 * orbit, filter id, method or epoch), -2 (a failed run, an orbit starting
 * inside its own perturber, an encounter without its covariance), -5 (the row
 * array) or -99 ("panic in compute_impact_probabilities" /
 * "panic in compute_b_planes"). */
KORVANIS_API int32_t korvanis_compute_impact_probabilities(const KorvanisContext* ctx, const COrbit* orbits,
                                                           size_t n_orbits, const CUncertaintyMethod* methods,
                                                           size_t n_methods, const int32_t* body_filter_naif,
                                                           double end_mjd_tdb, size_t n_body_filter,
                                                           CImpactResult* out);
KORVANIS_API int32_t korvanis_compute_b_planes(const KorvanisContext* ctx, const COrbit* orbits, size_t n_orbits,
                                               const CUncertaintyMethod* methods, size_t n_methods,
                                               const int32_t* body_filter_naif, double end_mjd_tdb,
                                               size_t n_body_filter, CBPlaneResult* out);
/* Free the rows' texts and the array, then zero both fields; NULL is a no-op. */
KORVANIS_API void korvanis_compute_impact_probabilities_result_free(CImpactResult* result);
KORVANIS_API void korvanis_compute_b_planes_result_free(CBPlaneResult* result);

/* ---- end of impact probabilities and B-planes ----------------------------------- */

/* ---- Plan evaluation records -------------------------------------------------------
 *
 * What planned observations would do to an orbit's uncertainty. Angles in
 * degrees, their sigmas in arcsec. */

/* One planned measurement (120 bytes). kind 0 optical (obs_code and the two
 * sigmas), 1 radar (station presets 0 Goldstone, 1 Green Bank, 2 Arecibo; mode
 * 0 delay, 1 Doppler, 2 both; snr NaN: derived from the target fields). */
typedef struct CPlannedObservation {
  double epoch_mjd_tdb;
  uint8_t kind;
  const char* obs_code;
  double sigma_ra_arcsec;
  double sigma_dec_arcsec;
  uint8_t transmit;
  uint8_t receive;
  uint8_t mode;
  double bandwidth_hz;
  double freq_resolution_hz;
  double snr;
  double target_h_mag;
  double target_visual_albedo;
  double target_radar_albedo;
  double target_diameter_km;
  double target_spin_period_hours;
  double integration_s;
} CPlannedObservation;

typedef struct CPlanObservatory {
  const char* obs_code;
  double sigma_ra_arcsec;
  double sigma_dec_arcsec;
  double max_apparent_mag;
  double min_elongation_deg;
  double min_elevation_deg;
  uint8_t has_max_sun_altitude;
  double max_sun_altitude_deg;       /* -18 when has_max_sun_altitude is 0 */
} CPlanObservatory;

typedef struct CPlanConfig {
  uint32_t force_model;              /* 0 Approximate, 1 Basic, 2 Standard */
  double epsilon;
  const CPlanObservatory* observatories;
  size_t n_observatories;
  int32_t num_threads;               /* negative: unset */
} CPlanConfig;

/* One candidate's effect (184 bytes); the optical fields mean nothing in a
 * radar row, the radar ones are NaN (mode -1) in an optical row. */
typedef struct CPlanCandidate {
  double epoch_mjd_tdb;
  char* obs_code;
  uint8_t kind;
  uint8_t observable;
  double along_track_sigma_arcsec;
  double cross_track_sigma_arcsec;
  double ra_sigma_arcsec;
  double dec_sigma_arcsec;
  double position_angle_deg;
  double marginal_volume_reduction;
  double marginal_position_improvement;
  double post_along_track_sigma_arcsec;
  double post_cross_track_sigma_arcsec;
  double cumulative_position_sigma_km;
  double cumulative_velocity_sigma_m_s;
  double cumulative_semi_major_km;
  double cumulative_semi_minor_km;
  double cumulative_log_det;
  uint64_t active_width;
  double radar_snr;
  double radar_range_km;
  char** radar_provenance;
  size_t n_radar_provenance;
  int32_t radar_mode;
} CPlanCandidate;

typedef struct CPlanEphemerisRow {
  double epoch_mjd_tdb;
  double ra_deg;
  double dec_deg;
} CPlanEphemerisRow;

/* Caller-allocated (144 bytes); release with korvanis_plan_result_free.
 * bplanes: the B-plane of the orbit's closest approach to the Earth between
 * its epoch and the planned epochs, under the prior covariance (record 0) and
 * after each candidate in order (record k + 1), formed in EclipticJ2000 with
 * the Earth's GM; method_tag 0 (first order), orbit_index 0, and NaN
 * effective_radius_km and ip_linear. NULL with n_bplanes 0 when the orbit
 * does not approach the Earth in that span. */
typedef struct CPlanResult {
  char* orbit_id;
  double prior_position_sigma_km;
  double prior_velocity_sigma_m_s;
  double prior_semi_major_km;
  double prior_semi_minor_km;
  double prior_log_det;
  double posterior_position_sigma_km;
  double posterior_velocity_sigma_m_s;
  double posterior_semi_major_km;
  double posterior_semi_minor_km;
  double posterior_log_det;
  CPlanCandidate* candidates;
  size_t n_candidates;
  uint64_t active_width;
  CPlanEphemerisRow* ephemeris;
  size_t n_ephemeris;
  CBPlaneRecord* bplanes;
  size_t n_bplanes;
} CPlanResult;

KORVANIS_ASSERT_SIZE(CPlannedObservation, 120);
KORVANIS_ASSERT_FIELD(CPlannedObservation, kind, 8);
KORVANIS_ASSERT_FIELD(CPlannedObservation, obs_code, 16);
KORVANIS_ASSERT_FIELD(CPlannedObservation, sigma_ra_arcsec, 24);
KORVANIS_ASSERT_FIELD(CPlannedObservation, sigma_dec_arcsec, 32);
KORVANIS_ASSERT_FIELD(CPlannedObservation, transmit, 40);
KORVANIS_ASSERT_FIELD(CPlannedObservation, receive, 41);
KORVANIS_ASSERT_FIELD(CPlannedObservation, mode, 42);
KORVANIS_ASSERT_FIELD(CPlannedObservation, bandwidth_hz, 48);
KORVANIS_ASSERT_FIELD(CPlannedObservation, freq_resolution_hz, 56);
KORVANIS_ASSERT_FIELD(CPlannedObservation, snr, 64);
KORVANIS_ASSERT_FIELD(CPlannedObservation, target_h_mag, 72);
KORVANIS_ASSERT_FIELD(CPlannedObservation, target_visual_albedo, 80);
KORVANIS_ASSERT_FIELD(CPlannedObservation, target_radar_albedo, 88);
KORVANIS_ASSERT_FIELD(CPlannedObservation, target_diameter_km, 96);
KORVANIS_ASSERT_FIELD(CPlannedObservation, target_spin_period_hours, 104);
KORVANIS_ASSERT_FIELD(CPlannedObservation, integration_s, 112);

KORVANIS_ASSERT_SIZE(CPlanObservatory, 64);
KORVANIS_ASSERT_FIELD(CPlanObservatory, sigma_ra_arcsec, 8);
KORVANIS_ASSERT_FIELD(CPlanObservatory, sigma_dec_arcsec, 16);
KORVANIS_ASSERT_FIELD(CPlanObservatory, max_apparent_mag, 24);
KORVANIS_ASSERT_FIELD(CPlanObservatory, min_elongation_deg, 32);
KORVANIS_ASSERT_FIELD(CPlanObservatory, min_elevation_deg, 40);
KORVANIS_ASSERT_FIELD(CPlanObservatory, has_max_sun_altitude, 48);
KORVANIS_ASSERT_FIELD(CPlanObservatory, max_sun_altitude_deg, 56);

KORVANIS_ASSERT_SIZE(CPlanConfig, 40);
KORVANIS_ASSERT_FIELD(CPlanConfig, epsilon, 8);
KORVANIS_ASSERT_FIELD(CPlanConfig, observatories, 16);
KORVANIS_ASSERT_FIELD(CPlanConfig, n_observatories, 24);
KORVANIS_ASSERT_FIELD(CPlanConfig, num_threads, 32);

KORVANIS_ASSERT_SIZE(CPlanCandidate, 184);
KORVANIS_ASSERT_FIELD(CPlanCandidate, obs_code, 8);
KORVANIS_ASSERT_FIELD(CPlanCandidate, kind, 16);
KORVANIS_ASSERT_FIELD(CPlanCandidate, observable, 17);
KORVANIS_ASSERT_FIELD(CPlanCandidate, along_track_sigma_arcsec, 24);
KORVANIS_ASSERT_FIELD(CPlanCandidate, cross_track_sigma_arcsec, 32);
KORVANIS_ASSERT_FIELD(CPlanCandidate, ra_sigma_arcsec, 40);
KORVANIS_ASSERT_FIELD(CPlanCandidate, dec_sigma_arcsec, 48);
KORVANIS_ASSERT_FIELD(CPlanCandidate, position_angle_deg, 56);
KORVANIS_ASSERT_FIELD(CPlanCandidate, marginal_volume_reduction, 64);
KORVANIS_ASSERT_FIELD(CPlanCandidate, marginal_position_improvement, 72);
KORVANIS_ASSERT_FIELD(CPlanCandidate, post_along_track_sigma_arcsec, 80);
KORVANIS_ASSERT_FIELD(CPlanCandidate, post_cross_track_sigma_arcsec, 88);
KORVANIS_ASSERT_FIELD(CPlanCandidate, cumulative_position_sigma_km, 96);
KORVANIS_ASSERT_FIELD(CPlanCandidate, cumulative_velocity_sigma_m_s, 104);
KORVANIS_ASSERT_FIELD(CPlanCandidate, cumulative_semi_major_km, 112);
KORVANIS_ASSERT_FIELD(CPlanCandidate, cumulative_semi_minor_km, 120);
KORVANIS_ASSERT_FIELD(CPlanCandidate, cumulative_log_det, 128);
KORVANIS_ASSERT_FIELD(CPlanCandidate, active_width, 136);
KORVANIS_ASSERT_FIELD(CPlanCandidate, radar_snr, 144);
KORVANIS_ASSERT_FIELD(CPlanCandidate, radar_range_km, 152);
KORVANIS_ASSERT_FIELD(CPlanCandidate, radar_provenance, 160);
KORVANIS_ASSERT_FIELD(CPlanCandidate, n_radar_provenance, 168);
KORVANIS_ASSERT_FIELD(CPlanCandidate, radar_mode, 176);

KORVANIS_ASSERT_SIZE(CPlanEphemerisRow, 24);
KORVANIS_ASSERT_FIELD(CPlanEphemerisRow, ra_deg, 8);
KORVANIS_ASSERT_FIELD(CPlanEphemerisRow, dec_deg, 16);

KORVANIS_ASSERT_SIZE(CPlanResult, 144);
KORVANIS_ASSERT_FIELD(CPlanResult, prior_position_sigma_km, 8);
KORVANIS_ASSERT_FIELD(CPlanResult, prior_velocity_sigma_m_s, 16);
KORVANIS_ASSERT_FIELD(CPlanResult, prior_semi_major_km, 24);
KORVANIS_ASSERT_FIELD(CPlanResult, prior_semi_minor_km, 32);
KORVANIS_ASSERT_FIELD(CPlanResult, prior_log_det, 40);
KORVANIS_ASSERT_FIELD(CPlanResult, posterior_position_sigma_km, 48);
KORVANIS_ASSERT_FIELD(CPlanResult, posterior_velocity_sigma_m_s, 56);
KORVANIS_ASSERT_FIELD(CPlanResult, posterior_semi_major_km, 64);
KORVANIS_ASSERT_FIELD(CPlanResult, posterior_semi_minor_km, 72);
KORVANIS_ASSERT_FIELD(CPlanResult, posterior_log_det, 80);
KORVANIS_ASSERT_FIELD(CPlanResult, candidates, 88);
KORVANIS_ASSERT_FIELD(CPlanResult, n_candidates, 96);
KORVANIS_ASSERT_FIELD(CPlanResult, active_width, 104);
KORVANIS_ASSERT_FIELD(CPlanResult, ephemeris, 112);
KORVANIS_ASSERT_FIELD(CPlanResult, n_ephemeris, 120);
KORVANIS_ASSERT_FIELD(CPlanResult, bplanes, 128);
KORVANIS_ASSERT_FIELD(CPlanResult, n_bplanes, 136);
/* Frees orbit_id, each candidate's texts, the candidates, the ephemeris rows,
 * each B-plane's body and the B-planes, and zeroes those fields; the
 * summaries stay. NULL is a no-op. */
KORVANIS_API void korvanis_plan_result_free(CPlanResult* result);
/* How `planned` (n_planned records, in any order; the pointer may not be NULL
 * even for 0) would shrink the covariance of `orbit` (which must carry one).
 * orbit_id NULL names it "orbit_0". Optical records need obs_code and positive
 * sigmas whose weight 1/sigma^2 is finite (above about 1e-149 arcsec), and are
 * filtered at magnitude 26 and elongation 60 deg; radar records
 * name station presets, and carry snr, or the target fields when snr is NaN.
 * Candidates come back in epoch order. 0 with `*out` filled (release with
 * korvanis_plan_result_free), else `*out` is untouched:
 * -1 a NULL argument, a refused record, text or setting (named by field);
 * -3 "planning failed: " and the planner's reason (among them information
 * that overflows, as a radar snr near 1e300 makes it); -5 an allocation;
 * -99 "panic in korvanis_evaluate_plan". */
KORVANIS_API int32_t korvanis_evaluate_plan(const KorvanisContext* ctx, const COrbit* orbit, const char* orbit_id,
                                            const CPlannedObservation* planned, size_t n_planned,
                                            const CPlanConfig* config, CPlanResult* out);
/* ---- end of plan evaluation records --------------------------------------------- */

/* ---- Ephemeris records ---------------------------------------------------------------
 *
 * Predicted sky positions of orbits seen by observers (CObserverState). Angles
 * degrees, distances AU, rates per day; a value not produced is NaN. */

/* An ephemeris request (320 bytes): propagation options (their events and
 * diagnostics blocks left zeroed) and the light-time iteration. */
typedef struct CEphemerisConfig {
  CPropagationOptions propagation;
  uint64_t max_light_time_iterations; /* 0: 3 */
  double light_time_tolerance_days;  /* not > 0: 1e-10 */
  /* non-zero: also the geometry and magnitude values phase_angle_deg to
   * sky_rate_deg_day of each entry (mag and mag_sigma need the orbit's
   * photometry; zenith, azimuth and hour angle a site on Earth); 0 leaves
   * them NaN */
  uint8_t compute_diagnostics;
} CEphemerisConfig;

/* One orbit seen by one observer (800 bytes). covariance: 6x6 of (rho, ra,
 * dec, vrho, vra, vdec), all NaN without has_covariance. With MONTE_CARLO the
 * aberrated covariance is the sample covariance of the samples' states at the
 * entry's epoch (rotated to ICRF) and the covariance its map to the sky by
 * the partials of (rho, ra, dec, ...) at the entry's topocentric state. */
typedef struct CEphemerisEntry {
  char* orbit_id;
  double epoch_mjd_tdb;
  double ra_deg;
  double dec_deg;
  double rho_au;
  double vrho_au_day;
  double vra_deg_day;
  double vdec_deg_day;
  double light_time_days;
  double phase_angle_deg;
  double elongation_deg;
  double heliocentric_distance_au;
  double mag;
  double mag_sigma;
  double zenith_angle_deg;
  double azimuth_deg;
  double hour_angle_deg;
  double lunar_elongation_deg;
  double position_angle_deg;
  double sky_rate_deg_day;
  char obs_code[4];                  /* all zero when the observer has no code */
  uint8_t has_covariance;
  double covariance[36];
  double aberrated_state[6];         /* barycentric ICRF, AU, AU/day */
  uint8_t has_aberrated_covariance;
  double aberrated_covariance[36];
} CEphemerisEntry;

/* One epoch of one sensitivity chain (80 bytes). jacobian: 6 x width,
 * row-major (36 for a plain transition matrix); hessian: 6x9x9 (486) or 6x6x6
 * (216), k fastest. */
typedef struct CSensitivityRow {
  char* orbit_id;
  char* object_id;                   /* NULL when the orbit has none */
  char obs_code[4];
  double epoch_mjd_tdb;
  uint8_t width;
  double* jacobian;
  size_t n_jacobian;
  double* hessian;
  size_t n_hessian;
  int32_t frame;
  int32_t origin_naif_id;
} CSensitivityRow;

/* Caller-allocated (48 bytes); release with korvanis_ephemeris_result_free. */
typedef struct CEphemerisResult {
  CEphemerisEntry* entries;
  size_t n_entries;
  CSensitivityRow* sensitivity_rows;
  size_t n_sensitivity_rows;
  char** warnings;
  size_t n_warnings;
} CEphemerisResult;

KORVANIS_ASSERT_SIZE(CEphemerisConfig, 320);
KORVANIS_ASSERT_FIELD(CEphemerisConfig, max_light_time_iterations, 296);
KORVANIS_ASSERT_FIELD(CEphemerisConfig, light_time_tolerance_days, 304);
KORVANIS_ASSERT_FIELD(CEphemerisConfig, compute_diagnostics, 312);

KORVANIS_ASSERT_SIZE(CEphemerisEntry, 800);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, epoch_mjd_tdb, 8);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, ra_deg, 16);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, dec_deg, 24);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, rho_au, 32);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, vrho_au_day, 40);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, vra_deg_day, 48);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, vdec_deg_day, 56);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, light_time_days, 64);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, phase_angle_deg, 72);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, elongation_deg, 80);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, heliocentric_distance_au, 88);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, mag, 96);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, mag_sigma, 104);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, zenith_angle_deg, 112);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, azimuth_deg, 120);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, hour_angle_deg, 128);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, lunar_elongation_deg, 136);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, position_angle_deg, 144);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, sky_rate_deg_day, 152);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, obs_code, 160);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, has_covariance, 164);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, covariance, 168);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, aberrated_state, 456);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, has_aberrated_covariance, 504);
KORVANIS_ASSERT_FIELD(CEphemerisEntry, aberrated_covariance, 512);

KORVANIS_ASSERT_SIZE(CSensitivityRow, 80);
KORVANIS_ASSERT_FIELD(CSensitivityRow, object_id, 8);
KORVANIS_ASSERT_FIELD(CSensitivityRow, obs_code, 16);
KORVANIS_ASSERT_FIELD(CSensitivityRow, epoch_mjd_tdb, 24);
KORVANIS_ASSERT_FIELD(CSensitivityRow, width, 32);
KORVANIS_ASSERT_FIELD(CSensitivityRow, jacobian, 40);
KORVANIS_ASSERT_FIELD(CSensitivityRow, n_jacobian, 48);
KORVANIS_ASSERT_FIELD(CSensitivityRow, hessian, 56);
KORVANIS_ASSERT_FIELD(CSensitivityRow, n_hessian, 64);
KORVANIS_ASSERT_FIELD(CSensitivityRow, frame, 72);
KORVANIS_ASSERT_FIELD(CSensitivityRow, origin_naif_id, 76);

KORVANIS_ASSERT_SIZE(CEphemerisResult, 48);
KORVANIS_ASSERT_FIELD(CEphemerisResult, n_entries, 8);
KORVANIS_ASSERT_FIELD(CEphemerisResult, sensitivity_rows, 16);
KORVANIS_ASSERT_FIELD(CEphemerisResult, n_sensitivity_rows, 24);
KORVANIS_ASSERT_FIELD(CEphemerisResult, warnings, 32);
KORVANIS_ASSERT_FIELD(CEphemerisResult, n_warnings, 40);
/* Frees every row text, sensitivity array and warning, then zeroes the whole
 * record. NULL and a zeroed record are no-ops. */
KORVANIS_API void korvanis_ephemeris_result_free(CEphemerisResult* result);

/* Every orbit seen by every observer: one entry per (orbit, observer), grouped
 * by orbit in input order, each group in observer order, at the observer's
 * epoch. Entries and sensitivity rows carry the record's orbit_id (invalid
 * UTF-8 replaced), or "orbit_{index}" when it is NULL or empty; two records
 * may not share an id. Observers must be barycentric
 * ICRF states (frame 0, origin 0, as korvanis_get_observers gives them) with a
 * code of at most three characters (zero bytes read as blanks) and finite
 * values. The config's events and diagnostics blocks must stay zeroed;
 * max_light_time_iterations is at most 1000. Counts of 0 are accepted (no
 * rows); every pointer is read whatever the counts. 0 with `*out` filled
 * (release with korvanis_ephemeris_result_free); otherwise `*out` is untouched
 * and the status is:
 * -1 for a NULL argument, a refused orbit record ("orbit {index}: ..."),
 *    observer record ("observer {index}: ...") or config, or a sensitivity
 *    chain whose code is longer than 3 bytes;
 * -4 when the force model cannot be built or the generation fails
 *    ("Propagation error: " and the generation's text);
 * -5 when the result cannot be allocated; -99 for an internal fault. */
KORVANIS_API int32_t korvanis_generate_ephemeris(const KorvanisContext* ctx, const COrbit* orbits, size_t n_orbits,
                                                 const CObserverState* observers, size_t n_observers,
                                                 const CEphemerisConfig* config, CEphemerisResult* out);
/* The same on a BuiltSystem handle of this context. Statuses: -1 for a NULL
 * argument; -20 for a handle of other ephemeris data; -2 for a refused record
 * or config (the texts above); -21, -22, -23 when the config's frame, force
 * model or divisor differs from the handle's ("BuiltSystem key mismatch: ");
 * -24 for a stale handle ("BuiltSystem is stale: "); -3 for another failure
 * ("BuiltSystem propagation failed: " for a propagation, "BuiltSystem
 * ephemeris generation failed: " otherwise); -1, -5 and -99 as above. */
KORVANIS_API int32_t korvanis_builtsystem_generate_ephemeris(const KorvanisBuiltSystem* handle,
                                                             const KorvanisContext* ctx, const COrbit* orbits,
                                                             size_t n_orbits, const CObserverState* observers,
                                                             size_t n_observers, const CEphemerisConfig* config,
                                                             CEphemerisResult* out);
/* ---- end of ephemeris records --------------------------------------------------- */

/* ---- Result table records ----------------------------------------------------------
 *
 * Rows the result-table writers read and never change; a NULL text counts as
 * empty, a flag byte is set when non-zero. */

/* One fitted object (184 bytes). */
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
KORVANIS_ASSERT_FIELD(CFitSummary, status, 8);
KORVANIS_ASSERT_FIELD(CFitSummary, converged, 16);
KORVANIS_ASSERT_FIELD(CFitSummary, iterations, 20);
KORVANIS_ASSERT_FIELD(CFitSummary, n_obs, 24);
KORVANIS_ASSERT_FIELD(CFitSummary, n_selected, 32);
KORVANIS_ASSERT_FIELD(CFitSummary, rms_ra_arcsec, 40);
KORVANIS_ASSERT_FIELD(CFitSummary, rms_dec_arcsec, 48);
KORVANIS_ASSERT_FIELD(CFitSummary, reduced_chi2, 56);
KORVANIS_ASSERT_FIELD(CFitSummary, fit_acceptable, 64);
KORVANIS_ASSERT_FIELD(CFitSummary, extrapolation_acceptable, 65);
KORVANIS_ASSERT_FIELD(CFitSummary, selection_fraction_ok, 66);
KORVANIS_ASSERT_FIELD(CFitSummary, selection_fraction, 72);
KORVANIS_ASSERT_FIELD(CFitSummary, selection_fraction_threshold, 80);
KORVANIS_ASSERT_FIELD(CFitSummary, selected_arc_coverage_ok, 88);
KORVANIS_ASSERT_FIELD(CFitSummary, selected_arc_days, 96);
KORVANIS_ASSERT_FIELD(CFitSummary, selected_arc_fraction, 104);
KORVANIS_ASSERT_FIELD(CFitSummary, selected_arc_fraction_threshold, 112);
KORVANIS_ASSERT_FIELD(CFitSummary, trailing_gap_ok, 120);
KORVANIS_ASSERT_FIELD(CFitSummary, trailing_gap_days, 128);
KORVANIS_ASSERT_FIELD(CFitSummary, trailing_gap_threshold_days, 136);
KORVANIS_ASSERT_FIELD(CFitSummary, fractional_sigma_a_ok, 144);
KORVANIS_ASSERT_FIELD(CFitSummary, fractional_sigma_a, 152);
KORVANIS_ASSERT_FIELD(CFitSummary, fractional_sigma_a_threshold, 160);
KORVANIS_ASSERT_FIELD(CFitSummary, solve_for_width, 168);
KORVANIS_ASSERT_FIELD(CFitSummary, error, 176);
/* ---- end of result table records ------------------------------------------------ */

/* ---- result tables ------------------------------------------------------------
 * Ephemeris entries, events, fit summaries and residuals written as CSV, JSON
 * or Parquet files with the same columns in each format. Every writer takes
 * (path, records, n): a NUL-terminated UTF-8 path and n records (n = 0 is a
 * table without rows; NULL records with n > 0 are refused, as every array). It
 * builds the whole file first, writes it to a temporary beside `path` and
 * renames it over, so a failure leaves an existing file as it was; a symbolic
 * link is written through (the file it names is replaced, the link kept), and
 * a directory, FIFO, device or socket is refused ("create: is a FIFO, not a
 * regular file", ...). A CSV file always starts with its header line, also
 * without rows. Statuses: 0; -1 "null path argument", "invalid UTF-8 in path:
 * ..." or a refused array; -2 when the file cannot be written ("csv create: ",
 * "csv write: ", "create: ", "json write: ", "parquet write: ", ...) or a value
 * has no form in the format (a count past INT64_MAX); -99 "panic in I/O".
 * JSON writes NaN (an absent value) and either infinity as null. */

KORVANIS_API int32_t korvanis_ephemeris_write_csv(const char* path, const CEphemerisEntry* records, size_t n);
KORVANIS_API int32_t korvanis_ephemeris_write_json(const char* path, const CEphemerisEntry* records, size_t n);
KORVANIS_API int32_t korvanis_ephemeris_write_parquet(const char* path, const CEphemerisEntry* records,
                                                      size_t n);
KORVANIS_API int32_t korvanis_events_write_csv(const char* path, const CEventRecord* records, size_t n);
KORVANIS_API int32_t korvanis_events_write_json(const char* path, const CEventRecord* records, size_t n);
KORVANIS_API int32_t korvanis_events_write_parquet(const char* path, const CEventRecord* records, size_t n);
KORVANIS_API int32_t korvanis_fit_summary_write_csv(const char* path, const CFitSummary* records, size_t n);
KORVANIS_API int32_t korvanis_fit_summary_write_json(const char* path, const CFitSummary* records, size_t n);
KORVANIS_API int32_t korvanis_fit_summary_write_parquet(const char* path, const CFitSummary* records, size_t n);
/* Residual CSV writes numbers positionally ("2", "0.0000001"); residual JSON
 * orders each object's members by name. */
KORVANIS_API int32_t korvanis_residuals_write_csv(const char* path, const CResidual* records, size_t n);
KORVANIS_API int32_t korvanis_residuals_write_json(const char* path, const CResidual* records, size_t n);
KORVANIS_API int32_t korvanis_residuals_write_parquet(const char* path, const CResidual* records, size_t n);
/* ---- end of result tables ----------------------------------------------------- */

/* ---- web-service queries ---------------------------------------------------------
 * Observer ephemerides and state vectors from JPL Horizons, optical astrometry
 * from the MPC observation service, radar astrometry from JPL's small-body
 * radar service and orbit solutions from JPL's small-body database. Each call
 * blocks on the network: every request is bounded by a connect and a total
 * time-out and a cap on the answer's size. Names are UTF-8 texts without quotes
 * or control characters. cache_dir (NULL: no cache) keeps each accepted answer
 * under a key naming the service and every request parameter; failed answers
 * are not kept. It is made when missing; an empty cache_dir, or one that is
 * not a directory and cannot be made one, is refused before any request.
 * The services are asked at fixed addresses: https://ssd.jpl.nasa.gov
 * (Horizons, /api/horizons.api), https://ssd-api.jpl.nasa.gov (small-body
 * database, /sbdb.api; radar, /sb_radar.api) and
 * https://data.minorplanetcenter.net (observations, /api/get-obs), with the
 * system's certificate roots. A request gives up after 10 s without a
 * connection and after 60 s for the whole exchange (30 s for one Horizons
 * state vector); an answer over 256 MiB is refused while it arrives. A C host
 * cannot change these.
 * Statuses: 0; -1 a NULL argument, an empty list, a NULL or invalid entry
 * ("null object_id at index {}", "invalid UTF-8 in ...", "invalid
 * object_id[{}]: holds a quote", ...) or such a cache_dir ("cache_dir is
 * empty: ...", "cache_dir {} exists and is not a directory", "cache_dir {}
 * cannot be created: {}"); -2 a failed exchange or answer
 * ("Horizons query failed: ", "Horizons vectors query failed: ",
 * "MPC query failed: ", "JPL sb_radar query failed: ", "SBDB query failed: "
 * and the reason); -3 an orbit the batch cannot hold; -5 an allocation; -99
 * "panic in " and the export. Outputs are written only on success; the two
 * array outputs hold NULL and 0 once the list checks passed. */

/* times_mjd: n_times finite MJD on the TT scale (may be 0 of them, never NULL;
 * a non-finite one: -1 "times_mjd[{}] is not finite: {}"). Entries
 * carry epochs in TDB; release with korvanis_ephemeris_result_free. */
KORVANIS_API int32_t korvanis_query_horizons(const char* const* names, size_t n_names, const char* obs_code,
                                             const double* times_mjd, size_t n_times, const char* cache_dir,
                                             CEphemerisResult* out);
/* Barycentric state (ICRF axes) of the Horizons target `command` at an MJD
 * TDB: AU into out_position[3], AU/day into out_velocity[3]. */
KORVANIS_API int32_t korvanis_query_horizons_vectors(const char* command, const char* cache_dir,
                                                     double* out_position, double* out_velocity,
                                                     double epoch_mjd_tdb);
/* Release with korvanis_observations_free(array, count). A row that no
 * record can hold (a station code longer than 3 bytes, a text holding a NUL)
 * or with a number outside its range (ra, dec, a non-positive rms) fails the
 * call: -2 "MPC query failed: observation {i}: ..." or "...: row {i}: ...". */
KORVANIS_API int32_t korvanis_query_observations(const char* const* designations, size_t n, const char* cache_dir,
                                                 COpticalObservation** out_observations, size_t* out_count);
/* Release with korvanis_radar_observations_free(array, count). */
KORVANIS_API int32_t korvanis_query_radar(const char* const* designations, size_t n, const char* cache_dir,
                                          CRadarObservation** out_observations, size_t* out_count);
/* Cometary orbits (ecliptic J2000, about the Sun, degrees) with their
 * covariance and parameter blocks; release with korvanis_orbits_batch_free. A
 * covariance given at another epoch than the solution's comes with the state
 * at its own epoch, or, when the answer gives no elements at that epoch, is
 * left off (the record's covariance flag is clear). */
KORVANIS_API int32_t korvanis_query_sbdb(const char* const* names, size_t n, const char* cache_dir,
                                         COrbitsBatch* out);
/* As korvanis_query_sbdb, and says what the answers left out or moved: on
 * success *out_warnings is NULL when nothing was, else one warning a line
 * ("{orbit id}: the covariance is given at JD {}, not at the orbit's JD {};
 * the state is the covariance's", "...; left off"), released with
 * korvanis_string_free. -1 when out_warnings is NULL; -5 "allocation failed
 * for query warnings". On failure *out_warnings is untouched. */
KORVANIS_API int32_t korvanis_query_sbdb_with_warnings(const char* const* names, size_t n, const char* cache_dir,
                                                       COrbitsBatch* out, char** out_warnings);
/* ---- end of web-service queries -------------------------------------------------- */

/* ---- Orbit files ----------------------------------------------------------------
 * Orbits between files and batches. Readers fill a library-owned `out`
 * (released with korvanis_orbits_batch_free; zeroed before anything is read,
 * so a failed read leaves an empty batch); writers read the caller's batch and
 * write the file whole to a temporary beside it, renamed over the target, so a
 * failure leaves an existing file as it was (through a symbolic link, the file
 * it names; a directory, FIFO, device or socket is refused).
 * The wide CSV and the Parquet file hold the engine's values: angles in
 * radians, each epoch in its own scale ("TDB" or "UTC"); the batch holds
 * degrees and TDB. The Parquet file has the CSV's columns (photometry before
 * radiation pressure) plus the 19 wide cross-covariance columns; its cov_dim
 * is 6 or 9, plus 10 when they are filled. In a batch given to a writer,
 * photometry is present exactly when phot_system is 0-2 (an H of 0 is a value
 * there). Statuses: 0; -1 for a NULL argument ("null pointer argument"), a
 * path that is not UTF-8 or a batch whose arrays cannot be read (NULL orbits
 * or orbit_ids, or a NULL id, beside a count: "orbit_ids[1]: null pointer");
 * -2 for every other failure, with "csv read failed: ",
 * "csv write failed: ", "parquet read failed: " or "parquet write failed: "
 * and the error's structural text, or the batch conversion's own text; -99
 * "panic in I/O". Readers and writers of every format refuse a state that
 * names no orbit, with its index or line and id ("orbit 1 (\"b\"): invalid
 * Keplerian state: e = -0.5 is negative"): a non-finite number, an element
 * outside its set, an inclination outside 0 to 180 degrees, a latitude outside
 * -90 to 90 degrees, or a UTC epoch before 1960 or without a finite TDB value;
 * so every file written reads back.
 * The orbit JSON document is copied straight from and into the records
 * (degrees, MJD TDB, origins as NAIF ids): a pretty-printed array of objects
 * with the keys orbit_id, object_id, epoch_mjd_tdb, elements (6 numbers),
 * representation ("cartesian", "keplerian", "cometary", "spherical"), frame
 * ("icrf", "ecliptic_j2000"), origin, covariance (6 rows of 6, or null), a1,
 * a2, a3, ng_alpha, ng_r0, ng_m, ng_n, ng_k, in that order. Reading takes the
 * names in any case (and "ecliptic", "eclipticj2000"), skips unknown keys and
 * refuses anything else with "json parse: " and the line and column, or
 * "unknown representation: " / "unknown frame: "; absent optional keys read as
 * null and 0.0, and every other block of the record is absent. Writing holds
 * only what reading gives back: a record with a DT, DT variance,
 * non-gravitational covariance, photometry, radiation pressure, thrust, a
 * cross-covariance, a non-finite number or the ITRF93 or Galactic frame is
 * refused ("orbit 2: the JSON orbit format cannot represent ...") before any
 * file is touched. Open and file failures: "open: ", "create: ", "json write: "
 * and the system's text. */
KORVANIS_API int32_t korvanis_orbits_read_csv(const char* path, COrbitsBatch* out);
KORVANIS_API int32_t korvanis_orbits_write_csv(const char* path, const COrbitsBatch* batch);
KORVANIS_API int32_t korvanis_orbits_read_json(const char* path, COrbitsBatch* out);
KORVANIS_API int32_t korvanis_orbits_write_json(const char* path, const COrbitsBatch* batch);
KORVANIS_API int32_t korvanis_orbits_read_parquet(const char* path, COrbitsBatch* out);
KORVANIS_API int32_t korvanis_orbits_write_parquet(const char* path, const COrbitsBatch* batch);
/* ---- end of orbit files ---------------------------------------------------------- */

#undef KORVANIS_ASSERT_FIELD
#undef KORVANIS_ASSERT_SIZE

#ifdef __cplusplus
}
#endif

#endif /* KORVANIS_H */
