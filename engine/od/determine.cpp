#include "od/determine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coords/od_transform.h"
#include "coords/origin_shift.h"
#include "coords/representation_nonlinearity.h"
#include "coords/transform.h"
#include "fit/errors.h"
#include "iod/driver.h"
#include "math/chi_square.h"
#include "math/linalg.h"
#include "od/consistency.h"
#include "od/covariance_trust.h"
#include "od/escalation.h"
#include "od/helpers.h"
#include "od/inputs.h"
#include "od/observation_inputs.h"
#include "od/propagate_for_od.h"
#include "od/radar_rows.h"
#include "od/reconstruction.h"
#include "od/refine_inputs.h"
#include "od/seed_orbit.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

using fit::DetermineError;

// The Sun's GM (AU³/day²) of the plausibility gate and the tier choice.
constexpr double kDetermineGmSun = 0.00029591220828411956;
// Arcs shorter than this (days) run without the propagation option.
constexpr double kDetermineShortArcDays = 7.0;
// Beyond these an IOD state is unphysical.
constexpr double kDetermineMaxEccentricity = 100.0;
constexpr double kDetermineMaxSemiMajorAxisAu = 1000.0;
// Arcs shorter than this (days) fit every initial orbit the methods offer,
// not only the first: over a few nights several can fit the observations.
constexpr double kDetermineAlternativesArcDays = 30.0;
// A heliocentric fit worse than this is tried about the Earth as well.
constexpr double kDetermineAutoOriginChi2 = 100.0;
// Oppositions that may each start the fit over all of them, in the initial
// orbit's ranking.
constexpr std::size_t kLinkedOppositions = 3;

std::unexpected<OdFailure> correction_failure(DetermineError e) {
  return std::unexpected(OdFailure(OdFailure::DifferentialCorrection{std::move(e)}));
}

// A solve the refine path serves (an orbit already carrying the parameters);
// an IOD seed carries none of them.
bool refine_path_solve(const fit::SolveForParams& s) {
  if (s.is_auto) return false;
  if (s.marsden() == fit::Disposition::Considered) return true;
  if (s.dt() != fit::Disposition::Fixed || s.amrat() != fit::Disposition::Fixed) return true;
  for (std::size_t k = 0; k < 3; ++k) {
    if (s.thrust(k) != fit::Disposition::Fixed) return true;
  }
  return false;
}

bool solves_non_grav(const fit::SolveForParams& s) { return !s.is_auto && s.marsden() == fit::Disposition::Solved; }

fit::SolveForParams determine_state_only() { return fit::SolveForParams::with({}); }

fit::SolveForParams determine_marsden() {
  std::array<fit::Disposition, 6> d{};
  d[0] = fit::Disposition::Solved;
  return fit::SolveForParams::with(d);
}

double norm3(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Eccentricity vector magnitude |((v²/μ − 1/r) r − ((r·v)/μ) v)|.
double eccentricity_of(const std::array<double, 3>& r, const std::array<double, 3>& v, double mu) {
  const double rn = norm3(r);
  const double v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  const double rv = r[0] * v[0] + r[1] * v[1] + r[2] * v[2];
  std::array<double, 3> e{};
  for (std::size_t k = 0; k < 3; ++k) e[k] = (v2 / mu - 1.0 / rn) * r[k] - (rv / mu) * v[k];
  return norm3(e);
}

// The span of the prepared epochs (sorted), NaN with fewer than two.
double arc_days_of(std::span<const observations::WorkingObservation> observations) {
  if (observations.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  return observations.back().epoch.mjd_tdb() - observations.front().epoch.mjd_tdb();
}

// Row 0 moved to `target` by the kernels' state of its origin; the
// covariances are those of a pure translation and stay as they are. Left
// unchanged when the kernels cannot place the origin.
void change_orbit_origin(ODResult& result, const coords::Origin& target, const kernels::EphemerisData& data) {
  if (result.orbit.size() != 1) return;
  coords::Coordinate& row = result.orbit.coordinates()[0];
  if (row.representation != coords::Representation::Cartesian || coords::same_origin(row.origin, target)) return;
  const auto shift = coords::transform_state_origin(data.spk(), row.origin, target, row.t, row.frame);
  if (!shift) return;
  for (std::size_t k = 0; k < 6; ++k) row.elements[k] += shift->state[k];
  row.origin = target;
}

// The stall as a starting orbit of the escalation, or none when the error
// carries no stall.
const fit::StalledFit* stall_of(const DetermineError& e) {
  const auto* not_converged = std::get_if<DetermineError::NotConverged>(&e.kind);
  if (!not_converged || !not_converged->stalled) return nullptr;
  return &**not_converged->stalled;
}

// The initial orbit of `observations` and the one-orbit table it starts the
// fit from.
std::expected<std::pair<iod::IodResult, orbits::Orbits>, OdFailure> iod_seed(
    std::span<const observations::WorkingObservation> observations, std::span<const coords::ObserverState> observers,
    const kernels::EphemerisData& data, const ODConfig& config) {
  std::optional<iod::IodResult> record;
  auto found = iod::initial_orbit_determination(observations, observers, data, iod_config(config));
  if (found) {
    record = std::move(*found);
  } else {
    const iod::IodError& e = found.error();
    // A poorly constrained orbit over several oppositions is still the best
    // start there is: the fit over all of them constrains a.
    if (e.kind == iod::IodError::Kind::PoorlyConstrained && e.result && e.opposition_groups > 1) {
      record = *e.result;
    } else {
      return std::unexpected(OdFailure(OdFailure::IodFailure{iod::to_string(e)}));
    }
  }
  if (auto refused = pathological_iod(record->state, data)) {
    return std::unexpected(OdFailure(OdFailure::DifferentialCorrection{std::move(*refused)}));
  }
  auto seed = iod_state_to_orbits(record->state, data);
  if (!seed) {
    return std::unexpected(
        OdFailure(OdFailure::DifferentialCorrection{fit::classify_coverage_failure(std::move(seed.error()))}));
  }
  return std::pair{std::move(*record), std::move(*seed)};
}

// An alternative initial orbit as the start of a fit: its record (the state
// as found, delivered as the driver delivers a candidate it could not refine:
// without a covariance) and its one-orbit table; none for an unphysical state
// or one the table refuses.
std::optional<std::pair<iod::IodResult, orbits::Orbits>> alternative_seed(const iod::IodOutcome& alternative,
                                                                         const kernels::EphemerisData& data) {
  if (pathological_iod(alternative.state, data)) return std::nullopt;
  auto table = iod_state_to_orbits(alternative.state, data);
  if (!table) return std::nullopt;
  iod::IodResult record;
  record.state = alternative.state;
  record.candidate = alternative.state;
  record.method = alternative.method;
  record.triplet = alternative.triplet;
  record.refinement_outcome = iod::RefinementOutcome::Failed;
  return std::pair{std::move(record), std::move(*table)};
}

// The observations an initial orbit may have been misled by, most likely
// first: those of its Gauss triplet, then their neighbours in time (which
// the refinement around the triplet leans on most), then the one the fit
// from it fits worst.
std::vector<std::size_t> suspects_of(const iod::IodResult& iod, const ODResult* fit,
                                     std::span<const observations::WorkingObservation> observations) {
  std::vector<std::size_t> out;
  const auto add = [&](std::size_t i) {
    if (i < observations.size() && std::ranges::find(out, i) == out.end()) out.push_back(i);
  };
  if (iod.triplet) {
    for (const std::size_t i : *iod.triplet) add(i);
    for (const std::size_t i : *iod.triplet) {
      if (i > 0) add(i - 1);
      add(i + 1);
    }
  }
  const FitObservation* worst = nullptr;
  if (fit) {
    for (const FitObservation& row : fit->observations) {
      if (std::isfinite(row.chi2) && (!worst || row.chi2 > worst->chi2)) worst = &row;
    }
  }
  if (worst) {
    for (std::size_t i = 0; i < observations.size(); ++i) {
      if (observations[i].obs_id == worst->obs_id) {
        add(i);
        break;
      }
    }
  }
  return out;
}

// One text per pair of observations that are one measurement under two ids
// (same station, epoch and angles): fitted as two, it weighs double without a
// word. `observations` are in epoch order.
std::vector<std::string> repeated_measurement_warnings(std::span<const observations::WorkingObservation> observations) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const observations::WorkingObservation& a = observations[i];
    for (std::size_t j = i + 1; j < observations.size(); ++j) {
      const observations::WorkingObservation& b = observations[j];
      if (!(b.epoch.mjd_tdb() == a.epoch.mjd_tdb())) break;
      if (b.stn != a.stn || b.ra_rad != a.ra_rad || b.dec_rad != a.dec_rad) continue;
      out.push_back(text::fill("observations {} and {} are one measurement (station {}, same time and position) "
                               "under two ids: it is fitted twice",
                               a.obs_id, b.obs_id, a.stn));
    }
  }
  return out;
}

