/*
 * Joins the covariance of the six state components with the blocks and cross terms of an orbit's
 * solved parameters, and refuses input that cannot be a covariance. Matrices are row-major with
 * the fixed stride kMaxWide whatever width is in use, and the layout gives each parameter its
 * column. A carrier has to be checked against the layout before its terms are placed, because
 * placing faults on a parameter without a column. Rules on entries, symmetry and definiteness then
 * run on the assembled joint.
 */
#include "propagation/joint.h"

#include <cmath>
#include <limits>

#include "coords/transform.h"
#include "math/linalg.h"
#include "math/linalg_internal.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::propagation {

namespace {

// Writes an entry and its mirror, so cross terms placed through here are symmetric by
// construction. With a stride of kMaxWide, a larger column would land in the next row, hence the
// fault.
void set_both(JointMatrix& m, std::size_t a, std::size_t b, double v) {
  if (a >= kMaxWide || b >= kMaxWide)
    fault("joint entry (" + text::integer(a) + ", " + text::integer(b) + ") beyond column 16");
  m[a * kMaxWide + b] = v;
  m[b * kMaxWide + a] = v;
}

// The identity occupying a parameter column, if any.
std::optional<ParameterIdentity> column_identity(const ParamLayout& layout, std::size_t column) {
  for (const ParameterIdentity& id : extended_parameter_slots(layout))
    if (identity_column(layout, id) == column) return id;
  return std::nullopt;
}

// Position of a column among the three Marsden slots: with slots 6, 7, 8 column 7 gives 1, which
// column_name prints as A2.
std::optional<std::size_t> marsden_index(const ParamLayout& layout, std::size_t column) {
  if (!layout.marsden_slot) return std::nullopt;
  for (std::size_t k = 0; k < 3; ++k)
    if ((*layout.marsden_slot)[k] == column) return k;
  return std::nullopt;
}

std::string column_name(const ParamLayout& layout, std::size_t column) {
  if (auto k = marsden_index(layout, column)) return "A" + text::integer(*k + 1);
  return wide_slot_name(column_identity(layout, column), column);
}

std::string pair_label(const ParameterIdentity& a, const ParameterIdentity& b) {
  return orbits::fmt_parameter_identity(a) + "↔" + orbits::fmt_parameter_identity(b);
}

}  // namespace

PropagationError not_a_covariance(const std::string& orbit_id, std::string detail) {
  return PropagationError::JointCovarianceNotPsd{orbit_id, std::move(detail)};
}

JointMatrix assemble_wide_joint_matrix(const Matrix6& state, const std::vector<ParameterBlock>& blocks,
                                       const std::optional<CrossBlock>& cross, const ParamLayout& layout) {
  // The zero fill matters: a column that no block covers keeps zero variance, which validate_rows
  // reads as a parameter that is not estimated.
  JointMatrix m{};
  // The state block is copied entry by entry, not mirrored, so an asymmetry in the input survives
  // for covariance_problem to find.
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) m[i * kMaxWide + j] = state[i * 6 + j];
  for (const ParameterBlock& block : blocks) {
    // Last column the block touches: a 3x3 block at column 14 ends at 16 and fits, one at 15 ends
    // at 17 and faults before any of it is written.
    const std::size_t last = block.column + (block.is_scalar ? 0 : 2);
    if (last >= kMaxWide)
      fault("parameter block at column " + text::integer(block.column) + " reaches beyond column 16");
    if (block.is_scalar) {
      m[block.column * kMaxWide + block.column] = block.values[0];
    } else {
      for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t q = 0; q < 3; ++q)
          m[(block.column + r) * kMaxWide + block.column + q] = block.values[3 * r + q];
    }
  }
  // Rows of the cross block are state components and its columns A1..A3, each sent to its own
  // slot. Without Marsden slots no column can receive the block and it is not placed.
  if (cross && layout.marsden_slot) {
    for (std::size_t s = 0; s < 6; ++s)
      for (std::size_t k = 0; k < 3; ++k) set_both(m, s, (*layout.marsden_slot)[k], (*cross)[s * 3 + k]);
  }
  return m;
}

