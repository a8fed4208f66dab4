/*
 * Refines one Cartesian orbit against optical and radar observations, with the orbit's own
 * covariance as the prior. The solve layout is fixed first, then the prior precision is built from
 * the declared covariances, and the least-squares solve runs on both. Its solution becomes a new
 * orbit that carries the delivered covariance; residual rows, influence, statistics and
 * acceptability are all derived from that orbit or from the solve. Conversion to the configured
 * representation comes last, since the earlier steps work on Cartesian values. The matrix code is
 * templated on the solved width N, which must equal the layout's width.
 */
#include "od/refine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "ephemerides/request.h"
#include "fit/fitted_orbit.h"
#include "fit/influence.h"
#include "fit/nuisance.h"
#include "math/linalg.h"
#include "observations/weighting.h"
#include "od/acceptability.h"
#include "od/fit_covariance.h"
#include "od/fit_driver.h"
#include "od/fit_solve.h"
#include "od/helpers.h"
#include "od/maneuver_bracketing.h"
#include "od/radar_rows.h"
#include "od/reconstruction.h"
#include "od/solver_outcome.h"
#include "od/summary.h"
#include "od/refine_inputs.h"
#include "od/residual_evaluation.h"
#include "propagation/joint.h"
#include "propagation/layout.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

using RefineError = fit::DetermineError;
using orbits::ParameterIdentity;
using orbits::ParameterKind;

// Row stride of the joint covariance matrix, whatever number of columns its layout uses.
constexpr std::size_t kJointStride = propagation::kMaxWide;  // 17

RefineError refine_prior_error(std::string detail) { return RefineError::PriorConstruction{std::move(detail)}; }

// The identity of solved parameter column c (6 and up), none when no solved
// parameter sits there.
std::optional<ParameterIdentity> solved_column_identity(const fit::ParamLayout& layout, std::uint64_t c) {
  // The Marsden block takes three adjacent columns: with the slot at 6, column 7 gives axis 1.
  if (layout.marsden_slot && c >= *layout.marsden_slot && c < *layout.marsden_slot + 3) {
    return ParameterIdentity::marsden(static_cast<std::uint32_t>(c - *layout.marsden_slot));
  }
  // An empty optional never equals a column number, so an unsolved DT or AMRAT falls through
  // without a separate check.
  if (layout.dt_slot == c) return ParameterIdentity::dt();
  if (layout.amrat_slot == c) return ParameterIdentity::amrat();
  for (std::size_t k = 0; k < layout.n_thrust_slots; ++k) {
    const fit::ThrustSlot& slot = layout.thrust_slots[k];
    for (std::uint32_t axis = 0; axis < 3; ++axis) {
      if (slot.columns[axis] == c) return ParameterIdentity::thrust(slot.segment, axis);
    }
  }
  return std::nullopt;
}

// The column of a parameter in the orbit's wide layout.
std::expected<std::size_t, RefineError> parameter_identity_text(const propagation::ParamLayout& wide,
                                                      const std::optional<ParameterIdentity>& identity) {
  // A failed lookup is reported as a broken solver contract, not as bad user data, and keeps the
  // lookup's own message.
  auto column = propagation::param_layout_column(wide, identity);
  if (!column) return std::unexpected(RefineError::SolverContractViolation{std::move(column.error().text)});
  return *column;
}

// The wide column of every solved column: the state maps to itself.
template <std::size_t N>
std::expected<std::array<std::size_t, N>, RefineError> solved_wide_columns(const fit::ParamLayout& layout,
                                                                 const propagation::ParamLayout& wide) {
  // The solved order need not match the wide order, so later copies go through this map instead of
  // assuming equal positions.
  std::array<std::size_t, N> out{};
  for (std::size_t a = 0; a < N; ++a) {
    if (a < 6) {
      out[a] = a;
      continue;
    }
    auto column = parameter_identity_text(wide, solved_column_identity(layout, a));
    if (!column) return std::unexpected(std::move(column.error()));
    out[a] = *column;
  }
  return out;
}

// Cross terms count as declared when the extended covariance holds a non-zero
// (or NaN) state × Marsden entry, or the carrier holds any term.
bool declares_cross_terms(const coords::Coordinate& row, const orbits::WideCrossCovariance* carrier) {
  if (row.extended_covariance &&
      std::any_of(row.extended_covariance->cross.begin(), row.extended_covariance->cross.end(),
                  [](double v) { return v != 0.0; })) {
    return true;
  }
  // Only emptiness is tested here, so a carrier whose terms are all zero still counts as declaring
  // cross terms.
  return carrier && (!carrier->state_param_cross.empty() || !carrier->param_pair_cross.empty());
}

