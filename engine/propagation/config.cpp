/*
 * Derives what the engine needs from a propagation request: a readable text of the uncertainty
 * method, two yes-or-no questions about it and its events, and the integrator's settings. The
 * functions read their argument and keep no state. The batch uses the text in its refusal messages
 * and draws_samples to decide which diagnostics and sample retention to accept.
 */
#include "propagation/config.h"

#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::propagation {

namespace {
// Joins the pairs in the order given: name X with a = 1 and b = 2 gives "X { a: 1, b: 2 }", and an
// empty list gives "X { }".
std::string fields(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> list) {
  std::string out(name);
  out += " {";
  bool first = true;
  for (const auto& [field, value] : list) {
    out += first ? " " : ", ";
    first = false;
    out += field;
    out += ": ";
    out += value;
  }
  return out + " }";
}
}  // namespace

std::string debug_text(const UncertaintyMethod& method) {
  using text::debug;
  using text::integer;
  // There is no catch-all handler, so a method added to the variant does not compile until it has
  // a text here.
  return std::visit(
      Overloaded{
          [](const FirstOrder&) { return std::string("FirstOrder"); },
          [](const SecondOrder&) { return std::string("SecondOrder"); },
          [](const ThirdOrder&) { return std::string("ThirdOrder"); },
          [](const GaussianMixture& m) {
            return fields("GaussianMixture", {{"threshold", debug(m.threshold)},
                                              {"max_depth", integer(m.max_depth)},
                                              {"components_per_split", integer(m.components_per_split)}});
          },
          [](const SigmaPoint& m) {
            return fields("SigmaPoint",
                          {{"n_sigma", debug(m.n_sigma)}, {"samples_per_plane", integer(m.samples_per_plane)}});
          },
          [](const MonteCarlo& m) {
            // The seed is shown as Some or None, which keeps an explicit seed of 0 distinct from
            // no seed.
            return fields("MonteCarlo",
                          {{"n_samples", integer(m.n_samples)},
                           {"seed", m.seed ? "Some(" + integer(*m.seed) + ")" : std::string("None")}});
          },
          [](const Auto& m) {
            return fields("Auto", {{"threshold_first", debug(m.threshold_first)},
                                   {"threshold_mixture", debug(m.threshold_mixture)},
                                   {"threshold_ip_skip", debug(m.threshold_ip_skip)},
                                   {"gmm_max_depth", integer(m.gmm_max_depth)},
                                   {"gmm_components_per_split", integer(m.gmm_components_per_split)},
                                   {"sigma_point_n_sigma", debug(m.sigma_point_n_sigma)},
                                   {"sigma_point_samples_per_plane", integer(m.sigma_point_samples_per_plane)}});
          },
      },
      method);
}

// Auto and GaussianMixture give false, so the batch refuses sample retention for them.
bool draws_samples(const UncertaintyMethod& method) noexcept {
  return std::holds_alternative<SigmaPoint>(method) || std::holds_alternative<MonteCarlo>(method);
}

// Dense output, its cadence and the body filter do not count: set alone, they ask for no kind of
// event.
bool events_requested(const EventsConfig& e) {
  return e.close_approaches || e.impacts || e.atmospheric || e.possible_impacts || e.shadow_events;
}

// Copies field by field, so a tuning option added to PropagationConfig has no effect on the
// integrator until it is copied here. Unset step sizes are passed on unset.
integrators::IntegratorConfig integrator_config(const PropagationConfig& config) {
  integrators::IntegratorConfig out;
  out.dt_initial = config.dt_initial;
  out.dt_min = config.dt_min;
  out.epsilon = config.epsilon;
  out.max_steps = config.max_steps;
  out.integrator = config.integrator;
  out.origin_switching = config.origin_switching;
  out.origin_switch_hysteresis = config.origin_switch_hysteresis;
  return out;
}

}  // namespace korvanis::propagation
