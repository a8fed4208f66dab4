/*
 * Turns wire codes into representations and representations into their names.
 */
#include "coords/element_sets.h"

namespace korvanis::coords {

std::optional<Representation> representation_from_code(std::int64_t code) {
  // The range is tested before the cast, which keeps only one byte: 256 would otherwise become 0
  // and pass as Cartesian.
  if (code < 0 || code > 3) return std::nullopt;
  return static_cast<Representation>(code);
}

std::string debug(Representation representation) {
  switch (representation) {
    case Representation::Cartesian: return "Cartesian";
    case Representation::Keplerian: return "Keplerian";
    case Representation::Cometary: return "Cometary";
    case Representation::Spherical: return "Spherical";
  }
  return "Representation(" + std::to_string(static_cast<int>(representation)) + ")";
}

}  // namespace korvanis::coords
