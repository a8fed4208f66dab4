// Third-order instances of the spherical-harmonic acceleration, compiled apart
// because their jet arithmetic is large.
#include "forces/harmonics_impl.h"

namespace korvanis::forces {

#define KORVANIS_FORCES_HARMONICS_INSTANCE(T)                                                                 \
  template void spherical_harmonics_acceleration<T>(Vec3<T>&, const PerturberNode&, PerturberPositions,        \
                                                    const Vec3<T>&, const Vec3<double>&, HarmonicsRotationCache&, \
                                                    double);
KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_HARMONICS_INSTANCE)
#undef KORVANIS_FORCES_HARMONICS_INSTANCE

}  // namespace korvanis::forces
