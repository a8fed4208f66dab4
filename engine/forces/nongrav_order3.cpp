// Third-order instances of the parameterised accelerations, compiled apart
// because their jet arithmetic is large.
#include "forces/nongrav_impl.h"

namespace korvanis::forces {

#define KORVANIS_FORCES_NONGRAV_INSTANCE(T)                                                               \
  template std::expected<Vec3<T>, std::string> marsden_nongrav_acceleration<T>(                          \
      const Vec3<T>&, const Vec3<T>&, const OrbitParams&, double);                                        \
  template Vec3<T> srp_acceleration<T>(const Vec3<T>&, const OrbitParams&);                               \
  template Vec3<T> thrust_acceleration<T>(const Vec3<T>&, const Vec3<T>&, const Vec3<double>&,            \
                                          const Vec3<double>&, const EpochSlot&,                          \
                                          std::span<const PerturberNode>, double, const OrbitParams&);
KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_NONGRAV_INSTANCE)
#undef KORVANIS_FORCES_NONGRAV_INSTANCE

}  // namespace korvanis::forces