// An orbit fitted to one opposition alone, as the start of the fit over
// every opposition; none with a single opposition. The oppositions are tried
// in the initial orbit's ranking, each from an initial orbit of its own
// observations alone (one over several oppositions can rest on a window too
// short to fix the distance, or take a main-belt object seen at two
// oppositions for a co-orbital one), the first also from the determination's
// initial orbit. The first sound fit wins.
std::optional<orbits::Orbits> fitted_one_opposition(const ObjectFit& object, const iod::IodResult& iod,
                                                    const orbits::Orbits& start, const ODConfig& base,
                                                    const ODConfig& working) {
  if (!iod.opposition_groups || iod.opposition_groups->size() < 2) return std::nullopt;
  const fit::RadarInputs no_radar;
  ODConfig config = working.clone();
  config.score_non_grav = false;
  const std::size_t tried = std::min<std::size_t>(iod.opposition_groups->size(), kLinkedOppositions);
  for (std::size_t g = 0; g < tried; ++g) {
    std::vector<std::size_t> group = (*iod.opposition_groups)[g];
    std::ranges::sort(group);
    std::vector<observations::WorkingObservation> observations;
    std::vector<coords::ObserverState> observers;
    for (const std::size_t i : group) {
      if (i >= object.observations.size() || i >= object.observers.size()) continue;
      observations.push_back(object.observations[i]);
      observers.push_back(object.observers[i]);
    }
    if (observations.size() < 3) continue;
    const ObjectFit own{observations, observers, object.data, &no_radar, {}};
    const auto sound = [&](const orbits::Orbits& from) -> std::optional<orbits::Orbits> {
      auto fitted = fit_object(own, from, config);
      if (!fitted || poor_fit_reason(*fitted, base.acceptability)) return std::nullopt;
      return std::move(fitted->orbit);
    };
    if (auto seeded = iod_seed(observations, observers, *object.data, base)) {
      if (auto fitted = sound(seeded->second)) return fitted;
    }
    if (g == 0) {
      if (auto fitted = sound(start)) return fitted;
    }
  }
  return std::nullopt;
}

// The likelihood ratio of A1..A3 when the two fits kept different
// observations (a state-only fit rejects the observations an unmodelled
// force moves most, a fit with the force may keep them): both fitted again,
// from their own orbits and without rejection, over every observation either
// kept, so that they compare on one data set.
std::optional<NonGravScore> refitted_likelihood_ratio(const ObjectFit& object, const ODResult& six,
                                                      const ODResult& nine, const ODConfig& working,
                                                      const ODConfig& base, forces::ForceModelTier tier) {
  if (six.observations.size() != object.observations.size() ||
      nine.observations.size() != object.observations.size()) {
    return std::nullopt;
  }
  std::vector<observations::WorkingObservation> kept;
  std::vector<coords::ObserverState> observers;
  for (std::size_t i = 0; i < object.observations.size(); ++i) {
    if (!six.observations[i].selected && !nine.observations[i].selected) continue;
    kept.push_back(object.observations[i]);
    observers.push_back(object.observers[i]);
  }
  if (kept.size() < 3) return std::nullopt;
  const ObjectFit both{kept, observers, object.data, object.radar, object.radar_observations};
  ODConfig state_config = working.clone();
  state_config.max_passes = 0;
  state_config.score_non_grav = false;
  ODConfig force_config = base.clone();
  force_config.force_model = tier;
  force_config.solve_for = determine_marsden();
  force_config.max_passes = 0;
  auto state_fit = fit_object(both, six.orbit, state_config);
  auto force_fit = fit_object(both, nine.orbit, force_config);
  if (!state_fit || !force_fit) return std::nullopt;
  return non_grav_likelihood_ratio(*state_fit, *force_fit);
}

}  // namespace

