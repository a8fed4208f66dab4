// What every optical ephemeris and optical-observable call is asked: the
// observer requests (an observer's barycentric ICRF state at an epoch, with its
// MPC code) and the ephemeris configuration, with the one error of these calls.
//
// Units: AU, AU/day, MJD (each epoch in its own scale), days. A request is
// checked where it is made: an observer that is not a barycentric ICRF state,
// or a code that is not three bytes of UTF-8 without a NUL, is refused there,
// so that no request reaches the geometry that would fault on it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "coords/frame.h"
#include "coords/observer.h"
#include "coords/origin.h"
#include "forces/system.h"
#include "propagation/config.h"
#include "propagation/observable_errors.h"
#include "time/epoch.h"

namespace korvanis::ephemerides {

// Every ephemeris and observable call fails with this one error.
using propagation::LightTimeError;
using propagation::ObservableError;

// A request's light time is iterated at most this many times: beyond, a
// tolerance that cannot be met would only take more trajectory samples before
// the linearised solution replaces the iterate anyway.
inline constexpr std::uint64_t kMaxLightTimeIterations = 1000;

struct EphemerisConfig {
  propagation::PropagationConfig propagation;
  // Newton iterations of the light time per request, at most
  // kMaxLightTimeIterations; 0 keeps the one-step linearised solution.
  std::uint64_t max_light_time_iterations = 3;
  double light_time_tolerance_days = 1e-10;
  // Observing geometry (phase angle, elongations, distances, local angles) and
  // magnitudes in every row.
  bool compute_diagnostics = false;
};

// The refusal of a configuration that cannot run, before any work: more light
// time iterations than the cap (NotImplemented, naming the field).
std::expected<void, ObservableError> check_ephemeris_config(const EphemerisConfig& config);
// The same refusal of an iteration count given on its own.
std::expected<void, ObservableError> check_light_time_iterations(std::uint64_t max_iterations);

// A pre-built system against the configuration's frame, force model and
// divisor, after its staleness (propagation::check_built_system).
std::expected<void, ObservableError> check_built_system(const forces::BuiltSystemCore& built,
                                                        const EphemerisConfig& config);

class ObserverRequest {
 public:
  // The observer at `epoch`: position (AU) and velocity (AU/day) relative to
  // the solar-system barycentre in ICRF, with the three bytes of its MPC code
  // (space-padded). `tag` is carried through to the row unchanged.
  static std::expected<ObserverRequest, std::string> try_new(std::optional<std::int32_t> tag, time::Epoch epoch,
                                                             const coords::Origin& origin,
                                                             const coords::Vector3& position,
                                                             const coords::Vector3& velocity, coords::Frame frame,
                                                             const coords::ObsCode& code);

  const std::optional<std::int32_t>& tag() const noexcept { return tag_; }
  const time::Epoch& epoch() const noexcept { return state_.epoch; }
  const coords::Origin& origin() const noexcept { return state_.origin; }
  const coords::Vector3& position() const noexcept { return state_.position; }
  const coords::Vector3& velocity() const noexcept { return state_.velocity; }
  coords::Frame frame() const noexcept { return state_.frame; }
  const coords::ObsCode& obs_code() const noexcept { return state_.code; }
  // The code as text (it is valid UTF-8 by construction).
  std::string code_text() const;
  // As the observation geometry takes an observer (no night date).
  const coords::ObserverState& state() const noexcept { return state_; }

 private:
  ObserverRequest() = default;

  std::optional<std::int32_t> tag_;
  coords::ObserverState state_;
};

// The escaped form of three code bytes in refusals: printable ASCII as is, a
// double quote and a backslash escaped, every other byte as \xHH ("\xff03").
std::string escaped_code(const coords::ObsCode& code);

}  // namespace korvanis::ephemerides
