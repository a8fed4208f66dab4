// The determination of one object's orbit from its observations: inputs
// checked and prepared, a starting orbit (the caller's, or one from initial
// orbit determination), a state-only differential correction, the escalation
// to non-gravitational parameters when the state alone does not explain the
// arc, and the delivered orbit in the requested origin and representation
// with its covariance and one row per observation.
//
// Every failure of an object is an `OdFailure` value. The call keeps no state
// and reads its inputs only, so many objects run at once on one configuration
// and one ephemeris data set.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fit/errors.h"
#include "forces/system.h"
#include "iod/config.h"
#include "kernels/ephemeris_data.h"
#include "observations/records.h"
#include "od/config.h"
#include "od/failure.h"
#include "od/result.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// `initial`, when given, is the starting orbit (one Cartesian row with a
// covariance); without it the object starts from initial orbit
// determination. The configuration's force model, when it carries one built
// over `data`, serves every fit. Observations that no fit could use keep a
// row with their reason, and each reason is said once among the warnings.
std::expected<ODResult, OdFailure> determine_object(std::span<const observations::OpticalObservation> optical,
                                                    std::span<const observations::RadarObservation> radar,
                                                    const orbits::Orbits* initial,
                                                    const kernels::EphemerisData& data, const ODConfig& config);

// The object determined about the Sun and, when that answer is Earth-bound,
// poor or truncated, about the Earth as well; the better of the two.
std::expected<ODResult, OdFailure> determine_with_auto_origin(
    std::span<const observations::OpticalObservation> optical, std::span<const observations::RadarObservation> radar,
    const orbits::Orbits* initial, const kernels::EphemerisData& data, const ODConfig& config);

// Why the heliocentric answer of the automatic origin choice is not returned
// at once: its orbit is Earth-bound, it left observations outside the arc, or
// its acceptability's reduced chi-square exceeds 100 (NaN passes).
struct AutoOriginCauses {
  bool earth_bound = false;
  bool truncated = false;
  bool poor = false;
  bool any() const { return earth_bound || truncated || poor; }
};
AutoOriginCauses auto_origin_causes(const ODResult& helio, bool earth_bound);

// The choice between the heliocentric outcome and the geocentric one that
// `causes` asked for. A failed heliocentric run yields to an Earth-bound
// geocentric orbit alone; a failed geocentric run keeps the heliocentric
// answer. Of two fits, an acceptable geocentric one wins outright when being
// Earth-bound was the heliocentric fit's only cause; otherwise the fit with
// fewer non-finite chi-squares over the shared observations (by obs_id) wins,
// then the one with the smaller sum of the finite ones, the heliocentric one
// on a tie.
std::expected<ODResult, OdFailure> choose_auto_origin(std::expected<ODResult, OdFailure> helio,
                                                      std::expected<ODResult, OdFailure> geo,
                                                      const AutoOriginCauses& causes, bool geo_earth_bound);

// Whether row 0 of `orbit` (Cartesian) lies within three Hill radii of the
// Earth with negative geocentric two-body energy. False when it cannot be
// decided: not Cartesian, no Earth state, no GM of the Earth (399) or the
// Sun (10).
bool earth_bound_test(const orbits::Orbits& orbit, const kernels::EphemerisData& data);

// Why a converged fit cannot stand for the object's orbit, or none: no
// degrees of freedom, a reduced chi-square that is not finite or exceeds the
// acceptability limit, or a covariance that is not finite and positive. The
// determination retries such a fit from initial orbits without each suspect
// observation and marks one it still delivers. Short arcs and a wide σa,
// which the acceptability grading also reports, are what the data allow, not
// a fault of the fit.
std::optional<std::string> poor_fit_reason(const ODResult& fit, const Acceptability& limits);

// Whether fit `a` stands for the object better than fit `b`: a sound fit
// (no poor_fit_reason) beats one that is not; of two alike, the one that
// explains more observations (a fit that keeps a gross error, or lands on a
// false orbit, can stay sound by rejecting much of the arc), then the smaller
// reduced chi-square (a NaN loses).
bool better_fit(const ODResult& a, const ODResult& b, const Acceptability& limits);

