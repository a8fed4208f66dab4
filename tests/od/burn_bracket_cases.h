#pragma once

#include <vector>

#include "orbits/params.h"

namespace korvanis::od::testing {

// A one-day burn window and the observation epochs around it: the one
// observation beyond the window, alone, first or last, decides whether some
// leg from the orbit epoch brackets the burn, on either side of the epoch.
struct BurnBracketCase {
  double window;                // start, days from the orbit epoch; one day long
  std::vector<double> offsets;  // observation epochs, days from the orbit epoch
  bool bracketed;
};

inline const std::vector<BurnBracketCase>& burn_bracket_cases() {
  static const std::vector<BurnBracketCase> cases = {
      {10.0, {20.0}, true},             {10.0, {20.0, 5.0, 6.0}, true}, {10.0, {5.0, 6.0, 20.0}, true},
      {10.0, {5.0, 6.0}, false},        {-11.0, {-20.0}, true},         {-11.0, {-20.0, 5.0, 6.0}, true},
      {-11.0, {5.0, 6.0, -20.0}, true}, {-11.0, {5.0, 6.0}, false},     {-11.0, {5.0}, false},
  };
  return cases;
}

// The case's burn: 0.1 N on 1000 kg over its one-day window, no Δv correction
// yet, with the given prior covariance of the correction.
inline orbits::ThrustParams burn_of(const BurnBracketCase& c, double t0, const orbits::Matrix3& correction_covariance) {
  orbits::ThrustArc arc;
  arc.start_mjd_tdb = t0 + c.window;
  arc.end_mjd_tdb = t0 + c.window + 1.0;
  arc.thrust_n = 0.1;
  arc.mass_kg = 1000.0;
  arc.sharpness = 10.0;
  orbits::ThrustParams thrust;
  thrust.arcs.push_back(arc);
  thrust.dv_corrections.push_back({0.0, 0.0, 0.0});
  thrust.correction_covariances.push_back(correction_covariance);
  return thrust;
}

}  // namespace korvanis::od::testing
