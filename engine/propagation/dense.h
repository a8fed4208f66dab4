// An orbit's dense-output cache and what is read from it at an epoch.
//
// The cache keeps the run's dense steps in value form (sorted, with the span
// they cover), the second-order runs' steps in their jet form for the
// transition tensors, and the dense trajectory that evaluates the first-order
// steps with their covariance. The dense evaluation block at an epoch is the
// state transition matrix and second-order tensor read off the jet step that
// covers the epoch; it is absent where no step does.
//
// A step's origin reads none for a barycentric integration (dense_step.h), so
// every step here has an origin and a covered epoch always gives a block.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "coords/frame.h"
#include "integrators/dense_step.h"
#include "integrators/dense_trajectory.h"
#include "kernels/spk.h"
#include "math/jet.h"
#include "propagation/epoch_output.h"
#include "propagation/outputs.h"

namespace korvanis::propagation {

using Jet2Step = integrators::DenseStep<math::Jet2<6>>;

template <int N>
using DenseTrajectoryOf = std::shared_ptr<const integrators::DenseTrajectory<math::Jet1<N>>>;

// The trajectory of a first-order run over its width (none for plain numbers).
using DenseTrajectoryHandle =
    std::variant<std::monostate, DenseTrajectoryOf<6>, DenseTrajectoryOf<7>, DenseTrajectoryOf<9>,
                 DenseTrajectoryOf<10>, DenseTrajectoryOf<11>, DenseTrajectoryOf<12>, DenseTrajectoryOf<13>,
                 DenseTrajectoryOf<14>, DenseTrajectoryOf<15>, DenseTrajectoryOf<16>, DenseTrajectoryOf<17>>;

struct DenseCache {
  SortedDenseSteps<double> steps;               // value form, with their span
  std::optional<std::vector<Jet2Step>> jet2_steps;  // sorted by start epoch
  DenseTrajectoryHandle trajectory;
};

struct DenseEvaluationBlock {
  std::array<double, 36> stm{};   // [i][j]: d component i / d initial j
  std::array<double, 216> stt{};  // [i][j][k], symmetric in j and k
};

// The position and velocity jets of a step at fraction theta (not clamped).
math::Vec3<math::Jet2<6>> interpolate_jet2_position(const Jet2Step& step, double theta);
math::Vec3<math::Jet2<6>> interpolate_jet2_velocity(const Jet2Step& step, double theta);

// The second partials of six jets as a full 6 x 6 x 6 tensor.
std::array<double, 216> stt_from_jet2(const std::array<math::Jet2<6>, 6>& jets);

// The block at MJD TDB t, or none when the cache has no jet steps, t lies more
// than 1e-10 day outside the cache's span, or no step covers t.
std::optional<DenseEvaluationBlock> dense_evaluation_block_at(const DenseCache& cache, coords::Frame frame, double t);

// The cache's state at MJD TDB t about the barycentre, in `frame` (the frame
// of its steps): the covering step's state plus its origin's kernel state.
// None outside the cache's span (by more than 1e-10 day), at a NaN epoch and
// in a gap between kept steps. Allocation-free.
std::optional<EpochState> dense_barycentric_state_at(const DenseCache& cache, double t, const kernels::SPKSet& spk,
                                                     coords::Frame frame);

// The dense cache of a run from its kept first-order steps over N variables
// (a first-order run's own, or a higher-order run's reduced ones) and the N x N
// initial covariance: the steps sorted by start epoch, their value form with
// its span, and the trajectory that gives state, transition matrix and
// covariance at any epoch they cover. One instance per first-order width.
template <int N>
DenseCache build_dense_cache(std::vector<integrators::DenseStep<math::Jet1<N>>> steps,
                             const std::array<double, N * N>& covariance, integrators::DenseSettings settings,
                             std::shared_ptr<const kernels::GmTable> gm);

// The dense trajectory of a nine-variable run (state and A1..A3), from its
// steps reduced to first order, and the 9 x 9 initial covariance.
DenseCache build_dense_trajectory_jet1_wide(std::vector<integrators::DenseStep<math::Jet1<9>>> steps,
                                            const std::array<double, 81>& covariance,
                                            integrators::DenseSettings settings,
                                            std::shared_ptr<const kernels::GmTable> gm);

}  // namespace korvanis::propagation
