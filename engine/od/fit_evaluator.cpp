/*
 * Evaluates an orbit fit's residuals and partials at a trial point x, either by propagating the
 * trial orbit or by extrapolating a linearisation frozen at an earlier point. Trials and
 * assemblies both go through stage(), which reuses the held evaluation when x is unchanged, tries
 * the committed cache where allowed, and otherwise runs exact(). Each route ends in
 * assemble_rows() and leaves one result in staged_. The solver then accepts it, which moves its
 * parts into the committed_ members and the trial basis, or discards it. Serving therefore depends
 * on an accepted exact evaluation, because a staged cache is not used until it is committed.
 */
#include "od/fit_evaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "coords/origin_shift.h"
#include "ephemerides/orbit_ephemeris.h"
#include "ephemerides/setup.h"
#include "ephemerides/shared_trajectory.h"
#include "forces/system_key.h"
#include "integrators/dense_trajectory_impl.h"
#include "propagation/batch.h"
#include "propagation/guards.h"
#include "math/constants.h"
#include "propagation/layout.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

using fit::DetermineError;

DetermineError evaluator_contract(std::string text) {
  return DetermineError::SolverContractViolation{std::move(text)};
}

// Exact comparison with no tolerance: a staged evaluation may stand in for x only when it was made
// at that very point. Positive and negative zero compare equal.
template <std::size_t N>
bool same_point(const math::Vector<N>& a, const math::Vector<N>& b) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!(a[i] == b[i])) return false;  // NaN never matches
  }
  return true;
}

// One trajectory sample as the fit's prediction record, with its frozen row.
template <int W>
fit::ObservablePrediction prediction_of(const integrators::ObservationSample<math::Jet1<W>>& s) {
  fit::ObservablePrediction p;
  // Only optical samples carry angular rates. The flag is what assemble_rows() later tests before
  // using them, so a radar sample must leave it unset.
  if (s.kind == integrators::SampleKind::Optical) {
    p.rate_flag = 1;
    p.ra_rate = s.aux_1;
    p.dec_rate = s.aux_2;
  }
  p.value = {s.value_1, s.value_2};
  for (int k = 0; k < W; ++k) {
    p.row0[static_cast<std::size_t>(k)] = s.gradient_1.grad(k);
    p.row1[static_cast<std::size_t>(k)] = s.gradient_2.grad(k);
  }
  p.active_width = s.count;
  return p;
}

// The orbit's parameter values in the columns of the wide layout its records
// declare (the cache's reference point beyond the state).
std::vector<double> wide_parameter_values(const orbits::Orbits& orbit, const propagation::ParamLayout& wide) {
  // Index 0 stands for column 6, since the six state columns are left out; a value for column 8
  // lands in values[2]. The width must be at least 6, or the unsigned subtraction wraps. Axes that
  // the layout declares but the orbit gives no value for stay at 0.
  std::vector<double> values(wide.width - 6, 0.0);
  const auto put = [&values, &wide](std::size_t column, double v) {
    if (column < 6 || column >= wide.width) fault("linear cache reference: a parameter column outside the layout");
    values[column - 6] = v;
  };
  const auto& ng = orbit.non_grav()[0];
  if (wide.marsden_slot && ng) {
    put((*wide.marsden_slot)[0], ng->a1);
    put((*wide.marsden_slot)[1], ng->a2);
    put((*wide.marsden_slot)[2], ng->a3);
  }
  if (wide.dt_slot && ng) put(*wide.dt_slot, ng->non_grav_dt.value_or(0.0));
  if (wide.amrat_slot && orbit.srp()[0]) put(*wide.amrat_slot, orbit.srp()[0]->srp_amrat);
  const auto& thrust = orbit.thrust()[0];
  for (std::size_t k = 0; k < wide.thrust_slots.size(); ++k) {
    // Slots beyond the corrections the orbit holds keep the value 0, so with three slots and two
    // corrections the last three columns stay zero.
    if (!thrust || k >= thrust->dv_corrections.size()) continue;
    for (std::size_t c = 0; c < 3; ++c) put(wide.thrust_slots[k][c], thrust->dv_corrections[k][c]);
  }
  return values;
}

// d²f/dt² of f(p + t·w) at t = 0 from the second partials of f.
double along_direction(const math::Jet2<6>& f, const std::array<double, 6>& w) {
  // The Hessian is symmetric, so the loop visits the lower triangle and doubles each off-diagonal
  // term. With w = (1, 2, 0, 0, 0, 0), H00 = 1, H10 = 3 and H11 = 5 the sum is 1·1 + 5·4 + 2·3·2·1
  // = 33.
  double sum = 0.0;
  for (int i = 0; i < 6; ++i) {
    sum += f.hess(i, i) * w[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(i)];
    for (int j = 0; j < i; ++j) {
      sum += 2.0 * f.hess(i, j) * w[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(j)];
    }
  }
  return sum;
}

