// The engine's 6×6 Gaussian tools for hosts: dominant eigenpair and mixture split.
#include <algorithm>
#include <string>

#include "capi/error_state.h"
#include "capi/guard.h"
#include "korvanis.h"
#include "math/gaussian_split.h"
#include "math/linalg.h"

extern "C" int32_t korvanis_eigenvector_max_6x6(const double* matrix, double* eigenvalue_out,
                                                double* eigenvector_out) {
  using namespace korvanis::math;
  if (matrix == nullptr || eigenvalue_out == nullptr || eigenvector_out == nullptr) return KORVANIS_INVALID_ARGUMENT;
  Matrix<6> m;
  std::copy_n(matrix, 36, m.begin());
  const Eigenpair6 pair = dominant_eigenvector_6x6(m);
  *eigenvalue_out = pair.value;
  std::copy_n(pair.vector.begin(), 6, eigenvector_out);
  return KORVANIS_OK;
}

extern "C" int32_t korvanis_split_gaussian(const double* mean, const double* covariance, size_t n,
                                           double* weights_out, double* means_out, double* covariances_out) {
  using namespace korvanis;
  return capi::guard("korvanis_split_gaussian", int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    if (n == 0 || mean == nullptr || covariance == nullptr || weights_out == nullptr || means_out == nullptr ||
        covariances_out == nullptr) {
      return KORVANIS_INVALID_ARGUMENT;
    }
    math::Vector<6> m;
    math::Matrix<6> c;
    std::copy_n(mean, 6, m.begin());
    std::copy_n(covariance, 36, c.begin());
    const auto split = math::split_gaussian(m, c, n);
    if (!split) {
      capi::set_last_error("split_gaussian failed: " + std::string(math::fmt_split_error(split.error())));
      return KORVANIS_INVALID_ARGUMENT;
    }
    for (std::size_t k = 0; k < n; ++k) {
      weights_out[k] = split->weight;
      std::copy_n(split->means[k].begin(), 6, means_out + 6 * k);
      std::copy_n(split->covariance.begin(), 36, covariances_out + 36 * k);
    }
    return KORVANIS_OK;
  });
}