// Rejects NaN, both infinities, zero and negatives; used for prior variances and for the fitted
// area-to-mass ratio.
bool is_positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// 1 / variance of a scalar parameter's prior; `missing` when none is declared.
std::expected<double, RefineError> scalar_prior_precision(std::optional<double> variance, RefineError missing,
                                                          std::string_view field, std::string_view parameter) {
  // An absent variance and an unusable one give different errors: the caller's `missing` for the
  // first, a prior construction error for the second.
  if (!variance) return std::unexpected(std::move(missing));
  if (!is_positive_finite(*variance)) {
    return std::unexpected(refine_prior_error(
        text::fill("{} = {} is not a positive finite variance — cannot form the {} prior precision", field,
                   text::plain(*variance), parameter)));
  }
  // A variance of 0.04 gives a precision of 25.
  return 1.0 / *variance;
}

// Places a k×k block (row-major) on the diagonal of an N×N matrix at `at`.
template <std::size_t N, std::size_t K>
void place_diagonal_block(fit::NormalMatrix<N>& m, std::size_t at, const std::array<double, K * K>& block) {
  // Entries are assigned, not added, and the rest of the matrix is left alone. With N = 9, K = 3
  // and at = 6, block entry (1, 2) lands at 7 * 9 + 8 = 71.
  for (std::size_t i = 0; i < K; ++i) {
    for (std::size_t j = 0; j < K; ++j) m[(at + i) * N + at + j] = block[i * K + j];
  }
}

}  // namespace

