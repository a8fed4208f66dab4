// The outcome of one object that delivered no orbit on the determine path.
//
// A C caller receives, per object, the position of the variant plus one as
// its status (1 to 9; 0 for a delivered orbit), so the order is fixed.
#pragma once

#include "text/special_members.h"
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "coords/observer_error.h"
#include "fit/errors.h"

namespace korvanis::od {

struct OdFailure {
  // A time of an observation could not be converted.
  struct ObservationInput {
    std::string time_text;
    std::string detail;
  };
  struct ObserverSetup {
    coords::ObserverError error;
    std::string code;
    std::uint64_t index = 0;
  };
  struct RovingObserverFrame {
    std::string system;
    std::uint64_t index = 0;
  };
  struct EarthOrientationCoverage {
    std::string loaded;
    std::string required;
  };
  // The display text of the initial-orbit-determination error.
  struct IodFailure {
    std::string message;
  };
  struct DifferentialCorrection {
    fit::DetermineError error;
  };
  struct DuplicateObsIds {
    std::vector<std::string> ids;
  };
  struct RadarOnly {
    std::uint64_t n_radar = 0;
  };
  struct NonGravRecovery {
    std::string stage;
    fit::DetermineError error;
  };
  using Kind = std::variant<ObservationInput, ObserverSetup, RovingObserverFrame, EarthOrientationCoverage, IodFailure,
                            DifferentialCorrection, DuplicateObsIds, RadarOnly, NonGravRecovery>;

  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, OdFailure> && std::is_constructible_v<Kind, V &&>)
  OdFailure(V&& v) : kind(std::forward<V>(v)) {}  // NOLINT: failures convert from their variants
  Kind kind;

  KORVANIS_OUT_OF_LINE_SPECIAL_MEMBERS(OdFailure);

  // 1 to 9: the variant's position plus one.
  std::int32_t status() const { return static_cast<std::int32_t>(kind.index()) + 1; }
};

std::string od_failure_message(const OdFailure& failure);

}  // namespace korvanis::od

namespace korvanis::od {

// The failure text of a determination call that delivered no orbit: the count
// of objects attempted and one "{id}: {message}" line per failed object,
// joined with "; " ("no observations to group" without any).
std::string no_orbits_delivered_message(std::uint64_t objects_attempted, const std::vector<std::string>& lines);

}  // namespace korvanis::od
