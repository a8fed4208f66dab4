// The wide state-plus-parameter vector of an orbit and the identities of its
// parameter columns.
//
// The wide vector has kMaxWide = 17 doubles: the six state elements at columns
// 0-5 (in whatever elements the caller works in), then the solved parameters in
// the fixed order A1, A2, A3, DT, AMRAT, one (x, y, z) Δv triple per thrust
// segment, each block only when the orbit solves for it. Columns at or beyond
// the layout's width belong to no parameter and hold 0. DT gets a column only
// beside the Marsden block, so no layout has width 8. The constructor sets no
// upper bound; every consumer refuses a width above kMaxWide first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "forces/orbit_params.h"
#include "orbits/params.h"
#include "propagation/errors.h"

namespace korvanis::propagation {

using orbits::ParameterIdentity;
using orbits::ParameterKind;

inline constexpr std::size_t kMaxWide = 17;
using WideVector = std::array<double, kMaxWide>;

struct ParamLayout {
  std::optional<std::array<std::size_t, 3>> marsden_slot;  // always (6, 7, 8)
  std::optional<std::size_t> dt_slot;                      // always 9
  std::optional<std::size_t> amrat_slot;                   // 6, 9 or 10
  std::vector<std::array<std::size_t, 3>> thrust_slots;
  std::size_t width = 6;

  // Hands out the columns in the fixed order, skipping absent blocks; `dt`
  // counts only together with `marsden`.
  static ParamLayout make(bool marsden, bool dt, bool amrat, std::size_t n_thrust);

  bool operator==(const ParamLayout&) const = default;
};

// The layout an orbit's declarations imply: the Marsden block when its
// NonGravParams carries the 3x3 covariance, DT when a DT variance is declared
// beside it, AMRAT when the SRP record carries a variance, one triple per
// thrust correction covariance.
ParamLayout wide_layout(const std::optional<orbits::NonGravParams>& non_grav,
                        const std::optional<orbits::SRPForceParams>& srp,
                        const std::optional<orbits::ThrustParams>& thrust);

// The identities of the layout's parameter columns, in column order.
std::vector<ParameterIdentity> extended_parameter_slots(const ParamLayout& layout);

// The identity's text, or "slot {column}" when there is none.
std::string wide_slot_name(const std::optional<ParameterIdentity>& identity, std::size_t column);

// The column of an identity in the layout, or none when the layout has no
// column for it (an axis above 2, a segment beyond the layout, an absent block).
std::optional<std::size_t> identity_column(const ParamLayout& layout, const ParameterIdentity& identity);

// The refusal of the orbit-determination solver when a slot and its layout
// disagree.
struct SolverContractViolation {
  std::string text;
  bool operator==(const SolverContractViolation&) const = default;
};
std::expected<std::size_t, SolverContractViolation> param_layout_column(
    const ParamLayout& layout, const std::optional<ParameterIdentity>& identity);

// The column plan of an orbit-determination solve: how many slots it solves,
// where its Marsden block, DT and AMRAT sit, and up to three thrust triples.
struct SolveLayout {
  std::size_t width = 6;
  std::optional<std::size_t> marsden_start;
  std::optional<std::size_t> dt;
  std::optional<std::size_t> amrat;
  std::array<std::array<std::size_t, 3>, 3> thrust{};
  std::size_t n_thrust = 0;
};
std::optional<ParameterIdentity> solve_slot_identity(const SolveLayout& layout, std::size_t slot);

// The orbit's nominal wide vector: the state, then its parameter values in the
// layout's columns (DT 0 when unset); parameters the orbit lacks are skipped.
WideVector nominal_wide_vector(const std::array<double, 6>& state, const ParamLayout& layout,
                               const forces::OrbitParams& params);

// How a drawn sample came about; a sigma-point set spans K estimated dimensions.
struct SigmaPointMode {
  std::size_t k = 0;
};
struct MonteCarloMode {};
using SampleMode = std::variant<SigmaPointMode, MonteCarloMode>;

// Writes the parameter columns of `sample` into `params` (a copy the caller
// owns). An AMRAT at or below zero is refused as SampleOutOfDomain and the
// copy is then half written: the caller discards it.
std::expected<void, PropagationError> apply_wide_sample(forces::OrbitParams& params, const ParamLayout& layout,
                                                        const WideVector& sample, const std::string& orbit_id,
                                                        const std::string& sample_label, const SampleMode& mode);

// Abramowitz and Stegun 26.2.17: the standard normal distribution function to
// 7.5e-8 absolute.
double normal_cdf_as26217(double z) noexcept;

}  // namespace korvanis::propagation