// The caller must have passed the carrier through check_carrier with the same layout, since a
// parameter without a column faults here instead of returning an error. Values are assigned, not
// summed, so a pair listed twice keeps the later value.
void place_carrier_terms(JointMatrix& joint, const ParamLayout& layout, const orbits::WideCrossCovariance& carrier) {
  for (const orbits::StateParamCross& entry : carrier.state_param_cross) {
    const auto p = identity_column(layout, entry.parameter);
    if (!p) fault("carrier columns were checked against the layout above");
    for (std::size_t i = 0; i < 6; ++i) set_both(joint, i, *p, entry.terms[i]);
  }
  for (const orbits::ParamPairCross& entry : carrier.param_pair_cross) {
    const auto a = identity_column(layout, entry.a);
    const auto b = identity_column(layout, entry.b);
    if (!a || !b) fault("checked above");
    set_both(joint, *a, *b, entry.value);
  }
}

JointMatrix assemble_joint_with_carrier(const Matrix6& state, const std::vector<ParameterBlock>& blocks,
                                        const std::optional<CrossBlock>& cross, const ParamLayout& layout,
                                        const std::optional<orbits::WideCrossCovariance>& carrier) {
  JointMatrix m = assemble_wide_joint_matrix(state, blocks, cross, layout);
  // The carrier is placed last and would overwrite what the blocks set; validate_cross_terms
  // refuses the terms that could claim the same entry.
  if (carrier) place_carrier_terms(m, layout, *carrier);
  return m;
}

// Names an entry after the input that supplies it, so that an error points to what the caller
// gave. With Marsden slots 6, 7, 8, row 7 and column 2 give cross[2][1], and so does the mirror
// entry, since the state index goes first in both.
std::string joint_entry_label(const ParamLayout& layout, std::size_t row, std::size_t column) {
  if (row >= kMaxWide || column >= kMaxWide) fault("joint entry label beyond column 16");
  if (row < 6 && column < 6) return text::fill("base[{}][{}]", text::integer(row), text::integer(column));
  if (row < 6 || column < 6) {
    const std::size_t s = row < 6 ? row : column;
    const std::size_t p = row < 6 ? column : row;
    if (auto k = marsden_index(layout, p)) return text::fill("cross[{}][{}]", text::integer(s), text::integer(*k));
    return text::fill("state↔{}[{}]", column_name(layout, p), text::integer(s));
  }
  // Both are parameter columns from here on. Marsden pairs take the params form even on the
  // diagonal, so A2 with itself is params[1][1], not var(A2).
  const auto k = marsden_index(layout, row);
  const auto l = marsden_index(layout, column);
  if (k && l) return text::fill("params[{}][{}]", text::integer(*k), text::integer(*l));
  if (row == column) return text::fill("var({})", column_name(layout, row));
  return text::fill("{}↔{}", column_name(layout, row), column_name(layout, column));
}

namespace {

// The shared validity rules; `fail` renders the failure from its kind (0 not
// finite, 1 negative, 2 zero variance with a non-zero entry), the row, the
// column and the value.
template <class Fail>
auto validate_rows(const JointMatrix& joint, std::size_t width, Fail&& fail)
    -> std::expected<std::vector<std::size_t>, decltype(fail(0, std::size_t{}, std::size_t{}, 0.0))> {
  if (width > kMaxWide) fault("joint width " + text::integer(width) + " above 17");
  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < width; ++i) {
    // Finiteness is tested first because NaN fails both comparisons below and would pass for a
    // zero variance.
    for (std::size_t j = 0; j < width; ++j)
      if (!std::isfinite(joint[i * kMaxWide + j])) return std::unexpected(fail(0, i, j, joint[i * kMaxWide + j]));
    const double d = joint[i * kMaxWide + i];
    if (d < 0.0) return std::unexpected(fail(1, i, i, d));
    if (d > 0.0) {
      active.push_back(i);
      continue;
    }
    // Only row i is read; a non-zero entry in the mirrored column alone is left to the symmetry
    // test of covariance_problem.
    for (std::size_t j = 0; j < width; ++j)
      if (joint[i * kMaxWide + j] != 0.0) return std::unexpected(fail(2, i, j, joint[i * kMaxWide + j]));
  }
  return active;
}

}  // namespace

