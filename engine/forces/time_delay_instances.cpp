// The instances of kepler_dt_backprop on doubles and first- and second-order
// jets; the third order has a file of its own.
#include "forces/time_delay_impl.h"

namespace korvanis::forces {

#define KORVANIS_TIME_DELAY_INSTANCE(S)                                                                     \
  template std::expected<Vec3<S>, KeplerError> kepler_dt_backprop(const Vec3<S>&, const Vec3<S>&, const S&, \
                                                                  double) noexcept;
KORVANIS_TIME_DELAY_INSTANCE(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_TIME_DELAY_INSTANCE)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_TIME_DELAY_INSTANCE)
#undef KORVANIS_TIME_DELAY_INSTANCE

}  // namespace korvanis::forces
