/* A C orbit record for the C tests: a Cartesian state with every optional
 * block absent, as the record's conventions spell absence. */
#ifndef KORVANIS_TESTS_CAPI_ORBIT_RECORD_H
#define KORVANIS_TESTS_CAPI_ORBIT_RECORD_H

#include <math.h>
#include <string.h>

#include "korvanis.h"

/* `id` at `elements` (AU, AU/day) about the NAIF `origin` in `frame` at the
 * epoch; no covariance. */
static inline COrbit plain_orbit(const char* id, double epoch_mjd_tdb, const double elements[6], int32_t frame,
                                 int32_t origin) {
  COrbit o;
  memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = epoch_mjd_tdb;
  memcpy(o.state.elements, elements, sizeof o.state.elements);
  o.state.frame = frame;
  o.state.origin = origin;
  o.orbit_id = id;
  o.non_grav_dt = NAN;
  o.non_grav_dt_variance = NAN;
  o.phot_system = -1;
  o.srp_amrat_variance = NAN;
  return o;
}

#endif
