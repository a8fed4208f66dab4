// Covariance read-back: one (orbit, epoch) of a finished propagation's
// sensitivity chain turned into a 6×6 Cartesian covariance, in the frame and
// about the origin of the propagated states, tagged with its source and how far
// it can be trusted. An orbit that solves for parameters (Marsden A1-A3, DT,
// AMRAT, thrust corrections) keeps their joint covariance with the state in its
// chain: the read-back maps it through the wide blocks (the wide transition
// matrix, and over state and A1-A3 the wide tensors), so that the parameters'
// uncertainty reaches the covariance.
//
// The higher orders map the initial Gaussian through the Taylor polynomial
// y = Φx + ½T:xx + ⅙T3:xxx (T, T3 true partials, element orders as in
// sensitivity.h) and keep the moments that the chain's order can give exactly
// for a Gaussian x: the second-order covariance adds ¼·S, where S sums both
// pairings T·T·(PP + PP) of the Gaussian fourth moment (the mean term ½T:P
// removes the third pairing); for y = x + ½hx² that is p + ½h²p². The third
// order adds the Φ·T3 cross terms through the full fourth-moment tensor, not the
// T·T3 or T3·T3 products.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "coords/frame.h"
#include "coords/origin.h"
#include "propagation/errors.h"
#include "propagation/sensitivity.h"

namespace korvanis::propagation {

// One Gaussian of a close approach's mixture (AU, AU/day).
struct MixtureComponent {
  coords::Origin origin = coords::Origin::SolarSystemBarycenter;
  double weight = 0.0;
  std::array<double, 6> mean{};
  Stm covariance{};
  coords::Frame frame = coords::Frame::ICRF;
  bool operator==(const MixtureComponent&) const = default;
};

// Source kind codes of a read-back (ResolvedKind::code).
enum class CovarianceSourceKind : std::uint64_t {
  Linear = 0,
  SecondOrder = 1,
  ThirdOrder = 2,
  Mixture = 3,
  MonteCarlo = 4,
  SigmaPoint = 5,
};

// Quality tags: the double carries the smallest eigenvalue (Ok,
// NotPositiveSemidefinite) or the nonlinearity index κ (HighNonlinearity).
enum class CovarianceQuality : std::uint64_t { Ok = 0, NotPositiveSemidefinite = 1, HighNonlinearity = 3 };

// κ at or above this marks a higher-order covariance as strongly nonlinear.
inline constexpr double kHighNonlinearityIndex = 10.0;

struct TaggedCovariance {
  std::optional<std::array<double, 6>> mean_shift_prop;
  CovarianceQuality quality = CovarianceQuality::Ok;
  double quality_value = 0.0;
  CovarianceSourceKind kind = CovarianceSourceKind::Linear;
  std::optional<std::uint64_t> mc_seed;  // the seed of a Monte Carlo sample covariance
  SolvedShape shape;
  Stm matrix{};
  coords::Origin origin = coords::Origin::SolarSystemBarycenter;
  coords::Frame frame = coords::Frame::ICRF;
};

// The handle of one (orbit, epoch); borrows the chain and the components.
struct Uncertainty {
  ResolvedKind kind;
  const OrbitSensitivityChain* chain = nullptr;
  std::size_t epoch_index = 0;
  std::optional<std::span<const MixtureComponent>> components;
};

std::expected<TaggedCovariance, SensitivityError> covariance_at_cartesian(const Uncertainty& handle);
std::expected<TaggedCovariance, SensitivityError> stt_covariance(const OrbitSensitivityChain& chain,
                                                                 std::size_t epoch_index, CovarianceOrder order);

struct CovarianceAndShift {
  Stm covariance{};
  std::array<double, 6> mean_shift{};
};
CovarianceAndShift second_order_covariance(const Stm& phi, const Stt& t, const Stm& p);
CovarianceAndShift third_order_covariance(const Stm& phi, const Stt& t, const Stt3& t3, const Stm& p);

// The excess of a higher-order covariance q (with mean shift m) over the linear
// one l, per position and velocity block, against the linear trace: 0 when
// there is none, +∞ when a block with excess has no linear spread.
double state_nonlinearity_index(const Stm& q, const Stm& l, const std::array<double, 6>& m);

struct PsdCheck {
  bool not_psd = false;
  double min_eigenvalue = 0.0;
};
// Jacobi eigenvalues of the symmetrised M; not PSD when the smallest lies at or
// below −1e-12·max(1, max |λ|).
PsdCheck check_psd_6x6(const Stm& m);

struct PowerIteration {
  std::array<double, 6> vector{};
  double value = 0.0;
};
// Plain power iteration from (1/√6, …): stops after `max_iterations` rounds or
// when the residual ‖Mv − λv‖/‖Mv‖ drops below `tolerance`; the value is the
// final Rayleigh quotient. A nearly null image returns the current vector and 0.
PowerIteration power_iteration_6x6(const Stm& m, unsigned max_iterations, double tolerance);

// The largest singular value of A (0 when AᵀA shows none).
double covariance_max_sigma(const Stm& a);

}  // namespace korvanis::propagation
