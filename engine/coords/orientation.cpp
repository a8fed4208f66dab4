/*
 * Provides the rotations between inertial and body-fixed axes, the Earth's rotation rate vector,
 * and the figures of the Earth and the Moon. Angles come from binary-PCK segments where these
 * cover the epoch; analytic models serve other cases, under rules that differ between the entry
 * points. Matrices are row-major and act on column vectors, so in `mul(a, b)` the rotation `b`
 * applies first. Rotations are mostly built from inertial to body-fixed axes and transposed where
 * the opposite direction is needed. The only mutable shared state is the set of years already
 * warned about, which its mutex guards.
 */
#include "coords/orientation.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

#include "kernels/daf.h"
#include "kernels/ephemeris_data.h"
#include "math/constants.h"
#include "math/jet_vec3.h"
#include "text/format.h"

namespace korvanis::coords {

namespace {

constexpr double kPi = 3.14159265358979323846;
using math::kDegree;
using math::kTwoPi;
// One arcsecond in radians, pi / 648000.
constexpr double kArcsecond = 4.84813681109536e-6;
// The half day is there because an MJD starts at midnight and the J2000 epoch falls at noon.
constexpr double kMjdJ2000 = 51544.5;
constexpr double kEarthRate = 7.292115e-5;  // rad/s, mean rotation of the analytic model

// Frame rotations about x, y, z: they take components into the rotated frame;
// by the angle, or by its cosine and sine.
Matrix3 rot1(double c, double s) { return {1.0, 0.0, 0.0, 0.0, c, s, 0.0, -s, c}; }
Matrix3 rot1(double a) { return rot1(std::cos(a), std::sin(a)); }
// The minus sign sits in the first row, unlike in the other two rotations, because the axes follow
// y in the order z, x. A turn by 90 degrees takes (0, 0, 1) to (-1, 0, 0).
Matrix3 rot2(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {c, 0.0, -s, 0.0, 1.0, 0.0, s, 0.0, c};
}
// The axes turn and the vector stays: with an angle of 90 degrees, (0, 1, 0) becomes (1, 0, 0),
// since the new x axis now points along the old y axis.
Matrix3 rot3(double c, double s) { return {c, s, 0.0, -s, c, 0.0, 0.0, 0.0, 1.0}; }
Matrix3 rot3(double a) { return rot3(std::cos(a), std::sin(a)); }
// R1(eps) with the stored obliquity constants: ICRF to ecliptic components.
constexpr Matrix3 kIcrfToEcliptic{1.0, 0.0, 0.0, 0.0, kCosObliquity, kSinObliquity, 0.0, -kSinObliquity,
                                  kCosObliquity};
// The transpose of the matrix above. The two must change together, or a trip to the ecliptic and
// back no longer returns the same vector.
constexpr Matrix3 kEclipticToIcrf{1.0, 0.0, 0.0, 0.0, kCosObliquity, -kSinObliquity, 0.0, kSinObliquity,
                                  kCosObliquity};

Matrix3 mul(const Matrix3& a, const Matrix3& b) {
  Matrix3 c{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      c[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    }
  }
  return c;
}
// For a rotation the transpose is also the inverse, which is why no matrix inversion appears in
// this code.
Matrix3 transpose(const Matrix3& a) { return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]}; }
Vector3 mat_vec(const Matrix3& a, const Vector3& v) {
  return {a[0] * v[0] + a[1] * v[1] + a[2] * v[2], a[3] * v[0] + a[4] * v[1] + a[5] * v[2],
          a[6] * v[0] + a[7] * v[1] + a[8] * v[2]};
}
// Multiplies by the transpose without forming it, so it undoes `mat_vec` for the same rotation.
Vector3 mat_t_vec(const Matrix3& a, const Vector3& v) {
  return {a[0] * v[0] + a[3] * v[1] + a[6] * v[2], a[1] * v[0] + a[4] * v[1] + a[7] * v[2],
          a[2] * v[0] + a[5] * v[1] + a[8] * v[2]};
}

struct BpcAngles {
  std::array<double, 6> v;  // phi, delta, w and their rates
};

