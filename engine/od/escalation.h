// What a determination tries when its first state-only fit is not the end:
// an arc that grows outwards from the initial orbit, a radar weight
// continuation, the split of the chi-square by kind of data, and the
// escalation from six parameters to the state plus Marsden's A1..A3.
//
// Every fit here is one `dispatch_fit` over the object's prepared
// observations (`ObjectFit`); the configuration of each is a copy the caller
// never sees.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "coords/observer.h"
#include "fit/errors.h"
#include "fit/observable_rows.h"
#include "forces/system.h"
#include "iod/driver.h"
#include "kernels/ephemeris_data.h"
#include "observations/records.h"
#include "od/config.h"
#include "od/failure.h"
#include "od/result.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// A stage plan: the seed stage, then the outward stages in fitting order.
using StagePlan = std::vector<std::vector<std::size_t>>;

// One object's prepared inputs, borrowed: optical observations in epoch order
// with their observers, the radar measurements (possibly empty) and the
// radar working observations they came from.
struct ObjectFit {
  std::span<const observations::WorkingObservation> observations;
  std::span<const coords::ObserverState> observers;
  const kernels::EphemerisData* data = nullptr;
  const fit::RadarInputs* radar = nullptr;
  std::span<const observations::WorkingObservation> radar_observations;
};

// One fit through the dispatch with `radar` (or the object's own when null)
// and an optional stage plan as the selection.
std::expected<ODResult, fit::DetermineError> fit_object(const ObjectFit& object, const orbits::Orbits& start,
                                                        const ODConfig& config, const StagePlan* plan = nullptr,
                                                        const fit::RadarInputs* radar = nullptr);

// The outward growth plan around the initial orbit: the seed (the IOD's own
// observation list, or those within the first opposition group's span or
// ±15 days of the IOD epoch), then batches at most 30 days wide, alternately
// after and before the seed. None with fewer than 3 observations or a seed of
// fewer than 3.
std::optional<StagePlan> outward_expansion_stages(const iod::IodResult& iod,
                                                  std::span<const observations::WorkingObservation> observations);

// A table of the rows with every object id absent.
std::expected<orbits::Orbits, orbits::OrbitsError> orbits_from_coordinates(std::vector<std::string> ids,
                                                                           std::vector<coords::Coordinate> rows);

// Prior variance of each Marsden coefficient of an escalation seed: (1e-7)².
inline constexpr double kSeedMarsdenVariance = 1e-7 * 1e-7;

// The one-row table rebuilt, with the zero Marsden block (prior (1e-7)² each,
// the asteroid law α = 1, r0 = 1 AU, m = 2, n = k = 0) when it has none.
std::expected<orbits::Orbits, OdFailure> with_default_marsden_block(const orbits::Orbits& orbit);

// The inflation factors of a radar weight continuation, ending at 1; or the
// policy's refusal.
std::expected<std::vector<double>, fit::DetermineError> annealing_schedule(const RadarAnnealingPolicy& policy);

// Fits with every radar sigma inflated by each factor of the schedule in turn,
// each stage from the orbit of the one before; delivers the last (true
// weights, the caller's configuration). The first failing stage ends it.
std::expected<ODResult, fit::DetermineError> radar_annealing_fit(const ObjectFit& object, const orbits::Orbits& start,
                                                                 const ODConfig& config,
                                                                 const RadarAnnealingPolicy& policy);

struct ChiSquareSplit {
  std::optional<double> radar_reduced_chi2;  // with at least one finite radar chi-square
  double reduced_chi2 = 0.0;                 // optical and radar together
  double optical_reduced_chi2 = 0.0;         // the fit's own
};

// The fit's reduced chi-square with the radar measurements of the object
// evaluated against its orbit and added in.
std::expected<ChiSquareSplit, OdFailure> chi_square_split(const ODResult& fit, const ObjectFit& object,
                                                          const ODConfig& config);

// The gates of the automatic escalation, on the knobs of `gate`. A fit is
// judged at all when it has at least min_n_obs observations over at least
// min_arc_days (a NaN arc is not judged). A judged fit asks for
// non-gravitational parameters when its reduced chi-square, its optical one
// or its radar one exceeds reduced_chi2, or its along/cross-track ratio
// exceeds at_ct_ratio. A judged stall is escalated when its chi-squares ask
// for it the same way and its optical reduced chi-square is below 100 (beyond
// that, or NaN, it is hopeless).
bool escalation_judged(std::size_t n_obs, double arc_days, const AutoEscalation& gate);
bool escalation_triggered(const ChiSquareSplit& split, std::optional<double> track_ratio, const AutoEscalation& gate);
bool stall_escalation_allowed(std::size_t n_obs, double arc_days, const fit::StalledFit& stall,
                              const AutoEscalation& gate);

// Whether `count` structurally excluded rows, a fraction `fraction` of the
// fit's rows, call for the final escalation: at least min_count and at least
// min_fraction.
bool structural_escalation_triggered(std::size_t count, double fraction, const StructuralEscalation& knobs);

// The outcome of `escalate_to_non_grav`.
struct SeedNoFit {
  fit::DetermineError error;
  std::string reason;
};
using SeedEscalationResult = std::variant<ODResult, SeedNoFit, OdFailure>;

// An unbiased state-only seed fit (all at once, then outward from the IOD),
// then the nine-parameter fit from it (then from the main fit). Fits fail
// into `SeedNoFit`; only a refused seed orbit is an `OdFailure`.
SeedEscalationResult escalate_to_non_grav(const ODResult& main, const ObjectFit& object, const iod::IodResult* iod,
                                          const ODConfig& config, forces::ForceModelTier tier);

// Structurally excluded rows: unselected and rejected as outside_arc or
// never_absorbed, or by the outlier gate (adaptive, cmc2003) in an opposition
// (epochs split at gaps longer than `opposition_gap_days`; none without it)
// that the gate rejected for more than half.
std::size_t structural_count(std::span<const FitObservation> rows, std::optional<double> opposition_gap_days);

// The last escalation: when applicable and enough rows are structurally
// excluded, the nine-parameter fit replaces the chosen one if it excludes a
// smaller fraction. Never fails.
std::pair<ODResult, StructuralEscalationReport> structural_escalation(ODResult chosen, bool applicable,
                                                                      const ObjectFit& object,
                                                                      const iod::IodResult* iod,
                                                                      const ODConfig& config,
                                                                      forces::ForceModelTier tier);

}  // namespace korvanis::od