// A direction in the reference state's components as the integrated initial
// state sees it: rotated between ICRF and the ecliptic of J2000 as the exact
// evaluation rotates its partials, unchanged otherwise (an origin shift moves
// no direction).
std::array<double, 6> direction_in_trajectory_frame(const math::Vector<6>& v, coords::Frame reference,
                                                    coords::Frame trajectory) {
  const coords::State6 w{v[0], v[1], v[2], v[3], v[4], v[5]};
  if (trajectory == coords::Frame::EclipticJ2000 && reference == coords::Frame::ICRF) {
    return coords::ecliptic_from_icrf(w);
  }
  if (trajectory == coords::Frame::ICRF && reference == coords::Frame::EclipticJ2000) {
    return coords::icrf_from_ecliptic(w);
  }
  return w;
}

}  // namespace

std::vector<ephemerides::RadarRequest> radar_requests_of(const fit::RadarInputs& radar) {
  std::vector<ephemerides::RadarRequest> out;
  out.reserve(radar.requests.size());
  for (const fit::RadarRequest& r : radar.requests) {
    out.push_back(ephemerides::RadarRequest{coords::Observer::by_code(r.transmitter),
                                            coords::Observer::by_code(r.receiver), r.epoch, r.frequency_hz});
  }
  return out;
}

ephemerides::EphemerisConfig fit_ephemeris_config(const ODPropagationSettings& settings) {
  ephemerides::EphemerisConfig c;
  c.propagation.force_model = settings.force_model;
  c.propagation.frame = settings.frame;
  c.propagation.epsilon = settings.epsilon;
  c.propagation.encounter_timescale_divisor = settings.encounter_timescale_divisor;
  c.propagation.excluded_perturbers = settings.excluded_perturbers;
  // First-order propagation carries the partials that exact() reads as Jacobian rows.
  // second_directional_derivative() copies this configuration and replaces just this choice.
  c.propagation.uncertainty_method = propagation::FirstOrder{};
  c.max_light_time_iterations = settings.max_light_time_iterations;
  c.light_time_tolerance_days = settings.light_time_tolerance_days;
  return c;
}

// With C00 = C11 = C22 = 0.01 AU² the sigma is √0.03 ≈ 0.173 AU, so the limit is about 0.0017 AU
// and a seed 0.0015 AU away is kept. With a zero covariance only the fixed 0.001 AU rule can pass.
// A NaN distance or sigma fails its comparison, which drops the seed unless the fixed rule has
// already kept it.
bool keep_linearization_seed(const std::array<double, 3>& seed_position, const std::array<double, 3>& position,
                             const std::array<double, 36>& c) {
  double d2 = 0.0;
  for (std::size_t i = 0; i < 3; ++i) d2 += (seed_position[i] - position[i]) * (seed_position[i] - position[i]);
  const double d = std::sqrt(d2);
  if (d < 0.001) return true;
  return d < 0.01 * std::sqrt(c[0] + c[7] + c[14]);
}

template <std::size_t N>
FitEvaluator<N>::FitEvaluator(EvaluatorSetup<N> setup) : setup_(std::move(setup)) {
  if (!setup_.reference || setup_.reference->size() != 1) fault("FitEvaluator: the reference must be one orbit");
  if (!setup_.data) fault("FitEvaluator: no ephemeris data");
  if (setup_.layout.width != N) fault("FitEvaluator: the layout's width differs from the solved width");
  const OpticalFitInputs& o = setup_.optical;
  const std::size_t n = o.observers.size();
  // Later code indexes these arrays by observation without checking again, so unequal lengths must
  // stop here.
  if (o.ra.size() != n || o.dec.size() != n || o.weights.size() != n || setup_.factors.size() != n) {
    fault("FitEvaluator: the optical inputs differ in length");
  }
  map_ = fit::SolveColumnMap::from_layout(setup_.layout);
  radar_requests_ = radar_requests_of(setup_.radar);
  basis_.reference = setup_.reference;
  basis_.layout = setup_.layout;
  ephemeris_ = fit_ephemeris_config(setup_.settings);
  // An infinite gate keeps stage() from serving until an accepted evaluation brings its own cache
  // and gate.
  committed_gate_ = std::numeric_limits<double>::infinity();
  const ODPropagationSettings& ps = setup_.settings;
  force_model_ = built_system_matches(setup_.prebuilt, *setup_.data, ps.force_model, ps.frame,
                                      ps.encounter_timescale_divisor);
  if (!force_model_) {
    auto built = forces::build_dynamical_system_shared(*setup_.data, ps.force_model, ps.frame);
    if (built) {
      // The build call takes no divisor, so it is written to both the record and its system before
      // the model becomes const. The second-order path later checks the model against a key that
      // includes this divisor.
      built->encounter_timescale_divisor = ps.encounter_timescale_divisor;
      built->system.encounter_timescale_divisor = ps.encounter_timescale_divisor;
      force_model_ = std::make_shared<const forces::BuiltSystemCore>(std::move(*built));
    } else {
      // A constructor has no error result to return, so the text is kept and exact() reports it on
      // each evaluation.
      force_model_error_ = std::move(built.error().message);
    }
  }
  // force_model_ now holds whichever model will be used; dropping this handle avoids keeping an
  // unused pre-built one alive for the whole solve.
  setup_.prebuilt.reset();

  if (setup_.seed) {
    const coords::Coordinate& ref = setup_.reference->coordinates()[0];
    // Without a covariance the matrix stays zero, which leaves only the fixed distance rule for
    // keeping the seed.
    std::array<double, 36> c{};
    if (ref.covariance) c = *ref.covariance;
    const std::array<double, 3> position{ref.elements[0], ref.elements[1], ref.elements[2]};
    if (!keep_linearization_seed(setup_.seed->reference_position, position, c)) setup_.seed.reset();
  }
}