// Keeps two failures apart: no segment list for the pair gives MissingPair, while a list that
// yields no angles at this epoch gives NotCovered. The error carries the pair and the epoch for
// its message.
std::expected<BpcAngles, BpcError> pair_angles(const kernels::BpcSet& set, std::int32_t frame,
                                               std::int32_t reference, double mjd_tdb) {
  const kernels::BpcSegmentList* list = set.find(frame, reference);
  if (list == nullptr) return std::unexpected(BpcError{BpcError::Kind::MissingPair, frame, reference, mjd_tdb});
  auto angles = kernels::bpc_chebyshev_angles(*list, mjd_tdb);
  if (!angles) return std::unexpected(BpcError{BpcError::Kind::NotCovered, frame, reference, mjd_tdb});
  return BpcAngles{*angles};
}

// R3(w) R1(delta) R3(phi): reference-frame components to body-fixed components.
Matrix3 euler_matrix(const BpcAngles& a) { return mul(rot3(a.v[2]), mul(rot1(a.v[1]), rot3(a.v[0]))); }

// Body-fixed to ECLIPJ2000 components for one pair.
std::expected<Matrix3, BpcError> bpc_body_to_ecliptic(const kernels::BpcSet& set, std::int32_t frame,
                                                      std::int32_t reference, double mjd_tdb) {
  auto angles = pair_angles(set, frame, reference, mjd_tdb);
  if (!angles) return std::unexpected(angles.error());
  Matrix3 m = euler_matrix(*angles);
  // The Earth pair has its angles relative to the ecliptic already. Angles of any other pair are
  // taken as relative to ICRF, so ecliptic components must first be turned to ICRF, which is why
  // that matrix stands on the right.
  if (reference != kEarthBpcReference) m = mul(m, kEclipticToIcrf);
  return transpose(m);
}

// The rates have different time units: T counts Julian centuries from J2000 and d counts days. A
// pole rate entered per day would come out 36525 times too small.
struct IauElements {
  OriginTag tag;
  std::int32_t naif;
  double a0, a1;          // alpha0 = a0 + a1 T (deg)
  double d0, d1;          // delta0 = d0 + d1 T (deg)
  double w0, w1, w2;      // W = w0 + w1 d + w2 d^2 (deg)
};

// Planets are listed under their barycenter tags, since the lookup compares tags. A negative w1,
// as for Venus and Uranus, means a backward spin. The Earth's 360.9856 degrees per day is one full
// turn plus the daily step along its orbit.
constexpr IauElements kIauTable[] = {
    {OriginTag::Sun, 10, 286.13, 0.0, 63.87, 0.0, 84.176, 14.1844, 0.0},
    {OriginTag::Mercury, 199, 281.0103, -0.0328, 61.4155, -0.0049, 329.5988, 6.1385108, 0.0},
    {OriginTag::Venus, 299, 272.76, 0.0, 67.16, 0.0, 160.2, -1.4813688, 0.0},
    {OriginTag::Earth, 399, 0.0, -0.641, 90.0, -0.557, 190.147, 360.9856235, 0.0},
    {OriginTag::Moon, 301, 269.9949, 0.0031, 66.5392, 0.013, 38.3213, 13.17635815, -1.4e-12},
    {OriginTag::MarsBarycenter, 499, 317.269202, -0.10927547, 54.432516, -0.05827105, 176.049863,
     350.891982443297, 0.0},
    {OriginTag::JupiterBarycenter, 599, 268.056595, -0.006499, 64.495303, 0.002413, 284.95, 870.536, 0.0},
    {OriginTag::SaturnBarycenter, 699, 40.589, -0.036, 83.537, -0.004, 38.9, 810.7939024, 0.0},
    {OriginTag::UranusBarycenter, 799, 257.311, 0.0, -15.175, 0.0, 203.81, -501.1600928, 0.0},
    {OriginTag::NeptuneBarycenter, 899, 299.36, 0.0, 43.46, 0.0, 253.18, 536.3128492, 0.0},
    {OriginTag::PlutoBarycenter, 999, 132.993, 0.0, -6.163, 0.0, 302.695, 56.3625225, 0.0},
};

