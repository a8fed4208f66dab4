// Per-observation verdicts of a fit and the two outlier-rejection gates.
//
// The gates are pure: one chi-square per observation in, one decision per
// observation out, in input order. The rejection loop applies the `kept`
// flags to its selection and remembers, for CMC2003's hysteresis, which
// observations the previous pass rejected.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fit/influence.h"

namespace korvanis::fit {

// Why an observation is in or out of a fit, named by its text. The C interface
// numbers the reasons by name (`rejection_reason_code`), never by their order
// here.
struct RejectionReason {
  enum class Kind : std::uint8_t {
    Accepted,
    ChiSquared,
    SigmaClip,
    Cmc2003,
    CooksDistance,
    Adaptive,
    UnsupportedObservatory,
    SpacecraftKernelMissing,
    PerObservationSiteRequired,
    ObserverConstructionFailed,  // carries the observer error's text
    RadarObservationsUnsupported,
    OccultationObservationsUnsupported,
    OutsideArc,
    NeverAbsorbed,
    MissingJacobian,
    NonFiniteChi2,
    // The weight matrix is not positive definite, so the observation cannot
    // be weighted; carries the defect's text.
    InvalidWeight,
  };
  Kind kind = Kind::Accepted;
  std::string detail;  // ObserverConstructionFailed and InvalidWeight only

  static RejectionReason observer_construction_failed(std::string message) {
    return RejectionReason{Kind::ObserverConstructionFailed, std::move(message)};
  }

  // "accepted", "chi_squared", ..., "non_finite_chi2", "invalid_weight".
  std::string_view name() const;
  bool operator==(const RejectionReason&) const = default;
};

// The code of a reason in the C residual rows, looked up by its name.
std::int32_t rejection_reason_code(const RejectionReason& reason);

// The name of a C residual row's reason code; none for a code no reason has.
std::optional<std::string_view> rejection_reason_name(std::int32_t code);

struct RejectionDecision {
  std::optional<double> information_loss;     // ADAPTIVE only
  std::optional<double> effective_threshold;  // the threshold `chi2` was compared with
  RejectionReason reason;
  double chi2 = 0.0;
  double threshold = 0.0;  // the scheme's base threshold
  bool kept = true;

  bool operator==(const RejectionDecision&) const = default;
};

struct AdaptiveGate {
  double chi2_base = 9.21;
  double lambda = 1.0;
  double max_threshold = 100.0;
  bool operator==(const AdaptiveGate&) const = default;
};

// Threshold chi2_base·(1 + lambda·max(x, 0)) capped at max_threshold, x the
// observation's information loss; an observation whose removal would leave the
// normal matrix singular (x infinite or NaN) is always kept, as is a NaN
// chi-square. A tie keeps. The two slices must have one length (else an
// internal fault).
std::vector<RejectionDecision> adaptive_rejection_decisions(std::span<const double> chi2,
                                                            std::span<const ObservationInfluence> influence,
                                                            const AdaptiveGate& gate);

// Two-threshold hysteresis: a kept observation leaves when chi2 > chi2_rej, a
// rejected one returns only when chi2 < chi2_rec; a NaN keeps the previous
// state. The two slices must have one length (else an internal fault).
std::vector<RejectionDecision> cmc2003_rejection_decisions(std::span<const double> chi2,
                                                           std::span<const bool> prev_rejected, double chi2_rej,
                                                           double chi2_rec);

// One gross error can drag a solve so far that most of the good
// observations miss the gate. When `decisions` reject more than half of the
// observations that were in the solve (`fitted[k]` for entry k; a NaN
// chi-square neither counts nor is undone) and the worst of the rejected
// carries more than half of their chi-square, every other rejection among
// them is undone: the next solve, free of the worst, judges them again. A
// model that fits no part of the arc spreads its misfit over many
// observations and keeps the gate's verdict. `fitted` must be as long as
// `decisions` (else an internal fault).
void reject_only_a_dominant_outlier(std::vector<RejectionDecision>& decisions, const std::vector<bool>& fitted);

// The chi-square with which an observation that is out of the fit asks to
// return: its residual r = (x, y) against the fit's orbit weighed by the
// residual's covariance, the measurement's W⁻¹ plus the fit's prediction of it
// J P Jᵀ (`predicted`: P the fit's covariance, J the observation's partials),
// χ² = rᵀ (W⁻¹ + J P Jᵀ)⁻¹ r (Carpino, Milani & Chesley, Icarus 166, 248,
// 2003). Weighed by W alone, observations that the fit predicts only loosely,
// such as an opposition it has lost, could never return. NaN when W or the
// sum cannot be inverted, or r is not finite.
double returning_chi2(const std::array<double, 2>& residual, const Weight2& weight, const Weight2& predicted);

}  // namespace korvanis::fit
