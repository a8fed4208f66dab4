// The sigma-point (unscented) cloud of an orbit and the statistics taken from it.
//
// An orbit with a state covariance becomes 2K+1 deterministic sigma orbits
// along the K estimated columns of its joint (the six state columns, then the
// parameter columns with positive variance): point 0 is the nominal wide
// vector, points 2j+1 and 2j+2 lie at ±√K along column j of diag(σ)·L, L the
// Cholesky factor of the active correlation matrix. With equal weights and the
// divisor 2K this reproduces the active block of the joint exactly. At each
// output epoch the propagated cloud's sample covariance replaces the nominal
// row's covariance; the reported states stay the nominal orbit's.
//
// Wide vectors hold the orbit's elements in its own representation at columns
// 0-5 when the cloud is built, and the propagated Cartesian state when the
// statistics are taken.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coords/coordinate.h"
#include "forces/orbit_params.h"
#include "orbits/orbits.h"
#include "propagation/config.h"
#include "propagation/errors.h"
#include "propagation/joint.h"
#include "propagation/layout.h"
#include "propagation/result.h"

namespace korvanis::propagation {

struct SigmaPointSet {
  ParamLayout layout;
  std::optional<orbits::Matrix3> marsden_covariance;
  orbits::Orbits cloud;
  std::vector<std::size_t> active_columns;  // K entries: 0-5, then active parameter columns
  std::vector<WideVector> points;           // 2K+1, in cloud order
  JointMatrix joint{};
  std::size_t orbit_index = 0;
};

// The set of one orbit: its 2K+1 points, each checked against its elements'
// domain and given its own force parameters, gathered into a cloud table of
// orbits named "{id}__sigma_{n}".
std::expected<SigmaPointSet, PropagationError> build_sigma_point_set(
    std::size_t orbit_index, const std::string& orbit_id, const coords::Coordinate& coordinate,
    const ParamLayout& layout, const JointMatrix& joint, const std::vector<std::size_t>& active_columns,
    const forces::OrbitParams& params, const WideVector& centre,
    const std::optional<orbits::Matrix3>& marsden_covariance);

// The covariances stored on one output row from a complete cloud.
struct CloudEpochStatistics {
  Matrix6 covariance{};
  std::optional<coords::ExtendedCovariance> extended;
  std::optional<orbits::WideCrossCovariance> cross;
};

// Sample mean and covariance (divisor 2K, every point weighted once) over the
// active columns of the samples (Cartesian state at 0-5, the point's parameter
// values beyond). The Marsden cross columns come from the samples and the
// declared A1..A3 block is copied; parameter pair terms come from the joint.
CloudEpochStatistics sigma_epoch_statistics(std::span<const WideVector> samples, const SigmaPointSet& set);

// The index of the record in `epochs` (MJD TDB, ascending) that equals t
// exactly, found by one halving search; none when there is none.
std::optional<std::size_t> find_exact_epoch(std::span<const double> epochs, double t);

// The retained sigma samples of a set: `ranges[n]` holds the epochs and
// positions of sigma orbit n's records. Every `epoch_stride`-th record from the
// first is kept. At most `max_samples` sigma orbits are kept: those that
// impacted (`impacted[n]`) first, then evenly spread others, as the Monte Carlo
// retention chooses; the set still counts all 2K+1.
struct SigmaTrack {
  std::vector<double> epochs;                    // MJD TDB
  std::vector<std::array<double, 3>> positions;  // AU
};
RetainedSampleSet retain_sigma_samples(const std::string& orbit_id, std::span<const SigmaTrack> tracks,
                                       const std::vector<bool>& impacted, const SampleRetention& retention);

}  // namespace korvanis::propagation
