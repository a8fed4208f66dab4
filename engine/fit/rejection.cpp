/*
 * Turns per-observation chi-square values into keep-or-reject decisions and translates rejection
 * reasons to and from names and integer codes. The two decision functions each build a new vector
 * whose entry i belongs to chi2[i]. The dominant-outlier step edits such a vector in place, so it
 * has to run after one of them. Arrays that must run in parallel are checked for equal length
 * first, and a mismatch ends in fault. The functions share no state beyond the constant tables,
 * and the name is what links a reason's kind to its code.
 */
#include "fit/rejection.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "math/linalg.h"
#include "text/fault.h"

namespace korvanis::fit {

namespace {

struct ReasonEntry {
  RejectionReason::Kind kind;
  std::string_view name;
  std::int32_t code;  // of the C residual rows
};

// Lookups compare the kind, so row order is free. A new kind needs a row here and one in
// kCodesByName with the same spelling; without them name() or rejection_reason_code() ends in
// fault.
constexpr std::array<ReasonEntry, 17> kReasons{{
    {RejectionReason::Kind::Accepted, "accepted", 0},
    {RejectionReason::Kind::ChiSquared, "chi_squared", 1},
    {RejectionReason::Kind::SigmaClip, "sigma_clip", 2},
    {RejectionReason::Kind::Cmc2003, "cmc2003", 6},
    {RejectionReason::Kind::CooksDistance, "cooks_distance", 3},
    {RejectionReason::Kind::Adaptive, "adaptive", 4},
    {RejectionReason::Kind::UnsupportedObservatory, "unsupported_observatory", 5},
    {RejectionReason::Kind::SpacecraftKernelMissing, "spacecraft_kernel_missing", 12},
    {RejectionReason::Kind::PerObservationSiteRequired, "per_observation_site_required", 15},
    {RejectionReason::Kind::ObserverConstructionFailed, "observer_construction_failed", 13},
    {RejectionReason::Kind::RadarObservationsUnsupported, "radar_observations_unsupported", 7},
    {RejectionReason::Kind::OccultationObservationsUnsupported, "occultation_observations_unsupported", 8},
    {RejectionReason::Kind::OutsideArc, "outside_arc", 9},
    {RejectionReason::Kind::NeverAbsorbed, "never_absorbed", 14},
    {RejectionReason::Kind::MissingJacobian, "missing_jacobian", 11},
    {RejectionReason::Kind::NonFiniteChi2, "non_finite_chi2", 10},
    {RejectionReason::Kind::InvalidWeight, "invalid_weight", 16},
}};

// The C codes keyed by name: the engine's order above may change without
// moving a code.
constexpr std::array<std::pair<std::string_view, std::int32_t>, 17> kCodesByName{{
    {"accepted", 0},
    {"chi_squared", 1},
    {"sigma_clip", 2},
    {"cooks_distance", 3},
    {"adaptive", 4},
    {"unsupported_observatory", 5},
    {"cmc2003", 6},
    {"radar_observations_unsupported", 7},
    {"occultation_observations_unsupported", 8},
    {"outside_arc", 9},
    {"non_finite_chi2", 10},
    {"missing_jacobian", 11},
    {"spacecraft_kernel_missing", 12},
    {"observer_construction_failed", 13},
    {"never_absorbed", 14},
    {"per_observation_site_required", 15},
    {"invalid_weight", 16},
}};

}  // namespace

std::string_view RejectionReason::name() const {
  for (const ReasonEntry& e : kReasons) {
    if (e.kind == kind) return e.name;
  }
  fault("RejectionReason: unknown kind");
}

std::int32_t rejection_reason_code(const RejectionReason& reason) {
  const std::string_view name = reason.name();
  for (const auto& [n, code] : kCodesByName) {
    if (n == name) return code;
  }
  fault("RejectionReason: no C code for " + std::string(name));
}

// Unlike the opposite direction, an unknown code is an ordinary result here and gives nullopt. The
// returned view refers to a string literal, so it stays valid for the whole run.
std::optional<std::string_view> rejection_reason_name(std::int32_t code) {
  for (const auto& [n, c] : kCodesByName) {
    if (c == code) return n;
  }
  return std::nullopt;
}

// Raises the chi-square limit for observations whose removal would cost more information, up to a
// cap. With chi2_base 9, lambda 1 and max_threshold 12, a loss of 0.2 gives a limit of 10.8, while
// a loss of 0.5 gives 13.5 and is capped to 12.
std::vector<RejectionDecision> adaptive_rejection_decisions(std::span<const double> chi2,
                                                            std::span<const ObservationInfluence> influence,
                                                            const AdaptiveGate& gate) {
  if (chi2.size() != influence.size()) fault("chi2_values and influence must have the same length");
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<RejectionDecision> out(chi2.size());
  for (std::size_t i = 0; i < chi2.size(); ++i) {
    const double v = chi2[i];
    const double x = influence[i].information_loss;
    RejectionDecision& d = out[i];
    d.chi2 = v;
    d.threshold = gate.chi2_base;
    // A loss that is infinite or NaN keeps the observation whatever its chi2, even a huge one. It
    // is recorded as infinite, with the cap as the effective threshold.
    if (!std::isfinite(x)) {
      d.kept = true;
      d.reason = RejectionReason{RejectionReason::Kind::Accepted, {}};
      d.information_loss = kInf;
      d.effective_threshold = gate.max_threshold;
      continue;
    }
    // A negative loss counts as zero, so it leaves the limit at chi2_base.
    const double t = gate.chi2_base * (1.0 + gate.lambda * std::max(x, 0.0));
    // The smaller of the two, a NaN on either side yielding the other.
    double effective;
    if (std::isnan(t)) {
      effective = gate.max_threshold;
    } else if (std::isnan(gate.max_threshold)) {
      effective = t;
    } else {
      effective = std::min(t, gate.max_threshold);
    }
    // A NaN chi2 is kept, since it cannot be shown to exceed the limit; a value equal to the limit
    // is kept too.
    d.kept = std::isnan(v) || v <= effective;
    d.reason = RejectionReason{d.kept ? RejectionReason::Kind::Accepted : RejectionReason::Kind::Adaptive, {}};
    d.information_loss = x;
    d.effective_threshold = effective;
  }
  return out;
}

// The outcome depends on the previous state, which stops observations from flipping between passes
// when chi2_rec is below chi2_rej. With chi2_rej 8 and chi2_rec 7, a chi2 of 7.5 stays kept if it
// was kept and stays rejected if it was rejected.
std::vector<RejectionDecision> cmc2003_rejection_decisions(std::span<const double> chi2,
                                                           std::span<const bool> prev_rejected, double chi2_rej,
                                                           double chi2_rec) {
  if (chi2.size() != prev_rejected.size()) fault("chi2_values and prev_rejected must have the same length");
  std::vector<RejectionDecision> out(chi2.size());
  for (std::size_t i = 0; i < chi2.size(); ++i) {
    const double v = chi2[i];
    const bool p = prev_rejected[i];
    RejectionDecision& d = out[i];
    d.effective_threshold = p ? chi2_rec : chi2_rej;
    if (std::isnan(v)) {
      // Without a usable chi2 the previous state carries over.
      d.kept = !p;
    } else if (!p) {
      d.kept = v <= chi2_rej;
    } else {
      // Strict, unlike the test above: a rejected observation exactly at chi2_rec stays out.
      d.kept = v < chi2_rec;
    }
    d.chi2 = v;
    d.threshold = chi2_rej;
    d.reason = RejectionReason{d.kept ? RejectionReason::Kind::Accepted : RejectionReason::Kind::Cmc2003, {}};
  }
  return out;
}

// When more than half of the fitted observations would go and one of them holds more than half of
// the total chi2, only that one stays rejected, as it may have pulled the fit away from the
// others. For chi2 100, 12, 10 and 1 with the first three rejected, 6 > 4 and 200 > 123, so 12 and
// 10 are reinstated.
void reject_only_a_dominant_outlier(std::vector<RejectionDecision>& decisions, const std::vector<bool>& fitted) {
  if (fitted.size() != decisions.size()) fault("decisions and fitted must have the same length");
  std::size_t n_fitted = 0;
  std::size_t n_rejected = 0;
  double total = 0.0;
  std::optional<std::size_t> worst;
  for (std::size_t k = 0; k < decisions.size(); ++k) {
    if (!fitted[k] || std::isnan(decisions[k].chi2)) continue;
    ++n_fitted;
    total += decisions[k].chi2;
    if (decisions[k].kept) continue;
    ++n_rejected;
    // On a tie the earliest index remains the worst.
    if (!worst || decisions[k].chi2 > decisions[*worst].chi2) worst = k;
  }
  // The count test must come first: with nothing rejected it returns before the empty worst is
  // dereferenced. An infinite total also returns here, because infinity is not greater than
  // itself.
  if (2 * n_rejected <= n_fitted || !(2.0 * decisions[*worst].chi2 > total)) return;
  for (std::size_t k = 0; k < decisions.size(); ++k) {
    // Observations outside the fit or with a NaN chi2 took no part in the counts, so their
    // decisions stay as they were.
    if (!fitted[k] || std::isnan(decisions[k].chi2) || decisions[k].kept || k == *worst) continue;
    decisions[k].kept = true;
    decisions[k].reason = RejectionReason{RejectionReason::Kind::Accepted, {}};
  }
}

// Chi-square of a residual against the measurement covariance plus the predicted one, so predicted
// is a covariance despite its type. With weight diag(4, 4), predicted diag(0.75, 0.75) and
// residual (2, 1), the sum is the identity and the result 5; the weight alone would give 20.
double returning_chi2(const std::array<double, 2>& residual, const Weight2& weight, const Weight2& predicted) {
  const std::optional<Weight2> measurement = math::invert_2x2(weight);
  if (!measurement) return std::numeric_limits<double>::quiet_NaN();
  Weight2 s{};
  for (std::size_t k = 0; k < 4; ++k) s[k] = (*measurement)[k] + predicted[k];
  const double det = s[0] * s[3] - s[1] * s[2];
  // Written as a negation so that a NaN determinant is caught as well.
  if (!(det > 0.0) || !std::isfinite(det)) return std::numeric_limits<double>::quiet_NaN();
  const double x = residual[0];
  const double y = residual[1];
  // The 2x2 inverse is written out: swapped diagonal, negated off-diagonal terms, one division by
  // the determinant.
  return (s[3] * x * x - (s[1] + s[2]) * x * y + s[0] * y * y) / det;
}

}  // namespace korvanis::fit