std::optional<std::string> poor_fit_reason(const ODResult& fit, const Acceptability& limits) {
  const FitStatistics& s = fit.statistics;
  if (s.dof == 0) {
    return text::fill("it has no degrees of freedom ({} of {} observations selected)", text::integer(s.num_selected),
                      text::integer(s.num_obs));
  }
  if (!std::isfinite(s.reduced_chi2)) return text::fill("its reduced chi-square is {}", text::plain(s.reduced_chi2));
  if (s.reduced_chi2 > limits.reduced_chi2) {
    return text::fill("its reduced chi-square {} exceeds the acceptability limit {}", text::plain(s.reduced_chi2),
                      text::plain(limits.reduced_chi2));
  }
  if (fit.acceptability && !fit.acceptability->covariance_ok) return "its covariance is not finite and positive";
  return std::nullopt;
}

bool better_fit(const ODResult& a, const ODResult& b, const Acceptability& limits) {
  const bool a_sound = !poor_fit_reason(a, limits);
  const bool b_sound = !poor_fit_reason(b, limits);
  if (a_sound != b_sound) return a_sound;
  const FitStatistics& x = a.statistics;
  const FitStatistics& y = b.statistics;
  if (x.num_selected != y.num_selected) return x.num_selected > y.num_selected;
  return x.reduced_chi2 < y.reduced_chi2 || (std::isnan(y.reduced_chi2) && !std::isnan(x.reduced_chi2));
}

void add_rival(std::vector<RivalFit>& rivals, const ODResult& fit, const Acceptability& limits,
               const kernels::EphemerisData& data) {
  if (poor_fit_reason(fit, limits) || fit.orbit.size() != 1) return;
  coords::Coordinate row = fit.orbit.coordinates()[0];
  row.covariance = fit.state_covariance;
  rivals.push_back(RivalFit{std::move(row), fit.statistics, earth_bound_test(fit.orbit, data)});
}

std::optional<std::string> rival_solution(const ODResult& chosen, std::span<const RivalFit> rivals,
                                          const kernels::EphemerisData& data) {
  if (chosen.orbit.size() != 1) return std::nullopt;
  const coords::Coordinate& row = chosen.orbit.coordinates()[0];
  const auto inverse = math::invert_6x6(chosen.state_covariance);
  if (!inverse || row.representation != coords::Representation::Cartesian) return std::nullopt;
  const bool chosen_bound = earth_bound_test(chosen.orbit, data);
  for (const RivalFit& rival : rivals) {
    const coords::Coordinate& other = rival.row;
    if (rival.earth_bound && !chosen_bound) continue;
    if (other.representation != coords::Representation::Cartesian || !coords::same_origin(other.origin, row.origin) ||
        other.frame != row.frame || other.t.mjd_tdb() != row.t.mjd_tdb()) {
      continue;
    }
    if (rival.statistics.num_selected != chosen.statistics.num_selected ||
        !(rival.statistics.chi2 - chosen.statistics.chi2 <= kRivalChi2)) {
      continue;
    }
    std::array<double, 6> d{};
    for (std::size_t k = 0; k < 6; ++k) d[k] = other.elements[k] - row.elements[k];
    double d2 = 0.0;
    for (std::size_t r = 0; r < 6; ++r) {
      for (std::size_t c = 0; c < 6; ++c) d2 += d[r] * (*inverse)[r * 6 + c] * d[c];
    }
    if (!(d2 > kRivalDistance2)) continue;
    std::string elements = "a state";
    if (const auto kep = coords::transform_orbit_row(other, coords::Representation::Keplerian, other.frame,
                                                     other.origin, data.gm())) {
      elements = text::fill("a = {} AU, e = {}, i = {} deg", text::fixed(kep->elements[0], 4),
                            text::fixed(kep->elements[1], 4), text::fixed(kep->elements[2] * kDegreesPerRadian, 2));
    }
    return text::fill(
        "another orbit ({}) fits the same {} observations with a chi-square of {} against {}, outside this "
        "orbit's covariance (Mahalanobis distance squared {}): the arc does not decide between them, and the "
        "covariance describes only the orbit delivered",
        elements, text::integer(chosen.statistics.num_selected), text::fixed(rival.statistics.chi2, 2),
        text::fixed(chosen.statistics.chi2, 2), text::sci(d2, 2));
  }
  return std::nullopt;
}

void mark_inconsistent_statistics(ODResult& fit) {
  const std::vector<std::string> findings = weight_consistency_findings(
      fit.observations, fit.statistics.chi2, fit.statistics.dof, fit.station_offsets, fit.station_biases);
  if (findings.empty()) return;
  std::string reason;
  for (const std::string& f : findings) reason += (reason.empty() ? "" : "; ") + f;
  fit.warnings.push_back(text::fill(
      "the fit's statistics contradict the declared uncertainties of its observations: {}; its covariance "
      "understates the orbit's uncertainty",
      reason));
  // A verdict that already withholds trust says more about the covariance
  // than this one.
  if (!fit.covariance_trust || std::holds_alternative<CovarianceTrust::Trusted>(fit.covariance_trust->verdict)) {
    fit.covariance_trust = CovarianceTrust{CovarianceTrust::StatisticsInconsistent{std::move(reason)}};
  }
}

bool shows_non_grav(const ODResult& fit) {
  return fit.non_grav_score && !fit.state_and_marsden_covariance && fit.non_grav_score->p < kConsistencyFalseAlarm;
}

bool borderline_non_grav(const ODResult& fit) {
  return fit.non_grav_score && !fit.non_grav_score->likelihood_ratio && !fit.state_and_marsden_covariance &&
         fit.non_grav_score->p >= kConsistencyFalseAlarm && fit.non_grav_score->p < kNonGravBorderline;
}

