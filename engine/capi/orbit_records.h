// The C orbit records as the engine sees them. Their byte layout is fixed by the
// public header (and asserted there for C and C++); the engine additionally
// relies on reading them as plain bytes from the caller's memory.
#pragma once

#include <type_traits>

#include "korvanis.h"

namespace korvanis::capi {

template <class T>
inline constexpr bool kPlainRecord = std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T> &&
                                     std::is_trivially_default_constructible_v<T>;

static_assert(kPlainRecord<CoordinateState> && alignof(CoordinateState) == 8);
static_assert(kPlainRecord<COrbit> && alignof(COrbit) == 8);
static_assert(kPlainRecord<CThrustArc> && alignof(CThrustArc) == 8);
static_assert(kPlainRecord<CParamColumn> && alignof(CParamColumn) == 4);
static_assert(kPlainRecord<CStateParamCross> && alignof(CStateParamCross) == 8);
static_assert(kPlainRecord<CParamPairCross> && alignof(CParamPairCross) == 8);
static_assert(kPlainRecord<COrbitsBatch> && alignof(COrbitsBatch) == 8);

}  // namespace korvanis::capi