// Turns the orbit's declared covariances into the prior precision the solve adds to its
// information. The blocks are screened one by one, so a singular or missing block is reported by
// name. Then either the block inverses are placed directly, or a joint covariance is assembled and
// its solved part inverted. The order of the checks decides which error is reported when several
// blocks are bad: state, Marsden, DT, thrust, AMRAT.
template <std::size_t N>
std::expected<RefinePrior<N>, RefineError> build_refine_prior(const orbits::Orbits& orbit,
                                                               const fit::ParamLayout& layout) {
  if (orbit.empty()) return std::unexpected(RefineError::NotSingleOrbit{});
  // A width mismatch means the caller picked the wrong template instance, so it is a fault and not
  // an error in the data.
  if (layout.width != N) fault(text::fill("refine prior of width {} for a layout of width {}", text::integer(N),
                                          text::integer(layout.width)));
  const coords::Coordinate& row = orbit.coordinates()[0];
  if (!row.covariance) return std::unexpected(RefineError::NoCovarianceOnOrbit{});
  const std::optional<orbits::NonGravParams>& ng = orbit.non_grav()[0];
  const std::optional<orbits::SRPForceParams>& srp = orbit.srp()[0];
  const std::optional<orbits::ThrustParams>& thrust = orbit.thrust()[0];
  const orbits::WideCrossCovariance* carrier = orbit.wide_cross_covariance(0);

  // The state block first: a singular one fails whatever else is solved.
  const auto state_precision = math::invert_6x6(*row.covariance);
  if (!state_precision) {
    return std::unexpected(
        refine_prior_error("orbit state covariance is singular — cannot form the prior precision matrix"));
  }

  // A considered parameter needs a usable prior just as a solved one does, so the loop below can
  // only switch these flags on.
  bool marsden_needed = layout.marsden_slot.has_value();
  bool dt_needed = layout.dt_slot.has_value();
  bool amrat_needed = layout.amrat_slot.has_value();
  for (std::size_t i = 0; i < layout.n_considered; ++i) {
    const ParameterKind kind = layout.considered[i].identity.kind();
    marsden_needed |= kind == ParameterKind::Marsden;
    dt_needed |= kind == ParameterKind::DT;
    amrat_needed |= kind == ParameterKind::AMRAT;
  }

  std::optional<math::Matrix<3>> marsden_precision;
  if (marsden_needed && ng && ng->covariance) {
    // An absent covariance is not refused at this point; marsden_precision then stays empty, and
    // the block path below faults if the Marsden columns are solved.
    marsden_precision = math::invert_3x3(*ng->covariance);
    if (!marsden_precision) {
      return std::unexpected(
          refine_prior_error("non-grav covariance is singular — cannot form the prior precision matrix"));
    }
  }
  double dt_precision = 0.0;
  if (dt_needed) {
    // A missing non-grav record and a record without a DT variance both end in the same
    // DTPriorMissing error.
    auto precision = scalar_prior_precision(ng ? ng->non_grav_dt_variance : std::nullopt,
                                            RefineError::DTPriorMissing{}, "NonGravParams.dt_variance", "DT");
    if (!precision) return std::unexpected(std::move(precision.error()));
    dt_precision = *precision;
  }
  // One inverse per solved triple, in triple order; considered segments are
  // screened for singularity too.
  std::array<math::Matrix<3>, fit::kMaxThrustSegments> thrust_precision{};
  if (thrust) {
    // Checked ahead of the inversions, so that thrust without any declared covariance is a
    // returned error, while a bad segment index below is a fault.
    if (layout.n_thrust_slots > 0 && thrust->correction_covariances.empty()) {
      return std::unexpected(RefineError::ThrustParamsMissing{});
    }
    const auto invert_segment = [&](std::uint64_t segment) -> std::expected<math::Matrix<3>, RefineError> {
      if (segment >= thrust->correction_covariances.size()) {
        fault("refine prior: a thrust slot names a segment without a correction covariance");
      }
      const auto inverse = math::invert_3x3(thrust->correction_covariances[segment]);
      if (!inverse) {
        return std::unexpected(refine_prior_error(text::fill(
            "thrust segment {} correction covariance is singular — cannot form the Δv prior precision",
            text::integer(segment))));
      }
      return *inverse;
    };
    for (std::size_t k = 0; k < layout.n_thrust_slots; ++k) {
      auto inverse = invert_segment(layout.thrust_slots[k].segment);
      if (!inverse) return std::unexpected(std::move(inverse.error()));
      // Stored by position among the solved triples, not by segment number: if segment 2 is the
      // only one solved, its inverse sits at index 0.
      thrust_precision[k] = *inverse;
    }
    for (std::size_t i = 0; i < layout.n_considered; ++i) {
      const ParameterIdentity& id = layout.considered[i].identity;
      if (id.kind() != ParameterKind::Thrust) continue;
      // The inverse itself is thrown away; only whether the block can be inverted matters for a
      // considered segment.
      auto inverse = invert_segment(id.segment());
      if (!inverse) return std::unexpected(std::move(inverse.error()));
    }
  }
  double amrat_precision = 0.0;
  if (amrat_needed) {
    auto precision = scalar_prior_precision(srp ? srp->srp_amrat_variance : std::nullopt,
                                            RefineError::AMRATPriorMissing{}, "SRP amrat_variance", "AMRAT");
    if (!precision) return std::unexpected(std::move(precision.error()));
    amrat_precision = *precision;
  }

  RefinePrior<N> out;
  // Inverting block by block equals inverting the whole only when nothing couples the blocks.
  // Cross terms therefore need the joint path, and so do considered parameters, whose covariances
  // are read from the joint matrix.
  out.joint_path = layout.n_considered > 0 || declares_cross_terms(row, carrier);
  if (!out.joint_path) {
    fit::NormalMatrix<N>& p = out.prior.precision;
    place_diagonal_block<N, 6>(p, 0, *state_precision);
    if (layout.marsden_slot) {
      if (!marsden_precision) fault("refine prior: a solved Marsden block without its covariance");
      place_diagonal_block<N, 3>(p, *layout.marsden_slot, *marsden_precision);
    }
    // A scalar parameter touches one diagonal entry: slot 9 at width 11 is index 9 * 11 + 9 = 108.
    if (layout.dt_slot) p[*layout.dt_slot * N + *layout.dt_slot] = dt_precision;
    if (layout.amrat_slot) p[*layout.amrat_slot * N + *layout.amrat_slot] = amrat_precision;
    for (std::size_t k = 0; k < layout.n_thrust_slots; ++k) {
      const std::array<std::uint64_t, 3>& at = layout.thrust_slots[k].columns;
      // Thrust entries are placed through the slot's column list, so the three columns are not
      // assumed to be adjacent.
      for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) p[at[i] * N + at[j]] = thrust_precision[k][i * 3 + j];
      }
    }
    return out;
  }

  // The joint path: the declared blocks and cross terms as one matrix.
  propagation::JointInputs joint_in;
  // Every declared block is handed over, whether or not its parameter is solved; the solved and
  // considered columns are picked out afterwards.
  if (ng) {
    joint_in.marsden_covariance = ng->covariance;
    joint_in.dt_variance = ng->non_grav_dt_variance;
  }
  if (srp) joint_in.amrat_variance = srp->srp_amrat_variance;
  joint_in.state_covariance = *row.covariance;
  if (thrust) joint_in.correction_covariances = thrust->correction_covariances;
  joint_in.extended_covariance = row.extended_covariance;
  if (carrier) joint_in.carrier = *carrier;
  auto joint = propagation::build_wide_joint_covariance(orbit.ids()[0], joint_in);
  if (!joint) {
    return std::unexpected(refine_prior_error(
        "the declared joint covariance was refused by the engine: " + joint.error().to_string()));
  }
  // The matrix and the layout used for column lookups must come from this same result, or the
  // indices below would point at other parameters.
  const propagation::JointMatrix& j = joint->joint;
  auto wide = solved_wide_columns<N>(layout, joint->layout);
  if (!wide) return std::unexpected(std::move(wide.error()));

  if (layout.n_considered > 0) {
    std::array<std::size_t, fit::kMaxParameterColumns> considered_wide{};
    for (std::size_t i = 0; i < layout.n_considered; ++i) {
      auto column = parameter_identity_text(joint->layout, layout.considered[i].identity);
      if (!column) return std::unexpected(std::move(column.error()));
      considered_wide[i] = *column;
    }
    // Both considered blocks use the maximum column count as their stride, not the number of
    // considered parameters in this fit.
    constexpr std::size_t C = fit::kMaxParameterColumns;
    out.prior.k = layout.n_considered;
    for (std::size_t i = 0; i < layout.n_considered; ++i) {
      for (std::size_t k = 0; k < layout.n_considered; ++k) {
        out.prior.p_cc[i * C + k] = j[considered_wide[i] * kJointStride + considered_wide[k]];
      }
      // Rows of p_sc follow the solved columns and its columns follow the considered parameters,
      // in layout order.
      for (std::size_t a = 0; a < N; ++a) out.prior.p_sc[a * C + i] = j[(*wide)[a] * kJointStride + considered_wide[i]];
    }
  }

  // The solved columns are selected from the covariance before inverting. That leaves the other
  // parameters' uncertainty inside the solved variances; inverting first and selecting afterwards
  // would treat those parameters as exactly known.
  fit::NormalMatrix<N> covariance{};
  for (std::size_t a = 0; a < N; ++a) {
    for (std::size_t b = 0; b < N; ++b) covariance[a * N + b] = j[(*wide)[a] * kJointStride + (*wide)[b]];
  }
  // An unidentifiable column's posterior is its prior by construction; a prior
  // correlation would turn that echo into a conditional variance, so its cross
  // terms go.
  for (std::size_t c = 6; c < N; ++c) {
    // The flags start at the first parameter column, so column 8 is read from flag 2.
    if (!layout.unidentifiable[c - 6]) continue;
    std::uint64_t dropped = 0;
    for (std::size_t other = 0; other < N; ++other) {
      if (other == c) continue;
      // Each coupled pair counts once although both mirror entries are cleared. If two
      // unidentifiable columns share a term, the first one clears and counts it, and the second
      // finds zeros.
      if (covariance[c * N + other] != 0.0 || covariance[other * N + c] != 0.0) ++dropped;
      covariance[c * N + other] = 0.0;
      covariance[other * N + c] = 0.0;
    }
    if (dropped > 0) {
      out.warnings.push_back(text::fill(
          "orbit {}: solved slot {} is declared unidentifiable, so {} supplied prior cross term(s) between it and "
          "the other axes were dropped — its posterior is the prior echo by construction, and an off-diagonal "
          "prior precision would replace that echo with a conditional variance",
          orbit.ids()[0], text::integer(c), text::integer(dropped)));
    }
  }
  // Inverted only after the cross terms are dropped, so that an unidentifiable column's precision
  // is simply one over its own variance.
  const auto precision = fit::invert_normal_matrix<N>(covariance);
  if (!precision) {
    return std::unexpected(refine_prior_error(
        "every parameter block inverts individually; the assembled joint is singular — the supplied cross terms "
        "are inconsistent with the block variances"));
  }
  out.prior.precision = *precision;
  return out;
}

