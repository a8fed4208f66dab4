// The four element sets of a state and their records.
//
// Each record holds an epoch, six components, a frame and an origin. The six
// components are generic over the scalar: double, or a first-order jet whose
// partials then carry a Jacobian through every conversion. Epoch, frame and
// origin are never jets. Angles are radians here; degrees exist only at the
// interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "coords/frame.h"
#include "coords/origin.h"
#include "time/epoch.h"

namespace korvanis::coords {

// One byte; the code is the value at the C and Python interfaces.
enum class Representation : std::uint8_t {
  Cartesian = 0,
  Keplerian = 1,
  Cometary = 2,
  Spherical = 3,
};

// The representation of a wire code, or none for an unknown code.
std::optional<Representation> representation_from_code(std::int64_t code);
// The variant name: "Cartesian", "Keplerian", "Cometary", "Spherical".
std::string debug(Representation representation);

// x, y, z in AU; vx, vy, vz in AU/day.
template <class S>
struct CartesianCoordinates {
  time::Epoch t;
  S x{}, y{}, z{}, vx{}, vy{}, vz{};
  Frame frame = Frame::ICRF;
  Origin origin = Origin::Sun;
};

// a in AU (negative for a hyperbola), e, then i, raan, ap, ma in radians. The
// mean anomaly is not wrapped.
template <class S>
struct KeplerianCoordinates {
  time::Epoch t;
  S a{}, e{}, i{}, raan{}, ap{}, ma{};
  Frame frame = Frame::ICRF;
  Origin origin = Origin::Sun;
};

// q in AU, e, i, raan, ap in radians, tp the time of periapsis as MJD TDB.
template <class S>
struct CometaryCoordinates {
  time::Epoch t;
  S q{}, e{}, i{}, raan{}, ap{}, tp{};
  Frame frame = Frame::ICRF;
  Origin origin = Origin::Sun;
};

// r in AU, lon and lat in radians; vr in AU/day, vlon and vlat in rad/day.
template <class S>
struct SphericalCoordinates {
  time::Epoch t;
  S r{}, lon{}, lat{}, vr{}, vlon{}, vlat{};
  Frame frame = Frame::ICRF;
  Origin origin = Origin::Sun;
};

}  // namespace korvanis::coords
