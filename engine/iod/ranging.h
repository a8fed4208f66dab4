// Attributables and systematic ranging over the admissible region
// (Milani et al., Icarus 173, 2005, 362; Tommei et al., CMDA 97, 2007, 289).
//
// A short arc gives an attributable: right ascension, declination and their
// rates at the arc's midpoint, from unit-weight straight-line fits. The
// admissible region in topocentric range and range rate follows from the
// energy limits in closed form; at every sampled (rho, rho_dot) the four
// angular quantities are corrected by a Gauss-Newton fit to all observations
// under two-body motion, with the Jacobian from four-variable jets.
//
// Observer positions and velocities are relative to the ranging's centre (the
// Sun for `systematic_ranging`). The nodes are independent and may run on
// several threads; results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "iod/config.h"
#include "iod/error.h"
#include "math/linalg.h"

namespace korvanis::iod {

struct Attributable {
  time::Epoch epoch = time::Epoch::tdb(0.0);  // (first + last epoch)/2
  double ra = 0.0, dec = 0.0;                  // radians, ra in [0, 2 pi)
  double ra_rate = 0.0, dec_rate = 0.0;        // radians/day
  math::Matrix<4> covariance{};                // over (ra, dec, ra_rate, dec_rate), unit weights
  Vec3<double> observer_position{}, observer_velocity{};
  std::uint64_t n_obs = 0;
  double arc_days = 0.0;
};

struct AdmissibleRegion {
  time::Epoch epoch = time::Epoch::tdb(0.0);
  std::vector<double> rho;  // coarse nodes (AU)
  std::vector<double> rho_dot_min, rho_dot_max;              // NaN where nothing is allowed
  std::vector<double> rho_dot_inner_min, rho_dot_inner_max;  // the band the inner limit excludes, or NaN
  std::uint64_t n_admissible = 0;
};

struct RangingSample {
  IodState state;  // at the attributable's epoch
  double rho = 0.0, rho_dot = 0.0;
  double chi2 = 0.0, reduced_chi2 = 0.0;
};

struct RangingResult {
  AdmissibleRegion region;
  std::vector<RangingSample> samples;  // ascending chi2, grid order on ties
  Attributable attributable;
  std::uint64_t n_evaluated = 0;
};

struct RangingSolution {
  IodState state;
  double rho_first = 0.0, rho_last = 0.0;  // seed ranges at the first and last observation (AU)
};

// Where a node's Kepler solves start after its first pass: at the anomaly of
// the pass before (the fast way), or cold as in the first pass. Both give the
// same samples to the solver's tolerance; the cold start is the reference.
enum class KeplerStart : std::uint8_t { PreviousPass = 0, Cold = 1 };

std::expected<RangingResult, IodError> sample_admissible_region(std::span<const double> ra,
                                                                std::span<const double> dec,
                                                                std::span<const double> t,
                                                                std::span<const Vec3<double>> observer_position,
                                                                std::span<const Vec3<double>> observer_velocity,
                                                                double gm, const RangingConfig& config,
                                                                std::size_t threads = 1,
                                                                KeplerStart kepler_start = KeplerStart::PreviousPass);

// Heliocentric ranging reduced to its best sample and two Herget seed ranges.
std::expected<RangingSolution, IodError> systematic_ranging(std::span<const double> ra, std::span<const double> dec,
                                                            std::span<const double> t,
                                                            std::span<const Vec3<double>> observer_position,
                                                            std::span<const Vec3<double>> observer_velocity,
                                                            const RangingConfig& config, std::size_t threads = 1);

}  // namespace korvanis::iod
