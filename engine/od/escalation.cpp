/*
 * Refits an object whose first state-only fit is not good enough, and decides when such refits are
 * called for. Each attempt copies the caller's configuration, changes what it needs and goes
 * through `fit_object`, which hands borrowed inputs to the dispatch. `escalate_to_non_grav` chains
 * up to four fits, a state-only seed and then a nine-parameter refine, with a second way in for
 * each step. `structural_escalation` runs it on a chosen result and weighs the two by their share
 * of structurally excluded rows. The small gate functions are pure comparisons on numbers that
 * `chi_square_split` and `structural_count` supply.
 */
#include "od/escalation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "od/fit_driver.h"
#include "od/radar_rows.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

using fit::DetermineError;

// Observations below this make no plan; a seed below it is no seed.
constexpr std::size_t kEscalationMinStageObs = 3;
// Half-width of the seed window about the IOD epoch without opposition groups.
constexpr double kEscalationSeedHalfWindowDays = 15.0;
// Width of one outward batch, from its first member.
constexpr double kEscalationBatchDays = 30.0;

// The tolerant gate of the seed fits: a biased state-only fit rejects the
// very observations a non-gravitational fit has to explain.
RejectionKind escalation_rejection() {
  RejectionKind r;
  r.scheme = RejectionKind::Scheme::Adaptive;
  r.adaptive = fit::AdaptiveGate{50.0, 1.0, 100.0};
  return r;
}

// With no disposition set to solved, the layout has just the six state parameters.
fit::SolveForParams escalation_state_only() { return fit::SolveForParams::with({}); }

fit::SolveForParams escalation_marsden() {
  std::array<fit::Disposition, 6> d{};
  // The first slot stands for the Marsden coefficients as a block: solving it adds A1..A3 to the
  // six state parameters, which gives the width of nine named in the messages below.
  d[0] = fit::Disposition::Solved;
  return fit::SolveForParams::with(d);
}

}  // namespace

std::expected<ODResult, DetermineError> fit_object(const ObjectFit& object, const orbits::Orbits& start,
                                                   const ODConfig& config, const StagePlan* plan,
                                                   const fit::RadarInputs* radar) {
  // The inputs hold pointers to `start`, `config`, `plan` and the radar data, so all of them must
  // stay alive until the dispatch returns.
  FitDriverInputs in;
  in.orbit = &start;
  in.observations = object.observations;
  in.observers = object.observers;
  in.data = object.data;
  in.config = &config;
  in.radar = radar ? radar : object.radar;
  in.groups = plan;
  return dispatch_fit(in);
}

