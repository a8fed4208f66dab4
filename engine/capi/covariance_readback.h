// The Cartesian covariance of one stored epoch of an orbit's sensitivity
// chain, tagged with its source and quality: what the covariance queries of
// the C interface return.
//
// First order is Φ·P₀·Φᵀ from the chain. The higher orders and mixtures need
// the tensors and components that only their propagation paths keep; epochs
// resolved to Monte Carlo or sigma points carry their sample covariance on the
// result's rows instead, and are refused here with the texts that say so.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "coords/frame.h"
#include "coords/origin.h"
#include "propagation/errors.h"
#include "propagation/sensitivity.h"

namespace korvanis::capi {

struct TaggedCovariance {
  std::array<double, 36> matrix{};
  std::uint8_t kind = 0;  // CovarianceKind code
  std::optional<std::uint64_t> mc_seed;
  std::optional<std::array<double, 6>> mean_shift_input;
  std::optional<std::array<double, 6>> mean_shift_prop;
  std::uint8_t quality = 0;     // 0 ok, 1 not positive semidefinite, 3 strongly nonlinear
  double quality_value = 0.0;   // smallest eigenvalue (0, 1) or the nonlinearity index (3)
  coords::Frame frame = coords::Frame::ICRF;
  coords::Origin origin = coords::Origin::SolarSystemBarycenter;
  propagation::SolvedShape shape;
  std::uint8_t target_functional = 0;
};

// Whether a 6x6 matrix fails to be positive semidefinite, and its smallest
// eigenvalue: cyclic Jacobi sweeps on the symmetrised copy (at most 100, until
// the off-diagonal sum of squares is at most 1e-300); fails when the smallest
// eigenvalue is at or below -1e-12·max(1, largest |eigenvalue|).
struct PsdCheck {
  bool not_psd = false;
  double min_eigenvalue = 0.0;
};
PsdCheck check_psd_6x6(const std::array<double, 36>& m);

// The tagged covariance of epoch `index` of `chain`, by the epoch's resolved
// kind. Checks in order: initial covariance, resolved kind present, STM.
std::expected<TaggedCovariance, propagation::SensitivityError> chain_covariance_at(
    const propagation::OrbitSensitivityChain& chain, std::size_t index);

}  // namespace korvanis::capi
