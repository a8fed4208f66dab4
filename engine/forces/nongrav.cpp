// Instances of the parameterised accelerations on doubles and on first- and
// second-order jets (third order: nongrav_order3.cpp).
#include "forces/nongrav_impl.h"

namespace korvanis::forces {

KORVANIS_FORCES_NONGRAV_INSTANCE(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_FORCES_NONGRAV_INSTANCE)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_FORCES_NONGRAV_INSTANCE)

}  // namespace korvanis::forces
