// The second- and third-order paths of the dispatcher: the per-orbit
// higher-order run over the state (six variables) or the state and A1..A3
// (nine, the Marsden columns of the wide layout), its rows, chain rows,
// records and possible impacts moved into the orbit's result. The second-order
// six-variable run of SecondOrder, GaussianMixture and Auto is carried by the
// same run on Jet2<6>; its variational diagnostics follow the run when asked.
#include "propagation/epoch_sensitivities.h"
#include "propagation/higher_order_run.h"
#include "propagation/uncertainty.h"

namespace korvanis::propagation {

namespace {

template <class J>
PathResult run_higher(OrbitRun& run, OrbitPropagationResult& out) {
  constexpr int n = J::width;
  HigherOrderRunInput in;
  in.orbit_id = run.orbit_id;
  in.object_id = run.object_id;
  in.initial = run.initial;
  in.forward_epochs = run.forward;
  in.backward_epochs = run.backward;
  in.stop = run.stop ? &*run.stop : nullptr;
  const DiagnosticsConfig& d = run.config.diagnostics;
  const bool diagnostics = d.sensitivity || d.nonlinearity || d.lyapunov;
  in.gather_epoch_states = std::is_same_v<J, math::Jet2<6>> && diagnostics;
  in.covariance.assign(n * n, 0.0);
  if constexpr (n == 9) {
    if (!run.joint || !run.layout.marsden_slot) fault("the nine-variable path implies the Marsden columns 6 to 8");
    for (int i = 0; i < 9; ++i)
      for (int j = 0; j < 9; ++j) in.covariance[9 * i + j] = (*run.joint)[i * kMaxWide + j];
    run.context.mutable_params().non_grav_param_indices = std::array<std::uint32_t, 3>{6, 7, 8};
  } else {
    for (int i = 0; i < 36; ++i) in.covariance[i] = (*run.p0)[i];
  }
  HigherOrderRunOutput result;
  result.chain.current_shape = out.chain.current_shape;  // the rows carry the orbit's solved shape
  const auto ran = propagate_orbit_higher_order<J>(in, run.context, run.config, result);
  if constexpr (n == 9) run.context.mutable_params().non_grav_param_indices.reset();
  if (!ran) return std::unexpected(ran.error());
  for (auto& row : result.rows) {
    out.rows.push_back(std::move(row));
    out.cross_carriers.push_back(std::nullopt);
  }
  out.chain.append(std::move(result.chain));
  for (auto& r : result.records) out.records.push_back(std::move(r));
  for (auto& r : result.periapses) out.periapses.push_back(std::move(r));
  for (auto& p : result.possible_impacts) out.possible_impacts.push_back(std::move(p));
  for (auto& m : result.mixtures) out.mixtures.push_back(std::move(m));
  if (result.dense_cache) out.dense_cache = std::move(result.dense_cache);
  if (result.steps_above_tolerance != 0) {
    out.warnings.push_back(PropagationWarning::StepsAboveTolerance{run.orbit_id, result.steps_above_tolerance,
                                                                   result.dt_min, run.config.epsilon});
  }
  for (auto& b : result.bifurcations) out.bifurcation_indicators.push_back(std::move(b));
  for (auto& w : result.warnings) out.warnings.push_back(std::move(w));
  if (in.gather_epoch_states) {
    auto found = diagnostics_for_variant(result.epoch_states, *run.p0, run.orbit_id, run.t0, run.object_id, d);
    for (auto& r : found.records) out.records.push_back(std::move(r));
    std::vector<DiagnosticSample> samples;
    for (const auto& e : found.entries) samples.push_back({e.sensitivity, e.nonlinearity, e.lyapunov, e.epoch});
    out.diagnostic_samples = std::move(samples);
  }
  return {};
}

}  // namespace

PathResult run_second_order_wide(OrbitRun& run, OrbitPropagationResult& out) {
  return run_higher<math::Jet2<9>>(run, out);
}
PathResult run_third_order_wide(OrbitRun& run, OrbitPropagationResult& out) {
  return run_higher<math::Jet3<9>>(run, out);
}
PathResult run_third_order(OrbitRun& run, OrbitPropagationResult& out) { return run_higher<math::Jet3<6>>(run, out); }
PathResult run_second_order(OrbitRun& run, const UncertaintyMethod&, OrbitPropagationResult& out) {
  return run_higher<math::Jet2<6>>(run, out);
}

}  // namespace korvanis::propagation