// The result holds indices into `observations`, with the seed always first. The seed's span [lo,
// hi] splits the rest into later and earlier observations, and each side is then cut into batches
// starting with the epochs nearest the seed.
std::optional<StagePlan> outward_expansion_stages(const iod::IodResult& iod,
                                                  std::span<const observations::WorkingObservation> observations) {
  const std::size_t n = observations.size();
  if (n < kEscalationMinStageObs) return std::nullopt;
  std::vector<double> t(n);
  for (std::size_t k = 0; k < n; ++k) t[k] = observations[k].epoch.mjd_tdb();
  const double t0 = iod.state.epoch.mjd_tdb();

  std::vector<std::size_t> seed;
  double lo = 0.0;
  double hi = 0.0;
  const bool have_groups = iod.opposition_groups && !iod.opposition_groups->empty();
  // The IOD's own list is used only when it comes with opposition groups and is long enough to be
  // a seed. Otherwise the seed is gathered by epoch from a span, either that of the first group or
  // the window about the IOD epoch.
  if (have_groups && iod.subset && iod.subset->size() >= kEscalationMinStageObs) {
    seed = *iod.subset;
    lo = std::numeric_limits<double>::infinity();
    hi = -std::numeric_limits<double>::infinity();
    for (const std::size_t k : seed) {
      // The check must come before `t` is indexed, since the indices come from the IOD and not
      // from this list.
      if (k >= n) fault("outward_expansion_stages: an IOD index beyond the observations");
      // An observation with a NaN epoch stays in the seed but has no say in its span.
      if (std::isnan(t[k])) continue;
      lo = std::min(lo, t[k]);
      hi = std::max(hi, t[k]);
    }
  } else {
    // The span runs over the first group's epochs, and the seed then takes every observation
    // inside it, group member or not. An empty first group leaves lo above hi, so nothing
    // qualifies and no plan is made.
    if (have_groups) {
      lo = std::numeric_limits<double>::infinity();
      hi = -std::numeric_limits<double>::infinity();
      for (const std::size_t k : iod.opposition_groups->front()) {
        if (k >= n) fault("outward_expansion_stages: an IOD index beyond the observations");
        lo = std::min(lo, t[k]);
        hi = std::max(hi, t[k]);
      }
    } else {
      // For an IOD epoch of 60000 the window is 59985 to 60015, both ends included.
      lo = t0 - kEscalationSeedHalfWindowDays;
      hi = t0 + kEscalationSeedHalfWindowDays;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (lo <= t[k] && t[k] <= hi) seed.push_back(k);
    }
  }
  if (seed.size() < kEscalationMinStageObs) return std::nullopt;

  // An observation within the seed's span that is not itself in the seed lands on neither side and
  // so in no stage. The same holds for one outside the seed whose epoch is NaN, because both
  // comparisons fail. That also keeps NaN out of the two sorts below, whose ordering it would
  // break.
  std::vector<std::uint8_t> in_seed(n, 0);
  for (const std::size_t k : seed) in_seed[k] = 1;
  std::vector<std::size_t> after, before;
  for (std::size_t k = 0; k < n; ++k) {
    if (in_seed[k]) continue;
    if (t[k] > hi) after.push_back(k);
    if (t[k] < lo) before.push_back(k);
  }
  std::ranges::stable_sort(after, [&](std::size_t a, std::size_t b) { return t[a] < t[b]; });
  // Descending order, so that the earlier side also starts next to the seed and moves away from
  // it.
  std::ranges::stable_sort(before, [&](std::size_t a, std::size_t b) { return t[a] > t[b]; });

  StagePlan plan;
  plan.push_back(std::move(seed));
  std::size_t i = 0;
  std::size_t j = 0;
  bool after_turn = true;
  // The sides take turns, and once one is used up the other goes on alone. A batch is measured
  // from its own first member, not from the seed: later epochs 60020, 60040 and 60055 give a limit
  // of 60050, hence a stage of the first two and another for 60055. The first member always meets
  // its own limit, so no stage is empty and the loop always advances.
  while (i < after.size() || j < before.size()) {
    if (after_turn && i < after.size()) {
      const double limit = t[after[i]] + kEscalationBatchDays;
      std::vector<std::size_t> stage;
      while (i < after.size() && t[after[i]] <= limit) stage.push_back(after[i++]);
      plan.push_back(std::move(stage));
      after_turn = j >= before.size();
    } else if (j < before.size()) {
      const double limit = t[before[j]] - kEscalationBatchDays;
      std::vector<std::size_t> stage;
      while (j < before.size() && t[before[j]] >= limit) stage.push_back(before[j++]);
      plan.push_back(std::move(stage));
      after_turn = true;
    } else {
      after_turn = true;
    }
  }
  return plan;
}

std::expected<orbits::Orbits, orbits::OrbitsError> orbits_from_coordinates(std::vector<std::string> ids,
                                                                           std::vector<coords::Coordinate> rows) {
  return orbits::Orbits::new_(std::move(ids), std::move(rows));
}

std::expected<orbits::Orbits, OdFailure> with_default_marsden_block(const orbits::Orbits& orbit) {
  std::vector<std::string> ids(orbit.ids().begin(), orbit.ids().end());
  std::vector<coords::Coordinate> rows(orbit.coordinates().begin(), orbit.coordinates().end());
  auto rebuilt = orbits_from_coordinates(std::move(ids), std::move(rows));
  // The refusal survives only as text inside a correction error, so callers cannot tell its
  // original kind.
  if (!rebuilt) {
    return std::unexpected(
        OdFailure(OdFailure::DifferentialCorrection{DetermineError::EphemerisGeneration{rebuilt.error().to_string()}}));
  }
  // The rebuilt table was given only ids and coordinates, so each other block of a row has to be
  // carried over by hand. One left out here would be missing from the refit.
  for (std::size_t i = 0; i < orbit.size(); ++i) {
    rebuilt->photometry()[i] = orbit.photometry()[i];
    rebuilt->srp()[i] = orbit.srp()[i];
    rebuilt->set_thrust_params(i, orbit.thrust()[i]);
    // A block already present is kept whole, with its own covariance; the default prior goes only
    // to rows without one.
    if (orbit.non_grav()[i]) {
      rebuilt->non_grav()[i] = orbit.non_grav()[i];
      continue;
    }
    orbits::NonGravParams block;
    // The matrix is diagonal, so the three coefficients start uncorrelated, each with a variance
    // of 1e-14, that is a sigma of 1e-7.
    block.covariance = orbits::Matrix3{kSeedMarsdenVariance, 0.0, 0.0, 0.0, kSeedMarsdenVariance, 0.0,
                                       0.0, 0.0, kSeedMarsdenVariance};
    rebuilt->non_grav()[i] = block;
  }
  return std::move(*rebuilt);
}

