// Reference frames and the obliquity that relates the ICRF to the ecliptic frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernels/obliquity.h"

namespace korvanis::coords {

// One byte; the code is the wire value at the C and Python interfaces.
enum class Frame : std::uint8_t {
  ICRF = 0,           // equatorial, J2000 axes
  EclipticJ2000 = 1,  // ICRF rotated about x by the J2000 obliquity 84381.448"
  ITRF93 = 2,         // Earth-fixed; reached only through Earth orientation
  Galactic = 3,       // a tag only: no rotation into it exists
};

// The frame of a wire code, or none for an unknown code.
std::optional<Frame> frame_from_code(std::int64_t code);
inline constexpr std::uint8_t frame_code(Frame frame) { return static_cast<std::uint8_t>(frame); }

// The variant name: "ICRF", "EclipticJ2000", "ITRF93", "Galactic".
std::string fmt_frame_debug(Frame frame);
inline std::string debug(Frame frame) { return fmt_frame_debug(frame); }

// The J2000 obliquity literals that every ICRF <-> EclipticJ2000 rotation uses.
using kernels::kCosObliquity;
using kernels::kSinObliquity;

}  // namespace korvanis::coords
