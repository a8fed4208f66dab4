/*
 * Turns an observer, named by code or given by geodetic coordinates, into a barycentric ICRF state
 * at an epoch. The public placement methods of Observer go through one resolver, which picks the
 * path; ground sites from either path meet in one routine that adds the rotated site to the
 * Earth's state. Work is done in km and km/s, and the change to AU and AU/day comes last. Failures
 * travel back as values, with the Earth readings kept beside the state until a caller drops them.
 */
#include "coords/observer.h"

#include <cmath>

#include "coords/origin_shift.h"

#include "kernels/daf.h"
#include "math/constants.h"
#include "text/fault.h"
#include "text/format.h"
#include "text/utf8.h"
#include "time/iso.h"

namespace korvanis::coords {

namespace {

constexpr double kWgs84A = 6378.137;  // km; also the parallax unit
constexpr double kWgs84E2 = 0.0066943799901413165;
// One minus the constant above; the two must agree for sites to lie on the ellipsoid.
constexpr double kWgs84OneMinusE2 = 0.9933056200098587;
using math::kDegree;

struct Roving {
  std::string_view code, name;
};
// Compared before the registry lookup, so these codes give NoFixedSite with the name shown here
// even when the registry has an entry for them.
constexpr Roving kNoFixedSite[] = {
    {"247", "Roving Observer"},
    {"270", "Unistellar Network, Roving Observer"},
    {"275", "Non-geocentric Occultation Observation"},
};

// Frame and origin are left at the defaults of ObserverState, ICRF and the solar system
// barycentre, so the state passed in must already be relative to that barycentre and in km, km/s.
ObserverState barycentric(const kernels::State& s, const time::Epoch& epoch, const ObsCode& code,
                          std::optional<std::uint32_t> night) {
  ObserverState out;
  out.night_date = night;
  out.epoch = epoch;
  const State6 au = km_to_au(s);
  for (int i = 0; i < 3; ++i) {
    out.position[i] = au[i];
    out.velocity[i] = au[i + 3];
  }
  out.code = code;
  return out;
}

kernels::State add(const kernels::State& a, const kernels::State& b) {
  kernels::State s{};
  for (int i = 0; i < 6; ++i) s[i] = a[i] + b[i];
  return s;
}

// A body-fixed site (p km, v km/s) in ICRF at an orientation: r p and r v + w x (r p).
kernels::State site_offset(const EarthOrientation& eo, const Vector3& p, const Vector3& v) {
  // The matrix is stored by rows: element (i, j) is r[3 * i + j].
  const Matrix3& r = eo.r;
  const Vector3& w = eo.w;
  kernels::State s{};
  for (int i = 0; i < 3; ++i) {
    s[i] = r[3 * i] * p[0] + r[3 * i + 1] * p[1] + r[3 * i + 2] * p[2];
    s[i + 3] = r[3 * i] * v[0] + r[3 * i + 1] * v[1] + r[3 * i + 2] * v[2];
  }
  // The cross product uses the rotated position in s[0] to s[2], so it must follow the loop. With
  // w along z at 7.292e-5 rad/s and a site 6378.137 km out on the x axis, it adds about 0.465 km/s
  // along y.
  s[3] += w[1] * s[2] - w[2] * s[1];
  s[4] += w[2] * s[0] - w[0] * s[2];
  s[5] += w[0] * s[1] - w[1] * s[0];
  return s;
}

// A ground site p (km, Earth-fixed, at rest) placed at the epoch: the Earth's
// barycentric state plus the site turned into ICRF, with both readings kept.
std::expected<EarthPlacement, ObserverError> place_site(const kernels::EphemerisData& data, const time::Epoch& epoch,
                                                        const Vector3& p, const ObsCode& code,
                                                        std::optional<std::uint32_t> night) {
  // The translation is read before the orientation, so when both would fail the caller sees the
  // translation error.
  auto earth = earth_ssb_state(data.spk(), epoch.mjd_tdb());
  if (!earth) return std::unexpected(std::move(earth.error()));
  auto eo = earth_orientation_at(data.bpc(), epoch);
  if (!eo) return std::unexpected(std::move(eo.error()));
  // The site is at rest on the Earth, so its velocity relative to the geocentre comes wholly from
  // the spin term. The Earth's state and spin are returned as well, sparing callers a second
  // reading.
  return EarthPlacement{barycentric(add(*earth, site_offset(*eo, p, Vector3{})), epoch, code, night), *earth, eo->w};
}

// The WGS84 ellipsoid's point at a geodetic longitude and latitude (degrees)
// and height (metres), Earth-fixed, km.
Vector3 geodetic_site(double longitude_deg, double latitude_deg, double altitude_m) {
  const double phi = latitude_deg * kDegree, lambda = longitude_deg * kDegree;
  const double h = altitude_m / 1000.0;
  const double sin_phi = std::sin(phi), cos_phi = std::cos(phi);
  // Radius of curvature in the prime vertical, equal to the equatorial radius at latitude 0. At
  // the pole the z term below becomes 6378.137 * sqrt(0.9933056) = 6356.752 km, the polar radius.
  const double n = kWgs84A / std::sqrt(1.0 - kWgs84E2 * sin_phi * sin_phi);
  return {(n + h) * cos_phi * std::cos(lambda), (n + h) * cos_phi * std::sin(lambda),
          (n * kWgs84OneMinusE2 + h) * sin_phi};
}

// Reduces a kernel error to the reasons a space observer reports; kinds other than the two named
// count as a missing segment.
SpaceObserverReason reason_of(const kernels::SpkError& e) {
  switch (e.kind) {
    case kernels::SpkError::Kind::NoCoverage:
      return SpaceObserverReason::NotCovered;
    case kernels::SpkError::Kind::ChebyshevNormalization:
      return SpaceObserverReason::ChebyshevNormalization;
    default:
      return SpaceObserverReason::NoSegment;
  }
}

std::string_view trim(std::string_view s) {
  // Matches the ASCII blanks only, whatever the locale; the bytes of a multi-byte UTF-8 character
  // fall outside the range whether char is signed or not.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<kernels::State, ObserverError> earth_ssb_state(const kernels::SPKSet& spk, double mjd_tdb) {
  // The two legs are taken at the same instant so that they can be added component by component.
  // Whichever fails first ends the call, and its message is passed on as text.
  auto earth = spk.state(399, 3, mjd_tdb);
  if (!earth) return std::unexpected(ObserverError{ObserverError::SpkTranslation{earth.error().to_string()}});
  auto emb = spk.state(3, 0, mjd_tdb);
  if (!emb) return std::unexpected(ObserverError{ObserverError::SpkTranslation{emb.error().to_string()}});
  return add(*earth, *emb);
}

std::expected<kernels::State, ObserverError> site_offset_icrf(const kernels::BpcSet* orientation,
                                                              const time::Epoch& epoch, const Vector3& p,
                                                              const Vector3& v) {
  // Needs no Earth ephemeris, unlike place_site, and takes a site that moves in the Earth-fixed
  // frame.
  auto eo = earth_orientation_at(orientation, epoch);
  if (!eo) return std::unexpected(std::move(eo.error()));
  return site_offset(*eo, p, v);
}

std::optional<std::uint32_t> local_night_date(time::TimeScale scale, double mjd, double longitude_deg) {
  double x = mjd;
  // Just a TDB reading is converted; an MJD in another scale is used as it stands, as UTC.
  if (scale == time::TimeScale::TDB) {
    auto utc = time::mjd_utc_from_tdb(mjd);
    if (!utc) return std::nullopt;
    x = *utc;
  }
  // Longitudes may come as 0 to 360 east. Left at 290, a site at 70 west would be shifted forward
  // by 0.81 day instead of back by 0.19, and its date could come out a day late.
  const double l = longitude_deg > 180.0 ? longitude_deg - 360.0 : longitude_deg;
  // Subtracting half a day moves the change of date from local midnight to local noon. At
  // longitude -70 and MJD 60000.1 this gives 59999.41, so day 59999, and MJD 60000.3 after
  // midnight gives the same day: 20230224.
  const double local = l / 360.0 + x - 0.5;
  // A NaN epoch or longitude has no night; day 0 (1858-11-17) would be a
  // date nobody observed on.
  if (std::isnan(local)) return std::nullopt;
  // Rounding down rather than toward zero keeps days before MJD 0 whole: -0.3 belongs to day -1,
  // not day 0.
  const std::int64_t day = kernels::saturating_i64(std::floor(local));
  // Years beyond the 32-bit date range are refused before the calendar
  // arithmetic could overflow.
  constexpr std::int64_t kDayLimit = 1'000'000'000'000;
  if (day > kDayLimit || day < -kDayLimit) return std::nullopt;
  const time::CivilDate c = time::civil_from_day(day);
  // A negative year would make the packed number negative, and the cast to unsigned would turn it
  // into a false date.
  if (c.year < 0) return std::nullopt;
  // The packed date must fit as well: years above 429496 would wrap.
  const std::int64_t packed = c.year * 10000 + c.month * 100 + c.day;
  if (packed > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(packed);
}

namespace {

// The by-code path with the Earth readings kept.
std::expected<EarthPlacement, ObserverError> observatory_placement(std::string_view code, const time::Epoch& epoch,
                                                                   const kernels::EphemerisData& data,
                                                                   bool night_date) {
  // The order of the tests decides which error is seen: no registry, then a code without a fixed
  // site, then an unknown code, then missing orientation data, and only then failures in reading
  // the ephemeris.
  const kernels::ObservatoryRegistry* registry = data.observatory_registry();
  if (registry == nullptr) return std::unexpected(ObserverError{ObserverError::RegistryNotLoaded{}});
  for (const Roving& r : kNoFixedSite) {
    if (code == r.code) {
      return std::unexpected(ObserverError{ObserverError::NoFixedSite{std::string(r.name), obs_code_from_text(code)}});
    }
  }
  const kernels::ObservatoryEntry* entry = registry->get(code);
  if (entry == nullptr) return std::unexpected(ObserverError{ObserverError::UnknownObservatoryCode{std::string(code)}});

  const ObsCode entry_code = obs_code_from_text(entry->code_text());
  // Both parallax constants are zero for an entry without a place on the ground, so one nonzero
  // constant is enough to make it a site.
  const bool ground = entry->rho_cos_phi != 0.0 || entry->rho_sin_phi != 0.0;
  // Tested before any ephemeris is read, so missing orientation data is reported as such; the
  // geocentre needs none.
  if (ground && data.bpc() == nullptr) return std::unexpected(ObserverError{ObserverError::NoBPC{}});

  const double t = epoch.mjd_tdb();
  // A spacecraft is read directly relative to the barycentre, without going through the Earth. It
  // therefore has no Earth readings, and no night date even when one was asked for.
  if (const SpaceObservatory* sc = space_observatory(obs_code_from_text(code))) {
    auto s = data.spk().state(sc->naif_id, 0, t);
    if (!s) {
      return std::unexpected(
          ObserverError{ObserverError::SpaceObserverSpk{sc->naif_id, obs_code_from_text(code), reason_of(s.error())}});
    }
    return EarthPlacement{barycentric(*s, epoch, entry_code, std::nullopt), std::nullopt, std::nullopt};
  }

  // The observer is the Earth's centre: its state is the Earth's own, no spin is read, and the
  // night date stays none whatever the flag says.
  if (!ground) {
    auto earth = earth_ssb_state(data.spk(), t);
    if (!earth) return std::unexpected(std::move(earth.error()));
    return EarthPlacement{barycentric(*earth, epoch, entry_code, std::nullopt), *earth, std::nullopt};
  }
  // The parallax constants are in units of the equatorial radius and already hold the site's
  // height, so no ellipsoid is needed: a rho_cos_phi of 0.8 puts the site 5102.51 km from the
  // axis.
  const double lon = entry->longitude * kDegree;
  const Vector3 p{kWgs84A * entry->rho_cos_phi * std::cos(lon), kWgs84A * entry->rho_cos_phi * std::sin(lon),
                  kWgs84A * entry->rho_sin_phi};
  // The night date takes the registry longitude in degrees, not the radians of lon.
  return place_site(data, epoch, p, entry_code,
                    night_date ? local_night_date(epoch.scale, epoch.mjd, entry->longitude) : std::nullopt);
}

}  // namespace

std::expected<ObserverState, ObserverError> observatory_state_at(std::string_view code, const time::Epoch& epoch,
                                                                 const kernels::EphemerisData& data, bool night_date) {
  auto placed = observatory_placement(code, epoch, data, night_date);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return std::move(placed->state);
}

std::expected<ObserverState, ObserverError> Observer::state_at(const time::Epoch& epoch,
                                                               const kernels::EphemerisData& data) const {
  // The public placements differ only in the night date flag and in whether the Earth readings are
  // kept; a change to the placement itself belongs in resolve.
  auto placed = resolve(epoch, data, true);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return std::move(placed->state);
}

std::expected<ObserverState, ObserverError> Observer::place_at(const time::Epoch& epoch,
                                                               const kernels::EphemerisData& data) const {
  auto placed = resolve(epoch, data, false);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return std::move(placed->state);
}

std::expected<EarthPlacement, ObserverError> Observer::place_on_earth(const time::Epoch& epoch,
                                                                      const kernels::EphemerisData& data) const {
  return resolve(epoch, data, false);
}

// A by-code observer looks its code up again at each placement, so an unknown code is reported
// here and not when the observer is made. A geodetic one uses the site stored at construction and
// needs no registry.
std::expected<EarthPlacement, ObserverError> Observer::resolve(const time::Epoch& epoch,
                                                               const kernels::EphemerisData& data,
                                                               bool night_date) const {
  if (const auto* by_code = std::get_if<ByCode>(&kind_)) {
    return observatory_placement(by_code->code, epoch, data, night_date);
  }
  const Geodetic& g = std::get<Geodetic>(kind_);
  // The same refusal as for a registry site, again ahead of any ephemeris reading.
  if (data.bpc() == nullptr) return std::unexpected(ObserverError{ObserverError::NoBPC{}});
  return place_site(data, epoch, g.site, g.code,
                    night_date ? local_night_date(epoch.scale, epoch.mjd, g.longitude) : std::nullopt);
}

std::expected<void, std::string> check_observer_code(std::string_view code) {
  // Validity comes first so that the length message below can quote the code as it is; here it
  // must be decoded with replacements. An empty code passes both tests.
  if (auto valid = text::validate_utf8(code); !valid) {
    return std::unexpected(text::fill("observatory code {} is not valid UTF-8 ({}); a code is at most three characters",
                                      text::quoted(text::decode_lossy(code)), valid.error().to_string()));
  }
  // The limit counts bytes, not characters: two accented letters of two bytes each make four and
  // are refused.
  if (code.size() > std::tuple_size_v<ObsCode>) {
    return std::unexpected(
        text::fill("observatory code {} is {} bytes long; a code is at most three bytes, and a "
                   "longer one is refused rather than cut",
                   text::quoted(code), text::integer(code.size())));
  }
  return {};
}

// Checks the length alone. Valid UTF-8 is for the caller to ensure, since invalid bytes would
// fault later in check_topocentric_inputs.
Observer Observer::from_geodetic(std::string_view code, double longitude_deg, double latitude_deg, double altitude_m) {
  if (code.size() > std::tuple_size_v<ObsCode>) {
    fault(text::fill("Observer::from_geodetic: observatory code {} is {} bytes long; it would be cut to three",
                     text::quoted(text::decode_lossy(code)), text::integer(code.size())));
  }
  return Observer(Geodetic{obs_code_from_text(code), longitude_deg, latitude_deg, altitude_m,
                           geodetic_site(longitude_deg, latitude_deg, altitude_m)});
}

std::expected<Observer, std::string> Observer::try_from_geodetic(std::string_view code, double longitude_deg,
                                                                 double latitude_deg, double altitude_m) {
  // With the code checked first, obs_code_from_text never receives more bytes than an ObsCode
  // holds.
  if (auto ok = check_observer_code(code); !ok) return std::unexpected(std::move(ok.error()));
  return Observer(Geodetic{obs_code_from_text(code), longitude_deg, latitude_deg, altitude_m,
                           geodetic_site(longitude_deg, latitude_deg, altitude_m)});
}

// Checks the form of the code, not whether a registry knows it; that shows at the first placement,
// as UnknownObservatoryCode.
std::expected<Observer, std::string> Observer::try_by_code(std::string_view code) {
  if (auto ok = check_observer_code(code); !ok) return std::unexpected(std::move(ok.error()));
  return Observer(ByCode{std::string(code)});
}

std::string observer_code_string(const Observer& observer) {
  if (const auto* by_code = std::get_if<Observer::ByCode>(&observer.kind())) return by_code->code;
  const ObsCode& code = std::get<Observer::Geodetic>(observer.kind()).code;
  const std::string decoded =
      text::decode_lossy(std::string_view(reinterpret_cast<const char*>(code.data()), code.size()));
  // trim returns a view into decoded, so the text is copied out before that local string is
  // destroyed.
  return std::string(trim(decoded));
}

}  // namespace korvanis::coords
