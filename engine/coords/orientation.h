// Orientation of the Earth and of the other bodies: from binary-PCK segments
// where they cover the epoch, else from analytic models (IAU 2006 precession and
// mean sidereal time for the Earth, IAU rotation elements for the rest). Also
// the body figures: the WGS84 ellipsoid, the lunar sphere and the lunar
// principal-axis to mean-Earth rotation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "coords/frame.h"
#include "coords/observer_error.h"
#include "coords/origin.h"
#include "kernels/bpc.h"
#include "time/epoch.h"

namespace korvanis::coords {

using Matrix3 = std::array<double, 9>;  // row by row
using Vector3 = std::array<double, 3>;

// Binary-PCK frame pairs (frame class id, relative frame id).
inline constexpr std::int32_t kEarthBpcFrame = 3000;  // ITRF93 ...
inline constexpr std::int32_t kEarthBpcReference = 17;  // ... relative to ECLIPJ2000
inline constexpr std::int32_t kMoonBpcFrame = 31008;  // lunar principal axes ...
inline constexpr std::int32_t kMoonBpcReference = 1;  // ... relative to J2000

// The orientation segments cannot answer: the pair is absent, or none of its
// segments covers the epoch.
struct BpcError {
  enum class Kind : std::uint8_t { MissingPair, NotCovered };
  Kind kind = Kind::MissingPair;
  std::int32_t frame = 0;
  std::int32_t reference = 0;
  double mjd_tdb = 0.0;

  std::string to_string() const;
  bool operator==(const BpcError&) const = default;
};

// r takes ITRF93 components to ICRF components; w is the angular velocity (rad/s,
// ICRF components), so that dr/dt = [w]x r.
struct EarthRotation {
  Matrix3 r{};
  Vector3 w{};
};

enum class OrientationSource : std::uint8_t { Bpc = 0, IauFallback = 1 };

struct EarthOrientation {
  Matrix3 r{};
  Vector3 w{};
  time::Epoch epoch;  // as passed in
  OrientationSource source = OrientationSource::Bpc;
};

// The Earth from the (3000, 17) segments at an MJD TDB.
std::expected<EarthRotation, BpcError> earth_orientation_bpc(const kernels::BpcSet& set, double mjd_tdb);

// IAU 2006 precession and mean sidereal time, UT1 taken as UTC; no nutation and
// no polar motion. Never fails.
EarthRotation earth_rotation_iau(double mjd_tdb);

// The Earth for observers: segments first; below the historical floor of the
// Earth kernels the analytic model, announced once per Julian year on standard
// error; otherwise a coverage error. A null set is a set without Earth segments.
std::expected<EarthOrientation, ObserverError> earth_orientation_at(const kernels::BpcSet* set,
                                                                    const time::Epoch& epoch);

// An ICRF position p (km) into the Earth-fixed frame: position r^T p and the
// velocity r^T (p x w) of an inertially fixed point seen from the rotating Earth.
// Segments only, no analytic fallback.
std::expected<std::array<double, 6>, BpcError> rotate_jet_state_to_earth_fixed(const kernels::BpcSet& set,
                                                                               const Vector3& p, double mjd_tdb);
// An Earth-fixed point q (km) into ICRF: position r q, velocity w x (r q).
std::expected<std::array<double, 6>, BpcError> rotate_jet_state_from_earth_fixed(const kernels::BpcSet& set,
                                                                                 const Vector3& q, double mjd_tdb);

// True when some segment of the pair covers the epoch; false when the set is
// null or the pair is absent or empty.
bool bpc_covers(const kernels::BpcSet* set, std::int32_t frame, std::int32_t reference, double mjd_tdb);

// What spherical-harmonic gravity hands over to orient a body on each
// evaluation: a fixed pole, or a body with the integration frame and the
// orientation segments that may be used (null: analytic models only).
struct BodyOrientationSpec {
  static constexpr std::uint8_t kFixedPole = 1;
  static constexpr std::uint8_t kBody = 0;

  std::uint8_t kind = kBody;
  Vector3 pole{0.0, 0.0, 1.0};  // unit vector, fixed pole only
  Origin origin = Origin::Earth;
  Frame frame = Frame::EclipticJ2000;
  const kernels::BpcSet* orientation = nullptr;

  static BodyOrientationSpec fixed_pole(const Vector3& pole) {
    BodyOrientationSpec s;
    s.kind = kFixedPole;
    s.pole = pole;
    return s;
  }
  static BodyOrientationSpec body(const Origin& origin, Frame frame, const kernels::BpcSet* orientation) {
    BodyOrientationSpec s;
    s.kind = kBody;
    s.origin = origin;
    s.frame = frame;
    s.orientation = orientation;
    return s;
  }
};

// The rotation of a fixed pole: the one about the axis z × pole that turns z
// onto the pole (the identity, or the half turn about x, when the pole is ±z
// within 1e-14), rows as body_orientation_at gives them. Never fails.
Matrix3 fixed_pole_rotation(const Vector3& pole);

// Row by row, the matrix taking integration-frame components to body-fixed
// components (its third row is the pole), or the reason there is none.
std::expected<Matrix3, std::string> body_orientation_at(const BodyOrientationSpec& request, double mjd_tdb);

// The IAU rotation-element model of a body: body-fixed components to ECLIPJ2000
// components. Bodies outside the table: "no body-orientation model available for {}".
std::expected<Matrix3, std::string> iau_rotation_model(const Origin& origin, double mjd_tdb);

struct Ellipsoid {
  std::string_view name;
  double a = 0.0;   // equatorial radius, km
  double f = 0.0;   // flattening
  double b = 0.0;   // polar radius, km
  double e2 = 0.0;  // first eccentricity squared
  double ep2 = 0.0; // second eccentricity squared
};

const Ellipsoid& wgs84_ellipsoid();
const Ellipsoid& iau2015_moon_sphere();
// Lunar principal axes to mean Earth/polar axis: the transpose of
// R3(67.8526") R2(78.6944") R1(0.2785").
const Matrix3& moon_pa_to_me();

struct BodyFigure {
  OriginTag tag;
  const Ellipsoid& (*ellipsoid)();
  double equatorial_radius_km;
  const Matrix3& (*extra_rotation)();  // null when none
  std::int32_t bpc_frame;
  std::int32_t bpc_reference;
};

// Earth and Moon.
std::span<const BodyFigure> body_figures();
const BodyFigure* body_figure(OriginTag tag);

namespace detail {
// |Delta T| estimate (s) used for the size of the fallback warning's error.
double delta_t_estimate(double year);
// The fallback warning line without its newline.
std::string fallback_warning(double mjd_tdb);
}  // namespace detail

}  // namespace korvanis::coords
