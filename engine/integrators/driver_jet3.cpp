// The step driver's instances on third-order jets (driver.h).
#include "integrators/driver.h"

namespace korvanis::integrators {
#define KORVANIS_DRIVER_INSTANCE(T) KORVANIS_DRIVER_INSTANCE_OF(, T)
KORVANIS_DRIVER_SCALARS_THIRD_ORDER(KORVANIS_DRIVER_INSTANCE)
#undef KORVANIS_DRIVER_INSTANCE
}  // namespace korvanis::integrators
