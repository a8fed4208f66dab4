// Release of the result records whose inner arrays and texts the library
// allocates with the C allocator: each frees what a fill allocated and zeroes
// the pointers and counts it freed, so a second release does nothing.
#pragma once

#include "korvanis.h"

namespace korvanis::capi {

// Every array and text inside the record, the orbit row's cross-covariance
// arrays included; the other fields keep their values.
void drop_od_result(COdResult& result) noexcept;

}  // namespace korvanis::capi
