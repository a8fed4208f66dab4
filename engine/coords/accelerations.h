// Barycentric accelerations of the bodies that states ride on: a major body
// pulled by the others (point masses), and a ground station carried by the
// rotating Earth. Turning a bodycentric or topocentric rate into a barycentric
// one needs them; each comes with its time derivative (the jerk).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "coords/frame.h"
#include "coords/observer.h"
#include "coords/observer_error.h"
#include "kernels/ephemeris_data.h"
#include "kernels/gm_table.h"
#include "kernels/spk.h"

namespace korvanis::coords {

// Acceleration (AU/day^2) followed by its time derivative (AU/day^3).
using AccelerationJerk = std::array<double, 6>;

// The major bodies that pull, in the order their terms are summed (NAIF ids).
inline constexpr std::array<std::int32_t, 11> kPerturberIds = {10, 1, 2, 399, 301, 4, 5, 6, 7, 8, 9};

// Mercury and Venus are their own barycentres: 199 -> 1, 299 -> 2, others unchanged.
constexpr std::int32_t canonical_body_id(std::int32_t id) {
  return id == 199 ? 1 : id == 299 ? 2 : id;
}

// Closer than this a perturber is taken for the body itself (AU).
inline constexpr double kPerturberFloorAu = 1e-4;

struct RecenterError {
  struct Spk {
    kernels::SpkError error;
  };
  struct UnsupportedFrame {
    Frame frame;
  };
  std::variant<Spk, UnsupportedFrame> kind;

  std::string to_string() const;
};

struct BodyAccelerationError {
  struct Recenter {
    RecenterError error;
  };
  struct MissingPerturberGm {
    std::int32_t body = 0;
    std::int32_t perturber = 0;
  };
  struct PerturberTooClose {
    double separation = 0.0;  // AU
    std::int32_t body = 0;
    std::int32_t perturber = 0;
  };
  std::variant<Recenter, MissingPerturberGm, PerturberTooClose> kind;

  std::string to_string() const;
};

// The GMs of kPerturberIds in that order (AU^3/day^2; none where the table has
// none), read once by a caller that accelerates stations at many epochs, so
// that no acceleration looks them up again.
struct PerturberGms {
  std::array<std::optional<double>, kPerturberIds.size()> gm{};
  bool table_empty = true;
};
PerturberGms perturber_gms(const kernels::GmTable& gm);

std::string fmt_recenter_error(const RecenterError& error);
std::string fmt_body_acceleration_error(const BodyAccelerationError& error);

// Newtonian acceleration and jerk of `body` from the listed perturbers (itself
// left out by canonical id), at an MJD TDB, in ICRF or EclipticJ2000. Reads the
// kernels at most twelve times; allocates only for an error text.
std::expected<AccelerationJerk, BodyAccelerationError> barycentric_body_acceleration(const kernels::SPKSet& spk,
                                                                                    const kernels::GmTable& gm,
                                                                                    std::int32_t body, Frame frame,
                                                                                    double mjd_tdb);

// Acceleration and jerk (ICRF) of an observer fixed to the rotating Earth: the
// Earth's barycentric terms plus those of rigid rotation about the Earth's
// instantaneous axis. `observer` must be a barycentric ICRF state of a ground
// code, as `observatory_state_at` produces it.
std::expected<AccelerationJerk, ObserverError> ground_station_acceleration(const ObserverState& observer,
                                                                          const kernels::EphemerisData& data);
// The same for a station as Observer::place_on_earth left it: the Earth's
// state and orientation that the placement read are not read again.
std::expected<AccelerationJerk, ObserverError> ground_station_acceleration(const EarthPlacement& placed,
                                                                          const kernels::EphemerisData& data);
// The same with the GMs of `data`'s table read beforehand.
std::expected<AccelerationJerk, ObserverError> ground_station_acceleration(const EarthPlacement& placed,
                                                                          const kernels::EphemerisData& data,
                                                                          const PerturberGms& gms);

}  // namespace korvanis::coords
