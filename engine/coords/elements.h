// Conversions between the element sets, and the rotation between the ICRF and
// the ecliptic frame.
//
// Every conversion goes through Cartesian and is written once over the scalar:
// on doubles it converts a state; on Jet1<6> with the six input components
// seeded as the six variables, the partials of the result are the Jacobian of
// the conversion. Branches are taken on values; a clamped value becomes a
// constant. The Keplerian and cometary sets are relative to a central body whose
// gravitational parameter mu (AU^3/day^2) the caller supplies.
//
// Each operation is instantiated for double and Jet1<6>.
#pragma once

#include <array>
#include <expected>
#include <string>

#include "coords/element_sets.h"
#include "coords/frame.h"
#include "math/jet.h"
#include "math/kepler.h"

namespace korvanis::coords {

using math::KeplerError;

// A frame change other than ICRF <-> EclipticJ2000 (to the state's own frame is
// always a copy).
struct UnsupportedFrameRotation {
  Frame from;
  Frame to;
  bool operator==(const UnsupportedFrameRotation&) const = default;
};
// "Unsupported frame rotation: ICRF → ITRF93".
std::string fmt_unsupported_frame_rotation(const UnsupportedFrameRotation& error);

// Through the periapsis state, propagated two-body to the epoch (Keplerian:
// dt = ma/n; cometary: dt = t(TDB) - tp). The result keeps the input's epoch.
template <class S>
std::expected<CartesianCoordinates<S>, KeplerError> keplerian_to_cartesian(const KeplerianCoordinates<S>& k,
                                                                           double mu);
template <class S>
std::expected<CartesianCoordinates<S>, KeplerError> cometary_to_cartesian(const CometaryCoordinates<S>& c,
                                                                          double mu);
template <class S>
CartesianCoordinates<S> spherical_to_cartesian(const SphericalCoordinates<S>& s);

// Equatorial orbits (node vector below 1e-30) measure ap from the x axis;
// circular ones (e <= 1e-15) have ap = 0 and ma from the node, or from the x
// axis when also equatorial. e >= 1 takes the hyperbolic mean anomaly.
template <class S>
KeplerianCoordinates<S> cartesian_to_keplerian(const CartesianCoordinates<S>& c, double mu);
template <class S>
CometaryCoordinates<S> keplerian_to_cometary(const KeplerianCoordinates<S>& k, double mu);
// Cartesian straight to cometary, sound at and near e = 1 where a is unbounded
// and the route through Keplerian elements (q = a(1 - e), tp = t - ma/n) loses
// every digit: q = h^2/(mu(1+e)), and tp from the universal anomaly at the
// nearest periapsis. Otherwise equal to that route to rounding, except that an
// ellipse past apoapsis gets its next periapsis (the route gives the previous
// one, one period earlier).
template <class S>
CometaryCoordinates<S> cartesian_to_cometary(const CartesianCoordinates<S>& c, double mu);
template <class S>
SphericalCoordinates<S> cartesian_to_spherical(const CartesianCoordinates<S>& c);

template <class S>
std::expected<CartesianCoordinates<S>, UnsupportedFrameRotation> rotate_state_frame(const CartesianCoordinates<S>& c,
                                                                                     Frame target);

// R p with R = Rz(raan) Rx(i) Rz(ap): a perifocal vector into the reference frame.
template <class S>
std::array<S, 3> rotation_partials_for_elements(const std::array<S, 3>& p, const S& raan, const S& i, const S& ap);

// u x w; on jets the partials follow the product rule.
template <class S>
inline std::array<S, 3> jet_cross_product(const std::array<S, 3>& u, const std::array<S, 3>& w) {
  return {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
}

// The jet forms under the names their callers use.
using Jet6 = math::Jet1<6>;
inline KeplerianCoordinates<Jet6> cartesian_to_keplerian_jet(const CartesianCoordinates<Jet6>& c, double mu) {
  return cartesian_to_keplerian(c, mu);
}
inline CometaryCoordinates<Jet6> keplerian_to_cometary_jet(const KeplerianCoordinates<Jet6>& k, double mu) {
  return keplerian_to_cometary(k, mu);
}
inline std::expected<CartesianCoordinates<Jet6>, UnsupportedFrameRotation> rotate_jet_state_frame(
    const CartesianCoordinates<Jet6>& c, Frame target) {
  return rotate_state_frame(c, target);
}

#define KORVANIS_ELEMENTS_EXTERN(S)                                                                             \
  extern template std::expected<CartesianCoordinates<S>, KeplerError> keplerian_to_cartesian(                    \
      const KeplerianCoordinates<S>&, double);                                                                  \
  extern template std::expected<CartesianCoordinates<S>, KeplerError> cometary_to_cartesian(                     \
      const CometaryCoordinates<S>&, double);                                                                   \
  extern template CartesianCoordinates<S> spherical_to_cartesian(const SphericalCoordinates<S>&);                 \
  extern template KeplerianCoordinates<S> cartesian_to_keplerian(const CartesianCoordinates<S>&, double);         \
  extern template CometaryCoordinates<S> cartesian_to_cometary(const CartesianCoordinates<S>&, double);           \
  extern template CometaryCoordinates<S> keplerian_to_cometary(const KeplerianCoordinates<S>&, double);           \
  extern template SphericalCoordinates<S> cartesian_to_spherical(const CartesianCoordinates<S>&);                 \
  extern template std::expected<CartesianCoordinates<S>, UnsupportedFrameRotation> rotate_state_frame(           \
      const CartesianCoordinates<S>&, Frame);                                                                   \
  extern template std::array<S, 3> rotation_partials_for_elements(const std::array<S, 3>&, const S&, const S&, \
                                                                  const S&);
KORVANIS_ELEMENTS_EXTERN(double)
KORVANIS_ELEMENTS_EXTERN(math::Jet1<6>)
#undef KORVANIS_ELEMENTS_EXTERN

}  // namespace korvanis::coords
