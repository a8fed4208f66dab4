// The event system over plain numbers and first-order jets.
#include "events/registry_impl.h"
#include "forces/scalars.h"

KORVANIS_EVENTS_INSTANCE(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_EVENTS_INSTANCE)
