#include "korvanis.h"

extern "C" int32_t korvanis_abi_version(void) { return KORVANIS_ABI_VERSION; }
