// Release of the orbit batches the library hands to C hosts.
#include "capi/guard.h"
#include "capi/orbit_conversion.h"
#include "korvanis.h"

extern "C" void korvanis_orbits_batch_free(COrbitsBatch* batch) {
  korvanis::capi::guard_silent([&] {
    if (batch != nullptr) korvanis::capi::release_c_orbits_batch(*batch);
  });
}
