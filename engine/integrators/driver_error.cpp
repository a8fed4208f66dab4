/*
 * Turns a driver failure into one line of text, worded by the alternative it holds; there is no
 * catch-all handler, so an alternative without its own wording fails to compile.
 */
#include "integrators/driver_error.h"

#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::integrators {

std::string to_string(const DriverError& error) {
  return std::visit(
      Overloaded{
          [](const StepTooSmall& e) {
            // dt keeps its sign, so a backward run prints a negative step.
            return text::fill("Step size too small: dt={} at t={}", text::sci(e.dt), text::fixed(e.t, 6));
          },
          [](const MaxSteps& e) {
            // The dense-record limit is reported here too, with the number of kept records as
            // steps.
            return text::fill("Max steps exceeded: {} steps, reached t={}, target t_final={}", text::integer(e.steps),
                              text::fixed(e.t, 6), text::fixed(e.t_final, 6));
          },
          [](const ForceModelError& e) { return text::fill("Force model error: {}", e.text); },
          [](const WallTime& e) {
            // Both times are rounded to one decimal, so 10.04 against a limit of 10 reads 10.0s >
            // 10.0s.
            return text::fill("Wall time exceeded: {}s > {}s limit after {} steps, reached t={}, target t_final={}",
                              text::fixed(e.elapsed, 1), text::fixed(e.limit, 1), text::integer(e.steps),
                              text::fixed(e.t, 6), text::fixed(e.t_final, 6));
          },
          [](const MissingBodyState& e) {
            return text::fill("Missing body state for NAIF id {} at t={} (MJD TDB) during origin-switch transform",
                              text::integer(e.naif_id), text::fixed(e.t, 6));
          },
          [](const ConfigurationError& e) { return text::fill("Integrator configuration error: {}", e.text); },
      },
      error);
}

}  // namespace korvanis::integrators