// Runs the row rules alone, without the symmetry and definiteness tests. The columns returned are
// those with positive variance, which is what correlation_factor requires of its second argument.
std::expected<std::vector<std::size_t>, PropagationError> joint_active_columns(const JointMatrix& joint,
                                                                               std::size_t width,
                                                                               const std::string& orbit_id) {
  auto active = validate_rows(joint, width, [](int kind, std::size_t i, std::size_t j, double v) {
    const std::string si = text::integer(i), sj = text::integer(j), sv = text::sci(v);
    if (kind == 0)
      return text::fill(
          "joint[{}][{}] = {} is not finite — every entry of the state↔parameter joint the sampler draws from "
          "must be a real number",
          si, sj, sv);
    if (kind == 1) return text::fill("joint[{}][{}] = {} is negative — a variance cannot be", si, si, sv);
    return text::fill(
        "joint[{}][{}] has zero variance but joint[{}][{}] = {} is non-zero — an unestimated parameter cannot "
        "correlate with anything",
        si, si, si, sj, sv);
  });
  if (!active) return std::unexpected(not_a_covariance(orbit_id, std::move(active.error())));
  return std::move(*active);
}

// Lower Cholesky factor of the correlation matrix, m by m and row-major in the order of active,
// not in joint columns. Every active column needs a positive variance, as its root divides. None
// means that the factorisation failed.
std::optional<std::vector<double>> correlation_factor(const JointMatrix& joint,
                                                      const std::vector<std::size_t>& active) {
  const std::vector<std::size_t>& a = active;
  const std::size_t m = a.size();
  std::vector<double> r(m * m), l(m * m, 0.0);
  // The roots are taken separately because the product of two variances can overflow: 1e200 times
  // 1e200 does, while the product of their roots is 1e200.
  for (std::size_t p = 0; p < m; ++p)
    for (std::size_t q = 0; q < m; ++q)
      r[p * m + q] = joint[a[p] * kMaxWide + a[q]] /
                     (std::sqrt(joint[a[p] * kMaxWide + a[p]]) * std::sqrt(joint[a[q] * kMaxWide + a[q]]));
  // The shift lets a singular correlation matrix factor: two fully correlated columns give a
  // second pivot of 1 - 1 = 0 without it and about 2e-9 with it. It equally admits negative
  // eigenvalues down to about -1e-9.
  for (std::size_t p = 0; p < m; ++p) r[p * m + p] += 1e-9;
  if (!math::internal::cholesky_lower(r.data(), l.data(), m)) return std::nullopt;
  return l;
}

