/* The main example: talks to the engine through its C interface only.
 *
 * Usage: korvanis_example [data-directory]
 * Without an argument it uses the sample data directory the build writes. */
#include "korvanis.h"

#include <stdio.h>

int main(int argc, char** argv) {
  int32_t abi = korvanis_abi_version();
  printf("libkorvanis ABI version %d\n", (int)abi);
  if (abi != KORVANIS_ABI_VERSION) {
    fprintf(stderr, "incompatible engine: ABI %d, expected %d\n", (int)abi, KORVANIS_ABI_VERSION);
    return 1;
  }

  /* Strict offline: the directory must already hold every file of the tier. */
  const char* data_dir = argc > 1 ? argv[1] : KORVANIS_SAMPLE_DATA_DIR;
  const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* context = korvanis_context_from_data_dir_with(data_dir, &options);
  if (context == NULL) {
    fprintf(stderr, "cannot build an engine context on %s: %s\n", data_dir, korvanis_last_error());
    return 1;
  }
  printf("engine context built on %s\n", data_dir);

  const char* utc = "2024-01-01T00:00:00Z";
  double mjd_tdb = 0.0;
  if (korvanis_iso_to_mjd(utc, KORVANIS_SCALE_TDB, &mjd_tdb) != KORVANIS_OK) {
    fprintf(stderr, "cannot convert %s: %s\n", utc, korvanis_last_error());
    korvanis_context_free(context);
    return 1;
  }
  printf("%s is MJD %.9f TDB\n", utc, mjd_tdb);

  /* The Earth (NAIF 399) about the Solar-System barycentre (NAIF 0), ICRF. */
  CStateResult earth = {0};
  if (korvanis_get_states(context, 399, 0, &mjd_tdb, 1, 0, &earth) != KORVANIS_OK) {
    fprintf(stderr, "cannot place the Earth: %s\n", korvanis_last_error());
    korvanis_context_free(context);
    return 1;
  }
  const double* s = earth.states[0].state;
  printf("Earth about the barycentre, ICRF, at MJD %.6f TDB:\n", earth.states[0].epoch_mjd_tdb);
  printf("  position [AU]     %+.12f %+.12f %+.12f\n", s[0], s[1], s[2]);
  printf("  velocity [AU/day] %+.12f %+.12f %+.12f\n", s[3], s[4], s[5]);
  korvanis_state_result_free(&earth);

  korvanis_context_free(context);
  return 0;
}
