// Instances of the relativistic point-mass correction on doubles and on first-
// and second-order jets (third order: point_mass_order3.cpp).
#include "forces/point_mass_impl.h"

namespace korvanis::forces {

SunField sun_field_of(std::span<const PointMass> list) noexcept { return detail::sun_field(list); }

#define KORVANIS_FORCES_POINT_MASS_INSTANCE(T)                                                \
  template Vec3<T> point_mass_relativistic_acceleration<T>(const Vec3<T>&, const Vec3<T>&, \
                                                           std::span<const PointMass>, const SunField*) noexcept;
KORVANIS_FORCES_POINT_MASS_INSTANCE(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_FORCES_POINT_MASS_INSTANCE)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_FORCES_POINT_MASS_INSTANCE)
#undef KORVANIS_FORCES_POINT_MASS_INSTANCE

}  // namespace korvanis::forces