template <std::size_t N>
std::optional<LinearizationSeed> FitEvaluator<N>::take_seed() {
  if (!setup_.seed || setup_.seed->emptied) return std::nullopt;
  return std::move(setup_.seed);
}

template <std::size_t N>
std::vector<double> FitEvaluator<N>::committed_optical_chi2() const {
  return committed_payload_ ? committed_payload_->chi2 : std::vector<double>{};
}

// Computed from lin_ on each call, so it follows changes made by the curvature updates between
// evaluations.
template <std::size_t N>
std::expected<double, DetermineError> FitEvaluator<N>::radius() {
  return fit::linearisation_radius(lin_, setup_.policy, setup_.factors, setup_.radar.sigmas, setup_.radar.kinds);
}

// Turns predictions, in optical-then-radar order, into whitened rows, the optical payload and the
// considered cross block. Both exact() and try_serve() end here, so exact and served evaluations
// differ in their predictions and not in how they are weighted. It changes `out` only, leaving the
// evaluator's state alone if it fails.
template <std::size_t N>
std::expected<void, DetermineError> FitEvaluator<N>::assemble_rows(std::vector<fit::ObservablePrediction> predictions,
                                                                   StagedEvaluation<N>& out) const {
  const std::size_t n_optical = setup_.optical.observers.size();
  if (predictions.size() < n_optical) fault("FitEvaluator: fewer predictions than optical observations");
  // Predictions from index n_optical on are the radar ones; with 3 optical and 2 radar requests,
  // indices 3 and 4. Afterwards `predictions` stands for the optical part alone.
  const std::vector<fit::ObservablePrediction> radar = fit::split_predictions(predictions, n_optical);
  out.optical_rates.reserve(predictions.size());
  for (const fit::ObservablePrediction& p : predictions) {
    // The factor cos(dec) turns the coordinate rate in right ascension into a rate on the sky:
    // 0.02 rad/day at a predicted declination of 60° becomes 0.01 rad/day.
    out.optical_rates.push_back(p.rate_flag == 1 ? std::array<double, 2>{p.ra_rate * std::cos(p.value[1]), p.dec_rate}
                                                 : std::array<double, 2>{math::kNaN, math::kNaN});
  }
  const OpticalFitInputs& o = setup_.optical;
  auto payload = fit::assemble_optical_rows<N>(predictions, o.ra, o.dec, o.weights, map_);
  if (!payload) {
    // A radar-only fit has no optical observation to be valid.
    if (!(n_optical == 0 && std::holds_alternative<DetermineError::NoValidObservations>(payload.error().kind))) {
      return std::unexpected(std::move(payload.error()));
    }
    payload = fit::OpticalAssembly<N>{};
  }
  out.payload = std::move(*payload);
  out.rows = fit::whiten_optical_rows<N>(setup_.factors, out.payload);
  // The cross block must hold the optical part before append_radar_rows() receives it, since this
  // assignment would overwrite anything the radar rows had added.
  out.cross = out.payload.cross;
  auto radar_chi2 = fit::append_radar_rows<N>(setup_.radar, map_, radar, out.rows, out.cross);
  if (!radar_chi2) return std::unexpected(std::move(radar_chi2.error()));
  return {};
}

