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
 * download found missing; released by korvanis_missing_data_files_free. */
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
 * digits); -1 for a bad buffer, scale or MJD, -2 when `out_len` is too small. */
KORVANIS_API int32_t korvanis_mjd_to_iso(double mjd, int32_t scale, char* out, size_t out_len);

/* ---- Gaussian split and 6x6 helpers --------------------------------------
 * Matrices are 36 doubles row by row, vectors 6 doubles. */

/* The dominant eigenpair of a symmetric matrix (symmetry is not checked).
 * -1 without a message when a pointer is NULL. */
KORVANIS_API int32_t korvanis_eigenvector_max_6x6(const double* matrix, double* eigenvalue_out,
                                                  double* eigenvector_out);
/* Splits N(mean, covariance) into `n` equally weighted components spread along
 * its direction of largest variance, keeping the total covariance. Outputs:
 * `n` weights, n*6 means, n*36 covariances. -1 on failure with the outputs
 * untouched (without a message for n = 0 or a NULL pointer). */
KORVANIS_API int32_t korvanis_split_gaussian(const double* mean, const double* covariance, size_t n,
                                             double* weights_out, double* means_out,
                                             double* covariances_out);

/* ---- Engine contexts and data download -----------------------------------
 * Paths are NUL-terminated UTF-8. A NULL data directory means the default one:
 * $KORVANIS_DATA_DIR, else the platform's per-user data directory. Context
 * construction, korvanis_context_with_spk and korvanis_download_data are
 * serialised by one process-wide lock. */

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
/* Adds one SPK file. 0; -1 for a NULL or non-UTF-8 argument; -2 when the file
 * cannot be loaded or the context's kernels are already shared (load every SPK
 * before building anything from the context). A failure leaves the context
 * usable with its previous kernels. */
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

#ifdef __cplusplus
}
#endif

#endif /* KORVANIS_H */