// Finds the first reason why the leading width columns are not a covariance. The order counts: the
// size and symmetry tests need the finite entries and non-negative variances of the row rules, and
// the factorisation needs their active columns.
std::optional<CovarianceProblem> covariance_problem(const JointMatrix& matrix, std::size_t width) {
  using Kind = CovarianceProblem::Kind;
  // Indexed by the kind number that validate_rows passes to fail, so the two orders must stay the
  // same.
  constexpr Kind kRowKinds[] = {Kind::NotFinite, Kind::NegativeVariance, Kind::UncorrelatableZeroVariance};
  auto active = validate_rows(matrix, width, [&](int kind, std::size_t i, std::size_t j, double v) {
    return CovarianceProblem{kRowKinds[kind], i, j, v, matrix[j * kMaxWide + i]};
  });
  if (!active) return active.error();
  // Its square enters every quadratic form the covariance meets.
  const double largest = std::sqrt(std::numeric_limits<double>::max());
  for (std::size_t i = 0; i < width; ++i)
    for (std::size_t j = 0; j < width; ++j)
      if (std::fabs(matrix[i * kMaxWide + j]) > largest)
        return CovarianceProblem{Kind::TooLarge, i, j, matrix[i * kMaxWide + j], matrix[j * kMaxWide + i]};
  // Mirror entries agree to 1e-12 of their own scale, sqrt(var_i var_j), which
  // bounds them in any covariance.
  for (std::size_t i = 0; i < width; ++i) {
    for (std::size_t j = i + 1; j < width; ++j) {
      const double a = matrix[i * kMaxWide + j], b = matrix[j * kMaxWide + i];
      const double scale = std::fmax(std::sqrt(matrix[i * kMaxWide + i]) * std::sqrt(matrix[j * kMaxWide + j]),
                                     std::fmax(std::fabs(a), std::fabs(b)));
      // With variances 4 and 9 and entries no larger than 6 the scale is 6, so mirrors may differ
      // by 6e-12. If a variance is zero the larger entry is the scale, so 0 against 5 is refused;
      // two zeros give 0 > 0 and pass.
      if (std::fabs(a - b) > kSymmetryTolerance * scale) return CovarianceProblem{Kind::Asymmetric, i, j, a, b};
    }
  }
  // Definiteness belongs to the matrix as a whole, so the entry fields are zero and point to
  // nothing.
  if (!correlation_factor(matrix, *active)) return CovarianceProblem{Kind::NotPositiveSemidefinite, 0, 0, 0.0, 0.0};
  return std::nullopt;
}

// Only the first problem within layout.width becomes the error; columns past that width are not
// looked at.
std::expected<void, PropagationError> check_joint_covariance(const std::string& orbit_id, const JointMatrix& joint,
                                                             const ParamLayout& layout) {
  const auto problem = covariance_problem(joint, layout.width);
  if (!problem) return {};
  const std::string at = joint_entry_label(layout, problem->row, problem->column);
  const std::string value = text::sci(problem->value);
  using Kind = CovarianceProblem::Kind;
  std::string detail;
  switch (problem->kind) {
    case Kind::NotFinite:
      detail = text::fill("{} = {} is not finite — every entry of the supplied joint must be a real number", at, value);
      break;
    case Kind::TooLarge:
      detail = text::fill("{} = {} is too large — its square, which every use of a covariance forms, overflows", at,
                          value);
      break;
    case Kind::NegativeVariance:
      detail = text::fill("diagonal entry {} = {} is negative — a variance cannot be", at, value);
      break;
    case Kind::UncorrelatableZeroVariance:
      detail = text::fill(
          "{} has zero variance but {} = {} is non-zero — an unestimated parameter cannot correlate with anything",
          joint_entry_label(layout, problem->row, problem->row), at, value);
      break;
    case Kind::Asymmetric:
      detail = text::fill("{} = {} differs from {} = {} — a covariance is symmetric", at, value,
                          joint_entry_label(layout, problem->column, problem->row), text::sci(problem->mirror));
      break;
    case Kind::NotPositiveSemidefinite:
      detail =
          "the assembled state-parameter joint is not positive semi-definite: its correlation matrix has a negative "
          "eigenvalue, so some combination of the supplied blocks implies a negative variance";
      break;
  }
  return std::unexpected(not_a_covariance(orbit_id, std::move(detail)));
}

