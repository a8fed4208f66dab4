// Per-orbit parameter blocks beyond the state: non-gravitational and radiation-
// pressure coefficients, thrust arcs, photometry, and the cross-covariance terms
// of the solved parameters that do not fit the Marsden block of a coordinate.
//
// The orbit table stores these records whole; the force model, propagation,
// photometry and orbit determination interpret them.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "coords/origin.h"

namespace korvanis::orbits {

using Matrix3 = std::array<double, 9>;  // 3x3, row-major
using Vector3 = std::array<double, 3>;

// Marsden non-gravitational model: acceleration A_k * g(r) along the radial,
// transverse and normal directions, optionally evaluated at t - DT.
struct NonGravParams {
  std::optional<Matrix3> covariance{};  // of A1, A2, A3
  std::optional<double> non_grav_dt{};  // days
  std::optional<double> non_grav_dt_variance{};  // days^2
  double a1 = 0.0, a2 = 0.0, a3 = 0.0;  // AU/day^2
  // g(r) = alpha (r/r0)^-m (1 + (r/r0)^n)^-k
  double ng_alpha = 1.0;
  double ng_r0 = 1.0;  // AU
  double ng_m = 2.0, ng_n = 0.0, ng_k = 0.0;

  bool operator==(const NonGravParams&) const = default;
};

struct SRPForceParams {
  std::optional<double> srp_amrat_variance{};  // (m^2/kg)^2
  double srp_amrat = 0.0;  // area-to-mass ratio, m^2/kg
  double srp_cr = 0.0;     // radiation-pressure coefficient

  bool operator==(const SRPForceParams&) const = default;
};

// Steering laws of a thrust arc; angles in radians.
struct ConstantRTN {
  double alpha_rad = 0.0;  // in the orbital plane
  double beta_rad = 0.0;   // out of the orbital plane
  bool operator==(const ConstantRTN&) const = default;
};
struct VelocityTangent {
  bool operator==(const VelocityTangent&) const = default;
};
struct InertialFixed {
  Vector3 direction{};
  bool operator==(const InertialFixed&) const = default;
};
using Steering = std::variant<ConstantRTN, VelocityTangent, InertialFixed>;

// One continuous-thrust arc, switched on and off smoothly (tanh of `sharpness`).
struct ThrustArc {
  std::optional<double> isp_s{};  // present: the mass depletes during the arc
  Steering steering = VelocityTangent{};
  coords::Origin central_body = coords::Origin::Sun;  // reference body of the steering
  double start_mjd_tdb = 0.0;
  double end_mjd_tdb = 0.0;
  double thrust_n = 0.0;
  double mass_kg = 0.0;    // at the start of the arc
  double sharpness = 0.0;  // 1/day

  bool operator==(const ThrustArc&) const = default;
};

// Largest accepted switching sharpness (1/day).
inline constexpr double kMaxThrustSharpness = 4e9;

struct ThrustParams {
  std::vector<ThrustArc> arcs;
  std::vector<Vector3> dv_corrections;  // AU/day, entry k belongs to arc k
  std::vector<Matrix3> correction_covariances;  // one per correction, or none

  bool operator==(const ThrustParams&) const = default;

  // The checks every propagation runs before it integrates with these
  // parameters; the first failing one gives the text.
  std::expected<void, std::string> validate() const;
};

enum class PhotometricModel : std::uint8_t { HG = 0, HG1G2 = 1, HG12 = 2 };

struct PhotometricParams {
  std::optional<Matrix3> covariance{};  // over (h, slope1, slope2)
  double h = 0.0;  // absolute magnitude
  double slope1 = 0.0;  // G (HG), G1 (HG1G2) or G12 (HG12)
  double slope2 = 0.0;  // G2 for HG1G2, else 0
  PhotometricModel model = PhotometricModel::HG;

  bool operator==(const PhotometricParams&) const = default;
};

enum class ParameterKind : std::uint8_t { Marsden = 0, DT = 1, AMRAT = 2, Thrust = 3 };

// One solved force parameter. Identities order by kind, then Marsden index, or
// thrust segment and then component; fields a kind does not use stay 0.
class ParameterIdentity {
 public:
  static constexpr ParameterIdentity marsden(std::uint32_t index) {
    return ParameterIdentity(ParameterKind::Marsden, index, 0, 0);
  }
  static constexpr ParameterIdentity dt() { return ParameterIdentity(ParameterKind::DT, 0, 0, 0); }
  static constexpr ParameterIdentity amrat() { return ParameterIdentity(ParameterKind::AMRAT, 0, 0, 0); }
  static constexpr ParameterIdentity thrust(std::size_t segment, std::uint32_t component) {
    return ParameterIdentity(ParameterKind::Thrust, 0, segment, component);
  }

  constexpr ParameterKind kind() const { return kind_; }
  constexpr std::uint32_t marsden_index() const { return index_; }
  constexpr std::size_t segment() const { return segment_; }
  constexpr std::uint32_t component() const { return component_; }

  auto operator<=>(const ParameterIdentity&) const = default;

 private:
  constexpr ParameterIdentity(ParameterKind kind, std::uint32_t index, std::size_t segment, std::uint32_t component)
      : kind_(kind), index_(index), segment_(segment), component_(component) {}

  // Member order is the sort order.
  ParameterKind kind_;
  std::uint32_t index_;
  std::size_t segment_;
  std::uint32_t component_;
};

// "A1".."A3", "DT", "AMRAT", "thrust[2].y" ("?" for a component above 2).
std::string fmt_parameter_identity(const ParameterIdentity& parameter);

struct StateParamCross {
  ParameterIdentity parameter;
  std::array<double, 6> terms{};  // covariance with each of the six state elements
  bool operator==(const StateParamCross&) const = default;
};

struct ParamPairCross {
  ParameterIdentity a;  // a <= b
  ParameterIdentity b;
  double value = 0.0;
  bool operator==(const ParamPairCross&) const = default;
};

// Cross-covariance terms of the solved parameters beyond the Marsden block. Both
// lists are sorted by their key and hold each key once; keep them so through the
// insert functions below.
struct WideCrossCovariance {
  std::vector<StateParamCross> state_param_cross;
  std::vector<ParamPairCross> param_pair_cross;

  bool operator==(const WideCrossCovariance&) const = default;
};

// Inserts in ascending parameter order; an entry for the same parameter has its
// six terms replaced.
void insert_state_param_cross(std::vector<StateParamCross>& list, const ParameterIdentity& parameter,
                              const std::array<double, 6>& terms);

// Inserts the unordered pair {a, b} in ascending order, stored with the smaller
// identity first; an entry for the same pair has its value replaced.
void insert_param_pair_cross(std::vector<ParamPairCross>& list, const ParameterIdentity& a,
                             const ParameterIdentity& b, double value);

// A copy whose state terms at the listed element indices (each below 6) are
// multiplied by `factor`; parameter-pair values are copied unchanged.
WideCrossCovariance scale_state_param_cross(const WideCrossCovariance& cross,
                                            std::span<const std::size_t> element_indices, double factor);

}  // namespace korvanis::orbits
