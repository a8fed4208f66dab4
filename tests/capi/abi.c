/* Compiled as C11 against the public header only. */
#include "korvanis.h"

#include <stdio.h>

int main(void) {
  if (korvanis_abi_version() != 1000) {
    fprintf(stderr, "abi version %d, expected 1000\n", (int)korvanis_abi_version());
    return 1;
  }
  return 0;
}