// Returns true after staging a served evaluation, false when the offset lies outside the cache's
// radius, and an error for any other refusal. The caller must have checked that committed_cache_
// holds a value. On false or an error staged_ is untouched.
template <std::size_t N>
std::expected<bool, DetermineError> FitEvaluator<N>::try_serve(const Vec& x) {
  const propagation::LinearObservableCache& cache = *committed_cache_;
  const std::uint64_t w = cache.width();
  // The cache works in the columns emitted by the propagation, which can outnumber the solved
  // ones. State offsets go to columns 0 to 5 and solved slot s goes to map_.columns[s - 6];
  // unsolved columns keep offset 0. If slot 6 maps to column 8 of 10, then delta[8] = x[6] -
  // cache_reference_[6] and columns 6, 7 and 9 stay zero.
  std::vector<double> delta(w, 0.0);
  for (std::size_t i = 0; i < 6; ++i) delta[i] = x[i] - cache_reference_[i];
  for (std::size_t s = 6; s < N; ++s) {
    const std::uint64_t c = map_.columns[s - 6];
    if (c >= w) {
      return std::unexpected(evaluator_contract(text::fill(
          "solved slot {} maps to emitted column {}, outside the linear cache's {}-column basis — the orbit does not "
          "declare the axis this fit solves",
          text::integer(s), text::integer(c), text::integer(w))));
    }
    delta[c] = x[s] - cache_reference_[s];
  }
  double s2 = 0.0;
  for (const double d : delta) s2 += d * d;
  auto served = cache.serve(delta);
  if (!served) {
    // Leaving the radius is an ordinary outcome that sends stage() on to exact(). Other refusals
    // mean the cache and this evaluator disagree, so they end the evaluation.
    if (std::holds_alternative<propagation::LinearCacheError::OutsideRadius>(served.error().value)) return false;
    return std::unexpected(evaluator_contract(
        text::fill("the linear observable cache refused a trial step: {}", served.error().to_string())));
  }
  // predictions_from_serve: the frozen rows with the served values.
  std::vector<fit::ObservablePrediction> predictions;
  const auto& entries = cache.entries();
  const std::size_t count = std::min(entries.size(), served->size());
  predictions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const propagation::CachedObservation& e = entries[i];
    fit::ObservablePrediction p;
    if (e.head.kind == integrators::SampleKind::Optical) {
      p.rate_flag = 1;
      p.ra_rate = e.head.aux_1;
      p.dec_rate = e.head.aux_2;
    }
    p.value = (*served)[i];
    std::copy_n(e.jacobian_a.begin(), fit::kPropagationColumns, p.row0.begin());
    std::copy_n(e.jacobian_b.begin(), fit::kPropagationColumns, p.row1.begin());
    p.active_width = w;
    predictions.push_back(p);
  }
  StagedEvaluation<N> out;
  if (auto ok = assemble_rows(std::move(predictions), out); !ok) return std::unexpected(std::move(ok.error()));
  out.parameters = fit::corrections_at(basis_, x);
  // d bounds the whitened truncation error e, which grows with the square of the offset. Since
  // chi-square is |r|², adding e changes it by at most 2|r||e| + |e|², the allowance on the next
  // line. With chi2 = 100 and d = 0.1 that is 2·10·0.1 + 0.01 = 2.01.
  const double d = lin_.curvature_scale * lin_.multiplier * s2;
  out.allowance = 2.0 * std::sqrt(std::fmax(out.rows.chi2, 0.0)) * d + d * d;
  out.x = x;
  // A served evaluation freezes no cache, so it has no gate of its own; on_step_accepted() copies
  // a gate only together with a cache.
  out.gate = std::numeric_limits<double>::infinity();
  out.step_norm = std::sqrt(s2);
  out.served = true;
  staged_ = std::move(out);
  return true;
}

