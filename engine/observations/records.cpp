/*
 * Names observation kinds and guards the optical accessors of a working observation. Each accessor
 * tests the kind before it reads a field, because a radar record still holds default zeros there
 * that would pass for real angles.
 */
#include "observations/records.h"

#include "text/fault.h"

namespace korvanis::observations {

std::string fmt_observation_kind(ObservationKind kind) {
  switch (kind) {
    case ObservationKind::Optical: return "optical";
    case ObservationKind::OpticalWithSigmas: return "optical with sigmas";
    case ObservationKind::RadarDelay: return "radar delay";
    case ObservationKind::RadarDoppler: return "radar Doppler";
  }
  // Reached only by a value outside the enumeration, such as a bad code cast to it.
  return "unknown";
}

namespace {
[[noreturn]] void optical_only(const char* accessor, ObservationKind kind) {
  fault(std::string(accessor) + " is optical-only; called on a " + fmt_observation_kind(kind) +
        " observation");
}
}  // namespace

double WorkingObservation::ra() const {
  if (!is_optical()) optical_only("ra()", kind);
  return ra_rad;
}

double WorkingObservation::dec() const {
  if (!is_optical()) optical_only("dec()", kind);
  return dec_rad;
}

std::optional<std::pair<double, double>> WorkingObservation::sigma() const {
  if (!is_optical()) optical_only("sigma()", kind);
  // Tells absent sigmas apart from the fields' default 0.0.
  if (kind != ObservationKind::OpticalWithSigmas) return std::nullopt;
  return std::pair{sigma_ra_arcsec, sigma_dec_arcsec};
}

std::optional<double> WorkingObservation::sigma_corr() const {
  if (!is_optical()) optical_only("sigma_corr()", kind);
  // Handed out for both optical kinds, so a correlation can be present where `sigma()` gives none.
  return correlation;
}

}  // namespace korvanis::observations
