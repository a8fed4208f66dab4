/*
 * Converts a state by one route: input elements to Cartesian, a translation in ICRF when the
 * origin changes, a rotation to the target frame, then the target elements. The route is a
 * template that runs on plain doubles, or on jets seeded with the six input elements so that the
 * Jacobian comes out of the same arithmetic. Engine entries pass radians straight in, while the
 * batch and single entries convert from degrees, check the input and convert back. GMs are fetched
 * before the route starts and translations during it, both through one TransformCache.
 */
#include "coords/transform.h"

#include <cmath>
#include <utility>

#include "coords/element_domain.h"
#include "coords/elements.h"
#include "math/constants.h"
#include "math/jet.h"
#include "math/linalg.h"
#include "text/fault.h"

namespace korvanis::coords {

namespace {

using math::value_of;
using math::kTwoPi;

// These lists drive unit scaling, not wrapping, so the spherical set includes the angular rates 4
// and 5. Cometary element 5 is a time in days and must stay out, while Keplerian element 5 is the
// mean anomaly.
constexpr std::size_t kKeplerianAngles[] = {2, 3, 4, 5};
constexpr std::size_t kCometaryAngles[] = {2, 3, 4};
constexpr std::size_t kSphericalAngles[] = {1, 2, 4, 5};

// In a row-major 6x6 the diagonal entries are 7 apart: 0, 7, 14 and so on to 35.
StateJacobian identity6() {
  StateJacobian j{};
  for (int i = 0; i < 6; ++i) j[i * 7] = 1.0;
  return j;
}

// Guards both GM lookups in transform_impl, so a missing GM can fail only a transform that uses
// it.
bool needs_gm(Representation r) { return r == Representation::Keplerian || r == Representation::Cometary; }

TransformError frame_error(const UnsupportedFrameRotation& e) {
  return TransformError{TransformError::UnsupportedFrameRotation{e.from, e.to}};
}

std::unexpected<TransformError> invalid_state(std::string message) {
  return std::unexpected(TransformError{TransformError::InvalidState{std::move(message)}});
}

// Drops the partials of jets, so the domain checks in convert see the same six doubles on either
// path.
template <class S>
std::array<double, 6> values_of(const std::array<S, 6>& elements) {
  std::array<double, 6> out;
  for (std::size_t k = 0; k < 6; ++k) out[k] = value_of(elements[k]);
  return out;
}

// The numbers come from el, which may be jets; c supplies only the representation, epoch, frame
// and origin. mu is read for Keplerian and cometary input alone and may be 0 otherwise.
template <class S>
std::expected<CartesianCoordinates<S>, TransformError> to_cartesian(const std::array<S, 6>& el,
                                                                    const Coordinate& c, double mu) {
  const auto& [e0, e1, e2, e3, e4, e5] = el;
  std::expected<CartesianCoordinates<S>, KeplerError> out;
  switch (c.representation) {
    case Representation::Cartesian:
      return CartesianCoordinates<S>{c.t, e0, e1, e2, e3, e4, e5, c.frame, c.origin};
    case Representation::Keplerian:
      out = keplerian_to_cartesian(KeplerianCoordinates<S>{c.t, e0, e1, e2, e3, e4, e5, c.frame, c.origin}, mu);
      break;
    case Representation::Cometary:
      out = cometary_to_cartesian(CometaryCoordinates<S>{c.t, e0, e1, e2, e3, e4, e5, c.frame, c.origin}, mu);
      break;
    case Representation::Spherical:
      return spherical_to_cartesian(SphericalCoordinates<S>{c.t, e0, e1, e2, e3, e4, e5, c.frame, c.origin});
  }
  if (!out) return std::unexpected(TransformError{TransformError::Propagation{out.error()}});
  return *out;
}

// Cometary elements from a Cartesian state. q and tp come from the conversion
// that stays sound at and near the parabola (the route through a and the mean
// anomaly, tp = t - ma/n, loses every digit there). That route gives an ellipse
// its previous periapsis, and so does this one, one period before the nearest,
// unless the period is too long to place that periapsis within 1e-6 day (its
// relative error grows as 1/(1 - e)); a nearly parabolic ellipse keeps the
// nearest periapsis instead of one pushed back by a rounding-sized period.
template <class S>
CometaryCoordinates<S> to_cometary(const CartesianCoordinates<S>& c, double mu) {
  constexpr double kEpsilon = 2.220446049250313e-16;
  constexpr double kPeriapsisPlacement = 1e-6;  // days
  CometaryCoordinates<S> k = cartesian_to_cometary(c, mu);
  const double e = value_of(k.e);
  // For a heliocentric orbit with q = 1 AU and tp ahead of the epoch: at 1 - e = 0.01 the period
  // is about 3.65e5 days and the estimated error 8e-9 day, so tp moves back one period. At 1 - e =
  // 1e-4 the period is about 3.65e8 days and the error 8e-4 day, above the limit, so tp stays
  // ahead of the epoch.
  if (e < 1.0 && value_of(k.tp) > c.t.mjd_tdb()) {
    const S a = k.q / (1.0 - k.e);
    // Computed in S rather than in double, so on jets the shifted tp also carries the partials of
    // the period with respect to the state.
    const S period = kTwoPi * math::sqrt(a * a * a / mu);
    if (value_of(period) * kEpsilon / (1.0 - e) <= kPeriapsisPlacement) k.tp = k.tp - period;
  }
  return k;
}

template <class S>
std::array<S, 6> from_cartesian(const CartesianCoordinates<S>& c, Representation r, double mu) {
  // The order of each returned list is the element order that the index tables above and the
  // Jacobian rows rely on. As in to_cartesian, mu matters only to the two orbital sets.
  switch (r) {
    case Representation::Cartesian:
      break;
    case Representation::Keplerian: {
      const auto k = cartesian_to_keplerian(c, mu);
      return {k.a, k.e, k.i, k.raan, k.ap, k.ma};
    }
    case Representation::Cometary: {
      const auto k = to_cometary(c, mu);
      return {k.q, k.e, k.i, k.raan, k.ap, k.tp};
    }
    case Representation::Spherical: {
      // On jets this is the direction-to-RA/Dec rule applied by the chain rule.
      const auto s = cartesian_to_spherical(c);
      return {s.r, s.lon, s.lat, s.vr, s.vlon, s.vlat};
    }
  }
  return {c.x, c.y, c.z, c.vx, c.vy, c.vz};
}

// Steps 7 to 10 of a transform, on doubles or on seeded jets.
template <class S>
std::expected<std::array<S, 6>, TransformError> convert(const std::array<S, 6>& in, const Coordinate& c,
                                                        Representation r, Frame frame, const Origin& origin,
                                                        bool same, double mu_in, double mu_out,
                                                        TransformCache& cache) {
  auto cart = to_cartesian(in, c, mu_in);
  if (!cart) return std::unexpected(std::move(cart.error()));
  CartesianCoordinates<S> state = *cart;
  // The cached offset is expressed in ICRF, so the state must be rotated there before the two are
  // added; adding first would mix axes of different frames. With an unchanged origin this block is
  // skipped and the state rotates straight from its own frame to the target.
  if (!same) {
    auto icrf = rotate_state_frame(state, Frame::ICRF);
    if (!icrf) return std::unexpected(frame_error(icrf.error()));
    state = *icrf;
    auto offset = origin_offset_cached(cache, c.origin, origin, c.t.mjd_tdb());
    if (!offset) return std::unexpected(std::move(offset.error()));
    // The translation does not depend on the state: values move, partials stay.
    const auto& d = *offset;
    state.x += d[0];
    state.y += d[1];
    state.z += d[2];
    state.vx += d[3];
    state.vy += d[4];
    state.vz += d[5];
    // The labels must follow the numbers: the rotation below starts from the frame recorded in the
    // state, and the result is now about the new origin.
    state.origin = origin;
    state.frame = Frame::ICRF;
  }
  auto rotated = rotate_state_frame(state, frame);
  if (!rotated) return std::unexpected(frame_error(rotated.error()));
  const CartesianCoordinates<S>& target = *rotated;
  const std::array<S, 6> cartesian{target.x, target.y, target.z, target.vx, target.vy, target.vz};
  // Tested on the Cartesian values before the element conversion runs, so a state that has no
  // elements of the target set ends as InvalidState. The second test, after the conversion,
  // catches elements that came out outside their domain.
  if (auto missing = missing_elements_error(values_of(cartesian), r)) return invalid_state(std::move(*missing));
  auto elements = from_cartesian(target, r, mu_out);
  if (auto invalid = result_elements_error(r, values_of(elements))) return invalid_state(std::move(*invalid));
  return elements;
}

// Differentiates when the coordinate carries a covariance or the caller wants
// the Jacobian; maps covariances only when there are some.
std::expected<TransformResult, TransformError> transform_impl(const Coordinate& c, Representation r, Frame frame,
                                                              const Origin& origin, TransformCache& cache,
                                                              bool need_target_gm, bool want_jacobian = false) {
  const bool same = same_origin(c.origin, origin);
  // Tested before any work. A null kernel set is refused here even if the cache already remembers
  // the needed translation.
  if (!same && cache.spk == nullptr)
    return std::unexpected(TransformError{TransformError::MissingSPK{c.origin, origin}});
  // Nothing changes, so the input is returned bit for bit with its covariances, and no GM or
  // kernel is consulted.
  if (c.representation == r && c.frame == frame && same) return TransformResult{c, identity6()};
  // transform_covariance treats this combination as an internal fault, so it has to be turned into
  // an ordinary error before the mapping below.
  if (c.extended_covariance && !c.covariance)
    return std::unexpected(TransformError{TransformError::ExtendedCovarianceWithoutState{}});

  // A GM that is not needed stays 0 and is never read by the conversions. The two are looked up
  // separately because an origin change gives the input and output elements different central
  // bodies.
  double mu_in = 0.0;
  double mu_out = 0.0;
  if (needs_gm(c.representation)) {
    auto gm = origin_gm(cache, c.origin);
    if (!gm) return std::unexpected(std::move(gm.error()));
    mu_in = *gm;
  }
  if (need_target_gm && needs_gm(r)) {
    auto gm = origin_gm(cache, origin);
    if (!gm) return std::unexpected(std::move(gm.error()));
    mu_out = *gm;
  }

  TransformResult result;
  Coordinate& out = result.coordinate;
  out.representation = r;
  out.t = c.t;
  out.origin = origin;
  out.frame = frame;

  // Each input element k becomes a jet whose partial is 1 in slot k and 0 elsewhere. After the
  // conversion, slot j of output i holds d(out i)/d(in j), stored at i * 6 + j; the change of
  // output 2 with input 3 is therefore entry 15.
  if (c.covariance || want_jacobian) {
    using J6 = math::Jet1<6>;
    std::array<J6, 6> seeded;
    for (int k = 0; k < 6; ++k) seeded[k] = J6::variable(c.elements[k], k);
    auto converted = convert(seeded, c, r, frame, origin, same, mu_in, mu_out, cache);
    if (!converted) return std::unexpected(std::move(converted.error()));
    for (int i = 0; i < 6; ++i) {
      const J6& v = (*converted)[i];
      out.elements[i] = v.value();
      for (int j = 0; j < 6; ++j) result.jacobian[i * 6 + j] = v.grad()[j];
    }
    if (c.covariance) {
      // J P J^T for the state block. The cross block next to it must use the same Jacobian, or the
      // two would describe different linear maps.
      out.covariance = math::covariance_congruence_6x6(result.jacobian, *c.covariance);
      out.extended_covariance = transform_covariance(c.extended_covariance, c.covariance, result.jacobian);
    }
  } else {
    auto converted = convert(c.elements, c, r, frame, origin, same, mu_in, mu_out, cache);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.elements = *converted;
    // Nothing was differentiated on this path, so the Jacobian returned is the identity whatever
    // the conversion did. A caller that needs derivatives of a state without a covariance must use
    // transform_coordinate_jacobian.
    result.jacobian = identity6();
  }
  return result;
}

// The entries for callers outside the engine refuse a state with a non-finite
// number or an element outside its set's domain before anything else: no later
// step could give it a meaning, and the identity would hand it back as valid.
std::expected<TransformResult, TransformError> checked_transform(const Coordinate& c, Representation r, Frame frame,
                                                                 const Origin& origin, TransformCache& cache) {
  // Expects radians, so callers holding degrees convert before coming here.
  if (auto invalid = coordinate_input_error(c)) return invalid_state(std::move(*invalid));
  return transform_impl(c, r, frame, origin, cache, true);
}

// Works in place and in either direction, depending on the factor. A covariance entry between two
// angles takes the factor twice: a variance of 4 deg² becomes about 1.22e-3 rad². A cross entry
// takes it once, through its state row, and the params block is left alone.
void scale_angles(Coordinate& c, double factor) {
  if (c.representation == Representation::Cartesian) return;
  const auto indices = angular_indices(c.representation);
  std::array<double, 6> s{1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  for (std::size_t i : indices) s[i] = factor;
  for (int i = 0; i < 6; ++i) c.elements[i] *= s[i];
  if (c.covariance) c.covariance = scale_covariance_angles(*c.covariance, indices, factor);
  if (c.extended_covariance) {
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 3; ++k) c.extended_covariance->cross[i * 3 + k] *= s[i];
  }
}

}  // namespace

// The tag alone is not enough: two different asteroids share one, and treating them as equal would
// make convert skip the translation between them.
bool same_origin(const Origin& a, const Origin& b) {
  if (a.tag() != b.tag()) return false;
  if (a.tag() == OriginTag::Asteroid) return a.asteroid_number() == b.asteroid_number();
  if (a.tag() == OriginTag::Observatory) return a.observatory_code() == b.observatory_code();
  return true;
}

// Runs no input domain check, unlike the batch and single entries; only the results are checked,
// in convert.
std::expected<TransformResult, TransformError> transform_coordinate_state(const Coordinate& coordinate,
                                                                          Representation representation,
                                                                          Frame frame, const Origin& origin,
                                                                          TransformCache& cache) {
  return transform_impl(coordinate, representation, frame, origin, cache, true);
}

std::expected<TransformResult, TransformError> transform_coordinate_jacobian(const Coordinate& coordinate,
                                                                             Representation representation,
                                                                             Frame frame, const Origin& origin,
                                                                             TransformCache& cache) {
  // The last argument forces the jet path, so the Jacobian is a real derivative even without a
  // covariance.
  return transform_impl(coordinate, representation, frame, origin, cache, true, true);
}

std::expected<TransformResult, TransformError> transform_coordinates_inner(const Coordinate& coordinate, Frame frame,
                                                                           const Origin& origin,
                                                                           TransformCache& cache) {
  return transform_impl(coordinate, Representation::Cartesian, frame, origin, cache, false);
}

TransformCache transform_cache_for(const kernels::GmTable& gm, const kernels::SPKSet& spk,
                                   std::span<const Coordinate> coordinates, const Origin& target) {
  // One differing origin is enough to attach the kernels. If none differs, the null pointer cannot
  // lead to MissingSPK, provided the cache is used with the same target and coordinates. The cache
  // keeps references to gm and spk, so both must outlive it.
  bool any_differs = false;
  for (const Coordinate& c : coordinates) {
    if (!same_origin(c.origin, target)) {
      any_differs = true;
      break;
    }
  }
  return TransformCache(gm, any_differs ? &spk : nullptr);
}

std::expected<std::vector<Coordinate>, TransformError> transform_coordinates_batch(
    const kernels::GmTable& gm, const kernels::SPKSet& spk, std::span<const Coordinate> coordinates,
    Representation representation, Frame frame, const Origin& origin) {
  // One cache spans the whole loop, so coordinates that share an epoch and origin reuse the
  // translation and GM already found.
  TransformCache cache = transform_cache_for(gm, spk, coordinates, origin);
  std::vector<Coordinate> out;
  out.reserve(coordinates.size());
  for (std::size_t k = 0; k < coordinates.size(); ++k) {
    // Every element set but Cartesian makes the trip to radians and back, so even an identity
    // transform may change the last digit of an angle.
    auto r = checked_transform(orbit_elements_to_radians(coordinates[k]), representation, frame, origin, cache);
    if (!r) return std::unexpected(TransformError::element(k, std::move(r.error())));
    out.push_back(r->coordinate);
    scale_angles(out.back(), kRadToDeg);
  }
  return out;
}

std::expected<Coordinate, TransformError> transform_coordinate_single(const kernels::GmTable& gm,
                                                                      const kernels::SPKSet& spk,
                                                                      const Coordinate& coordinate,
                                                                      Representation representation, Frame frame,
                                                                      const Origin& origin) {
  // A span of length one over the argument lets the single entry share the batch's rule for
  // attaching kernels.
  TransformCache cache = transform_cache_for(gm, spk, std::span<const Coordinate>(&coordinate, 1), origin);
  auto r = checked_transform(orbit_elements_to_radians(coordinate), representation, frame, origin, cache);
  if (!r) return std::unexpected(std::move(r.error()));
  scale_angles(r->coordinate, kRadToDeg);
  return std::move(r->coordinate);
}

// The spans point into the constant tables at the top, so they stay valid after the return.
// Cartesian yields an empty span, which makes scaling a no-op.
std::span<const std::size_t> angular_indices(Representation representation) {
  switch (representation) {
    case Representation::Keplerian: return kKeplerianAngles;
    case Representation::Cometary: return kCometaryAngles;
    case Representation::Spherical: return kSphericalAngles;
    case Representation::Cartesian: break;
  }
  return {};
}

StateCovariance scale_covariance_angles(const StateCovariance& covariance, std::span<const std::size_t> indices,
                                        double factor) {
  // Multipliers are set, not accumulated, so an index listed twice still scales once.
  std::array<double, 6> s{1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  for (std::size_t i : indices) {
    // Tested before the write, since a larger index would land past the end of s.
    if (i > 5) fault("scale_covariance_angles: element index " + std::to_string(i) + " outside 0..5");
    s[i] = factor;
  }
  StateCovariance out;
  // s[i] * s[j] is formed first and is the same for [i][j] and [j][i], so a symmetric input stays
  // exactly symmetric.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) out[i * 6 + j] = covariance[i * 6 + j] * (s[i] * s[j]);
  return out;
}

Coordinate orbit_elements_to_radians(const Coordinate& coordinate) {
  Coordinate out = coordinate;
  scale_angles(out, kDegToRad);
  return out;
}

Coordinate orbit_elements_to_degrees(const Coordinate& coordinate) {
  Coordinate out = coordinate;
  scale_angles(out, kRadToDeg);
  return out;
}

// Starts from a copy of the joint matrix, so the 3x3 parameter block keeps its values while the
// state block and both cross blocks are overwritten.
std::array<double, 81> transform_extended_covariance(const StateJacobian& jacobian,
                                                     const std::array<double, 81>& joint) {
  math::Matrix<6> p;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) p[i * 6 + j] = joint[i * 9 + j];
  const math::Matrix<6> jp = math::covariance_congruence_6x6(jacobian, p);
  std::array<double, 81> out = joint;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) out[i * 9 + j] = jp[i * 6 + j];
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 3; ++k) {
      double sum = 0.0;
      // Only the upper cross block is read, and the one sum goes to both mirrored places, which
      // keeps the result symmetric there. For i = 1 and k = 2 these are entries 17 and 73.
      for (int m = 0; m < 6; ++m) sum += jacobian[i * 6 + m] * joint[m * 9 + 6 + k];
      out[i * 9 + 6 + k] = sum;
      out[(6 + k) * 9 + i] = sum;
    }
  }
  return out;
}

std::optional<ExtendedCovariance> transform_covariance(const std::optional<ExtendedCovariance>& extended,
                                                       const std::optional<StateCovariance>& covariance,
                                                       const StateJacobian& jacobian) {
  if (!extended) return std::nullopt;
  // covariance is consulted for its presence only; its values do not enter the result.
  if (!covariance) fault("guarded above: an extended covariance implies a 6×6 state block");
  // The cross block of diag(J, I3) applied to the joint covariance; the state
  // block was mapped by the caller already.
  ExtendedCovariance out;
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 3; ++k) {
      double sum = 0.0;
      for (int m = 0; m < 6; ++m) sum += jacobian[i * 6 + m] * extended->cross[m * 3 + k];
      out.cross[i * 3 + k] = sum;
    }
  }
  // The parameters are not part of the converted state, so their own covariance passes through
  // unchanged.
  out.params = extended->params;
  return out;
}

}  // namespace korvanis::coords