// Refuses a carrier term whose covariance entry already has another home, so that one value cannot
// come from two inputs. The first refusal is returned, state terms before pairs. It looks at
// identities alone; whether a parameter has a column is tested in check_carrier.
std::optional<CrossTermRefusal> validate_cross_terms(const orbits::WideCrossCovariance& carrier) {
  using Kind = CrossTermRefusal::Kind;
  for (const orbits::StateParamCross& entry : carrier.state_param_cross) {
    if (entry.parameter.kind() == ParameterKind::Marsden)
      return CrossTermRefusal{Kind::MarsdenHome, "state↔" + orbits::fmt_parameter_identity(entry.parameter), 0};
  }
  for (const orbits::ParamPairCross& entry : carrier.param_pair_cross) {
    // Parameters of different kinds, such as DT with A1, share no block, so the carrier may hold
    // their term.
    if (entry.a.kind() != entry.b.kind()) continue;
    switch (entry.a.kind()) {
      case ParameterKind::Marsden:
        if (entry.a.marsden_index() != entry.b.marsden_index())
          return CrossTermRefusal{Kind::MarsdenHome, pair_label(entry.a, entry.b), 0};
        return CrossTermRefusal{Kind::Variance, orbits::fmt_parameter_identity(entry.a), 0};
      // A second parameter of either kind is not told apart from the first, so the pair counts as
      // a variance.
      case ParameterKind::DT:
      case ParameterKind::AMRAT:
        return CrossTermRefusal{Kind::Variance, orbits::fmt_parameter_identity(entry.a), 0};
      case ParameterKind::Thrust:
        // The break leaves the switch and accepts the pair: segments 0 and 1 correlate through the
        // carrier, while two components of one segment already meet in its 3x3 block.
        if (entry.a.segment() != entry.b.segment()) break;
        if (entry.a.component() == entry.b.component())
          return CrossTermRefusal{Kind::Variance, orbits::fmt_parameter_identity(entry.a), 0};
        return CrossTermRefusal{Kind::SameSegment, pair_label(entry.a, entry.b), entry.a.segment()};
    }
  }
  return std::nullopt;
}

// Applies the Jacobian to the state side of the cross terms, C' = J C. The parameters themselves
// are not transformed, so pair terms are copied as they are and no factor stands on the right.
orbits::WideCrossCovariance transform_cross_terms(const orbits::WideCrossCovariance& carrier,
                                                  const Matrix6& jacobian) {
  orbits::WideCrossCovariance out = carrier;
  for (orbits::StateParamCross& entry : out.state_param_cross) {
    // Each new term reads all six old ones, so the sums wait in t; writing in place would mix old
    // and new terms.
    std::array<double, 6> t{};
    for (std::size_t i = 0; i < 6; ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < 6; ++j) sum += jacobian[i * 6 + j] * entry.terms[j];
      t[i] = sum;
    }
    entry.terms = t;
  }
  return out;
}

namespace {

std::string duplicate_detail(const CrossTermRefusal& refusal) {
  switch (refusal.kind) {
    case CrossTermRefusal::Kind::MarsdenHome:
      return text::fill(
          "the wide cross-covariance carrier holds {}, but every Marsden (A1/A2/A3) cross term belongs to the "
          "coordinate's ExtendedCovariance — supplying it in both places gives one covariance entry two homes. Move "
          "it to Coordinates::extended_covariance, or drop it here",
          refusal.label);
    case CrossTermRefusal::Kind::Variance:
      return text::fill(
          "the wide cross-covariance carrier holds {}↔{}, which is a variance rather than a cross term — supply it "
          "through that parameter's own covariance block instead",
          refusal.label, refusal.label);
    case CrossTermRefusal::Kind::SameSegment:
      return text::fill(
          "the wide cross-covariance carrier holds {}, but both components belong to thrust segment {}, whose own "
          "3x3 ThrustParams::correction_covariances[{}] already supplies that entry — supplying it here too gives "
          "one covariance entry two homes. Cross-segment pairs have no other home and are carried here",
          refusal.label, text::integer(refusal.segment), text::integer(refusal.segment));
  }
  fault("cross-term refusal kind out of range");
}

// The carrier's validation and column checks, shared by the propagation-side
// and the refine-side assembly.
std::expected<void, PropagationError> check_carrier(const std::string& orbit_id, const ParamLayout& layout,
                                                    const orbits::WideCrossCovariance& carrier) {
  // Conflicts of home are reported before missing columns, so a Marsden state term is refused as a
  // duplicate even where the layout has no Marsden columns.
  if (auto refusal = validate_cross_terms(carrier))
    return std::unexpected(PropagationError::WideCarrierDuplicateTerm{orbit_id, duplicate_detail(*refusal)});
  for (const orbits::StateParamCross& entry : carrier.state_param_cross) {
    if (!identity_column(layout, entry.parameter)) {
      const std::string name = orbits::fmt_parameter_identity(entry.parameter);
      return std::unexpected(PropagationError::WideCarrierUnsolvedParameter{orbit_id, "state↔" + name, name});
    }
  }
  for (const orbits::ParamPairCross& entry : carrier.param_pair_cross) {
    for (const ParameterIdentity* key : {&entry.a, &entry.b}) {
      if (!identity_column(layout, *key)) {
        return std::unexpected(PropagationError::WideCarrierUnsolvedParameter{
            orbit_id, pair_label(entry.a, entry.b), orbits::fmt_parameter_identity(*key)});
      }
    }
  }
  return {};
}

// The 6x3 counterpart of transform_cross_terms: the state index is summed over, the parameter
// index k is carried through.
CrossBlock map_cross_block(const Matrix6& j, const CrossBlock& x) {
  CrossBlock out{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      double sum = 0.0;
      for (std::size_t q = 0; q < 6; ++q) sum += j[i * 6 + q] * x[q * 3 + k];
      out[i * 3 + k] = sum;
    }
  return out;
}

}  // namespace

