// The fixed texts with which orbit files name origins, frames, time scales and
// element sets, and the two small decodings every wide orbit row goes through:
// the covariance-dimension code and the 6x6 covariance from its lower triangle.
//
// Names compare byte for byte: case matters, nothing is trimmed, no alias is
// taken. An asteroid origin is written "Asteroid(n)"; the engine numbers
// asteroids 1 to 999999 (NAIF ids 2000001 to 2999999), so numbers outside that
// range are no name when read and are refused when written.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "coords/coordinate.h"
#include "orbit_files/errors.h"

namespace korvanis::orbit_files {

inline constexpr std::uint32_t kMaxAsteroidNumber = 999999;

std::optional<coords::Origin> parse_origin_name(std::string_view text);
// The text of an origin, or none when that text would not read back as the
// same origin (an asteroid number outside 1..999999, an observatory code that
// is not three ASCII bytes, or the code "Sun").
std::optional<std::string> origin_wire_name(const coords::Origin& origin);
// The text shown for an origin that has no wire name.
std::string unwritable_origin_text(const coords::Origin& origin);
std::expected<coords::Origin, OrbitIoError> parse_origin_field(std::string_view text);

std::optional<coords::Frame> parse_frame_name(std::string_view text);
std::string_view frame_wire_name(coords::Frame frame);
std::expected<coords::Frame, OrbitIoError> parse_frame_field(std::string_view text);

std::string_view time_scale_wire_name(time::TimeScale scale);
std::optional<time::TimeScale> parse_time_scale_name(std::string_view text);
// Epoch {t, scale} for "TDB" and "UTC", not converted and not range-checked.
std::expected<time::Epoch, OrbitIoError> epoch_from_wire(std::string_view time_scale, double t);

// "cartesian", "keplerian", "cometary", "spherical".
std::string_view representation_wire_name(coords::Representation representation);

struct CovDim {
  std::optional<std::uint8_t> dimension;  // 6 or 9
  bool carrier = false;
};
std::expected<CovDim, OrbitIoError> parse_cov_dim(std::string_view orbit_id, std::optional<std::uint8_t> cov_dim);

// The symmetric 6x6 of the 21 lower-triangle cells (entry (i, j), j <= i, at
// i(i+1)/2 + j), or none when any cell is absent. Values are not checked.
std::optional<coords::StateCovariance> covariance_from_lower_triangle(
    const std::array<std::optional<double>, 21>& cells);

}  // namespace korvanis::orbit_files
