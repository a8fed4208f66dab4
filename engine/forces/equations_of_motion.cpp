// Instances of the right-hand side on doubles and on first- and second-order
// jets (third order: equations_of_motion_order3.cpp).
#include "forces/equations_of_motion_impl.h"

namespace korvanis::forces {

namespace eom_detail {
void stale_plan_fault() {
  fault("variational_dynamics: the ForcePlan was not made for this system, or the excluded perturbers or thrust "
        "arcs changed after it was made");
}
}  // namespace eom_detail

KORVANIS_FORCES_EOM_INSTANCE(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_FORCES_EOM_INSTANCE)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_FORCES_EOM_INSTANCE)

}  // namespace korvanis::forces