// Checks the joint in the coordinates it was supplied in, then maps it if a transform is given.
// The state block comes ready as transform->state_covariance, cross terms are multiplied by the
// Jacobian once, and parameter blocks stay. Both members must describe the same transform, or the
// mapped blocks no longer fit together.
std::expected<JointMatrix, PropagationError> assemble_orbit_joint_covariance(
    const std::string& orbit_id, const Matrix6& state, const ParamLayout& layout,
    const std::vector<ParameterBlock>& blocks, const std::optional<CrossBlock>& cross,
    const std::optional<orbits::WideCrossCovariance>& carrier, const std::optional<StateTransform>& transform) {
  const bool carrier_terms = carrier && (!carrier->state_param_cross.empty() || !carrier->param_pair_cross.empty());
  // Without cross terms the joint is block-diagonal and is returned without the carrier and joint
  // checks. A carrier that is present but empty counts as none.
  if (!cross && !carrier_terms) {
    return assemble_wide_joint_matrix(transform ? transform->state_covariance : state, blocks, std::nullopt, layout);
  }
  const bool with_carrier = carrier.has_value();
  if (with_carrier) {
    if (auto checked = check_carrier(orbit_id, layout, *carrier); !checked) return std::unexpected(checked.error());
  }
  JointMatrix joint = assemble_joint_with_carrier(state, blocks, cross, layout, carrier);
  if (auto checked = check_joint_covariance(orbit_id, joint, layout); !checked)
    return std::unexpected(checked.error());
  if (!transform) return joint;
  std::optional<CrossBlock> mapped_cross;
  if (cross) mapped_cross = map_cross_block(transform->jacobian, *cross);
  std::optional<orbits::WideCrossCovariance> mapped_carrier;
  if (with_carrier) mapped_carrier = transform_cross_terms(*carrier, transform->jacobian);
  // The mapped joint is built anew from its parts; the one assembled above serves the check and
  // the case without a transform.
  return assemble_joint_with_carrier(transform->state_covariance, blocks, mapped_cross, layout, mapped_carrier);
}

// Looks only at the flag, so the caller must first establish that a DT variance is present.
std::expected<void, PropagationError> dt_variance_without_marsden_error(const std::string& orbit_id,
                                                                        bool has_marsden_covariance) {
  if (has_marsden_covariance) return {};
  return std::unexpected(PropagationError::NonGravDtConfig{
      orbit_id,
      "dt_variance is Some but the Marsden covariance is None — the DT column is only emitted alongside the "
      "A-block"});
}

std::string matrix3_text(const std::array<double, 9>& m) {
  std::string out = "[";
  for (std::size_t r = 0; r < 3; ++r) {
    if (r) out += ", ";
    out += "[";
    for (std::size_t c = 0; c < 3; ++c) {
      if (c) out += ", ";
      out += text::debug(m[r * 3 + c]);
    }
    out += "]";
  }
  return out + "]";
}

