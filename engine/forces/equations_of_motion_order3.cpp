// Third-order instances of the right-hand side, compiled apart because their
// jet arithmetic is large.
#include "forces/equations_of_motion_impl.h"

namespace korvanis::forces {

KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_EOM_INSTANCE)

}  // namespace korvanis::forces