std::expected<std::vector<double>, DetermineError> annealing_schedule(const RadarAnnealingPolicy& policy) {
  // Written as a negated condition so that NaN is refused too. An infinite s0 must not pass, since
  // multiplying it by the factor would never bring it down to 1 and the loop below would not end.
  if (!(std::isfinite(policy.s0) && policy.s0 >= 1.0)) {
    return std::unexpected(DetermineError::InvalidSolverConfig{
        text::fill("RadarAnnealingPolicy.s0 must be finite and ≥ 1 (an inflation factor below 1 would sharpen radar "
                   "beyond its true weight), got {}",
                   text::plain(policy.s0))});
  }
  // A factor of 1 or more would keep s above 1 for good; NaN fails this test as well.
  if (!(policy.factor > 0.0 && policy.factor < 1.0)) {
    return std::unexpected(DetermineError::InvalidSolverConfig{
        text::fill("RadarAnnealingPolicy.factor must lie in (0, 1) so the schedule contracts toward true weights, "
                   "got {}",
                   text::plain(policy.factor))});
  }
  std::vector<double> schedule;
  // With s0 = 8 and factor = 0.5 the loop adds 8, 4 and 2, stops at 1, and the line after it adds
  // the exact 1. With s0 = 1 the loop adds nothing and the schedule is just {1}.
  for (double s = policy.s0; s > 1.0; s *= policy.factor) schedule.push_back(s);
  schedule.push_back(1.0);
  return schedule;
}

std::expected<ODResult, DetermineError> radar_annealing_fit(const ObjectFit& object, const orbits::Orbits& start,
                                                            const ODConfig& config,
                                                            const RadarAnnealingPolicy& policy) {
  auto schedule = annealing_schedule(policy);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  // Calling this without radar is a programming error and not a fit failure, hence a fault instead
  // of a returned error.
  if (!object.radar) fault("radar_annealing_fit: no radar measurements");
  ODConfig stage_config = config.clone();
  // Each stage's orbit is the next stage's start, and the dispatch refuses a row that is not
  // Cartesian. The caller's output representation therefore applies only to the last fit.
  stage_config.output_representation = coords::Representation::Cartesian;
  stage_config.photometry.reset();

  std::optional<orbits::Orbits> warm;
  // The last entry, the factor 1, is left to the final fit: {8, 4, 2, 1} gives three inflated
  // stages here. A one-entry schedule skips the loop, and the final fit starts from `start`.
  for (std::size_t s = 0; s + 1 < schedule->size(); ++s) {
    // A fresh copy per stage keeps the factors from piling up: a sigma of 2 is 16 in the stage
    // with factor 8 and 8 in the stage with factor 4.
    fit::RadarInputs inflated = *object.radar;
    for (double& sigma : inflated.sigmas) sigma *= (*schedule)[s];
    auto stage = fit_object(object, warm ? *warm : start, stage_config, nullptr, &inflated);
    if (!stage) return std::unexpected(std::move(stage.error()));
    orbits::Orbits next = std::move(stage->orbit);
    // The stages run without a photometry configuration, so a stage orbit that comes back without
    // photometry gets the start's again, for the final fit under the caller's configuration.
    if (!next.photometry()[0] && !start.empty()) next.photometry()[0] = start.photometry()[0];
    warm = std::move(next);
  }
  // No check that the delivered covariance differs from the warm start's:
  // when the radar adds no information to a converged warm start the two
  // may agree, and that is a result, not a fault.
  return fit_object(object, warm ? *warm : start, config);
}

