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

#ifdef __cplusplus
}
#endif

#endif /* KORVANIS_H */
