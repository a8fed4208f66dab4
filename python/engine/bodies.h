// Bodies and origins as the wrapper names them: a kind code (the Sun, the
// planets' system barycentres, ...) plus a number for asteroids; NAIF ids
// where numbers cross the C interface, names where a caller spells one out.
// Asteroid numbers stop at 999999, the last that 2000000 + n can carry as a
// NAIF id of the numbered-asteroid range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wrapper.h"

namespace korvanis {

struct Body {
  enum Kind : uint32_t {
    SolarSystemBarycenter, Sun, Mercury, Venus, Earth, Moon, MarsBarycenter, JupiterBarycenter,
    SaturnBarycenter, UranusBarycenter, NeptuneBarycenter, PlutoBarycenter, Asteroid
  };
  static constexpr int32_t kMaxAsteroid = 999999;

  Kind kind = SolarSystemBarycenter;
  int32_t number = 0;  // asteroids only: 1 to kMaxAsteroid

  static std::optional<Body> from_naif_id(int32_t id);
  int32_t naif_id() const;
  std::string display_name() const;
  std::string debug() const;
  friend bool operator==(const Body&, const Body&) = default;
};

Result<Body> parse_body_name(std::string_view name);
Error unrecognized_body_error(std::string_view name, Error parse_error);

enum class Frame : int32_t { ICRF, EclipticJ2000, ITRF93 };
enum class Representation : int32_t { Cartesian, Keplerian, Cometary, Spherical };
Result<Frame> frame_from_code(int32_t code);
Result<Representation> representation_from_code(int32_t code);
// Representation codes 0..3 as texts.
inline constexpr const char* kRepresentationNames[] = {"cartesian", "keplerian", "cometary", "spherical"};
// The frame names every reader of a frame text accepts, after ASCII lower-casing.
inline constexpr std::pair<const char*, int32_t> kFrameNames[] = {
    {"icrf", 0}, {"ecliptic", 1}, {"eclipticj2000", 1}, {"ecliptic_j2000", 1}, {"itrf93", 2}, {"itrf_93", 2}};
// The frame code of a lower-cased name; nullopt for any other text.
inline std::optional<int32_t> frame_code_from_name(std::string_view lowered) {
  for (const auto& [name, code] : kFrameNames)
    if (lowered == name) return code;
  return std::nullopt;
}

}  // namespace korvanis
