// The domains of the element sets, as the transforms check them: on the state
// they are given, on the Cartesian state they are about to express in another
// set, and on the elements they produce. A state outside a set's domain would
// otherwise come out as NaN, or as numbers the reverse conversion cannot read.
//
// Keplerian: e >= 0; a > 0 for e < 1 and a < 0 for e > 1; e = 1 (a parabola)
// has no a. Cometary: q > 0, e >= 0. Spherical: r > 0 (at r = 0 lon, lat and
// the rates lose their meaning). Every element finite; angles are not bounded
// (any value names a direction). Elements are in radians here.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "coords/coordinate.h"
#include "coords/element_sets.h"

namespace korvanis::coords {

// "x", "vz", "a", "e", "ma", "q", "tp", "r", "vlat", ...: the name of element
// `index` (0-5) of a set.
std::string_view element_name(Representation representation, std::size_t index);

// The first element that is not finite or lies outside the set's domain, as
// "e = -0.1 is negative" or "i (element 2) is NaN"; none when the set is valid.
std::optional<std::string> element_domain_error(Representation representation,
                                                const std::array<double, 6>& elements);

// Why a coordinate (in radians) cannot be transformed, as
// "invalid Keplerian state: e = -0.1 is negative": a non-finite or invalid
// epoch, a non-finite covariance or cross-covariance entry, or an element
// outside its set's domain. None when it can.
std::optional<std::string> coordinate_input_error(const Coordinate& coordinate);

// Why a Cartesian state (x, y, z, vx, vy, vz) has no elements of `target`, as
// "the state has no Keplerian elements: its velocity is zero (v = 0)": the
// Keplerian and cometary sets need a non-zero angular momentum, the spherical
// set a position away from the origin. None otherwise.
std::optional<std::string> missing_elements_error(const std::array<double, 6>& cartesian, Representation target);

// Why the elements a conversion produced for a state are not a valid set of
// `representation`, as "the state has no Keplerian elements: a = -1e17 does not
// fit e = 0.9999999999999999 ...". None when they are.
std::optional<std::string> result_elements_error(Representation representation,
                                                 const std::array<double, 6>& elements);

}  // namespace korvanis::coords
