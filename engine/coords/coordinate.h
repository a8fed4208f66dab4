// One coordinate state as every transform sees it, with its optional covariance
// and the cross terms between the state and the Marsden parameters A1, A2, A3.
//
// The numbers are those of the caller's interface: radians inside the engine,
// degrees (and degrees/day) at the C and Python interfaces, converted by
// `orbit_elements_to_radians` and `orbit_elements_to_degrees` (transform.h).
#pragma once

#include <array>
#include <optional>

#include "coords/element_sets.h"
#include "coords/frame.h"
#include "coords/origin.h"
#include "time/epoch.h"

namespace korvanis::coords {

// 6x6, row-major, in the element order and units of the representation.
using StateCovariance = std::array<double, 36>;
// 6x6 Jacobian, row-major: J[i][j] = d output i / d input j.
using StateJacobian = std::array<double, 36>;

// Meaningful only beside a 6x6 state covariance.
struct ExtendedCovariance {
  std::array<double, 18> cross{};   // 6x3, row-major: row i state element i, columns A1, A2, A3
  std::array<double, 9> params{};   // 3x3 covariance of A1, A2, A3

  bool operator==(const ExtendedCovariance&) const = default;
};

struct Coordinate {
  Representation representation = Representation::Cartesian;
  time::Epoch t;
  Origin origin = Origin::Sun;
  // In the order of the representation's record (element_sets.h).
  std::array<double, 6> elements{};
  Frame frame = Frame::ICRF;
  std::optional<StateCovariance> covariance;
  std::optional<ExtendedCovariance> extended_covariance;

  bool operator==(const Coordinate&) const = default;
};

}  // namespace korvanis::coords
