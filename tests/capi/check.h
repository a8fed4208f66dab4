/* Checks for the C tests of the public interface: a failed check is counted
 * and reported with its place, and the test's main returns the count. */
#ifndef KORVANIS_TESTS_CAPI_CHECK_H
#define KORVANIS_TESTS_CAPI_CHECK_H

#include <stdio.h>
#include <string.h>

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

#endif
