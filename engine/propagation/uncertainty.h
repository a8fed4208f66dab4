// The per-orbit uncertainty dispatcher: one call propagates one orbit of a
// batch with its uncertainty. It brings the input state to Cartesian in the
// configured frame, checks the orbit's covariance-bearing data, builds the wide
// layout and joint covariance, splits the requested epochs into the forward
// and backward legs, picks one path from the method, the layout width and what
// the orbit carries, runs it, applies the stop condition and tags every row
// with the requested method.
//
// Each path is one entry point below with one signature, so that a path is
// plugged in by filling its function alone. A path appends to the result it is
// handed; on error the dispatcher discards the result whole. Everything runs on
// the orbit job's worker thread; the configuration and ephemeris data are
// shared read-only, the context and every buffer belong to the call.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coords/coordinate.h"
#include "forces/propagation_context.h"
#include "kernels/gm_table.h"
#include "propagation/config.h"
#include "propagation/errors.h"
#include "propagation/joint.h"
#include "propagation/layout.h"
#include "propagation/orbit_result.h"
#include "propagation/stop.h"

namespace korvanis::propagation {

// Method tags of the state rows; the sampling tags rank highest.
inline constexpr std::uint8_t kTagFirstOrder = 0;
inline constexpr std::uint8_t kTagSecondOrder = 1;
inline constexpr std::uint8_t kTagThirdOrder = 2;
inline constexpr std::uint8_t kTagGaussianMixture = 3;
inline constexpr std::uint8_t kTagMonteCarlo = 4;
inline constexpr std::uint8_t kTagSigmaPoint = 5;

// The orbit's facts every path reads, prepared once by the dispatcher.
struct OrbitRun {
  const std::string& orbit_id;
  const std::optional<std::string>& object_id;
  EpochState initial;  // Cartesian, configured frame, input origin
  double t0 = 0.0;     // MJD TDB
  std::optional<Matrix6> p0;  // Cartesian 6x6 covariance
  ParamLayout layout;
  std::vector<ParameterBlock> blocks;
  std::optional<JointMatrix> joint;  // 17x17, layout order
  std::vector<double> forward;       // ascending, >= t0
  std::vector<double> backward;      // descending, < t0
  std::optional<StopState> stop;
  const PropagationConfig& config;
  forces::PropagationContext& context;
  const kernels::GmTable& gm;

  bool has_cov() const { return p0.has_value(); }
  bool wide() const { return p0.has_value() && layout.width > 6; }
};

using PathResult = std::expected<void, PropagationError>;

// The paths, one per row group of the decision table. Each appends rows,
// carriers, chain rows, records, impacts and warnings to `out`.
PathResult run_monte_carlo(OrbitRun& run, const MonteCarlo& method, OrbitPropagationResult& out);
PathResult run_second_order_wide(OrbitRun& run, OrbitPropagationResult& out);  // state and A1..A3
PathResult run_third_order_wide(OrbitRun& run, OrbitPropagationResult& out);   // state and A1..A3
PathResult run_third_order(OrbitRun& run, OrbitPropagationResult& out);        // state only
PathResult run_second_order(OrbitRun& run, const UncertaintyMethod& method,
                            OrbitPropagationResult& out);  // state only; SecondOrder, GaussianMixture or Auto
PathResult run_first_order_wide(OrbitRun& run, OrbitPropagationResult& out);
PathResult run_first_order(OrbitRun& run, OrbitPropagationResult& out);  // state only
PathResult run_plain(OrbitRun& run, OrbitPropagationResult& out);

// Which path the decision table picks, or the refusal it gives.
enum class UncertaintyPath : std::uint8_t {
  MonteCarlo,
  SecondOrderWide,
  ThirdOrderWide,
  ThirdOrder,
  SecondOrder,
  FirstOrderWide,
  FirstOrder,
  Plain,
};
std::expected<UncertaintyPath, PropagationError> choose_uncertainty_path(const OrbitRun& run,
                                                                         const UncertaintyMethod& method,
                                                                         std::vector<PropagationWarning>& warnings);

// The refusal of a path this build does not carry.
PropagationError method_unavailable(std::string_view method, const std::string& orbit_id);

// One orbit: the whole of the dispatcher. `epochs` are MJD TDB in request
// order; NaN epochs give no row.
std::expected<OrbitPropagationResult, PropagationError> propagate_orbit_with_uncertainty(
    const std::string& orbit_id, const std::optional<std::string>& object_id, const coords::Coordinate& input,
    std::span<const double> epochs, forces::PropagationContext& context, const kernels::GmTable& gm,
    const PropagationConfig& config);

}  // namespace korvanis::propagation
