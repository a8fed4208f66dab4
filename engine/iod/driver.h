// The IOD driver: the first orbit of one object from its optical observations.
//
// It derives the working arrays (angles, TDB epochs, covariances, observer
// states relative to the Sun, weights), splits the arc into opposition groups,
// solves objects that share the Earth's orbit by restricted ranging, selects
// the observations the methods see, runs the per-origin strategy, and refines
// the chosen state by a weighted two-body least-squares fit with a covariance,
// refusing orbits whose semi-major axis is poorly constrained.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "coords/observer.h"
#include "iod/config.h"
#include "iod/error.h"
#include "iod/strategy.h"
#include "kernels/ephemeris_data.h"
#include "observations/records.h"

namespace korvanis::iod {

enum class RefinementOutcome : std::uint8_t { Accepted = 0, RejectedUnbound = 1, Failed = 2 };

struct CoorbitalDetection {
  std::uint64_t n_groups = 0;
  double longitude_offset_std_deg = 0.0;
  double mean_longitude_offset_deg = 0.0;
  double observer_longitude_coverage_deg = 0.0;
  double median_rate_deg_per_day = 0.0;
};

struct IodResult {
  std::optional<math::Matrix<6>> covariance;  // of `state`, AU and AU/day
  std::optional<Triplet> triplet;             // input numbering
  std::optional<CoorbitalDetection> coorbital;
  std::optional<std::vector<std::vector<std::size_t>>> opposition_groups;  // best first; absent below two
  std::optional<std::vector<std::size_t>> subset;                          // ascending; absent: all
  IodState state;
  IodState candidate;  // the strategy's state before the refinement
  std::uint64_t refinement_iterations = 0;
  bool refinement_converged = false;
  RefinementOutcome refinement_outcome = RefinementOutcome::Accepted;
  IodMethod method = IodMethod::Gauss;
};

// observations: all optical, in any order (they are put in time order, stably
// by TDB epoch, before anything reads them; every index of the result counts in
// the caller's order); observers: one barycentric ICRF state per
// observation, same order. The observations are weighted by the
// configuration's weighting (default: 1 arcsec, no layers). Unequal lengths,
// radar observations and observer states that are not barycentric ICRF break
// the caller's contract.
std::expected<IodResult, IodError> initial_orbit_determination(
    std::span<const observations::WorkingObservation> observations, std::span<const coords::ObserverState> observers,
    const kernels::EphemerisData& ephemeris, const IodConfig& config);

// The same with the weights already assigned: the 2x2 weight matrices of
// (ra cos dec, dec), one per observation.
std::expected<IodResult, IodError> initial_orbit_determination(
    std::span<const observations::WorkingObservation> observations, std::span<const coords::ObserverState> observers,
    std::span<const observations::WeightMatrix> weights, const kernels::EphemerisData& ephemeris,
    const IodConfig& config);

// The initial orbits of iod_alternatives over every observation (weighted
// and time-ordered as the driver does; triplets in the caller's numbering),
// for a caller that judges them on all the observations. Empty when fewer
// than three observations are given or the Sun cannot be placed at an
// observer's epoch.
std::vector<IodOutcome> initial_orbit_alternatives(std::span<const observations::WorkingObservation> observations,
                                                   std::span<const coords::ObserverState> observers,
                                                   const kernels::EphemerisData& ephemeris, const IodConfig& config);

// Pieces of the driver that carry rules of their own.
double opposition_group_score(std::span<const std::size_t> group, std::span<const double> ra,
                              std::span<const double> dec, std::span<const double> t);
std::vector<std::size_t> longest_window_within(std::span<const std::size_t> indices, std::span<const double> t,
                                               double limit);
std::optional<std::vector<std::size_t>> slow_motion_subset(std::span<const std::size_t> indices,
                                                           std::span<const double> ra, std::span<const double> dec,
                                                           std::span<const double> t);

}  // namespace korvanis::iod
