/*
 * Turns an integrator's failure into the error of an orbit's run. The requested epoch is appended
 * behind a force-model text, not put before it, so the bracketed head at the front still parses
 * when the propagation error is built from the annotated failure.
 */
#include "propagation/integration_failure.h"

#include "text/format.h"
#include "text/parse.h"

namespace korvanis::propagation {

std::optional<KeplerDtNonConvergence> parse_kepler_dt_backprop_nonconvergence(std::string_view text) {
  constexpr std::string_view kPrefix = "kepler-dt-backprop-nonconvergence";
  // The size test comes first so that the character after the prefix exists when it is read.
  if (text.size() <= kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix || text[kPrefix.size()] != '[')
    return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size() + 1);
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view list = rest.substr(0, close);

  std::optional<double> dt, residual;
  std::optional<std::uint32_t> iterations;
  // Each pass reads one key=value piece. In "dt_days=2;iterations=5;residual=0.1" the third search
  // finds no semicolon, so substr takes the rest and the loop ends. A trailing semicolon leaves an
  // empty piece, which has no "=" and refuses the whole text.
  while (true) {
    const std::size_t semicolon = list.find(';');
    const std::string_view piece = list.substr(0, semicolon);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    // A value that does not read leaves its key not found; a later piece may read it.
    if (key == "dt_days") {
      auto v = text::parse_double(value);
      dt = v ? std::optional<double>(*v) : std::nullopt;
    } else if (key == "residual") {
      auto v = text::parse_double(value);
      residual = v ? std::optional<double>(*v) : std::nullopt;
    } else if (key == "iterations") {
      // The count carries no minus sign, not even on zero.
      auto v = text::parse_u32(value);
      iterations = v && !value.starts_with('-') ? std::optional<std::uint32_t>(*v) : std::nullopt;
    } else {
      return std::nullopt;
    }
    if (semicolon == std::string_view::npos) break;
    list.remove_prefix(semicolon + 1);
  }
  if (!dt || !residual || !iterations) return std::nullopt;
  return KeplerDtNonConvergence{*dt, *residual, *iterations};
}

integrators::DriverError toward_requested_epoch(integrators::DriverError error, double requested_mjd_tdb) {
  // error is this function's own copy, so appending through the pointer changes only what is
  // returned.
  if (auto* force = std::get_if<integrators::ForceModelError>(&error)) {
    force->text += text::fill(" (while integrating toward the requested epoch MJD TDB {})",
                              text::plain(requested_mjd_tdb));
  }
  return error;
}

PropagationError propagation_error_from_integration(const std::string& orbit_id, integrators::DriverError error) {
  if (const auto* force = std::get_if<integrators::ForceModelError>(&error)) {
    // A text without a complete head falls through and keeps the integrator's own error.
    if (auto parsed = parse_kepler_dt_backprop_nonconvergence(force->text))
      return PropagationError::KeplerDtBackprop{orbit_id, parsed->dt_days, parsed->iterations, parsed->residual};
  }
  return PropagationError::Integration{orbit_id, std::move(error)};
}

}  // namespace korvanis::propagation