std::string no_model_text(const Origin& origin) {
  if (origin.is_observatory()) return fmt_origin_debug(origin) + " is not a celestial body";
  return "no body-orientation model available for " + fmt_origin_debug(origin);
}

// One instance is shared by all threads; `years` may be touched only while `mutex` is held.
struct WarnedYears {
  std::mutex mutex;
  std::set<std::int64_t> years;
};

// The local static is created on first use, and the language makes that creation safe when several
// threads arrive together.
WarnedYears& warned_years() {
  static WarnedYears w;
  return w;
}

}  // namespace

std::string BpcError::to_string() const {
  if (kind == Kind::MissingPair) {
    return text::fill("no binary-PCK orientation segments for frame {} relative to frame {}", text::integer(frame),
                      text::integer(reference));
  }
  return text::fill("binary-PCK orientation of frame {} relative to frame {} does not cover MJD TDB {}",
                    text::integer(frame), text::integer(reference), text::plain(mjd_tdb));
}

// Returns the rotation from Earth-fixed to ICRF components together with the rate vector in ICRF
// components. Both come from one evaluation of the segment, so they belong to exactly the same
// epoch.
std::expected<EarthRotation, BpcError> earth_orientation_bpc(const kernels::BpcSet& set, double mjd_tdb) {
  auto angles = pair_angles(set, kEarthBpcFrame, kEarthBpcReference, mjd_tdb);
  if (!angles) return std::unexpected(angles.error());
  const auto& a = angles->v;
  // The matrix and the rate share the sines and cosines of phi and delta.
  const double cphi = std::cos(a[0]), sphi = std::sin(a[0]);
  const double cdel = std::cos(a[1]), sdel = std::sin(a[1]);
  const Matrix3 euler = mul(rot3(a[2]), mul(rot1(cdel, sdel), rot3(cphi, sphi)));  // euler_matrix
  const Matrix3 itrf_from_icrf = mul(euler, kIcrfToEcliptic);
  // Adds three spins, each about its own axis: the phi rate about z, the delta rate about the node
  // (cos phi, sin phi, 0), and the w rate about the pole (sin delta sin phi, -sin delta cos phi,
  // cos delta). With delta at zero, the phi and w rates simply add along z.
  const Vector3 w_ecliptic{a[4] * cphi + a[5] * sdel * sphi, a[4] * sphi - a[5] * sdel * cphi,
                           a[3] + a[5] * cdel};
  return EarthRotation{transpose(itrf_from_icrf), mat_vec(kEclipticToIcrf, w_ecliptic)};
}

EarthRotation earth_rotation_iau(double t) {
  // UT1 is taken as UTC; inside a leap second look one second later and step back.
  double u = t;
  if (auto utc = time::mjd_utc_from_tdb(t)) {
    u = *utc;
  } else if (utc.error().kind == time::TimeErrorKind::LeapSecondNotRepresentable) {
    // When this conversion fails too, or the first one failed for another reason, `u` stays at the
    // TDB value and the rotation angle is computed from that.
    if (auto later = time::mjd_utc_from_tdb(t + 1.0 / 86400.0)) u = *later - 1.0 / 86400.0;
  }

  const double T = (t - kMjdJ2000) / 36525.0;
  const double T2 = T * T, T3 = T2 * T, T4 = T3 * T, T5 = T4 * T;
  // The three precession angles are polynomials in arcseconds. At T = 0, theta is zero while zeta
  // and z are 2.650545 and -2.650545, so the two z rotations cancel and the precession is the
  // identity.
  const double zeta = (2.650545 + 2306.083227 * T + 0.2988499 * T2 + 0.01801828 * T3 - 0.000005971 * T4) *
                      kArcsecond;
  const double theta = (2004.191903 * T - 0.4294934 * T2 - 0.04182264 * T3 - 0.000007089 * T4) * kArcsecond;
  const double z = (-2.650545 + 2306.077181 * T + 1.0927348 * T2 + 0.01826837 * T3 - 0.000028596 * T4) *
                   kArcsecond;

  const double v = (u - kMjdJ2000) * 1.0027378119113546 + 0.779057273264;
  // Truncation keeps the sign, so epochs well before J2000 give a negative fraction: v = -0.25
  // stays -0.25 and becomes 0.75 after the correction. The fmod below needs the same step for the
  // same reason.
  double f = v - std::trunc(v);
  if (f < 0.0) f += 1.0;
  const double era = kTwoPi * f;
  double gmst = std::fmod(era + (0.014506 + 4612.156534 * T + 1.3915817 * T2 - 0.00000044 * T3 -
                                 0.000029956 * T4 - 0.0000000368 * T5) *
                                    kArcsecond,
                          kTwoPi);
  if (gmst < 0.0) gmst += kTwoPi;

  // Read from the right: the three precession rotations lead from ICRF to the equator of date,
  // then the sidereal angle turns with the Earth. Precession runs on TDB, the Earth rotation angle
  // on `u`.
  const Matrix3 itrf_from_icrf = mul(rot3(gmst), mul(rot3(-z), mul(rot2(theta), rot3(-zeta))));
  return EarthRotation{transpose(itrf_from_icrf), {0.0, 0.0, kEarthRate}};
}

