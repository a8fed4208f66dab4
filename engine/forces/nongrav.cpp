// Instances of the parameterised accelerations on doubles and on first- and
// second-order jets (third order: nongrav_order3.cpp).
#include "forces/nongrav_impl.h"

namespace korvanis::forces {

#define KORVANIS_FORCES_NONGRAV_INSTANCE(T)                                                               \
  template std::expected<Vec3<T>, std::string> marsden_nongrav_acceleration<T>(                          \
      const Vec3<T>&, const Vec3<T>&, const OrbitParams&, double);                                        \
  template Vec3<T> srp_acceleration<T>(const Vec3<T>&, const OrbitParams&);                               \
  template Vec3<T> thrust_acceleration<T>(const Vec3<T>&, const Vec3<T>&, const Vec3<double>&,            \
                                          const Vec3<double>&, const EpochSlot&,                          \
                                          std::span<const PerturberNode>, double, const OrbitParams&);
KORVANIS_FORCES_NONGRAV_INSTANCE(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_FORCES_NONGRAV_INSTANCE)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_FORCES_NONGRAV_INSTANCE)
#undef KORVANIS_FORCES_NONGRAV_INSTANCE

}  // namespace korvanis::forces
