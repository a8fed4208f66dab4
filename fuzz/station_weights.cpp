// Feeds arbitrary bytes to the station-weight file grammar and weights a few
// observations with the rules read: every weight matrix is finite and positive
// definite, or the file is refused, never a fault.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "observations/station_weights.h"
#include "observations/weighting.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanis::observations;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto rules = parse_station_weights(in, "fuzz.tab");
  if (!rules) return 0;
  WeightingConfig config;
  config.sigma_policy = SigmaPolicy::Floor;
  std::vector<WorkingObservation> obs;
  for (const ObservatoryRule& r : *rules) {
    config.layers.emplace_back(r);
    if (obs.size() < 8) {
      WorkingObservation o;
      o.stn = r.obs_code;
      o.epoch = korvanis::time::Epoch::tdb(r.start_epoch_mjd_tdb ? r.start_epoch_mjd_tdb->mjd : 60000.0);
      obs.push_back(o);
      o.kind = ObservationKind::OpticalWithSigmas;
      o.sigma_ra_arcsec = 0.1;
      o.sigma_dec_arcsec = 0.2;
      o.correlation = 0.999999999;
      obs.push_back(o);
    }
  }
  config.layers.emplace_back(NightlyDeweighting{0.5});
  auto out = assign_observation_weights(config, obs);
  for (const WeightMatrix& w : out.weights) {
    for (double x : w) {
      if (!std::isfinite(x)) std::abort();
    }
    if (!(w[0] > 0.0 && w[3] > 0.0 && w[0] * w[3] - w[1] * w[2] > 0.0)) std::abort();
  }
  return 0;
}
