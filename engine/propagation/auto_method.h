// The automatic uncertainty method's decisions, and the ephemeris-overlap
// check that precedes every run.
//
// Auto: a cheap first-order pass decides whether an orbit needs more (a
// linear impact probability above threshold_ip_skip percent); the second pass
// then runs at second order, and each close-approach window is classed by the
// nonlinearity of its possible impacts (weighted by their probabilities): first
// order below threshold_first, second order below threshold_mixture, the
// Gaussian mixture above. Rows inside a window take its class, and each window
// that leaves first order is marked by two covariance_regime_change events.
//
// Overlap: an initial state within 6.685e-6 AU (1000 km) and 5.775e-5 AU/day
// (100 m/s) of a perturber is that perturber; the run is answered from the
// kernels or integrated without it. Any other initial state below the surface
// of a body of the force model is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/records.h"
#include "forces/encounter_body.h"
#include "forces/system.h"
#include "propagation/config.h"
#include "propagation/epoch_output.h"
#include "propagation/outputs.h"
#include "propagation/records.h"
#include "propagation/sensitivity.h"

namespace korvanis::propagation {

// Whether a first pass with these possible impacts calls for the second: the
// first ip_linear strictly above threshold_ip_skip/100 (a NaN never).
bool auto_needs_second_pass(std::span<const events::PossibleImpact> impacts, const Auto& method);

// The two passes of one orbit: `first()` runs it at first order; a failure
// there is the orbit's result. When its possible impacts call for it,
// `second()` runs with the Auto configuration and its result (or failure)
// replaces the first pass's.
template <class FirstPass, class SecondPass>
auto run_auto_passes(const Auto& method, FirstPass&& first, SecondPass&& second) -> decltype(first()) {
  auto scratch = first();
  if (!scratch || !auto_needs_second_pass(scratch->possible_impacts, method)) return scratch;
  return second();
}

// The metric of a window: the nonlinearity of its first impact with ip_agm,
// else the mean nonlinearity weighted by max(ip_second_order or ip_linear,
// 1e-30); 0 without impacts.
double window_metric(const CloseApproachInterval& window, std::span<const events::PossibleImpact> impacts);

// Regime codes: 0 first order, 1 second order, 3 mixture (a NaN metric: 3).
std::uint8_t window_regime(double metric, const Auto& method);

// The regime analysis at the assembly of the second pass: sorts the records,
// builds the windows, returns one method tag per row and appends the regime
// change events to `records` (sorted again).
std::vector<std::uint8_t> auto_regime_analysis(std::vector<PropagationRecord>& records,
                                               std::span<const events::PossibleImpact> impacts,
                                               std::span<const EpochOutputRow> rows, const Auto& method,
                                               const std::string& orbit_id,
                                               const std::optional<std::string>& object_id);

inline constexpr double kOverlapPositionAu = 6.685e-6;
inline constexpr double kOverlapVelocityAuDay = 5.775e-5;

struct EphemerisOverlap {
  coords::Origin body = coords::Origin::SolarSystemBarycenter;
  std::string name;
  double distance_au = 0.0;
  double relative_speed = 0.0;  // AU/day
};

// The first perturber (each node, then its satellites, in the system's order)
// whose barycentric state at t0 from the kernels lies within both thresholds
// of the initial barycentric state; bodies the kernels cannot place are
// skipped. Callers check only when no perturber is excluded already.
std::optional<EphemerisOverlap> find_ephemeris_overlap(const forces::DynamicalSystem& system,
                                                       const std::array<double, 6>& state_ssb, double t0);

// A body of the force model whose surface encloses the initial state: the
// first encounter body with a radius (the body table's; the polar one of an
// ellipsoid) that is not excluded and whose centre, from the kernels at t0,
// lies closer than that radius. Bodies the kernels cannot place are skipped.
struct EnclosingBody {
  std::string name;
  double distance_au = 0.0;
  double radius_au = 0.0;
};
std::optional<EnclosingBody> find_enclosing_body(const forces::DynamicalSystem& system,
                                                 std::span<const forces::EncounterBody> bodies,
                                                 std::span<const coords::Origin> excluded,
                                                 const std::array<double, 6>& state_ssb, double t0);

// The overlap event record.
PropagationRecord ephemeris_overlap_record(const EphemerisOverlap& overlap, const std::string& orbit_id,
                                           const std::optional<std::string>& object_id, double t0);

// The answer from the kernels: one barycentric row per requested epoch in
// request order (no covariance) and a chain entry with a zero STM each. Fails
// with a text when the kernels cannot place the body at an epoch.
struct KernelAnswer {
  std::vector<EpochOutputRow> rows;
  SensitivityChain chain;
};
std::expected<KernelAnswer, std::string> answer_from_kernels(const forces::DynamicalSystem& system,
                                                             const EphemerisOverlap& overlap,
                                                             std::span<const double> epochs_tdb,
                                                             const std::string& orbit_id, coords::Frame frame);

}  // namespace korvanis::propagation
