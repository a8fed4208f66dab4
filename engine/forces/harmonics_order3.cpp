// Third-order instances of the spherical-harmonic acceleration, compiled apart
// because their jet arithmetic is large.
#include "forces/harmonics_impl.h"

namespace korvanis::forces {

KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_HARMONICS_INSTANCE)

}  // namespace korvanis::forces
