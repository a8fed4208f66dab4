/*
 * Renders the observation errors as text. Each to_string visits the variant it holds and formats
 * the active alternative. ObservableError delegates to the nested error's own to_string, so a
 * light-time failure reads the same with or without an observation prefix.
 */
#include "propagation/observable_errors.h"

#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::propagation {

std::string LightTimeError::to_string() const {
  // The visitor must accept each alternative of Value, so adding one without a lambda here fails
  // to compile.
  return std::visit(
      Overloaded{
          [](const NoConvergence& e) {
            return text::fill("light-time did not converge in {} iterations (last |dtau| = {} days)",
                              text::integer(e.iterations), text::sci(e.last_dtau_days, 3));
          },
          [](const Diverged& e) {
            // The 10x is fixed text, not a field of the error, so it must be edited by hand if the
            // limit changes.
            return text::fill(
                "light-time diverged after {} iterations (propagated distance {}x the geometric one, guard trips "
                "above 10x)",
                text::integer(e.iterations), text::sci(e.distance_ratio, 3));
          },
          [](const Propagation& e) {
            return text::fill("propagation failed during light-time correction: {}", e.message);
          },
      },
      value);
}

std::string_view observation_kind_name(ObservationKind kind) {
  // Any value other than Radar reads as "optical". The view refers to a string literal and never
  // dangles.
  return kind == ObservationKind::Radar ? "radar" : "optical";
}

std::string ObservationContext::to_string() const {
  // Nine decimals of a day resolve about 0.09 milliseconds.
  return text::fill("{} observation {} (station {}) at MJD TDB {}", observation_kind_name(kind),
                    text::integer(index), station, text::fixed(epoch_mjd_tdb, 9));
}

std::string ObservableError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Propagation& e) { return text::fill("propagation error: {}", e.error.to_string()); },
          [](const Aberration& e) { return text::fill("aberration error: {}", e.error.to_string()); },
          [](const Spk& e) { return text::fill("SPK evaluation error: {}", e.error.to_string()); },
          [](const ThreadPool& e) { return text::fill("thread pool error: {}", e.message); },
          [](const Observation& e) { return text::fill("{}: {}", e.context.to_string(), e.error.to_string()); },
      },
      value);
}

}  // namespace korvanis::propagation