namespace detail {

double delta_t_estimate(double year) {
  if (year <= 1600.0) {
    const double x = (year - 1820.0) / 100.0;
    return 32.0 * x * x - 20.0;
  }
  if (year >= 1960.0) return 33.2;
  static constexpr double kYears[] = {1600, 1700, 1800, 1850, 1900, 1920, 1940, 1960};
  static constexpr double kDeltaT[] = {120, 9, 13.7, 6.8, -2.8, 21.2, 24.3, 33.2};
  // The early returns above keep this search inside the table, as any year left is below the last
  // entry. For 1910 it stops at 1900, s is 0.5, and the result is -2.8 + 0.5 * 24 = 9.2.
  std::size_t i = 0;
  while (kYears[i + 1] < year) ++i;
  const double s = (year - kYears[i]) / (kYears[i + 1] - kYears[i]);
  return kDeltaT[i] + s * (kDeltaT[i + 1] - kDeltaT[i]);
}

std::string fallback_warning(double t) {
  const double year = (t - kMjdJ2000) / 365.25 + 2000.0;
  // Seconds of delta T times 15.041 arcseconds of rotation per second times 30.92 m per arcsecond
  // on the equator. For 33.2 s this gives about 15.4 km. The absolute value is needed because
  // delta T is negative around 1900.
  const double km = std::fabs(delta_t_estimate(year)) * 15.041 * 30.92 / 1000.0;
  return text::fill(
      "[pelmondrie] WARNING BPCFallbackToIAU: observer epoch MJD TDB = {} is below the Earth-orientation "
      "historical floor ({}); using the analytic IAU 2006 model. Accuracy here is ΔT-limited, NOT the post-1962 "
      "~0.3 km figure: ≈{} km of equatorial position at this epoch, growing with unmodeled ΔT (UT1−TT) toward ~15 "
      "km by 1960 (and worse before ~1700), with a ~15 km discontinuity at the 1960-01-01 UTC boundary (see "
      "earth_rotation_iau accuracy budget)",
      text::fixed(t, 3), text::plain(kernels::kEarthMandateStart), text::fixed(km, 1));
}

}  // namespace detail

