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
#include "iod/vec.h"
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

// A geocentric conic beyond the Moon (perigee 0.0028 AU), seen without noise
// from a site on the equator 6378 km from the geocentre turning with the Earth
// (so that each observation has an observer of its own about the Earth). R and
// V are heliocentric (the Earth from the sample kernel plus the site); `site`
// and `truth` are relative to the Earth at each epoch.
inline constexpr double kGmEarthAu = 398600.435436 * kernels::kGmScaleAuDay;
struct GeocentricTrack {
  Observations o;
  std::vector<V3> site;
  std::vector<State> truth;
};
inline GeocentricTrack geocentric_track(const std::vector<double>& offsets) {
  const State start = conic_state(0.0028, 0.2, 30 * kDeg, 10 * kDeg, 40 * kDeg, 0.5, false, kGmEarthAu);
  const double radius = 6378.137 / 149597870.7, spin = 2.0 * std::numbers::pi * 1.00273781;
  GeocentricTrack g;
  for (const double dt : offsets) {
    const double t = kEpoch0 + dt;
    const V3 site{radius * std::cos(spin * dt), radius * std::sin(spin * dt), 0.0};
    const V3 site_v{-spin * site[1], spin * site[0], 0.0};
    const State obj = propagate(start, dt, kGmEarthAu);
    const auto earth = coords::transform_state_origin(ephemeris().spk(), Origin::Earth, Origin::Sun,
                                                      time::Epoch::tdb(t), coords::Frame::ICRF);
    if (!earth) std::abort();
    double ra, dec;
    angles(obj.r - site, ra, dec);
    g.o.ra.push_back(ra), g.o.dec.push_back(dec), g.o.ra_true.push_back(ra), g.o.dec_true.push_back(dec);
    g.o.t.push_back(t);
    g.o.R.push_back(V3{earth->state[0], earth->state[1], earth->state[2]} + site);
    g.o.V.push_back(V3{earth->state[3], earth->state[4], earth->state[5]} + site_v);
    g.site.push_back(site);
    g.truth.push_back(obj);
  }
  return g;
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