std::expected<ChiSquareSplit, OdFailure> chi_square_split(const ODResult& fit, const ObjectFit& object,
                                                          const ODConfig& config) {
  ChiSquareSplit split;
  split.optical_reduced_chi2 = fit.statistics.reduced_chi2;
  // Without radar the combined value equals the optical one and the radar value stays absent.
  if (object.radar_observations.empty() || !object.radar) {
    split.reduced_chi2 = fit.statistics.reduced_chi2;
    return split;
  }
  auto rows =
      radar_residual_rows(fit.orbit, object.radar_observations, *object.radar, fit.state_covariance, *object.data,
                          config);
  if (!rows) return std::unexpected(std::move(rows.error()));
  double sum = -0.0;
  std::uint64_t k = 0;
  for (const FitObservation& row : *rows) {
    // A row without a finite radar chi-square adds neither to the sum nor to the count, so one bad
    // value cannot turn the total into NaN.
    if (row.radar && std::isfinite(row.radar->radar_chi2)) {
      sum += row.radar->radar_chi2;
      ++k;
    }
  }
  if (k > 0) split.radar_reduced_chi2 = sum / static_cast<double>(k);
  // Each counted radar row adds one degree of freedom. A fit with chi-square 20 over 10 degrees
  // and two radar rows of 6 and 2 gives a radar value of 8 / 2 = 4 and a combined value of 28 /
  // 12, about 2.33.
  const std::uint64_t dof = fit.statistics.dof + k;
  // NaN marks a value that cannot be formed; it compares false in `escalation_triggered` and so
  // asks for nothing by itself.
  split.reduced_chi2 = dof == 0 ? std::numeric_limits<double>::quiet_NaN()
                                : (fit.statistics.chi2 + sum) / static_cast<double>(dof);
  return split;
}

SeedEscalationResult escalate_to_non_grav(const ODResult& main, const ObjectFit& object, const iod::IodResult* iod,
                                          const ODConfig& config, forces::ForceModelTier tier) {
  ODConfig seed_config = config.clone();
  seed_config.force_model = tier;
  seed_config.solve_for = escalation_state_only();
  seed_config.rejection = escalation_rejection();

  std::optional<ODResult> seed_fit;
  // The first try takes all observations at once, starting from the main fit's orbit, under the
  // tolerant gate.
  auto all_at_once = fit_object(object, main.orbit, seed_config);
  if (all_at_once) {
    seed_fit = std::move(*all_at_once);
  } else {
    DetermineError error = std::move(all_at_once.error());
    std::optional<StagePlan> plan;
    // The outward retry needs the IOD result to centre its seed. Without one, or without a usable
    // plan, the first error is what gets reported.
    if (iod) plan = outward_expansion_stages(*iod, object.observations);
    if (plan) {
      ODConfig outward_config = seed_config.clone();
      // With automatic force model choice the outward retry uses the standard tier, whatever
      // `tier` asks for; the refine below goes back to `tier`.
      if (config.auto_force_model) outward_config.force_model = forces::ForceModelTier::Standard;
      auto outward = fit_object(object, main.orbit, outward_config, &*plan);
      if (outward) {
        seed_fit = std::move(*outward);
      } else {
        std::vector<fit::RetryRung> rungs;
        // The first error is moved into its rung before `error` is assigned the ladder that holds
        // both.
        rungs.push_back(fit::RetryRung{"all-at-once", fit::Box<DetermineError>(std::move(error))});
        rungs.push_back(fit::RetryRung{"outward-expansion", fit::Box<DetermineError>(std::move(outward.error()))});
        error = DetermineError::RetryLadderExhausted{"unbiased 6-parameter seed fit", std::move(rungs)};
      }
    }
    if (!seed_fit) {
      return SeedNoFit{std::move(error),
                       "unbiased 6-parameter seed fit (all-at-once and outward-expansion retry both failed)"};
    }
  }

  // The refine solves for A1..A3, so its start gets a Marsden block with a prior first. A refusal
  // here is the one path that returns an `OdFailure`.
  auto seed_orbit = with_default_marsden_block(seed_fit->orbit);
  if (!seed_orbit) return std::move(seed_orbit.error());
  ODConfig refine_config = config.clone();
  refine_config.force_model = tier;
  refine_config.solve_for = escalation_marsden();
  refine_config.rejection = escalation_rejection();

  auto unbiased = fit_object(object, *seed_orbit, refine_config);
  if (unbiased) return std::move(*unbiased);
  // The second start is the main fit's orbit, which may converge where the seed did not. If it
  // cannot be built, the first refine's error is returned and not the refusal.
  auto alternative = with_default_marsden_block(main.orbit);
  if (!alternative) return SeedNoFit{std::move(unbiased.error()), "N=9 non-gravitational refine"};
  auto second = fit_object(object, *alternative, refine_config);
  if (second) return std::move(*second);
  std::vector<fit::RetryRung> rungs;
  rungs.push_back(fit::RetryRung{"unbiased-seed", fit::Box<DetermineError>(std::move(unbiased.error()))});
  rungs.push_back(fit::RetryRung{"od_6x6-alternative-seed", fit::Box<DetermineError>(std::move(second.error()))});
  return SeedNoFit{DetermineError::RetryLadderExhausted{"N=9 non-gravitational refine", std::move(rungs)},
                   "N=9 non-gravitational refine"};
}

