// One orbit propagated on second- or third-order jets: every requested epoch
// yields the state, its covariance, the transition matrix and the transition
// tensors of the run's order, and every close approach a possible impact with
// the second-order estimate beside the linear one.
//
// Variables: 0..5 the initial Cartesian state; over nine variables 6..8 are
// A1..A3, which the force model seeds itself (the caller sets the context's
// non_grav_param_indices to (6, 7, 8)); the state jets carry no seed for them.
// Two legs from t0: forward over the ascending epochs at or after t0 (an epoch
// within 1e-15 day of the current one is recorded without a step), then
// backward over the descending epochs before t0 from a fresh seed. Events are
// detected when the configuration asks for any; each close approach the body
// filter keeps gives a possible impact with the second-order estimate and,
// under GaussianMixture and Auto above their threshold, the mixture estimate
// from six-variable second-order runs of the split initial Gaussian (the
// orbit's parameter jets are cleared for them and restored after). The stop
// conditions end a leg as in the first-order run; with the bifurcations
// diagnostic each approach also gets its fold and cusp indicators. Dense steps
// are kept at first order under the max_dense_steps budget of the first-order
// run, so that the result has the state and transition matrix between epochs.
//
// Working set: a Jet3<9> state, step point and epoch record run to hundreds of
// KiB, so the run keeps them in one heap block allocated once per run; the
// integrator keeps its own in the heap blocks of its state. Nothing is
// allocated per step beyond the output lists.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "events/records.h"
#include "forces/propagation_context.h"
#include "events/higher_order.h"
#include "propagation/config.h"
#include "propagation/dense.h"
#include "propagation/epoch_sensitivities.h"
#include "propagation/epoch_output.h"
#include "propagation/errors.h"
#include "propagation/readback.h"
#include "propagation/records.h"
#include "propagation/result.h"
#include "propagation/sensitivity.h"
#include "propagation/stop.h"

namespace korvanis::propagation {

struct HigherOrderRunInput {
  std::string orbit_id;
  std::optional<std::string> object_id;
  EpochState initial;                  // Cartesian, barycentric, MJD TDB epoch
  std::vector<double> forward_epochs;  // ascending, at or after t0
  std::vector<double> backward_epochs; // descending, before t0
  std::vector<double> covariance;      // N × N over the run's variables
  // Under GaussianMixture and Auto, re-estimate the impact probability of a
  // strongly nonlinear approach by the mixture (off for the mixture's own
  // component runs).
  bool mixture = true;
  // Keep the raw close approaches of a second-order six-variable run.
  bool keep_approaches = false;
  // The orbit's stop condition: a leg ends at the step that reaches it.
  StopState* stop = nullptr;
  // Keep each recorded epoch's state jets (position, velocity, acceleration)
  // of a second-order six-variable run, for the variational diagnostics.
  bool gather_epoch_states = false;
  // Keep dense steps when the configuration asks for them (off for the
  // mixture's component runs, whose steps nobody reads).
  bool dense = true;
};

struct HigherOrderRunOutput {
  std::vector<EpochOutputRow> rows;
  SensitivityChain chain;
  std::vector<PropagationRecord> records;    // converted events, then periapses, per step
  std::vector<PropagationRecord> periapses;  // one per close approach the body filter keeps
  std::vector<events::PossibleImpact> possible_impacts;
  std::vector<CloseApproachMixture> mixtures;  // second-order runs only
  std::vector<events::DetectedCloseApproach<math::Jet2<6>>> approaches;  // when kept
  std::vector<SecondOrderEpochState> epoch_states;                        // when gathered
  std::vector<events::BifurcationIndicator> bifurcations;                 // when asked
  std::vector<PropagationWarning> warnings;
  // With cache_integrator_steps or dense_output: the first-order trajectory
  // of the kept steps, reduced as they come (a third-order step over nine
  // variables is 64 KiB, its reduction 3 KiB), under the max_dense_steps
  // budget; with dense_output a second-order six-variable run also keeps its
  // steps whole (jet2_steps) for the tensors of its encounter samples.
  std::optional<DenseCache> dense_cache;
  std::uint64_t steps = 0;
  // Steps kept above the tolerance at the minimum step (StepRun), with that step.
  std::uint64_t steps_above_tolerance = 0;
  double dt_min = 0.0;
};

// J is Jet3<6>, Jet3<9> or Jet2<9>; the same run on Jet1<6>, Jet1<9> and
// Jet2<6> gives the lower-order products over the same steps. Fails with the integration error of the
// first leg that fails, or with it when the first force evaluation fails.
template <class J>
std::expected<void, PropagationError> propagate_orbit_higher_order(const HigherOrderRunInput& input,
                                                                   forces::PropagationContext& context,
                                                                   const PropagationConfig& config,
                                                                   HigherOrderRunOutput& out);

}  // namespace korvanis::propagation