// Propagates the trial orbit and replaces staged_ with the result. staged_ is assigned only at the
// end, so a failure on the way leaves the earlier evaluation in place.
template <std::size_t N>
std::expected<void, DetermineError> FitEvaluator<N>::exact(const Vec& x) {
  // If a served evaluation is held at this same point, its chi-square and allowance are saved
  // before staged_ is overwritten. They are compared with the exact chi-square below to test the
  // curvature estimate.
  std::optional<PendingServed> learned;
  if (staged_ && same_point<N>(staged_->x, x) && staged_->served && std::isfinite(staged_->step_norm)) {
    learned = PendingServed{x, staged_->rows.chi2, staged_->allowance, staged_->step_norm};
  }
  auto orbit = fit::trial_orbit(basis_, x);
  if (!orbit) return std::unexpected(std::move(orbit.error()));
  const kernels::EphemerisData& data = *setup_.data;
  const auto classified = [](const ephemerides::ObservableError& e) {
    return fit::classify_coverage_failure(e.to_string());
  };
  if (!force_model_) {
    return std::unexpected(classified(ephemerides::ObservableError::Propagation{
        propagation::PropagationError::SystemBuild{force_model_error_}}));
  }
  auto trajectory = ephemerides::propagate_shared_trajectory(*orbit, setup_.optical.observers, radar_requests_, span_,
                                                             force_model_->system, ephemeris_);
  if (!trajectory) return std::unexpected(classified(trajectory.error()));
  // The interval actually covered by the first trajectory is kept, not a requested one.
  // second_directional_derivative() also needs it and declines to run until it is set.
  if (!span_) {
    span_ = coords::PropagationSpan{time::Epoch::tdb(trajectory->steps.t_min), time::Epoch::tdb(trajectory->steps.t_max)};
  }
  auto solutions = ephemerides::observer_states_along_trajectory(
      *trajectory, setup_.optical.observers, radar_requests_, ephemeris_.light_time_tolerance_days,
      setup_.settings.frame, data, ephemeris_.max_light_time_iterations);
  if (!solutions) return std::unexpected(classified(solutions.error()));

  // The geometries carry each request with its light time already solved. Keeping them lets the
  // second-order path observe the same events without solving light time again, and their order
  // must match the optical-then-radar order of the inputs.
  std::vector<integrators::ObservationRequest> geometries;
  geometries.reserve(solutions->size());
  for (const ephemerides::LightTimeSolution& s : *solutions) {
    if (const auto* o = std::get_if<ephemerides::LightTimeSolution::Optical>(&s.value)) {
      geometries.emplace_back(integrators::OpticalRequest{o->light_time, o->request.state()});
    } else {
      geometries.emplace_back(std::get<ephemerides::LightTimeSolution::Radar>(s.value).echo);
    }
  }
  const coords::Coordinate& ref = setup_.reference->coordinates()[0];
  std::vector<fit::ObservablePrediction> predictions;
  std::vector<propagation::LinearizedRow> frozen;
  predictions.reserve(geometries.size());
  frozen.reserve(geometries.size());
  std::uint64_t emitted = 0;
  // A return inside the visitor leaves only the lambda, so a failure is carried out through this
  // variable and checked right after the visit.
  std::optional<DetermineError> missing;
  std::visit(
      [&](const auto& jets) {
        using Handle = std::remove_cvref_t<decltype(jets)>;
        if constexpr (std::is_same_v<Handle, std::monostate>) {
          missing = evaluator_contract(text::fill(
              "no differentiable observable at MJD TDB {}: the shared trajectory retained no jet, or the epoch is "
              "outside its dense coverage",
              text::plain(geometries.empty() ? math::kNaN : propagation::evaluation_epoch(geometries[0]))));
        } else {
          // The number of derivative columns is fixed by the jet type the trajectory holds. It is
          // compared below with the width that the orbit's declared axes give.
          emitted = std::remove_cvref_t<decltype(*jets)>::kVariables;
          for (const integrators::ObservationRequest& g : geometries) {
            const auto sample = jets->observe(setup_.settings.frame, ref.frame, coords::Origin::SolarSystemBarycenter, data.spk(), g);
            if (sample.kind == integrators::SampleKind::None) {
              missing = evaluator_contract(text::fill(
                  "no differentiable observable at MJD TDB {}: the shared trajectory retained no jet, or the epoch "
                  "is outside its dense coverage",
                  text::plain(propagation::evaluation_epoch(g))));
              return;
            }
            predictions.push_back(prediction_of(sample));
            frozen.push_back(propagation::linearized_row(sample));
          }
        }
      },
      trajectory->trajectory);
  if (missing) return std::unexpected(std::move(*missing));

  StagedEvaluation<N> out;
  if (setup_.policy.serve_trial_steps) {
    auto r = radius();
    if (!r) return std::unexpected(std::move(r.error()));
    // A cache needs at least one observation, and this test must come before `predictions` is
    // moved into assemble_rows().
    if (predictions.empty()) return std::unexpected(DetermineError::NoValidObservations{});
    const orbits::Orbits& trial = *orbit;
    const propagation::ParamLayout wide =
        propagation::wide_layout(trial.non_grav()[0], trial.srp()[0], trial.thrust()[0]);
    // Equal widths are required because wide_parameter_values() places each value by the declared
    // layout while the frozen rows use the emitted columns. With a mismatch, offsets would be
    // multiplied by the wrong partials.
    if (wide.width != emitted) {
      return std::unexpected(evaluator_contract(text::fill(
          "pelmondrie emitted {} Jacobian columns for this orbit but its declared axes lay out {} — the row basis and "
          "the parameter basis disagree, so the frozen reference point cannot be named",
          text::integer(emitted), text::integer(wide.width))));
    }
    const std::vector<double> params = wide_parameter_values(trial, wide);
    auto cache = propagation::LinearObservableCache::build(frozen, geometries, trial.coordinates()[0], *r, params);
    if (!cache) {
      return std::unexpected(evaluator_contract(
          text::fill("the exact evaluation could not be frozen for reuse: {}", cache.error().to_string())));
    }
    out.cache = std::move(*cache);
  }
  if (auto ok = assemble_rows(std::move(predictions), out); !ok) return std::unexpected(std::move(ok.error()));
  out.gate = std::numeric_limits<double>::infinity();
  if (out.cache) {
    const double r = out.cache->validity_radius();
    // This is the served allowance taken at the edge of the cache, with |delta| = r. If scale
    // times multiplier is 2, r = 0.1 and chi2 = 25, then d = 0.02 and a = 0.0004 + 2·5·0.02 =
    // 0.2004. The gate must wait for assemble_rows(), which supplies the rows and chi2.
    const double d = lin_.curvature_scale * lin_.multiplier * r * r;
    const double a = d * d + 2.0 * std::sqrt(std::fmax(out.rows.chi2, 0.0)) * d;
    out.gate = fit::serve_gate_ratio<N>(out.rows, a, r);
  }
  out.parameters = fit::corrections_at(basis_, x);
  if (learned) {
    fit::update_curvature_multiplier(lin_, learned->chi2, learned->allowance, out.rows.chi2, learned->step_norm);
  }
  out.geometries = std::move(geometries);
  out.x = x;
  out.allowance = 0.0;
  // NaN marks an evaluation with no cache offset; the isfinite tests on step_norm keep it out of
  // the curvature updates.
  out.step_norm = math::kNaN;
  out.served = false;
  staged_ = std::move(out);
  return {};
}

