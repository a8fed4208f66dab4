// Decoders of the optional blocks of a `COrbit` into the orbit table's parameter
// records. Each decoder accepts a block, treats it as absent, or refuses the
// record with a text; the converter that calls it adds its own prefix.
//
// Results keep the record's units: the state terms of the Marsden cross block
// and of the wide cross-covariance are still per degree for the angle elements,
// and the caller converts them with the state.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "capi/orbit_records.h"
#include "coords/coordinate.h"
#include "coords/element_sets.h"
#include "orbits/params.h"

namespace korvanis::capi {

template <class T>
using Decoded = std::expected<std::optional<T>, std::string>;

// Never fails; absent only when DT, A1-A3, the covariance and the DT variance
// are all unset. Supplies the default g(r) constants when all five are 0.
std::optional<orbits::NonGravParams> decode_non_grav_block(const COrbit& record);

Decoded<orbits::SRPForceParams> decode_srp_block(const COrbit& record);

// Checks pointers, lengths, steering laws and central bodies only; arc times,
// sharpness and the correction count against the arcs are left to
// `ThrustParams::validate` when a propagation starts.
Decoded<orbits::ThrustParams> decode_thrust_block(const COrbit& record);

// Present when `phot_system` is 0-2 and, unless `by_system` is set, `h_mag` is
// finite and non-zero (a zeroed record thus has none). The orbit-file exports
// decide by the system alone, so that an H of 0 read from a file is kept.
Decoded<orbits::PhotometricParams> decode_photometry_block(const COrbit& record, bool by_system = false);

// `correction_covariance_count` is the record's `correction_covariances_len`,
// which bounds a thrust column's segment. Errors begin with `label`.
std::expected<orbits::ParameterIdentity, std::string> parse_param_column(const CParamColumn& column,
                                                                         std::string_view label,
                                                                         std::size_t correction_covariance_count);

// The Marsden cross block: absent when `has_non_grav_cross` is clear; the A1-A3
// block is zero without `has_non_grav_cov`. Nothing in it is validated.
std::optional<coords::ExtendedCovariance> assemble_extended_covariance(const COrbit& record);

// The state-to-parameter and parameter-pair entries; absent when both counts are 0.
// A parameter (or unordered pair) supplied twice is refused.
Decoded<orbits::WideCrossCovariance> assemble_wide_cross_covariance(const COrbit& record);

// Why a record's state (elements as the record gives them, degrees) cannot
// start a propagation, as "invalid Keplerian state: e = 1.0 makes a parabola
// ...": a non-finite epoch, element or entry, an element outside its set, or
// a flagged covariance that is no covariance (propagation::covariance_problem:
// too large, a negative variance, not symmetric, not positive semi-definite),
// naming the entry. None when it can.
std::optional<std::string> propagation_state_error(const coords::Coordinate& state);

// The table's representation is fixed by its first record; a later record of
// another one is refused.
std::expected<void, std::string> check_representation(coords::Representation table,
                                                      coords::Representation record);

}  // namespace korvanis::capi
