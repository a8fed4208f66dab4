/* The main example: talks to the engine through its C interface only. */
#include "korvanis.h"

#include <stdio.h>

int main(void) {
  int32_t abi = korvanis_abi_version();
  printf("libkorvanis ABI version %d\n", (int)abi);
  if (abi != KORVANIS_ABI_VERSION) {
    fprintf(stderr, "incompatible engine: ABI %d, expected %d\n", (int)abi, KORVANIS_ABI_VERSION);
    return 1;
  }
  return 0;
}