std::optional<NonGravScore> non_grav_likelihood_ratio(const ODResult& state_only, const ODResult& with_force) {
  const std::vector<FitObservation>& six = state_only.observations;
  const std::vector<FitObservation>& nine = with_force.observations;
  if (six.size() != nine.size() || state_only.statistics.num_selected == 0) return std::nullopt;
  for (std::size_t i = 0; i < six.size(); ++i) {
    if (six[i].obs_id != nine[i].obs_id || six[i].selected != nine[i].selected) return std::nullopt;
  }
  const double a = state_only.statistics.chi2;
  const double b = with_force.statistics.chi2;
  if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
  NonGravScore out;
  out.chi2 = std::max(a - b, 0.0);
  out.dof = 3;
  out.p = math::chi_square_survival(3, out.chi2);
  out.likelihood_ratio = true;
  return out;
}

void mark_unmodelled_non_grav(ODResult& fit) {
  if (!shows_non_grav(fit)) return;
  const NonGravScore& t = *fit.non_grav_score;
  std::string reason = text::fill(
      "the residuals hold a signal that a non-gravitational acceleration would take up and the state-only fit "
      "does not model: {} of Marsden's A1, A2, A3 {} gives a chi-square of {} on {} degrees of freedom (p = {})",
      t.likelihood_ratio ? "the likelihood-ratio test" : "the score test",
      t.likelihood_ratio ? "(the fit with them over the same observations)" : "at the fit", text::fixed(t.chi2, 1),
      text::integer(t.dof), text::sci(t.p, 1));
  fit.warnings.push_back(text::fill(
      "{}; the fitted state has absorbed what it could of that signal, and its covariance understates the orbit's "
      "uncertainty: fit the state with A1..A3 (solve_for state_and_non_grav) to see whether such a force acts, or "
      "whether the signal is another the fit does not model (a station bias, noise above the declared)",
      reason));
  if (!fit.covariance_trust || std::holds_alternative<CovarianceTrust::Trusted>(fit.covariance_trust->verdict)) {
    fit.covariance_trust = CovarianceTrust{CovarianceTrust::StatisticsInconsistent{std::move(reason)}};
  }
}

void mark_nonlinear_representation(ODResult& fit, double nonlinearity) {
  if (!(nonlinearity > coords::kRepresentationNonlinearityLimit)) return;
  fit.warnings.push_back(text::fill(
      "the covariance in {} elements does not describe the orbit's uncertainty: over the covariance's own spread "
      "the conversion from Cartesian elements departs from its linearisation by {} standard deviations (limit {}); "
      "the Cartesian covariance does",
      coords::debug(fit.output_representation), text::fixed(nonlinearity, 2),
      text::plain(coords::kRepresentationNonlinearityLimit)));
  if (!fit.covariance_trust || std::holds_alternative<CovarianceTrust::Trusted>(fit.covariance_trust->verdict)) {
    fit.covariance_trust = CovarianceTrust{
        CovarianceTrust::NonlinearRepresentation{nonlinearity, coords::kRepresentationNonlinearityLimit}};
  }
}

void mark_multiple_solutions(ODResult& fit, std::string rival) {
  fit.warnings.push_back(rival);
  if (!fit.covariance_trust || std::holds_alternative<CovarianceTrust::Trusted>(fit.covariance_trust->verdict)) {
    fit.covariance_trust = CovarianceTrust{CovarianceTrust::MultipleSolutions{std::move(rival)}};
  }
}

std::optional<double> track_ratio(const FitStatistics& s) {
  const double at = s.rms_along_track;
  const double ct = s.rms_cross_track;
  if (!(std::isfinite(at) && std::isfinite(ct) && at > 0.0 && ct > 0.0)) return std::nullopt;
  return std::max(at / ct, ct / at);
}

std::optional<DetermineError> pathological_iod(const iod::IodState& state, const kernels::EphemerisData& data) {
  double mu = kDetermineGmSun;
  if (coords::same_origin(state.origin, coords::Origin::Earth)) {
    if (const auto earth = data.gm().get(399)) mu = *earth;
  }
  const std::array<double, 3> r{state.position[0], state.position[1], state.position[2]};
  const std::array<double, 3> v{state.velocity[0], state.velocity[1], state.velocity[2]};
  const double rn = norm3(r);
  const double vn = norm3(v);
  const double energy = vn * vn / 2.0 - mu / rn;
  const double a = std::abs(energy) <= 1e-30 ? std::numeric_limits<double>::infinity() : -mu / (2.0 * energy);
  const double e = eccentricity_of(r, v, mu);
  if (e > kDetermineMaxEccentricity) {
    return DetermineError::PathologicalIOD{a, e, std::string(fit::kPathologicalEccentricityReason)};
  }
  if (std::abs(a) > kDetermineMaxSemiMajorAxisAu) {
    return DetermineError::PathologicalIOD{a, e, std::string(fit::kPathologicalSemiMajorAxisReason)};
  }
  return std::nullopt;
}

std::expected<forces::ForceModelTier, DetermineError> automatic_force_model(const orbits::Orbits& start,
                                                                            const kernels::EphemerisData& data,
                                                                            forces::ForceModelTier configured) {
  if (start.size() != 1) return std::unexpected(DetermineError::NotSingleOrbit{});
  const coords::Coordinate& row = start.coordinates()[0];
  if (row.representation != coords::Representation::Cartesian) return std::unexpected(DetermineError::NotCartesian{});
  std::array<double, 3> r{row.elements[0], row.elements[1], row.elements[2]};
  std::array<double, 3> v{row.elements[3], row.elements[4], row.elements[5]};
  if (coords::same_origin(row.origin, coords::Origin::SolarSystemBarycenter)) {
    const auto sun = coords::transform_state_origin(data.spk(), coords::Origin::Sun,
                                                    coords::Origin::SolarSystemBarycenter, row.t, row.frame);
    if (!sun) return std::unexpected(fit::classify_coverage_failure(sun.error().to_string()));
    for (std::size_t k = 0; k < 3; ++k) {
      r[k] -= sun->state[k];
      v[k] -= sun->state[3 + k];
    }
  } else if (!coords::same_origin(row.origin, coords::Origin::Sun)) {
    return configured;
  }
  const double rn = norm3(r);
  const double v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  const double inverse_a = 2.0 / rn - v2 / kDetermineGmSun;
  if (inverse_a <= 0.0) return forces::ForceModelTier::Standard;
  const double a = 1.0 / inverse_a;
  const double q = (1.0 - eccentricity_of(r, v, kDetermineGmSun)) * a;
  if (q <= 1.5) return forces::ForceModelTier::Standard;
  return a > 25.0 ? forces::ForceModelTier::Basic : forces::ForceModelTier::Standard;
}

