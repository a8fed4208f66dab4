// The outcome of one orbit of a batch: its output rows and, in lockstep with
// them, the cross-covariance carriers, sensitivity-chain rows and method tags;
// beside them the orbit's events, possible impacts, warnings and the dense
// cache a later covariance query reads. Built by one orbit job on its worker
// thread and moved whole into the batch result; lists a path does not fill stay
// empty and optional parts absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/records.h"
#include "orbits/params.h"
#include "propagation/dense.h"
#include "propagation/epoch_output.h"
#include "propagation/errors.h"
#include "propagation/result.h"
#include "propagation/sensitivity.h"

namespace korvanis::propagation {

// What a path samples per integrator step for the diagnostics pass.
struct DiagnosticSample {
  std::optional<double> sensitivity;
  std::optional<double> nonlinearity;
  std::optional<double> lyapunov;
  time::Epoch epoch;
  bool operator==(const DiagnosticSample&) const = default;
};

struct OrbitPropagationResult {
  std::optional<std::string> object_id;
  std::optional<std::array<double, 36>> initial_covariance;  // Cartesian Σ₀
  std::optional<InitialJoint> initial_joint;                // with the solved parameters, layout order
  std::optional<RetainedSampleSet> retained_samples;
  // Set by the Monte Carlo path when its rows carry the samples' covariance:
  // the seed of the draws. The chain is kept for them although it holds no
  // transition matrices.
  std::optional<std::uint64_t> monte_carlo_seed;
  std::optional<PropagationRecord> stop_record;
  std::vector<EpochOutputRow> rows;
  std::vector<std::optional<orbits::WideCrossCovariance>> cross_carriers;  // one per row
  SensitivityChain chain;                                                  // one row per row
  // One per row; the batch reads them as the rows' resolved kinds (the codes agree).
  std::vector<std::uint8_t> method_tags;
  std::vector<PropagationRecord> periapses;
  std::vector<events::PossibleImpact> possible_impacts;
  std::vector<CloseApproachMixture> mixtures;
  std::vector<PropagationRecord> records;
  std::vector<events::KeyholeIndicator> keyhole_indicators;
  std::vector<events::BifurcationIndicator> bifurcation_indicators;
  std::vector<PropagationWarning> warnings;
  std::optional<EventJets> event_jets;
  std::optional<std::vector<DiagnosticSample>> diagnostic_samples;
  std::optional<DenseCache> dense_cache;
};

}  // namespace korvanis::propagation