// Makes staged_ hold an evaluation at x that suits the mode. A held result at x is reused, except
// that ExactOnly refuses a served one. Only Trial tries the cache; KeepAny accepts a served result
// already held but otherwise computes exactly.
template <std::size_t N>
std::expected<void, DetermineError> FitEvaluator<N>::stage(const Vec& x, Mode mode) {
  if (staged_ && same_point<N>(staged_->x, x)) {
    if (!(mode == Mode::ExactOnly && staged_->served)) return {};
  }
  if (mode == Mode::Trial && setup_.policy.serve_trial_steps) {
    // The flag is read and cleared together, so it forces one trial only. A trial answered by the
    // reuse test above returns before this point and leaves the flag set.
    const bool forced = lin_.force_exact_next;
    lin_.force_exact_next = false;
    if (!forced) {
      // The radius value is not used here, but a failure to compute one ends the stage before a
      // serve is tried.
      auto r = radius();
      if (!r) return std::unexpected(std::move(r.error()));
      if (committed_cache_ && std::isfinite(committed_gate_) && committed_gate_ < setup_.policy.serve_gate_fraction) {
        auto served = try_serve(x);
        if (!served) return std::unexpected(std::move(served.error()));
        // False means the step was beyond the cache's radius, and control falls through to the
        // exact evaluation.
        if (*served) return {};
      }
    }
  }
  return exact(x);
}

template <std::size_t N>
std::expected<fit::StagedTrial, DetermineError> FitEvaluator<N>::stage_trial(const Vec& x) {
  if (auto ok = stage(x, Mode::Trial); !ok) return std::unexpected(std::move(ok.error()));
  return fit::StagedTrial{staged_->rows.chi2, staged_->allowance};
}

// The pointer refers to staged_ itself, so it is good only until the next evaluation, discard or
// acceptance. Callers must copy what they need beyond that.
template <std::size_t N>
std::expected<const StagedEvaluation<N>*, DetermineError> FitEvaluator<N>::evaluate_exact(const Vec& x) {
  if (auto ok = stage(x, Mode::ExactOnly); !ok) return std::unexpected(std::move(ok.error()));
  return &*staged_;
}