bool earth_bound_test(const orbits::Orbits& orbit, const kernels::EphemerisData& data) {
  if (orbit.empty()) fault("earth_bound_test: an empty orbit table");
  const coords::Coordinate& row = orbit.coordinates()[0];
  if (row.representation != coords::Representation::Cartesian) return false;
  const auto gm_earth = data.gm().get(399);
  const auto gm_sun = data.gm().get(10);
  if (!gm_earth || !gm_sun) return false;
  const auto earth = coords::transform_state_origin(data.spk(), coords::Origin::Earth, row.origin, row.t, row.frame);
  const auto sun = coords::transform_state_origin(data.spk(), coords::Origin::Earth, coords::Origin::Sun, row.t,
                                                  row.frame);
  if (!earth || !sun) return false;
  std::array<double, 3> r{};
  std::array<double, 3> v{};
  for (std::size_t k = 0; k < 3; ++k) {
    r[k] = row.elements[k] - earth->state[k];
    v[k] = row.elements[3 + k] - earth->state[3 + k];
  }
  // Hill radius a (m_E / 3 M_S)^(1/3) at the Earth's present distance from the Sun.
  const double hill = norm3({sun->state[0], sun->state[1], sun->state[2]}) * std::cbrt(*gm_earth / (3.0 * *gm_sun));
  const double distance = norm3(r);
  const double energy = (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) / 2.0 - *gm_earth / distance;
  return distance <= 3.0 * hill && energy < 0.0;
}

