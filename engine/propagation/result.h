// The value every propagation call returns: the output states of all orbits,
// their sensitivities, records, warnings, encounter samples, the first dense
// cache and any retained samples. The caller owns it whole; it is not changed
// after the call returns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coords/observation_geometry.h"
#include "events/records.h"
#include "math/jet.h"
#include "propagation/dense.h"
#include "propagation/errors.h"
#include "propagation/readback.h"
#include "propagation/records.h"
#include "propagation/sensitivity.h"
#include "propagation/states.h"
#include "time/epoch.h"

namespace korvanis::propagation {

// Dense samples of one orbit around one encounter with one body: rows
// relative to the body (about the barycentre with the configuration's
// encounter_series_barycentric), each with Φ Σ₀ Φᵀ where its sample has a
// transition block (second-order six-variable runs) and the orbit a Σ₀; the
// sensitivity series of those blocks (second order, origin as the rows'); the
// orbit's event records inside [first_epoch, last_epoch] (MJD TDB, both 0
// without rows).
struct EncounterSeries {
  std::optional<OrbitSensitivityChain> sensitivity;
  std::string orbit_id;
  States states;
  std::vector<PropagationRecord> records;
  std::optional<std::string> object_id;
  coords::Origin body = coords::Origin::SolarSystemBarycenter;
  double first_epoch = 0.0;
  double last_epoch = 0.0;
};

// First-order jet states a run kept at its event epochs.
struct EventJets {
  std::vector<double> epochs;  // MJD TDB
  std::vector<std::vector<coords::JetStateRecord<math::Jet1<6>>>> states;
};

// The closest approach of a retained sample to one body.
struct SampleEncounter {
  coords::Origin body = coords::Origin::Sun;
  double t_ca = 0.0;  // MJD TDB
  double distance_au = 0.0;
  bool hit = false;  // inside the body's impact radius
  bool operator==(const SampleEncounter&) const = default;
};

// One retained sample trajectory of a sampling method.
struct RetainedSample {
  std::string name;
  std::vector<double> epochs;                    // MJD TDB
  std::vector<std::array<double, 3>> positions;  // AU
  std::vector<SampleEncounter> encounters;       // filled by the Monte Carlo path only
};

struct RetainedSampleSet {
  std::optional<std::uint64_t> seed;  // the Monte Carlo seed as configured; none for sigma points
  std::string orbit_id;
  std::vector<RetainedSample> samples;
  std::uint64_t sample_count = 0;  // samples drawn (sigma points built), retained or not
  bool monte_carlo = false;
};

// The mixture of one close approach: its components at their own t_ca.
struct CloseApproachMixture {
  std::vector<MixtureComponent> components;
  time::Epoch t_ca;
};

struct PropagationResult {
  // The stop record of the first orbit, in input order, that has one.
  std::optional<PropagationRecord> stop_record;
  // Orbit-major in input order, each orbit's rows sorted by epoch.
  States states;
  std::vector<std::uint64_t> rows_per_orbit;
  std::vector<EncounterSeries> encounter_series;
  // One per orbit that delivered rows, or empty when no orbit carries
  // sensitivities (never a list of empty series).
  std::vector<OrbitSensitivityChain> sensitivity;
  std::vector<std::optional<EventJets>> event_jets;  // parallel to `sensitivity`
  std::vector<PropagationRecord> records;            // sorted by epoch
  std::vector<std::optional<std::string>> object_ids;
  // The orbits' diagnostic records, in input order, passed through unread.
  std::vector<events::KeyholeIndicator> keyhole_indicators;
  std::vector<events::BifurcationIndicator> bifurcation_indicators;
  std::vector<PropagationWarning> warnings;
  std::optional<DenseCache> dense_cache;  // of the first orbit that kept one
  // One per input orbit (none for an orbit without mixtures), or empty when no
  // orbit retained any; a sensitivity epoch of kind Mixture carries the index
  // of its close approach in its orbit's list as payload.
  std::vector<std::optional<std::vector<CloseApproachMixture>>> mixtures;
  // None, not empty, when no orbit retained samples.
  std::optional<std::vector<RetainedSampleSet>> retained_samples;
};

}  // namespace korvanis::propagation
