// The event system over second- and third-order jets, apart from the cheap
// instances so that those rebuild quickly.
#include "events/registry_impl.h"
#include "forces/scalars.h"

KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_EVENTS_INSTANCE)
KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_EVENTS_INSTANCE)
