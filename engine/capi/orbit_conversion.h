// C orbit records into the orbit table and back.
//
// Inbound, one converter per family of exports: they differ in where the
// identifiers come from, which blocks they decode and how a refusal is
// prefixed. Each reads the caller's records only during the call, copies what
// it keeps, and returns a whole table or a text. Angles arrive in degrees and
// are stored in radians.
//
// Outbound, `orbits_to_c_batch` fills a library-owned batch (degrees again);
// everything it points to is malloc'ed and released by
// `korvanis_orbits_batch_free`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capi/orbit_records.h"
#include "orbits/orbits.h"
#include "orbits/params.h"

namespace korvanis::capi {

// The table of a propagation request with its identifiers in row order: the
// orbit ids as stored in the table, and the decoded object ids ("" for none).
struct PropagateOrbits {
  orbits::Orbits orbits;
  std::vector<std::string> orbit_ids;
  std::vector<std::string> object_ids;
};

std::expected<PropagateOrbits, std::string> propagate_orbits_from_c_records(const COrbit* records, std::size_t count);
std::expected<orbits::Orbits, std::string> ephemeris_orbits_from_c_records(const COrbit* records, std::size_t count);
std::expected<orbits::Orbits, std::string> impact_orbits_from_c_records(const COrbit* records, std::size_t count);
// One row under the caller's orbit id.
std::expected<orbits::Orbits, std::string> od_orbits_from_c_records(const COrbit& record, std::string orbit_id);

// A batch's refusal: a pointer the batch needs is NULL (reported as an invalid
// argument), or one of its records was refused (reported with the export's own
// conversion status).
struct BatchRefusal {
  enum class Kind : std::uint8_t { NullPointer, Record };
  Kind kind = Kind::Record;
  std::string text;
};

std::expected<orbits::Orbits, BatchRefusal> orbits_from_c_batch(const COrbitsBatch& batch);

// The two cross-covariance arrays of a record, each NULL when empty.
struct CCrossArrays {
  CStateParamCross* state_param_cross = nullptr;
  std::size_t state_param_cross_len = 0;
  CParamPairCross* param_pair_cross = nullptr;
  std::size_t param_pair_cross_len = 0;
};

// Malloc'ed arrays in the lists' (ascending) order; none when an allocation fails.
std::optional<CCrossArrays> covariance_to_c(const orbits::WideCrossCovariance& cross);

// A malloc'ed C copy of an identifier, or NULL when the allocation fails. A
// NUL inside it cannot cross as a C string: it becomes the empty text.
char* c_identifier(std::string_view id);

// The whole table, or a text; on failure nothing stays allocated.
std::expected<COrbitsBatch, std::string> orbits_to_c_batch(const orbits::Orbits& table);

// The body of `korvanis_orbits_batch_free`: releases what `orbits_to_c_batch`
// allocated and zeroes the batch.
void release_c_orbits_batch(COrbitsBatch& batch) noexcept;

// The leading fields of the per-row result record of propagation and orbit
// determination (2576 bytes); every byte not named here is zero.
struct CPropagationRow {
  double epoch_mjd_tdb;
  double elements[6];
  std::int32_t origin;
  std::int32_t frame;
  double covariance[36];
  std::uint8_t has_covariance;
  std::uint8_t reserved[2576 - 353];
};
static_assert(sizeof(CPropagationRow) == 2576 && alignof(CPropagationRow) == 8);
static_assert(offsetof(CPropagationRow, origin) == 56 && offsetof(CPropagationRow, frame) == 60);
static_assert(offsetof(CPropagationRow, covariance) == 64 && offsetof(CPropagationRow, has_covariance) == 352);

// The first row of a fitted (Cartesian) orbit with the given covariance, in its
// own frame and origin.
std::expected<CPropagationRow, std::string> orbit_to_icrf(const orbits::Orbits& table, const double (&covariance)[36]);

}  // namespace korvanis::capi
