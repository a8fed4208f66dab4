// Constants shared by the Stumpff functions of doubles and of higher-order jets.
#pragma once

namespace korvanis::math::kepler_detail {

// 1/n! for n = 0 ... 17, correctly rounded.
inline constexpr double kInvFact[18] = {
    1.0,
    1.0,
    0.5,
    0.16666666666666666,
    0.041666666666666664,
    0.008333333333333333,
    0.001388888888888889,
    0.0001984126984126984,
    2.48015873015873e-05,
    2.7557319223985893e-06,
    2.755731922398589e-07,
    2.505210838544172e-08,
    2.08767569878681e-09,
    1.6059043836821613e-10,
    1.1470745597729725e-11,
    7.647163731819816e-13,
    4.779477332387385e-14,
    2.8114572543455206e-15,
};

// Below this |psi| the functions are summed as series, on values and jets alike.
inline constexpr double kSeriesThreshold = 0.1;

}  // namespace korvanis::math::kepler_detail
