// How far a fit may trust the linearisation of its observables, and whether
// serving a trial step from it is worth it.
//
// Model: for a parameter step of length d the whitened truncation error of the
// linearised residuals is bounded by t·k·d², t the curvature scale of the
// weighted residuals and k a learned multiplier (1 at first, only raised); a
// cost χ² predicted from the linearisation may then be off by at most
// 2·√max(χ², 0)·(t·k·d²) + (t·k·d²)². The validity radius R is where that
// truncation reaches `sigma_fraction` of the tightest 1σ of any observable
// family, each family with its own curvature constant (units of its residuals
// per squared parameter step): optical 0.112, radar delay 131.0, radar Doppler
// 239000.0. R and t are computed once per solve and kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "fit/errors.h"
#include "fit/observable_rows.h"

namespace korvanis::fit {

// When trial steps are served from the linear observable cache.
struct LinearCachePolicy {
  double sigma_fraction = 1e-6;        // in (0, 1]
  double serve_gate_fraction = 0.001;  // in (0, 1]
  bool serve_trial_steps = true;
  bool serve_assemblies = true;

  // Each fraction finite and in (0, 1], `sigma_fraction` checked first;
  // `InvalidSolverConfig` with the first defect.
  std::expected<void, DetermineError> validate() const;

  // The tightest σ of one observable family, when the fit has the family.
  struct Family {
    bool present = false;
    double tightest_sigma = 0.0;
  };
  // R = min over present families of √(σ·sigma_fraction / C_family), 0 with no
  // family; a present family's σ must be finite and positive.
  std::expected<double, DetermineError> validity_radius(Family optical, Family delay, Family doppler) const;

  bool operator==(const LinearCachePolicy&) const = default;
};

// The linearisation state of one solve, kept by its evaluator.
struct LinearisationState {
  std::optional<double> radius;  // R, once computed
  double curvature_scale = 0.0;  // t
  double multiplier = 1.0;       // k
  bool force_exact_next = false;  // the next trial must be evaluated exactly
};

// R of the solve, computing and storing R and t on the first call: the optical
// family's tightest σ is min 1/√(u00² + u01² + u11²) over the factors, the
// radar families' the smallest σ of each kind (NaN skipped; a family is present
// when its minimum is finite); t = √Σ of (0.112·(|u00| + |u01|))² +
// (0.112·|u11|)² per optical observation and (C_kind/σ)² per radar one.
// Radar sigmas and kinds are read as far as both lists go. An error stores
// nothing.
std::expected<double, DetermineError> linearisation_radius(LinearisationState& state, const LinearCachePolicy& policy,
                                                           std::span<const SquareRootInformation> optical,
                                                           std::span<const double> radar_sigmas,
                                                           std::span<const std::uint8_t> radar_kinds);

// The truncation allowance at the trust-region edge over the first-order cost
// reduction there: A/(R·‖g‖), g = 2·Jᵀr over the whitened residuals and rows;
// +∞ when R is not positive and finite or R·‖g‖ is zero or not finite.
template <std::size_t N>
double serve_gate_ratio(const WhitenedRows<N>& rows, double allowance, double radius);

// After an exact evaluation at a served point: when the two costs differ by
// more than the allowance, the next trial goes exact, and unless the step was
// too short to tell (d ≤ 0.001·R, or d ≤ 0 before R exists) or t is not
// positive, k rises to the observed 2·(√(Δ + p) − √p)/(d²·t), p = max(χ²_lin, 0),
// when that is finite and larger.
void update_curvature_multiplier(LinearisationState& state, double chi2_linear, double allowance, double chi2_exact,
                                 double step);

}  // namespace korvanis::fit