bool escalation_judged(std::size_t n_obs, double arc_days, const AutoEscalation& gate) {
  return n_obs >= gate.min_n_obs && arc_days >= gate.min_arc_days;
}

bool escalation_triggered(const ChiSquareSplit& split, std::optional<double> track_ratio, const AutoEscalation& gate) {
  // The comparisons are strict and joined by "or", so one value above its limit is enough. An
  // absent radar value or track ratio has no vote, and a NaN never triggers.
  return split.reduced_chi2 > gate.reduced_chi2 || split.optical_reduced_chi2 > gate.reduced_chi2 ||
         (split.radar_reduced_chi2 && *split.radar_reduced_chi2 > gate.reduced_chi2) ||
         (track_ratio && *track_ratio > gate.at_ct_ratio);
}

bool stall_escalation_allowed(std::size_t n_obs, double arc_days, const fit::StalledFit& stall,
                              const AutoEscalation& gate) {
  constexpr double kHopelessOpticalReducedChi2 = 100.0;
  // The initialiser follows the field order of `ChiSquareSplit`: radar, combined, optical.
  // Reordering those fields would silently swap the two plain doubles.
  const ChiSquareSplit split{stall.radar_reduced_chi2, stall.reduced_chi2, stall.optical_reduced_chi2};
  return escalation_judged(n_obs, arc_days, gate) && escalation_triggered(split, std::nullopt, gate) &&
         stall.optical_reduced_chi2 < kHopelessOpticalReducedChi2;
}

bool structural_escalation_triggered(std::size_t count, double fraction, const StructuralEscalation& knobs) {
  // Values equal to the knobs trigger: 5 rows of 50 meet a min_count of 5 and a min_fraction of
  // 0.1. A NaN fraction would not hold this back, but `structural_fraction_of` returns 0 for an
  // empty list and so never produces one.
  return !(count < knobs.min_count || fraction < knobs.min_fraction);
}

// Adds up two separate sets: rows excluded by arc, which count one by one, and rows excluded by
// the outlier gate, which count only where they form the majority of an opposition. A row has one
// reason, so it is never counted twice.
std::size_t structural_count(std::span<const FitObservation> rows, std::optional<double> opposition_gap_days) {
  using K = fit::RejectionReason::Kind;
  // A rejection record alone is not enough; a row that is still selected does not count.
  const auto excluded = [](const FitObservation& row) { return row.rejection && !row.selected; };
  std::size_t count = 0;
  for (const FitObservation& row : rows) {
    if (!excluded(row)) continue;
    if (row.rejection->reason.kind == K::OutsideArc || row.rejection->reason.kind == K::NeverAbsorbed) ++count;
  }
  if (!opposition_gap_days) return count;
  // An opposition whose rows the outlier gate rejected for the most part is a
  // sub-arc the fit could not reconcile, as much as one dropped as
  // outside_arc: a state-only fit of a comet loses a whole apparition to the
  // gate this way (keeping the odd row where the wrong orbit's residual
  // crosses zero) and has a fine chi-square over the rest, so nothing else
  // shows that it needs non-gravitational parameters. Scattered outliers
  // never make up most of an opposition. The groups are split as the initial
  // orbit determination splits them.
  const auto gated = [&](const FitObservation& row) {
    return excluded(row) && (row.rejection->reason.kind == K::Adaptive || row.rejection->reason.kind == K::Cmc2003);
  };
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows without a finite epoch belong to no opposition and would upset both the sort and the
    // gap test. They can still have been counted by the loop above.
    if (std::isfinite(rows[i].epoch_mjd_tdb)) order.push_back(i);
  }
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return rows[a].epoch_mjd_tdb < rows[b].epoch_mjd_tdb;
  });
  std::size_t begin = 0;
  while (begin < order.size()) {
    std::size_t end = begin + 1;
    // A group goes on until two neighbouring epochs lie further apart than the gap. With a gap of
    // 60 days, epochs 100, 120 and 300 form {100, 120} and {300}; a distance of exactly 60 does
    // not split.
    while (end < order.size() &&
           !(rows[order[end]].epoch_mjd_tdb - rows[order[end - 1]].epoch_mjd_tdb > *opposition_gap_days)) {
      ++end;
    }
    std::size_t rejected = 0;
    for (std::size_t k = begin; k < end; ++k) rejected += gated(rows[order[k]]) ? 1 : 0;
    // The majority is strict and measured against all rows of the group, whatever their state: 3
    // rejected of 5 adds 3, while 2 of 4 adds nothing.
    if (2 * rejected > end - begin) count += rejected;
    begin = end;
  }
  return count;
}