// Stages x and builds the normal equations from its whitened rows. The stage stays held
// afterwards, so a following on_step_accepted(x) commits the evaluation the solver has just used.
template <std::size_t N>
std::expected<fit::FitAssembly<N>, fit::AssemblyError> FitEvaluator<N>::assemble_at(const Vec& x) {
  const bool keep_any = setup_.policy.serve_trial_steps && setup_.policy.serve_assemblies;
  if (auto ok = stage(x, keep_any ? Mode::KeepAny : Mode::ExactOnly); !ok) {
    return std::unexpected(fit::AssemblyError::Determination{std::move(ok.error())});
  }
  if (!staged_) fault("stage_evaluation succeeded");
  const StagedEvaluation<N>& s = *staged_;
  if (s.served) {
    pending_served_ = PendingServed{x, s.rows.chi2, s.allowance, s.step_norm};
  } else {
    // The remembered served assembly is cleared by the next exact one whether or not the points
    // agree. It is compared only at the same point, since chi-squares from different points say
    // nothing about the truncation error.
    const std::optional<PendingServed> pending = std::exchange(pending_served_, std::nullopt);
    if (pending && same_point<N>(pending->x, x) && std::isfinite(pending->step_norm)) {
      fit::update_curvature_multiplier(lin_, pending->chi2, pending->allowance, s.rows.chi2, pending->step_norm);
    }
  }
  last_served_ = s.served;

  fit::FitAssembly<N> a;
  a.data_cost = s.rows.chi2;
  const std::size_t n = std::min(s.rows.residuals.size(), s.rows.rows.size());
  a.system.rows.reserve(s.rows.rows.size());
  a.system.rhs.reserve(s.rows.residuals.size());
  for (const auto& row : s.rows.rows) a.system.rows.push_back(row);
  // Residuals are negated here and in the gradient, so solving normal · step = gradient gives the
  // reducing step directly. A single row with one partial of 2 and residual 3 gives normal 4 and
  // gradient -6, so the step is -1.5 and 3 + 2·(-1.5) = 0.
  for (const double r : s.rows.residuals) a.system.rhs.push_back(-r);
  math::Matrix<N> normal{};
  for (std::size_t i = 0; i < n; ++i) {
    const auto& j = s.rows.rows[i];
    const double r = s.rows.residuals[i];
    for (std::size_t p = 0; p < N; ++p) {
      for (std::size_t q = 0; q < N; ++q) normal[p * N + q] += j[p] * j[q];
      a.gradient[p] -= j[p] * r;
    }
  }
  a.normal = fit::symmetrize_normal_matrix<N>(normal);
  return a;
}

// Commits the staged evaluation, which must have been made at exactly x. staged_ is emptied in the
// process, so a second acceptance needs a new stage.
template <std::size_t N>
void FitEvaluator<N>::on_step_accepted(const Vec& x) {
  if (!staged_) fault("on_step_accepted without a staged evaluation");
  StagedEvaluation<N> s = std::move(*staged_);
  staged_.reset();
  if (!same_point<N>(s.x, x)) fault("on_step_accepted at a point that was never staged");
  if (s.served && !(setup_.policy.serve_trial_steps && setup_.policy.serve_assemblies)) {
    fault("a linear-cache serve reached the committed evaluation under a policy that does not serve assemblies");
  }
  // A served evaluation carries neither geometries nor a cache, so accepting one keeps those of
  // the last exact commit.
  if (s.geometries) committed_geometries_ = std::move(s.geometries);
  if (s.cache) {
    committed_cache_ = std::move(s.cache);
    // The cache, its reference point and its gate change together. try_serve() measures offsets
    // from this reference, which can differ from committed_x_ after a served step has been
    // accepted.
    cache_reference_ = x;
    committed_gate_ = s.gate;
  }
  // The corrections and the point they belong to are updated as a pair, because later trial orbits
  // are built from this basis.
  basis_.committed = s.parameters;
  std::copy_n(x.begin(), N, basis_.committed_x.begin());
  committed_payload_ = std::move(s.payload);
  committed_cross_ = s.cross;
  // The first commit is no move, nor is committing the same point again: accepting A, A, B counts
  // one.
  if (committed_x_ && !same_point<N>(*committed_x_, x)) ++accepted_moves_;
  committed_x_ = x;
  discarded_exact_ = 0;
}

template <std::size_t N>
void FitEvaluator<N>::discard_staged() {
  const bool served = staged_ && staged_->served;
  staged_.reset();
  // Only discarding a served evaluation leaves the counter alone. It stops at its maximum, since
  // wrapping to zero would bring it back under the threshold of two used below.
  if (!served && discarded_exact_ < std::numeric_limits<std::uint64_t>::max()) ++discarded_exact_;
}

