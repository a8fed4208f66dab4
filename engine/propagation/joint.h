// The joint covariance of an orbit's wide vector (layout.h): assembly from the
// blocks the orbit declares, the cross-covariance carrier's terms, the checks
// that it is a covariance, and the transform into Cartesian state elements.
//
// The joint is 17x17, row-major, symmetric by construction (every off-diagonal
// entry is written to both halves); only its leading width x width block is in
// use. Texts name an entry by the block it came from (joint_entry_label):
// "base[i][j]" state x state, "cross[s][k]" state x A(k+1), "params[k][l]"
// inside the Marsden block, "state↔X[s]", "var(X)" and "X↔Y" otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "coords/coordinate.h"
#include "orbits/params.h"
#include "propagation/errors.h"
#include "propagation/layout.h"
#include "propagation/sensitivity.h"

namespace korvanis::propagation {

using JointMatrix = std::array<double, kMaxWide * kMaxWide>;
static_assert(std::is_same_v<JointMatrix, InitialJoint>, "a chain keeps the joint as the dispatcher builds it");
using Matrix6 = std::array<double, 36>;
using CrossBlock = std::array<double, 18>;  // 6x3: state element x A1..A3

// One declared parameter block: a variance at [column][column], or a 3x3 block
// (row-major) at columns column..column+2.
struct ParameterBlock {
  std::size_t column = 0;
  bool is_scalar = false;
  std::array<double, 9> values{};
};

// Zeros, the state block, the parameter blocks in order (a later one
// overwrites an earlier one), and the Marsden cross block on both halves when
// the layout has the Marsden columns (ignored otherwise). A block reaching
// beyond column 16 is an internal fault.
JointMatrix assemble_wide_joint_matrix(const Matrix6& state, const std::vector<ParameterBlock>& blocks,
                                       const std::optional<CrossBlock>& cross, const ParamLayout& layout);

// The carrier's terms on both halves of `joint`: state terms in rows 0-5 of
// their parameter's column, pair terms at the pair's columns. A term without a
// column is an internal fault: callers refuse such terms first.
void place_carrier_terms(JointMatrix& joint, const ParamLayout& layout, const orbits::WideCrossCovariance& carrier);

JointMatrix assemble_joint_with_carrier(const Matrix6& state, const std::vector<ParameterBlock>& blocks,
                                        const std::optional<CrossBlock>& cross, const ParamLayout& layout,
                                        const std::optional<orbits::WideCrossCovariance>& carrier);

std::string joint_entry_label(const ParamLayout& layout, std::size_t row, std::size_t column);

// The sampler's check: the columns with positive variance, ascending, or the
// first entry of the leading width x width block that no covariance can have.
std::expected<std::vector<std::size_t>, PropagationError> joint_active_columns(const JointMatrix& joint,
                                                                               std::size_t width,
                                                                               const std::string& orbit_id);

// Why the leading width x width block of a matrix is not a covariance, in the
// order checked: an entry that is not finite, a negative variance, a zero
// variance beside a non-zero entry (row by row, as the sampler's check); an
// entry whose square overflows; mirror entries that differ by more than 1e-12
// of sqrt(var_i var_j); a correlation matrix (with 1e-9 added to its diagonal)
// that has no Cholesky factor, which is exactly a smallest eigenvalue at or
// below -1e-9 (apart from rounding). `row` and `column` name the entry (0 for
// the last kind); `mirror` is the entry across the diagonal.
inline constexpr double kSymmetryTolerance = 1e-12;
struct CovarianceProblem {
  enum class Kind : std::uint8_t {
    NotFinite,
    NegativeVariance,
    UncorrelatableZeroVariance,
    TooLarge,
    Asymmetric,
    NotPositiveSemidefinite,
  };
  Kind kind = Kind::NotFinite;
  std::size_t row = 0;
  std::size_t column = 0;
  double value = 0.0;
  double mirror = 0.0;
};
std::optional<CovarianceProblem> covariance_problem(const JointMatrix& matrix, std::size_t width);

// The assembly check: `covariance_problem` with the entries named by their
// block.
std::expected<void, PropagationError> check_joint_covariance(const std::string& orbit_id, const JointMatrix& joint,
                                                             const ParamLayout& layout);

// The refusal of an orbit's joint that no covariance can be, saying why.
PropagationError not_a_covariance(const std::string& orbit_id, std::string detail);

// The lower Cholesky factor (m x m, row-major) of the correlation matrix over
// the `active` columns with 1e-9 added to its diagonal, or none when a pivot is
// not positive and finite.
std::optional<std::vector<double>> correlation_factor(const JointMatrix& joint, const std::vector<std::size_t>& active);

// Why a carrier term is refused: it already has a home elsewhere.
struct CrossTermRefusal {
  enum class Kind : std::uint8_t { MarsdenHome, Variance, SameSegment };
  Kind kind = Kind::MarsdenHome;
  std::string label;  // "state↔A1", "A1↔A3", the variance's identity, or the thrust pair
  std::size_t segment = 0;
};
std::optional<CrossTermRefusal> validate_cross_terms(const orbits::WideCrossCovariance& carrier);

// Every state term s replaced by J·s; pair terms unchanged.
orbits::WideCrossCovariance transform_cross_terms(const orbits::WideCrossCovariance& carrier, const Matrix6& jacobian);

// The basis change of the state: J and the state covariance already mapped by it.
struct StateTransform {
  Matrix6 jacobian{};
  Matrix6 state_covariance{};
};

// The orbit's joint in the propagation's Cartesian elements. Without a cross
// block and without carrier terms the placed matrix is returned unchecked;
// otherwise the carrier is validated, the joint checked, then mapped by J.
std::expected<JointMatrix, PropagationError> assemble_orbit_joint_covariance(
    const std::string& orbit_id, const Matrix6& state, const ParamLayout& layout,
    const std::vector<ParameterBlock>& blocks, const std::optional<CrossBlock>& cross,
    const std::optional<orbits::WideCrossCovariance>& carrier, const std::optional<StateTransform>& transform);

// The declared blocks of an orbit that a refine starts from.
struct JointInputs {
  std::optional<orbits::Matrix3> marsden_covariance;
  std::optional<double> dt_variance;
  std::optional<double> amrat_variance;
  Matrix6 state_covariance{};
  std::vector<orbits::Matrix3> correction_covariances;
  std::optional<coords::ExtendedCovariance> extended_covariance;
  std::optional<orbits::WideCrossCovariance> carrier;
};

struct WideJointCovariance {
  JointMatrix joint{};
  ParamLayout layout;
};

std::expected<WideJointCovariance, PropagationError> build_wide_joint_covariance(const std::string& orbit_id,
                                                                                 const JointInputs& inputs);

// The refusal of a DT variance declared without the Marsden covariance.
std::expected<void, PropagationError> dt_variance_without_marsden_error(const std::string& orbit_id,
                                                                        bool has_marsden_covariance);

// A row-major 3x3 block as nested lists, for the texts that show two blocks that disagree.
std::string matrix3_text(const std::array<double, 9>& m);

}  // namespace korvanis::propagation
