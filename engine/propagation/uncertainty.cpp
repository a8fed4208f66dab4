/*
 * Propagates one orbit with its uncertainty: the inputs are checked and converted, one path is
 * picked and run, and its output is trimmed and tagged. The covariance blocks an orbit carries fix
 * the layout, whose width decides between the state-only and the wide paths. Input the code cannot
 * handle comes back as an error, while a broken internal agreement calls fault. Result rows, cross
 * carriers and chain rows match by index, so a stop has to cut them together.
 */
#include "propagation/uncertainty.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "coords/transform.h"
#include "propagation/auto_method.h"
#include "propagation/outputs.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::propagation {

namespace {

bool any_cross_term(const coords::ExtendedCovariance& ext) {
  for (double v : ext.cross)
    if (v != 0.0) return true;  // a NaN counts as non-zero
  return false;
}

// Follows the requested method, not the path that ran. FirstOrder, Auto and MonteCarlo share the
// last return: a Monte Carlo run leaves before tagging, and Auto's tags are replaced later when a
// second-order path ran.
std::uint8_t method_tag(const UncertaintyMethod& method) {
  if (std::holds_alternative<SecondOrder>(method)) return kTagSecondOrder;
  if (std::holds_alternative<ThirdOrder>(method)) return kTagThirdOrder;
  if (std::holds_alternative<GaussianMixture>(method)) return kTagGaussianMixture;
  return kTagFirstOrder;
}

}  // namespace

PropagationError method_unavailable(std::string_view method, const std::string& orbit_id) {
  return PropagationError::NotImplemented{
      text::fill("UncertaintyMethod::{} is not available in this build (orbit_id = {})", method, orbit_id)};
}

// The first match wins, so the order of the tests is part of the decision. run.wide() implies
// run.has_cov(): a has_cov test placed above its wide counterpart would send a wide orbit to a
// state-only path. Example: an orbit with state, Marsden and one thrust covariance is wide but not
// ng_only, so SecondOrder and ThirdOrder are refused, while Auto warns and takes FirstOrderWide.
std::expected<UncertaintyPath, PropagationError> choose_uncertainty_path(const OrbitRun& run,
                                                                         const UncertaintyMethod& method,
                                                                         std::vector<PropagationWarning>& warnings) {
  const bool has_cov = run.has_cov();
  const bool wide = run.wide();
  const bool has_ng = run.layout.marsden_slot.has_value();
  const bool has_dt = run.layout.dt_slot.has_value();
  const bool has_amrat = run.layout.amrat_slot.has_value();
  const std::size_t n_thrust = run.layout.thrust_slots.size();
  // The wide second- and third-order paths carry the state and A1..A3 alone; a single DT, AMRAT or
  // thrust column rules them out.
  const bool ng_only = wide && has_ng && !has_dt && !has_amrat && n_thrust == 0;
  const bool mc = std::holds_alternative<MonteCarlo>(method);
  const bool so = std::holds_alternative<SecondOrder>(method);
  const bool gm = std::holds_alternative<GaussianMixture>(method);
  const bool to = std::holds_alternative<ThirdOrder>(method);
  const bool au = std::holds_alternative<Auto>(method);

  // Without a state covariance there is nothing to sample: the request falls through to FirstOrder
  // if compute_stm is set, else to Plain.
  if (mc && has_cov) return UncertaintyPath::MonteCarlo;
  if ((so || gm || au) && ng_only) return UncertaintyPath::SecondOrderWide;
  if (to && ng_only) return UncertaintyPath::ThirdOrderWide;
  if (to && wide) {
    return std::unexpected(PropagationError::NotImplemented{text::fill(
        "UncertaintyMethod::ThirdOrder with thrust-correction, SRP-AMRAT, or non-grav-DT covariance is not "
        "implemented (orbit_id = {}, ng_cov = {}, srp_amrat_var = {}, n_thrust_corr = {}). Use FirstOrder or Auto "
        "(both deliver the complete first-order wide covariance) or drop the extra covariance.",
        run.orbit_id, text::debug(has_ng), text::debug(has_amrat), text::integer(n_thrust))});
  }
  if (to && has_cov) return UncertaintyPath::ThirdOrder;
  if ((so || gm) && wide) {
    return std::unexpected(PropagationError::NotImplemented{text::fill(
        "UncertaintyMethod::{} with SRP-AMRAT, non-grav-DT, or thrust-correction covariance is not implemented "
        "(orbit_id = {}, ng_cov = {}, srp_amrat_var = {}, dt_var = {}, n_thrust_corr = {}). Use FirstOrder or Auto "
        "(both deliver the complete first-order wide covariance) or drop the extra covariance.",
        so ? "SecondOrder" : "GaussianMixture", run.orbit_id, text::debug(has_ng), text::debug(has_amrat),
        text::debug(has_dt), text::integer(n_thrust))});
  }
  if (au && wide) {
    warnings.push_back(PropagationWarning::AutoSecondOrderUnavailableForSolvedShape{run.orbit_id, has_amrat, has_dt,
                                                                                   n_thrust});
    return UncertaintyPath::FirstOrderWide;
  }
  // Wide orbits with these three methods have returned by now, so only the 6x6 is left to carry.
  if ((so || gm || au) && has_cov) return UncertaintyPath::SecondOrder;
  if (wide) return UncertaintyPath::FirstOrderWide;
  if (has_cov || run.config.compute_stm) return UncertaintyPath::FirstOrder;
  return UncertaintyPath::Plain;
}

