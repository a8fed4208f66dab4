// The linear maps that carry an orbit's sensitivities and covariance to the sky
// coordinates of one observation.
//
// The six sky coordinates are those of `direction_to_ra_dec` (range, RA, Dec
// and their rates) at the topocentric state of the observation. A trajectory is
// integrated in its propagation frame b; the orbit's initial state is given in
// its own frame a; observables are ICRF. Two rotations join them, each acting
// alike on position and velocity (the J2000 obliquity, frame.h):
//   M_b = ecliptic-to-ICRF when b is EclipticJ2000, else the identity;
//   M_a = ecliptic-to-ICRF for (a, b) = (EclipticJ2000, ICRF), ICRF-to-ecliptic
//         for (ICRF, EclipticJ2000), else the identity.
// Every other frame needs no rotation here. The products are fixed-size and
// summed in index order; nothing allocates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "coords/element_sets.h"
#include "coords/frame.h"
#include "math/linalg.h"

namespace korvanis::coords {

using Matrix6 = math::Matrix<6>;

// Six rows (one per state component) of partials with respect to up to 17
// solved parameters, the initial position and velocity first; row-major with a
// stride of 17, columns past the used width zero.
inline constexpr std::uint64_t kWideColumns = 17;
using WideSensitivity = std::array<double, 6 * kWideColumns>;

// The rotation of six-component states from frame `from` into frame `to`:
// ecliptic to ICRF, ICRF to ecliptic, or the identity for any other pair.
Matrix6 frame_rotation_6x6(Frame from, Frame to);

// The 6x6 Jacobian of the sky coordinates with respect to the topocentric
// Cartesian state (row = sky coordinate).
Matrix6 sky_jacobian(const CartesianCoordinates<double>& topocentric);

// What the covariance handed to `sky_covariance_and_jacobian` is.
enum class SkyCovarianceMode : std::uint8_t {
  Initial = 0,  // the orbit's initial covariance, in its own frame
  AtEpoch = 1,  // the state covariance at the observation epoch, propagation frame
  None = 2,     // no covariance: the Jacobian only
};

struct SkyCovariance {
  std::optional<Matrix6> covariance;  // of the sky coordinates
  Matrix6 jacobian{};                 // sky coordinates by the initial state, orbit frame
};

// With J the sky Jacobian at `topocentric` and stm the transition matrix from
// the initial state to the observation epoch (propagation frame): the Jacobian
// T = J M_b stm M_a, and the covariance T Q T^T (Initial) or (J M_b) Q (J M_b)^T
// (AtEpoch); none in mode None or without Q.
SkyCovariance sky_covariance_and_jacobian(Frame orbit_frame, Frame propagation_frame,
                                          const CartesianCoordinates<double>& topocentric, const Matrix6& stm,
                                          SkyCovarianceMode mode, const std::optional<Matrix6>& covariance);

// A propagation-frame sensitivity block in ICRF rows and orbit-frame state
// columns: M_b B with B's six state columns first turned by M_a (each row
// multiplied on the right by M_a), the parameter columns carried. Columns from
// `width` on are zero, state columns included. A width above 17 is an internal
// fault.
WideSensitivity sensitivity_to_icrf(Frame orbit_frame, Frame propagation_frame, const WideSensitivity& block,
                                    std::uint64_t width);

// P B over the first `width` columns; the rest are zero. A width above 17 is an
// internal fault.
WideSensitivity chain_sensitivity(const Matrix6& p, const WideSensitivity& block, std::uint64_t width);

}  // namespace korvanis::coords
