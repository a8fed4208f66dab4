// Third-order instances of the relativistic point-mass correction, compiled
// apart because their jet arithmetic is large.
#include "forces/point_mass_impl.h"

namespace korvanis::forces {

#define KORVANIS_FORCES_POINT_MASS_INSTANCE(T)                                                \
  template Vec3<T> point_mass_relativistic_acceleration<T>(const Vec3<T>&, const Vec3<T>&, \
                                                           std::span<const PointMass>, const SunField*) noexcept;
KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_POINT_MASS_INSTANCE)
#undef KORVANIS_FORCES_POINT_MASS_INSTANCE

}  // namespace korvanis::forces
