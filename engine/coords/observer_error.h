// The error of placing an observer: registry lookups, Earth orientation, space
// observers taken from loaded SPK kernels, and the checks of observer states.
#pragma once

#include "text/special_members.h"
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "coords/frame.h"
#include "coords/origin.h"
#include "kernels/ephemeris_data.h"

namespace korvanis::coords {

// Three bytes of an MPC observatory code, not necessarily valid UTF-8.
using ObsCode = std::array<std::uint8_t, 3>;

ObsCode obs_code_from_text(std::string_view code);  // first three bytes, zero-filled
// The code read as UTF-8, or "???" when it is not valid UTF-8.
std::string fmt_obs_code(const ObsCode& code);

// Why a space-based observer could not be placed from the loaded SPK kernels.
enum class SpaceObserverReason : std::uint8_t {
  NoSegment = 0,               // no segment for the body (or another SPK failure)
  NotCovered = 1,              // segments exist, none covers the epoch
  ChebyshevNormalization = 2,  // the covering record's normalised time left [-1, 1]
};

// The space telescopes among the MPC codes, placed from their mission kernels.
struct SpaceObservatory {
  std::string_view code;
  std::int32_t naif_id;
  std::string_view name;
};
inline constexpr std::array<SpaceObservatory, 4> kSpaceObservatories{{
    {"250", -48, "HST"},
    {"C51", -163, "WISE"},
    {"274", -170, "JWST"},
    {"258", -123, "Gaia"},
}};
// The entry of a code, or null for any other code.
const SpaceObservatory* space_observatory(const ObsCode& code);

// "HST", "WISE", "JWST", "Gaia", else "space-based observatory".
std::string_view space_observer_name(const ObsCode& code);

struct ObserverError {
  struct UnknownObservatoryCode {
    std::string code;
  };
  struct NoFixedSite {
    std::string name;
    ObsCode code{};
  };
  struct BpcDoesNotCover {
    double mjd_tdb = 0.0;
  };
  struct EarthOrientationCoverage {
    double mjd_tdb = 0.0;
    std::optional<kernels::MjdWindow> loaded;
    double required_start = kernels::kEarthMandateStart;
    double required_end = kernels::kEarthMandateEnd;
  };
  struct SpkTranslation {
    std::string message;
  };
  struct RegistryNotLoaded {};
  struct NoBPC {};
  struct SpaceObserverSpk {
    std::int32_t naif_id = 0;
    ObsCode code{};
    SpaceObserverReason reason = SpaceObserverReason::NoSegment;
  };
  // A site that is neither the geocentre nor on the Earth-site shell (km).
  struct AmbiguousHorizon {
    ObsCode code{};
    double inner_radius = 0.0;
    double outer_radius = 0.0;
    double distance = 0.0;
  };
  struct FrameMismatch {
    Frame required = Frame::ICRF;
    Frame actual = Frame::ICRF;
  };
  struct OriginMismatch {
    Origin required = Origin::SolarSystemBarycenter;
    Origin actual = Origin::SolarSystemBarycenter;
  };
  struct SpaceTelescopeAcceleration {
    ObsCode code{};
  };
  struct UnsupportedFrameTransition {
    Frame from = Frame::ICRF;
    Frame to = Frame::ICRF;
  };
  struct OriginNotSpkBody {
    Origin origin = Origin::SolarSystemBarycenter;
  };

  using Kind = std::variant<UnknownObservatoryCode, NoFixedSite, BpcDoesNotCover, EarthOrientationCoverage,
                            SpkTranslation, RegistryNotLoaded, NoBPC, SpaceObserverSpk, AmbiguousHorizon,
                            FrameMismatch, OriginMismatch, SpaceTelescopeAcceleration, UnsupportedFrameTransition,
                            OriginNotSpkBody>;

  ObserverError(Kind kind) : kind(std::move(kind)) {}  // NOLINT: errors convert from their variants

  Kind kind;

  KORVANIS_OUT_OF_LINE_SPECIAL_MEMBERS(ObserverError);

  std::string to_string() const;
};

std::string fmt_observer_error(const ObserverError& error);

}  // namespace korvanis::coords
