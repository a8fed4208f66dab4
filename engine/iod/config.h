// The settings of initial orbit determination and the state every IOD method
// returns.
//
// Units throughout IOD: AU, days (MJD TDB), AU^3/day^2, radians; every state is
// ICRF. The settings are read-only during a determination; the orbit
// determination configuration holds one `IodSettings`, each call gets an
// `IodConfig` built from it, and the strategy passes modified copies of the
// method records to the methods.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "coords/frame.h"
#include "coords/origin.h"
#include "math/jet_vec3.h"
#include "observations/records.h"
#include "time/epoch.h"

namespace korvanis::iod {

using coords::Origin;
using math::Vec3;

// Gauss's method on one triplet.
struct GaussConfig {
  Origin origin = Origin::Sun;         // written into the Gauss states
  std::uint64_t max_iterations = 50;   // Lambert improvement passes; also the light-time refinement's limit
  double tolerance = 1e-12;            // AU, change of the middle position that ends the improvement

  bool operator==(const GaussConfig&) const = default;
};

// Herget's method: two ranges refined through Lambert arcs.
struct HergetConfig {
  Origin origin = Origin::Sun;  // the centre, written into the solution states
  double grid_rho_min_au = 0.0003;
  double grid_rho_max_au = 100.0;
  std::uint64_t grid_samples = 50;  // ranges per axis of the unseeded grid
  std::uint64_t max_iterations = 20;
  double tolerance = 1e-10;  // relative range step that counts as converged
  double max_seed_chi2 = 1000.0;
  std::uint64_t max_seeds = 10;
  std::uint64_t max_solutions = 5;
  double duplicate_log_tolerance = 0.1;
  std::uint64_t lambert_max_iterations = 100;
  double lambert_tolerance = 1e-12;
  bool grid_log = true;
  std::uint64_t max_revolutions = 0;  // whole revolutions a range pair may also try (iod/arcs.h)

  bool operator==(const HergetConfig&) const = default;
};

// Systematic ranging over the admissible region.
struct RangingConfig {
  std::optional<double> min_semi_major_axis_au;  // inner energy limit
  double max_semi_major_axis_au = 100.0;         // outer energy limit; not finite admits every bound orbit
  double rho_min_au = 0.001;
  double rho_max_au = 200.0;
  std::uint64_t coarse_rho_samples = 200;
  bool coarse_rho_log = true;
  Origin origin = Origin::Sun;  // written into every sample state
  std::uint64_t fine_rho_samples = 50;
  std::uint64_t rho_dot_samples = 50;  // per fine range node
  double max_reduced_chi2 = 25.0;      // a sample is kept below this
  double max_arc_days = 30.0;
  bool fine_rho_log = true;

  bool operator==(const RangingConfig&) const = default;
};

// The IOD settings an orbit determination holds (`od::ODConfig::iod`), the
// defaults written here once. The co-orbital thresholds read the opposition
// groups of the arc: the observer longitude each group covers, the spread of
// the object's longitude offsets from the observer's, and the median angular
// rate; the two semi-major-axis bounds confine the co-orbital ranging.
struct IodSettings {
  std::optional<double> opposition_gap_days = 90.0;  // absent: no opposition split
  double max_iod_arc_days = 30.0;
  double max_iod_fractional_sigma_a = 1.0;
  std::uint64_t max_triplet_attempts = 10;
  double max_triplet_span_days = 30.0;
  double curvature_snr_threshold = 3.0;
  bool coorbital_enabled = true;
  std::uint64_t coorbital_min_groups = 2;  // below 3 acts as 2
  double coorbital_min_longitude_coverage_deg = 60.0;
  double coorbital_max_offset_std_deg = 30.0;
  double coorbital_min_rate_deg_per_day = 0.25;
  double coorbital_min_semi_major_axis_au = 0.97;
  double coorbital_max_semi_major_axis_au = 1.03;
  std::uint64_t refinement_max_iterations = 100;
  double refinement_tolerance = 1e-9;  // norm of a step over position (AU) and velocity (AU/day)
  GaussConfig gauss;
  HergetConfig herget;
  RangingConfig ranging;

  bool operator==(const IodSettings&) const = default;
};

// The settings of one IOD call: the determination's settings and what the
// call takes from the rest of its configuration (`od::iod_config` builds it).
struct IodConfig : IodSettings {
  std::optional<Origin> origin;  // absent or Sun: heliocentric; any other body: origin-centric
  // Weights of the observations; absent: no layers, default sigma 1 arcsec.
  std::optional<observations::WeightingConfig> weighting;
  // Threads that the ranging nodes and Herget's grid may use: 1 runs them on the
  // calling thread. Results do not depend on it.
  std::uint32_t node_threads = 1;
};

// The state of every IOD result: TDB epoch, its origin, ICRF.
struct IodState {
  time::Epoch epoch = time::Epoch::tdb(0.0);
  Origin origin = Origin::Sun;
  Vec3<double> position{};  // AU
  Vec3<double> velocity{};  // AU/day
  coords::Frame frame = coords::Frame::ICRF;

  bool operator==(const IodState&) const = default;
};

// GM of the Sun (AU^3/day^2) that every heliocentric IOD step uses.
inline constexpr double kGmSun = 0.00029591220828411956;
// One arcsecond in radians.
inline constexpr double kArcsecond = 4.84813681109536e-6;
// Speed of light in AU/day.
inline constexpr double kSpeedOfLight = 173.1446326742403;
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The least topocentric range (AU) an iteration may step to.
inline constexpr double kRangeFloor = 1e-6;
// A two-body energy (AU^2/day^2) at most this in magnitude is parabolic.
inline constexpr double kEnergyFloor = 1e-30;

}  // namespace korvanis::iod