std::expected<ODResult, OdFailure> determine_object(std::span<const observations::OpticalObservation> optical,
                                                    std::span<const observations::RadarObservation> radar,
                                                    const orbits::Orbits* initial,
                                                    const kernels::EphemerisData& data, const ODConfig& config) {
  // Requests an IOD seed cannot serve, and objects without angles.
  if (refine_path_solve(config.solve_for)) {
    return correction_failure(DetermineError::InvalidSolverConfig{text::fill(
        "solve_for = {} is a refine-path solve: determine_object's IOD seed carries no SRPForceParams to fit. Use "
        "refine/refine_single on an SRP-primed orbit (SBDB ingestion attaches AMR objects' SRP params automatically).",
        config.solve_for.display_name())});
  }
  if (optical.empty() && !radar.empty()) return std::unexpected(OdFailure(OdFailure::RadarOnly{radar.size()}));
  if (auto bad = check_reported_sigmas(optical)) return correction_failure(std::move(*bad));
  if (!config.origin) return determine_with_auto_origin(optical, radar, initial, data, config);

  // Radar measurements; their sigmas are screened here, where a bad one is
  // the caller's input, rather than faulting a solve.
  auto radar_observations = radar_working_observations(radar);
  if (!radar_observations) return std::unexpected(radar_observations.error().to_od_failure());
  auto radar_inputs = fit::RadarInputs::from_radar_observations(*radar_observations);
  if (!radar_inputs) return correction_failure(std::move(radar_inputs.error()));
  if (auto bad = fit::check_radar_inputs(*radar_inputs)) return correction_failure(std::move(*bad));

  // Optical observations with their observers, in epoch order.
  auto split = convert_optical_observations(optical);
  if (!split) return std::unexpected(split.error().to_od_failure());
  if (config.debias_table) apply_star_catalogue_debias(*config.debias_table, split->optical);
  auto assigned = build_observers(split->optical, data);
  if (!assigned) return std::unexpected(std::move(assigned.error()));
  std::vector<observations::WorkingObservation>& observations = assigned->accepted;
  std::vector<coords::ObserverState>& observers = assigned->observers;
  sort_by_epoch_with_observers(observations, observers);
  if (auto duplicates = check_duplicate_obs_ids(observations)) return std::unexpected(std::move(*duplicates));

  // The base configuration of every stage: short arcs without the
  // propagation option, fits delivered in Cartesian elements about their
  // own origin (origin and representation are applied once, at the end).
  ODConfig base = config.clone();
  base.output_representation = coords::Representation::Cartesian;
  const double arc = arc_days_of(observations);
  if (!(arc >= kDetermineShortArcDays)) base.propagation_option_enabled = false;

  // The starting orbit.
  std::optional<iod::IodResult> iod_record;
  std::optional<orbits::Orbits> own_start;
  const orbits::Orbits* start = initial;
  // A caller's orbit that starts inside a body is refused as such, not
  // discovered by a propagation that fails for an IOD orbit.
  if (start) {
    if (auto inside = inside_body_refusal(*start, data, base)) return correction_failure(std::move(*inside));
  }
  // On a short arc every initial orbit the methods offer, for the fits to
  // judge (below); the first usable one stands in for an initial orbit
  // determination that failed or gave an unphysical orbit.
  const bool short_arc = arc < kDetermineAlternativesArcDays;
  std::vector<iod::IodOutcome> alternatives;
  if (!start && short_arc) alternatives = iod::initial_orbit_alternatives(observations, observers, data, iod_config(base));
  if (!start) {
    auto seeded = iod_seed(observations, observers, data, base);
    if (!seeded) {
      for (const iod::IodOutcome& alternative : alternatives) {
        if (auto usable = alternative_seed(alternative, data)) {
          seeded = std::move(*usable);
          break;
        }
      }
    }
    if (!seeded) {
      // Too few observations may be left because the rest were set aside:
      // the failure says how many, why and from which stations.
      if (auto* iod_failure = std::get_if<OdFailure::IodFailure>(&seeded.error().kind)) {
        std::vector<FitObservation> set_aside;
        for (const auto& [o, reason] : assigned->failed) set_aside.push_back(FitObservation::excluded(o, o.ast_cat, reason));
        for (const std::string& said : set_aside_warnings(set_aside, observations.size() + set_aside.size())) {
          iod_failure->message += "; " + said;
        }
      }
      return std::unexpected(std::move(seeded.error()));
    }
    iod_record = std::move(seeded->first);
    own_start = std::move(seeded->second);
    start = &*own_start;
  }

  // An arc-centre epoch is resolved once, on the starting orbit.
  if (base.output_epoch.mode == fit::OutputEpochMode::ArcCenter) {
    std::optional<double> gated;
    std::vector<double> epochs;
    epochs.reserve(observations.size());
    for (const auto& o : observations) epochs.push_back(o.epoch.mjd_tdb());
    const auto [first, last] = finite_epoch_bounds(epochs);
    if (start->size() == 1 && std::isfinite(first) && std::isfinite(last)) {
      if (auto system = resolve_od_built_system(base, data)) {
        if (auto propagated = propagate_for_od(*start, **system, base, first, last)) {
          gated = covariance_gate_on_result(start->ids()[0], epochs, std::move(*propagated));
        }
      }
    }
    base.output_epoch = gated ? fit::OutputEpoch{fit::OutputEpochMode::Explicit, *gated}
                              : fit::OutputEpoch{fit::OutputEpochMode::MidArc, 0.0};
  }

  // The main fit solves the state alone; the tier may follow the orbit.
  ODConfig working = base.clone();
  working.solve_for = determine_state_only();
  // Over an arc long enough to escalate, every state-only fit also tests
  // whether its observations show a Marsden acceleration.
  working.score_non_grav =
      !solves_non_grav(config.solve_for) && arc >= base.auto_escalation.min_arc_days;
  forces::ForceModelTier tier = working.force_model;
  if (base.auto_force_model) {
    auto picked = automatic_force_model(*start, data, tier);
    if (!picked) return correction_failure(std::move(picked.error()));
    tier = *picked;
    working.force_model = tier;
  }

  const ObjectFit object{observations, observers, &data, &*radar_inputs, *radar_observations};
  const iod::IodResult* iod_ptr = iod_record ? &*iod_record : nullptr;
  const bool has_radar = !radar_inputs->requests.empty();

  // With radar, the optical observations alone first: a start that is poor on
  // the sky would be dragged off by the much sharper radar residuals.
  std::optional<orbits::Orbits> prefit_orbit;
  if (has_radar) {
    const fit::RadarInputs no_radar;
    auto pre = fit_object(object, *start, working, nullptr, &no_radar);
    if (!pre && iod_ptr) {
      if (const auto plan = outward_expansion_stages(*iod_ptr, observations)) {
        ODConfig retry = working.clone();
        if (base.auto_force_model) retry.force_model = forces::ForceModelTier::Standard;
        pre = fit_object(object, *start, retry, &*plan, &no_radar);
      }
    }
    if (pre) {
      prefit_orbit = std::move(pre->orbit);
      start = &*prefit_orbit;
    }
  }

  const bool is_auto = config.solve_for.is_auto;
  std::optional<ODResult> chosen;
  bool structural_applicable = false;
  // Over several oppositions the initial orbit rests on one of them and can
  // predict the others degrees away, too far for a fit of every observation
  // to find its way from there. One opposition fitted first gives an orbit
  // whose prediction of the others the fit of all of them corrects directly.
  // When that fit fails or is poor, the fit from the initial orbit itself is
  // tried as well and the better one kept.
  std::optional<orbits::Orbits> apparition_start;
  if (iod_ptr) apparition_start = fitted_one_opposition(object, *iod_ptr, *start, base, working);
  auto main = fit_object(object, apparition_start ? *apparition_start : *start, working);
  if (apparition_start && (!main || poor_fit_reason(*main, base.acceptability))) {
    auto from_iod = fit_object(object, *start, working);
    if (from_iod && (!main || better_fit(*from_iod, *main, base.acceptability))) main = std::move(from_iod);
  }
  // On a short arc the first initial orbit does not decide alone: a root of
  // Gauss's polynomial that is not the object's can be fitted to a false
  // orbit that rejects much of the arc. Every initial orbit the methods
  // offer is fitted on all the observations and the best fit stands.
  // Every sound fit is kept as a rival: two orbits far apart that fit the
  // same observations equally well are both answers of the arc.
  std::vector<RivalFit> rivals;
  if (iod_ptr && !alternatives.empty()) {
    if (main) add_rival(rivals, *main, base.acceptability, data);
    for (const iod::IodOutcome& alternative : alternatives) {
      auto seeded = alternative_seed(alternative, data);
      if (!seeded) continue;
      auto refit = fit_object(object, seeded->second, working);
      if (!refit) continue;
      add_rival(rivals, *refit, base.acceptability, data);
      if (main && !better_fit(*refit, *main, base.acceptability)) continue;
      main = std::move(*refit);
      iod_record = std::move(seeded->first);
      own_start = std::move(seeded->second);
      start = &*own_start;
      iod_ptr = &*iod_record;
    }
  }

  // A fit that converged to a poor orbit failed as surely as one that did not
  // converge, and one that had to reject a large share of the arc may have
  // been dragged there; the usual cause is a gross error among the
  // observations the initial orbit was built from, which the fit then cannot
  // leave. The initial orbit is built again without each suspect in turn,
  // every observation is fitted from it (the suspect last, judged by the
  // passes as any other), and the soundest fit wins. A fit that failed is
  // retried so too before the determination gives up.
  const auto retry_without_suspects = [&] {
    const ODResult* judged = main ? &*main : nullptr;
    for (const std::size_t suspect : suspects_of(*iod_ptr, judged, observations)) {
      std::vector<observations::WorkingObservation> kept_observations;
      std::vector<coords::ObserverState> kept_observers;
      for (std::size_t i = 0; i < observations.size(); ++i) {
        if (i == suspect) continue;
        kept_observations.push_back(observations[i]);
        kept_observers.push_back(observers[i]);
      }
      auto seeded = iod_seed(kept_observations, kept_observers, data, base);
      if (!seeded) continue;
      // The suspect enters last, as a group of its own: in a first solve of
      // every observation, one gross error can drag the orbit so far that
      // the passes then reject nearly all the others.
      StagePlan plan(1);
      for (std::size_t i = 0; i < observations.size(); ++i) {
        if (i != suspect) plan[0].push_back(i);
      }
      plan.push_back({suspect});
      auto refit = fit_object(object, seeded->second, working, &plan);
      if (!refit || poor_fit_reason(*refit, base.acceptability) ||
          (main && !better_fit(*refit, *main, base.acceptability))) {
        continue;
      }
      main = std::move(*refit);
      iod_record = std::move(seeded->first);
      own_start = std::move(seeded->second);
      start = &*own_start;
      iod_ptr = &*iod_record;
    }
  };

  if (!main) {
    std::optional<fit::StalledFit> stall;
    if (const fit::StalledFit* s = stall_of(main.error())) stall = *s;
    DetermineError held = std::move(main.error());
    if (iod_ptr) {
      if (const auto plan = outward_expansion_stages(*iod_ptr, observations)) {
        if (base.auto_force_model) {
          tier = forces::ForceModelTier::Standard;
          working.force_model = tier;
        }
        auto refit = fit_object(object, *start, working, &*plan);
        if (refit) {
          main = std::move(*refit);
        } else {
          held = std::move(refit.error());
        }
      }
    }
    if (!main && iod_ptr) retry_without_suspects();
    if (!main) {
      if (!stall || !is_auto) return correction_failure(std::move(held));
      // A stall that non-gravitational forces may explain: long and dense
      // enough, poor but not hopeless.
      const double span = std::isfinite(arc) ? arc : 0.0;
      if (!stall_escalation_allowed(observations.size(), span, *stall, base.auto_escalation)) {
        return correction_failure(std::move(held));
      }
      coords::Coordinate row = start->coordinates()[0];
      row.representation = coords::Representation::Cartesian;
      row.t = stall->state.t;
      row.elements = {stall->state.x,  stall->state.y,  stall->state.z,
                      stall->state.vx, stall->state.vy, stall->state.vz};
      row.frame = stall->state.frame;
      row.origin = stall->state.origin;
      row.covariance = stall->state_cov;
      if (std::ranges::none_of(stall->state_cov, [](double x) { return x != 0.0; })) {
        row.covariance = start->coordinates()[0].covariance;
      }
      auto table = orbits_from_coordinates({std::string(start->ids()[0])}, {row});
      if (!table) return correction_failure(DetermineError::EphemerisGeneration{table.error().to_string()});
      auto seeded = with_default_marsden_block(*table);
      if (!seeded) return std::unexpected(std::move(seeded.error()));
      ODConfig escalated = base.clone();
      escalated.force_model = tier;
      escalated.solve_for = determine_marsden();
      auto fitted = has_radar && base.radar_annealing_enabled
                        ? radar_annealing_fit(object, *seeded, escalated, escalated.radar_annealing)
                        : fit_object(object, *seeded, escalated);
      if (!fitted || !(fitted->statistics.reduced_chi2 < stall->reduced_chi2)) {
        return correction_failure(std::move(held));
      }
      chosen = std::move(*fitted);
    }
  }

  // A poor fit, or one that had to reject a large share of the arc, is
  // retried without each suspect too.
  if (!chosen && iod_ptr &&
      (poor_fit_reason(*main, base.acceptability) || rejects_a_large_share(main->observations))) {
    retry_without_suspects();
  }

  if (!chosen) {
    ODResult state_only = std::move(*main);
    bool trigger = false;
    bool judged = false;
    if (solves_non_grav(config.solve_for)) {
      trigger = true;
    } else if (is_auto) {
      judged = escalation_judged(observations.size(), arc, base.auto_escalation);
      if (judged) {
        auto split = chi_square_split(state_only, object, working);
        if (!split) return std::unexpected(std::move(split.error()));
        trigger = escalation_triggered(*split, track_ratio(state_only.statistics), base.auto_escalation) ||
                  shows_non_grav(state_only);
      }
    }
    // The score is the linear prediction of what A1..A3 remove; where it
    // falls just short of its threshold the fit with them decides, by the
    // chi-square it removes over the same observations.
    std::optional<ODResult> confirmed;
    if (!trigger && borderline_non_grav(state_only)) {
      SeedEscalationResult escalated = escalate_to_non_grav(state_only, object, iod_ptr, base, tier);
      if (auto* nine = std::get_if<ODResult>(&escalated)) {
        auto ratio = non_grav_likelihood_ratio(state_only, *nine);
        if (!ratio) ratio = refitted_likelihood_ratio(object, state_only, *nine, working, base, tier);
        if (ratio) {
          state_only.non_grav_score = *ratio;
          if (ratio->p < kConsistencyFalseAlarm && judged) confirmed = std::move(*nine);
        }
      }
    }
    if (confirmed) {
      chosen = std::move(*confirmed);
    } else if (!trigger) {
      structural_applicable = is_auto;
      chosen = std::move(state_only);
    } else {
      SeedEscalationResult escalated = escalate_to_non_grav(state_only, object, iod_ptr, base, tier);
      if (auto* failure = std::get_if<OdFailure>(&escalated)) return std::unexpected(std::move(*failure));
      if (auto* none = std::get_if<SeedNoFit>(&escalated)) {
        if (!is_auto) {
          return std::unexpected(OdFailure(OdFailure::NonGravRecovery{std::move(none->reason), std::move(none->error)}));
        }
        // Auto declines the escalation and delivers the state-only fit, with
        // the same final steps as any other delivery.
        chosen = std::move(state_only);
      } else {
        ODResult& nine = std::get<ODResult>(escalated);
        const auto r_nine = track_ratio(nine.statistics);
        const auto r_six = track_ratio(state_only.statistics);
        const bool better = nine.statistics.reduced_chi2 <= state_only.statistics.reduced_chi2 ||
                            (r_nine && r_six && *r_nine <= *r_six);
        chosen = better || !is_auto ? std::move(nine) : std::move(state_only);
      }
    }
  }

  auto [delivered, report] =
      structural_escalation(std::move(*chosen), structural_applicable, object, iod_ptr, base, tier);
  ODResult result = std::move(delivered);
  result.escalation = report;

  // Rows of everything the fit could not use, and of the radar measurements.
  std::vector<FitObservation> extra;
  for (auto& [o, reason] : assigned->failed) extra.push_back(FitObservation::excluded(o, o.ast_cat, std::move(reason)));
  for (const auto& o : split->radar_mode) {
    extra.push_back(FitObservation::excluded(
        o, o.ast_cat, fit::RejectionReason{fit::RejectionReason::Kind::RadarObservationsUnsupported, {}}));
  }
  if (has_radar) {
    auto radar_rows =
        radar_residual_rows(result.orbit, *radar_observations, *radar_inputs, result.state_covariance, data, base);
    if (!radar_rows) return std::unexpected(std::move(radar_rows.error()));
    for (FitObservation& row : *radar_rows) extra.push_back(std::move(row));
  }
  for (const auto& o : split->occultation) {
    extra.push_back(FitObservation::excluded(
        o, o.ast_cat, fit::RejectionReason{fit::RejectionReason::Kind::OccultationObservationsUnsupported, {}}));
  }
  if (!extra.empty()) {
    for (std::string& warning : set_aside_warnings(extra, result.observations.size() + extra.size())) {
      result.warnings.push_back(std::move(warning));
    }
    for (FitObservation& row : extra) result.observations.push_back(std::move(row));
    sort_fit_observations_by_epoch(result.observations);
    result.statistics = compute_fit_statistics(result.observations, result.state_and_marsden_covariance ? 9 : 6);
  }

  const std::optional<std::string> ambiguity = rival_solution(result, rivals, data);
  change_orbit_origin(result, *config.origin, data);
  // Whether the covariance stays linear in the elements it is delivered in,
  // judged on the Cartesian covariance it is mapped from.
  std::optional<double> nonlinearity;
  if (config.output_representation != coords::Representation::Cartesian && result.orbit.size() == 1) {
    coords::Coordinate row = result.orbit.coordinates()[0];
    row.covariance = result.state_covariance;
    nonlinearity = coords::representation_nonlinearity(row, config.output_representation, data.gm());
  }
  auto reconstructed = reconstruct_single_orbit(std::move(result), config.output_representation, data.gm());
  if (!reconstructed) return correction_failure(std::move(reconstructed.error()));
  reconstructed->iod = std::move(iod_record);
  reconstructed->failed_stations = std::move(assigned->failed_stations);
  // Judged on the force model the delivered fit ran with.
  ODConfig judged = base.clone();
  judged.force_model = reconstructed->force_model_used;
  assess_covariance_trust(*reconstructed, observations, data, judged);
  for (std::string& warning : repeated_measurement_warnings(observations)) {
    reconstructed->warnings.push_back(std::move(warning));
  }
  mark_inconsistent_statistics(*reconstructed);
  mark_unmodelled_non_grav(*reconstructed);
  if (nonlinearity) mark_nonlinear_representation(*reconstructed, *nonlinearity);
  if (ambiguity) mark_multiple_solutions(*reconstructed, *ambiguity);
  // A poor fit is still delivered, for the caller to look at, but marked so
  // that nobody takes it for the orbit.
  if (auto reason = poor_fit_reason(*reconstructed, base.acceptability)) {
    reconstructed->warnings.push_back(text::fill(
        "the fit is not a sound orbit of the object: {}; its orbit and covariance are not to be relied on", *reason));
    reconstructed->covariance_trust = CovarianceTrust{CovarianceTrust::PoorFit{std::move(*reason)}};
  }
  return std::move(*reconstructed);
}