// Every failure yields nullopt and not an error, so the solver simply goes without the
// acceleration term. The evaluator's own state is not changed.
template <std::size_t N>
std::optional<std::vector<double>> FitEvaluator<N>::second_directional_derivative(const Vec& x, const Vec& v) {
  // The second-order jets used here have exactly six variables, the state components, so wider
  // fits are turned away at compile time.
  if constexpr (N != 6) {
    return std::nullopt;
  } else {
    const std::size_t n_optical = setup_.optical.observers.size();
    const std::size_t n_radar = radar_requests_.size();
    if (discarded_exact_ < 2 || !committed_geometries_ || !force_model_ || !span_) return std::nullopt;
    const std::vector<integrators::ObservationRequest>& geometries = *committed_geometries_;
    if (n_optical + n_radar != geometries.size()) return std::nullopt;
    auto orbit = fit::trial_orbit(basis_, x);
    if (!orbit) return std::nullopt;
    const ODPropagationSettings& ps = setup_.settings;
    const forces::BuiltSystemCore& built = *force_model_;
    if (!forces::check_system_key(built, {ps.force_model, ps.frame, ps.encounter_timescale_divisor})) {
      return std::nullopt;
    }
    if (!propagation::check_thrust_params(orbit->thrust()[0])) return std::nullopt;

    // The trial orbit on second-order jets over its six initial components,
    // its steps kept whole.
    ephemerides::EphemerisConfig second = ephemeris_;
    second.propagation.uncertainty_method = propagation::SecondOrder{};
    propagation::PropagationConfig config = ephemerides::observable_propagation_config(second);
    // The jets must be kept for each step, because the observables are read from the trajectory at
    // the geometries' epochs after the run.
    config.events.dense_output = true;
    auto one = ephemerides::one_orbit_table(*orbit, 0, built.system);
    if (!one) return std::nullopt;
    const std::array<time::Epoch, 2> window = {span_->start, span_->end};
    auto run = propagation::propagate_orbits_with_events(one->table, window, built.system, config);
    if (!run || !run->dense_cache || !run->dense_cache->jet2_steps || run->dense_cache->jet2_steps->empty()) {
      return std::nullopt;
    }
    propagation::DenseCache& cache = *run->dense_cache;
    const integrators::DenseTrajectory<math::Jet2<6>> trajectory(std::move(*cache.jet2_steps), cache.steps.t_min,
                                                                  cache.steps.t_max, integrators::DenseSettings{},
                                                                  built.system.gm_table, {});

    const coords::Frame stored = ps.frame == coords::Frame::ICRF ? coords::Frame::ICRF : coords::Frame::EclipticJ2000;
    // The jets differentiate with respect to the initial state in the integration frame, while v
    // is given in the reference orbit's frame. Without this rotation the Hessians would be
    // contracted with the wrong components.
    const std::array<double, 6> w =
        direction_in_trajectory_frame(v, setup_.reference->coordinates()[0].frame, stored);
    const kernels::SPKSet& spk = setup_.data->spk();
    std::vector<double> out;
    // Each optical observation gives two entries and each radar one, so 3 optical and 2 radar give
    // 8.
    out.reserve(2 * n_optical + n_radar);
    for (std::size_t i = 0; i < geometries.size(); ++i) {
      const auto sample =
          trajectory.observe(stored, stored, coords::Origin::SolarSystemBarycenter, spk, geometries[i]);
      if (i < n_optical) {
        if (sample.kind != integrators::SampleKind::Optical) return std::nullopt;
        const fit::SquareRootInformation& u = setup_.factors[i];
        const double ra = along_direction(sample.gradient_1, w);
        const double dec = along_direction(sample.gradient_2, w);
        // Applies the upper-triangular factor to the pair (cos(dec)·ra'', dec''). With u00 = 2,
        // u01 = 1, u11 = 3, a declination of 60°, ra'' = 4 and dec'' = 1, the entries are 2·0.5·4
        // + 1 = 5 and 3.
        out.push_back(u.u00 * std::cos(sample.value_2) * ra + u.u01 * dec);
        out.push_back(u.u11 * dec);
      } else {
        if (sample.kind != integrators::SampleKind::Radar) return std::nullopt;
        const std::size_t j = i - n_optical;
        // A radar sample holds two observables, and the measurement's kind picks which one
        // applies. Kinds and sigmas count radar measurements alone, hence the index j.
        const auto& g = setup_.radar.kinds[j] == fit::kRadarDelay ? sample.gradient_1 : sample.gradient_2;
        out.push_back(along_direction(g, w) / setup_.radar.sigmas[j]);
      }
    }
    return out;
  }
}

// The member definitions live in this source file, so only the widths listed here can be linked. A
// new solved width, such as 8, needs its own line.
template class FitEvaluator<6>;
template class FitEvaluator<7>;
template class FitEvaluator<9>;
template class FitEvaluator<10>;
template class FitEvaluator<11>;
template class FitEvaluator<12>;
template class FitEvaluator<13>;
template class FitEvaluator<14>;
template class FitEvaluator<15>;
template class FitEvaluator<16>;
template class FitEvaluator<17>;

}  // namespace korvanis::od
