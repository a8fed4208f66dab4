// The errors of predicting observations from a propagated orbit: ephemeris
// rows, optical and radar observables, each with a light-time solution.
//
// `ObservableError` is the one error of every such operation (ephemeris
// generation calls it by the same name); `LightTimeError` is the failure of a
// light-time solution, and an `ObservationContext` names the observation it
// belongs to when the caller knows it. The texts are what orbit determination
// and the C interface report, and what the determination drivers classify.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kernels/spk.h"
#include "propagation/errors.h"

namespace korvanis::propagation {

struct LightTimeError {
  struct NoConvergence {
    std::uint64_t iterations = 0;
    double last_dtau_days = 0.0;
  };
  // The iterate moved beyond ten times the geometric distance.
  struct Diverged {
    std::uint64_t iterations = 0;
    double distance_ratio = 0.0;  // propagated over geometric distance
  };
  struct Propagation {
    std::string message;
  };
  using Value = std::variant<NoConvergence, Diverged, Propagation>;
  Value value;

  template <class T>
    requires detail::is_alternative_v<T, Value>
  LightTimeError(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  std::string to_string() const;
};

enum class ObservationKind : std::uint8_t { Optical = 0, Radar = 1 };
// "optical", "radar".
std::string_view observation_kind_name(ObservationKind kind);

struct ObservationContext {
  std::string station;       // observatory code
  std::uint64_t index = 0;   // position of the observation in its input
  double epoch_mjd_tdb = 0.0;
  ObservationKind kind = ObservationKind::Optical;

  // "optical observation 12 (station 568) at MJD TDB 60000.123456789".
  std::string to_string() const;
};

struct ObservableError {
  struct Propagation {
    PropagationError error;
  };
  struct Aberration {
    LightTimeError error;
  };
  struct Spk {
    kernels::SpkError error;
  };
  struct ThreadPool {
    std::string message;
  };
  struct Observation {
    ObservationContext context;
    LightTimeError error;
  };
  using Value = std::variant<Propagation, Aberration, Spk, ThreadPool, Observation>;
  Value value;

  template <class T>
    requires detail::is_alternative_v<T, Value>
  ObservableError(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  std::string to_string() const;
};

}  // namespace korvanis::propagation