std::expected<ODResult, OdFailure> determine_with_auto_origin(
    std::span<const observations::OpticalObservation> optical, std::span<const observations::RadarObservation> radar,
    const orbits::Orbits* initial, const kernels::EphemerisData& data, const ODConfig& config) {
  ODConfig helio_config = config.clone();
  helio_config.origin = coords::Origin::Sun;
  auto helio = determine_object(optical, radar, initial, data, helio_config);
  AutoOriginCauses causes;
  if (helio) {
    causes = auto_origin_causes(*helio, earth_bound_test(helio->orbit, data));
    if (!causes.any()) return helio;
  }
  ODConfig geo_config = config.clone();
  geo_config.origin = coords::Origin::Earth;
  auto geo = determine_object(optical, radar, initial, data, geo_config);
  const bool geo_earth_bound = geo && earth_bound_test(geo->orbit, data);
  return choose_auto_origin(std::move(helio), std::move(geo), causes, geo_earth_bound);
}

AutoOriginCauses auto_origin_causes(const ODResult& helio, bool earth_bound) {
  AutoOriginCauses c;
  c.earth_bound = earth_bound;
  c.truncated = std::ranges::any_of(helio.observations, [](const FitObservation& row) {
    return row.rejection && row.rejection->reason.kind == fit::RejectionReason::Kind::OutsideArc;
  });
  c.poor = helio.acceptability && helio.acceptability->reduced_chi2_value > kDetermineAutoOriginChi2;
  return c;
}