// Computes the posterior covariance as the inverse of normal matrix plus prior precision, then
// passes it on for the effect of the considered parameters. In one dimension, information 75 and
// prior precision 25 give 1 / 100 = 0.01.
template <std::size_t N>
std::expected<fit::ConsideredCovariance<N>, RefineError> refine_posterior_covariance(
    const fit::NormalMatrix<N>& normal, const fit::ConsiderBlock<N>& cross, const fit::OrbitPrior<N>& prior) {
  fit::NormalMatrix<N> posterior = fit::symmetrize_normal_matrix<N>(normal);
  for (std::size_t i = 0; i < N * N; ++i) posterior[i] += prior.precision[i];
  const auto inverse = fit::invert_normal_matrix<N>(posterior);
  // Reached when data and prior together leave some direction undetermined, or when the sum is
  // otherwise not invertible.
  if (!inverse) return std::unexpected(RefineError::SingularNormalMatrix{});
  fit::ConsideredCovariance<N> out = fit::consider_covariance<N>(*inverse, cross, &prior);
  // The consider step may leave small differences between mirrored entries, so the covariance is
  // symmetrized again; the cross block is returned as computed.
  out.covariance = fit::symmetrize_normal_matrix<N>(out.covariance);
  return out;
}

namespace {

// A radar row failure is always a classified differential-correction error.
RefineError refine_radar_error(OdFailure failure) {
  if (auto* correction = std::get_if<OdFailure::DifferentialCorrection>(&failure.kind)) {
    return std::move(correction->error);
  }
  // For the remaining kinds only the message text survives.
  return RefineError::EphemerisGeneration{od_failure_message(failure)};
}

}  // namespace

