// Third-order instances of the parameterised accelerations, compiled apart
// because their jet arithmetic is large.
#include "forces/nongrav_impl.h"

namespace korvanis::forces {

KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_NONGRAV_INSTANCE)

}  // namespace korvanis::forces