std::expected<ODResult, OdFailure> choose_auto_origin(std::expected<ODResult, OdFailure> helio,
                                                      std::expected<ODResult, OdFailure> geo,
                                                      const AutoOriginCauses& causes, bool geo_earth_bound) {
  if (!helio) {
    if (geo && geo_earth_bound) return geo;
    return helio;
  }
  if (!geo) return helio;
  // An acceptable geocentric fit settles an Earth-bound answer only when that
  // was the heliocentric fit's one fault; a truncated or poor one is judged
  // on the observations, as any other.
  if (causes.earth_bound && !causes.truncated && !causes.poor && geo->acceptability &&
      geo->acceptability->fit_acceptable) {
    return geo;
  }
  // The two fits judged on the observations they share.
  std::unordered_map<std::string, double> helio_chi2;
  for (const FitObservation& row : helio->observations) helio_chi2.emplace(row.obs_id, row.chi2);
  std::uint64_t helio_bad = 0;
  std::uint64_t geo_bad = 0;
  double helio_sum = 0.0;
  double geo_sum = 0.0;
  for (const FitObservation& row : geo->observations) {
    const auto it = helio_chi2.find(row.obs_id);
    if (it == helio_chi2.end()) continue;
    if (std::isfinite(it->second)) {
      helio_sum += it->second;
    } else {
      ++helio_bad;
    }
    if (std::isfinite(row.chi2)) {
      geo_sum += row.chi2;
    } else {
      ++geo_bad;
    }
  }
  if (geo_bad < helio_bad || (geo_bad == helio_bad && helio_sum > geo_sum)) return geo;
  return helio;
}

}  // namespace korvanis::od
