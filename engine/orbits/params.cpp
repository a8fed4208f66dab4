/*
 * Refuses thrust parameters that fail its limits, turns the identity of a solved parameter into
 * text, and edits the lists of a `WideCrossCovariance`. The two insert functions share one scheme:
 * a binary search by key, then an overwrite or an insertion at the place found. They rely on the
 * order left by earlier inserts, so a list filled by other means must arrive sorted. Scaling works
 * on a copy and leaves the keys alone, so the order survives it.
 */
#include "orbits/params.h"

#include <algorithm>
#include <cmath>

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::orbits {

// The count checks come first, then the arcs in index order. With no arcs, corrections or
// covariances the call succeeds.
std::expected<void, std::string> ThrustParams::validate() const {
  // An empty list means no covariances were given: two corrections pass with none or two of them
  // and fail with one.
  if (!correction_covariances.empty() && correction_covariances.size() != dv_corrections.size()) {
    return std::unexpected(text::fill(
        "correction_covariances.len() = {} but dv_corrections.len() = {} — each solved correction needs "
        "exactly one 3×3 covariance",
        text::integer(correction_covariances.size()), text::integer(dv_corrections.size())));
  }
  if (dv_corrections.size() > arcs.size()) {
    return std::unexpected(text::fill(
        "dv_corrections.len() = {} exceeds arcs.len() = {} — excess corrections have no burn window and "
        "would be silently ignored",
        text::integer(dv_corrections.size()), text::integer(arcs.size())));
  }
  for (std::size_t k = 0; k < arcs.size(); ++k) {
    const ThrustArc& arc = arcs[k];
    // Written so that a NaN at either end fails too.
    if (!(arc.start_mjd_tdb < arc.end_mjd_tdb)) {
      return std::unexpected(text::fill(
          "arcs[{}] spans no time: start_mjd_tdb = {}, end_mjd_tdb = {} — sigma is identically zero on a "
          "collapsed or reversed window, so the arc would apply no force and contribute no Δv sensitivity "
          "while still claiming a solved-for column",
          text::integer(k), text::plain(arc.start_mjd_tdb), text::plain(arc.end_mjd_tdb)));
    }
    if (!(std::isfinite(arc.sharpness) && arc.sharpness > 0.0)) {
      return std::unexpected(text::fill(
          "arcs[{}].sharpness = {} — the tanh switching sharpness must be finite and strictly positive "
          "(units of 1/days; the transition occupies roughly 4/k days)",
          text::integer(k), text::plain(arc.sharpness)));
    }
    // The limit itself passes. By the 4/k rule in the message above, 4e9 gives a transition of
    // 1e-9 days, about 86 microseconds.
    if (arc.sharpness > kMaxThrustSharpness) {
      return std::unexpected(text::fill(
          "arcs[{}].sharpness = {} exceeds the maximum {} — the switching transition would be "
          "narrower than the shortest step an integrator can be asked to take, so the arc cannot be "
          "resolved at any tolerance",
          text::integer(k), text::plain(arc.sharpness), text::sci(kMaxThrustSharpness)));
    }
    // The force model divides by the mass and by the specific impulse; these
    // keep its thrust term finite for every state.
    if (!std::isfinite(arc.thrust_n)) {
      return std::unexpected(text::fill(
          "arcs[{}].thrust_n = {} — the thrust must be a finite number of newtons, or the arc's acceleration "
          "is not a number",
          text::integer(k), text::plain(arc.thrust_n)));
    }
    if (!(std::isfinite(arc.mass_kg) && arc.mass_kg > 0.0)) {
      return std::unexpected(text::fill(
          "arcs[{}].mass_kg = {} — the spacecraft mass at the start of the arc must be finite and strictly "
          "positive (kg); the thrust acceleration is thrust_n / mass",
          text::integer(k), text::plain(arc.mass_kg)));
    }
    // An absent value skips the test, as the mass then does not deplete. A NaN fails because its
    // comparison is false.
    if (arc.isp_s && !(*arc.isp_s > 0.0)) {
      return std::unexpected(text::fill(
          "arcs[{}].isp_s = {} — the specific impulse must be strictly positive (s) when given; the propellant "
          "flow is thrust_n / (isp_s · g0)",
          text::integer(k), text::plain(*arc.isp_s)));
    }
  }
  return {};
}

std::string fmt_parameter_identity(const ParameterIdentity& parameter) {
  switch (parameter.kind()) {
    case ParameterKind::Marsden:
      // The stored index counts from 0, so index 0 prints as A1. Widening before the addition
      // keeps the largest 32-bit index from wrapping to 0.
      return "A" + text::integer(std::uint64_t{parameter.marsden_index()} + 1);
    case ParameterKind::DT:
      return "DT";
    case ParameterKind::AMRAT:
      return "AMRAT";
    case ParameterKind::Thrust: {
      static constexpr const char* kAxes[] = {"x", "y", "z"};
      const std::uint32_t c = parameter.component();
      return text::fill("thrust[{}].{}", text::integer(parameter.segment()), c <= 2 ? kAxes[c] : "?");
    }
  }
  fault("parameter kind " + text::integer(static_cast<int>(parameter.kind())) + " out of range");
}

void insert_state_param_cross(std::vector<StateParamCross>& list, const ParameterIdentity& parameter,
                              const std::array<double, 6>& terms) {
  // The search gives the first entry not below `parameter`: its own entry, or the one it must
  // precede. With A1 and DT listed, A3 lands between them, as kind is compared before index.
  const auto at = std::lower_bound(list.begin(), list.end(), parameter,
                                   [](const StateParamCross& e, const ParameterIdentity& p) { return e.parameter < p; });
  if (at != list.end() && at->parameter == parameter) {
    at->terms = terms;
  } else {
    list.insert(at, StateParamCross{parameter, terms});
  }
}

void insert_param_pair_cross(std::vector<ParamPairCross>& list, const ParameterIdentity& a,
                             const ParameterIdentity& b, double value) {
  // Ordering the two first gives (DT, A2) and (A2, DT) the same key, so a second call overwrites
  // the first one's value.
  const ParameterIdentity& lo = std::min(a, b);
  const ParameterIdentity& hi = std::max(a, b);
  const auto key = [](const ParamPairCross& e) { return std::pair(e.a, e.b); };
  const auto at = std::lower_bound(list.begin(), list.end(), std::pair(lo, hi),
                                   [&](const ParamPairCross& e, const auto& k) { return key(e) < k; });
  // The search may stop at a larger key, so both halves are compared before overwriting.
  if (at != list.end() && at->a == lo && at->b == hi) {
    at->value = value;
  } else {
    list.insert(at, ParamPairCross{lo, hi, value});
  }
}

WideCrossCovariance scale_state_param_cross(const WideCrossCovariance& cross,
                                            std::span<const std::size_t> element_indices, double factor) {
  // Factors start at 1, so unlisted elements keep their terms. A repeated index sets its factor
  // again without compounding it: indices {0, 0} with factor 2 double element 0, not quadruple it.
  std::array<double, 6> scale;
  scale.fill(1.0);
  for (const std::size_t i : element_indices) {
    if (i >= scale.size()) fault("scale_state_param_cross: element index " + text::integer(i) + " above 5");
    scale[i] = factor;
  }
  WideCrossCovariance out = cross;
  // A covariance is linear in the state element, so each term takes the factor once, not squared.
  for (StateParamCross& entry : out.state_param_cross)
    for (std::size_t i = 0; i < entry.terms.size(); ++i) entry.terms[i] *= scale[i];
  return out;
}

}  // namespace korvanis::orbits
