/*
 * Maps between an orbit's parameter records and the columns of its wide vector. The layout is
 * built from the declared covariances and variances, and the other functions look columns up in
 * it, so that a parameter value, its identity and its column agree. Nominal values are gathered
 * into a wide vector by one function, and a drawn sample is scattered back into the parameter
 * records by another, both through the same slots. Scattering can refuse a sample whose AMRAT is
 * not positive, and the refusal text is worked out from the nominal ratio and the kind of
 * sampling.
 */
#include "propagation/layout.h"

#include <cmath>

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::propagation {

// `next` is the first free column, so each block present pushes the later ones up and an absent
// block leaves no gap. With all flags set and two segments, Marsden takes 6-8, DT 9, AMRAT 10 and
// the triples 11-13 and 14-16, giving width 17. With AMRAT and one segment only, AMRAT takes 6,
// the triple 7-9, and the width is 10.
ParamLayout ParamLayout::make(bool marsden, bool dt, bool amrat, std::size_t n_thrust) {
  ParamLayout layout;
  std::size_t next = 6;
  if (marsden) {
    layout.marsden_slot = std::array<std::size_t, 3>{6, 7, 8};
    next = 9;
    if (dt) layout.dt_slot = next++;
  }
  if (amrat) layout.amrat_slot = next++;
  layout.thrust_slots.reserve(n_thrust);
  for (std::size_t k = 0; k < n_thrust; ++k, next += 3) layout.thrust_slots.push_back({next, next + 1, next + 2});
  layout.width = next;
  return layout;
}

ParamLayout wide_layout(const std::optional<orbits::NonGravParams>& non_grav,
                        const std::optional<orbits::SRPForceParams>& srp,
                        const std::optional<orbits::ThrustParams>& thrust) {
  const bool marsden = non_grav && non_grav->covariance;
  // `marsden` being true already implies that `non_grav` is engaged, so the dereference needs no
  // test of its own.
  const bool dt = marsden && non_grav->non_grav_dt_variance;
  const bool amrat = srp && srp->srp_amrat_variance;
  // The number of triples follows the correction covariances, not `dv_corrections`; the functions
  // that index `dv_corrections` by segment therefore compare the two lengths first.
  return ParamLayout::make(marsden, dt, amrat, thrust ? thrust->correction_covariances.size() : 0);
}

// Pushes the blocks in the order in which `ParamLayout::make` hands out columns, so for such a
// layout entry i names column 6 + i. A change of order in one must be made in the other.
std::vector<ParameterIdentity> extended_parameter_slots(const ParamLayout& layout) {
  std::vector<ParameterIdentity> out;
  out.reserve(5 + 3 * layout.thrust_slots.size());
  if (layout.marsden_slot)
    for (std::uint32_t k = 0; k < 3; ++k) out.push_back(ParameterIdentity::marsden(k));
  if (layout.dt_slot) out.push_back(ParameterIdentity::dt());
  if (layout.amrat_slot) out.push_back(ParameterIdentity::amrat());
  for (std::size_t j = 0; j < layout.thrust_slots.size(); ++j)
    for (std::uint32_t a = 0; a < 3; ++a) out.push_back(ParameterIdentity::thrust(j, a));
  return out;
}

std::string wide_slot_name(const std::optional<ParameterIdentity>& identity, std::size_t column) {
  if (identity) return orbits::fmt_parameter_identity(*identity);
  return "slot " + text::integer(column);
}

std::optional<std::size_t> identity_column(const ParamLayout& layout, const ParameterIdentity& identity) {
  switch (identity.kind()) {
    case ParameterKind::Marsden:
      // The index is tested before it is used, because the slot array has just three entries.
      if (!layout.marsden_slot || identity.marsden_index() > 2) return std::nullopt;
      return (*layout.marsden_slot)[identity.marsden_index()];
    case ParameterKind::DT:
      return layout.dt_slot;
    case ParameterKind::AMRAT:
      return layout.amrat_slot;
    case ParameterKind::Thrust:
      if (identity.component() > 2 || identity.segment() >= layout.thrust_slots.size()) return std::nullopt;
      return layout.thrust_slots[identity.segment()][identity.component()];
  }
  return std::nullopt;
}

// Separates two failures: a slot without any identity, and an identity for which the layout has no
// column. The second arises, for example, when a variance was removed from the orbit after the
// solve was laid out.
std::expected<std::size_t, SolverContractViolation> param_layout_column(
    const ParamLayout& layout, const std::optional<ParameterIdentity>& identity) {
  if (!identity) {
    return std::unexpected(SolverContractViolation{
        "a solved or considered slot carries no parameter identity — the layout and the solved width disagree"});
  }
  if (auto column = identity_column(layout, *identity)) return *column;
  return std::unexpected(SolverContractViolation{
      text::fill("parameter {} occupies no column in the orbit's declared layout — the orbit's emission-determining "
                 "fields changed after layout construction",
                 orbits::fmt_parameter_identity(*identity))});
}

// Goes from slot to identity, the opposite direction to `identity_column`, but over a solver's own
// column plan. State slots match no block and yield none. With `marsden_start` at 6, slot 8 gives
// Marsden index 2.
std::optional<ParameterIdentity> solve_slot_identity(const SolveLayout& layout, std::size_t slot) {
  if (slot >= layout.width) return std::nullopt;
  if (layout.marsden_start && slot >= *layout.marsden_start && slot < *layout.marsden_start + 3)
    return ParameterIdentity::marsden(static_cast<std::uint32_t>(slot - *layout.marsden_start));
  if (layout.dt && slot == *layout.dt) return ParameterIdentity::dt();
  if (layout.amrat && slot == *layout.amrat) return ParameterIdentity::amrat();
  // The cap keeps the index inside the three-entry array. Stopping at `n_thrust` also matters:
  // unused triples hold zeros and would otherwise claim slot 0 as a thrust component.
  const std::size_t segments = std::min<std::size_t>(layout.n_thrust, 3);
  for (std::size_t s = 0; s < segments; ++s)
    for (std::uint32_t a = 0; a < 3; ++a)
      if (layout.thrust[s][a] == slot) return ParameterIdentity::thrust(s, a);
  return std::nullopt;
}

namespace {
constexpr const char* kThrustPinned =
    "wide_layout emits one thrust slot triple per solved correction covariance, and ThrustParams::validate pins "
    "dv_corrections to the same length";

// `ParamLayout::make` sets no upper bound, so a column can lie past the fixed array. Beside
// Marsden, DT and AMRAT, a third thrust triple would start at column 17, one past the last valid
// index.
void check_column(std::size_t column) {
  if (column >= kMaxWide) fault("wide column " + text::integer(column) + " out of range for a 17-wide vector");
}
}  // namespace

WideVector nominal_wide_vector(const std::array<double, 6>& state, const ParamLayout& layout,
                               const forces::OrbitParams& params) {
  // Zero initialisation is what leaves columns without a parameter, and columns whose record is
  // missing, at 0.
  WideVector v{};
  for (std::size_t i = 0; i < 6; ++i) v[i] = state[i];
  if (params.non_grav && layout.marsden_slot) {
    const auto& m = *layout.marsden_slot;
    for (const std::size_t c : m) check_column(c);
    v[m[0]] = params.non_grav->a1;
    v[m[1]] = params.non_grav->a2;
    v[m[2]] = params.non_grav->a3;
  }
  if (params.non_grav && layout.dt_slot) {
    check_column(*layout.dt_slot);
    v[*layout.dt_slot] = params.non_grav->non_grav_dt.value_or(0.0);
  }
  if (params.srp && layout.amrat_slot) {
    check_column(*layout.amrat_slot);
    v[*layout.amrat_slot] = params.srp->srp_amrat;
  }
  if (params.thrust) {
    // Tested before the loop, which indexes `dv_corrections` by the layout's segment number.
    if (layout.thrust_slots.size() > params.thrust->dv_corrections.size()) fault(kThrustPinned);
    for (std::size_t k = 0; k < layout.thrust_slots.size(); ++k)
      for (std::size_t a = 0; a < 3; ++a) {
        check_column(layout.thrust_slots[k][a]);
        v[layout.thrust_slots[k][a]] = params.thrust->dv_corrections[k][a];
      }
  }
  return v;
}

// Evaluates the upper tail at |z| as the density times a polynomial in t, then uses the symmetry
// of the distribution for the sign. At z = 0, t is 1, the coefficients sum to about 1.2533, and
// the product with 0.39894 is 0.5.
double normal_cdf_as26217(double z) noexcept {
  // Coefficients of Abramowitz and Stegun (1964), 26.2.17.
  constexpr double p = 0.2316419;
  constexpr double b1 = 0.319381530, b2 = -0.356563782, b3 = 1.781477937, b4 = -1.821255978, b5 = 1.330274429;
  const double x = std::fabs(z);
  const double t = 1.0 / (1.0 + p * x);
  const double pdf = 0.3989422804014327 * std::exp(-0.5 * x * x);
  const double upper = pdf * t * (b1 + t * (b2 + t * (b3 + t * (b4 + t * b5))));
  return z >= 0.0 ? 1.0 - upper : upper;
}

namespace {
// Builds the error for a drawn value `a` at or below zero. The nominal and its sigma come from
// `srp`, so the record must still hold the nominal when this is called.
PropagationError amrat_refusal(double a, const orbits::SRPForceParams& srp, const std::string& orbit_id,
                               const std::string& label, const SampleMode& mode) {
  const double n = srp.srp_amrat;
  const double s = srp.srp_amrat_variance ? std::sqrt(*srp.srp_amrat_variance) : 0.0;
  // A zero nominal is reported as an infinite ratio, which also avoids 0/0 when sigma is zero too.
  const double ratio = n == 0.0 ? INFINITY : s / std::fabs(n);
  std::string detail;
  // With nominal 0.02, sigma 0.01 and K = 9 the ratio is 0.5, above the bound 1/√9 = 0.333, and
  // the extreme node sits at 0.02 − 3·0.01 = −0.01.
  if (const auto* sigma = std::get_if<SigmaPointMode>(&mode)) {
    const double k = static_cast<double>(sigma->k);
    detail = text::fill(
        "σ_AMRAT/AMRAT = {} and the unscented set spreads along K = {} estimated dimensions, so its extreme node "
        "sits at AMRAT − √K·σ_AMRAT and goes non-positive for every seed once the ratio reaches 1/√K = {}. K "
        "counts ALL estimated parameters, not just AMRAT, so declaring an unrelated covariance tightens this bound. "
        "Options: use UncertaintyMethod::MonteCarlo (where this is a rare draw rather than a certainty), reduce "
        "the solve-for set to lower K, or tighten σ_AMRAT if it overstates the fit",
        text::fixed(ratio, 3), text::integer(sigma->k), text::fixed(1.0 / std::sqrt(k), 3));
  } else {
    double probability;
    if (s > 0.0) {
      // The chance of a draw at or below zero is the distribution function at −n/s: nominal 0.02
      // with sigma 0.01 gives z = −2 and about 0.023. Beyond 8 sigma either way the result is set
      // to exactly 0 or 1.
      const double z = -n / s;
      probability = z < -8.0 ? 0.0 : (z > 8.0 ? 1.0 : normal_cdf_as26217(z));
    } else {
      // Without spread each draw equals the nominal, so the outcome is certain one way or the
      // other.
      probability = n <= 0.0 ? 1.0 : 0.0;
    }
    detail = text::fill(
        "σ_AMRAT/AMRAT = {}, so a Gaussian draw lands at or below zero with per-sample probability ≈ {}. Either "
        "the declared σ_AMRAT overstates what the fit constrains, or this object's A/m genuinely is not resolved "
        "away from zero — in which case the ensemble cannot be built without a positivity-preserving "
        "parameterization",
        text::fixed(ratio, 3), text::sci(probability, 2));
  }
  std::string message = text::fill(
      "{} drove the SRP area-to-mass ratio to {} m²/kg (must be > 0) from a nominal {}. A non-positive AMRAT "
      "reverses the radiation force rather than weakening it and has no physical continuation, so it is refused "
      "rather than clamped. {}",
      label, text::sci(a, 6), text::sci(n, 6), detail);
  return PropagationError::SampleOutOfDomain{orbit_id, std::move(message)};
}
}  // namespace

// Writes in column order, so a refused AMRAT leaves the Marsden and DT values already replaced
// while AMRAT and the thrust corrections keep their old ones. Unlike `nominal_wide_vector`, which
// skips a missing record, a slot whose record is missing is a fault here.
std::expected<void, PropagationError> apply_wide_sample(forces::OrbitParams& params, const ParamLayout& layout,
                                                        const WideVector& sample, const std::string& orbit_id,
                                                        const std::string& sample_label, const SampleMode& mode) {
  if (layout.marsden_slot) {
    if (!params.non_grav) fault("wide_layout emits Marsden slots only when NonGravParams is present");
    const auto& m = *layout.marsden_slot;
    for (const std::size_t c : m) check_column(c);
    params.non_grav->a1 = sample[m[0]];
    params.non_grav->a2 = sample[m[1]];
    params.non_grav->a3 = sample[m[2]];
  }
  if (layout.dt_slot) {
    if (!params.non_grav) fault("wide_layout emits the DT slot only alongside the Marsden block");
    check_column(*layout.dt_slot);
    params.non_grav->non_grav_dt = sample[*layout.dt_slot];
  }
  if (layout.amrat_slot) {
    if (!params.srp) fault("wide_layout emits the AMRAT slot only when SRPForceParams is present");
    check_column(*layout.amrat_slot);
    const double a = sample[*layout.amrat_slot];
    // A NaN is written through: it compares neither way.
    if (a <= 0.0) return std::unexpected(amrat_refusal(a, *params.srp, orbit_id, sample_label, mode));
    params.srp->srp_amrat = a;
  }
  // An orbit that solves for no segment may lack the thrust record, so the record is demanded only
  // when there are triples to write.
  if (!layout.thrust_slots.empty()) {
    if (!params.thrust) fault("wide_layout emits thrust slots only when ThrustParams is present");
    if (layout.thrust_slots.size() > params.thrust->dv_corrections.size()) fault(kThrustPinned);
    for (std::size_t k = 0; k < layout.thrust_slots.size(); ++k)
      for (std::size_t a = 0; a < 3; ++a) {
        check_column(layout.thrust_slots[k][a]);
        params.thrust->dv_corrections[k][a] = sample[layout.thrust_slots[k][a]];
      }
  }
  return {};
}

}  // namespace korvanis::propagation
