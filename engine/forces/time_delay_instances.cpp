// The instances of kepler_dt_backprop on doubles and first- and second-order
// jets; the third order has a file of its own.
#include "forces/time_delay_impl.h"

namespace korvanis::forces {

#define KORVANIS_TIME_DELAY_INSTANCE(S)                                                                     \
  template std::expected<Vec3<S>, KeplerError> kepler_dt_backprop(const Vec3<S>&, const Vec3<S>&, const S&, \
                                                                  double) noexcept;
KORVANIS_TIME_DELAY_INSTANCE(double)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet1<6>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet1<7>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet1<9>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet1<10>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet1<11>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet1<12>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet1<13>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet1<14>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet1<15>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet1<16>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet1<17>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet2<1>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet2<6>)
KORVANIS_TIME_DELAY_INSTANCE(math::Jet2<9>)
#undef KORVANIS_TIME_DELAY_INSTANCE

}  // namespace korvanis::forces