// Tries the segments first at any epoch, even below the mandate start. Only an epoch below that
// start may fall back to the analytic model; later ones get an error, so a missing kernel cannot
// quietly lower the accuracy.
std::expected<EarthOrientation, ObserverError> earth_orientation_at(const kernels::BpcSet* set,
                                                                    const time::Epoch& epoch) {
  const double t = epoch.mjd_tdb();
  if (set != nullptr) {
    if (auto rot = earth_orientation_bpc(*set, t)) {
      return EarthOrientation{rot->r, rot->w, epoch, OrientationSource::Bpc};
    }
  }
  // Written as a negated comparison so that a NaN epoch takes the error path and not the fallback.
  if (!(t < kernels::kEarthMandateStart)) {
    const std::optional<kernels::MjdWindow> window = kernels::earth_orientation_window(set);
    // If the loaded window spans the whole mandate, the kernels are complete and the epoch itself
    // is out of reach. Otherwise the error carries the window, so its text can name the kernels
    // that are absent.
    if (window && window->start <= kernels::kEarthMandateStart && window->end >= kernels::kEarthMandateEnd) {
      return std::unexpected(ObserverError{ObserverError::BpcDoesNotCover{t}});
    }
    return std::unexpected(ObserverError{ObserverError::EarthOrientationCoverage{
        t, window, kernels::kEarthMandateStart, kernels::kEarthMandateEnd}});
  }

  // Announce the fallback once per Julian year; print after releasing the lock.
  const std::int64_t year = kernels::saturating_i64(std::floor((t - kMjdJ2000) / 365.25 + 2000.0));
  bool first = false;
  {
    WarnedYears& warned = warned_years();
    std::lock_guard lock(warned.mutex);
    // `second` is true only for the call that added the year, so threads arriving with the same
    // year print one warning between them.
    first = warned.years.insert(year).second;
  }
  if (first) {
    const std::string line = detail::fallback_warning(t) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  const EarthRotation rot = earth_rotation_iau(t);
  return EarthOrientation{rot.r, rot.w, epoch, OrientationSource::IauFallback};
}

std::expected<std::array<double, 6>, BpcError> rotate_jet_state_to_earth_fixed(const kernels::BpcSet& set,
                                                                               const Vector3& p, double mjd_tdb) {
  auto rot = earth_orientation_bpc(set, mjd_tdb);
  if (!rot) return std::unexpected(rot.error());
  const Vector3 q = mat_t_vec(rot->r, p);
  // The cross product is p x w, the negative of w x p: a point at rest in ICRF appears to move
  // backward in the turning axes. The input is a position only, so a velocity of its own is not
  // included.
  const Vector3 v = mat_t_vec(rot->r, math::jet_vec3_cross(p, rot->w));
  return std::array<double, 6>{q[0], q[1], q[2], v[0], v[1], v[2]};
}

std::expected<std::array<double, 6>, BpcError> rotate_jet_state_from_earth_fixed(const kernels::BpcSet& set,
                                                                                 const Vector3& q, double mjd_tdb) {
  auto rot = earth_orientation_bpc(set, mjd_tdb);
  if (!rot) return std::unexpected(rot.error());
  const Vector3 p = mat_vec(rot->r, q);
  // The velocity in ICRF of a point that rests on the turning Earth. `p` must already be in ICRF
  // components, as the rate vector is.
  const Vector3 v = math::jet_vec3_cross(rot->w, p);
  return std::array<double, 6>{p[0], p[1], p[2], v[0], v[1], v[2]};
}

// Both ends of a segment count as covered. The epoch is converted first because segment bounds are
// stored in ephemeris time. A null set or an unknown pair counts as not covered.
bool bpc_covers(const kernels::BpcSet* set, std::int32_t frame, std::int32_t reference, double mjd_tdb) {
  if (set == nullptr) return false;
  const kernels::BpcSegmentList* list = set->find(frame, reference);
  if (list == nullptr) return false;
  const double et = kernels::et_from_mjd(mjd_tdb);
  for (std::size_t i = list->segments.size(); i-- > 0;) {
    if (list->starts[i] <= et && et <= list->ends[i]) return true;
  }
  return false;
}

std::expected<Matrix3, std::string> iau_rotation_model(const Origin& origin, double mjd_tdb) {
  for (const IauElements& e : kIauTable) {
    if (e.tag != origin.tag()) continue;
    const double d = mjd_tdb - kMjdJ2000;
    const double T = d / 36525.0;
    const double alpha = (e.a0 + e.a1 * T) * kDegree;
    const double delta = (e.d0 + e.d1 * T) * kDegree;
    const double w = (e.w0 + e.w1 * d + e.w2 * d * d) * kDegree;
    // The first turn brings x to the node of the body's equator, the second tilts z onto the pole,
    // the third applies the spin. For the Earth at J2000, alpha is 0 and delta 90 degrees, so the
    // tilt vanishes and a single z rotation of 90 + 190.147 = 280.147 degrees remains.
    const Matrix3 body_from_icrf = mul(rot3(w), mul(rot1(kPi / 2.0 - delta), rot3(kPi / 2.0 + alpha)));
    return mul(kIcrfToEcliptic, transpose(body_from_icrf));
  }
  return std::unexpected(no_model_text(origin));
}

// Turns the pole onto the z axis by the shortest rotation, about the axis (-py, px, 0) / h. The
// pole must have unit length. For (1, 0, 0) the third row is (1, 0, 0), so the pole maps to (0, 0,
// 1).
Matrix3 fixed_pole_rotation(const Vector3& pole) {
  const double px = pole[0], py = pole[1], pz = pole[2];
  // Close to either pole h goes to zero and the axis is undefined, so both cases are settled
  // before the division: the identity for +z, and a half turn about x for -z.
  if (std::fabs(pz - 1.0) < 1e-14) return Matrix3{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  if (std::fabs(pz + 1.0) < 1e-14) return Matrix3{1.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, -1.0};
  const double h = std::sqrt(px * px + py * py);
  const double kx = -py / h, ky = px / h, c = pz;
  return Matrix3{c + (1.0 - c) * kx * kx, (1.0 - c) * kx * ky, -px,
                 (1.0 - c) * kx * ky,     c + (1.0 - c) * ky * ky, -py,
                 px,                      py,                      pz};
}

// The result takes components in the requested frame to body-fixed ones. A fixed pole returns at
// once, without regard to frame, origin or epoch.
std::expected<Matrix3, std::string> body_orientation_at(const BodyOrientationSpec& request, double t) {
  if (request.kind == BodyOrientationSpec::kFixedPole) return fixed_pole_rotation(request.pole);

  const Origin& origin = request.origin;
  Matrix3 a{};  // body-fixed to ECLIPJ2000 components
  // An empty result means success and `a` has been set; otherwise it holds the error text. The set
  // is dereferenced here without a test, so callers first ask `bpc_covers`, which is false for a
  // null set.
  auto from_bpc = [&](std::int32_t frame, std::int32_t reference) -> std::optional<std::string> {
    auto m = bpc_body_to_ecliptic(*request.orientation, frame, reference, t);
    if (!m) return text::fill("BPC has no coverage for {} at MJD TDB {}", fmt_origin_debug(origin), text::plain(t));
    a = *m;
    return std::nullopt;
  };
  // The Earth from its segments into ICRF, as the general path below forms it
  // (R3(w) R1(delta) R3(phi), then the ecliptic-to-ICRF turn) with the products
  // of exact zeros and ones left out: one sincos per angle and no rates.
  if (origin.tag() == OriginTag::Earth && request.frame == Frame::ICRF && request.orientation != nullptr) {
    if (const kernels::BpcSegmentList* list = request.orientation->find(kEarthBpcFrame, kEarthBpcReference)) {
      if (auto angles = kernels::bpc_chebyshev_angles_only(*list, t)) {
        const auto& v = *angles;
        const double c3 = std::cos(v[0]), s3 = std::sin(v[0]);
        const double cd = std::cos(v[1]), sd = std::sin(v[1]);
        const double cw = std::cos(v[2]), sw = std::sin(v[2]);
        // R1(delta) R3(phi).
        const Matrix3 m1{c3, s3, 0.0, -(cd * s3), cd * c3, sd, sd * s3, -(sd * c3), cd};
        // R3(w) times that.
        Matrix3 m;
        // A rotation about z mixes the first two rows only; the third is copied. The step after it
        // likewise leaves the first column alone, because the obliquity turn is about x.
        for (int j = 0; j < 3; ++j) {
          m[j] = cw * m1[j] + sw * m1[3 + j];
          m[3 + j] = -sw * m1[j] + cw * m1[3 + j];
          m[6 + j] = m1[6 + j];
        }
        // Times R1(eps): ICRF components in.
        Matrix3 r;
        for (int i = 0; i < 3; ++i) {
          r[3 * i] = m[3 * i];
          r[3 * i + 1] = m[3 * i + 1] * kCosObliquity + m[3 * i + 2] * -kSinObliquity;
          r[3 * i + 2] = m[3 * i + 1] * kSinObliquity + m[3 * i + 2] * kCosObliquity;
        }
        return r;
      }
    }
  }
  switch (origin.tag()) {
    case OriginTag::Earth:
      if (bpc_covers(request.orientation, kEarthBpcFrame, kEarthBpcReference, t)) {
        if (auto e = from_bpc(kEarthBpcFrame, kEarthBpcReference)) return std::unexpected(std::move(*e));
      } else {
        // Unlike `earth_orientation_at`, this uses the analytic model at any epoch the segments do
        // not cover, without a warning. The Earth row of the table is not used here.
        a = mul(kIcrfToEcliptic, earth_rotation_iau(t).r);
      }
      break;
    case OriginTag::Moon:
      if (bpc_covers(request.orientation, kMoonBpcFrame, kMoonBpcReference, t)) {
        if (auto e = from_bpc(kMoonBpcFrame, kMoonBpcReference)) return std::unexpected(std::move(*e));
        break;
      }
      // Without lunar segments for the epoch, the Moon takes the table model like the other
      // bodies.
      [[fallthrough]];
    default: {
      auto m = iau_rotation_model(origin, t);
      if (!m) return std::unexpected(std::move(m.error()));
      a = *m;
    }
  }

  // `a` leads from body to ecliptic, so its transpose is the answer for the ecliptic; ICRF input
  // needs the obliquity turn first. The frame is checked last, so a body without a model reports
  // that before an unsupported frame.
  switch (request.frame) {
    case Frame::EclipticJ2000:
      return transpose(a);
    case Frame::ICRF:
      return mul(transpose(a), kIcrfToEcliptic);
    case Frame::ITRF93:
      return std::unexpected(std::string("ITRF93 is not a valid integration frame"));
    case Frame::Galactic:
      break;
  }
  return std::unexpected(std::string("Galactic frame not supported for body-fixed rotations"));
}

const Ellipsoid& wgs84_ellipsoid() {
  static const Ellipsoid e{"WGS84", 6378.137, 0.0033528106647474805, 6356.752314245179, 0.0066943799901413165,
                           0.006739496742276434};
  return e;
}

const Ellipsoid& iau2015_moon_sphere() {
  static const Ellipsoid e{"IAU2015", 1737.4, 0.0, 1737.4, 0.0, 0.0};
  return e;
}

// A rotation very close to the identity. Its largest off-diagonal element alone moves a point on
// the lunar surface by up to 0.66 km (1737.4 km times 0.000382).
const Matrix3& moon_pa_to_me() {
  static const Matrix3 m{0.9999998731138765,     -0.00032895865791419384, 0.00038152120821145725,
                         0.0003289591969874854,  0.9999999458920105,      -1.3502060036227023e-06,
                         -0.00038152074340615683, 1.4757107425872326e-06, 0.9999999272198697};
  return m;
}

// The Earth's row has a null pointer where the Moon has its extra rotation, so a user must test it
// before the call. The array is static, which keeps the returned span valid.
std::span<const BodyFigure> body_figures() {
  static const BodyFigure figures[] = {
      {OriginTag::Earth, &wgs84_ellipsoid, 6378.137, nullptr, kEarthBpcFrame, kEarthBpcReference},
      {OriginTag::Moon, &iau2015_moon_sphere, 1737.4, &moon_pa_to_me, kMoonBpcFrame, kMoonBpcReference},
  };
  return figures;
}

// Returns null for any tag other than the Earth and the Moon; the pointer refers to the static
// table.
const BodyFigure* body_figure(OriginTag tag) {
  for (const BodyFigure& f : body_figures()) {
    if (f.tag == tag) return &f;
  }
  return nullptr;
}

}  // namespace korvanis::coords