// A sound fit of the same observations from another initial orbit: its
// Cartesian state with the state covariance, its statistics, and whether it
// is bound to the Earth (earth_bound_test).
struct RivalFit {
  coords::Coordinate row;
  FitStatistics statistics;
  bool earth_bound = false;
};
// Keeps `fit` as a rival when it is sound.
void add_rival(std::vector<RivalFit>& rivals, const ODResult& fit, const Acceptability& limits,
               const kernels::EphemerisData& data);

// A rival that fits as many observations as `chosen` with a chi-square at
// most kRivalChi2 larger, at a state beyond the 99.9% region of `chosen`'s
// covariance (Mahalanobis distance squared above kRivalDistance2, the χ²(6)
// point), at the same epoch, origin and frame: the text that names its
// elements (Keplerian about the state's origin, with `data`'s GM) and both
// chi-squares. None when no rival is such. A rival bound to the Earth does
// not count against an orbit that is not: angles without parallax (a
// geocentric station) fit an object riding beside the observer as well as
// any other, and whether the object is a satellite of the Earth is the
// automatic origin's question.
inline constexpr double kRivalChi2 = 9.0;
inline constexpr double kRivalDistance2 = 22.46;
std::optional<std::string> rival_solution(const ODResult& chosen, std::span<const RivalFit> rivals,
                                          const kernels::EphemerisData& data);

// Marks a fit whose statistics contradict its observations' declared
// uncertainties (od/consistency.h): a warning that says which, and the
// verdict "statistics inconsistent" in place of "trusted".
void mark_inconsistent_statistics(ODResult& fit);

// Whether a delivered state-only fit's own observations show a Marsden
// acceleration (its score test below the false-alarm probability of the
// consistency tests); such a fit is escalated under the automatic solve,
// and marked, as statistics inconsistent, when delivered state-only.
bool shows_non_grav(const ODResult& fit);
void mark_unmodelled_non_grav(ODResult& fit);

// Below this probability, but not below the false-alarm probability, the
// score test of a state-only fit is borderline: a fit with A1..A3 is made,
// and the chi-square it removes over the same observations decides.
inline constexpr double kNonGravBorderline = 0.05;
bool borderline_non_grav(const ODResult& fit);
// That likelihood-ratio statistic, on three degrees of freedom: the
// chi-square of the state-only fit less that of the fit with A1..A3. None
// unless both fitted the same observations (rows in one order) with finite
// chi-squares; the determination then fits both again over every
// observation either kept.
std::optional<NonGravScore> non_grav_likelihood_ratio(const ODResult& state_only, const ODResult& with_force);

// Marks a fit whose covariance, delivered in elements, departs from its
// linear map by more than coords::kRepresentationNonlinearityLimit: a
// warning, and the verdict "nonlinear representation" in place of
// "trusted".
void mark_nonlinear_representation(ODResult& fit, double nonlinearity);

// Marks a fit that another orbit, far outside its covariance, fits as well
// (`rival` says which): a warning, and the verdict "multiple solutions" in
// place of "trusted".
void mark_multiple_solutions(ODResult& fit, std::string rival);

// The larger of the along- and cross-track RMS over the smaller, as the
// escalation gate reads it; none unless both are finite and positive.
std::optional<double> track_ratio(const FitStatistics& s);

// The plausibility gate on an IOD state: the `PathologicalIOD` error, or none.
std::optional<fit::DetermineError> pathological_iod(const iod::IodState& state, const kernels::EphemerisData& data);

// The force-model tier of an automatic choice for a starting orbit (one
// Cartesian row): Basic beyond 25 AU with perihelion beyond 1.5 AU, else
// Standard; `configured` for a state about neither the Sun nor the
// barycentre.
std::expected<forces::ForceModelTier, fit::DetermineError> automatic_force_model(const orbits::Orbits& start,
                                                                                 const kernels::EphemerisData& data,
                                                                                 forces::ForceModelTier configured);

}  // namespace korvanis::od
