// Optical and radar observations at the C boundary: the checked conversion of
// caller records into the engine's values, the conversion of engine values into
// library-owned records, and the release of those records.
//
// Inbound, each record is checked where it enters: a refusal names the record's
// index and field. Station codes are at most three bytes and the fourth byte of
// the field must be NUL; the numbers a fit reads (angles, their sigmas and
// correlation, radar values and frequency) must be finite, so that no NaN or
// infinity reaches a weight or a residual.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "korvanis.h"
#include "observations/records.h"

namespace korvanis::capi {

std::expected<std::vector<observations::OpticalObservation>, std::string> optical_from_c(
    const COpticalObservation* records, std::size_t count);
std::expected<std::vector<observations::RadarObservation>, std::string> radar_from_c(
    const CRadarObservation* records, std::size_t count);

// Library-owned records of engine values, in order: NULL with count 0 for an
// empty list. A value that no record can hold (a code longer than three bytes,
// a text holding a NUL) is refused naming its index and field; nothing stays
// allocated then. An allocation failure throws std::bad_alloc, likewise clean.
std::expected<COpticalObservation*, std::string> optical_to_c(
    const std::vector<observations::OpticalObservation>& values);
std::expected<CRadarObservation*, std::string> radar_to_c(const std::vector<observations::RadarObservation>& values);

// Deep copies of caller arrays (texts duplicated, codes and numbers as they
// are); throws std::bad_alloc with nothing left allocated.
COpticalObservation* copy_optical_records(const COpticalObservation* records, std::size_t count);
CRadarObservation* copy_radar_records(const CRadarObservation* records, std::size_t count);

// Free the texts of each record, then the array; NULL or count 0 does nothing.
void free_optical_records(COpticalObservation* records, std::size_t count) noexcept;
void free_radar_records(CRadarObservation* records, std::size_t count) noexcept;

}  // namespace korvanis::capi