// Step 10a may change the context itself, so a caller cannot take it as unaltered after the call.
std::expected<OrbitPropagationResult, PropagationError> propagate_orbit_with_uncertainty(
    const std::string& orbit_id, const std::optional<std::string>& object_id, const coords::Coordinate& input,
    std::span<const double> epochs, forces::PropagationContext& context, const kernels::GmTable& gm,
    const PropagationConfig& config) {
  const forces::OrbitParams& params = context.params();

  // 1-2. Cartesian in the configured frame, epoch unchanged, about the
  // barycentre: every run starts barycentric, so a state given about a body
  // is moved there first (a translation: covariances are unchanged).
  coords::TransformCache cache(gm, context.system().spk.get());
  auto transformed =
      coords::transform_coordinates_inner(input, config.frame, coords::Origin::SolarSystemBarycenter, cache);
  if (!transformed) return std::unexpected(PropagationError::Transform{orbit_id, transformed.error()});
  const coords::Coordinate& cart = transformed->coordinate;
  // Step 8 tests only cart.covariance and then dereferences input.covariance; this check is what
  // allows it.
  if (cart.covariance && !input.covariance) fault("a transformed 6×6 implies an input one");

  // 3. Cross terms of the input.
  std::optional<coords::ExtendedCovariance> kept_ext;
  const auto& ng = params.non_grav;
  const bool has_ng_cov = ng && ng->covariance;
  // An extended covariance whose cross terms are all zero is passed over, even if its parameter
  // block differs from the non-grav one.
  if (input.extended_covariance && any_cross_term(*input.extended_covariance)) {
    if (!input.covariance) return std::unexpected(PropagationError::ExtendedCovarianceWithoutStateCovariance{orbit_id});
    if (!has_ng_cov) return std::unexpected(PropagationError::CrossCovarianceWithoutNonGravCovariance{orbit_id});
    const auto& a = input.extended_covariance->params;
    const auto& b = *ng->covariance;
    bool equal = true;
    // The comparison is exact, and a NaN on either side fails it. The joint takes its Marsden
    // block from ng->covariance, so cross terms that came with a different 3x3 block would be
    // paired with the wrong one.
    for (std::size_t i = 0; i < 9; ++i) equal = equal && a[i] == b[i];
    if (!equal) {
      return std::unexpected(
          PropagationError::ExtendedCovarianceDisagrees{orbit_id, matrix3_text(a) + " vs " + matrix3_text(b)});
    }
    kept_ext = input.extended_covariance;
  } else if (params.wide_cross_covariance && !input.covariance) {
    return std::unexpected(PropagationError::ExtendedCovarianceWithoutStateCovariance{orbit_id});
  }

  // 4. DT prior.
  bool has_dt = false;
  // Presence counts here, not value: a dt of 0.0 is a valid prior, a missing one is an error.
  if (ng && ng->non_grav_dt_variance) {
    if (!ng->non_grav_dt) {
      return std::unexpected(PropagationError::NonGravDtConfig{
          orbit_id, "dt_variance is Some but dt is None — set dt = Some(0.0) for a zero-prior fit"});
    }
    if (auto ok = dt_variance_without_marsden_error(orbit_id, has_ng_cov); !ok) return std::unexpected(ok.error());
    has_dt = true;
  }

  // 5. Thrust.
  std::size_t n_thrust = 0;
  if (params.thrust) {
    if (auto ok = params.thrust->validate(); !ok) {
      return std::unexpected(
          PropagationError::NotImplemented{text::fill("orbit {}: invalid ThrustParams: {}", orbit_id, ok.error())});
    }
    n_thrust = params.thrust->correction_covariances.size();
  }
  const bool has_amrat = params.srp && params.srp->srp_amrat_variance;

  // 6. Layout.
  ParamLayout layout = ParamLayout::make(has_ng_cov, has_dt, has_amrat, n_thrust);
  // Tested before the joint is built, because that matrix has a fixed size. Each thrust correction
  // adds three columns: a state with two of them and nothing else is 6 + 2 x 3 = 12 wide.
  if (layout.width > kMaxWide) {
    return std::unexpected(PropagationError::NotImplemented{text::fill(
        "orbit {}: solved-parameter width {} exceeds the maximum supported width {} (6 state + {} thrust segments "
        "x 3 + non-grav/DT/AMRAT columns). Reduce the number of solved thrust-correction covariances.",
        orbit_id, text::integer(layout.width), text::integer(kMaxWide), text::integer(n_thrust))});
  }

  // 7. Parameter blocks, in layout order.
  std::vector<ParameterBlock> blocks;
  // Each block names its first column; the flag is true for the one-value blocks (DT, AMRAT) and
  // false for the three-column ones.
  if (has_ng_cov) {
    if (!layout.marsden_slot) fault("wide_layout emits Marsden slots when ng covariance is present");
    blocks.push_back({(*layout.marsden_slot)[0], false, *ng->covariance});
  }
  if (has_dt) {
    if (!layout.dt_slot) fault("wide_layout emits the DT slot when dt_variance is present with ng cov");
    blocks.push_back({*layout.dt_slot, true, {*ng->non_grav_dt_variance}});
  }
  if (has_amrat) {
    if (!layout.amrat_slot) fault("wide_layout emits the AMRAT slot when SRP variance is present");
    blocks.push_back({*layout.amrat_slot, true, {*params.srp->srp_amrat_variance}});
  }
  for (std::size_t k = 0; k < n_thrust; ++k)
    blocks.push_back({layout.thrust_slots[k][0], false, params.thrust->correction_covariances[k]});

  // 8. Joint.
  const std::size_t extra = layout.width - 6;
  std::optional<JointMatrix> joint;
  const auto& carrier = params.wide_cross_covariance;
  const bool carrier_terms = carrier && (!carrier->state_param_cross.empty() || !carrier->param_pair_cross.empty());
  // Without a state covariance no joint is made even if parameter blocks exist; run.wide() is then
  // false as well, so no wide path can be chosen.
  if (cart.covariance && (extra > 0 || kept_ext || carrier_terms)) {
    std::optional<CrossBlock> cross;
    if (kept_ext) cross = kept_ext->cross;
    // The cross terms come straight from the input and are not transformed yet, so the builder
    // gets the input 6x6 and the Jacobian along with the transformed 6x6.
    auto built = assemble_orbit_joint_covariance(orbit_id, *input.covariance, layout, blocks, cross, carrier,
                                                 StateTransform{transformed->jacobian, *cart.covariance});
    if (!built) return std::unexpected(built.error());
    joint = *built;
  }

  // 10. Epoch lists; stable, so repeated epochs keep request order.
  const double t0 = cart.t.mjd_tdb();
  std::vector<double> forward, backward;
  for (double e : epochs) {
    // An epoch equal to t0 belongs to the forward leg. NaN fails both tests and is dropped, which
    // also keeps it out of the sorts, whose ordering it would break. With t0 = 60000, the epochs
    // 60010, 59990, NaN, 60000 give forward {60000, 60010} and backward {59990}.
    if (e >= t0) forward.push_back(e);
    else if (e < t0) backward.push_back(e);
  }
  std::stable_sort(forward.begin(), forward.end());
  std::stable_sort(backward.begin(), backward.end(), [](double a, double b) { return a > b; });

  // 10a. An initial state on top of a perturber is that perturber: answered
  // from the kernels, or integrated without the body.
  std::optional<EphemerisOverlap> overlap;
  // Declared at function scope because OrbitRun holds its config by reference: the copy has to
  // outlive the run.
  std::optional<PropagationConfig> excluding;
  if (config.check_ephemeris_overlap && config.excluded_perturbers.empty()) {
    overlap = find_ephemeris_overlap(context.system(), cart.elements, t0);
    // This return comes before the method and the stop condition are looked at, so neither affects
    // rows answered from the kernels.
    if (overlap && config.ephemeris_overlap_policy == EphemerisOverlapPolicy::SubstituteSpk) {
      std::vector<double> requested;
      for (double e : epochs)
        if (!std::isnan(e)) requested.push_back(e);
      auto answer = answer_from_kernels(context.system(), *overlap, requested, orbit_id, cart.frame);
      if (!answer) return std::unexpected(PropagationError::OutputAssembly{orbit_id, std::move(answer.error())});
      OrbitPropagationResult out;
      out.object_id = object_id;
      out.initial_covariance = cart.covariance;
      out.rows = std::move(answer->rows);
      out.chain = std::move(answer->chain);
      out.records.push_back(ephemeris_overlap_record(*overlap, orbit_id, object_id, t0));
      return out;
    }
    if (overlap) {
      auto& excluded = context.mutable_params().excluded_perturbers;
      // The body has to leave two lists: the context's, followed by a replan, and that of the
      // config copy, which step 10b and the run read. The search avoids a duplicate entry and a
      // needless replan.
      if (std::find(excluded.begin(), excluded.end(), overlap->body) == excluded.end()) {
        excluded.push_back(overlap->body);
        if (auto planned = context.replan(); !planned) {
          return std::unexpected(PropagationError::NotImplemented{
              text::fill("orbit {}: {}", orbit_id, planned.error().to_string())});
        }
      }
      excluding = config;
      excluding->excluded_perturbers.push_back(overlap->body);
    }
  }

  // 10b. Any other start below a body's surface is no trajectory: without
  // this the first step meets a near-singular force and flings the orbit off.
  if (config.check_ephemeris_overlap) {
    // Takes the list as extended in step 10a, so that the body just excluded is not held against
    // the same start.
    const auto& excluded = excluding ? excluding->excluded_perturbers : config.excluded_perturbers;
    const std::vector<forces::EncounterBody> bodies = context.encounter_bodies();
    if (auto inside = find_enclosing_body(context.system(), bodies, excluded, cart.elements, t0)) {
      return std::unexpected(PropagationError::StartsInsideBody{orbit_id, inside->name, t0,
                                                                inside->distance_au * kKmPerAu,
                                                                inside->radius_au * kKmPerAu});
    }
  }

  // The layout, the blocks and both epoch lists are moved from here, so later steps must read them
  // through run. The joint is copied because the result needs it too.
  OrbitRun run{orbit_id,
               object_id,
               EpochState{cart.t, cart.origin, cart.elements, cart.frame},
               t0,
               cart.covariance,
               std::move(layout),
               std::move(blocks),
               joint,
               std::move(forward),
               std::move(backward),
               std::nullopt,
               excluding ? *excluding : config,
               context,
               gm};
  if (config.stop_condition) run.stop = StopState::start(*config.stop_condition, t0, cart.covariance.has_value());

  // 11. Outputs.
  OrbitPropagationResult out;
  out.object_id = object_id;
  out.initial_covariance = cart.covariance;
  out.initial_joint = joint;
  out.rows.reserve(epochs.size());
  if (overlap) out.records.push_back(ephemeris_overlap_record(*overlap, orbit_id, object_id, t0));
  out.chain = SensitivityChain::with_capacity(epochs.size());
  {
    // Marsden columns are solved as a triple, so one slot decides A1, A2 and A3 alike.
    SolvedShape shape;
    shape.has_a1 = shape.has_a2 = shape.has_a3 = run.layout.marsden_slot.has_value();
    shape.has_dt = run.layout.dt_slot.has_value();
    shape.has_amrat = run.layout.amrat_slot.has_value();
    shape.n_thrust_corr = run.layout.thrust_slots.size();
    out.chain.current_shape = shape;
  }

  const UncertaintyMethod& method = config.uncertainty_method;
  auto path = choose_uncertainty_path(run, method, out.warnings);
  if (!path) return std::unexpected(path.error());
  PathResult ran;
  switch (*path) {
    // std::get cannot throw here: this path is chosen only when the method holds MonteCarlo.
    case UncertaintyPath::MonteCarlo: ran = run_monte_carlo(run, std::get<MonteCarlo>(method), out); break;
    case UncertaintyPath::SecondOrderWide: ran = run_second_order_wide(run, out); break;
    case UncertaintyPath::ThirdOrderWide: ran = run_third_order_wide(run, out); break;
    case UncertaintyPath::ThirdOrder: ran = run_third_order(run, out); break;
    case UncertaintyPath::SecondOrder: ran = run_second_order(run, method, out); break;
    case UncertaintyPath::FirstOrderWide: ran = run_first_order_wide(run, out); break;
    case UncertaintyPath::FirstOrder: ran = run_first_order(run, out); break;
    case UncertaintyPath::Plain: ran = run_plain(run, out); break;
  }
  if (!ran) return std::unexpected(ran.error());
  // The Monte Carlo path hands back its result as it is.
  if (*path == UncertaintyPath::MonteCarlo) return out;

  // Stop condition: rows, carriers and chain rows beyond the stop go together.
  if (run.stop && run.stop->stop_record) {
    const double t_stop = record_epoch_tdb(*run.stop->stop_record);
    // The mask has one entry per untrimmed row, so it is computed before anything shrinks and
    // carriers must match the rows in number before it is used on them. Empty carriers mean there
    // are none to cut. The chain is cut by the same two epochs instead, and its row count is
    // compared afterwards.
    const auto mask = row_keep_mask(out.rows, t_stop, t0);
    if (!out.cross_carriers.empty() && out.cross_carriers.size() != out.rows.size())
      fault("stop-condition truncation found results/wide_borders out of lockstep");
    retain_rows_by_mask(out.rows, mask);
    if (!out.cross_carriers.empty()) retain_cross_carriers_by_mask(out.cross_carriers, mask);
    mask_sensitivity_vector(out.chain, t_stop, t0);
    if (out.chain.rows() != out.rows.size()) fault("stop-condition truncation broke results/sensitivity lockstep");
    if (!out.cross_carriers.empty() && out.cross_carriers.size() != out.rows.size())
      fault("stop-condition truncation broke results/wide_borders lockstep");
    out.stop_record = run.stop->stop_record;
  }
  // Events of the backward leg that met the condition after a forward stop.
  if (run.stop) {
    // The block above leaves out.records uncut, so events beyond the stop can still be found here.
    for (auto& w : collect_backward_trigger_warnings(out.records, orbit_id, *run.stop))
      out.warnings.push_back(std::move(w));
  }
  // Filled after the truncation, so that there is one tag per surviving row.
  out.method_tags.assign(out.rows.size(), method_tag(method));
  // Auto's second pass: each close-approach window takes the regime its
  // nonlinearity calls for.
  const bool second_order = *path == UncertaintyPath::SecondOrder || *path == UncertaintyPath::SecondOrderWide;
  // An Auto run without covariance, or one that fell back to first order, keeps the tags set
  // above.
  if (const auto* a = std::get_if<Auto>(&method); a && second_order) {
    out.method_tags = auto_regime_analysis(out.records, out.possible_impacts, out.rows, *a, orbit_id, object_id);
  }
  return out;
}

}  // namespace korvanis::propagation
