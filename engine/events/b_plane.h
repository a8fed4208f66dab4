// The B-plane of a close approach: the impact-parameter vector on the T and R
// axes (Kizner 1961; Öpik's target plane), its length, the encounter speed and
// the body radius to compare with, and, with a covariance, the 2 × 2 B-plane
// covariance and its 3-sigma ellipse.
//
// Input units: AU, AU/day, covariance AU-based (its position block is read);
// GM km³/s², radii km. The record (records.h) is in km and km/s.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>

#include "events/records.h"

namespace korvanis::events {

struct BPlaneInput {
  std::array<double, 3> relative_position{};  // AU, small body minus body
  std::array<double, 3> relative_velocity{};  // AU/day
  std::string body_name;
  std::uint8_t code = 0;
  double epoch = 0.0;
  double gm = 0.0;        // km³/s²; 0 or negative: straight-line geometry
  double radius = 0.0;    // km, the caller's radius (the encounter body's)
  double reported_radius = 0.0;  // km
  bool use_caller_radius = false;
  bool report_imposed_radius = false;
  // A body without a radius (neither tabulated nor given) gets 0 rather than a
  // refusal, for callers that leave what needs a radius undefined there.
  bool radius_optional = false;
  std::optional<std::array<double, 36>> covariance;  // 6 × 6, row order
  // Carry the whole covariance through the Jacobian of (B·T, B·R) with respect
  // to the relative state, so that the ellipse is that of the impact
  // parameter itself; otherwise the position block is projected on the axes.
  bool map_state_covariance = false;
};

// The mean radius (km) by exact name: the Sun, Mercury to Saturn and the
// Moon; none for any other name.
std::optional<double> b_plane_body_radius(std::string_view name);

struct BPlaneError {
  std::string text;
};

// The B-plane. The radius is looked up by name unless the caller's is to be
// used; a name without a tabulated radius takes the caller's. No usable
// radius (neither tabulated nor finite and positive from the caller) is
// refused rather than compared with a zero radius, unless the caller takes a
// radius of 0 for it (`radius_optional`).
std::expected<BPlane, BPlaneError> compute_b_plane(const BPlaneInput& input);

}  // namespace korvanis::events
