// The astrometry of a known main-belt orbit computed by an independent
// NumPy/SciPy model (tests/od/astrometry_reference.py, geocentric,
// noise-free), as the caller's C records.
#pragma once

#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "korvanis.h"
#include "time/iso.h"

namespace korvanis::testing {

struct Astrometry {
  double t, ra, dec;  // MJD TDB, rad
};
inline constexpr Astrometry kTruth[] = {
#include "od/astrometry_reference.inc"
};
inline constexpr double kDeg = 57.29577951308232;

// The records' texts live as long as the set (the vectors are reserved for
// the truth's count: callers that add records reserve first).
struct Records {
  std::vector<std::string> times, ids;
  std::vector<COpticalObservation> records;
};

inline Records truth_records() {
  Records r;
  const std::size_t n = std::size(kTruth);
  r.times.reserve(n);
  r.ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    r.times.push_back(time::format_iso_utc(kTruth[i].t, time::TimeScale::TDB).value());
    r.ids.push_back("o" + std::to_string(i));
  }
  for (std::size_t i = 0; i < n; ++i) {
    COpticalObservation o;
    std::memset(&o, 0, sizeof o);
    std::memcpy(o.stn, "500", 4);
    o.obs_id = r.ids[i].c_str();
    o.obs_time = r.times[i].c_str();
    o.ra = kTruth[i].ra * kDeg;
    o.dec = kTruth[i].dec * kDeg;
    o.rms_ra = o.rms_dec = o.rms_corr = o.ctr = o.pos1 = o.pos2 = o.pos3 = NAN;
    o.mag = o.rms_mag = o.phot_ap = o.log_snr = o.seeing = o.exp = o.rms_fit = NAN;
    o.n_stars = -1;
    r.records.push_back(o);
  }
  return r;
}

}  // namespace korvanis::testing