// Builds the one-row orbit at the solution. Position and velocity replace the old state outright,
// whereas the force parameters arrive as increments and are passed on as corrections to the
// orbit's existing records.
std::expected<orbits::Orbits, RefineError> refined_orbit(const orbits::Orbits& orbit, const fit::ParamLayout& layout,
                                                         const std::array<double, 3>& position,
                                                         const std::array<double, 3>& velocity,
                                                         const fit::ForceParameterValues& increments) {
  const coords::Coordinate& row = orbit.coordinates()[0];
  if (!row.covariance) fault("refined_orbit: the orbit row carries no covariance");
  // Copying the whole row keeps the fields the solve does not change; only the six elements are
  // overwritten.
  coords::Coordinate header = row;
  for (std::size_t i = 0; i < 3; ++i) {
    header.elements[i] = position[i];
    header.elements[3 + i] = velocity[i];
  }
  fit::SolvedCorrections corrections;
  corrections.marsden = {increments.a1, increments.a2, increments.a3};
  corrections.dt = increments.dt;
  corrections.amrat = increments.amrat;
  corrections.thrust = increments.thrust;
  // The input covariance is passed along here; refine_orbit attaches the fitted one afterwards.
  orbits::Orbits refined = fit::single_orbit_from_solution(orbit.ids()[0], header, *row.covariance,
                                                           orbit.non_grav()[0], orbit.srp()[0], orbit.thrust()[0],
                                                           corrections, layout);
  // A fitted area-to-mass ratio at or below zero is refused, not clamped: a
  // clamp would silently change the solution.
  if (layout.amrat_slot) {
    // NaN stands in for a missing SRP record, so that case fails the same test and is refused with
    // NaN as the reported value.
    const double amrat = refined.srp()[0] ? refined.srp()[0]->srp_amrat : std::numeric_limits<double>::quiet_NaN();
    if (!is_positive_finite(amrat)) return std::unexpected(RefineError::AMRATNotPhysical{amrat});
  }
  return refined;
}

namespace {

// The corrections the refine found: Marsden, DT and AMRAT increments, and
// per thrust segment of the orbit its Δv with its 3×3 covariance block.
template <std::size_t N>
void record_corrections(ODResult& result, const fit::ParamLayout& layout, const orbits::Orbits& orbit,
                        const fit::NormalMatrix<N>& covariance, const fit::ForceParameterValues& increments) {
  // Only solved parameters are written, so a reader can tell a correction of zero from a parameter
  // that was not part of the fit.
  if (layout.marsden_slot) result.non_grav_delta = std::array<double, 3>{increments.a1, increments.a2, increments.a3};
  if (layout.dt_slot) result.dt_delta = increments.dt;
  if (layout.amrat_slot) result.amrat_delta = increments.amrat;
  record_thrust_corrections<N>(result, layout, orbit, covariance, increments.thrust);
}

}  // namespace

