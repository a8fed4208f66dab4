/*
 * Checks states before and after a conversion and returns the reason for a refusal as text, or
 * none. Input is judged by coordinate_input_error, a Cartesian state about to be converted by
 * missing_elements_error, and the produced elements by result_elements_error. The first and the
 * last share element_domain_error, so both apply the same limits. Each check stops at the first
 * fault it finds, so the order of the tests decides which message is given.
 */
#include "coords/element_domain.h"

#include <cmath>

#include "text/format.h"
#include "time/epoch.h"

namespace korvanis::coords {

namespace {

// Rows follow the codes of Representation and columns the order of the elements; reordering either
// one without the other would misname elements.
constexpr std::string_view kNames[4][6] = {
    {"x", "y", "z", "vx", "vy", "vz"},
    {"a", "e", "i", "raan", "ap", "ma"},
    {"q", "e", "i", "raan", "ap", "tp"},
    {"r", "lon", "lat", "vr", "vlon", "vlat"},
};

std::string named(std::string_view name, double value) { return text::fill("{} = {}", name, text::debug(value)); }

constexpr const char* kParabola = "e = 1.0 makes a parabola, which has no semi-major axis a; use the cometary set";

std::optional<std::string> keplerian_domain(double a, double e) {
  if (e < 0.0) return named("e", e) + " is negative";
  if (e == 1.0) return kParabola;
  // An a of zero fails on both branches. With e = 0.5, a = -2 is refused; with e = 1.5 the same a
  // passes.
  if (e < 1.0 && !(a > 0.0)) return named("a", a) + " does not fit " + named("e", e) + ": an ellipse (e < 1) has a > 0";
  if (e > 1.0 && !(a < 0.0)) {
    return named("a", a) + " does not fit " + named("e", e) + ": a hyperbola (e > 1) has a < 0";
  }
  return std::nullopt;
}

// A 6x6 or 6x3 block's first non-finite entry, as "{label} entry [i][j] is NaN".
template <std::size_t N>
std::optional<std::string> non_finite_entry(std::string_view label, const std::array<double, N>& block) {
  // 36 entries give 6 columns and 18 give 3, so k = 10 is entry [1][4] of a 6x6 block but [3][1]
  // of a 6x3 block.
  constexpr std::size_t columns = N / 6;
  for (std::size_t k = 0; k < N; ++k) {
    if (std::isfinite(block[k])) continue;
    return text::fill("{} entry [{}][{}] is {}", label, text::integer(k / columns), text::integer(k % columns),
                      text::debug(block[k]));
  }
  return std::nullopt;
}

}  // namespace

std::string_view element_name(Representation representation, std::size_t index) {
  // There is no range check: the index must be 0 to 5 and the representation one of the four.
  return kNames[static_cast<std::size_t>(representation)][index];
}

std::optional<std::string> element_domain_error(Representation representation,
                                                const std::array<double, 6>& elements) {
  // A parabola's a comes out infinite: its eccentricity says more.
  if (representation == Representation::Keplerian && elements[1] == 1.0) return kParabola;
  // Finiteness is tested before the domains, so the comparisons below never see a NaN, which would
  // slip past a test such as e < 0.
  for (std::size_t k = 0; k < 6; ++k) {
    if (std::isfinite(elements[k])) continue;
    return text::fill("{} (element {}) is {}", element_name(representation, k), text::integer(k),
                      text::debug(elements[k]));
  }
  switch (representation) {
    case Representation::Cartesian:
      break;
    case Representation::Keplerian:
      return keplerian_domain(elements[0], elements[1]);
    case Representation::Cometary:
      if (!(elements[0] > 0.0)) return named("q", elements[0]) + " is not positive";
      // Unlike the Keplerian set, e = 1 passes here, since q stays finite for a parabola.
      if (elements[1] < 0.0) return named("e", elements[1]) + " is negative";
      break;
    case Representation::Spherical:
      if (!(elements[0] > 0.0)) return named("r", elements[0]) + " is not positive";
      break;
  }
  return std::nullopt;
}

std::optional<std::string> coordinate_input_error(const Coordinate& coordinate) {
  const std::string prefix = "invalid " + debug(coordinate.representation) + " state: ";
  const time::Epoch& t = coordinate.t;
  if (!std::isfinite(t.mjd)) return prefix + "epoch " + time::fmt_mjd(t.mjd, t.scale) + " is not finite";
  // The conversion is tried only for its error; the converted epoch is not kept.
  if (auto tdb = t.to_tdb(); !tdb) return prefix + "epoch: " + time::fmt_time_error(tdb.error());
  if (auto error = element_domain_error(coordinate.representation, coordinate.elements)) return prefix + *error;
  if (coordinate.covariance) {
    if (auto error = non_finite_entry("covariance", *coordinate.covariance)) return prefix + *error;
  }
  if (coordinate.extended_covariance) {
    if (auto error = non_finite_entry("non-gravitational cross-covariance", coordinate.extended_covariance->cross)) {
      return prefix + *error;
    }
  }
  return std::nullopt;
}

std::optional<std::string> missing_elements_error(const std::array<double, 6>& c, Representation target) {
  if (target == Representation::Cartesian) return std::nullopt;
  const std::string prefix = "the state has no " + debug(target) + " elements: ";
  // A zero position or a zero velocity also makes the angular momentum zero, so both are tested
  // first to give the more exact reason.
  const bool at_origin = c[0] == 0.0 && c[1] == 0.0 && c[2] == 0.0;
  if (at_origin) return prefix + "its position is its origin's (r = 0)";
  if (target == Representation::Spherical) return std::nullopt;
  if (c[3] == 0.0 && c[4] == 0.0 && c[5] == 0.0) return prefix + "its velocity is zero (v = 0)";
  // This is the cross product of position and velocity. Position (1, 0, 0) with velocity (2, 0, 0)
  // gives zero and is refused; velocity (0, 1, 0) gives hz = 1. The comparison is exact, so a
  // nearly radial state passes.
  const double hx = c[1] * c[5] - c[2] * c[4];
  const double hy = c[2] * c[3] - c[0] * c[5];
  const double hz = c[0] * c[4] - c[1] * c[3];
  if (hx == 0.0 && hy == 0.0 && hz == 0.0) {
    return prefix + "it moves along the line through its origin (zero angular momentum)";
  }
  return std::nullopt;
}

std::optional<std::string> result_elements_error(Representation representation,
                                                 const std::array<double, 6>& elements) {
  auto error = element_domain_error(representation, elements);
  if (!error) return std::nullopt;
  return "the state has no " + debug(representation) + " elements: " + *error;
}

}  // namespace korvanis::coords
