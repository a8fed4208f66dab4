// Herget's method: the topocentric ranges of the first and last observation
// are the unknowns; they fix two positions, Lambert's problem joins them, and
// the arc predicts the interior observations. A Gauss-Newton iteration on the
// two ranges minimises the angular residuals (Herget, The Computation of
// Orbits, 1948; Lambert arcs in universal variables, math/lambert.h).
//
// Observer positions are relative to the centre named by the settings'
// origin; residuals are unit-weighted radians. Without a seed a grid of range
// pairs is scanned first; its pairs are independent and may run on several
// threads, and results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "iod/config.h"
#include "iod/error.h"
#include "math/lambert.h"

namespace korvanis::iod {

struct HergetSolution {
  double eigen_max = 0.0, eigen_min = 0.0;  // of the last 2x2 normal matrix; 0 without iterations
  double rho_first = 0.0, rho_last = 0.0;   // AU
  double chi2 = 0.0;                        // interior observations at the final ranges (rad^2)
  double reduced_chi2 = 0.0;                // dof 1 for three observations, else 2n - 6
  std::uint64_t n_obs = 0;
  std::uint64_t iterations = 0;
  IodState state;  // at the first observation's epoch
  bool converged = false;
};

struct PairCost {
  double chi2 = 0.0;
  IodState state;
  math::LambertArc arc;  // the arc of the pair (iod/arcs.h)
};

// One range pair in plain numbers, on the observed arc (iod/arcs.h).
std::expected<PairCost, IodError> herget_pair_cost(std::span<const Vec3<double>> lines_of_sight,
                                                   std::span<const double> ra, std::span<const double> dec,
                                                   double rho_first, double rho_last, double gm,
                                                   std::span<const double> t,
                                                   std::span<const Vec3<double>> observer_position,
                                                   std::uint64_t lambert_max_iterations, double lambert_tolerance,
                                                   const Origin& origin);

// Gauss-Newton on the two ranges from a seed.
std::expected<HergetSolution, IodError> herget_refine(std::span<const Vec3<double>> lines_of_sight,
                                                      std::span<const double> ra, std::span<const double> dec,
                                                      std::pair<double, double> seed, double gm,
                                                      std::span<const double> t,
                                                      std::span<const Vec3<double>> observer_position,
                                                      const HergetConfig& config);

// The solutions, best first (possibly none); with a seed exactly one.
std::expected<std::vector<HergetSolution>, IodError> herget_iod(std::span<const double> ra,
                                                                std::span<const double> dec,
                                                                std::span<const double> t,
                                                                std::span<const Vec3<double>> observer_position,
                                                                double gm, const HergetConfig& config,
                                                                std::optional<std::pair<double, double>> seed,
                                                                std::size_t threads = 1);

}  // namespace korvanis::iod
