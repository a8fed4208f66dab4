/*
 * Propagates one orbit with jets as its scalars, so that the derivatives of the state by the
 * initial state, and over nine variables by three more parameters, come out of the same
 * integration as the state. A forward and then a backward leg each start from the initial state
 * and step from one requested epoch to the next. After each advance the events found become
 * records and impact estimates, and the jets become a row with its covariance and an entry of the
 * sensitivity chain. Possible impacts that are too nonlinear start further, smaller runs through
 * the same entry point on the same context. Dense steps gathered by both legs are assembled once
 * at the end.
 */
#include "propagation/higher_order_run.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "events/detectors.h"
#include "events/higher_order.h"
#include "events/impact_probability.h"
#include "integrators/driver.h"
#include "propagation/epoch_sensitivities.h"
#include "propagation/integration_failure.h"
#include "propagation/mixture.h"
#include "forces/perturber_states.h"
#include "propagation/outputs.h"
#include "text/format.h"

namespace korvanis::propagation {

namespace {

using integrators::TrajectoryPoint;

template <class J>
using StepResult = std::expected<integrators::StepRun<J>, integrators::DriverError>;

// One run's working storage, shared by both legs. `current` is set back to the initial state at
// the start of each leg, while the kept steps and their budget carry over from the forward leg to
// the backward one.
template <class J>
struct RunWorkspace {
  TrajectoryPoint<J> current;
  std::array<J, 6> jets;
  ThirdOrderEpochWide epoch;
  // Filled only for nine-variable runs; `p6` is filled for both widths and is the state block that
  // the impact and mixture estimates work with.
  std::array<double, 81> p9{};
  Stm p6{};
  // The kept steps, reduced to first order as they come; a second-order
  // six-variable run with dense output also keeps them whole beside, for the
  // transition tensors of its encounter samples. Both lists keep the same steps.
  DenseStepBudget budget;
  std::vector<integrators::DenseStep<math::Jet1<J::width>>> kept;
  std::vector<Jet2Step> kept_jet2;
  bool keep_dense = false;
  bool keep_jet2 = false;
};

// Writes the output row and the chain entry of the epoch held in `w.current`, which must therefore
// already be the point at that epoch. The order and width of the jet pick the branch at compile
// time, so each run type pushes just the tensors its jets carry.
template <class J>
void record_epoch(const HigherOrderRunInput& input, forces::PropagationContext& context, RunWorkspace<J>& w,
                  HigherOrderRunOutput& out) {
  constexpr int n = J::width;
  const TrajectoryPoint<J>& p = w.current;
  for (int i = 0; i < 3; ++i) {
    w.jets[i] = p.x[i];
    w.jets[3 + i] = p.v[i];
  }
  EpochOutputRow row;
  row.orbit_id = input.orbit_id;
  row.state.epoch = time::Epoch::tdb(p.t);
  row.state.frame = input.initial.frame;
  // The lower-order branch below reuses the name `p` for the covariance, so the epoch is read
  // through `t` there.
  const double t = p.t;
  if constexpr (J::order == 3 && n == 6) {
    third_order_epoch_sensitivities(w.jets, w.p6, w.epoch.six);
    row.state.elements = w.epoch.six.state;
    row.covariance = w.epoch.six.covariance;
    shift_state_origin(row.state, context);
    out.chain.push_epoch_third_order(w.epoch.six.stm, w.epoch.six.stt, w.epoch.six.stt3, t);
  } else if constexpr (J::order == 3) {
    third_order_epoch_sensitivities_wide(w.jets, w.p9, w.epoch);
    row.state.elements = w.epoch.six.state;
    row.covariance = w.epoch.six.covariance;
    row.extended = pack_extended_covariance(w.epoch.stm_wide, w.p9);
    shift_state_origin(row.state, context);
    out.chain.push_epoch_third_order_wide(w.epoch.six.stm, w.epoch.stm_wide, w.epoch.six.stt, w.epoch.stt_wide,
                                          w.epoch.six.stt3, w.epoch.stt3_wide, t);
  } else {
    // Lower orders (the second-order nine-variable run, and the first- and
    // second-order runs the tensors are checked against): W P Wᵀ over the
    // run's variables.
    const double* p = n == 9 ? w.p9.data() : w.p6.data();
    for (int i = 0; i < 6; ++i) row.state.elements[i] = w.jets[i].value();
    Stm cov{};
    for (int i = 0; i < 6; ++i)
      for (int l = 0; l < 6; ++l) {
        // One entry of the product, row-major: `r` is row a of P times the gradient of component
        // l, and `s` weights it with the gradient of component i. If p[0] = 4 were the only
        // nonzero entry and the gradients by variable 0 were 2 for i and 3 for l, r = 12 and s =
        // 24.
        double s = 0.0;
        for (int a = 0; a < n; ++a) {
          double r = 0.0;
          for (int b = 0; b < n; ++b) r += p[n * a + b] * w.jets[l].grad(b);
          s += w.jets[i].grad(a) * r;
        }
        cov[6 * i + l] = s;
      }
    row.covariance = cov;
    if constexpr (n == 9) {
      w.epoch.stm_wide = wide_stm_from_jets(w.jets);
      row.extended = pack_extended_covariance(w.epoch.stm_wide, w.p9);
    }
    // The origin shift takes the state alone and comes after the covariance and tensors were read
    // from the unshifted jets, so it changes neither.
    shift_state_origin(row.state, context);
    if constexpr (J::order == 2 && n == 9) {
      out.chain.push_epoch_second_order_wide(stm_from_jets(w.jets), w.epoch.stm_wide, stt_from_jets(w.jets),
                                             stt_wide_from_jets(w.jets), t);
    } else if constexpr (J::order == 2) {
      out.chain.push_epoch_second_order(stm_from_jets(w.jets), stt_from_jets(w.jets), t);
    } else if constexpr (n == 9) {
      out.chain.push_epoch_first_order(stm_from_jets(w.jets), w.epoch.stm_wide, 9, t);
    } else {
      out.chain.push_epoch_stm_only(stm_from_jets(w.jets), t);
    }
  }
  if constexpr (std::is_same_v<J, math::Jet2<6>>) {
    // Nine jets per epoch: position, velocity and acceleration, taken from the trajectory point
    // because `w.jets` has no acceleration.
    if (input.gather_epoch_states) {
      SecondOrderEpochState& e = out.epoch_states.emplace_back();
      e.epoch = t;
      for (int i = 0; i < 3; ++i) e.jets[i] = p.x[i], e.jets[3 + i] = p.v[i], e.jets[6 + i] = p.a[i];
    }
  }
  push_epoch_output(out.rows, std::move(row));
}

// Yields settings for the two methods that can split into a mixture; for the others the empty
// result switches the mixture estimate off in `process_step`.
std::optional<MixtureSettings> mixture_settings(const PropagationConfig& config) {
  if (const auto* m = std::get_if<GaussianMixture>(&config.uncertainty_method)) {
    return MixtureSettings{m->threshold, m->max_depth, m->components_per_split};
  }
  if (const auto* m = std::get_if<Auto>(&config.uncertainty_method)) {
    return MixtureSettings{m->threshold_mixture, m->gmm_max_depth, m->gmm_components_per_split};
  }
  return std::nullopt;
}

// The mixture estimate of one possible impact: component runs are second-order
// six-variable runs of this orbit from the component means, with the orbit's
// parameter jets cleared (a state-only problem) and restored afterwards.
template <class J>
void mixture_estimate(const HigherOrderRunInput& input, forces::PropagationContext& context,
                      const PropagationConfig& config, const MixtureSettings& settings, const Stm& p6,
                      events::PossibleImpact& ip, HigherOrderRunOutput& out) {
  // Component runs share this context, so the parameters are copied before the first of them
  // changes anything.
  const forces::OrbitParams saved = context.params();
  ComponentRunner runner;
  runner.run = [&](const std::array<double, 6>& mean, double t_end)
      -> std::optional<std::vector<CloseApproachJet2>> {
    forces::OrbitParams& params = context.mutable_params();
    // `run_leg` gives all six gradient slots of a component's jets to position and velocity, which
    // leaves no slot for a solved parameter.
    params.non_grav_param_indices.reset();
    params.dt_param_index.reset();
    params.amrat_param_index.reset();
    params.thrust_param_indices.clear();
    // A component differs from its parent in its mean, its single target epoch and its switches.
    // The target goes to one leg according to its side of the initial epoch, and the other leg
    // returns at once. `mixture` off keeps a component from starting mixtures of its own, and
    // `keep_approaches` makes the run detect and hand back the approaches that the estimate needs.
    HigherOrderRunInput component;
    component.orbit_id = input.orbit_id;
    component.object_id = input.object_id;
    component.initial = input.initial;
    component.initial.elements = mean;
    (t_end >= input.initial.epoch.mjd ? component.forward_epochs : component.backward_epochs).push_back(t_end);
    component.covariance.assign(p6.begin(), p6.end());
    component.mixture = false;
    component.keep_approaches = true;
    component.dense = false;
    HigherOrderRunOutput result;
    const auto r = propagate_orbit_higher_order<math::Jet2<6>>(component, context, config, result);
    // Restored before the result is looked at, so a failed component run leaves the parent's
    // parameters intact as well.
    context.mutable_params() = saved;
    if (!r) return std::nullopt;
    return std::move(result.approaches);
  };
  runner.body_state = [&](const coords::Origin& body, double t) {
    std::array<double, 6> s{};
    if (const auto b = forces::body_state_ssb_spk(context.system(), body, t)) {
      for (int i = 0; i < 3; ++i) s[i] = b->position[i], s[3 + i] = b->velocity[i];
    }
    return s;
  };
  const MixtureState state{input.initial.epoch.mjd, input.initial.origin, input.initial.elements,
                           input.initial.frame};
  // Third-order runs report the estimate without the components.
  constexpr bool collect = J::order == 2;
  std::vector<MixtureComponent> sink;
  // The estimate works on the six-variable state block, also when the parent run has nine
  // variables.
  const auto estimate = impact_probability_agm(ip, state, p6, runner, settings, 0, collect ? &sink : nullptr);
  context.mutable_params() = saved;
  // Without an estimate the possible impact keeps the values it came with, and it is still
  // reported by the caller.
  if (!estimate) return;
  ip.ip_agm = estimate->probability;
  ip.agm_components = estimate->leaves;
  if (collect && !sink.empty()) out.mixtures.push_back({std::move(sink), ip.t_ca});
}

// Turns what one advance found into output. It reads `run` and not `w.current`, which still holds
// the point before the advance.
template <class J>
void process_step(const HigherOrderRunInput& input, forces::PropagationContext& context,
                  const PropagationConfig& config, const RunWorkspace<J>& w, integrators::StepRun<J>& run,
                  HigherOrderRunOutput& out) {
  events_to_output_records<J>(run.events, out.records);
  const auto& filter = config.events.body_filter;
  const auto settings = input.mixture ? mixture_settings(config) : std::nullopt;
  for (const auto& e : run.events) {
    const auto* ca = events::detection_of<events::DetectedCloseApproach<J>>(e);
    if (!ca || !events::body_filter_admits(filter, ca->body)) continue;
    if constexpr (std::is_same_v<J, math::Jet2<6>>) {
      if (input.keep_approaches) out.approaches.push_back(*ca);
    }
    if constexpr (J::order == 1) {
      continue;  // first-order runs report their approaches elsewhere
    } else if (auto ip = events::higher_order_possible_impact(*ca, std::span<const double>(input.covariance), w.p6,
                                                              input.orbit_id, input.object_id)) {
      // An absent nonlinearity counts as 0, and the comparison is strict: with a threshold of 0.1,
      // a value of 0.1 leaves the estimate alone and 0.11 starts the mixture.
      if (settings && ip->nonlinearity.value_or(0.0) > settings->threshold) {
        mixture_estimate<J>(input, context, config, *settings, w.p6, *ip, out);
      }
      out.possible_impacts.push_back(std::move(*ip));
    }
  }
  events_to_output_records<J>(run.periapses, out.records);
  // Collected without the body filter, which is handed to both consumers below instead. The
  // bifurcation search must come first, because the periapsis check takes the list over by move.
  std::vector<events::DetectedCloseApproach<J>> approaches;
  for (const auto& e : run.events)
    if (const auto* ca = events::detection_of<events::DetectedCloseApproach<J>>(e)) approaches.push_back(*ca);
  if constexpr (J::order >= 2 && J::width == 6) {
    events::bifurcation_indicators<J>(approaches, filter, input.orbit_id, input.object_id,
                                      config.diagnostics.bifurcations, out.bifurcations, out.records);
  }
  if (!approaches.empty()) {
    CloseApproachContext cac{filter, input.orbit_id, input.object_id};
    for (auto& r : check_detected_close_approach<J>(cac, std::move(approaches))) out.periapses.push_back(std::move(r));
  }
}

// Integrates from the initial state through `epochs` in the order given. Rows and events found
// before a failure stay in `out`, and an empty list leaves `out` untouched.
template <class J>
std::expected<void, PropagationError> run_leg(const HigherOrderRunInput& input, forces::PropagationContext& context,
                                              const PropagationConfig& config, const std::vector<double>& epochs,
                                              bool forward, RunWorkspace<J>& w, HigherOrderRunOutput& out) {
  if (epochs.empty()) return {};
  const auto& e = input.initial.elements;
  TrajectoryPoint<J>& p = w.current;
  p.t = input.initial.epoch.mjd;
  // Each component starts with derivative 1 by itself and 0 by the others, so the transition
  // matrix at the start is the identity. In a nine-variable run slots 6 to 8 start at zero, since
  // the initial state does not depend on those parameters.
  for (int i = 0; i < 3; ++i) {
    p.x[i] = J::constant(e[i]);
    p.x[i].grad(i) = 1.0;
    p.v[i] = J::constant(e[3 + i]);
    p.v[i].grad(3 + i) = 1.0;
  }
  integrators::IntegratorConfig setup = integrator_config(config);
  const EventsConfig& ev = config.events;
  // `keep_approaches` forces detection even when the configuration asks for no events; otherwise a
  // mixture component would return an empty list.
  setup.detect_events = ev.close_approaches || ev.impacts || ev.atmospheric || ev.possible_impacts ||
                        ev.shadow_events || input.keep_approaches;
  setup.detect_close_approaches = ev.close_approaches || input.keep_approaches;
  setup.close_approach_bodies = ev.body_filter;
  setup.excluded_perturbers = config.excluded_perturbers;
  auto state = integrators::integrator_state_new<J>(setup, context, input.orbit_id,
                                                    input.object_id, {e[0], e[1], e[2]}, {e[3], e[4], e[5]});
  if (!state) {
    return std::unexpected(propagation_error_from_integration(
        input.orbit_id, integrators::DriverError(integrators::ConfigurationError{state.error().text})));
  }
  // Fills in the acceleration of the starting point. An epoch equal to the start is recorded
  // without a step, and a gathered epoch state would then copy this value.
  if (auto a = context.derivatives(p.a, p.x, p.v, p.t); !a) {
    return std::unexpected(
        propagation_error_from_integration(input.orbit_id, integrators::initial_force_model_error(p.t, a.error())));
  }
  integrators::StepOptions options;
  options.keep_dense = w.keep_dense;
  // The stop search must see only what this leg adds. If the forward leg left 5 records, the
  // backward leg begins searching at index 5.
  std::size_t record_cursor = out.records.size(), periapsis_cursor = out.periapses.size();
  for (const double t : epochs) {
    // Near MJD 60000 neighbouring doubles lie about 7e-12 apart, so this test amounts to equality
    // there. It covers an epoch at the start and a repeated epoch, whose second row is recorded
    // from the same point.
    if (forward && std::fabs(t - w.current.t) < 1e-15) {
      record_epoch(input, context, w, out);
      continue;
    }
    // The outcome holds a whole point of jets: built in place on the heap,
    // once per requested epoch, not in this frame.
    const std::unique_ptr<StepResult<J>> run(
        new StepResult<J>(integrators::step_adaptive(*state, w.current, context, options, t)));
    if (!*run) {
      return std::unexpected(
          propagation_error_from_integration(input.orbit_id, toward_requested_epoch(std::move(run->error()), t)));
    }
    out.steps += (*run)->steps;
    // `out.dt_min` is written only together with a nonzero count, so it has meaning only beside
    // one.
    if ((*run)->steps_above_tolerance != 0) {
      out.steps_above_tolerance += (*run)->steps_above_tolerance;
      out.dt_min = state->dt_min();
    }
    process_step(input, context, config, w, **run, out);
    if ((*run)->dense) {
      for (auto& step : *(*run)->dense) {
        // One budget decision covers both lists, which is what keeps them to the same steps.
        if (!w.budget.wants(step.t_start(), step.dt())) continue;
        w.budget.keep(step.t_start());
        if constexpr (J::order == 1) {
          w.kept.push_back(std::move(step));
        } else {
          // Straight to first order: the jet step itself is not copied.
          w.kept.push_back(reduce_dense_step<J>(step));
          // The step may be moved away only here, after the reduction above has read it.
          if constexpr (std::is_same_v<J, math::Jet2<6>>) {
            if (w.keep_jet2) w.kept_jet2.push_back(std::move(step));
          }
        }
      }
    }
    // Must precede `record_epoch`, which reads the epoch and the jets from `w.current`.
    w.current = (*run)->point;
    record_epoch(input, context, w, out);
    if (StopState* stop = input.stop) {
      // Only the records and periapses added since the previous search are examined, and the
      // cursors then move to the ends of both lists.
      find_stop_event_in_records(*stop, std::span(out.records).subspan(record_cursor));
      find_stop_event_in_events(*stop, std::span(out.periapses).subspan(periapsis_cursor));
      record_cursor = out.records.size();
      periapsis_cursor = out.periapses.size();
      // The row of the epoch just reached has been recorded by now; the leg's remaining epochs are
      // not integrated.
      if (stop->done && stop_reached_in_leg(*stop, !forward)) break;
    }
  }
  // Reached after a stop as well as after the last epoch, but not when the leg fails.
  note_unassessed_bodies(events::unassessed_bodies(state->registry), input.orbit_id, out.warnings);
  return {};
}

}  // namespace

template <class J>
std::expected<void, PropagationError> propagate_orbit_higher_order(const HigherOrderRunInput& input,
                                                                   forces::PropagationContext& context,
                                                                   const PropagationConfig& config,
                                                                   HigherOrderRunOutput& out) {
  constexpr int n = J::width;
  // The covariance is row-major over the run's variables: 36 entries for six, 81 for nine.
  if (input.covariance.size() != static_cast<std::size_t>(n * n)) {
    fault(text::fill("a run over {} variables given a covariance of {} entries", text::integer(n),
                     text::integer(input.covariance.size())));
  }
  const auto w = std::make_unique<RunWorkspace<J>>();
  // Takes the leading six by six block out of the n by n input. For n = 9, entry (1, 2) is read at
  // 9 * 1 + 2 = 11 and stored at 6 * 1 + 2 = 8.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) w->p6[6 * i + j] = input.covariance[n * i + j];
  if constexpr (n == 9) std::copy(input.covariance.begin(), input.covariance.end(), w->p9.begin());
  w->keep_dense = input.dense && (config.cache_integrator_steps || config.events.dense_output);
  w->keep_jet2 = w->keep_dense && config.events.dense_output && std::is_same_v<J, math::Jet2<6>>;
  w->budget = DenseStepBudget(config.max_dense_steps);
  if (auto r = run_leg<J>(input, context, config, input.forward_epochs, true, *w, out); !r) return r;
  // Marks where the backward leg's records begin, and so has to be taken between the two legs.
  const std::size_t backward_from = out.records.size();
  // Without a stop condition, or with one that is not done after the forward leg, the backward leg
  // runs.
  const bool skip_backward = input.stop && input.stop->done && stop_reached_before_start(*input.stop);
  if (!skip_backward) {
    if (auto r = run_leg<J>(input, context, config, input.backward_epochs, false, *w, out); !r) return r;
  }
  // Only the backward tail is reversed, and the forward records keep their places. With 5 forward
  // and 3 backward records, indices 5 to 7 change order. A skipped backward leg leaves an empty
  // span.
  reverse_event_records(std::span(out.records).subspan(backward_from));
  // `kept` holds the steps of both legs, so the trajectory is built only now. With no kept step
  // `out.dense_cache` is not assigned.
  if (w->keep_dense && !w->kept.empty()) {
    // The first-order trajectory over the run's variables (A1..A3 solved
    // beside the state over nine).
    integrators::DenseSettings settings;
    if constexpr (n == 9) settings.marsden = {1, 1, 1};
    std::array<double, n * n> p{};
    std::copy(input.covariance.begin(), input.covariance.end(), p.begin());
    if constexpr (n == 9) {
      out.dense_cache = build_dense_trajectory_jet1_wide(std::move(w->kept), p, settings, context.system().gm_table);
    } else {
      out.dense_cache = build_dense_cache<n>(std::move(w->kept), p, settings, context.system().gm_table);
    }
    // `keep_jet2` implies `keep_dense`, so the cache dereferenced here was assigned just above.
    // The whole steps were gathered forward leg first, then backward, and are sorted before they
    // are stored.
    if (w->keep_jet2) out.dense_cache->jet2_steps = sort_dense_steps(std::move(w->kept_jet2)).steps;
  }
  return {};
}

// The template body lives in this source file, so callers can link only against the orders and
// widths instantiated here. The second-order six-variable one also serves the mixture components.
template std::expected<void, PropagationError> propagate_orbit_higher_order<math::Jet3<6>>(
    const HigherOrderRunInput&, forces::PropagationContext&, const PropagationConfig&, HigherOrderRunOutput&);
template std::expected<void, PropagationError> propagate_orbit_higher_order<math::Jet3<9>>(
    const HigherOrderRunInput&, forces::PropagationContext&, const PropagationConfig&, HigherOrderRunOutput&);
template std::expected<void, PropagationError> propagate_orbit_higher_order<math::Jet2<9>>(
    const HigherOrderRunInput&, forces::PropagationContext&, const PropagationConfig&, HigherOrderRunOutput&);
template std::expected<void, PropagationError> propagate_orbit_higher_order<math::Jet2<6>>(
    const HigherOrderRunInput&, forces::PropagationContext&, const PropagationConfig&, HigherOrderRunOutput&);
template std::expected<void, PropagationError> propagate_orbit_higher_order<math::Jet1<6>>(
    const HigherOrderRunInput&, forces::PropagationContext&, const PropagationConfig&, HigherOrderRunOutput&);
template std::expected<void, PropagationError> propagate_orbit_higher_order<math::Jet1<9>>(
    const HigherOrderRunInput&, forces::PropagationContext&, const PropagationConfig&, HigherOrderRunOutput&);

}  // namespace korvanis::propagation
