// Observers: ground stations named by MPC observatory code, stations given by
// geodetic coordinates, and spacecraft carrying an MPC code, placed as
// barycentric ICRF states (AU, AU/day) with the local night date that orbit
// determination groups measurements by.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "coords/frame.h"
#include "coords/observer_error.h"
#include "coords/orientation.h"
#include "coords/origin.h"
#include "kernels/ephemeris_data.h"
#include "time/epoch.h"

namespace korvanis::coords {

struct ObserverState {
  std::optional<std::uint32_t> night_date;  // YYYYMMDD of the local evening
  time::Epoch epoch;                        // as passed in
  Frame frame = Frame::ICRF;
  Vector3 position{};  // AU
  Vector3 velocity{};  // AU/day
  Origin origin = Origin::SolarSystemBarycenter;
  ObsCode code{};
};

// A placed station with what its placement read of the Earth: the Earth's
// barycentric state (km, km/s) at the epoch, none for a space-based observer,
// and the Earth's angular velocity there (rad/s, ICRF), none for the geocentre
// as well.
struct EarthPlacement {
  ObserverState state;
  std::optional<kernels::State> earth;
  std::optional<Vector3> spin;
};

class Observer {
 public:
  struct ByCode {
    std::string code;
  };
  struct Geodetic {
    ObsCode code{};
    double longitude = 0.0;  // degrees east
    double latitude = 0.0;   // geodetic degrees
    double altitude = 0.0;   // metres above the WGS84 ellipsoid
    // The site in the Earth-fixed frame (km), worked out from the three
    // above once, when the observer is made: every placement reads it.
    Vector3 site{};
  };

  static Observer by_code(std::string code) { return Observer(ByCode{std::move(code)}); }
  // `code`: at most three bytes, zero-filled when shorter; a longer code is an
  // internal fault, never cut (outside input goes through try_from_geodetic).
  static Observer from_geodetic(std::string_view code, double longitude_deg, double latitude_deg, double altitude_m);
  // The same, refusing a code that is not valid UTF-8 or longer than three
  // bytes (check_observer_code) instead of cutting it.
  static std::expected<Observer, std::string> try_from_geodetic(std::string_view code, double longitude_deg,
                                                                double latitude_deg, double altitude_m);
  // A registry code from outside, refused likewise.
  static std::expected<Observer, std::string> try_by_code(std::string_view code);

  const std::variant<ByCode, Geodetic>& kind() const { return kind_; }

  std::expected<ObserverState, ObserverError> state_at(const time::Epoch& epoch,
                                                       const kernels::EphemerisData& data) const;
  // The same state without its night date (left none), which would cost a
  // TDB-to-UTC conversion: for the light-time iterations that place a station
  // many times and never read the date.
  std::expected<ObserverState, ObserverError> place_at(const time::Epoch& epoch,
                                                       const kernels::EphemerisData& data) const;
  // The same with what the placement read of the Earth, for the rates that
  // ride on it (ground_station_acceleration).
  std::expected<EarthPlacement, ObserverError> place_on_earth(const time::Epoch& epoch,
                                                              const kernels::EphemerisData& data) const;

 private:
  explicit Observer(std::variant<ByCode, Geodetic> kind) : kind_(std::move(kind)) {}
  std::expected<EarthPlacement, ObserverError> resolve(const time::Epoch& epoch, const kernels::EphemerisData& data,
                                                       bool night_date) const;
  std::variant<ByCode, Geodetic> kind_;
};

// The by-code path: registry site, geocentre or space-based observer; a site's
// night date only when asked.
std::expected<ObserverState, ObserverError> observatory_state_at(std::string_view code, const time::Epoch& epoch,
                                                                 const kernels::EphemerisData& data,
                                                                 bool night_date = true);

// An observatory code as it enters from outside: valid UTF-8 of at most three
// bytes, else a refusal naming the code (escaped) and why.
std::expected<void, std::string> check_observer_code(std::string_view code);

// The stored code of a by-code observer; a geodetic observer's three bytes read
// as UTF-8 (invalid sequences replaced) and trimmed.
std::string observer_code_string(const Observer& observer);

// Earth relative to the barycentre (km, km/s): 399 about 3 plus 3 about 0.
std::expected<kernels::State, ObserverError> earth_ssb_state(const kernels::SPKSet& spk, double mjd_tdb);

// A body-fixed site (p km, v km/s) in ICRF: r p and r v + w x (r p), with the
// analytic fallback of `earth_orientation_at` below the historical floor.
std::expected<kernels::State, ObserverError> site_offset_icrf(const kernels::BpcSet* orientation,
                                                              const time::Epoch& epoch, const Vector3& p,
                                                              const Vector3& v);

// YYYYMMDD of the local evening on which the night holding the instant began:
// every instant from one local noon to the next gets the same date. None when a
// TDB MJD has no UTC value or the date does not fit.
std::optional<std::uint32_t> local_night_date(time::TimeScale scale, double mjd, double longitude_deg);

}  // namespace korvanis::coords
