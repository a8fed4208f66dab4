// The known orbit of the fit and evaluation tests and what an independent
// model (astrometry_reference.py) observes of it from the geocentre: optical
// astrometry over four oppositions and radar echoes, under the Approximate
// tier.
#pragma once

#include <iterator>
#include <string>

#include "ephemerides/ephemeris_fixtures.h"
#include "ephemerides/request.h"
#include "od/config.h"

namespace korvanis::od::testing {

inline constexpr double kArcsec = 4.84813681109536e-6;  // rad

struct Astrometry {
  double t, ra, dec;  // MJD TDB, rad
};
inline constexpr Astrometry kTruth[] = {
#include "astrometry_reference.inc"
};

struct Echo {
  double t, frequency, delay, doppler;  // MJD TDB (receive), Hz, s, Hz
};
inline constexpr Echo kEchoes[] = {
#include "radar_echo_reference.inc"
};

// The truth: the main-belt orbit of the engine tests (heliocentric, ICRF,
// with a covariance) at MJD TDB 60000.
inline coords::Coordinate truth_state() { return ephemerides::testing::main_belt(ephemerides::testing::kT0); }

// A request at the geocentre under a station code of the test's choosing.
inline ephemerides::ObserverRequest geocentre(const std::string& code, double t) {
  const auto earth = propagation::testing::spk_au(399, 0, t);
  return ephemerides::testing::request_at(code, time::Epoch::tdb(t), {earth[0], earth[1], earth[2]},
                                          {earth[3], earth[4], earth[5]});
}

inline ODConfig approximate_config() {
  ODConfig c;
  c.force_model = forces::ForceModelTier::Approximate;
  return c;
}

}  // namespace korvanis::od::testing
