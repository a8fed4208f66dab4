/* The smallest program that uses an installed libkorvanis: it links, loads and
 * converts one UTC timestamp to TDB, which needs no data directory. */
#include <korvanis.h>

#include <stdio.h>

int main(void) {
  if (korvanis_abi_version() != KORVANIS_ABI_VERSION) {
    fprintf(stderr, "ABI %d, expected %d\n", (int)korvanis_abi_version(), KORVANIS_ABI_VERSION);
    return 1;
  }
  double mjd_tdb = 0.0;
  if (korvanis_iso_to_mjd("2000-01-01T11:58:55.816Z", KORVANIS_SCALE_TDB, &mjd_tdb) != KORVANIS_OK) {
    fprintf(stderr, "%s\n", korvanis_last_error());
    return 1;
  }
  /* J2000.0 TT is 2000-01-01T11:58:55.816 UTC; TDB differs from TT by < 2 ms. */
  if (mjd_tdb < 51544.4999 || mjd_tdb > 51544.5001) {
    fprintf(stderr, "unexpected MJD %.9f\n", mjd_tdb);
    return 1;
  }
  printf("installed libkorvanis (ABI %d): J2000.0 is MJD %.9f TDB\n", (int)korvanis_abi_version(), mjd_tdb);
  return 0;
}
