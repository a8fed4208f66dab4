// The orbit JSON document: one array of orbit records, copied straight from
// and into `COrbit` (degrees, MJD TDB, origins as NAIF ids), each an object of
// 16 keys written in this order: orbit_id, object_id, epoch_mjd_tdb, elements,
// representation, frame, origin, covariance, a1, a2, a3, ng_alpha, ng_r0,
// ng_m, ng_n, ng_k. A record may also be read as an array of these 16 values.
//
// The reader is as strict as a typed deserializer: unknown keys are skipped,
// but a repeated key, a missing required one, a value of the wrong type or
// anything after the array fails with what was expected and where ("invalid
// type: null, expected f64 at line 9 column 14").
//
// The writer writes only what the reader reads back. JSON has no NaN, and the
// document no DT, photometry, radiation pressure, thrust, non-gravitational or
// cross-covariance and no frame but ICRF and EclipticJ2000: a record holding
// any of these is refused, naming the record, rather than written in part.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "capi/orbit_records.h"

namespace korvanis::capi {

// A library-owned batch (released with release_c_orbits_batch) of the
// document in `text`, or the failure text ("json parse: ...", "unknown
// representation: ...", "unknown frame: ...", "allocation failed for orbit batch").
std::expected<COrbitsBatch, std::string> read_orbit_json_text(std::string_view text);

// The document of `batch`, pretty-printed with two spaces a level, or the
// refusal of the first record it cannot hold.
std::expected<std::string, std::string> orbit_json_bytes(const COrbitsBatch& batch);

}  // namespace korvanis::capi