namespace {

double structural_fraction_of(std::span<const FitObservation> rows, std::optional<double> opposition_gap_days) {
  if (rows.empty()) return 0.0;
  return static_cast<double>(structural_count(rows, opposition_gap_days)) / static_cast<double>(rows.size());
}

}  // namespace

std::pair<ODResult, StructuralEscalationReport> structural_escalation(ODResult chosen, bool applicable,
                                                                      const ObjectFit& object,
                                                                      const iod::IodResult* iod,
                                                                      const ODConfig& config,
                                                                      forces::ForceModelTier tier) {
  using Status = StructuralEscalationReport::Status;
  StructuralEscalationReport report;
  // The report goes back with its default values here, so its counts say nothing about the rows in
  // this case.
  if (!applicable || !config.structural_escalation.enabled) return {std::move(chosen), report};
  const std::optional<double> gap = config.iod.opposition_gap_days;
  report.structural_count = structural_count(chosen.observations, gap);
  report.row_count = chosen.observations.size();
  report.structural_fraction = structural_fraction_of(chosen.observations, gap);
  report.min_fraction = config.structural_escalation.min_fraction;
  report.min_count = config.structural_escalation.min_count;
  // Recorded for the report only; an acceptable fit is still escalated when its excluded rows call
  // for it.
  report.acceptable = chosen.acceptability && chosen.acceptability->fit_acceptable;
  if (!structural_escalation_triggered(report.structural_count, report.structural_fraction,
                                       config.structural_escalation)) {
    report.status = Status::NotTriggered;
    return {std::move(chosen), report};
  }
  report.triggered = true;
  // `chosen` is passed by const reference and stays intact, so each failure path below can still
  // hand it back.
  SeedEscalationResult escalated = escalate_to_non_grav(chosen, object, iod, config, tier);
  if (auto* failure = std::get_if<OdFailure>(&escalated)) {
    report.status = Status::Failed;
    // The failure is wrapped only to give its text the usual error form; it goes into the report's
    // message and is not returned as an error.
    const DetermineError wrapped = DetermineError::EphemerisGeneration{od_failure_message(*failure)};
    report.message = text::fill("{}: {}", "N=9 escalation seed construction", wrapped.to_string());
    return {std::move(chosen), report};
  }
  if (auto* none = std::get_if<SeedNoFit>(&escalated)) {
    report.status = Status::Failed;
    report.message = text::fill("{}: {}", none->reason, none->error.to_string());
    return {std::move(chosen), report};
  }
  ODResult& nine = std::get<ODResult>(escalated);
  const double q = structural_fraction_of(nine.observations, gap);
  report.new_fraction = q;
  // The new fit has to be strictly better by the same measure and gap: going from 12 of 60 rows to
  // 6 of 60 replaces the result, while 12 of 60 again keeps the old one. Chi-square plays no part
  // in this choice.
  if (q < report.structural_fraction) {
    report.status = Status::Escalated;
    return {std::move(nine), report};
  }
  report.status = Status::Kept;
  report.message = "the N=9 fit did not reduce the structural fraction";
  return {std::move(chosen), report};
}

}  // namespace korvanis::od
