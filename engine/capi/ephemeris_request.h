// An ephemeris request from C records into the engine, and its result back:
// the configuration (propagation options with their events and diagnostics
// blocks left zeroed, and the light-time iteration), the observer records,
// the C form of the ephemeris error, and the fill of a CEphemerisResult.
//
// Records are read only during the call. A refusal is a text the export stores
// with its own status (-1 from the context entry point, -2 through a handle).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "capi/builtsystem.h"
#include "ephemerides/request.h"
#include "ephemerides/result.h"
#include "korvanis.h"

namespace korvanis::capi {

// The refusal of a light-time iteration count above the engine's cap
// (ephemerides::kMaxLightTimeIterations), shared by every C configuration
// that carries one.
std::optional<std::string> light_time_iterations_refusal(std::uint64_t iterations);

// The events and diagnostics guard, then the propagation options, then the
// light-time settings (0 iterations: 3; a tolerance not above 0: 1e-10).
std::expected<ephemerides::EphemerisConfig, std::string> ephemeris_config_from_c(const CEphemerisConfig& config);

// One request per record, in order; a refusal names the record's index.
std::expected<std::vector<ephemerides::ObserverRequest>, std::string> observers_from_c(const CObserverState* records,
                                                                                        std::size_t count);

// Tags of the ephemeris error's C form. A propagation error keeps its own
// variant code as tag while that code is below kEphemerisErrorLightTime; the
// codes the propagation error has grown since the C form was laid out (from
// 28 on) take tags from kEphemerisErrorPropagationOverflow on, so that no tag
// names two variants.
inline constexpr std::uint32_t kEphemerisErrorLightTime = 28;
inline constexpr std::uint32_t kEphemerisErrorSpk = 29;
inline constexpr std::uint32_t kEphemerisErrorThreadPool = 30;
inline constexpr std::uint32_t kEphemerisErrorLocatedLightTime = 31;
inline constexpr std::uint32_t kEphemerisErrorPropagationOverflow = 32;

std::uint32_t ephemeris_error_tag(const ephemerides::ObservableError& error);

// A failed generation through a handle: a propagation error as a propagation
// through the handle reports it (-21 to -24, or -3), any other error -3 with
// "BuiltSystem ephemeris generation failed: " and its text.
HandleFailure builtsystem_ephemeris_error_status(const ephemerides::ObservableError& error);

// Fills `out` from a finished (degrees) result: 0, or -1 for a sensitivity
// chain whose code is longer than 3 bytes, -5 when an array cannot be
// allocated; the text is stored and `out` is untouched on failure.
std::int32_t fill_ephemeris_result(const ephemerides::EphemerisResult& result, CEphemerisResult* out);

}  // namespace korvanis::capi
