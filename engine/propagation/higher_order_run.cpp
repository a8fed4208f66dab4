#include "propagation/higher_order_run.h"

#include <cmath>
#include <memory>

#include "events/higher_order.h"
#include "events/impact_probability.h"
#include "integrators/driver.h"
#include "propagation/epoch_sensitivities.h"
#include "propagation/integration_failure.h"
#include "propagation/outputs.h"

namespace korvanis::propagation {

namespace {

using integrators::TrajectoryPoint;

template <class J>
struct RunWorkspace {
  TrajectoryPoint<J> current;
  std::array<J, 6> jets;
  ThirdOrderEpochWide epoch;
  std::array<double, 81> p9{};
  Stm p6{};
};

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
  push_epoch_output(out.rows, std::move(row));
}

template <class J>
void process_step(const HigherOrderRunInput& input, const PropagationConfig& config, const RunWorkspace<J>& w,
                  integrators::StepRun<J>& run, HigherOrderRunOutput& out) {
  events_to_output_records<J>(run.events, out.records);
  const auto& filter = config.events.body_filter;
  for (const auto& e : run.events) {
    const auto* ca = events::detection_of<events::DetectedCloseApproach<J>>(e);
    if (!ca || !events::body_filter_admits(filter, ca->body)) continue;
    if constexpr (J::order == 1) {
      continue;  // first-order runs report their approaches elsewhere
    } else if (auto ip = events::higher_order_possible_impact(*ca, std::span<const double>(input.covariance), w.p6,
                                                       input.orbit_id, input.object_id)) {
      out.possible_impacts.push_back(std::move(*ip));
    }
  }
  events_to_output_records<J>(run.periapses, out.records);
}

template <class J>
std::expected<void, PropagationError> run_leg(const HigherOrderRunInput& input, forces::PropagationContext& context,
                                              const PropagationConfig& config, const std::vector<double>& epochs,
                                              bool forward, RunWorkspace<J>& w, HigherOrderRunOutput& out) {
  if (epochs.empty()) return {};
  const auto& e = input.initial.elements;
  integrators::Vec3<J> x, v;
  for (int i = 0; i < 3; ++i) {
    x[i] = J::constant(e[i]);
    x[i].grad(i) = 1.0;
    v[i] = J::constant(e[3 + i]);
    v[i].grad(3 + i) = 1.0;
  }
  auto state = integrators::integrator_state_new<J>(integrator_config(config), context, input.orbit_id,
                                                    input.object_id, {e[0], e[1], e[2]}, {e[3], e[4], e[5]});
  if (!state) {
    return std::unexpected(propagation_error_from_integration(
        input.orbit_id, integrators::DriverError(integrators::ForceModelError{state.error().text})));
  }
  auto start = integrators::evaluate_force_model<J>(input.initial.epoch.mjd, x, v, context);
  if (!start) return std::unexpected(propagation_error_from_integration(input.orbit_id, std::move(start.error())));
  w.current = std::move(*start);
  integrators::StepOptions options;
  for (const double t : epochs) {
    if (forward && std::fabs(t - w.current.t) < 1e-15) {
      record_epoch(input, context, w, out);
      continue;
    }
    auto run = integrators::step_adaptive(*state, w.current, context, options, t);
    if (!run) return std::unexpected(propagation_error_from_integration(input.orbit_id, std::move(run.error())));
    out.steps += run->steps;
    process_step(input, config, w, *run, out);
    w.current = std::move(run->point);
    record_epoch(input, context, w, out);
  }
  return {};
}

}  // namespace

template <class J>
std::expected<void, PropagationError> propagate_orbit_higher_order(const HigherOrderRunInput& input,
                                                                   forces::PropagationContext& context,
                                                                   const PropagationConfig& config,
                                                                   HigherOrderRunOutput& out) {
  constexpr int n = J::width;
  if (input.covariance.size() != static_cast<std::size_t>(n * n)) {
    fault(text::fill("a run over {} variables given a covariance of {} entries", text::integer(n),
                     text::integer(input.covariance.size())));
  }
  const auto w = std::make_unique<RunWorkspace<J>>();
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) w->p6[6 * i + j] = input.covariance[n * i + j];
  if constexpr (n == 9) std::copy(input.covariance.begin(), input.covariance.end(), w->p9.begin());
  if (auto r = run_leg<J>(input, context, config, input.forward_epochs, true, *w, out); !r) return r;
  const std::size_t backward_from = out.records.size();
  if (auto r = run_leg<J>(input, context, config, input.backward_epochs, false, *w, out); !r) return r;
  reverse_event_records(std::span(out.records).subspan(backward_from));
  return {};
}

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
