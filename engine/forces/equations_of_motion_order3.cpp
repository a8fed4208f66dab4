// Third-order instances of the right-hand side, compiled apart because their
// jet arithmetic is large.
#include "forces/equations_of_motion_impl.h"

namespace korvanis::forces {

#define KORVANIS_FORCES_EOM_INSTANCE(T)                                                                       \
  template std::expected<void, std::string> variational_dynamics<T>(                                        \
      Vec3<T>&, const DynamicalSystem&, const Vec3<T>&, const Vec3<T>&, const OrbitParams&, const ForcePlan&, \
      ForceEvalWorkspace&, double);
KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_EOM_INSTANCE)
#undef KORVANIS_FORCES_EOM_INSTANCE

}  // namespace korvanis::forces