// Runs the whole refinement for one width N. Input problems that a user can cause come back as
// errors, while broken calling conventions fault. The sequence matters: the layout needs its
// unidentifiable flags before the prior is built, and the prior must exist before the solve and
// stay alive through it.
template <std::size_t N>
std::expected<ODResult, RefineError> refine_orbit(const RefineArguments& in) {
  // Radar is the one optional pointer; without it the fit runs on optical observations alone.
  if (!in.orbit || !in.data || !in.config || !in.weighting) fault("refine_orbit: a required input is missing");
  const orbits::Orbits& orbit = *in.orbit;
  const ODConfig& config = *in.config;
  if (in.observers.size() != in.observations.size()) fault("refine_orbit: one observer per observation");
  if (orbit.size() != 1) return std::unexpected(RefineError::NotSingleOrbit{});
  const coords::Coordinate& row = orbit.coordinates()[0];
  if (row.representation != coords::Representation::Cartesian) return std::unexpected(RefineError::NotCartesian{});
  if (!row.covariance) return std::unexpected(RefineError::NoCovarianceOnOrbit{});

  auto layout = fit::ParamLayout::for_solve(config.solve_for, orbit);
  if (!layout) return std::unexpected(std::move(layout.error()));
  // N was chosen by the caller before the layout existed, so the two are compared before any
  // N-sized matrix is filled.
  if (layout->width != N) {
    fault(text::fill("refine_orbit of width {} called for a request of width {}", text::integer(N),
                     text::integer(layout->width)));
  }

  const std::size_t n = in.observations.size();
  std::vector<double> epochs(n);
  // The bracketing check works on the optical epochs, as TDB modified Julian dates; the same list
  // gives the full arc length later.
  for (std::size_t i = 0; i < n; ++i) epochs[i] = in.observations[i].epoch.mjd_tdb();
  auto mask = check_maneuver_bracketing(*layout, orbit, epochs, config.allow_unbracketed_maneuvers);
  if (!mask) return std::unexpected(std::move(mask.error()));
  // build_refine_prior reads these flags to drop cross terms, so they must be set before it is
  // called.
  layout->unidentifiable = *mask;

  auto prior = build_refine_prior<N>(orbit, *layout);
  if (!prior) return std::unexpected(std::move(prior.error()));

  // The solve's inputs: weights, station-bias models, observers and angles.
  const observations::WeightAssignment weights = observations::assign_observation_weights(*in.weighting,
                                                                                          in.observations);
  // An empty set to refer to when there is no radar; it must live as long as the radar reference
  // below.
  const fit::RadarInputs no_radar;
  const fit::RadarInputs& radar = in.radar ? *in.radar : no_radar;
  const fit::NuisanceModels nuisance = station_bias_models(config, in.observations, radar);
  const bool with_nuisance = !nuisance.empty();

  FitSolveInputs<N> solve;
  solve.reference = &orbit;
  solve.layout = *layout;
  auto requests_or = observer_requests(in.observers);
  if (!requests_or) return std::unexpected(std::move(requests_or.error()));
  const std::vector<ephemerides::ObserverRequest>& requests = *requests_or;
  // Observers, ra, dec and weights run in parallel, one entry per observation in input order. The
  // solve's kept and excluded indices point back into that order.
  solve.optical.observers = requests;
  solve.optical.ra.reserve(n);
  solve.optical.dec.reserve(n);
  solve.optical.weights.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    solve.optical.ra.push_back(in.observations[i].ra());
    solve.optical.dec.push_back(in.observations[i].dec());
    solve.optical.weights.push_back(weights.weights[i]);
  }
  solve.radar = radar;
  solve.data = in.data;
  solve.config = &config;
  // The solve inputs hold plain pointers to the orbit, config, prior and nuisance models, so these
  // must outlive the lm_solve call.
  solve.prior = &prior->prior;
  solve.nuisance = with_nuisance ? &nuisance : nullptr;
  auto solved = lm_solve<N>(std::move(solve));
  if (!solved) return std::unexpected(std::move(solved.error()));
  const fit::LmSolution<N>& solution = solved->solution;

  auto refined_or = refined_orbit(orbit, *layout, solution.position, solution.velocity, solution.parameters);
  if (!refined_or) return std::unexpected(std::move(refined_or.error()));
  orbits::Orbits refined = std::move(*refined_or);

  // The delivered covariance.
  fit::ConsideredCovariance<N> delivered;
  // With station-bias models the covariance and its consider cross terms come straight from the
  // solution. Without them they are rebuilt from the normal matrix and the prior.
  if (with_nuisance) {
    delivered.covariance = fit::symmetrize_normal_matrix<N>(solution.covariance);
    delivered.cross = solution.consider_cross;
  } else {
    auto posterior = refine_posterior_covariance<N>(solution.normal, solution.normal_cross, prior->prior);
    if (!posterior) return std::unexpected(std::move(posterior.error()));
    delivered = *posterior;
  }

  ConsiderCovariance consider;
  consider.n_considered = layout->n_considered;
  for (std::size_t i = 0; i < layout->n_considered; ++i) consider.considered[i] = layout->considered[i].identity;
  {
    std::array<double, fit::kMaxSolvedWidth * fit::kMaxParameterColumns> block{};
    // The N rows are copied to the front of a block sized for the widest fit; the remainder stays
    // zero, and solved_cross_rows says how many rows count.
    std::copy(delivered.cross.begin(), delivered.cross.end(), block.begin());
    consider.solved_cross = block;
  }
  consider.solved_cross_rows = N;
  // Considered parameters are not estimated, so their covariance is still the prior one.
  consider.considered_block = prior->prior.p_cc;
  const coords::SolvedCovariance package = fit::package_fit_covariance<N>(delivered.covariance, *layout);
  // Attached before the residuals are evaluated, so the orbit passed on already carries the
  // delivered covariance.
  attach_fit_covariance(refined, package, &consider);

  math::Matrix<6> state_covariance{};
  // Copies the leading 6×6 corner from stride N to stride 6: with N = 9, entry (2, 3) moves from
  // index 21 to index 15.
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 6; ++k) state_covariance[i * 6 + k] = delivered.covariance[i * N + k];
  }

  // The residual rows belong to the delivered orbit: it is evaluated against
  // every optical observation, as the evaluate operation would evaluate it.
  auto evaluated = evaluate_residuals(refined, in.observations, requests, *in.data, config);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  // Row i must stay matched to observation i, because influence values and exclusions are written
  // by that index.
  std::vector<FitObservation> rows = std::move(evaluated->observations);

  // The influence of each optical observation on the state, from the solve's
  // own evaluation of the delivered point.
  const fit::OpticalAssembly<N>& payload = solved->payload;
  std::vector<fit::ObservationRows> h;
  std::vector<fit::Weight2> w;
  std::vector<fit::Residual2> r;
  std::vector<std::size_t> influenced;
  math::Matrix<6> normal6{};
  // p counts the observations the solve kept, and i is the place in the input: if observation 1
  // was left out, p = 1 may stand for i = 2.
  for (std::size_t p = 0; p < solved->kept.size() && p < payload.records.size(); ++p) {
    const std::size_t i = solved->kept[p];
    if (!payload.records[p].valid) continue;
    fit::ObservationRows jacobian{};
    for (std::size_t c = 0; c < 6; ++c) {
      // The two measured components become the first and second half of the Jacobian. Only the six
      // state columns are taken, so influence on the force parameters is not measured.
      jacobian[c] = payload.rows[p][0][c];
      jacobian[6 + c] = payload.rows[p][1][c];
    }
    const fit::Weight2& weight = weights.weights[i];
    const math::Matrix<6> information = fit::observation_information(jacobian, weight);
    // The sum covers exactly the observations pushed below, with neither prior nor radar
    // information in it.
    for (std::size_t k = 0; k < 36; ++k) normal6[k] += information[k];
    h.push_back(jacobian);
    w.push_back(weight);
    r.push_back(payload.residuals[p]);
    influenced.push_back(i);
  }
  if (const auto diagnostics = fit::influence_diagnostics(h, w, r, normal6)) {
    // influenced maps each diagnostic back to its row; if no diagnostics could be formed, the rows
    // keep the influence they had.
    for (std::size_t q = 0; q < influenced.size(); ++q) rows[influenced[q]].influence = (*diagnostics)[q];
  }
  // An observation whose weight cannot be factored took no part in the solve.
  for (const fit::ExcludedWeight& e : solved->excluded) {
    const observations::WorkingObservation& o = in.observations[e.index];
    FitObservation placeholder = FitObservation::excluded(o, o.ast_cat, e.reason);
    // The weighting is taken from the evaluated row, so this must happen before that row is
    // overwritten.
    placeholder.weighting = rows[e.index].weighting;
    rows[e.index] = std::move(placeholder);
  }
  if (!radar.requests.empty()) {
    if (in.radar_observations.size() != radar.requests.size()) {
      fault("refine_orbit: one radar working observation per radar measurement");
    }
    auto radar_rows = radar_residual_rows(refined, in.radar_observations, radar, state_covariance, *in.data, config);
    if (!radar_rows) return std::unexpected(refine_radar_error(std::move(radar_rows.error())));
    // Radar rows go at the end, once all indexed writes are done, so the optical rows keep their
    // positions.
    for (FitObservation& row : *radar_rows) rows.push_back(std::move(row));
  }

  // The orbit is moved here, after its last use by the radar evaluation; from this point it is
  // reached through result.orbit.
  ODResult result{std::move(refined)};
  result.state_covariance = state_covariance;
  if (layout->marsden_slot) {
    // Maps the 9×9 order onto solved columns, state first and then the three Marsden columns,
    // wherever their slot lies.
    const std::array<std::size_t, 9> at{0, 1, 2, 3, 4, 5, *layout->marsden_slot, *layout->marsden_slot + 1,
                                        *layout->marsden_slot + 2};
    coords::Covariance9 nine{};
    for (std::size_t i = 0; i < 9; ++i) {
      for (std::size_t k = 0; k < 9; ++k) nine[i * 9 + k] = delivered.covariance[at[i] * N + at[k]];
    }
    result.state_and_marsden_covariance = nine;
  }
  result.solved_covariance = package;
  // N is passed as the number of solved parameters, and the rows include radar as well as optical
  // residuals.
  result.statistics = compute_fit_statistics(rows, N);
  std::optional<DebiasTableInfo> debias;
  if (config.debias_table) {
    debias = DebiasTableInfo{config.debias_table->catalog_codes.size(), config.debias_table->nside};
  }
  result.summary_tables = build_fit_summary_tables(rows, *in.weighting, debias);
  std::vector<double> selected_epochs;
  for (const FitObservation& o : rows) {
    if (o.selected) selected_epochs.push_back(o.epoch_mjd_tdb);
  }
  const auto [first_all, last_all] = finite_epoch_bounds(epochs);
  const auto [first_selected, last_selected] = finite_epoch_bounds(selected_epochs);
  // With observations from day 0 to day 30 and selected ones from day 0 to day 24, the arcs are 30
  // and 24 days and the trailing gap is 6.
  const double trailing_gap = last_all - last_selected;  // NaN when either is
  // Judged while orbit and covariance are both still Cartesian, before the final conversion
  // rewrites them.
  result.acceptability = assess_fit_acceptability(last_all - first_all, last_selected - first_selected,
                                                  trailing_gap, solution.converged, result.statistics,
                                                  result.state_covariance, result.orbit.coordinates()[0], config,
                                                  in.data->gm());
  result.solved_dispositions = solved_dispositions(*layout);
  // Moved only now, because the statistics, summary tables and selected epochs are all computed
  // from these rows.
  result.observations = std::move(rows);
  result.warnings = std::move(prior->warnings);
  // Corrections use the Cartesian solve's covariance and increments, which the conversion below
  // does not need to touch.
  record_corrections<N>(result, *layout, orbit, delivered.covariance, solution.parameters);
  record_solver_outcome(result, solution, config);
  // Last step, because it consumes the result and may still fail; in that case the caller gets
  // only the error, not the Cartesian fit.
  return reconstruct_single_orbit(std::move(result), config.output_representation, in.data->gm());
}

