/* Checks for the C tests of the public interface: a failed check is counted
 * and reported with its place, and the test's main returns the count. */
#ifndef KORVANIS_TESTS_CAPI_CHECK_H
#define KORVANIS_TESTS_CAPI_CHECK_H

#include <stdio.h>
#include <string.h>

#include "korvanis.h"

static int failures = 0;

#define CHECK(cond, ...)                                         \
  do {                                                           \
    if (!(cond)) {                                               \
      ++failures;                                                \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                              \
      fputc('\n', stderr);                                       \
    }                                                            \
  } while (0)

static inline int same_text(const char* got, const char* want) {
  return got != NULL && strcmp(got, want) == 0;
}

static inline int starts_with(const char* got, const char* prefix) {
  return got != NULL && strncmp(got, prefix, strlen(prefix)) == 0;
}

#define KORVANIS_TEXT_OR_NULL(s) ((s) != NULL ? (s) : "(null)")
#define CHECK_LAST_ERROR(want)                                                          \
  CHECK(same_text(korvanis_last_error(), want), "last error \"%s\", want \"%s\"", \
        KORVANIS_TEXT_OR_NULL(korvanis_last_error()), want)
#define CHECK_LAST_ERROR_PREFIX(want)                                                       \
  CHECK(starts_with(korvanis_last_error(), want), "last error \"%s\", want \"%s...\"", \
        KORVANIS_TEXT_OR_NULL(korvanis_last_error()), want)

#endif
