// The row a run appends at every requested epoch: the orbit's state made
// barycentric, its covariance, and the state-parameter cross terms its joint
// covariance implies at that epoch.
//
// Notation of the builders: Phi is the 6 x N wide sensitivity matrix at the
// epoch (row i: partials of Cartesian element i, AU or AU/day, with respect to
// the N wide variables at the initial epoch), P0 the N x N initial joint
// covariance over the same variables, both row-major. One instance per width.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coords/coordinate.h"
#include "coords/frame.h"
#include "coords/origin.h"
#include "forces/propagation_context.h"
#include "kernels/spk.h"
#include "orbits/params.h"
#include "propagation/layout.h"
#include "time/epoch.h"

namespace korvanis::propagation {

struct EpochState {
  time::Epoch epoch;
  coords::Origin origin = coords::Origin::SolarSystemBarycenter;
  std::array<double, 6> elements{};  // AU, AU/day
  coords::Frame frame = coords::Frame::ICRF;
  bool operator==(const EpochState&) const = default;
};

struct EpochOutputRow {
  std::string orbit_id;
  // Non-zero: the row is never cut by the stop truncation. Runs write 0.
  std::uint64_t override_word = 0;
  EpochState state;
  std::optional<std::array<double, 36>> covariance;
  std::optional<coords::ExtendedCovariance> extended;
  bool operator==(const EpochOutputRow&) const = default;
};

// Re-expresses a state integrated relative to `current_origin` about the
// barycentre: none leaves it unchanged; the barycentre sets only the origin;
// a body adds its barycentric state at the epoch from `spk`. An observatory
// cannot be an integration origin (internal fault).
void shift_state_origin(EpochState& state, const std::optional<coords::Origin>& current_origin,
                        const kernels::SPKSet& spk);
void shift_state_origin(EpochState& state, const forces::PropagationContext& context);

void push_epoch_output(std::vector<EpochOutputRow>& rows, EpochOutputRow row);

// Cov(state, A_k) and the A1..A3 block of P0, with the Marsden columns `m`.
template <std::size_t N>
coords::ExtendedCovariance build_extended_covariance(const std::array<double, 6 * N>& phi,
                                                     const std::array<double, N * N>& p0,
                                                     const std::array<std::size_t, 3>& m);

// The width-9 form: the first nine columns of a 6 x 17 matrix, Marsden at 6-8.
coords::ExtendedCovariance pack_extended_covariance(const std::array<double, 6 * 17>& wide,
                                                    const std::array<double, 81>& p0);

// The cross terms of every parameter beyond the Marsden block: state x
// parameter (Phi P0 column) and parameter x parameter (P0 entry), skipping the
// pairs that have another home (Marsden-Marsden, the axes of one thrust
// segment). None for a layout without DT, AMRAT and thrust columns.
template <std::size_t N>
std::optional<orbits::WideCrossCovariance> build_wide_cross_covariance(const std::array<double, 6 * N>& phi,
                                                                       const std::array<double, N * N>& p0,
                                                                       const ParamLayout& layout);

}  // namespace korvanis::propagation
