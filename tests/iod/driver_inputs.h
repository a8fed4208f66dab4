// Inputs of the IOD driver made from synthetic observations: observer states
// are barycentric (the Sun from the sample DE405 kernel plus the two-body
// Earth of synthetic.h), so that the driver's heliocentric observer positions
// are the synthetic ones.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "coords/observer.h"
#include "coords/origin_shift.h"
#include "iod/config.h"
#include "iod/synthetic.h"
#include "kernels/ephemeris_data.h"
#include "kernels/spk.h"
#include "observations/weighting.h"

namespace korvanis::iod::testing {

// The sample kernel with the GM of the Sun and the Earth.
inline const kernels::EphemerisData& ephemeris() {
  static const kernels::EphemerisData* data = [] {
    auto file = kernels::SPKSet::load_file(std::string(KORVANIS_SAMPLE_DATA_DIR) + "/de405.bsp");
    if (!file) std::abort();
    return new kernels::EphemerisData(
        kernels::spk_set_absorb_file(std::move(*file)),
        kernels::GmTable(kernels::GmEntries{{10, 1.3271244001798698e11}, {399, 398600.435436}},
                         kernels::kGmScaleAuDay));
  }();
  return *data;
}

// The driver's arguments, one entry per observation.
struct Input {
  std::vector<observations::WorkingObservation> obs;
  std::vector<coords::ObserverState> observers;
  std::vector<observations::WeightMatrix> weights;
};

inline Input as_input(const Observations& o, double weight_sign = 1.0) {
  Input in;
  const double w = weight_sign / (kSigma * kArcsecond * kSigma * kArcsecond);
  for (std::size_t i = 0; i < o.t.size(); ++i) {
    observations::WorkingObservation ob;
    ob.kind = observations::ObservationKind::Optical;
    ob.stn = "500";
    ob.epoch = time::Epoch::tdb(o.t[i]);
    ob.ra_rad = o.ra[i];
    ob.dec_rad = o.dec[i];
    in.obs.push_back(ob);
    const auto sun = coords::transform_state_origin(ephemeris().spk(), Origin::Sun, Origin::SolarSystemBarycenter,
                                                    ob.epoch, coords::Frame::ICRF);
    coords::ObserverState s;
    s.epoch = ob.epoch;
    for (int c = 0; c < 3; ++c) {
      s.position[c] = sun->state[c] + o.R[i][c];
      s.velocity[c] = sun->state[3 + c] + o.V[i][c];
    }
    in.observers.push_back(s);
    in.weights.push_back({w, 0.0, 0.0, w});
  }
  return in;
}

// Weighted as the configuration says (0.5 arcsec here), or with the input's own
// weights (`weight_sign` -1 gives weights no fit can use).
inline IodConfig half_arcsecond() {
  IodConfig config;
  config.weighting = observations::WeightingConfig{};
  config.weighting->default_sigma_arcsec = kSigma;
  return config;
}

}  // namespace korvanis::iod::testing
