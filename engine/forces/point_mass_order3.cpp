// Third-order instances of the relativistic point-mass correction, compiled
// apart because their jet arithmetic is large.
#include "forces/point_mass_impl.h"

namespace korvanis::forces {

KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_POINT_MASS_INSTANCE)

}  // namespace korvanis::forces