// Plain function for the widest solve, callable without naming the template.
std::expected<ODResult, RefineError> refine_orbit_n17(const RefineArguments& inputs) {
  return refine_orbit<17>(inputs);
}

// The template bodies live in this source file, so other translation units can link only against
// the widths instantiated here.
#define KORVANIS_REFINE(N)                                                                                      \
  template std::expected<RefinePrior<N>, RefineError> build_refine_prior<N>(const orbits::Orbits&,                \
                                                                            const fit::ParamLayout&);             \
  template std::expected<fit::ConsideredCovariance<N>, RefineError> refine_posterior_covariance<N>(               \
      const fit::NormalMatrix<N>&, const fit::ConsiderBlock<N>&, const fit::OrbitPrior<N>&);                       \
  template std::expected<ODResult, RefineError> refine_orbit<N>(const RefineArguments&);
// Widths 6 to 17 except 8. The state alone is 6, a Marsden block makes 9, DT on top makes 10, and
// a thrust triple added to that makes 13.
KORVANIS_REFINE(6)
KORVANIS_REFINE(7)
KORVANIS_REFINE(9)
KORVANIS_REFINE(10)
KORVANIS_REFINE(11)
KORVANIS_REFINE(12)
KORVANIS_REFINE(13)
KORVANIS_REFINE(14)
KORVANIS_REFINE(15)
KORVANIS_REFINE(16)
KORVANIS_REFINE(17)
#undef KORVANIS_REFINE

}  // namespace korvanis::od
