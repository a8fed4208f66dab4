// The instances of kepler_dt_backprop on third-order jets.
#include "forces/time_delay_impl.h"

namespace korvanis::forces {

// These instances must cover the third-order types time_delay.h declares extern, or their users
// fail to link. At order 3 kepler_lift_steps gives 2 (2 < 4, then 4 stops), so the jet loop runs
// once.
template std::expected<Vec3<math::Jet3<6>>, KeplerError> kepler_dt_backprop(const Vec3<math::Jet3<6>>&,
                                                                            const Vec3<math::Jet3<6>>&,
                                                                            const math::Jet3<6>&, double) noexcept;
template std::expected<Vec3<math::Jet3<9>>, KeplerError> kepler_dt_backprop(const Vec3<math::Jet3<9>>&,
                                                                            const Vec3<math::Jet3<9>>&,
                                                                            const math::Jet3<9>&, double) noexcept;

}  // namespace korvanis::forces
