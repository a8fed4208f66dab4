// The engine's 6×6 Gaussian tools for hosts: dominant eigenpair and mixture split.
#include <algorithm>
#include <cmath>
#include <string>

#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "korvanis.h"
#include "math/gaussian_split.h"
#include "math/linalg.h"
#include "text/format.h"

// Copies plain C arrays into the engine's own vectors and matrices, runs the eigenpair or the
// split on the copies, and writes to the caller's arrays only once the result has passed its
// check, so a refusal leaves them as they were. Both exports run inside the fault guard, which
// turns an escaping exception into a status. A null pointer is refused by status alone, without
// storing a text.
extern "C" int32_t korvanis_eigenvector_max_6x6(const double* matrix, double* eigenvalue_out,
                                                double* eigenvector_out) {
  using namespace korvanis;
  return capi::guard("korvanis_eigenvector_max_6x6", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    if (matrix == nullptr || eigenvalue_out == nullptr || eigenvector_out == nullptr) return KORVANIS_INVALID_ARGUMENT;
    math::Matrix<6> m;
    std::copy_n(matrix, 36, m.begin());
    double largest = 0.0;
    // Entries are counted row by row, so k = 8 is reported as [1][2]. One NaN or infinity refuses
    // the whole matrix before the solver runs.
    for (std::size_t k = 0; k < 36; ++k) {
      if (!std::isfinite(m[k])) {
        capi::set_last_error(text::fill("matrix entry [{}][{}] is {}; the eigenpair needs finite entries",
                                        text::integer(k / 6), text::integer(k % 6), text::debug(m[k])));
        return KORVANIS_INVALID_ARGUMENT;
      }
      largest = std::max(largest, std::fabs(m[k]));
    }
    const math::Eigenpair6 pair = math::dominant_eigenvector_6x6(m);
    // Finite entries do not ensure a finite eigenvalue: a matrix filled with 1e308 has 6e308,
    // above the double limit of about 1.8e308.
    if (!std::isfinite(pair.value)) {
      capi::set_last_error(text::fill("the dominant eigenvalue lies beyond the double range (largest entry {})",
                                      text::debug(largest)));
      return KORVANIS_INVALID_ARGUMENT;
    }
    *eigenvalue_out = pair.value;
    std::copy_n(pair.vector.begin(), 6, eigenvector_out);
    return KORVANIS_OK;
  });
}

extern "C" int32_t korvanis_split_gaussian(const double* mean, const double* covariance, size_t n,
                                           double* weights_out, double* means_out, double* covariances_out) {
  using namespace korvanis;
  return capi::guard("korvanis_split_gaussian", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    if (n == 0 || mean == nullptr || covariance == nullptr || weights_out == nullptr || means_out == nullptr ||
        covariances_out == nullptr) {
      return KORVANIS_INVALID_ARGUMENT;
    }
    // The caller's n covariances must fit in memory; the split's own arrays are smaller.
    if (!capi::fits_in_memory(n, 36 * sizeof(double))) {
      capi::set_last_error(
          text::fill("split_gaussian failed: n = {} components cannot be held in memory", text::integer(n)));
      return KORVANIS_INVALID_ARGUMENT;
    }
    math::Vector<6> m;
    math::Matrix<6> c;
    std::copy_n(mean, 6, m.begin());
    std::copy_n(covariance, 36, c.begin());
    // The text is built before the split starts, so reporting a failed allocation does not have to
    // format it when memory is short.
    return capi::on_allocation_failure(
        KORVANIS_INVALID_ARGUMENT,
        text::fill("split_gaussian failed: out of memory for n = {} components", text::integer(n)), [&]() -> int32_t {
          const auto split = math::split_gaussian(m, c, n);
          if (!split) {
            capi::set_last_error("split_gaussian failed: " + std::string(math::fmt_split_error(split.error())));
            return KORVANIS_INVALID_ARGUMENT;
          }
          // The components share one weight and one covariance and differ only in their means.
          // Component k = 2 starts at means_out[12] and covariances_out[72].
          for (std::size_t k = 0; k < n; ++k) {
            weights_out[k] = split->weight;
            std::copy_n(split->means[k].begin(), 6, means_out + 6 * k);
            std::copy_n(split->covariance.begin(), 36, covariances_out + 36 * k);
          }
          return KORVANIS_OK;
        });
  });
}