// Checks run from missing partners through agreement of the two Marsden blocks, width and carrier
// to the assembled joint, and the first failure is returned. Unlike
// assemble_orbit_joint_covariance, it checks the joint even without cross terms and maps nothing.
std::expected<WideJointCovariance, PropagationError> build_wide_joint_covariance(const std::string& orbit_id,
                                                                                 const JointInputs& inputs) {
  if (inputs.dt_variance) {
    if (auto ok = dt_variance_without_marsden_error(orbit_id, inputs.marsden_covariance.has_value()); !ok)
      return std::unexpected(ok.error());
  }
  if (inputs.extended_covariance) {
    if (!inputs.marsden_covariance)
      return std::unexpected(PropagationError::CrossCovarianceWithoutNonGravCovariance{orbit_id});
    const auto& ext = inputs.extended_covariance->params;
    const auto& ng = *inputs.marsden_covariance;
    bool equal = true;
    // The Marsden block arrives twice and must compare equal without tolerance; a NaN in either
    // copy is therefore reported as a disagreement.
    for (std::size_t i = 0; i < 9; ++i) equal = equal && ext[i] == ng[i];  // NaN never equals
    if (!equal) {
      return std::unexpected(PropagationError::ExtendedCovarianceDisagrees{
          orbit_id, matrix3_text(ext) + " vs " + matrix3_text(ng)});
    }
  }
  const std::size_t n_thrust = inputs.correction_covariances.size();
  ParamLayout layout = ParamLayout::make(inputs.marsden_covariance.has_value(), inputs.dt_variance.has_value(),
                                         inputs.amrat_variance.has_value(), n_thrust);
  // Six state columns, three Marsden, DT and AMRAT make 11, so two thrust segments reach 17 and
  // still fit, while a third makes 20 and is refused.
  if (layout.width > kMaxWide) {
    return std::unexpected(PropagationError::NotImplemented{text::fill(
        "orbit {}: declared-parameter width {} exceeds the requested joint width {} (6 state + {} thrust segments "
        "x 3 + non-grav/DT/AMRAT columns)",
        orbit_id, text::integer(layout.width), text::integer(kMaxWide), text::integer(n_thrust))});
  }

  std::vector<ParameterBlock> blocks;
  if (inputs.marsden_covariance) {
    if (!layout.marsden_slot) fault("wide_layout emits Marsden slots when ng covariance is present");
    // Only the first slot is passed on and the block fills three consecutive columns, so the
    // layout must keep the Marsden slots adjacent. The same holds for each thrust segment below.
    blocks.push_back({(*layout.marsden_slot)[0], false, *inputs.marsden_covariance});
  }
  if (inputs.dt_variance) {
    if (!layout.dt_slot) fault("the orphan-DT case is refused above, so the column is open");
    blocks.push_back({*layout.dt_slot, true, {*inputs.dt_variance}});
  }
  if (inputs.amrat_variance) {
    if (!layout.amrat_slot) fault("wide_layout emits the AMRAT slot when an AMRAT variance is present");
    blocks.push_back({*layout.amrat_slot, true, {*inputs.amrat_variance}});
  }
  for (std::size_t k = 0; k < n_thrust; ++k) blocks.push_back({layout.thrust_slots[k][0], false, inputs.correction_covariances[k]});

  // Must precede assembly, where an unsolved carrier parameter would fault instead of giving an
  // error.
  if (inputs.carrier) {
    if (auto checked = check_carrier(orbit_id, layout, *inputs.carrier); !checked)
      return std::unexpected(checked.error());
  }
  std::optional<CrossBlock> cross;
  // Only the cross part is taken, since params was found equal to the Marsden block already in the
  // list.
  if (inputs.extended_covariance) cross = inputs.extended_covariance->cross;
  WideJointCovariance out{assemble_joint_with_carrier(inputs.state_covariance, blocks, cross, layout, inputs.carrier),
                          layout};
  if (auto checked = check_joint_covariance(orbit_id, out.joint, layout); !checked)
    return std::unexpected(checked.error());
  return out;
}

}  // namespace korvanis::propagation
