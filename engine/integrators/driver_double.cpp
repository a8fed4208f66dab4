// The step driver's instances on plain doubles (driver.h).
#include "integrators/driver.h"

namespace korvanis::integrators {
#define KORVANIS_DRIVER_INSTANCE(T) KORVANIS_DRIVER_INSTANCE_OF(, T)
KORVANIS_DRIVER_INSTANCE(double)
#undef KORVANIS_DRIVER_INSTANCE
}  // namespace korvanis::integrators
