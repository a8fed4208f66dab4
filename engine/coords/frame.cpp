/*
 * Maps wire codes to Frame values and Frame values to names, with the size of one name table
 * bounding both directions.
 */
#include "coords/frame.h"

#include <array>

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::coords {

namespace {
// Indexed by frame code, so the order must match the enumerator values.
constexpr std::array<const char*, 4> kFrameNames{"ICRF", "EclipticJ2000", "ITRF93", "Galactic"};
}

std::optional<Frame> frame_from_code(std::int64_t code) {
  if (code < 0 || code >= static_cast<std::int64_t>(kFrameNames.size())) return std::nullopt;
  return static_cast<Frame>(code);
}

std::string fmt_frame_debug(Frame frame) {
  const auto code = frame_code(frame);
  if (code >= kFrameNames.size()) fault("frame code " + text::integer(code) + " out of range");
  return kFrameNames[code];
}

}  // namespace korvanis::coords
