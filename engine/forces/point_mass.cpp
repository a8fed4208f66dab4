// Instances of the relativistic point-mass correction on doubles and on first-
// and second-order jets (third order: point_mass_order3.cpp).
#include "forces/point_mass_impl.h"

namespace korvanis::forces {

SunField sun_field_of(std::span<const PointMass> list) noexcept { return detail::sun_field(list); }

KORVANIS_FORCES_POINT_MASS_INSTANCE(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_FORCES_POINT_MASS_INSTANCE)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_FORCES_POINT_MASS_INSTANCE)

}  // namespace korvanis::forces
